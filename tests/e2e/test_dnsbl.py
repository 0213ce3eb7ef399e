"""DNS blacklists and site categories end to end, against dnsmasq and a scripted DNS server on
loopback addresses of each test's own, with the daemon given a private hosts file and
resolv.conf: which registered domain is asked (never a bare public suffix or an address), hits,
misses and their records, a slow answer that delays no other client; category scores from MX
answers turned into profiles, the score cache file across a restart and the "/orvex" page; and
hostile answers the daemon must survive."""
import os
import socket
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import (LOOPBACK_RANGE, ROOT, Nginx, access_element, free_port, native_status,
                      one_new_record, read, records, url_filter_element, wait_until)
from test_access import A1, LOG_LEVELS, Proxy, get, listening
from test_status import PASSWORD, USER, Admin

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from dns_stub import DnsStub  # noqa: E402

PASS = "pass"
LISTED_T = "blacklisted"  # a built-in template, so the page names the check that chose it
ORIGIN_BODY = b"x\n"
ACCESS = access_element(allow=[dict(addresses=LOOPBACK_RANGE, interfaceuser=USER,
                                    interfacepassword=PASSWORD)])


def verdict(r):
    return PASS if r.status == 200 and r.body == ORIGIN_BODY else (r.status, r.template)


# ---- names: a private resolver configuration, dnsmasq ----------------------------------------

def private_address():
    """A loopback address for a name server of this test's own (the system resolver only asks
    port 53): derived from this process and a port the kernel has just handed out, so that
    tests running side by side do not meet."""
    port = free_port()
    return "127.%d.%d.%d" % (100 + os.getpid() % 100, port >> 8 & 0xff, port & 0xff or 1)


BIND_NAMES = 'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && '


def private_names(workdir, nameserver, hosts):
    """The command prefix that runs the daemon with a hosts file giving each of `hosts` the
    origin's address and a resolv.conf naming `nameserver` alone."""
    hosts_file, resolv = os.path.join(workdir, "hosts"), os.path.join(workdir, "resolv.conf")
    with open(hosts_file, "w") as f:
        f.write("127.0.0.1 localhost\n" + "".join("127.0.0.1 %s\n" % h for h in hosts))
    with open(resolv, "w") as f:
        f.write("nameserver %s\noptions timeout:8 attempts:1\n" % nameserver)
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", BIND_NAMES + "getent hosts " + hosts[0],
                            hosts_file, resolv], capture_output=True, text=True, timeout=20)
    if probe.returncode != 0 or "127.0.0.1" not in probe.stdout:
        pytest.skip("cannot give the daemon a private hosts file: " + probe.stderr.strip())
    return ["unshare", "-m", "sh", "-c", BIND_NAMES + 'shift; exec "$@"', hosts_file, resolv]


class Dnsmasq:
    """dnsmasq on a loopback address of its own, answering `options` (--local, --host-record,
    --mx-host, --server) and logging every query."""

    def __init__(self, workdir, spawn, options):
        if not shutil.which("dnsmasq"):
            pytest.skip("dnsmasq is not installed")
        for _ in range(5):
            self.address = private_address()
            self.logfile = os.path.join(workdir, "dnsmasq-%s.log" % self.address)
            proc = spawn(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                          "--bind-interfaces", "--listen-address=" + self.address, "--port=53",
                          "--cache-size=0", "--log-queries", "--log-facility=" + self.logfile,
                          "--pid-file="] + list(options))
            started = wait_until(lambda: proc.poll() is not None
                                 or "started, version" in read(self.logfile))
            if started and proc.poll() is None:
                return
        pytest.fail("dnsmasq did not start: " + read(self.logfile))

    def asked(self, name, qtype):
        """How often `name` was asked for records of `qtype` ("A", "MX")."""
        return read(self.logfile).count("query[%s] %s from " % (qtype, name))

    def names(self, qtype):
        """Every name asked for records of `qtype`, once per query, but the machine's own name
        (the sign-on set-up looks it up at start-up)."""
        tag = ": query[%s] " % qtype
        own = socket.gethostname().split(".")[0].lower()
        asked = [line.split(tag, 1)[1].split(" from ")[0]
                 for line in read(self.logfile).splitlines() if tag in line]
        return [n for n in asked if n.lower() != own and not n.lower().startswith(own + ".")]


def dns_stub(address=None, port=53, delay=3.0):
    """A scripted DNS server on `address` (one of this test's own when None)."""
    for _ in range(5):
        try:
            return DnsStub(address or private_address(), port, delay)
        except OSError:
            if address:
                raise
    pytest.fail("no loopback address was free for the DNS stand-in")


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir)
    n.put("x", ORIGIN_BODY)
    n.start()
    yield n
    n.stop()


def url(origin, host, path="/x"):
    return "http://%s:%d%s" % (host, origin.port, path)


# ---- configuration --------------------------------------------------------------------------

def dnsbl_element(zone="bl.test", answers="127.0.0.2-127.0.0.254", template=LISTED_T):
    return ("<dnsbl><enabled>true</enabled><template>%s</template><zone>%s</zone>"
            "<answers>%s</answers></dnsbl>" % (template, zone, answers))


ORVEX_RULE_FIELDS = ("enabled", "comment", "log", "groups", "profiles", "categories",
                     "scorerange", "addprofiles", "removeprofiles")


def orvex_element(hintsdir, rules, zone="cat.test"):
    items = ""
    for r in rules:
        r = dict(dict(enabled="true", comment="t", log="true"), **r)
        items += "<orvex>%s</orvex>" % "".join(
            "<%s>%s</%s>" % (f, r.get(f, ""), f) for f in ORVEX_RULE_FIELDS)
    return ("<Orvex><enabled>true</enabled><hintsdir>%s</hintsdir><zone>%s</zone>%s</Orvex>"
            % (hintsdir, zone, items))


ADULT_RULE = dict(categories="porn", scorerange="50-100", addprofiles="adult")


def start(daemon, prefix, **sections):
    port = free_port()
    daemon.write_config(port=port, access=ACCESS, sections=sections)
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port), prefix=prefix)
    return Proxy(daemon, [port])


def added(proxy, host, profile="adult"):
    return proxy.log().count("Orvex: host:%s Added:  Profile: %s" % (host, profile))


def fires(proxy, origin, host):
    """Asks for `host` (the origin must answer); whether the category rule adding "adult"
    fired for it."""
    before = added(proxy, host)
    assert verdict(proxy.ask(get(url(origin, host)))) == PASS, host
    return added(proxy, host) > before


# ---- DNS blacklist --------------------------------------------------------------------------

def test_the_registered_domain_is_asked_and_a_listed_one_refused(daemon, workdir, spawn, origin):
    # co.uk is listed too: a request under it is asked about its own registered domain.
    dns = Dnsmasq(workdir, spawn, ["--local=/bl.test/",
                                   "--host-record=shop.co.uk.bl.test,127.0.0.2",
                                   "--host-record=co.uk.bl.test,127.0.0.2",
                                   "--host-record=unlisted.test.bl.test,127.0.0.1"])
    hosts = ["www.shop.co.uk", "shop.co.uk", "www.other.co.uk", "co.uk", "www.example.test",
             "www.unlisted.test"]
    proxy = start(daemon, private_names(workdir, dns.address, hosts), dnsbl=dnsbl_element())
    cases = [
        ("www.shop.co.uk", (403, LISTED_T)),
        ("shop.co.uk", (403, LISTED_T)),
        ("WWW.Shop.CO.UK.", (403, LISTED_T)),
        ("www.other.co.uk", PASS),
        ("co.uk", PASS),
        ("www.example.test", PASS),
        ("www.unlisted.test", PASS),  # answered, but outside the listed answers
        ("127.0.0.1", PASS),
        ("xx--bypass[d].www.shop.co.uk", PASS),
    ]
    seen = [(host, verdict(proxy.ask(get(url(origin, host))))) for host, _ in cases]
    assert seen == cases
    # One query for the three spellings while the resolver's cache keeps the answer; none for
    # a bare suffix, an address or a bypassed request.
    assert sorted(dns.names("A")) == ["example.test.bl.test", "other.co.uk.bl.test",
                                   "shop.co.uk.bl.test", "unlisted.test.bl.test"]
    assert proxy.log().count("dnsbl: domain www.shop.co.uk is blacklisted") == 1
    assert proxy.log().count("is blacklisted") == 3
    # Only the passes reached the origin.
    assert len(origin.access_lines()) == 6


def test_a_refusal_writes_one_record_naming_the_answer(daemon, workdir, spawn, origin):
    dns = Dnsmasq(workdir, spawn, ["--local=/bl.test/",
                                   "--host-record=shop.co.uk.bl.test,127.0.0.7"])
    proxy = start(daemon, private_names(workdir, dns.address, ["www.shop.co.uk"]),
                  dnsbl=dnsbl_element(template=""))
    r = proxy.ask(get(url(origin, "www.shop.co.uk")))
    assert (r.status, r.template) == (403, "blocked")
    native, extended = one_new_record(daemon, 0)
    assert native_status(native) == "TCP_DENIED/403"
    assert '"DNSBL 127.0.0.7"' in extended
    assert origin.access_lines() == []


def test_a_slow_answer_delays_only_its_own_request(daemon, workdir, spawn, origin):
    slow = dns_stub("127.0.0.1", free_port(), delay=3.0)
    try:
        dns = Dnsmasq(workdir, spawn, ["--local=/bl.test/",
                                       "--server=/slow.test.bl.test/127.0.0.1#%d" % slow.port])
        names = private_names(workdir, dns.address, ["www.slow.test", "www.fast.test"])
        proxy = start(daemon, names, dnsbl=dnsbl_element())
        result = {}

        def ask_slow():
            began = time.monotonic()
            result["verdict"] = verdict(proxy.ask(get(url(origin, "www.slow.test"))))
            result["took"] = time.monotonic() - began

        t = threading.Thread(target=ask_slow)
        t.start()
        try:
            assert wait_until(lambda: slow.asked(name="slow.test.bl.test"), 10)
            began = time.monotonic()
            assert verdict(proxy.ask(get(url(origin, "www.fast.test")))) == PASS
            fast = time.monotonic() - began
        finally:
            t.join(20)
        assert fast < 1.5, "a client waited %.1f s for another's slow answer" % fast
        assert result["verdict"] == (403, LISTED_T)
        assert result["took"] >= 2.5
    finally:
        slow.stop()


# ---- site categories ------------------------------------------------------------------------

CATEGORY_NAMES = ["www.shop.test", "news.test", "plain.test"]
CATEGORY_SERVICE = ["--local=/cat.test/", "--mx-host=www.shop.test.cat.test,porn,80",
                    "--mx-host=www.shop.test.cat.test,chat,5",
                    "--mx-host=news.test.cat.test,news,70",
                    "--mx-host=plain.test.cat.test,mail.example.com,10"]


def cache_records(path):
    """The hosts of the score cache file, in file order."""
    text = read(path)
    assert text.startswith("\n"), text[:80]
    return [line.split("\t")[0] for line in text.split("\n")[1:]]


def test_category_answers_become_profiles_and_survive_a_restart(daemon, workdir, spawn, origin):
    dns = Dnsmasq(workdir, spawn, CATEGORY_SERVICE)
    hints = os.path.join(workdir, "hints")  # made by the first save
    prefix = private_names(workdir, dns.address, CATEGORY_NAMES)
    reader = dict(categories="news", scorerange="50-100", addprofiles="reader")
    sections = {"Orvex": orvex_element(hints, [ADULT_RULE, reader])}
    proxy = start(daemon, prefix, **sections)
    hosts = ["www.shop.test", "www.shop.test", "news.test", "plain.test", "plain.test"]
    assert [fires(proxy, origin, h) for h in hosts] == [True, True, False, False, False]
    # Scores from the MX answer, from the cache the second time.
    assert dns.asked("www.shop.test.cat.test", "MX") == 1
    assert added(proxy, "news.test", "reader") > 0
    assert "orvex: cache[1]: Added :www.shop.test" in proxy.log()
    # An answer without category names is a failure, asked again next time.
    assert proxy.log().count("Orvex: failed to lookup site: plain.test") >= 2
    assert dns.asked("plain.test.cat.test", "MX") >= 2
    daemon.stop()
    cache = os.path.join(hints, "orvex.cache")
    assert sorted(cache_records(cache)) == ["news.test", "www.shop.test"]

    # The next run starts from the file: no query for known hosts, each host still once.
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, proxy.port), prefix=prefix)
    assert daemon.wait_log("Orvex: read from %s, records: 2" % cache)
    assert fires(proxy, origin, "www.shop.test")
    assert dns.asked("www.shop.test.cat.test", "MX") == 1
    daemon.stop()
    assert sorted(cache_records(cache)) == ["news.test", "www.shop.test"]
    assert not os.path.exists(cache + ".new")


def test_the_orvex_page_shows_scores_and_refreshes_on_request(daemon, workdir, spawn):
    dns = Dnsmasq(workdir, spawn, CATEGORY_SERVICE)
    start(daemon, private_names(workdir, dns.address, CATEGORY_NAMES),
          Orvex=orvex_element(os.path.join(workdir, "hints"), [ADULT_RULE]))
    admin = Admin(daemon)
    form = admin.get("/orvex").decode()
    assert "Enter the comma separated list of domains to identify Orvex" in form
    assert 'name="refresh" value="yes" checked' in form
    page = admin.post("/orvex", {"domain": "www.shop.test, plain.test,<b>",
                                 "refresh": "no"}).decode()
    assert "<td>www.shop.test</td>" in page and "<td>plain.test</td>" in page
    assert "<td>&lt;b&gt;</td>" in page and "<td><b></td>" not in page
    assert "<td>Porn</td>" in page and "<td>Business</td>" in page
    assert "<td>80</td>" in page and "<td>5</td>" in page
    assert dns.asked("www.shop.test.cat.test", "MX") == 1
    # Cached: asked again only when refreshed from the page's own form.
    admin.post("/orvex", {"domain": "www.shop.test", "refresh": "no"})
    assert dns.asked("www.shop.test.cat.test", "MX") == 1
    admin.post("/orvex", {"domain": "www.shop.test", "refresh": "yes"})
    assert dns.asked("www.shop.test.cat.test", "MX") == 2
    admin.post("/orvex", {"domain": "www.shop.test", "refresh": "yes"}, token=False)
    assert dns.asked("www.shop.test.cat.test", "MX") == 2


def test_category_profiles_reach_the_filters(daemon, workdir, spawn, origin):
    dns = Dnsmasq(workdir, spawn, CATEGORY_SERVICE)
    proxy = start(daemon, private_names(workdir, dns.address, CATEGORY_NAMES),
                  Orvex=orvex_element(os.path.join(workdir, "hints"), [ADULT_RULE]),
                  **{"url-filtering": url_filter_element(deny=[dict(profiles="adult",
                                                                    template=LISTED_T)])})
    assert verdict(proxy.ask(get(url(origin, "news.test")))) == PASS
    assert verdict(proxy.ask(get(url(origin, "www.shop.test")))) == (403, LISTED_T)
    extended = records(daemon.extlog)
    assert len(extended) == 2 and '"local,adult"' in extended[1]


# ---- hostile answers ------------------------------------------------------------------------

HOSTILE = ["loop.test", "counts.test", "oversized.test", "oversizedtcp.test", "tcpbad.test"]


def test_hostile_category_answers_are_failed_lookups(daemon, workdir, origin):
    stub = dns_stub()
    try:
        names = HOSTILE + ["truncated.test", "good.test"]
        proxy = start(daemon, private_names(workdir, stub.address, names),
                      Orvex=orvex_element(os.path.join(workdir, "hints"), [ADULT_RULE]))
        # A truncated UDP answer is asked again over TCP, whose answer counts.
        assert [fires(proxy, origin, h) for h in names] == [False] * len(HOSTILE) + [True, True]
        for host in HOSTILE:
            assert "Orvex: failed to lookup site: %s" % host in proxy.log(), host
        assert stub.asked("tcp", "truncated.test.cat.test")
        assert stub.asked("tcp", "tcpbad.test.cat.test")
        assert stub.asked("tcp", "oversizedtcp.test.cat.test")
        assert daemon.alive()
    finally:
        stub.stop()
