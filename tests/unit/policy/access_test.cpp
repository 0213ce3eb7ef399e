// Access rules and the authentication processor: which rule governs a request (listeners,
// addresses, the trusted X-Forwarded-For, local accounts, user patterns), what a request
// with or without credentials is answered, the error codes, the password flush, and the
// body of a refused request. Rules are loaded from documents against the real schema.
#include "policy/access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/password_cache.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"
#include "proxy/main.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

using Fields = std::map<std::string, std::string>;

// One rule: the given fields over an enabled rule that grants every permission.
std::string rule_xml(const char *list, const Fields &given) {
  // Every rule starts enabled, with no log profiles, not limited to verified users, and with all
  // seven permissions. A case's Fields override these, so each case names only what it changes;
  // the comment field is what governing() reports.
  static const XmlFields defaults = {
      {"enabled", "true"}, {"logprofiles", "false"}, {"systemauth", "false"},
      {"access", "interface,proxy,transparent,hostheader,connect,bypass,urlcommands"}};
  return xml_element(list, ACCESS_RULE_FIELDS, defaults, given);
}

// defaultdeny starts true, so an empty Rules refuses everyone, which the body test relies on.
struct Rules {
  bool defaultdeny = true;
  bool ntlm = false;
  std::vector<Fields> allow, deny;
};

// Allow rules are written before deny rules, and each list keeps its given order.
// TwoPassesOverBothLists puts a non-matching rule first to show that a later match still governs.
std::string document_xml(const Rules &r) {
  std::string xml = "<quillmoss><access><defaultdeny>";
  xml += r.defaultdeny ? "true" : "false";
  xml += "</defaultdeny><ntlm>";
  xml += r.ntlm ? "true" : "false";
  xml += "</ntlm>";
  for (const Fields &f : r.allow) xml += rule_xml("allow", f);
  for (const Fields &f : r.deny) xml += rule_xml("deny", f);
  return xml + "</access></quillmoss>";
}

// Builds the value of a Basic credential line. For example, basic("a:b") encodes three bytes, the
// case that LocalAccountsAndChallenges expects to be challenged.
std::string basic(const std::string &user_password) {
  return "Basic " + base64_encode(user_password);
}

// PROXY_GET is in absolute form, so without credentials it is answered 407. ORIGIN_GET is in
// origin form and addressed to proxy.lan, the proxyhost set in SetUp, so it is answered 401.
const std::string PROXY_GET = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n";
const std::string ORIGIN_GET = "GET /page HTTP/1.1\r\nHost: proxy.lan\r\n";

class AccessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }

  void SetUp() override {
    saved_proxyhost = proxyhost;
    saved_authflag = authflag;
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;  // every line, so the tests can read what was logged
    proxyhost = "proxy.lan";
    // authflag and loglevel are globals. They are saved here and restored in TearDown so other
    // tests see their own values.
    authflag = 0;
    section = std::make_unique<AccessSection>();
    access_section = section.get();
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    // A new password cache for every test, so verdicts cached in one test never decide another.
    password_cache = std::make_unique<PasswordCache>(8111, 600);
    Fresh();
  }

  void TearDown() override {
    access_section = nullptr;
    template_section = nullptr;
    password_cache.reset();
    access_trusted_proxies = IpRangeList();
    proxyhost = saved_proxyhost;
    authflag = saved_authflag;
    loglevel = saved_loglevel;
  }

  // A new connection from 127.0.0.1 to the listener 127.0.0.1:8080.
  void Fresh(const std::string &ip = "127.0.0.1") {
    conn = connection_new();
    conn->ip = ip;
    conn->interface = "127.0.0.1";
    conn->port = 8080;
    conn->keepalive_client = 1;
  }

  // An ASSERT inside a helper returns only from the helper. gtest records the failure, but the
  // test body keeps running.
  void load(const Rules &rules) { ASSERT_TRUE(xml_load(*section, document_xml(rules))); }

  // The request head (extra lines before the empty line).
  void request(const std::string &head, const std::string &extra = "") {
    conn->header = http_header_parse_request(head + extra + "\r\n");
    ASSERT_TRUE(conn->header) << head << extra;
  }

  // The comment of the governing rule, "default" for the built-in one, "" when refused.
  std::string governing(const char *user = nullptr, const char *password = nullptr) {
    // The read lock covers both the choice of rule and the reading of the rule it returns.
    SectionReadLock guard(*section);
    // A null user and password mean the request carries no credentials.
    const Access *rule = section->check(conn.get(), user, password);
    if (!rule) return "";
    return rule->comment.empty() ? "default" : rule->comment;
  }

  int authenticate(Filebuf *body) {
    // A stale prepared answer is cleared so the result and rheader describe this call alone.
    // access_auth returns 1 when it prepared an answer and 0 when it admitted.
    conn->rheader.reset();
    return access_auth(conn.get(), body);
  }

  std::string saved_proxyhost;
  int saved_authflag = 0;
  int saved_loglevel = 0;
  std::unique_ptr<AccessSection> section;
  std::unique_ptr<TemplateSection> templates;
  ConnectionPtr conn;
};

// ---- which rule governs -------------------------------------------------------------------------

TEST_F(AccessTest, RuleConditions) {
  struct Case {
    const char *what;
    Fields rule;             // one allow rule named "r" (defaultdeny true)
    const char *ip;          // the peer
    const char *xff;         // X-Forwarded-For, "" for none
    const char *user, *password;
    bool governs;
  };
  const Case cases[] = {
      {"no condition", {}, "127.0.0.1", "", nullptr, nullptr, true},
      {"disabled", {{"enabled", "false"}}, "127.0.0.1", "", nullptr, nullptr, false},
      {"address in range", {{"addresses", "10.0.0.0-10.0.0.255,127.0.0.1"}}, "127.0.0.1", "", nullptr, nullptr, true},
      {"address outside", {{"addresses", "10.0.0.0-10.0.0.255"}}, "127.0.0.1", "", nullptr, nullptr, false},
      {"any listener", {{"interfaces", "*:*"}}, "127.0.0.1", "", nullptr, nullptr, true},
      {"any address, our port", {{"interfaces", "*:8080"}}, "127.0.0.1", "", nullptr, nullptr, true},
      {"any address, other port", {{"interfaces", "*:8081"}}, "127.0.0.1", "", nullptr, nullptr, false},
      {"our address, any port", {{"interfaces", "127.0.0.1:*"}}, "127.0.0.1", "", nullptr, nullptr, true},
      {"other address", {{"interfaces", "127.0.0.2:*"}}, "127.0.0.1", "", nullptr, nullptr, false},
      {"second entry matches", {{"interfaces", "10.0.0.1:80,127.0.0.1:8080"}}, "127.0.0.1", "", nullptr, nullptr, true},
      {"entry without colon", {{"interfaces", "127.0.0.1"}}, "127.0.0.1", "", nullptr, nullptr, false},
      // Local accounts.
      {"plain rule, no credentials", {}, "127.0.0.1", "", nullptr, nullptr, true},
      {"plain rule, credentials", {}, "127.0.0.1", "", "alice", "x", false},
      {"account, right pair", {{"user", "alice"}, {"password", "s"}}, "127.0.0.1", "", "alice", "s", true},
      {"account, wrong password", {{"user", "alice"}, {"password", "s"}}, "127.0.0.1", "", "alice", "S", false},
      {"account, other user", {{"user", "alice"}, {"password", "s"}}, "127.0.0.1", "", "Alice", "s", false},
      {"account without password", {{"user", "alice"}}, "127.0.0.1", "", "alice", "any", true},
      {"account, no credentials", {{"user", "alice"}, {"password", "s"}}, "127.0.0.1", "", nullptr, nullptr, true},
      // Verified users: the pattern covers the whole name, ignoring case.
      {"pattern, whole name", {{"systemauth", "true"}, {"user", "bob"}}, "127.0.0.1", "", "BOB", "p", true},
      {"pattern, longer name", {{"systemauth", "true"}, {"user", "bob"}}, "127.0.0.1", "", "bobby", "p", false},
      {"pattern, alternatives", {{"systemauth", "true"}, {"user", "bob|eve"}}, "127.0.0.1", "", "eve", "p", true},
      {"pattern, no name yet", {{"systemauth", "true"}, {"user", "bob"}}, "127.0.0.1", "", nullptr, nullptr, true},
      {"pattern that does not compile", {{"systemauth", "true"}, {"user", "(bob"}}, "127.0.0.1", "", "bob", "p", false},
      {"groups without a directory", {{"systemauth", "true"}, {"groups", "staff"}}, "127.0.0.1", "", "bob", "p", false},
      // The client address: X-Forwarded-For only from a trusted peer.
      {"header from loopback", {{"addresses", "10.1.2.3"}}, "127.0.0.1", "10.1.2.3", nullptr, nullptr, true},
      {"header ignored from others", {{"addresses", "10.1.2.3"}}, "192.0.2.7", "10.1.2.3", nullptr, nullptr, false},
      {"peer itself when header ignored", {{"addresses", "192.0.2.7"}}, "192.0.2.7", "10.1.2.3", nullptr, nullptr, true},
  };
  // Each case reloads the section with its single rule, named r, and opens a connection from the
  // case's peer.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fields rule = c.rule;
    rule["comment"] = "r";
    Rules rules;
    rules.allow = {rule};
    load(rules);
    Fresh(c.ip);
    // X-Forwarded-For is sent only when the case gives a value.
    request(PROXY_GET, *c.xff ? std::string("X-Forwarded-For: ") + c.xff + "\r\n" : "");
    EXPECT_EQ(governing(c.user, c.password), c.governs ? "r" : "");
  }
}

TEST_F(AccessTest, TwoPassesOverBothLists) {
  const Fields here = {{"comment", "here"}, {"addresses", "127.0.0.1"}};
  const Fields there = {{"comment", "there"}, {"addresses", "10.0.0.1"}};
  const Fields deny_here = {{"comment", "deny"}, {"addresses", "127.0.0.1"}};
  struct Case {
    const char *what;
    Rules rules;
    const char *governing;
  };
  // With defaultdeny, the allow list is searched, and a deny match still refuses. Without it, the
  // deny list is searched first. No deny match falls to the built-in rule without reading the
  // allow list. A deny match is overturned only by an allow rule that matches: "here" does,
  // "there" does not.
  const Case cases[] = {
      {"defaultdeny, no rules", {true, false, {}, {}}, ""},
      {"no defaultdeny, no rules", {false, false, {}, {}}, "default"},
      {"allow hit", {true, false, {there, here}, {}}, "here"},
      {"allow hit, deny wins", {true, false, {here}, {deny_here}}, ""},
      {"no deny hit: the allow list is not consulted", {false, false, {{{"comment", "login"}, {"user", "a"}, {"password", "b"}}}, {}}, "default"},
      {"deny hit turned around", {false, false, {here}, {deny_here}}, "here"},
      {"deny hit stands", {false, false, {there}, {deny_here}}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    request(PROXY_GET);
    EXPECT_EQ(governing(), c.governing);
  }
}

TEST_F(AccessTest, AClientAddressThatIsNotOneAddressRefuses) {
  access_trusted_proxies = IpRangeList("192.0.2.7");
  struct Case {
    const char *ip;
    const char *xff;
    const char *logged;  // "" when the header is not believed
  };
  const Case cases[] = {
      {"127.0.0.1", "10.0.0.1, 10.0.0.2", "xforwardedfor malformatted: 10.0.0.1, 10.0.0.2"},
      {"192.0.2.7", "unknown", "xforwardedfor malformatted: unknown"},
      {"192.0.2.8", "10.0.0.1, 10.0.0.2", ""},
  };
  Rules rules;
  rules.defaultdeny = false;  // even with nothing to deny, the client is not let through
  load(rules);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ip);
    LogCapture log;
    Fresh(c.ip);
    request(PROXY_GET, std::string("X-Forwarded-For: ") + c.xff + "\r\n");
    // Refused when the header was believed but does not hold exactly one address; otherwise the
    // built-in rule governs.
    EXPECT_EQ(governing(), *c.logged ? "" : "default");
    if (*c.logged) {
      EXPECT_TRUE(log.has(c.logged));
    }
  }
}

// ---- what a request is answered ---------------------------------------------------------------

TEST_F(AccessTest, LocalAccountsAndChallenges) {
  // alice needs her password. bob's rule has no password, so any password for bob is accepted, yet
  // a request with no credentials is still challenged.
  Rules rules;
  rules.allow = {{{"comment", "alice"}, {"user", "alice"}, {"password", "secret"}, {"profiles", "staff"}},
                 {{"comment", "bob"}, {"user", "bob"}}};
  load(rules);
  struct Case {
    const char *what;
    std::string head, extra;
    int answered;         // 0: admitted, else the status of the prepared answer
    const char *username;
  };
  // Worked examples: the scheme's case does not matter, but the word must be exactly Basic
  // followed by a blank. A proxy request or CONNECT is answered 407 and an origin-form request
  // 401; there, Authorization counts only when Host names proxyhost.
  const Case cases[] = {
      {"right pair", PROXY_GET, "Proxy-Authorization: " + basic("alice:secret") + "\r\n", 0, "alice@127.0.0.1"},
      {"scheme in any case", PROXY_GET, "Proxy-Authorization: bAsIc " + base64_encode("alice:secret") + "\r\n", 0, "alice@127.0.0.1"},
      {"wrong password", PROXY_GET, "Proxy-Authorization: " + basic("alice:nope") + "\r\n", 407, "anonymous@127.0.0.1"},
      {"no credentials", PROXY_GET, "", 407, "anonymous@127.0.0.1"},
      {"named user, empty password, none sent", PROXY_GET, "", 407, "anonymous@127.0.0.1"},
      {"named user, empty password, any sent", PROXY_GET, "Proxy-Authorization: " + basic("bob:x") + "\r\n", 0, "bob@127.0.0.1"},
      {"password holding a colon", PROXY_GET, "Proxy-Authorization: " + basic("alice:sec:ret") + "\r\n", 407, "anonymous@127.0.0.1"},
      {"origin form: 401", ORIGIN_GET, "", 401, "anonymous@127.0.0.1"},
      {"origin form, Authorization to the proxy", ORIGIN_GET, "Authorization: " + basic("alice:secret") + "\r\n", 0, "alice@127.0.0.1"},
      {"origin form, Authorization to another host", "GET /page HTTP/1.1\r\nHost: example.com\r\n",
       "Authorization: " + basic("alice:secret") + "\r\n", 401, "anonymous@127.0.0.1"},
      {"CONNECT: 407", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n", "", 407, "anonymous@127.0.0.1"},
      // Lines that yield no evaluation are challenged: the decision never rests on them.
      {"no blank", PROXY_GET, "Proxy-Authorization: Basic\r\n", 407, "anonymous@127.0.0.1"},
      {"unknown scheme", PROXY_GET, "Proxy-Authorization: Digest " + base64_encode("alice:secret") + "\r\n", 407, "anonymous@127.0.0.1"},
      {"scheme prefix only", PROXY_GET, "Proxy-Authorization: Basically " + base64_encode("alice:secret") + "\r\n", 407, "anonymous@127.0.0.1"},
      {"not base64", PROXY_GET, "Proxy-Authorization: Basic !!!!\r\n", 407, "anonymous@127.0.0.1"},
      {"three bytes", PROXY_GET, "Proxy-Authorization: " + basic("a:b") + "\r\n", 407, "anonymous@127.0.0.1"},
      {"no colon", PROXY_GET, "Proxy-Authorization: " + basic("alicesecret") + "\r\n", 407, "anonymous@127.0.0.1"},
      {"NTLM while off", PROXY_GET, "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n", 407, "anonymous@127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    // An earlier request of the connection was admitted: that must not decide this one.
    conn->auth_flags = 0;
    request(c.head, c.extra);
    Filebuf body;
    // 1 means an answer was prepared and 0 means admission. A request that is not admitted still
    // carries anonymous@ and its address.
    EXPECT_EQ(authenticate(&body), c.answered ? 1 : 0);
    EXPECT_EQ(conn->username, c.username);
    if (!c.answered) {
      EXPECT_EQ(conn->auth_flags & AUTH_REQUIRED, 0);
      EXPECT_EQ(conn->rheader, nullptr);
      EXPECT_EQ(conn->keepalive_client, 1);
      continue;
    }
    EXPECT_NE(conn->auth_flags & AUTH_REQUIRED, 0);
    ASSERT_NE(conn->rheader, nullptr);
    // The prepared answer and the log record carry the same status.
    EXPECT_EQ(conn->rheader->code, c.answered);
    EXPECT_EQ(conn->log_entry.status, c.answered) << "the record says what was sent";
    EXPECT_EQ(conn->keepalive_client, 0) << "no keep-alive after a challenge";
    EXPECT_EQ(conn->access_flags, 0);
    std::vector<std::string> lines;
    for (const HTTP_HEADER &l : conn->rheader->headers) lines.push_back(l.name + ": " + l.value);
    const std::string name = c.answered == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
    // Only the Basic offer is made, because ntlm is off: under WWW-Authenticate for 401 and under
    // Proxy-Authenticate for 407.
    EXPECT_EQ(lines, std::vector<std::string>{name + ": Basic realm=\"proxy.lan\""});
  }
}

// The admitting rule's settings are copied onto the connection. Permissions and bypass names
// become flags, the profiles a,b,a become a,b in first-seen order and replace the stale one, and
// the interface credentials carry over. No credentials were sent, so the identity stays anonymous.
TEST_F(AccessTest, AdmittedRequestsCarryTheRule) {
  Rules rules;
  rules.allow = {{{"comment", "r"}, {"access", "proxy,connect"}, {"bypass", "urlfilter,cookiefilter"},
                  {"interfaceuser", "admin"}, {"interfacepassword", "pw"}, {"profiles", "a,b,a"}}};
  load(rules);
  request(PROXY_GET);
  conn->profiles = {"stale"};
  Filebuf body;
  EXPECT_EQ(authenticate(&body), 0);
  EXPECT_EQ(conn->access_flags, ACCESS_PROXY | ACCESS_CONNECT);
  EXPECT_EQ(conn->bypass, BYPASS_URLFILTER | BYPASS_COOKIE);
  EXPECT_EQ(conn->profiles, (StringList{"a", "b"}));
  EXPECT_EQ(conn->interface_username, "admin");
  EXPECT_EQ(conn->interface_password, "pw");
  EXPECT_EQ(conn->username, "anonymous@127.0.0.1");
  EXPECT_NE(conn->user_stats, nullptr);
}

TEST_F(AccessTest, RefusedClientsGetTheNoaccessPage) {
  Rules rules;
  rules.allow = {{{"comment", "alice"}, {"user", "alice"}, {"password", "secret"}, {"addresses", "10.0.0.1"}}};
  load(rules);
  for (const std::string &extra : {std::string(), "Proxy-Authorization: " + basic("alice:secret") + "\r\n",
                                  std::string("Proxy-Authorization: Digest x\r\n")}) {
    SCOPED_TRACE(extra);
    LogCapture log;
    Fresh();
    request(PROXY_GET, extra);
    Filebuf body;
    EXPECT_EQ(authenticate(&body), 1);
    ASSERT_NE(conn->rheader, nullptr);
    EXPECT_EQ(conn->rheader->code, 403);
    // The last line of the prepared head holds noaccess, and the body carries the page text.
    EXPECT_EQ(conn->rheader->headers.back().value, "noaccess");
    EXPECT_NE(body.view().find("Access denied"), std::string_view::npos);
    EXPECT_EQ(conn->log_entry.status, 403);
    EXPECT_EQ(conn->log_entry.filter, "access-section");
    EXPECT_EQ(conn->log_entry.reason, "access policy restrictions");
    EXPECT_TRUE(log.has("[IP:127.0.0.1] access policy has refused connection on port 8080"));
    EXPECT_TRUE(log.has("[IP:127.0.0.1] Access Denied by Access Restrictions"));
  }
}

TEST_F(AccessTest, SingleSignOnOffersComeFirst) {
  Rules rules;
  // With ntlm on, a bare request and one carrying an NTLM token both get 407, with the sign-on
  // offers placed ahead of Basic.
  rules.ntlm = true;
  rules.allow = {{{"comment", "login"}, {"systemauth", "true"}}};
  load(rules);
  for (const std::string &extra : {std::string(), std::string("Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n")}) {
    SCOPED_TRACE(extra);
    Fresh();
    request(PROXY_GET, extra);
    Filebuf body;
    EXPECT_EQ(authenticate(&body), 1);
    ASSERT_NE(conn->rheader, nullptr);
    EXPECT_EQ(conn->rheader->code, 407);
    std::vector<std::string> values;
    for (const HTTP_HEADER &l : conn->rheader->headers) values.push_back(l.value);
    EXPECT_EQ(values, (std::vector<std::string>{"Negotiate", "NTLM", "Basic realm=\"proxy.lan\""}));
  }
}

// ---- verified users through the password cache --------------------------------------------------

TEST_F(AccessTest, VerifiedUsersAndThePasswordCache) {
  Rules rules;
  rules.allow = {{{"comment", "login"}, {"systemauth", "true"}}};
  load(rules);
  // The cache gets one accepted and one rejected verdict for alice, and one accepted verdict for a
  // 510-character name, the longest length accepted.
  update_password_cache("alice", "right", PASSWORD_ACCEPTED);
  update_password_cache("alice", "wrong", PASSWORD_REJECTED);
  const std::string long510(510, 'u'), long511(511, 'u');
  update_password_cache(long510, "right", PASSWORD_ACCEPTED);
  struct Case {
    std::string user, password;
    bool admitted;
    const char *logged;
  };
  // Names or passwords of 510 characters pass; 511 characters in either one are refused with the
  // length message. A cached rejection logs the failure for alice.
  const Case cases[] = {
      {"alice", "right", true, ""},
      {"alice", "wrong", false, "[IP:127.0.0.1] password cache: authentication failed for alice"},
      {long510, "right", true, ""},
      {long511, "right", false, "authentication failed either username or password is more than 510 characters"},
      {"alice", std::string(511, 'p'), false, "more than 510 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user.substr(0, 20));
    LogCapture log;
    Fresh();
    request(PROXY_GET);
    // check_and_setup is called directly with the pair, so no credential line is parsed.
    const AuthOutcome o = section->check_and_setup(conn.get(), c.user.c_str(), c.password.c_str());
    EXPECT_EQ(o == AuthOutcome::VERIFIED, c.admitted);
    EXPECT_EQ((conn->auth_flags & AUTH_REQUIRED) == 0, c.admitted);
    // The identity is cut to its longest length.
    EXPECT_EQ(conn->username, ((c.admitted ? c.user : std::string("anonymous")) + "@127.0.0.1")
                                  .substr(0, ACCESS_USERNAME_MAX));
    if (*c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
    // In every case, including the 511-character one, no log line may contain the password.
    for (const std::string &line : log.lines())
      EXPECT_EQ(line.find(c.password), std::string::npos) << "a password in the log: " << line;
  }
}

TEST_F(AccessTest, ThePasswordCommandFlushesOnlyTheVerifiedUsersOwnEntries) {
  Rules rules;
  rules.allow = {{{"comment", "login"}, {"systemauth", "true"}}};
  load(rules);
  struct Case {
    const char *what;
    const char *command_user;
    const char *permissions;
    int status;       // of the prepared page
    int passcount;    // -2: no page of that kind
    int left;         // alice's entries afterwards
  };
  const Case cases[] = {
      {"own user", "alice", nullptr, 200, 3, 0},
      {"another user", "bob", nullptr, 403, -2, 3},
      {"without URL commands", "alice", "proxy,connect", 403, -2, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.permissions) {
      Rules r = rules;
      r.allow[0]["access"] = c.permissions;
      load(r);
    } else {
      load(rules);
    }
    // A new cache per case, so each case starts with alice's three entries and bob's one.
    password_cache = std::make_unique<PasswordCache>(8111, 600);
    update_password_cache("alice", "right", PASSWORD_ACCEPTED);
    update_password_cache("alice", "old1", PASSWORD_REJECTED);
    update_password_cache("alice", "old2", PASSWORD_REJECTED);
    update_password_cache("bob", "x", PASSWORD_ACCEPTED);
    Fresh();
    request(PROXY_GET, "Proxy-Authorization: " + basic("alice:right") + "\r\n");
    // A password URL command naming c.command_user. Only alice's own name, with urlcommands
    // granted, flushes her entries.
    conn->url_commands.push_back({"password", c.command_user, true});
    LogCapture log;
    Filebuf body;
    EXPECT_EQ(authenticate(&body), 1);
    ASSERT_NE(conn->rheader, nullptr);
    EXPECT_EQ(conn->rheader->code, c.status);
    EXPECT_EQ(conn->log_entry.status, c.status);
    // A passcount of -2 marks the refusals, which have no flush page, no PASSCOUNT and no flush
    // log line.
    if (c.passcount >= 0) {
      EXPECT_EQ(conn->variables["PASSCOUNT"], std::to_string(c.passcount));
      EXPECT_TRUE(log.has("[IP:127.0.0.1] " + std::to_string(c.passcount) +
                          " records for user: alice flushed from cache"));
      EXPECT_NE(body.view().find(std::to_string(c.passcount) + " records for user alice"),
                std::string_view::npos);
    }
    // user_remove returns how many of alice's entries remained. Worked: after a flush, the cache
    // holds bob's 1 and alice has 0, so 1 - 0 = 1. After a refusal it holds 4 and alice has 3, so
    // 4 - 3 = 1. Either way the difference is bob's entry.
    const int before = static_cast<int>(password_cache->size());
    EXPECT_EQ(password_cache->user_remove("alice"), c.left);
    EXPECT_EQ(before - c.left, 1) << "bob's entry is never touched";
  }
}

// The identity a kept-alive connection's requests carry follows each request: the stored name
// of the one before, even one of the same length, never stands in for it.
TEST_F(AccessTest, EachRequestOfAConnectionCarriesItsOwnIdentity) {
  // Only this peer is trusted, so each step's address comes from X-Forwarded-For.
  access_trusted_proxies = IpRangeList("192.0.2.7");
  Rules rules;
  rules.allow = {{{"comment", "bob"}, {"user", "bob"}, {"password", "pw"}},
                 {{"comment", "others"}, {"addresses", "10.0.0.0-10.255.255.255"}}};
  load(rules);
  struct Step {
    const char *what;
    const char *xff;          // X-Forwarded-For sent by the trusted downstream proxy, or none
    const char *credentials;  // user:password, or none
    const char *username;
  };
  const Step steps[] = {
      {"anonymous", "10.0.0.12", nullptr, "anonymous@10.0.0.12"},
      {"same length, other address", "10.0.0.21", nullptr, "anonymous@10.0.0.21"},
      {"verified user", "10.0.0.21", "bob:pw", "bob@10.0.0.21"},
      {"anonymous again", "10.0.0.21", nullptr, "anonymous@10.0.0.21"},
      {"wrong password", "10.0.0.21", "bob:no", "anonymous@10.0.0.21"},
      {"longer address", "10.100.100.100", nullptr, "anonymous@10.100.100.100"},
      {"shorter address", "10.0.0.1", nullptr, "anonymous@10.0.0.1"},
  };
  // One connection serves all steps, as with keep-alive.
  Fresh("192.0.2.7");
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    std::string extra = std::string("X-Forwarded-For: ") + s.xff + "\r\n";
    if (s.credentials) extra += "Proxy-Authorization: " + basic(s.credentials) + "\r\n";
    request(PROXY_GET, extra);
    // Cleared so that USERNAME can only come from this request.
    conn->variables.clear();
    conn->variables_pending.clear();
    Filebuf body;
    process_auth(conn.get(), &body);
    EXPECT_EQ(conn->username, s.username);
    EXPECT_EQ(conn->log_entry.username, s.username);
    // Fills the page variables, which must show the same identity as the connection and the log
    // record.
    header_variables_complete(conn.get());
    EXPECT_EQ(conn->variables["USERNAME"], s.username) << "what a page shows";
  }
}

// The client address is read on every request; it must read exactly as inet_pton does.
TEST(AccessClientAddress, ReadsAsInetPton) {
  struct Case {
    std::string text;
    std::optional<uint32_t> value;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xffffffffu},
      {"10.100.1.254", 0x0a6401feu},
      {std::string("10.0.0.1\0junk", 13), 0x0a000001u},  // read up to a NUL
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"01.2.3.4", std::nullopt},  // no leading zeros
      {"1.2.3.00", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4, 5.6.7.8", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.0x4", std::nullopt},
      {"localhost", std::nullopt},
      {std::string("1.2\0.3.4", 8), std::nullopt},
      {"99999999999.1.1.1", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(access_ipv4_parse(c.text), c.value);
    in_addr a{};
    const bool pton = ::inet_pton(AF_INET, c.text.c_str(), &a) == 1;
    EXPECT_EQ(pton, c.value.has_value()) << "the table agrees with inet_pton";
    // The numeric values are compared only when both parsers accept.
    if (pton && c.value) {
      EXPECT_EQ(ntohl(a.s_addr), *c.value);
    }
  }
}

// ---- error codes and the refused request's body --------------------------------------------------

TEST(AccessErrorCodes, EachCodeSetsItsStatusAndReason) {
  struct Case {
    int code, status;
    const char *reason_var, *reason;
  };
  // Codes 1 to 8 each set their own status and reason. 0 and 99 fall back to 403, with REASON
  // Access Policy Denied and log reason Unspecified.
  const Case cases[] = {
      {1, 403, "Access Policy Denied", "Access Policy Denied"},
      {2, 407, "Proxy Authentication Required", "Proxy Authentication Required"},
      {3, 401, "WWW Authentication Required", "WWW Authentication Required"},
      {4, 401, "unacceptable credential length", "unacceptable credential length"},
      {5, 403, "negative in password cache", "negative in password cache"},
      {6, 403, "Invalid LSA Auth", "Invalid LSA Auth"},
      {7, 403, "Invalid LDAP Auth", "Invalid LDAP Auth"},
      {8, 403, "Invalid SSO Auth", "Invalid SSO Auth"},
      {0, 403, "Access Policy Denied", "Unspecified"},
      {99, 403, "Access Policy Denied", "Unspecified"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    CONNECTION_T conn;
    // The stale FILTER shows that set_access_error_code overwrites it.
    conn.variables["FILTER"] = "stale";
    set_access_error_code(&conn, c.code);
    EXPECT_EQ(conn.variables["FILTER"], "access-restrictions");
    EXPECT_EQ(conn.variables["REASON"], c.reason_var);
    EXPECT_EQ(conn.log_entry.status, c.status);
    EXPECT_EQ(conn.log_entry.reason, c.reason);
    EXPECT_EQ(conn.log_entry.filter, "access-restrictions");
    EXPECT_EQ(conn.log_entry.cachecode(), CACHECODE_TCP_DENIED);
    EXPECT_EQ(conn.log_entry.peercode(), PEERCODE_DIRECT);
    EXPECT_EQ(conn.log_entry.peerhost, "quillmoss");

    // Unsetting removes both variables and resets the record to status 200, with - as filter and
    // reason.
    unset_access_error_code(&conn);
    EXPECT_EQ(conn.variables.count("FILTER"), 0u);
    EXPECT_EQ(conn.variables.count("REASON"), 0u);
    EXPECT_EQ(conn.log_entry.status, 200);
    EXPECT_EQ(conn.log_entry.filter, "-");
    EXPECT_EQ(conn.log_entry.reason, "-");
  }
}

TEST_F(AccessTest, ARefusedRequestsBodyIsReadSoTheConnectionStaysInStep) {
  // With no rule, everyone is refused. process_auth returns 0 after writing the 403 itself, and
  // must handle any body so the next request is read from the right place.
  load(Rules{});  // everyone refused
  struct Case {
    const char *what;
    std::string head;
    std::string sent;  // bytes after the head that the client sends
    int keepalive;
    std::string left;  // what remains to be read as the next request
  };
  const std::string next = "GET http://example.com/next HTTP/1.1\r\n\r\n";
  // A 5-byte body already sent is read and dropped, keep-alive stays on, and the next request is
  // left unread. A body announced with 100-continue has not been sent, and a 10000000-byte body is
  // not read; both end keep-alive.
  const Case cases[] = {
      {"small body", "POST http://example.com/ HTTP/1.1\r\nContent-Length: 5\r\n", "hello" + next, 1, next},
      {"body announced with 100-continue",
       "POST http://example.com/ HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n", "", 0, ""},
      {"body too large to drop", "POST http://example.com/ HTTP/1.1\r\nContent-Length: 10000000\r\n", "", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    int fds[2];
    // fds[0] becomes the connection's client socket, and the test writes and reads as the client
    // on fds[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    // The bytes after the head are sent before process_auth runs, as a client would send them.
    ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    request(c.head);
    Filebuf body;
    EXPECT_EQ(process_auth(conn.get(), &body), 0);
    EXPECT_EQ(conn->keepalive_client, c.keepalive);
    if (c.keepalive) {
      char buf[256];
      const ssize_t n = conn->client->Read(buf, sizeof buf, 1);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.left);
    }
    // The answer left for the client.
    char answer[4096];
    const ssize_t got = ::read(fds[1], answer, sizeof answer);
    // At least 12 bytes are needed to compare the status line's start.
    ASSERT_GT(got, 12);
    EXPECT_EQ(std::string(answer, 12), "HTTP/1.1 403");
    // The connection's socket is released before the client end is closed.
    conn->client.reset();
    ::close(fds[1]);
  }
}

}  // namespace
