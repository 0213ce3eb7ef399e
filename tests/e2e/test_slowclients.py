"""Slow clients: the cap on connections per client address (refused at accept, logged at most
once a second, downstream proxies exempt), the short request-head deadline while request
threads are scarce, and the threads given back once a flood of slow heads is over."""
import resource
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import BINARY, read, wait_until

PAGE = b"slow-client test page\n"
REFUSED = "connection refused: %d connections from this address"
SCARCE = "request threads scarce"
AVAILABLE = "request threads available again"


@pytest.fixture
def descriptors():
    """Raises this process's descriptor limit (the daemon inherits it) for the floods below;
    restored afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4096
    if hard != resource.RLIM_INFINITY and hard < want:
        pytest.skip("the hard descriptor limit (%d) is below %d" % (hard, want))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))


def slow_head(port, url):
    """A connection from 127.0.0.1 that sends the first line of its request head and no more;
    None when the proxy closed it before the line could be sent."""
    s = connect(port)
    try:
        s.sendall(("GET %s HTTP/1.1\r\n" % url).encode())
    except OSError:
        s.close()
        return None
    return s


def ask(s, url):
    """Sends one keep-alive request and reads its response; the status line, or None when the
    proxy closed the connection without answering."""
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % url).encode())
    except (BrokenPipeError, ConnectionResetError):
        return None
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    if b"\r\n\r\n" not in data:
        assert not data, "a response cut short: %r" % data[:200]
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "a body cut short"
        body += chunk
    return lines[0]


# Slow-head connections the proxy wrote something to (a refusal page) before closing them.
answered = set()


def closed_by_proxy(s):
    """True once the proxy has ended the connection (orderly or by a reset); a connection that
    received bytes first joins `answered`."""
    try:
        data = s.recv(65536)
    except BlockingIOError:
        return False
    except (ConnectionResetError, socket.timeout):
        return True
    if data:
        answered.add(s)
        return False
    return True


def reap(socks, wait_ms):
    """Waits up to wait_ms for input on socks; returns those the proxy has closed."""
    poller = select.poll()
    by_fd = {}
    for s in socks:
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    gone = []
    for fd, _ in poller.poll(wait_ms):
        s = by_fd[fd]
        s.setblocking(False)
        if closed_by_proxy(s):
            gone.append(s)
        s.settimeout(10)
    return gone


def threads_of(pid):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return None


def idle_threads(pid):
    """The daemon's thread count once its service threads are all up (two equal readings)."""
    last = [None]

    def settled():
        now = threads_of(pid)
        same = now is not None and now == last[0]
        last[0] = now
        return now if same else None
    value = wait_until(settled, 10, 0.3)
    assert value, "the thread count never settled"
    return value


@pytest.mark.parametrize("args,shown", [
    (["-h"], "(default: 2048, an eighth of max_threads)\n"),
    (["-t", "256", "-h"], "(default: 32, an eighth of max_threads)\n"),
    (["-t", "4", "-h"], "(default: 1, an eighth of max_threads)\n"),
    (["-M", "7", "-t", "256", "-h"], "(default: 7, an eighth of max_threads)\n"),
    (["-M", "0", "-h"], "(default: 0, an eighth of max_threads)\n"),
])
def test_help_shows_the_cap_per_address(args, shown):
    r = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=20)
    assert r.returncode == 0
    line = [l for l in r.stderr.splitlines(True) if l.startswith(" -M <max_per_address> : ")]
    assert len(line) == 1, r.stderr
    assert line[0].endswith(shown)
    # It is the last option line before the log level.
    lines = r.stderr.splitlines(True)
    assert lines[lines.index(line[0]) + 1].startswith(" -d <level>")


@pytest.mark.parametrize("value", ["abc", "-3", "12x", ""])
def test_a_malformed_cap_is_refused(value):
    r = subprocess.run([BINARY, "-M", value, "-h"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert "invalid -M %s: expected a number of connections" % value in r.stderr


def test_one_address_is_capped_and_its_refusals_logged_once_a_second(daemon, nginx, descriptors):
    url = nginx.put("page", PAGE)
    answered.clear()
    cap, tried = 16, 300
    daemon.start(["-t", "256", "-M", str(cap)])
    began = time.monotonic()
    socks = [s for s in (slow_head(daemon.port, url) for _ in range(tried)) if s]
    opened = list(socks)  # closed at the end, whatever happens
    try:
        # Every connection beyond the cap is closed without a word; the others wait for the
        # rest of their heads.
        gone = []

        def refusals_done():
            gone.extend(reap([s for s in socks if s not in gone], 200))
            return len(gone) >= tried - cap
        wait_until(refusals_done, 15, 0)
        gone.extend(reap([s for s in socks if s not in gone], 500))
        assert len(gone) == tried - cap
        assert not answered & set(gone), "a refused connection got an answer"
        elapsed = time.monotonic() - began

        line = "[IP:127.0.0.1] " + REFUSED % cap
        assert daemon.wait_log(line)
        logged = daemon.log().count(line)
        assert 1 <= logged <= int(elapsed) + 1, (logged, elapsed)
        assert "warn: security: " in [l for l in daemon.log().splitlines() if line in l][0]

        # Another address has a share of its own.
        with connect(daemon.port, "127.0.0.2") as other:
            assert ask(other, url) == "HTTP/1.1 200 OK"

        # Places given back are taken again, and no more than those.
        held = [s for s in socks if s not in gone]
        for s in held[:4]:
            s.close()
        admitted = []

        def four_admitted():
            s = connect(daemon.port)
            opened.append(s)
            status = ask(s, url)
            if status is None:
                return False
            assert status == "HTTP/1.1 200 OK"
            admitted.append(s)
            return len(admitted) == 4
        assert wait_until(four_admitted, 10, 0.05)
        extra = connect(daemon.port)
        opened.append(extra)
        assert ask(extra, url) is None
        # The admitted ones are still served on their kept-alive connections.
        assert all(ask(s, url) == "HTTP/1.1 200 OK" for s in admitted)
    finally:
        for s in opened:
            s.close()


def test_a_downstream_proxy_is_not_capped(daemon, nginx):
    url = nginx.put("page", PAGE)
    cap = 4
    daemon.start(["-t", "256", "-M", str(cap), "-F", "127.0.0.3"])
    opened = []
    try:
        for _ in range(3 * cap):
            s = connect(daemon.port, "127.0.0.3")
            opened.append(s)
            assert ask(s, url) == "HTTP/1.1 200 OK"
        # Other addresses keep their cap.
        for _ in range(cap):
            s = connect(daemon.port)
            opened.append(s)
            assert ask(s, url) == "HTTP/1.1 200 OK"
        s = connect(daemon.port)
        opened.append(s)
        assert ask(s, url) is None
    finally:
        for s in opened:
            s.close()


def test_a_flood_of_slow_heads_leaves_other_clients_served(daemon, nginx, descriptors):
    url = nginx.put("page", PAGE)
    # 220 of 256 slots taken by one host are more than three quarters of the table: heads get
    # the short deadline. The flood tops up 2000 slow heads from 127.0.0.1 once a second for
    # 12 s.
    flood_size, flood_seconds, max_attempts = 2000, 12, 30000
    answered.clear()
    daemon.start(["-t", "256", "-M", "220", "-T", "1"])
    idle = idle_threads(daemon.pid)

    stop = threading.Event()
    results = []  # (status line or error) of 127.0.0.2's requests
    cut = []      # slow heads the proxy answered and closed

    def other_client():
        while not stop.is_set():
            try:
                with connect(daemon.port, "127.0.0.2") as s:
                    results.append(ask(s, url))
            except OSError as e:
                results.append(repr(e))
            time.sleep(0.2)

    client = threading.Thread(target=other_client)
    socks, attempts = [], 0
    client.start()
    try:
        deadline = time.monotonic() + flood_seconds
        while time.monotonic() < deadline:
            round_end = time.monotonic() + 1
            while len(socks) < flood_size and attempts < max_attempts:
                attempts += 1
                s = slow_head(daemon.port, url)
                if s:
                    socks.append(s)
            while time.monotonic() < round_end:
                for s in reap(socks, 200):
                    if s in answered:
                        cut.append(s)
                    socks.remove(s)
                    s.close()
    finally:
        stop.set()
        client.join(30)
        for s in socks:
            s.close()

    assert len(results) >= 10
    assert all(r == "HTTP/1.1 200 OK" for r in results), [r for r in results if r != "HTTP/1.1 200 OK"][:5]
    # The slow heads met the short deadline long before their usual 60 s.
    assert daemon.wait_log(SCARCE)
    assert cut, "no slow head was cut short"
    # Once the flood is over, the deadline is lifted and the request threads end.
    assert daemon.wait_log(AVAILABLE, 15)
    assert wait_until(lambda: threads_of(daemon.pid) == idle, 15), (threads_of(daemon.pid), idle)
    assert daemon.log().index(SCARCE) < daemon.log().rindex(AVAILABLE)
