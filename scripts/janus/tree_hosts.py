"""Test hosts for the Janus tree: private network namespaces on one bridge.

Hosts(prefix) makes a namespace PREFIX-sw holding a bridge and, for each
add(), a namespace PREFIX-NAME joined to that bridge by a veth pair, with one
address of SUBNET. Nothing is connected to the namespace this runs in, so no
packet leaves the hosts. Processes started with start() are stopped by their
pid, then whatever else still runs in the namespaces (ip netns pids), then the
namespaces are deleted by name; close() does all of it, also after a failure.
impair() puts loss (nftables on the bridge) and delay (VDE's wirefilter: the
kernel here has no netem) on a host's link, heal() takes them off again.
Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), nftables, vde-switch and
vde-wirefilter.
"""
import json
import os
import signal
import subprocess
import time

SUBNET = "10.213.26."


def _ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


class Hosts:
    def __init__(self, prefix, workdir):
        self.prefix = prefix
        self.workdir = workdir
        self.switch = prefix + "-sw"
        self.names = []  # namespaces made, in order
        self.procs = []
        self.addr = {}
        self.delayed = {}  # host: (vde_switch, wirefilter) processes
        self.lossy = set()
        _ip("netns", "add", self.switch)
        self.names.append(self.switch)
        _ip("-n", self.switch, "link", "set", "lo", "up")
        _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.switch, "link", "set", "br0", "up")

    def ns(self, host):
        return self.prefix + "-" + host

    def add(self, host, last_octet):
        """A host NAME with address SUBNET.last_octet/24 on the bridge."""
        ns = self.ns(host)
        _ip("netns", "add", ns)
        self.names.append(ns)
        port = "p" + host  # in the switch's namespace only
        _ip("-n", self.switch, "link", "add", port, "type", "veth", "peer", "name", "eth0",
            "netns", ns)
        _ip("-n", self.switch, "link", "set", port, "master", "br0", "up")
        addr = SUBNET + str(last_octet)
        _ip("-n", ns, "link", "set", "lo", "up")
        _ip("-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
        _ip("-n", ns, "link", "set", "eth0", "up")
        # The only way out leads to the bridge, where only the hosts answer.
        _ip("-n", ns, "route", "add", "default", "dev", "eth0")
        self.addr[host] = addr
        return addr

    def fix_neighbours(self):
        """Static ARP entries on every host for every other one, so that
        neither a lossy or delayed link nor a busy machine holds up address
        resolution. Call after the last add()."""
        mac = {}
        for host in self.addr:
            link = json.loads(_ip("-n", self.ns(host), "-j", "link", "show", "eth0").stdout)
            mac[host] = link[0]["address"]
        for host in self.addr:
            lines = "".join("neigh replace %s lladdr %s dev eth0 nud permanent\n" % (self.addr[o], mac[o])
                            for o in self.addr if o != host)
            subprocess.run(["ip", "-n", self.ns(host), "-batch", "-"], input=lines, check=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def impair(self, host, loss_pct=0.0, delay_ms=0, jitter_ms=0):
        """Loss and delay on HOST's link to the bridge, in both directions.
        Each IPv4 packet crossing the link is dropped with a LOSS_PCT %
        chance, once on the way in and once on the way out (nftables on the
        bridge; ARP is left alone), and held DELAY_MS ms, give or take
        JITTER_MS (VDE's wirefilter between the host's port and the bridge),
        so a round trip over the link takes 2 x DELAY_MS more. Calling it
        again replaces the host's loss and delay; heal() removes them."""
        self.heal(host)
        if delay_ms > 0:
            self._delay(host, delay_ms, jitter_ms)
        if loss_pct > 0:
            # Per 10000, so that fractions of a per cent work.
            share, port, table = int(round(loss_pct * 100)), "p" + host, "loss_" + host
            rules = ("table bridge %s {\n chain links {\n  type filter hook forward priority 0; policy accept;\n"
                     "  iifname \"%s\" ether type ip numgen random mod 10000 < %d drop\n"
                     "  oifname \"%s\" ether type ip numgen random mod 10000 < %d drop\n }\n}\n"
                     % (table, port, share, port, share))
            subprocess.run(["ip", "netns", "exec", self.switch, "nft", "-f", "-"], input=rules, check=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.lossy.add(host)

    def _delay(self, host, delay_ms, jitter_ms):
        # The host's port moves from the network's bridge to a bridge of its
        # own with tap A; VDE's hub on A and wirefilter between the hub and
        # tap B, which is on the network's bridge, carry the link.
        sw, port, own, tap_a, tap_b = self.switch, "p" + host, "b" + host, "ta" + host, "tb" + host
        _ip("-n", sw, "link", "add", own, "type", "bridge")
        _ip("-n", sw, "link", "set", own, "up")
        for tap, bridge in ((tap_a, own), (tap_b, "br0")):
            _ip("-n", sw, "tuntap", "add", tap, "mode", "tap")
            _ip("-n", sw, "link", "set", tap, "master", bridge, "up")
        sock = os.path.join(self.workdir, "vde-" + host)
        # Both read commands on stdin and end at its end: an open pipe keeps them.
        hub = self._start_piped(self.cmd("sw", ["vde_switch", "--hub", "--tap", tap_a, "--sock", sock]),
                                "vde-" + host)
        end = time.time() + 10
        while not os.path.exists(os.path.join(sock, "ctl")):
            if hub.poll() is not None or time.time() > end:
                raise RuntimeError("vde_switch for %s did not start: %s" % (host, self.log("vde-" + host)))
            time.sleep(0.05)
        delay = "%d+%d" % (delay_ms, jitter_ms) if jitter_ms else str(delay_ms)
        wire = self._start_piped(self.cmd("sw", ["wirefilter", "-v", sock + ":tap://" + tap_b, "-d", delay]),
                                 "wirefilter-" + host)
        self.delayed[host] = (hub, wire)
        _ip("-n", sw, "link", "set", port, "master", own)

    def _start_piped(self, argv, name):
        log = open(os.path.join(self.workdir, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
        p.vantrel_name = name
        self.procs.append(p)
        return p

    def heal(self, host):
        """Takes the loss and delay of impair() off HOST's link."""
        if host in self.lossy:
            subprocess.run(["ip", "netns", "exec", self.switch, "nft", "delete", "table", "bridge", "loss_" + host],
                           check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.lossy.discard(host)
        if host in self.delayed:
            sw = self.switch
            _ip("-n", sw, "link", "set", "p" + host, "master", "br0")
            for p in self.delayed.pop(host):
                self.stop(p, signal.SIGKILL)
                self.procs.remove(p)
            for dev in ("ta" + host, "tb" + host, "b" + host):
                _ip("-n", sw, "link", "del", dev)

    def round_trip_ms(self, client, server, count=50, port=9, period=0.02):
        """Round trips of COUNT small UDP packets from host CLIENT to an echo
        on host SERVER: sorted times in ms of those answered, and how many
        were not (within a second each)."""
        echo = self.start(server, "echo", ["python3", "-c", _ECHO, self.addr[server], str(port)])
        try:
            r = self.run(client, ["python3", "-c", _PING, self.addr[server], str(port), str(count), str(period)],
                         timeout=30 + 2 * count)
            if r.returncode != 0:
                raise RuntimeError("round trip: " + r.stdout[-500:])
            got = json.loads(r.stdout.strip().splitlines()[-1])
        finally:
            self.stop(echo, signal.SIGKILL)
            self.procs.remove(echo)
        return sorted(got["ms"]), got["lost"]

    def cmd(self, host, argv):
        return ["ip", "netns", "exec", self.ns(host)] + list(argv)

    def run(self, host, argv, timeout=30):
        return subprocess.run(self.cmd(host, argv), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def start(self, host, name, argv, env=None):
        """Starts argv on host; its output goes to WORKDIR/NAME.log."""
        log = open(os.path.join(self.workdir, name + ".log"), "ab")
        p = subprocess.Popen(self.cmd(host, argv), stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=env)
        p.vantrel_name = name
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def log(self, name):
        try:
            return open(os.path.join(self.workdir, name + ".log"), errors="replace").read()
        except OSError:
            return ""

    def close(self):
        # A time-out's SIGTERM must not cut the clean-up short.
        previous = signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            self._close()
        finally:
            signal.signal(signal.SIGTERM, previous)

    def _close(self):
        for p in reversed(self.procs):
            self.stop(p, signal.SIGKILL, 10)
        for ns in reversed(self.names):
            left = _ip("netns", "pids", ns, check=False).stdout.split()
            for pid in left:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            end = time.time() + 10
            while left and time.time() < end:
                left = _ip("netns", "pids", ns, check=False).stdout.split()
                time.sleep(0.05)
            _ip("netns", "del", ns, check=False)
        self.names = []
        self.delayed = {}
        self.lossy = set()


_ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
"""

_PING = r"""
import json, socket, sys, time
addr, port, count, period = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# Until the echo answers (it may still be starting): not counted.
s.settimeout(0.2)
end = time.monotonic() + 10
while True:
    s.sendto(b"warm", (addr, port))
    try:
        if s.recvfrom(2048)[0] == b"warm":
            break
    except socket.timeout:
        if time.monotonic() > end:
            sys.exit("no echo")
s.settimeout(1.0)
ms, lost = [], 0
for i in range(count):
    t = time.monotonic()
    s.sendto(b"%08d" % i, (addr, port))
    try:
        while True:  # a late answer to an earlier probe is not this one's
            d, _ = s.recvfrom(2048)
            if d == b"%08d" % i:
                ms.append(round((time.monotonic() - t) * 1000, 2))
                break
    except socket.timeout:
        lost += 1
    time.sleep(period)
print(json.dumps({"ms": ms, "lost": lost}))
"""
