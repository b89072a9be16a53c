#!/usr/bin/env bash
# Builds the OpenH264 that libvantrel links statically on Linux: Debian's source
# package of the version the installed libopenh264-dev names, with the
# project's patch (scripts/patches/openh264-change-map.patch: the encoder takes
# a per-macroblock map of what changed with each picture). CMake's configure
# runs it when VANTREL_OPENH264_PREFIX is not set, so a fresh clone needs
# nothing else.
#
# The result (lib/libopenh264.a, include/wels/) is cached in
# ${VANTREL_CACHE:-~/.cache/vantrel}/openh264/<version>-<patch>-<asm|c> and
# reused while the version, the patch and this script stay the same; its path
# is printed on the last line of stdout. The assembly kernels are built when
# nasm is installed (scripts/debian-packages.txt names it); without it the
# library is built from C alone, slower, with a warning.
#
# The source comes through apt-get source with a private apt configuration:
# deb-src entries made from the system's own apt sources (same archives, same
# mirrors), its own lists and archive folders; the system's apt stays as it is.
#   scripts/build-openh264.sh      builds if needed, prints the prefix
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
patch="$here/patches/openh264-change-map.patch"
cache=${VANTREL_CACHE:-$HOME/.cache/vantrel}
jobs=${VANTREL_JOBS:-$(nproc)}

version=$(dpkg-query -W -f='${Version}' libopenh264-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "build-openh264: libopenh264-dev is not installed (scripts/install-deps.sh)" >&2
  exit 1
fi
if command -v nasm >/dev/null; then asm=asm; else asm=c; fi
id=$(cat "$0" "$patch" | sha256sum | cut -c1-12)
prefix="$cache/openh264/$(printf '%s' "$version" | tr -c 'A-Za-z0-9._+-' '_')-$id-$asm"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One build at a time for this key: configures of several build folders may
# start together; the one that waits finds the result made.
mkdir -p "$cache/openh264"
exec {lock}>"$prefix.lock"
flock "$lock"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# deb-src entries made from the system's own apt sources.
. "$here/apt-sources.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
apt_deb_src_sources "$apt_dir"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
echo "build-openh264: fetching the source of openh264 $version" >&2
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work" && apt-get "${apt_opts[@]}" -qq --download-only source "openh264=$version" >&2 \
   && dpkg-source --no-check -x ./*.dsc src >/dev/null)
(cd "$work/src" && patch -p1 --forward --quiet <"$patch" >&2)

[ $asm = asm ] || echo "build-openh264: nasm is not installed; building without the assembly kernels" >&2
echo "build-openh264: building ($asm)" >&2
use_asm=Yes
[ $asm = asm ] || use_asm=No
# libopenh264.a goes into a shared library: position-independent code.
make -C "$work/src" -j"$jobs" USE_ASM=$use_asm BUILDTYPE=Release \
  CFLAGS_OPT="-O3 -fPIC" libopenh264.a >"$work/build.log" 2>&1 \
  || { tail -n 30 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include/wels"
cp "$work/src/libopenh264.a" "$prefix/lib/"
cp "$work/src"/codec/api/wels/codec_*.h "$prefix/include/wels/"
touch "$prefix/.complete"
echo "$prefix"
