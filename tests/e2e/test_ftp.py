"""The FTP gateway end to end: browsers' ftp:// requests through the proxy to vsftpd (started
once for the module as a child of the test, with anonymous logins and one password user
checked through PAM) and to the pyftpdlib stand-in of tests/peers for answers vsftpd never
gives."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import (ROOT, cache_element, free_port, native_status, read, read_to_close,
                      records, wait_until)
from test_access import LOG_LEVELS

PYTHON = "/usr/bin/python3"
STAND_IN = os.path.join(ROOT, "tests", "peers", "ftp_server.py")
HOSTILE = '<img src=x onerror=alert(1)>&"q\'.txt'
BIG = 5 * 1024 * 1024 + 123
# vsftpd's password user; the password is one no log line could hold by chance.
USER, PASSWORD = "alice", "Pw7-kq2Zr9x"


def ftp_element(passive=True, timeout=10, user="anonymous", password="guest@", order="ascending",
                field="none"):
    return ("<ftp><passive>%s</passive><timeout>%d</timeout><user>%s</user>"
            "<password>%s</password><sortorder>%s</sortorder><sortfield>%s</sortfield></ftp>"
            % ("true" if passive else "false", timeout, user, password, order, field))


def fill(root):
    """The files both servers serve."""
    os.makedirs(os.path.join(root, "pub", "sub"))
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"hello over ftp\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))
    for name, size, age in (("a.txt", 300, 3000), ("B.txt", 10, 1000), ("c.txt", 20, 2000)):
        path = os.path.join(root, "pub", name)
        with open(path, "wb") as f:
            f.write(b"x" * size)
        t = time.time() - age * 86400
        os.utime(path, (t, t))
    with open(os.path.join(root, "pub", HOSTILE), "wb") as f:
        f.write(b"hostile\n")
    for dirpath, dirs, files in os.walk(root):
        os.chmod(dirpath, 0o755)
        for name in files:
            os.chmod(os.path.join(dirpath, name), 0o644)


VSFTPD_CONF = """listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=YES
guest_enable=YES
guest_username=ftp
pam_service_name={pam}
local_root={root}
chroot_local_user=YES
write_enable=NO
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
log_ftp_protocol=YES
vsftpd_log_file={log}
xferlog_enable=YES
"""


class Ftpd:
    def __init__(self, port, root, log, proc):
        self.port, self.root, self.log, self.proc = port, root, log, proc

    def url(self, path, user=""):
        return "ftp://%s127.0.0.1:%d%s" % (user, self.port, path)

    def logins(self):
        return len(re.findall(r'"230 ', read(self.log)))

    def commands(self, text):
        """How often the server's log shows the command `text`."""
        return read(self.log).count('"%s"' % text)


def ready(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            return s.recv(100).startswith(b"220")
    except OSError:
        return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def tree():
    base = tempfile.mkdtemp(prefix="qm-ftp-")
    root = os.path.join(base, "root")
    os.makedirs(root)
    fill(root)
    yield base, root
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="module")
def pam_service(tree):
    """A PAM service that knows USER with PASSWORD; its /etc/pam.d file goes when the module
    ends."""
    base = tree[0]
    hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True,
                            capture_output=True, text=True).stdout.strip()
    users = os.path.join(base, "ftp-users")
    with open(users, "w") as f:
        f.write("%s:%s\n" % (USER, hashed))
    name = "quillmoss-test-" + os.path.basename(base)  # unique: the module's own folder
    path = os.path.join("/etc/pam.d", name)
    with open(path, "x") as f:
        f.write("auth required pam_pwdfile.so pwdfile=%s nodelay\n"
                "account required pam_permit.so\n" % users)
    try:
        yield name
    finally:
        os.unlink(path)


@pytest.fixture(scope="module")
def vsftpd(tree, pam_service):
    base, root = tree
    port = free_port()
    empty = os.path.join(base, "empty")
    os.makedirs(empty, mode=0o755, exist_ok=True)
    log = os.path.join(base, "vsftpd.log")
    conf = os.path.join(base, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF.format(port=port, root=root, empty=empty, log=log, pam=pam_service))
    os.chmod(conf, 0o600)
    proc = subprocess.Popen(["vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: ready(port), 10), "vsftpd did not start"
        yield Ftpd(port, root, log, proc)
    finally:
        stop(proc)


@pytest.fixture
def stand_in(tree, workdir):
    """Starts the stand-in with the given options; stopped when the test ends."""
    procs = []

    def start(*options):
        port = free_port()
        log = os.path.join(workdir, "standin-%d.log" % port)
        trap = os.path.join(workdir, "trap-%d.log" % port)
        p = subprocess.Popen([PYTHON, STAND_IN, "--port", str(port), "--root", tree[1],
                              "--log", log, "--trap", trap] + list(options),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        assert wait_until(lambda: ready(port), 10), "stand-in did not start"
        server = Ftpd(port, tree[1], log, p)
        server.trap = trap
        return server

    yield start
    for p in procs:
        stop(p)


def proxy(daemon, cache=False, refresh=({},), debug=False, **ftp):
    sections = {"ftp": ftp_element(**ftp),
                "cache": cache_element(refresh=refresh) if cache else cache_element(enabled=False)}
    daemon.write_config(sections=sections)
    daemon.start(["-d", LOG_LEVELS] if debug else ())
    return daemon


def request(port, method, url, body=b"", keep=False, headers=()):
    head = "%s %s HTTP/1.1\r\nHost: x\r\n" % (method, url)
    head += "".join("%s\r\n" % line for line in headers)
    if body:
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    if not keep:
        head += "Connection: close\r\n"
    return head.encode("latin-1") + b"\r\n" + body


def parse(raw, method="GET"):
    """(status, headers, body, complete) of one response read to the connection's end."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if method == "HEAD":
        return status, headers, b"", True
    if headers.get("transfer-encoding") == "chunked":
        body, complete = b"", False
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                complete = True
                break
            body += rest[:size]
            rest = rest[size + 2:]
        return status, headers, body, complete
    if "content-length" in headers:
        n = int(headers["content-length"])
        return status, headers, rest[:n], len(rest) == n
    return status, headers, rest, True


def fetch(daemon, url, method="GET", body=b"", headers=()):
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=30) as s:
        s.sendall(request(daemon.port, method, url, body, headers=headers))
        return parse(read_to_close(s), method)


def last_cache_code(daemon, before):
    """The cache code of the access-log record that follows the first `before` ones."""
    assert wait_until(lambda: len(records(daemon.accesslog)) > before, 5)
    return native_status(records(daemon.accesslog)[before]).split("/")[0]


# ---- directories ------------------------------------------------------------------------------

def test_directory_without_slash_is_redirected(daemon, vsftpd):
    proxy(daemon)
    status, headers, _, _ = fetch(daemon, vsftpd.url("/pub"))
    assert status == 302
    assert headers["location"] == "/pub/"


def test_listing_escapes_a_hostile_name(daemon, vsftpd):
    proxy(daemon)
    status, _, body, _ = fetch(daemon, vsftpd.url("/pub/"))
    page = body.decode("utf8", "replace")
    assert status == 200
    assert "<img src=x" not in page
    assert "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;q" in page
    assert "sub/" in page and "a.txt" in page


def names_in(page):
    return [n for n in re.findall(r'name="filename" value="([^"]*)"', page)
            if n in ("a.txt", "B.txt", "c.txt")]


@pytest.mark.parametrize("query, expected", [
    ("order=ascending&field=name", ["a.txt", "B.txt", "c.txt"]),
    ("order=descending&field=name", ["c.txt", "B.txt", "a.txt"]),
    ("order=ascending&field=size", ["B.txt", "c.txt", "a.txt"]),
    ("order=descending&field=date", ["B.txt", "c.txt", "a.txt"]),
    ("order=ascending&field=date", ["a.txt", "c.txt", "B.txt"]),
    ("action=rematch&argument=%5E%5Bab%5D", ["B.txt", "a.txt"]),  # server order
])
def test_listing_sorts_and_filters(daemon, vsftpd, query, expected):
    proxy(daemon)
    _, _, body, _ = fetch(daemon, vsftpd.url("/pub/?" + query))
    assert names_in(body.decode("utf8", "replace")) == expected


def test_default_sort_of_the_ftp_section(daemon, vsftpd):
    proxy(daemon, order="descending", field="size")
    _, _, body, _ = fetch(daemon, vsftpd.url("/pub/"))
    assert names_in(body.decode("utf8", "replace")) == ["a.txt", "c.txt", "B.txt"]


def test_dos_listing(daemon, stand_in):
    server = stand_in("--dos")
    proxy(daemon)
    status, _, body, _ = fetch(daemon, server.url("/pub/?order=ascending&field=name"))
    page = body.decode("utf8", "replace")
    assert status == 200
    assert names_in(page) == ["a.txt", "B.txt", "c.txt"]
    assert 'value="sub/"' in page


# ---- downloads ----------------------------------------------------------------------------

@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("name", ["small.txt", "big.bin"])
def test_download_is_exact(daemon, vsftpd, passive, name):
    proxy(daemon, passive=passive)
    with open(os.path.join(vsftpd.root, name), "rb") as f:
        expected = f.read()
    status, headers, body, complete = fetch(daemon, vsftpd.url("/" + name))
    assert status == 200 and complete
    assert headers["content-length"] == str(len(expected))
    assert hashlib.sha256(body).digest() == hashlib.sha256(expected).digest()
    mtime = os.stat(os.path.join(vsftpd.root, name)).st_mtime
    assert headers["last-modified"] == time.strftime("%a, %d %b %Y %H:%M:00 GMT",
                                                     time.gmtime(mtime))


def test_head_and_missing_file(daemon, vsftpd):
    proxy(daemon)
    status, headers, _, _ = fetch(daemon, vsftpd.url("/small.txt"), method="HEAD")
    assert status == 200 and headers["content-length"] == "15"
    status, headers, _, _ = fetch(daemon, vsftpd.url("/nothere.txt"))
    assert headers.get("x-template") == "nofile"


def test_control_connection_is_pooled(daemon, vsftpd):
    proxy(daemon)
    before = vsftpd.logins()
    for _ in range(3):
        status, _, body, _ = fetch(daemon, vsftpd.url("/small.txt"))
        assert status == 200 and body == b"hello over ftp\n"
    assert wait_until(lambda: vsftpd.logins() > before, 5)
    assert vsftpd.logins() == before + 1


def test_anonymous_is_cached_a_password_user_never(daemon, stand_in):
    server = stand_in()
    proxy(daemon, cache=True)
    first = fetch(daemon, server.url("/small.txt"))
    second = fetch(daemon, server.url("/small.txt"))
    assert first[1]["x-cache"].startswith("MISS") and second[1]["x-cache"].startswith("HIT")
    assert second[2] == b"hello over ftp\n"
    for _ in range(2):
        status, headers, body, _ = fetch(daemon, server.url("/pub/a.txt", "alice:secret@"))
        assert status == 200 and body == b"x" * 300
        assert not headers.get("x-cache", "").startswith("HIT")
    assert read(server.log).count("RETR a.txt") == 2


@pytest.mark.parametrize("user, status, template", [
    ("denied:x@", 530, "badauth"),
    ("alice:wrong@", 200, "badauth"),
    ("nopass:x@", 200, None),
])
def test_login_answers(daemon, stand_in, user, status, template):
    server = stand_in()
    proxy(daemon, timeout=30)
    started = time.monotonic()
    got, headers, body, _ = fetch(daemon, server.url("/small.txt", user))
    assert got == status
    assert headers.get("x-template") == template
    if template is None:
        assert body == b"hello over ftp\n"
        assert "PASS" not in read(server.log)
        assert time.monotonic() - started < 30  # never waited out the FTP timeout


# With the cache on the body is also stored, with it off it is only relayed: neither may frame
# an aborted body as whole.
@pytest.mark.parametrize("cache", [True, False], ids=["cached", "relayed"])
def test_aborted_transfer_is_never_complete(daemon, stand_in, cache):
    server = stand_in("--abort-half")
    proxy(daemon, cache=cache)
    status, headers, body, complete = fetch(daemon, server.url("/big.bin"))
    assert status == 200 and not complete
    assert len(body) < BIG
    status, headers, body, complete = fetch(daemon, server.url("/big.bin"))
    assert not headers.get("x-cache", "").startswith("HIT")


def test_passive_never_goes_to_another_address(daemon, stand_in):
    server = stand_in("--pasv-address", "127.0.0.3")
    proxy(daemon, passive=True)
    status, _, body, complete = fetch(daemon, server.url("/small.txt"))
    assert status == 200 and complete and body == b"hello over ftp\n"
    assert "connection to the named address" not in read(server.trap)


def test_active_refuses_a_stranger(daemon, stand_in):
    server = stand_in("--intruder", "127.0.0.2")
    proxy(daemon, passive=False)
    status, _, body, complete = fetch(daemon, server.url("/small.txt"))
    assert "intruder connected" in read(server.trap)
    assert status == 200 and complete and body == b"hello over ftp\n"
    assert "refused a data connection from 127.0.0.2" in daemon.log()


# ---- refusals and actions -------------------------------------------------------------------

@pytest.mark.parametrize("path", ["/pub/%0d%0aDELE%20small.txt", "/a%0ab.txt"])
def test_line_breaks_in_the_path_are_refused(daemon, stand_in, path):
    server = stand_in()
    proxy(daemon)
    status, headers, _, _ = fetch(daemon, server.url(path))
    assert status == 400
    assert "DELE" not in read(server.log) and "CWD /a" not in read(server.log)


def test_actions_run_only_for_post(daemon, stand_in, tree):
    server = stand_in()
    proxy(daemon)
    target = os.path.join(tree[1], "pub", "made")
    fetch(daemon, server.url("/pub/?action=mkdir&argument=made"))
    assert not os.path.exists(target)
    fetch(daemon, server.url("/pub/", "alice:secret@"), method="POST",
          body=b"action=mkdir&argument=made")
    assert os.path.isdir(target)
    status, _, _, _ = fetch(daemon, server.url("/pub/", "alice:secret@"), method="POST",
                            body=b"action=raw&argument=NOOP%0d%0aRMD%20made")
    assert status == 400 and os.path.isdir(target)
    fetch(daemon, server.url("/pub/", "alice:secret@"), method="POST",
          body=b"action=rename&filename=made%2F&argument=moved")
    fetch(daemon, server.url("/pub/", "alice:secret@"), method="POST",
          body=b"action=rmdir&filename=moved%2F")
    assert not os.path.exists(target) and not os.path.exists(os.path.join(tree[1], "pub", "moved"))
    log = read(server.log)
    # Each reply was read before the next command: RNTO follows an accepted RNFR.
    assert log.index("RNFR made") < log.index("RNTO moved") < log.index("RMD moved")


# ---- a password user on vsftpd ----------------------------------------------------------------

def secret_logged(daemon, password):
    return password in daemon.log() or password in read(daemon.stdout)


def test_password_user_downloads_and_is_never_cached(daemon, vsftpd):
    proxy(daemon, cache=True, debug=True)
    with open(os.path.join(vsftpd.root, "big.bin"), "rb") as f:
        expected = hashlib.sha256(f.read()).digest()
    retrieved = vsftpd.commands("RETR big.bin")
    for _ in range(2):
        before = len(records(daemon.accesslog))
        status, headers, body, complete = fetch(
            daemon, vsftpd.url("/big.bin", "%s:%s@" % (USER, PASSWORD)))
        assert status == 200 and complete
        assert hashlib.sha256(body).digest() == expected
        assert headers["x-cache"].startswith("MISS")
        assert last_cache_code(daemon, before) == "TCP_MISS"
    assert vsftpd.commands("RETR big.bin") == retrieved + 2
    assert re.search(r"\[%s\] OK LOGIN" % USER, read(vsftpd.log))
    assert "FTP: sending password" in daemon.log()  # the debug lines were written
    assert not secret_logged(daemon, PASSWORD)


def fetch_twice(daemon, first, second):
    """Two requests on one client connection (so that the first one's control connection can
    be pooled for the second); the responses as fetch gives them."""
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=30) as s:
        s.sendall(request(daemon.port, "GET", first, keep=True))
        raw = b""
        while b"\r\n\r\n" not in raw or len(raw) < raw.index(b"\r\n\r\n") + 4 + int(
                re.search(rb"(?i)content-length: *(\d+)", raw).group(1)):
            chunk = s.recv(65536)
            assert chunk, "connection closed after %r" % raw[:200]
            raw += chunk
        s.sendall(request(daemon.port, "GET", second))
        return parse(raw), parse(read_to_close(s))


@pytest.mark.parametrize("second, pooled", [
    (PASSWORD, True),
    ("Wr0ng-" + PASSWORD, False),
], ids=["same-password", "wrong-password"])
def test_pooled_login_serves_only_its_own_password(daemon, vsftpd, second, pooled):
    proxy(daemon, debug=True)
    logins, failed = vsftpd.logins(), read(vsftpd.log).count("FAIL LOGIN")
    retrieved = vsftpd.commands("RETR small.txt")
    one, two = fetch_twice(daemon, vsftpd.url("/small.txt", "%s:%s@" % (USER, PASSWORD)),
                           vsftpd.url("/small.txt", "%s:%s@" % (USER, second)))
    assert one[0] == 200 and one[2] == b"hello over ftp\n"
    if pooled:
        assert two[0] == 200 and two[2] == b"hello over ftp\n"
        assert vsftpd.logins() == logins + 1
        assert vsftpd.commands("RETR small.txt") == retrieved + 2
    else:
        assert two[1].get("x-template") == "badauth"
        assert b"hello over ftp" not in two[2]
        assert read(vsftpd.log).count("FAIL LOGIN") == failed + 1
        assert vsftpd.commands("RETR small.txt") == retrieved + 1
    assert not secret_logged(daemon, second) and not secret_logged(daemon, PASSWORD)


# ---- validation of a cached copy ----------------------------------------------------------

def next_second():
    """Waits until the clock's second changes: a copy stored before is then older than 0 s.
    The daemon's time() reads the kernel's coarse clock, which trails this one by up to a
    tick: the wait goes 50 ms past the change."""
    now = int(time.time())
    wait_until(lambda: int(time.time() - 0.05) > now, 2)


@pytest.mark.parametrize("stale_by", ["client", "refresh-rule"])
def test_stale_copy_is_validated_against_the_listing(daemon, vsftpd, stale_by):
    name = "validate-%s.txt" % stale_by
    path = os.path.join(vsftpd.root, name)
    # Times the listing shows to the minute (vsftpd lists files of the last six months so).
    listed = int(time.time()) // 60 * 60 - 7200

    def put(data, mtime):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        os.utime(path, (mtime, mtime))

    put(b"first version\n", listed)
    try:
        if stale_by == "client":
            headers, refresh = ["Cache-Control: no-cache"], ({},)
        else:
            headers, refresh = [], (dict(maxage=0, defaultage=0),)
        proxy(daemon, cache=True, refresh=refresh)
        retrieved = vsftpd.commands("RETR " + name)

        def get(expected_code):
            if stale_by == "refresh-rule":
                next_second()
            before = len(records(daemon.accesslog))
            status, got, body, complete = fetch(daemon, vsftpd.url("/" + name), headers=headers)
            assert status == 200 and complete
            assert last_cache_code(daemon, before) == expected_code
            assert got["x-cache"].startswith("MISS" if expected_code.endswith("MISS") else "HIT")
            return body

        assert get("TCP_MISS") == b"first version\n"
        assert get("TCP_REFRESH_HIT") == b"first version\n"
        assert vsftpd.commands("RETR " + name) == retrieved + 1
        # Same length, another time: only the listing's date tells the change.
        put(b"other version\n", listed + 3600)
        assert get("TCP_REFRESH_MISS") == b"other version\n"
        assert vsftpd.commands("RETR " + name) == retrieved + 2
        # The new copy replaced the old one and validates in turn.
        assert get("TCP_REFRESH_HIT") == b"other version\n"
        assert vsftpd.commands("RETR " + name) == retrieved + 2
    finally:
        os.unlink(path)


# ---- URL commands -------------------------------------------------------------------------

def test_raw_command_shows_the_listing_text(daemon, vsftpd):
    proxy(daemon)
    status, headers, body, _ = fetch(daemon, "ftp://xx--raw.127.0.0.1:%d/pub/" % vsftpd.port)
    page = body.decode("utf8", "replace")
    assert status == 200 and headers.get("x-template") is None
    assert "<title>Raw contents of " in page
    assert 'name="filename"' not in page  # not the listing page
    # vsftpd's own lines, escaped.
    text = page[page.index("<pre>") + 5:page.index("</pre>")]
    assert re.search(r"^d[rwx-]{9} .* sub\r?$", text, re.M), text
    assert re.search(r"^-rw-r--r-- .* 300 .* a\.txt\r?$", text, re.M), text
    assert "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;q" in text and "<img" not in page
