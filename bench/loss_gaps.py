#!/usr/bin/env python3
"""What starts and what ends each gap in a vantrel-loopback run.

    build/rel/tools/vantrel-loopback --synthetic --quiet --loss 10 --duration 20 \\
        --seed 7 --recovery on --events /tmp/events.txt
    python3 bench/loss_gaps.py /tmp/events.txt [--over 0.5]

For every wait of more than --over seconds between two pictures shown, prints
the frames sent in it (fragments delivered of fragments sent), the feedback
sent and taken, key-frame requests, and one line of cause: the first frame
after the last picture that did not arrive whole, what the viewer said and
whether the sharer heard it, and what the frame that ended the gap was.
"""
import argparse
import collections
import sys


def parse(path):
    events = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                events.append((float(parts[0]), parts[1], parts[2:]))
    return events


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("events")
    ap.add_argument("--over", type=float, default=0.5, help="seconds (default 0.5)")
    ap.add_argument("--quiet", action="store_true", help="only the cause lines and the tally")
    args = ap.parse_args()
    events = parse(args.events)
    sent = collections.defaultdict(set)  # frame -> fragment indexes sent
    count = {}
    key = set()
    got = collections.defaultdict(set)
    for t, kind, rest in events:
        if kind in ("send", "got") and rest[0] != "info":
            frame = int(rest[0])
            index, total = (int(x) for x in rest[1].split("/"))
            count[frame] = total
            (sent if kind == "send" else got)[frame].add(index)
            if kind == "send" and "key" in rest:
                key.add(frame)

    def whole(frame):
        return frame in count and len(got[frame]) == count[frame]

    shown = [(t, rest[0]) for t, kind, rest in events if kind == "shown"]
    end = events[-1][0] if events else 0
    marks = [(0.0, None)] + shown + [(end, None)]
    tally = collections.Counter()
    for (t0, f0), (t1, f1) in zip(marks, marks[1:]):
        if t1 - t0 <= args.over * 1000:
            continue
        inside = [e for e in events if t0 < e[0] <= t1]
        frames = []
        for t, kind, rest in inside:
            if kind == "send" and rest[1].startswith("0/"):
                frames.append(int(rest[0]))
        lost = [f for f in frames if not whole(f)]
        requests = [e for e in inside if e[1] == "fb-send" and e[2][0] == "request"]
        heard = [e for e in inside if e[1] == "fb-got" and e[2][0] == "request"]
        keyreq = [e for e in inside if e[1] == "key-request"]
        ender = f1 if f1 not in (None, "?") else None
        cause = []
        if not frames:
            cause.append("nothing sent")
        elif lost and lost[0] == frames[0]:
            cause.append("first frame %d lost" % lost[0])
        elif lost:
            cause.append("frame %d lost (after %d whole)" % (lost[0], frames.index(lost[0])))
        if lost:
            after = [f for f in frames if f > lost[0]]
            gaps = [e[0] for e in inside if e[1] == "send" and int(e[2][0]) > lost[0]]
            first_loss_t = next(e[0] for e in inside if e[1] == "send" and int(e[2][0]) == lost[0])
            if not after:
                cause.append("then a still screen")
            elif gaps and gaps[0] - first_loss_t > 500:
                cause.append("next frame %.0f ms later" % (gaps[0] - first_loss_t))
        cause.append("%d requests sent, %d heard" % (len(requests), len(heard)))
        answered = [f for f in frames if requests and any(
            e[0] < next(x[0] for x in inside if x[1] == "send" and int(x[2][0]) == f)
            for e in heard)]
        lost_answers = [f for f in answered if not whole(f)]
        if lost_answers:
            cause.append("%d frames after a request lost" % len(lost_answers))
        if keyreq:
            cause.append("key request at +%.0f ms" % (keyreq[0][0] - t0))
        if ender is not None:
            cause.append("ended by %s %s" % ("key frame" if int(ender) in key else "delta", ender))
        else:
            cause.append("ended by the end of the run")
        tally[cause[0].split(" ")[0] + " " + cause[1].split(" ")[0]] += 1
        print("gap %.2f s from %.1f ms (after frame %s): %s" % (
            (t1 - t0) / 1000, t0, f0, "; ".join(cause)))
        if not args.quiet:
            for t, kind, rest in inside:
                if kind in ("got",):
                    continue
                if kind == "send" and not rest[1].startswith("0/"):
                    continue
                extra = ""
                if kind == "send":
                    f = int(rest[0])
                    extra = "  (delivered %d of %d)" % (len(got[f]), count[f])
                print("    %9.1f %s %s%s" % (t, kind, " ".join(rest), extra))
    frames = sorted(count)
    print("frames %d, whole at the viewer %d, key %d" % (
        len(frames), sum(whole(f) for f in frames), len(key)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
