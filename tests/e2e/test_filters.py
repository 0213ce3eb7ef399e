"""The URL filter and the MIME filter end to end: which rule decides (list order, default deny,
profiles, groups, host and path patterns, host addresses through a private hosts file), what a
refusal looks like (status, template, log lines, one record per log, nothing fetched), spellings
that must not evade a rule, a refused CONNECT, bypass bits, the "filter" and "mime" URL
commands, HEAD and 304 answers, and a refused body that must not reach the client."""
import email.utils
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import (LOOPBACK_RANGE, Nginx, access_element, free_port, mime_filter_element,
                      native_status, one_new_record, read, read_to_close, url_filter_element,
                      wait_until)
from test_access import A1, A2, LOG_LEVELS, Client, Proxy, Response, get, listening

A3 = "127.0.0.3"
PASS = "pass"
# Built-in templates, so that each refusal names the rule or setting that chose its page.
RULE_T, OTHER_T, SECTION_T = "blacklisted", "virus", "imgfilter"


def refused(template):
    return (403, template)


def verdict(r):
    """PASS for the origin's answer, else (status, template)."""
    return PASS if r.status == 200 and r.template is None else r.outcome()


# The origin's files; each body names its file so a misplaced body shows. The /v/, /V/, /t/
# and /n/ locations answer with the content types video/mp4, VIDEO/MP4, text/plain and none.
ORIGIN_LOCATIONS = """
        location /v/ { default_type video/mp4; }
        location /V/ { default_type VIDEO/MP4; }
        location /t/ { default_type text/plain; }
        location /n/ { default_type ""; }
"""
FILES = ("ok/x", "ads/x", "a/b", "v/x", "v/y", "V/x", "t/x", "n/x")


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir, ORIGIN_LOCATIONS)
    for name in FILES:
        n.put(name, name + "\n")
    n.start()
    yield n
    n.stop()


def start(daemon, url=None, mime=None, access=None, cportrange=None, prefix=()):
    """Starts the daemon with every log level, the filter sections `url` and `mime` (the
    sample's when None), and `access` (the harness's: all of loopback may do everything)."""
    port = free_port()
    sections = {}
    if url is not None:
        sections["url-filtering"] = url
    if mime is not None:
        sections["mime-filtering"] = mime
    kw = {"access": access} if access is not None else {}
    daemon.write_config(port=port, sections=sections, **kw)
    if cportrange is not None:
        text, n = re.subn(r"<cportrange>[^<]*</cportrange>",
                          "<cportrange>%s</cportrange>" % cportrange, read(daemon.configfile))
        assert n == 1
        daemon.write_config(text)
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port), prefix=prefix)
    return Proxy(daemon, [port])


def origin_url(origin, path):
    return "http://127.0.0.1:%d%s" % (origin.port, path)


def ask_all(proxy, origin, paths, source=A1):
    return {p: verdict(proxy.ask(get(origin_url(origin, p)), source=source)) for p in paths}


def head_only(client):
    """Reads one response head (of a HEAD or 304 answer, which has no body)."""
    while b"\r\n\r\n" not in client.buf:
        client._more("a whole response head")
    head, _, client.buf = client.buf.partition(b"\r\n\r\n")
    return Response(head.decode("latin-1"), b"")


# ---- URL filter: which rule decides ---------------------------------------------------------

URL_CASES = [
    # name, section settings, allow rules, deny rules, {path: verdict}
    ("deny by path", {}, [], [dict(file="^/ads/", template=RULE_T)],
     {"/ads/x": refused(RULE_T), "/ok/x": PASS, "/ok/x?/ads/": PASS}),
    ("path pattern case-insensitive, searched anywhere", {}, [],
     [dict(file="ADS/", template=RULE_T)], {"/ads/x": refused(RULE_T), "/ok/x": PASS}),
    ("path includes the query", {}, [], [dict(file=r"\?id=7$", template=RULE_T)],
     {"/ok/x?id=7": refused(RULE_T), "/ok/x?id=8": PASS}),
    ("host pattern", {}, [], [dict(host=r"^127\.0\.0\.1$", template=RULE_T)],
     {"/ok/x": refused(RULE_T)}),
    ("host pattern sees neither port nor path", {}, [], [dict(host=":|/|ads", template=RULE_T)],
     {"/ads/x": PASS, "/ok/x": PASS}),
    ("path pattern sees no host", {}, [], [dict(file="127", template=RULE_T)], {"/ok/x": PASS}),
    ("host and path both needed", {}, [],
     [dict(host=r"^127\.", file="^/ads/", template=RULE_T),
      dict(host=r"^10\.", file="^/ok/", template=OTHER_T)],
     {"/ads/x": refused(RULE_T), "/ok/x": PASS}),
    ("disabled rule", {}, [], [dict(enabled=False, template=RULE_T)], {"/ok/x": PASS}),
    ("first deny rule in list order", {}, [],
     [dict(file="^/ads/", template=RULE_T), dict(file="x", template=OTHER_T)],
     {"/ads/x": refused(RULE_T), "/ok/x": refused(OTHER_T)}),
    ("allow turns a deny around", {}, [dict(file="^/ok/", template=OTHER_T)],
     [dict(template=RULE_T)], {"/ok/x": PASS, "/ads/x": refused(RULE_T)}),
    ("rule template, else section template", dict(template=SECTION_T), [],
     [dict(file="^/ads/"), dict(file="^/ok/", template=RULE_T)],
     {"/ads/x": refused(SECTION_T), "/ok/x": refused(RULE_T)}),
    ("default deny without rules", dict(defaultdeny=True), [], [], {"/ok/x": refused("blocked")}),
    ("default deny with a section template", dict(defaultdeny=True, template=SECTION_T), [], [],
     {"/ok/x": refused(SECTION_T)}),
    ("default deny, an allow rule admits", dict(defaultdeny=True),
     [dict(file="^/ok/", template=OTHER_T)], [], {"/ok/x": PASS, "/ads/x": refused("blocked")}),
    ("default deny, the first deny rule refuses an admitted request",
     dict(defaultdeny=True, template=SECTION_T), [dict(template=OTHER_T)],
     [dict(file="^/ads/", template=RULE_T), dict(file="^/ads/x", template="maxrequests")],
     {"/ok/x": PASS, "/ads/x": refused(RULE_T)}),
    ("default deny, deciding deny rule without template",
     dict(defaultdeny=True, template=SECTION_T), [dict(template=OTHER_T)], [dict(file="^/ads/")],
     {"/ads/x": refused(SECTION_T)}),
    ("filter off", dict(enabled=False, defaultdeny=True), [], [dict(template=RULE_T)],
     {"/ok/x": PASS}),
    # The harness's access rule gives every request the profile "local" and no groups.
    ("profile lists", {}, [],
     [dict(profiles="local", file="^/ads/", template=RULE_T),
      dict(profiles="other", file="^/ok/", template=OTHER_T)],
     {"/ads/x": refused(RULE_T), "/ok/x": PASS}),
    ("negated profiles", {}, [],
     [dict(profiles="!local", file="^/ads/", template=RULE_T),
      dict(profiles="!other", file="^/ok/", template=OTHER_T)],
     {"/ads/x": PASS, "/ok/x": refused(OTHER_T)}),
    # A request without groups meets no rule that names groups, negated or not.
    ("groups of a request without groups", {}, [],
     [dict(groups="staff", file="^/ads/", template=RULE_T),
      dict(groups="!staff", file="^/ok/", template=OTHER_T)],
     {"/ads/x": PASS, "/ok/x": PASS}),
]


@pytest.mark.parametrize("name,settings,allow,deny,expected", URL_CASES,
                         ids=[c[0] for c in URL_CASES])
def test_url_rules_decide_in_order(daemon, origin, name, settings, allow, deny, expected):
    proxy = start(daemon, url=url_filter_element(allow=allow, deny=deny, **settings))
    assert ask_all(proxy, origin, expected) == expected
    # A refused request never reaches the origin.
    passed = sum(v == PASS for v in expected.values())
    wait_until(lambda: len(origin.access_lines()) >= passed, timeout=2)
    assert len(origin.access_lines()) == passed, origin.access_lines()


def test_a_refused_request_is_answered_logged_once_and_never_fetched(daemon, origin):
    proxy = start(daemon, url=url_filter_element(deny=[dict(file="^/ads/", template=RULE_T)]))
    r = proxy.ask(get(origin_url(origin, "/ads/x")))
    assert r.outcome() == refused(RULE_T)
    assert b"ads/x\n" not in r.body
    assert "[IP:127.0.0.1] blocked: 127.0.0.1/ads/x" in proxy.log()
    native, extended = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_DENIED/403"
    assert '"url-filter -"' in extended
    assert origin.access_lines() == []


PROFILE_CASES = [
    # the deny rule's profiles, {client address: refused}; 127.0.0.1 carries "staff",
    # 127.0.0.2 "guest" and 127.0.0.3 no profile (which meets no non-empty list).
    ("!staff", {A1: False, A2: True, A3: False}),
    ("staff", {A1: True, A2: False, A3: False}),
    ("", {A1: True, A2: True, A3: True}),
]


@pytest.mark.parametrize("profiles,expected", PROFILE_CASES, ids=[c[0] or "empty" for c in
                                                                   PROFILE_CASES])
def test_a_profile_scoped_rule_sees_each_clients_profiles(daemon, origin, profiles, expected):
    access = access_element(allow=[dict(addresses=A1, profiles="staff"),
                                   dict(addresses=A2, profiles="guest"),
                                   dict(addresses=A3, profiles="")])
    proxy = start(daemon, access=access,
                  url=url_filter_element(deny=[dict(profiles=profiles, template=RULE_T)]))
    seen = {a: verdict(proxy.ask(get(origin_url(origin, "/ok/x")), source=a)) for a in expected}
    assert seen == {a: refused(RULE_T) if r else PASS for a, r in expected.items()}


def test_spellings_of_a_host_or_path_do_not_evade_a_rule(daemon, origin):
    proxy = start(daemon, url=url_filter_element(deny=[
        dict(host=r"^ads\.example\.com$", template=RULE_T),
        dict(file="^/ads/", template=OTHER_T),
        dict(file="^/a/b", template=SECTION_T),
    ]))
    o = "127.0.0.1:%d" % origin.port
    expected = {
        "http://ADS.Example.COM/x": refused(RULE_T),
        "http://ads.example.com./x": refused(RULE_T),
        "http://%s/%%61ds/x" % o: refused(OTHER_T),
        "http://%s/%%41ds/x" % o: refused(OTHER_T),
        "http://%s/a/b" % o: refused(SECTION_T),
        # An encoded slash is not a slash: the path is one segment "a/b".
        "http://%s/a%%2Fb" % o: PASS,
        "http://%s/a%%2fb" % o: PASS,
    }
    assert {u: verdict(proxy.ask(get(u))) for u in expected} == expected


# ---- URL filter: host addresses -------------------------------------------------------------

HOSTS = """127.0.0.1 localhost
127.0.0.5 five.test
127.0.0.1 one.test
127.0.0.1 two.test
127.0.0.5 two.test
"""
# Nothing answers there: every name not in HOSTS fails to resolve at once.
RESOLV = "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n"
BIND_NAMES = 'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && '


@pytest.fixture
def private_names(workdir):
    """The command prefix that runs a program with its own /etc/hosts and resolv.conf."""
    hosts, resolv = os.path.join(workdir, "hosts"), os.path.join(workdir, "resolv.conf")
    with open(hosts, "w") as f:
        f.write(HOSTS)
    with open(resolv, "w") as f:
        f.write(RESOLV)
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", BIND_NAMES + "getent hosts five.test",
                            hosts, resolv], capture_output=True, text=True, timeout=20)
    if probe.returncode != 0 or "127.0.0.5" not in probe.stdout:
        pytest.skip("cannot give the daemon a private hosts file: " + probe.stderr.strip())
    return ["unshare", "-m", "sh", "-c", BIND_NAMES + 'shift; exec "$@"', hosts, resolv]


ADDRESS_CASES = [
    # name, section settings and rules, {host name: verdict}
    ("deny rule: any address in range refuses, so does no address",
     dict(deny=[dict(hostaddresses="127.0.0.5", template=RULE_T)]),
     {"five.test": refused(RULE_T), "one.test": PASS, "two.test": refused(RULE_T),
      "none.test": refused(RULE_T)}),
    ("allow rule: every address must be in range",
     dict(defaultdeny=True, allow=[dict(hostaddresses="127.0.0.1", template=OTHER_T)]),
     {"one.test": PASS, "two.test": refused("blocked"), "five.test": refused("blocked"),
      "none.test": refused("blocked")}),
]


@pytest.mark.parametrize("name,section,expected", ADDRESS_CASES, ids=[c[0] for c in ADDRESS_CASES])
def test_host_address_conditions_fail_closed(daemon, origin, private_names, name, section,
                                             expected):
    proxy = start(daemon, url=url_filter_element(**section), prefix=private_names)
    seen = {h: verdict(proxy.ask(get("http://%s:%d/ok/x" % (h, origin.port)))) for h in expected}
    assert seen == expected


# ---- URL filter: CONNECT, the web interface, the "filter" command ---------------------------

@pytest.mark.parametrize("target", ["ads.example.com:443", "127.0.0.1:{n}"],
                         ids=["named host", "reachable origin"])
def test_a_refused_connect_opens_no_tunnel(daemon, origin, target):
    target = target.format(n=origin.port)
    # The rule also refuses the follow-up below when it is read as a request of its own.
    rule = dict(host=r"ads|^127\.0\.0\.1$", template=RULE_T)
    proxy = start(daemon, url=url_filter_element(deny=[rule]), cportrange="1-65535")
    with Client(proxy.port) as c:
        c.send(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target.encode(), target.encode()))
        r = c.response(tunnel=True)
        assert r.outcome() == refused(RULE_T)
        # Through a tunnel to the origin this would draw its 200.
        try:
            c.send(b"GET /t/x HTTP/1.1\r\nHost: ads.example.com\r\n\r\n")
            c.sock.shutdown(socket.SHUT_WR)
            rest = c.buf + read_to_close(c.sock)
        except OSError:  # the proxy closed the connection: no tunnel either
            rest = c.buf
    assert not rest.startswith(b"HTTP/1.1 200") and b"t/x\n" not in rest, rest[:300]
    assert origin.access_lines() == []


def test_the_web_interface_is_not_url_filtered(daemon):
    proxy = start(daemon, url=url_filter_element(defaultdeny=True, template=SECTION_T,
                                                 deny=[dict(template=RULE_T)]))
    r = proxy.ask(get("http://quillmoss.cfg/"))
    assert r.status != 403 and r.template not in (RULE_T, SECTION_T), r
    assert "] blocked: " not in proxy.log()
    # The same settings refuse any other request.
    assert proxy.ask(get("http://ads.example.com/x")).outcome() == refused(SECTION_T)


FILTER_COMMAND_CASES = [
    # name, section settings and rules, URL ({n}: the origin's port), shown, not shown
    ("deciding rule", dict(deny=[dict(host="ads", comment="Advert hosts", template=RULE_T)]),
     "http://xx--filter.ads.example.com/x",
     ["URL filter match for ads.example.com/x", "Advert hosts"], [">None<", ">Global Policy<"]),
    ("default rule", dict(defaultdeny=True), "http://xx--filter.ads.example.com/x",
     ["URL filter match for ads.example.com/x", ">Global Policy<"], [">None<"]),
    ("nothing refuses", dict(deny=[dict(host="ads", comment="Advert hosts")]),
     "http://xx--filter.127.0.0.1:{n}/ok/x",
     ["URL filter match for 127.0.0.1/ok/x", ">None<"], ["Advert hosts", ">Global Policy<"]),
    ("an allow rule turns the deny around",
     dict(deny=[dict(comment="Everything")], allow=[dict(file="^/ok/", comment="Open path")]),
     "http://xx--filter.127.0.0.1:{n}/ok/x", [">None<"], ["Everything", "Open path"]),
    ("host and path escaped", dict(deny=[dict(host="ads", comment="Advert hosts")]),
     "http://xx--filter.ads.example.com/<script>x",
     ["URL filter match for ads.example.com/&lt;script&gt;x", "Advert hosts"], ["<script>x"]),
]


@pytest.mark.parametrize("name,section,url,shown,hidden", FILTER_COMMAND_CASES,
                         ids=[c[0] for c in FILTER_COMMAND_CASES])
def test_the_filter_command_names_the_deciding_rule(daemon, origin, name, section, url, shown,
                                                    hidden):
    proxy = start(daemon, url=url_filter_element(**section))
    r = proxy.ask(get(url.format(n=origin.port)))
    assert r.status == 200 and r.template is None, r
    assert (r.header("Content-Type") or "").startswith("text/html")
    body = r.body.decode("latin-1")
    assert [s for s in shown if s not in body] == [], body
    assert [s for s in hidden if s in body] == [], body
    assert origin.access_lines() == []


# ---- MIME filter -------------------------------------------------------------------------

MIME_CASES = [
    # name, section settings, allow rules, deny rules, {path: verdict}
    ("content type pattern", {}, [], [dict(mimetype="^video/", template=RULE_T)],
     {"/v/x": refused(RULE_T), "/V/x": refused(RULE_T), "/t/x": PASS, "/n/x": PASS}),
    ("default deny without rules", dict(defaultdeny=True), [], [],
     {"/t/x": refused("blocked"), "/n/x": refused("blocked")}),
    ("default deny, an allow rule by type", dict(defaultdeny=True, template=SECTION_T),
     [dict(mimetype="^text/")], [],
     {"/t/x": PASS, "/v/x": refused(SECTION_T), "/n/x": refused(SECTION_T)}),
    ("a rule without a type pattern meets an untyped response", {}, [],
     [dict(file="^/n/", template=RULE_T)], {"/n/x": refused(RULE_T), "/t/x": PASS}),
    ("host and path patterns, path normalised", {}, [],
     [dict(host=r"^127\.0\.0\.1$", file="^/v/", template=RULE_T),
      dict(host="ads", template=OTHER_T)],
     {"/v/x": refused(RULE_T), "/%76/x": refused(RULE_T), "/t/x": PASS}),
    ("allow turns a deny around", {}, [dict(file="^/v/y")],
     [dict(mimetype="^video/", template=RULE_T)], {"/v/y": PASS, "/v/x": refused(RULE_T)}),
    ("default deny, a deny rule refuses an admitted response", dict(defaultdeny=True),
     [dict(mimetype="/")], [dict(mimetype="^video/", template=RULE_T)],
     {"/t/x": PASS, "/v/x": refused(RULE_T)}),
    ("rule template, else section template", dict(template=SECTION_T), [],
     [dict(mimetype="^video/"), dict(mimetype="^text/", template=RULE_T)],
     {"/v/x": refused(SECTION_T), "/t/x": refused(RULE_T)}),
    ("profiles", {}, [],
     [dict(profiles="other", template=RULE_T),
      dict(profiles="!other", mimetype="^video/", template=OTHER_T)],
     {"/t/x": PASS, "/v/x": refused(OTHER_T)}),
    ("filter off", dict(enabled=False, defaultdeny=True), [], [dict(template=RULE_T)],
     {"/t/x": PASS, "/n/x": PASS}),
]


@pytest.mark.parametrize("name,settings,allow,deny,expected", MIME_CASES,
                         ids=[c[0] for c in MIME_CASES])
def test_mime_rules_decide_in_order(daemon, origin, name, settings, allow, deny, expected):
    proxy = start(daemon, mime=mime_filter_element(allow=allow, deny=deny, **settings))
    assert ask_all(proxy, origin, expected) == expected


@pytest.mark.parametrize("section,path,shown", [
    (dict(deny=[dict(mimetype="^video/", template=RULE_T)]), "/v/x", "video/mp4"),
    (dict(defaultdeny=True, template=RULE_T), "/n/x", "(none)"),
], ids=["typed", "untyped"])
def test_a_refused_response_is_answered_and_logged_once(daemon, origin, section, path, shown):
    proxy = start(daemon, mime=mime_filter_element(**section))
    r = proxy.ask(get(origin_url(origin, path)))
    assert r.outcome() == refused(RULE_T)
    assert path[1:].encode() + b"\n" not in r.body
    log = proxy.log()
    assert "blocked: mime-type %s from 127.0.0.1%s" % (shown, path) in log
    assert "blocked: [IP: 127.0.0.1] %s" % shown in log
    native, extended = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_DENIED/403"
    assert '"mime-filter %s"' % shown in extended


def test_head_requests_and_304_answers_pass_a_deny_everything_filter(daemon, origin):
    proxy = start(daemon, mime=mime_filter_element(defaultdeny=True, deny=[dict()]))
    mtime = os.path.getmtime(os.path.join(origin.www, "t", "x"))
    since = email.utils.formatdate(mtime, usegmt=True)
    with Client(proxy.port) as c:
        c.send(b"HEAD %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
               % origin_url(origin, "/t/x").encode())
        assert head_only(c).outcome() == (200, None)
        c.send(get(origin_url(origin, "/t/x"), "If-Modified-Since: " + since))
        assert head_only(c).outcome() == (304, None)
    # The same settings refuse a plain GET.
    assert proxy.ask(get(origin_url(origin, "/t/x?plain"))).outcome() == refused("blocked")


BYPASS_CASES = [
    # bypass bits of the access rule, the filter that refuses everything, verdict
    ("urlfilter", "url", PASS),
    ("mimefilter", "url", refused(SECTION_T)),
    ("mimefilter", "mime", PASS),
    ("urlfilter", "mime", refused(SECTION_T)),
]


@pytest.mark.parametrize("bypass,section,expected", BYPASS_CASES,
                         ids=["%s bypass, %s filter" % c[:2] for c in BYPASS_CASES])
def test_a_bypass_bit_skips_its_own_filter_only(daemon, origin, bypass, section, expected):
    refuse_all = dict(defaultdeny=True, template=SECTION_T)
    filters = ({"url": url_filter_element(**refuse_all)} if section == "url"
               else {"mime": mime_filter_element(**refuse_all)})
    proxy = start(daemon, access=access_element(allow=[dict(addresses=LOOPBACK_RANGE,
                                                            bypass=bypass)]), **filters)
    assert verdict(proxy.ask(get(origin_url(origin, "/t/x")))) == expected


# The refused body looks like a whole response: leaked to the client, it would be read as the
# answer to the next request.
LEAK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nLEAKED"


def test_a_refused_large_response_leaves_the_client_connection_in_step(daemon, origin):
    big = origin.put("v/big", LEAK * (200 * 1024 // len(LEAK) + 1))
    proxy = start(daemon, mime=mime_filter_element(deny=[dict(mimetype="^video/",
                                                              template=RULE_T)]))
    with Client(proxy.port) as c:
        c.send(get(big))
        first = c.response()
        assert first.outcome() == refused(RULE_T)
        assert b"LEAKED" not in first.body
        c.send(get(origin_url(origin, "/t/x")))
        second = c.response()
        assert (second.status, second.body) == (200, b"t/x\n")
        c.sock.settimeout(0.5)
        try:
            extra = c.buf + c.sock.recv(65536)
        except socket.timeout:
            extra = c.buf
        assert extra == b""
    assert wait_until(lambda: len(origin.access_lines()) >= 2)
    conns = {request.split()[1]: conn for conn, request, _ in origin.access_lines()}
    assert conns["/v/big"] != conns["/t/x"], "the refused response's server connection was reused"


MIME_COMMAND_CASES = [
    # name, section settings and rules, path, shown, not shown
    ("deciding rule", dict(deny=[dict(mimetype="^video/", comment="No videos")]), "/v/x",
     ["MIME filter match for 127.0.0.1/v/x", "No videos"], [">None<", ">Global Policy<"]),
    ("default rule", dict(defaultdeny=True), "/t/x",
     ["MIME filter match for 127.0.0.1/t/x", ">Global Policy<"], [">None<"]),
    ("nothing refuses", dict(deny=[dict(mimetype="^video/", comment="No videos")]), "/t/x",
     ["MIME filter match for 127.0.0.1/t/x", ">None<"], ["No videos", ">Global Policy<"]),
]


@pytest.mark.parametrize("name,section,path,shown,hidden", MIME_COMMAND_CASES,
                         ids=[c[0] for c in MIME_COMMAND_CASES])
def test_the_mime_command_names_the_deciding_rule(daemon, origin, name, section, path, shown,
                                                  hidden):
    proxy = start(daemon, mime=mime_filter_element(**section))
    r = proxy.ask(get("http://xx--mime.127.0.0.1:%d%s" % (origin.port, path)))
    assert r.status == 200 and r.template is None, r
    assert (r.header("Content-Type") or "").startswith("text/html")
    body = r.body.decode("latin-1")
    assert path[1:] + "\n" not in body, "the response was sent instead of the page"
    assert [s for s in shown if s not in body] == [], body
    assert [s for s in hidden if s in body] == [], body


@pytest.mark.parametrize("permissions,expected", [
    ("proxy,urlcommands,bypass", PASS),
    ("proxy,urlcommands", refused(SECTION_T)),
], ids=["with the bypass permission", "without it"])
def test_the_bypass_command_needs_its_permission(daemon, origin, permissions, expected):
    access = access_element(allow=[dict(addresses=LOOPBACK_RANGE, access=permissions)])
    proxy = start(daemon, access=access,
                  url=url_filter_element(defaultdeny=True, template=SECTION_T))
    url = "http://xx--bypass.127.0.0.1:%d/t/x" % origin.port
    assert verdict(proxy.ask(get(url))) == expected
