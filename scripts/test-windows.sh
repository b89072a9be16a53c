#!/usr/bin/env bash
# The Windows build: installs what is missing (scripts/windows-packages.txt),
# cross-builds the codec (scripts/build-windows-deps.sh) and vantrel.dll with
# its tests for x86_64-w64-mingw32, and runs the tests under wine.
#
# Wine runs with a private prefix (~/.cache/vantrel/wine-prefix-<checkout>, made
# once by wineboot) and WINEDEBUG=-all; CMake's emulator carries both, so nothing
# touches ~/.wine. The tests draw on an Xvfb of their own, started here with
# -displayfd and stopped by its pid; the run fails when it cannot come up.
# Test output goes to files under build/windows/test-output (a pipe from wine
# would be held open by wine's services). The tests run with
# VANTREL_REQUIRE_TEST_ENV=1, as on Linux: a test whose outside program (the
# host's ffmpeg, a shown pointer) is missing fails.
#   scripts/test-windows.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/windows"
cache=${VANTREL_WINDOWS_CACHE:-$HOME/.cache/vantrel}
jobs=${VANTREL_JOBS:-$(nproc)}
wine64=/usr/lib/wine/wine64

VANTREL_PACKAGES="$root/scripts/windows-packages.txt" "$root/scripts/install-deps.sh"
deps=$(VANTREL_WINDOWS_CACHE="$cache" "$root/scripts/build-windows-deps.sh" | tail -n1)

# One prefix per checkout: two checkouts testing at once each have their own
# wine server.
export WINEPREFIX="$cache/wine-prefix-$(printf '%s' "$root" | sha1sum | cut -c1-8)"
export WINEDEBUG=-all WINEARCH=win64
unset WINELOADER WINESERVER

xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The X server wine draws on: its own, at a free display number.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x720x24 -nolisten tcp -noreset \
  >"$cache/xvfb-windows.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
  if read -r -t 0.1 -u "$displayfd" display && [ -n "$display" ]; then break; fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
done
exec {displayfd}<&-
if [ -z "$display" ]; then
  echo "test-windows: Xvfb did not come up (see $cache/xvfb-windows.log)" >&2
  exit 1
fi
export DISPLAY=":$display"

# The prefix, made once and kept.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== windows: making the wine prefix"
  mkdir -p "$WINEPREFIX"
  "$wine64" wineboot -i >"$cache/wineboot.log" 2>&1
  wineserver -w
fi
# One server for all test processes, so each starts in a fraction of a second.
wineserver -p >/dev/null 2>&1
# The first wine process starts wine's services, which keep its output open:
# they get /dev/null here, not the pipe ctest reads a test's output from.
"$wine64" cmd /c exit >/dev/null 2>&1 </dev/null

echo "=== windows: configure and build"
emulator="/usr/bin/env;WINEPREFIX=$WINEPREFIX;WINEDEBUG=-all;DISPLAY=$DISPLAY;$wine64"
cmake -S "$root" -B "$build" -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVANTREL_WINDOWS_DEPS="$deps" -DVANTREL_WERROR=ON \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator"
cmake --build "$build" -j "$jobs"

echo "=== windows: tests under wine (display $DISPLAY)"
mkdir -p "$build/test-output"
status=0
VANTREL_REQUIRE_TEST_ENV=1 ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 420 \
  >"$build/test-output/ctest.log" 2>&1 || status=$?
tail -n 25 "$build/test-output/ctest.log"
[ $status -eq 0 ] && echo "=== windows: all tests passed"
exit $status
