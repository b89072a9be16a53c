#!/usr/bin/env python3
"""Vantrel against ffmpeg + libx264 on one scripted desktop session.

Starts a private Xvfb (its own display number, no TCP, stopped by its pid),
puts real X clients on it (two xterms, xeyes, an ffplay test picture) and plays
the same session for each sharer in turn:

  static    nothing moves
  typing    xdotool types into an xterm (a few characters change per frame)
  scrolling the second xterm prints lines as fast as it can draw them
  moving    a 10 fps test picture moves across the screen, the pointer circles

Sharers: vantrel-send (the library's X11 capture and sharing engine) and
`ffmpeg -f x11grab -c:v libx264 -preset ultrafast -tune zerolatency -qp N
-pix_fmt yuv420p`, alternately. CPU is the sharer process's own run time over
the session only: its threads' /proc/PID/task/*/schedstat (nanoseconds), or
utime + stime (/proc/PID/stat, whole clock ticks) when threads ended during
the session; bytes are everything each one wrote.

Then the same raw frames (grabbed once during a mixed session) are encoded by
both at QP 26/32/37/42: PSNR-Y and BD-rate, from the very I420 pictures our
encoder sees, which libx264 is given as well.

Writes results.json and results.md into --out. --quick is a smoke run of a few
tens of seconds (720p only); it checks that every part works, not the targets.
"""
import argparse
import json
import math
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sharer import recording_messages, start_sharer, vantrel_send_command  # noqa: E402

QPS = [26, 32, 37, 42]
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(*a):
    print("[peer]", *a, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_times(pid):
    """{tid: (name, seconds on a processor)} of the process's threads now, from
    /proc/PID/task/*/schedstat (nanoseconds, where utime + stime count whole
    clock ticks: 10 ms, more than an unchanged screen costs in a session)."""
    times = {}
    base = f"/proc/{pid}/task"
    # The threads are not named: the main thread, then the others by the order
    # they were made in (thread ids grow).
    for tid in sorted(os.listdir(base), key=int):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue  # the thread ended meanwhile
        label = "main" if int(tid) == pid else f"{name}#{len(times)}"
        times[tid] = (label, ns / 1e9)
    return times


def session_cpu(ticks_s, before, after):
    """CPU seconds of the session and per thread name: the threads' own run
    times where they are complete, else the tick count. Threads that ended
    during the session leave only the ticks (they are in utime + stime), so
    when the ticks exceed the threads' sum by more than two ticks, the ticks
    stand."""
    per_name = {}
    for tid, (name, t1) in after.items():
        t0 = before.get(tid, (name, 0.0))[1]
        per_name[name] = per_name.get(name, 0.0) + (t1 - t0)
    threads = sum(per_name.values())
    total = ticks_s if ticks_s - threads > 2.0 / CLK_TCK else threads
    return total, per_name


def stop(proc, sig=signal.SIGINT, timeout=20):
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class Desktop:
    """A private Xvfb with the session's clients."""

    def __init__(self, width, height, work):
        self.width, self.height, self.work = width, height, work
        self.procs = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            number = f.readline().strip()
        if not number:
            stop(self.xvfb, signal.SIGTERM)
            raise RuntimeError("Xvfb did not come up")
        self.display = ":" + number.decode()
        self.env = dict(os.environ, DISPLAY=self.display, SDL_AUDIODRIVER="dummy",
                        SDL_VIDEODRIVER="x11")
        self.scroll_flag = os.path.join(work, "scroll")
        if os.path.exists(self.scroll_flag):
            os.remove(self.scroll_flag)
        cols = 90
        self.spawn(["xterm", "-title", "typing-target", "-geometry", f"{cols}x30+20+20", "-e",
                    "cat"])
        # 50 lines a second: fast scrolling that xterm keeps up with, so that
        # no backlog is still drawn after the phase.
        loop = (f'i=0; while :; do if [ -e "{self.scroll_flag}" ]; then i=$((i+1)); '
                'echo "line $i: the quick brown fox jumps over the lazy dog 0123456789"; '
                'sleep 0.02; else sleep 0.05; fi; done')
        self.spawn(["xterm", "-geometry", f"{cols}x30+{width // 2}+20", "-e", "sh", "-c", loop])
        self.spawn(["xeyes", "-geometry", f"160x110+20+{height - 140}"])
        self.xdo(["mousemove", str(width // 2), str(height - 60)])
        time.sleep(1.5)  # the clients map and draw

    def spawn(self, argv):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def xdo(self, args):
        subprocess.run(["xdotool"] + args, env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def play(self, phases, seconds):
        for phase in phases:
            getattr(self, "phase_" + phase)(seconds)

    def phase_static(self, seconds):
        time.sleep(seconds)

    def phase_typing(self, seconds):
        # There is no window manager: the keyboard focus is set directly.
        self.xdo(["mousemove", "200", "200"])
        self.xdo(["search", "--name", "typing-target", "windowfocus"])
        text = "the quick brown fox jumps over the lazy dog " * 20
        typer = subprocess.Popen(["xdotool", "type", "--delay", "125", text], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        stop(typer, signal.SIGTERM)
        self.xdo(["key", "Return"])

    def phase_scrolling(self, seconds):
        open(self.scroll_flag, "w").close()
        time.sleep(seconds)
        os.remove(self.scroll_flag)

    def phase_moving(self, seconds):
        w, h = max(320, self.width // 4), max(180, self.height // 4)
        movie = subprocess.Popen(
            ["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-window_title", "movie",
             "-left", "0", "-top", str(self.height // 3), "-f", "lavfi",
             "-i", f"testsrc2=s={w}x{h}:r=10"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        start = time.monotonic()
        step = 0
        while time.monotonic() - start < seconds:
            step += 1
            t = time.monotonic() - start
            x = int((self.width - w) * (t / seconds))
            self.xdo(["search", "--name", "movie", "windowmove", str(x), str(self.height // 3)])
            cx, cy = self.width // 2, self.height - 200
            self.xdo(["mousemove", str(int(cx + 100 * math.cos(step / 3))),
                      str(int(cy + 60 * math.sin(step / 3)))])
            time.sleep(0.1)
        stop(movie, signal.SIGTERM)
        time.sleep(0.2)

    def close(self):
        for p in reversed(self.procs):
            stop(p, signal.SIGTERM, 5)
        stop(self.xvfb, signal.SIGTERM, 5)


def run_sharer(kind, desk, args, fps, qp, phases, seconds, tag, setup=1.0):
    out = os.path.join(args.out, f"{tag}-{kind}")
    if kind == "vantrel":
        cmd = vantrel_send_command(args.send, desk.display, fps, qp, out + ".rec", args.send_arg,
                                   args.load_limit)
    else:
        cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate",
               str(fps), "-video_size", f"{desk.width}x{desk.height}", "-i", desk.display,
               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-qp", str(qp),
               "-pix_fmt", "yuv420p", "-f", "h264", out + ".h264"]
    proc = start_sharer(cmd, desk.env, setup, kind)
    cpu0, th0, t0 = cpu_seconds(proc.pid), thread_times(proc.pid), time.monotonic()
    desk.play(phases, seconds)
    cpu1, th1, t1 = cpu_seconds(proc.pid), thread_times(proc.pid), time.monotonic()
    cpu, per_thread = session_cpu(cpu1 - cpu0, th0, th1)
    rc = stop(proc)
    if rc not in (0, 255, -2):
        raise RuntimeError(f"{kind} failed with {rc}")
    if kind == "vantrel":
        size = sum(n for _, n in recording_messages(out + ".rec"))
    else:
        size = os.path.getsize(out + ".h264")
    wall = t1 - t0
    frames = wall * fps
    return {"cpu_s": cpu, "wall_s": wall, "frames": frames, "bytes": size,
            "ms_per_frame": cpu * 1000 / frames,
            "core_percent": cpu * 100 / wall,
            "thread_ms_per_frame": {k: v * 1000 / frames for k, v in per_thread.items()}}


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def compare(desk, args, fps, qp, phases, seconds, tag, reps, setup=1.0):
    """Both sharers, alternately, `reps` times; medians."""
    runs = {"vantrel": [], "ffmpeg": []}
    for r in range(reps):
        order = ["vantrel", "ffmpeg"] if r % 2 == 0 else ["ffmpeg", "vantrel"]
        for kind in order:
            runs[kind].append(run_sharer(kind, desk, args, fps, qp, phases, seconds, f"{tag}-{r}",
                                         setup))
    result = {}
    for kind, rs in runs.items():
        result[kind] = {k: median([x[k] for x in rs]) for k in rs[0] if k != "thread_ms_per_frame"}
        # Per thread: the run whose whole is the median (or the first above it).
        whole = sorted(rs, key=lambda x: x["ms_per_frame"])[len(rs) // 2]
        result[kind]["thread_ms_per_frame"] = whole["thread_ms_per_frame"]
    log(tag, json.dumps({k: round(v["ms_per_frame"], 3) for k, v in result.items()}))
    for kind, v in result.items():
        log(tag, kind, "per thread, ms per frame:",
            json.dumps({n: round(ms, 3) for n, ms in sorted(v["thread_ms_per_frame"].items(),
                                                           key=lambda i: -i[1])}))
    return result


def grab_raw(desk, args, fps, phases, seconds):
    raw = os.path.join(args.out, "raw.bgr")
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate",
         str(fps), "-video_size", f"{desk.width}x{desk.height}", "-i", desk.display,
         "-pix_fmt", "bgr24", "-f", "rawvideo", raw], env=desk.env)
    desk.play(phases, seconds)
    stop(proc)
    return raw


def sh(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout.decode()


def rate_distortion(args, raw, width, height, fps):
    size = f"{width}x{height}"
    ref = os.path.join(args.out, "ref.yuv")
    points = {"vantrel": [], "ffmpeg": []}
    latency = None
    for qp in QPS:
        base = os.path.join(args.out, f"rd-{qp}")
        enc = [args.encode, "--size", size, "--qp", str(qp), "--raw", raw, "--stream",
               base + "-vantrel.h264", "--index", base + ".idx"]
        if qp == QPS[0]:
            enc += ["--ref-yuv", ref]
        ours = json.loads(sh(enc))
        if qp == 37:
            latency = ours
        sh(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", base + "-vantrel.h264",
            "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p",
            base + "-vantrel.yuv"])
        p_ours = json.loads(sh([args.encode, "--psnr", "--size", size, "--ref-yuv", ref,
                                "--dec-yuv", base + "-vantrel.yuv", "--index", base + ".idx"]))
        sh(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
            "yuv420p", "-s", size, "-framerate", str(fps), "-i", ref, "-c:v", "libx264",
            "-preset", "ultrafast", "-tune", "zerolatency", "-qp", str(qp), "-pix_fmt", "yuv420p",
            "-f", "h264", base + "-x264.h264"])
        sh(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", base + "-x264.h264",
            "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", base + "-x264.yuv"])
        p_x264 = json.loads(sh([args.encode, "--psnr", "--size", size, "--ref-yuv", ref,
                                "--dec-yuv", base + "-x264.yuv"]))
        if p_ours["frames"] != ours["frames"] or p_x264["frames"] != ours["frames"]:
            raise RuntimeError(f"PSNR over {p_ours['frames']} / {p_x264['frames']} frames "
                               f"of {ours['frames']}")
        points["vantrel"].append((ours["bytes"], p_ours["psnr_y"]))
        points["ffmpeg"].append((os.path.getsize(base + "-x264.h264"), p_x264["psnr_y"]))
        for f in (base + "-vantrel.yuv", base + "-x264.yuv"):
            os.remove(f)
    os.remove(ref)
    return points, latency


def polyfit3(xs, ys):
    """Least-squares cubic through the points (exact for four)."""
    n = 4
    a = [[sum(x ** (i + j) for x in xs) for j in range(n)] for i in range(n)]
    b = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p], b[c], b[p] = a[p], a[c], b[p], b[c]
        for r in range(c + 1, n):
            f = a[r][c] / a[c][c]
            for k in range(c, n):
                a[r][k] -= f * a[c][k]
            b[r] -= f * b[c]
    coef = [0.0] * n
    for r in range(n - 1, -1, -1):
        coef[r] = (b[r] - sum(a[r][k] * coef[k] for k in range(r + 1, n))) / a[r][r]
    return coef


def bd_rate(test, anchor):
    """Bjøntegaard rate difference of `test` against `anchor`, percent (negative: fewer bytes)."""
    def integral(coef, lo, hi):
        return sum(c / (i + 1) * (hi ** (i + 1) - lo ** (i + 1)) for i, c in enumerate(coef))
    pa = [p for _, p in anchor]
    pt = [p for _, p in test]
    lo, hi = max(min(pa), min(pt)), min(max(pa), max(pt))
    if hi <= lo:
        return float("nan")
    ca = polyfit3(pa, [math.log10(r) for r, _ in anchor])
    ct = polyfit3(pt, [math.log10(r) for r, _ in test])
    diff = (integral(ct, lo, hi) - integral(ca, lo, hi)) / (hi - lo)
    return (10 ** diff - 1) * 100


def table(res, quick):
    rows = []

    def row(name, ours, theirs, target, met, unit="", digits=2):
        ratio = f"{ours / theirs:.{digits}f}" if theirs else ""
        rows.append(f"| {name} | {ours:.{digits}f}{unit} | {theirs:.2f}{unit} | {ratio} | "
                    f"{target} | "
                    f"{'met' if met else 'not met'} |")

    for key, m in res["mixed"].items():
        v, f = m["vantrel"], m["ffmpeg"]
        limit = 0.3 if m["fps"] >= 30 else 0.4
        row(f"CPU per captured frame, mixed session, {key}", v["ms_per_frame"],
            f["ms_per_frame"], f"<= {limit} x", v["ms_per_frame"] <= limit * f["ms_per_frame"],
            " ms")
        row(f"bytes, mixed session, {key} (KB, refinement included)", v["bytes"] / 1000,
            f["bytes"] / 1000, "<= 0.8 x", v["bytes"] <= 0.8 * f["bytes"])
    if "rd" in res:
        rd = res["rd"]
        i37 = QPS.index(37)
        pv, pf = rd["vantrel"][i37][1], rd["ffmpeg"][i37][1]
        rows.append(f"| PSNR-Y at QP 37, same raw frames | {pv:.2f} dB | {pf:.2f} dB | "
                    f"{pv - pf:+.2f} dB | >= ffmpeg | {'met' if pv >= pf else 'not met'} |")
        rows.append(f"| BD-rate over QP {'/'.join(map(str, QPS))} | | | {res['bd_rate']:+.1f} % "
                    f"bytes at equal PSNR-Y | | |")
    if "static" in res:
        s = res["static"]
        row(f"unchanged screen, CPU per captured frame, {s['label']}",
            s["vantrel"]["ms_per_frame"], s["ffmpeg"]["ms_per_frame"], "<= 0.05 ms",
            s["vantrel"]["ms_per_frame"] <= 0.05, " ms", 3)
        threads = sorted(s["vantrel"]["thread_ms_per_frame"].items(), key=lambda i: -i[1])
        rows.append("| the same, Vantrel per thread (ms per frame) | " +
                    ", ".join(f"{n} {ms:.3f}" for n, ms in threads if ms >= 0.0005) +
                    " | | | | |")
        rows.append(f"| idle share, {s['label']}, % of one core | "
                    f"{s['vantrel']['core_percent']:.2f} % | {s['ffmpeg']['core_percent']:.2f} % | "
                    f"| < 0.5 % | {'met' if s['vantrel']['core_percent'] < 0.5 else 'not met'} |")
    for key, t in res["typing"].items():
        target = "<= 0.05 x" if key.startswith("3840") else ""
        met = t["vantrel"]["ms_per_frame"] <= 0.05 * t["ffmpeg"]["ms_per_frame"]
        rows.append(f"| typing (a few characters per frame), {key}, CPU ms per frame | "
                    f"{t['vantrel']['ms_per_frame']:.2f} ms | {t['ffmpeg']['ms_per_frame']:.2f} ms | "
                    f"{t['vantrel']['ms_per_frame'] / t['ffmpeg']['ms_per_frame']:.2f} | {target} | "
                    f"{('met' if met else 'not met') if target else ''} |")
    if "latency" in res:
        lat = res["latency"]
        rows.append(f"| delta frame, picture to decoded picture in-process, p50 / p90 | "
                    f"{lat['delta_p50_ms']:.1f} / {lat['delta_p90_ms']:.1f} ms | | | p50 <= 8 ms | "
                    f"{'met' if lat['delta_p50_ms'] <= 8 else 'not met'} |")
    head = ["| | Vantrel | ffmpeg + libx264 | ratio | target | |", "|---|---|---|---|---|---|"]
    note = (f"\n{'Quick smoke run: not a measurement.' if quick else ''}"
            f"\nload average at the start: {res['load']}\n")
    return "\n".join(head + rows) + "\n" + note


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--send", required=True, help="vantrel-send")
    ap.add_argument("--encode", required=True, help="vantrel-peer-encode")
    ap.add_argument("--out", required=True, help="folder for the results")
    ap.add_argument("--quick", action="store_true", help="smoke run at 720p, a few seconds")
    ap.add_argument("--phase-seconds", type=float, default=6.0)
    ap.add_argument("--reps", type=int, default=2, help="runs of each sharer per case")
    ap.add_argument("--qp", type=int, default=37, help="quantiser of the session runs")
    ap.add_argument("--rates", default="3,10,30",
                    help="frame rates of the mixed session, comma-separated")
    ap.add_argument("--send-arg", action="append", default=[],
                    help="one more argument for vantrel-send (e.g. --send-arg=--refine "
                    "--send-arg=off)")
    ap.add_argument("--load-limit", action="store_true",
                    help="vantrel-send with its load rule on (the host's default); off otherwise")
    ap.add_argument("--cases", default="mixed,static,rd,typing",
                    help="which parts to run, comma-separated (mixed, static, rd, typing)")
    ap.add_argument("--sizes", default="1280x720,1920x1080,3840x2160",
                    help="desktop sizes; the mixed, static and rd parts run at 1920x1080 only")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    mixed = ["static", "typing", "scrolling", "moving"]
    if args.quick:
        sizes, main_size, rates, secs, reps = [(1280, 720)], (1280, 720), [3], 1.0, 1
    else:
        sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
        main_size, secs, reps = (1920, 1080), args.phase_seconds, args.reps
        rates = [int(r) for r in args.rates.split(",")]
    cases = set(args.cases.split(","))
    res = {"mixed": {}, "typing": {}, "load": open("/proc/loadavg").read().split()[0]}
    for (w, h) in sizes:
        label = f"{w}x{h}"
        desk = Desktop(w, h, args.out)
        try:
            if (w, h) == main_size and "mixed" in cases:
                for fps in rates:
                    m = compare(desk, args, fps, args.qp, mixed, secs, f"mixed-{label}-{fps}",
                                reps)
                    m["fps"] = fps
                    res["mixed"][f"{label}, {fps} fps"] = m
            if (w, h) == main_size and "static" in cases:
                # An unchanged screen: from when the still desktop has been refined (the
                # settle time and a quarter of the picture a frame at 3 fps: about 2 s).
                st = compare(desk, args, 3, args.qp, ["static"], secs * 2, f"static-{label}", reps,
                             setup=4.0)
                st["label"] = f"{label}, 3 fps"
                res["static"] = st
            if (w, h) == main_size and "rd" in cases:
                raw = grab_raw(desk, args, 3, mixed, secs)
                rd, latency = rate_distortion(args, raw, w, h, 3)
                os.remove(raw)
                res["rd"], res["latency"] = rd, latency
                res["bd_rate"] = bd_rate(rd["vantrel"], rd["ffmpeg"])
            if "typing" in cases:
                res["typing"][f"{label}, 3 fps"] = compare(desk, args, 3, args.qp, ["typing"],
                                                           secs * 2, f"typing-{label}", reps)
        finally:
            desk.close()
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    md = table(res, args.quick)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(md)
    print(md)
    for f in os.listdir(args.out):
        if f.endswith((".rec", ".h264", ".idx")):
            os.remove(os.path.join(args.out, f))
    return 0


if __name__ == "__main__":
    sys.exit(main())
