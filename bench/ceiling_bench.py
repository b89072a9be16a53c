#!/usr/bin/env python3
"""The bitrate ceiling on the mixed desktop session of bench/peer.

    python3 bench/ceiling_bench.py --send build/rel/tools/vantrel-send [--kbps 500]

Runs vantrel-send --x11 on bench/peer's private Xvfb desktop (two xterms,
xeyes, an ffplay test picture) through the mixed session (static, typing,
scrolling, moving; --phase-seconds each) without a ceiling and with
--max-kbps, at each size and frame rate (the load rule off, so that a busy
machine does not lower the rate), and reads the sender's recording:
the bytes of every message with the time it was handed out. Prints the
average rate, the worst 1 s window (over every message's time) and the
worst 1 s window of the scrolling phase alone, in kbit/s.
"""
import argparse
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer"))
from run_peer import Desktop, stop  # noqa: E402
from sharer import recording_messages, start_sharer, vantrel_send_command  # noqa: E402


def worst_second(messages, start=0.0, end=float("inf")):
    """Most bits within any 1 s window whose messages lie in [start, end)."""
    ms = [(t, n) for t, n in messages if start <= t < end]
    worst, total, first = 0, 0, 0
    for i, (t, n) in enumerate(ms):
        total += n
        while t - ms[first][0] >= 1.0:
            total -= ms[first][1]
            first += 1
        worst = max(worst, total)
    return worst * 8


def run(desk, args, fps, kbps, tag):
    rec = os.path.join(args.out, f"{tag}.rec")
    cmd = vantrel_send_command(args.send, desk.display, fps, args.qp, rec,
                               ["--max-kbps", str(kbps)])
    proc = start_sharer(cmd, desk.env, 1.0, "vantrel-send")
    began = time.monotonic()
    marks = {}
    for phase in ["static", "typing", "scrolling", "moving"]:
        marks[phase] = time.monotonic() - began
        desk.play([phase], args.phase_seconds)
    stop(proc, signal.SIGINT)
    messages = recording_messages(rec)
    os.remove(rec)
    # The recording's clock starts with the sender; the session 1 s later.
    offset = 1.0
    scroll_from = marks["scrolling"] + offset
    seconds = messages[-1][0] if messages else 1.0
    return {
        "average": sum(n for _, n in messages) * 8 / seconds,
        "worst": worst_second(messages),
        "worst_scroll": worst_second(messages, scroll_from, scroll_from + args.phase_seconds),
        "frames": len(messages),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--send", required=True, help="vantrel-send")
    ap.add_argument("--kbps", type=int, default=500)
    ap.add_argument("--qp", type=int, default=30, help="the share's quantiser")
    ap.add_argument("--phase-seconds", type=float, default=5.0)
    ap.add_argument("--sizes", default="1920x1080,1280x720")
    ap.add_argument("--rates", default="10,5")
    ap.add_argument("--out", default=None, help="work folder (default: a temporary one)")
    args = ap.parse_args()
    tmp = None
    if args.out is None:
        tmp = tempfile.TemporaryDirectory()
        args.out = tmp.name
    os.makedirs(args.out, exist_ok=True)
    print(f"| desktop | fps | ceiling | average kbit/s | worst 1 s kbit/s | worst 1 s of the scroll "
          f"| x ceiling |")
    print("|---|---|---|---|---|---|---|")
    for size in args.sizes.split(","):
        w, h = (int(v) for v in size.split("x"))
        desk = Desktop(w, h, args.out)
        try:
            for fps in (int(r) for r in args.rates.split(",")):
                for kbps in (0, args.kbps):
                    r = run(desk, args, fps, kbps, f"{size}-{fps}-{kbps}")
                    ratio = f"{r['worst'] / (kbps * 1000):.2f}" if kbps else "-"
                    print(f"| {size} | {fps} | {kbps or 'none'} | {r['average'] / 1000:.0f} "
                          f"| {r['worst'] / 1000:.0f} | {r['worst_scroll'] / 1000:.0f} | {ratio} |",
                          flush=True)
        finally:
            desk.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
