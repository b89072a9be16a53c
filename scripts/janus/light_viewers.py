#!/usr/bin/env python3
"""Light WebRTC viewers of a Janus streaming mountpoint (python3-aiortc).

Each viewer opens a Janus session over the HTTP transport, asks the
streaming plugin to watch a mountpoint, answers its offer, completes ICE and
DTLS and counts the video frames it receives. Only a sample of the viewers
decodes (--decode-every N: every Nth viewer); the others count the frames as
the depacketizer hands them over and drop them undecoded, so that hundreds fit
on one machine. A viewer whose session, ICE or media goes away reconnects
after a second, as the watch page does.

  light_viewers.py --server http://ADDR:PORT/janus [--server ...] --viewers N
                   [--mountpoint ID] [--decode-every N] [--duration S]
                   [--stats FILE] [--join-rate PER_S] [--dtls passive|active]

Viewer i watches server i modulo the number of servers. Every second a line
of JSON goes to --stats (or stdout): for each viewer its server, frames,
decoded frames, first-frame time after join (and, for the last joins, when
Janus's offer came, the answer went, ICE and DTLS were up and the first frame
came), reconnections and its receiver's loss figures. A viewer answers as the
DTLS server (--dtls passive) unless told otherwise. Ends after --duration
seconds or on SIGTERM / SIGINT.
"""
import argparse
import asyncio
import json
import os
import random
import signal
import string
import sys
import time
import urllib.request

import socket

import aioice.ice
import aiortc.rtcrtpreceiver as receiver_module
from aiortc import RTCPeerConnection, RTCSessionDescription

# The viewer a receiver's decoder queue belongs to, filled in once the
# offer has made the receivers; the receiver's decoder thread, started when
# DTLS is up, runs _worker below in place of aiortc's own.
_viewer_of_queue = {}
_real_worker = receiver_module.decoder_worker
_get_decoder = receiver_module.get_decoder


def _worker(loop, input_q, output_q):
    """Counts a viewer's whole frames; decodes them only for a sampled one.
    Nothing reads the track, so no picture is handed on."""
    v = _viewer_of_queue.get(id(input_q))
    if v is None:
        return _real_worker(loop, input_q, output_q)
    decoder, codec_name = None, None
    while True:
        task = input_q.get()
        if task is None:
            asyncio.run_coroutine_threadsafe(output_q.put(None), loop)
            break
        codec, encoded_frame = task
        now = time.monotonic()
        v.frames += 1
        if v.first_frame_at is None:
            v.first_frame_at = now
        v.last_frame_at = now
        if not v.decodes:
            continue
        if codec.name != codec_name:
            decoder, codec_name = _get_decoder(codec), codec.name
        pictures = decoder.decode(encoded_frame)
        v.decoded += len(pictures)
        if pictures:
            v.width, v.height = pictures[-1].width, pictures[-1].height


receiver_module.decoder_worker = _worker


# A key frame of a 1080p screen is a burst of some 200 packets at every
# viewer at once; with many viewers in one process the default receive buffer
# (about 200 KB) overflows before the loop reads it. Each viewer's ICE socket
# asks for 4 MiB (the kernel caps it at net.core.rmem_max).
_real_connection_made = aioice.ice.StunProtocol.connection_made


def _connection_made(self, transport):
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        except OSError:
            pass
    return _real_connection_made(self, transport)


aioice.ice.StunProtocol.connection_made = _connection_made


def _tid():
    return "".join(random.choice(string.ascii_letters) for _ in range(12))


def _post(url, body, timeout=10):
    req = urllib.request.Request(url, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def _get(url, timeout=40):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read())


class Viewer:
    def __init__(self, index, server, mountpoint, decodes, dtls_role):
        self.index, self.server, self.mountpoint, self.decodes = index, server, mountpoint, decodes
        self.dtls_role = dtls_role
        self.frames = self.decoded = 0
        self.width = self.height = 0
        self.joins = 0
        self.join_at = None
        self.first_frame_at = None
        self.last_frame_at = None
        self.first_picture_ms = []  # per join: join to first frame
        # Per join: ms from the join to Janus's offer, to the answer sent, to
        # ICE and DTLS connected, to the first frame (where a join's time goes).
        self.phases_ms = []
        self.phase = {}
        self.connected = False
        self.pc = None
        self.lost = 0
        self.received = 0
        self.error = ""

    async def _call(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(None, fn, *args)

    async def run_once(self):
        self.joins += 1
        self.join_at = time.monotonic()
        self.first_frame_at = None
        self.phase = {}
        r = await self._call(_post, self.server, {"janus": "create", "transaction": _tid()})
        session = "%s/%d" % (self.server, r["data"]["id"])
        r = await self._call(_post, session, {"janus": "attach", "plugin": "janus.plugin.streaming",
                                              "transaction": _tid()})
        handle = "%s/%d" % (session, r["data"]["id"])
        await self._call(_post, handle, {"janus": "message", "transaction": _tid(),
                                         "body": {"request": "watch", "id": self.mountpoint}})
        offer = None
        while offer is None:
            ev = await self._call(_get, session + "?maxev=1")
            if ev.get("janus") == "event" and ev.get("jsep"):
                offer = ev["jsep"]
                self._mark("offer")
            elif ev.get("janus") in ("hangup", "detached") or ev.get("plugindata", {}).get(
                    "data", {}).get("error"):
                raise RuntimeError("refused: " + json.dumps(ev)[:200])
        self.pc = pc = RTCPeerConnection()
        gone = asyncio.Event()

        @pc.on("connectionstatechange")
        def _state():
            if pc.connectionState == "connected":
                self.connected = True
                self._mark("connected")
            if pc.connectionState in ("failed", "closed"):
                self.connected = False
                gone.set()

        @pc.on("iceconnectionstatechange")
        def _ice():
            if pc.iceConnectionState == "completed":
                self._mark("ice")

        await pc.setRemoteDescription(RTCSessionDescription(offer["sdp"], offer["type"]))
        if self.dtls_role == "passive":
            # Janus starts the DTLS handshake once its own ICE is ready. As
            # the active side, aiortc sends its first handshake message the
            # moment its ICE is done, often before Janus's is, and Janus drops
            # it; OpenSSL sends it again only after a second, which was most
            # of a slow join's first picture.
            for t in pc.getTransceivers():
                t.receiver.transport._set_role("server")
        for t in pc.getTransceivers():
            _viewer_of_queue[id(t.receiver._RTCRtpReceiver__decoder_queue)] = self
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        await self._call(_post, handle, {
            "janus": "message", "transaction": _tid(), "body": {"request": "start"},
            "jsep": {"type": pc.localDescription.type, "sdp": pc.localDescription.sdp}})
        self._mark("answered")

        async def poll_events():  # also keeps the session alive
            while not gone.is_set():
                try:
                    ev = await self._call(_get, session + "?maxev=5")
                except Exception as e:
                    self.error = "events: %s" % e
                    gone.set()
                    return
                evs = ev if isinstance(ev, list) else [ev]
                for e in evs:
                    if e.get("janus") in ("hangup", "detached", "error"):
                        self.error = e.get("janus")
                        gone.set()

        async def watch_media():  # media stopping for 3 s counts as gone
            noted = False
            while not gone.is_set():
                await asyncio.sleep(0.5)
                self._stats_from(pc)
                if self.first_frame_at is not None and not noted:
                    self.first_picture_ms.append(round((self.first_frame_at - self.join_at) * 1000))
                    self.phase["first"] = self.first_picture_ms[-1]
                    self.phases_ms.append(self.phase)
                    noted = True
                last = self.last_frame_at or self.join_at
                if time.monotonic() - max(last, self.join_at) > 3.0 and self.first_frame_at is not None:
                    self.error = "no media for 3 s"
                    gone.set()
                if self.first_frame_at is None and time.monotonic() - self.join_at > 10.0:
                    self.error = "no first frame within 10 s"
                    gone.set()

        tasks = [asyncio.ensure_future(poll_events()), asyncio.ensure_future(watch_media())]
        await gone.wait()
        for t in tasks:
            t.cancel()
        self.connected = False
        await pc.close()
        for t in pc.getTransceivers():
            _viewer_of_queue.pop(id(t.receiver._RTCRtpReceiver__decoder_queue), None)

    def _mark(self, what):
        self.phase.setdefault(what, round((time.monotonic() - self.join_at) * 1000))

    def _stats_from(self, pc):
        for r in pc.getReceivers():
            if r.track and r.track.kind == "video":
                for s in getattr(r, "_RTCRtpReceiver__remote_streams", {}).values():
                    self.received = s.packets_received
                    self.lost = max(0, s.packets_expected - s.packets_received)

    async def run(self, stop):
        while not stop.is_set():
            try:
                await self.run_once()
            except Exception as e:
                self.error = "%s: %s" % (type(e).__name__, e)
            if self.pc:
                try:
                    await self.pc.close()
                except Exception:
                    pass
            self.connected = False
            try:
                await asyncio.wait_for(stop.wait(), 1.0)
            except asyncio.TimeoutError:
                pass

    def figures(self):
        return {"i": self.index, "server": self.server, "frames": self.frames,
                "decoded": self.decoded, "size": [self.width, self.height],
                "connected": self.connected, "joins": self.joins,
                "firstPictureMs": self.first_picture_ms, "phasesMs": self.phases_ms[-3:],
                "received": self.received,
                "lost": self.lost, "error": self.error}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--viewers", type=int, default=1)
    ap.add_argument("--mountpoint", type=int, default=1)
    ap.add_argument("--decode-every", type=int, default=1)
    ap.add_argument("--duration", type=float, default=60)
    ap.add_argument("--join-rate", type=float, default=20.0)
    ap.add_argument("--stats")
    ap.add_argument("--dtls", choices=("passive", "active"), default="passive",
                    help="the answer's DTLS role (passive: Janus starts the handshake)")
    a = ap.parse_args()
    loop = asyncio.get_running_loop()
    loop.set_default_executor(__import__("concurrent.futures").futures.ThreadPoolExecutor(
        max_workers=min(4 * a.viewers + 4, 400)))
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    viewers = [Viewer(i, a.server[i % len(a.server)], a.mountpoint,
                      a.decode_every > 0 and i % a.decode_every == 0, a.dtls) for i in range(a.viewers)]
    out = open(a.stats, "w", buffering=1) if a.stats else sys.stdout
    tasks = []

    async def report():
        while True:
            out.write(json.dumps({"t": time.time(), "viewers": [v.figures() for v in viewers]}) + "\n")
            out.flush()
            try:
                await asyncio.wait_for(stop.wait(), 1.0)
                return
            except asyncio.TimeoutError:
                pass

    reporter = asyncio.ensure_future(report())
    for v in viewers:
        tasks.append(asyncio.ensure_future(v.run(stop)))
        await asyncio.sleep(1.0 / a.join_rate)
    try:
        await asyncio.wait_for(stop.wait(), a.duration)
    except asyncio.TimeoutError:
        stop.set()
    await reporter
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
    # The executor's threads may sit in a Janus long poll for 30 s more:
    # the figures are written, so leave now.
    sys.stdout.flush()
    os._exit(0)
