#!/usr/bin/env bash
# A private Wayland desktop for the capture tests and benchmarks: a headless
# sway (no GPU, pixman) with one output of a chosen size and a solid
# background, a session bus of its own, PipeWire with WirePlumber, the desktop
# portal and the screencast portal backend built by scripts/build-xdpw.sh.
# Nothing of the user's session is used or touched: every runtime, config,
# data and state folder lives under DIR.
#
#   wayland-session.sh start DIR WIDTHxHEIGHT RRGGBB [XDPW_BINARY]
#       Starts everything, waits until each part answers, and writes
#       DIR/env    KEY=VALUE lines a client needs (XDG_RUNTIME_DIR,
#                  DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, SWAYSOCK, ...)
#       DIR/pids   one "NAME PID" line per process started, in start order
#       DIR/log/   each process's output
#     The portal asks DIR/chooser.sh for the output to share; it logs each
#     call to DIR/chooser-calls and answers the contents of DIR/chooser-answer
#     (HEADLESS-1; empty: the user cancelled).
#     With VANTREL_WAYLAND_TICKER=1 a terminal window (foot) in the top-left
#     corner, 320x200, prints the time ten times a second, so the screen
#     keeps changing.
#     Exits non-zero with one line on stderr naming the part that did not come
#     up (and stops what it started).
#     With VANTREL_WAYLAND_OWNER=PID it also stops itself once process PID
#     has gone (a test that crashed).
#   wayland-session.sh stop DIR
#       Stops every process of DIR/pids by its pid, newest first, then
#       removes DIR.
# sway refuses to run as root; as root it runs in a user namespace that maps
# root to an ordinary uid.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

stop_session() {  # DIR
  local dir=$1 name pid
  if [ -f "$dir/watchdog" ] && [ "${VANTREL_WAYLAND_WATCHDOG:-0}" != 1 ]; then
    kill -TERM "$(cat "$dir/watchdog")" 2>/dev/null || true
  fi
  [ -f "$dir/pids" ] || { rm -rf "$dir"; return 0; }
  while read -r name pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done < <(tac "$dir/pids")
  for _ in $(seq 50); do
    local alive=0
    while read -r name pid; do
      # A zombie whose parent has not reaped it yet counts as gone.
      kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" | cut -c1)" != Z ] && alive=1
    done <"$dir/pids"
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  while read -r name pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$dir/pids"
  rm -rf "$dir"
}

fail() {  # message
  echo "wayland-session: $1 (logs in $dir/log)" >&2
  [ -n "${keep_logs:-}" ] && cp -r "$dir/log" "$keep_logs" 2>/dev/null || true
  stop_session "$dir"
  exit 1
}

wait_for() {  # what, seconds, command...
  local what=$1 seconds=$2; shift 2
  local tries=$((seconds * 20))
  for _ in $(seq $tries); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$what did not come up within ${seconds}s"
}

launch() {  # name, command... (environment from the caller)
  local name=$1; shift
  "$@" >"$dir/log/$name.log" 2>&1 </dev/null &
  echo "$name $!" >>"$dir/pids"
}

has_bus_name() {
  dbus-send --bus="$DBUS_SESSION_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

case "${1:-}" in
stop)
  stop_session "$2"
  exit 0
  ;;
start) ;;
*)
  echo "usage: $0 start DIR WIDTHxHEIGHT RRGGBB [XDPW_BINARY] | stop DIR" >&2
  exit 2
  ;;
esac

dir=$2 size=$3 colour=$4 xdpw=${5:-}
keep_logs=${VANTREL_WAYLAND_KEEP_LOGS:-}
[ -n "$xdpw" ] || xdpw=$("$here/build-xdpw.sh")
mkdir -p "$dir"
chmod 0700 "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/run" "$dir/config" "$dir/data" "$dir/state" "$dir/cache" "$dir/log"
chmod 0700 "$dir/run"
: >"$dir/pids"

export XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
export XDG_STATE_HOME="$dir/state" XDG_CACHE_HOME="$dir/cache"
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK PIPEWIRE_REMOTE

# The session bus: no activatable services, so nothing starts behind our back.
cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
launch dbus dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
wait_for "the session bus" 10 has_bus_name org.freedesktop.DBus

# sway: one headless output of the chosen size, a solid background (swaybg),
# no bar, nothing else.
mkdir -p "$dir/config/sway"
cat >"$dir/config/sway/config" <<EOF
output HEADLESS-1 resolution $size position 0 0 bg #$colour solid_color
default_border none
xwayland disable
for_window [app_id="vantrel-ticker"] floating enable, resize set 320 200, move position 0 0
bar {
  mode invisible
}
EOF
launch sway env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_HEADLESS_OUTPUTS=1 \
  $( [ "$(id -u)" -eq 0 ] && echo unshare --user --map-user=1000 --map-group=1000 ) \
  sway --config "$dir/config/sway/config"
sway_socket() { ls "$dir"/run/sway-ipc.*.sock 2>/dev/null | head -1 | grep -q .; }
wait_for "sway" 15 sway_socket
wait_for "sway's Wayland socket" 10 test -S "$dir/run/wayland-1"
export SWAYSOCK
SWAYSOCK=$(ls "$dir"/run/sway-ipc.*.sock | head -1)
export WAYLAND_DISPLAY=wayland-1
wait_for "sway's output" 10 sh -c "swaymsg -t get_outputs | grep -q HEADLESS-1"

launch pipewire pipewire
wait_for "PipeWire" 10 test -S "$dir/run/pipewire-0"
launch wireplumber wireplumber
wait_for "WirePlumber" 15 sh -c "pw-cli ls Client | grep -qi wireplumber"

# The portal: its permission store (which keeps the restore tokens), the
# screencast backend with a scripted chooser, then the portal itself.
launch permission-store /usr/libexec/xdg-permission-store --replace
wait_for "the permission store" 10 has_bus_name org.freedesktop.impl.portal.PermissionStore
cat >"$dir/chooser.sh" <<EOF
#!/bin/sh
echo called >>"$dir/chooser-calls"
cat "$dir/chooser-answer"
EOF
chmod +x "$dir/chooser.sh"
echo HEADLESS-1 >"$dir/chooser-answer"
cat >"$dir/xdpw.conf" <<EOF
[screencast]
chooser_type=simple
chooser_cmd=$dir/chooser.sh
EOF
XDPW_PERSIST_MODE=permanent launch xdpw "$xdpw" -l INFO -c "$dir/xdpw.conf"
wait_for "the screencast portal backend" 10 has_bus_name org.freedesktop.impl.portal.desktop.wlr
launch portal /usr/libexec/xdg-desktop-portal
wait_for "the desktop portal" 15 has_bus_name org.freedesktop.portal.Desktop

if [ "${VANTREL_WAYLAND_TICKER:-0}" = 1 ]; then
  launch ticker foot --app-id=vantrel-ticker sh -c 'while :; do date +%T.%N; sleep 0.1; done'
  wait_for "the ticker window" 10 sh -c "swaymsg -t get_tree | grep -q vantrel-ticker"
fi

# With VANTREL_WAYLAND_OWNER=PID the session stops itself once that process
# is gone, so that a test that crashed leaves nothing running.
owner=${VANTREL_WAYLAND_OWNER:-}
if [ -n "$owner" ]; then
  (
    while kill -0 "$owner" 2>/dev/null && [ "$(ps -o stat= -p "$owner" | cut -c1)" != Z ]; do
      sleep 1
    done
    VANTREL_WAYLAND_WATCHDOG=1 "$0" stop "$dir"
  ) >/dev/null 2>&1 </dev/null &
  echo $! >"$dir/watchdog"
fi

{
  echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
  echo "XDG_CONFIG_HOME=$XDG_CONFIG_HOME"
  echo "XDG_DATA_HOME=$XDG_DATA_HOME"
  echo "XDG_STATE_HOME=$XDG_STATE_HOME"
  echo "XDG_CACHE_HOME=$XDG_CACHE_HOME"
  echo "XDG_CURRENT_DESKTOP=$XDG_CURRENT_DESKTOP"
  echo "XDG_SESSION_TYPE=$XDG_SESSION_TYPE"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
  echo "SWAYSOCK=$SWAYSOCK"
} >"$dir/env"
