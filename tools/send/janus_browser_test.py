#!/usr/bin/env python3
"""vantrel-send -> Janus -> headless Chromium, inside a private network namespace.

Run as:  unshare -n -- python3 janus_browser_test.py SEND_BIN REPO OUT_JSON
(ctest does). The namespace has lo and a veth pair with a private address
connected to nothing, which Janus offers to the browsers (it offers no
loopback candidate), so every packet stays inside it and it goes away with
the test. Fails (exit 1) when any part cannot come up.
"""
import base64, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

SEND, REPO, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(REPO, "scripts", "janus"))
from cdp import Cdp, chromium_command, devtools_url  # noqa: E402

TABS = 3
PSNR_BOUND = 25.0
# A flat block shown before its refinement arrives is at the share's base
# quality, up to 7 levels off at its centre (seen on a loaded two-core
# machine); a wrong colour matrix or range puts the dark patches 12 or more off.
PATCH_LEVELS = 8
procs = []


def fail(msg):
    print("FAIL:", msg, flush=True)
    sys.exit(1)


def run(*cmd):
    subprocess.run(cmd, check=True)


def start(name, cmd, workdir):
    log = open(os.path.join(workdir, name + ".log"), "wb")
    p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    procs.append(p)
    return p


def wait_for(what, cond, limit=60):
    end = time.time() + limit
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def free_port(even=False):
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if even else socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if not even or (port % 2 == 0 and port < 65534):
            return port


def main():
    if os.environ.get("VANTREL_IN_NETNS") != "1":
        fail("run inside its own network namespace (unshare -n)")
    work = tempfile.mkdtemp(prefix="vantrel-janus-")
    # The namespace's network: lo, and a veth pair with a private address.
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "vtr0", "type", "veth", "peer", "name", "vtr1")
    run("ip", "addr", "add", "10.213.7.1/24", "dev", "vtr0")
    run("ip", "link", "set", "vtr0", "up")
    run("ip", "link", "set", "vtr1", "up")
    # Janus finds its address by the route to the outside: the default route
    # leads into the veth, where nothing answers.
    run("ip", "route", "add", "default", "dev", "vtr0")

    rtp_port, http_port, page_port = free_port(even=True), free_port(), free_port()
    jdir = os.path.join(work, "janus")
    run("bash", os.path.join(REPO, "scripts/janus-demo.sh"), "--config-only", "--dir", jdir,
        "--rtp-port", str(rtp_port), "--http-port", str(http_port), "--iface", "vtr0")
    janus = start("janus", ["janus", "-C", jdir + "/etc/janus.jcfg", "-F", jdir + "/etc"], work)

    def janus_up():
        try:
            return urllib.request.urlopen("http://127.0.0.1:%d/janus/info" % http_port, timeout=2).status == 200
        except Exception:
            return janus.poll() is not None and fail("janus exited: " + open(work + "/janus.log").read()[-2000:])
    wait_for("Janus", janus_up)
    src = os.path.join(jdir, "www", "src")
    os.makedirs(src)
    start("page", ["python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                   jdir + "/www", str(page_port)], work)
    sender = start("send", [SEND, "--synthetic", "--size", "640x360", "--fps", "10", "--rtp",
                            "127.0.0.1:%d" % rtp_port, "--png", src, "--every", "1",
                            "--duration", "120", "--quiet"], work)

    profile = os.path.join(work, "chromium-profile")
    start("chromium", chromium_command(profile), work)
    url = wait_for("Chromium's DevTools port", lambda: devtools_url(profile))
    cdp = Cdp(url)

    page = "http://127.0.0.1:%d/index.html" % page_port
    sessions = [cdp.open_tab(page) for _ in range(TABS)]

    last = {}

    def all_showing():
        counts = []
        for s in sessions:
            v = cdp.eval(s, "window.vantrel ? JSON.stringify(vantrel) : null")
            if not v:
                return False
            v = json.loads(v)
            last[s] = v
            if v["error"]:
                fail("page error: " + v["error"])
            counts.append(v["frames"])
        return all(c >= 20 for c in counts) and counts
    try:
        counts = wait_for("pictures in every tab", all_showing, 90)
    except SystemExit:
        print("tabs:", json.dumps(last), flush=True)
        raise
    print("pictures per tab:", counts, flush=True)

    results = {"tabs": []}
    for i, s in enumerate(sessions):
        # The shown picture is held first, and compared once 5 more source
        # pictures are written: the sender writes each after sending it, and on
        # a loaded two-core machine a tab showed a picture newer than every
        # source picture yet written (24.7 dB against about 30 for its own).
        def pngs():
            return sorted(n for n in os.listdir(src) if n.endswith(".png"))
        cdp.eval(s, "vantrelHold()")
        written = len(pngs())
        wait_for("5 more source pictures", lambda: len(pngs()) >= written + 5, 30)
        names = pngs()[-60:]
        cmp = cdp.eval(s, "vantrelCompare(%s)" % json.dumps(["src/" + n for n in names]))
        state = json.loads(cdp.eval(s, "JSON.stringify(vantrel)"))
        stats = cdp.eval(s, "vantrelStats()")
        if state["width"] != 640 or state["height"] != 360:
            fail("tab %d shows %dx%d" % (i, state["width"], state["height"]))
        worst = max([p["diff"] for p in cmp["patches"]] or [999])
        age = len(names) - 1 - names.index(cmp["url"][4:]) if cmp.get("url") else -1
        print("tab %d: PSNR %.1f dB, %d flat patches, worst %d levels, source picture %d from the newest"
              % (i, cmp["psnr"], len(cmp["patches"]), worst, age), flush=True)
        colours = {}
        for p in cmp["patches"]:
            colours.setdefault(tuple(p["source"]), p)
        for c, p in list(colours.items())[:8]:
            print("   source %s shown %s" % (c, tuple(p["shown"])), flush=True)
        if cmp["psnr"] < PSNR_BOUND:
            fail("tab %d: PSNR %.1f dB below %.1f" % (i, cmp["psnr"], PSNR_BOUND))
        if not cmp["patches"] or worst > PATCH_LEVELS:
            fail("tab %d: flat patch colours off by %d levels" % (i, worst))
        d2c = sorted(state["decodeToCanvasMs"])
        results["tabs"].append({
            "psnr": cmp["psnr"], "worstPatch": worst,
            "joinToPictureMs": state["firstFrameMs"] - state["joinedMs"],
            "connectedToPictureMs": state["firstFrameMs"] - state["connectedMs"] if state["connectedMs"] else None,
            "decodeToCanvasMedianMs": d2c[len(d2c) // 2] if d2c else None,
            "framesDecoded": stats and stats.get("framesDecoded"),
            "totalDecodeTimeS": stats and stats.get("totalDecodeTime"),
            "jitterBufferDelayS": stats and stats.get("jitterBufferDelay"),
            "jitterBufferEmittedCount": stats and stats.get("jitterBufferEmittedCount"),
            "pliCount": stats and stats.get("pliCount"),
            "firCount": stats and stats.get("firCount"),
        })

    sender.send_signal(signal.SIGINT)
    try:
        sender.wait(30)
    except subprocess.TimeoutExpired:
        fail("vantrel-send did not stop")
    out = open(work + "/send.log").read()
    m = re.search(r"pli (\d+) fir (\d+)", out)
    if not m:
        fail("no summary from vantrel-send: " + out[-1000:])
    pli, fir = int(m.group(1)), int(m.group(2))
    print("key-frame requests that reached the sender: pli %d fir %d" % (pli, fir), flush=True)
    if pli + fir < 1:
        fail("no key-frame request from the browser side reached the sender")
    results["senderPli"], results["senderFir"] = pli, fir
    results["senderSummary"] = out.strip().splitlines()[-1]
    with open(OUT, "w") as f:
        json.dump(results, f, indent=1)
    print("PASS", flush=True)
    shutil.rmtree(work, ignore_errors=True)


try:
    main()
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.kill()
            p.wait()
