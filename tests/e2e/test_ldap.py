"""LDAP directories end to end against a real slapd: users verified by binding as their
entry, access rules matching directory groups, a user added after the load, names holding
filter characters, an empty password, a directory that stops and comes back, the interface
pages, a service password stored encrypted, and no password in any log."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import LOOPBACK_RANGE, access_element, free_port, wait_until
from test_access import (A1, LOG_LEVELS, Proxy, assert_not_logged, basic, listening,
                         with_credentials)

SUFFIX = "dc=corp,dc=test"
ROOTDN = "cn=admin," + SUFFIX
ROOTPW = "Adm1n-Secret-7q"
SERVICE_PW = "Svc-Secret-4k2"
PASSWORDS = {"alice": "Alice-Pw-1x9", "bob": "Bob-Pw-2y8", "a*b(c)": "Star-Pw-3z7"}
STAFF = "cn=staff"

SLAPD_CONF = """include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile {dir}/slapd.pid
# Some directories take a DN with an empty password as an anonymous bind and say yes.
allow bind_anon_dn
database mdb
suffix "{suffix}"
rootdn "{rootdn}"
rootpw {rootpw}
directory {dir}/db
overlay memberof
# Only the service account reads other entries: a search made on a connection a user bound
# with would find nobody else.
access to attrs=userPassword by self write by anonymous auth by * none
access to * by dn.exact="cn=service,{suffix}" read by self read by anonymous auth by * none
"""


def person(uid, password, ou="people"):
    return ("dn: uid={u},ou={ou},{s}\nobjectClass: inetOrgPerson\nuid: {u}\ncn: {u}\nsn: x\n"
            "userPassword: {p}\n\n").format(u=uid, ou=ou, s=SUFFIX, p=password)


class Slapd:
    """One slapd for the module, in its own folder on a free port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="slapd-", dir=tempfile.gettempdir())
        os.makedirs(os.path.join(self.dir, "db"))
        self.port = free_port()
        self.url = "ldap://127.0.0.1:%d/" % self.port
        self.conf = os.path.join(self.dir, "slapd.conf")
        with open(self.conf, "w") as f:
            f.write(SLAPD_CONF.format(dir=self.dir, suffix=SUFFIX, rootdn=ROOTDN, rootpw=ROOTPW))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/slapd", "-h", self.url, "-f", self.conf, "-d", "0"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: subprocess.run(
            ["ldapwhoami", "-x", "-H", self.url], capture_output=True).returncode == 0), \
            "slapd never answered"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc = None

    def add(self, ldif):
        r = subprocess.run(["ldapmodify", "-a", "-x", "-D", ROOTDN, "-w", ROOTPW, "-H", self.url],
                           input=ldif.encode(), capture_output=True)
        assert r.returncode == 0, r.stderr.decode()


@pytest.fixture(scope="module")
def slapd():
    if not (os.path.exists("/usr/sbin/slapd") and shutil.which("ldapmodify")):
        pytest.skip("slapd and ldap-utils are needed")
    s = Slapd()
    try:
        s.start()
        s.add("dn: {s}\nobjectClass: dcObject\nobjectClass: organization\no: corp\ndc: corp\n\n"
              "dn: ou=people,{s}\nobjectClass: organizationalUnit\nou: people\n\n"
              "dn: ou=groups,{s}\nobjectClass: organizationalUnit\nou: groups\n\n"
              "dn: cn=service,{s}\nobjectClass: simpleSecurityObject\nobjectClass: organizationalRole\n"
              "cn: service\nuserPassword: {p}\n\n".format(s=SUFFIX, p=SERVICE_PW)
              + "".join(person(u, p) for u, p in PASSWORDS.items())
              # A login name two entries share: nobody can tell which one is meant.
              + person("twin", "Twin-Pw-5", ou="people") + person("twin", "Twin-Pw-5", ou="groups")
              + "dn: cn=staff,ou=groups,{s}\nobjectClass: groupOfNames\ncn: staff\n"
                "member: uid=alice,ou=people,{s}\nmember: uid=a*b(c),ou=people,{s}\n\n".format(s=SUFFIX))
        yield s
    finally:
        s.stop()
        shutil.rmtree(s.dir, ignore_errors=True)


def ldap_element(slapd, **changes):
    fields = dict(enabled=True, comment="test", skiphost="", server="127.0.0.1", port=slapd.port,
                  ssl=False, spare=0, sizelimit=0, userfilter="&amp;(objectClass=inetOrgPerson)",
                  groupfilter="", binddn="cn=service," + SUFFIX, bindpassword=SERVICE_PW,
                  basedn=SUFFIX, domain="corp", loginattributes="uid", groupattributes="memberOf")
    fields.update(changes)
    body = "".join("<%s>%s</%s>" % (k, str(v).lower() if isinstance(v, bool) else v, k)
                   for k, v in fields.items())
    return "<ldap><enabled>true</enabled><directory>%s</directory></ldap>" % body


def start_ldap(daemon, slapd, groups=STAFF, **changes):
    """The proxy with one directory and one rule admitting the directory users of `groups`."""
    port = free_port()
    daemon.write_config(port=port, access=access_element(allow=[dict(systemauth=True, groups=groups)]),
                        sections={"ldap": ldap_element(slapd, **changes)})
    daemon.start(["-d", LOG_LEVELS], wait_for=listening(A1, port))
    return Proxy(daemon, [port])


def loaded(proxy):
    """Waits for the load of the directory (started by the first request at the latest)."""
    assert wait_until(lambda: re.search(r"ldap: entries returned \[[5-9]\]", proxy.log())), \
        "no directory load"


def ask(proxy, url, user, password):
    return proxy.ask(with_credentials(url, user, password)).status


def test_directory_users_in_and_out_of_the_group(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd)
    assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 200
    assert "LDAP: authentication succeeded: user[uid=alice,ou=people,%s]" % SUFFIX in proxy.log()
    # Right password, but not in the group the rule asks for.
    assert ask(proxy, url, "bob", PASSWORDS["bob"]) == 407
    # A wrong password is refused, and then refused from the cache.
    assert ask(proxy, url, "alice", "wrong-" + PASSWORDS["alice"]) == 407
    assert "LDAP: authentication failed: user[uid=alice" in proxy.log()
    assert ask(proxy, url, "alice", "wrong-" + PASSWORDS["alice"]) == 407
    assert "password cache: authentication failed for alice" in proxy.log()
    # A name two entries share is refused, whatever the password.
    assert ask(proxy, url, "twin", "Twin-Pw-5") == 407
    assert_not_logged(daemon, *PASSWORDS.items(), ("twin", "Twin-Pw-5"),
                      ("alice", "wrong-" + PASSWORDS["alice"]), ("service", SERVICE_PW))


def test_a_user_added_after_the_load_is_looked_up(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd)
    # Pools a connection that alice bound with: the lookup of carol must not search on it.
    assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 200
    loaded(proxy)
    slapd.add(person("carol", "Carol-Pw-6") +
              "dn: cn=staff,ou=groups,%s\nchangetype: modify\nadd: member\nmember: uid=carol,ou=people,%s\n\n"
              % (SUFFIX, SUFFIX))
    assert ask(proxy, url, "carol", "Carol-Pw-6") == 200
    assert_not_logged(daemon, ("carol", "Carol-Pw-6"))


def test_filter_characters_in_a_name_match_only_that_name(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd)
    assert ask(proxy, url, "a*b(c)", PASSWORDS["a*b(c)"]) == 200
    # A wildcard names nobody, even with a real user's password.
    assert ask(proxy, url, "*", PASSWORDS["alice"]) == 407
    assert ask(proxy, url, "al*", PASSWORDS["alice"]) == 407
    assert "DN not found for user al*" in proxy.log()


def test_an_empty_password_is_refused_though_the_directory_accepts_it(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd)
    # The directory itself says yes to a DN with an empty password.
    r = subprocess.run(["ldapwhoami", "-x", "-H", slapd.url, "-D",
                        "uid=alice,ou=people," + SUFFIX, "-w", ""], capture_output=True)
    assert r.returncode == 0
    assert ask(proxy, url, "alice", "") == 407


def test_a_stopped_directory_admits_nobody_and_caches_nothing(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd)
    assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 200  # a pooled connection now
    slapd.stop()
    try:
        # The pooled connection is dead, the fresh one fails: not a refused password.
        assert ask(proxy, url, "a*b(c)", PASSWORDS["a*b(c)"]) == 407
        assert ask(proxy, url, "alice", "other-" + PASSWORDS["alice"]) == 407
        log = proxy.log()
        assert "LDAP: Authentication could not be performed" in log
        assert "LDAP: authentication failed" not in log
    finally:
        slapd.start()
    # Nothing was cached as refused: the same credentials work once it is back.
    assert ask(proxy, url, "a*b(c)", PASSWORDS["a*b(c)"]) == 200
    assert_not_logged(daemon, *PASSWORDS.items())


def test_connections_a_restart_killed_are_replaced_at_once(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd)
    assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 200
    loaded(proxy)
    slapd.stop()
    slapd.start()
    # The pooled connections are dead; one fresh try each, and the login goes through.
    assert ask(proxy, url, "a*b(c)", PASSWORDS["a*b(c)"]) == 200


def interface_get(proxy, path, user, password):
    return proxy.ask(("GET http://quillmoss.cfg%s HTTP/1.1\r\nHost: quillmoss.cfg\r\n"
                      "Referer: http://quillmoss.cfg/\r\nProxy-Authorization: %s\r\n\r\n"
                      % (path, basic(user, password))).encode())


def test_the_pages_show_the_cache(daemon, nginx, slapd):
    proxy = start_ldap(daemon, slapd)
    menu = interface_get(proxy, "/", "alice", PASSWORDS["alice"])
    assert menu.status == 200
    if b"Show LDAP Profiles" not in menu.body:
        pytest.skip("the /ldap page is not registered in this build")
    page = interface_get(proxy, "/ldap", "alice", PASSWORDS["alice"]).body.decode()
    assert "Enter the Login Attributes to identify DN" in page
    assert "<b>cn=staff</b>" in page and "<b>ou=groups</b>" in page
    page = interface_get(proxy, "/ldap?show=yes&upn=alice,nobody", "alice",
                         PASSWORDS["alice"]).body.decode()
    assert "<td>nobody</td><td>No matching Domain</td><td>No matching groups</td>" in page
    export = interface_get(proxy, "/ldapcache", "alice", PASSWORDS["alice"])
    if not export.body:
        pytest.skip("the /ldapcache export is not wired in this build")
    assert ("alice\tuid=alice,ou=people,%s\t" % SUFFIX).encode() in export.body


def test_a_directory_wanting_tls_is_never_asked_in_clear_text(daemon, nginx, slapd):
    """This slapd has no certificate: StartTLS fails, and nothing goes on without it."""
    url = nginx.put("f.txt", "hello\n")
    proxy = start_ldap(daemon, slapd, ssl=True)
    assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 407
    log = proxy.log()
    assert "StartTLS failed, server 127.0.0.1:%d" % slapd.port in log
    assert "LDAP: authentication succeeded" not in log
    assert "user search returned" not in log


def stored_service_password(daemon, password):
    """The "/password" page's stored form of `password`, from a proxy started for it alone."""
    daemon.write_config(access=access_element(allow=[dict(addresses=LOOPBACK_RANGE)]))
    daemon.start(["-d", LOG_LEVELS])
    form = "active=x&scode=%s&scode1=%s" % (password, password)
    page = Proxy(daemon, [daemon.port]).ask((
        "POST http://quillmoss.cfg/password HTTP/1.1\r\nHost: quillmoss.cfg\r\n"
        "Referer: http://quillmoss.cfg/\r\nContent-Length: %d\r\n\r\n%s"
        % (len(form), form)).encode()).body.decode()
    daemon.stop()
    m = re.search(r'id="bindpassword" readonly [^>]*value="(\{BF\}[./0-9a-zA-Z]+)"', page)
    assert m, page
    return m.group(1)


def test_an_encrypted_service_password_loads_the_directory(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    # The page takes letters and digits only.
    service_pw = SERVICE_PW.replace("-", "")
    slapd.add("dn: cn=service,%s\nchangetype: modify\nreplace: userPassword\nuserPassword: %s\n\n"
              % (SUFFIX, service_pw))
    try:
        stored = stored_service_password(daemon, service_pw)
        proxy = start_ldap(daemon, slapd, bindpassword=stored)
        loaded(proxy)
        assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 200
        assert "not a valid encrypted password" not in proxy.log()
        assert_not_logged(daemon, ("service", service_pw), ("alice", PASSWORDS["alice"]))
    finally:
        slapd.add("dn: cn=service,%s\nchangetype: modify\nreplace: userPassword\nuserPassword: %s\n\n"
                  % (SUFFIX, SERVICE_PW))


def test_a_damaged_encrypted_service_password_is_not_used(daemon, nginx, slapd):
    url = nginx.put("f.txt", "hello\n")
    damaged = "{BF}Zz1-notBlocks"
    proxy = start_ldap(daemon, slapd, bindpassword=damaged)
    # Without the service account nobody can be looked up: no login, and no bind that sends
    # the text itself to the directory.
    assert ask(proxy, url, "alice", PASSWORDS["alice"]) == 407
    log = proxy.log()
    assert 'ldap: rule "test" (server 127.0.0.1): bindpassword is not a valid encrypted password' in log
    assert "Zz1-notBlocks" not in log
    assert "LDAP: authentication succeeded" not in log
