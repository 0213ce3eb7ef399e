"""The cache policy end to end: what is stored and what never is, when a stored copy is fresh,
when it is revalidated and how (the exact validator, a confirmed copy served, a changed one
replaced), the client's max-stale against the server's must-revalidate and no-cache, the
refresh rules, the "fresh" and "offline" URL commands, readers joining a download in progress
(and seeing it fail when the origin cuts it short), and the cache codes of the access log."""
import email.utils
import glob
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import Nginx, cache_element, free_port, native_status, records, wait_until
from test_access import A1, DISCONNECTED, LOG_LEVELS, Client, Response, get, listening

HOUR = 3600
DAY = 86400
# A Last-Modified far enough back for any heuristic to keep the copy fresh for a while.
OLD = time.time() - 10 * DAY


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


# ---- the daemon and its store --------------------------------------------------------------

class CacheProxy:
    """A started daemon with one disk store."""

    def __init__(self, daemon, port, store):
        self.daemon, self.port, self.store = daemon, port, store
        self.record = None  # the access-log record of the last fetch

    def fetch(self, url, *lines, head_only=False):
        """One request on a new connection: its response (only the head of a bodiless
        answer when `head_only`) and the cache code of its access-log record."""
        before = len(records(self.daemon.accesslog))
        ended = self.daemon.log().count(DISCONNECTED)
        with Client(self.port) as c:
            c.send(get(url, *lines))
            if head_only:
                while b"\r\n\r\n" not in c.buf:
                    c._more("a whole response head")
                r = Response(c.buf.partition(b"\r\n\r\n")[0].decode("latin-1"), b"")
            else:
                r = c.response()
        # The connection's end is logged after its request's record.
        assert wait_until(lambda: self.daemon.log().count(DISCONNECTED) > ended)
        assert wait_until(lambda: len(records(self.daemon.accesslog)) > before)
        self.record = records(self.daemon.accesslog)[before]
        return r, native_status(self.record).split("/")[0]

    def object_files(self):
        return [p for p in glob.glob(os.path.join(self.store, "*", "*")) if os.path.isfile(p)]

    def journal_keys(self):
        lines = records(os.path.join(self.store, "journal"))
        return {line.split("\t")[1] for line in lines if line.count("\t") >= 1}

    def _files_of(self, key):
        md5 = hashlib.md5(key.encode()).hexdigest()
        return [p for p in self.object_files() if os.path.basename(p) == md5]

    def stored(self, key):
        """key has its object file and a journal line."""
        return bool(self._files_of(key)) and key in self.journal_keys()

    def object_data(self, key):
        [path] = self._files_of(key)
        with open(path, "rb") as f:
            return f.read()

    def nothing_stored(self, key):
        return self.object_files() == [] and key not in self.journal_keys()


def start(daemon, refresh=None, **globals_):
    """Starts the daemon with every log level and a cache of one disk store in the test's
    folder, the refresh rule `refresh` (dict of rule fields) and the cache settings
    `globals_`."""
    port = free_port()
    store = os.path.join(daemon.workdir, "store")
    os.makedirs(store, exist_ok=True)
    cache = cache_element(stores=[dict(path=store)], refresh=[refresh or {}], **globals_)
    daemon.write_config(port=port, sections={"cache": cache})
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port))
    return CacheProxy(daemon, port, store)


def hit(r):
    return (r.header("X-Cache") or "").startswith("HIT from ")


def miss(r):
    return (r.header("X-Cache") or "").startswith("MISS from ")


# ---- a scripted origin ---------------------------------------------------------------------

class Request:
    def __init__(self, head, conn):
        lines = head.split("\r\n")
        self.method, self.path, _ = lines[0].split(" ", 2)
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.conn = conn

    def __repr__(self):
        return "<%s %s %s>" % (self.method, self.path, self.headers)


class Origin:
    """An origin server on a free loopback port, one thread a connection, keeping connections
    alive. `routes` maps a path to a function of the Request that returns (status, header
    lines, body), or None once it has written its answer itself (the connection is then
    closed). Every request is recorded."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(32)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.conns = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def asked(self, path):
        return [r for r in self.requests if r.path == path]

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.conns.append(c)
            t = threading.Thread(target=self._serve, args=(c,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, c):
        c.settimeout(15)
        buf = b""
        try:
            while not self.stopping:
                while b"\r\n\r\n" not in buf:
                    chunk = c.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                req = Request(head.decode("latin-1"), c)
                self.requests.append(req)
                answer = self.routes.get(req.path, lambda r: (404, [], b"none\n"))(req)
                if answer is None:
                    return
                status, lines, body = answer
                text = "HTTP/1.1 %d X\r\n" % status + "".join(l + "\r\n" for l in lines)
                if status != 304:
                    text += "Content-Length: %d\r\n" % len(body)
                c.sendall(text.encode() + b"\r\n" + (body if status != 304 else b""))
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.stopping = True
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=5)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


def validating(lines, body, last_modified=OLD):
    """A route answering 200 with `lines`, a Last-Modified and `body`, and 304 to any
    conditional request."""
    lm = "Last-Modified: " + http_date(last_modified)

    def answer(req):
        if "if-modified-since" in req.headers:
            return 304, list(lines), b""
        return 200, list(lines) + [lm, "Content-Type: text/plain"], body
    return answer


# ---- stored, then served from the cache ----------------------------------------------------

def test_a_miss_is_stored_and_the_next_request_is_a_hit(daemon, workdir):
    nginx = Nginx(workdir, "location /e/ { expires 1h; }")
    body = os.urandom(30000)
    url = nginx.put("e/obj", body)
    nginx.start()
    try:
        proxy = start(daemon)
        first, code1 = proxy.fetch(url)
        assert (first.status, first.body, code1) == (200, body, "TCP_MISS")
        assert miss(first), first.head
        assert proxy.stored(url)
        time.sleep(1.2)  # so that the Age of the copy is at least one second
        second, code2 = proxy.fetch(url)
        assert (second.status, second.body, code2) == (200, body, "TCP_HIT")
        assert hit(second), second.head
        # The record of a hit counts the body bytes served, as any other does.
        assert int(proxy.record.split()[4]) == len(body), proxy.record
        assert 1 <= int(second.header("Age")) < 60, second.head
        assert wait_until(nginx.access_lines)  # logged once answered
        assert [line[1] for line in nginx.access_lines()] == ["GET /e/obj HTTP/1.1"]
    finally:
        nginx.stop()


# ---- never stored --------------------------------------------------------------------------

# Every location makes its answers fresh for an hour: a stored copy would be served without
# asking nginx again.
NEVER_STORED_LOCATIONS = """
        location /plain/ { expires 1h; }
        location /private/ { add_header Cache-Control "private, max-age=3600"; }
        location /private2/ { expires 1h; add_header Cache-Control private; }
        location /nostore/ { add_header Cache-Control "no-store, max-age=3600"; }
        location /cookie/ { expires 1h; add_header Set-Cookie "id=42; Path=/"; }
        location /varyall/ { expires 1h; add_header Vary "*"; }
        location /varyua/ { expires 1h; add_header Vary "User-Agent"; }
        location /varyae/ { expires 1h; add_header Vary "Accept-Encoding"; }
"""

STORE_CASES = [
    # name, path, lines of the first request, its status, stored
    ("plain answer", "/plain/x", [], 200, True),
    ("Vary: Accept-Encoding", "/varyae/x", [], 200, True),
    ("Cache-Control private", "/private/x", [], 200, False),
    ("private on a second Cache-Control line", "/private2/x", [], 200, False),
    ("Cache-Control no-store", "/nostore/x", [], 200, False),
    ("Set-Cookie", "/cookie/x", [], 200, False),
    ("Vary: *", "/varyall/x", [], 200, False),
    ("Vary: User-Agent", "/varyua/x", ["User-Agent: probe/1"], 200, False),
    ("206 to a Range request", "/plain/x", ["Range: bytes=0-9"], 206, False),
    ("304 to a conditional request", "/plain/x", ["If-Modified-Since: %s" % http_date(OLD)],
     304, False),
    ("request Cache-Control no-store", "/plain/x", ["Cache-Control: no-store"], 200, False),
    ("request Authorization", "/plain/x", ["Authorization: Basic dTpw"], 200, False),
]


@pytest.mark.parametrize("name,path,lines,status,stored", STORE_CASES,
                         ids=[c[0] for c in STORE_CASES])
def test_what_is_stored(daemon, workdir, name, path, lines, status, stored):
    nginx = Nginx(workdir, NEVER_STORED_LOCATIONS)
    body = b"0123456789" * 500
    url = nginx.put(path[1:], body)
    os.utime(os.path.join(nginx.www, path[1:]), (OLD, OLD))
    nginx.start()
    try:
        proxy = start(daemon)
        first, _ = proxy.fetch(url, *lines, head_only=status == 304)
        assert first.status == status, first.head
        if stored:
            assert proxy.stored(url)
        else:
            assert proxy.nothing_stored(url), (proxy.object_files(), proxy.journal_keys())
        # A plain request afterwards: only a stored copy spares nginx a second request.
        second, code = proxy.fetch(url)
        assert (second.status, second.body) == (200, body)
        # nginx logs a request once it has answered it.
        def asked():
            return [line for line in nginx.access_lines() if line[1].split()[1] == path]
        if stored:
            assert hit(second) and code == "TCP_HIT", second.head
            assert wait_until(asked) and len(asked()) == 1, asked()
        else:
            assert miss(second) and code == "TCP_MISS", second.head
            assert wait_until(lambda: len(asked()) >= 2)
            assert [a[2] for a in asked()] == [status, 200], asked()
    finally:
        nginx.stop()


# ---- freshness, max-stale and revalidation -------------------------------------------------

FRESH = "Cache-Control: max-age=3600"
# Stand-ins for Expires lines relative to the time of the test.
PAST, FUTURE = "Expires: 100 s ago", "Expires: in an hour"

FRESHNESS_CASES = [
    # name, response lines, violations, lines of the later requests, their outcome: "hit",
    # "revalidated" (the origin answers 304) or "miss"
    ("max-age in the future", [FRESH], False, [], "hit"),
    ("Expires in the future", [FUTURE], False, [], "hit"),
    ("Expires 0", ["Expires: 0"], False, [], "revalidated"),
    ("Expires in the past", [PAST], False, [], "revalidated"),
    ("max-age beats a past Expires", [PAST, FRESH], False, [], "hit"),
    ("max-stale covers the time since expiry", [PAST], False,
     ["Cache-Control: max-stale=3600"], "hit"),
    ("max-stale shorter than the time since expiry", [PAST], False,
     ["Cache-Control: max-stale=60"], "revalidated"),
    ("must-revalidate beats max-stale", ["Cache-Control: max-age=3600, must-revalidate"], False,
     ["Cache-Control: max-stale=3600"], "revalidated"),
    ("no-cache with violations beats max-stale", ["Cache-Control: no-cache"], True,
     ["Cache-Control: max-stale=3600"], "revalidated"),
    ("no-cache without violations is a miss", ["Cache-Control: no-cache"], False, [], "miss"),
]


def timed(lines):
    stand_ins = {PAST: "Expires: " + http_date(time.time() - 100),
                 FUTURE: "Expires: " + http_date(time.time() + HOUR)}
    return [stand_ins.get(line, line) for line in lines]


@pytest.mark.parametrize("name,lines,violations,request_lines,outcome", FRESHNESS_CASES,
                         ids=[c[0] for c in FRESHNESS_CASES])
def test_freshness_decides_between_hit_revalidation_and_miss(daemon, origin, name, lines,
                                                             violations, request_lines, outcome):
    body = os.urandom(5000)
    origin.routes["/o"] = validating(timed(lines), body)
    proxy = start(daemon, violations=violations)
    url = origin.url("/o")
    first, code = proxy.fetch(url)
    assert (first.status, first.body, code) == (200, body, "TCP_MISS")
    assert proxy.stored(url)
    # Twice: a copy to revalidate is revalidated on every use, not once.
    for n in (2, 3):
        r, code = proxy.fetch(url, *request_lines)
        assert (r.status, r.body) == (200, body), r.head
        asked = origin.asked("/o")
        if outcome == "hit":
            assert (len(asked), code) == (1, "TCP_HIT"), asked
            assert hit(r), r.head
        elif outcome == "revalidated":
            assert (len(asked), code) == (n, "TCP_REFRESH_HIT"), asked
            assert asked[-1].headers.get("if-modified-since") == http_date(OLD), asked[-1]
            assert hit(r), r.head
        else:
            assert (len(asked), code) == (n, "TCP_MISS"), asked
            assert "if-modified-since" not in asked[-1].headers, asked[-1]
            assert miss(r), r.head


STORED_LM = "Sun, 02 Feb 2020 03:04:05 GMT"
# A valid date in an old form: only a validator copied as stored, not one rebuilt from the
# parsed time, is sent back in this form.
OLD_FORM_LM = "Sunday, 02-Feb-20 03:04:05 GMT"


def test_a_stale_copy_confirmed_by_the_origin_is_served_from_the_cache(daemon, origin):
    body = os.urandom(4000)

    def answer(req):
        if "if-modified-since" in req.headers:
            return 304, ["Expires: 0"], b""
        return 200, ["Expires: 0", "Last-Modified: " + OLD_FORM_LM], body
    origin.routes["/r"] = answer
    proxy = start(daemon)
    url = origin.url("/r")
    assert proxy.fetch(url)[1] == "TCP_MISS"
    r, code = proxy.fetch(url)
    assert (r.status, r.body, code) == (200, body, "TCP_REFRESH_HIT")
    assert int(r.header("Content-Length")) == len(body) and hit(r), r.head
    asked = origin.asked("/r")
    assert len(asked) == 2 and asked[1].headers.get("if-modified-since") == OLD_FORM_LM, asked
    assert proxy.stored(url) and proxy.object_data(url).endswith(body)


def test_a_changed_answer_replaces_the_stored_copy(daemon, origin):
    # Many rounds: each stale copy is revalidated and replaced by a new version, whose file
    # must survive the deletion of the old one's; the last version is fresh and served from
    # the cache.
    rounds = 20
    bodies = [os.urandom(3000 + 100 * k) for k in range(rounds)]
    dates = [STORED_LM] + [http_date(OLD + 60 * k) for k in range(1, rounds)]

    def answer(req):
        k = len(origin.asked("/r")) - 1
        expiry = FRESH if k == rounds - 1 else "Expires: 0"
        return 200, [expiry, "Last-Modified: " + dates[k]], bodies[k]
    origin.routes["/r"] = answer
    proxy = start(daemon)
    url = origin.url("/r")
    assert proxy.fetch(url)[0].body == bodies[0]
    for k in range(1, rounds):
        r, code = proxy.fetch(url)
        asked = origin.asked("/r")
        assert asked[k].headers.get("if-modified-since") == dates[k - 1], asked[k]
        assert (r.status, r.body, code) == (200, bodies[k], "TCP_REFRESH_MISS"), k
        assert proxy.stored(url), "round %d: %s %s" % (k, proxy.object_files(),
                                                       proxy.journal_keys())
        assert proxy.object_data(url).endswith(bodies[k])
    r, code = proxy.fetch(url)
    assert (r.body, code, len(origin.asked("/r"))) == (bodies[-1], "TCP_HIT", rounds)


# ---- refresh rules -------------------------------------------------------------------------

LM_OLD = "Last-Modified: " + http_date(OLD)

REFRESH_CASES = [
    # name, refresh rule, response lines, seconds between the requests, outcome
    ("Last-Modified heuristic keeps an old object fresh", dict(lmfactor=10), [LM_OLD], 2.5,
     "hit"),
    ("no heuristic freshness without lmfactor", dict(lmfactor=0), [LM_OLD], 2.5, "revalidated"),
    ("minage beyond the Last-Modified age", dict(lmfactor=10, minage=30 * DAY), [LM_OLD], 0,
     "revalidated"),
    ("copy within maxage", dict(maxage=DAY), [FRESH, LM_OLD], 2.5, "hit"),
    ("maxage caps the server's max-age", dict(maxage=1), [FRESH, LM_OLD], 2.5, "revalidated"),
    ("defaultage bounds an object without expiry", dict(lmfactor=10, defaultage=1), [LM_OLD],
     2.5, "revalidated"),
]


@pytest.mark.parametrize("name,rule,lines,wait,outcome", REFRESH_CASES,
                         ids=[c[0] for c in REFRESH_CASES])
def test_refresh_rules_shape_freshness(daemon, origin, name, rule, lines, wait, outcome):
    body = os.urandom(3000)

    def answer(req):
        if "if-modified-since" in req.headers:
            return 304, [], b""
        return 200, list(lines), body
    origin.routes["/f"] = answer
    proxy = start(daemon, refresh=rule)
    url = origin.url("/f")
    assert proxy.fetch(url)[1] == "TCP_MISS"
    time.sleep(wait)
    second, code = proxy.fetch(url)
    assert second.body == body
    asked = origin.asked("/f")
    if outcome == "hit":
        assert (code, len(asked)) == ("TCP_HIT", 1), asked
    else:
        assert (code, len(asked)) == ("TCP_REFRESH_HIT", 2), asked
        assert asked[1].headers.get("if-modified-since") == http_date(OLD), asked[1]


def test_a_refresh_rule_without_cache_stores_nothing(daemon, origin):
    origin.routes["/n"] = validating([FRESH], b"not kept\n")
    proxy = start(daemon, refresh=dict(cache=False))
    url = origin.url("/n")
    for _ in range(2):
        r, code = proxy.fetch(url)
        assert (r.body, code) == (b"not kept\n", "TCP_MISS")
    assert ["if-modified-since" in r.headers for r in origin.asked("/n")] == [False, False]
    assert proxy.nothing_stored(url), (proxy.object_files(), proxy.journal_keys())


# ---- URL commands --------------------------------------------------------------------------

def command_url(command, origin, path):
    return "http://xx--%s.127.0.0.1:%d%s" % (command, origin.port, path)


def test_the_fresh_command_skips_a_fresh_copy(daemon, origin):
    bodies = [b"first\n", b"second\n"]
    origin.routes["/c"] = lambda req: (200, [FRESH, LM_OLD],
                                       bodies[min(len(origin.asked("/c")), 2) - 1])
    proxy = start(daemon)
    assert proxy.fetch(origin.url("/c"))[0].body == b"first\n"
    r, code = proxy.fetch(command_url("fresh", origin, "/c"))
    assert (r.body, code) == (b"second\n", "TCP_MISS")
    assert miss(r), r.head
    # Fetched whole: nothing conditional about it.
    asked = origin.asked("/c")
    assert len(asked) == 2 and "if-modified-since" not in asked[1].headers, asked


def test_offline_serves_stored_copies_without_the_origin(daemon, origin):
    body = os.urandom(2000)
    # Stale at once: anything but offline would ask the origin again.
    origin.routes["/s"] = validating(["Expires: 0"], body)
    proxy = start(daemon)
    assert proxy.fetch(origin.url("/s"))[0].body == body
    r, code = proxy.fetch(command_url("offline", origin, "/s"))
    assert (r.status, r.body, code) == (200, body, "TCP_HIT"), r.head
    r, code = proxy.fetch(command_url("offline", origin, "/absent"))
    assert (r.status, r.template, code) == (404, "nocache", "TCP_MISS"), r.head
    assert b"/absent" in r.body
    assert [req.path for req in origin.requests] == ["/s"]
    # Nor does it need the origin at all.
    origin.close()
    r, code = proxy.fetch(command_url("offline", origin, "/s"))
    assert (r.status, r.body, code) == (200, body, "TCP_HIT"), r.head


# ---- readers joining a download in progress ------------------------------------------------

PIECE, PIECES = 16 * 1024, 12


class Reader(threading.Thread):
    """Reads one response from a new proxy connection: its head, its body as framed, whether
    the message ended as its framing says (a close-delimited body always does), and whether
    the proxy closed the connection before that."""

    def __init__(self, port, url):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.sock.sendall(get(url))
        self.head_seen = threading.Event()
        self.buf = b""
        self.received = 0  # bytes after the head
        self.response, self.body, self.complete, self.closed = None, b"", False, False
        self.error = None

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        self.buf += chunk
        if self.response:
            self.received += len(chunk)

    def run(self):
        try:
            while b"\r\n\r\n" not in self.buf:
                self._more()
            head, _, self.buf = self.buf.partition(b"\r\n\r\n")
            self.response = Response(head.decode("latin-1"), b"")
            self.received = len(self.buf)
            self.head_seen.set()
            if "chunked" in (self.response.header("Transfer-Encoding") or "").lower():
                self._chunked()
            elif self.response.header("Content-Length") is not None:
                n = int(self.response.header("Content-Length"))
                while len(self.buf) < n:
                    self._more()
                self.body, self.complete = self.buf[:n], True
            else:
                try:
                    while True:
                        self._more()
                except EOFError:
                    self.body, self.complete = self.buf, True
        except (EOFError, ConnectionResetError) as e:
            self.closed, self.error = True, repr(e)
            if not self.body:
                self.body = self.buf  # what came of a body with a length
        except (OSError, ValueError) as e:
            self.error = repr(e)
        finally:
            self.head_seen.set()
            self.sock.close()

    def _chunked(self):
        while True:
            while b"\r\n" not in self.buf:
                self._more()
            size, _, self.buf = self.buf.partition(b"\r\n")
            n = int(size.split(b";")[0], 16)
            while len(self.buf) < n + 2:
                self._more()
            if self.buf[n:n + 2] != b"\r\n":
                raise ValueError("bad chunk end")
            self.body += self.buf[:n]
            self.buf = self.buf[n + 2:]
            if n == 0:
                self.complete = True
                return


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


JOIN_CASES = [(framing, cut) for cut in (False, True) for framing in ("length", "chunked")]


@pytest.mark.parametrize("framing,cut", JOIN_CASES,
                         ids=["%s%s" % (f, ", cut short" if c else "") for f, c in JOIN_CASES])
def test_a_reader_joining_a_download_gets_what_the_writer_gets(daemon, origin, framing, cut):
    body = os.urandom(PIECE * PIECES)
    release = threading.Event()

    def slow(req):
        if len(origin.asked("/j")) > 1:
            return 200, [FRESH], body
        c = req.conn
        frame = chunk if framing == "chunked" else (lambda data: data)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Cache-Control: max-age=3600\r\nConnection: close\r\n"
                  + (b"Transfer-Encoding: chunked\r\n" if framing == "chunked"
                     else b"Content-Length: %d\r\n" % len(body))
                  + b"\r\n" + frame(body[:PIECE]))
        release.wait(15)
        for i in range(1, PIECES // 2 if cut else PIECES):
            time.sleep(0.05)
            c.sendall(frame(body[i * PIECE:(i + 1) * PIECE]))
        if not cut and framing == "chunked":
            c.sendall(b"0\r\n\r\n")
        return None
    origin.routes["/j"] = slow
    proxy = start(daemon)
    url = origin.url("/j")
    writer = Reader(proxy.port, url)
    writer.start()
    try:
        assert writer.head_seen.wait(15) and writer.response, writer.error
        assert miss(writer.response), writer.response.head
        assert wait_until(lambda: writer.received, 10), "no body reached the first client"
        joiner = Reader(proxy.port, url)
        joiner.start()
        # The second client is answered while the download is still going on.
        joined = joiner.head_seen.wait(10)
    finally:
        release.set()
    writer.join(30)
    joiner.join(30)
    assert not writer.is_alive() and not joiner.is_alive()
    assert joined and joiner.response, joiner.error
    assert joiner.response.status == 200 and hit(joiner.response), joiner.response.head
    assert len(origin.asked("/j")) == 1
    if not cut:
        for reader in (writer, joiner):
            assert reader.complete and reader.body == body, (reader.error, len(reader.body))
        return
    for reader in (writer, joiner):
        # Closed, not left waiting for bytes that never come.
        assert not reader.complete and reader.closed, (reader.response.head, len(reader.body),
                                                       reader.error)
        assert len(reader.body) < len(body)
    # The cut copy is not kept: the next request goes to the origin.
    r, code = proxy.fetch(url)
    assert (r.body, code, len(origin.asked("/j"))) == (body, "TCP_MISS", 2)
