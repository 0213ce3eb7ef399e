"""Single sign-on end to end: Kerberos tickets of a KDC of the module's own, taken raw and in
SPNEGO (curl --proxy-negotiate), and NTLM messages relayed to a stand-in authentication
service (tests/peers/sso_service.py). The proxy runs in a network and mount namespace of its
own, so that port 8080 and the names "quillmoss-sso" and "proxy.test" are the test's alone;
the KDC, the stand-in, the origin, the parent and the clients live in the same namespace."""
import base64
import contextlib
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import (ROOT, access_element, free_port, native_status, read, records,
                      wait_until)
from test_access import LOG_LEVELS, Client, listening, user_field
from test_forward import RecordingOrigin, ScriptedParent, forward_element

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from sso_service import CHALLENGE, SsoService, ntlm_message  # noqa: E402

REALM = "SSO.QM.TEST"
PROXY_NAME = "proxy.test"
PRINCIPAL = "HTTP/%s@%s" % (PROXY_NAME, REALM)
PASSWORD = "Kdc-Pw-5521"
ALICE, BOB = "alice@" + REALM, "bob@" + REALM
CAROL, MALLORY = "DOM\\carol", "DOM\\mallory"
# A client address inside the namespace that is no loopback address: not a trusted forwarder.
OUTSIDER = "192.0.2.10"
HEAD_LINE_MAX = 16384  # the proxy's longest header line
DISCONNECTED = "disconnected after making"

# Admits alice (Kerberos) and carol (NTLM) from anywhere; every other user is challenged.
ACCESS = access_element(ntlm=True, allow=[dict(
    systemauth=True, user="^(alice@SSO\\.QM\\.TEST|DOM\\\\carol)$")])
ORDINARY_CHALLENGE = ["Negotiate", "NTLM"]


def type1():
    return "NTLM " + ntlm_message(1)


def type3(user):
    return "NTLM " + ntlm_message(3, user.encode("latin-1"))


def get(url, *lines, method="GET", body=b""):
    host = url.split("/")[2]
    return ("%s %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (
        method, url, host, "".join(l + "\r\n" for l in lines))).encode() + body


def authorization(token):
    return "Proxy-Authorization: " + token


# ---- the namespace --------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000

NAMESPACE_SETUP = ('ip link set lo up && ip addr add %s/32 dev lo && '
                   'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && '
                   'echo up && exec sleep 3600') % OUTSIDER


class Namespace:
    """A network and mount namespace held by a sleeping process: loopback up, OUTSIDER on it,
    and a hosts file naming the proxy and the authentication service on 127.0.0.1. Programs
    join it through `prefix()`; this process opens sockets in it inside `entered()`."""

    def __init__(self, folder):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            pytest.skip("a namespace of the test's own needs root, unshare and nsenter")
        hosts, resolv = os.path.join(folder, "hosts"), os.path.join(folder, "resolv.conf")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost %s quillmoss-sso\n" % PROXY_NAME)
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.proc = subprocess.Popen(["unshare", "-n", "-m", "sh", "-c", NAMESPACE_SETUP,
                                      hosts, resolv], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "up":
            error = self.proc.stderr.read()
            self.stop()
            pytest.skip("cannot make a network namespace: " + error.strip())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def prefix(self, **env):
        return (["nsenter", "-t", str(self.proc.pid), "-n", "-m", "--", "env"]
                + ["%s=%s" % kv for kv in env.items()])

    @contextlib.contextmanager
    def entered(self):
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open("/proc/%d/ns/net" % self.proc.pid, os.O_RDONLY)
        try:
            if _libc.setns(theirs, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(theirs)

    def free_port(self):
        with self.entered():
            return free_port()

    def client(self, port, source="127.0.0.1"):
        """A test_access Client whose connection starts in the namespace."""
        c = Client.__new__(Client)
        with self.entered():
            c.sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                              source_address=(source, 0))
        c.buf = b""
        return c


# ---- the KDC --------------------------------------------------------------------------------

KRB5_CONF = """[libdefaults]
 default_realm = {realm}
 dns_lookup_kdc = false
 dns_lookup_realm = false
 rdns = false
 dns_canonicalize_hostname = false
 udp_preference_limit = 1
[realms]
 {realm} = {{
  kdc = 127.0.0.1:{port}
 }}
[domain_realm]
 {host} = {realm}
"""

KDC_CONF = """[kdcdefaults]
 kdc_listen = 127.0.0.1:{port}
 kdc_tcp_listen = 127.0.0.1:{port}
[realms]
 {realm} = {{
  database_name = {dir}/principal
  key_stash_file = {dir}/stash
  acl_file = {dir}/kadm5.acl
 }}
[logging]
 kdc = FILE:{dir}/kdc.log
"""


class Kdc:
    """MIT krb5kdc with the realm REALM, the users alice and bob (each with a ticket cache
    holding a ticket for the proxy) and the proxy's key table."""

    def __init__(self, ns, folder):
        for tool in ("krb5kdc", "kdb5_util", "kadmin.local", "kinit", "kvno"):
            if not shutil.which(tool):
                pytest.skip(tool + " is not installed")
        self.dir = folder
        self.port = ns.free_port()
        self.config = os.path.join(folder, "krb5.conf")
        self.keytab = os.path.join(folder, "http.keytab")
        with open(self.config, "w") as f:
            f.write(KRB5_CONF.format(realm=REALM, port=self.port, host=PROXY_NAME))
        with open(os.path.join(folder, "kdc.conf"), "w") as f:
            f.write(KDC_CONF.format(realm=REALM, port=self.port, dir=folder))
        open(os.path.join(folder, "kadm5.acl"), "w").close()
        self.env = {"KRB5_CONFIG": self.config,
                    "KRB5_KDC_PROFILE": os.path.join(folder, "kdc.conf")}
        self._run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "master-" + PASSWORD])
        for query in ("addprinc -pw %s alice" % PASSWORD, "addprinc -pw %s bob" % PASSWORD,
                      "addprinc -randkey " + PRINCIPAL,
                      "ktadd -k %s %s" % (self.keytab, PRINCIPAL)):
            self._run(["kadmin.local", "-r", REALM, "-q", query])
        self.proc = subprocess.Popen(ns.prefix(**self.env) + ["krb5kdc", "-n", "-P",
                                                             os.path.join(folder, "kdc.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            log = os.path.join(folder, "kdc.log")
            assert wait_until(lambda: "commencing operation" in read(log)
                              or self.proc.poll() is not None), "krb5kdc did not start"
            assert self.proc.poll() is None, read(log)
            for user in ("alice", "bob"):
                env = dict(self.env, KRB5CCNAME=self.ccache(user))
                self._run(ns.prefix(**env) + ["kinit", user], input=PASSWORD + "\n")
                self._run(ns.prefix(**env) + ["kvno", PRINCIPAL])
        except BaseException:
            self.stop()
            raise

    def ccache(self, user):
        return "FILE:" + os.path.join(self.dir, user + ".cc")

    def _run(self, args, input=None):
        r = subprocess.run(args, env=dict(os.environ, **self.env), input=input,
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, "%s: %s %s" % (args, r.stdout, r.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def realm():
    """The namespace and the KDC in it, once for the module."""
    base = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
    os.makedirs(base, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="sso-realm-", dir=base)
    ns = Namespace(folder)
    kdc = None
    try:
        kdc = Kdc(ns, folder)
        yield ns, kdc
    finally:
        if kdc is not None:
            kdc.stop()
        ns.stop()
        shutil.rmtree(folder, ignore_errors=True)


# ---- one proxy with its peers ---------------------------------------------------------------

class Sso:
    """The proxy of one test in the namespace, with the stand-in service (unless told not to
    start it), a recording origin and, when asked, a recording parent."""

    def __init__(self, ns, kdc, daemon):
        self.ns, self.kdc, self.daemon = ns, kdc, daemon
        self.service = self.origin = self.parent = None
        self.port = None

    def start(self, service=True, parent=False, **service_options):
        with self.ns.entered():
            self.origin = RecordingOrigin()
            if service:
                self.service = SsoService(**service_options)
            if parent:
                self.parent = ScriptedParent()
        sections = {}
        if parent:
            sections["forward"] = forward_element([dict(host="127.0.0.1", port=self.parent.port)])
        self.port = self.ns.free_port()
        self.daemon.write_config(port=self.port, access=ACCESS, sections=sections)
        env = dict(KRB5_CONFIG=self.kdc.config, KRB5_KTNAME="FILE:" + self.kdc.keytab,
                   KRB5RCACHEDIR=self.daemon.workdir)
        self.daemon.start(["-d", LOG_LEVELS, "-K", PRINCIPAL], prefix=self.ns.prefix(**env),
                          wait_for=listening("127.0.0.1", self.port))
        return self

    def stop(self):
        for peer in (self.service, self.origin, self.parent):
            if peer is not None:
                peer.stop()

    def url(self, path):
        return self.origin.url(path)

    def client(self, source="127.0.0.1"):
        return self.ns.client(self.port, source)

    def ask(self, data, source="127.0.0.1"):
        """One request on a new connection; returns once the proxy has ended the connection,
        so its log lines are complete."""
        before = self.daemon.log().count(DISCONNECTED)
        with self.client(source) as c:
            c.send(data)
            r = c.response()
        assert wait_until(lambda: self.daemon.log().count(DISCONNECTED) > before)
        return r

    def curl(self, user, path, verbose=False):
        """curl --proxy-negotiate with the user's tickets; (status, stderr)."""
        env = dict(KRB5_CONFIG=self.kdc.config, KRB5CCNAME=self.kdc.ccache(user))
        args = self.ns.prefix(**env) + [
            "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
            "--proxy-negotiate", "-U", ":", "-x", "http://%s:%d" % (PROXY_NAME, self.port),
            self.url(path)] + (["-v"] if verbose else [])
        clean = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        r = subprocess.run(args, capture_output=True, text=True, timeout=30, env=clean)
        return r.stdout, r.stderr

    def capture_negotiate(self, user):
        """The Negotiate token curl sends for `user` to a listener posing as the proxy (a fresh
        authenticator on each call), as its Base64 text."""
        with self.ns.entered():
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        env = dict(KRB5_CONFIG=self.kdc.config, KRB5CCNAME=self.kdc.ccache(user))
        clean = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        curl = subprocess.Popen(self.ns.prefix(**env) + [
            "curl", "-s", "-o", "/dev/null", "--max-time", "10", "--proxy-negotiate", "-U", ":",
            "-x", "http://%s:%d" % (PROXY_NAME, port), "http://127.0.0.1:1/"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=clean)
        try:
            for _ in range(3):
                c, _ = listener.accept()
                with c:
                    c.settimeout(10)
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = c.recv(65536)
                        assert chunk, "curl closed before a whole head"
                        head += chunk
                    for line in head.decode("latin-1").split("\r\n"):
                        name, _, value = line.partition(":")
                        if name.lower() == "proxy-authorization":
                            c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                      b"Connection: close\r\n\r\n")
                            return value.strip().split(" ", 1)[1]
                    c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                              b"Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n"
                              b"Connection: close\r\n\r\n")
            raise AssertionError("curl sent no Negotiate token")
        finally:
            listener.close()
            try:
                curl.wait(timeout=15)
            except subprocess.TimeoutExpired:
                curl.kill()
                curl.wait()

    def logs(self):
        return "".join(read(p) for p in (self.daemon.logfile, self.daemon.accesslog,
                                         self.daemon.extlog))

    def assert_not_logged(self, **tokens):
        text = self.logs()
        leaked = [name for name, token in tokens.items() if token.split(" ", 1)[-1] in text]
        assert leaked == [], "tokens in a log"

    def last_record(self, count):
        """The count-th record of the native access log, once written."""
        assert wait_until(lambda: len(records(self.daemon.accesslog)) >= count), \
            records(self.daemon.accesslog)
        return records(self.daemon.accesslog)[count - 1]


@pytest.fixture
def sso(realm, daemon):
    ns, kdc = realm
    s = Sso(ns, kdc, daemon)
    yield s
    daemon.stop()
    s.stop()


# ---- SPNEGO unwrapped in the test ---------------------------------------------------------

def der(data, at):
    """(tag, content start, content end) of the DER element at `at`."""
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        return tag, at + 2, at + 2 + first
    n = first & 0x7f
    length = int.from_bytes(data[at + 2:at + 2 + n], "big")
    return tag, at + 2 + n, at + 2 + n + length


def kerberos_token(negotiate):
    """The Kerberos token inside a SPNEGO NegTokenInit (Base64 in, Base64 out)."""
    data = base64.b64decode(negotiate)
    tag, start, _ = der(data, 0)
    assert tag == 0x60
    _, _, oid_end = der(data, start)           # the SPNEGO mechanism
    _, start, _ = der(data, oid_end)           # [0]
    _, at, end = der(data, start)              # NegTokenInit SEQUENCE
    while at < end:
        tag, start, stop = der(data, at)
        if tag == 0xa2:                        # mechToken
            _, inner, inner_end = der(data, start)
            return base64.b64encode(data[inner:inner_end]).decode()
        at = stop
    raise AssertionError("no mechanism token")


def tampered(token, at=-40):
    data = bytearray(base64.b64decode(token))
    data[at] ^= 0x55
    return base64.b64encode(bytes(data)).decode()


def challenges(r):
    return r.all("proxy-authenticate")


def assert_ordinary_challenge(r):
    assert r.status == 407, r
    assert challenges(r)[:2] == ORDINARY_CHALLENGE, challenges(r)
    assert r.header("Proxy-support") is None


# ---- Kerberos -------------------------------------------------------------------------------

def test_a_kerberos_user_signs_on_through_spnego(sso):
    sso.start()
    status, trace = sso.curl("alice", "/k")
    assert status == "200", trace
    assert sso.daemon.wait_log("kerberos: validate_security_credentials")
    assert sso.daemon.wait_log("%s authenticated" % ALICE)
    record = sso.last_record(1)
    assert native_status(record).endswith("/200"), record
    assert user_field(record).startswith(ALICE + "@"), record
    # The origin got the request without the client's token.
    assert [m.all("proxy-authorization") for m in sso.origin.requests()] == [[]]


def test_a_raw_ticket_signs_the_connection_on_and_only_that_connection(sso):
    sso.start()
    raw = kerberos_token(sso.capture_negotiate("alice"))
    with sso.client() as c:
        c.send(get(sso.url("/first"), authorization("Negotiate " + raw)))
        r = c.response()
        assert (r.status, r.body) == (200, b"origin /first")
        # Signed on: the next request of the connection needs no token.
        c.send(get(sso.url("/second")))
        r = c.response()
        assert (r.status, r.body) == (200, b"origin /second")
    assert_ordinary_challenge(sso.ask(get(sso.url("/third"))))
    assert [m.target for m in sso.origin.requests()] == ["/first", "/second"]
    assert wait_until(lambda: len(records(sso.daemon.accesslog)) == 3)
    users = {r.split()[6].rsplit("/", 1)[1]: user_field(r) for r in records(sso.daemon.accesslog)}
    assert users == {"first": ALICE + "@127.0.0.1", "second": ALICE + "@127.0.0.1",
                     "third": "anonymous@127.0.0.1"}


def test_forged_replayed_and_malformed_tokens_are_challenged(sso):
    sso.start()
    replayed = kerberos_token(sso.capture_negotiate("alice"))
    assert sso.ask(get(sso.url("/once"), authorization("Negotiate " + replayed))).status == 200
    negotiate = sso.capture_negotiate("alice")
    lying = base64.b64encode(b"\x60\x84\x7f\xff\xff\xff\x06\x06\x2b\x06\x01\x05\x05\x02").decode()
    cases = {
        "replayed ticket": "Negotiate " + replayed,
        "replayed ticket in SPNEGO": "Negotiate " + negotiate,
        "tampered ticket": "Negotiate " + tampered(kerberos_token(sso.capture_negotiate("alice"))),
        "tampered SPNEGO": "Negotiate " + tampered(sso.capture_negotiate("alice")),
        "cut SPNEGO": "Negotiate " + base64.b64encode(base64.b64decode(negotiate)[:60]).decode(),
        "DER length beyond the data": "Negotiate " + lying,
        "not Base64": "Negotiate ***not-base64***",
        "random bytes": "Negotiate " + base64.b64encode(os.urandom(300)).decode(),
        "no token": "Negotiate",
    }
    # The replay of the SPNEGO form must come after its first use.
    assert sso.ask(get(sso.url("/spnego"), authorization("Negotiate " + negotiate))).status == 200
    for name, value in cases.items():
        r = sso.ask(get(sso.url("/" + name.replace(" ", "-")), authorization(value)))
        assert r.status == 407, name
        assert challenges(r)[:2] == ORDINARY_CHALLENGE, name
    assert sso.daemon.alive()
    assert [m.target for m in sso.origin.requests()] == ["/once", "/spnego"]
    # Still answering, and a fresh ticket still signs on.
    assert sso.curl("alice", "/after")[0] == "200"


@pytest.mark.parametrize("who", ["kerberos", "ntlm"])
def test_a_signed_on_user_no_rule_admits_is_challenged(sso, who):
    sso.start()
    if who == "kerberos":
        assert sso.curl("bob", "/b")[0] == "407"
        name = BOB
    else:
        with sso.client() as c:
            c.send(get(sso.url("/m"), authorization(type1())))
            assert c.response().status == 407
            c.send(get(sso.url("/m"), authorization(type3(MALLORY))))
            assert_ordinary_challenge(c.response())
        name = MALLORY
    assert sso.daemon.wait_log("NTLM user [%s] denied by access restrictions" % name)
    assert sso.origin.requests() == []
    record = sso.last_record(1)
    assert native_status(record) == "TCP_DENIED/407", record
    assert name not in user_field(record)


# ---- NTLM relayed -----------------------------------------------------------------------------

def test_ntlm_messages_are_relayed_on_one_service_connection(sso):
    sso.start()
    with sso.client() as c:
        c.send(get(sso.url("/n"), authorization(type1())))
        r = c.response()
        assert r.status == 407
        assert r.header("Content-Length") == "0"
        assert r.header("Proxy-support") == "Session-Based-Authentication"
        assert challenges(r) == [CHALLENGE]
        c.send(get(sso.url("/n"), authorization(type3(CAROL))))
        r = c.response()
        assert (r.status, r.body) == (200, b"origin /n")
        c.send(get(sso.url("/again")))
        assert c.response().status == 200
    seen = sso.service.records()
    assert [(s.kind, s.connection) for s in seen] == [(1, 1), (3, 1)]
    assert seen[0].line == "GET http://quillmoss-sso/authenticate HTTP/1.1"
    assert seen[0].headers["host"] == "quillmoss-sso"
    assert [s.authorization for s in seen] == [type1(), type3(CAROL)]
    assert sso.daemon.wait_log("received type 1 NTLM token")
    record = sso.last_record(1)
    assert native_status(record).endswith("/200"), record
    assert user_field(record) == CAROL + "@127.0.0.1"
    assert [m.all("proxy-authorization") for m in sso.origin.requests()] == [[], []]


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_a_body_sent_during_the_handshake_is_dropped(sso, framing):
    sso.start()
    # Read as a request, the body would be one: it must never reach the origin.
    smuggled = get(sso.url("/smuggled"))
    if framing == "chunked":
        lines, body = ("Transfer-Encoding: chunked",), b"%x\r\n%s\r\n0\r\n\r\n" % (
            len(smuggled), smuggled)
    else:
        lines, body = ("Content-Length: %d" % len(smuggled),), smuggled
    with sso.client() as c:
        c.send(get(sso.url("/post"), authorization(type1()), *lines, method="POST", body=body))
        assert c.response().status == 407
        c.send(get(sso.url("/after"), authorization(type3(CAROL))))
        r = c.response()
        assert (r.status, r.body) == (200, b"origin /after")
    assert [m.target for m in sso.origin.requests()] == ["/after"]
    assert sso.daemon.wait_log("must recieve the POSTDATA and discard it")
    assert not any("/smuggled" in r for r in records(sso.daemon.accesslog))


def test_the_service_down_challenges_ntlm_but_kerberos_signs_on(sso):
    sso.start(service=False)
    with sso.client() as c:
        c.send(get(sso.url("/n"), authorization(type1())))
        assert_ordinary_challenge(c.response())
        assert c.closed_by_proxy()
    assert sso.daemon.wait_log("connection failed to quillmoss-sso:8080")
    assert sso.curl("alice", "/k")[0] == "200"
    assert [m.target for m in sso.origin.requests()] == ["/k"]


@pytest.mark.parametrize("options", [
    dict(user_answer=lambda name: (None, None)),
    dict(user_answer=lambda name: ("", "cn=x;dc=test")),
    dict(challenge="NTLM " + "A" * HEAD_LINE_MAX),
], ids=["200 without a user", "200 with an empty user", "over-long challenge"])
def test_a_service_answer_that_names_nobody_is_a_failed_exchange(sso, options):
    sso.start(**options)
    with sso.client() as c:
        c.send(get(sso.url("/n"), authorization(type1())))
        r = c.response()
        if "challenge" not in options:
            assert r.status == 407 and challenges(r) == [CHALLENGE]
            c.send(get(sso.url("/n"), authorization(type3(CAROL))))
            r = c.response()
        assert_ordinary_challenge(r)
    assert sso.origin.requests() == []
    assert native_status(sso.last_record(1)) == "TCP_DENIED/407"


def test_an_over_long_token_is_refused_and_not_relayed(sso):
    sso.start()
    long_token = "NTLM " + ntlm_message(1, b"x" * HEAD_LINE_MAX)
    r = sso.ask(get(sso.url("/long"), authorization(long_token)))
    assert 400 <= r.status < 500 and r.status != 200
    assert sso.service.records() == []
    assert sso.daemon.alive()
    assert sso.ask(get(sso.url("/short"), authorization(type1()))).status == 407
    assert [s.kind for s in sso.service.records()] == [1]


def test_tokens_never_reach_a_log_line(sso):
    sso.start()
    status, trace = sso.curl("alice", "/spnego", verbose=True)
    assert status == "200", trace
    spnego = [l.split("Negotiate ", 1)[1].strip() for l in trace.splitlines()
              if l.startswith("> Proxy-Authorization: Negotiate ")]
    assert spnego, trace
    raw = kerberos_token(sso.capture_negotiate("alice"))
    forged = tampered(kerberos_token(sso.capture_negotiate("alice")))
    assert sso.ask(get(sso.url("/raw"), authorization("Negotiate " + raw))).status == 200
    assert sso.ask(get(sso.url("/forged"), authorization("Negotiate " + forged))).status == 407
    with sso.client() as c:
        c.send(get(sso.url("/n"), authorization(type1())))
        assert c.response().status == 407
        c.send(get(sso.url("/n"), authorization(type3(CAROL))))
        assert c.response().status == 200
    long_token = "NTLM " + ntlm_message(1, b"y" * HEAD_LINE_MAX)
    assert sso.ask(get(sso.url("/long"), authorization(long_token))).status != 200
    sso.daemon.stop()  # every line written
    sso.assert_not_logged(spnego=spnego[0], raw=raw, forged=forged, type1=type1(),
                          type3=type3(CAROL), challenge=CHALLENGE, over_long=long_token)


@pytest.mark.parametrize("source,lines,named", [
    ("127.0.0.1", (), "127.0.0.1"),
    ("127.0.0.1", ("X-Forwarded-For: 198.51.100.7",), "198.51.100.7"),
    (OUTSIDER, ("X-Forwarded-For: 198.51.100.7",), OUTSIDER),
], ids=["no forwarder", "trusted forwarder", "made up by an untrusted client"])
def test_the_service_is_told_the_client_address_the_rules_use(sso, source, lines, named):
    sso.start()
    r = sso.ask(get(sso.url("/x"), authorization(type1()), *lines), source=source)
    assert r.status == 407 and challenges(r) == [CHALLENGE]
    assert [s.forwarded_for for s in sso.service.records()] == [named]


def test_a_parent_never_sees_the_clients_tokens(sso):
    sso.start(parent=True)
    raw = kerberos_token(sso.capture_negotiate("alice"))
    r = sso.ask(get(sso.url("/k"), authorization("Negotiate " + raw)))
    assert r.status == 200
    with sso.client() as c:
        c.send(get(sso.url("/n"), authorization(type1())))
        assert c.response().status == 407
        c.send(get(sso.url("/n"), authorization(type3(CAROL))))
        assert c.response().status == 200
    seen = sso.parent.requests()
    assert [m.target for m in seen] == [sso.url("/k"), sso.url("/n")]
    assert [m.all("proxy-authorization") for m in seen] == [[], []]


def test_a_handshake_request_redirected_by_its_url_commands_goes_no_further(sso):
    sso.start()
    with sso.client() as c:
        c.send(get(sso.url("/r"), authorization(type1())))
        assert c.response().status == 407
        # Commands only in the Referer: the request is sent to the same URL with them.
        referer = sso.url("/page").replace("://", "://xx--nocache.")
        c.send(get(sso.url("/r"), authorization(type3(CAROL)), "Referer: " + referer))
        r = c.response()
        assert r.status == 302
        assert r.header("Location") == sso.url("/r").replace("://", "://xx--nocache.")
    assert sso.origin.requests() == []
    record = sso.last_record(1)
    time.sleep(0.3)  # a second record would show up now
    assert len(records(sso.daemon.accesslog)) == 1
    assert native_status(record) == "TCP_DENIED/400", record
    assert "invalid url command" in read(sso.daemon.accesslog) + read(sso.daemon.extlog)
