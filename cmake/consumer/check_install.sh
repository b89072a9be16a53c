#!/usr/bin/env bash
# Installs the built library into a scratch prefix, checks that only public
# headers were installed and that each compiles on its own, and builds a small
# program against it twice: through find_package and through pkg-config. Then
# runs an installed tool as installed (no library path set: its RUNPATH finds
# the library) and builds the client examples both ways and runs them: one
# shares the synthetic desktop into a recording, the other turns it into PNGs.
# Each run works in a folder of its own under SCRATCH, so that two runs in one
# build tree never share files; it is removed when the run passes and left for
# a look when it fails.
#   check_install.sh BUILD CONSUMER_SOURCE SCRATCH [EXAMPLES]
set -euo pipefail
build=$1 source=$2 scratch=$3 examples=${4:-}
mkdir -p "$scratch"
work=$(mktemp -d "$scratch/install-check.XXXXXX")
trap 'status=$?; if [ $status -eq 0 ]; then rm -rf "$work"; else echo "files of the failed run: $work" >&2; fi' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
include="$work/prefix/include/vantrel"
internal=$(find "$include" -name '*_internal.h' -o -name '*test*' -o -name 'fake*' -o -name 'ostrilo.h')
if [ -n "$internal" ]; then
  echo "internal headers installed:" $internal >&2
  exit 1
fi
for header in $(cd "$include" && find . -name '*.h' | sort); do
  echo "#include \"${header#./}\"" | c++ -std=c++20 -fsyntax-only -Wall -Werror -I "$include" -x c++ - \
    || { echo "installed header does not compile on its own: ${header#./}" >&2; exit 1; }
done
cmake -S "$source" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer"
PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -o "$work/pc-consumer" "$source/main.cpp" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vantrel)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"

if [ -x "$work/prefix/bin/vantrel-view" ]; then
  "$work/prefix/bin/vantrel-view" --version | grep -q '^vantrel-view [0-9]' \
    || { echo "the installed vantrel-view does not run" >&2; exit 1; }
fi
if [ -n "$examples" ]; then
  cmake -S "$examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/examples" >/dev/null
  for example in share_to_file view_to_png; do
    PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++20 -o "$work/pc-$example" "$examples/$example.cpp" \
      $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vantrel libpng) -pthread
  done
  for kind in cmake pc; do
    if [ $kind = cmake ]; then share="$work/examples/share_to_file" view="$work/examples/view_to_png"
    else share="$work/pc-share_to_file" view="$work/pc-view_to_png"; fi
    mkdir -p "$work/pictures-$kind"
    LD_LIBRARY_PATH="$libdir" "$share" "$work/$kind.vtr" 1.5 --synthetic 2>/dev/null
    LD_LIBRARY_PATH="$libdir" "$view" "$work/$kind.vtr" "$work/pictures-$kind" 2 2>/dev/null
    [ -s "$work/pictures-$kind/picture-2.png" ] \
      || { echo "view_to_png ($kind build) wrote no pictures" >&2; exit 1; }
  done
fi
echo "installed package, tools and examples work"
