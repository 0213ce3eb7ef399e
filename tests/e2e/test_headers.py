"""The header filter and the cookie filter end to end, against an origin that echoes the
request lines it received and answers with chosen lines: which lines a rule removes in each
direction (lines kept in slots included, framing lines never), inserted lines and the insert
rules refused at load, the log lines and what they hide, the cookie rules (direction, domain,
path, expiry ranges, default deny), the form a passing cookie is sent in, exact cookie line
names, the bypass bits, and cookie values kept out of every log."""
import re

import pytest

from conftest import (LOOPBACK_RANGE, Nginx, access_element, cookie_filter_element, free_port,
                      header_filter_element, read)
from test_access import A1, LOG_LEVELS, Client, Proxy, get, listening

# The origin. /echo reports the request lines it received, one "key=value" a line, and answers
# with X-Powered-By and Cookie-Consent lines plus a Set-Cookie line for each of the request's
# X-C1, X-C2 and X-C3 lines and a Set-Cookie2 line for X-C4 (nginx adds no line for an empty
# value). /fixed sends cookies whose values the request never carried. /ssi/ answers chunked.
ECHOED = (("host", "host"), ("ua", "user_agent"), ("ref", "referer"), ("x", "x_trace"),
          ("cookie", "cookie"), ("cookie2", "cookie2"), ("consent", "cookie_consent"),
          ("cc", "cache_control"), ("range", "range"), ("auth", "authorization"),
          ("ins", "x_inserted"), ("filt", "x_filtered_by"))
TOKEN_IN, TOKEN_IN2 = "InTok-6d1f0a", "InTok2-93be7c"
ORIGIN_LOCATIONS = """
        location /echo {
            add_header X-Powered-By php always;
            add_header Cookie-Consent granted always;
            add_header Set-Cookie $http_x_c1 always;
            add_header Set-Cookie $http_x_c2 always;
            add_header Set-Cookie $http_x_c3 always;
            add_header Set-Cookie2 $http_x_c4 always;
            return 200 "%s\\nlen=$content_length\\n";
        }
        location /fixed {
            add_header Set-Cookie "sess=%s; Path=/; Expires=Wed, 09-Jun-2021 10:18:14 GMT" always;
            add_header Set-Cookie2 "k=%s; Version=1" always;
            return 200 "cookie=$http_cookie\\ncookie2=$http_cookie2\\n";
        }
        location /ssi/ { ssi on; }
""" % ("\\n".join("%s=$http_%s" % kv for kv in ECHOED), TOKEN_IN, TOKEN_IN2)


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir, ORIGIN_LOCATIONS)
    n.put("ssi/page.html", "<!--# echo var=\"host\" -->" + "chunk " * 3000)
    n.start()
    yield n
    n.stop()


def start(daemon, headers=None, cookies=None, access=None):
    """Starts the daemon with every log level and the given header-filtering and
    cookies-filtering elements (the sample's when None)."""
    port = free_port()
    sections = {}
    if headers is not None:
        sections["header-filtering"] = headers
    if cookies is not None:
        sections["cookies-filtering"] = cookies
    kw = {"access": access} if access is not None else {}
    daemon.write_config(port=port, sections=sections, **kw)
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port))
    return Proxy(daemon, [port])


def echoed(response):
    """The request lines the origin reported, by key ("" for a line it did not get)."""
    assert response.status == 200, response
    return dict(line.split("=", 1) for line in response.body.decode("latin-1").splitlines()
                if "=" in line)


def ask_echo(proxy, origin, *lines, path="/echo"):
    r = proxy.ask(get("http://127.0.0.1:%d%s" % (origin.port, path), *lines))
    return r, echoed(r)


def log_lines(proxy, marker):
    return [l for l in proxy.log().splitlines() if marker in l]


# ---- header filter: which lines go ---------------------------------------------------------

# What the client sends: echo key, line name, value. User-Agent, Referer, Cache-Control,
# Range and Authorization are kept in slots of the parsed header, the others as lines.
SENT = (
    ("ua", "User-Agent", "UA-1"), ("ref", "Referer", "http://ref.example/"),
    ("x", "X-Trace", "trace-1"), ("cookie", "Cookie", "sid=s1"),
    ("consent", "Cookie-Consent", "granted"), ("cc", "Cache-Control", "no-cache"),
    ("range", "Range", "bytes=0-3"), ("auth", "Authorization", "Basic dXNlcjpwYXNz"),
)
SENT_LINES = ["%s: %s" % (name, value) for _, name, value in SENT]
ALL_SENT = {key for key, _, _ in SENT}
# Lines of the origin's answer a rule may remove (Content-Length and the proxy's own lines
# are not among them).
ANSWERED = {"Server", "Date", "Content-Type", "X-Powered-By", "Cookie-Consent"}
# Shown as "*" in the log.
HIDDEN = {"Cookie", "Authorization"}
EVERYTHING = dict(name="")

HEADER_CASES = [
    # name, section, request keys removed, response lines removed,
    # {echo key: value} added to the request, {line: value} added to the response
    ("no rules", {}, set(), set(), {}, {}),
    ("deny by name, lines kept in slots too",
     dict(deny=[dict(name="^(user-agent|referer|cache-control|range|authorization)$")]),
     {"ua", "ref", "cc", "range", "auth"}, set(), {}, {}),
    ("name pattern case-insensitive, searched anywhere", dict(deny=[dict(name="TRACE")]),
     {"x"}, set(), {}, {}),
    ("value pattern", dict(deny=[dict(value="^no-|^php$")]), {"cc"}, {"X-Powered-By"}, {}, {}),
    ("name and value both needed", dict(deny=[dict(name="^x-trace$", value="other"),
                                              dict(name="^referer$", value="ref")]),
     {"ref"}, set(), {}, {}),
    ("requests only", dict(deny=[dict(name="^x-", direction="request")]), {"x"}, set(), {}, {}),
    ("responses only", dict(deny=[dict(name="^x-", direction="response")]),
     set(), {"X-Powered-By"}, {}, {}),
    ("no direction", dict(deny=[dict(direction="")]), set(), set(), {}, {}),
    ("disabled rule", dict(deny=[dict(enabled=False)]), set(), set(), {}, {}),
    ("allow turns a deny around",
     dict(deny=[EVERYTHING], allow=[dict(name="^(user-agent|x-powered-by)$")]),
     ALL_SENT - {"ua"}, ANSWERED - {"X-Powered-By"}, {}, {}),
    ("default deny without rules", dict(defaultdeny=True), ALL_SENT, ANSWERED, {}, {}),
    ("default deny, an allow rule keeps", dict(defaultdeny=True, allow=[dict(name="^referer$")]),
     ALL_SENT - {"ref"}, ANSWERED, {}, {}),
    ("default deny, a deny rule removes an allowed line",
     dict(defaultdeny=True, allow=[EVERYTHING], deny=[dict(name="^cookie$|^date$")]),
     {"cookie"}, {"Date"}, {}, {}),
    ("framing lines are never removed",
     dict(deny=[dict(name="^(host|content-length|transfer-encoding)$")]),
     set(), set(), {}, {}),
    ("section off", dict(enabled=False, defaultdeny=True, deny=[EVERYTHING],
                         insert=[dict(name="X-Inserted", value="yes")]),
     set(), set(), {}, {}),
    # The harness's access rule gives every request the profile "local" and no groups.
    ("profiles", dict(deny=[dict(profiles="local", name="^user-agent$"),
                            dict(profiles="other", name="^referer$"),
                            dict(profiles="!local", name="^x-trace$")]),
     {"ua"}, set(), {}, {}),
    ("groups of a request without groups", dict(deny=[dict(groups="staff", name="^user-agent$"),
                                                      dict(groups="!staff", name="^referer$")]),
     set(), set(), {}, {}),
    ("insert by direction", dict(insert=[dict(name="X-Inserted", value="yes", direction="request"),
                                         dict(name="X-Filtered-By", value="qm",
                                              direction="response")]),
     set(), set(), {"ins": "yes"}, {"X-Filtered-By": "qm"}),
    ("inserts nothing: empty value, empty name, disabled, other profile",
     dict(insert=[dict(name="X-Inserted"), dict(value="yes"),
                  dict(name="X-Inserted", value="off", enabled=False),
                  dict(name="X-Filtered-By", value="qm", profiles="other")]),
     set(), set(), {}, {}),
    ("inserted lines are not judged by default deny",
     dict(defaultdeny=True, insert=[dict(name="X-Inserted", value="yes"),
                                    dict(name="X-Filtered-By", value="qm")]),
     ALL_SENT, ANSWERED, {"ins": "yes", "filt": "qm"}, {"X-Filtered-By": "qm",
                                                        "X-Inserted": "yes"}),
    ("a removed slot line replaced by an inserted one",
     dict(deny=[dict(name="^user-agent$")],
          insert=[dict(name="User-Agent", value="Proxy-UA", direction="request")]),
     {"ua"}, set(), {"ua": "Proxy-UA"}, {}),
]


@pytest.mark.parametrize("name,section,req_removed,resp_removed,req_added,resp_added",
                         HEADER_CASES, ids=[c[0] for c in HEADER_CASES])
def test_header_rules_shape_both_directions(daemon, origin, name, section, req_removed,
                                            resp_removed, req_added, resp_added):
    proxy = start(daemon, headers=header_filter_element(**section))
    r, seen = ask_echo(proxy, origin, *SENT_LINES)

    want = {key: "" if key in req_removed else value for key, _, value in SENT}
    want.update(ins="", filt="")
    want.update(req_added)
    assert {k: seen[k] for k in want} == want
    assert seen["host"] == "127.0.0.1:%d" % origin.port
    assert {n for n in ANSWERED if r.header(n) is None} == resp_removed, r.head
    assert {n: r.all(n) for n in resp_added} == {n: [v] for n, v in resp_added.items()}
    for n in ("X-Inserted", "X-Filtered-By"):
        assert n in resp_added or r.header(n) is None, r.head
    assert r.header("Content-Length") == str(len(r.body))

    # One log line per removal and insertion; framing lines never show up.
    removed_req = sorted(l.split("removed: from client: ", 1)[1]
                         for l in log_lines(proxy, "removed: from client: "))
    assert removed_req == sorted("%s: %s" % (n, "*" if n in HIDDEN else v)
                                 for k, n, v in SENT if k in req_removed)
    # The origin's own Connection line is hop-by-hop: whether a rule sees it is left open.
    removed_resp = sorted(l.split("removed: from server: ", 1)[1].split(":")[0]
                          for l in log_lines(proxy, "removed: from server: "))
    assert [n for n in removed_resp if n != "Connection"] == sorted(resp_removed)
    assert "removed: from server: Cookie-Consent: granted" in proxy.log() or \
        "Cookie-Consent" not in resp_removed
    added = sorted(l.split("added: ", 1)[1] for l in log_lines(proxy, "] header: added: "))
    assert len(added) == len(req_added) + len(resp_added), added


def test_log_lines_hide_credentials_and_cookies_only(daemon, origin):
    secret = "Basic c2VjcmV0OnRva2Vu"
    proxy = start(daemon, headers=header_filter_element(
        deny=[dict(name="^(authorization|cookie2?|x-trace)$", direction="request"),
              dict(name="^(set-cookie|cookie-consent)$", direction="response")],
        insert=[dict(name="Cookie", value="ins=1", direction="request"),
                dict(name="Proxy-Authorization", value=secret, direction="request"),
                dict(name="X-Note", value="plain", direction="response")]))
    r, seen = ask_echo(proxy, origin, "Authorization: " + secret, "Cookie: sid=s1",
                       "Cookie2: $Version=1", "X-Trace: trace-1", "X-C1: sess=1")
    assert seen["cookie"] == "ins=1" and seen["auth"] == "" and seen["x"] == ""
    assert r.all("Set-Cookie") == [] and r.header("X-Note") == "plain"
    for line in ("removed: from client: Authorization: *", "removed: from client: Cookie: *",
                 "removed: from client: Cookie2: *", "removed: from client: X-Trace: trace-1",
                 "removed: from server: Set-Cookie: *",
                 "removed: from server: Cookie-Consent: granted",
                 "added: to client: Cookie: *", "added: to client: Proxy-Authorization: *",
                 "added: to server: X-Note: plain"):
        assert line in proxy.log(), line


@pytest.mark.parametrize("name,value", [
    ("Host", "evil.example"), ("Content-Length", "0"), ("transfer-encoding", "chunked"),
    ("Connection", "close"),
])
def test_insert_rules_that_would_frame_or_route_are_refused(daemon, origin, name, value):
    proxy = start(daemon, headers=header_filter_element(insert=[
        dict(name=name, value=value), dict(name="X-Inserted", value="yes")]))
    assert ("header filter: insert rule for %s refused: it would frame or route the message"
            % name) in proxy.log()
    url = "http://127.0.0.1:%d/echo" % origin.port
    with Client(proxy.port) as c:
        for _ in range(2):  # both answers whole, in step, on one connection
            c.send(get(url))
            r = c.response()
            seen = echoed(r)
            assert seen["host"] == "127.0.0.1:%d" % origin.port
            assert seen["ins"] == "yes", "the other insert rule was lost"
            assert r.header("X-Inserted") == "yes"
            assert value not in [v.lower() for v in r.all(name)], r.head
    assert "added: to client: %s" % name not in proxy.log()


def read_chunked(client):
    """The body of a chunked response whose head was read by Client.response(tunnel=True)."""
    body = b""
    while True:
        while b"\r\n" not in client.buf:
            client._more("a chunk size")
        size_line, _, client.buf = client.buf.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        while len(client.buf) < size + 2:
            client._more("a whole chunk")
        body += client.buf[:size]
        client.buf = client.buf[size + 2:]
        if size == 0:
            return body


def test_framing_survives_a_filter_that_removes_every_line(daemon, origin):
    proxy = start(daemon, headers=header_filter_element(defaultdeny=True))
    base = "http://127.0.0.1:%d" % origin.port
    with Client(proxy.port) as c:
        c.send(b"POST %s/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 5\r\n"
               b"X-Trace: t\r\n\r\nhello" % (base.encode(), origin.port))
        seen = echoed(c.response())
        assert (seen["len"], seen["x"], seen["host"]) == ("5", "", "127.0.0.1:%d" % origin.port)
        c.send(get(base + "/ssi/page.html"))
        r = c.response(tunnel=True)  # the head only: the body is read by its framing
        assert r.status == 200
        if r.header("Content-Length") is None:
            assert r.header("Transfer-Encoding") == "chunked", r.head
            body = read_chunked(c)
        else:
            length = int(r.header("Content-Length"))
            while len(c.buf) < length:
                c._more("the whole body")
            body, c.buf = c.buf[:length], c.buf[length:]
        assert body.startswith(b"127.0.0.1") and body.endswith(b"chunk " * 3)
        c.send(get(base + "/echo"))
        assert echoed(c.response())["host"] == "127.0.0.1:%d" % origin.port
    assert not re.search(r"removed: from \w+: (Host|Content-Length|Transfer-Encoding):",
                         proxy.log())


# ---- cookie filter: the form a passing cookie is sent in -----------------------------------

def cookie_elements(value):
    """The "; "-separated elements of a cookie line, with the flags (elements without "=")
    apart, as their order is free."""
    elements = value.split("; ")
    return [e for e in elements if "=" in e], sorted(e for e in elements if "=" not in e)


SET_COOKIE_FORMS = [
    # sent by the origin, sent to the client (flags in any order)
    ("id=7; Path=/; Secure; HttpOnly", "id=7; path=/; Secure; HttpOnly"),
    ("a=1; Domain=Example.COM; Path=/x; Max-Age=60", "a=1; Max-Age=60; domain=Example.COM; path=/x"),
    ("s=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "s=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"),
    ("s=2; expires=Wed, 09-Jun-21 10:18:14 GMT", "s=2; expires=Wed, 09-Jun-2021 10:18:14 GMT"),
    ("s=3; EXPIRES=Wed, 09-Jun-2021 10:18:14 GMT", "s=3; expires=Wed, 09-Jun-2021 10:18:14 GMT"),
    ("lang=; Max-Age=0", "lang=; Max-Age=0"),
    ("t=1; SameSite=Lax; Secure; Partitioned", "t=1; SameSite=Lax; Secure; Partitioned"),
    ("e=1; expires=someday", "e=1; expires=someday"),
    ("x=1;y=2", "x=1; y=2"),
]
# Cookie lines of requests that pass go out as they came.
COOKIE_FORMS = ["$Version=1; sid=abc; $Path=/x", "a=1;b=2", "justtext", "lang="]


def test_cookies_that_pass_are_sent_in_their_normal_form(daemon, origin):
    proxy = start(daemon, cookies=cookie_filter_element())
    sent = {}
    for given, _ in SET_COOKIE_FORMS:
        r, _ = ask_echo(proxy, origin, "X-C1: " + given)
        sent[given] = [cookie_elements(v) for v in r.all("Set-Cookie")]
    assert sent == {given: [cookie_elements(want)] for given, want in SET_COOKIE_FORMS}
    arrived = {given: ask_echo(proxy, origin, "Cookie: " + given)[1]["cookie"]
               for given in COOKIE_FORMS}
    assert arrived == {given: given for given in COOKIE_FORMS}
    assert "blocked:" not in proxy.log()


def test_only_exact_cookie_line_names_are_judged(daemon, origin):
    proxy = start(daemon, cookies=cookie_filter_element(deny=[dict()]))
    r, seen = ask_echo(proxy, origin, "Cookie: sid=s1", "Cookie2: $Version=1",
                       "Cookie-Consent: granted", "X-C1: a=1", "X-C4: b=2; Version=1")
    assert (seen["cookie"], seen["cookie2"], seen["consent"]) == ("", "", "granted")
    assert (r.all("Set-Cookie"), r.all("Set-Cookie2"), r.all("Cookie-Consent")) == \
        ([], [], ["granted"])
    assert len(log_lines(proxy, "blocked: outgoing to 127.0.0.1")) == 2
    assert len(log_lines(proxy, "blocked: incoming from 127.0.0.1")) == 2


# ---- cookie filter: which rule decides -----------------------------------------------------

# The answer's cookies (a Wednesday in June 2021, a Saturday in January 2039, none) and the
# request's one.
SET_COOKIES = ("a=1; Domain=ads.example; Path=/track; Expires=Wed, 09-Jun-2021 10:18:14 GMT",
               "b=2; Domain=shop.example; Path=/; Expires=Sat, 01 Jan 2039 00:00:00 GMT",
               "c=3; Path=/")
ALL_COOKIES = {"a", "b", "c", "sid"}
IN, OUT = dict(direction="incoming"), dict(direction="outgoing")

COOKIE_CASES = [
    # name, section, cookies that pass
    ("filter off", dict(enabled=False, defaultdeny=True, deny=[{}]), ALL_COOKIES),
    ("no rules", {}, ALL_COOKIES),
    ("deny incoming", dict(deny=[IN]), {"sid"}),
    ("deny outgoing", dict(deny=[OUT]), {"a", "b", "c"}),
    ("deny both", dict(deny=[{}]), set()),
    ("disabled rule", dict(deny=[dict(enabled=False)]), ALL_COOKIES),
    ("default deny without rules", dict(defaultdeny=True), set()),
    ("default deny, allow incoming", dict(defaultdeny=True, allow=[IN]), {"a", "b", "c"}),
    ("default deny, a deny rule refuses an allowed cookie",
     dict(defaultdeny=True, allow=[{}], deny=[dict(IN, domain=r"^ads\.")]), {"b", "c", "sid"}),
    ("allow turns a deny around", dict(deny=[IN], allow=[dict(domain=r"^shop\.")]),
     {"b", "sid"}),
    ("domain pattern, case-insensitive", dict(deny=[dict(IN, domain="SHOP")]),
     {"a", "c", "sid"}),
    ("path pattern", dict(deny=[dict(IN, path="^/track")]), {"b", "c", "sid"}),
    ("a pattern meets no cookie without the attribute", dict(deny=[dict(IN, domain=".")]),
     {"c", "sid"}),
    ("patterns judge only Set-Cookie", dict(deny=[dict(domain="nowhere", path="nowhere")]),
     {"a", "b", "c"}),
    ("profiles", dict(deny=[dict(profiles="other"), dict(OUT, profiles="local")]),
     {"a", "b", "c"}),
    ("groups of a request without groups", dict(deny=[dict(groups="staff"),
                                                      dict(groups="!staff")]), ALL_COOKIES),
    # A cookie without an expiry date meets no rule with an active range.
    ("expiry years", dict(deny=[dict(IN, years=(2030, 2040))]), {"a", "c", "sid"}),
    ("expiry ranges judge only Set-Cookie", dict(deny=[dict(years=(2030, 2040))]), {"a", "c"}),
    ("expiry month, each part on its own", dict(deny=[dict(IN, months=(5, 5), timeall=True)]),
     {"b", "c", "sid"}),
    ("expiry weekday", dict(deny=[dict(IN, weekdays=(3, 3), timeall=True)]), {"b", "c", "sid"}),
    ("expiry hours", dict(deny=[dict(IN, hours=(9, 11), timeall=True)]), {"b", "c", "sid"}),
    ("expiry as one span, December 2020 to February 2022",
     dict(deny=[dict(IN, years=(2020, 2022), months=(11, 1))]), {"b", "c", "sid"}),
    ("the same ranges part by part",
     dict(deny=[dict(IN, years=(2020, 2022), months=(11, 1), timeall=True)]), ALL_COOKIES),
    ("default deny, allow by expiry", dict(defaultdeny=True,
                                           allow=[dict(IN, years=(2039, 2039))]), {"b"}),
]


@pytest.mark.parametrize("name,section,passed", COOKIE_CASES, ids=[c[0] for c in COOKIE_CASES])
def test_cookie_rules_decide(daemon, origin, name, section, passed):
    proxy = start(daemon, cookies=cookie_filter_element(**section))
    r, seen = ask_echo(proxy, origin, "Cookie: sid=s1",
                       *("X-C%d: %s" % (n + 1, c) for n, c in enumerate(SET_COOKIES)))
    got = {v.split("=", 1)[0] for v in r.all("Set-Cookie")}
    if seen["cookie"]:
        assert seen["cookie"] == "sid=s1"
        got.add("sid")
    assert got == passed
    incoming_refused = len({"a", "b", "c"} - passed)
    assert len(log_lines(proxy, "blocked: incoming from 127.0.0.1")) == incoming_refused
    assert len(log_lines(proxy, "blocked: outgoing to 127.0.0.1")) == int("sid" not in passed)


# ---- both filters: bypass bits and secrets -------------------------------------------------

BYPASS_CASES = [
    # bypass bits of the access rule, header rules in force, cookie rules in force
    ("", True, True),
    ("headerfilter", False, True),
    ("cookiefilter", True, False),
    ("headerfilter,cookiefilter", False, False),
]


@pytest.mark.parametrize("bypass,headers_apply,cookies_apply", BYPASS_CASES,
                         ids=[c[0] or "none" for c in BYPASS_CASES])
def test_a_bypass_bit_skips_its_own_filter_only(daemon, origin, bypass, headers_apply,
                                                cookies_apply):
    proxy = start(daemon,
                  access=access_element(allow=[dict(addresses=LOOPBACK_RANGE, bypass=bypass)]),
                  headers=header_filter_element(deny=[dict(name="^(user-agent|x-powered-by)$")],
                                                insert=[dict(name="X-Inserted", value="yes")]),
                  cookies=cookie_filter_element(deny=[dict()]))
    r, seen = ask_echo(proxy, origin, "User-Agent: UA-1", "Cookie: sid=s1", "X-C1: a=1")
    headers_seen = (seen["ua"], seen["ins"], r.header("X-Powered-By"), r.header("X-Inserted"))
    assert headers_seen == (("", "yes", None, "yes") if headers_apply
                            else ("UA-1", "", "php", None))
    assert (seen["cookie"], r.all("Set-Cookie")) == (("", []) if cookies_apply
                                                     else ("sid=s1", ["a=1"]))
    assert ("] header: removed: " in proxy.log()) == headers_apply
    assert ("blocked: " in proxy.log()) == cookies_apply


TOKEN_OUT, TOKEN_OUT2, TOKEN_INS = "OutTok-4c2e19", "OutTok2-7a05d3", "InsTok-b81e44"
SECRECY_CASES = [
    # name, header section, cookie section, the request's cookies arrive, the answer's do
    ("cookies refused incoming, passed outgoing", None, dict(deny=[IN]), True, False),
    ("cookies refused outgoing, passed incoming", None, dict(deny=[OUT]), False, True),
    ("cookies passed both ways", None, dict(deny=[dict(IN, years=(1990, 1991))]), True, True),
    ("header lines removed", dict(deny=[dict(name="cookie")]), None, False, False),
    ("header lines removed under default deny", dict(defaultdeny=True), None, False, False),
    ("a cookie line inserted", dict(insert=[dict(name="Cookie", value="ins=" + TOKEN_INS)]),
     None, True, True),
]


@pytest.mark.parametrize("name,headers,cookies,out_arrives,in_arrives", SECRECY_CASES,
                         ids=[c[0] for c in SECRECY_CASES])
def test_cookie_values_never_reach_a_log(daemon, origin, name, headers, cookies, out_arrives,
                                         in_arrives):
    proxy = start(daemon,
                  headers=header_filter_element(**headers) if headers is not None else None,
                  cookies=cookie_filter_element(**cookies) if cookies is not None else None)
    r, seen = ask_echo(proxy, origin, "Cookie: sid=" + TOKEN_OUT,
                       "Cookie2: $Version=1; k=" + TOKEN_OUT2, path="/fixed")
    # The values went through the filters, which saw them with every log level on.
    assert (TOKEN_OUT in seen["cookie"], TOKEN_OUT2 in seen["cookie2"]) == (out_arrives,) * 2
    assert (any(TOKEN_IN in v for v in r.all("Set-Cookie")),
            any(TOKEN_IN2 in v for v in r.all("Set-Cookie2"))) == (in_arrives,) * 2
    assert "] debug: " in proxy.log()
    texts = {p: read(p) for p in (daemon.logfile, daemon.accesslog, daemon.extlog,
                                  daemon.stdout, daemon.stderr)}
    leaks = sorted((token, path) for path, text in texts.items()
                   for token in (TOKEN_IN, TOKEN_IN2, TOKEN_OUT, TOKEN_OUT2, TOKEN_INS)
                   if token in text)
    assert leaks == [], "cookie values in the logs"
