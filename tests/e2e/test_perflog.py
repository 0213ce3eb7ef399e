"""The performance log: its file layout, the counters that known traffic moves, the client
pool column, bytes counted while a download runs, the counters on /metrics, and rotation on
SIGUSR1 (renamed, compressed, a taken name, a folder that refuses the rename).

One daemon serves most cases: a sample comes every two seconds, and a daemon per case would
spend most of the run waiting for its first samples."""
import glob
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import ROOT, Daemon, free_port, read, read_to_close, responses, wait_until

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import origin as peers  # noqa: E402

COLUMNS = 63
LEGEND_START = "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , "
LEGEND_END = ("DNS Query failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), "
              "Running Processes, Waiting Processes, User Time, System Time, "
              "Total (user + system) Time , User Time Delta , System Time Delta , "
              "Total Time Delta\n")

# Columns, numbered from 1 as in the header.
HANDLED, CLOSED, TRANSACTIONS, CLIENT_POOL = 3, 4, 5, 6
PREFETCH_THREADS, THREADING_ERRORS = 11, 12
OUT_CREATED, OUT_FAILED, OUT_REUSED = 13, 14, 15
KB_IN, KB_OUT = 17, 18
DNS_HIT, DNS_MISS, DNS_FAIL = 21, 22, 23
TOTAL_MEMORY = 24
KB_IN_DELTA = 46

SMALL = b"s" * 100 * 1024
NO_STORE = (("Content-Type", "application/octet-stream"), ("Cache-Control", "no-store"))
# Not kept in the server pool either: every request looks its host up again.
CLOSING = NO_STORE + (("Connection", "close"),)
BIG = 8 * 1024 * 1024


# ---- reading the file -----------------------------------------------------------------------

def samples(path):
    """The samples of a performance log as lists of fields (column n at index n - 1)."""
    text = read(path)
    if not text.startswith(LEGEND_START):
        return []
    return [line.split(",") for line in text.split("\n")[2:] if line]


def col(sample, n):
    value = sample[n - 1]
    return float(value) if "." in value else int(value)


def next_sample(path, after=None, timeout=8):
    """The first sample written after `after` (a sample) or after now, whole."""
    before = len(samples(path)) if after is None else None

    def fresh():
        got = samples(path)
        if after is not None:
            newer = [s for s in got if col(s, 2) > col(after, 2) or s[0] > after[0]]
            return newer[0] if newer and len(newer[0]) == COLUMNS else None
        return got[before] if len(got) > before and len(got[before]) == COLUMNS else None
    got = wait_until(fresh, timeout, 0.1)
    assert got, f"no new sample in {path}"
    return got


def settled_sample(path):
    """A sample taken at least a sample interval after now: what happened before the call
    is in it."""
    first = next_sample(path)
    return next_sample(path, after=first)


def rotated(folder):
    return sorted(p for p in glob.glob(os.path.join(folder, "*-performance.log*")))


# ---- talking through the proxy --------------------------------------------------------------

def get(port, url, headers=(), timeout=20):
    """One request on its own connection; (status line, headers, body)."""
    lines = [f"GET {url} HTTP/1.1"] + list(headers) + ["Connection: close"]
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        got = responses(read_to_close(s))
    assert len(got) == 1
    return got[0]


def read_one(s):
    """The body of one response with a Content-Length, leaving the connection open."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        assert chunk, "the proxy closed a keep-alive connection"
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "the proxy closed a keep-alive connection"
        body += chunk
    return body


def metrics(port):
    parser = pytest.importorskip("prometheus_client.parser")
    line, headers, body = get(port, "http://quillmoss.cfg/metrics")
    assert line.endswith("200 OK"), line
    return {f.name: f for f in parser.text_string_to_metric_families(body.decode())}


# ---- the shared daemon ----------------------------------------------------------------------

class Setup:
    def __init__(self, base):
        self.dir = base
        self.perfdir = os.path.join(base, "perf")
        os.makedirs(self.perfdir)
        self.path = os.path.join(self.perfdir, "performance.log")
        self.origin = peers.Origin({"/small": peers.whole(SMALL, headers=CLOSING),
                                    "/again": peers.whole(SMALL, headers=NO_STORE),
                                    "/cached": peers.whole(SMALL)})
        self.daemon = Daemon(base)
        self.daemon.start(extra=["-r", self.path, "-j", "2"])
        self.port = self.daemon.port

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.origin.port, path)

    def stop(self):
        self.daemon.stop()
        self.origin.stop()


@pytest.fixture(scope="module")
def setup(request):
    base = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
    os.makedirs(base, exist_ok=True)
    s = Setup(tempfile.mkdtemp(prefix="perflog-", dir=base))
    yield s
    s.stop()
    subprocess.run(["chattr", "-i", s.perfdir], stderr=subprocess.DEVNULL)
    if request.session.testsfailed:
        print(f"\nkept the folder of the performance log tests: {s.dir}")
    else:
        shutil.rmtree(s.dir, ignore_errors=True)


# ---- cases ----------------------------------------------------------------------------------

def test_new_file_has_the_header_an_empty_line_and_samples(setup):
    first = next_sample(setup.path)
    second = next_sample(setup.path, after=first)
    text = read(setup.path)
    legend, blank, rest = text.split("\n", 2)
    assert (legend + "\n").startswith(LEGEND_START) and (legend + "\n").endswith(LEGEND_END)
    assert len(legend.split(",")) == COLUMNS
    assert blank == "" and not text.endswith("\n")
    assert all(len(line.split(",")) == COLUMNS for line in rest.split("\n"))
    assert re.fullmatch(r"\d{14}", second[0])
    assert col(second, 2) >= col(first, 2) + 1  # seconds since the start, two apart
    assert col(second, PREFETCH_THREADS) == 0
    with open("/proc/meminfo") as f:
        total_kb = int(f.readline().split()[1])
    assert abs(col(second, TOTAL_MEMORY) - total_kb) < total_kb // 10
    # CPU seconds and their deltas: six decimals.
    assert all(re.fullmatch(r"-?\d+\.\d{6}", v) for v in second[57:63]), second[57:63]


def test_known_load_shows_in_the_columns_and_on_metrics(setup):
    closed_port = free_port()
    before = settled_sample(setup.path)
    ok = [get(setup.port, setup.url("/small", host="localhost")) for _ in range(4)]
    ok += [get(setup.port, setup.url("/again")) for _ in range(2)]  # the second reuses
    ok += [get(setup.port, setup.url("/cached")) for _ in range(2)]  # a miss, then a hit
    assert all(r[0].endswith("200 OK") and r[2] == SMALL for r in ok)
    refused = [get(setup.port, "http://127.0.0.1:%d/x" % closed_port) for _ in range(2)]
    unknown = get(setup.port, "http://no-such-host.invalid/x")
    assert not any(r[0].endswith("200 OK") for r in refused + [unknown])
    after = settled_sample(setup.path)

    def moved(n):
        return col(after, n) - col(before, n)
    assert moved(TRANSACTIONS) == 11
    assert moved(CLOSED) == 11
    assert col(after, HANDLED) == col(before, HANDLED) + 11  # the highest client id
    assert moved(OUT_FAILED) == 3  # two refused, and the name that does not resolve
    assert moved(OUT_CREATED) >= 5  # four closed by the origin, one kept
    assert moved(OUT_REUSED) >= 1
    assert moved(19) >= 1  # the cached object mapped in memory
    assert (moved(DNS_MISS), moved(DNS_HIT), moved(DNS_FAIL)) == (1, 3, 1)  # "localhost" 4 times
    assert moved(KB_IN) >= 7 * len(SMALL) // 1024
    assert moved(KB_OUT) >= 8 * len(SMALL) // 1024
    assert col(after, THREADING_ERRORS) == 0

    # Nothing moves these counters while the page is asked for; the others move by the page's
    # own request only.
    families = metrics(setup.port)
    log = settled_sample(setup.path)

    def value(family, **labels):
        assert family in families, f"/metrics has no family {family}"
        for s in families[family].samples:
            if s.labels == labels and not s.name.endswith("_created"):
                return s.value
        raise AssertionError(f"no {family} {labels}")
    assert value("quillmoss_perf_outbound_connections", result="created") == col(log, OUT_CREATED)
    assert value("quillmoss_perf_outbound_connections", result="failed") == col(log, OUT_FAILED)
    assert value("quillmoss_perf_outbound_pool_reused") == col(log, OUT_REUSED)
    assert value("quillmoss_perf_dns_queries", result="hit") == col(log, DNS_HIT)
    assert value("quillmoss_perf_dns_queries", result="miss") == col(log, DNS_MISS)
    assert value("quillmoss_perf_dns_queries", result="failure") == col(log, DNS_FAIL)
    assert value("quillmoss_perf_threading_errors") == col(log, THREADING_ERRORS)
    assert value("quillmoss_perf_cache_memory_objects", event="created") == col(log, 19)
    assert value("quillmoss_perf_cache_memory_objects", event="removed") == col(log, 20)
    assert 0 <= col(log, TRANSACTIONS) - value("quillmoss_perf_client_transactions") <= 1
    assert 0 <= col(log, CLOSED) - value("quillmoss_perf_client_connections_closed") <= 1
    # Bytes in bytes on the page, kilobytes in the log: the page's request and answer apart.
    for direction, column in (("in", KB_IN), ("out", KB_OUT)):
        page = value("quillmoss_perf_bytes", direction=direction)
        assert col(log, column) * 1024 - 64 * 1024 <= page <= col(log, column) * 1024 + 1024
    assert families["quillmoss_perf_bytes"].type == "counter"
    assert families["quillmoss_perf_client_connections_in_pool"].type == "gauge"
    assert families["quillmoss_perf_outbound_connections_in_pool"].type == "gauge"


def test_idle_keepalive_clients_show_in_the_pool_column(setup):
    clients = []
    try:
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", setup.port), timeout=10)
            clients.append(s)
            s.sendall(f"GET {setup.url('/small')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert read_one(s) == SMALL
        pooled = wait_until(lambda: [s for s in samples(setup.path)[-1:]
                                     if col(s, CLIENT_POOL) >= 3], 10, 0.2)
        assert pooled, samples(setup.path)[-1]
    finally:
        for s in clients:
            s.close()
    drained = wait_until(lambda: [s for s in samples(setup.path)[-1:]
                                  if col(s, CLIENT_POOL) == 0], 10, 0.2)
    assert drained, samples(setup.path)[-1]


def test_bytes_grow_while_a_slow_download_runs(setup):
    setup.origin["/big"] = peers.slow(os.urandom(BIG), pieces=40, pause=0.2)
    before = settled_sample(setup.path)
    done = threading.Event()
    got = {}

    def download():
        got["response"] = get(setup.port, setup.url("/big"), timeout=60)
        done.set()
    t = threading.Thread(target=download)
    t.start()
    try:
        during = [next_sample(setup.path, after=before)]
        while not done.is_set() and len(during) < 3:
            during.append(next_sample(setup.path, after=during[-1]))
    finally:
        t.join(60)
    assert len(got["response"][2]) == BIG
    moving = [s for s in during if col(s, KB_IN_DELTA) > 0]
    # Samples taken while the body was still coming already count its bytes.
    assert len(moving) >= 2, during
    assert col(moving[0], KB_IN) - col(before, KB_IN) < BIG // 1024
    after = settled_sample(setup.path)
    assert col(after, KB_IN) - col(before, KB_IN) >= BIG // 1024
    assert col(after, KB_OUT) - col(before, KB_OUT) >= BIG // 1024


def test_rotation_keeps_a_taken_time_stamped_name(setup):
    next_sample(setup.path)
    # Every name the rotation could pick in the next seconds is taken already.
    now = time.time()
    taken = {}
    for ahead in range(4):
        stamp = time.strftime("%Y%m%d%H%M%S", time.localtime(now + ahead))
        name = os.path.join(setup.perfdir, f"{stamp}-performance.log")
        with open(name, "w") as f:
            f.write(f"kept {ahead}")
        taken[name] = f"kept {ahead}"
    live = read(setup.path)
    setup.daemon.signal(signal.SIGUSR1)
    assert wait_until(lambda: len(rotated(setup.perfdir)) == len(taken) + 1, 5)
    for name, text in taken.items():
        assert read(name) == text
    (new,) = set(rotated(setup.perfdir)) - set(taken)
    assert re.search(r"/\d{14}-performance\.log\.\d+$", new), new  # -j 2: no compression
    assert read(new).startswith(live)
    first = next_sample(setup.path)
    assert read(setup.path).startswith(LEGEND_START)
    assert col(first, 2) > 2  # still counted from the start of the process
    for name in list(taken) + [new]:
        os.remove(name)


def test_folder_refusing_the_rename_keeps_the_live_file(setup):
    next_sample(setup.path)
    if subprocess.run(["chattr", "+i", setup.perfdir], stderr=subprocess.DEVNULL).returncode:
        pytest.skip("chattr +i is not supported on this file system")
    try:
        count = len(samples(setup.path))
        setup.daemon.signal(signal.SIGUSR1)
        assert setup.daemon.wait_log("failed to rename %s" % setup.path, 5)
        assert wait_until(lambda: len(samples(setup.path)) >= count + 2, 8)
        assert rotated(setup.perfdir) == []
    finally:
        subprocess.run(["chattr", "-i", setup.perfdir])


def test_rotation_with_compression(workdir):
    """-j 1: the renamed file is compressed on the same signal."""
    path = os.path.join(workdir, "perf.d", "performance.log")
    os.makedirs(os.path.dirname(path))
    d = Daemon(workdir)
    try:
        d.start(extra=["-r", path, "-j", "1"])
        last = next_sample(path)
        live = read(path)
        d.signal(signal.SIGUSR1)
        gz = wait_until(lambda: glob.glob(os.path.join(os.path.dirname(path), "*.gz")), 5)
        assert gz and re.search(r"/\d{14}-performance\.log\.gz$", gz[0]), gz
        with gzip.open(gz[0], "rt") as f:
            old = f.read()
        assert old.startswith(live) and old.startswith(LEGEND_START)
        assert rotated(os.path.dirname(path)) == gz  # the uncompressed copy is gone
        first = next_sample(path)
        assert read(path).startswith(LEGEND_START)
        assert col(first, 2) >= col(last, 2)
    finally:
        d.stop()
