// Cookie filter: the parser and its normal form, which rule decides (direction, patterns,
// expiry ranges, the two passes), the header writer's verdicts and the cookies page. Rules
// are loaded from documents against the real schema.
#include "policy/cookies.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

using Fields = std::map<std::string, std::string>;

// One rule element carrying every field: the given values, else enabled, both directions,
// one span, empty patterns and lists, and every expiry range switched off.
std::string rule_xml(const char *list, const Fields &given) {
  static const XmlFields defaults = {{"enabled", "true"}, {"direction", "both"}, {"timeall", "false"}};
  return xml_element(list, COOKIE_RULE_FIELDS, defaults, given,
                     {"years", "months", "days", "weekdays", "hours", "minutes"});
}

struct Rules {
  Rules(bool dd = false, std::vector<Fields> a = {}, std::vector<Fields> d = {})
      : defaultdeny(dd), allow(std::move(a)), deny(std::move(d)) {}
  // Set after construction rather than through the constructor, so the positional forms {true} and
  // {false, {}, {rule}} stay short; a test that needs the section switched off changes this field
  // before calling load.
  bool defaultdeny;
  std::vector<Fields> allow, deny;
  bool enabled = true;
};

// Allow rules are written ahead of deny rules, each list in the order given, and the two switches
// come before both lists. The Rules fields map to the document one for one.
std::string document_xml(const Rules &r) {
  std::string xml = std::string("<quillmoss><cookies-filtering><enabled>") +
                    (r.enabled ? "true" : "false") + "</enabled><defaultdeny>" +
                    (r.defaultdeny ? "true" : "false") + "</defaultdeny>";
  for (const Fields &f : r.allow) xml += rule_xml("allow", f);
  for (const Fields &f : r.deny) xml += rule_xml("deny", f);
  return xml + "</cookies-filtering></quillmoss>";
}

// ---- the cookie ------------------------------------------------------------------------------

TEST(CookieHeaderTest, NormalForm) {
  // The expected text is Build's output for the raw header; an empty string means there is nothing
  // to write in place of the line.
  struct Case {
    const char *text;
    const char *built;
  };
  // Worked example: "$Version=1; sid=abc; $Path=/x" loses the dollar signs, lowercases the known
  // names and writes path before version. A repeated Domain keeps the later value, version=0 is
  // dropped, and two-digit years 70 and 68 become 1970 and 2068. Unreadable dates such as 31-Jun
  // or hour 24 stay as ordinary pairs.
  const Case cases[] = {
      // Flags stay after the known attributes, in their order and spelling.
      {"id=7; Path=/; Secure; HttpOnly", "id=7; path=/; Secure; HttpOnly"},
      {"sid=1; Partitioned; SameSite=Lax; secure", "sid=1; SameSite=Lax; Partitioned; secure"},
      // Other attributes are pairs in their place, ahead of the known ones.
      {"a=1; Path=/; Max-Age=60", "a=1; Max-Age=60; path=/"},
      {"$Version=1; sid=abc; $Path=/x", "sid=abc; path=/x; version=1"},
      {"a=1; $Domain=.example.com; VERSION=2", "a=1; domain=.example.com; version=2"},
      // An empty value is still a cookie.
      {"lang=; Max-Age=0", "lang=; Max-Age=0"},
      {"a=1; Domain=first.example; DOMAIN=second.example", "a=1; domain=second.example"},
      {" a = 1 ;b=2;;  ;\tSecure ", "a=1; b=2; Secure"},
      {"a=x=y", "a=x=y"},
      {"=v; b=2", "=v; b=2"},
      {"a=1; version=0", "a=1"},
      // No pair: nothing to write instead of the line.
      {"Secure; HttpOnly", ""},
      {"abc", ""},
      {"Path=/; Domain=example.com", ""},
      {"", ""},
      // Expiry dates in the three forms come out in the first.
      {"a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT", "a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"a=1; $expires=Wed, 09-Jun-21 10:18:14 GMT", "a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"a=1; expires=Thursday, 1-jan-70 0:00:00 gmt", "a=1; expires=Thu, 01-Jan-1970 00:00:00 GMT"},
      {"a=1; expires=Sun, 01-Jan-68 00:00:00 GMT", "a=1; expires=Sun, 01-Jan-2068 00:00:00 GMT"},
      // The weekday follows the date, whatever the text named.
      {"a=1; expires=Mon, 09-Jun-2021 10:18:14 GMT", "a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      // Dates that cannot be read stay pairs under their own name.
      {"a=1; Expires=tomorrow; Path=/", "a=1; Expires=tomorrow; path=/"},
      {"a=1; expires=Wed, 31-Jun-2021 10:18:14 GMT", "a=1; expires=Wed, 31-Jun-2021 10:18:14 GMT"},
      {"a=1; expires=Wed, 09-Jun-2021 24:00:00 GMT", "a=1; expires=Wed, 09-Jun-2021 24:00:00 GMT"},
      {"a=1; expires=Wed, 09-Jun-2021 10:18:14 UTC", "a=1; expires=Wed, 09-Jun-2021 10:18:14 UTC"},
      {"a=1; expires=Wed, 09-Jun-202 10:18:14 GMT", "a=1; expires=Wed, 09-Jun-202 10:18:14 GMT"},
      // A bad later date leaves the good earlier one in force.
      {"a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT; Expires=never",
       "a=1; Expires=never; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
  };
  for (const Case &c : cases) {
    // The loop runs every case in one test, so the input text labels each failure.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CookieHeader(c.text).Build(), c.built);
  }
}

TEST(CookieHeaderTest, ParsedFields) {
  const CookieHeader c("sid=abc; Domain=.Example.com; Path=/app; lang=; "
                       "expires=Wed, 09 Jun 2021 10:18:14 GMT; Version=1; HttpOnly");
  // Pairs keep their order of arrival, and an empty value is still a pair. Known attributes are
  // kept apart from them in their own fields.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"sid", "abc"}, {"lang", ""}};
  EXPECT_EQ(c.pairs, pairs);
  EXPECT_EQ(c.flags, std::vector<std::string>{"HttpOnly"});
  // The domain keeps its case and its leading dot as written; only the attribute name is matched
  // without regard to case.
  EXPECT_EQ(c.domain, ".Example.com");
  EXPECT_EQ(c.path, "/app");
  EXPECT_EQ(c.version, 1);
  // struct tm conventions apply: tm_year counts from 1900, so 121 is 2021; tm_mon counts from
  // zero, so 5 is June; tm_wday 3 is Wednesday, counting from Sunday as zero.
  ASSERT_EQ(c.has_expiry, 1);
  EXPECT_EQ(c.expiry.tm_year, 121);
  EXPECT_EQ(c.expiry.tm_mon, 5);
  EXPECT_EQ(c.expiry.tm_mday, 9);
  EXPECT_EQ(c.expiry.tm_wday, 3);
  EXPECT_EQ(c.expiry.tm_hour, 10);
  EXPECT_EQ(c.expiry.tm_min, 18);
  EXPECT_EQ(c.expiry.tm_sec, 14);

  // A date that cannot be read leaves has_expiry at zero instead of filling a partial time.
  const CookieHeader none("sid=abc; expires=soon");
  EXPECT_EQ(none.has_expiry, 0);
  EXPECT_TRUE(CookieHeader("").pairs.empty());
}

TEST(CookieHeaderTest, AnUnreadableExpiryIsLogged) {
  LogCapture log;
  CookieHeader("a=1; Expires=tomorrow");
  // The failure line quotes the unreadable text after the attribute name.
  EXPECT_TRUE(log.has("Parse: failed: cookie expiry time: tomorrow"));
  // Cleared so that the second check sees only what the well-formed date logs.
  log.clear();
  CookieHeader("a=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT");
  EXPECT_FALSE(log.has("failed: cookie expiry time"));
}

// The debug lines name the cookies; their values are session tokens and never logged.
TEST(CookieHeaderTest, DebugLinesNameCookiesWithoutValues) {
  namespace fs = std::filesystem;
  // The process id keeps the file name apart from other test processes running at the same time.
  const fs::path file = fs::temp_directory_path() / ("qm-cookies-" + std::to_string(getpid()) + ".log");
  fs::remove(file);
  // loglevel and daemonize are globals shared with every other test, so they are saved here and
  // restored once the cookie is built.
  const int saved_level = loglevel, saved_daemonize = daemonize;
  // Both the debug bit and the cookie bit are set; with daemonize on, the test reads the lines
  // from the file at native_log's path.
  loglevel = LOG_DEBUG | LOG_COOKIE;
  daemonize = 1;
  native_log.set_path(file.string());
  const std::string built = CookieHeader("sid=S3cr3tT0ken; lang=en-GB; Secure").Build();
  // The path is reset before the file is read, so no later logging appends to it.
  native_log.set_path("");
  loglevel = saved_level;
  daemonize = saved_daemonize;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(file);
  // Build still writes the values; only the log lines leave them out.
  EXPECT_EQ(built, "sid=S3cr3tT0ken; lang=en-GB; Secure");
  EXPECT_NE(text.str().find("Parse: sid, lang"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Build: sid, lang"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("S3cr3tT0ken"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("en-GB"), std::string::npos) << text.str();
}

// ---- the rules ---------------------------------------------------------------------------------

class CookieTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The schema is loaded once for the whole suite, because every load call below reads its
    // document against it.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    // Each test gets a fresh section, and the global cookie_section points at it;
    // cookie_filter_line reads that global.
    section = std::make_unique<CookieSection>();
    cookie_section = section.get();
    conn = connection_new();
    conn->ip = "127.0.0.1";
  }
  // The global is cleared before the unique_ptr frees the section, so no later test sees a
  // dangling pointer.
  void TearDown() override { cookie_section = nullptr; }

  // An ASSERT inside this helper returns only from the helper, so a failed load leaves the test
  // running on the previous rules.
  void load(const Rules &r) { ASSERT_TRUE(xml_load(*section, document_xml(r))); }
  bool passes(int direction, const std::string &text) {
    // The text is parsed anew for every check, and the connection supplies profiles, groups and
    // bypass.
    return section->check(direction, *conn, CookieHeader(text));
  }

  std::unique_ptr<CookieSection> section;
  ConnectionPtr conn;
};

TEST_F(CookieTest, RulesDecideInTwoPasses) {
  const Fields incoming = {{"comment", "in"}, {"direction", "incoming"}};
  const Fields outgoing = {{"comment", "out"}, {"direction", "outgoing"}};
  const Fields any = {{"comment", "any"}};
  const Fields tracker = {{"comment", "tracker"}, {"domain", "(^|\\.)tracker\\.example$"}};
  const Fields priv = {{"comment", "private"}, {"path", "^/private"}};
  const Fields shop = {{"comment", "shop"}, {"domain", "shop\\.example$"}};
  const Fields off = {{"comment", "off"}, {"enabled", "false"}};
  const Fields staff = {{"comment", "staff"}, {"profiles", "staff"}};
  const Fields not_staff = {{"comment", "not staff"}, {"profiles", "!staff"}};
  const Fields admins = {{"comment", "admins"}, {"groups", "admins"}};
  struct Case {
    const char *what;
    Rules rules;
    int direction;
    const char *cookie;
    bool passes;
  };
  // IN stands for Set-Cookie lines arriving from the server and OUT for Cookie lines sent by the
  // client, as the case names show.
  const int IN = COOKIE_INCOMING, OUT = COOKIE_OUTGOING;
  // Worked example of the two passes: with defaultdeny off, allow shop and deny any, shop.example
  // meets the allow rule and passes, while news.example meets only the deny rule and is refused.
  // With defaultdeny on, allow shop and deny private, shop.example on /private is first admitted,
  // then refused by the deny rule. For OUT, a domain pattern is not compared, so the tracker rule
  // still refuses.
  const Case cases[] = {
      {"no rules", {false}, IN, "a=1", true},
      {"no rules, defaultdeny", {true}, OUT, "a=1", false},
      {"incoming rule, Set-Cookie", {false, {}, {incoming}}, IN, "a=1", false},
      {"incoming rule, Cookie", {false, {}, {incoming}}, OUT, "a=1", true},
      {"outgoing rule, Cookie", {false, {}, {outgoing}}, OUT, "a=1", false},
      {"outgoing rule, Set-Cookie", {false, {}, {outgoing}}, IN, "a=1", true},
      {"both directions", {false, {}, {any}}, IN, "a=1", false},
      {"domain pattern", {false, {}, {tracker}}, IN, "a=1; Domain=.tracker.example", false},
      {"domain pattern ignores case", {false, {}, {tracker}}, IN, "a=1; domain=X.TRACKER.Example", false},
      {"domain pattern, other domain", {false, {}, {tracker}}, IN, "a=1; Domain=nottracker.example", true},
      {"domain pattern, no domain", {false, {}, {tracker}}, IN, "a=1", true},
      {"domain not read for Cookie", {false, {}, {tracker}}, OUT, "a=1; $Domain=other.example", false},
      {"path pattern", {false, {}, {priv}}, IN, "a=1; Path=/Private/x", false},
      {"path pattern, other path", {false, {}, {priv}}, IN, "a=1; Path=/public", true},
      {"allow needed", {true, {shop}, {}}, IN, "a=1; Domain=news.example", false},
      {"allow admits", {true, {shop}, {}}, IN, "a=1; Domain=shop.example", true},
      {"deny after allow refuses", {true, {shop}, {priv}}, IN, "a=1; Domain=shop.example; Path=/private", false},
      {"allow turns deny around", {false, {shop}, {any}}, IN, "a=1; Domain=shop.example", true},
      {"deny stands without allow", {false, {shop}, {any}}, IN, "a=1; Domain=news.example", false},
      {"disabled rule", {false, {}, {off}}, IN, "a=1", true},
      {"rule for other profiles", {false, {}, {staff}}, IN, "a=1", true},
      {"negated profile", {false, {}, {not_staff}}, IN, "a=1", false},
      {"rule for other groups", {false, {}, {admins}}, IN, "a=1", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    // Reset on every case: guest and users meet none of the named profiles or groups, yet guest
    // does meet the negated !staff.
    conn->profiles = {"guest"};
    conn->groups = {"users"};
    EXPECT_EQ(passes(c.direction, c.cookie), c.passes);
  }
  // The one case where a group matches runs after the loop, because the loop resets the groups to
  // users.
  load({false, {}, {admins}});
  conn->groups = {"admins"};
  EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1"));
}

TEST_F(CookieTest, ExpiryRanges) {
  struct Case {
    const char *what;
    Fields ranges;
    bool timeall;
    const char *expires;  // null: the cookie has none
    bool matches;
  };
  // Each range is a low,high pair; workdays 1,5 admits Wednesday 9 June 2021 but not Saturday 12
  // June 2021.
  const Fields years = {{"years", "2030,2040"}};
  const Fields winter = {{"years", "2030,2031"}, {"months", "11,1"}};
  const Fields summer = {{"months", "5,7"}};
  const Fields workdays = {{"weekdays", "1,5"}};
  const Fields office = {{"hours", "9,17"}, {"minutes", "0,30"}};
  const Fields hours = {{"hours", "9,17"}};
  // With timeall off, the fields form one span; with it on, each field is tested alone. That is
  // why 15-Jan-2031 meets winter as a span but fails part by part, since month 1 does not lie in
  // 11..1. A cookie without an expiry never meets an active range, even one its zero date would
  // fall inside, but it does meet a rule with no range.
  const Case cases[] = {
      {"year inside", years, false, "Thu, 15-Mar-2035 12:00:00 GMT", true},
      {"year after", years, false, "Tue, 01-Jan-2041 00:00:00 GMT", false},
      {"year before", years, true, "Wed, 09-Jun-2021 10:18:14 GMT", false},
      {"no expiry, active range", years, false, nullptr, false},
      {"no expiry, a range the zero date would meet", {{"hours", "0,12"}}, true, nullptr, false},
      {"no expiry, no range", {}, false, nullptr, true},
      {"expiry, no range", {}, true, "Wed, 09-Jun-2021 10:18:14 GMT", true},
      {"one span across the year end", winter, false, "Wed, 15-Jan-2031 00:00:00 GMT", true},
      {"each part apart: January is not in 11..1", winter, true, "Wed, 15-Jan-2031 00:00:00 GMT", false},
      {"span, before its first month", winter, false, "Fri, 15-Nov-2030 00:00:00 GMT", false},
      {"span, last month", winter, false, "Fri, 28-Feb-2031 23:59:59 GMT", true},
      {"span, after", winter, false, "Sat, 01-Mar-2031 00:00:00 GMT", false},
      {"months apart, inside", summer, true, "Wed, 09-Jun-2021 10:18:14 GMT", true},
      {"months apart, outside", summer, true, "Thu, 09-Sep-2021 10:18:14 GMT", false},
      {"weekday inside", workdays, true, "Wed, 09-Jun-2021 10:18:14 GMT", true},
      {"weekday outside", workdays, true, "Sat, 12-Jun-2021 10:18:14 GMT", false},
      {"time of day inside", office, true, "Wed, 09-Jun-2021 17:15:00 GMT", true},
      {"time of day after", office, true, "Wed, 09-Jun-2021 17:45:00 GMT", false},
      {"time of day before", office, true, "Wed, 09-Jun-2021 08:59:00 GMT", false},
      {"hours as a span", hours, false, "Wed, 09-Jun-2021 10:18:14 GMT", true},
      {"hours as a span, after", hours, false, "Wed, 09-Jun-2021 18:00:00 GMT", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fields rule = c.ranges;
    rule["comment"] = "dated";
    rule["timeall"] = c.timeall ? "true" : "false";
    load({false, {}, {rule}});
    const std::string cookie = c.expires ? std::string("a=1; expires=") + c.expires : "a=1";
    // The dated rule is a deny rule with defaultdeny off, so a matching expiry means the cookie is
    // refused, hence the negation.
    EXPECT_EQ(passes(COOKIE_INCOMING, cookie), !c.matches);
  }
  // A Cookie line has no expiry to test: the range is not looked at.
  load({false, {}, {{{"comment", "dated"}, {"years", "2030,2040"}}}});
  // The rule still refuses here, showing the years range is skipped for OUT instead of failing for
  // lack of an expiry.
  EXPECT_FALSE(passes(COOKIE_OUTGOING, "a=1"));
}

TEST_F(CookieTest, PatternsThatDoNotCompileTakeTheSafeSide) {
  const Fields broken = {{"comment", "broken"}, {"domain", "(unclosed"}};
  LogCapture log;
  // An allow rule never applies: the default refuses.
  load({true, {broken}, {}});
  // The log names the rule by its comment field.
  EXPECT_TRUE(log.has("cookie allow rule \"broken\" never applies"));
  // Even a domain equal to the pattern's text is refused, because the allow rule never applies and
  // the default denies.
  EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1; Domain=(unclosed"));
  // A deny rule loses the condition and refuses every incoming cookie.
  load({false, {}, {broken}});
  // An unrelated domain is refused as well, because the deny rule has lost its domain condition.
  EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1; Domain=example.com"));
}

TEST_F(CookieTest, BypassAndSwitch) {
  Rules deny_all(true);
  load(deny_all);
  EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1"));
  EXPECT_FALSE(passes(COOKIE_OUTGOING, "a=1"));
  // Every bypass bit except the cookie bit still leaves filtering in force; only BYPASS_COOKIE
  // lets both directions through.
  conn->bypass = BYPASS_ALL & ~BYPASS_COOKIE;
  EXPECT_FALSE(passes(COOKIE_INCOMING, "a=1"));
  conn->bypass = BYPASS_COOKIE;
  EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1"));
  EXPECT_TRUE(passes(COOKIE_OUTGOING, "a=1"));
  // Bypass is cleared first, so the pass below comes from the disabled switch alone.
  conn->bypass = 0;
  deny_all.enabled = false;
  load(deny_all);
  EXPECT_FALSE(section->enabled());
  EXPECT_TRUE(passes(COOKIE_INCOMING, "a=1"));
}

// ---- the header writer's hook --------------------------------------------------------------------

TEST_F(CookieTest, LineVerdicts) {
  // Cookie lines of "strict" requests are refused, Set-Cookie lines for trackers.
  const Fields strict = {{"comment", "strict"}, {"direction", "outgoing"}, {"profiles", "strict"}};
  // The domain pattern is unanchored, so any domain containing "tracker" meets it, including the
  // bare "tracker" below.
  const Fields tracker = {{"comment", "tracker"}, {"direction", "incoming"}, {"domain", "tracker"}};
  struct Case {
    const char *what;
    const char *name, *value;
    bool incoming;
    bool strict;
    uint32_t bypass;
    bool allowed;
    const char *rebuilt;
  };
  // Request lines are never rebuilt, even when Build would change them (the $Version case). Header
  // names match without regard to case. A Set-Cookie line is rebuilt even when bypass lets it
  // pass, a Set-Cookie line without a pair passes with nothing rebuilt, and a Cookie line inside a
  // response passes untouched.
  const Case cases[] = {
      {"request line unchanged", "Cookie", "$Version=1; sid=abc; $Path=/x", false, false, 0, true, ""},
      {"request line refused", "cookie2", "sid=abc", false, true, 0, false, ""},
      {"request line, bypass", "Cookie", "sid=abc", false, true, BYPASS_COOKIE, true, ""},
      {"Set-Cookie rebuilt", "Set-Cookie", "id=7; Path=/; Secure; HttpOnly", true, true, 0, true,
       "id=7; path=/; Secure; HttpOnly"},
      {"Set-Cookie2 rebuilt", "set-cookie2", "id=7; Version=1", true, false, 0, true, "id=7; version=1"},
      {"Set-Cookie without pair", "Set-Cookie", "Secure", true, false, 0, true, ""},
      {"Set-Cookie refused", "Set-Cookie", "id=7; Domain=tracker.example", true, false, 0, false, ""},
      {"Set-Cookie bypassed, still rebuilt", "Set-Cookie", "id=7; Domain=tracker.example", true,
       false, BYPASS_COOKIE, true, "id=7; domain=tracker.example"},
      {"Cookie line in a response", "Cookie", "id=7; Path=/", true, false, 0, true, ""},
  };
  // Loaded once; the cases vary only the connection's profiles and bypass.
  load({false, {}, {strict, tracker}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    conn->profiles = c.strict ? StringList{"strict"} : StringList{};
    conn->bypass = c.bypass;
    const CookieVerdict v = cookie_filter_line(conn.get(), {true, c.name, c.value}, c.incoming);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.rebuilt, c.rebuilt);
  }
  // No connection: no groups, profiles or bypass.
  EXPECT_FALSE(cookie_filter_line(nullptr, {true, "Set-Cookie", "a=1; Domain=tracker"}, true).allowed);
  EXPECT_TRUE(cookie_filter_line(nullptr, {true, "Cookie", "a=1"}, false).allowed);
}

TEST_F(CookieTest, LinesPassUnreadWhenTheFilterIsOff) {
  Rules r(true);
  r.enabled = false;
  load(r);
  // Even with defaultdeny on, the disabled section lets the line pass and rebuilds nothing.
  const CookieVerdict v = cookie_filter_line(conn.get(), {true, "Set-Cookie", "id=7; Path=/"}, true);
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.rebuilt, "");
  // With no section installed at all, lines pass.
  cookie_section = nullptr;
  EXPECT_TRUE(cookie_filter_line(conn.get(), {true, "Cookie", "a=1"}, false).allowed);
}

// ---- the cookies page ------------------------------------------------------------------------------

TEST_F(CookieTest, PageListsCookiesEscaped) {
  // The request mixes percent-escaped and raw markup characters in the URL and in the cookie
  // values, so escaping can be checked on every field the page shows.
  conn->header = http_header_parse_request(
      "GET http://www.example.com/a%3Cb%3E?q=<i>&x HTTP/1.1\r\n"
      "Cookie: sid=<b>x</b>; $Path=/\r\n"
      "cookie: hidden=1\r\n"
      "Cookie2: \"q\"=a&b\r\n\r\n");
  ASSERT_TRUE(conn->header);
  conn->rheader = http_header_parse_response(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: id=7; Domain=<evil>.example; Path=/&p; expires=Wed, 09 Jun 2021 10:18:14 GMT\r\n"
      "Set-Cookie2: v=\"1\"\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(conn->rheader);
  int fds[2];
  // The page is written to one end of the pair and read back from the other.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  conn->client = std::make_unique<Socket>(fds[0]);
  interface_cookies_show(conn.get());
  conn->client.reset();
  std::string wire = read_all(fds[1], 2000);
  ::close(fds[1]);

  EXPECT_EQ(wire.substr(0, 15), "HTTP/1.1 200 OK");
  const std::size_t body = wire.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string page = wire.substr(body + 4);
  // The path arrives as the client wrote it; only the page escapes it.
  EXPECT_NE(page.find("<html><head><title>Cookies for www.example.com/a%3Cb%3E?q=&lt;i&gt;&amp;x"
                      "</title></head><body>\n"),
            std::string::npos)
      << page;
  // None of the raw markup from the URL or the cookies may reach the page unescaped.
  EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<evil>"), std::string::npos) << page;

  const std::string sent =
      "<tr><td align=\"center\"><table class=\"dialog\">\n"
      "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Sent cookie</td></tr>\n";
  const std::string received =
      "<tr><td align=\"center\"><table class=\"dialog\">\n"
      "<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">Received cookie</td></tr>\n";
  const std::string close = "</table></td></tr> <tr><td><br></td></tr>\n";
  // Sent cookies come first, in header order (Cookie, then Cookie2), then received ones. A
  // received cookie lists Expires in its normal form, Domain and Path ahead of its pairs, while
  // the $Path on the sent line is not shown.
  const std::string expected =
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n" +
      sent + "<tr><td>sid</td><td>&lt;b&gt;x&lt;/b&gt;</td></tr>\n" + close +
      sent + "<tr><td>&quot;q&quot;</td><td>a&amp;b</td></tr>\n" + close +
      received +
      "<tr><td>Expires</td><td>Wed, 09-Jun-2021 10:18:14 GMT</td></tr>\n"
      "<tr><td>Domain</td><td>&lt;evil&gt;.example</td></tr>\n"
      "<tr><td>Path</td><td>/&amp;p</td></tr>\n"
      "<tr><td>id</td><td>7</td></tr>\n" + close +
      received + "<tr><td>v</td><td>&quot;1&quot;</td></tr>\n" + close +
      "</table></body></html>\n";
  ASSERT_GE(page.size(), expected.size());
  // Only the tail is compared, because the page starts with a head that this test checks only by
  // its title.
  EXPECT_EQ(page.substr(page.size() - expected.size()), expected);
  // The second, lowercase cookie line must not appear anywhere on the page.
  EXPECT_EQ(page.find("hidden"), std::string::npos);
  EXPECT_EQ(conn->log_entry.status, 200);
  // The logged size equals the page body alone, not counting the status line and headers.
  EXPECT_EQ(conn->log_entry.size, page.size());
}

}  // namespace
