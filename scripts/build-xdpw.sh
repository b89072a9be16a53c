#!/usr/bin/env bash
# Builds the xdg-desktop-portal-wlr that the Wayland capture tests run: Debian's
# own source package, with the project's patch that lets a screencast start on
# shared-memory screencopy alone (a compositor without a GPU offers no DMA-BUF
# format, and the packaged build refuses to start then).
#
# The source comes through a private apt configuration with deb-src entries
# made from the system's own apt sources (scripts/apt-sources.sh); the system's
# apt configuration is left alone. The result is cached in ${XDG_CACHE_HOME:-~/.cache}/vantrel/xdpw-<version>
# and reused while the installed version and the patch stay the same.
#   scripts/build-xdpw.sh            builds if needed, prints the binary's path
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
patch="$here/patches/xdpw-shm-screencopy.patch"
version=$(dpkg-query -W -f='${Version}' xdg-desktop-portal-wlr 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "build-xdpw: xdg-desktop-portal-wlr is not installed (scripts/install-deps.sh --tests)" >&2
  exit 1
fi
patch_id=$(sha256sum "$patch" | cut -c1-12)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vantrel/xdpw-$version-$patch_id"
binary="$cache/xdg-desktop-portal-wlr"
if [ -x "$binary" ]; then
  echo "$binary"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private apt: deb-src entries made from the system's own sources.
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
. "$here/apt-sources.sh"
apt_deb_src_sources "$apt_dir"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
echo "build-xdpw: fetching the source of xdg-desktop-portal-wlr $version" >&2
apt-get "${apt_opts[@]}" -qq update >&2
(cd "$work" && apt-get "${apt_opts[@]}" -qq --download-only source "xdg-desktop-portal-wlr=$version" >&2 \
   && dpkg-source --no-check -x ./*.dsc src >&2)
(cd "$work/src" && patch -p1 --forward <"$patch" >&2)
echo "build-xdpw: building" >&2
meson setup "$work/build" "$work/src" -Dman-pages=disabled -Dsystemd=enabled >&2
ninja -C "$work/build" >&2
mkdir -p "$cache"
install -m 0755 "$work/build/xdg-desktop-portal-wlr" "$binary.tmp"
mv "$binary.tmp" "$binary"
echo "$binary"
