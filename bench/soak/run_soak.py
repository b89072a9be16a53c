#!/usr/bin/env python3
"""An hour of sharing a desktop session, to see that nothing grows.

One private Xvfb at 1920 x 1080 with the desktop session of bench/peer/run_peer.py
(two xterms, xeyes, a moving ffplay test picture; its Desktop class is imported,
not copied), kept busy the whole time: the test picture moves across the screen
while the pointer circles, text is typed into one xterm and the other scrolls now
and then, so that every capture has something new.

`vantrel-send --x11 --fps 10` shares it to:

  plain      a vantrel-view connected straight to the sender
  reconnect  a vantrel-view behind a relay that cuts its connection every
             --cut-every seconds; the viewer (--wait) connects again, and the
             relay opens a new connection to the sender for it
  lossy      a vantrel-view behind a relay that drops --loss percent of the
             engine's fragment messages (screen info, notes, the hello and the
             viewer's key-frame requests pass), so that the viewer's recovery
             (key-frame requests) runs all the time
  rtp        ffmpeg receiving `--rtp` through the SDP the sender writes

The relays parse the tools' TCP framing (tools/common/wire_framing.h). The
viewers run headless with `--picture-log FILE`: a line per picture shown with
the viewer's steady-clock time (CLOCK_MONOTONIC, the clock of Python's
time.monotonic) and the picture's number, which gives pictures shown and the
gaps between them without the cost of writing each picture out.

Every --sample seconds: resident memory (VmRSS), open descriptors and threads of
the sender and of each viewer (and of ffmpeg, for reference), the machine's
busy share (as the sharing engine's load rule measures it: all processors,
idle and iowait counted idle) and load average, and whether the load rule has
put the sender at 1 picture a second (from its engine log). Writes samples.csv,
gaps.csv, results.json and results.md into --out.

--quick is a smoke run of about a minute: it checks that every part works
(each viewer shows pictures, the reconnecting one reconnects, the relay drops,
the RTP receiver decodes), not the targets.
"""
import argparse
import csv
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
from run_peer import Desktop, stop  # noqa: E402  (the session of the peer benchmark)

HELLO_SIZE = 8
FRAME_HEADER = struct.Struct("<iI")  # channel type, length
FRAGMENT_KIND = 113
FRAGMENT_CHANNELS = (13, 14)  # key frame, delta frame
KEY_FRAME_REQUEST = 0

VIEWERS = ["plain", "reconnect", "lossy"]
LOSSLESS = ["plain", "reconnect"]


def log(*a):
    print("[soak]", *a, file=sys.stderr, flush=True)


# --- the relay ---------------------------------------------------------------

class FrameFilter:
    """One direction of a relayed connection, split into the tools' frames.

    `drop` decides for each engine fragment whether it is lost; everything else
    (the hello, screen info, notes, key-frame requests) always passes."""

    def __init__(self, drop=None):
        self.buf = bytearray()
        self.hello = False
        self.drop = drop
        self.frames = {}  # channel type -> frames seen

    def feed(self, data):
        self.buf += data
        out = bytearray()
        pos = 0
        if not self.hello:
            if len(self.buf) < HELLO_SIZE:
                return bytes(out)
            out += self.buf[:HELLO_SIZE]
            pos = HELLO_SIZE
            self.hello = True
        while len(self.buf) - pos >= FRAME_HEADER.size:
            channel, length = FRAME_HEADER.unpack_from(self.buf, pos)
            end = pos + FRAME_HEADER.size + length
            if end > len(self.buf):
                break
            self.frames[channel] = self.frames.get(channel, 0) + 1
            fragment = (channel in FRAGMENT_CHANNELS and length >= 4 and
                        struct.unpack_from("<I", self.buf, pos + FRAME_HEADER.size)[0]
                        == FRAGMENT_KIND)
            if not (fragment and self.drop and self.drop()):
                out += self.buf[pos:end]
            pos = end
        del self.buf[:pos]
        return bytes(out)


class Relay(threading.Thread):
    """Listens on 127.0.0.1 for one vantrel-view and carries its connection to
    the sender through a connection of its own. cut() closes both."""

    def __init__(self, name, sender_port, loss=0.0, seed=1):
        super().__init__(name="relay-" + name, daemon=True)
        self.sender_port = sender_port
        self.loss = loss
        self.rng = random.Random(seed)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.session = None  # (viewer socket, sender socket, down filter, up filter)
        self.cut_requested = threading.Event()
        self.stopping = threading.Event()
        self.connections = 0
        self.cuts = []  # time.time() of each cut
        self.fragments = 0
        self.dropped = 0
        self.requests = 0  # key-frame requests the viewer sent

    def _drop(self):
        self.fragments += 1
        if self.loss > 0 and self.rng.random() < self.loss:
            self.dropped += 1
            return True
        return False

    def _close(self):
        if self.session:
            viewer, sender, _, up = self.session
            self.requests += up.frames.get(KEY_FRAME_REQUEST, 0)
            for s in (viewer, sender):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self.session = None

    def cut(self):
        self.cut_requested.set()

    def run(self):
        while not self.stopping.is_set():
            if self.cut_requested.is_set():
                self.cut_requested.clear()
                if self.session:
                    self._close()
                    self.cuts.append(time.time())
            wait = [self.listener] + (list(self.session[:2]) if self.session else [])
            readable, _, _ = select.select(wait, [], [], 0.1)
            if self.listener in readable:
                viewer, _ = self.listener.accept()
                self._close()
                try:
                    sender = socket.create_connection(("127.0.0.1", self.sender_port), timeout=5)
                except OSError as e:
                    log(f"{self.name}: cannot reach the sender: {e}")
                    viewer.close()
                    continue
                for s in (viewer, sender):
                    s.settimeout(30)
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.session = (viewer, sender, FrameFilter(self._drop), FrameFilter())
                self.connections += 1
                continue
            if not self.session:
                continue
            viewer, sender, down, up = self.session
            try:
                for s in readable:
                    if s is sender:
                        data = sender.recv(65536)
                        if not data:
                            raise ConnectionError("sender closed")
                        viewer.sendall(down.feed(data))
                    elif s is viewer:
                        data = viewer.recv(65536)
                        if not data:
                            raise ConnectionError("viewer closed")
                        up.feed(data)
                        sender.sendall(data)
            except OSError:
                self._close()

    def finish(self):
        self.stopping.set()
        self.join(5)
        self._close()
        self.listener.close()


# --- what the processes show ------------------------------------------------

class RuleLog:
    """The sender's engine log: when the load rule put it at 1 picture a second
    and when it let it go."""

    def __init__(self):
        self.changes = []  # (time.time(), busy)
        self.key_frames = []  # time.time() when the engine logged a key frame

    def active(self):
        return bool(self.changes) and self.changes[-1][1]

    def active_during(self, a, b):
        state = False
        for t, busy in self.changes:
            if t <= a:
                state = busy
            elif t <= b and busy:
                return True
        return state


class PictureWatch:
    """Pictures a headless viewer showed, from its --picture-log lines: count,
    and the gaps between them. A gap that spans a cut of the viewer's
    connection is a reconnection, counted apart. Times are turned into the
    wall clock's (time.time()) through `offset`, as cuts and key frames are."""

    def __init__(self, name, path, relay, rule):
        self.name, self.relay, self.rule = name, relay, rule
        self.tail = LineTail(path)
        self.offset = time.time() - time.monotonic()
        self.shown = 0
        self.first = self.last = None
        self.longest = 0.0       # between pictures while connected
        self.longest_at = None
        self.longest_rule_off = 0.0
        self.longest_reconnect = 0.0  # cut to the first picture after it
        self.over_1s = 0
        self.gaps = []  # (end time, seconds, kind, key frames logged within) of gaps over 0.5 s

    def scan(self):
        for line in self.tail.lines():
            parts = line.split()
            if len(parts) != 3 or not parts[0].isdigit() or not parts[1].isdigit():
                continue
            t = int(parts[0]) / 1e6 + self.offset
            self.shown = max(self.shown, int(parts[1]))
            if self.last is not None:
                gap = t - self.last
                cuts = self.relay.cuts if self.relay else []
                cut = [c for c in cuts if self.last < c <= t]
                if cut:
                    kind = "reconnect"
                    self.longest_reconnect = max(self.longest_reconnect, t - cut[-1])
                else:
                    rule_on = self.rule.active_during(self.last, t)
                    kind = "rule on" if rule_on else "picture"
                    if gap > self.longest:
                        self.longest, self.longest_at = gap, t
                    if not rule_on:
                        self.longest_rule_off = max(self.longest_rule_off, gap)
                    if gap > 1.0:
                        self.over_1s += 1
                if gap > 0.5:
                    keys = sum(1 for k in self.rule.key_frames if self.last < k <= t)
                    self.gaps.append((t, gap, kind, keys))
            else:
                self.first = t
            self.last = t


class LineTail:
    """The lines a process wrote to a file so far."""

    def __init__(self, path):
        self.path, self.pos, self.rest = path, 0, b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except FileNotFoundError:
            return []
        self.pos += len(data)
        data = self.rest + data
        parts = re.split(rb"[\r\n]", data)
        self.rest = parts.pop()
        return [p.decode(errors="replace") for p in parts if p]


def proc_figures(pid):
    """VmRSS in kB, open descriptors and threads."""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return rss, fds, len(os.listdir(f"/proc/{pid}/task"))
    except (OSError, StopIteration):
        return None, None, None


class MachineLoad:
    """Busy share of all processors since the last reading, idle and iowait
    counted idle, as the sharing engine's load rule reads /proc/stat."""

    def __init__(self):
        self.prev = self._read()

    @staticmethod
    def _read():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return v[3] + v[4], sum(v[:8])

    def busy_percent(self):
        idle, total = self._read()
        d_idle, d_total = idle - self.prev[0], total - self.prev[1]
        self.prev = (idle, total)
        return 100.0 * (1 - d_idle / d_total) if d_total > 0 else 0.0


def free_even_udp_port():
    for _ in range(100):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind(("127.0.0.1", 0))
        port = a.getsockname()[1]
        if port % 2 == 0 and port < 65534:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                b.bind(("127.0.0.1", port + 1))
                return port
            except OSError:
                pass
            finally:
                b.close()
                a.close()
        a.close()
    raise RuntimeError("no free even UDP port")


def udp_port_bound(port):
    with open("/proc/net/udp") as f:
        return any(0 <= line.find(f":{port:04X} ") < 20 for line in f)


def wait_for(what, check, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


# --- the session --------------------------------------------------------------

class Activity:
    """Keeps the desktop busy with the peer session's phases, in two threads:
    the test picture moving (the pointer circling) and typing with bursts of
    scrolling."""

    def __init__(self, desk, seconds):
        self.desk = desk
        self.seconds = seconds  # phase -> seconds
        self.stopping = False
        self.threads = [threading.Thread(target=self._loop, args=(p,), daemon=True)
                        for p in (["moving"], ["typing", "scrolling"])]

    def _loop(self, phases):
        while not self.stopping:
            for phase in phases:
                if not self.stopping:
                    self.desk.play([phase], self.seconds[phase])

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stopping = True
        for t in self.threads:
            t.join(max(self.seconds.values()) + 10)


class Soak:
    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.procs = {}     # name -> Popen
        self.files = []
        self.rule = RuleLog()
        self.load = MachineLoad()
        self.samples = []
        self.stopping = threading.Event()
        self.ended_early = {}  # name -> exit status of a process that ended before the end

    def spawn(self, name, argv, env=None):
        err = open(os.path.join(self.out, name + ".err"), "wb")
        outf = open(os.path.join(self.out, name + ".out"), "wb")
        self.files += [err, outf]
        log(name + ":", " ".join(argv))
        p = subprocess.Popen(argv, env=env, stdout=outf, stderr=err, stdin=subprocess.DEVNULL)
        self.procs[name] = p
        return p

    def text(self, name, ext):
        with open(os.path.join(self.out, f"{name}.{ext}"), errors="replace") as f:
            return f.read()

    def watch_loop(self):
        """Picture folders, the sender's log and status, ffmpeg's progress."""
        sender_tail = LineTail(os.path.join(self.out, "sender.err"))
        rtp_tail = LineTail(os.path.join(self.out, "rtp.out"))
        while not self.stopping.is_set():
            for line in sender_tail.lines():
                if "Cpu is Busy" in line:
                    self.rule.changes.append((time.time(), True))
                    log("load rule: the sender is at 1 picture a second")
                elif "Cpu is not Busy" in line:
                    self.rule.changes.append((time.time(), False))
                    log("load rule: the sender is back at the requested rate")
                if "KeyFrame =1" in line:
                    self.rule.key_frames.append(time.time())
                m = re.search(r"frames (\d+) \((\d+) key\)", line)
                if m:
                    self.sender_frames, self.sender_keys = int(m[1]), int(m[2])
            for line in rtp_tail.lines():
                if line.startswith("frame="):
                    self.rtp_frames = int(line[6:])
            for w in self.watches.values():
                w.scan()
            time.sleep(0.2)

    def run(self):
        a = self.args
        desk = Desktop(1920, 1080, self.out)
        self.desk = desk
        self.sender_frames = self.sender_keys = self.rtp_frames = 0
        self.relays = {}
        self.watches = {}
        watcher = None
        activity = Activity(desk, {"moving": 12, "typing": 8, "scrolling": 3} if a.quick else
                            {"moving": 30, "typing": 25, "scrolling": 5})
        try:
            activity.start()
            rtp_port = free_even_udp_port()
            sdp = os.path.join(self.out, "stream.sdp")
            if os.path.exists(sdp):
                os.remove(sdp)
            sender = self.spawn("sender", [
                a.send, "--x11", "--display", desk.display, "--fps", str(a.fps),
                "--listen", "127.0.0.1:0", "--rtp", f"127.0.0.1:{rtp_port}", "--sdp", sdp,
                "--log"] + (["--no-load-limit"] if a.no_load_limit else []), env=desk.env)
            port = int(wait_for("the sender's port", lambda: (re.search(
                r"listening on 127\.0\.0\.1:(\d+)", self.text("sender", "out")) or [0, 0])[1]))
            wait_for("the SDP", lambda: os.path.exists(sdp) and os.path.getsize(sdp) > 0)
            self.spawn("rtp", [
                "ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                "-threads", "1", "-i", sdp, "-fps_mode", "passthrough", "-f", "null", "-",
                "-progress", "pipe:1", "-stats_period", "1"])
            wait_for("ffmpeg's RTP port", lambda: udp_port_bound(rtp_port))
            self.relays["reconnect"] = Relay("reconnect", port)
            self.relays["lossy"] = Relay("lossy", port, loss=a.loss / 100.0, seed=a.seed)
            for r in self.relays.values():
                r.start()
            # Without a display the viewers cannot open a window on the shared desktop.
            view_env = {k: v for k, v in os.environ.items()
                        if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            for name in VIEWERS:
                pictures = os.path.join(self.out, name + ".pictures")
                target = self.relays[name].port if name in self.relays else port
                self.spawn(name, [a.view, "--connect", f"127.0.0.1:{target}", "--wait",
                                  "--no-window", "--picture-log", pictures], env=view_env)
                self.watches[name] = PictureWatch(name, pictures, self.relays.get(name), self.rule)
            watcher = threading.Thread(target=self.watch_loop, daemon=True)
            watcher.start()
            self.sample_loop()
        finally:
            self.stopping.set()
            if watcher:
                watcher.join(5)
            for name in VIEWERS + ["sender", "rtp"]:
                if name in self.procs:
                    if self.procs[name].poll() is not None:
                        self.ended_early[name] = self.procs[name].returncode
                    stop(self.procs[name], signal.SIGINT)
            for r in self.relays.values():
                r.finish()
            activity.finish()
            desk.close()
            for f in self.files:
                f.close()

    def sample_loop(self):
        a = self.args
        start = time.monotonic()
        self.t0_wall = time.time()
        next_sample = 0.0
        # Cuts fall between samples, so that no sample sees a reconnection half done.
        next_cut = a.cut_every + a.sample / 2
        names = ["sender"] + VIEWERS + ["rtp"]
        with open(os.path.join(self.out, "samples.csv"), "w", newline="") as f:
            w = csv.writer(f)
            head = ["t_s", "machine_busy_pct", "loadavg_1min", "load_rule_active",
                    "sender_frames", "sender_key_frames", "rtp_frames"]
            for n in names:
                head += [f"{n}_rss_kb", f"{n}_fds", f"{n}_threads"]
            for n in VIEWERS:
                head += [f"{n}_shown", f"{n}_longest_gap_s"]
            head += ["reconnect_cuts", "lossy_fragments", "lossy_dropped", "lossy_key_requests"]
            w.writerow(head)
            while True:
                now = time.monotonic() - start
                if now >= next_cut and now < a.duration:
                    self.relays["reconnect"].cut()
                    next_cut += a.cut_every
                if now >= next_sample:
                    row = self.sample(now, names)
                    w.writerow(row)
                    f.flush()
                    next_sample += a.sample
                    if now >= a.duration:
                        break
                    dead = [n for n in names if self.procs[n].poll() is not None]
                    if dead:
                        log("ended early:", ", ".join(dead))
                        break
                time.sleep(0.05)

    def sample(self, now, names):
        s = {"t_s": round(now, 1), "busy": round(self.load.busy_percent(), 1),
             "loadavg": float(open("/proc/loadavg").read().split()[0]),
             "rule": int(self.rule.active()), "sender_frames": self.sender_frames,
             "sender_keys": self.sender_keys, "rtp_frames": self.rtp_frames, "procs": {},
             "views": {}}
        for n in names:
            s["procs"][n] = proc_figures(self.procs[n].pid)
        for n in VIEWERS:
            wch = self.watches[n]
            s["views"][n] = (wch.shown, round(wch.longest, 3))
        lossy = self.relays["lossy"]
        session = lossy.session  # the relay's thread may replace it meanwhile
        s["relay"] = (len(self.relays["reconnect"].cuts), lossy.fragments, lossy.dropped,
                      lossy.requests + (session[3].frames.get(KEY_FRAME_REQUEST, 0)
                                        if session else 0))
        self.samples.append(s)
        row = [s["t_s"], s["busy"], s["loadavg"], s["rule"], s["sender_frames"],
               s["sender_keys"], s["rtp_frames"]]
        for n in names:
            row += list(s["procs"][n])
        for n in VIEWERS:
            row += list(s["views"][n])
        row += list(s["relay"])
        if int(now) % 60 < self.args.sample or self.args.quick:
            log(f"t={now:.0f}s busy {s['busy']:.0f}% rule {s['rule']} sender frames "
                f"{s['sender_frames']} shown " +
                " ".join(f"{n} {s['views'][n][0]}" for n in VIEWERS) +
                f" rtp {s['rtp_frames']}  sender rss {s['procs']['sender'][0]} kB")
        return row


# --- the results ----------------------------------------------------------

def summarise(soak):
    a = soak.args
    samples = soak.samples
    mark = next((s for s in samples if s["t_s"] >= a.warmup), samples[0])
    end = samples[-1]
    after = [s for s in samples if s["t_s"] >= mark["t_s"]]
    res = {"duration_s": end["t_s"], "mark_s": mark["t_s"], "fps": a.fps, "loss_pct": a.loss,
           "cut_every_s": a.cut_every, "procs": {}, "views": {}}
    for n in ["sender"] + VIEWERS + ["rtp"]:
        m, e = mark["procs"][n], end["procs"][n]
        if m[0] is None or e[0] is None:
            res["procs"][n] = None
            continue
        res["procs"][n] = {
            "rss_mark_kb": m[0], "rss_end_kb": e[0],
            "rss_growth_pct": (e[0] - m[0]) * 100.0 / m[0],
            "rss_max_kb": max(s["procs"][n][0] or 0 for s in after),
            "fds_mark": m[1], "fds_end": e[1], "fds_range": [
                min(s["procs"][n][1] or 0 for s in after), max(s["procs"][n][1] or 0 for s in after)],
            "threads_mark": m[2], "threads_end": e[2], "threads_range": [
                min(s["procs"][n][2] or 0 for s in after),
                max(s["procs"][n][2] or 0 for s in after)]}
    for n in VIEWERS:
        wch = soak.watches[n]
        span = (wch.last - wch.first) if wch.first is not None and wch.last is not None else 0
        res["views"][n] = {
            "shown": wch.shown, "per_second": wch.shown / span if span > 0 else 0,
            "longest_gap_s": wch.longest, "longest_gap_rule_off_s": wch.longest_rule_off,
            "gaps_over_1s": wch.over_1s, "longest_reconnect_s": wch.longest_reconnect,
            "longest_gap_at_s": (wch.longest_at - soak.t0_wall) if wch.longest_at else None}
    rec, lossy = soak.relays["reconnect"], soak.relays["lossy"]
    res["reconnect"] = {"cuts": len(rec.cuts), "connections": rec.connections}
    res["lossy"] = {"fragments": lossy.fragments, "dropped": lossy.dropped,
                    "key_frame_requests": lossy.requests}
    res["rtp_frames"] = end["rtp_frames"]
    res["sender_frames"] = end["sender_frames"]
    res["sender_key_frames"] = end["sender_keys"]
    busy = [s["busy"] for s in samples[1:]] or [0]
    res["machine"] = {"busy_mean_pct": sum(busy) / len(busy), "busy_max_pct": max(busy),
                      "samples_at_80_pct": sum(1 for b in busy if b >= 80),
                      "samples": len(busy),
                      "loadavg_max": max(s["loadavg"] for s in samples),
                      "rule_triggered": sum(1 for _, b in soak.rule.changes if b),
                      "rule_seconds": rule_seconds(soak.rule, soak.t0_wall,
                                                   soak.t0_wall + end["t_s"]),
                      "cpus": sorted(os.sched_getaffinity(0)), "processors": os.cpu_count()}
    res["ended_early"] = soak.ended_early
    return res


def rule_seconds(rule, t0, t1):
    total, since = 0.0, None
    for t, busy in rule.changes:
        if busy and since is None:
            since = t
        elif not busy and since is not None:
            total += t - since
            since = None
    if since is not None:
        total += t1 - since
    return total


def table(res, quick):
    mb = lambda kb: f"{kb / 1024:.1f} MB"  # noqa: E731
    mark = f"{res['mark_s'] / 60:.0f} min" if res["mark_s"] >= 60 else f"{res['mark_s']:.0f} s"
    rows = [f"| process | resident memory at {mark} → end | growth | peak after {mark} | "
            f"descriptors {mark} → end | threads {mark} → end |",
            "|---|---|---|---|---|---|"]
    names = {"sender": "vantrel-send", "plain": "vantrel-view, plain",
             "reconnect": "vantrel-view, reconnected", "lossy": f"vantrel-view, {res['loss_pct']:g} % loss",
             "rtp": "ffmpeg, RTP receiver (reference)"}
    for n, label in names.items():
        p = res["procs"][n]
        if p is None:
            rows.append(f"| {label} | ended early | | | | |")
            continue
        rows.append(f"| {label} | {mb(p['rss_mark_kb'])} → {mb(p['rss_end_kb'])} | "
                    f"{p['rss_growth_pct']:+.2f} % | {mb(p['rss_max_kb'])} | "
                    f"{p['fds_mark']} → {p['fds_end']} ({p['fds_end'] - p['fds_mark']:+d}) | "
                    f"{p['threads_mark']} → {p['threads_end']} "
                    f"({p['threads_end'] - p['threads_mark']:+d}) |")
    rows += ["", "| viewer | pictures shown | per second | longest gap | longest gap, load rule off "
             "| gaps over 1 s | notes |", "|---|---|---|---|---|---|---|"]
    for n in VIEWERS:
        v = res["views"][n]
        note = ""
        if n == "reconnect":
            note = (f"{res['reconnect']['cuts']} cuts, {res['reconnect']['connections']} "
                    f"connections; longest cut to picture {v['longest_reconnect_s']:.2f} s")
        if n == "lossy":
            lo = res["lossy"]
            note = (f"{lo['dropped']} of {lo['fragments']} fragments dropped, "
                    f"{lo['key_frame_requests']} key-frame requests")
        rows.append(f"| {names[n]} | {v['shown']} | {v['per_second']:.2f} | "
                    f"{v['longest_gap_s']:.2f} s | {v['longest_gap_rule_off_s']:.2f} s | "
                    f"{v['gaps_over_1s']} | {note} |")
    rows.append(f"| ffmpeg, RTP | {res['rtp_frames']} decoded | | | | | |")
    m = res["machine"]
    rows += ["", f"Sender: {res['sender_frames']} frames ({res['sender_key_frames']} key) in "
             f"{res['duration_s']:.0f} s at --fps {res['fps']}. Machine ({m['processors']} "
             f"processors, soak pinned to {cpu_list(m['cpus'])}): busy {m['busy_mean_pct']:.0f} % on "
             f"average, at most {m['busy_max_pct']:.0f} %, ≥ 80 % in {m['samples_at_80_pct']} of "
             f"{m['samples']} samples; load average up to {m['loadavg_max']:.1f}. Load rule "
             f"(1 picture a second): triggered {m['rule_triggered']} times, "
             f"{m['rule_seconds']:.0f} s in all."]
    rows += ["", "| target | measured | |", "|---|---|---|"]
    for n in ["sender"] + VIEWERS:
        p = res["procs"][n]
        if p is None:
            continue
        rows.append(f"| {names[n]}: resident memory growth ≤ 2 % | {p['rss_growth_pct']:+.2f} % | "
                    f"{met(p['rss_growth_pct'] <= 2)} |")
        d_fd, d_th = p["fds_end"] - p["fds_mark"], p["threads_end"] - p["threads_mark"]
        rows.append(f"| {names[n]}: descriptors and threads growth 0 | {d_fd:+d} / {d_th:+d} | "
                    f"{met(d_fd <= 0 and d_th <= 0)} |")
    for n in LOSSLESS:
        v = res["views"][n]
        rows.append(f"| {names[n]}: longest gap ≤ 1 s | {v['longest_gap_s']:.2f} s | "
                    f"{met(v['longest_gap_s'] <= 1)} |")
    if res["ended_early"]:
        rows.append("\nEnded early: " + ", ".join(f"{k} ({v})" for k, v in res["ended_early"].items()))
    if quick:
        rows.append("\nQuick smoke run: not a measurement.")
    return "\n".join(rows) + "\n"


def met(ok):
    return "met" if ok else "not met"


def cpu_list(cpus):
    if not cpus:
        return ""
    parts, lo, prev = [], cpus[0], cpus[0]
    for c in cpus[1:] + [None]:
        if c is not None and c == prev + 1:
            prev = c
            continue
        parts.append(f"{lo}-{prev}" if prev != lo else str(lo))
        if c is not None:
            lo = prev = c
    return ",".join(parts)


def smoke_problems(res):
    """What the quick run checks: every part did its job."""
    problems = []
    for n in VIEWERS:
        if res["views"][n]["shown"] == 0:
            problems.append(f"the {n} viewer showed no picture")
    if res["reconnect"]["connections"] < 2:
        problems.append("the reconnecting viewer did not connect again")
    if res["lossy"]["dropped"] == 0:
        problems.append("the lossy relay dropped nothing")
    if res["lossy"]["key_frame_requests"] == 0:
        problems.append("the lossy viewer asked for no key frame")
    if res["rtp_frames"] == 0:
        problems.append("the RTP receiver decoded nothing")
    if any(p is None for p in res["procs"].values()):
        problems.append("a process ended early")
    return problems


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--send", required=True, help="vantrel-send")
    ap.add_argument("--view", required=True, help="vantrel-view")
    ap.add_argument("--out", required=True, help="folder for the results")
    ap.add_argument("--duration", type=float, default=3600, help="seconds (3600)")
    ap.add_argument("--warmup", type=float, default=300,
                    help="growth is measured from this mark to the end (300 s)")
    ap.add_argument("--sample", type=float, default=10, help="seconds between samples (10)")
    ap.add_argument("--cut-every", type=float, default=180,
                    help="seconds between cuts of the reconnecting viewer (180)")
    ap.add_argument("--loss", type=float, default=5, help="percent of fragments dropped (5)")
    ap.add_argument("--seed", type=int, default=1, help="the lossy relay's randomness")
    ap.add_argument("--fps", type=int, default=10, help="the sender's --fps (10)")
    ap.add_argument("--no-load-limit", action="store_true",
                    help="pass --no-load-limit to vantrel-send: the load rule stays off")
    ap.add_argument("--cpus", help="run everything on these processors, e.g. 10-13")
    ap.add_argument("--quick", action="store_true",
                    help="smoke run of about a minute (duration 50 s, mark 20 s, cut every 15 s)")
    args = ap.parse_args()
    if args.quick:
        args.duration, args.warmup, args.sample, args.cut_every = 50, 20, 5, 15
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    os.makedirs(args.out, exist_ok=True)
    for tool in ("Xvfb", "xterm", "xeyes", "xdotool", "ffplay", "ffmpeg"):
        if shutil.which(tool) is None:
            log(f"{tool} is missing")
            return 1
    # Stopped by SIGTERM, or by SIGINT when started in the background (where a
    # shell leaves SIGINT ignored): the run's finally blocks stop what it started.
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    soak = Soak(args)
    soak.run()
    res = summarise(soak)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    with open(os.path.join(args.out, "gaps.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["viewer", "t_s", "gap_s", "kind", "key_frames_logged_within"])
        for n in VIEWERS:
            for t, gap, kind, keys in soak.watches[n].gaps:
                w.writerow([n, round(t - soak.t0_wall, 2), round(gap, 3), kind, keys])
    md = table(res, args.quick)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(md)
    print(md)
    if args.quick:
        problems = smoke_problems(res)
        for p in problems:
            log("smoke run failed:", p)
        return 1 if problems else 0
    return 1 if res["ended_early"] else 0


if __name__ == "__main__":
    sys.exit(main())
