"""A scripted ICAP/1.0 server for the end-to-end tests: the answers a real scanner cannot be
made to give on demand (late "100 Continue", final answers to a preview, block pages, broken
answers, dropped connections).

Every message received is parsed (head, encapsulated heads, preview, "ieof", the rest after a
"100 Continue") and recorded with its raw bytes and the number of its connection. OPTIONS
requests are answered by `options` (a Preview size, or None for none); REQMOD and RESPMOD by
`handler(request, channel)`, which sends what the test wants through the channel and may ask
for the rest of the body. The server runs in threads of the test process; stop() ends them
all, waiting handlers included."""
import socket
import threading
import time

from tcpserver import TcpServer

LIMIT = 1 << 24  # bytes of one message the server takes


class Closed(Exception):
    pass


class Request:
    def __init__(self, connection, index_on_connection):
        self.connection = connection        # connection number, from 1
        self.index = index_on_connection    # message number on that connection, from 1
        self.method = self.url = ""
        self.head = b""                     # the ICAP head, empty line included
        self.headers = []                   # (name, value) in order
        self.encapsulated = {}              # entity -> offset
        self.req_hdr = self.res_hdr = b""
        self.preview = b""                  # body bytes before the first zero chunk
        self.ieof = False
        self.rest = None                    # body bytes after "100 Continue", once read
        self.early = b""                    # bytes that came before the server asked for them
        self.raw = b""                      # every byte of the message, rest included

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def body(self):
        return self.preview + (self.rest or b"")


class Channel:
    """What a handler answers through."""

    def __init__(self, server, sock, reader, request):
        self.server, self.sock, self.reader, self.request = server, sock, reader, request
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def quiet_bytes(self, seconds):
        """What arrives within `seconds` without being asked for (kept in request.early)."""
        got = self.reader.peek_for(seconds)
        self.request.early += got
        return got

    def read_rest(self):
        """The body after the preview, read once "100 Continue" has been sent."""
        rest = self.reader.chunks(self.request)
        self.request.rest = rest
        return rest

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wait(self, seconds):
        """Sleeps, ending early when the server stops; False then."""
        return not self.server.stopping.wait(seconds)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.taken = b""  # bytes consumed for the current message

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data
        if len(self.buf) > LIMIT:
            raise Closed()

    def until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        self.taken += out
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        self.taken += out
        return out

    def chunks(self, request):
        """One chunked body up to its zero chunk; sets request.ieof."""
        out = b""
        while True:
            line = self.until(b"\r\n")
            size_text, _, ext = line[:-2].partition(b";")
            size = int(size_text.strip(), 16)
            if size == 0:
                request.ieof = request.ieof or b"ieof" in ext
                self.until(b"\r\n")
                return out
            out += self.exactly(size)
            if self.exactly(2) != b"\r\n":
                raise Closed()

    def peek_for(self, seconds):
        """Bytes already buffered or arriving within `seconds`; they stay unread."""
        deadline = time.monotonic() + seconds
        self.sock.settimeout(0.05)
        try:
            while time.monotonic() < deadline:
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                self.buf += data
        finally:
            self.sock.settimeout(30)
        return self.buf


def chunked(body):
    return (b"%x\r\n%s\r\n" % (len(body), body) if body else b"") + b"0\r\n\r\n"


CONTINUE = b"ICAP/1.0 100 Continue\r\n\r\n"


def answer(status, lines=(), encapsulated=None, entities=b"", reason=None):
    """An ICAP answer: status line, `lines` ((name, value) pairs), Encapsulated when given,
    then the entity bytes as they are."""
    reasons = {100: "Continue", 200: "OK", 204: "No Content", 400: "Bad Request",
               500: "Server Error"}
    text = "ICAP/1.0 %d %s\r\n" % (status, reason or reasons.get(status, "Status"))
    for name, value in lines:
        text += "%s: %s\r\n" % (name, value)
    if encapsulated is not None:
        text += "Encapsulated: %s\r\n" % encapsulated
    return (text + "\r\n").encode("latin-1") + entities


def no_content(lines=(("ISTag", '"scripted-1"'),)):
    return answer(204, lines)


def modified(head, body=None, kind="res", lines=(("ISTag", '"scripted-1"'),)):
    """A 200 carrying one HTTP head (`kind` "res" or "req") and a body, or null-body for None."""
    if body is None:
        return answer(200, lines, "%s-hdr=0, null-body=%d" % (kind, len(head)), head)
    return answer(200, lines, "%s-hdr=0, %s-body=%d" % (kind, kind, len(head)),
                  head + chunked(body))


def http_response(status, body=b"", lines=(("Content-Type", "text/plain"),)):
    text = "HTTP/1.1 %d Scripted\r\n" % status
    for name, value in lines:
        text += "%s: %s\r\n" % (name, value)
    return (text + "Content-Length: %d\r\n\r\n" % len(body)).encode("latin-1")


def take_all(request, channel):
    """The whole body: asks for the rest when only a preview came."""
    if request.header("Preview") is not None and not request.ieof and \
            ("res-body" in request.encapsulated or "req-body" in request.encapsulated):
        channel.send(CONTINUE)
        channel.read_rest()
    return request.body


def unmodified(request, channel):
    take_all(request, channel)
    channel.send(no_content())


class IcapServer(TcpServer):
    def __init__(self, handler=unmodified, options=64, options_lines=(), close_options=False):
        self.handler = handler
        self.options = options
        self.options_lines = options_lines
        self.close_options = close_options
        self.requests = []      # every REQMOD and RESPMOD, in arrival order
        self.option_requests = []
        self.listen()

    def messages(self):
        with self._lock:
            return list(self.requests)

    def _serve(self, c, number):
        c.settimeout(30)
        reader = Reader(c)
        index = 0
        try:
            while not self.stopping.is_set():
                index += 1
                reader.taken = b""
                r = Request(number, index)
                r.head = reader.until(b"\r\n\r\n")
                lines = r.head.decode("latin-1").split("\r\n")
                first = lines[0].split(" ")
                r.method, r.url = first[0], first[1] if len(first) > 1 else ""
                for line in lines[1:]:
                    if line:
                        name, _, value = line.partition(":")
                        r.headers.append((name.strip(), value.strip()))
                if r.method == "OPTIONS":
                    r.raw = reader.taken
                    with self._lock:
                        self.option_requests.append(r)
                    c.sendall(self._options_answer())
                    if self.close_options:
                        return
                    continue
                for piece in (r.header("Encapsulated") or "").split(","):
                    name, _, offset = piece.strip().partition("=")
                    if name:
                        r.encapsulated[name] = int(offset)
                body_at = max(r.encapsulated.values()) if r.encapsulated else 0
                heads = reader.exactly(body_at)
                if "req-hdr" in r.encapsulated:
                    end = r.encapsulated.get("res-hdr", body_at)
                    r.req_hdr = heads[r.encapsulated["req-hdr"]:end]
                if "res-hdr" in r.encapsulated:
                    r.res_hdr = heads[r.encapsulated["res-hdr"]:body_at]
                if "req-body" in r.encapsulated or "res-body" in r.encapsulated:
                    r.preview = reader.chunks(r)
                with self._lock:
                    self.requests.append(r)
                ch = Channel(self, c, reader, r)
                self.handler(r, ch)
                r.raw = reader.taken
                if ch.closed:
                    return
        except (Closed, OSError, ValueError):
            return
        finally:
            self._forget(c)
            c.close()

    def _options_answer(self):
        lines = [("Methods", "REQMOD, RESPMOD"), ("ISTag", '"scripted-1"')]
        if self.options is not None:
            lines.append(("Preview", str(self.options)))
        lines += list(self.options_lines)
        if self.close_options:
            lines.append(("Connection", "close"))
        return answer(200, lines, "null-body=0")
