#!/usr/bin/env python3
"""The light viewers' frame counter: whole frames from RTP headers alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from light_viewers import FrameCounter  # noqa: E402


class Viewer:
    def __init__(self):
        self.frames = 0
        self.first_frame_at = None
        self.last_frame_at = None
        self.last_frame_ts = None


def feed(counter, packets, now=0.0):
    """packets: (seq, ts, marker) in arrival order."""
    for seq, ts, marker in packets:
        counter.add(seq & 0xFFFF, ts & 0xFFFFFFFF, marker, now)


def frames(first_seq, first_ts, sizes):
    """Packets of consecutive frames of the given packet counts."""
    out, seq = [], first_seq
    for i, n in enumerate(sizes):
        for k in range(n):
            out.append((seq, first_ts + 3000 * i, k == n - 1))
            seq += 1
    return out


class FrameCounterTest(unittest.TestCase):
    def counter(self):
        v = Viewer()
        return v, FrameCounter(v)

    def test_cases(self):
        # (name, packets in arrival order, whole frames, lost frames after the sweep)
        three = frames(100, 9000, [3, 1, 2])
        missing = [p for p in three if p[0] != 101]
        wrap = frames(0xFFFE, 0xFFFFF000, [2, 3, 1])
        cases = [
            ("in order", three, 3, 0),
            ("a packet missing", missing, 2, 1),
            ("a retransmission completes its frame later", missing + [three[1]], 3, 0),
            ("every packet twice", [p for p in three for _ in (0, 1)], 3, 0),
            ("sequence numbers and timestamps wrap", wrap, 3, 0),
            # The next frame's start cannot be known either: errors lean towards loss.
            ("a marker lost", [p for p in three if p[0] != 102], 1, 2),
            ("frames completed out of order", [three[0], three[2]] + three[3:] + [three[1]], 3, 0),
        ]
        for name, packets, whole, lost in cases:
            with self.subTest(name):
                v, c = self.counter()
                feed(c, packets)
                c.sweep(2.0)
                self.assertEqual(v.frames, whole)
                self.assertEqual(c.lost_frames, lost)

    def test_a_late_packet_completes_both_frames_which_count_once(self):
        v, c = self.counter()
        packets = frames(10, 0, [2, 2])
        # The first frame's marker comes last: it completes both frames.
        feed(c, [packets[0], packets[2], packets[3], packets[1]])
        self.assertEqual(v.frames, 2)
        feed(c, packets)  # everything again
        self.assertEqual(v.frames, 2)
        self.assertEqual(v.last_frame_ts, 3000)

    def test_a_long_run_forgets_old_packets_and_keeps_counting(self):
        v, c = self.counter()
        n = 3 * FrameCounter.WINDOW
        feed(c, frames(60000, 0, [1] * n))
        self.assertEqual(v.frames, n)
        self.assertLessEqual(len(c.ts_of), 2 * FrameCounter.WINDOW + 1)


if __name__ == "__main__":
    unittest.main()
