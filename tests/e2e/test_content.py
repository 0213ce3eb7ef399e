"""Content rules end to end: the rewrite section (bodies, heads, request bodies) and the
weighted keyword filter, against nginx and a scripted origin, with the bodies framed every
way a server frames them (length, chunks, close, gzip). Nothing a content rule must see may
reach the client unseen: bodies beyond the download buffer, undecodable bodies and ranges
meet the rule's policy."""
import gzip
import http.client
import socket
import threading
import time

import pytest

from conftest import (_fields, cache_element, free_port, records, sample_text,
                      wait_until)

LOG_LEVELS = str(0x1fffffff)

# ---- the scripted origin --------------------------------------------------------------------


def page(words=b"", size=0):
    """An HTML page holding `words`, padded with neutral markup to `size` bytes."""
    head = b"<html><body><p>" + words + b"</p>"
    pad = b"<div class=x>filler text</div>\n"
    body = head + pad * max(0, (size - len(head)) // len(pad) + 1)
    return body[:size] + b"</body></html>" if size else body + b"</body></html>"


class Origin:
    """An HTTP/1.1 origin on a free loopback port, written on raw sockets so that each framing
    is exactly what the test asks for. Paths:
      /len/<name>    the body registered as <name> with a Content-Length
      /chunked/<name>  as chunks of 1000 bytes
      /close/<name>  without a length, ending with the connection
      /split/<name>  with a length, in two writes 200 ms apart, cut at the body's "|" (which
                     the other paths drop)
      /gzip/<name>   gzip-coded with a length; /badgzip/<name> announces gzip and is not
      /range/<name>  honours a Range header with a 206
      /echo          answers the request body it got
    Every request head is kept in `heads`."""

    def __init__(self):
        self.bodies = {}
        self.heads = []
        self.types = {}
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def put(self, name, body, content_type="text/html"):
        self.bodies[name] = body
        self.types[name] = content_type

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = c.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                text = head.decode("latin-1")
                self.heads.append(text)
                lines = text.split("\r\n")
                path = lines[0].split(" ")[1]
                fields = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    fields[name.strip().lower()] = value.strip()
                length = int(fields.get("content-length", "0"))
                while len(buf) < length:
                    buf += c.recv(65536)
                body, buf = buf[:length], buf[length:]
                if not self._answer(c, path, fields, body):
                    return
        except OSError:
            pass
        finally:
            c.close()

    def _answer(self, c, path, fields, body):
        if path == "/echo":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
            return True
        _, kind, name = path.split("/", 2)
        data = self.bodies[name.split("?")[0]]
        if kind != "split":
            data = data.replace(b"|", b"", 1)
        ctype = self.types[name].encode()
        head = (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Type: " + ctype
                + b"\r\n")
        if kind == "len":
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % len(data) + data)
        elif kind == "chunked":
            out = head + b"Transfer-Encoding: chunked\r\n\r\n"
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            c.sendall(out + b"0\r\n\r\n")
        elif kind == "close":
            c.sendall(head + b"Connection: close\r\n\r\n" + data)
            return False
        elif kind == "split":
            first, second = data.split(b"|", 1)
            c.sendall(head + b"Content-Length: %d\r\n\r\n" % (len(first) + len(second)) + first)
            time.sleep(0.2)
            c.sendall(second)
        elif kind in ("gzip", "badgzip"):
            coded = gzip.compress(data) if kind == "gzip" else b"\x1f\x8bnot gzip at all" + data
            c.sendall(head + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(coded)
                      + coded)
        elif kind == "range":
            wanted = fields.get("range", "")
            if wanted.startswith("bytes="):
                start, _, end = wanted[6:].partition("-")
                start, end = int(start), int(end) if end else len(data) - 1
                part = data[start:end + 1]
                c.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Type: " + ctype +
                          b"\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                          % (start, end, len(data), len(part)) + part)
            else:
                c.sendall(head + b"Content-Length: %d\r\n\r\n" % len(data) + data)
        return True

    def stop(self):
        self.stopped = True
        self.sock.close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


# ---- the proxy ------------------------------------------------------------------------------

REWRITE_FIELDS = (("enabled", True), ("comment", "test"), ("profiles", ""), ("mimetype", ""),
                  ("pattern", ""), ("replace", ""), ("applyto", "body"))
KEYWORD_FIELDS = (("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""),
                  ("mimetype", ""), ("keyword", ""), ("score", 10), ("failopen", False))
PROFILE_FIELDS = (
    ("enabled", True), ("comment", "test"), ("log", False), ("groups", ""), ("profiles", ""),
    ("protocol", ""), ("host", ""), ("file", ""), ("mimetype", ""), ("ports", ""),
    ("urlcommands", ""), ("proxyhost", ""), ("requestheader", ""), ("responseheader", ""),
    ("month", None), ("day", None), ("weekday", None), ("hour", None), ("minute", None),
    ("timeall", False), ("addprofiles", ""), ("removeprofiles", ""),
)


def rewrite_element(*rules, enabled=True):
    return "<rewrite><enabled>%s</enabled>%s</rewrite>" % (
        "true" if enabled else "false",
        "".join("<rewrite>%s</rewrite>" % _fields(REWRITE_FIELDS, r) for r in rules))


def keyword_element(*rules, threshold=100, enabled=True):
    return ("<keywords-filtering><enabled>%s</enabled><threshold>%d</threshold><template/>%s"
            "</keywords-filtering>") % (
        "true" if enabled else "false", threshold,
        "".join("<keyword>%s</keyword>" % _fields(KEYWORD_FIELDS, r) for r in rules))


def profile_xml(requestheader, add):
    """A profile rule giving requests whose head matches `requestheader` the profile `add`."""
    fields = []
    for name, default in PROFILE_FIELDS:
        value = {"requestheader": requestheader, "addprofiles": add}.get(name, default)
        if value is None:
            fields.append('<%s active="false">0,0</%s>' % (name, name))
        else:
            if isinstance(value, bool):
                value = "true" if value else "false"
            fields.append("<%s>%s</%s>" % (name, value, name))
    return "<profile>%s</profile>" % "".join(fields)


def start(daemon, rewrite=(), keywords=(), threshold=100, maxdbuffer=None, cache=False,
          profiles=()):
    port = free_port()
    sections = {"rewrite": rewrite_element(*rewrite),
                "keywords-filtering": keyword_element(*keywords, threshold=threshold),
                "cache": cache_element(enabled=cache)}
    text = sample_text(port, sections=sections)
    if maxdbuffer:
        assert "<maxdbuffer>2M</maxdbuffer>" in text
        text = text.replace("<maxdbuffer>2M</maxdbuffer>", "<maxdbuffer>%s</maxdbuffer>" % maxdbuffer)
    if profiles:
        # The profiles section is the last <profiles> element at the top level.
        at = text.rindex("<profiles>\n")
        end = text.index("</profiles>", at) + len("</profiles>")
        text = text[:at] + "<profiles>%s</profiles>" % "".join(profiles) + text[end:]
    daemon.port = port
    daemon.write_config(text=text)
    daemon.start(["-d", LOG_LEVELS], wait_for="network: listening on 127.0.0.1:%d" % port)
    return daemon


def fetch(daemon, url, method="GET", body=None, headers=None, timeout=30):
    """One request through the proxy on a new connection: (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=timeout)
    try:
        h = {"Host": url.split("/")[2]}
        h.update(headers or {})
        c.request(method, url, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        c.close()


def last_record(daemon, count):
    """The count-th extended access-log record (0: the latest one)."""
    assert wait_until(lambda: len(records(daemon.extlog)) >= max(count, 1))
    return records(daemon.extlog)[count - 1]


FRAMINGS = ("len", "chunked", "close", "split", "gzip")


def command_url(origin, command, path):
    """The address of path on the origin with a URL command."""
    return "http://xx--%s.127.0.0.1:%d%s" % (command, origin.port, path)


# ---- rewriting ------------------------------------------------------------------------------

def test_body_rewritten_whatever_the_framing(daemon, origin):
    origin.put("p", page(b"foo FOO F|oo bar"))
    origin.put("t", b"foo in plain text", content_type="text/plain")
    start(daemon, rewrite=[dict(pattern="f o o", replace="[$0@HTTP_HOST@]", mimetype="text/html")])
    host = "127.0.0.1"
    for kind in FRAMINGS:
        status, headers, body = fetch(daemon, origin.url("/%s/p" % kind),
                                      headers={"Accept-Encoding": "identity"})
        assert status == 200, kind
        # The word cut between two writes ("split") is whole in the buffer, and rewritten.
        assert body == page(b"[foo%s] [FOO%s] [Foo%s] bar" % ((host.encode(),) * 3)), kind
        assert "content-encoding" not in headers, kind
    assert daemon.wait_log("f o o matched 3 times in body")
    # The content-type scope: plain text is left alone.
    assert fetch(daemon, origin.url("/len/t"))[2] == b"foo in plain text"


def test_heads_and_request_bodies(daemon, origin):
    origin.put("p", b"x" * 50)
    start(daemon, rewrite=[
        dict(pattern=r"^X-Team:\s*red", replace="X-Team: blue", applyto="clientheader"),
        dict(pattern=r"^Content-Type:\s*text/html", replace="Content-Type: text/x-rewritten",
             applyto="serverheader"),
        # A head rule cannot change what delimits the message.
        dict(pattern=r"^Content-Length:\s*\d+", replace="Content-Length: 3",
             applyto="serverheader"),
        dict(pattern="secret", replace="XX", applyto="postbody"),
    ])
    status, headers, body = fetch(daemon, origin.url("/len/p"), headers={"X-Team": "red"})
    assert (status, body) == (200, b"x" * 50)
    assert headers["content-type"] == "text/x-rewritten"
    assert headers["content-length"] == "50"
    assert "X-Team: blue" in origin.heads[-1]
    status, _, body = fetch(daemon, origin.url("/echo"), "POST", b"my secret is secret")
    assert (status, body) == (200, b"my XX is XX")
    assert "Content-Length: 11" in origin.heads[-1]
    assert daemon.wait_log("modified: request headers:")
    assert daemon.wait_log("secret matched 2 times in post body")


# ---- keywords -------------------------------------------------------------------------------

def test_keyword_scores_and_refusal(daemon, origin):
    origin.put("both", page(b"casino casino casino po|ker"))
    origin.put("one", page(b"casino only"))
    origin.put("nul", page(b"harmless\0then poker and casino"))
    start(daemon, threshold=70, keywords=[dict(keyword="casino", score=30),
                                          dict(keyword=r"po\s*ker", score=40)])
    count = 0
    for kind in FRAMINGS:
        status, _, body = fetch(daemon, origin.url("/%s/both" % kind),
                                headers={"Accept-Encoding": "identity"})
        count += 1
        assert status == 200 and b"casino" not in body, kind
        assert b"is blocked" in body, kind
        record = last_record(daemon, count)
        assert " 403 " in record and '"keyword-filter 70"' in record, record
    assert daemon.wait_log("blocked: [IP: 127.0.0.1] score:70 threshold:70")
    # One word scores 30: below the threshold, the page passes whole.
    assert fetch(daemon, origin.url("/len/one"))[2] == page(b"casino only")
    # A NUL byte does not hide what follows it.
    assert b"is blocked" in fetch(daemon, origin.url("/len/nul"))[2]
    # The score page, whatever the score.
    status, _, body = fetch(daemon, command_url(origin, "score", "/len/one"))
    assert status == 200 and b"Keyword score for" in body and b">30<" in body.replace(b" ", b"")


def test_ranges_cannot_slip_past_the_keywords(daemon, origin):
    data = page(b"poker", size=4000)
    origin.put("r", data)
    start(daemon, threshold=40, keywords=[dict(keyword="poker", score=40)])
    status, _, body = fetch(daemon, origin.url("/range/r"), headers={"Range": "bytes=100-"})
    # The part without the word would pass; the whole object is asked for and refused.
    assert status == 200 and b"is blocked" in body
    assert "Range" not in origin.heads[-1]


# ---- what cannot be seen whole --------------------------------------------------------------

@pytest.mark.parametrize("failopen", [False, True])
def test_bodies_the_rules_cannot_see(daemon, origin, failopen):
    big = page(b"poker", size=300 * 1024)
    origin.put("big", big)
    origin.put("small", page(b"fine"))
    start(daemon, maxdbuffer="64K", keywords=[dict(keyword="poker", score=500, failopen=failopen)])
    for kind in ("len", "chunked", "close", "badgzip"):
        name = "small" if kind == "badgzip" else "big"
        status, _, body = fetch(daemon, origin.url("/%s/%s" % (kind, name)),
                                headers={"Accept-Encoding": "identity"})
        if failopen:
            # Passed as it came: the big page whole, the undecodable one as received.
            want = b"fine" if kind == "badgzip" else big
            assert status == 200 and want in body, kind
        else:
            assert status == 503 and b"poker" not in body and b"fine" not in body, kind
            assert '"keyword-filter the page could not be scanned"' in last_record(daemon, 0), kind
    if failopen:
        assert daemon.wait_log("passed unscanned (fail open)")
    else:
        assert daemon.wait_log("refused unscanned: [IP: 127.0.0.1] " + origin.url("/len/big"))
        assert daemon.wait_log("could not be decoded")
    # What fits is scanned as always.
    assert fetch(daemon, origin.url("/len/small"))[2] == page(b"fine")


def test_a_large_page_is_processed_while_others_are_served(daemon, origin):
    tags = b"".join(b"<b><i>w%d</i></b></span>" % i for i in range(40000))
    big = (b"<html><body>" + tags + b"</body></html>").ljust(4 * 1024 * 1024, b" ")
    origin.put("big", big)
    origin.put("small", b"small page")
    start(daemon, maxdbuffer="8M", rewrite=[dict(pattern="<i>", replace="<em>")],
          keywords=[dict(keyword="never-present-word", score=1)])
    results = {}

    def get_big():
        results["big"] = fetch(daemon, origin.url("/len/big"), timeout=60)

    t = threading.Thread(target=get_big)
    t.start()
    # Another client is served while the big page is rewritten and scanned.
    assert fetch(daemon, origin.url("/len/small"), timeout=10)[2] == b"small page"
    t.join(60)
    status, _, body = results["big"]
    assert status == 200 and body.count(b"<em>") == 40000 and b"<i>" not in body
    # The tree page of the same kind of document.
    origin.put("tree", b"<html><body><a href=\"x y\">link &amp; <b>bold</b></a> "
                       b"<script>\"<x>\"</script></body></html>")
    status, _, body = fetch(daemon, command_url(origin, "htmltree", "/len/tree"))
    assert status == 200 and b"HTML tree for" in body
    # One row per node, a level deeper for each child, text escaped.
    for depth, row in ((2, b'a href="x y" '), (3, b'"link &amp;amp; "'), (3, b"b "),
                       (4, b'"bold"'), (3, b'"&quot;"')):
        assert b'<td style="padding-left:%dpx">%s</td>' % (36 * depth, row) in body, row


# ---- the cache keeps the origin's version ---------------------------------------------------

def test_the_cache_serves_each_profile_its_own_version(daemon, origin):
    origin.put("c", page(b"colour"))
    start(daemon, cache=True, rewrite=[dict(pattern="colour", replace="color", profiles="us")],
          profiles=[profile_xml("X-Country: us", "us")])
    url = origin.url("/len/c")
    us = {"X-Country": "us"}
    for headers, expected in ((us, b"color"), ({}, b"colour"), (us, b"color"), ({}, b"colour")):
        status, got, body = fetch(daemon, url, headers=headers)
        assert (status, body) == (200, page(expected)), headers
    # One download: the later answers were hits, rewritten (or not) for each client.
    assert sum("/len/c" in h for h in origin.heads) == 1
