"""Parent proxies end to end: rules choosing an HTTP parent (Squid) or the direct route, a
parent that does not answer, SOCKS4 (dante and a scripted stand-in) and SOCKS5 (microsocks and
the stand-in), CONNECT tunnels through an HTTP parent, the CONNECT-tunnel parent type, and
CARP spreading URLs over two parents and the proxy itself.

The origin and every peer tell routes apart by address: the proxy reaches the origin from
127.0.0.1, Squid (listening on 127.0.0.5) from 127.0.0.6, microsocks (127.0.0.7) from
127.0.0.7 and dante (127.0.0.8) from 127.0.0.8.

The helpers here (the forward section's XML, the recording origin, the scripted HTTP parent,
Squid) serve test_parent_auth.py and test_icp.py too."""
import base64
import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import (ROOT, _fields, free_port, native_status, one_new_record, read,
                      sample_text, wait_until)
from test_access import LOG_LEVELS, Client, Proxy, get, listening
from test_connect import EchoServer

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from icp_peer import IcpPeer  # noqa: E402
from socks_stub import SocksStub  # noqa: E402
from tcpserver import TcpServer  # noqa: E402

OWN_HOST = "qmtest"
SQUID_ADDRESS, SQUID_OUTGOING = "127.0.0.5", "127.0.0.6"
MICROSOCKS_ADDRESS, DANTE_ADDRESS = "127.0.0.7", "127.0.0.8"
DIRECT_SOURCE = "127.0.0.1"
HEAD_LIMIT = 65536
BODY_LIMIT = 1 << 22

# ---- the forward section ------------------------------------------------------------------

# The fields of a rule in schema order, with the values a test rule starts from.
FORWARD_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""), ("host", ""),
    ("username", ""), ("password", ""), ("domain", ""), ("port", -1), ("icp", "none"),
    ("icp_port", 3130), ("type", "http"), ("protocols", "http,ftp"),
)


def forward_element(rules, enabled=True, carp=False, carp_range=0, neverdirect=False):
    """A <forward> element; `rules` holds dicts of FORWARD_FIELDS."""
    return "<forward>%s%s</forward>" % (
        _fields((("enabled", enabled), ("carp", carp), ("carp_range", carp_range),
                 ("neverdirect", neverdirect)), {}),
        "".join("<forward>%s</forward>" % _fields(FORWARD_FIELDS, r) for r in rules))


def set_general(text, name, value):
    text, n = re.subn(r"<%s>[^<]*</%s>" % (name, name), "<%s>%s</%s>" % (name, value, name), text)
    assert n == 1, name
    return text


def start_proxy(daemon, rules=(), enabled=True, carp=False, carp_range=0, cache=None,
                ctimeout=10, own_host=OWN_HOST, extra=(), neverdirect=False, profiles=()):
    """Starts the daemon with the given forward rules, every log level, CONNECT allowed to
    every port and `own_host` as its own host name (-H)."""
    port = free_port()
    sections = {"forward": forward_element(rules, enabled, carp, carp_range, neverdirect)}
    if cache is not None:
        sections["cache"] = cache
    text = sample_text(port, sections=sections)
    if profiles:
        # The profiles section is the last <profiles> element at the top level.
        at = text.rindex("<profiles>\n")
        end = text.index("</profiles>", at) + len("</profiles>")
        text = text[:at] + "<profiles>%s</profiles>" % "".join(profiles) + text[end:]
    text = set_general(text, "ctimeout", ctimeout)
    text = set_general(text, "cportrange", "1-65535")
    daemon.write_config(text)
    daemon.port = port
    daemon.start(["-d", LOG_LEVELS, "-H", own_host, *extra], wait_for=listening("127.0.0.1", port))
    return Proxy(daemon, [port])


def peer_field(native):
    """peer code/peer host of a native access-log record."""
    return native.split(" ")[8]


def post(url, body, *lines):
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n%s\r\n" % (url, url.split("/")[2], len(body),
                                              "".join(l + "\r\n" for l in lines))
            ).encode() + body


def port_open(address, port):
    try:
        with socket.create_connection((address, port), timeout=0.2):
            return True
    except OSError:
        return False


# ---- HTTP messages read by the stand-ins ------------------------------------------------------

class Message:
    def __init__(self, source, line, headers, body, connection=0):
        self.source = source
        self.connection = connection
        self.method, self.target = line.split(" ")[:2]
        self.headers = headers  # (lower-case name, value) in order
        self.body = body

    def all(self, name):
        return [v for n, v in self.headers if n == name]


class Closed(Exception):
    pass


def read_message(sock, buffered):
    """One request (head and Content-Length or chunked body) from `sock`; returns the line,
    the headers, the body and the bytes read beyond it."""
    while b"\r\n\r\n" not in buffered:
        if len(buffered) > HEAD_LIMIT:
            raise Closed()
        buffered += _recv(sock)
    head, _, buffered = buffered.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    fields = dict(headers)
    body = b""
    if fields.get("transfer-encoding", "").lower() == "chunked":
        while True:
            while b"\r\n" not in buffered:
                buffered += _recv(sock)
            size_line, _, buffered = buffered.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(buffered) < size + 2:
                buffered += _recv(sock)
            body += buffered[:size]
            buffered = buffered[size + 2:]
            if size == 0:
                break
            if len(body) > BODY_LIMIT:
                raise Closed()
    else:
        length = int(fields.get("content-length", "0"))
        if length > BODY_LIMIT:
            raise Closed()
        while len(buffered) < length:
            buffered += _recv(sock)
        body, buffered = buffered[:length], buffered[length:]
    return lines[0], headers, body, buffered


def _recv(sock):
    data = sock.recv(65536)
    if not data:
        raise Closed()
    return data


def answer(status, body=b"", headers=()):
    lines = ["HTTP/1.1 %s" % status, "Content-Type: text/plain", "Cache-Control: no-store",
             "Content-Length: %d" % len(body)] + ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class RecordingOrigin(TcpServer):
    """An origin server that records every request with the address it came from, and
    answers "origin <target>"; the paths in `cacheable` get an answer fresh for an hour,
    every other answer is never stored."""

    def __init__(self, cacheable=()):
        self.cacheable = set(cacheable)
        self._lock = threading.Lock()
        self._requests = []
        self.listen()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def _serve(self, c, number):
        c.settimeout(30)
        source = c.getpeername()[0]
        buffered = b""
        try:
            while not self.stopping.is_set():
                line, headers, body, buffered = read_message(c, buffered)
                message = Message(source, line, headers, body)
                with self._lock:
                    self._requests.append(message)
                text = b"origin " + message.target.encode("latin-1")
                if message.target in self.cacheable:
                    c.sendall(answer("200 OK", text).replace(
                        b"Cache-Control: no-store", b"Cache-Control: max-age=3600"))
                else:
                    c.sendall(answer("200 OK", text))
        except (OSError, Closed, ValueError):
            return
        finally:
            self._forget(c)
            c.close()


NTLM_FLAGS = 0x00018201  # Unicode, NTLM, always sign, target type domain
NTLM_TARGET = "QMPARENT"


def ntlm_message(value):
    """(message type, user name, domain) of an "NTLM <base64>" value; the names only for an
    authenticate message (type 3), as its flags say they are encoded."""
    scheme, _, text = value.partition(" ")
    if scheme != "NTLM" or not text:
        return None, None, None
    raw = base64.b64decode(text)
    if not raw.startswith(b"NTLMSSP\0") or len(raw) < 12:
        return None, None, None
    kind = struct.unpack_from("<I", raw, 8)[0]
    if kind != 3 or len(raw) < 64:
        return kind, None, None
    flags = struct.unpack_from("<I", raw, 60)[0]

    def field(at):
        length, _, offset = struct.unpack_from("<HHI", raw, at)
        return raw[offset:offset + length].decode("utf-16-le" if flags & 1 else "latin-1")
    return kind, field(36), field(28)


def ntlm_challenge():
    """A well-formed challenge (type 2): its fixed part of 48 bytes, then the target name."""
    target = NTLM_TARGET.encode("utf-16-le")
    fixed = (b"NTLMSSP\0" + struct.pack("<IHHII", 2, len(target), len(target), 48, NTLM_FLAGS)
             + os.urandom(8) + bytes(8) + struct.pack("<HHI", 0, 0, 48 + len(target)))
    return "NTLM " + base64.b64encode(fixed + target).decode()


class ScriptedParent(TcpServer):
    """An HTTP parent proxy that never fetches: it answers "parent <port> <target>" and
    records every request with the number of its connection.

    With `challenge` (Proxy-Authenticate values) it answers 407 to any request whose
    Proxy-Authorization is not `credentials`. With `ntlm` it wants an NTLM login: a request
    without one gets "NTLM", a negotiate message (type 1) a challenge, and an authenticate
    message (type 3) passes when it comes on the connection that was challenged; the
    authenticate message is not verified. A CONNECT that passes is answered with
    `connect_status` and, when that is 2xx, the tunnel echoes what it gets; without a status
    the connection is closed unanswered."""

    def __init__(self, challenge=(), credentials=None, ntlm=False, connect_status=None):
        self.challenge = list(challenge)
        self.credentials = credentials
        self.ntlm = ntlm
        self.connect_status = connect_status
        self._lock = threading.Lock()
        self._requests = []
        self.listen()

    def requests(self):
        with self._lock:
            return list(self._requests)

    def _serve(self, c, number):
        c.settimeout(30)
        buffered = b""
        challenged = False
        try:
            while not self.stopping.is_set():
                line, headers, body, buffered = read_message(c, buffered)
                message = Message(c.getpeername()[0], line, headers, body, number)
                with self._lock:
                    self._requests.append(message)
                demand = self._demand(message, challenged)
                if demand is not None:
                    challenged = self.ntlm and demand != ["NTLM"]
                    c.sendall(answer("407 Proxy Authentication Required", b"", [
                        ("Proxy-Authenticate", v) for v in demand]))
                    continue
                if message.method == "CONNECT":
                    self._tunnel(c, buffered)
                    return
                c.sendall(answer("200 OK", b"parent %d %s" % (
                    self.port, message.target.encode("latin-1"))))
        except (OSError, Closed, ValueError):
            return
        finally:
            self._forget(c)
            c.close()

    def _demand(self, message, challenged):
        """The Proxy-Authenticate values of a 407, or None when the request passes."""
        given = message.all("proxy-authorization")
        if self.ntlm:
            kind = ntlm_message(given[0])[0] if len(given) == 1 else None
            if kind == 3 and challenged:
                return None
            return [ntlm_challenge() if kind == 1 else "NTLM"]
        if self.challenge and given != [self.credentials]:
            return self.challenge
        return None

    def _tunnel(self, c, buffered):
        if self.connect_status is None:
            return
        c.sendall(("HTTP/1.1 %s\r\n\r\n" % self.connect_status).encode())
        if not self.connect_status.startswith("2"):
            return
        if buffered:
            c.sendall(buffered)
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(data)


# ---- Squid ------------------------------------------------------------------------------------

SQUID_CONF = """
http_port {address}:{port}
{icp}
cache deny all
tcp_outgoing_address {outgoing}
visible_hostname qmparent
pinger_enable off
pid_filename {dir}/squid.pid
logformat qm %ts %>a %rm %ru %>Hs %un %Ss "%{{Proxy-Authorization}}>h"
access_log stdio:{dir}/access.log qm
cache_log {dir}/cache.log
coredump_dir {dir}
shutdown_lifetime 0
{auth}
acl denied dst {denied}
http_access deny denied
{access}
"""
SQUID_DENIED = "127.0.0.3"  # Squid refuses every request to this address with 403
SQUID_USER, SQUID_PASSWORD = "qmuser", "pa ss:w0rd"
SQUID_LINE = re.compile(r'^(\S+) (\S+) (\S+) (\S+) (\S+) (\S+) (\S+) "(.*)"$')


class SquidRecord:
    def __init__(self, line):
        m = SQUID_LINE.match(line)
        assert m, line
        (_, self.client, self.method, self.url, status, self.user, self.code,
         self.authorization) = m.groups()
        self.status = int(status)

    def __repr__(self):
        return "<%s %s %d %s>" % (self.method, self.url, self.status, self.authorization)


class Squid:
    """Squid as a parent on 127.0.0.5, fetching from 127.0.0.6. `auth` is None, "basic"
    (SQUID_USER with SQUID_PASSWORD) or "ntlm" (any NTLM login); `icp` also opens an ICP
    port. It runs as its own user, so its folder is open to everyone."""

    def __init__(self, auth=None, icp=False):
        base = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
        os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="squid-%s-" % (auth or "plain"), dir=base)
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.icp_port = free_port() if icp else None
        auth_lines = ""
        if auth == "basic":
            htpasswd = os.path.join(self.dir, "htpasswd")
            hashed = subprocess.run(["openssl", "passwd", "-apr1", SQUID_PASSWORD],
                                    capture_output=True, text=True, check=True).stdout.strip()
            with open(htpasswd, "w") as f:
                f.write("%s:%s\n" % (SQUID_USER, hashed))
            os.chmod(htpasswd, 0o644)
            auth_lines = ("auth_param basic program /usr/lib/squid/basic_ncsa_auth %s\n"
                          "auth_param basic children 2\nauth_param basic realm qmparent"
                          % htpasswd)
        elif auth == "ntlm":
            auth_lines = ("auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                          "auth_param ntlm children 2")
        access = ("acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all"
                  if auth else "http_access allow all")
        # The ICP socket is bound to Squid's own address so that its replies come from the
        # address it was asked at.
        icp = ("icp_port %d\nicp_access allow all\nudp_incoming_address %s"
               % (self.icp_port, SQUID_ADDRESS) if icp else "icp_port 0")
        self.conf = os.path.join(self.dir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(SQUID_CONF.format(address=SQUID_ADDRESS, port=self.port, icp=icp,
                                      outgoing=SQUID_OUTGOING, dir=self.dir, auth=auth_lines,
                                      denied=SQUID_DENIED, access=access))
        self.proc = None

    def start(self):
        _adopt_orphans(True)
        self.proc = subprocess.Popen(["squid", "-N", "-f", self.conf], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = "Accepting ICP messages" if self.icp_port else "Accepting HTTP Socket connections"
        try:
            assert wait_until(lambda: ready in self.cache_log() or self.proc.poll() is not None,
                              20)
            assert self.proc.poll() is None, "squid did not start: " + self.cache_log()[-2000:]
            assert wait_until(lambda: port_open(SQUID_ADDRESS, self.port), 10)
        except BaseException:
            self.stop()
            raise
        return self

    def cache_log(self):
        return read(os.path.join(self.dir, "cache.log"))

    def records(self):
        return [SquidRecord(l) for l in read(os.path.join(self.dir, "access.log")).splitlines()
                if l]

    def stop(self):
        if self.proc is not None:
            stop_tree(self.proc)
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


# Helpers of a peer (Squid's authenticators, dante's workers) can outlive it by a moment;
# their new parent would be this process's init, which here never reaps them. While such a
# peer runs, this process adopts them instead and reaps them once the peer has gone.
PR_SET_CHILD_SUBREAPER = 36
_adopting = 0


def _adopt_orphans(on):
    global _adopting
    _adopting += 1 if on else -1
    if _adopting == (1 if on else 0):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0)


def stop_tree(proc, seconds=15):
    """Ends a peer started after _adopt_orphans(True) and every process it started."""
    helpers = _descendants(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    mine = [pid for pid in helpers if _parent_of(pid) == os.getpid()]
    for pid in mine:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    _reap(mine)
    _adopt_orphans(False)


def _parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def _reap(pids, seconds=10):
    deadline = time.monotonic() + seconds
    for pid in pids:
        while True:
            try:
                if os.waitpid(pid, os.WNOHANG)[0] or time.monotonic() > deadline:
                    break
            except ChildProcessError:
                break  # reaped already
            time.sleep(0.05)


def squid_rule(squid, **fields):
    return dict(dict(host=SQUID_ADDRESS, port=squid.port), **fields)


@pytest.fixture
def origin():
    o = RecordingOrigin()
    yield o
    o.stop()


@pytest.fixture(scope="module")
def squid():
    s = Squid().start()
    yield s
    s.stop()


# ---- which route a request takes --------------------------------------------------------------

ROUTE_CASES = [
    # name, forward rules (on the running Squid unless they name a host), section enabled,
    # the proxy's own host name (-H), route
    ("an HTTP rule", [dict()], True, OWN_HOST, "parent"),
    ("a disabled rule", [dict(enabled=False)], True, OWN_HOST, "direct"),
    ("a disabled section", [dict()], False, OWN_HOST, "direct"),
    ("a rule for FTP only", [dict(protocols="ftp")], True, OWN_HOST, "direct"),
    ("a rule for CONNECT only", [dict(protocols="connect")], True, OWN_HOST, "direct"),
    ("the request's profile", [dict(profiles="local")], True, OWN_HOST, "parent"),
    ("another profile", [dict(profiles="other")], True, OWN_HOST, "direct"),
    ("a negated profile", [dict(profiles="!local")], True, OWN_HOST, "direct"),
    ("an empty host ends the rules", [dict(host=""), dict()], True, OWN_HOST, "direct"),
    ("a non-matching rule before", [dict(profiles="other", port=1), dict()], True, OWN_HOST,
     "parent"),
    ("the proxy's own host name", [dict()], True, SQUID_ADDRESS, "direct"),
]


@pytest.mark.parametrize("name,rules,enabled,own_host,route", ROUTE_CASES,
                         ids=[c[0] for c in ROUTE_CASES])
def test_rules_choose_the_parent_or_the_direct_route(daemon, origin, squid, name, rules,
                                                    enabled, own_host, route):
    rules = [squid_rule(squid, **r) if r.get("host", SQUID_ADDRESS) else r for r in rules]
    proxy = start_proxy(daemon, rules, enabled=enabled, own_host=own_host)
    path = "/route/" + re.sub(r"\W", "-", name)
    url = origin.url(path)
    before = len(squid.records())
    r = proxy.ask(get(url))
    assert (r.status, r.body) == (200, b"origin " + path.encode())
    [request] = origin.requests()
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_MISS/200", native
    forwarding = "[IP:127.0.0.1] forwarding to %s:%d" % (SQUID_ADDRESS, squid.port)
    if route == "parent":
        assert request.source == SQUID_OUTGOING
        assert peer_field(native) == "DEFAULT_PARENT/" + SQUID_ADDRESS
        assert forwarding in proxy.log()
        assert wait_until(lambda: [x.url for x in squid.records()[before:]] == [url])
    else:
        assert request.source == DIRECT_SOURCE
        assert peer_field(native) == "DIRECT/127.0.0.1"
        assert forwarding not in proxy.log()
        assert squid.records()[before:] == []


# ---- a parent that does not answer ------------------------------------------------------------

def test_a_parent_without_listener_and_no_other_route_gets_an_error_page(daemon):
    """Nothing listens at the parent's port nor at the origin's: the client gets a page
    rather than a wait, whichever route was tried last."""
    dead_parent, dead_origin = free_port(), free_port()
    proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=dead_parent)])
    r = proxy.ask(get("http://127.0.0.1:%d/x" % dead_origin))
    assert r.outcome() == (503, "noconnect")
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_CONNECTION_FAILED/503"
    assert "127.0.0.1:%d did not answer" % dead_parent in proxy.log()


@pytest.mark.parametrize("neverdirect", [False, True])
def test_neverdirect_refuses_rather_than_going_around_a_dead_parent(daemon, origin, neverdirect):
    """The only parent is dead: without `neverdirect` the request goes to the origin itself;
    with it the client gets the noconnect page and the origin sees nothing, also on the next
    request (while the parent is left out, no rule offers a candidate at all)."""
    dead = free_port()
    proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=dead)], neverdirect=neverdirect)
    for n in range(2):
        r = proxy.ask(get(origin.url("/never-direct/%d" % n)))
        native, _ = one_new_record(daemon, n)
        if neverdirect:
            assert r.outcome() == (503, "noconnect"), n
            assert native_status(native) == "TCP_CONNECTION_FAILED/503"
        else:
            assert (r.status, r.body) == (200, b"origin /never-direct/%d" % n), n
            assert peer_field(native) == "DIRECT/127.0.0.1"
    assert len(origin.requests()) == (0 if neverdirect else 2)
    assert ("no parent available, direct connections are not allowed" in proxy.log()) \
        == neverdirect


def test_a_dead_parent_is_passed_over_for_the_next_one_for_30_seconds(daemon, origin, squid):
    """The dead parent wins by an ICP hit, so it is tried first; once its connection fails
    the next rule serves the request, and the following request does not even ask the dead
    parent's ICP port."""
    dead = free_port()
    peer = IcpPeer("hit")
    try:
        proxy = start_proxy(daemon, [
            dict(host="127.0.0.1", port=dead, icp="parent", icp_port=peer.port),
            squid_rule(squid)])
        for n in range(2):
            url = origin.url("/after-dead/%d" % n)
            r = proxy.ask(get(url))
            assert (r.status, r.body) == (200, ("origin /after-dead/%d" % n).encode()), n
            assert origin.requests()[-1].source == SQUID_OUTGOING
            native, _ = one_new_record(daemon, n)
            assert peer_field(native) == "DEFAULT_PARENT/" + SQUID_ADDRESS
        assert len(peer.queries()) == 1
        assert proxy.log().count("127.0.0.1:%d did not answer" % dead) == 1
    finally:
        peer.stop()


# ---- SOCKS --------------------------------------------------------------------------------------

def wait_listening(address, port, proc):
    assert wait_until(lambda: port_open(address, port) or proc.poll() is not None, 10)
    assert proc.poll() is None, "the peer exited at start"


@pytest.fixture
def microsocks(spawn):
    def run(login=None):
        port = free_port()
        args = ["microsocks", "-i", MICROSOCKS_ADDRESS, "-p", str(port), "-b", MICROSOCKS_ADDRESS]
        if login:
            args += ["-u", login[0], "-P", login[1]]
        wait_listening(MICROSOCKS_ADDRESS, port, spawn(args))
        return port
    return run


DANTE_CONF = """
logoutput: {dir}/danted.log
internal: {address} port = {port}
external: {address}
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}
socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 protocol: tcp }}
"""


@pytest.fixture
def dante(workdir):
    port = free_port()
    conf = os.path.join(workdir, "danted.conf")
    with open(conf, "w") as f:
        f.write(DANTE_CONF.format(dir=workdir, address=DANTE_ADDRESS, port=port))
    _adopt_orphans(True)
    proc = subprocess.Popen(["danted", "-f", conf, "-p", os.path.join(workdir, "danted.pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(DANTE_ADDRESS, port, proc)
        yield port
    finally:
        stop_tree(proc)


SOCKS_LOGIN = ("sockuser", "s0cks-pw")
SOCKS_CASES = [
    # name, SOCKS type, server login, rule user and password, origin source or error template
    ("SOCKS5 without login", "socks5", None, ("", ""), MICROSOCKS_ADDRESS),
    ("SOCKS5 with login", "socks5", SOCKS_LOGIN, SOCKS_LOGIN, MICROSOCKS_ADDRESS),
    ("SOCKS5 wrong password", "socks5", SOCKS_LOGIN, ("sockuser", "wrong"), "noconnect"),
    ("SOCKS5 login missing", "socks5", SOCKS_LOGIN, ("", ""), "noconnect"),
    ("SOCKS4", "socks4", None, ("", ""), DANTE_ADDRESS),
]


@pytest.mark.parametrize("name,kind,login,credentials,outcome", SOCKS_CASES,
                         ids=[c[0] for c in SOCKS_CASES])
def test_socks_parents(request, daemon, origin, microsocks, name, kind, login, credentials,
                       outcome):
    if kind == "socks5":
        address, port = MICROSOCKS_ADDRESS, microsocks(login)
    else:
        address, port = DANTE_ADDRESS, request.getfixturevalue("dante")
    proxy = start_proxy(daemon, [dict(host=address, port=port, type=kind,
                                      username=credentials[0], password=credentials[1])])
    url = origin.url("/socks")
    r = proxy.ask(get(url))
    native, _ = one_new_record(daemon, 0)
    if outcome.startswith("127."):
        assert (r.status, r.body) == (200, b"origin /socks")
        assert [m.source for m in origin.requests()] == [outcome]
        assert native_status(native) == "TCP_MISS/200"
        # The SOCKS server is the peer of the record, as an HTTP parent would be.
        assert peer_field(native) == "DEFAULT_PARENT/" + address
    else:
        assert r.outcome() == (503, outcome)
        assert origin.requests() == []
        assert native_status(native) == "TCP_CONNECTION_FAILED/503"
        assert "%s protocol failed: server: %s:%d" % (kind, address, port) in proxy.log()
    if credentials[1]:
        assert credentials[1] not in read(daemon.logfile)


def test_a_pooled_connection_serves_only_its_own_route(daemon, origin, microsocks):
    """Requests with an X-Route header get a profile whose forward rule names the SOCKS
    server, with the right or a wrong login; the others go direct. Every connection is
    pooled after its request, yet a request never takes one opened for another route: a
    direct connection does not carry a SOCKS request past the SOCKS server, and one the SOCKS
    server accepted with the right login does not make the wrong login appear to work."""
    from test_content import profile_xml
    port = microsocks(SOCKS_LOGIN)
    socks = dict(host=MICROSOCKS_ADDRESS, port=port, type="socks5")
    proxy = start_proxy(
        daemon,
        [dict(socks, profiles="socks-good", username=SOCKS_LOGIN[0], password=SOCKS_LOGIN[1]),
         dict(socks, profiles="socks-bad", username=SOCKS_LOGIN[0], password="wrong")],
        profiles=[profile_xml("X-Route: good", "socks-good"),
                  profile_xml("X-Route: bad", "socks-bad")])
    steps = [
        # route header, expected status, source the origin sees (None: not reached)
        (None, 200, DIRECT_SOURCE),
        ("bad", 503, None),
        ("good", 200, MICROSOCKS_ADDRESS),
        ("bad", 503, None),
        (None, 200, DIRECT_SOURCE),
    ]
    for n, (route, status, source) in enumerate(steps):
        before = len(origin.requests())
        lines = ("X-Route: " + route,) if route else ()
        r = proxy.ask(get(origin.url("/route/%d" % n), *lines))
        assert r.status == status, (n, route)
        sources = [m.source for m in origin.requests()[before:]]
        assert sources == ([source] if source else []), (n, route)
        one_new_record(daemon, n)
    assert "reusing a common socket from connection pool" in proxy.log()


SOCKS4_USER = "root"  # the user the tests run as: -u must not change it
SOCKS_STUB_CASES = [
    # name, rule type, stub script and code, error template
    ("SOCKS4 refused (91)", "socks4", "socks4", 91, "noconnect"),
    ("SOCKS5 no acceptable method", "socks5", "socks5-method", 0xff, "noconnect"),
    ("SOCKS5 CONNECT refused", "socks5", "socks5-reply", 5, "noconnect"),
    ("SOCKS4 server silent", "socks4", "silent", 0, "noconnect"),
    ("SOCKS5 server silent", "socks5", "silent", 0, "noconnect"),
]


@pytest.mark.parametrize("name,kind,script,code,template", SOCKS_STUB_CASES,
                         ids=[c[0] for c in SOCKS_STUB_CASES])
def test_socks_refusals_give_an_error_page(daemon, name, kind, script, code, template):
    """A silent server is given up once the connect timeout (2 s here) has passed, well
    before the client's patience (10 s) ends."""
    stub = SocksStub(script, code)
    try:
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=stub.port, type=kind)],
                            ctimeout=2, extra=["-u", SOCKS4_USER])
        target = free_port()
        r = proxy.ask(get("http://127.0.0.1:%d/s" % target))
        assert r.outcome() == (503, template)
        native, _ = one_new_record(daemon, 0)
        assert native_status(native) == "TCP_CONNECTION_FAILED/503"
        assert "%s protocol failed: server: 127.0.0.1:%d" % (kind, stub.port) in proxy.log()
        [sent] = stub.received()
        if kind == "socks4":
            # version, CONNECT, port, address, the user id (-u) and its NUL
            assert sent == bytes([4, 1, target >> 8, target & 0xff, 127, 0, 0, 1]) + \
                SOCKS4_USER.encode() + b"\0"
        else:
            assert sent.startswith(bytes([5, 2, 0, 2])), sent
    finally:
        stub.stop()


def test_an_over_long_socks5_host_name_is_never_sent(daemon):
    stub = SocksStub("socks5-reply", 0)
    try:
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=stub.port, type="socks5")])
        host = ".".join(["a" * 59] * 5) + ".example"  # 308 bytes
        r = proxy.ask(get("http://%s/long" % host))
        assert r.status == 503
        assert "socks5 protocol failed: server: 127.0.0.1:%d" % stub.port in proxy.log()
        for sent in stub.received():
            assert bytes([5, 2, 0, 2]).startswith(sent), sent
    finally:
        stub.stop()


# ---- CONNECT through an HTTP parent -------------------------------------------------------------

def tunnel_round_trip(sock, payload):
    sock.sendall(payload)
    back = b""
    while len(back) < len(payload):
        chunk = sock.recv(65536)
        assert chunk, "the tunnel closed after %d bytes" % len(back)
        back += chunk
    return back


def connect_through(proxy, target):
    """Sends a CONNECT for `target` and returns the open client and the proxy's answer."""
    c = Client(proxy.port)
    c.send(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target.encode(), target.encode()))
    return c, c.response(tunnel=True)


def assert_tunnel(daemon, proxy, target, peer):
    """A CONNECT to `target` (an echo server) opens and carries bytes both ways."""
    c, r = connect_through(proxy, target)
    with c:
        assert r.status == 200, r
        payload = os.urandom(100_000)
        assert tunnel_round_trip(c.sock, payload) == payload
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_MISS/200", native
    assert native.split(" ")[5:7] == ["CONNECT", target]
    assert peer_field(native) == peer


def assert_noconnect(daemon, proxy, target, peer):
    c, r = connect_through(proxy, target)
    with c:
        assert r.outcome() == (503, "noconnect")
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_CONNECTION_FAILED/503", native
    assert peer_field(native) == peer


def test_connect_through_squid_opens_a_tunnel(daemon, squid):
    echo = EchoServer()
    proxy = start_proxy(daemon, [squid_rule(squid, protocols="connect")])
    target = "127.0.0.1:%d" % echo.port
    assert_tunnel(daemon, proxy, target, "DEFAULT_PARENT/" + SQUID_ADDRESS)
    assert wait_until(lambda: ("CONNECT", target, 200) in
                      [(x.method, x.url, x.status) for x in squid.records()])


def test_connect_refused_by_squid_gives_the_noconnect_page(daemon, squid):
    proxy = start_proxy(daemon, [squid_rule(squid, protocols="connect")])
    target = "%s:%d" % (SQUID_DENIED, free_port())
    assert_noconnect(daemon, proxy, target, "DEFAULT_PARENT/" + SQUID_ADDRESS)
    assert wait_until(lambda: any(x.url == target and x.status == 403 for x in squid.records()))


CONNECT_ANSWERS = [
    # the scripted parent's answer to CONNECT (None: it closes without one), tunnel opened
    ("200 Connection established", True),
    ("204 No Content", True),
    ("302 Found", False),
    ("500 Internal Server Error", False),
    (None, False),
]


@pytest.mark.parametrize("status,opened", CONNECT_ANSWERS, ids=[str(c[0]) for c in CONNECT_ANSWERS])
def test_connect_is_open_on_any_2xx_of_the_parent_only(daemon, status, opened):
    parent = ScriptedParent(connect_status=status)
    try:
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=parent.port,
                                          protocols="connect")])
        target = "127.0.0.1:%d" % free_port()  # the parent itself is the tunnel's end
        if opened:
            assert_tunnel(daemon, proxy, target, "DEFAULT_PARENT/127.0.0.1")
        else:
            assert_noconnect(daemon, proxy, target, "DEFAULT_PARENT/127.0.0.1")
        assert [(m.method, m.target) for m in parent.requests()] == [("CONNECT", target)]
    finally:
        parent.stop()


def test_a_connect_tunnel_parent_carries_plain_http(daemon, origin, squid):
    proxy = start_proxy(daemon, [squid_rule(squid, type="connect")])
    url = origin.url("/through-tunnel")
    r = proxy.ask(get(url))
    assert (r.status, r.body) == (200, b"origin /through-tunnel")
    [request] = origin.requests()
    # The request reaches the origin as a direct request would, from Squid's address.
    assert (request.source, request.target) == (SQUID_OUTGOING, "/through-tunnel")
    native, _ = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_MISS/200"
    assert peer_field(native) == "DEFAULT_PARENT/" + SQUID_ADDRESS
    # Squid records a tunnel once it closes, and the proxy keeps it open for reuse.
    daemon.stop()
    assert wait_until(lambda: [(x.method, x.url, x.status) for x in squid.records()
                               if x.url.endswith(":%d" % origin.port)]
                      == [("CONNECT", "127.0.0.1:%d" % origin.port, 200)])


# ---- CARP ------------------------------------------------------------------------------------

MASK = 0xFFFFFFFF


def rotl32(value, bits):
    return ((value << bits) | (value >> (32 - bits))) & MASK


def carp_text_hash(text):
    value = 0
    for c in text.encode():
        value = (value * 0x80001 + value // 8192 + c) & MASK
    return value


def carp_score(url, member, carp_range=0):
    member_hash = rotl32((carp_text_hash(member) * 0x62531966) & MASK, 21)
    score = rotl32(((carp_text_hash(url) ^ member_hash) * 0x62531966) & MASK, 21)
    return score % carp_range if carp_range else score


def carp_choice(url, members, own, carp_range):
    """The member port a URL goes to, or None when the proxy's own score is highest (ties
    included)."""
    best = max(carp_score(url, m, carp_range) for m in members)
    if carp_score(url, own, carp_range) >= best:
        return None
    winners = [p for m, p in members.items() if carp_score(url, m, carp_range) == best]
    assert len(winners) == 1, "a tie between members: the choice would be random"
    return winners[0]


@pytest.mark.parametrize("carp_range", [0, 1])
def test_carp_spreads_urls_over_the_members_and_the_proxy(daemon, origin, carp_range):
    parents = [ScriptedParent(), ScriptedParent()]
    try:
        proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=p.port) for p in parents],
                            carp=True, carp_range=carp_range)
        members = {"127.0.0.1:%d" % p.port: p.port for p in parents}
        own = "%s:%d" % (OWN_HOST, proxy.port)
        # Two paths for each member and two for the proxy itself, found by the hash; with a
        # range of 1 every score is 0 and the proxy fetches everything itself.
        wanted = {None: 2} if carp_range == 1 else {None: 2, parents[0].port: 2,
                                                    parents[1].port: 2}
        chosen = {}  # path -> member port, None for the proxy itself
        for n in range(2000):
            path = "/carp/%d" % n
            where = carp_choice(origin.url(path), members, own, carp_range)
            if wanted.get(where, 0):
                wanted[where] -= 1
                chosen[path] = where
            if not any(wanted.values()):
                break
        assert not any(wanted.values())
        count = 0
        for _ in range(2):  # the same URL goes the same way again
            for path, where in chosen.items():
                url = origin.url(path)
                r = proxy.ask(get(url))
                native, _ = one_new_record(daemon, count)
                count += 1
                if where is None:
                    assert r.body == b"origin " + path.encode()
                    assert peer_field(native) == "DIRECT/127.0.0.1", url
                else:
                    assert r.body == b"parent %d %s" % (where, url.encode()), url
                    assert peer_field(native) == "CARP/127.0.0.1", url
        for parent in parents:
            assert sorted(m.target for m in parent.requests()) == sorted(
                [origin.url(path) for path, where in chosen.items() if where == parent.port] * 2)
        assert sorted(m.target for m in origin.requests()) == sorted(
            [path for path, where in chosen.items() if where is None] * 2)
    finally:
        for p in parents:
            p.stop()


# ---- the parent-proxy test page -----------------------------------------------------------------

def test_proxytest_shows_the_head_the_parent_sent_back(daemon, origin, squid):
    proxy = start_proxy(daemon, [squid_rule(squid)])
    url = "http://xx--proxytest.127.0.0.1:%d/t/page" % origin.port
    r = proxy.ask(get(url))
    assert r.status == 200, r
    body = r.body.decode("latin-1")
    assert "Headers received from %s:%d" % (SQUID_ADDRESS, squid.port) in body, body
    # Squid connected back to the proxy's own listener and named itself in Via.
    pre = body[body.index("<pre>"):body.index("</pre>")]
    assert pre.startswith("<pre>GET / HTTP/1.1") or pre.startswith("<pre>GET http"), pre
    assert "Via:" in pre, pre
    assert "failed to connect back" not in body
    # The page replaced the object: the origin was never asked.
    assert origin.requests() == []


def test_proxytest_with_a_parent_that_cannot_connect_back(daemon, origin):
    # A parent that answers by itself, never fetching: nothing connects back to the proxy.
    parent = ScriptedParent()
    try:
        port = free_port()
        rules = [dict(host="127.0.0.1", port=parent.port)]
        text = sample_text(port, sections={"forward": forward_element(rules, True, False, 0)})
        # The general section's timeout (the first one) bounds the wait for the connection back.
        text = re.sub(r"<timeout>[^<]*</timeout>", "<timeout>2</timeout>", text, count=1)
        daemon.write_config(text)
        daemon.start(["-d", LOG_LEVELS, "-H", OWN_HOST], wait_for=listening("127.0.0.1", port))
        r = Proxy(daemon, [port]).ask(
            get("http://xx--proxytest.127.0.0.1:%d/t/page" % origin.port))
        body = r.body.decode("latin-1")
        assert "127.0.0.1:%d failed to connect back" % parent.port in body, body
        assert "did not connect back" in daemon.log(), "no log line"
    finally:
        parent.stop()
