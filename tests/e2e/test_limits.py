"""The limits section end to end, the daemon's clock placed by TZ so that a rule's time range
holds now or not without waiting: refusals within a time range (pages, log lines, records),
request quotas and their clearing after the range, twelve parallel requests against a quota of
three, download and upload quotas (counted and chunked bodies), bandwidth (the smallest rate
wins, for the request it covers only), a refused body that never becomes the next request, and
the "limits" URL command's page."""
import collections
import datetime
import re
import threading
import time

import pytest

from conftest import (Nginx, Optional, _fields, cache_element, free_port, native_status,
                      one_new_record, records, sample_text, wait_until)
from test_access import A1, LOG_LEVELS, Client, Proxy, get, listening

# The fields of a limit rule in schema order, with the values a test rule starts from; the
# five time ranges are off unless a rule gives them a (from, to) pair.
LIMIT_FIELDS = (
    ("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""), ("block", False),
    ("template", ""), ("month", Optional("0,11")), ("day", Optional("1,31")),
    ("weekday", Optional("0,6")), ("hour", Optional("0,23")), ("minute", Optional("0,59")),
    ("download", 0), ("upload", 0), ("requests", 0), ("rate", 0), ("timeall", True),
    ("flags", ""),
)
PROFILE_FIELDS = (
    ("enabled", True), ("comment", "test"), ("log", False), ("groups", ""), ("profiles", ""),
    ("protocol", ""), ("host", ""), ("file", ""), ("mimetype", ""), ("ports", ""),
    ("urlcommands", ""), ("proxyhost", ""), ("requestheader", ""), ("responseheader", ""),
    ("month", Optional("0,11")), ("day", Optional("1,31")), ("weekday", Optional("0,6")),
    ("hour", Optional("0,23")), ("minute", Optional("0,59")), ("timeall", False),
    ("addprofiles", ""), ("removeprofiles", ""),
)


def limits_element(*rules, enabled=True):
    return "<limits>%s%s</limits>" % (
        _fields((("enabled", enabled),), {}),
        "".join("<limits>%s</limits>" % _fields(LIMIT_FIELDS, r) for r in rules))


def profiles_element(*rules):
    return "<profiles>%s</profiles>" % "".join(
        "<profile>%s</profile>" % _fields(PROFILE_FIELDS, r) for r in rules)


def clock_at(hour, minute, second=0):
    """A TZ value under which the local time is now hour:minute:second (the date does not
    matter: the rules here range over hours and minutes only)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    since_midnight = now.hour * 3600 + now.minute * 60 + now.second
    offset = (hour * 3600 + minute * 60 + second - since_midnight) % 86400
    # POSIX offsets count west of Greenwich: "-" puts the clock ahead of UTC.
    return "QMT-%02d:%02d:%02d" % (offset // 3600, offset // 60 % 60, offset % 60)


ORIGIN_LOCATIONS = """
        location /slow/ { limit_rate 8k; }
        location /up { return 200 "ok\\n"; }
"""


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir, ORIGIN_LOCATIONS)
    n.start()
    yield n
    n.stop()


def start(daemon, *rules, clock=None, profiles=None):
    """Starts the daemon with every log level, the cache off (every answer comes from the
    origin), the limit rules given and, with `clock`, the local time placed there."""
    port = free_port()
    sections = {"limits": limits_element(*rules), "cache": cache_element(enabled=False)}
    text = sample_text(port, sections=sections)
    if profiles is not None:
        # Not through `sections`: the first <profiles> of the document is an access rule's.
        replacement = "\n  " + profiles_element(*profiles)
        text = re.sub(r"\n  <profiles>.*?\n  </profiles>", lambda _: replacement, text, count=1,
                      flags=re.S)
        assert "<profile>" in text
    daemon.write_config(text)
    daemon.port = port
    prefix = ("env", "TZ=" + clock_at(*clock)) if clock else ()
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port), prefix=prefix)
    return Proxy(daemon, [port])


def post(url, body, chunked=False):
    host = url.split("/")[2]
    if chunked:
        framed = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000])
                          for i in range(0, len(body), 1000)) + b"0\r\n\r\n"
        return (b"POST %s HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                % (url.encode(), host.encode())) + framed
    return (b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
            % (url.encode(), host.encode(), len(body))) + body


def served(r):
    """True for the origin's own answer (no page of the proxy's)."""
    return r.status == 200 and r.template is None


def timed(proxy, data):
    began = time.monotonic()
    r = proxy.ask(data)
    return r, time.monotonic() - began


# ---- time ranges -----------------------------------------------------------------------------

BLOCK_CASES = [
    # name, rule, outcome: None for the origin's answer, else the page of the 403
    ("within the hour", dict(block=True, hour=(10, 10)), "blocked"),
    ("own template", dict(block=True, hour=(10, 10), template="noaccess"), "noaccess"),
    ("within the minutes", dict(block=True, hour=(10, 10), minute=(20, 40)), "blocked"),
    ("another hour", dict(block=True, hour=(11, 17)), None),
    ("minutes already past", dict(block=True, hour=(10, 10), minute=(0, 19)), None),
    ("a profile the request lacks", dict(block=True, hour=(10, 10), profiles="office"), None),
    ("disabled", dict(block=True, enabled=False), None),
]


@pytest.mark.parametrize("name,rule,page", BLOCK_CASES, ids=[c[0] for c in BLOCK_CASES])
def test_a_block_rule_refuses_within_its_time_range(daemon, origin, name, rule, page):
    url = origin.put("f.txt", "origin file\n")
    proxy = start(daemon, rule, clock=(10, 30))
    before = len(records(daemon.accesslog))
    r = proxy.ask(get(url))
    native, extended = one_new_record(daemon, before)
    if page is None:
        assert served(r) and r.body == b"origin file\n", r
        assert native_status(native) == "TCP_MISS/200"
        assert "blocked: time limit restrictions" not in proxy.log()
        return
    assert (r.status, r.template) == (403, page), r
    assert b"origin file" not in r.body
    assert native_status(native) == "TCP_DENIED/403"
    assert native.split()[8].endswith("/quillmoss")
    assert '"limit-section time limit restrictions"' in extended
    assert "blocked: time limit restrictions" in proxy.log()
    assert origin.access_lines() == []


def test_a_body_refused_unread_never_becomes_the_next_request(daemon, origin):
    proxy = start(daemon, dict(block=True))
    hidden = get("http://127.0.0.1:%d/hidden" % origin.port)
    with Client(proxy.port) as c:
        c.send(post("http://127.0.0.1:%d/up" % origin.port, hidden))
        r = c.response()
        assert (r.status, r.template) == (403, "blocked")
        assert c.closed_by_proxy()
    assert proxy.log().count("blocked: time limit restrictions") == 1
    assert origin.access_lines() == []


# ---- request quotas ----------------------------------------------------------------------------

def test_a_request_quota_refuses_the_fourth_and_is_cleared_after_its_range(daemon, origin):
    url = origin.put("f.txt", "x")
    # The range is minute 10:00; the clock starts at 10:00:40.
    proxy = start(daemon, dict(requests=3, hour=(10, 10), minute=(0, 0), comment="quota"),
                  clock=(10, 0, 40))
    for _ in range(3):
        assert served(proxy.ask(get(url)))
    before = len(records(daemon.accesslog))
    r = proxy.ask(get(url))
    assert (r.status, r.template) == (403, "maxrequests"), r
    native, extended = one_new_record(daemon, before)
    assert native_status(native) == "TCP_DENIED/403"
    assert '"limit-section max-requests restrictions"' in extended
    assert len(origin.access_lines()) == 3
    assert 'counters of rule "quota" cleared' not in proxy.log()
    # Within a second or two after 10:01 the timer clears the count of the range just left.
    assert daemon.wait_log('limits: counters of rule "quota" cleared', timeout=30)
    assert served(proxy.ask(get(url)))


def test_twelve_parallel_requests_against_a_quota_of_three_admit_three(daemon, origin):
    # Each answer takes about two seconds, so all twelve are in flight together.
    url = origin.put("slow/f", b"s" * 16000)
    proxy = start(daemon, dict(requests=3))
    results = [None] * 12

    def one(i):
        try:
            results[i] = proxy.ask(get(url))
        except Exception as e:  # reported below
            results[i] = e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(not t.is_alive() for t in threads)
    assert not [r for r in results if isinstance(r, Exception)], results
    outcomes = collections.Counter("served" if served(r) else (r.status, r.template)
                                   for r in results)
    assert outcomes == {"served": 3, (403, "maxrequests"): 9}, results
    assert len(origin.access_lines()) == 3
    assert all(len(r.body) == 16000 for r in results if served(r))


# ---- volume ------------------------------------------------------------------------------------

def test_a_download_quota_counts_what_was_fetched(daemon, origin):
    url = origin.put("f.bin", b"d" * 4000)
    proxy = start(daemon, dict(download="10K"))
    assert served(proxy.ask(get(url)))
    assert served(proxy.ask(get(url)))
    # 10240 - 8000 bytes are left: a body of 4000 is refused before it is sent.
    before = len(records(daemon.accesslog))
    r = proxy.ask(get(url))
    assert r.template == "downloadlimit", r
    assert b"d" * 100 not in r.body
    one_new_record(daemon, before)
    assert "transfer download limit: 2240" in proxy.log()
    # A smaller body still fits.
    small = origin.put("small.bin", b"s" * 2000)
    assert served(proxy.ask(get(small)))


def test_parallel_downloads_share_a_quota_block_by_block(daemon, origin):
    # Four slow answers of 16000 bytes in flight together under a quota of 40000: none is
    # refused up front for being in parallel, and the blocks that pass the quota stop their
    # transfers, so the four together never fetch all 64000 bytes.
    url = origin.put("slow/q", b"q" * 16000)
    proxy = start(daemon, dict(download="40000"))
    results = [None] * 4

    def one(i):
        try:
            results[i] = proxy.ask(get(url))
        except Exception as e:  # a stopped transfer closes the connection: reported below
            results[i] = e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(not t.is_alive() for t in threads)
    assert len(origin.access_lines()) == 4, "a parallel request was refused up front"
    whole = [r for r in results if not isinstance(r, Exception) and served(r)
             and len(r.body) == 16000]
    assert 1 <= len(whole) < 4, results
    assert wait_until(lambda: "process: transfer prematurely terminated" in proxy.log(), 10)
    # Counted as they came: nothing is left for the next request.
    r = proxy.ask(get(origin.put("after.bin", b"a" * 9000)))
    assert r.template == "downloadlimit", r


@pytest.mark.parametrize("chunked", [False, True], ids=["counted", "chunked"])
def test_an_upload_quota_counts_what_was_sent(daemon, origin, chunked):
    url = "http://127.0.0.1:%d/up" % origin.port
    proxy = start(daemon, dict(upload="10K"))
    for _ in range(2):
        r = proxy.ask(post(url, b"u" * 4000, chunked))
        assert served(r) and r.body == b"ok\n", r
    before = len(records(daemon.accesslog))
    r = proxy.ask(post(url, b"u" * 4000, chunked))
    assert (r.status, r.template) == (403, "uploadlimit"), r
    native, _ = one_new_record(daemon, before)
    assert native_status(native) == "TCP_DENIED/403"
    assert len(origin.access_lines()) == 2
    # A GET uploads nothing and passes.
    assert served(proxy.ask(get(origin.put("f.txt", "x"))))


# ---- bandwidth ---------------------------------------------------------------------------------

def test_the_smallest_rate_in_force_throttles_the_download(daemon, origin):
    url = origin.put("big.bin", b"b" * (512 * 1024))
    proxy = start(daemon, dict(rate="1M"), dict(rate="100K"), dict(rate="2M"))
    r, took = timed(proxy, get(url))
    assert served(r) and len(r.body) == 512 * 1024
    # At 100 KB a second this takes about five seconds; at 1 MB about half a second.
    assert took > 2.5, took
    assert "transfer download rate: 102400" in proxy.log()


def test_a_rate_applies_to_the_request_it_covers_only(daemon, origin):
    slow = origin.put("s/big.bin", b"s" * (512 * 1024))
    fast = origin.put("f/big.bin", b"f" * (512 * 1024))
    proxy = start(daemon, dict(rate="100K", profiles="throttled"),
                  profiles=[dict(file="^/s/", addprofiles="throttled")])
    with Client(proxy.port) as c:
        began = time.monotonic()
        c.send(get(slow))
        r = c.response()
        slow_took = time.monotonic() - began
        assert served(r) and len(r.body) == 512 * 1024
        # The next request on the same connection is not one the rule covers.
        began = time.monotonic()
        c.send(get(fast))
        r = c.response()
        fast_took = time.monotonic() - began
        assert served(r) and r.body == b"f" * (512 * 1024)
    assert slow_took > 2.5, slow_took
    assert fast_took < 2.5, fast_took


# ---- the limits page ---------------------------------------------------------------------------

PAGE_CASES = [
    ("quota", dict(download="10K"), "<td>Download limit</td><td>10.0 KB</td>"),
    ("none", dict(), "<td>Download limit</td><td>no limit</td>"),
]


@pytest.mark.parametrize("name,rule,row", PAGE_CASES, ids=[c[0] for c in PAGE_CASES])
def test_the_limits_command_shows_the_allowances_escaped(daemon, origin, name, rule, row):
    proxy = start(daemon, rule)
    before = len(records(daemon.accesslog))
    r = proxy.ask(get("http://xx--limits.127.0.0.1:%d/<script>x" % origin.port))
    assert r.status == 200 and r.template is None, r
    body = r.body.decode("latin-1")
    assert "Transfer limits for 127.0.0.1/&lt;script&gt;x" in body, body
    assert "<script>" not in body
    assert row in body, body
    assert "<td>Upload limit</td><td>no limit</td>" in body, body
    one_new_record(daemon, before)
    assert origin.access_lines() == []
