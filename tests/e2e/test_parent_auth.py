"""Answering a parent's demand for credentials end to end: Squid with a Basic login and a
scripted parent with an NTLM login, GET and POST (the body arrives whole after the challenge),
CONNECT tunnels through a parent that wants a login, a rule without credentials (the client
gets the 407 but not the parent's challenge), the client's own Proxy-Authorization never
reaching the parent, and challenge forms Squid does not send.

NTLM is played by Squid with its test helper (ntlm_fake_auth, which takes any login and sends a
challenge whose target name points outside the message: the answer goes without it) and by the
scripted parent, which sends well-formed challenges and checks the handshake's order and
connection."""
import os

import pytest

from conftest import free_port, native_status, one_new_record, wait_until
from test_access import assert_not_logged, basic, get
from test_connect import EchoServer
from test_forward import (SQUID_ADDRESS, SQUID_OUTGOING, SQUID_PASSWORD, SQUID_USER,
                          RecordingOrigin, ScriptedParent, Squid, assert_noconnect, assert_tunnel,
                          ntlm_message, post, squid_rule, start_proxy)

CLIENT_LOGIN = ("client-user", "Cl1ent-secret")
CLIENT_AUTHORIZATION = "Proxy-Authorization: " + basic(*CLIENT_LOGIN)
NTLM_LOGIN = ("ntlmuser", "Ntlm-pw-7")
RULE_DOMAIN = "QMDOM"
BODY = os.urandom(48_000)  # well below the upload buffer, so it is held for the resend


@pytest.fixture(scope="module")
def squid():
    s = Squid(auth="basic").start()
    yield s
    s.stop()


@pytest.fixture
def origin():
    o = RecordingOrigin()
    yield o
    o.stop()


@pytest.fixture
def ntlm_parent():
    p = ScriptedParent(ntlm=True, connect_status="200 Connection established")
    yield p
    p.stop()


def login_rule(squid, **fields):
    return squid_rule(squid, username=SQUID_USER, password=SQUID_PASSWORD, **fields)


def ntlm_rule(parent, **fields):
    return dict(host="127.0.0.1", port=parent.port, username=NTLM_LOGIN[0],
                password=NTLM_LOGIN[1], domain=RULE_DOMAIN, **fields)


def new_squid_records(squid, before, count):
    assert wait_until(lambda: len(squid.records()) >= before + count), squid.records()[before:]
    return squid.records()[before:]


def request_for(method, url, *lines):
    return post(url, BODY, *lines) if method == "POST" else get(url, *lines)


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_squids_basic_challenge_is_answered_with_the_rules_login(daemon, origin, squid, method):
    proxy = start_proxy(daemon, [login_rule(squid)])
    path = "/basic/" + method
    url = origin.url(path)
    before = len(squid.records())
    # The client's own login is meant for this proxy and must never reach the parent.
    r = proxy.ask(request_for(method, url, CLIENT_AUTHORIZATION))
    assert (r.status, r.body) == (200, b"origin " + path.encode()), r
    [received] = origin.requests()
    assert (received.source, received.method) == (SQUID_OUTGOING, method)
    assert received.body == (BODY if method == "POST" else b"")
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_MISS/200"
    seen = new_squid_records(squid, before, 2)
    assert [(x.method, x.status, x.authorization) for x in seen] == [
        (method, 407, "-"), (method, 200, basic(SQUID_USER, SQUID_PASSWORD))]
    assert_not_logged(daemon, (SQUID_USER, SQUID_PASSWORD))


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_parent_refusing_the_rules_login_gives_an_error_page(daemon, origin, squid, method):
    """Squid refuses the rule's login with a second 407: the browser must not see it (it
    would prompt for a password that nobody could give), but an error page, and the log
    names the parent."""
    proxy = start_proxy(daemon, [squid_rule(squid, username=SQUID_USER,
                                            password="not-" + SQUID_PASSWORD)])
    before = len(squid.records())
    r = proxy.ask(request_for(method, origin.url("/refused/" + method)))
    assert r.outcome() == (502, "badresponse")
    assert r.all("Proxy-Authenticate") == []
    assert origin.requests() == []
    native, _ = one_new_record(daemon, 0)
    assert native_status(native).endswith("/502"), native
    assert wait_until(lambda: "parent proxy %s:%d refused the configured credentials"
                      % (SQUID_ADDRESS, squid.port) in proxy.log())
    seen = new_squid_records(squid, before, 2)
    assert [x.status for x in seen] == [407, 407]
    assert_not_logged(daemon, (SQUID_USER, "not-" + SQUID_PASSWORD))


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_an_ntlm_challenge_is_answered_on_one_connection(daemon, ntlm_parent, method):
    proxy = start_proxy(daemon, [ntlm_rule(ntlm_parent)])
    url = "http://127.0.0.1:%d/ntlm/%s" % (free_port(), method)
    r = proxy.ask(request_for(method, url, CLIENT_AUTHORIZATION))
    assert (r.status, r.body) == (200, b"parent %d %s" % (ntlm_parent.port, url.encode())), r
    seen = ntlm_parent.requests()
    kinds = [ntlm_message(m.all("proxy-authorization")[0])[0]
             if m.all("proxy-authorization") else None for m in seen]
    assert kinds == [None, 1, 3], [m.all("proxy-authorization") for m in seen]
    negotiate, authenticate = seen[1], seen[2]
    # The handshake itself carries no body; the request that completes it carries it whole.
    assert negotiate.body == b""
    assert negotiate.connection == authenticate.connection
    assert (authenticate.method, authenticate.body) == (method, BODY if method == "POST" else b"")
    assert ntlm_message(authenticate.all("proxy-authorization")[0])[1] == NTLM_LOGIN[0]
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_MISS/200"
    assert_not_logged(daemon, NTLM_LOGIN)


@pytest.fixture(scope="module")
def ntlm_squid():
    s = Squid(auth="ntlm").start()
    yield s
    s.stop()


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_squids_ntlm_challenge_is_answered(daemon, origin, ntlm_squid, method):
    rule = squid_rule(ntlm_squid, username=NTLM_LOGIN[0], password=NTLM_LOGIN[1],
                      domain=RULE_DOMAIN)
    proxy = start_proxy(daemon, [rule])
    path = "/squid-ntlm/" + method
    before = len(ntlm_squid.records())
    r = proxy.ask(request_for(method, origin.url(path), CLIENT_AUTHORIZATION))
    assert (r.status, r.body) == (200, b"origin " + path.encode()), r
    [received] = origin.requests()
    assert (received.source, received.method) == (SQUID_OUTGOING, method)
    assert received.body == (BODY if method == "POST" else b"")
    # Squid let the request through on the authenticate message with the rule's user; the
    # client's own login never reached it.
    seen = new_squid_records(ntlm_squid, before, 1)
    assert seen[-1].status == 200, seen
    assert ntlm_message(seen[-1].authorization)[:2] == (3, NTLM_LOGIN[0]), seen
    assert all(x.authorization != basic(*CLIENT_LOGIN) for x in seen), seen
    assert_not_logged(daemon, NTLM_LOGIN)


NO_LOGIN_CASES = [
    # parent, the client sends its own Proxy-Authorization (one Squid would take)
    ("squid", False), ("squid", True), ("ntlm", False),
]


@pytest.mark.parametrize("parent,client_sends", NO_LOGIN_CASES,
                         ids=["%s-%s" % c for c in NO_LOGIN_CASES])
def test_without_a_login_the_client_gets_the_407_but_not_the_challenge(
        request, daemon, origin, parent, client_sends):
    lines = ["Proxy-Authorization: " + basic(SQUID_USER, SQUID_PASSWORD)] if client_sends else []
    url = origin.url("/no-login")
    if parent == "squid":
        squid = request.getfixturevalue("squid")
        proxy = start_proxy(daemon, [squid_rule(squid)])
        before = len(squid.records())
    else:
        scripted = request.getfixturevalue("ntlm_parent")
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=scripted.port)])
    r = proxy.ask(get(url, *lines))
    assert r.status == 407
    # The challenge is the parent's; a client answering it would hand its login onwards.
    assert r.all("Proxy-Authenticate") == []
    assert origin.requests() == []
    if parent == "squid":
        seen = new_squid_records(squid, before, 1)
        assert [x.authorization for x in seen] == ["-"] * len(seen)
    else:
        assert [m.all("proxy-authorization") for m in scripted.requests()] == [[]]


SCRIPTED_CASES = [
    # name, the parent's Proxy-Authenticate lines, rule user and password, answered
    ("Basic after a scheme it cannot answer", ["Negotiate", 'basic realm="x"'], ("u1", "p1"),
     True),
    ("scheme name in capitals", ["BASIC realm=x"], ("u1", "p1"), True),
    ("a user without password", ['Basic realm="x"'], ("u2", ""), True),
    ("no scheme it can answer", ['Digest realm="x", nonce="1"', "Negotiate"], ("u1", "p1"),
     False),
]


@pytest.mark.parametrize("name,challenge,login,answered", SCRIPTED_CASES,
                         ids=[c[0] for c in SCRIPTED_CASES])
def test_challenge_lines_of_a_scripted_parent(daemon, name, challenge, login, answered):
    expected = basic(*login)
    parent = ScriptedParent(challenge=challenge, credentials=expected)
    try:
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=parent.port,
                                          username=login[0], password=login[1])])
        url = "http://127.0.0.1:%d/scripted" % free_port()
        r = proxy.ask(get(url))
        seen = [m.all("proxy-authorization") for m in parent.requests()]
        if answered:
            assert (r.status, r.body) == (200, b"parent %d %s" % (parent.port, url.encode()))
            assert seen == [[], [expected]]
        else:
            assert r.status == 407 and r.all("Proxy-Authenticate") == []
            assert seen == [[]]
    finally:
        parent.stop()


CONNECT_LOGIN_CASES = [
    # parent, the rule has the login, tunnel opened
    ("squid", True, True), ("squid", False, False), ("ntlm", True, True),
]


@pytest.mark.parametrize("parent,with_login,opened", CONNECT_LOGIN_CASES,
                         ids=["%s-%s" % c[:2] for c in CONNECT_LOGIN_CASES])
def test_connect_through_a_parent_that_wants_a_login(request, daemon, parent, with_login,
                                                     opened):
    if parent == "squid":
        squid = request.getfixturevalue("squid")
        rule = (login_rule if with_login else squid_rule)(squid, protocols="connect")
        before = len(squid.records())
        peer = "DEFAULT_PARENT/" + SQUID_ADDRESS
    else:
        scripted = request.getfixturevalue("ntlm_parent")
        rule = ntlm_rule(scripted, protocols="connect")
        peer = "DEFAULT_PARENT/127.0.0.1"
    proxy = start_proxy(daemon, [rule])
    if opened:
        # Squid reaches an echo server; the scripted parent is the tunnel's end itself.
        target = "127.0.0.1:%d" % (EchoServer().port if parent == "squid" else free_port())
        assert_tunnel(daemon, proxy, target, peer)
    else:
        # Squid asks for a login before it looks at the target.
        assert_noconnect(daemon, proxy, "127.0.0.1:%d" % free_port(), peer)
    if parent == "squid":
        seen = new_squid_records(squid, before, 2 if opened else 1)
        assert [x.status for x in seen] == ([407, 200] if opened else [407] * len(seen))
    else:
        seen = scripted.requests()
        assert [m.method for m in seen] == ["CONNECT"] * 3
        assert ntlm_message(seen[-1].all("proxy-authorization")[0])[:2] == (3, NTLM_LOGIN[0])
