#!/usr/bin/env bash
# From a fresh clone: installs the missing Debian packages, builds the library
# and the tools (release, build/tools), and runs vantrel-loopback on the
# synthetic desktop. Extra arguments go to vantrel-loopback, e.g.
#   scripts/loopback.sh --duration 10 --loss 5
#   scripts/loopback.sh --x11            (share the real screen instead)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/loopback"
echo "=== building the tools in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVANTREL_BUILD_TESTS=OFF -DVANTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vantrel-loopback vantrel-send vantrel-view vantrel-dump
out="$root/build/loopback-out"
source_flag=(--synthetic)
for arg in "$@"; do
  case "$arg" in --x11|--display|--display=*|--synthetic|--portal|--monitor*|--window*|--app*|--list-*) source_flag=() ;; esac
done
echo "=== running vantrel-loopback"
"$build/tools/vantrel-loopback" "${source_flag[@]}" --png "$out" "$@"
echo "=== pictures: $out/source.png $out/decoded.png $out/side-by-side.png"
echo "    tools: $build/tools/vantrel-{loopback,send,view,dump} (--help for their flags)"
