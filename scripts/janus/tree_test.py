#!/usr/bin/env python3
"""The Janus tree at a small size, on private test hosts.

  tree_test.py SEND_BIN REPO OUT_JSON [--per-edge N] [--decode-every N]
                                          (as root; ctest runs tree_test.sh)

Hosts on one bridge (tree_hosts.py): the sender, three edges each running
Janus with the configuration scripts/janus-tree.sh writes, one host of light
WebRTC viewers (light_viewers.py, two per edge by default, every other one
decoding; --per-edge and --decode-every for a larger tree) and
one with headless Chromium and the watch page of the edge that is killed.
vantrel-send sends one encoding as one RTP leg to each edge. The test waits
until every viewer and the tab show pictures, then kills one edge and
restarts it: its viewers must come back through their reconnection while the
other edges' viewers go on, then restarts the sender: every viewer must come
back. Then every edge's link gets 2 % loss and 50 ms delay each way: every
viewer and the tab must go on getting whole frames, the decoding viewers
decoding them. Every leg must have carried the same frames. Fails (exit 1)
when any part does not come up or behave.
"""
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import cdp  # noqa: E402
from tree_hosts import Hosts  # noqa: E402
from tree_setup import Edges, last_stats  # noqa: E402


def _options(argv):
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("send")
    p.add_argument("repo")
    p.add_argument("out")
    p.add_argument("--per-edge", type=int, default=2, help="light viewers on each edge")
    p.add_argument("--decode-every", type=int, default=2, help="every Nth viewer decodes")
    return p.parse_args(argv)


_opts = _options(sys.argv[1:])
SEND, REPO, OUT = _opts.send, _opts.repo, _opts.out
EDGES = 3
PER_EDGE = _opts.per_edge
DECODE_EVERY = _opts.decode_every
PAGE_PORT = 8080  # inside private hosts: no one else there
WANT_FRAMES = 20
# The link fault: each way on every edge's link.
FAULT_LOSS_PCT, FAULT_DELAY_MS = 2, 50
FAULT_FRAMES = 30  # 3 s of the share


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def wait_for(what, cond, limit=60, period=0.2):
    end = time.time() + limit
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(period)
    fail("timed out after %d s waiting for %s" % (limit, what))


def main():
    missing = [p for p in ("janus", "chromium", "ip", "curl", "nft", "vde_switch", "wirefilter")
               if not shutil.which(p)]
    try:
        import aiortc  # noqa: F401
    except ImportError:
        missing.append("python3-aiortc")
    why = "missing: " + ", ".join(missing) if missing else ""
    if os.geteuid() != 0:
        why = "needs root for its network namespaces"
    if why:
        if os.environ.get("VANTREL_REQUIRE_TEST_ENV") == "1":
            fail(why + " (scripts/debian-test-packages.txt)")
        print("SKIP:", why, flush=True)
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="vantrel-tree-")
    hosts = Hosts("vt26-%d" % os.getpid(), work)
    try:
        run(hosts, work)
    finally:
        hosts.close()
    shutil.rmtree(work, ignore_errors=True)


def run(hosts, work):
    hosts.add("send", 2)
    jdir = os.path.join(work, "tree")
    tree = Edges(hosts, REPO, jdir, EDGES, fail, ["--page", "127.0.0.1:%d" % PAGE_PORT])
    edges = tree.addrs
    hosts.add("view", 21)
    hosts.add("web", 22)
    for i in range(EDGES):
        tree.start(i)
    for i in range(EDGES):
        wait_for("Janus on edge %d" % i, lambda: tree.up(i, "view"))

    # No load limit: a busy test machine would otherwise hold the share at one
    # picture a second.
    send = [SEND, "--synthetic", "--size", "640x360", "--fps", "10", "--duration", "150", "--quiet",
            "--no-load-limit"]
    send += tree.rtp_args()
    sender = hosts.start("send", "send", send)

    stats = os.path.join(work, "viewers.jsonl")
    servers = tree.server_args()
    viewers = hosts.start("view", "viewers", ["/usr/bin/python3", os.path.join(here, "light_viewers.py")]
                          + servers + ["--viewers", str(EDGES * PER_EDGE), "--decode-every", str(DECODE_EVERY),
                                       "--duration", "150", "--stats", stats])

    hosts.start("web", "page", ["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                jdir + "/www", str(PAGE_PORT)])
    profile = os.path.join(work, "chromium-profile")
    hosts.start("web", "chromium", cdp.chromium_command(profile))
    url = wait_for("Chromium's DevTools port", lambda: cdp.devtools_url(profile))
    # The DevTools socket is on the web host's loopback: reach it from there.
    browser = CdpThroughHost(hosts, url, work)
    # The tab watches the edge that the test kills: the page's own reconnection
    # must bring it back.
    killed = 1
    tab = browser.open_tab("http://127.0.0.1:%d/index.html?edge=%d" % (PAGE_PORT, killed))

    def tab_state():
        v = browser.eval(tab, "window.vantrel ? JSON.stringify(vantrel) : null")
        return json.loads(v) if v else None

    def everyone_showing(min_frames, but=None):
        s = last_stats(stats)
        if viewers.poll() is not None:
            fail("the light viewers exited: " + hosts.log("viewers")[-2000:])
        if sender.poll() is not None:
            fail("vantrel-send exited: " + hosts.log("send")[-2000:])
        if not s:
            return False
        t = tab_state()
        ok = t is not None and t["frames"] >= min_frames.get("tab", WANT_FRAMES)
        for v in s["viewers"]:
            ok = ok and v["frames"] >= min_frames.get(v["i"], WANT_FRAMES)
        return ok and (s, t)

    s, t = wait_for("pictures at every viewer and the tab", lambda: everyone_showing({}), 90)
    print("first pictures (ms after join):", [v["firstPictureMs"] for v in s["viewers"]],
          "tab %.0f" % (t["firstFrameMs"] - t["joinedMs"]), flush=True)
    for v in s["viewers"]:
        if v["i"] % DECODE_EVERY == 0 and (v["decoded"] < WANT_FRAMES // 2 or v["size"] != [640, 360]):
            fail("decoding viewer %d: %d decoded, size %s" % (v["i"], v["decoded"], v["size"]))
    if t["width"] != 640 or t["height"] != 360:
        fail("the tab shows %dx%d" % (t["width"], t["height"]))
    results = {"firstPictureMs": [v["firstPictureMs"][0] for v in s["viewers"]],
               "tabFirstPictureMs": t["firstFrameMs"] - t["joinedMs"]}

    # Edge 1 goes away: its viewers stop, the others go on.
    mine = [v["i"] for v in s["viewers"] if v["server"].startswith("http://%s:" % edges[killed])]
    hosts.stop(tree.janus[killed], signal.SIGKILL)
    at_kill = {v["i"]: v["frames"] for v in last_stats(stats)["viewers"]}
    want = {i: n + 15 for i, n in at_kill.items() if i not in mine}
    want.update({i: 0 for i in mine})
    want["tab"] = 0
    wait_for("the other edges' viewers going on", lambda: everyone_showing(want), 30)
    s = wait_for("edge %d's viewers noticing" % killed,
                 lambda: all(v["joins"] >= 2 for v in last_stats(stats)["viewers"] if v["i"] in mine)
                 and last_stats(stats), 30)
    stalled = {v["i"]: v["frames"] for v in s["viewers"] if v["i"] in mine}
    wait_for("the tab noticing", lambda: tab_state()["reconnects"] >= 1, 30)
    tab_stalled = tab_state()["frames"]

    tree.start(killed)
    started_at = time.time()
    wait_for("Janus on edge %d again" % killed, lambda: tree.up(killed, "view"))
    back_at = time.time()
    results["edgeStartS"] = round(back_at - started_at, 2)
    want = {i: n + 10 for i, n in stalled.items()}

    def mine_back():
        st = last_stats(stats)
        return all(v["frames"] >= want[v["i"]] for v in st["viewers"] if v["i"] in mine) and st
    s = wait_for("edge %d's viewers back" % killed, mine_back, 60)
    results["edgeBackS"] = round(time.time() - back_at, 2)
    wait_for("the tab back", lambda: tab_state()["frames"] >= tab_stalled + 10, 60)
    results["tabBackS"] = round(time.time() - back_at, 2)
    print("the tab was back %.1f s after the edge answered (%d joins)"
          % (results["tabBackS"], tab_state()["joins"]), flush=True)
    others = [v for v in s["viewers"] if v["i"] not in mine]
    print("edge %d answered %.1f s after it was started again, its viewers were back %.1f s "
          "after that; joins %s, others' joins %s"
          % (killed, results["edgeStartS"], results["edgeBackS"], [v["joins"] for v in s["viewers"] if v["i"] in mine],
             [v["joins"] for v in others]), flush=True)
    print("their last reasons to rejoin:", [(v["error"], v["firstPictureMs"]) for v in s["viewers"] if v["i"] in mine],
          flush=True)
    if any(v["joins"] != 1 for v in others):
        fail("viewers of the edges left alone rejoined: %s" % [v["joins"] for v in others])

    # The sender restarted: new SSRCs and sequence numbers on every leg; every
    # viewer and the tab show pictures again.
    hosts.stop(sender, signal.SIGINT, 30)
    stopped = {v["i"]: v["frames"] for v in last_stats(stats)["viewers"]}
    tab_stopped = tab_state()["frames"]
    sender = hosts.start("send", "send", send)
    again_at = time.time()
    want = {i: n + 10 for i, n in stopped.items()}
    want["tab"] = tab_stopped + 10
    wait_for("every viewer after the sender's restart", lambda: everyone_showing(want), 60)
    results["senderRestartBackS"] = round(time.time() - again_at, 2)
    print("every viewer and the tab back %.1f s after the sender was started again"
          % results["senderRestartBackS"], flush=True)

    # 2 % loss and 50 ms delay each way on every edge's link (the sender's
    # leg in, the viewers' streams out): the viewers go on getting whole
    # frames, from Janus's retransmissions and the key frames they ask for.
    hosts.fix_neighbours()
    for i in range(EDGES):
        hosts.impair(tree.host(i), loss_pct=FAULT_LOSS_PCT, delay_ms=FAULT_DELAY_MS)
    rtt, rtt_lost = hosts.round_trip_ms("view", tree.host(0), 20)
    s = last_stats(stats)
    before = {v["i"]: v for v in s["viewers"]}
    tab_before = tab_state()
    fault_at = time.time()
    want = {i: v["frames"] + FAULT_FRAMES for i, v in before.items()}
    want["tab"] = tab_before["frames"] + FAULT_FRAMES
    s, t = wait_for("%d more whole frames at every viewer with %g %% loss and %d ms delay on the edges' links"
                    % (FAULT_FRAMES, FAULT_LOSS_PCT, FAULT_DELAY_MS), lambda: everyone_showing(want), 90)
    results["faultS"] = round(time.time() - fault_at, 2)
    results["faultRoundTripMs"] = rtt[len(rtt) // 2] if rtt else None
    results["faultRejoins"] = [v["joins"] - before[v["i"]]["joins"] for v in s["viewers"]]
    print("with %g %% loss and %d ms delay on every edge link (round trip view-e0 %s ms, %d of 20 lost): "
          "%d frames at every viewer and the tab in %.1f s; rejoins %s, the tab's %d"
          % (FAULT_LOSS_PCT, FAULT_DELAY_MS, rtt[len(rtt) // 2] if rtt else "-", rtt_lost, FAULT_FRAMES,
             results["faultS"], results["faultRejoins"], t["joins"] - tab_before["joins"]), flush=True)
    for v in s["viewers"]:
        if v["i"] % DECODE_EVERY == 0 and v["decoded"] <= before[v["i"]]["decoded"]:
            fail("decoding viewer %d decoded nothing under the fault" % v["i"])

    hosts.stop(viewers, signal.SIGTERM, 20)
    hosts.stop(sender, signal.SIGINT, 30)
    out = hosts.log("send")
    legs = re.findall(r"rtp frames (\d+) key (\d+) packets \d+ bytes (\d+) sr \d+ pli (\d+) fir (\d+)"
                      r".* requests (\d+)", out)
    if len(legs) != 2 * EDGES:
        fail("expected %d RTP summary lines from the two runs of vantrel-send: %s"
             % (2 * EDGES, out[-1500:]))
    print("legs (frames, key, bytes, pli, fir, requests):", legs, flush=True)
    for run_legs in (legs[:EDGES], legs[EDGES:]):
        if len({leg[0] for leg in run_legs}) != 1 or len({leg[1] for leg in run_legs}) != 1:
            fail("the legs carried different frames: one encoding goes to every edge")
    # Every viewer joined during the first run: each edge asked for key frames.
    legs = legs[:EDGES]
    if any(int(leg[3]) + int(leg[4]) < 1 for leg in legs):
        fail("a leg had no key-frame request back from its edge")
    requests = int(legs[0][5])
    asked = sum(int(leg[3]) + int(leg[4]) for leg in legs)
    print("key-frame requests: %d from the edges, %d passed to the engine" % (asked, requests), flush=True)
    if requests > asked:
        fail("more key-frame requests served than asked for")
    results["legs"] = [dict(zip(("frames", "key", "bytes", "pli", "fir", "requests"), map(int, leg)))
                       for leg in legs]
    with open(OUT, "w") as f:
        json.dump(results, f, indent=1)
    print("PASS", flush=True)


class CdpThroughHost(cdp.Cdp):
    """Chromium's DevTools socket listens on the web host's own loopback,
    which this namespace does not see: a small relay on that host forwards
    one TCP connection to a Unix socket in the work folder."""

    def __init__(self, hosts, url, work):
        import socket
        import websocket
        m = re.match(r"ws://127\.0\.0\.1:(\d+)(/.*)", url)
        sock = os.path.join(work, "devtools.sock")
        hosts.start("web", "relay", ["/usr/bin/python3", "-c", RELAY, sock, m.group(1)])
        wait_for("the DevTools relay", lambda: os.path.exists(sock), 20)
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        self.ws = websocket.create_connection("ws://127.0.0.1:%s%s" % (m.group(1), m.group(2)),
                                              timeout=60, suppress_origin=True, socket=s)
        self.next = 0


RELAY = r"""
import os, socket, sys, threading
path, port = sys.argv[1], int(sys.argv[2])
srv = socket.socket(socket.AF_UNIX); srv.bind(path); srv.listen(1)
a, _ = srv.accept()
b = socket.create_connection(("127.0.0.1", port))
def pump(x, y):
    while True:
        d = x.recv(65536)
        if not d:
            os._exit(0)
        y.sendall(d)
threading.Thread(target=pump, args=(b, a), daemon=True).start()
pump(a, b)
"""


if __name__ == "__main__":
    # A SIGTERM (a time-out) ends the run through the clean-up in main's finally.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    main()
