#!/usr/bin/env bash
# Installs the built library into a scratch prefix, checks that only public
# headers were installed and that each compiles on its own, and builds a small
# program against it twice: through find_package and through pkg-config.
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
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
