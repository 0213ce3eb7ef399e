"""Limits shared through Redis: two instances with one configuration naming a real redis-server
share a user's request and download quotas; with the server stopped each instance serves
promptly on its own counters and says so once, and counts in Redis again once the server is
back."""
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import (Daemon, Nginx, _fields, cache_element, free_port, sample_text,
                      wait_until)
from test_access import A1, LOG_LEVELS, Proxy, get, listening
from test_limits import LIMIT_FIELDS, clock_at, served

pytestmark = pytest.mark.skipif(shutil.which("redis-server") is None,
                                reason="redis-server is not installed")

UNREACHABLE = "limits: redis server 127.0.0.1:%d unreachable, counting in this process"
REACHABLE = "limits: redis server 127.0.0.1:%d reachable again, counting in redis"


class Redis:
    """A redis-server on a free loopback port that keeps nothing on disk, stopped and started
    again on the same port."""

    def __init__(self, base):
        self.dir = base
        self.port = free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: self._ping(), 10), "redis-server did not start"

    def _ping(self):
        try:
            return self.command("PING") == "PONG"
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def command(self, *args):
        """One command; the reply as a str, int, None or list (enough for these tests)."""
        payload = b"*%d\r\n" % len(args) + b"".join(
            b"$%d\r\n%s\r\n" % (len(a.encode()), a.encode()) for a in args)
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(payload)
            f = s.makefile("rb")
            return self._reply(f)

    def _reply(self, f):
        line = f.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:].decode()
        if kind == b"+":
            return rest
        if kind == b"-":
            raise AssertionError("redis error: " + rest)
        if kind == b":":
            return int(rest)
        if kind == b"$":
            if int(rest) < 0:
                return None
            data = f.read(int(rest) + 2)[:-2]
            return data.decode()
        if kind == b"*":
            return [self._reply(f) for _ in range(int(rest))]
        raise AssertionError("unexpected reply %r" % line)

    def counters(self):
        """{key: (value, ttl)} of the limits' keys."""
        return {k: (int(self.command("GET", k)), self.command("TTL", k))
                for k in self.command("KEYS", "quillmoss:limits:*")}


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    r = Redis(str(tmp_path_factory.mktemp("redis")))
    r.start()
    yield r
    r.stop()


@pytest.fixture
def shared(redis):
    """The module's server, running and empty."""
    if redis.proc.poll() is not None:
        redis.start()
    redis.command("FLUSHALL")
    return redis


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir)
    n.start()
    yield n
    n.stop()


@pytest.fixture
def instances(workdir):
    """Starts instances of one configuration, each in a folder of its own."""
    started = []

    def start(redis, *rules, clock=None):
        sections = {
            "limits": "<limits>%s%s</limits>" % (
                _fields((("enabled", True), ("redis", "127.0.0.1:%d" % redis.port)), {}),
                "".join("<limits>%s</limits>" % _fields(LIMIT_FIELDS, r) for r in rules)),
            "cache": cache_element(enabled=False),
        }
        proxies = []
        for name in ("a", "b"):
            folder = os.path.join(workdir, name)
            os.makedirs(folder)
            d = Daemon(folder)
            started.append(d)
            port = free_port()
            d.write_config(sample_text(port, sections=sections))
            d.port = port
            prefix = ("env", "TZ=" + clock_at(*clock)) if clock else ()
            d.start(["-d", LOG_LEVELS], wait_for=listening(A1, port), prefix=prefix)
            proxies.append(Proxy(d, [port]))
        return proxies

    yield start
    for d in started:
        d.stop()


# (name, extra rule fields, local clock, expected time to live of the key in seconds)
WINDOWS = [
    ("no time range", {}, None, (29 * 86400, 30 * 86400)),
    # 10:30 within the hour 10: the key goes when the range ends at 11:00.
    ("an hour", dict(hour=(10, 10)), (10, 30), (1700, 1800)),
]


@pytest.mark.parametrize("name,fields,clock,ttl", WINDOWS, ids=[w[0] for w in WINDOWS])
def test_a_request_quota_holds_across_instances(instances, shared, origin, name, fields, clock,
                                                ttl):
    url = origin.put("f.txt", "x")
    a, b = instances(shared, dict(requests=3, **fields), clock=clock)
    for proxy in (a, b, a):
        assert served(proxy.ask(get(url)))
    for proxy in (b, a):
        r = proxy.ask(get(url))
        assert (r.status, r.template) == (403, "maxrequests"), r
    assert len(origin.access_lines()) == 3
    # Counted once per admitted request although each is checked twice.
    (key, (value, left)), = shared.counters().items()
    assert key.startswith("quillmoss:limits:0:") and key.endswith(":requests"), key
    assert value == 3
    assert ttl[0] <= left <= ttl[1], left


def test_a_download_quota_holds_across_instances(instances, shared, origin):
    url = origin.put("f.bin", b"d" * 4000)
    a, b = instances(shared, dict(download="10K"))
    assert served(a.ask(get(url)))
    assert served(b.ask(get(url)))
    # 10240 - 8000 bytes are left on either instance: a body of 4000 is refused.
    r = a.ask(get(url))
    assert r.template == "downloadlimit", r
    assert "transfer download limit: 2240" in a.log()


def test_redis_stopped_and_started_again(instances, shared, origin):
    url = origin.put("f.txt", "x")
    a, b = instances(shared, dict(requests=3))
    assert served(b.ask(get(url)))

    shared.stop()
    # On its own, instance a knows nothing of b's request: three pass, promptly.
    for _ in range(3):
        began = time.monotonic()
        assert served(a.ask(get(url)))
        assert time.monotonic() - began < 3
    r = a.ask(get(url))
    assert (r.status, r.template) == (403, "maxrequests"), r
    assert a.log().count(UNREACHABLE % shared.port) == 1

    # An empty server again: once a's next attempt reaches it, the shared count decides.
    shared.start()

    def admitted_again():
        r = a.ask(get(url))
        return served(r)

    assert wait_until(admitted_again, timeout=20, interval=1)
    assert REACHABLE % shared.port in a.log()
    assert a.log().count(UNREACHABLE % shared.port) == 1
    (key, (value, _)), = shared.counters().items()
    assert value == 1, key
    # Instance b's pooled connection outlived the server: b reconnects at once, unharmed.
    began = time.monotonic()
    assert served(b.ask(get(url)))
    assert time.monotonic() - began < 3
    assert shared.counters()[key][0] == 2
    assert UNREACHABLE % shared.port not in b.log()
    assert served(a.ask(get(url)))
    r = b.ask(get(url))
    assert (r.status, r.template) == (403, "maxrequests"), r
