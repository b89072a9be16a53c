#!/usr/bin/env bash
# Cross-builds the libraries vantrel.dll needs (OpenH264, libyuv), those of the
# command-line tools (zlib and libpng, for their PNGs) and GoogleTest for the
# tests, for x86_64-w64-mingw32, from the Debian source
# packages of the versions the Linux build uses. The result is cached under
# ${VANTREL_WINDOWS_CACHE:-~/.cache/vantrel}/windows-deps/<key>, the key made of
# those versions, and its path is printed on the last line of stdout.
#
# The sources come through apt-get source with a private apt configuration
# (deb-src entries made from the system's own apt sources by
# scripts/apt-sources.sh, its own lists and archive folders); the system's apt
# configuration stays as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VANTREL_WINDOWS_CACHE:-$HOME/.cache/vantrel}
triplet=x86_64-w64-mingw32
jobs=${VANTREL_JOBS:-$(nproc)}

version_of() {  # binary package whose version decides the source version
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || { echo "$1 is not installed" >&2; exit 1; }
}
h264_version=$(version_of libopenh264-dev)
yuv_version=$(version_of libyuv-dev)
gtest_version=$(version_of googletest)
zlib_version=$(version_of zlib1g-dev)
png_version=$(version_of libpng-dev)
key=$(printf 'openh264-%s_libyuv-%s_zlib-%s_png-%s_gtest-%s_%s' "$h264_version" "$yuv_version" \
  "$zlib_version" "$png_version" "$gtest_version" \
  "$(cat "$0" "$root/cmake/toolchain-mingw64.cmake" "$root/scripts/patches/openh264-change-map.patch" \
     | sha1sum | cut -c1-8)" | tr -c 'A-Za-z0-9._+\n-' '_')
prefix="$cache/windows-deps/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# One build at a time for this key: two checkouts' test runs may start
# together, and each would remove the other's half-made folders; the one that
# waits finds the result made.
mkdir -p "$cache/windows-deps"
exec {lock}>"$prefix.lock"
flock "$lock"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/windows-deps/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$work/src" "$prefix"

# --- the private apt configuration: the system's own sources, as deb-src ------
. "$root/scripts/apt-sources.sh"
apt_deb_src_sources "$work/apt"
apt_opts=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "Dir::Cache::Archives=$work/apt/archives"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=root"
)
mkdir -p "$work/apt/cache"
echo "windows deps: fetching sources (openh264 $h264_version, libyuv $yuv_version," \
  "zlib $zlib_version, libpng $png_version)" >&2
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq --download-only source \
  "openh264=$h264_version" "libyuv=$yuv_version" >&2)
# zlib and libpng only write the tools' PNGs: the installed revision where the
# archive still has it, else the newest one it serves (a security update may
# have replaced the installed one, and not every mirror carries the security
# suite's sources).
fetch_any() {  # source package, preferred version
  local v
  for v in "$2" $(apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -rV); do
    (cd "$work/src" && apt-get "${apt_opts[@]}" -qq --download-only source "$1=$v" >/dev/null 2>&1) && return 0
  done
  echo "windows deps: no source of $1 could be fetched" >&2
  return 1
}
fetch_any zlib "$zlib_version"
fetch_any libpng1.6 "$png_version"
(cd "$work/src" && for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done)

# --- OpenH264: its own makefile, static library only, with the project's patch
# (as scripts/build-openh264.sh builds it for Linux) ----------------------------
h264_src=$(find "$work/src" -maxdepth 1 -type d -name 'openh264-*' | head -n1)
(cd "$h264_src" && patch -p1 --forward --quiet <"$root/scripts/patches/openh264-change-map.patch" >&2)
echo "windows deps: building OpenH264" >&2
make -C "$h264_src" -j"$jobs" OS=mingw_nt ARCH=x86_64 \
  CC=$triplet-gcc-posix CXX=$triplet-g++-posix AR=$triplet-ar \
  PREFIX="$prefix" libopenh264.a >"$work/openh264-build.log" 2>&1 \
  || { tail -n 30 "$work/openh264-build.log" >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include/wels"
cp "$h264_src/libopenh264.a" "$prefix/lib/"
cp "$h264_src"/codec/api/wels/codec_*.h "$prefix/include/wels/"
# The version header, where this version has it.
[ -f "$h264_src/codec/api/wels/codec_ver.h" ] && cp "$h264_src/codec/api/wels/codec_ver.h" "$prefix/include/wels/"

# --- libyuv: CMake, the static library target only (its install step looks for
# a host-named yuvconvert and fails when cross-building) -----------------------
yuv_src=$(find "$work/src" -maxdepth 1 -type d -name 'libyuv-*' | head -n1)
echo "windows deps: building libyuv" >&2
cmake -S "$yuv_src" -B "$work/yuv-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON >"$work/yuv-build.log" 2>&1 \
  || { tail -n 30 "$work/yuv-build.log" >&2; exit 1; }
cmake --build "$work/yuv-build" -j "$jobs" --target yuv >>"$work/yuv-build.log" 2>&1 \
  || { tail -n 30 "$work/yuv-build.log" >&2; exit 1; }
cp "$work/yuv-build/libyuv.a" "$prefix/lib/"
cp -r "$yuv_src/include/." "$prefix/include/"

# --- zlib and libpng, static, for the tools' PNGs ------------------------------
zlib_src=$(find "$work/src" -maxdepth 1 -type d -name 'zlib-*' | head -n1)
echo "windows deps: building zlib" >&2
cmake -S "$zlib_src" -B "$work/zlib-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" >"$work/zlib-build.log" 2>&1 \
  || { tail -n 30 "$work/zlib-build.log" >&2; exit 1; }
cmake --build "$work/zlib-build" -j "$jobs" --target zlibstatic >>"$work/zlib-build.log" 2>&1 \
  || { tail -n 30 "$work/zlib-build.log" >&2; exit 1; }
cp "$work/zlib-build/libzlibstatic.a" "$prefix/lib/libz.a"
cp "$zlib_src/zlib.h" "$work/zlib-build/zconf.h" "$prefix/include/"
png_src=$(find "$work/src" -maxdepth 1 -type d -name 'libpng1.6-*' | head -n1)
echo "windows deps: building libpng" >&2
cmake -S "$png_src" -B "$work/png-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
  >"$work/png-build.log" 2>&1 || { tail -n 30 "$work/png-build.log" >&2; exit 1; }
cmake --build "$work/png-build" -j "$jobs" --target png_static >>"$work/png-build.log" 2>&1 \
  || { tail -n 30 "$work/png-build.log" >&2; exit 1; }
cp "$work/png-build/libpng16.a" "$prefix/lib/libpng.a"
cp "$png_src/png.h" "$png_src/pngconf.h" "$work/png-build/pnglibconf.h" "$prefix/include/"

# --- GoogleTest from Debian's source copy (/usr/src/googletest) ---------------
echo "windows deps: building GoogleTest" >&2
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >"$work/gtest-build.log" 2>&1 \
  || { tail -n 30 "$work/gtest-build.log" >&2; exit 1; }
cmake --build "$work/gtest-build" -j "$jobs" --target install >>"$work/gtest-build.log" 2>&1 \
  || { tail -n 30 "$work/gtest-build.log" >&2; exit 1; }

rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
