"""Log records go through one writer thread: a burst of requests from many clients with a
rotation (USR1) and then TERM in the middle of it. Every record is written once and whole,
across the rotated and the live access logs, and a record of a request answered before a
signal is in the file that signal left behind."""
import glob
import os
import re
import signal
import socket
import threading
import time

from conftest import read, wait_until

CLIENTS = 8
# A response can reach its client a moment before its record is queued: requests answered
# this long before a signal must be in the files that signal flushed.
MARGIN = 0.2
ID = re.compile(r"[?&]n=(\d+)\b")


def get_all(port, origin, first_id, stride, sent, done, stop):
    """Requests /f?n=id on one kept-alive connection (ids first_id, first_id + stride, ...)
    until `stop` is set or the proxy goes away; records the ids in `sent` and (id, time
    answered) in `done`."""
    n = first_id
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return
    buf = b""
    with s:
        while not stop.is_set():
            req = (f"GET http://127.0.0.1:{origin}/f?n={n} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{origin}\r\n\r\n").encode()
            sent.append(n)
            try:
                s.sendall(req)
                while b"\r\n\r\n" not in buf:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.decode("latin-1").split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                while len(buf) < length:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[length:]
            except OSError:
                return
            if not head.startswith(b"HTTP/1.1 200"):
                return
            done.append((n, time.monotonic()))
            n += stride


def ids_in(path):
    out = []
    for line in read(path).splitlines():
        if not line or line.startswith("#"):
            continue
        m = ID.search(line)
        assert m, f"a record without its request in {path}: {line!r}"
        out.append(int(m.group(1)))
    return out


def test_burst_through_rotation_and_term_keeps_every_record_once(daemon, nginx):
    nginx.put("f", b"x" * 512)
    daemon.start(["-j", "2"])  # rotated files are renamed and kept as they are
    sent, done = [], []  # list.append is atomic: the clients share them
    stop = threading.Event()
    clients = [threading.Thread(target=get_all,
                                args=(daemon.port, nginx.port, i, CLIENTS, sent, done, stop))
               for i in range(CLIENTS)]
    for t in clients:
        t.start()
    try:
        assert wait_until(lambda: len(done) >= 300, 30), "the burst did not get going"
        rotated_at = time.monotonic()
        daemon.signal(signal.SIGUSR1)
        assert wait_until(lambda: len(done) >= 600 and
                          any(t > rotated_at + MARGIN for _, t in list(done)), 30)
        term_at = time.monotonic()
        daemon.signal(signal.SIGTERM)
        assert daemon.wait_exit() == 0
    finally:
        stop.set()
        for t in clients:
            t.join(timeout=15)

    old = sorted(glob.glob(os.path.join(daemon.workdir, "*-access.log*")))
    assert len(old) == 1, old
    before, after = ids_in(old[0]), ids_in(daemon.accesslog)
    assert before and after
    every = before + after
    assert len(every) == len(set(every)), "a record written twice"
    answered = {n: t for n, t in done}
    assert set(every) <= set(sent), "a record of a request never sent"
    for n, t in answered.items():
        if t < rotated_at - MARGIN:
            assert n in before, f"request {n}, answered before USR1, not in the rotated log"
        elif t > rotated_at + MARGIN and t < term_at - MARGIN:
            assert n in after, f"request {n}, answered after USR1, not in the live log"
    # The extended log went through the same rotation: each record once there too.
    ext_old = sorted(glob.glob(os.path.join(daemon.workdir, "*-extended.log*")))
    assert len(ext_old) == 1, ext_old
    ext = ids_in(ext_old[0]) + ids_in(daemon.extlog)
    assert len(ext) == len(set(ext)), "an extended record written twice"
    assert set(ext) <= set(sent)
    assert {n for n, t in answered.items() if t < term_at - MARGIN} <= set(ext)
