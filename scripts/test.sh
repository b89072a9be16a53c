#!/usr/bin/env bash
# Installs what is missing, checks the formatting (scripts/check-format.sh),
# builds, and runs the whole test suite three times: in a normal optimised
# build, under AddressSanitizer+UBSan, and under ThreadSanitizer; then the
# Windows build under wine (scripts/test-windows.sh). Every build treats
# warnings as errors (VANTREL_WERROR). The first step that fails stops the run
# with a line naming it ("=== asan: tests FAILED") and a nonzero exit.
#   scripts/test.sh            all runs
#   scripts/test.sh --quick    the formatting check and the normal build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

step="setup"
trap 'status=$?; [ $status -ne 0 ] && echo "=== $step FAILED (exit $status)" >&2' EXIT

step="install: packages"
"$root/scripts/install-deps.sh" --tests
# The screencast portal backend the Wayland capture tests run (cached).
step="install: screencast portal backend"
"$root/scripts/build-xdpw.sh" >/dev/null
step="format: scripts/check-format.sh"
"$root/scripts/check-format.sh"
jobs=$(nproc)
# A test whose outside program (Xvfb, ffmpeg, ffprobe) is missing fails here
# instead of skipping: the packages above are installed, so a skip would hide a fault.
export VANTREL_REQUIRE_TEST_ENV=1

run_suite() {  # name, extra cmake args...
  local name=$1; shift
  local dir="$root/build/$name"
  step="$name: configure"
  echo "=== $name: configure and build"
  # Status lines hidden; warnings and errors of the configure step show.
  cmake -S "$root" -B "$dir" -G Ninja --log-level=WARNING -DVANTREL_WERROR=ON "$@"
  step="$name: build"
  cmake --build "$dir" -j "$jobs"
  step="$name: tests"
  echo "=== $name: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
  echo "=== $name: tests passed"
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $quick -eq 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=address -DVANTREL_BUILD_BENCH=OFF
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=thread -DVANTREL_BUILD_BENCH=OFF
  # vantrel.dll, cross-built with mingw-w64, its tests under wine.
  step="windows (scripts/test-windows.sh)"
  "$root/scripts/test-windows.sh"
fi
step="done"
echo "=== all test runs passed"
