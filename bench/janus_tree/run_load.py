#!/usr/bin/python3
"""How many light WebRTC viewers one Janus serves a 1080p desktop share.

  sudo bench/janus_tree/run_load.py --send build/rel/tools/vantrel-send
        [--steps 1,50,100,150,200,300] [--hold 15] [--viewer-hosts 6]
        [--join-rate 20] [--decode-every 25] [--out FILE.json]

Private test hosts on one bridge (scripts/janus/tree_hosts.py): the sender,
one edge running Janus with scripts/janus-tree.sh's configuration, and
--viewer-hosts hosts of light viewers (scripts/janus/light_viewers.py, every
--decode-every-th one decoding). The sender shares a private 1920x1080 Xvfb
with real clients (bench/peer/run_peer.py's desktop, a 10 fps test picture
playing and an xterm scrolling) at 10 pictures a second.

The viewers are added in steps; after each step's joins the run holds for
--hold seconds and measures: each viewer's RTP loss over the hold (packets
lost / expected, from its receiver), Janus's CPU (cores), the sender's CPU and
the bytes it sends, the viewers' hosts' CPU, and the first picture after join
of the viewers that joined in the step (p50 / p95). It stops after the step in
which a viewer sees more than 1 % loss or Janus uses more than one core.
Prints one line per step and writes everything to --out.
"""
import argparse
import json
import os
import signal
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "scripts", "janus"))
sys.path.insert(0, os.path.join(root, "bench", "peer"))
from tree_hosts import Hosts  # noqa: E402
from tree_setup import Edges, last_stats  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_s(pid):
    try:
        f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(f[11]) + int(f[12])) / TICK


def tree_cpu_s(pid):
    """A process and its children's CPU (threads are counted in the process)."""
    total = cpu_s(pid)
    try:
        for c in open("/proc/%d/task/%d/children" % (pid, pid)).read().split():
            total += tree_cpu_s(int(c))
    except OSError:
        pass
    return total


def net_bytes(hosts, host, what):
    r = hosts.run(host, ["cat", "/sys/class/net/eth0/statistics/%s_bytes" % what])
    return int(r.stdout.strip() or 0)


def frame_rate(now, before, dt):
    """A viewer's whole frames a second between two of its samples DT
    seconds apart: per second of the stream's own time between the samples'
    newest frames (RTP timestamps), so that neither where the samples fall
    between frames nor a frame late at a busy viewer counts (one frame in a
    20 s hold is 0.5 %). A viewer whose last frame came more than a second
    before the later sample has stalled: that time counts too."""
    n = now["frames"] - before["frames"]
    t1, t0 = now.get("lastFrameTs"), before.get("lastFrameTs")
    if t1 is not None and t0 is not None and n > 0:
        span = ((t1 - t0) & 0xFFFFFFFF) / 90000.0 + max(0.0, (now.get("sinceLastFrameS") or 0.0) - 1.0)
        if 0.5 * dt < span < 2 * dt:
            return n / span
    return n / max(0.001, dt)


def pct(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--send", required=True)
    ap.add_argument("--steps", default="1,50,100,150,200,300")
    ap.add_argument("--hold", type=float, default=20)
    ap.add_argument("--viewer-hosts", type=int, default=6)
    ap.add_argument("--join-rate", type=float, default=20)
    ap.add_argument("--decode-every", type=int, default=25)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--out", default="")
    ap.add_argument("--event-loops", type=int, default=0)
    ap.add_argument("--log-level", type=int, default=4)
    ap.add_argument("--fault-loss", type=float, default=2.0, help="the fault's loss, %% each way")
    ap.add_argument("--fault-delay", type=int, default=50, help="the fault's delay, ms each way")
    ap.add_argument("--fault-jitter", type=int, default=0, help="give or take, ms")
    ap.add_argument("--fault-hold", type=float, default=20, help="seconds measured under the fault (0: none)")
    ap.add_argument("--fault-joins", type=int, default=5, help="viewers joining as the fault starts")
    ap.add_argument("--viewer-dtls", choices=("passive", "active"), default="passive",
                    help="the light viewers' DTLS role (light_viewers.py --dtls)")
    ap.add_argument("--viewer-count-from", choices=("rtp", "depacketizer"), default="rtp",
                    help="where the viewers that do not decode count frames (light_viewers.py --count-from)")
    ap.add_argument("--sender-cpus", default="",
                    help="CPUs (e.g. 10 or 10,11) for the sender and its desktop alone; Janus and the viewers "
                         "get the run's other CPUs (default: all share them)")
    ap.add_argument("--past-one-core", action="store_true",
                    help="go on past one core of Janus, until loss or the last step")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run_load.py: needs root for its network namespaces")
    from run_peer import Desktop
    work = tempfile.mkdtemp(prefix="vantrel-janus-load-")
    hosts = Hosts("vt26l-%d" % os.getpid(), work)
    desk = None
    rest = None
    if a.sender_cpus:
        mine = os.sched_getaffinity(0)
        send_cpus = {int(c) for c in a.sender_cpus.split(",")}
        rest = mine - send_cpus
        if not send_cpus <= mine or not rest:
            sys.exit("run_load.py: --sender-cpus must be some of the CPUs the run may use, not all")
        os.sched_setaffinity(0, send_cpus)  # the desktop started below inherits them
    try:
        w, h = (int(x) for x in a.size.split("x"))
        desk = Desktop(w, h, work)
        desk.spawn(["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top",
                    str(h // 3), "-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=10" % (w // 4, h // 4)])
        open(desk.scroll_flag, "w").close()
        if rest:
            os.sched_setaffinity(0, rest)  # Janus and the viewers
        results = run(a, hosts, work, desk)
    finally:
        hosts.close()
        if desk:
            for p in desk.procs + [desk.xvfb]:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)


def start_viewers(a, hosts, work, host, name, server, n, join_rate, first_index):
    """N light viewers on HOST, numbered from FIRST_INDEX in the run (every
    --decode-every-th of the run decodes): (process, stats file, host)."""
    path = os.path.join(work, "v-%s.jsonl" % name)
    p = hosts.start(host, "viewers-" + name, [
        "/usr/bin/python3", os.path.join(root, "scripts/janus/light_viewers.py"),
        "--server", server, "--viewers", str(n), "--decode-every", str(a.decode_every),
        "--join-rate", str(join_rate), "--duration", "100000", "--stats", path, "--dtls", a.viewer_dtls,
        "--count-from", a.viewer_count_from, "--first-index", str(first_index)])
    return (p, path, host)


def run(a, hosts, work, desk):
    hosts.add("send", 2)
    tree = Edges(hosts, root, os.path.join(work, "tree"), 1, sys.exit,
                 ["--event-loops", str(a.event_loops), "--log-level", str(a.log_level)])
    vhosts = ["v%d" % i for i in range(a.viewer_hosts)]
    for i, v in enumerate(vhosts):
        hosts.add(v, 21 + i)
    hosts.fix_neighbours()
    janus = tree.start(0)
    end = time.time() + 30
    while not tree.up(0, vhosts[0]):
        if time.time() > end:
            sys.exit("Janus did not come up: " + hosts.log("janus-e0")[-2000:])
        time.sleep(0.2)
    env = dict(os.environ, DISPLAY=desk.display)
    pin = ["taskset", "-c", a.sender_cpus] if a.sender_cpus else []
    sender = hosts.start("send", "send", pin + [a.send, "--x11", "--fps", "10", "--no-load-limit", "--quiet"]
                         + tree.rtp_args(), env=env)
    time.sleep(3)
    if sender.poll() is not None:
        sys.exit("vantrel-send exited: " + hosts.log("send")[-2000:])
    server = tree.url(0)
    groups = []  # (process, stats file, host)
    steps = [int(x) for x in a.steps.split(",")]
    have = 0
    out = {"steps": [], "eventLoops": a.event_loops, "logLevel": a.log_level, "size": a.size, "hold": a.hold, "joinRate": a.join_rate,
           "decodeEvery": a.decode_every, "viewerCountFrom": a.viewer_count_from}
    print("viewers  frame loss max% p99%  packet loss max% p99%  janus cores  janus Mbit/s  sender cores  sender kbit/s  "
          "viewer hosts cores (per 100)  frames not whole max%  first picture p50/p95 ms  connected  machine load", flush=True)
    for step in steps:
        add = step - have
        ramp_from = time.time()
        s_cpu0, s_tx0 = cpu_s(sender.pid), net_bytes(hosts, "send", "tx")
        new_groups = []
        if add > 0:
            per = [add // len(vhosts) + (1 if i < add % len(vhosts) else 0) for i in range(len(vhosts))]
            for i, n in enumerate(per):
                if n == 0:
                    continue
                new_groups.append(start_viewers(a, hosts, work, vhosts[i], "%d-%d" % (step, i), server, n,
                                                a.join_rate / len(vhosts), have + sum(per[:i])))
            groups += new_groups
            have = step
        # Joined: every viewer of the step has a first picture (60 s at most).
        # Its time is noted up to half a second after its first frame is
        # counted: waiting for frames alone left the slowest joins out.
        end = time.time() + 60
        while time.time() < end:
            got = [last_stats(g[1]) for g in new_groups]
            if all(s and len(s["viewers"]) > 0 and all(v["firstPictureMs"] for v in s["viewers"]) for s in got):
                break
            time.sleep(0.5)
        ramp_s = time.time() - ramp_from
        ramp_cpu = cpu_s(sender.pid) - s_cpu0
        ramp_tx = net_bytes(hosts, "send", "tx") - s_tx0
        first = [v["firstPictureMs"][0] for g in new_groups for v in (last_stats(g[1]) or {"viewers": []})["viewers"]
                 if v["firstPictureMs"]]
        before = {g[1]: last_stats(g[1]) for g in groups}
        j0, s0, t0 = cpu_s(janus.pid), cpu_s(sender.pid), time.time()
        v0 = sum(tree_cpu_s(g[0].pid) for g in groups)
        stx0, jtx0 = net_bytes(hosts, "send", "tx"), net_bytes(hosts, "e0", "tx")
        time.sleep(a.hold)
        dt = time.time() - t0
        jc, sc = (cpu_s(janus.pid) - j0) / dt, (cpu_s(sender.pid) - s0) / dt
        vc = (sum(tree_cpu_s(g[0].pid) for g in groups) - v0) / dt
        stx = (net_bytes(hosts, "send", "tx") - stx0) * 8 / dt / 1000
        jtx = (net_bytes(hosts, "e0", "tx") - jtx0) * 8 / dt / 1e6
        losses, frames, connected, counted_lost = [], [], 0, []
        for g in groups:
            b, e = before[g[1]], last_stats(g[1])
            if not b or not e:
                continue
            bv = {v["i"]: v for v in b["viewers"]}
            for v in e["viewers"]:
                o = bv.get(v["i"], {"received": 0, "lost": 0, "frames": 0})
                rec, lost = v["received"] - o["received"], v["lost"] - o["lost"]
                if v["received"] < o["received"]:  # a rejoin starts the counters again
                    rec, lost = v["received"], v["lost"]
                losses.append(100.0 * max(0, lost) / max(1, rec + max(0, lost)))
                # Frames the viewers counting from RTP found not whole.
                if v.get("lostFrames") is not None and v["lostFrames"] >= o.get("lostFrames", 0):
                    lf, got = v["lostFrames"] - o.get("lostFrames", 0), v["frames"] - o["frames"]
                    if got + lf > 0:
                        counted_lost.append(100.0 * lf / (got + lf))
                frames.append(frame_rate(v, o, e["t"] - b["t"]))
                connected += 1 if v["connected"] else 0
        # Frame loss: whole frames a second a viewer got over the hold against
        # the median viewer's (each from its own samples, a second apart at
        # most: over 20 s one frame in 200).
        best = pct(frames, 50) or 0
        frame_loss = [max(0.0, 100.0 * (best - f) / best) for f in frames] if best else [100.0]
        row = {"viewers": step, "frameLossMaxPct": max(frame_loss),
               "frameLossP99Pct": pct(frame_loss, 99),
               "lossMaxPct": max(losses or [0]), "lossP99Pct": pct(losses, 99),
               "framesNotWholeMaxPct": max(counted_lost or [0]),
               "viewerCoresPer100": 100.0 * vc / max(1, step),
               "janusCores": jc, "janusMbps": jtx, "senderCores": sc, "senderKbps": stx,
               "viewerHostsCores": vc, "firstPictureP50Ms": pct(first, 50),
               "firstPictureP95Ms": pct(first, 95), "connected": connected,
               "framesPerViewerMin": min(frames or [0]), "framesPerViewerMedian": pct(frames, 50),
               "rampS": ramp_s, "rampSenderCores": ramp_cpu / max(ramp_s, 0.001),
               "rampSenderKbps": ramp_tx * 8 / max(ramp_s, 0.001) / 1000,
               "janusAlive": janus.poll() is None, "loadAverage": os.getloadavg()[0]}
        out["steps"].append(row)
        print("%7d  %9.2f %5.2f  %9.2f %8.2f  %11.2f  %12.1f  %12.3f  %13.0f  %11.2f (%5.2f)  %9.2f  %12s/%-12s %9d  %5.1f" % (
            step, row["frameLossMaxPct"], row["frameLossP99Pct"], row["lossMaxPct"],
            row["lossP99Pct"] or 0, jc, jtx, sc, stx, vc, row["viewerCoresPer100"], row["framesNotWholeMaxPct"],
            row["firstPictureP50Ms"], row["firstPictureP95Ms"], connected, row["loadAverage"]),
            flush=True)
        if row["frameLossMaxPct"] > 1.0 or (jc > 1.0 and not a.past_one_core) or not row["janusAlive"]:
            print("stopping: %s" % ("frame loss above 1 %" if row["frameLossMaxPct"] > 1.0 else
                                    "Janus above one core" if jc > 1.0 else "Janus exited"), flush=True)
            break
    if a.fault_hold > 0 and janus.poll() is None and groups:
        out["fault"] = fault_phase(a, hosts, tree, work, groups, vhosts, out["steps"][-1]["framesPerViewerMedian"])
    # All at once: each may take its 20 s (a long poll in flight).
    for g in groups:
        if g[0].poll() is None:
            g[0].send_signal(signal.SIGTERM)
    for g in groups:
        hosts.stop(g[0], signal.SIGTERM, 20)
    hosts.stop(sender, signal.SIGINT, 30)
    out["senderSummary"] = hosts.log("send").strip().splitlines()[-1:]
    return out


def fault_phase(a, hosts, tree, work, groups, vhosts, clean_fps):
    """Loss and delay on the edge's link (both ways) for --fault-hold
    seconds, with --fault-joins viewers joining at its start; then the link
    is healed. Measures, against the viewers' median frame rate before it
    (CLEAN_FPS): each viewer's whole frames a second and RTP loss during the
    fault, its rejoins, the new viewers' first picture, the round trip over
    the link under load, and, once healed, how long until every viewer has
    had a second of pictures again."""
    edge = tree.host(0)
    hosts.impair(edge, loss_pct=a.fault_loss, delay_ms=a.fault_delay, jitter_ms=a.fault_jitter)
    fault_at = time.time()
    joiners = start_viewers(a, hosts, work, vhosts[0], "fault", tree.url(0), a.fault_joins, a.join_rate,
                            sum(len((last_stats(g[1]) or {"viewers": []})["viewers"]) for g in groups)) \
        if a.fault_joins > 0 else None
    rtt, rtt_lost = hosts.round_trip_ms(vhosts[0], edge, 50)
    old = groups + ([joiners] if joiners else [])
    # A few seconds for the joins and the first losses, then the hold.
    time.sleep(max(0.0, 5 - (time.time() - fault_at)))
    before = {g[1]: last_stats(g[1]) for g in groups}
    time.sleep(a.fault_hold)
    after = {g[1]: last_stats(g[1]) for g in old}
    fps, losses, rejoins = [], [], []
    for g in groups:
        b, e = before[g[1]], after[g[1]]
        if not b or not e:
            continue
        bv = {v["i"]: v for v in b["viewers"]}
        for v in e["viewers"]:
            o = bv.get(v["i"])
            if not o:
                continue
            fps.append(frame_rate(v, o, e["t"] - b["t"]))
            rec, lost = v["received"] - o["received"], v["lost"] - o["lost"]
            if v["received"] < o["received"]:  # a rejoin starts the counters again
                rec, lost = v["received"], v["lost"]
            losses.append(100.0 * max(0, lost) / max(1, rec + max(0, lost)))
            rejoins.append(v["joins"] - o["joins"])
    frame_loss = [max(0.0, 100.0 * (clean_fps - f) / clean_fps) for f in fps] if clean_fps else [100.0]
    first = []
    if joiners:
        st = after[joiners[1]] or {"viewers": []}
        first = [v["firstPictureMs"][0] for v in st["viewers"] if v["firstPictureMs"]]
    hosts.heal(edge)
    healed_at = time.time()
    at_heal = {g[1]: {v["i"]: v["frames"] for v in (last_stats(g[1]) or {"viewers": []})["viewers"]} for g in old}
    recovery = None
    while time.time() < healed_at + 60:
        if all(v["frames"] >= at_heal[g[1]].get(v["i"], 0) + 10
               for g in old for v in (last_stats(g[1]) or {"viewers": []})["viewers"]):
            recovery = time.time() - healed_at
            break
        time.sleep(0.2)
    row = {"lossPct": a.fault_loss, "delayMs": a.fault_delay, "jitterMs": a.fault_jitter, "holdS": a.fault_hold,
           "roundTripMs": {"min": rtt[0] if rtt else None, "p50": pct(rtt, 50), "p95": pct(rtt, 95),
                           "lost": rtt_lost, "of": 50},
           "viewers": len(fps), "cleanFramesPerS": clean_fps,
           "framesPerViewerMin": min(fps or [0]), "framesPerViewerMedian": pct(fps, 50),
           "frameLossMaxPct": max(frame_loss), "frameLossP50Pct": pct(frame_loss, 50),
           "lossMaxPct": max(losses or [0]), "lossP50Pct": pct(losses, 50),
           "rejoinsTotal": sum(rejoins), "viewersRejoined": sum(1 for r in rejoins if r),
           "joins": len(first), "firstPictureP50Ms": pct(first, 50), "firstPictureP95Ms": pct(first, 95),
           "recoveryS": recovery, "loadAverage": os.getloadavg()[0]}
    print("fault: %g %% loss and %d ms delay each way on the edge's link; round trip p50 %s ms p95 %s ms "
          "(min %s, %d of 50 lost)" % (a.fault_loss, a.fault_delay, row["roundTripMs"]["p50"],
                                       row["roundTripMs"]["p95"], row["roundTripMs"]["min"], rtt_lost), flush=True)
    print("fault: %d viewers over %g s: frames/s min %.2f median %.2f (clean %.2f), frame loss max %.1f %% "
          "median %.1f %%, packet loss max %.2f %% median %.2f %%, %d rejoins by %d viewers; "
          "%d joins: first picture p50/p95 %s/%s ms; every viewer a second of pictures %s after healing; "
          "load %.1f" % (row["viewers"], a.fault_hold, row["framesPerViewerMin"], row["framesPerViewerMedian"] or 0,
                         clean_fps or 0, row["frameLossMaxPct"], row["frameLossP50Pct"] or 0, row["lossMaxPct"],
                         row["lossP50Pct"] or 0, row["rejoinsTotal"], row["viewersRejoined"], len(first),
                         row["firstPictureP50Ms"], row["firstPictureP95Ms"],
                         "%.1f s" % recovery if recovery is not None else "not within 60 s",
                         row["loadAverage"]), flush=True)
    if joiners:
        groups.append(joiners)
    return row


if __name__ == "__main__":
    # A SIGTERM (a time-out) ends the run through the clean-up in main's finally.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    main()
