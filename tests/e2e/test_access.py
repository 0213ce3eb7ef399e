"""Access control end to end: the policy with and without rules, rule matching by client
address and listener, local accounts and PAM logins (challenges, realm, the password cache and
the URL command that flushes it), permission bits, NTLM offers, X-Forwarded-For from trusted
and untrusted peers, and a refused request's body read so the connection stays in step."""
import base64
import glob
import os
import re
import secrets
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import (LOOPBACK_RANGE, access_element, free_port, native_status, one_new_record,
                      read, records, wait_until)

LOG_LEVELS = str(0x1fffffff)
A1, A2 = "127.0.0.1", "127.0.0.2"
NOT_ADMITTED = (403, "noaccess")
SECRET = "Qm-S3cret-91f"
DISCONNECTED = "disconnected after making"


# ---- helpers -------------------------------------------------------------------------------

class Response:
    def __init__(self, head, body):
        self.head = head
        lines = head.split("\r\n")
        self.status = int(lines[0].split()[1])
        self.fields = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.fields.append((name.strip().lower(), value.strip()))
        self.body = body

    def all(self, name):
        return [v for n, v in self.fields if n == name.lower()]

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    @property
    def template(self):
        return self.header("X-Template")

    def outcome(self):
        return (self.status, self.template)

    def __repr__(self):
        return "<%s>" % self.head.split("\r\n")[0]


class Client:
    """One client connection to the proxy, bound to a chosen local address."""

    def __init__(self, port, source=A1, host=A1):
        self.sock = socket.create_connection((host, port), timeout=10,
                                             source_address=(source, 0))
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _more(self, what):
        chunk = self.sock.recv(65536)
        assert chunk, "the proxy closed the connection before %s: %r" % (what, self.buf[:300])
        self.buf += chunk

    def send(self, data):
        self.sock.sendall(data)

    def response(self, tunnel=False):
        """Reads one response; a tunnel's 2xx has no body."""
        while b"\r\n\r\n" not in self.buf:
            self._more("a whole response head")
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        r = Response(head.decode("latin-1"), b"")
        length = r.header("Content-Length")
        if tunnel and 200 <= r.status < 300:
            return r
        if length is None:
            # Without a length the body ends where the proxy closes the connection.
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            r.body, self.buf = self.buf, b""
            return r
        while len(self.buf) < int(length):
            self._more("the whole body")
        r.body, self.buf = self.buf[:int(length)], self.buf[int(length):]
        return r

    def closed_by_proxy(self):
        """True when the proxy ends the connection (no further bytes come)."""
        self.sock.settimeout(5)
        try:
            return self.buf == b"" and self.sock.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            return False


class Proxy:
    """A started daemon and its listeners; ask() sends one request on a new connection and
    returns once the daemon has logged the connection's end, so the diagnostic log is complete
    for that request."""

    def __init__(self, daemon, ports):
        self.daemon = daemon
        self.ports = ports
        self.port = ports[0]

    def ask(self, data, source=A1, port=None):
        before = self.daemon.log().count(DISCONNECTED)
        with Client(port or self.port, source) as c:
            c.send(data)
            r = c.response(tunnel=data.startswith(b"CONNECT"))
        assert wait_until(lambda: self.daemon.log().count(DISCONNECTED) > before)
        return r

    def log(self):
        return self.daemon.log()


def listening(address, port):
    return "network: listening on %s:%d" % (address, port)


def start(daemon, access, *extra, ports=1, cportrange=None, listen=()):
    """Starts the daemon with every log level on `ports` loopback listeners (the first from the
    document, the others from -L) plus the -L addresses in `listen`."""
    chosen = [free_port() for _ in range(ports)]
    if callable(access):
        access = access(chosen)
    daemon.write_config(port=chosen[0], access=access)
    if cportrange is not None:
        text, n = re.subn(r"<cportrange>[^<]*</cportrange>",
                          "<cportrange>%s</cportrange>" % cportrange, read(daemon.configfile))
        assert n == 1
        daemon.write_config(text)
    args = ["-d", LOG_LEVELS, *extra]
    for p in chosen[1:]:
        args += ["-L", "%s:%d" % (A1, p)]
    for a in listen:
        args += ["-L", a]
    daemon.start(args, wait_for=listening(A1, chosen[0]))
    for p in chosen[1:]:
        assert daemon.wait_log(listening(A1, p))
    for a in listen:
        assert daemon.wait_log("network: listening on " + a)
    return Proxy(daemon, chosen)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def get(url, *lines):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n"
            % (url, url.split("/")[2], "".join(l + "\r\n" for l in lines))).encode()


def with_credentials(url, user, password, *lines):
    return get(url, "Proxy-Authorization: " + basic(user, password), *lines)


def user_field(record):
    return record.split()[7]


def assert_not_logged(daemon, *pairs):
    """Neither a password nor its Basic encoding shows in any log of the daemon."""
    texts = {p: read(p) for p in (daemon.logfile, daemon.accesslog, daemon.extlog,
                                  daemon.stdout, daemon.stderr)}
    for user, password in pairs:
        encoded = basic(user, password).split()[1]
        for path, text in texts.items():
            assert password not in text, "the password of %s is in %s" % (user, path)
            assert encoded not in text, "the Basic credentials of %s are in %s" % (user, path)


def assert_challenge_record(daemon, before, status, claimed):
    native, _ = one_new_record(daemon, before)
    assert native_status(native) == "TCP_DENIED/%d" % status, native
    who = user_field(native)
    assert who == "-" or who.startswith("anonymous@"), "a failed login lent its name: " + who
    assert claimed not in who


# ---- the policy without rules --------------------------------------------------------------

REQUEST_FORMS = {
    "proxy form": "GET http://127.0.0.1:{n}/f.txt HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
    "origin form": "GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
    "CONNECT": "CONNECT 127.0.0.1:{n} HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
}


def request_form(form, nginx):
    return REQUEST_FORMS[form].format(n=nginx.port).encode()


@pytest.mark.parametrize("form", list(REQUEST_FORMS))
def test_default_deny_without_rules_refuses_every_request(daemon, nginx, form):
    nginx.put("f.txt", "hello\n")
    proxy = start(daemon, access_element(defaultdeny=True), cportrange="1-65535")
    r = proxy.ask(request_form(form, nginx))
    assert r.outcome() == NOT_ADMITTED
    native, extended = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_DENIED/403"
    assert '"access-section access policy restrictions"' in extended
    log = proxy.log()
    assert "[IP:127.0.0.1] access policy has refused connection on port %d" % proxy.port in log
    assert "[IP:127.0.0.1] Access Denied by Access Restrictions" in log
    assert nginx.access_lines() == []


@pytest.mark.parametrize("form", ["proxy form", "origin form"])
def test_no_default_deny_without_rules_admits_every_request_anonymously(daemon, nginx, form):
    nginx.put("f.txt", "hello\n")
    proxy = start(daemon, access_element(defaultdeny=False))
    r = proxy.ask(request_form(form, nginx))
    assert (r.status, r.body) == (200, b"hello\n")
    native, _ = one_new_record(daemon, 0)
    assert user_field(native) == "anonymous@127.0.0.1"


# ---- which rule matches -------------------------------------------------------------------

def at(*sources, listeners=(0, 1)):
    return {(s, i) for s in sources for i in listeners}


EVERYONE = at(A1, A2)

RULE_CASES = [
    # name, defaultdeny, allow rules, deny rules, admitted (client address, listener) pairs;
    # "{p0}" and "{p1}" in a rule stand for the two listeners' ports.
    ("allow one address", True, [dict(addresses=A1)], [], at(A1)),
    ("disabled allow rule", True, [dict(addresses=A1, enabled=False)], [], set()),
    ("address range and list", True, [dict(addresses="127.0.0.2-127.0.0.3,127.0.0.9")], [],
     at(A2)),
    ("deny wins over allow", True, [dict(addresses=LOOPBACK_RANGE)], [dict(addresses=A2)],
     at(A1)),
    ("deny and allow of the same address", True, [dict(addresses=A1)], [dict(addresses=A1)],
     set()),
    ("default rule, one address denied", False, [], [dict(addresses=A2)], at(A1)),
    ("allow overrides a deny", False, [dict(addresses=A2)], [dict(addresses=LOOPBACK_RANGE)],
     at(A2)),
    ("default rule despite a credential rule", False, [dict(user="alice", password=SECRET)],
     [], EVERYONE),
    ("listener by address and port", True, [dict(interfaces="127.0.0.1:{p1}")], [],
     at(A1, A2, listeners=(1,))),
    ("listener by port only", True, [dict(interfaces="*:{p0}")], [],
     at(A1, A2, listeners=(0,))),
    ("listener by address only", True, [dict(interfaces="127.0.0.1:*")], [], EVERYONE),
    ("every listener", True, [dict(interfaces="*:*")], [], EVERYONE),
    ("listener of another address", True, [dict(interfaces="127.0.0.9:*")], [], set()),
    ("listener entry without a colon", True, [dict(interfaces="127.0.0.1")], [], set()),
    ("listener list", True, [dict(interfaces="127.0.0.1,*:{p1}")], [],
     at(A1, A2, listeners=(1,))),
    ("listener and address together", True, [dict(interfaces="*:{p0}", addresses=A2)], [],
     {(A2, 0)}),
    ("deny on one listener", True, [dict()], [dict(interfaces="*:{p1}")],
     at(A1, A2, listeners=(0,))),
]


def with_ports(rules, ports):
    names = {"p%d" % i: p for i, p in enumerate(ports)}
    return [{k: v.format(**names) if isinstance(v, str) else v for k, v in r.items()}
            for r in rules]


@pytest.mark.parametrize("name,defaultdeny,allow,deny,admitted", RULE_CASES,
                         ids=[c[0] for c in RULE_CASES])
def test_rules_match_by_client_address_and_listener(daemon, nginx, name, defaultdeny, allow,
                                                     deny, admitted):
    url = nginx.put("f.txt", "hello\n")
    proxy = start(daemon, lambda ports: access_element(
        defaultdeny=defaultdeny, allow=with_ports(allow, ports), deny=with_ports(deny, ports)),
        ports=2)
    seen, expected = {}, {}
    for source in (A1, A2):
        for i, port in enumerate(proxy.ports):
            seen[(source, i)] = proxy.ask(get(url), source=source, port=port).outcome()
            expected[(source, i)] = (200, None) if (source, i) in admitted else NOT_ADMITTED
    assert seen == expected


# ---- local accounts -----------------------------------------------------------------------

LOCAL_ACCOUNT = access_element(allow=[dict(user="alice", password=SECRET)])
REALM = 'Basic realm="localhost"'  # the sample's hostname setting

CREDENTIALS = [
    # name, Proxy-Authorization line or None, admitted
    ("right", basic("alice", SECRET), True),
    ("wrong password", basic("alice", "not-" + SECRET), False),
    ("other user", basic("mallory", SECRET), False),
    ("user name case", basic("Alice", SECRET), False),
    ("none", None, False),
    ("undecodable", "Basic %%%%", False),
]


@pytest.mark.parametrize("name,authorization,admitted", CREDENTIALS,
                         ids=[c[0] for c in CREDENTIALS])
def test_a_local_account_admits_its_credentials_and_challenges_others(daemon, nginx, name,
                                                                      authorization, admitted):
    url = nginx.put("f.txt", "hello\n")
    proxy = start(daemon, LOCAL_ACCOUNT)
    lines = ["Proxy-Authorization: " + authorization] if authorization else []
    with Client(proxy.port) as c:
        c.send(get(url, *lines))
        r = c.response()
        if admitted:
            assert (r.status, r.body) == (200, b"hello\n")
            native, _ = one_new_record(daemon, 0)
            assert user_field(native).split("@")[0] == "alice"
        else:
            assert r.status == 407
            assert r.all("Proxy-Authenticate") == [REALM]
            assert c.closed_by_proxy(), "a challenged connection is not kept alive"
            assert_challenge_record(daemon, 0, 407, "alice")
            assert nginx.access_lines() == []
    assert_not_logged(daemon, ("alice", SECRET), ("alice", "not-" + SECRET),
                      ("mallory", SECRET), ("Alice", SECRET))


@pytest.mark.parametrize("extra,realm", [
    ([], "localhost"),
    (["-H", "proxy.example.test"], "proxy.example.test"),
])
def test_the_realm_is_the_proxy_host_name(daemon, extra, realm):
    proxy = start(daemon, LOCAL_ACCOUNT, *extra)
    r = proxy.ask(get("http://127.0.0.1:9/"))
    assert r.status == 407
    assert r.all("Proxy-Authenticate") == ['Basic realm="%s"' % realm]


ORIGIN_FORM_CASES = [
    # name, Host line, credential line, past the login
    ("host is the proxy", "Host: localhost", "Authorization: " + basic("alice", SECRET), True),
    ("host in other case", "Host: LocalHost", "Authorization: " + basic("alice", SECRET), True),
    ("no host line", None, "Authorization: " + basic("alice", SECRET), True),
    ("host is another server", "Host: 127.0.0.1:{n}", "Authorization: " + basic("alice", SECRET),
     False),
    ("wrong password", "Host: localhost", "Authorization: " + basic("alice", "x" + SECRET), False),
    ("no credentials", "Host: localhost", None, False),
    ("proxy credentials", "Host: localhost", "Proxy-Authorization: " + basic("alice", SECRET),
     False),
]


@pytest.mark.parametrize("name,host,credentials,passed", ORIGIN_FORM_CASES,
                         ids=[c[0] for c in ORIGIN_FORM_CASES])
def test_origin_form_requests_log_in_with_authorization_for_the_proxy_host(daemon, nginx, name,
                                                                           host, credentials,
                                                                           passed):
    nginx.put("f.txt", "hello\n")
    proxy = start(daemon, LOCAL_ACCOUNT)
    lines = [l.format(n=nginx.port) for l in (host, credentials) if l]
    r = proxy.ask(("GET /f.txt HTTP/1.1\r\n%s\r\n" % "".join(l + "\r\n" for l in lines)).encode())
    if passed:
        # What follows the login (a dead port 80, no host to go to) is not this test's.
        assert r.status not in (401, 407) and not r.all("WWW-Authenticate")
        native, _ = one_new_record(daemon, 0)
        assert user_field(native).split("@")[0] == "alice"
    else:
        assert r.status == 401
        assert r.all("WWW-Authenticate") == [REALM]
        assert not r.all("Proxy-Authenticate")
        assert_challenge_record(daemon, 0, 401, "alice")
    assert_not_logged(daemon, ("alice", SECRET), ("alice", "x" + SECRET))


@pytest.mark.parametrize("authorization,admitted", [
    (None, False),
    (basic("alice", "anything"), True),
    (basic("alice", ""), True),
    (basic("bob", "anything"), False),
], ids=["none", "any password", "empty password", "other user"])
def test_an_account_without_password_still_needs_its_user_name(daemon, nginx, authorization,
                                                               admitted):
    url = nginx.put("f.txt", "hello\n")
    proxy = start(daemon, access_element(allow=[dict(user="alice", password="")]))
    r = proxy.ask(get(url, *(["Proxy-Authorization: " + authorization] if authorization else [])))
    assert r.status == (200 if admitted else 407)


@pytest.mark.parametrize("ntlm,offers", [
    (False, [REALM]),
    (True, ["Negotiate", "NTLM", REALM]),
])
def test_a_challenge_offers_ntlm_and_negotiate_only_when_configured(daemon, ntlm, offers):
    proxy = start(daemon, access_element(ntlm=ntlm, allow=[dict(user="alice", password=SECRET)]))
    r = proxy.ask(get("http://127.0.0.1:9/"))
    assert r.status == 407
    assert r.all("Proxy-Authenticate") == offers


# ---- PAM ------------------------------------------------------------------------------------

class PamService:
    """A PAM service checking a password file of its own."""

    def __init__(self, workdir):
        self.name = "quillmoss-test-%d-%s" % (os.getpid(), secrets.token_hex(4))
        self.service = os.path.join("/etc/pam.d", self.name)
        self.pwdfile = os.path.join(workdir, "pam-passwords")
        self.hashes = {}
        self.set_passwords()
        with open(self.service, "w") as f:
            f.write("auth required pam_pwdfile.so pwdfile=%s nodelay\n"
                    "account required pam_permit.so\n" % self.pwdfile)

    def set_passwords(self, **passwords):
        for user, password in passwords.items():
            self.hashes[user] = subprocess.run(
                ["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                capture_output=True, check=True, timeout=20).stdout.strip()
        tmp = self.pwdfile + ".new"
        with open(tmp, "w") as f:
            f.writelines("%s:%s\n" % item for item in self.hashes.items())
        os.replace(tmp, self.pwdfile)

    def remove(self):
        try:
            os.unlink(self.service)
        except FileNotFoundError:
            pass


@pytest.fixture
def pam(workdir):
    if os.geteuid() != 0:
        pytest.skip("the PAM tests write a service file into /etc/pam.d and need root")
    if not (glob.glob("/lib/*/security/pam_pwdfile.so") + glob.glob("/usr/lib/*/security/"
                                                                    "pam_pwdfile.so")):
        pytest.skip("pam_pwdfile.so is missing (Debian package libpam-pwdfile)")
    if not shutil.which("openssl"):
        pytest.skip("openssl is missing")
    service = PamService(workdir)
    yield service
    service.remove()


def start_pam(daemon, pam, *extra, user="", access=None):
    rule = dict(systemauth=True, user=user)
    if access is not None:
        rule["access"] = access
    return start(daemon, access_element(allow=[rule]), "-x", pam.name, *extra)


def succeeded(proxy, user):
    return proxy.log().count("[IP:127.0.0.1] PAM: authentication succeeded for %s\n" % user)


PAM_CASES = [
    # name, user, password, status, the log line's text
    ("right password", "alice", SECRET, 200,
     "[IP:127.0.0.1] PAM: authentication succeeded for alice"),
    ("wrong password", "alice", "wrong-" + SECRET, 407, "[pam: 7: PAM_AUTH_ERR]"),
    ("unknown user", "nobody-here", SECRET, 407, "[pam: 10: PAM_USER_UNKNOWN]"),
]


@pytest.mark.parametrize("name,user,password,status,logged", PAM_CASES,
                         ids=[c[0] for c in PAM_CASES])
def test_pam_verifies_the_login(daemon, nginx, pam, name, user, password, status, logged):
    url = nginx.put("f.txt", "hello\n")
    pam.set_passwords(alice=SECRET)
    proxy = start_pam(daemon, pam)
    r = proxy.ask(with_credentials(url, user, password))
    assert r.status == status
    assert logged in proxy.log()
    if status == 407:
        assert r.all("Proxy-Authenticate") == [REALM]
        assert_challenge_record(daemon, 0, 407, user)
    else:
        native, _ = one_new_record(daemon, 0)
        assert user_field(native).split("@")[0] == "alice"
    assert_not_logged(daemon, (user, password))


def test_concurrent_verifications_never_admit_a_wrong_password(daemon, nginx, pam):
    """Lookups off, so every request is verified by PAM while others are: right and wrong
    passwords of several users, at once. A module that keeps its hash in static storage would
    let one verification see another's result."""
    url = nginx.put("f.txt", "hello\n")
    users = {"alice": SECRET, "bob": "b-" + SECRET, "carol": "c-" + SECRET}
    pam.set_passwords(**users)
    proxy = start_pam(daemon, pam, "-P", "0:0")
    asks = [(u, p, 200) for u, p in users.items()] + [(u, "x" + p, 407) for u, p in users.items()]
    wrong = []

    def client(offset):
        for i in range(8):
            user, password, status = asks[(offset + i) % len(asks)]
            with Client(proxy.port) as c:
                c.send(with_credentials(url, user, password))
                got = c.response().status
            if got != status:
                wrong.append((user, password, status, got))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert wrong == []
    # Every right pair was verified again (24 of the 48 requests): the cache did not answer.
    assert wait_until(lambda: sum(succeeded(proxy, u) for u in users) == 24), \
        sum(succeeded(proxy, u) for u in users)


@pytest.mark.parametrize("pattern,user,admitted", [
    ("bob", "bob", True),
    ("bob", "bobby", False),
    ("ob", "bob", False),
    ("BOB", "bob", True),
    ("b.b|carol", "bob", True),
    ("", "bobby", True),
])
def test_a_system_rule_user_is_a_whole_name_pattern(daemon, nginx, pam, pattern, user, admitted):
    url = nginx.put("f.txt", "hello\n")
    pam.set_passwords(bob=SECRET, bobby=SECRET)
    proxy = start_pam(daemon, pam, user=pattern)
    r = proxy.ask(with_credentials(url, user, SECRET))
    if admitted:
        assert r.status == 200
    else:
        assert r.status in (403, 407), r
        assert nginx.access_lines() == []


def test_the_password_cache_keeps_accepted_pairs(daemon, nginx, pam):
    url = nginx.put("f.txt", "hello\n")
    old, new = SECRET, "new-" + SECRET
    pam.set_passwords(alice=old)
    proxy = start_pam(daemon, pam)
    assert proxy.ask(with_credentials(url, "alice", old)).status == 200
    assert succeeded(proxy, "alice") == 1

    # The cache still accepts the pair PAM accepted; a new pair goes to PAM.
    pam.set_passwords(alice=new)
    assert proxy.ask(with_credentials(url, "alice", old)).status == 200
    assert succeeded(proxy, "alice") == 1
    assert proxy.ask(with_credentials(url, "alice", new)).status == 200
    assert succeeded(proxy, "alice") == 2
    assert_not_logged(daemon, ("alice", old), ("alice", new))


@pytest.mark.parametrize("user,password,rejection", [
    ("alice", "wrong-" + SECRET, "[pam: 7: PAM_AUTH_ERR]"),
    ("nobody-here", SECRET, "[pam: 10: PAM_USER_UNKNOWN]"),
], ids=["wrong password", "unknown user"])
def test_the_password_cache_rejects_a_rejected_pair_again(daemon, pam, user, password,
                                                          rejection):
    pam.set_passwords(alice=SECRET)
    proxy = start_pam(daemon, pam)
    request = with_credentials("http://127.0.0.1:9/", user, password)
    assert proxy.ask(request).status == 407
    assert proxy.log().count(rejection) == 1
    assert proxy.ask(request).status == 407
    log = proxy.log()
    assert log.count("[pam: ") == 1, "the second try went to PAM again"
    assert "[IP:127.0.0.1] password cache: authentication failed for %s" % user in log
    assert_not_logged(daemon, (user, password))


@pytest.mark.parametrize("extra,verifications", [
    ([], 1),
    (["-P", "8111:600"], 1),
    (["-P", "0:0"], 2),
])
def test_the_password_cache_size_and_age_option(daemon, nginx, pam, extra, verifications):
    url = nginx.put("f.txt", "hello\n")
    pam.set_passwords(alice=SECRET)
    proxy = start_pam(daemon, pam, *extra)
    for _ in range(2):
        assert proxy.ask(with_credentials(url, "alice", SECRET)).status == 200
    assert succeeded(proxy, "alice") == verifications


OVERLONG = "authentication failed either username or password is more than 510 characters"


@pytest.mark.parametrize("user,password,verified", [
    ("u" * 511, SECRET, False),
    ("alice", "p" * 511, False),
    ("u" * 510, SECRET, True),
    ("alice", "p" * 510, True),
], ids=["user 511", "password 511", "user 510", "password 510"])
def test_over_long_credentials_are_refused_before_pam(daemon, pam, user, password, verified):
    pam.set_passwords(alice=SECRET)
    proxy = start_pam(daemon, pam)
    r = proxy.ask(with_credentials("http://127.0.0.1:9/", user, password))
    assert r.status == 407
    log = proxy.log()
    assert (OVERLONG in log) != verified
    assert ("[pam: " in log) == verified
    assert_not_logged(daemon, (user, password))


def flushed_line(count, user):
    return "[IP:127.0.0.1] %d records for user: %s flushed from cache" % (count, user)


def test_the_password_command_flushes_the_own_users_entries(daemon, nginx, pam):
    url = nginx.put("f.txt", "hello\n")
    first, second, bobs = SECRET, "second-" + SECRET, "bob-" + SECRET
    pam.set_passwords(alice=first, bob=bobs)
    proxy = start_pam(daemon, pam)
    assert proxy.ask(with_credentials(url, "alice", first)).status == 200
    pam.set_passwords(alice=second)
    assert proxy.ask(with_credentials(url, "alice", second)).status == 200
    assert proxy.ask(with_credentials(url, "bob", bobs)).status == 200
    assert (succeeded(proxy, "alice"), succeeded(proxy, "bob")) == (2, 1)

    # Another user's entries are not alice's to flush.
    r = proxy.ask(with_credentials("http://xx--password[bob].example.com/", "alice", second))
    assert r.outcome() == NOT_ADMITTED
    assert "flushed from cache" not in proxy.log()

    r = proxy.ask(with_credentials("http://xx--password[alice].example.com/", "alice", second))
    assert r.outcome() == (200, "password")
    assert b"2 records" in r.body
    assert flushed_line(2, "alice") in proxy.log()

    # alice is verified by PAM again; bob's entry is still there.
    assert proxy.ask(with_credentials(url, "alice", second)).status == 200
    assert proxy.ask(with_credentials(url, "bob", bobs)).status == 200
    assert (succeeded(proxy, "alice"), succeeded(proxy, "bob")) == (3, 1)
    assert_not_logged(daemon, ("alice", first), ("alice", second), ("bob", bobs))


def test_the_password_command_for_a_user_without_entries_flushes_none(daemon):
    # A local account is not verified through the cache.
    proxy = start(daemon, LOCAL_ACCOUNT)
    r = proxy.ask(with_credentials("http://xx--password[alice].example.com/", "alice", SECRET))
    assert r.outcome() == (200, "password")
    assert flushed_line(0, "alice") in proxy.log()


# ---- permissions --------------------------------------------------------------------------

ALL = ["interface", "proxy", "transparent", "hostheader", "connect", "bypass", "urlcommands"]

PERMISSION_CASES = [
    # bit, request, answer with every bit, answer without the bit, native code without it,
    # log line without it (the client address filled in)
    ("proxy", "GET http://127.0.0.1:{n}/f.txt HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
     [(200, None)], [NOT_ADMITTED], "TCP_DENIED/403",
     "[IP:{ip}] Blocked: Security Breach: Proxy access not allowed"),
    ("transparent", "GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
     [(200, None)], [NOT_ADMITTED], "TCP_DENIED/403",
     "[IP:{ip}] Blocked: Security Breach: Transparent access not allowed"),
    ("hostheader", "GET /f.txt HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
     [(200, None)], [(403, "nofile")], "TCP_DENIED/403",
     "[IP:{ip}] Breach: malformatted request header"),
    ("connect", "CONNECT 127.0.0.1:{n} HTTP/1.1\r\nHost: 127.0.0.1:{n}\r\n\r\n",
     [(200, None)], [NOT_ADMITTED], "TCP_DENIED/403", "{ip} attempted a CONNECT request"),
    ("urlcommands",
     "GET http://xx--template[blocked].localhost:{n}/f.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
     [(200, "blocked")], [(200, None)], None, "[IP:{ip}] URL Command not permitted"),
    ("interface", "GET http://quillmoss.cfg/ HTTP/1.1\r\nHost: quillmoss.cfg\r\n\r\n",
     [(200, None)], [NOT_ADMITTED], "TCP_DENIED/403", None),
]


@pytest.mark.parametrize("bit,request_text,granted,refused,code,logged", PERMISSION_CASES,
                         ids=[c[0] for c in PERMISSION_CASES])
def test_each_permission_bit_is_needed_for_its_request(daemon, nginx, bit, request_text, granted,
                                                      refused, code, logged):
    nginx.put("f.txt", "hello\n")
    # 127.0.0.1 may do everything, 127.0.0.2 everything but this.
    proxy = start(daemon, access_element(allow=[
        dict(addresses=A1), dict(addresses=A2, access=",".join(b for b in ALL if b != bit))]),
        cportrange="1-65535")
    data = request_text.format(n=nginx.port).encode()

    r = proxy.ask(data, source=A2)
    assert r.outcome() in refused
    native, _ = one_new_record(daemon, 0)
    if code:
        assert native_status(native) == code
    if logged:
        assert logged.format(ip=A2) in proxy.log()

    r = proxy.ask(data, source=A1)
    assert r.outcome() in granted
    if logged:
        assert logged.format(ip=A1) not in proxy.log()


# ---- X-Forwarded-For ---------------------------------------------------------------------

@pytest.mark.parametrize("addresses,admitted", [("10.1.2.3", True), (A1, False)])
def test_a_loopback_peer_names_the_client_with_x_forwarded_for(daemon, nginx, addresses,
                                                               admitted):
    url = nginx.put("f.txt", "hello\n")
    proxy = start(daemon, access_element(allow=[dict(addresses=addresses)]))
    r = proxy.ask(get(url, "X-Forwarded-For: 10.1.2.3"))
    assert r.outcome() == ((200, None) if admitted else NOT_ADMITTED)


@pytest.mark.parametrize("defaultdeny", [True, False])
def test_a_malformed_x_forwarded_for_is_refused(daemon, nginx, defaultdeny):
    url = nginx.put("f.txt", "hello\n")
    proxy = start(daemon, access_element(defaultdeny=defaultdeny,
                                         allow=[dict(addresses=LOOPBACK_RANGE)]))
    r = proxy.ask(get(url, "X-Forwarded-For: 10.0.0.1, 10.0.0.2"))
    assert r.status == 403
    assert "xforwardedfor malformatted: 10.0.0.1, 10.0.0.2" in proxy.log()
    assert nginx.access_lines() == []


class Namespace:
    """A network namespace joined to this one by a veth pair: 198.18.0.1 here, 198.18.0.2
    inside."""
    HOST, INSIDE = "198.18.0.1", "198.18.0.2"

    def __init__(self):
        tag = "%d" % (os.getpid() % 100000)
        self.name = "qmtest-" + tag
        self.outer, self.inner = "qmva" + tag, "qmvb" + tag
        self.made = []

    def ip(self, *args, inside=False):
        cmd = ["ip", "netns", "exec", self.name, "ip"] if inside else ["ip"]
        subprocess.run(cmd + list(args), check=True, capture_output=True, timeout=20)

    def create(self):
        r = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True,
                           timeout=20)
        if r.returncode != 0:
            pytest.skip("cannot make a network namespace: " + r.stderr.strip())
        self.made.append("netns")
        self.ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
        self.made.append("veth")
        self.ip("link", "set", self.inner, "netns", self.name)
        self.ip("addr", "add", self.HOST + "/30", "dev", self.outer)
        self.ip("link", "set", self.outer, "up")
        self.ip("addr", "add", self.INSIDE + "/30", "dev", self.inner, inside=True)
        self.ip("link", "set", self.inner, "up", inside=True)
        self.ip("link", "set", "lo", "up", inside=True)

    def remove(self):
        if "veth" in self.made:
            subprocess.run(["ip", "link", "del", self.outer], capture_output=True, timeout=20)
        if "netns" in self.made:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=20)

    def curl(self, *args):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        return subprocess.run(["ip", "netns", "exec", self.name, "curl", "-s", "-o", "/dev/null",
                               "-w", "%{http_code}", "--max-time", "10", *args],
                              capture_output=True, text=True, timeout=30, env=env)


@pytest.fixture(scope="module")
def netns():
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("network namespaces need root and iproute2")
    ns = Namespace()
    try:
        ns.create()
        yield ns
    finally:
        ns.remove()


@pytest.mark.parametrize("trusted,addresses,admitted", [
    (None, Namespace.INSIDE, True),
    (None, "10.1.2.3", False),
    (Namespace.INSIDE, "10.1.2.3", True),
    (Namespace.INSIDE, Namespace.INSIDE, False),
    ("198.18.0.0-198.18.0.3", "10.1.2.3", True),
], ids=["untrusted peer seen", "untrusted header ignored", "trusted header used",
        "trusted peer hidden", "trusted by range"])
def test_x_forwarded_for_counts_only_from_trusted_peers(daemon, nginx, netns, trusted,
                                                        addresses, admitted):
    url = nginx.put("f.txt", "hello\n")
    outside = free_port()
    extra = ["-F", trusted] if trusted else []
    start(daemon, access_element(allow=[dict(addresses=addresses)]), *extra,
          listen=["%s:%d" % (Namespace.HOST, outside)])
    r = netns.curl("-x", "http://%s:%d" % (Namespace.HOST, outside),
                   "-H", "X-Forwarded-For: 10.1.2.3", url)
    assert r.stdout == ("200" if admitted else "403"), r.stderr


# ---- request bodies of refused requests -------------------------------------------------

def test_a_refused_post_body_is_read_so_the_next_request_is_answered(daemon, nginx):
    proxy = start(daemon, access_element(defaultdeny=True))
    # The body looks like a request head: read as one, it would draw a "bad request".
    body = b"GARBAGE\r\n\r\n" * 400
    base = "http://127.0.0.1:%d/" % nginx.port
    with Client(proxy.port) as c:
        c.send(b"POST %sform HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
               % (base.encode(), len(body)) + body)
        assert c.response().outcome() == NOT_ADMITTED
        c.send(get(base + "next"))
        assert c.response().outcome() == NOT_ADMITTED
        assert wait_until(lambda: len(records(daemon.accesslog)) >= 2)
    time.sleep(0.3)  # a record made of the body would show up now
    native = records(daemon.accesslog)
    assert [(r.split()[5], r.split()[6], native_status(r)) for r in native] == [
        ("POST", base + "form", "TCP_DENIED/403"), ("GET", base + "next", "TCP_DENIED/403")]
