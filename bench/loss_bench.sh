#!/bin/sh
# Loss figures of vantrel-loopback: one run without loss, then one at each
# loss rate, with the same capture, rate, duration and seed; prints frames
# shown of frames sent, the longest gap, key frames and recoveries (key
# frames and recoveries by reference requested) sent, and the bytes against
# the lossless run, and the bytes on the wire (with the loopback's repeated
# copies) against the lossless run's.
#
#   bench/loss_bench.sh [BUILD_DIR] [-- extra vantrel-loopback flags]
#   LOSSES="5 10 30" DURATION=8 bench/loss_bench.sh build/rel -- --key-interval 2
#   LOSSES="10 30" DURATION=20 bench/loss_bench.sh build/rel -- --recovery on
set -eu
build=${1:-build/rel}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
loopback="$build/tools/vantrel-loopback"
[ -x "$loopback" ] || { echo "no $loopback; build first" >&2; exit 2; }
losses=${LOSSES:-"0 5 10 30"}
duration=${DURATION:-8}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

figures() {  # LOSS [FLAGS] -> "shown sent gap key recoveries bytes wire"
    rate=$1
    shift
    "$loopback" --synthetic --quiet --duration "$duration" --loss "$rate" --seed 7 \
        --out "$out/png" "$@" > "$out/run.txt" 2>&1 || true
    f=$(sed -n 's/.*loss figures *shown \([0-9]*\) of \([0-9]*\) ([0-9]*%), gap \([0-9.]*\) s, key \([0-9]*\), recoveries \([0-9]*\), bytes \([0-9]*\).*/\1 \2 \3 \4 \5 \6/p' "$out/run.txt")
    [ -n "$f" ] && echo "$f $(sed -n 's/.*bytes on the wire *\([0-9]*\).*/\1/p' "$out/run.txt")"
}

base=$(figures 0 "$@")
[ -n "$base" ] || { echo "vantrel-loopback gave no figures:" >&2; cat "$out/run.txt" >&2; exit 1; }
base_bytes=$(echo "$base" | cut -d' ' -f6)
base_wire=$(echo "$base" | cut -d' ' -f7)
printf '%-6s %-14s %-8s %-5s %-10s %-10s %-10s %-10s %s\n' loss shown gap key recoveries bytes \
    "x lossless" wire "x lossless"
for loss in $losses; do
    if [ "$loss" = 0 ]; then f=$base; else f=$(figures "$loss" "$@"); fi
    [ -n "$f" ] || { printf '%-6s (no figures)\n' "$loss"; continue; }
    set -- $f "$@"
    printf '%-6s %-14s %-8s %-5s %-10s %-10s %-10.2f %-10s %.2f\n' "$loss%" "$1/$2" "$3 s" "$4" \
        "$5" "$6" "$(echo "$6 $base_bytes" | awk '{ print $2 ? $1 / $2 : 0 }')" "$7" \
        "$(echo "$7 $base_wire" | awk '{ print $2 ? $1 / $2 : 0 }')"
    shift 7
done
