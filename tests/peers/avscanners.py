"""Stand-ins for the antivirus daemons Debian does not package: the F-Prot daemon (HTTP on a
port of 10200 to 10204, the body in a file named in the URL), the Kaspersky daemon (numbered
lines over a UNIX socket, the body in a file named in a SCAN command) and Sophie (over a UNIX
socket, the body in a named file; over TCP, the body itself after its name and size).

Each answers by what the body holds, so that one test can ask for every kind of answer:
    EICAR     a detection ("EICAR-Test-File" with the F-Prot and Kaspersky stand-ins,
              "EICAR-AV-Test" with Sophie's)
    SCANFAIL  the daemon's own error answer
    GARBAGE   an answer in no documented form
    HANGUP    the connection closed without an answer
    anything else: clean.
Every scan is recorded in `scans` as (path or name, mode of the file or None, body bytes).
They run in threads of the test process; stop() ends them all."""
import os
import socket
import threading

MARKERS = (b"EICAR", b"SCANFAIL", b"GARBAGE", b"HANGUP")


def kind_of(body):
    for marker in MARKERS:
        if marker in body:
            return marker.decode()
    return "CLEAN"


class Listener:
    """A listener on a UNIX socket (`path`) or a TCP address (`address`, a (host, port) pair;
    port 0 takes a free one), one thread per connection; subclasses define `serve(sock)`."""

    def __init__(self, path=None, address=None):
        self.path = path
        self.scans = []
        self.connections = 0
        self._lock = threading.Lock()
        self._socks = set()
        self._threads = []
        self.stopping = threading.Event()
        if path:
            if os.path.exists(path):
                os.unlink(path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
        else:
            self.sock = socket.socket()
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(address or ("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
        self.sock.listen(64)
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def record(self, name, mode, body):
        with self._lock:
            self.scans.append((name, mode, body))

    def _accept(self):
        while not self.stopping.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                if self.stopping.is_set():
                    c.close()
                    return
                self.connections += 1
                self._socks.add(c)
                t = threading.Thread(target=self._run, args=(c,), daemon=True)
                self._threads.append(t)
            t.start()

    def _run(self, c):
        try:
            c.settimeout(10)
            self.serve(c)
        except OSError:
            pass
        finally:
            with self._lock:
                self._socks.discard(c)
            c.close()

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._accepter.join(timeout=5)
        for t in list(self._threads):
            t.join(timeout=10)
        if self.path and os.path.exists(self.path):
            os.unlink(self.path)


def read_line(sock, limit=4096):
    out = b""
    while not out.endswith(b"\n"):
        data = sock.recv(1)
        if not data or len(out) > limit:
            return None
        out += data
    return out


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        data = sock.recv(min(65536, n - len(out)))
        if not data:
            return None
        out += data
    return out


def read_file(path):
    """(mode bits, bytes) of the file the proxy named, or (None, b"") when it is not there."""
    try:
        mode = os.stat(path).st_mode & 0o7777
        with open(path, "rb") as f:
            return mode, f.read()
    except OSError:
        return None, b""


class Kaspersky(Listener):
    """The Kaspersky daemon on the UNIX socket `path`."""

    def serve(self, c):
        line = read_line(c)
        if not line or not line.startswith(b"SCAN ") or not line.endswith(b"\r\n"):
            return
        path = line[:-2].split(b" ", 2)[2].decode()
        mode, body = read_file(path)
        self.record(path, mode, body)
        kind = kind_of(body)
        answers = {
            "EICAR": [b"201 ready", b"322 EICAR-Test-File " + path.encode(), b"230 infected"],
            "SCANFAIL": [b"201 ready", b"501 cannot scan"],
            "GARBAGE": [b"hello world"],
            "HANGUP": [b"201 ready"],
            "CLEAN": [b"201 ready", b"321 checking", b"220 clean"],
        }[kind]
        c.sendall(b"".join(a + b"\r\n" for a in answers))
        if kind == "HANGUP":
            return
        read_line(c)  # QUIT


class Sophie(Listener):
    """Sophie on the UNIX socket `path`, or over TCP on a free port when `path` is None."""

    ANSWERS = {"EICAR": b"1:EICAR-AV-Test\n", "SCANFAIL": b"-1:could not scan\n",
               "GARBAGE": b"what?\n", "CLEAN": b"0\n"}

    def serve(self, c):
        line = read_line(c)
        if not line:
            return
        if self.path:
            name = line[:-1].decode()
            mode, body = read_file(name)
        else:
            name, _, size = line[:-1].decode().rpartition("/")
            c.sendall(b"OK\n")
            body = read_exact(c, int(size))
            if body is None:
                return
            mode = None
        self.record(name, mode, body)
        kind = kind_of(body)
        if kind != "HANGUP":
            c.sendall(self.ANSWERS[kind])


FPROT_DTD = (b'<?xml version="1.0" encoding="ISO-8859-1"?>\n'
             b"<!DOCTYPE fprot-results [\n"
             b"<!ELEMENT fprot-results (header, filename, detected*, summary, error?)>\n"
             b"<!ATTLIST summary code CDATA #REQUIRED>\n"
             b"]>\n")


class FProt(Listener):
    """The F-Prot daemon on 127.0.0.1:`port` (one of 10200 to 10204); every request path
    is kept in `requests`."""

    def __init__(self, port):
        self.requests = []
        super().__init__(address=("127.0.0.1", port))

    def serve(self, c):
        head = b""
        while b"\r\n\r\n" not in head:
            data = c.recv(4096)
            if not data:
                return
            head += data
        target = head.split(b" ", 2)[1].decode()
        with self._lock:
            self.requests.append(target)
        path = target.split("?", 1)[0]
        mode, body = read_file(path)
        self.record(path, mode, body)
        kind = kind_of(body)
        if kind == "HANGUP":
            return
        inner = {
            "EICAR": b"<detected><file>%s</file><name>EICAR-Test-File</name></detected>"
                     b'<summary code="1">infected</summary>' % path.encode(),
            "SCANFAIL": b'<summary code="9">error</summary><error>cannot scan</error>',
            "CLEAN": b'<summary code="0">clean</summary>',
        }.get(kind)
        xml = (b"this is no XML" if inner is None else
               FPROT_DTD + b"<fprot-results><filename>%s</filename>%s</fprot-results>"
               % (path.encode(), inner))
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                  b"Connection: close\r\n\r\n" % len(xml) + xml)
