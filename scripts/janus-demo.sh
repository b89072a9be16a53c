#!/usr/bin/env bash
# Fans a vantrel-send RTP stream out to browsers through the Janus gateway.
# Writes a private Janus configuration (only the HTTP transport and the
# streaming plugin, bound to 127.0.0.1; one H.264 RTP mountpoint whose RTCP
# port carries key-frame requests back to the sender) and a small page that
# watches the mountpoint, starts Janus and a page server, and prints the URL.
#
#   scripts/janus-demo.sh [--dir DIR] [--rtp-port P] [--http-port H]
#                         [--page-port W] [--iface NAME] [--config-only]
#
# Then, in another shell:  vantrel-send --rtp 127.0.0.1:P   (P defaults to 5004)
# --iface names the network interface whose address Janus offers to browsers
# (ICE); by default Janus picks. --config-only writes the files and exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/janus-demo"
rtp_port=5004 http_port=8088 page_port=8080 iface="" config_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --rtp-port) rtp_port=$2; shift 2 ;;
    --http-port) http_port=$2; shift 2 ;;
    --page-port) page_port=$2; shift 2 ;;
    --iface) iface=$2; shift 2 ;;
    --config-only) config_only=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "janus-demo.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
if [ $((rtp_port % 2)) -ne 0 ]; then
  echo "janus-demo.sh: --rtp-port must be even (RTCP goes to the next port)" >&2
  exit 2
fi
. "$root/scripts/janus/janus_config.sh"
janus_find janus-demo.sh

mkdir -p "$dir/etc" "$dir/www"
janus_server_name=vantrel-demo janus_log_level=4 janus_ice_list=$iface
janus_event_loops="" janus_session_timeout="" janus_rtp_port=$rtp_port janus_http_port=$http_port
janus_write_config "$dir/etc" 127.0.0.1
cp "$janus_js" "$dir/www/janus.js"
sed "s|@JANUS_SERVERS@|[\"http://127.0.0.1:$http_port/janus\"]|" "$root/scripts/janus/watch.html" > "$dir/www/index.html"
if [ $config_only -eq 1 ]; then
  echo "$dir"
  exit 0
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM
"$janus_bin" -C "$dir/etc/janus.jcfg" -F "$dir/etc" > "$dir/janus.log" 2>&1 &
pids+=($!)
python3 -m http.server --bind 127.0.0.1 --directory "$dir/www" "$page_port" > "$dir/page.log" 2>&1 &
pids+=($!)
echo "Janus log: $dir/janus.log"
echo "Send:      vantrel-send --rtp 127.0.0.1:$rtp_port"
echo "Watch:     http://127.0.0.1:$page_port/"
wait -n "${pids[@]}"
