"""Concurrent requests of one URL share one fetch from the origin: a burst of misses, or of
requests for a stale copy, sends the origin one request (one conditional request for the
stale copy) and every client gets the whole body from it. A fetch that fails or brings
nothing to store lets the waiting clients fetch on their own at once; other URLs and clients
that ask for the origin's own answer never wait."""
import collections
import os
import socket
import sys
import threading
import time

import pytest

from conftest import ROOT, cache_element, native_status, records, wait_until

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import slow_origin  # noqa: E402

CLIENTS = 16
BODY = bytes(range(256)) * 400  # 100 KiB that shows a misplaced slice
FRESH = (("Content-Type", "application/octet-stream"), ("Cache-Control", "max-age=3600"))


@pytest.fixture(scope="module")
def origin():
    o = slow_origin.SlowOrigin()
    yield o
    o.stop()


@pytest.fixture
def proxy(daemon):
    daemon.write_config(sections={"cache": cache_element()})
    daemon.start()
    return daemon


class Reply:
    def __init__(self, data):
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1]) if " " in lines[0] else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        n = int(self.headers.get("content-length", len(rest)))
        self.body = rest[:n]

    def __repr__(self):
        return "Reply(%d, %r, %d bytes)" % (self.status, self.headers.get("x-cache"),
                                           len(self.body))


def get(port, url, extra=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n"
                  % (url.encode("latin-1"), extra))
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    return Reply(data)


def burst(port, url, n=CLIENTS):
    """n clients asking for url at once; their replies."""
    replies = [None] * n
    start = threading.Barrier(n)

    def one(i):
        start.wait()
        replies[i] = get(port, url)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return replies


def cache_codes(daemon, since, expected):
    """Counts of the cache codes of the access-log records after the first `since`, once
    `expected` of them are there."""
    assert wait_until(lambda: len(records(daemon.accesslog)) >= since + expected)
    return collections.Counter(native_status(r).split("/")[0]
                               for r in records(daemon.accesslog)[since:])


def test_concurrent_misses_send_one_request(proxy, origin):
    origin.script("/miss", slow_origin.Answer(BODY, headers=FRESH))
    replies = burst(proxy.port, origin.url("/miss"))
    assert all(r.status == 200 and r.body == BODY for r in replies), replies
    assert len(origin.asked("/miss")) == 1
    assert sorted(r.headers.get("x-cache", "").split(" ")[0] for r in replies) == \
        ["HIT"] * (CLIENTS - 1) + ["MISS"]
    # The clients that waited are hits in the log and the counters.
    assert cache_codes(proxy, 0, CLIENTS) == {"TCP_MISS": 1, "TCP_HIT": CLIENTS - 1}


def test_concurrent_requests_for_a_stale_copy_send_one_revalidation(proxy, origin):
    stale_soon = (("Content-Type", "text/plain"), ("Cache-Control", "max-age=1"),
                  ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"))
    origin.script("/stale", slow_origin.Answer(BODY, headers=stale_soon, delay=0,
                                               not_modified=True))
    assert get(proxy.port, origin.url("/stale")).body == BODY
    time.sleep(2.1)  # past max-age in whole seconds
    origin.script("/stale", slow_origin.Answer(BODY, headers=stale_soon, not_modified=True))
    before = len(records(proxy.accesslog))
    replies = burst(proxy.port, origin.url("/stale"))
    assert all(r.status == 200 and r.body == BODY for r in replies), replies
    asked = origin.asked("/stale")
    assert len(asked) == 2 and asked[1].conditional
    assert cache_codes(proxy, before, CLIENTS) == {"TCP_REFRESH_HIT": 1, "TCP_HIT": CLIENTS - 1}


@pytest.mark.parametrize("failure", [
    slow_origin.Answer(b"broken", status=500, headers=FRESH),
    slow_origin.Answer(drop=True),
], ids=["500", "closed"])
def test_failed_fetch_lets_the_waiting_clients_fetch_on_their_own(proxy, origin, failure):
    path = "/fails-once-" + str(failure.status if not failure.drop else "closed")
    origin.script(path, failure, slow_origin.Answer(BODY, headers=FRESH))
    replies = burst(proxy.port, origin.url(path))
    ok = [r for r in replies if r.status == 200 and r.body == BODY]
    # Only the client whose request met the failure sees it.
    assert len(ok) == CLIENTS - 1, replies
    assert len(origin.asked(path)) == CLIENTS


def test_uncacheable_answer_releases_the_waiting_clients_at_its_head(proxy, origin):
    private = (("Content-Type", "text/plain"), ("Cache-Control", "private"))
    origin.script("/private", slow_origin.Answer(BODY, headers=private, pieces=5, pause=0.25))
    replies = burst(proxy.port, origin.url("/private"))
    assert all(r.status == 200 and r.body == BODY for r in replies), replies
    asked = origin.asked("/private")
    assert len(asked) == CLIENTS
    # Every client was on its way to the origin before the first answer's body was over.
    assert wait_until(lambda: all(r.answered for r in asked), 5)
    first_done = min(r.answered for r in asked)
    assert max(r.arrived for r in asked) < first_done


@pytest.mark.parametrize("path,extra", [
    ("/other", b""),
    ("/held", b"Cache-Control: no-cache\r\n"),
    ("/held", b"Pragma: no-cache\r\n"),
], ids=["other-url", "no-cache", "pragma"])
def test_requests_that_do_not_wait(proxy, origin, path, extra):
    origin.script("/held", slow_origin.Answer(BODY, headers=FRESH, delay=1.5))
    origin.script("/other", slow_origin.Answer(BODY, headers=FRESH, delay=0))
    before = len(origin.asked("/held"))
    first = threading.Thread(target=get, args=(proxy.port, origin.url("/held")))
    first.start()
    try:
        assert wait_until(lambda: len(origin.asked("/held")) > before, 5)
        leader = origin.asked("/held")[before]
        assert get(proxy.port, origin.url(path), extra).body == BODY
        mine = origin.asked(path)[-1]
        assert mine is not leader and mine.arrived < (leader.answered or float("inf"))
    finally:
        first.join(30)
