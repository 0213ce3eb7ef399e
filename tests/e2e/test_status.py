"""The status and maintenance pages of the web interface: live connections, DNS cache,
headers, statistics, server pool, the log view with its clear and size actions, and the cache
search with its delete; actions only by POST with the session's token, shown values escaped."""
import re
import socket
from urllib.parse import urlencode

from conftest import LOOPBACK_RANGE, access_element, read_to_close, responses, wait_until

USER, PASSWORD = "admin", "s3cret-Pw"
ID = re.compile(r"login=([0-9a-f]{64});")
TOKEN = re.compile(r'name="token" value="([0-9a-f]+)"')
REFERER = "http://quillmoss.cfg/"


class Admin:
    """A logged-in session of the web interface."""

    def __init__(self, daemon):
        self.daemon = daemon
        _, headers, body = self.ask("POST", "/", body=f"username={USER}&password={PASSWORD}",
                                    cookie=False)
        m = ID.match(headers.get("set-cookie", ""))
        assert m, (headers, body[:300])
        self.sid = m.group(1)
        self.token = TOKEN.search(self.get("/log").decode()).group(1)

    def ask(self, method, path, body="", headers=(), cookie=True, referer=True):
        lines = [f"{method} http://quillmoss.cfg{path} HTTP/1.1"]
        if cookie:
            lines.append(f"Cookie: login={self.sid}")
        if referer:
            lines.append(f"Referer: {REFERER}")
        lines += list(headers)
        if method == "POST":
            lines.append(f"Content-Length: {len(body.encode())}")
        lines.append("Connection: close")
        raw = ("\r\n".join(lines) + "\r\n\r\n" + body).encode()
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10) as s:
            s.sendall(raw)
            got = responses(read_to_close(s))
        assert len(got) == 1 and got[0][0].endswith("200 OK"), got[0][0] if got else got
        return got[0]

    def get(self, path, headers=()):
        body = self.ask("GET", path, headers=headers)[2]
        assert b"Top Menu" in body and b"Web interface login" not in body
        return body

    def post(self, path, form, token=True):
        if token:
            form = dict(form, token=self.token)
        return self.ask("POST", path, body=urlencode(form))[2]


def start(daemon):
    daemon.write_config(access=access_element(allow=[dict(
        addresses=LOOPBACK_RANGE, interfaceuser=USER, interfacepassword=PASSWORD)]))
    daemon.start()
    return Admin(daemon)


def proxied(daemon, url, headers=(), keep=None):
    """A request through the proxy; the body. With `keep`, a list, the connection is left
    open (kept alive) and appended to it."""
    host = url.split("/")[2]
    lines = [f"GET {url} HTTP/1.1", f"Host: {host}"] + list(headers)
    if keep is None:
        lines.append("Connection: close")
    s = socket.create_connection(("127.0.0.1", daemon.port), timeout=10)
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    if keep is None:
        with s:
            got = responses(read_to_close(s))
        return got[0][2]
    keep.append(s)
    data = b""
    while True:
        data += s.recv(65536)
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            if len(rest) >= length:
                return rest[:length]


def rows(body, cls=("listeven", "listodd")):
    """The cells of every data row, as text lists."""
    out = []
    for m in re.finditer(r'<tr class="(\w+)">(.*?)</tr>', body.decode(errors="replace")):
        if m.group(1) in cls:
            out.append(re.findall(r"<td>(.*?)</td>", m.group(2)))
    return out


# ---- live state ------------------------------------------------------------------------------

def test_pages_show_a_proxied_request(daemon, nginx):
    url = nginx.put("live.txt", "live body")
    admin = start(daemon)
    kept = []
    try:
        # By name, so that the DNS cache holds it; kept alive, so the client pool holds it.
        named = url.replace("127.0.0.1", "localhost")
        assert proxied(daemon, named, keep=kept) == \
            b"live body"

        dns = rows(admin.get("/dnscache"))
        assert any(r[:2] == ["localhost", "127.0.0.1"] for r in dns), dns

        # Once its thread lets it go, the kept-alive client waits in the client pool and only
        # the page's own request is being served.
        def settled():
            body = admin.get("/connections")
            parked = b"Client pool size: 1<" in body
            return body if parked and b"Total Active Connections: 1<" in body else None
        body = wait_until(settled)
        assert body, admin.get("/connections")
        own = [r for r in rows(body) if len(r) == 6 and r[4].endswith("/connections")]
        assert len(own) == 1 and own[0][1] == "127.0.0.1" and own[0][3] == "GET", rows(body)
        assert own[0][4].startswith("http://quillmoss.cfg")

        pool = rows(admin.get("/pool"))
        assert ["http", "localhost", str(nginx.port), "(none)"] in [r[:4] for r in pool], pool
        assert all(r[5] == "common" for r in pool)

        stats = admin.get("/stats").decode()
        counter = re.search(r">HTTP requests</td><td>(\d+)</td>", stats)
        assert counter and int(counter.group(1)) >= 1, stats[-2000:]
        assert re.search(r">localhost</td><td>1 ", stats), "the hosts group counts it"
    finally:
        for s in kept:
            s.close()


def test_headers_page_lists_the_request_and_escapes_it(daemon):
    admin = start(daemon)
    body = admin.get("/headers", headers=["X-Probe: value-123",
                                          "User-Agent: <script>ua</script>"])
    text = body.decode()
    assert "<b>Unfiltered</b>" in text and "<b>Filtered</b>" in text
    assert ["X-Probe", "value-123"] in rows(body)
    assert "<script>ua" not in text
    assert ["User-Agent", "&lt;script&gt;ua&lt;/script&gt;"] in rows(body)
    classes = re.findall(r'<tr class="(listeven|listodd)">', text)
    assert classes and classes == ["listeven", "listodd"] * (len(classes) // 2) + \
        ["listeven"] * (len(classes) % 2), "row classes run on across both lists"


def test_injected_url_is_escaped_on_the_connections_page(daemon):
    admin = start(daemon)
    body = admin.get("/connections?'\"><script>alert(1)</script>").decode()
    assert "<script>alert" not in body
    assert "/connections?&#39;&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</td>" in body


# ---- the log ---------------------------------------------------------------------------------

def capacity(body):
    return re.search(rb'name="size" size="10" value="(\d+)"', body).group(1).decode()


def test_log_view_clear_and_size(daemon):
    admin = start(daemon)
    body = admin.get("/log")
    assert b"web interface login" in body, "the login's security line is shown"
    before = capacity(body)

    # Forgeries: a GET with the actions, a POST without or with a wrong token.
    for attempt in (lambda: admin.get("/log?clear=on&size=7"),
                    lambda: admin.post("/log", {"clear": "on", "size": "7"}, token=False),
                    lambda: admin.post("/log", {"clear": "on", "size": "7",
                                                "token": "0" * len(admin.token)},
                                       token=False)):
        body = attempt()
        assert b"nothing was changed" in body
        assert b"web interface login" in body and capacity(body) == before

    # A size that is no number is ignored; the view stays.
    body = admin.post("/log", {"size": "abc"})
    assert capacity(body) == before and b"web interface login" in body

    body = admin.post("/log", {"clear": "on", "size": "50"})
    assert capacity(body) == "50"
    assert b"web interface login" not in body

    # Lines logged since are shown again; size 0 keeps none.
    admin.ask("POST", "/", body="username=admin&password=wrong", cookie=False)
    assert daemon.wait_log("web interface login failed")
    assert b"web interface login failed" in admin.get("/log")
    body = admin.post("/log", {"size": "0"})
    assert capacity(body) == "0"
    admin.ask("POST", "/", body="username=admin&password=wrong", cookie=False)
    assert b"web interface login failed" not in admin.get("/log")


# ---- the cache -------------------------------------------------------------------------------

def listed(body):
    return [r for r in rows(body) if r and r[0].startswith("<a href")]


def test_cache_search_and_delete(daemon, nginx):
    urls = [nginx.put("pics/a.gif", "GIF89a one"), nginx.put("pics/b.gif", "GIF89a two"),
            nginx.put("page.html", "<p>page</p>")]
    admin = start(daemon)
    for u in urls:
        proxied(daemon, u)
    search = {"show": "yes", "pattern": r"\.gif$"}

    def cached():
        return listed(admin.post("/cache", search, token=False))
    assert wait_until(lambda: len(cached()) == 2), cached()

    body = admin.get("/cache")
    assert b"Cache information" in body and b"Memory cache" in body
    assert not listed(body), "no list before the form is submitted"

    body = admin.post("/cache", {"show": "yes"}, token=False)
    keys = [re.search(r">(.*)</a>", r[0]).group(1) for r in listed(body)]
    assert sorted(keys) == sorted(urls)
    port = nginx.port
    assert f'<a href="http://xx--cache.127.0.0.1:{port}/pics/a.gif">'.encode() in body
    assert b"listed 3 files" in body and b"another 0 files that were in use" in body

    # Forgeries change nothing.
    delete = dict(search, delete="on")
    admin.get("/cache?" + urlencode(delete))
    admin.post("/cache", delete, token=False)
    admin.post("/cache", dict(delete, token="0" * len(admin.token)), token=False)
    assert len(cached()) == 2

    body = admin.post("/cache", delete)
    assert not listed(body) and b"listed 0 files" in body
    assert cached() == []
    body = admin.post("/cache", {"show": "yes"}, token=False)
    assert [re.search(r">(.*)</a>", r[0]).group(1) for r in listed(body)] == [urls[2]]


def test_cache_form_echo_is_escaped(daemon):
    admin = start(daemon)
    body = admin.post("/cache", {"show": "yes", "pattern": '"><script>x</script>',
                                 "minsize": "lots"}, token=False).decode()
    assert "<script>x" not in body
    assert 'value="&quot;&gt;&lt;script&gt;x&lt;/script&gt;"' in body
    assert "it was left out" in body and 'name="minsize" size="10" value="0"' in body
