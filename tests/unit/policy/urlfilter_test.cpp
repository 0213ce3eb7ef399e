// URL and MIME filters: which rule decides (patterns, profiles, list order, the two passes,
// host addresses failing closed), what a refusal sends and records, and the same decisions
// over a list of ten thousand rules. Rules are loaded from documents against the real schema.
#include "policy/urlfilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/regexp.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"
#include "policy/mime.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

using Fields = std::map<std::string, std::string>;

std::string rule_xml(const char *list, std::span<const FieldSpec> spec, const Fields &given) {
  // Each rule element gets enabled true unless the given fields set it; spec lists the fields the
  // element may carry.
  return xml_element(list, spec, {{"enabled", "true"}}, given);
}

// Settings of one filter section. The constructor lets a case give defaultdeny, allow and deny
// inline, while enabled and the section template keep their defaults.
struct Rules {
  Rules(bool dd = false, std::vector<Fields> a = {}, std::vector<Fields> d = {})
      : defaultdeny(dd), allow(std::move(a)), deny(std::move(d)) {}
  bool defaultdeny;
  std::vector<Fields> allow, deny;
  bool enabled = true;
  std::string templ;
};

// section names the element that wraps the rules, so one builder serves both url-filtering and
// mime-filtering.
std::string document_xml(const char *section, std::span<const FieldSpec> spec, const Rules &r) {
  std::string xml = std::string("<quillmoss><") + section + "><enabled>" +
                    (r.enabled ? "true" : "false") + "</enabled><defaultdeny>" +
                    (r.defaultdeny ? "true" : "false") + "</defaultdeny><template>" + r.templ +
                    "</template>";
  for (const Fields &f : r.allow) xml += rule_xml("allow", spec, f);
  for (const Fields &f : r.deny) xml += rule_xml("deny", spec, f);
  return xml + "</" + section + "></quillmoss>";
}

void load(Section &section, const char *name, std::span<const FieldSpec> spec, const Rules &rules) {
  // A document the schema refuses fails the assertion. load_url and load_mime both pass through
  // here, each with its own section member.
  ASSERT_TRUE(xml_load(section, document_xml(name, spec, rules)));
}

class FilterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // Documents in every test are checked against the schema loaded here once for the suite.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    conn = connection_new();
    conn->ip = "127.0.0.1";
    // Every test starts from a parsed request, so target and check always find a header.
    request("http://www.example.com/index.html");
  }
  // Only the global pointer is cleared; the templates member lives until the fixture itself is
  // destroyed.
  void TearDown() override { template_section = nullptr; }

  void request(const std::string &url) {
    conn->header = http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->header) << url;
  }
  void load_url(const Rules &r) { load(urls, "url-filtering", FILTER_RULE_FIELDS, r); }
  void load_mime(const Rules &r) { load(mimes, "mime-filtering", MIME_RULE_FIELDS, r); }

  // The deciding rule's comment, "default" for the built-in rule, "" when the request passes.
  std::string url_decision(const FilterTarget *given = nullptr) {
    // A caller may pass a prepared target to set its resolution fields; otherwise the section
    // derives the target from the connection.
    const FilterTarget t = given ? *given : urls.target(*conn);
    SectionReadLock guard(urls);
    const Filter *r = urls.check(*conn, t);
    // A rule without item is the built-in default; "" means check found no refusing rule.
    return !r ? "" : r->item ? r->comment : "default";
  }
  std::string mime_decision(const char *type) {
    // Each call builds a fresh 200 response header. A null type becomes an empty content type, the
    // case of a response that sends none.
    conn->rheader = header_new();
    conn->rheader->type = HEADER_RESPONSE;
    conn->rheader->code = 200;
    conn->rheader->content_type = type ? type : "";
    SectionReadLock guard(mimes);
    const Mime *r = mimes.check(*conn);
    return !r ? "" : r->item ? r->comment : "default";
  }

  std::unique_ptr<TemplateSection> templates;
  // Both sections are fixture members, so every load_url or load_mime call reloads the same
  // object.
  FilterSection urls;
  MimeSection mimes;
  ConnectionPtr conn;
};

TEST_F(FilterTest, UrlRulesDecideInTwoPasses) {
  const Fields ads = {{"comment", "ads"}, {"host", "(^|\\.)ads\\.example\\.com$"}};
  const Fields gifs = {{"comment", "gifs"}, {"file", "\\.gif$"}};
  const Fields both = {{"comment", "both"}, {"host", "example"}, {"file", "^/ok/"}};
  const Fields off = {{"comment", "off"}, {"enabled", "false"}};
  struct Case {
    const char *what;
    Rules rules;
    const char *url;
    const char *decision;
  };
  // Patterns ignore case and see the host without its trailing dot and the file with percent
  // escapes decoded. When both host and file are given, both must match. Without defaultdeny, a
  // deny match is undone by an allow match; with defaultdeny, an allow match must come first and a
  // deny match still refuses.
  const Case cases[] = {
      {"no rules", {false, {}, {}}, "http://ads.example.com/", ""},
      {"no rules, defaultdeny", {true, {}, {}}, "http://ads.example.com/", "default"},
      {"host pattern", {false, {}, {ads}}, "http://x.ads.example.com/", "ads"},
      {"host pattern anchored", {false, {}, {ads}}, "http://badads.example.com/", ""},
      {"case ignored", {false, {}, {ads}}, "http://ADS.EXAMPLE.COM/", "ads"},
      {"trailing dot", {false, {}, {ads}}, "http://ads.example.com./", "ads"},
      {"file pattern", {false, {}, {gifs}}, "http://a.b/x/y.GIF", "gifs"},
      {"file pattern, encoded letters", {false, {}, {{{"comment", "ads path"}, {"file", "^/ads/"}}}}, "http://a.b/%61ds/x", "ads path"},
      {"both patterns must hold", {false, {}, {both}}, "http://example.org/no/", ""},
      {"both patterns hold", {false, {}, {both}}, "http://example.org/ok/1", "both"},
      {"first deny rule in order", {false, {}, {gifs, ads}}, "http://ads.example.com/a.gif", "gifs"},
      {"disabled rule skipped", {false, {}, {off, gifs}}, "http://a.b/a.gif", "gifs"},
      {"deny turned around", {false, {both}, {ads}}, "http://ads.example.com/ok/", ""},
      {"deny stands", {false, {both}, {ads}}, "http://ads.example.com/no/", "ads"},
      {"allow needed", {true, {both}, {}}, "http://example.com/no/", "default"},
      {"allow admits", {true, {both}, {}}, "http://example.com/ok/", ""},
      {"deny wins over allow", {true, {both}, {gifs}}, "http://example.com/ok/a.gif", "gifs"},
      {"profiles of the rule", {false, {}, {{{"comment", "staff"}, {"profiles", "staff"}}}}, "http://a.b/", ""},
      {"negated profile", {false, {}, {{{"comment", "not staff"}, {"profiles", "!staff"}}}}, "http://a.b/", "not staff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load_url(c.rules);
    request(c.url);
    // Profiles are set after the request. "guest" fails the staff rule and passes the "!staff"
    // one.
    conn->profiles = {"guest"};
    EXPECT_EQ(url_decision(), c.decision);
  }
}

TEST_F(FilterTest, HostAddressesFailClosed) {
  struct Case {
    const char *what;
    bool deny;               // the rule's list (defaultdeny is the opposite)
    bool resolved;
    std::vector<NetAddress> addresses;
    bool offline;
    // Whether the rule's address condition counts as met for this case.
    bool rule_holds;
  };
  auto v6 = [](const char *text) {
    // The address is zeroed first, so a failed parse, which the EXPECT reports, still yields a
    // defined value.
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return NetAddress::of(a);
  };
  // 127.0.0.5 and 2001:db8::/32 are in the rule's range.
  const NetAddress in = NetAddress::of(in_addr{htonl(0x7f000005)}),
                   out = NetAddress::of(in_addr{htonl(0x7f000001)}), in6 = v6("2001:db8::7"),
                   out6 = v6("2001:db9::7"), mapped_in = v6("::ffff:127.0.0.5");
  // A deny rule holds when any address is in range or the host is unresolved. An allow rule holds
  // only when resolution succeeded and every address is in range, except in offline mode. An
  // IPv4-mapped IPv6 address counts as its IPv4 address.
  const Case cases[] = {
      {"deny, in range", true, true, {in}, false, true},
      {"deny, out of range", true, true, {out}, false, false},
      {"deny, one of two in range", true, true, {out, in}, false, true},
      {"deny, unresolved", true, false, {}, false, true},
      {"allow, in range", false, true, {in}, false, true},
      {"allow, one of two out of range", false, true, {in, out}, false, false},
      {"allow, unresolved", false, false, {}, false, false},
      {"offline mode", false, false, {}, true, true},
      {"deny, IPv6 in the prefix", true, true, {out, in6}, false, true},
      {"deny, IPv6 out of the prefix", true, true, {out6}, false, false},
      {"deny, mapped address of one in range", true, true, {mapped_in}, false, true},
      {"allow, both families in range", false, true, {in, in6}, false, true},
      {"allow, IPv6 out of range", false, true, {in, out6}, false, false},
  };
  const Fields rule = {{"comment", "r"}, {"hostaddresses", "127.0.0.5,2001:db8::/32"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rules r;
    r.defaultdeny = !c.deny;
    (c.deny ? r.deny : r.allow).push_back(rule);
    load_url(r);
    FilterTarget t = urls.target(*conn);
    t.resolved = c.resolved;
    t.addresses = c.addresses;
    t.offline = c.offline;
    // A deny rule that holds refuses with "r". An allow rule that holds admits, and one that fails
    // leaves the default refusal.
    const std::string expected = c.deny ? (c.rule_holds ? "r" : "") : (c.rule_holds ? "" : "default");
    EXPECT_EQ(url_decision(&t), expected);
  }
}

TEST_F(FilterTest, SwitchesAndBypass) {
  Rules r;
  r.defaultdeny = true;
  load_url(r);
  EXPECT_EQ(url_decision(), "default");
  // The bypass bit silences even a defaultdeny refusal; disabling the section does the same once
  // the bit is cleared.
  conn->bypass = BYPASS_URLFILTER;
  EXPECT_EQ(url_decision(), "");
  conn->bypass = 0;
  r.enabled = false;
  load_url(r);
  EXPECT_EQ(url_decision(), "");
}

TEST_F(FilterTest, TenThousandRulesDecideAsTheListSays) {
  Rules r;
  for (int i = 0; i < 5000; ++i) {
    char n[8];
    // %05d pads to five digits, so the names run from 00000 to 04999, and the eight bytes of n
    // hold those plus the terminator.
    std::snprintf(n, sizeof n, "%05d", i);
    r.deny.push_back({{"comment", std::string("h") + n},
                      {"host", std::string("(^|\\.)blocked") + n + "\\.example$"}});
    // Each i adds a host rule and then a file rule, 10000 rules in alternating order ahead of the
    // two late ones.
    r.deny.push_back({{"comment", std::string("f") + n},
                      {"file", std::string("^/ads") + n + "/.*\\.(gif|js)$"}});
  }
  // Late rules that also match what earlier ones do: the earlier one must win.
  r.deny.push_back({{"comment", "late"}, {"host", "blocked"}});
  r.deny.push_back({{"comment", "staff only"}, {"file", "^/staff/"}, {"profiles", "staff"}});
  load_url(r);
  struct Case {
    const char *url;
    const char *decision;
  };
  // blockedother.example matches no numbered pattern and falls through to "late". b.png fails the
  // gif|js ending. The staff path passes while the connection has no staff profile.
  const Case cases[] = {
      {"http://www.example.com/index.html", ""},
      {"http://blocked04999.example/", "h04999"},
      {"http://x.blocked00000.EXAMPLE./", "h00000"},
      {"http://ok.example/ads02500/a/b.js", "f02500"},
      {"http://ok.example/ads02500/a/b.png", ""},
      {"http://ok.example/%61ds00007/x.gif", "f00007"},
      {"http://blockedother.example/", "late"},
      {"http://ok.example/staff/x", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    request(c.url);
    EXPECT_EQ(url_decision(), c.decision);
  }
  conn->profiles = {"staff"};
  request("http://ok.example/staff/x");
  // With the staff profile, the last of the 10002 rules finally decides.
  EXPECT_EQ(url_decision(), "staff only");
}

TEST_F(FilterTest, ARefusalSendsItsTemplateWith403AndFillsTheRecord) {
  struct Case {
    const char *what;
    const char *rule_template, *section_template;
    const char *request;
    const char *page;
  };
  const Case cases[] = {
      {"rule template", "nofile", "badrequest", "GET http://ads.example/ HTTP/1.1\r\n\r\n", "nofile"},
      {"section template", "", "badrequest", "GET http://ads.example/ HTTP/1.1\r\n\r\n", "badrequest"},
      {"blocked", "", "", "GET http://ads.example/ HTTP/1.1\r\n\r\n", "blocked"},
      {"CONNECT", "", "", "CONNECT ads.example:443 HTTP/1.1\r\n\r\n", "blocked"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rules r;
    r.templ = c.section_template;
    r.deny = {{{"comment", "ads"}, {"host", "ads"}, {"template", c.rule_template}}};
    load_url(r);
    conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = http_header_parse_request(c.request);
    ASSERT_TRUE(conn->header);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    LogCapture log;
    // check_and_block reports a refusal as 1.
    EXPECT_EQ(urls.check_and_block(conn.get()), 1);
    conn->client.reset();
    // One read of up to 65536 bytes is taken as the page; only the status line and the X-Template
    // header are checked.
    std::string wire(65536, '\0');
    const ssize_t n = ::read(fds[1], wire.data(), wire.size());
    ::close(fds[1]);
    ASSERT_GT(n, 0);
    wire.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(wire.substr(0, 12), "HTTP/1.1 403");
    EXPECT_NE(wire.find(std::string("X-Template: ") + c.page + "\r\n"), std::string::npos);
    EXPECT_EQ(conn->variables["FILTER"], "URL Filter");
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.filter, "url-filter");
    // Unlike the URL blacklist, a URL filter refusal records no reason, and the peer host is
    // recorded as quillmoss.
    EXPECT_EQ(e.reason, "-");
    EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
    EXPECT_EQ(e.peerhost, "quillmoss");
  }
}

TEST_F(FilterTest, MimeRulesReadTheResponsesContentType) {
  const Fields video = {{"comment", "video"}, {"mimetype", "^video/"}};
  const Fields host = {{"comment", "host"}, {"host", "^media\\."}};
  struct Case {
    const char *what;
    Rules rules;
    const char *url;
    const char *type;  // null: the response has none
    const char *decision;
  };
  const Case cases[] = {
      {"type matches", {false, {}, {video}}, "http://a.b/", "video/mp4", "video"},
      {"case ignored", {false, {}, {video}}, "http://a.b/", "VIDEO/MP4", "video"},
      {"other type", {false, {}, {video}}, "http://a.b/", "text/html", ""},
      {"no content type", {false, {}, {video}}, "http://a.b/", nullptr, ""},
      {"no content type, defaultdeny", {true, {}, {}}, "http://a.b/", nullptr, "default"},
      {"host rule without type pattern", {false, {}, {host}}, "http://MEDIA.b/", nullptr, "host"},
      {"allow turns deny around", {false, {host}, {video}}, "http://media.b/", "video/ogg", ""},
      {"disabled filter", {false, {}, {video}}, "http://a.b/", "video/mp4", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rules r = c.rules;
    // Only the case named "disabled filter" loads a disabled section, so its video rule, which
    // would otherwise refuse, has no effect.
    r.enabled = std::string(c.what) != "disabled filter";
    load_mime(r);
    request(c.url);
    EXPECT_EQ(mime_decision(c.type), c.decision);
  }
  Rules all;
  // A defaultdeny section with no rules refuses every response until the MIME bypass bit admits
  // it.
  all.defaultdeny = true;
  load_mime(all);
  conn->bypass = BYPASS_MIME;
  EXPECT_EQ(mime_decision("video/mp4"), "");
}

}  // namespace

namespace {

// A search that gives up (the match limit) must never let through what a deny rule refuses,
// nor admit through an allow rule.
TEST_F(FilterTest, ASearchThatGivesUpFailsClosed) {
  // 48 letters followed by "!" can never match ^/(a|aa)+$, and the alternation leaves the engine
  // very many splits to try before it can fail.
  const std::string hostile = "http://a.b/" + std::string(48, 'a') + "!";
  const Fields runaway = {{"comment", "runaway"}, {"file", "^/(a|aa)+$"}};
  // The precondition is checked directly with the caseless option, so a faster engine cannot make
  // this test pass vacuously.
  ASSERT_EQ(reg_exec(*reg_compile("^/(a|aa)+$", REG_OPT_CASELESS), "/" + std::string(48, 'a') + "!"),
            RegResult::Error)
      << "the pattern must exhaust the match limit for this test to mean anything";
  request(hostile);
  load_url(Rules(false, {}, {runaway}));
  // As a deny rule, a search that gives up counts as a match, so "runaway" refuses. As an allow
  // rule under defaultdeny it counts as no match, so the default refuses.
  EXPECT_EQ(url_decision(), "runaway");
  load_url(Rules(true, {runaway}, {}));
  EXPECT_EQ(url_decision(), "default");
}

}  // namespace
