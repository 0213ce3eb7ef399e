"""ICAP client: the OPTIONS query, REQMOD and RESPMOD with and without preview, 204 and 200
answers, block pages and the audit fields they leave in the access log, pooled ICAP
connections, and what happens when scanning cannot be done (refused by default, passed with
"fail open"). Against a scripted ICAP server (tests/peers/icap_server.py) for the answers a
real scanner cannot be made to give, and against Debian's c-icap with its echo service."""
import base64
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import (ADMIT_LOOPBACK, BINARY, ROOT, access_element, cache_element, free_port,
                      read, records, sample_text, wait_until)

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import icap_server as icap  # noqa: E402

LOG_LEVELS = str(0x1fffffff)
PREVIEW = 64       # what the scripted server's OPTIONS answer offers

C_ICAP = "/usr/bin/c-icap"
C_ICAP_MODULES = "/usr/lib/x86_64-linux-gnu/c_icap"


# ---- peers ----------------------------------------------------------------------------------

class Origin:
    """An HTTP origin on a free loopback port. GET /<n> answers n bytes (a pattern), with a
    Content-Length, or, for /close/<n>, without one, ending with the connection. POST answers
    "origin got:" and the body. Every request is recorded as (method, path, body)."""

    def __init__(self):
        self.requests = []
        lock = threading.Lock()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                close = self.path.startswith("/close/")
                n = int(self.path.rsplit("/", 1)[1])
                with lock:
                    origin.requests.append(("GET", self.path, b""))
                body = pattern(n)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if close:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(n))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with lock:
                    origin.requests.append(("POST", self.path, body))
                answer = b"origin got:" + body
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def pattern(n):
    return (b"0123456789abcdef" * (n // 16 + 1))[:n]


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


@pytest.fixture
def scripted():
    """Starts scripted ICAP servers; all are stopped when the test ends."""
    servers = []

    def make(handler=icap.unmodified, **kw):
        s = icap.IcapServer(handler, **kw)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


class CIcap:
    """Debian's c-icap with the echo service (preview 100), in a process group of its own."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "cicap")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "c-icap.conf")
        self.accesslog = os.path.join(self.dir, "access.log")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "PidFile %s/c-icap.pid" % self.dir,
                "CommandsSocket %s/c-icap.ctl" % self.dir,
                "Timeout 60",
                "StartServers 1",
                "MaxServers 1",
                "MinSpareThreads 1",
                "MaxSpareThreads 20",
                "ThreadsPerChild 20",
                "Port 127.0.0.1:%d" % self.port,
                "TmpDir %s" % self.dir,
                "ServerLog %s/server.log" % self.dir,
                "AccessLog %s" % self.accesslog,
                "ModulesDir %s" % C_ICAP_MODULES,
                "ServicesDir %s" % C_ICAP_MODULES,
                "Service echo srv_echo.so",
                "echo.PreviewSize 100",
                ""]))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([C_ICAP, "-N", "-f", self.conf], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        assert wait_until(lambda: accepting(self.port), 10), "c-icap did not start"
        return self

    def stop(self):
        if self.proc is None:
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=10)
                # Its children end after the monitor process: the group must be empty.
                if wait_until(lambda: not group_alive(self.proc.pid), 10):
                    break
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


@pytest.fixture
def cicap(workdir):
    if not os.access(C_ICAP, os.X_OK):
        pytest.skip("c-icap is not installed")
    c = CIcap(workdir).start()
    yield c
    c.stop()


# ---- the proxy ------------------------------------------------------------------------------

RULE_FIELDS = (("enabled", True), ("comment", "test"), ("profiles", ""), ("host", "127.0.0.1"),
               ("service", "/svc"), ("port", 1344), ("mode", "response"))


def icap_element(rules, enabled=True):
    def value(v):
        return ("true" if v else "false") if isinstance(v, bool) else str(v)

    items = []
    for rule in rules:
        unknown = set(rule) - {name for name, _ in RULE_FIELDS}
        assert not unknown, unknown
        fields = "".join("<%s>%s</%s>" % (n, value(rule.get(n, d)), n) for n, d in RULE_FIELDS)
        items.append("<icap>%s</icap>" % fields)
    return "<icap><enabled>%s</enabled>%s</icap>" % (value(enabled), "".join(items))


def start_proxy(daemon, rules, enabled=True, access=ADMIT_LOOPBACK, maxdbuffer=None):
    port = free_port()
    text = sample_text(port, access, sections={"icap": icap_element(rules, enabled),
                                               "cache": cache_element(enabled=False)})
    if maxdbuffer:
        assert "<maxdbuffer>2M</maxdbuffer>" in text
        text = text.replace("<maxdbuffer>2M</maxdbuffer>", "<maxdbuffer>%s</maxdbuffer>" % maxdbuffer)
    daemon.port = port
    daemon.write_config(text=text)
    daemon.start(["-d", LOG_LEVELS], wait_for="network: listening on 127.0.0.1:%d" % port)
    return daemon


def rule_for(server, **fields):
    return dict(port=server.port, **fields)


def fetch(daemon, url, method="GET", body=None, headers=None):
    """One request through the proxy on a new connection: (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=30)
    try:
        h = {"Host": url.split("/")[2]}
        h.update(headers or {})
        c.request(method, url, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        c.close()


def last_record(daemon, count):
    """The extended access-log record of the count-th request."""
    assert wait_until(lambda: len(records(daemon.extlog)) >= count)
    return records(daemon.extlog)[count - 1]


# ---- the exchanges, byte for byte -----------------------------------------------------------

def version():
    """The version the daemon names itself by ("... - VERSION - 0.1.0 - BUILD - 1")."""
    out = subprocess.run([BINARY, "-v"], capture_output=True, text=True, timeout=10).stdout
    return out.split(" - VERSION - ")[1].split(" - ")[0]


def test_options_query_and_respmod_previews(daemon, origin, scripted):
    server = scripted()
    start_proxy(daemon, [rule_for(server)])
    sizes = (10, PREVIEW, 150)  # shorter than the preview, as long, longer
    for n in sizes:
        status, _, body = fetch(daemon, origin.url("/%d" % n))
        assert (status, body) == (200, pattern(n))

    # One OPTIONS query, byte for byte, before the first exchange.
    assert [o.raw for o in server.option_requests] == [
        ("OPTIONS icap://127.0.0.1:%d/svc ICAP/1.0\r\nUser-Agent: Quillmoss ICAP Client/%s\r\n"
         "Connection: keep-alive\r\n\r\n" % (server.port, version())).encode()]
    assert daemon.wait_log("127.0.0.1:%d//svc preview size set to: %d" % (server.port, PREVIEW))

    messages = server.messages()
    assert len(messages) == len(sizes)
    for m, n in zip(messages, sizes):
        req_len, res_len = len(m.req_hdr), len(m.res_hdr)
        assert m.head == (
            "RESPMOD icap://127.0.0.1:{p}/svc ICAP/1.0\r\nX-Client-IP: 127.0.0.1\r\n"
            "Preview: {pv}\r\nAllow: 204\r\nHost: 127.0.0.1:{p}\r\nConnection: keep-alive\r\n"
            "Encapsulated: req-hdr=0, res-hdr={a}, res-body={b}\r\n\r\n".format(
                p=server.port, pv=PREVIEW, a=req_len, b=req_len + res_len)).encode()
        assert m.req_hdr.startswith(b"GET http://127.0.0.1:%d/%d HTTP/1.1\r\n" % (origin.port, n))
        assert m.res_hdr.startswith(b"HTTP/1.1 200 OK\r\n")
        assert b"Content-Length: %d\r\n" % n in m.res_hdr and m.res_hdr.endswith(b"\r\n\r\n")
        if n <= PREVIEW:
            # The whole body as the preview, marked as the end; nothing follows.
            assert (m.preview, m.ieof, m.rest) == (pattern(n), True, None)
            assert m.raw.endswith(b"%x\r\n%s\r\n0; ieof\r\n\r\n" % (n, pattern(n)))
        else:
            assert (m.preview, m.ieof) == (pattern(PREVIEW), False)
            assert m.rest == pattern(n)[PREVIEW:]
    log = daemon.log()
    assert "RESPMOD: sent full 10 of 10" in log and "RESPMOD: sent full 64 of 64" in log
    assert "RESPMOD: sent preview 64 of 150" in log
    assert "RESPMOD: sent remaining data: 86 of 150" in log
    assert log.count("RESPMOD: 204 no modification needed") == 3
    # The OPTIONS connection was parked and every exchange reused it.
    assert server.connections == 1


def test_reqmod_null_body_and_a_modified_request(daemon, origin, scripted):
    def handler(r, ch):
        body = icap.take_all(r, ch)
        if not body:
            ch.send(icap.no_content())
            return
        ch.send(icap.modified(r.req_hdr, b"changed:" + body, kind="req"))

    server = scripted(handler)
    start_proxy(daemon, [rule_for(server, mode="request")])
    assert fetch(daemon, origin.url("/5"))[2] == pattern(5)
    sent = pattern(100)
    status, _, body = fetch(daemon, origin.url("/post"), "POST", sent)
    assert (status, body) == (200, b"origin got:changed:" + sent)
    # The origin got the modified body, with its own length.
    assert origin.requests[-1] == ("POST", "/post", b"changed:" + sent)

    get, post = server.messages()
    assert get.header("Preview") is None
    assert get.header("Encapsulated") == "req-hdr=0, null-body=%d" % len(get.req_hdr)
    assert get.raw.endswith(get.req_hdr)  # no chunk at all
    assert get.head.startswith(b"REQMOD icap://127.0.0.1:%d/svc ICAP/1.0\r\n" % server.port)
    assert post.header("Preview") == str(PREVIEW)
    assert post.header("Encapsulated") == "req-hdr=0, req-body=%d" % len(post.req_hdr)
    assert b"Content-Length: 100\r\n" in post.req_hdr
    assert (post.preview, post.rest) == (sent[:PREVIEW], sent[PREVIEW:])
    assert daemon.wait_log("REQMOD: request ok but uselessly modified")


# ---- answers applied --------------------------------------------------------------------------

BLOCK_PAGE = b"<html>blocked by the scanner</html>"
VIRUS_LINES = (("ISTag", '"tag 1"'), ("X-Virus-ID", 'Eicar Test "Sig"'))


@pytest.mark.parametrize("mode, path, answer, status, body, audit", [
    # A block page in answer to the preview (the rest of the body is never asked for).
    ("response", "/500", icap.modified(icap.http_response(403, BLOCK_PAGE), BLOCK_PAGE,
                                       lines=VIRUS_LINES),
     403, BLOCK_PAGE, "ICAP/'tag_1'/RESPMOD Eicar_Test_'Sig'"),
    # The request answered by the service: the origin is never asked.
    ("request", "/500", icap.modified(icap.http_response(403, BLOCK_PAGE), BLOCK_PAGE,
                                      lines=VIRUS_LINES),
     403, BLOCK_PAGE, "ICAP/'tag_1'/REQMOD Eicar_Test_'Sig'"),
    # A new body without either audit line.
    ("response", "/20", icap.modified(icap.http_response(200, b"replaced"), b"replaced", lines=()),
     200, b"replaced", "Missing_ISTag_header Missing_X-Virus-ID_header"),
    # A new head with null-body: the body is empty, never the original under the new head.
    ("response", "/20", icap.modified(icap.http_response(200, b""), None),
     200, b"", "ICAP/'scripted-1'/RESPMOD Missing_X-Virus-ID_header"),
])
def test_answers_replace_the_message_and_fill_the_audit_fields(daemon, origin, scripted, mode,
                                                               path, answer, status, body, audit):
    server = scripted(lambda r, ch: ch.send(answer))
    start_proxy(daemon, [rule_for(server, mode=mode)])
    got_status, headers, got = fetch(daemon, origin.url(path))
    assert (got_status, got) == (status, body)
    assert headers["content-length"] == str(len(body))
    assert ('"%s"' % audit) in last_record(daemon, 1)
    [m] = server.messages()
    assert m.rest is None  # a final answer to the preview: the rest was never sent
    assert origin.requests == ([] if mode == "request" else [("GET", path, b"")])


def test_a_late_continue_gets_the_rest_only_then(daemon, origin, scripted):
    def handler(r, ch):
        # Nothing may come before the service asks for it.
        ch.quiet_bytes(1.5)
        ch.send(icap.CONTINUE)
        body = ch.read_rest()
        ch.send(icap.modified(r.res_hdr, (r.preview + body).upper()))

    server = scripted(handler)
    start_proxy(daemon, [rule_for(server)])
    status, _, body = fetch(daemon, origin.url("/300"))
    assert (status, body) == (200, pattern(300).upper())
    [m] = server.messages()
    assert m.early == b""
    assert len(m.preview) == PREVIEW and len(m.rest) == 300 - PREVIEW


def test_a_final_answer_to_the_preview_ends_the_exchange(daemon, origin, scripted):
    watched = threading.Event()

    def handler(r, ch):
        ch.send(icap.no_content())
        if r.index == 2:  # the first exchange, after the OPTIONS query
            ch.quiet_bytes(1.0)
            watched.set()

    server = scripted(handler)
    start_proxy(daemon, [rule_for(server)])
    assert fetch(daemon, origin.url("/300"))[2] == pattern(300)
    assert watched.wait(10)  # the server watched the connection for a second
    assert fetch(daemon, origin.url("/301"))[2] == pattern(301)
    first, second = server.messages()
    assert first.early == b"" and first.rest is None
    # The same connection carried the next exchange, which parsed from its first byte.
    assert (second.connection, second.index) == (first.connection, 3)
    assert second.req_hdr.startswith(b"GET http://127.0.0.1:%d/301 " % origin.port)


def test_a_slow_scan_is_waited_for_and_never_repeated(daemon, origin, scripted):
    def handler(r, ch):
        icap.take_all(r, ch)
        ch.wait(2.5)
        ch.send(icap.modified(r.res_hdr, b"scanned"))

    server = scripted(handler)
    start_proxy(daemon, [rule_for(server)])
    status, _, body = fetch(daemon, origin.url("/200"))
    assert (status, body) == (200, b"scanned")
    assert len(server.messages()) == 1


def test_a_dropped_pooled_connection_is_replaced_once(daemon, origin, scripted):
    dropped = []

    def handler(r, ch):
        if r.index > 1 and not dropped:
            dropped.append(r)  # a reused connection the server ends instead of answering
            ch.close()
            return
        icap.take_all(r, ch)
        ch.send(icap.no_content())

    server = scripted(handler)
    start_proxy(daemon, [rule_for(server)])
    assert fetch(daemon, origin.url("/100"))[2] == pattern(100)
    assert fetch(daemon, origin.url("/101"))[2] == pattern(101)
    messages = server.messages()
    assert len(dropped) == 1 and len(messages) == 3
    # The dropped exchange went once more, on a fresh connection; no connection got a
    # request twice.
    retried = messages[1]
    assert retried.req_hdr == dropped[0].req_hdr and retried.connection != dropped[0].connection
    per_connection = {}
    for m in messages:
        assert m.req_hdr not in per_connection.setdefault(m.connection, [])
        per_connection[m.connection].append(m.req_hdr)


def test_authenticated_user_only_for_a_verified_login(daemon, origin, scripted):
    server = scripted()
    access = access_element(allow=[dict(addresses="127.0.0.1", user="alice", password="Pw-1x")])
    start_proxy(daemon, [rule_for(server, mode="request")], access=access)
    credentials = "Basic " + base64.b64encode(b"alice:Pw-1x").decode()
    assert fetch(daemon, origin.url("/3"), headers={"Proxy-Authorization": credentials})[0] == 200
    [m] = server.messages()
    assert base64.b64decode(m.header("X-Authenticated-User")) == b"Local://alice@127.0.0.1"
    assert b"Pw-1x" not in m.raw and credentials.encode() not in m.raw
    daemon.stop()

    anonymous = scripted()
    start_proxy(daemon, [rule_for(anonymous, mode="request")])
    assert fetch(daemon, origin.url("/3"))[0] == 200
    [m] = anonymous.messages()
    assert m.header("X-Authenticated-User") is None


# ---- when scanning cannot be done ---------------------------------------------------------------

@pytest.mark.parametrize("mode, status", [("response", 503), ("response,failopen", 200),
                                          ("request", 503), ("request,failopen", 200)])
def test_a_server_that_is_down(daemon, origin, mode, status):
    start_proxy(daemon, [dict(port=free_port(), mode=mode)])
    got, _, body = fetch(daemon, origin.url("/40"))
    assert got == status
    record = last_record(daemon, 1)
    if status == 200:
        assert body == pattern(40)
        assert daemon.wait_log("passed unscanned (fail open)")
        assert '"icap passed unscanned"' in record
    else:
        assert daemon.wait_log("refused: no ICAP service could scan it")
        assert '"icap ICAP scanning failed"' in record and " 503 " in record
        # A request that could not be scanned never reaches the origin.
        assert origin.requests == ([] if mode == "request" else [("GET", "/40", b"")])
        # The proxy's own interface is never sent for scanning: it stays reachable.
        assert fetch(daemon, "http://quillmoss.cfg/")[0] != 503
        assert daemon.log().count("refused: no ICAP service could scan it") == 1


BROKEN_ANSWERS = {
    "/1001": (icap.answer(500), "500: ICAP response indicates server error"),
    "/1002": (icap.answer(400), "400: ICAP response indicates client error"),
    "/1003": (b"garbage\r\n\r\n", "parsing header from ICAP server"),
    "/1004": (icap.answer(200), "without encapsulated header"),
    "/1005": (icap.answer(200, (), "req-body=0, res-body=0", icap.chunked(b"x")),
              "unable to handle response with both bodies"),
    "/1006": (icap.modified(b"GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", kind="req"),
              "got request modification when expecting response modification"),
    "/1007": (icap.answer(200, (), "res-hdr=0, res-body=999", b"HTTP/1.1 200 OK\r\n\r\n"),
              "encapsulated heads cut short"),
}


def test_unusable_answers_are_refused(daemon, origin, scripted):
    def handler(r, ch):
        path = r.req_hdr.split(b" ")[1].decode().rsplit(":", 1)[1].split("/", 1)[1]
        ch.send(BROKEN_ANSWERS["/" + path][0])
        ch.close()

    server = scripted(handler)
    start_proxy(daemon, [rule_for(server)])
    for path, (_, logged) in BROKEN_ANSWERS.items():
        status, _, body = fetch(daemon, origin.url(path))
        assert status == 503, path
        assert pattern(int(path[1:])) not in body
        assert daemon.wait_log(logged), logged
    assert len(server.messages()) == len(BROKEN_ANSWERS)


@pytest.mark.parametrize("mode, status", [("response", 503), ("response,failopen", 200)])
def test_a_body_larger_than_the_download_buffer(daemon, origin, scripted, mode, status):
    server = scripted()
    start_proxy(daemon, [rule_for(server, mode=mode)], maxdbuffer="64K")
    n = 200 * 1024
    got, _, body = fetch(daemon, origin.url("/%d" % n))
    assert got == status
    if status == 200:
        assert body == pattern(n)
        assert daemon.wait_log("passed unscanned (fail open): the response body is larger than "
                               "the download buffer")
    else:
        assert pattern(1000) not in body
        assert daemon.wait_log("refused: the response body is larger than the download buffer")
        assert '"icap ICAP scanning failed"' in last_record(daemon, 1)
    # Nothing was sent for scanning: the service could only have seen part of it.
    assert server.messages() == []
    # A body without a length that fits is scanned like any other.
    assert fetch(daemon, origin.url("/close/3000"))[2] == pattern(3000)
    [m] = server.messages()
    assert m.body == pattern(3000)


@pytest.mark.parametrize("enabled, rule", [
    (False, {}),
    (True, {"enabled": False}),
    (True, {"service": ""}),
    (True, {"host": ""}),
    (True, {"mode": "request", "profiles": "someoneelse"}),
])
def test_nothing_is_sent_without_an_applying_rule(daemon, origin, scripted, enabled, rule):
    server = scripted()
    start_proxy(daemon, [rule_for(server, mode=rule.pop("mode", "request,response"), **rule)],
                enabled=enabled)
    assert fetch(daemon, origin.url("/30"))[2] == pattern(30)
    status, _, body = fetch(daemon, origin.url("/post"), "POST", b"abc")
    assert (status, body) == (200, b"origin got:abc")
    assert server.connections == 0 and server.option_requests == []


# ---- against c-icap ----------------------------------------------------------------------------

def test_respmod_and_reqmod_through_c_icap(daemon, origin, cicap):
    start_proxy(daemon, [dict(port=cicap.port, service="/echo", mode="request,response")])
    # Bodies shorter and longer than the service's preview of 100 bytes; the echo service
    # answers some with 200 (the body echoed) and some with 204.
    for n in (50, 100, 5000, 300 * 1024):
        for _ in range(2):
            status, _, body = fetch(daemon, origin.url("/%d" % n))
            assert (status, len(body)) == (200, n)
            assert body == pattern(n)
    for n in (50, 5000):
        sent = pattern(n)[::-1]
        status, _, body = fetch(daemon, origin.url("/post"), "POST", sent)
        assert (status, body) == (200, b"origin got:" + sent)
    assert daemon.wait_log("127.0.0.1:%d//echo preview size set to: 100" % cicap.port)
    log = daemon.log()
    assert "RESPMOD: sent preview 100 of 5000" in log and "RESPMOD: sent full 50 of 50" in log
    assert "refused" not in log and "passed unscanned" not in log
    # The service saw every exchange.
    assert wait_until(lambda: read(cicap.accesslog).count("RESPMOD") >= 8)
    assert read(cicap.accesslog).count("REQMOD") >= 6
