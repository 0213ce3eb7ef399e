"""The stand-alone diagnostic pages of URL commands end to end: the cache entry of a cached
object and of an unknown one, the request's template variables, its profiles, the raw body
of a response (up to its first NUL byte), the heads of the exchange and the parent-proxy
test; each page replaces the object, escapes what it shows and leaves one access-log record."""
import pytest

from conftest import Nginx, free_port, native_status, one_new_record, records, wait_until
from test_access import A1, LOG_LEVELS, Proxy, get, listening

DOCTYPE = '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">'
# nginx answers /t/ paths as text/plain, so that the MIME-dependent steps pass them on.
ORIGIN_LOCATIONS = """
        location /t/ { default_type text/plain; }
"""
RAW_BODY = b"visible <b>part</b>\0after-the-nul\n"


@pytest.fixture
def origin(workdir):
    n = Nginx(workdir, ORIGIN_LOCATIONS)
    n.put("t/page", "the object itself\n")
    n.put("t/other", "another object\n")
    n.put("t/raw", RAW_BODY)
    n.start()
    yield n
    n.stop()


def start(daemon):
    port = free_port()
    daemon.write_config(port=port)
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port))
    return Proxy(daemon, [port])


def command_url(command, origin, path):
    return "http://xx--%s.127.0.0.1:%d%s" % (command, origin.port, path)


def page(proxy, command, origin, path, *lines):
    """The page of a URL command: checks that it is a whole stand-alone page, not the object."""
    r = proxy.ask(get(command_url(command, origin, path), *lines))
    assert r.status == 200 and r.template is None, r.head
    assert (r.header("Content-Type") or "").startswith("text/html"), r.head
    body = r.body.decode("latin-1")
    assert body.startswith(DOCTYPE) and "<body>" in body, body
    assert body.rstrip().endswith("</html>"), body
    assert "the object itself" not in body and "another object" not in body, body
    return body


def cached(proxy, origin, path):
    """Fetches path through the proxy, then waits for its cache entry page to show it."""
    r = proxy.ask(get("http://127.0.0.1:%d%s" % (origin.port, path)))
    assert r.status == 200, r.head
    shown = []

    def found():
        shown.append(page(proxy, "cache", origin, path))
        return "Nothing found" not in shown[-1]
    assert wait_until(found, timeout=5), shown[-1]
    return shown[-1]


def test_cache_entry_of_a_cached_object(daemon, origin):
    proxy = start(daemon)
    body = cached(proxy, origin, "/t/page")
    assert "<title>Cache information for http://127.0.0.1:%d/t/page</title>" % origin.port in body
    assert "CACHE_MEM" in body, body
    assert "<tr><td>Size</td>" in body and "Retrieved" in body, body
    # The stored head, as the origin sent it.
    pre = body[body.index("<pre>"):body.index("</pre>")]
    assert "HTTP/1.1 200 OK" in pre and "Server: nginx" in pre, pre
    assert "Content-Type: text/plain" in pre, pre
    assert "Nothing found" not in body


def test_cache_entry_of_an_unknown_object(daemon, origin):
    proxy = start(daemon)
    before = len(records(daemon.accesslog))
    body = page(proxy, "cache", origin, "/t/other")
    assert "Nothing found" in body, body
    assert "CACHE_MEM" not in body and "<pre>" not in body, body
    native, _ = one_new_record(daemon, before)
    assert native_status(native).endswith("/200"), native
    # The page answered in place of the object: the origin was never asked.
    assert [a for a in origin.access_lines() if "/t/other" in a[1]] == []


def test_variables_lists_client_headers_escaped(daemon, origin):
    proxy = start(daemon)
    body = page(proxy, "variables", origin, "/t/page", "X-Probe: <script>alert(1)</script> & co")
    assert "<title>Variables for 127.0.0.1/t/page</title>" in body, body
    assert "<td>CLIENT[x-probe]</td>" in body, body
    assert ("<td>&lt;script&gt;alert(1)&lt;/script&gt;&nbsp;&amp;&nbsp;co</td>" in body), body
    assert "<script>" not in body
    assert "CLIENT[host]" in body, body


def test_headers_shows_both_heads(daemon, origin):
    proxy = start(daemon)
    body = page(proxy, "headers", origin, "/t/page", "X-Probe: <i>sent</i>")
    assert "<title>HTTP headers to/from 127.0.0.1/t/page</title>" in body, body
    client = body.index("Client header")
    server = body.index("Server header")
    assert client < server, body
    assert "X-Probe: &lt;i&gt;sent&lt;/i&gt;" in body[client:server], body
    assert "<i>" not in body
    assert "Server: nginx" in body[server:], body
    assert "HTTP/1.1 200 OK" in body[server:], body


def test_raw_shows_the_body_up_to_its_first_nul(daemon, origin):
    proxy = start(daemon)
    body = page(proxy, "raw", origin, "/t/raw")
    assert "<title>Raw contents of 127.0.0.1/t/raw</title>" in body, body
    assert "<pre>visible &lt;b&gt;part&lt;/b&gt;</pre>" in body, body
    assert "after-the-nul" not in body
    # The command leaves the object itself untouched for the next request.
    r = proxy.ask(get("http://127.0.0.1:%d/t/raw" % origin.port))
    assert (r.status, r.body) == (200, RAW_BODY)


def test_proxytest_without_a_parent(daemon, origin):
    proxy = start(daemon)
    before = len(records(daemon.accesslog))
    body = page(proxy, "proxytest", origin, "/t/page")
    assert "<title>Proxy test for 127.0.0.1/t/page</title>" in body, body
    assert "Not forwarding through HTTP proxy" in body, body
    assert "failed to connect back" not in body
    native, _ = one_new_record(daemon, before)
    assert native_status(native).endswith("/200"), native


def test_profiles_lists_the_request_profiles(daemon, origin):
    proxy = start(daemon)
    before = len(records(daemon.accesslog))
    body = page(proxy, "profiles", origin, "/t/<x>")
    assert "Active profiles for 127.0.0.1/t/&lt;x&gt;" in body, body
    assert "<td>local</td>" in body, body  # the access rule's profile
    assert "LDAP DN: <B>_NA_</B>" in body, body
    native, _ = one_new_record(daemon, before)
    assert native_status(native).endswith("/200"), native
