"""Antivirus scanning end to end: Debian's clamd (started once for the module, with signatures
written here: the EICAR file by its MD5 and a body pattern) scanning bodies of every framing
over its UNIX socket and over TCP, and what happens when a scan cannot be made (clamd down,
stopped, refusing a body larger than its limit, a body larger than the download buffer):
refused by default, delivered when the section fails open. The F-Prot, Kaspersky and Sophie
daemons are stand-ins (tests/peers/avscanners.py) giving each kind of answer."""
import fcntl
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import ROOT, cache_element, free_port, records, sample_text, wait_until

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import avscanners  # noqa: E402

LOG_LEVELS = str(0x1fffffff)
CLAMD = "/usr/sbin/clamd"
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
EICAR_NAME = b"Eicar-Test.UNOFFICIAL"
MARKER = b"QUILLMOSS-DEEP-SIGNATURE-MARKER"
MARKER_NAME = b"Deep-Marker.UNOFFICIAL"
STREAM_MAX = 512 * 1024  # clamd's StreamMaxLength here


def filler(n, seed=0):
    """n bytes of varied text no signature matches."""
    out = b"".join(b"line %d of %d: lorem ipsum dolor sit amet\n" % (i, seed)
                   for i in range(n // 30 + 1))
    return out[:n]


# ---- clamd ----------------------------------------------------------------------------------

class Clamd:
    """clamd in the foreground on a UNIX socket and a TCP port of its own folder."""

    def __init__(self, base, extra=()):
        self.dir = tempfile.mkdtemp(prefix="clamd-", dir=base)
        os.makedirs(os.path.join(self.dir, "db"))
        with open(os.path.join(self.dir, "db", "t.hdb"), "w") as f:
            f.write("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test\n")
        with open(os.path.join(self.dir, "db", "t.ndb"), "w") as f:
            f.write("Deep-Marker:0:*:%s\n" % MARKER.hex())
        self.socket = os.path.join(self.dir, "clamd.sock")
        self.port = free_port()
        self.log = os.path.join(self.dir, "clamd.log")
        self.conf = os.path.join(self.dir, "clamd.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "Foreground yes", "DatabaseDirectory %s/db" % self.dir,
                "TemporaryDirectory %s" % self.dir, "LocalSocket %s" % self.socket,
                "TCPSocket %d" % self.port, "TCPAddr 127.0.0.1", "LogFile %s" % self.log,
                "LogClean yes", "StreamMaxLength 512K"] + list(extra) + [""]))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([CLAMD, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        assert wait_until(self.ping, 30), "clamd did not start"
        return self

    def ping(self):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(1)
                s.connect(self.socket)
                s.sendall(b"zPING\0")
                return s.recv(16) == b"PONG\0"
        except OSError:
            return False

    def clean_scans(self):
        return log_count(self.log, b"): OK\n")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def log_count(path, text):
    try:
        with open(path, "rb") as f:
            return f.read().count(text)
    except FileNotFoundError:
        return 0


def e2e_base():
    base = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
    os.makedirs(base, exist_ok=True)
    return base


@pytest.fixture(scope="module")
def clamd():
    if not os.access(CLAMD, os.X_OK):
        pytest.skip("clamav-daemon is not installed")
    c = Clamd(e2e_base()).start()
    yield c
    c.stop()


# ---- the origin -----------------------------------------------------------------------------

class Origin:
    """An HTTP/1.1 origin on raw sockets serving registered bodies as /len/<name> (with a
    Content-Length), /chunked/<name> (chunks of 8000 bytes) and /close/<name> (ending with the
    connection)."""

    def __init__(self):
        self.bodies = {}
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.threads = []
        self.conns = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def put(self, name, body):
        self.bodies[name] = body
        return name

    def url(self, kind, name):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, kind, name)

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(c,), daemon=True)
            self.threads.append(t)
            self.conns.append(c)
            t.start()

    def _serve(self, c):
        buf = b""
        try:
            c.settimeout(30)
            while True:
                while b"\r\n\r\n" not in buf:
                    data = c.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                _, kind, name = head.split(b" ")[1].decode().split("/", 2)
                body = self.bodies[name]
                out = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                if kind == "len":
                    c.sendall(out + b"Content-Length: %d\r\n\r\n" % len(body) + body)
                elif kind == "chunked":
                    out += b"Transfer-Encoding: chunked\r\n\r\n"
                    for i in range(0, len(body), 8000):
                        piece = body[i:i + 8000]
                        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
                    c.sendall(out + b"0\r\n\r\n")
                else:
                    c.sendall(out + b"Connection: close\r\n\r\n" + body)
                    return
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.sock.close()
        # Connections the proxy keeps for reuse end now.
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=5)


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


# ---- the proxy ------------------------------------------------------------------------------

def rule(name, extra=""):
    return "<{0}><enabled>true</enabled><comment>test</comment>{1}<profiles/><template/>" \
           "{2}</{0}>".format(name, "<groups/>" if name == "clamav" else "", extra)


def clamav_element(server, port=0, failopen=False):
    return ("<clamav><enabled>true</enabled><server>%s</server><port>%d</port><template/>"
            "<failopen>%s</failopen>%s</clamav>"
            % (server, port, "true" if failopen else "false", rule("clamav")))


def fprot_element(failopen=False):
    return ("<fprot><enabled>true</enabled><template/><failopen>%s</failopen>%s</fprot>"
            % ("true" if failopen else "false",
               rule("fprot", "<archivedepth>5</archivedepth><options>archive,noheur</options>")))


def kaspersky_element(path, failopen=False):
    return ("<kaspersky><enabled>true</enabled><template/><socketpath>%s</socketpath>"
            "<failopen>%s</failopen>%s</kaspersky>"
            % (path, "true" if failopen else "false", rule("kaspersky")))


def sophie_element(path="", port=0, failopen=False):
    return ("<sophie><enabled>true</enabled><socketpath>%s</socketpath><host>%s</host>"
            "<port>%d</port><template/><failopen>%s</failopen>%s</sophie>"
            % (path, "" if path else "127.0.0.1", port, "true" if failopen else "false",
               rule("sophie")))


def start(daemon, sections, maxdbuffer=None, timeout=None, tempdir=None):
    port = free_port()
    all_sections = {"cache": cache_element(enabled=False)}
    all_sections.update(sections)
    text = sample_text(port, sections=all_sections)
    # The first of each is the general section's.
    for old, new in (("<maxdbuffer>2M</maxdbuffer>", maxdbuffer),
                     ("<timeout>60</timeout>", timeout), ("<tempdir>/tmp</tempdir>", tempdir)):
        if new is not None:
            assert old in text
            text = text.replace(old, "<%s>%s</%s>" % (old[1:old.index(">")], new,
                                                       old[1:old.index(">")]), 1)
    daemon.port = port
    daemon.write_config(text=text)
    daemon.start(["-d", LOG_LEVELS], wait_for="network: listening on 127.0.0.1:%d" % port)
    return daemon


def fetch(daemon, url, timeout=30):
    """One request through the proxy on a new connection: (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=timeout)
    try:
        c.request("GET", url, headers={"Host": url.split("/")[2]})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def new_records(daemon, before, count=1):
    """The `count` records written after the first `before` ones, native and extended."""
    assert wait_until(lambda: len(records(daemon.accesslog)) >= before + count
                      and len(records(daemon.extlog)) >= before + count)
    return records(daemon.accesslog)[before:], records(daemon.extlog)[before:]


def assert_virus_page(status, headers, body, scanner, name):
    assert status == 200
    assert headers.get("x-template") == "virus"
    assert b"%s detected:" % scanner.encode() in body and name in body, body[:400]


def assert_refused(status, headers, body, secret):
    assert status == 503 and headers.get("x-template") == "unknown"
    assert secret not in body


# ---- ClamAV ---------------------------------------------------------------------------------

@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_clean_bodies_pass_whole_and_eicar_is_refused(daemon, origin, clamd, transport):
    server, port = (clamd.socket, 0) if transport == "unix" else ("127.0.0.1", clamd.port)
    start(daemon, {"clamav": clamav_element(server, port)})
    clean = bytes(range(256)) * 1200  # 300 KB, every byte value
    origin.put("clean", clean)
    origin.put("eicar", EICAR)
    scans = clamd.clean_scans()
    before = len(records(daemon.accesslog))
    for _ in range(3):
        status, _, body = fetch(daemon, origin.url("len", "clean"))
        assert status == 200 and body == clean
    # Every copy was scanned.
    assert wait_until(lambda: clamd.clean_scans() >= scans + 3)

    status, headers, body = fetch(daemon, origin.url("len", "eicar"))
    assert_virus_page(status, headers, body, "ClamAV", EICAR_NAME)
    assert EICAR not in body
    native, extended = new_records(daemon, before, 4)
    assert all(r.split()[3].endswith("/200") for r in native[:3]), native
    assert native[3].split()[3] == "TCP_DENIED/403", native[3]
    assert '"ClamAV %s"' % EICAR_NAME.decode() in extended[3], extended[3]
    assert daemon.wait_log("ClamAV: detected %s virus" % EICAR_NAME.decode())


@pytest.mark.parametrize("kind", ["len", "chunked", "close"])
def test_a_signature_deep_in_a_large_body_whatever_its_framing(daemon, origin, clamd, kind):
    start(daemon, {"clamav": clamav_element(clamd.socket)})
    size = 400 * 1024
    infected = filler(size - 10000) + MARKER + filler(10000 - len(MARKER), 1)
    clean = filler(size, 2)
    origin.put("infected", infected)
    origin.put("clean", clean)
    status, headers, body = fetch(daemon, origin.url(kind, "infected"))
    assert_virus_page(status, headers, body, "ClamAV", MARKER_NAME)
    assert MARKER not in body
    status, _, body = fetch(daemon, origin.url(kind, "clean"))
    assert status == 200 and body == clean


def test_concurrent_mixed_downloads(daemon, origin, clamd):
    start(daemon, {"clamav": clamav_element("127.0.0.1", clamd.port)})
    cleans = {"c%d" % i: filler(50000 + 7919 * i, i) for i in range(8)}
    for name, body in cleans.items():
        origin.put(name, body)
    origin.put("eicar", EICAR)
    results, errors = [], []

    def client(i):
        try:
            for j in range(4):
                if (i + j) % 3 == 0:
                    status, headers, body = fetch(daemon, origin.url("chunked", "eicar"))
                    results.append(("eicar", status, headers.get("x-template"), body))
                else:
                    name = "c%d" % ((i + j) % 8)
                    status, _, body = fetch(daemon, origin.url("len", name))
                    results.append((name, status, None, body))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors
    assert len(results) == 32
    for name, status, template, body in results:
        if name == "eicar":
            assert (status, template) == (200, "virus") and EICAR_NAME in body
        else:
            assert status == 200 and body == cleans[name], name


@pytest.mark.parametrize("failopen", [False, True])
def test_what_cannot_be_scanned_follows_the_policy(daemon, origin, clamd, failopen):
    start(daemon, {"clamav": clamav_element(clamd.socket, failopen=failopen)}, maxdbuffer="1M")
    over_clamd = filler(STREAM_MAX + 100000, 3)      # buffered, but clamd will not take it
    over_buffer = filler(1536 * 1024, 4)             # more than the download buffer
    origin.put("over_clamd", over_clamd)
    origin.put("over_buffer", over_buffer)
    before = len(records(daemon.accesslog))
    cases = [("len", "over_clamd", over_clamd), ("len", "over_buffer", over_buffer),
             ("chunked", "over_buffer", over_buffer), ("close", "over_buffer", over_buffer)]
    for kind, name, data in cases:
        status, headers, body = fetch(daemon, origin.url(kind, name))
        if failopen:
            assert status == 200 and body == data, (kind, name)
        else:
            assert_refused(status, headers, body, data[:2000])
    native, extended = new_records(daemon, before, len(cases))
    for n, e in zip(native, extended):
        if failopen:
            assert '"ClamAV passed unscanned"' in e, e
        else:
            assert n.split()[3] == "TCP_DENIED/503", n
            assert '"ClamAV ClamAV scanning failed"' in e, e
    if failopen:
        assert daemon.wait_log("passed unscanned (fail open)")
    else:
        assert daemon.wait_log("INSTREAM size limit exceeded. ERROR")
        assert daemon.wait_log("larger than the download buffer")


def test_a_stopped_clamd_times_out_and_is_used_again_once_it_runs(daemon, origin, clamd):
    start(daemon, {"clamav": clamav_element(clamd.socket)}, timeout=2)
    origin.put("a", filler(20000, 5))
    assert fetch(daemon, origin.url("len", "a"))[0] == 200  # a session is now parked
    clamd.proc.send_signal(signal.SIGSTOP)
    try:
        began = time.monotonic()
        status, headers, body = fetch(daemon, origin.url("len", "a"))
        took = time.monotonic() - began
        assert_refused(status, headers, body, b"lorem")
        assert 1.5 <= took < 10, took
        # A new connection meets the same wait.
        status, headers, body = fetch(daemon, origin.url("close", "a"))
        assert_refused(status, headers, body, b"lorem")
    finally:
        clamd.proc.send_signal(signal.SIGCONT)
    assert daemon.wait_log("ClamAV: failed to check file for viruses")
    status, _, body = fetch(daemon, origin.url("len", "a"))
    assert status == 200 and body == filler(20000, 5)


def test_sessions_clamd_dropped_are_replaced(daemon, origin, workdir):
    if not os.access(CLAMD, os.X_OK):
        pytest.skip("clamav-daemon is not installed")
    # A clamd of its own that ends idle sessions after a second.
    c = Clamd(workdir, extra=["ReadTimeout 1"]).start()
    try:
        start(daemon, {"clamav": clamav_element(c.socket)})
        origin.put("eicar", EICAR)
        origin.put("clean", filler(1000, 6))
        for i in range(3):
            assert fetch(daemon, origin.url("len", "clean"))[0] == 200
            time.sleep(1.5)  # the parked session is gone meanwhile
            assert_virus_page(*fetch(daemon, origin.url("len", "eicar")), "ClamAV", EICAR_NAME)
    finally:
        c.stop()


@pytest.mark.parametrize("failopen", [False, True])
def test_clamd_down(daemon, origin, workdir, failopen):
    start(daemon, {"clamav": clamav_element(os.path.join(workdir, "no-clamd.sock"),
                                            failopen=failopen)})
    data = filler(3000, 7)
    origin.put("a", data)
    status, headers, body = fetch(daemon, origin.url("len", "a"))
    if failopen:
        assert status == 200 and body == data
        assert daemon.wait_log("passed unscanned (fail open)")
    else:
        assert_refused(status, headers, body, data[:100])
        assert daemon.wait_log("ClamAV: Please Verify that ClamAV is listening on")


# ---- the stand-ins --------------------------------------------------------------------------

ANSWER_BODIES = {
    "CLEAN": b"a harmless document " * 50,
    "EICAR": b"holds EICAR somewhere " * 10,
    "SCANFAIL": b"the daemon fails on SCANFAIL",
    "GARBAGE": b"the daemon says GARBAGE",
    "HANGUP": b"the daemon goes away: HANGUP",
}


def check_every_answer(daemon, origin, scanner, virus, tempdir=None):
    for kind, data in ANSWER_BODIES.items():
        origin.put(kind, data)
        status, headers, body = fetch(daemon, origin.url("len", kind))
        if kind == "CLEAN":
            assert status == 200 and body == data
        elif kind == "EICAR":
            assert_virus_page(status, headers, body, scanner, virus)
        else:
            assert_refused(status, headers, body, data)
    if tempdir:
        assert os.listdir(tempdir) == []


def short_tempdir():
    """A folder of a path short enough for the daemons that take 63 characters."""
    return tempfile.mkdtemp(prefix="qmav", dir="/tmp")


def test_kaspersky_answers(daemon, origin, workdir):
    tmp = short_tempdir()
    stub = avscanners.Kaspersky(path=os.path.join(workdir, "kav.sock"))
    try:
        start(daemon, {"kaspersky": kaspersky_element(stub.path)}, tempdir=tmp)
        check_every_answer(daemon, origin, "Kaspersky", b"EICAR-Test-File", tmp)
        # The daemon read each body from a private file.
        assert len(stub.scans) == len(ANSWER_BODIES)
        for path, mode, body in stub.scans:
            assert path.startswith(tmp + "/ss") and mode == 0o600 and body in ANSWER_BODIES.values()
        assert daemon.wait_log("unknown response from Kaspersky daemon: hello world")
    finally:
        stub.stop()
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_sophie_answers(daemon, origin, workdir, transport):
    tmp = short_tempdir()
    stub = avscanners.Sophie(path=os.path.join(workdir, "sophie.sock") if transport == "unix"
                             else None)
    try:
        element = sophie_element(path=stub.path) if stub.path else sophie_element(port=stub.port)
        start(daemon, {"sophie": element}, tempdir=tmp)
        check_every_answer(daemon, origin, "Sophie", b"EICAR-AV-Test", tmp)
        assert sorted(b for _, _, b in stub.scans) == sorted(ANSWER_BODIES.values())
        if transport == "unix":
            assert all(mode == 0o600 for _, mode, _ in stub.scans)
    finally:
        stub.stop()
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def fprot_ports():
    """The F-Prot daemon's ports are fixed: tests that use them take turns across processes."""
    with open(os.path.join(e2e_base(), "fprot-ports.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
        fcntl.flock(lock, fcntl.LOCK_UN)


def test_fprot_answers_and_the_port_it_is_found_on(daemon, origin, fprot_ports):
    tmp = short_tempdir()
    try:
        # Only the fourth port answers: the three before it are tried first.
        stub = avscanners.FProt(10203)
    except OSError as e:
        shutil.rmtree(tmp, ignore_errors=True)
        pytest.skip("port 10203 is taken: %s" % e)
    try:
        start(daemon, {"fprot": fprot_element()}, tempdir=tmp)
        check_every_answer(daemon, origin, "F-Prot", b"EICAR-Test-File", tmp)
        assert stub.requests
        for target in stub.requests:
            path, _, options = target.partition("?")
            assert path.startswith(tmp + "/ss")
            assert options == "-archive=5%20-noheur%20-remote-dtd%20"
        assert all(mode == 0o600 for _, mode, _ in stub.scans)
        assert daemon.wait_log("error parsing F-Prot result XML")
    finally:
        stub.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def test_fprot_not_running(daemon, origin, fprot_ports):
    for p in range(10200, 10205):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", p)) == 0:
                pytest.skip("something listens on port %d" % p)
    for failopen in (False, True):
        daemon.stop()
        start(daemon, {"fprot": fprot_element(failopen=failopen)})
        origin.put("a", b"some body")
        status, headers, body = fetch(daemon, origin.url("len", "a"))
        if failopen:
            assert status == 200 and body == b"some body"
        else:
            assert_refused(status, headers, body, b"some body")
    assert daemon.wait_log("connection to F-Prot daemon scanner failed")
