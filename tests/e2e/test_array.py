"""An array of three instances with one configuration: each lists the three as CARP members
(its own rule is skipped by its host name), HAProxy balances client connections over them and
checks their health at /healthz. Every URL is fetched from the origin once across the array,
by its owner, and served from the owner's cache afterwards; a stopped member's URLs move to
the others; the auto-configuration script names every member."""
import os
import shutil
import socket
import subprocess
import tempfile

import pytest

from conftest import Daemon, Nginx, free_port, read, sample_text, wait_until
from test_forward import carp_score, forward_element

MEMBERS = ("127.0.0.21", "127.0.0.22", "127.0.0.23")
PER_MEMBER = 4
HAPROXY_CONF = """global
  maxconn 256
defaults
  mode tcp
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  retries 2
  option redispatch
listen array
  bind 127.0.0.1:{port}
  balance roundrobin
  option httpchk
  http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host quillmoss.cfg
  http-check expect status 200
{servers}
"""


def array_config(port):
    rules = [dict(host=m, port=port, type="http") for m in MEMBERS]
    text = sample_text(port, sections={"forward": forward_element(rules, carp=True)})
    # Each instance listens on its own address (given with -L): the document's loopback
    # listener is switched off so that the three can share the port.
    old = "<enabled>true</enabled>\n      <comment>Loopback only</comment>"
    assert text.count(old) == 1
    return text.replace(old, "<enabled>false</enabled>\n      <comment>Loopback only</comment>")


class Array:
    def __init__(self, base, origin):
        self.base = base
        self.origin = origin
        self.port = free_port()
        self.config = os.path.join(base, "array.xml")
        with open(self.config, "w") as f:
            f.write(array_config(self.port))
        self.daemons = []
        for m in MEMBERS:
            d = Daemon(tempfile.mkdtemp(prefix=m + "-", dir=base))
            d.configfile = self.config
            d.port = self.port
            self.daemons.append(d)
        self.haproxy = None
        self.hport = free_port()

    def start(self):
        for m, d in zip(MEMBERS, self.daemons):
            d.start(["-H", m, "-L", "%s:%d" % (m, self.port)],
                    wait_for="network: listening on %s:%d" % (m, self.port))
        conf = os.path.join(self.base, "haproxy.cfg")
        servers = "\n".join("  server q%d %s:%d check inter 300 fall 1 rise 1" % (i, m, self.port)
                            for i, m in enumerate(MEMBERS))
        with open(conf, "w") as f:
            f.write(HAPROXY_CONF.format(port=self.hport, servers=servers))
        with open(os.path.join(self.base, "haproxy.out"), "ab") as out:
            self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", conf], stdout=out,
                                            stderr=subprocess.STDOUT)
        assert wait_until(lambda: self.get("/array/probe")[0] == 404, 10)
        return self

    def stop(self):
        if self.haproxy and self.haproxy.poll() is None:
            self.haproxy.terminate()
            try:
                self.haproxy.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait()
        for d in self.daemons:
            d.stop()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin.port, path)

    def get(self, path, port=None, address="127.0.0.1"):
        """(status, body) of a GET through HAProxy (or an instance), on a connection of its
        own so that each request may land on another member."""
        try:
            with socket.create_connection((address, port or self.hport), timeout=10) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                           % (self.url(path), self.origin.port)).encode())
                raw = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    raw += chunk
        except OSError:
            return 0, b""
        head, _, body = raw.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1."):
            return 0, b""
        return int(head.split(b" ")[1]), body

    def paths(self, prefix):
        """PER_MEMBER paths owned by each member (the port is random, so is the spread)."""
        chosen = {m: [] for m in MEMBERS}
        for n in range(1000):
            path = "%s%03d" % (prefix, n)
            mine = chosen[self.owner(path)]
            if len(mine) < PER_MEMBER:
                mine.append(path)
            if all(len(v) == PER_MEMBER for v in chosen.values()):
                return sorted(p for v in chosen.values() for p in v)
        raise AssertionError("no even spread found")

    def owner(self, path, alive=MEMBERS):
        scores = {m: carp_score(self.url(path), "%s:%d" % (m, self.port)) for m in alive}
        return max(scores, key=scores.get)


def origin_fetches(origin, path):
    return sum(1 for _, request, status in origin.access_lines()
               if request == "GET %s HTTP/1.1" % path)


@pytest.fixture(scope="module")
def array():
    base_parent = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
    os.makedirs(base_parent, exist_ok=True)
    base = tempfile.mkdtemp(prefix="array-", dir=base_parent)
    origin = Nginx(base, extra="location /array/ { expires 1h; }").start()
    a = Array(base, origin)
    try:
        yield a.start()
    finally:
        a.stop()
        origin.stop()
    shutil.rmtree(base, ignore_errors=True)


def test_each_url_reaches_the_origin_once_and_the_script_lists_every_member(array):
    paths = array.paths("/array/u")
    for p in paths:
        array.origin.put(p.lstrip("/"), "body of " + p)
    owners = {p: array.owner(p) for p in paths}
    for _ in range(3):  # round robin: each URL comes in through every member
        for p in paths:
            assert array.get(p) == (200, ("body of " + p).encode()), p
    for p in paths:
        assert origin_fetches(array.origin, p) == 1, p
    # Each URL was fetched from the origin by its owner, and only the owner holds it.
    for m, d in zip(MEMBERS, array.daemons):
        mine = [p for p in paths if owners[p] == m]
        origin_records = [l for l in read(d.accesslog).splitlines() if "DIRECT/" in l]
        assert sorted(p for p in mine if any(array.url(p) in l for l in origin_records)) == \
            sorted(mine), m
        assert not any(array.url(p) in l for p in paths if owners[p] != m
                       for l in origin_records), m
    # HAProxy spread the clients over the three.
    assert all(len(read(d.accesslog).splitlines()) >= len(paths) // 3 for d in array.daemons)
    # The health checks leave no record.
    assert all("healthz" not in read(d.accesslog) for d in array.daemons)

    with socket.create_connection((MEMBERS[0], array.port), timeout=10) as s:
        s.sendall(b"GET http://quillmoss.cfg/proxy.pac HTTP/1.1\r\nHost: quillmoss.cfg\r\n"
                  b"Connection: close\r\n\r\n")
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    assert raw.startswith(b"HTTP/1.1 200"), raw[:200]
    for m in MEMBERS:
        assert ('"%s:%d"' % (m, array.port)).encode() in raw, m


def test_a_stopped_members_urls_move_to_the_others(array):
    paths = array.paths("/array/m")
    for p in paths:
        array.origin.put(p.lstrip("/"), "body of " + p)
    for p in paths:
        assert array.get(p)[0] == 200
    stopped, daemon = MEMBERS[1], array.daemons[1]
    moved = [p for p in paths if array.owner(p) == stopped]
    daemon.stop()
    # HAProxy sends no connection to the stopped member once its check fails; until then a
    # refused connection is dispatched to another member.
    for _ in range(3):
        for p in paths:
            assert array.get(p) == (200, ("body of " + p).encode()), p
    for p in paths:
        # The moved URLs were fetched once more, by their new owner, and cached there.
        assert origin_fetches(array.origin, p) == (2 if p in moved else 1), p
    alive = [m for m in MEMBERS if m != stopped]
    for p in moved:
        new_owner = array.daemons[MEMBERS.index(array.owner(p, alive))]
        assert any(array.url(p) in l and "DIRECT/" in l
                   for l in read(new_owner.accesslog).splitlines()), p
