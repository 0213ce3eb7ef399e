#!/usr/bin/env python3
"""Loopback clients for bench/cost and bench/soak.

  clients.py keepalive PROXY_PORT ORIGIN_PORT COUNT
      COUNT requests for /1k one after the other on one kept-alive connection; every
      answer must be a 200 with 1024 body bytes. Prints the count done.

  clients.py soak PROXY_PORT ORIGIN_PORT SECONDS
      Four kinds of client side by side for SECONDS, a few requests a second each: 1 MiB
      downloads dropped half way, POST bodies (4 KiB and 300 KiB), CONNECT tunnels to the
      origin's port with one request inside, and malformed heads. Prints one JSON object:
      per kind the exchanges done and the unexpected outcomes (with a few examples).

Every loop is bounded in time and in count, and every socket has a timeout.
"""
import json
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
TIMEOUT = 30.0


class Failure(Exception):
    pass


def connect(port):
    s = socket.create_connection((HOST, port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_head(sock, buf):
    """Reads up to the end of a head; returns (head, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("closed before the end of a head (%d bytes)" % len(buf))
        buf += chunk
        if len(buf) > 1 << 20:
            raise Failure("head longer than 1 MiB")
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def status_of(head):
    parts = head.split("\r\n", 1)[0].split(" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        raise Failure("bad status line %r" % head[:80])
    return int(parts[1])


def content_length(head):
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return int(value.strip())
    return None


def read_response(sock, buf, limit=None):
    """One response with a Content-Length body; returns (status, body length read, rest).
    With `limit`, stops after that many body bytes (the rest stays unread)."""
    head, buf = read_head(sock, buf)
    status = status_of(head)
    length = content_length(head)
    if length is None:
        raise Failure("no Content-Length in %r" % head[:120])
    want = length if limit is None else min(length, limit)
    while len(buf) < want:
        chunk = sock.recv(min(65536, want - len(buf)) if limit else 65536)
        if not chunk:
            raise Failure("closed after %d of %d body bytes" % (len(buf), length))
        buf += chunk
    return status, length, buf[want:]


def get(origin, path, extra=""):
    return ("GET http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: quillmoss-bench\r\n"
            "Accept: */*\r\n%s\r\n" % (HOST, origin, path, HOST, origin, extra)).encode()


def keepalive(proxy, origin, count):
    request = get(origin, "/1k", "Proxy-Connection: Keep-Alive\r\n")
    s = connect(proxy)
    buf = b""
    try:
        for i in range(count):
            s.sendall(request)
            status, length, buf = read_response(s, buf)
            if status != 200 or length != 1024:
                raise Failure("request %d: HTTP %d with %d bytes" % (i, status, length))
    finally:
        s.close()
    print(count)


# ---- soak clients ------------------------------------------------------------------------

def abort_download(proxy, origin, _n):
    s = connect(proxy)
    try:
        s.sendall(get(origin, "/1m"))
        status, length, _ = read_response(s, b"", limit=512 * 1024)
        if status != 200 or length != 1 << 20:
            raise Failure("HTTP %d, length %d" % (status, length))
    finally:
        s.close()  # half way: the proxy sees the client leave during the transfer


def post_body(proxy, origin, n):
    size = 4096 if n % 2 == 0 else 300 * 1024
    body = bytes((i * 7 + n) & 0xFF for i in range(256)) * (size // 256)
    head = ("POST http://%s:%d/post HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: "
            "application/octet-stream\r\nContent-Length: %d\r\n\r\n"
            % (HOST, origin, HOST, origin, size)).encode()
    s = connect(proxy)
    try:
        s.sendall(head + body)
        status, _, _ = read_response(s, b"")
        if status != 200:
            raise Failure("POST of %d bytes: HTTP %d" % (size, status))
    finally:
        s.close()


def tunnel(proxy, origin, _n):
    s = connect(proxy)
    try:
        s.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                   % (HOST, origin, HOST, origin)).encode())
        head, rest = read_head(s, b"")
        if status_of(head) != 200:
            raise Failure("CONNECT answered %r" % head.split("\r\n", 1)[0])
        s.sendall(("GET /1k HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                   % (HOST, origin)).encode())
        status, length, _ = read_response(s, rest)
        if status != 200 or length != 1024:
            raise Failure("through the tunnel: HTTP %d, %d bytes" % (status, length))
    finally:
        s.close()


MALFORMED = [
    (b"GARBAGE\r\n\r\n", {400}),
    (b"GET http://%(o)s/1k HTTP/1.1\r\nHost: %(o)s\r\nContent-Length: 5\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", {400}),
    (b"GET http://%(o)s/1k HTTP/1.1\r\nHost: %(o)s\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n",
     {431}),
    (b"GET http://%(o)s/" + b"p" * 3000 + b" HTTP/1.1\r\nHost: %(o)s\r\n\r\n", {414}),
    (b"GET http://bad!host/ HTTP/1.1\r\n\r\n", {400}),
    (b"GET http://%(o)s/1k HTTP/1.1\r\nbroken line without colon\r\n\r\n", {400}),
]


def malformed(proxy, origin, n):
    text, expected = MALFORMED[n % len(MALFORMED)]
    text = text.replace(b"%(o)s", ("%s:%d" % (HOST, origin)).encode())
    s = connect(proxy)
    try:
        s.sendall(text)
        head, _ = read_head(s, b"")
        status = status_of(head)
        if status not in expected:
            raise Failure("malformed head %d answered HTTP %d" % (n % len(MALFORMED), status))
    finally:
        s.close()


KINDS = {
    "abort-1m": (abort_download, 3.0),
    "post": (post_body, 3.0),
    "connect": (tunnel, 3.0),
    "malformed": (malformed, 3.0),
}


def soak(proxy, origin, seconds):
    deadline = time.monotonic() + seconds
    results = {}
    lock = threading.Lock()

    def run(name, fn, rate):
        done, bad, examples = 0, 0, []
        period = 1.0 / rate
        n = 0
        # The count bound holds even when the clock misbehaves.
        while time.monotonic() < deadline and n < int(seconds * rate) + 1:
            started = time.monotonic()
            try:
                fn(proxy, origin, n)
                done += 1
            except (OSError, Failure, ValueError) as e:
                bad += 1
                if len(examples) < 5:
                    examples.append("%s: %s" % (type(e).__name__, e))
            n += 1
            pause = period - (time.monotonic() - started)
            if pause > 0:
                time.sleep(min(pause, max(0.0, deadline - time.monotonic())))
        with lock:
            results[name] = {"done": done, "unexpected": bad, "examples": examples}

    threads = [threading.Thread(target=run, args=(name, fn, rate), daemon=True)
               for name, (fn, rate) in KINDS.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 2 * TIMEOUT + 5)
    print(json.dumps(results))


def main(argv):
    if len(argv) == 5 and argv[1] == "keepalive":
        keepalive(int(argv[2]), int(argv[3]), int(argv[4]))
    elif len(argv) == 5 and argv[1] == "soak":
        soak(int(argv[2]), int(argv[3]), float(argv[4]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
