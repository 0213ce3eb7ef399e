"""The URL blacklist end to end: a small database on disk, hosts refused with their subdomains
(in any case, with a trailing dot) but never every site below a listed public suffix, path
prefixes, allow rules against block rules, the bypass command, the access-log records, list
files edited and read again by the load page (or kept when they cannot be read), and the
search page showing what it lists escaped."""
import os
import re

import pytest

from conftest import (LOOPBACK_RANGE, _fields, access_element, free_port, native_status,
                      one_new_record, records, wait_until)
from test_access import A1, LOG_LEVELS, Proxy, get, listening
from test_editor import Editor
from test_interface import PASSWORD, USER

URLBL_RULE = (("enabled", True), ("comment", "test"), ("groups", ""), ("profiles", ""),
              ("categories", ""), ("template", ""))
PAGE = "blacklisted"
LOADED = "URL blacklist: loaded "


def urlbl_element(directory, enabled=True, defaultdeny=False, template="", allow=(), deny=()):
    rules = ["<allow>%s</allow>" % _fields(URLBL_RULE, r) for r in allow]
    rules += ["<deny>%s</deny>" % _fields(URLBL_RULE, r) for r in deny]
    return "<urlblacklist>%s%s</urlblacklist>" % (_fields(
        (("enabled", enabled), ("defaultdeny", defaultdeny), ("directory", directory),
         ("template", template)), {}), "".join(rules))


def write_db(directory, categories):
    """categories: {name: (domains text, urls text)}; a text of None leaves the file out."""
    for name, texts in categories.items():
        os.makedirs(os.path.join(directory, name), exist_ok=True)
        for filename, text in zip(("domains", "urls"), texts):
            path = os.path.join(directory, name, filename)
            if text is None:
                if os.path.exists(path):
                    os.remove(path)
                continue
            with open(path, "wb") as f:
                f.write(text.encode())


def start(daemon, workdir, categories, **section):
    directory = os.path.join(workdir, "blacklists")
    write_db(directory, categories)
    port = free_port()
    daemon.write_config(
        port=port,
        access=access_element(allow=[dict(addresses=LOOPBACK_RANGE, interfaceuser=USER,
                                          interfacepassword=PASSWORD)]),
        sections={"urlblacklist": urlbl_element(directory, **section)})
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port))
    assert daemon.wait_log(LOADED)
    return Proxy(daemon, [port]), directory


def refused(r):
    return r.status == 403 and r.template == PAGE


def passed(r):
    """Sent on: answered by the origin, or by the name lookup that test hosts fail."""
    return r.status == 200 and r.template is None or (r.status, r.template) == (503, "nodns")


DB = {
    "ads": ("Ads.Example.\r\nco.uk\r\n# a comment\r\n", "127.0.0.1/ads/\r\nnews.test/BANNER\n"),
    "adult": ("adult.test\nshared.test\n", None),
    "good": ("shared.test\nkind.test\n", None),
}


def test_listed_hosts_their_subdomains_and_url_prefixes_are_refused(daemon, workdir, nginx):
    nginx.put("ads/x", "an advert")
    nginx.put("ok/x", "the page")
    proxy, _ = start(daemon, workdir, DB, deny=[dict(categories="ads,adult")])
    origin = "http://127.0.0.1:%d" % nginx.port
    cases = [
        ("http://ads.example/", True),
        ("http://WWW.ADS.EXAMPLE./x", True),
        ("http://xads.example/", False),
        ("http://co.uk/", True),              # a listed public suffix is refused itself...
        ("http://www.shop.co.uk/", False),    # ...but no site below it
        ("http://news.test/banner/1.gif", True),
        ("http://news.test/index.html", False),
        ("http://a.adult.test/", True),
        (origin + "/ads/x", True),
        (origin + "/ADS/x", True),
        (origin + "/ok/x", False),
    ]
    got = {}
    for url, _ in cases:
        r = proxy.ask(get(url))
        assert refused(r) or passed(r), (url, r)
        got[url] = refused(r)
    assert got == dict(cases)
    assert proxy.ask(get(origin + "/ok/x")).body == b"the page"
    assert not [r for _, r, _ in nginx.access_lines() if "/ads/" in r.lower()]
    r = proxy.ask(b"CONNECT www.ads.example:443 HTTP/1.1\r\nHost: www.ads.example:443\r\n\r\n")
    assert refused(r)

    before = len(records(daemon.accesslog))
    r = proxy.ask(get("http://sub.ads.example/page"))
    assert refused(r) and b"blacklisted ads category" in r.body
    native, extended = one_new_record(daemon, before)
    assert native_status(native) == "TCP_DENIED/403"
    assert '"urlbl ads"' in extended
    log = daemon.log()
    assert "URL blacklist: [IP:127.0.0.1] match found in ads category" in log
    assert "URL blacklist: blocked sub.ads.example/page" in log


@pytest.mark.parametrize("defaultdeny", [False, True], ids=["block by default", "deny by default"])
def test_allow_rules_against_block_rules(daemon, workdir, nginx, defaultdeny):
    nginx.put("ok/x", "the page")
    proxy, _ = start(daemon, workdir, DB, defaultdeny=defaultdeny, template="virus",
                     allow=[dict(categories="good")], deny=[dict(categories="adult,ads")])
    before = len(records(daemon.accesslog))
    unlisted = proxy.ask(get("http://127.0.0.1:%d/ok/x" % nginx.port))
    if defaultdeny:
        # Nothing admits it: the section's page, with no category and no filter in the record.
        assert (unlisted.status, unlisted.template) == (403, "virus")
        native, extended = one_new_record(daemon, before)
        assert native_status(native) == "TCP_DENIED/403" and '"- -"' in extended
    else:
        assert (unlisted.status, unlisted.body) == (200, b"the page")
    # The list consulted second overrides the first.
    shared = proxy.ask(get("http://www.shared.test/"))
    kind = proxy.ask(get("http://kind.test/"))
    adult = proxy.ask(get("http://adult.test/"))
    assert ((shared.status, shared.template) == (403, "virus")) == defaultdeny
    assert passed(shared) != defaultdeny
    assert passed(kind)
    assert (adult.status, adult.template) == (403, "virus")


def test_only_the_bypass_command_without_options_skips_the_blacklist(daemon, workdir):
    proxy, _ = start(daemon, workdir, DB, deny=[dict(categories="ads")])
    assert passed(proxy.ask(get("http://xx--bypass.ads.example/")))
    assert refused(proxy.ask(get("http://xx--bypass[u].ads.example/")))
    assert refused(proxy.ask(get("http://ads.example/")))


def load_page(daemon, editor):
    loads = daemon.log().count(LOADED)
    page = editor.post("/load", filename=daemon.configfile, overwrite="yes")
    assert "File loaded" in page
    assert wait_until(lambda: daemon.log().count(LOADED) > loads
                      or "the URL blacklist in force" in daemon.log())


def test_the_load_page_reads_edited_lists_and_keeps_them_when_unreadable(daemon, workdir):
    proxy, directory = start(daemon, workdir, DB, deny=[dict(categories="ads,fresh")])
    editor = Editor(daemon)
    assert refused(proxy.ask(get("http://ads.example/")))
    assert passed(proxy.ask(get("http://new.test/")))

    write_db(directory, {"ads": ("NEW.test.\r\n", None), "fresh": ("fresh.test\n", None)})
    load_page(daemon, editor)
    assert "loaded 4 categories" in daemon.log()
    verdicts = {h: refused(proxy.ask(get("http://%s/" % h)))
                for h in ("ads.example", "new.test", "www.fresh.test")}
    assert verdicts == {"ads.example": False, "new.test": True, "www.fresh.test": True}

    os.rename(directory, directory + ".gone")
    load_page(daemon, editor)
    assert "failed to load URL blacklist from " + directory in daemon.log()
    assert re.search(r"the URL blacklist in force \(4 categories\) stays", daemon.log())
    assert refused(proxy.ask(get("http://new.test/")))
    assert refused(proxy.ask(get("http://fresh.test/")))


def test_the_search_page_lists_what_it_finds_escaped(daemon, workdir):
    categories = {"ads": ("ads.example\n", "q.example/<script>x\n"),
                  "a<b>&": ("odd.example\n", None), "other": ("other.example\n", None)}
    start(daemon, workdir, categories)
    editor = Editor(daemon)
    first = editor.get("/urlbl")
    assert "Search URL blacklist" in first
    assert 'name="a&lt;b&gt;&amp;" checked' in first and 'name="other" checked' in first
    assert "<td>Category</td>" not in first

    page = editor.post("/urlbl", token=False, show="true", ads="on", **{"a<b>&": "on"},
                       file="script|^/$")
    rows = re.findall(r'<tr class="list(?:even|odd)"><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td>',
                      page)
    # Categories in byte order: "<" comes before "d".
    assert rows == [("a&lt;b&gt;&amp;", "odd.example", "/"), ("ads", "ads.example", "/"),
                    ("ads", "q.example", "/&lt;script&gt;x")]
    assert "<script>" not in page
    assert 'name="other">' in page
