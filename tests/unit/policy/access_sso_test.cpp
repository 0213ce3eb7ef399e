// The access rules' NTLM and Negotiate branch: the installed sign-on hook runs the handshake,
// the rules then judge the user it established. The hook here is scripted; the real handshake
// has its own tests in tests/unit/gateway and tests/e2e/test_sso.py.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/password_cache.h"
#include "config/xml.h"
#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/network.h"
#include "policy/access.h"
#include "proxy/main.h"
#include "testutil.h"

namespace {

// A Proxy-Authorization line in the NTLM scheme. The scripted hook never reads its token, so only
// the scheme matters: while single sign-on is on, it sends access_auth to the hook.
const std::string NTLM_LINE = "Proxy-Authorization: NTLM TlRMTVNTUAADAAAA\r\n";

// What the scripted handshake does to the connection.
struct Script {
  // The defaults (407, state 0, no user) are the "challenge still pending" case. The cases pair
  // 200 with state 2 and a user for a completed sign-on, and 407 with -1 for an unreachable
  // service. The hook copies the state and the user onto the connection unchanged.
  int result = 407;
  int auth_state = 0;
  std::string user;
  bool drop_request = false;  // answered the request it read itself
};

// The hook is a free function, so the outcome it plays and the calls it records live in these
// file-level variables. SetUp resets both before every test.
Script script;
std::vector<std::string> hook_addresses;  // the address of each call

// Replaces the handshake: it records the address it was given, writes the scripted state and user
// onto the connection and returns the scripted status. What follows it is access_auth's own code
// under test: matching the user against the rules and building any challenge.
int scripted_handshake(CONNECTION_T *conn, const std::string &address) {
  hook_addresses.push_back(address);
  conn->auth_state = script.auth_state;
  conn->auth_user = script.user;
  if (script.drop_request) {
    // Clearing the request head and filling the log record act out a handshake that answered the
    // request itself. access_auth must then prepare no challenge and must keep this record.
    conn->header.reset();
    conn->log_entry.refused(400, "security-restrictions", "invalid url command");
  }
  return script.result;
}

class AccessSso : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The schema is loaded once for the suite, and every xml_load in load reads its rule document
    // against it. A failure here stops the suite before any rule is read.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }

  void SetUp() override {
    saved_proxyhost = proxyhost;
    // proxyhost supplies the realm, so the Basic offer reads realm="proxy.lan", as ORDINARY
    // expects. The old value is kept and restored in TearDown.
    proxyhost = "proxy.lan";
    // access_auth reaches the rules, the templates and the password cache through these globals.
    // Each test therefore installs fresh ones, and TearDown clears them.
    section = std::make_unique<AccessSection>();
    access_section = section.get();
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    password_cache = std::make_unique<PasswordCache>(8111, 600);
    load(true);
    // The script and the call record are reset after the rules are loaded and before the hook is
    // installed, so no test sees another test's outcome.
    script = Script();
    hook_addresses.clear();
    access_sso_hook = scripted_handshake;
    Fresh();
  }

  void TearDown() override {
    // Uninstalling the hook and clearing the globals stops later suites from reaching objects this
    // fixture owned. The trusted proxy list is reset because tests change it.
    access_sso_hook = nullptr;
    access_section = nullptr;
    template_section = nullptr;
    password_cache.reset();
    access_trusted_proxies = IpRangeList();
    proxyhost = saved_proxyhost;
  }

  // Only alice, and only as a verified user, is admitted.
  void load(bool ntlm) {
    // These fill the fields the rule below does not name: the rule is enabled, has no log
    // profiles, and has the proxy permission alone.
    static const XmlFields defaults = {
        {"enabled", "true"}, {"logprofiles", "false"}, {"access", "proxy"}};
    // defaultdeny is on, so a request that no rule governs is refused. The single allow rule takes
    // only verified users (systemauth) whose name matches ^alice$, so mallory and an empty name
    // are both refused.
    const std::string xml = std::string("<quillmoss><access><defaultdeny>true</defaultdeny><ntlm>") +
                            (ntlm ? "true" : "false") + "</ntlm>" +
                            xml_element("allow", ACCESS_RULE_FIELDS, defaults,
                                        {{"comment", "sso"}, {"systemauth", "true"}, {"user", "^alice$"}}) +
                            "</access></quillmoss>";
    ASSERT_TRUE(xml_load(*section, xml));
  }

  void Fresh(const std::string &ip = "127.0.0.1") {
    // A new connection starts with no sign-on state. keepalive_client is set to 1 so that a
    // challenge clearing it can be seen.
    conn = connection_new();
    conn->ip = ip;
    conn->interface = "127.0.0.1";
    conn->port = 8080;
    conn->keepalive_client = 1;
  }

  // Sends one absolute-form GET with the extra lines and returns access_auth's answer: 0 when
  // admitted, 1 when the request was answered. It uses EXPECT rather than ASSERT because gtest's
  // fatal assertions can only return from void functions.
  int ask(const std::string &extra) {
    conn->header = http_header_parse_request("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + extra +
                                             "\r\n");
    EXPECT_TRUE(conn->header);
    // Without this, an answer prepared for an earlier request would be read as this request's
    // challenge.
    conn->rheader.reset();
    Filebuf body;
    return access_auth(conn.get(), &body);
  }

  // Returns the values of the prepared answer's lines in order, or nothing when no answer was
  // prepared, as after an admission.
  std::vector<std::string> challenge_values() const {
    std::vector<std::string> out;
    if (conn->rheader)
      for (const HTTP_HEADER &l : conn->rheader->headers) out.push_back(l.value);
    return out;
  }

  std::string saved_proxyhost;
  std::unique_ptr<AccessSection> section;
  std::unique_ptr<TemplateSection> templates;
  ConnectionPtr conn;
};

// The offers of a refused sign-on, in order: Negotiate, then NTLM, then Basic with the realm taken
// from proxyhost.
const std::vector<std::string> ORDINARY = {"Negotiate", "NTLM", "Basic realm=\"proxy.lan\""};

TEST_F(AccessSso, TheRulesJudgeTheUserTheHandshakeEstablished) {
  struct Case {
    const char *name;
    Script script;
    bool admitted;
    const char *logged;
  };
  const Case cases[] = {
      {"admitted user", {200, 2, "alice", false}, true, ""},
      {"user no rule admits", {200, 2, "mallory", false}, false,
       "IP:127.0.0.1] NTLM user [mallory] denied by access restrictions"},
      {"service unreachable", {407, -1, "", false}, false, ""},
      {"challenge still pending", {407, 0, "", false}, false, ""},
      // Signed on as nobody must never pass a rule that takes any name.
      {"signed on without a name", {200, 2, "", false}, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, because a completed sign-on stays on the connection and
    // would make the next case skip the hook.
    Fresh();
    script = c.script;
    LogCapture log;
    const int r = ask(NTLM_LINE);
    // Every case reaches the hook exactly once. Clearing the record keeps the count per case.
    EXPECT_EQ(hook_addresses.size(), 1u);
    hook_addresses.clear();
    if (c.admitted) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(conn->rheader, nullptr);
      EXPECT_EQ(conn->auth_flags & AUTH_REQUIRED, 0);
      // The admitted identity is the name joined to the client address.
      EXPECT_EQ(conn->username, "alice@127.0.0.1");
      EXPECT_EQ(conn->log_entry.status, 200);
    } else {
      EXPECT_EQ(r, 1);
      ASSERT_NE(conn->rheader, nullptr);
      EXPECT_EQ(conn->rheader->code, 407);
      EXPECT_EQ(challenge_values(), ORDINARY);
      // A refusal marks authentication as required, grants no permission and ends keep-alive,
      // whatever the hook left on the connection.
      EXPECT_NE(conn->auth_flags & AUTH_REQUIRED, 0);
      EXPECT_EQ(conn->access_flags, 0);
      EXPECT_EQ(conn->keepalive_client, 0);
      // A name the rules did not admit is never lent to the request.
      EXPECT_TRUE(conn->username.empty() || conn->username.rfind("anonymous@", 0) == 0) << conn->username;
      // Every refused case carries the reason that access error code 8 sets, whether the hook
      // failed or the rules turned the user away.
      EXPECT_EQ(conn->log_entry.reason, "Invalid SSO Auth");
    }
    if (*c.logged) {
      EXPECT_TRUE(log.has(c.logged));
    }
  }
}

TEST_F(AccessSso, ASignedOnConnectionSkipsTheHandshake) {
  script = {200, 2, "alice", false};
  ASSERT_EQ(ask(NTLM_LINE), 0);
  // Later requests of the connection, with or without a token, are alice's.
  script = {407, -1, "", false};
  for (const std::string &extra : {NTLM_LINE, std::string()}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(ask(extra), 0);
    EXPECT_EQ(conn->username, "alice@127.0.0.1");
  }
  EXPECT_EQ(hook_addresses.size(), 1u);
  // A new connection starts unauthenticated.
  Fresh();
  // The sign-on belongs to the connection: a fresh connection that sends nothing is challenged
  // again.
  EXPECT_EQ(ask(""), 1);
  EXPECT_EQ(conn->rheader->code, 407);
}

TEST_F(AccessSso, TheHandshakeIsToldTheAddressTheRulesUse) {
  access_trusted_proxies = IpRangeList();
  struct Case {
    const char *ip;
    const char *forwarded;
    const char *address;
  };
  const Case cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
      {"192.0.2.10", "X-Forwarded-For: 198.51.100.7\r\n", "192.0.2.10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.forwarded);
    Fresh(c.ip);
    // Cleared for each case so the comparison sees only this request's single call.
    hook_addresses.clear();
    ask(NTLM_LINE + c.forwarded);
    EXPECT_EQ(hook_addresses, std::vector<std::string>{c.address});
  }
}

TEST_F(AccessSso, NoHandshakeWhileSingleSignOnIsOff) {
  // The rules are reloaded with ntlm off. An NTLM token must then neither reach the hook nor be
  // offered, and the challenge holds Basic alone.
  load(false);
  script = {200, 2, "alice", false};
  EXPECT_EQ(ask(NTLM_LINE), 1);
  EXPECT_TRUE(hook_addresses.empty());
  EXPECT_EQ(challenge_values(), std::vector<std::string>{"Basic realm=\"proxy.lan\""});
}

TEST_F(AccessSso, ARequestTheHandshakeAnsweredItselfGetsNoChallenge) {
  // Here the handshake answers the request itself. access_auth returns 1 but prepares no
  // challenge, the request head stays cleared, and the 400 record written by the hook is kept
  // rather than replaced by a refusal.
  script = {200, 2, "alice", true};
  EXPECT_EQ(ask(NTLM_LINE), 1);
  EXPECT_EQ(conn->header, nullptr);
  EXPECT_EQ(conn->rheader, nullptr);
  EXPECT_NE(conn->auth_flags & AUTH_REQUIRED, 0);
  // The record the handshake prepared is the one written.
  EXPECT_EQ(conn->log_entry.status, 400);
  EXPECT_EQ(conn->log_entry.reason, "invalid url command");
  EXPECT_EQ(conn->log_entry.filter, "security-restrictions");
  // Once the request has been answered, process_auth returns 0 even with no body buffer.
  EXPECT_EQ(process_auth(conn.get(), nullptr), 0);
}

}  // namespace
