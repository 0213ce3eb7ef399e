"""An HTTP/1.1 origin that answers after a pause and keeps a record of every request: when it
arrived, whether it was conditional, and when its answer was finished. Each path has a
script of answers used in order, the last one repeating, so a test can make an origin fail
once and then recover. The server runs in threads of the test process; stop() ends them."""
import threading
import time

from tcpserver import TcpServer


class Answer:
    """One response: `status` with `headers` and `body`, sent `delay` seconds after the
    request arrived, the body in `pieces` slices `pause` seconds apart. With `not_modified`
    a conditional request (If-Modified-Since) gets 304 instead. `drop` closes the connection
    after the delay without answering."""

    def __init__(self, body=b"", status=200, headers=(), delay=0.3, pieces=1, pause=0.0,
                 not_modified=False, drop=False):
        self.body = body
        self.status = status
        self.headers = list(headers)
        self.delay = delay
        self.pieces = max(1, pieces)
        self.pause = pause
        self.not_modified = not_modified
        self.drop = drop

    def head(self, status):
        lines = ["HTTP/1.1 %d %s" % (status, "Not Modified" if status == 304 else "X")]
        lines += ["%s: %s" % h for h in self.headers]
        if status != 304:
            lines.append("Content-Length: %d" % len(self.body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Request:
    def __init__(self, path, conditional):
        self.path = path
        self.conditional = conditional
        self.arrived = time.monotonic()
        self.answered = None  # when the last byte of the answer went out


class SlowOrigin(TcpServer):
    def __init__(self):
        self._lock = threading.Lock()
        self.scripts = {}
        self.requests = []
        self.listen()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def script(self, path, *answers):
        with self._lock:
            self.scripts[path] = list(answers)

    def asked(self, path):
        """The requests for path so far, in arrival order."""
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def _answer(self, request):
        with self._lock:
            seen = sum(1 for r in self.requests if r.path == request.path)
            self.requests.append(request)
            script = self.scripts.get(request.path)
        if not script:
            return None
        return script[min(seen, len(script) - 1)]

    def _request(self, c, lines, buffered, number):
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        conditional = any(l.lower().startswith("if-modified-since:") for l in lines[1:])
        request = Request(parts[1], conditional)
        answer = self._answer(request)
        if answer is None:
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            request.answered = time.monotonic()
            return buffered
        if self.stopping.wait(answer.delay) or answer.drop:
            return None
        if conditional and answer.not_modified:
            c.sendall(answer.head(304))
        else:
            c.sendall(answer.head(answer.status))
            n = len(answer.body)
            cuts = [n * i // answer.pieces for i in range(answer.pieces + 1)]
            for i, (a, b) in enumerate(zip(cuts, cuts[1:])):
                if i and self.stopping.wait(answer.pause):
                    return None
                c.sendall(answer.body[a:b])
        request.answered = time.monotonic()
        return buffered
