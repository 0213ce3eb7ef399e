"""ICP end to end: the proxy asking scripted peer caches before it picks a parent (hits beat
misses, a sibling's miss is never used, a peer that does not answer or answers from another
port is left out for 30 seconds), Squid as a peer answering a miss, and the proxy's own ICP
server answering its peers from the cache and ignoring everything it must not answer."""
import os
import sys

import pytest

from conftest import (ROOT, cache_element, free_port, native_status, one_new_record,
                      wait_until)
from test_access import get
from test_forward import (SQUID_ADDRESS, SQUID_OUTGOING, RecordingOrigin, ScriptedParent, Squid,
                          peer_field, start_proxy)

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import icp_peer  # noqa: E402
from icp_peer import (ICP_OP_HIT, ICP_OP_INVALID, ICP_OP_MISS, ICP_OP_QUERY,  # noqa: E402
                      ICP_OP_SECHO, IcpClient, IcpPeer)

ICP_TIMEOUT_MS = 500


@pytest.fixture
def origin():
    o = RecordingOrigin(cacheable={"/cached"})
    yield o
    o.stop()


# ---- the proxy asking its peers -------------------------------------------------------------

PEER_CASES = [
    # name, (rule's icp option, the peer's answer) per rule, the rule used (None: direct),
    # peer code, queries each peer gets over two requests
    ("a hit beats a miss", [("parent", "miss"), ("parent", "hit")], 1, "PARENT_HIT", [2, 2]),
    ("a parent's miss is used", [("sibling", "miss"), ("parent", "miss")], 1,
     "FIRST_PARENT_MISS", [2, 2]),
    ("a sibling's hit beats a parent's", [("parent", "hit"), ("sibling", "hit")], 1,
     "SIBLING_HIT", [2, 2]),
    ("a sibling's miss is never used", [("sibling", "miss")], None, "DIRECT", [2]),
    ("no answer: left out for 30 s", [("parent", "silent"), ("parent", "miss")], 1,
     "FIRST_PARENT_MISS", [1, 2]),
    ("a hit from another port is no answer", [("parent", "hit-elsewhere")], None, "DIRECT", [1]),
]


@pytest.mark.parametrize("name,peers,used,code,queries", PEER_CASES, ids=[c[0] for c in PEER_CASES])
def test_icp_answers_choose_the_parent(daemon, origin, name, peers, used, code, queries):
    icps = [IcpPeer(answer) for _, answer in peers]
    parents = [ScriptedParent() for _ in peers]
    try:
        proxy = start_proxy(
            daemon, [dict(host="127.0.0.1", port=p.port, icp=option, icp_port=i.port)
                     for (option, _), i, p in zip(peers, icps, parents)],
            cache=cache_element(icptimeout=ICP_TIMEOUT_MS))
        for n in range(2):
            url = origin.url("/icp/%d" % n)
            r = proxy.ask(get(url))
            native, _ = one_new_record(daemon, n)
            assert peer_field(native) == "%s/127.0.0.1" % code, native
            if used is None:
                assert r.body == b"origin /icp/%d" % n
            else:
                assert r.body == b"parent %d %s" % (parents[used].port, url.encode())
        assert [len(i.queries()) for i in icps] == queries
        for i, (_, answer) in zip(icps, peers):
            source, first = i.queries()[0]
            assert source[0] == "127.0.0.1"
            url = origin.url("/icp/0")
            assert (first.opcode, first.version, first.length) == (
                ICP_OP_QUERY, 2, 20 + 4 + len(url) + 1)
            assert icp_peer.requester(first) == "127.0.0.1"
            assert icp_peer.query_url(first) == url
            if answer in ("silent", "hit-elsewhere"):
                assert "no ICP response received from 127.0.0.1" in proxy.log()
        if any(answer == "hit-elsewhere" for _, answer in peers):
            assert "received unknown ICP response number" in proxy.log()
        used_ports = {p.port for p in parents if p.requests()}
        assert used_ports == (set() if used is None else {parents[used].port})
    finally:
        for x in icps + parents:
            x.stop()


def test_squid_as_icp_peer_answers_a_miss_and_survives(daemon, origin):
    """Squid 5.7 answers a version-3 query and then dies (SIGSEGV); the proxy asks in version
    2, so one Squid answers the ICP queries and then serves the requests, alive throughout."""
    squid = Squid(icp=True)
    try:
        squid.start()
        proxy = start_proxy(daemon, [dict(host=SQUID_ADDRESS, port=squid.port, icp="parent",
                                          icp_port=squid.icp_port)],
                            cache=cache_element(icptimeout=2000))
        for n in range(2):
            path = "/squid-icp/%d" % n
            r = proxy.ask(get(origin.url(path)))
            assert (r.status, r.body) == (200, b"origin " + path.encode())
            native, _ = one_new_record(daemon, n)
            assert peer_field(native) == "FIRST_PARENT_MISS/" + SQUID_ADDRESS
        assert [m.source for m in origin.requests()] == [SQUID_OUTGOING] * 2
        assert "response opcode from %s:%d: ICP_OP_MISS" % (SQUID_ADDRESS, squid.icp_port) \
            in proxy.log()
        assert squid.proc.poll() is None, squid.cache_log()[-2000:]
        assert "Segment Violation" not in squid.cache_log()
    finally:
        squid.stop()


# ---- the proxy's own ICP server ---------------------------------------------------------------

def start_icp_server(daemon, origin):
    """The proxy with an ICP port, 127.0.0.1 as its only ICP peer (a rule for FTP only, so
    that it never takes an HTTP request) and /cached in its cache."""
    icp_port = free_port()
    proxy = start_proxy(daemon, [dict(host="127.0.0.1", port=free_port(), icp="parent",
                                      icp_port=free_port(), protocols="ftp")],
                        cache=cache_element(icpport=icp_port))
    assert daemon.wait_log("network: listening on port *:%d" % icp_port)
    for n in range(2):
        r = proxy.ask(get(origin.url("/cached")))
        assert r.status == 200
        native, _ = one_new_record(daemon, n)
    assert "HIT" in native_status(native), native
    assert len(origin.requests()) == 1
    return proxy, icp_port


def reply_of(client, number, what, seconds=5):
    """The next reply on `client`; it must carry request number `number`."""
    data, _ = client.receive(seconds)
    assert data is not None, "%s: no reply to request %d" % (what, number)
    packet = icp_peer.parse(data)
    assert packet.number == number, (what, packet)
    return data, packet


def test_icp_server_answers_from_the_cache(daemon, origin):
    proxy, icp_port = start_icp_server(daemon, origin)
    cases = [
        # query URL, opcode of the answer
        (origin.url("/cached"), ICP_OP_HIT),
        (origin.url("/never-fetched"), ICP_OP_MISS),
    ]
    with IcpClient("127.0.0.1") as client:
        for number, (url, opcode) in enumerate(cases, 1):
            client.send(icp_port, icp_peer.query(number, url, sender="127.0.0.1"))
            data, packet = reply_of(client, number, url)
            # The requester address is gone: the URL starts at offset 20.
            assert (packet.opcode, packet.version, packet.sender) == (opcode, 2, "127.0.0.1"), url
            assert packet.length == len(data) == 20 + len(url) + 1
            assert data[20:] == url.encode() + b"\0"
    # Log lines are written by the log writer shortly after the answers went out.
    assert wait_until(lambda: "ICP: hit: %s\n" % cases[0][0] in proxy.log() and
                      "ICP: miss: %s\n" % cases[1][0] in proxy.log())


def test_icp_server_refuses_what_it_must_not_answer(daemon, origin):
    """Every datagram below is followed by a good query on the same socket; the first reply
    must be the good one's, so the one before went unanswered (datagrams from one socket on
    loopback arrive in order and the server takes them one at a time). Malformed queries get
    an answer with opcode 0 and the bare header."""
    proxy, icp_port = start_icp_server(daemon, origin)
    url = origin.url("/cached")
    good = icp_peer.query(1, url)
    length = len(good)
    cases = [
        # name, datagram, answered with opcode 0
        ("another opcode", icp_peer.build(ICP_OP_SECHO, 7, url.encode() + b"\0"), True),
        ("a query without URL", icp_peer.build(ICP_OP_QUERY, 7, bytes([127, 0, 0, 1])), True),
        ("a URL that does not parse", icp_peer.query(7, "not a url"), True),
        ("ICP_OP_INVALID", icp_peer.build(ICP_OP_INVALID, 7, url.encode() + b"\0"), False),
        ("a stated length above the datagram", icp_peer.query(7, url, length=length + 8), False),
        ("a stated length below the datagram", icp_peer.query(7, url, length=length - 3), False),
        ("shorter than the header", good[:12], False),
    ]
    with IcpClient("127.0.0.1") as client:
        for name, datagram, answered in cases:
            client.send(icp_port, datagram)
            if answered:
                data, packet = reply_of(client, 7, name)
                assert (packet.opcode, packet.length, len(data)) == (ICP_OP_INVALID, 20, 20), name
            client.send(icp_port, good)
            reply_of(client, 1, "the good query after " + name)
        # A cache that is not a peer gets nothing, even for a good query.
        with IcpClient("127.0.0.9") as stranger:
            stranger.send(icp_port, icp_peer.query(9, url))
            client.send(icp_port, good)
            reply_of(client, 1, "the good query after the stranger's")
            assert stranger.receive(1)[0] is None
    assert daemon.alive()
