#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite three times:
# in a normal optimised build, under AddressSanitizer+UBSan, and under
# ThreadSanitizer.
#   scripts/test.sh            all three runs
#   scripts/test.sh --quick    the normal build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
"$root/scripts/install-deps.sh" --tests
# The screencast portal backend the Wayland capture tests run (cached).
"$root/scripts/build-xdpw.sh" >/dev/null
jobs=$(nproc)
# A test whose outside program (Xvfb, ffmpeg, ffprobe) is missing fails here
# instead of skipping: the packages above are installed, so a skip would hide a fault.
export VANTREL_REQUIRE_TEST_ENV=1

run_suite() {  # name, extra cmake args...
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $quick -eq 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCH=OFF
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCH=OFF
fi
echo "=== all test runs passed"
