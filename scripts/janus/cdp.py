"""Headless Chromium for the Janus tests, driven over the DevTools protocol.

start_chromium() gives the command line of a headless Chromium with a
private profile that reaches nothing by itself (no background networking,
updates or sync) and shows local addresses in WebRTC candidates; Cdp speaks
the protocol over the browser's websocket (python3-websocket), one session per
tab. Errors raise RuntimeError.
"""
import json
import os

import websocket  # python3-websocket


def chromium_command(profile, chromium="chromium"):
    flags = ["--headless=new", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run",
             "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
             "--disable-background-timer-throttling", "--autoplay-policy=no-user-gesture-required",
             "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"]
    if os.geteuid() == 0:
        flags.insert(0, "--no-sandbox")  # Chromium refuses to start as root with its sandbox
    return [chromium] + flags


def devtools_url(profile):
    """The browser's websocket once Chromium has written its port, else None."""
    path = os.path.join(profile, "DevToolsActivePort")
    try:
        parts = open(path).read().split()
    except OSError:
        return None
    return "ws://127.0.0.1:%s%s" % (parts[0], parts[1]) if len(parts) >= 2 else None


class Cdp:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=60, suppress_origin=True)
        self.next = 0

    def call(self, method, params=None, session=None):
        self.next += 1
        msg = {"id": self.next, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply["result"]

    def open_tab(self, url):
        t = self.call("Target.createTarget", {"url": url, "newWindow": True})["targetId"]
        return self.call("Target.attachToTarget", {"targetId": t, "flatten": True})["sessionId"]

    def eval(self, session, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "awaitPromise": True,
                                           "returnByValue": True}, session)
        if "exceptionDetails" in r:
            raise RuntimeError("page: " + json.dumps(r["exceptionDetails"])[:400])
        return r["result"].get("value")
