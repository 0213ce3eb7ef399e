// Keyword filter: the score of a body against the threshold, which rules apply to whom, what
// a refusal sends and records, the score page, and the policy for bodies that cannot be
// scanned. Rules are loaded from documents against the real schema.
#include "policy/keyword.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/xml.h"
#include "core/filebuf.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "logs/accesslog.h"
#include "net/socket.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;

// Patterns hold "<" and "&": written as XML text.
std::string xml_text(std::string_view s) {
  // Escapes &, < and > so patterns such as the look-behind "(?<=" stay element text. Quotes are
  // left alone because values are never written as attributes here.
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Escapes each given value. Rules are enabled, score 0 and do not fail open unless the case says
// otherwise.
std::string rule_xml(const XmlFields &given) {
  static const XmlFields defaults = {{"enabled", "true"}, {"score", "0"}, {"failopen", "false"}};
  XmlFields escaped;
  for (const auto &[k, v] : given) escaped[k] = xml_text(v);
  return xml_element("keyword", KEYWORD_RULE_FIELDS, defaults, escaped);
}

// Returns a copy of f with the entries of more added or replaced; f itself is taken by value and
// changed.
XmlFields with(XmlFields f, const XmlFields &more) {
  for (const auto &[k, v] : more) f[k] = v;
  return f;
}

// An empty keyword makes a rule without keyword, which the score tests show always counts.
XmlFields word(const std::string &keyword, int score) {
  return {{"keyword", keyword}, {"score", std::to_string(score)}};
}

Filebuf buffer_of(std::string_view text) {
  Filebuf b;
  b.Add(text);
  return b;
}

// Which of a kind's entries are the section's own, in registration order.
template <typename Entry, typename Fn>
std::vector<int> kinds_of(const std::vector<Entry> &entries, std::initializer_list<Fn> mine) {
  // The outer loop runs over the registry, so kinds come out in registration order whatever the
  // order of mine.
  std::vector<int> kinds;
  for (const Entry &e : entries)
    for (Fn f : mine)
      if (e.function == f) kinds.push_back(e.kind);
  return kinds;
}

class KeywordTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // The global keyword_section is saved and pointed at the fixture's section. A default request
  // and response are built so tests calling score_of directly have a connection.
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;  // every line, so the tests can read what was logged
    saved_section = keyword_section;
    section = std::make_unique<KeywordSection>();
    keyword_section = section.get();
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    request("http://www.example/page");
    response("text/html; charset=utf-8");
  }
  // The peer is closed and the connection dropped before the sections. The saved section pointer
  // is restored last, after section.reset().
  void TearDown() override {
    close_peer();
    conn.reset();
    template_section = nullptr;
    templates.reset();
    section.reset();
    keyword_section = saved_section;
    loglevel = saved_loglevel;
  }

  // Threshold 70 matches the casino (30) plus poker (40) examples. The template is escaped like
  // the patterns.
  void load(const std::vector<XmlFields> &rules, long threshold = 70, bool enabled = true,
            const std::string &templ = "") {
    std::string xml = "<quillmoss><keywords-filtering><enabled>";
    xml += enabled ? "true" : "false";
    xml += "</enabled><threshold>" + std::to_string(threshold) + "</threshold><template>" +
           xml_text(templ) + "</template>";
    for (const XmlFields &f : rules) xml += rule_xml(f);
    xml += "</keywords-filtering></quillmoss>";
    ASSERT_TRUE(xml_load(*section, xml));
  }
  void request(const std::string &target) {
    close_peer();
    conn = connection_new();
    conn->ip = "10.0.0.7";
    conn->header = http_header_parse_request("GET " + target + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->header) << target;
  }
  // A response head; an empty type gives one without Content-Type.
  void response(const std::string &content_type) {
    // Every response states a Content-Length of 10, whatever body the test scans.
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    conn->rheader = http_header_parse_response(head + "Content-Length: 10\r\n\r\n");
    ASSERT_TRUE(conn->rheader);
  }
  void attach_client() {
    close_peer();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
  }
  // Dropping the client Socket lets read_all reach end of stream. An empty result means nothing
  // was sent.
  std::string answer() {
    conn->client.reset();
    return read_all(peer, 2000);
  }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  // check only returns the total; it neither refuses nor writes to the client.
  std::int64_t score_of(std::string_view body) {
    const Filebuf b = buffer_of(body);
    return section->check(conn.get(), &b);
  }
  // keyword_respcheck returns 1 for a refusal; any other value counts as passed here.
  bool refused(std::string_view body) {
    Filebuf b = buffer_of(body);
    return keyword_respcheck(conn.get(), &b) == 1;
  }

  int saved_loglevel = 0;
  KeywordSection *saved_section = nullptr;
  std::unique_ptr<KeywordSection> section;
  std::unique_ptr<TemplateSection> templates;
  ConnectionPtr conn;
  int peer = -1;
};

// ---- the score ------------------------------------------------------------------------------

TEST_F(KeywordTest, TheScoreIsTheSumOfTheRulesWhoseKeywordOccurs) {
  struct Case {
    const char *what;
    std::vector<XmlFields> rules;
    long threshold;
    std::string body;
    std::int64_t score;
    bool refused;
  };
  // 30 + 40 = 70 reaches threshold 70 and refuses, but not 71, so a score refuses when it is at
  // least the threshold. Matching ignores case and each rule counts once, so ten "casino" give 30.
  // A score of 0 never refuses, even at threshold 0. -5 passes threshold 0 but refuses at -10. 50
  // - 20 = 30 stays under 40.
  const std::vector<XmlFields> two = {word("casino", 30), word("poker", 40)};
  const Case cases[] = {
      {"both words: the threshold reached", two, 70, "a CASINO with poker", 70, true},
      {"both words: one short of the threshold", two, 71, "a casino with Poker", 70, false},
      {"one word", two, 30, "poker night", 40, true},
      {"no word", two, 1, "bridge night", 0, false},
      {"a word ten times counts once", {word("casino", 30)}, 31,
       "casino casino casino casino casino casino casino casino casino casino", 30, false},
      {"a pattern, not a word", {word("free\\s+spins?\\b", 25)}, 25, "Free   Spins!", 25, true},
      {"a rule without keyword always counts", {word("", 5), word("casino", 30)}, 35,
       "casino", 35, true},
      {"a keyword that does not compile counts as none", {word("((", 5)}, 5, "anything", 5, true},
      {"a score of 0 passes whatever the threshold", {word("casino", 0)}, 0, "casino", 0, false},
      {"a negative score passes a threshold of 0", {word("casino", -5)}, 0, "casino", -5, false},
      {"a negative score reaches a negative threshold", {word("casino", -5)}, -10, "casino", -5,
       true},
      {"negative scores subtract", {word("casino", 50), word("news", -20)}, 40,
       "casino news", 30, false},
      {"a disabled rule", {with(word("casino", 90), {{"enabled", "false"}})}, 1, "casino", 0, false},
  };
  // Each case scores the body, then runs the refusing path on the same body. The client gets a
  // reply only on refusal.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules, c.threshold);
    request("http://www.example/page");
    response("text/html");
    attach_client();
    EXPECT_EQ(score_of(c.body), c.score);
    LogCapture log;
    EXPECT_EQ(refused(c.body), c.refused);
    const std::string wire = answer();
    EXPECT_EQ(wire.empty(), !c.refused) << wire;
    const auto &v = conn->variables;
    // THRESHOLD and SCORE are set for any nonzero score, refused or not. FILTER and REASON are set
    // only on refusal.
    if (c.score == 0) {
      EXPECT_TRUE(v.empty()) << "a score of 0 sets nothing";
    } else {
      EXPECT_EQ(v.at("THRESHOLD"), std::to_string(c.threshold));
      EXPECT_EQ(v.at("SCORE"), std::to_string(c.score));
    }
    EXPECT_EQ(v.count("FILTER"), c.refused ? 1u : 0u);
    EXPECT_EQ(v.count("REASON"), c.refused ? 1u : 0u);
    EXPECT_EQ(log.has("blocked: [IP: 10.0.0.7]"), c.refused);
  }
}

// The "s" suffix keeps the NUL byte in the string. The second body gives 40 for poker right after
// the NUL plus 50 for slots, 90 in all. The empty \Q\E changes no match.
TEST_F(KeywordTest, ABodyIsSearchedToItsEndPastNulBytes) {
  load({word("casino", 30), word("(?<=\\x00)poker", 40), word("slots\\Q\\E", 50)});
  EXPECT_EQ(score_of("harmless\0CASINO"s), 30);
  EXPECT_EQ(score_of("harmless\0poker and slots"s), 90);
  EXPECT_EQ(score_of("harmless"s), 0);
}

TEST_F(KeywordTest, ScoresAreSixtyFourBitsAndSaturate) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b, sum;
  };
  // Saturating sums: MAX + 1 and MAX + MAX stay MAX, MIN - 1 stays MIN, and MAX + MIN is exactly
  // -1. INT_MAX + INT_MAX gives 4294967294, which does not fit in 32 bits.
  const Case cases[] = {
      {1, 2, 3},         {MAX, 1, MAX},      {MAX - 1, 1, MAX}, {MAX, MAX, MAX},
      {MIN, -1, MIN},    {MIN + 1, -5, MIN}, {MAX, MIN, -1},    {-7, 3, -4},
      {INT_MAX, INT_MAX, 2 * static_cast<std::int64_t>(INT_MAX)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(keyword_score_add(c.a, c.b), c.sum) << c.a << " + " << c.b;

  // Three rules at the largest score sum past 32 bits, and the page and the log say so.
  const XmlFields big = word("casino", INT_MAX);
  load({big, big, big}, INT_MAX);
  attach_client();
  LogCapture log;
  EXPECT_TRUE(refused("casino"));
  const std::string total = std::to_string(3 * static_cast<std::int64_t>(INT_MAX));
  EXPECT_EQ(conn->variables["SCORE"], total);
  EXPECT_EQ(conn->variables["REASON"],
            "score: " + total + " exceeded threshold: " + std::to_string(INT_MAX));
  EXPECT_EQ(conn->log_entry.reason, total);
  EXPECT_TRUE(log.has("score:" + total + " threshold:" + std::to_string(INT_MAX)));

  // Negative ones never wrap into a positive total either.
  const XmlFields low = word("casino", INT_MIN);
  load({low, low, low}, 0);
  // 3 × INT_MIN is -6442450944, kept exact instead of wrapping to a positive value.
  EXPECT_EQ(score_of("casino"), 3 * static_cast<std::int64_t>(INT_MIN));
}

TEST_F(KeywordTest, AnUndecidedSearchNeverLetsThroughWhatTheRulesRefuse) {
  // Runaway backtracking makes PCRE2 give up on this body: the search is undecided.
  const std::string hostile = std::string(35, 'a') + "!";
  // The nested quantifier against 35 'a' and a final '!' needs exponential backtracking, so the
  // search ends undecided.
  const std::string runaway = "(a+)+\\Q\\E$";
  struct Case {
    const char *what;
    int score;
    bool with_body;
    std::int64_t total;
  };
  // An undecided rule counts when its score is positive (30) and not when it is negative (0). A
  // missing body gives the same result. The keyword-less rule adds 1, hence total + 1, which stays
  // under the threshold of 100.
  const Case cases[] = {
      {"a positive score counts", 30, true, 30},
      {"a negative score does not", -30, true, 0},
      {"no body: a positive score counts", 30, false, 30},
      {"no body: a negative score does not", -30, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    load({word(runaway, c.score), word("", 1)}, 100);
    const Filebuf body = buffer_of(hostile);
    EXPECT_EQ(section->check(conn.get(), c.with_body ? &body : nullptr), c.total + 1);
  }
}

// ---- who the rules apply to ----------------------------------------------------------------

TEST_F(KeywordTest, RulesApplyByGroupsProfilesAndContentType) {
  struct Case {
    const char *what;
    XmlFields rule;  // scores 30 for "casino"
    StringList groups, profiles;
    std::string content_type;  // "": the response has none
    bool applies;
  };
  const XmlFields casino = word("casino", 30);
  // Every case adds a 5-point rule without keyword that applies to all, so a rule that applies
  // gives 35 and one that does not gives 5. A content type matches regardless of case. A missing
  // content type is searched as "", so "^$" matches. A type pattern that does not compile, like
  // "((", is no condition. "!kids" excludes those carrying kids.
  const Case cases[] = {
      {"no condition", casino, {}, {}, "text/html", true},
      {"profile carried", with(casino, {{"profiles", "kids"}}), {}, {"staff", "kids"}, "text/html",
       true},
      {"profile missing", with(casino, {{"profiles", "kids"}}), {}, {"staff"}, "text/html", false},
      {"negated profile carried", with(casino, {{"profiles", "!kids"}}), {}, {"kids"}, "text/html",
       false},
      {"group carried", with(casino, {{"groups", "pupils"}}), {"pupils"}, {}, "text/html", true},
      {"group missing", with(casino, {{"groups", "pupils"}}), {"teachers"}, {}, "text/html", false},
      {"content type matches", with(casino, {{"mimetype", "^text/html"}}), {}, {},
       "TEXT/HTML; charset=utf-8", true},
      {"other content type", with(casino, {{"mimetype", "^text/html"}}), {}, {}, "image/png",
       false},
      {"no content type, a type pattern", with(casino, {{"mimetype", "html"}}), {}, {}, "", false},
      {"no content type searched as empty", with(casino, {{"mimetype", "^$"}}), {}, {}, "", true},
      {"no content type, no type pattern", casino, {}, {}, "", true},
      {"a type pattern that does not compile counts as none",
       with(casino, {{"mimetype", "(("}}), {}, {}, "image/png", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    load({c.rule, word("", 5)});  // a rule for everyone without keyword
    request("http://www.example/page");
    response(c.content_type);
    conn->groups = c.groups;
    conn->profiles = c.profiles;
    // keyword_buffcheck returns 1 only when a rule with a keyword applies; the 5-point rule alone
    // gives 0.
    EXPECT_EQ(score_of("casino"), c.applies ? 35 : 5);
    EXPECT_EQ(keyword_buffcheck(conn.get(), nullptr), c.applies ? 1 : 0)
        << "only a rule with a keyword makes the body buffered";
  }
}

TEST_F(KeywordTest, NothingAppliesWhenOffBypassedOrForTheInterface) {
  struct Case {
    const char *what;
    bool enabled;
    std::uint32_t bypass;
    const char *url;
    std::int64_t score;
  };
  // Off, the keyword bypass and the web interface host each give 0, even for the keyword-less
  // rule. Bypass bits other than BYPASS_KEYWORD change nothing.
  const Case cases[] = {
      {"on", true, 0, "http://www.example/page", 35},
      {"section off", false, 0, "http://www.example/page", 0},
      {"keyword bypass", true, BYPASS_KEYWORD, "http://www.example/page", 0},
      {"other bypass bits", true, BYPASS_ALL & ~BYPASS_KEYWORD, "http://www.example/page", 35},
      {"the web interface", true, 0, "http://quillmoss.cfg/", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({word("casino", 30), word("", 5)}, 1, c.enabled);
    request(c.url);
    response("text/html");
    conn->bypass = c.bypass;
    attach_client();
    EXPECT_EQ(score_of("casino"), c.score);
    EXPECT_EQ(keyword_buffcheck(conn.get(), nullptr), c.score ? 1 : 0);
    // The threshold is 1, so a score of 35 refuses and a reply goes out.
    EXPECT_EQ(refused("casino"), c.score != 0);
    EXPECT_EQ(answer().empty(), c.score == 0);
  }
}

TEST_F(KeywordTest, ProcessorsOfAnIdleSectionTakeNoLock) {
  // The section is idle (off, or on without rules): the processors must answer while
  // another thread holds the write lock.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "on without rules" : "off");
    // "off" loads a rule into a disabled section; "on without rules" loads none. Both count as
    // idle.
    load(enabled ? std::vector<XmlFields>{} : std::vector<XmlFields>{word("casino", 90)}, 1,
         enabled);
    Filebuf body = buffer_of("casino");
    // The test thread holds the write lock while the four processors run on another thread. Each
    // must return 0 without waiting for it.
    section->write_lock();
    auto calls = std::async(std::launch::async, [&] {
      return keyword_respcheck(conn.get(), &body) + keyword_buffcheck(conn.get(), nullptr) +
             keyword_unscanned(conn.get(), const_cast<char *>("why")) +
             keyword_whole_body(conn.get(), nullptr);
    });
    const bool answered = calls.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unlocked before the checks, so a processor stuck on the lock can still finish and the
    // future's get() returns.
    section->unlock();
    EXPECT_TRUE(answered) << "a processor waited for the section lock";
    EXPECT_EQ(calls.get(), 0);
  }
}

TEST_F(KeywordTest, OneScanScoresThousandsOfRules) {
  std::vector<XmlFields> rules;
  for (int i = 0; i < 3000; ++i) {
    char keyword[48];
    // Every tenth rule, at indexes ending in 3, is a word-bounded term; the others are literal
    // phrases. Each rule scores its own index.
    std::snprintf(keyword, sizeof keyword, i % 10 == 3 ? "\\bterm%04d\\b" : "phrase number %04d", i);
    rules.push_back(word(keyword, i));
  }
  load(rules, INT_MAX);
  std::string body(300000, 'x');
  // Matches: "PHRASE NUMBER 0042" (case ignored) for 42, term0013 for 13, "phrase number 2999" for
  // 2999. term0014 matches nothing, because rule 14 is a phrase. Total 3054, found behind 300000
  // filler bytes.
  body += " PHRASE NUMBER 0042 term0013 term0014 phrase number 2999";
  EXPECT_EQ(score_of(body), 42 + 13 + 2999);
}

// ---- the refusal ----------------------------------------------------------------------------

TEST_F(KeywordTest, ARefusalSendsTheTemplateAndFillsTheRecord) {
  struct Case {
    const char *what;
    std::string section_template;
    const char *page;
  };
  const Case cases[] = {
      {"default page", "", "blocked"},
      {"the section's template", "badrequest", "badrequest"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({word("casino", 30), word("poker", 40)}, 70, true, c.section_template);
    request("http://www.example/page");
    response("text/html");
    // Stale FILTER and REASON must be replaced by the refusal's own values.
    conn->variables["FILTER"] = "stale";
    conn->variables["REASON"] = "stale";
    attach_client();
    LogCapture log;
    EXPECT_TRUE(refused("casino and poker"));
    const std::string wire = answer();
    // The page goes out as 200, as browsers and templates have always had it; the record says 403.
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 ", 0), 0u) << wire;
    EXPECT_NE(wire.find("\r\nX-Template: " + std::string(c.page) + "\r\n"), std::string::npos)
        << wire;
    const auto &v = conn->variables;
    EXPECT_EQ(v.at("FILTER"), "KeyWord Filter");
    // 30 + 40 = 70 against threshold 70: the wording says "exceeded" although the score only
    // equals the threshold.
    EXPECT_EQ(v.at("REASON"), "score: 70 exceeded threshold: 70");
    EXPECT_EQ(v.at("SCORE"), "70");
    EXPECT_EQ(v.at("THRESHOLD"), "70");
    EXPECT_TRUE(log.has("blocked: [IP: 10.0.0.7] score:70 threshold:70"));
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.filter, "keyword-filter");
    EXPECT_EQ(e.reason, "70");
    EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
    EXPECT_EQ(e.peercode(), PEERCODE_DIRECT);
    EXPECT_EQ(e.peerhost, "quillmoss");
  }
}

// Destroying the section removes every processor and hook it registered and sets keyword_section
// to null.
TEST_F(KeywordTest, TheSectionRegistersItsProcessorsAndHooksInOrder) {
  auto processor_kinds = [] {
    return kinds_of<Processor, ProcessorFn>(processors.entries(),
                                            {keyword_respcheck, keyword_buffcheck});
  };
  auto hook_kinds = [] {
    return kinds_of<Hook, HookFn>(hooks.entries(),
                                  {keyword_prerespmod, keyword_unscanned, keyword_whole_body});
  };
  const std::vector<int> processors_expected = {PROC_RESPONSE_CHECK, PROC_BUFFER_CHECK};
  const std::vector<int> hooks_expected = {HOOK_BEFORE_RESPONSE, HOOK_UNSCANNED_RESPONSE,
                                           HOOK_WHOLE_BODY};
  EXPECT_EQ(processor_kinds(), processors_expected);
  EXPECT_EQ(hook_kinds(), hooks_expected);
  section.reset();
  EXPECT_TRUE(processor_kinds().empty());
  EXPECT_TRUE(hook_kinds().empty());
  EXPECT_EQ(keyword_section, nullptr);
}

// ---- the score page -------------------------------------------------------------------------

TEST_F(KeywordTest, TheScoreCommandShowsTheScoreInsteadOfTheResponse) {
  load({word("casino", 30), word("poker", 40)}, 70);
  Filebuf body = buffer_of("casino and poker");
  attach_client();
  // Without a score command the hook leaves the response alone and returns 0.
  EXPECT_EQ(keyword_prerespmod(conn.get(), &body), 0) << "no command, no page";
  conn->url_commands = {{"score", "", false}};
  // A hostile host and path are shown, never obeyed.
  conn->header->host = "evil.example\"><b>";
  conn->header->file = "/<script>alert(1)</script>?a=\"b\"&c";
  EXPECT_EQ(keyword_prerespmod(conn.get(), &body), 1);
  const std::string wire = answer();
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 ", 0), 0u) << wire;
  EXPECT_NE(wire.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"),
            std::string::npos);
  // The host and path appear HTML-escaped: " becomes &quot;, < &lt;, > &gt; and & &amp;. No raw
  // tag from them reaches the page.
  const std::string shown =
      "evil.example&quot;&gt;&lt;b&gt;/&lt;script&gt;alert(1)&lt;/script&gt;?a=&quot;b&quot;&amp;c";
  EXPECT_NE(wire.find("<title>Keyword score for " + shown + "</title>"), std::string::npos)
      << wire;
  EXPECT_NE(wire.find("<table class=\"bigdialog\""), std::string::npos) << wire;
  EXPECT_NE(wire.find("<td>Keyword score for " + shown + "</td>"), std::string::npos) << wire;
  EXPECT_NE(wire.find("<td align=\"center\">70</td>"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("<script>"), std::string::npos);
  EXPECT_EQ(wire.find("<b>"), std::string::npos);
  EXPECT_EQ(conn->log_entry.status, 200);
  EXPECT_EQ(conn->variables.count("FILTER"), 0u) << "the page is not a refusal";

  // Any score is shown, also 0 when the filter is bypassed.
  conn->bypass = BYPASS_KEYWORD;
  // With the keyword bypass the page still comes out, with score 0.
  attach_client();
  EXPECT_EQ(keyword_prerespmod(conn.get(), &body), 1);
  EXPECT_NE(answer().find("<td align=\"center\">0</td>"), std::string::npos);
}

// ---- bodies that cannot be scanned ----------------------------------------------------------

TEST_F(KeywordTest, AnUnscannedBodyPassesOnlyWhenEveryApplyingRuleFailsOpen) {
  const XmlFields open = with(word("casino", 30), {{"failopen", "true"}});
  const XmlFields closed = word("poker", 40);
  struct Case {
    const char *what;
    std::vector<XmlFields> rules;
    int result;
    bool passed_logged;
    bool with_templates;
  };
  // An unscanned body is refused (1) when any applying rule with a keyword does not fail open.
  // Rules without keyword, and rules excluded by content type or profile, do not count. With no
  // applying keyword rule, nothing is logged as passed.
  const Case cases[] = {
      {"no rule", {}, 0, false, true},
      {"only rules without keyword", {word("", 5)}, 0, false, true},
      {"every rule fails open", {open, open, word("", 5)}, 0, true, true},
      {"one rule does not", {open, closed}, 1, false, true},
      {"one rule does not, no page templates", {closed}, 1, false, false},
      {"the one that does not is of another type",
       {open, with(closed, {{"mimetype", "^image/"}})}, 0, true, true},
      {"the one that does not is for another profile",
       {open, with(closed, {{"profiles", "kids"}})}, 0, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    request("http://www.example/page");
    response("text/html");
    // The template section is rebuilt or left out per case. Without it, the 503 reply carries an
    // empty body with Content-Length 0 instead of the "unknown" template page.
    template_section = nullptr;
    templates.reset();
    if (c.with_templates) {
      templates = std::make_unique<TemplateSection>();
      template_section = templates.get();
    }
    attach_client();
    LogCapture log;
    const char *why = "the response body is larger than the download buffer";
    EXPECT_EQ(keyword_unscanned(conn.get(), const_cast<char *>(why)), c.result);
    const std::string wire = answer();
    // The logged URL includes the port, :80, although the request named none.
    EXPECT_EQ(log.has("passed unscanned (fail open): [IP: 10.0.0.7] http://www.example:80/page: "
                      "the response body is larger than the download buffer"),
              c.passed_logged);
    if (c.passed_logged) {
      EXPECT_EQ(conn->log_entry.filter, "keyword-filter");
      EXPECT_EQ(conn->log_entry.reason, "passed unscanned");
    }
    if (c.result == 0) {
      EXPECT_EQ(wire, "");
      EXPECT_FALSE(log.has("refused"));
      continue;
    }
    EXPECT_TRUE(log.has("refused unscanned: [IP: 10.0.0.7] http://www.example:80/page: the "
                        "response body is larger than the download buffer"));
    // The refusal goes out as 503 with the standard reason text for that code.
    EXPECT_EQ(wire.rfind("HTTP/1.1 503 " + std::string(code_to_error(503)) + "\r\n", 0), 0u)
        << wire;
    if (c.with_templates) {
      EXPECT_NE(wire.find("X-Template: unknown"), std::string::npos) << wire;
    } else {
      EXPECT_NE(wire.find("\r\nContent-Length: 0\r\n"), std::string::npos) << wire;
    }
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.filter, "keyword-filter");
    EXPECT_EQ(e.reason, "the page could not be scanned");
    EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
    EXPECT_EQ(conn->variables["FILTER"], "KeyWord Filter");
    EXPECT_EQ(conn->variables["REASON"], "the page could not be scanned");
  }
}

TEST_F(KeywordTest, TheWholeObjectIsAskedForWhenAKeywordRuleMayApply) {
  const XmlFields casino = word("casino", 30);
  struct Case {
    const char *what;
    XmlFields rule;
    bool enabled;
    std::uint32_t bypass;
    int whole;
  };
  // The check runs before the response is known, so a content type pattern cannot exclude a rule:
  // "^image/" still asks for the whole object. Profile, disabled, keyword-less and uncompilable
  // rules do not.
  const Case cases[] = {
      {"a keyword rule", casino, true, 0, 1},
      {"whatever its content type", with(casino, {{"mimetype", "^image/"}}), true, 0, 1},
      {"section off", casino, false, 0, 0},
      {"bypassed", casino, true, BYPASS_KEYWORD, 0},
      {"another profile", with(casino, {{"profiles", "kids"}}), true, 0, 0},
      {"a disabled rule", with(casino, {{"enabled", "false"}}), true, 0, 0},
      {"no keyword", word("", 5), true, 0, 0},
      {"no usable keyword", word("((", 5), true, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    load({c.rule}, 70, c.enabled);
    request("http://www.example/page");
    conn->rheader.reset();  // asked before the response is known
    conn->bypass = c.bypass;
    EXPECT_EQ(keyword_whole_body(conn.get(), nullptr), c.whole);
  }
}

}  // namespace
