"""The configuration document named by a URL: fetched at start-up (-c URL) and by the load
page, with Basic credentials, from an nginx that asks for them; a fetch that fails stops the
start-up naming the URL, never its password."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import (LOOPBACK_RANGE, Nginx, access_element, free_port, read, sample_text,
                      url_filter_element, wait_until)
from test_editor import Editor, fetch
from test_interface import PASSWORD, USER

CFG_USER, CFG_PASSWORD = "cfg", "Pw-n0t-in-logs"
ALL_LEVELS = str(0xFFFFFFF)  # debug lines too: they show the heads sent and received
# Lets the harness's clients in, with the web interface's login.
ADMIN = access_element(allow=[dict(addresses=LOOPBACK_RANGE, interfaceuser=USER,
                                   interfacepassword=PASSWORD)])
OWN_ORIGIN = r"^127\.0\.0\.1$"


@pytest.fixture(scope="module")
def origin():
    """One nginx for the module; /conf/ asks for Basic credentials."""
    parent = os.path.join(tempfile.gettempdir(), "quillmoss-e2e")
    os.makedirs(parent, exist_ok=True)
    base = tempfile.mkdtemp(prefix="config_url-", dir=parent)
    htpasswd = os.path.join(base, "htpasswd")
    with open(htpasswd, "w") as f:
        f.write(f"{CFG_USER}:{{PLAIN}}{CFG_PASSWORD}\n")
    n = Nginx(base, extra='location /conf/ { auth_basic "configuration"; '
                          f'auth_basic_user_file {htpasswd}; }}').start()
    yield n
    n.stop()
    shutil.rmtree(base, ignore_errors=True)


def serve(origin, workdir, text):
    """Puts a document at a path of this test's own; (path, URL with the credentials)."""
    path = f"conf/{os.path.basename(workdir)}.xml"
    origin.put(path, text)
    return path, f"http://{CFG_USER}:{CFG_PASSWORD}@127.0.0.1:{origin.port}/{path}"


def masked(url):
    """The URL as the proxy shows it: the password replaced by "*"."""
    return re.sub(r"^(http://[^:/@]+:)[^@/]*@", r"\1*@", url)


def fetches(origin, path):
    """Statuses of nginx's answers to GETs of path."""
    return [status for _, request, status in origin.access_lines()
            if request == f"GET /{path} HTTP/1.1"]


def args_with(daemon, configfile):
    args = daemon.args(["-d", ALL_LEVELS])
    args[args.index("-c") + 1] = configfile
    return args


def start_from(daemon, url):
    """Starts the daemon in the foreground with -c url; the Daemon object stops it."""
    with open(daemon.stdout, "ab") as out, open(daemon.stderr, "ab") as err:
        daemon.proc = subprocess.Popen(args_with(daemon, url), stdout=out, stderr=err,
                                       cwd=daemon.workdir)
    daemon.pid = daemon.proc.pid
    assert daemon.wait_log(daemon.READY), read(daemon.stderr)


def secrets_shown(daemon):
    """Where the configuration password shows up among the daemon's outputs."""
    outputs = {"log": daemon.log(), "stdout": read(daemon.stdout), "stderr": read(daemon.stderr)}
    return [name for name, text in outputs.items() if CFG_PASSWORD in text]


def test_start_up_loads_the_document_from_the_url_and_the_load_page_offers_it_masked(
        daemon, origin, workdir):
    page = origin.put("page.txt", "origin page")
    daemon.port = free_port()
    path, url = serve(origin, workdir, sample_text(daemon.port, ADMIN))
    start_from(daemon, url)
    # The served document's listener and access rule are in force.
    assert fetch(daemon, page) == 200
    assert fetches(origin, path) == [200]

    # The load page offers the start-up URL without its password; sent back, it reloads
    # from the URL, which now also refuses the origin.
    origin.put(path, sample_text(daemon.port, ADMIN, {
        "url-filtering": url_filter_element(deny=[dict(host=OWN_ORIGIN)])}))
    editor = Editor(daemon)
    form = editor.get("/load")
    assert f'value="{masked(url)}"' in form
    assert "File loaded" in editor.post("/load", filename=masked(url), overwrite="yes")
    assert fetches(origin, path) == [200, 200]
    assert fetch(daemon, page) == 403
    # Nor does the save page offer the URL as a file to write.
    assert masked(url) not in editor.get("/save")

    assert "Authorization: Basic *" in daemon.log(), "the heads sent were logged, masked"
    assert secrets_shown(daemon) == []


def test_the_load_page_fetches_a_url_and_keeps_the_settings_when_it_fails(
        daemon, origin, workdir):
    page = origin.put("page.txt", "origin page")
    daemon.write_config(access=ADMIN)
    daemon.start(["-d", ALL_LEVELS])
    editor = Editor(daemon)
    path, url = serve(origin, workdir, sample_text(daemon.port, ADMIN, {
        "url-filtering": url_filter_element(deny=[dict(host=OWN_ORIGIN)])}))

    wrong = url.replace(CFG_PASSWORD, "wrong")
    for bad in (wrong, url.replace(path, "conf/none.xml"),
                f"http://127.0.0.1:{free_port()}/{path}"):
        result = editor.post("/load", filename=bad, overwrite="yes")
        assert "Load failed" in result and "File loaded" not in result, bad
    assert fetch(daemon, page) == 200, "the settings stay as they were"
    assert fetches(origin, path) == [401]

    assert "File loaded" in editor.post("/load", filename=url, overwrite="yes")
    assert fetches(origin, path) == [401, 200]
    assert fetch(daemon, page) == 403
    assert secrets_shown(daemon) == []


@pytest.mark.parametrize("case", ["wrong password", "no such document", "no server"])
def test_a_start_up_fetch_that_fails_stops_naming_the_url(daemon, origin, workdir, case):
    path, url = serve(origin, workdir, sample_text(free_port()))
    if case == "wrong password":
        url = url.replace(CFG_PASSWORD, "Wrong-pw")
    elif case == "no such document":
        url = url.replace(path, "conf/none.xml")
    else:
        url = url.replace(str(origin.port), str(free_port()))
    started = time.monotonic()
    r = subprocess.run(args_with(daemon, url), capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    # A refused or answered fetch does not wait for any timeout.
    assert time.monotonic() - started < 10
    assert masked(url) in r.stderr
    assert "couldn't stat" not in r.stderr
    assert CFG_PASSWORD not in r.stderr + r.stdout + daemon.log()
    assert "Wrong-pw" not in r.stderr + r.stdout + daemon.log()



def test_hup_reloads_the_document_from_the_url_and_keeps_the_settings_when_it_cannot(
        daemon, origin, workdir):
    page = origin.put("page.txt", "origin page")
    daemon.port = free_port()
    path, url = serve(origin, workdir, sample_text(daemon.port, ADMIN))
    start_from(daemon, url)
    assert fetch(daemon, page) == 200

    # The same document again changes nothing.
    daemon.signal(signal.SIGHUP)
    assert daemon.wait_log(f"configuration unchanged at {masked(url)}")
    reloaded = f"configuration reloaded from {masked(url)}"
    origin.put(path, sample_text(daemon.port, ADMIN, {
        "url-filtering": url_filter_element(deny=[dict(host=OWN_ORIGIN)])}))
    daemon.signal(signal.SIGHUP)
    assert daemon.wait_log(reloaded)
    assert fetches(origin, path) == [200, 200, 200]
    assert fetch(daemon, page) == 403, "the served document's filter is in force"

    # A document the server no longer gives, then one that cannot be parsed: each HUP
    # says so and the settings in force stay.
    for broken in (None, "<quillmoss><general>"):
        if broken is None:
            os.unlink(os.path.join(origin.www, path))
        else:
            origin.put(path, broken)
        before = daemon.log().count("configuration not reloaded from")
        daemon.signal(signal.SIGHUP)
        assert wait_until(lambda: daemon.log().count("configuration not reloaded from") > before)
        assert fetch(daemon, page) == 403
    assert daemon.log().count(reloaded) == 1
    assert fetches(origin, path)[3:] == [404, 200]
    assert secrets_shown(daemon) == []
