"""The web interface: recognition, permission, login sessions, forms, escaping, /metrics and
the template files."""
import re
import socket
import time

import pytest

from conftest import (LOOPBACK_RANGE, access_element, read, read_to_close, records,
                      responses, url_filter_element, wait_until)

USER, PASSWORD = "admin", "s3cret-Pw"
ID = re.compile(r"^login=([0-9a-f]{64}); Path=/; Max-Age=3600; HttpOnly; SameSite=Strict$")
TOKEN = re.compile(r'name="token" value="([0-9a-f]+)"')
REFERER = "http://quillmoss.cfg/"


def start(daemon, **rule):
    rule.setdefault("addresses", LOOPBACK_RANGE)
    daemon.write_config(access=access_element(allow=[rule]))
    return daemon.start()


def ask(daemon, method="GET", path="/", host=None, headers=(), body=b"", proxy_form=True):
    """One request on its own connection; (status line, headers, body)."""
    target = f"http://{host or 'quillmoss.cfg'}{path}" if proxy_form else path
    lines = [f"{method} {target} HTTP/1.1"]
    if not proxy_form and host:
        lines.append(f"Host: {host}")
    lines += list(headers)
    if method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    lines.append("Connection: close")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    # The sending side stays open: a proxy takes a half-closed client for one that left.
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(raw)
        got = responses(read_to_close(s))
    assert len(got) == 1
    return got[0]


def login(daemon, user=USER, password=PASSWORD, referer=REFERER):
    headers = [f"Referer: {referer}"] if referer else []
    return ask(daemon, "POST", "/", headers=headers,
               body=f"username={user}&password={password}".encode())


def session(daemon):
    status, headers, _ = login(daemon)
    assert status.endswith("200 OK")
    m = ID.match(headers.get("set-cookie", ""))
    assert m, headers
    return m.group(1)


def logged_in(daemon, sid, path="/"):
    _, headers, body = ask(daemon, path=path, headers=[f"Cookie: login={sid}"])
    return b"Top Menu" in body and b"Web interface login" not in body


def token_of(daemon, sid):
    _, _, body = ask(daemon, path="/logout", headers=[f"Cookie: login={sid}", f"Referer: {REFERER}"])
    m = TOKEN.search(body.decode())
    assert m, body
    return m.group(1)


# ---- recognition ----------------------------------------------------------------------------

@pytest.mark.parametrize("path, host, proxy_form, status, location", [
    ("/", "QuillMoss.CFG", True, "200", None),
    ("/", "quillmoss.cfg", False, "200", None),          # origin form, Host names the interface
    ("/quillmoss.cfg/", "localhost", False, "200", None),  # the proxy's own host name
    ("/quillmoss.cfg", "localhost", False, "302", "quillmoss.cfg/"),
])
def test_recognised_forms(daemon, path, host, proxy_form, status, location):
    start(daemon)
    line, headers, body = ask(daemon, path=path, host=host, proxy_form=proxy_form)
    assert line.split()[1] == status, line
    assert headers.get("location") == location
    if status == "200":
        assert b"web interface for localhost</title>" in body
        assert b"Top Menu" in body


def test_path_on_another_host_goes_to_that_host(daemon, nginx):
    nginx.put("quillmoss.cfg/index.html", "the origin's own page")
    start(daemon)
    line, _, body = ask(daemon, path="/quillmoss.cfg/index.html",
                        host=f"127.0.0.1:{nginx.port}", proxy_form=False)
    assert line.endswith("200 OK") and body == b"the origin's own page"
    assert any("/quillmoss.cfg/index.html" in r for _, r, _ in nginx.access_lines())


def test_path_on_another_host_is_filtered_like_any_request(daemon, nginx):
    # The interface's path on another host exempts nothing: the URL filter still refuses it.
    nginx.put("quillmoss.cfg/index.html", "the origin's own page")
    daemon.write_config(access=access_element(allow=[dict(addresses=LOOPBACK_RANGE)]),
                        sections={"url-filtering": url_filter_element(
                            deny=[dict(host="^127\\.0\\.0\\.1$")])})
    daemon.start()
    line, _, body = ask(daemon, path="/quillmoss.cfg/index.html",
                        host=f"127.0.0.1:{nginx.port}", proxy_form=False)
    assert line.split()[1] == "403", line
    assert b"the origin's own page" not in body
    assert not nginx.access_lines()


# ---- permission and templates ----------------------------------------------------------------

def test_rule_without_interface_permission(daemon):
    start(daemon, access="proxy,transparent,hostheader")
    line, _, body = ask(daemon, path="/")
    assert line.split()[1] == "403" and b"Access denied" in body
    assert ask(daemon, path="/metrics")[0].split()[1] == "403"
    assert records(daemon.accesslog)[-2].split()[3] == "TCP_DENIED/403"
    # The user's own statistics need no permission, nor the images of refusal pages and the
    # proxy auto-configuration, whatever the case of the name.
    line, _, body = ask(daemon, path="/userstats")
    assert line.endswith("200 OK") and b"HTTP requests" in body and b"Top Menu" not in body
    line, headers, body = ask(daemon, path="/template/logo", host="QUILLMOSS.cfg")
    assert line.endswith("200 OK") and body.startswith(b"GIF8")
    line, _, _ = ask(daemon, path="/quillmoss.cfg/template/logo", host="localhost",
                     proxy_form=False)
    assert line.endswith("200 OK")
    for path in ("/proxy.pac", "/wpad.dat"):
        line, headers, body = ask(daemon, path=path)
        assert line.endswith("200 OK"), path
        assert headers["content-type"] == "application/x-ns-proxy-autoconfig"
        assert b"FindProxyForURL" in body and b"DIRECT" not in body


def test_health_check_needs_no_rule_and_leaves_no_record(daemon):
    """A load balancer's check every second: answered before the access rules (this client's
    address is in no rule) and without an access-log record; every other request of the
    client is still refused and recorded."""
    start(daemon, addresses="10.9.9.9")
    cases = [
        # method, path, host, proxy form, body expected
        ("GET", "/healthz", None, True, b"OK\n"),
        ("GET", "/healthz?probe=1", "QuillMoss.Cfg", True, b"OK\n"),
        ("GET", "/quillmoss.cfg/healthz", "localhost", False, b"OK\n"),
    ]
    for method, path, host, proxy_form, expected in cases:
        line, headers, body = ask(daemon, method, path, host=host, proxy_form=proxy_form)
        assert line.endswith("200 OK"), (method, path)
        assert (body, headers["content-length"]) == (expected, "3"), (method, path)
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(b"HEAD http://quillmoss.cfg/healthz HTTP/1.1\r\nConnection: close\r\n\r\n")
        raw = read_to_close(s)
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"\r\n\r\n"), raw
    assert ask(daemon, path="/")[0].split()[1] == "403"
    assert ask(daemon, "POST", "/healthz")[0].split()[1] == "403"
    assert wait_until(lambda: len(records(daemon.accesslog)) == 2)
    time.sleep(0.2)  # the log writer has nothing more to write
    assert all("healthz" not in r or "POST" in r for r in records(daemon.accesslog))
    assert len(records(daemon.accesslog)) == 2


@pytest.mark.parametrize("path, status, mime, starts", [
    ("/template/logo", "200", "image/gif", b"GIF8"),
    ("/template/interface.css", "200", None, b"<style"),
    ("/template", "404", "text/html", None),
    ("/template/", "404", "text/html", None),
    ("/template/no-such-page", "404", "text/html", None),
])
def test_template_files(daemon, path, status, mime, starts):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)  # no login for these
    line, headers, body = ask(daemon, path=path)
    assert line.split()[1] == status, line
    if mime:
        assert headers["content-type"] == mime
    if starts:
        assert body.startswith(starts)
    assert b"Web interface login" not in body


# ---- login -----------------------------------------------------------------------------------

def test_login(daemon):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    _, headers, body = ask(daemon, path="/")
    assert b"Web interface login" in body and b"Top Menu" not in body
    assert "set-cookie" not in headers

    for user, password, referer in [
            (USER, "wrong", REFERER), ("root", PASSWORD, REFERER), (USER, "", REFERER),
            (USER, PASSWORD, None),                             # no Referer: no arguments
            (USER, PASSWORD, "http://evil.example/quillmoss.cfg/")]:
        _, headers, body = login(daemon, user, password, referer)
        assert b"Web interface login" in body and b"Top Menu" not in body, (user, password)
        assert "set-cookie" not in headers
    assert daemon.wait_log("web interface login failed")
    # Credentials in a query log nobody in.
    _, headers, body = ask(daemon, path=f"/?username={USER}&password={PASSWORD}",
                           headers=[f"Referer: {REFERER}"])
    assert "set-cookie" not in headers and b"Web interface login" in body

    first, second = session(daemon), session(daemon)
    assert first != second
    for sid in (first, second):
        assert PASSWORD.encode().hex() not in sid
        assert logged_in(daemon, sid)
    _, headers, _ = ask(daemon, headers=[f"Cookie: other=1; login={first}"])
    assert ID.match(headers["set-cookie"]).group(1) == first, "renewed, not replaced"
    assert not logged_in(daemon, "0" * 64)
    assert not logged_in(daemon, first[:-1])

    # Passwords never reach a log.
    for path in (daemon.logfile, daemon.accesslog, daemon.extlog):
        assert PASSWORD not in read(path)


def test_sessions_end_with_the_process(daemon):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    sid = session(daemon)
    assert logged_in(daemon, sid)
    daemon.stop()
    daemon.start(wait_for=None)  # the first run's log already holds the ready line

    def listening():
        try:
            socket.create_connection(("127.0.0.1", daemon.port), timeout=1).close()
            return True
        except OSError:
            return False
    assert wait_until(listening)
    assert not logged_in(daemon, sid)


def test_no_password_needs_no_login(daemon):
    start(daemon, interfaceuser=USER)
    _, headers, body = ask(daemon, path="/")
    assert b"Top Menu" in body and b"Web interface login" not in body
    assert ID.match(headers["set-cookie"]), "a session still carries the form token"


# ---- forgery ---------------------------------------------------------------------------------

def test_logout_only_by_post_with_token(daemon):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    sid = session(daemon)
    token = token_of(daemon, sid)
    cookie = f"Cookie: login={sid}"
    attempts = [
        ("GET", f"/logout?token={token}", [cookie, f"Referer: {REFERER}"], b""),
        ("POST", "/logout", [cookie, f"Referer: {REFERER}"], b"x=1"),
        ("POST", "/logout", [cookie, f"Referer: {REFERER}"], b"token=" + b"0" * len(token)),
        ("POST", "/logout", [cookie, "Referer: http://evil.example/"], f"token={token}".encode()),
        ("POST", "/logout", [cookie], f"token={token}".encode()),
    ]
    for method, path, headers, body in attempts:
        ask(daemon, method, path, headers=headers, body=body)
        assert logged_in(daemon, sid), (method, path, headers, body)
    _, _, body = ask(daemon, "POST", "/logout", headers=[cookie, f"Referer: {REFERER}"],
                     body=f"token={token}".encode())
    assert b"Logged out." in body
    assert not logged_in(daemon, sid)


def test_page_prefix_of_a_query(daemon):
    start(daemon)
    # "/l" is a prefix of "/logout": with a valid Referer the query's path runs it.
    _, _, body = ask(daemon, path="/l?x=1", headers=[f"Referer: {REFERER}"])
    assert b'action="logout"' in body
    _, _, body = ask(daemon, path="/l?x=1")
    assert b"Top Menu" in body and b'action="logout"' not in body


# ---- escaping, bodies, keep-alive ------------------------------------------------------------

def test_injected_url_is_escaped(daemon):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    _, _, body = ask(daemon, path="/x'\"><script>alert(1)</script>",
                     headers=["User-Agent: <script>ua</script>"])
    assert b"Web interface login" in body
    assert b"<script>alert" not in body and b"<script>ua" not in body
    assert b"/x&#39;&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" in body


def test_body_over_the_limit(daemon):
    start(daemon)
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(b"POST http://quillmoss.cfg/ HTTP/1.1\r\nReferer: http://quillmoss.cfg/\r\n"
                  b"Content-Length: %d\r\n\r\n" % (2 << 20) + b"a=" + b"x" * 1000)
        got = responses(read_to_close(s))  # the proxy closes: the rest stays unread
    assert len(got) == 1 and got[0][0].split()[1] == "413"


def test_kept_alive_connection_stays_in_step(daemon):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    form = f"username={USER}&password={PASSWORD}".encode()
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(b"POST http://quillmoss.cfg/ HTTP/1.1\r\nReferer: http://quillmoss.cfg/\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(form) + form +
                  b"GET http://quillmoss.cfg/metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
        got = responses(read_to_close(s))
    assert [g[0].split()[1] for g in got] == ["200", "200"]
    assert "set-cookie" in got[0][1]
    assert got[1][1]["content-type"].startswith("text/plain")


# ---- /metrics --------------------------------------------------------------------------------

def test_metrics(daemon, nginx):
    parser = pytest.importorskip("prometheus_client.parser")
    url = nginx.put("hello.txt", "hello")
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    line, _, body = ask(daemon, path=url[len("http://127.0.0.1:%d" % nginx.port):],
                        host=f"127.0.0.1:{nginx.port}")
    assert line.endswith("200 OK") and body == b"hello"

    line, headers, body = ask(daemon, path="/metrics")  # no login for a scraper
    assert line.endswith("200 OK")
    assert headers["content-type"] == "text/plain; version=0.0.4"
    families = {f.name: f for f in parser.text_string_to_metric_families(body.decode())}
    assert {"quillmoss_requests", "quillmoss_network_bytes", "quillmoss_lookups",
            "quillmoss_interface_sessions"} <= set(families)
    requests = {s.labels["kind"]: s.value for s in families["quillmoss_requests"].samples
                if s.name.endswith("_total")}
    assert requests["http"] >= 1 and requests["ftp"] == 0
    assert families["quillmoss_requests"].type == "counter"
    sent = {s.labels["direction"]: s.value for s in families["quillmoss_network_bytes"].samples
            if s.name.endswith("_total")}
    assert sent["out"] > 0


def test_ldapcache_export_needs_the_login(daemon):
    start(daemon, interfaceuser=USER, interfacepassword=PASSWORD)
    _, headers, body = ask(daemon, path="/ldapcache")
    assert b"Web interface login" in body and headers.get("content-type") == "text/html"
    sid = session(daemon)
    line, headers, body = ask(daemon, path="/ldapcache", headers=[f"Cookie: login={sid}"])
    assert line.endswith("200 OK") and headers.get("content-type") == "text/xml"
    assert "last-modified" in headers and body == b""


# ---- /password -------------------------------------------------------------------------------

STORED = re.compile(r'id="bindpassword" readonly [^>]*value="(\{BF\}[./0-9a-zA-Z]+)"')


def test_password_page(daemon):
    """The form, the two refusals, a stored form; the password posted reaches no log, even
    with every log level on, and a query does not encrypt it."""
    daemon.write_config(access=access_element(allow=[dict(addresses=LOOPBACK_RANGE)]))
    daemon.start(["-d", str(0x1fffffff)])
    secret = "Pw7pageQx"
    _, _, body = ask(daemon, path="/")
    assert b'<a href="password">Encrypt Password</a>' in body
    _, _, body = ask(daemon, path="/password")
    page = body.decode()
    assert '<form method="post" action="password">' in page
    assert 'name="active" value="' in page
    assert 'name="scode"' in page and 'name="scode1"' in page and not STORED.search(page)

    def post(form):
        _, _, body = ask(daemon, "POST", "/password", headers=[f"Referer: {REFERER}"],
                         body=form.encode())
        return body.decode()
    for form, message in [
            (f"scode={secret}&scode1={secret}x", "do not match or, are empty"),
            ("scode=&scode1=", "do not match or, are empty"),
            ("scode=pass%20word&scode1=pass%20word", "Only alphanumeric characters may be used"),
            ("scode=a%3Cb%3E&scode1=a%3Cb%3E", "Only alphanumeric characters may be used")]:
        page = post(form)
        assert message in page and not STORED.search(page), form
        assert "a<b>" not in page
    page = post(f"active=chosen&scode={secret}&scode1={secret}")
    stored = STORED.search(page)
    assert stored, page
    # Stable, so that every proxy of an array shows the same text.
    assert STORED.search(post(f"scode={secret}&scode1={secret}")).group(1) == stored.group(1)
    assert secret not in page
    time.sleep(0.2)  # the log writer has nothing more to write
    for path in (daemon.logfile, daemon.accesslog, daemon.extlog):
        assert secret not in read(path), path
    # An address is logged (the request line at the debug level): a password sent in one
    # is refused rather than encrypted, so nobody gets used to sending it that way.
    _, _, body = ask(daemon, path="/password?scode=Other1&scode1=Other1",
                     headers=[f"Referer: {REFERER}"])
    assert b"not in the address" in body and not STORED.search(body.decode())
