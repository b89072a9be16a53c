"""vantrel-send as bench/peer's sharer: its command line on a desktop, its
start, and the messages of the recording it writes (run_peer.py, and
ceiling_bench.py beside bench/peer)."""
import struct
import subprocess
import time


def vantrel_send_command(send, display, fps, qp, record, extra=(), load_limit=False):
    """vantrel-send sharing X display `display` at `fps` and quality `qp` on
    127.0.0.1 (any port), quiet, recording every message into `record`, the
    load rule off unless `load_limit` (ffmpeg keeps its rate whatever the
    load, and so must the figures' other half); `extra` arguments last."""
    return ([send, "--x11", "--display", display, "--fps", str(fps), "--quality", str(qp),
             "--listen", "127.0.0.1:0", "--quiet", "--record", record] +
            ([] if load_limit else ["--no-load-limit"]) + list(extra))


def start_sharer(cmd, env, setup, name):
    """Starts `cmd` (stdout discarded) and waits `setup` seconds, so that the
    set-up and the first key frame are not part of what is measured; raises
    when it ended in that time."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL)
    time.sleep(setup)
    if proc.poll() is not None:
        raise RuntimeError(f"{name} ended early: {' '.join(cmd)}")
    return proc


def recording_messages(path):
    """(seconds since the recording started, bytes) of every message of a
    vantrel-send recording."""
    out = []
    with open(path, "rb") as f:
        header = f.read(16)
        if header[:8] != b"VTRLREC\0":
            raise RuntimeError("not a recording: " + path)
        f.seek(struct.unpack_from("<H", header, 10)[0])
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                break
            at = struct.unpack_from("<Q", rec, 0)[0] / 1e6
            length = struct.unpack_from("<I", rec, 12)[0]
            f.seek(length, 1)
            out.append((at, length))
    return out
