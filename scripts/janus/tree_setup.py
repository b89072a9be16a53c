"""Set-up shared by the tree test (tree_test.py) and the load bench
(bench/janus_tree/run_load.py): Janus edges on test hosts (tree_hosts.py)
with the configuration scripts/janus-tree.sh writes, and the light viewers'
figures (light_viewers.py's stats file).
"""
import json
import os

HTTP_PORT, RTP_PORT = 8088, 5004  # inside private hosts: no one else there


class Edges:
    """COUNT edges: hosts e0, e1... at SUBNET.11 onwards, each running Janus
    with janus-tree.sh's configuration for all of them in JDIR (EXTRA_ARGS go
    to janus-tree.sh). FAIL(message) is called when the configuration cannot
    be written or a Janus has exited; it is not expected to return."""

    def __init__(self, hosts, repo, jdir, count, fail, extra_args=()):
        self.hosts, self.jdir, self.fail = hosts, jdir, fail
        self.addrs = [hosts.add("e%d" % i, 11 + i) for i in range(count)]
        self.janus = {}
        args = ["bash", os.path.join(repo, "scripts/janus-tree.sh"), "--config-only", "--dir", jdir,
                "--rtp-port", str(RTP_PORT), "--http-port", str(HTTP_PORT)] + list(extra_args)
        for a in self.addrs:
            args += ["--edge", a]
        if os.spawnvp(os.P_WAIT, "bash", args) != 0:
            fail("janus-tree.sh --config-only failed")

    def host(self, i):
        return "e%d" % i

    def url(self, i):
        return "http://%s:%d/janus" % (self.addrs[i], HTTP_PORT)

    def rtp_args(self):
        """vantrel-send's destinations: one --rtp leg per edge."""
        return [x for a in self.addrs for x in ("--rtp", "%s:%d" % (a, RTP_PORT))]

    def server_args(self):
        """light_viewers.py's --server for every edge."""
        return [x for i in range(len(self.addrs)) for x in ("--server", self.url(i))]

    def start(self, i):
        etc = os.path.join(self.jdir, "edge-%d" % (i + 1), "etc")
        self.janus[i] = self.hosts.start(self.host(i), "janus-e%d" % i,
                                         ["janus", "-C", etc + "/janus.jcfg", "-F", etc])
        return self.janus[i]

    def up(self, i, from_host):
        """Whether edge I's HTTP API answers from FROM_HOST."""
        if self.janus[i].poll() is not None:
            self.fail("janus on edge %d exited: %s" % (i, self.hosts.log("janus-e%d" % i)[-2000:]))
        r = self.hosts.run(from_host, ["curl", "-sf", "-m", "2", self.url(i) + "/info"])
        return r.returncode == 0


def last_stats(path):
    """The last whole line of a light viewers' stats file, or None."""
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return None
    for line in reversed(lines):
        try:
            return json.loads(line)
        except ValueError:
            continue
    return None
