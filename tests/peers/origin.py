"""A scripted HTTP/1.1 origin server for the end-to-end tests.

Each path is answered by an Answer: a whole body, a slow one (sent in pieces with pauses), one
cut short of its announced Content-Length, or a chunked one, optionally left unfinished. Every
request is recorded, so a test can tell whether the proxy asked the origin again. The server
runs in threads of the test process; stop() ends them all, slow answers included."""
import threading

from tcpserver import TcpServer

# What makes a response plainly storable and fresh for an hour.
CACHEABLE = (("Content-Type", "application/octet-stream"), ("Cache-Control", "max-age=3600"))


class Answer:
    """The response to one path: `body` is what is sent, `length` the Content-Length announced
    (the body's own by default), or `chunked` the framing, with the final chunk left out when
    not `finish`. The body goes out in `pieces` slices with `pause` seconds between them;
    `hold` keeps the last slice back until the server stops (a write left in progress for as
    long as a test needs). An answer that announces more than it sends closes the connection."""

    def __init__(self, body, length=None, chunked=False, finish=True, pieces=1, pause=0.0,
                 hold=False, headers=CACHEABLE):
        self.body = body
        self.chunked = chunked
        self.length = None if chunked else (len(body) if length is None else length)
        self.finish = finish
        self.pieces = max(1, pieces)
        self.pause = pause
        self.hold = hold
        self.holding = threading.Event()  # set once only the held slice is left
        self.close = not finish or (not chunked and self.length != len(body))
        lines = ["HTTP/1.1 200 OK"] + ["%s: %s" % h for h in headers]
        lines.append("Transfer-Encoding: chunked" if chunked
                     else "Content-Length: %d" % self.length)
        self.head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def slices(self):
        n = len(self.body)
        cuts = [n * i // self.pieces for i in range(self.pieces + 1)]
        return [self.body[a:b] for a, b in zip(cuts, cuts[1:])]


def whole(body, **kw):
    return Answer(body, **kw)


def slow(body, pieces=8, pause=0.2, **kw):
    return Answer(body, pieces=pieces, pause=pause, **kw)


def cut(body, announced):
    """Announces `announced` bytes, sends `body` (fewer) and closes."""
    assert announced > len(body)
    return Answer(body, length=announced)


def chunked(body, finish=True, pieces=4):
    """A chunked body; unfinished, the final chunk never comes and the connection closes."""
    return Answer(body, chunked=True, finish=finish, pieces=pieces)


class Origin(TcpServer):
    def __init__(self, answers=None):
        self.answers = dict(answers or {})
        self.requests = []  # request targets, in arrival order
        self._lock = threading.Lock()
        self.listen()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def asked(self, path):
        with self._lock:
            return self.requests.count(path)

    def __setitem__(self, path, answer):
        with self._lock:
            self.answers[path] = answer

    def _request(self, c, lines, buffered, number):
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        target = parts[1]
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                n = int(value)
                while len(buffered) < n:
                    data = c.recv(65536)
                    if not data:
                        return None
                    buffered += data
                buffered = buffered[n:]
        with self._lock:
            self.requests.append(target)
            answer = self.answers.get(target)
        if answer is None:
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return buffered
        if not self._send(c, answer) or answer.close:
            return None
        return buffered

    def _send(self, c, answer):
        c.sendall(answer.head)
        slices = answer.slices()
        for i, piece in enumerate(slices):
            if i and self.stopping.wait(answer.pause):
                return False
            if answer.hold and i == len(slices) - 1:
                answer.holding.set()
                self.stopping.wait()
                return False
            if answer.chunked:
                if piece:
                    c.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                c.sendall(piece)
        if answer.chunked and answer.finish:
            c.sendall(b"0\r\n\r\n")
        return True

