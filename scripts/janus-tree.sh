#!/usr/bin/env bash
# One share to viewers on several Janus servers: vantrel-send sends one
# encoding as one RTP leg per server (`--rtp` once per server, each leg with
# its own SSRC and RTCP), every server fans it out to its own viewers, and
# every server's key-frame requests come back to the sender on its leg, where
# they are merged (at most one key frame per interval).
#
#   scripts/janus-tree.sh --edge ADDR [--edge ADDR ...] [--dir DIR]
#                         [--rtp-port P] [--http-port H] [--page ADDR:PORT]
#                         [--event-loops N] [--log-level L] [--config-only]
#
# For each --edge ADDR this writes a private Janus configuration in
# DIR/edge-N/etc (only the HTTP transport and the streaming plugin, every
# socket bound to ADDR: the HTTP API on ADDR:H, the H.264 mountpoint's RTP on
# ADDR:P and RTCP on ADDR:P+1, ICE candidates of ADDR only) and one watch page
# in DIR/www that sends viewer N (index.html?edge=N, or a random edge without
# it) to its edge and reconnects when that edge goes away or stops sending.
# Each ADDR must be an address of one of the machine's interfaces (Janus binds
# by interface address).
# It then starts every Janus and the page server (default 127.0.0.1:8080),
# prints the vantrel-send command line and the watch addresses, and stops
# them all on Ctrl-C. --config-only writes the files and prints DIR.
# --event-loops N has each Janus serve its viewers from N shared threads
# instead of one thread per viewer; --log-level is Janus's debug_level (4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/janus-tree"
rtp_port=5004 http_port=8088 page=127.0.0.1:8080 config_only=0 event_loops=0 log_level=4
edges=()
while [ $# -gt 0 ]; do
  case "$1" in
    --edge) edges+=("$2"); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --rtp-port) rtp_port=$2; shift 2 ;;
    --http-port) http_port=$2; shift 2 ;;
    --page) page=$2; shift 2 ;;
    --event-loops) event_loops=$2; shift 2 ;;
    --log-level) log_level=$2; shift 2 ;;
    --config-only) config_only=1; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "janus-tree.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
if [ ${#edges[@]} -eq 0 ]; then
  echo "janus-tree.sh: give each media server's address with --edge ADDR" >&2
  exit 2
fi
for a in "${edges[@]}"; do
  if ! [[ "$a" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    echo "janus-tree.sh: --edge $a is not an IPv4 address" >&2
    exit 2
  fi
done
if [ $((rtp_port % 2)) -ne 0 ]; then
  echo "janus-tree.sh: --rtp-port must be even (RTCP goes to the next port)" >&2
  exit 2
fi
page_addr=${page%:*} page_port=${page##*:}
. "$root/scripts/janus/janus_config.sh"
janus_find janus-tree.sh
janus_log_level=$log_level janus_event_loops=$event_loops janus_session_timeout=30
janus_ice_list="" janus_rtp_port=$rtp_port janus_http_port=$http_port

mkdir -p "$dir/www"
servers="" send="vantrel-send"
for i in "${!edges[@]}"; do
  janus_server_name=vantrel-edge-$((i + 1)) janus_ice_list=${edges[$i]}
  janus_write_config "$dir/edge-$((i + 1))/etc" "${edges[$i]}"
  servers="${servers:+$servers, }\"http://${edges[$i]}:$http_port/janus\""
  send="$send --rtp ${edges[$i]}:$rtp_port"
done
cp "$janus_js" "$dir/www/janus.js"
sed "s|@JANUS_SERVERS@|[$servers]|" "$root/scripts/janus/watch.html" > "$dir/www/index.html"
if [ $config_only -eq 1 ]; then
  echo "$dir"
  exit 0
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM
for i in "${!edges[@]}"; do
  e="$dir/edge-$((i + 1))"
  "$janus_bin" -C "$e/etc/janus.jcfg" -F "$e/etc" > "$e/janus.log" 2>&1 &
  pids+=($!)
  echo "Edge $i:    ${edges[$i]} (log $e/janus.log)"
done
python3 -m http.server --bind "$page_addr" --directory "$dir/www" "$page_port" > "$dir/page.log" 2>&1 &
pids+=($!)
echo "Send:      $send"
for i in "${!edges[@]}"; do
  echo "Watch:     http://$page_addr:$page_port/index.html?edge=$i"
done
code=0
wait -n "${pids[@]}" || code=$?
echo "janus-tree.sh: a server stopped (exit $code); see the logs above" >&2
exit 1
