"""Harness for end-to-end tests: starts the built daemon (and peers) in a temporary folder
per test, on free loopback ports, and stops everything it started. The folder of a failed
test is kept and its path printed."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from xml.sax.saxutils import escape

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("QM_BINARY", os.path.join(ROOT, "build", "quillmoss"))
SCHEMA = os.path.join(ROOT, "conf", "section.xml")
SAMPLE = os.path.join(ROOT, "conf", "quillmoss.xml")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# The daemon's log records reach their files through a writer thread that gathers them for
# up to a millisecond: a record logged before a response can land just after the client has
# it. Every read of a file waits out that window first.
LOG_SETTLE = 0.02


def read(path):
    time.sleep(LOG_SETTLE)
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# ---- raw exchanges and access-log records ---------------------------------------------------

def records(path):
    return [l for l in read(path).splitlines() if l and not l.startswith("#")]


def native_status(record):
    """cachecode/status of a native access-log line."""
    return record.split()[3]


def one_new_record(daemon, before):
    """Waits for exactly one new record in both access logs and returns the pair."""
    assert wait_until(lambda: len(records(daemon.accesslog)) > before
                      and len(records(daemon.extlog)) > before)
    time.sleep(0.3)  # a second, wrong record would show up now
    native, extended = records(daemon.accesslog), records(daemon.extlog)
    assert len(native) == before + 1, native[before:]
    assert len(extended) == before + 1, extended[before:]
    return native[-1], extended[-1]


def exchange(port, data, timeout=10):
    """Sends data on a new connection, ends the sending side, and reads until the proxy closes
    the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return read_to_close(s)


def read_to_close(s):
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def responses(data):
    """Splits a byte stream into (status line, headers, body) triples using Content-Length."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, "incomplete response: %r" % data[:200]
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        assert len(rest) >= length, "incomplete body"
        out.append((lines[0], headers, rest[:length]))
        data = rest[length:]
    return out


# ---- configuration ------------------------------------------------------------------------

ALL_PERMISSIONS = "interface,proxy,transparent,hostheader,connect,bypass,urlcommands"
LOOPBACK_RANGE = "127.0.0.0-127.255.255.255"

# The fields of an access rule in schema order, with the values a test rule starts from.
RULE_DEFAULTS = (
    ("enabled", True), ("comment", "test"), ("logprofiles", False), ("groups", ""),
    ("interfaces", ""), ("addresses", ""), ("systemauth", False), ("user", ""),
    ("password", ""), ("access", ALL_PERMISSIONS), ("bypass", ""), ("interfaceuser", ""),
    ("interfacepassword", ""), ("profiles", "local"),
)


def _xml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return escape(str(value))


class Optional:
    """The default of an optional field: written switched off, with `text` as its value. A
    rule switches the field on by giving it a value; a (from, to) pair is written "from,to"."""

    def __init__(self, text):
        self.text = text


def _fields(schema, fields):
    unknown = set(fields) - {name for name, _ in schema}
    assert not unknown, "not a rule field: %s" % ", ".join(sorted(unknown))
    out = []
    for name, default in schema:
        if isinstance(default, Optional):
            given = fields.get(name)
            if isinstance(given, tuple):
                given = ",".join(str(v) for v in given)
            active = given is not None
            out.append('<%s active="%s">%s</%s>' % (
                name, _xml_value(active), _xml_value(given if active else default.text), name))
            continue
        value = _xml_value(fields.get(name, default))
        out.append("<%s>%s</%s>" % (name, value, name) if value else "<%s/>" % name)
    return "".join(out)


def access_rule(**fields):
    """The field elements of one access rule; unnamed fields keep RULE_DEFAULTS."""
    return _fields(RULE_DEFAULTS, fields)


def access_element(defaultdeny=True, ntlm=False, allow=(), deny=()):
    """An <access> element; `allow` and `deny` hold dicts of rule fields (see access_rule)."""
    rules = ["<allow>%s</allow>" % access_rule(**r) for r in allow]
    rules += ["<deny>%s</deny>" % access_rule(**r) for r in deny]
    return "<access><defaultdeny>%s</defaultdeny><ntlm>%s</ntlm>%s</access>" % (
        _xml_value(defaultdeny), _xml_value(ntlm), "".join(rules))


# The harness's clients (anywhere on loopback) may do everything.
ADMIT_LOOPBACK = access_element(allow=[dict(addresses=LOOPBACK_RANGE)])


# The fields of a URL filter rule and of a MIME filter rule in schema order, with the values a
# test rule starts from.
URL_FILTER_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""), ("host", ""),
    ("file", ""), ("hostaddresses", ""), ("template", ""),
)
MIME_FILTER_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""), ("host", ""),
    ("file", ""), ("mimetype", ""), ("template", ""),
)


def _filter_element(name, schema, enabled, defaultdeny, template, allow, deny):
    rules = ["<allow>%s</allow>" % _fields(schema, r) for r in allow]
    rules += ["<deny>%s</deny>" % _fields(schema, r) for r in deny]
    return "<{0}>{1}</{0}>".format(name, _fields(
        (("enabled", enabled), ("defaultdeny", defaultdeny), ("template", template)), {})
        + "".join(rules))


def url_filter_element(enabled=True, defaultdeny=False, template="", allow=(), deny=()):
    """A <url-filtering> element; `allow` and `deny` hold dicts of URL_FILTER_FIELDS."""
    return _filter_element("url-filtering", URL_FILTER_FIELDS, enabled, defaultdeny, template,
                           allow, deny)


def mime_filter_element(enabled=True, defaultdeny=False, template="", allow=(), deny=()):
    """A <mime-filtering> element; `allow` and `deny` hold dicts of MIME_FILTER_FIELDS."""
    return _filter_element("mime-filtering", MIME_FILTER_FIELDS, enabled, defaultdeny, template,
                           allow, deny)


# The fields of a header filter rule (allow, deny and insert alike) in schema order; a test
# rule applies to both directions unless told otherwise.
HEADER_FILTER_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""), ("name", ""),
    ("value", ""), ("direction", "request,response"),
)


def header_filter_element(enabled=True, defaultdeny=False, allow=(), deny=(), insert=()):
    """A <header-filtering> element; `allow`, `deny` and `insert` hold dicts of
    HEADER_FILTER_FIELDS."""
    rules = ["<%s>%s</%s>" % (kind, _fields(HEADER_FILTER_FIELDS, r), kind)
             for kind, rules in (("allow", allow), ("deny", deny), ("insert", insert))
             for r in rules]
    return "<header-filtering>%s%s</header-filtering>" % (
        _fields((("enabled", enabled), ("defaultdeny", defaultdeny)), {}), "".join(rules))


# The fields of a cookie filter rule in schema order. The six expiry ranges are off unless a
# rule gives them a (from, to) pair; direction is an option of "incoming", "outgoing", "both".
COOKIE_FILTER_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""),
    ("years", Optional("1970,9999")), ("months", Optional("0,11")), ("days", Optional("1,31")),
    ("weekdays", Optional("0,6")), ("hours", Optional("0,23")), ("minutes", Optional("0,59")),
    ("domain", ""), ("path", ""), ("direction", "both"), ("timeall", False),
)


def cookie_filter_element(enabled=True, defaultdeny=False, allow=(), deny=()):
    """A <cookies-filtering> element; `allow` and `deny` hold dicts of COOKIE_FILTER_FIELDS."""
    rules = ["<allow>%s</allow>" % _fields(COOKIE_FILTER_FIELDS, r) for r in allow]
    rules += ["<deny>%s</deny>" % _fields(COOKIE_FILTER_FIELDS, r) for r in deny]
    return "<cookies-filtering>%s%s</cookies-filtering>" % (
        _fields((("enabled", enabled), ("defaultdeny", defaultdeny)), {}), "".join(rules))


def sample_text(port=None, access=ADMIT_LOOPBACK, sections=None):
    """The sample configuration listening on `port` (left as it is when None) with its access
    section replaced by `access`, and each element named in `sections` (a dict of element
    name to replacement text) replaced."""
    text = read(SAMPLE)
    if port is not None:
        text = text.replace("8080", str(port))
    text = replace_element(text, "access", access)
    for name, replacement in (sections or {}).items():
        text = replace_element(text, name, replacement)
    return text


def replace_element(text, name, replacement):
    """`text` with its first <name> element, nested elements of the same name included,
    replaced by `replacement`."""
    depth, start = 0, None
    for m in re.finditer(r"<(/?)%s>" % re.escape(name), text):
        if not m.group(1):
            if depth == 0:
                start = m.start()
            depth += 1
        elif depth:
            depth -= 1
            if depth == 0:
                return text[:start] + replacement + text[m.end():]
    raise AssertionError("no complete <%s> element" % name)


class Daemon:
    """One quillmoss process. `start()` runs it in the foreground (-f) unless told to
    daemonize; the log files live in the test's folder."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None
        self.pid = None
        self.port = None
        self.logfile = os.path.join(workdir, "quillmoss.log")
        self.accesslog = os.path.join(workdir, "access.log")
        self.extlog = os.path.join(workdir, "extended.log")
        self.pidfile = os.path.join(workdir, "quillmoss.pid")
        self.stdout = os.path.join(workdir, "stdout.txt")
        self.stderr = os.path.join(workdir, "stderr.txt")
        self.configfile = os.path.join(workdir, "quillmoss.xml")
        self.sectionfile = SCHEMA

    def write_config(self, text=None, port=None, access=ADMIT_LOOPBACK, sections=None):
        """Writes the configuration document: `text` as given, or the sample configuration
        listening on `port` (a free one by default) with the access element `access` and the
        replaced `sections` (see sample_text)."""
        if text is None:
            self.port = port or free_port()
            text = sample_text(self.port, access, sections)
        with open(self.configfile, "w") as f:
            f.write(text)
        return self.configfile

    def args(self, extra=(), foreground=True):
        a = [BINARY]
        if foreground:
            a.append("-f")
        a += ["-c", self.configfile, "-s", self.sectionfile, "-l", self.logfile,
              "-a", self.accesslog, "-e", self.extlog,
              "-r", os.path.join(self.workdir, "performance.log")]
        return a + list(extra)

    READY = "proxy hostname: "

    def start(self, extra=(), foreground=True, wait_for=READY, timeout=10, prefix=()):
        """`prefix` is a command the daemon's command line is appended to; it must end by
        exec-ing that line, so the daemon keeps the started process's id."""
        if not os.path.exists(self.configfile):
            self.write_config()
        out = open(self.stdout, "ab")
        err = open(self.stderr, "ab")
        self.proc = subprocess.Popen(list(prefix) + self.args(extra, foreground), stdout=out,
                                     stderr=err, cwd=self.workdir)
        out.close()
        err.close()
        if not foreground:
            self.proc.wait(timeout=timeout)
            self.pid = wait_until(lambda: self._live_pid_from_file(), timeout)
        else:
            self.pid = self.proc.pid
        if wait_for:
            assert self.wait_log(wait_for, timeout), f"daemon never logged {wait_for!r}"
        return self

    def _live_pid_from_file(self):
        text = read(self.pidfile).strip()
        if not text.isdigit():
            return None
        try:
            os.kill(int(text), 0)
            return int(text)
        except ProcessLookupError:
            return None

    def log(self):
        return read(self.logfile)

    def wait_log(self, text, timeout=10):
        return wait_until(lambda: text in self.log(), timeout)

    def alive(self):
        if self.proc is not None and self.proc.pid == self.pid:
            return self.proc.poll() is None
        if not self.pid:
            return False
        try:
            os.kill(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait_exit(self, timeout=10):
        """Exit status of a foreground daemon (None for a detached one once gone)."""
        if self.proc is not None and self.proc.pid == self.pid:
            return self.proc.wait(timeout=timeout)
        assert wait_until(lambda: not self.alive(), timeout), "daemon did not exit"
        return None

    def stop(self):
        if self.pid and self.alive():
            try:
                self.signal(signal.SIGTERM)
                self.wait_exit(timeout=5)
            except Exception:
                pass
        if self.pid and self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(timeout=5)


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def workdir(request):
    base = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
    os.makedirs(base, exist_ok=True)
    # Peers' configuration files name paths in it unquoted: no blanks or brackets.
    prefix = re.sub(r"[^\w.-]", "_", request.node.name)[:40]
    path = tempfile.mkdtemp(prefix=prefix + "-", dir=base)
    yield path
    failed = any(getattr(request.node, "rep_" + w, None) is not None
                 and getattr(request.node, "rep_" + w).failed
                 for w in ("setup", "call"))
    if failed:
        print(f"\nkept the folder of the failed test: {path}")
    else:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def daemon(workdir):
    d = Daemon(workdir)
    yield d
    d.stop()


@pytest.fixture
def spawn(workdir):
    """Starts further processes (peers) that are stopped when the test ends."""
    procs = []

    def run(args, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(args, cwd=workdir, **kw)
        procs.append(p)
        return p

    yield run
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


NGINX_CONF = """
user root root;
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format qm '$connection $connection_requests "$request" $status';
    access_log {dir}/nginx-access.log qm;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    keepalive_requests 100000;
    server {{
        {listen}
        root {dir}/www;
        location /gz/ {{ gzip on; gzip_types *; gzip_min_length 1; }}
        {extra}
    }}
}}
"""


class Nginx:
    """An nginx origin server on a free loopback port, serving `www` in its folder. It listens
    on that port of each of `addresses` (an IPv6 one in brackets: "[::1]"); the first is the
    one start() waits for."""

    def __init__(self, base, extra="", addresses=("127.0.0.1",)):
        self.dir = os.path.join(base, "nginx")
        self.www = os.path.join(self.dir, "www")
        os.makedirs(self.www, exist_ok=True)
        self.port = free_port()
        self.addresses = tuple(addresses)
        self.conf = os.path.join(self.dir, "nginx.conf")
        listen = " ".join("listen %s:%d;" % (a, self.port) for a in self.addresses)
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.dir, port=self.port, extra=extra, listen=listen))
        self.proc = None

    def put(self, name, data):
        path = os.path.join(self.www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return f"http://127.0.0.1:{self.port}/{name}"

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-c", self.conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            try:
                with socket.create_connection((self.addresses[0].strip("[]"), self.port),
                                              timeout=0.2):
                    return True
            except OSError:
                return False
        assert wait_until(up, 10), "nginx did not start"
        return self

    def access_lines(self):
        """(connection number, request line, status) of every request nginx served."""
        out = []
        for line in read(os.path.join(self.dir, "nginx-access.log")).splitlines():
            conn, _, rest = line.split(" ", 2)
            request, status = rest.rsplit(" ", 1)
            out.append((int(conn), request.strip('"'), int(status)))
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def nginx(workdir):
    n = Nginx(workdir).start()
    yield n
    n.stop()


# ---- cache -------------------------------------------------------------------------------

# The fields of the cache section, of a disk store and of a refresh rule in schema order, with
# the values a test starts from.
CACHE_GLOBALS = (
    ("enabled", True), ("violations", False), ("memorysize", "32M"), ("memoryextra", "4M"),
    ("minsize", 0), ("maxsize", "8M"), ("prefetchwindow", 60), ("icpport", 0),
    ("icptimeout", 1000), ("storepolicy", "leastbytes"), ("journallines", 128000),
    ("cleaninterval", 30),
)
STORE_FIELDS = (
    ("enabled", True), ("comment", "d"), ("profiles", ""), ("path", ""), ("size", "100M"),
    ("freeextra", "1M"), ("checksum", False),
)
REFRESH_FIELDS = (
    ("enabled", True), ("comment", "x"), ("profiles", ""), ("cache", True), ("minage", 0),
    ("maxage", 86400), ("defaultage", 3600), ("lmfactor", 20),
)


def cache_element(stores=(), refresh=({},), **globals_):
    """A <cache> element; `stores` and `refresh` hold dicts of STORE_FIELDS and REFRESH_FIELDS,
    `globals_` replaces CACHE_GLOBALS values (storepolicy: "leastbytes" or "leastused")."""
    items = ["<store>%s</store>" % _fields(STORE_FIELDS, s) for s in stores]
    items += ["<refresh>%s</refresh>" % _fields(REFRESH_FIELDS, r) for r in refresh]
    return "<cache>%s%s</cache>" % (_fields(CACHE_GLOBALS, globals_), "".join(items))
