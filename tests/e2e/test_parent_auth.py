"""Logging in to a parent end to end: Squid with a Basic login (sent with the first request,
so that Squid never has to ask) and with an NTLM login, a scripted parent with an NTLM login,
GET and POST (before a body goes out the NTLM handshake is done, so the body is sent once; a
POST larger than the upload buffer reaches the origin whole), CONNECT tunnels through a parent
that wants a login, a refused login (an error page, never the parent's 407), a rule without
credentials (the client gets the 407 but not the parent's challenge), and the client's own
Proxy-Authorization never reaching the parent.

NTLM is played by Squid with its test helper (ntlm_fake_auth, which takes any login and sends a
challenge whose target name points outside the message: the answer goes without it) and by the
scripted parent, which sends well-formed challenges and checks the handshake's order and
connection."""
import hashlib
import os
import threading

import pytest

from conftest import free_port, native_status, one_new_record, wait_until
from test_access import assert_not_logged, basic, get
from test_connect import EchoServer
from test_forward import (SQUID_ADDRESS, SQUID_OUTGOING, SQUID_PASSWORD, SQUID_USER,
                          RecordingOrigin, ScriptedParent, Squid, answer, assert_noconnect,
                          assert_tunnel, ntlm_message, post, squid_rule, start_proxy)
from tcpserver import TcpServer, read_head

CLIENT_LOGIN = ("client-user", "Cl1ent-secret")
CLIENT_AUTHORIZATION = "Proxy-Authorization: " + basic(*CLIENT_LOGIN)
NTLM_LOGIN = ("ntlmuser", "Ntlm-pw-7")
RULE_DOMAIN = "QMDOM"
BODY = os.urandom(48_000)  # below the upload buffer (1M in the sample configuration): held
LARGE_BODY = os.urandom(20 << 20)  # beyond it: streamed to the parent as it comes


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
def test_squid_gets_the_rules_basic_login_with_the_first_request(daemon, origin, squid, method):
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
    seen = new_squid_records(squid, before, 1)
    assert [(x.method, x.status, x.authorization) for x in seen] == [
        (method, 200, basic(SQUID_USER, SQUID_PASSWORD))]
    assert_not_logged(daemon, (SQUID_USER, SQUID_PASSWORD))


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_parent_refusing_the_rules_login_gives_an_error_page(daemon, origin, squid, method):
    """Squid refuses the rule's login with a 407: the browser must not see it (it would
    prompt for a password that nobody could give), but an error page, and the log names the
    parent. The login is not sent a second time."""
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
    seen = new_squid_records(squid, before, 1)
    assert [(x.status, x.authorization) for x in seen] == [
        (407, basic(SQUID_USER, "not-" + SQUID_PASSWORD))]
    assert_not_logged(daemon, (SQUID_USER, "not-" + SQUID_PASSWORD))


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_an_ntlm_login_is_made_on_one_connection(daemon, ntlm_parent, method):
    """A GET meets the parent's challenge and is sent again; before a POST's body goes out
    the connection is logged in on a GET without body, so the body goes once."""
    proxy = start_proxy(daemon, [ntlm_rule(ntlm_parent)])
    url = "http://127.0.0.1:%d/ntlm/%s" % (free_port(), method)
    r = proxy.ask(request_for(method, url, CLIENT_AUTHORIZATION))
    assert (r.status, r.body) == (200, b"parent %d %s" % (ntlm_parent.port, url.encode())), r
    seen = ntlm_parent.requests()
    kinds = [ntlm_message(m.all("proxy-authorization")[0])[0]
             if m.all("proxy-authorization") else None for m in seen]
    assert kinds == ([None, 1, 3] if method == "GET" else [1, 3]), \
        [m.all("proxy-authorization") for m in seen]
    negotiate, authenticate = seen[-2], seen[-1]
    # The handshake itself carries no body; the request that completes it carries it whole.
    assert (negotiate.method, negotiate.body) == ("GET", b"")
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
    # name, the parent's Proxy-Authenticate lines, rule user and password, the parent takes it
    ("accepted", ['Basic realm="x"'], ("u1", "p1"), True),
    ("a user without password", ['Basic realm="x"'], ("u2", ""), True),
    ("refused", ["Negotiate", 'basic realm="x"'], ("u1", "p1"), False),
    ("refused by a scheme it cannot answer", ['Digest realm="x", nonce="1"'], ("u1", "p1"),
     False),
]


@pytest.mark.parametrize("name,challenge,login,accepted", SCRIPTED_CASES,
                         ids=[c[0] for c in SCRIPTED_CASES])
def test_basic_login_up_front_to_a_scripted_parent(daemon, name, challenge, login, accepted):
    """The rule's login goes with the first request whatever the parent would ask for; a 407
    to it is a refusal, not a question."""
    sent = basic(*login)
    parent = ScriptedParent(challenge=challenge, credentials=sent if accepted else "other")
    try:
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=parent.port,
                                          username=login[0], password=login[1])])
        url = "http://127.0.0.1:%d/scripted" % free_port()
        r = proxy.ask(get(url))
        if accepted:
            assert (r.status, r.body) == (200, b"parent %d %s" % (parent.port, url.encode()))
        else:
            assert r.outcome() == (502, "badresponse")
            assert r.all("Proxy-Authenticate") == []
        assert [m.all("proxy-authorization") for m in parent.requests()] == [[sent]]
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
        # With a login the CONNECT carries it and Squid never asks.
        seen = new_squid_records(squid, before, 1)
        assert [(x.method, x.status) for x in seen] == [("CONNECT", 200 if opened else 407)]
        assert [x.authorization for x in seen] == [
            basic(SQUID_USER, SQUID_PASSWORD) if with_login else "-"]
    else:
        seen = scripted.requests()
        assert [m.method for m in seen] == ["CONNECT"] * 3
        assert ntlm_message(seen[-1].all("proxy-authorization")[0])[:2] == (3, NTLM_LOGIN[0])


def test_a_tunnel_parent_gets_the_rules_basic_login_with_its_connect(daemon, origin, squid):
    proxy = start_proxy(daemon, [login_rule(squid, type="connect")])
    url = origin.url("/tunnel-login")
    r = proxy.ask(post(url, BODY))
    assert (r.status, r.body) == (200, b"origin /tunnel-login"), r
    [received] = origin.requests()
    assert (received.source, received.body) == (SQUID_OUTGOING, BODY)
    # The login is for the parent: nothing of it travels on through the tunnel.
    assert received.all("proxy-authorization") == []
    daemon.stop()  # Squid records a tunnel once it closes
    assert wait_until(lambda: [(x.method, x.status, x.authorization) for x in squid.records()
                               if x.url.endswith(":%d" % origin.port)]
                      == [("CONNECT", 200, basic(SQUID_USER, SQUID_PASSWORD))]), squid.records()
    assert_not_logged(daemon, (SQUID_USER, SQUID_PASSWORD))


class HashingOrigin(TcpServer):
    """An origin for bodies of any size: it records the source address, method, length and
    SHA-256 digest of every request body and answers with the digest."""

    def __init__(self):
        self._lock = threading.Lock()
        self._received = []
        self.listen()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def received(self):
        with self._lock:
            return list(self._received)

    def _serve(self, c, number):
        c.settimeout(30)
        buffered = b""
        try:
            while not self.stopping.is_set():
                got = read_head(c, buffered, 65536)
                if got is None:
                    return
                lines, buffered = got
                fields = dict((n.strip().lower(), v.strip())
                              for n, _, v in (l.partition(":") for l in lines[1:]))
                left = int(fields.get("content-length", "0"))
                digest = hashlib.sha256(buffered[:left])
                length = len(buffered[:left])
                left -= length
                buffered = buffered[length:]
                while left > 0:
                    data = c.recv(min(left, 1 << 20))
                    if not data:
                        return
                    digest.update(data)
                    length += len(data)
                    left -= len(data)
                with self._lock:
                    self._received.append((c.getpeername()[0], lines[0].split(" ")[0], length,
                                           digest.hexdigest()))
                c.sendall(answer("200 OK", digest.hexdigest().encode()))
        except (OSError, ValueError):
            return
        finally:
            self._forget(c)
            c.close()


@pytest.mark.parametrize("auth", ["basic", "ntlm"])
def test_a_large_post_through_a_parent_that_wants_a_login_arrives_whole(request, daemon, auth):
    """20 MiB, far beyond the upload buffer: the body is streamed as it comes and could not be
    sent again after a 407, so the login is settled before it goes out."""
    if auth == "basic":
        squid = request.getfixturevalue("squid")
        rule = login_rule(squid)
    else:
        squid = request.getfixturevalue("ntlm_squid")
        rule = squid_rule(squid, username=NTLM_LOGIN[0], password=NTLM_LOGIN[1],
                          domain=RULE_DOMAIN)
    origin = HashingOrigin()
    try:
        proxy = start_proxy(daemon, [rule])
        before = len(squid.records())
        r = proxy.ask(post(origin.url("/large"), LARGE_BODY))
        digest = hashlib.sha256(LARGE_BODY).hexdigest()
        assert (r.status, r.body) == (200, digest.encode()), r
        assert origin.received() == [(SQUID_OUTGOING, "POST", len(LARGE_BODY), digest)]
        assert "starting unbuffered transfer of POST body" in proxy.log()
        seen = new_squid_records(squid, before, 1)
        # Squid saw the POST once, and let it through.
        assert [x.status for x in seen if x.method == "POST"] == [200], seen
        if auth == "basic":
            assert [(x.method, x.authorization) for x in seen] == [
                ("POST", basic(SQUID_USER, SQUID_PASSWORD))]
        else:
            assert ntlm_message(seen[-1].authorization)[:2] == (3, NTLM_LOGIN[0]), seen
        native, _ = one_new_record(daemon, 0)
        assert native_status(native) == "TCP_MISS/200"
    finally:
        origin.stop()
