#!/usr/bin/env python3
"""Light WebRTC viewers of a Janus streaming mountpoint (python3-aiortc).

Each viewer opens a Janus session over the HTTP transport, asks the
streaming plugin to watch a mountpoint, answers its offer, completes ICE and
DTLS and counts the video frames it receives. Only a sample of the viewers
decodes (--decode-every N: every Nth viewer), counting the frames aiortc's
depacketizer hands to its decoder. The others count whole frames from the
RTP headers right after SRTP (--count-from rtp, FrameCounter below),
skipping aiortc's parse, jitter buffer and depacketizer, so that hundreds fit
on one machine; their receiver reports and NACKs are aiortc's own
(--count-from depacketizer has them count as the decoding ones do). A viewer
whose session, ICE or media goes away reconnects after a second, as the
watch page does.

  light_viewers.py --server http://ADDR:PORT/janus [--server ...] --viewers N
                   [--mountpoint ID] [--decode-every N] [--duration S]
                   [--stats FILE] [--join-rate PER_S] [--dtls passive|active]
                   [--count-from rtp|depacketizer] [--first-index I]

Viewer i watches server i modulo the number of servers. Every second a line
of JSON goes to --stats (or stdout): for each viewer its server, frames,
decoded frames, first-frame time after join (and, for the last joins, when
Janus's offer came, the answer went, ICE and DTLS were up and the first frame
came), reconnections, its receiver's loss figures and (counting from RTP)
the frames it lost: not whole a second after their first packet. A viewer
answers as the DTLS server (--dtls passive) unless told otherwise. Ends after
--duration seconds or on SIGTERM / SIGINT.
"""
import argparse
import asyncio
import asyncio.selector_events
import json
import os
import random
import re
import signal
import string
import struct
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
        v.last_frame_ts = encoded_frame.timestamp
        if not v.decodes:
            continue
        if codec.name != codec_name:
            decoder, codec_name = _get_decoder(codec), codec.name
        pictures = decoder.decode(encoded_frame)
        v.decoded += len(pictures)
        if pictures:
            v.width, v.height = pictures[-1].width, pictures[-1].height


receiver_module.decoder_worker = _worker


class _Header:
    """What aiortc's receiver statistics and NACK generator read of a packet."""
    __slots__ = ("sequence_number", "timestamp", "ssrc")


class FrameCounter:
    """Whole frames of one video stream, from the RTP headers alone.

    A frame is the packets of one timestamp up to the one with the marker
    bit; it is whole once every sequence number from the packet after the
    previous frame's last one to its marker packet has arrived (a
    retransmission may complete it later). A frame still not whole a second
    after its first packet came is lost. Sequence numbers are extended past
    their 16 bits so that a long run does not wrap."""

    WINDOW = 4096  # packets remembered (a 1080p key frame is some 200)

    def __init__(self, viewer):
        self.viewer = viewer
        self.ts_of = {}  # extended sequence number -> timestamp, recent packets
        self.pending = {}  # timestamp -> (time of its first packet, marker's extended number or None)
        self.done = set()  # timestamps counted whole (recent)
        self.first_seq = None
        self.max_seq = None
        self.lost_frames = 0

    def extend(self, seq):
        if self.max_seq is None:
            self.first_seq = self.max_seq = seq
            return seq
        e = (self.max_seq & ~0xFFFF) | seq
        if e - self.max_seq > 0x8000:
            e -= 0x10000
        elif self.max_seq - e > 0x8000:
            e += 0x10000
        return e

    def add(self, seq, ts, marker, now):
        """Notes a packet; True when it is out of order (a retransmission)."""
        e = self.extend(seq)
        late = e <= self.max_seq and self.max_seq != e
        if e > self.max_seq:
            self.max_seq = e
        if e in self.ts_of or e < self.first_seq:
            return late
        self.ts_of[e] = ts
        if ts in self.done:
            return late
        p = self.pending.get(ts)
        if p is None:
            p = self.pending[ts] = [now, None]
        if marker:
            p[1] = e
        if p[1] is not None and (marker or late):
            self._check(ts, now)
        if late:  # it may also be the packet before a later frame's first
            nxt = self.ts_of.get(e + 1)
            if nxt is not None and nxt != ts and nxt in self.pending and self.pending[nxt][1] is not None:
                self._check(nxt, now)
        if len(self.ts_of) > 2 * self.WINDOW:
            self._forget()
        return late

    def _check(self, ts, now):
        s = self.pending[ts][1] - 1
        ts_of = self.ts_of
        while s >= self.first_seq:
            t = ts_of.get(s)
            if t is None:
                return  # a packet is missing
            if t != ts:
                break  # the previous frame's
            s -= 1
        del self.pending[ts]
        self.done.add(ts)
        v = self.viewer
        v.frames += 1
        if v.first_frame_at is None:
            v.first_frame_at = now
        # A retransmission may complete an older frame after a newer one.
        if v.last_frame_ts is None or (ts - v.last_frame_ts) & 0x80000000 == 0:
            v.last_frame_ts = ts
        v.last_frame_at = now

    def sweep(self, now):
        """Frames not whole a second after their first packet are lost."""
        for ts, (at, _) in list(self.pending.items()):
            if now - at > 1.0:
                del self.pending[ts]
                self.done.add(ts)
                self.lost_frames += 1

    def _forget(self):
        low = self.max_seq - self.WINDOW
        self.ts_of = {e: t for e, t in self.ts_of.items() if e >= low}
        keep = set(self.ts_of.values())
        self.done = {t for t in self.done if t in keep}


# Viewers that do not decode count frames straight from the RTP headers once
# SRTP has been removed, as each datagram comes off the socket: aiortc's
# receive queue, full parse, jitter buffer, depacketizer and decoder queue
# are skipped, which was most of a viewer's CPU. The receiver's statistics
# (its RTCP receiver reports) and NACK generator still see every packet, and
# a gap of more than a jitter buffer's worth of packets (128) asks for a key
# frame, as aiortc's jitter buffer does. RTCP, DTLS and STUN take aiortc's
# own way.
# id(aioice Connection) -> (dtls transport, FrameCounter, receiver, payload type, a _Header to reuse:
# the statistics and the NACK generator keep none of it)
_light_of_connection = {}
_real_data_received = aioice.ice.Connection.data_received
_unpack_header = struct.Struct("!BBHII").unpack_from


def _data_received(self, data, component):
    light = _light_of_connection.get(id(self))
    if light is None or not data or not 127 < data[0] < 192 or len(data) < 12 or 192 <= data[1] <= 208:
        return _real_data_received(self, data, component)
    dtls, counter, receiver, pt, h = light
    if dtls._rx_srtp is None or (data[1] & 0x7F) != pt:
        return _real_data_received(self, data, component)
    try:
        data = dtls._rx_srtp.unprotect(data)
    except Exception:
        return  # as aiortc: a packet that fails authentication is dropped
    _, b1, seq, ts, ssrc = _unpack_header(data)
    h.sequence_number, h.timestamp, h.ssrc = seq, ts, ssrc
    streams = receiver._RTCRtpReceiver__remote_streams
    st = streams.get(ssrc)
    if st is None:
        st = streams[ssrc] = receiver_module.StreamStatistics(90000)
    st.add(h)
    counter.add(seq, ts, b1 & 0x80, time.monotonic())
    nacks = receiver._RTCRtpReceiver__nack_generator
    if nacks is not None and nacks.add(h):
        missing = sorted(nacks.missing)
        asyncio.ensure_future(receiver._send_rtcp_nack(ssrc, missing))
        if len(missing) > 128:
            asyncio.ensure_future(receiver._send_rtcp_pli(ssrc))


aioice.ice.Connection.data_received = _data_received

# Only the first bytes 0-3 are STUN (RTP and RTCP are 128-191, DTLS 20-63):
# aioice tries to parse every datagram as STUN first, which costs an
# exception per media packet.
_real_datagram_received = aioice.ice.StunProtocol.datagram_received


def _datagram_received(self, data, addr):
    if data and data[0] > 3:
        return self.receiver.data_received(data, self.local_candidate.component)
    return _real_datagram_received(self, data, addr)


aioice.ice.StunProtocol.datagram_received = _datagram_received


def _read_ready(self):
    """asyncio's, reading up to 32 datagrams a time the socket is ready
    rather than one: a key frame arrives as a burst of some 200 packets at
    every viewer at once, and a loop pass per packet was a good part of a
    viewer's CPU. Set before any transport exists (each takes it when
    made)."""
    recvfrom, size = self._sock.recvfrom, self.max_size
    for _ in range(32):
        if self._conn_lost:
            return
        try:
            data, addr = recvfrom(size)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            self._protocol.error_received(exc)
            return
        except (SystemExit, KeyboardInterrupt):
            raise
        except BaseException as exc:
            self._fatal_error(exc, "Fatal read error on datagram transport")
            return
        self._protocol.datagram_received(data, addr)


asyncio.selector_events._SelectorDatagramTransport._read_ready = _read_ready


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
    def __init__(self, index, server, mountpoint, decodes, dtls_role, count_from):
        self.index, self.server, self.mountpoint, self.decodes = index, server, mountpoint, decodes
        self.count_from = count_from
        self.counter = None
        self.lost_frames = self.lost_before = 0  # frames not whole after a second (RTP counting only)
        self.dtls_role = dtls_role
        self.frames = self.decoded = 0
        self.width = self.height = 0
        self.joins = 0
        self.join_at = None
        self.first_frame_at = None
        self.last_frame_at = None
        self.last_frame_ts = None  # RTP timestamp (90 kHz) of the newest frame counted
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
        self.counter = None
        pt = re.search(r"a=rtpmap:(\d+) H264/90000", offer["sdp"])
        if not self.decodes and self.count_from == "rtp" and pt:
            self.counter = FrameCounter(self)
            for t in pc.getTransceivers():
                if t.kind == "video":
                    dtls = t.receiver.transport
                    _light_of_connection[id(dtls.transport._connection)] = (dtls, self.counter, t.receiver,
                                                                           int(pt.group(1)), _Header())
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
                if self.counter:
                    self.counter.sweep(time.monotonic())
                    self.lost_frames = self.lost_before + self.counter.lost_frames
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
            _light_of_connection.pop(id(t.receiver.transport.transport._connection), None)
        self.lost_before = self.lost_frames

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
                "lastFrameS": self.last_frame_at, "lastFrameTs": self.last_frame_ts,
                "sinceLastFrameS": None if self.last_frame_at is None else time.monotonic() - self.last_frame_at,
                "connected": self.connected, "joins": self.joins,
                "firstPictureMs": self.first_picture_ms, "phasesMs": self.phases_ms[-3:],
                "received": self.received,
                "lost": self.lost, "lostFrames": self.lost_frames, "error": self.error}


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
    ap.add_argument("--first-index", type=int, default=0,
                    help="the number of this process's first viewer in a larger run: --decode-every "
                         "picks every Nth of the whole run, not the first of each process")
    ap.add_argument("--count-from", choices=("rtp", "depacketizer"), default="rtp",
                    help="where a viewer that does not decode counts whole frames: the RTP headers "
                         "after SRTP (light) or aiortc's depacketizer (as a decoding viewer does)")
    a = ap.parse_args()
    loop = asyncio.get_running_loop()
    loop.set_default_executor(__import__("concurrent.futures").futures.ThreadPoolExecutor(
        max_workers=min(4 * a.viewers + 4, 400)))
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    viewers = [Viewer(i, a.server[i % len(a.server)], a.mountpoint,
                      a.decode_every > 0 and (a.first_index + i) % a.decode_every == 0, a.dtls, a.count_from)
               for i in range(a.viewers)]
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
