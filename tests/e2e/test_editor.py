"""The configuration editor of the web interface: changes take effect on the next request,
only through the interface's own forms, and reach the file through the save page; the load
page refuses a flawed document."""
import html
import os
import re
import socket
from urllib.parse import urlencode

from conftest import (LOOPBACK_RANGE, access_element, read_to_close, responses,
                      url_filter_element, wait_until)
from test_interface import PASSWORD, REFERER, TOKEN, USER, ask, session

SECTION = "url-filtering"
NO_MATCH = r"^nomatch\.example$"
OWN_ORIGIN = r"^127\.0\.0\.1$"


def start(daemon, rules=()):
    daemon.write_config(
        access=access_element(allow=[dict(addresses=LOOPBACK_RANGE, interfaceuser=USER,
                                          interfacepassword=PASSWORD)]),
        sections={SECTION: url_filter_element(deny=rules)})
    return daemon.start()


class Editor:
    """A logged-in administrator."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.sid = session(daemon)
        self.headers = [f"Cookie: login={self.sid}", f"Referer: {REFERER}"]
        self.token = TOKEN.search(self.get()).group(1)

    def get(self, path="/config", **args):
        query = "?" + urlencode(args) if args else ""
        return ask(self.daemon, path=path + query, headers=self.headers)[2].decode()

    def post(self, path="/config", token=True, **args):
        if token is True:
            args["token"] = self.token
        elif token:
            args["token"] = token
        return ask(self.daemon, "POST", path, headers=self.headers,
                   body=urlencode(args).encode())[2].decode()

    def rules(self, **search):
        """(id, comment, host) of the shown deny and allow rules, in page order."""
        page = self.get(section=SECTION, **search) if not search else self.post(**search)
        out = []
        for box in re.findall(r'<div class="entrydialog">(.*?)</div>', page, re.S):
            values = dict(re.findall(r'<td width="20%">([^<]*)</td><td>(.*?)</td>', box))
            rule_id = re.search(r'name="id" value="(\d+)"', box).group(1)
            out.append((rule_id, html.unescape(values.get("Comment", "")),
                        html.unescape(values.get("Host", ""))))
        return out

    def add(self, comment, host):
        return self.post(section=SECTION, subsection="deny", action="add", F0="true",
                         F1=comment, F4=host)

    def act(self, action, rule_id, **args):
        return self.post(section=SECTION, subsection="deny", action=action, id=rule_id, **args)


def fetch(daemon, url):
    """Status of a GET of `url` through the proxy."""
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        got = responses(read_to_close(s))
    return int(got[0][0].split()[1])


def test_an_added_rule_refuses_the_very_next_request(daemon, nginx):
    url = nginx.put("page.txt", "origin page")
    start(daemon)
    editor = Editor(daemon)
    assert fetch(daemon, url) == 200
    page = editor.add("block the origin", OWN_ORIGIN)
    assert "block the origin" in page
    assert fetch(daemon, url) == 403
    assert len(nginx.access_lines()) == 1


def test_edit_clone_shift_delete(daemon, nginx):
    url = nginx.put("page.txt", "origin page")
    start(daemon, rules=[dict(comment="one", host=NO_MATCH), dict(comment="two", host=NO_MATCH)])
    editor = Editor(daemon)
    (one, _, _), (two, _, _) = editor.rules()

    editor.act("clone", one)
    rules = editor.rules()
    assert [c for _, c, _ in rules] == ["one", "one", "two"]
    assert rules[0][0] == one and rules[1][0] not in (one, two)

    editor.act("shift", two, direction="top")
    rules = editor.rules()
    assert [c for _, c, _ in rules] == ["two", "one", "one"]
    two = rules[0][0]
    editor.act("shift", two, direction="down")
    assert [c for _, c, _ in editor.rules()] == ["one", "two", "one"]

    editor.act("edit", two, F0="true", F1="two", F4=OWN_ORIGIN)
    assert (two, "two", OWN_ORIGIN) in editor.rules()
    assert fetch(daemon, url) == 403

    editor.act("delete", two)
    assert [c for _, c, _ in editor.rules()] == ["one", "one"]
    assert fetch(daemon, url) == 200
    page = editor.act("delete", two)
    assert "Entry ID doesn&#39;t exist" in page


def test_a_refused_value_is_reported_and_changes_nothing(daemon):
    start(daemon)
    editor = Editor(daemon)
    page = editor.post(section=SECTION, subsection="deny", action="add", F0="true", F1="bad",
                       F6="300.1.1.1")
    assert "must be an IP range list" in page
    assert editor.rules() == []


def test_search_by_field_name_and_value(daemon):
    start(daemon, rules=[dict(comment="alpha", host=r"^a\.example$"),
                         dict(comment="beta", host=r"^b\.example$", file="b.example")])
    editor = Editor(daemon)
    for search, expected in [
        (dict(matchname="^host$", matchvalue="B.*EXAMPLE"), ["beta"]),  # case ignored
        (dict(matchname="^comment$", matchvalue="example"), []),
        (dict(matchvalue="example"), ["alpha", "beta"]),
        (dict(matchname="^file$", matchvalue=r"^b\.example$", section=""), ["beta"]),  # every section
    ]:
        search.setdefault("section", SECTION)
        assert [c for _, c, _ in editor.rules(**search)] == expected, search


def test_forged_changes_change_nothing(daemon, nginx):
    url = nginx.put("page.txt", "origin page")
    start(daemon)
    editor = Editor(daemon)
    change = dict(section=SECTION, subsection="deny", action="add", F0="true", F1="forged",
                  F4=OWN_ORIGIN)
    editor.get(**change)
    editor.get(**change, token=editor.token)  # a GET never changes, token or not
    editor.post(token=None, **change)
    editor.post(token="0" * len(editor.token), **change)
    # A POST from another site's page carries no interface Referer.
    ask(daemon, "POST", "/config", headers=[f"Cookie: login={editor.sid}",
                                            "Referer: http://evil.example/"],
        body=urlencode(dict(change, token=editor.token)).encode())
    assert editor.rules() == []
    assert fetch(daemon, url) == 200
    editor.post(**change)
    assert [c for _, c, _ in editor.rules()] == ["forged"]


def test_an_injected_rule_comment_shows_escaped(daemon):
    start(daemon)
    editor = Editor(daemon)
    editor.add("<script>alert('x')</script>", NO_MATCH)
    page = editor.get(section=SECTION)
    assert "<script>alert" not in page
    assert "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;" in page


def test_save_writes_the_file_whole_and_a_restart_keeps_the_change(daemon, nginx):
    url = nginx.put("page.txt", "origin page")
    start(daemon)
    editor = Editor(daemon)
    editor.add("saved rule", OWN_ORIGIN)

    form = editor.get("/save")
    assert html.escape(daemon.configfile) in form
    assert "File saved" not in form
    page = editor.post("/save", filename="/nonexistent-folder/quillmoss.xml")
    assert "Saved failed" in page
    page = editor.post("/save", filename=daemon.configfile)
    assert "File saved" in page
    # Written beside the target and renamed over it: nothing else is left in the folder.
    folder = os.path.dirname(daemon.configfile)
    assert not [f for f in os.listdir(folder) if f.startswith("quillmoss.xml.")]
    with open(daemon.configfile) as f:
        assert "saved rule" in f.read()

    listening = daemon.log().count("listening on")
    daemon.stop()
    daemon.start(wait_for=None)
    assert wait_until(lambda: daemon.log().count("listening on") > listening)
    assert fetch(daemon, url) == 403
    assert [c for _, c, _ in Editor(daemon).rules()] == ["saved rule"]


def test_load_refuses_a_flawed_document(daemon, nginx, workdir):
    url = nginx.put("page.txt", "origin page")
    start(daemon, rules=[dict(comment="kept", host=NO_MATCH)])
    editor = Editor(daemon)
    with open(daemon.configfile) as f:
        text = f.read()
    flawed = os.path.join(workdir, "flawed.xml")
    with open(flawed, "w") as f:
        f.write(text.replace("<enabled>true</enabled><comment>kept</comment>",
                             "<enabled>maybe</enabled><comment>new</comment>", 1))
    broken = os.path.join(workdir, "broken.xml")
    with open(broken, "w") as f:
        f.write(text[: len(text) // 2])

    for path in (flawed, broken, os.path.join(workdir, "missing.xml")):
        page = editor.post("/load", filename=path, overwrite="yes")
        assert "Load failed" in page and "File loaded" not in page, path
        assert [c for _, c, _ in editor.rules()] == ["kept"]

    good = os.path.join(workdir, "good.xml")
    with open(good, "w") as f:
        f.write(text.replace("<comment>kept</comment>", "<comment>loaded</comment>")
                    .replace(NO_MATCH, OWN_ORIGIN))
    page = editor.post("/load", filename=good, overwrite="yes")
    assert "File loaded" in page
    assert [(c, h) for _, c, h in editor.rules()] == [("loaded", OWN_ORIGIN)]
    assert fetch(daemon, url) == 403
