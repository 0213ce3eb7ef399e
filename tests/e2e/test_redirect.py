"""The redirect section end to end, against an origin that echoes the request line it got and
answers chosen paths with redirections: rewrites in place (sub-matches, ports, origin-form
requests), 302 answers (URL commands, user-info, the access-log record, an unread body),
profile-scoped rules, the bypass command, Location rewrites of each redirection status, line
breaks a decoded address could carry, and long addresses."""
import socket

import pytest

from conftest import (Nginx, _fields, free_port, native_status, one_new_record, records,
                      wait_until)
from test_access import A1, LOG_LEVELS, Client, Proxy, get, listening

REDIRECT_CODES = (301, 302, 303, 307, 308)
ORIGIN_LOCATIONS = "\n".join(
    ['        location /echo { return 200 "$request|$http_host"; }'] +
    ['        location = /r%d { return %d "http://old.example/target?q=1"; }' % (c, c)
     for c in REDIRECT_CODES])

# The fields of a rule in schema order, with the values a test rule starts from.
REDIRECT_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""), ("pattern", ""),
    ("replace", ""), ("port", -1), ("sendredirect", False), ("urlcoding", ""),
    ("stage", "request"),
)


def redirect_element(rules, enabled=True):
    return "<redirect>%s%s</redirect>" % (
        _fields((("enabled", enabled),), {}),
        "".join("<redirect>%s</redirect>" % _fields(REDIRECT_FIELDS, r) for r in rules))


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir, ORIGIN_LOCATIONS).start()
    yield n
    n.stop()


def start(daemon, *rules):
    port = free_port()
    daemon.write_config(port=port, sections={"redirect": redirect_element(rules)})
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port))
    return Proxy(daemon, [port])


def echoed(response):
    """(request line, Host) as the origin got them."""
    assert response.status == 200, response
    line, _, host = response.body.decode("latin-1").partition("|")
    return line, host


def new_native_record(daemon, before):
    native, _ = one_new_record(daemon, before)
    return native.split(" ")


# ---- rewrite in place ------------------------------------------------------------------------

def test_rewrite_in_place_with_sub_matches_and_the_new_port(daemon, origin):
    to_origin = "http://127.0.0.1:%d/echo/$2?from=$1" % origin.port
    proxy = start(daemon, dict(pattern=r"^http://old\.example/(\w+)/(.*)", replace=to_origin))
    r = proxy.ask(get("http://old.example/a/b.html"))
    assert echoed(r) == ("GET /echo/b.html?from=a HTTP/1.1", "127.0.0.1:%d" % origin.port)
    native = new_native_record(daemon, 0)
    # The cache key, the access log and the route all see the new address.
    assert native[3].endswith("/200"), native
    assert native[6] == "http://127.0.0.1:%d/echo/b.html?from=a" % origin.port, native
    assert ("[IP:127.0.0.1] request for http://old.example/a/b.html to "
            "http://127.0.0.1/echo/b.html?from=a") in proxy.log()
    assert [req for _, req, _ in origin.access_lines()] == ["GET /echo/b.html?from=a HTTP/1.1"]


def test_rewrite_in_place_to_the_rules_port(daemon, origin):
    proxy = start(daemon, dict(pattern=r"^http://old\.example/(.*)",
                               replace="http://127.0.0.1/echo/$1", port=origin.port))
    r = proxy.ask(get("http://old.example/x?y=1"))
    assert echoed(r) == ("GET /echo/x?y=1 HTTP/1.1", "127.0.0.1:%d" % origin.port)


def test_origin_form_request_matched_once_its_host_is_known(daemon, origin):
    rule = dict(pattern=r"^http://old\.example/(.*)",
                replace="http://127.0.0.1:%d/echo/$1" % origin.port)
    proxy = start(daemon, rule)
    r = proxy.ask(b"GET /page?x HTTP/1.1\r\nHost: old.example\r\n\r\n")
    assert echoed(r) == ("GET /echo/page?x HTTP/1.1", "127.0.0.1:%d" % origin.port)


# ---- 302 answers ------------------------------------------------------------------------------

SENT_302 = [
    # what, requested URL, replacement, Location
    ("plain", "http://old.example/x?y", "http://new.example/$1", "http://new.example/x?y"),
    ("URL commands in front of the host", "http://xx--fresh.old.example/x",
     "http://new.example/$1", "http://xx--fresh.new.example/x"),
    ("URL commands after the user-info", "http://xx--fresh.old.example/x",
     "http://user:pw@new.example:8000/$1", "http://user:pw@xx--fresh.new.example:8000/x"),
    ("a path gets no commands", "http://xx--fresh.old.example/x", "/moved/$1", "/moved/x"),
]


@pytest.mark.parametrize("what,url,replace,location", SENT_302, ids=[c[0] for c in SENT_302])
def test_302_answer_and_its_record(daemon, origin, what, url, replace, location):
    proxy = start(daemon, dict(pattern=r"^http://old\.example/(.*)", replace=replace,
                               sendredirect=True))
    r = proxy.ask(get(url))
    assert r.status == 302 and r.head.startswith("HTTP/1.1 302 Found\r\n"), r.head
    assert r.all("Location") == [location]
    assert r.header("Content-Length") == "0"
    native = new_native_record(daemon, 0)
    assert native[3].endswith("/302"), native
    assert native[5] == "GET"
    assert "sent 302 redirect for request for http://old.example/x" in proxy.log()
    assert [l for l in proxy.log().splitlines() if "redirect: " in l and "pw@" in l] == []
    assert origin.access_lines() == []


def test_302_with_the_body_unread_closes_the_connection(daemon, origin):
    """A body beyond the upload buffer stays in the socket: after the 302 it must not be read
    as a request of its own."""
    proxy = start(daemon, dict(pattern=r"^http://old\.example/(.*)",
                               replace="http://new.example/$1", sendredirect=True))
    smuggled = get("http://127.0.0.1:%d/echo/smuggled" % origin.port)
    with Client(proxy.port) as c:
        c.send(b"POST http://old.example/up HTTP/1.1\r\nHost: old.example\r\n"
               b"Content-Length: 4000000\r\n\r\n" + smuggled)
        r = c.response()
        assert r.status == 302 and r.header("Location") == "http://new.example/up"
        assert r.header("Proxy-Connection") == "close"
        c.sock.settimeout(10)
        try:
            rest = c.sock.recv(65536)
        except ConnectionResetError:
            rest = b""
        assert rest == b""
    native = new_native_record(daemon, 0)
    assert native[3].endswith("/302"), native
    assert not any("smuggled" in req for _, req, _ in origin.access_lines())


def test_profile_scoped_rules_and_the_bypass_command(daemon, origin):
    # The harness's access rule gives every request the profile "local".
    base = dict(pattern=r"^http://127\.0\.0\.1/echo/(.*)", sendredirect=True)
    proxy = start(daemon,
                  dict(base, profiles="other", replace="http://first.example/$1"),
                  dict(base, profiles="!local", replace="http://second.example/$1"),
                  dict(base, profiles="local", replace="http://third.example/$1"))
    r = proxy.ask(get("http://127.0.0.1:%d/echo/p" % origin.port))
    assert r.status == 302 and r.header("Location") == "http://third.example/p"
    r = proxy.ask(get("http://xx--bypass[r].127.0.0.1:%d/echo/p" % origin.port))
    assert echoed(r)[0] == "GET /echo/p HTTP/1.1"


# ---- the response stage ---------------------------------------------------------------------

@pytest.mark.parametrize("code", REDIRECT_CODES)
def test_location_of_a_server_redirection(daemon, origin, code):
    proxy = start(daemon, dict(pattern=r"^http://old\.example/(.*)",
                               replace="http://new.example/$1", stage="response"))
    r = proxy.ask(get("http://127.0.0.1:%d/r%d" % (origin.port, code)))
    assert r.status == code
    assert r.all("Location") == ["http://new.example/target?q=1"]
    assert ("[IP:127.0.0.1] %d redirect for http://old.example/target?q=1 to "
            "http://new.example/target?q=1" % code) in proxy.log()
    native = new_native_record(daemon, 0)
    assert native[3].endswith("/%d" % code), native


def test_stage_decides_where_a_rule_acts(daemon, origin):
    """A request-stage rule never touches a server's Location, a response-stage rule never a
    request."""
    proxy = start(daemon,
                  dict(pattern=r"^http://old\.example/(.*)", replace="http://new.example/$1",
                       stage="request", sendredirect=True),
                  dict(pattern=r"^http://127\.0\.0\.1/echo", replace="http://elsewhere.example/",
                       stage="response", sendredirect=True))
    r = proxy.ask(get("http://127.0.0.1:%d/r302" % origin.port))
    assert r.status == 302 and r.header("Location") == "http://old.example/target?q=1"
    r = proxy.ask(get("http://127.0.0.1:%d/echo/x" % origin.port))
    assert echoed(r)[0] == "GET /echo/x HTTP/1.1"


# ---- what a new address may carry ---------------------------------------------------------------

def test_decoded_line_breaks_never_split_a_line(daemon, origin):
    target = "/a%0d%0aSet-Cookie:%20x=1%0d%0a%0d%0aGET%20/echo/smuggled"
    encoded = "/a%0D%0ASet-Cookie:%20x=1%0D%0A%0D%0AGET%20/echo/smuggled"
    proxy = start(daemon,
                  dict(pattern=r"^http://old\.example/(.*)", replace="http://new.example/$1",
                       urlcoding="decodesubject", sendredirect=True),
                  dict(pattern=r"^http://in-place\.example/(.*)",
                       replace="http://127.0.0.1:%d/echo/$1" % origin.port,
                       urlcoding="decodesubject"))
    r = proxy.ask(get("http://old.example" + target))
    assert r.status == 302
    assert r.all("Location") == ["http://new.example" + encoded]
    assert r.all("Set-Cookie") == []
    r = proxy.ask(get("http://in-place.example" + target))
    assert echoed(r)[0] == "GET /echo" + encoded + " HTTP/1.1"
    assert len(origin.access_lines()) == 1


def test_encoding_option_keeps_the_query(daemon, origin):
    proxy = start(daemon, dict(pattern=r"^http://old\.example/(\S*)\ (\S*)$",
                               replace="http://127.0.0.1:%d/echo/$1 $2" % origin.port,
                               urlcoding="encode,decodesubject"))
    r = proxy.ask(get("http://old.example/a%20b?c=%41&d=<e>"))
    assert echoed(r)[0] == "GET /echo/a+b?c=A&d=%3Ce%3E HTTP/1.1"


def test_long_addresses(daemon, origin):
    """Nothing is cut at 1023 characters; beyond the longest request target the proxy takes,
    the rule is refused and the request goes on as it was."""
    proxy = start(daemon,
                  dict(pattern=r"^http://127\.0\.0\.1/echo/(p+)$",
                       replace="http://new.example/$1$1", sendredirect=True),
                  dict(pattern=r"^http://old\.example/(q+)$",
                       replace="http://127.0.0.1:%d/echo/$1" % origin.port))
    r = proxy.ask(get("http://127.0.0.1:%d/echo/%s" % (origin.port, "p" * 900)))
    assert r.status == 302 and r.header("Location") == "http://new.example/" + "p" * 1800
    r = proxy.ask(get("http://127.0.0.1:%d/echo/%s" % (origin.port, "p" * 1100)))
    assert echoed(r)[0] == "GET /echo/%s HTTP/1.1" % ("p" * 1100)
    assert "refused: new address of" in proxy.log()
    r = proxy.ask(get("http://old.example/" + "q" * 1500))
    assert echoed(r)[0] == "GET /echo/%s HTTP/1.1" % ("q" * 1500)
