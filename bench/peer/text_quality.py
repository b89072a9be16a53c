#!/usr/bin/env python3
"""Text quality after a change: Vantrel (refinement on and off) against ffmpeg + libx264.

Plays bench/peer's desktop session on a private Xvfb (run_peer.Desktop), each
phase (static, typing, scrolling, moving) followed by the desktop held still,
and grabs it once as raw BGR at --fps. The same frames are then coded:

  Vantrel   the library's encoder settings (vantrel-text-quality), one picture
            per tick, refinement on (the library's default) and off; a picture
            that gives no unit leaves the viewer's picture as it was
  libx264   `-preset ultrafast -tune zerolatency -qp N`, fed the very I420
            pictures our encoder converts (the libyuv call it uses)

and both decoded as a viewer decodes them. For each hold: PSNR-Y and SSIM-Y of
the viewer's picture against the source at 0.25, 0.5, 1 and 2 s after the last
change (the last frame that differs from the one before it; for the static
phase, the first frame), and the bytes of the whole session, so that what
refinement costs is the difference between on and off.

Writes text_quality.json and text_quality.md into --out. --quick is a smoke run
at 720p with short phases; it checks that every part works, not the figures.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_peer  # noqa: E402  the session's desktop

TIMES = [0.25, 0.5, 1.0, 2.0]
PHASES = ["static", "typing", "scrolling", "moving"]


def log(*a):
    print("[text]", *a, file=sys.stderr, flush=True)


def grab_session(desk, args, raw, phase_seconds, hold_seconds):
    """Grabs the session; returns, per phase, the time its hold ended (s after the first frame)."""
    frame = desk.width * desk.height * 3
    proc = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate",
         str(args.fps), "-video_size", f"{desk.width}x{desk.height}", "-i", desk.display,
         "-pix_fmt", "bgr24", "-f", "rawvideo", raw], env=desk.env)
    deadline = time.monotonic() + 20
    while not (os.path.exists(raw) and os.path.getsize(raw) >= frame):
        if proc.poll() is not None or time.monotonic() > deadline:
            run_peer.stop(proc)
            raise RuntimeError("ffmpeg x11grab gave no frame")
        time.sleep(0.01)
    t0 = time.monotonic()
    ends = []
    for phase in PHASES:
        getattr(desk, "phase_" + phase)(phase_seconds)
        time.sleep(hold_seconds)
        ends.append(time.monotonic() - t0)
    run_peer.stop(proc)
    return ends


def sh_json(cmd):
    return json.loads(subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout.decode())


def holds(changed, ends, fps, hold_seconds):
    """Per phase: the frame of the last change before its hold ended, and the hold's last frame."""
    out = []
    for end in ends:
        last_frame = min(len(changed) - 1, int(end * fps) - 1)
        # The change that the hold follows is within the hold's first part; a
        # frame later than that is the next phase's (the grab's timing is
        # approximate by a frame or two).
        search_to = last_frame - int(0.5 * hold_seconds * fps)
        last = 0
        for i in range(min(search_to, last_frame), 0, -1):
            if changed[i]:
                last = i
                break
        out.append((last, last_frame))
    return out


def sample(series, changed, hold, fps):
    """The figures of `series` at TIMES after the hold's last change; None past the hold."""
    last, last_frame = hold
    values = []
    for t in TIMES:
        i = last + round(t * fps)
        still = not any(changed[last + 1:i + 1])
        values.append(series[i] if i <= last_frame and still else None)
    return values


def fmt(v, digits):
    return "–" if v is None else f"{v:.{digits}f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--encode", required=True, help="vantrel-text-quality")
    ap.add_argument("--out", required=True, help="folder for the results")
    ap.add_argument("--quick", action="store_true", help="smoke run at 720p, short phases")
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--fps", type=int, default=10)
    ap.add_argument("--qp", type=int, default=37)
    ap.add_argument("--phase-seconds", type=float, default=6.0)
    ap.add_argument("--hold-seconds", type=float, default=2.5,
                    help="still time after each phase (the 2 s point needs at least 2)")
    ap.add_argument("--keep-raw", action="store_true",
                    help="keep the grabbed session (text.bgr, session.json) in --out")
    ap.add_argument("--reuse", action="store_true",
                    help="code the session kept in --out by --keep-raw instead of grabbing one")
    ap.add_argument("--encode-arg", action="append", default=[],
                    help="one more argument for the refinement-on run (repeat for more)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if args.quick:
        args.size, args.phase_seconds = "1280x720", 1.0
    w, h = (int(v) for v in args.size.split("x"))
    size = f"{w}x{h}"
    raw = os.path.join(args.out, "text.bgr")
    ref = os.path.join(args.out, "text-ref.yuv")
    load = open("/proc/loadavg").read().split()[0]
    session = os.path.join(args.out, "session.json")
    if args.reuse:
        with open(session) as f:
            kept = json.load(f)
        if kept["size"] != size or kept["fps"] != args.fps:
            raise RuntimeError(f"the kept session is {kept['size']} at {kept['fps']} fps")
        ends, args.phase_seconds, args.hold_seconds = (kept["ends"], kept["phase_seconds"],
                                                       kept["hold_seconds"])
    else:
        desk = run_peer.Desktop(w, h, args.out)
        try:
            ends = grab_session(desk, args, raw, args.phase_seconds, args.hold_seconds)
        finally:
            desk.close()
        if args.keep_raw:
            with open(session, "w") as f:
                json.dump({"size": size, "fps": args.fps, "ends": ends,
                           "phase_seconds": args.phase_seconds,
                           "hold_seconds": args.hold_seconds}, f)
    log("session grabbed; hold ends at", [round(e, 2) for e in ends])
    runs = {}
    for refine in ("on", "off"):
        cmd = [args.encode, "--size", size, "--qp", str(args.qp), "--fps", str(args.fps), "--raw",
               raw, "--refine", refine]
        if refine == "on":
            cmd += ["--ref-yuv", ref] + args.encode_arg
        runs["vantrel-" + refine] = sh_json(cmd)
    if not (args.keep_raw or args.reuse):
        os.remove(raw)
    x264 = os.path.join(args.out, "text-x264.h264")
    dec = os.path.join(args.out, "text-x264.yuv")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                    "yuv420p", "-s", size, "-framerate", str(args.fps), "-i", ref, "-c:v",
                    "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-qp", str(args.qp),
                    "-pix_fmt", "yuv420p", "-f", "h264", x264], check=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", x264, "-vsync",
                    "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", dec], check=True)
    runs["x264"] = sh_json([args.encode, "--score", "--size", size, "--ref-yuv", ref, "--dec-yuv",
                            dec])
    runs["x264"]["bytes_total"] = os.path.getsize(x264)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=size", "-of",
                            "csv=p=0", x264], check=True, capture_output=True, text=True)
    runs["x264"]["key_bytes"] = int(probe.stdout.split()[0])
    for f in (ref, dec, x264):
        os.remove(f)
    for k in ("vantrel-on", "vantrel-off"):
        runs[k]["bytes_total"] = sum(runs[k]["bytes"])
        runs[k]["key_bytes"] = runs[k]["bytes"][0]
    frames = runs["vantrel-on"]["frames"]
    if runs["x264"]["frames"] != frames:
        raise RuntimeError(f"libx264 gave {runs['x264']['frames']} frames of {frames}")
    changed = runs["vantrel-on"]["changed"]
    phase_holds = holds(changed, ends, args.fps, args.hold_seconds)
    res = {"size": size, "fps": args.fps, "qp": args.qp, "load": load, "frames": frames,
           "phase_seconds": args.phase_seconds, "hold_seconds": args.hold_seconds, "phases": {}}
    for phase, hold in zip(PHASES, phase_holds):
        res["phases"][phase] = {
            "last_change_frame": hold[0], "hold_last_frame": hold[1],
            **{k: {"psnr_y": sample(r["psnr_y"], changed, hold, args.fps),
                   "ssim_y": sample(r["ssim_y"], changed, hold, args.fps)}
               for k, r in runs.items()}}
    # What refinement sends: the bytes of each hold after its last change.
    for phase, hold in zip(PHASES, phase_holds):
        for k in ("vantrel-on", "vantrel-off"):
            res["phases"][phase][k]["hold_bytes"] = sum(runs[k]["bytes"][hold[0] + 1:hold[1] + 1])
    res["bytes"] = {k: r["bytes_total"] for k, r in runs.items()}
    res["key_bytes"] = {k: r["key_bytes"] for k, r in runs.items()}
    with open(os.path.join(args.out, "text_quality.json"), "w") as f:
        json.dump(res, f, indent=1)
    md = table(res, args.quick)
    with open(os.path.join(args.out, "text_quality.md"), "w") as f:
        f.write(md)
    print(md)
    return 0


def table(res, quick):
    names = {"vantrel-on": "Vantrel, refinement on", "vantrel-off": "Vantrel, refinement off",
             "x264": "ffmpeg + libx264"}
    lines = [f"{res['size']}, {res['fps']} frames a second, QP {res['qp']}, phases of "
             f"{res['phase_seconds']:g} s each followed by {res['hold_seconds']:g} s still; "
             f"{res['frames']} frames; load average at the start {res['load']}", "",
             "| after | coder | PSNR-Y 0.25 s | 0.5 s | 1 s | 2 s | SSIM-Y 0.25 s | 0.5 s | 1 s | "
             "2 s | KB after the change |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for phase, p in res["phases"].items():
        for k in ("vantrel-on", "x264", "vantrel-off"):
            kb = f"{p[k]['hold_bytes'] / 1000:.1f}" if "hold_bytes" in p[k] else ""
            lines.append(f"| {phase} | {names[k]} | "
                         + " | ".join(fmt(v, 2) for v in p[k]["psnr_y"]) + " | "
                         + " | ".join(fmt(v, 4) for v in p[k]["ssim_y"]) + f" | {kb} |")
    b = res["bytes"]
    lines += ["", "| whole session | Vantrel, refinement on | refinement off | ffmpeg + libx264 | "
              "refinement costs | on / libx264 |", "|---|---|---|---|---|---|",
              f"| KB | {b['vantrel-on'] / 1000:.1f} | {b['vantrel-off'] / 1000:.1f} | "
              f"{b['x264'] / 1000:.1f} | {(b['vantrel-on'] - b['vantrel-off']) / 1000:+.1f} | "
              f"{b['vantrel-on'] / b['x264']:.2f} |"]
    k = res["key_bytes"]
    lines.append(f"| the first key frame, KB | {k['vantrel-on'] / 1000:.1f} | "
                 f"{k['vantrel-off'] / 1000:.1f} | {k['x264'] / 1000:.1f} | | |")
    if quick:
        lines += ["", "Quick smoke run: not a measurement."]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
