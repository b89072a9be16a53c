"""Test hosts for the Janus tree: private network namespaces on one bridge.

Hosts(prefix) makes a namespace PREFIX-sw holding a bridge and, for each
add(), a namespace PREFIX-NAME joined to that bridge by a veth pair, with one
address of SUBNET. Nothing is connected to the namespace this runs in, so no
packet leaves the hosts. Processes started with start() are stopped by their
pid, then whatever else still runs in the namespaces (ip netns pids), then the
namespaces are deleted by name; close() does all of it, also after a failure.
Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
"""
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
