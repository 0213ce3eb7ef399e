"""IPv6 end to end on ::1: listeners beside IPv4 ones, clients over IPv6 in the access log,
origins by IPv6 literal and CONNECT to them, access rules by IPv6 address and prefix, and names
with only an IPv6 address or with a dead IPv4 address beside a live IPv6 one (the daemon in its
own mount namespace with a private hosts file)."""
import os
import re
import shutil
import socket
import subprocess
import sys

import pytest

from conftest import Nginx, access_element, free_port, read, records, wait_until

LOG_LEVELS = str(0x1fffffff)
BODY = "served over either family\n"


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not have_ipv6_loopback(), reason="no IPv6 loopback")


def network_element(port, addresses):
    listens = "".join(
        "<listen><enabled>true</enabled><comment>l</comment><port>%d</port>"
        "<address>%s</address></listen>" % (port, a) for a in addresses)
    return "<network>%s</network>" % listens


def ask(address, port, data, tunnel_then=None):
    """Sends one request on a new connection to the proxy at address (either family) and
    returns (status, body); with tunnel_then, a 200 to the CONNECT is followed by that text
    through the tunnel and the answer's (status, body) is returned instead."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect((address, port))
        s.sendall(data)
        if tunnel_then is not None:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(1)
                assert chunk, "the proxy closed the tunnel: %r" % head
                head += chunk
            if int(head.split()[1]) != 200:
                return int(head.split()[1]), head
            s.sendall(tunnel_then)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    head, _, body = out.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def get(url, host_line=None):
    host = host_line or url.split("/")[2]
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode()


@pytest.fixture
def origin(workdir):
    """nginx on ::1 and 127.0.0.1, one port."""
    n = Nginx(workdir, addresses=("[::1]", "127.0.0.1")).start()
    n.put("six.txt", BODY)
    yield n
    n.stop()


def start(daemon, addresses="::1,127.0.0.0/8", denied="", prefix=(), sections=None, port=None,
          allow=None):
    """Starts the daemon listening on ::1 and 127.0.0.1 at `port` (a free one by default),
    admitting `addresses` (or the rules `allow`) less `denied`; returns the port."""
    port = port or free_port()
    if allow is None:
        allow = [dict(addresses=addresses)] if addresses else []
    deny = [dict(addresses=denied)] if denied else []
    sections = dict(sections or {}, network=network_element(port, ("::1", "127.0.0.1")))
    daemon.write_config(port=port, access=access_element(allow=allow, deny=deny),
                        sections=sections)
    # CONNECT to the origin's port, whatever it is.
    text = re.sub(r"<cportrange>[^<]*</cportrange>", "<cportrange>1-65535</cportrange>",
                  read(daemon.configfile))
    daemon.write_config(text=text)
    daemon.start(extra=["-d", LOG_LEVELS], prefix=prefix)
    assert daemon.wait_log("listening on [::1]:%d" % port)
    assert daemon.wait_log("listening on 127.0.0.1:%d" % port)
    return port


def test_ipv6_clients_literal_origins_and_connect(daemon, origin):
    port = start(daemon)
    six = "http://[::1]:%d/six.txt" % origin.port
    four = "http://127.0.0.1:%d/six.txt" % origin.port
    cases = [
        # client over, URL, expected status
        ("::1", six, 200),
        ("127.0.0.1", six, 200),
        ("::1", four, 200),
        ("127.0.0.1", four, 200),
        ("::1", "http://[::1]:%d/six.txt" % free_port(), 503),  # nothing listens there
    ]
    for client, url, status in cases:
        got, body = ask(client, port, get(url))
        assert got == status, (client, url, body[:200])
        if status == 200:
            assert body.decode() == BODY
    # An origin-form request is routed by its Host line, an IPv6 literal in brackets.
    got, body = ask("::1", port, get("/six.txt", host_line="[::1]:%d" % origin.port))
    assert (got, body.decode()) == (200, BODY)

    got, body = ask("::1", port, b"CONNECT [::1]:%d HTTP/1.1\r\nHost: [::1]:%d\r\n\r\n"
                    % (origin.port, origin.port),
                    tunnel_then=b"GET /six.txt HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n")
    assert (got, body.decode()) == (200, BODY)

    # The access log names each client by its own address.
    assert wait_until(lambda: len(records(daemon.accesslog)) >= 7)
    clients = [r.split()[2] for r in records(daemon.accesslog)]
    assert clients.count("::1") >= 4 and clients.count("127.0.0.1") == 2, clients
    assert "[IP:::1]" in daemon.log()


@pytest.mark.parametrize("allowed,denied,admitted", [
    ("::1", "", True),
    ("::/96", "", True),             # a prefix that holds ::1
    ("2001:db8::/32", "", False),    # a prefix that does not
    ("127.0.0.0/8", "", False),      # IPv4 rules say nothing of IPv6 clients
    ("::/0", "::1", False),          # a deny rule by address
    ("::/0", "::ffff:0:0/96", True),  # mapped addresses are IPv4 ones
])
def test_access_rules_by_ipv6_address_and_prefix(daemon, origin, allowed, denied, admitted):
    port = start(daemon, addresses=allowed, denied=denied)
    got, _ = ask("::1", port, get("http://127.0.0.1:%d/six.txt" % origin.port))
    assert got == (200 if admitted else 403)


def test_ipv6_forwarded_clients_and_rule_listeners(daemon, origin):
    port = free_port()
    start(daemon, port=port, allow=[dict(addresses="2001:db8::/32"),
                                    dict(interfaces="[::1]:%d" % port)])
    url = "http://127.0.0.1:%d/six.txt" % origin.port
    cases = [
        # listener, X-Forwarded-For from this (trusted, loopback) peer, admitted
        ("::1", None, True),                # the rule of the [::1] listener
        ("127.0.0.1", None, False),
        ("127.0.0.1", "2001:db8::5", True),  # the forwarded client is in the prefix
        ("127.0.0.1", "2001:db9::5", False),
    ]
    for listener, forwarded, admitted in cases:
        data = get(url)
        if forwarded:
            data = data.replace(b"\r\n\r\n", b"\r\nX-Forwarded-For: %s\r\n\r\n"
                                % forwarded.encode())
        got, _ = ask(listener, port, data)
        assert got == (200 if admitted else 403), (listener, forwarded)


FORWARD_RULE = ("<forward><enabled>true</enabled><comment>six</comment><groups/><profiles/>"
                "<host>%s</host><username/><password/><domain/><port>%d</port><icp>none</icp>"
                "<icp_port>3130</icp_port><type>http</type><protocols>http</protocols></forward>")


@pytest.mark.parametrize("parent", ["::1", "[::1]"])
def test_an_ipv6_parent(daemon, origin, parent):
    forward = ("<forward><enabled>true</enabled><carp>false</carp><carp_range>0</carp_range>"
               "<neverdirect>true</neverdirect>%s</forward>" % (FORWARD_RULE % (parent, origin.port)))
    port = start(daemon, sections={"forward": forward})
    # The name means nothing here: only the parent, nginx on ::1, can answer for it.
    got, body = ask("127.0.0.1", port, get("http://origin.invalid/six.txt"))
    assert (got, body.decode()) == (200, BODY)
    assert ("GET http://origin.invalid:80/six.txt HTTP/1.1", 200) in [
        (request, status) for _, request, status in origin.access_lines()]


HOSTS = """127.0.0.1 localhost
::1 six.test
127.0.0.77 both.test
::1 both.test
"""
RESOLV = "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n"
# IPv4 first, so that the dead IPv4 address of both.test is tried before its live IPv6 one.
GAI = "precedence ::ffff:0:0/96 100\n"


@pytest.fixture
def private_names(workdir):
    """The command prefix that runs a program with its own hosts file, resolv.conf and, where
    the system has one to cover, address ordering."""
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    files = {"/etc/hosts": HOSTS, "/etc/resolv.conf": RESOLV}
    if os.path.exists("/etc/gai.conf"):
        files["/etc/gai.conf"] = GAI
    binds, paths = [], []
    for i, (target, text) in enumerate(files.items()):
        path = os.path.join(workdir, os.path.basename(target))
        with open(path, "w") as f:
            f.write(text)
        binds.append('mount --bind "$%d" %s && ' % (i, target))
        paths.append(path)
    script = "".join(binds)
    shift = "shift %d; " % (len(paths) - 1)  # the first path is $0
    probe = subprocess.run(["unshare", "-m", "sh", "-c", script + "getent ahosts both.test"]
                           + paths, capture_output=True, text=True, timeout=20)
    if probe.returncode != 0 or "::1" not in probe.stdout:
        pytest.skip("cannot give the daemon a private hosts file: " + probe.stderr.strip())
    first = probe.stdout.split()[0]
    return ["unshare", "-m", "sh", "-c", script + shift + 'exec "$@"'] + paths, first


def test_names_with_ipv6_addresses(daemon, origin, private_names):
    prefix, first_of_both = private_names
    port = start(daemon, prefix=prefix)
    for name in ("six.test", "both.test"):
        got, body = ask("127.0.0.1", port, get("http://%s:%d/six.txt" % (name, origin.port)))
        assert (got, body.decode()) == (200, BODY), name
    if first_of_both == "127.0.0.77":
        assert "outbound connection: trying ::1 port %d" % origin.port in daemon.log()

    got, body = ask("127.0.0.1", port, b"CONNECT six.test:%d HTTP/1.1\r\n\r\n" % origin.port,
                    tunnel_then=b"GET /six.txt HTTP/1.1\r\nHost: six.test\r\n"
                                b"Connection: close\r\n\r\n")
    assert (got, body.decode()) == (200, BODY)
    # Both families of a name are in the cache.
    inserted = [l for l in daemon.log().splitlines() if "DNS: cache: insert: both.test -> " in l]
    assert inserted and "127.0.0.77" in inserted[0] and "::1" in inserted[0], inserted


# An FTP server on ::1 only, noting every command it receives.
FTPD = r"""
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, root, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]


class Noting(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write(cmd + "\n")
        return super().pre_process_command(line, cmd, arg)


authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
Noting.authorizer = authorizer
FTPServer(("::1", port), Noting).serve_forever()
"""


def ftp_element(passive):
    return ("<ftp><passive>%s</passive><timeout>10</timeout><user>anonymous</user>"
            "<password>guest@</password><sortorder>ascending</sortorder>"
            "<sortfield>none</sortfield></ftp>" % ("true" if passive else "false"))


@pytest.mark.parametrize("passive,command", [(True, "EPSV"), (False, "EPRT")])
def test_ftp_data_connections_over_ipv6(daemon, workdir, spawn, passive, command):
    pytest.importorskip("pyftpdlib")
    root = os.path.join(workdir, "ftp")
    os.makedirs(root)
    data = bytes(range(256)) * 300
    with open(os.path.join(root, "file.bin"), "wb") as f:
        f.write(data)
    script, log = os.path.join(workdir, "ftpd.py"), os.path.join(workdir, "ftpd.log")
    with open(script, "w") as f:
        f.write(FTPD)
    ftp_port = free_port()
    spawn([sys.executable, script, str(ftp_port), root, log])

    def ready():
        try:
            with socket.create_connection(("::1", ftp_port), timeout=1) as s:
                return s.recv(100).startswith(b"220")
        except OSError:
            return False
    assert wait_until(ready, 10), "the FTP server did not start"

    port = start(daemon, sections={"ftp": ftp_element(passive)})
    url = "ftp://[::1]:%d/" % ftp_port
    got, body = ask("::1", port, get(url + "file.bin", host_line="x"))
    assert got == 200 and body == data
    got, body = ask("::1", port, get(url, host_line="x"))
    assert got == 200 and b"file.bin" in body
    commands = read(log).split()
    assert command in commands and "PASV" not in commands and "PORT" not in commands, commands
