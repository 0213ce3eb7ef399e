// Rewrite section: which rules apply to which part of a request, what they make of the text,
// the buffering decision, and the policy for a body that could not be rewritten.
#include "policy/rewrite.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/xml.h"
#include "core/filebuf.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "net/socket.h"
#include "testutil.h"

namespace {

// Replaces each '<', '>' and '&' with its entity so rule text lands in the XML as characters
// rather than markup. For example, "a<b&c" becomes "a&lt;b&amp;c", which keeps patterns such as
// "<script.*?</script>" and "foo&bar" loadable.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// Builds one rule element from the named fields. Every given value is escaped first. The defaults
// supply an enabled body rule, and the cases rely on this whenever they give neither field.
std::string rule_xml(XmlFields given) {
  static const XmlFields defaults = {{"enabled", "true"}, {"applyto", "body"}};
  // The fields arrive by value, so escaping changes only this copy, never the caller's shared rule
  // such as FOO_TO_BAR.
  for (auto &[name, value] : given) value = xml_escaped(value);
  return xml_element("rewrite", REWRITE_RULE_FIELDS, defaults, given);
}

// Returns a copy of f in which each key of more replaces or adds its value. For example,
// with(FOO_TO_BAR, {{"pattern", ""}}) keeps replace "bar" and empties the pattern.
XmlFields with(XmlFields f, const XmlFields &more) {
  for (const auto &[k, v] : more) f[k] = v;
  return f;
}

Filebuf buffer_of(std::string_view text) {
  Filebuf b;
  b.Add(text);
  return b;
}

// Sends the diagnostic log, debug lines included, to a file while it lives.
class DebugLog {
 public:
  // The file name carries the process id, so test processes running side by side write to separate
  // files. The three globals it changes are saved first, so the destructor can put them back.
  DebugLog()
      : path_(std::filesystem::temp_directory_path() /
              ("qm-rewrite-" + std::to_string(::getpid()) + ".log")),
        saved_level_(loglevel),
        saved_daemonize_(daemonize),
        saved_path_(native_log.path()) {
    // Drops a file left by an earlier run, so text() returns only lines written while this object
    // lives.
    std::filesystem::remove(path_);
    // This is the same every-line level that SetUp uses; debug lines are written only at this
    // level.
    loglevel = 0x1fffffff;
    daemonize = 1;
    native_log.set_path(path_.string());
  }
  ~DebugLog() {
    // The log path is restored before the file is removed, so nothing more is written into a file
    // about to disappear.
    native_log.set_path(saved_path_);
    loglevel = saved_level_;
    daemonize = saved_daemonize_;
    std::filesystem::remove(path_);
  }
  // Copying is deleted because a copy would restore the globals and remove the file a second time.
  DebugLog(const DebugLog &) = delete;
  DebugLog &operator=(const DebugLog &) = delete;

  // Reads the whole file in binary, so the "\r\n" of logged heads stays as written. It must be
  // called before the object is destroyed, because the destructor removes the file.
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::filesystem::path path_;
  int saved_level_, saved_daemonize_;
  std::string saved_path_;
};

// Shared by many cases. With rule_xml's defaults it becomes an enabled body rule that turns "foo"
// into "bar".
const XmlFields FOO_TO_BAR = {{"pattern", "foo"}, {"replace", "bar"}};

class RewriteTest : public testing::Test {
 protected:
  // The schema is loaded once for the whole suite. Every load() below parses against it.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // Each test gets a fresh section published through the rewrite_section global. The previous
  // global is saved for TearDown. A default request is opened, so conn is never empty.
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;  // every line, so the tests can read what was logged
    saved_section = rewrite_section;
    section = std::make_unique<RewriteSection>();
    rewrite_section = section.get();
    request("http://www.example/page");
  }
  // The peer socket and connection go first. The template global is cleared before its object is
  // freed, so it never points at freed memory. Resetting the section nulls rewrite_section (see
  // the registration test), which is why the saved pointer is restored after that reset.
  void TearDown() override {
    close_peer();
    conn.reset();
    template_section = nullptr;
    templates.reset();
    section.reset();
    rewrite_section = saved_section;
    loglevel = saved_loglevel;
  }

  // Wraps the rules, in the given order, in a whole configuration document with the section's own
  // enabled switch. The order matters because rules run in sequence on each other's output.
  void load(const std::vector<XmlFields> &rules, bool enabled = true) {
    std::string xml = "<quillmoss><rewrite><enabled>";
    xml += enabled ? "true" : "false";
    xml += "</enabled>";
    for (const XmlFields &f : rules) xml += rule_xml(f);
    xml += "</rewrite></quillmoss>";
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
    // The Content-Length of 10 is fixed whatever body a case later passes; only the head's
    // Content-Type matters to the rules.
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    conn->rheader = http_header_parse_response(head + "Content-Length: 10\r\n\r\n");
    ASSERT_TRUE(conn->rheader);
  }
  // One end of a socket pair becomes the connection's client socket. The other end is kept as
  // peer, so a test can read what would have been sent to the browser.
  void attach_client() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
  }
  // Dropping the connection's socket closes its end, so the read sees the end of the stream
  // instead of running to its limit.
  std::string answer() {
    conn->client.reset();
    return read_all(peer, 2000);
  }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  // What the body processor makes of text.
  std::string body_rewritten(std::string_view text) {
    Filebuf b = buffer_of(text);
    EXPECT_EQ(rewrite_respmod(conn.get(), &b), 1);
    return std::string(b.view());
  }

  int saved_loglevel = 0;
  RewriteSection *saved_section = nullptr;
  std::unique_ptr<RewriteSection> section;
  std::unique_ptr<TemplateSection> templates;
  ConnectionPtr conn;
  // -1 means no peer socket is open; close_peer() relies on it.
  int peer = -1;
};

// ---- schema and registration -----------------------------------------------------------------

// The bits are read by position: the option list must hold the options in bit order.
TEST_F(RewriteTest, ApplyToOptionsAreInBitOrder) {
  // REWRITE_APPLY_OPTIONS is the reference order. Each schema option must carry the same name at
  // the same index.
  const Subsection &sub = section->subsections[REWRITE_SUB_REWRITE];
  const StringSelectVector &options = sub.fields[REWRITE_RULE_APPLYTO].options;
  ASSERT_EQ(options.size(), std::size(REWRITE_APPLY_OPTIONS));
  for (std::size_t i = 0; i < options.size(); ++i)
    EXPECT_EQ(options[i].name, REWRITE_APPLY_OPTIONS[i]) << i;

  // The first rule names every kind plus failopen, but its pattern "a(b" does not compile. The
  // second rule is a plain post-body rule with no type condition.
  load({{{"comment", "all"}, {"applyto", "clientheader,serverheader,body,postbody,failopen"},
         {"mimetype", "text/html"}, {"pattern", "a(b"}},
        {{"applyto", "postbody"}, {"pattern", "x"}}});
  const std::vector<Rewrite> rules = section->rules_get();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].comment, "all");
  EXPECT_EQ(rules[0].applyto, REWRITE_KINDS | REWRITE_FAIL_OPEN);
  EXPECT_NE(rules[0].mime, nullptr);
  EXPECT_EQ(rules[0].regex, nullptr) << "an invalid pattern makes the rule do nothing";
  EXPECT_EQ(rules[1].applyto, REWRITE_POST_BODY);
  EXPECT_EQ(rules[1].mime, nullptr);
  ASSERT_NE(rules[1].regex, nullptr);
  // Only kinds some usable rule edits are announced to the processors.
  EXPECT_EQ(section->active_kinds(), REWRITE_POST_BODY);
}

// Collects this module's processors and hooks in registry order. Other modules' entries are
// skipped, so only the relative order of this module's own entries is compared.
TEST_F(RewriteTest, ProcessorsAndHooksInOrderAndRemovedWithTheSection) {
  std::vector<std::pair<ProcessorFn, int>> mine;
  for (const Processor &p : processors.entries())
    if (p.function == rewrite_reqmod || p.function == rewrite_respmod ||
        p.function == rewrite_buffcheck || p.function == rewrite_reqheader ||
        p.function == rewrite_respheader)
      mine.emplace_back(p.function, p.kind);
  const std::vector<std::pair<ProcessorFn, int>> expected = {
      {rewrite_reqmod, PROC_REQUEST_MOD},       {rewrite_respmod, PROC_RESPONSE_MOD},
      {rewrite_buffcheck, PROC_BUFFER_CHECK},   {rewrite_reqheader, PROC_REQUEST_HEADER},
      {rewrite_respheader, PROC_RESPONSE_HEADER}};
  EXPECT_EQ(mine, expected);

  std::vector<std::pair<HookFn, int>> hooked;
  for (const Hook &h : hooks.entries())
    if (h.function == rewrite_unscanned || h.function == rewrite_whole_body)
      hooked.emplace_back(h.function, h.kind);
  const std::vector<std::pair<HookFn, int>> expected_hooks = {
      {rewrite_unscanned, HOOK_UNSCANNED_RESPONSE}, {rewrite_whole_body, HOOK_WHOLE_BODY}};
  EXPECT_EQ(hooked, expected_hooks);

  // Destroying the section must both null the global and take every entry out of both registries.
  section.reset();
  EXPECT_EQ(rewrite_section, nullptr);
  for (const Processor &p : processors.entries())
    EXPECT_TRUE(p.function != rewrite_reqmod && p.function != rewrite_respmod &&
                p.function != rewrite_buffcheck && p.function != rewrite_reqheader &&
                p.function != rewrite_respheader);
  for (const Hook &h : hooks.entries())
    EXPECT_TRUE(h.function != rewrite_unscanned && h.function != rewrite_whole_body);
}

// ---- what each kind edits ----------------------------------------------------------------------

TEST_F(RewriteTest, EachKindEditsItsOwnText) {
  // One row per kind and processor. Result is the processor's return value, and logged is a
  // substring that must appear exactly once.
  struct Case {
    const char *what;
    XmlFields rule;
    const char *content_type;  // "" : the response has none; nullptr: no response head
    ProcessorFn processor;
    int result;
    std::string text, expected;
    std::string logged;  // empty: nothing may be logged as matched
  };
  const std::string request_head = "GET /page HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
  const std::string response_head = "HTTP/1.1 200 OK\r\nServer: Apache/2.4\r\n\r\n";
  // In the regex the class is [^\r\n]*, so the replacement covers the User-Agent line up to, but
  // not including, its line break.
  const XmlFields ua = {{"applyto", "clientheader"}, {"pattern", "^User-Agent:[^\\r\\n]*"},
                        {"replace", "User-Agent: quill"}};
  const XmlFields server = {{"applyto", "serverheader"}, {"pattern", "^Server:\\s*\\S+"},
                            {"replace", "Server: hidden"}};
  // Note the results: the request-body processor answers 0 where the head and response-body
  // processors answer 1. A type condition is tested against the response's Content-Type for the
  // body; the expected results show the other kinds tested against the empty text.
  const Case cases[] = {
      {"request head", ua, nullptr, rewrite_reqheader, 1, request_head,
       "GET /page HTTP/1.1\r\nUser-Agent: quill\r\n\r\n",
       "[IP:10.0.0.7] ^User-Agent:[^\\r\\n]* matched 1 times in client header"},
      {"response head", server, "text/html", rewrite_respheader, 1, response_head,
       "HTTP/1.1 200 OK\r\nServer: hidden\r\n\r\n",
       "[IP:10.0.0.7] ^Server:\\s*\\S+ matched 1 times in server header"},
      {"body without a content-type condition, every case of the word", FOO_TO_BAR, "", rewrite_respmod,
       1, "foo FOO Foo fo", "bar bar bar fo", "[IP:10.0.0.7] foo matched 3 times in body"},
      {"body of the named type", with(FOO_TO_BAR, {{"mimetype", "text/html"}}),
       "text/html; charset=utf-8", rewrite_respmod, 1, "<p>foo</p>", "<p>bar</p>",
       "foo matched 1 times in body"},
      {"body of another type", with(FOO_TO_BAR, {{"mimetype", "text/html"}}), "image/png",
       rewrite_respmod, 1, "foo", "foo", ""},
      {"body without a content type is tested as the empty text",
       with(FOO_TO_BAR, {{"mimetype", "text/html"}}), "", rewrite_respmod, 1, "foo", "foo", ""},
      {"post body", with(FOO_TO_BAR, {{"applyto", "postbody"}}), nullptr, rewrite_reqmod, 0,
       "a=foo&b=foo", "a=bar&b=bar", "[IP:10.0.0.7] foo matched 2 times in post body"},
      {"a body rule leaves the request head", FOO_TO_BAR, nullptr, rewrite_reqheader, 1,
       "GET /foo HTTP/1.1\r\n\r\n", "GET /foo HTTP/1.1\r\n\r\n", ""},
      {"a head rule leaves the body", with(ua, {{"pattern", "foo"}}), "", rewrite_respmod, 1,
       "foo", "foo", ""},
      {"a head is never of a content type", with(ua, {{"mimetype", "text/html"}}), nullptr,
       rewrite_reqheader, 1, request_head, request_head, ""},
      {"unless the type pattern accepts the empty text",
       with(server, {{"mimetype", "^$|html"}}), "image/png", rewrite_respheader, 1,
       response_head, "HTTP/1.1 200 OK\r\nServer: hidden\r\n\r\n", "matched 1 times"},
      {"the same holds for a post body", with(FOO_TO_BAR, {{"applyto", "postbody"},
       {"mimetype", "text/html"}}), "text/html", rewrite_reqmod, 0, "foo", "foo", ""},
  };
  // Each case reloads its single rule and opens a new connection. A case with a nullptr type never
  // receives a response head.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({c.rule});
    request("http://www.example/page");
    if (c.content_type) response(c.content_type);
    Filebuf text = buffer_of(c.text);
    // The capture starts after setup, so only the processor's own lines are counted.
    LogCapture log;
    EXPECT_EQ(c.processor(conn.get(), &text), c.result);
    EXPECT_EQ(text.view(), c.expected);
    if (c.logged.empty()) {
      EXPECT_FALSE(log.has(" matched ")) << "nothing matched";
    } else {
      EXPECT_EQ(log.count(c.logged), 1) << c.logged;
    }
  }
}

// Debug lines skip the recent-lines buffer: they are read from the log file.
TEST_F(RewriteTest, ARewrittenHeadIsLoggedWholeWithoutCredentials) {
  // Three rules, one per kind. Each processor below must log its own head in full with the
  // replacement already made, and the body must be logged only as a match count.
  load({{{"applyto", "clientheader"}, {"pattern", "Mozilla"}, {"replace", "Quill"}},
        {{"applyto", "serverheader"}, {"pattern", "Apache"}, {"replace", "web"}},
        FOO_TO_BAR});
  // The credentials here must reach the log only as "Basic *".
  Filebuf head = buffer_of(
      "GET / HTTP/1.1\r\nUser-Agent: Mozilla\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n");
  Filebuf rhead = buffer_of("HTTP/1.1 200 OK\r\nServer: Apache\r\n\r\n");
  Filebuf body = buffer_of("foo");
  std::string logged;
  {
    // Scoped so the file is read before DebugLog restores the globals and removes it.
    DebugLog debug;
    rewrite_reqheader(conn.get(), &head);
    rewrite_respheader(conn.get(), &rhead);
    rewrite_respmod(conn.get(), &body);
    logged = debug.text();
  }
  EXPECT_NE(logged.find("[IP:10.0.0.7] modified: request headers:\nGET / HTTP/1.1\r\n"
                        "User-Agent: Quill\r\nProxy-Authorization: Basic *\r\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos) << "credentials never reach the log";
  EXPECT_NE(logged.find("[IP:10.0.0.7] modified: response headers:\nHTTP/1.1 200 OK\r\n"
                        "Server: web\r\n\r\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("foo matched 1 times in body"), std::string::npos);
  // Counts every "modified:" occurrence in the file by restarting each search one byte past the
  // last hit.
  int modified = 0;
  for (std::size_t at = logged.find("modified:"); at != std::string::npos;
       at = logged.find("modified:", at + 1))
    ++modified;
  EXPECT_EQ(modified, 2) << "one line for each head, none for the body";
}

// Both an empty buffer and a null pointer must return 0 without touching the text or logging a
// match.
TEST_F(RewriteTest, AnEmptyPostBodyIsNeverPassedToTheRules) {
  // A pattern that matches the empty text would give it content.
  load({{{"applyto", "postbody"}, {"pattern", "^"}, {"replace", "injected"}}});
  Filebuf empty;
  LogCapture log;
  EXPECT_EQ(rewrite_reqmod(conn.get(), &empty), 0);
  EXPECT_EQ(rewrite_reqmod(conn.get(), nullptr), 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(log.has("matched"));

  Filebuf one = buffer_of("x");
  EXPECT_EQ(rewrite_reqmod(conn.get(), &one), 0);
  // The anchor "^" matches at the start of "x", so the text gains the replacement in front:
  // "injectedx".
  EXPECT_EQ(one.view(), "injectedx") << "the same rule does edit a body that has bytes";
}

// ---- replacements -----------------------------------------------------------------------------

TEST_F(RewriteTest, RulesApplyInOrderEachOnTheOutputOfTheOneBefore) {
  // Trace of "cat dog": rule 1 gives "dog dog". Rule 2 is disabled and rule 3 edits only client
  // heads, so both skip. Rule 4 then matches both dogs and gives "bird bird". Rule 5 finds
  // nothing, so it logs nothing.
  load({{{"pattern", "cat"}, {"replace", "dog"}},
        {{"enabled", "false"}, {"pattern", "dog"}, {"replace", "disabled"}},
        {{"applyto", "clientheader"}, {"pattern", "dog"}, {"replace", "other kind"}},
        {{"pattern", "dog"}, {"replace", "bird"}},
        {{"pattern", "nothing here"}, {"replace", "x"}}});
  LogCapture log;
  EXPECT_EQ(body_rewritten("cat dog"), "bird bird");
  EXPECT_TRUE(log.has("cat matched 1 times in body"));
  EXPECT_TRUE(log.has("dog matched 2 times in body"));
  EXPECT_EQ(log.count(" matched "), 2) << "a rule without a match logs nothing";
}

// Each row loads one body rule and rewrites text. The rows show group references in the
// replacement, @NAME@ variables, and the options the pattern is compiled with: white space and #
// comments ignored, case ignored, ^ and $ at line breaks, and "." crossing a line break.
TEST_F(RewriteTest, ReplacementsWithGroupsVariablesAndPatternOptions) {
  struct Case {
    const char *what;
    const char *pattern, *replace, *text, *expected;
  };
  // Example from the second row: on "abc", "b(x)?" matches "b" with group 1 unset. $0 gives "b",
  // $1 gives nothing and $$ gives "$", so the result is "a[b||$]c".
  const Case cases[] = {
      {"back-references", "(\\w+)=(\\w+)", "$2=$1", "a=b, cd=ef", "b=a, ef=cd"},
      {"the whole match, an absent group, a dollar", "b(x)?", "[$0|$1|$$]", "abc", "a[b||$]c"},
      {"the host variable, set from the request line", "href=\"/", "href=\"http://@HTTP_HOST@/",
       "<a href=\"/x\">", "<a href=\"http://www.example/x\">"},
      {"a variable's value is inserted literally", "x", "@TRICKY@", "x", "$1\\n"},
      {"an empty replacement deletes", "<script.*?</script>", "",
       "a<SCRIPT>x\ny</script>b", "ab"},
      {"white space in the pattern is ignored", "a b", "X", "ab a b", "X a b"},
      {"\\s matches a blank", "a\\sb", "X", "ab a b", "ab X"},
      {"so does a class", "a[ ]b", "X", "ab a b", "ab X"},
      {"a comment in the pattern", "foo # the word\n", "bar", "foo", "bar"},
      {"case is ignored", "MiXeD", "m", "mixed MIXED Mixed", "m m m"},
      {"^ and $ at line breaks", "^x$", "y", "x\nax\nx", "y\nax\ny"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({{{"pattern", c.pattern}, {"replace", c.replace}}});
    request("http://www.example/page");
    // Set as the pipeline sets it: applied when something first reads the variables.
    variable_set_later(conn.get(), "HTTP_HOST", "www.example");
    // The value itself contains "$1" and a backslash, and the expected output shows both are
    // copied as they are, not expanded again.
    conn->variables["TRICKY"] = "$1\\n";
    EXPECT_EQ(body_rewritten(c.text), c.expected);
  }
}

TEST_F(RewriteTest, ANulByteHidesNothingAfterIt) {
  load({FOO_TO_BAR});
  // The length 12 is given explicitly because a C string would stop at the first NUL; all three
  // "foo" must be found.
  const std::string text("foo\0foo\0\0foo", 12);
  LogCapture log;
  EXPECT_EQ(body_rewritten(text), std::string("bar\0bar\0\0bar", 12));
  EXPECT_TRUE(log.has("foo matched 3 times in body"));
}

TEST_F(RewriteTest, AFailedSubstitutionLeavesTheTextForTheNextRule) {
  // Runaway backtracking on this text hits the match limit.
  const std::string text = "x" + std::string(35, 'a') + "!";
  load({{{"pattern", "(a+)+$"}, {"replace", "gone"}}, {{"pattern", "x"}, {"replace", "y"}}});
  LogCapture log;
  // The first rule's failure leaves the text as it was, and the second rule still turns the
  // leading "x" into "y".
  EXPECT_EQ(body_rewritten(text), "y" + std::string(35, 'a') + "!");
  bool logged = false;
  // The failure line must name the pattern and the client, but must not count as a match.
  for (const std::string &line : log.lines())
    logged = logged || (line.find("(a+)+$") != std::string::npos &&
                        line.find("[IP:10.0.0.7]") != std::string::npos);
  EXPECT_TRUE(logged) << "the failure names the rule's pattern";
  EXPECT_TRUE(log.has("x matched 1 times in body"));
  EXPECT_FALSE(log.has("(a+)+$ matched"));
}

TEST_F(RewriteTest, ALargeBodyWithManyMatchesIsRewrittenInOnePass) {
  // 4 MiB and half a million matches: a rewrite that copied the rest of the text for each
  // match would not finish within the test run's time-out.
  constexpr std::size_t REPEAT = 512 * 1024;
  std::string text;
  text.reserve(REPEAT * 8);
  for (std::size_t i = 0; i < REPEAT; ++i) text += "foo bar ";
  // The space is escaped because unescaped white space in a pattern is ignored.
  load({{{"pattern", "foo\\ bar"}, {"replace", "q"}}});
  LogCapture log;
  const std::string out = body_rewritten(text);
  EXPECT_TRUE(log.has("foo\\ bar matched " + std::to_string(REPEAT) + " times in body"));
  ASSERT_EQ(out.size(), REPEAT * 2);
  EXPECT_EQ(out.substr(0, 6), "q q q ");
  EXPECT_EQ(out.find_first_not_of("q "), std::string::npos);
}

// ---- which requests the rules apply to -----------------------------------------------------------

TEST_F(RewriteTest, ProfilesBypassAndTheSectionSwitch) {
  struct Case {
    const char *what;
    bool enabled;
    XmlFields rule;
    StringList profiles;
    uint32_t bypass;
    bool rewritten;
  };
  // Profile lists match if the connection carries the named profile. A leading "!" inverts this.
  // Only the BYPASS_REWRITE bit turns the rules off; other filters' bits do not.
  const Case cases[] = {
      {"any request", true, FOO_TO_BAR, {}, 0, true},
      {"section off", false, FOO_TO_BAR, {}, 0, false},
      {"rule off", true, with(FOO_TO_BAR, {{"enabled", "false"}}), {}, 0, false},
      {"no pattern", true, with(FOO_TO_BAR, {{"pattern", ""}}), {}, 0, false},
      {"invalid pattern", true, with(FOO_TO_BAR, {{"pattern", "foo("}}), {}, 0, false},
      {"profile carried", true, with(FOO_TO_BAR, {{"profiles", "kids"}}), {"staff", "kids"}, 0,
       true},
      {"profile missing", true, with(FOO_TO_BAR, {{"profiles", "kids"}}), {"staff"}, 0, false},
      {"no profiles at all", true, with(FOO_TO_BAR, {{"profiles", "kids"}}), {}, 0, false},
      {"negated profile carried", true, with(FOO_TO_BAR, {{"profiles", "!kids"}}), {"kids"}, 0,
       false},
      {"negated profile absent", true, with(FOO_TO_BAR, {{"profiles", "!kids"}}), {"staff"}, 0,
       true},
      {"bypassed", true, FOO_TO_BAR, {}, BYPASS_REWRITE, false},
      {"another filter bypassed", true, FOO_TO_BAR, {}, BYPASS_KEYWORD | BYPASS_REDIRECT, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({c.rule}, c.enabled);
    request("http://www.example/page");
    response("text/html");
    conn->profiles = c.profiles;
    conn->bypass = c.bypass;
    // All five decisions must agree for each case. The whole-body and buffering answers must match
    // whether the body is actually rewritten.
    EXPECT_EQ(body_rewritten("foo"), c.rewritten ? "bar" : "foo");
    Filebuf body = buffer_of("foo");
    EXPECT_EQ(section->rewrite_do(conn.get(), &body, REWRITE_BODY), c.rewritten);
    EXPECT_EQ(section->check_match(conn.get(), REWRITE_BODY), c.rewritten ? 1 : 0);
    EXPECT_EQ(rewrite_buffcheck(conn.get(), nullptr), c.rewritten ? 1 : 0)
        << "buffering is asked for exactly when the body would be rewritten";
    EXPECT_EQ(rewrite_whole_body(conn.get(), nullptr), c.rewritten ? 1 : 0);
  }
}

// rewrite_do answers whether any rule applies to the kind, not whether it changed the text. A body
// rule that finds nothing still gives true, and the same rule asked about the post body gives
// false.
TEST_F(RewriteTest, RewriteDoReportsAnApplyingRuleEvenWithoutAMatch) {
  load({FOO_TO_BAR});
  Filebuf body = buffer_of("nothing");
  EXPECT_TRUE(section->rewrite_do(conn.get(), &body, REWRITE_BODY));
  EXPECT_EQ(body.view(), "nothing");
  EXPECT_FALSE(section->rewrite_do(conn.get(), &body, REWRITE_POST_BODY));
  EXPECT_FALSE(section->rewrite_do(conn.get(), &body, 3)) << "not one kind";
}

TEST_F(RewriteTest, TheWebInterfaceIsNeverRewritten) {
  load({with(FOO_TO_BAR, {{"applyto", "clientheader,serverheader,body,postbody"}})});
  // The host is the proxy's own web interface. Every processor must answer 0 there, even the ones
  // that answer 1 for other requests, and none may change the text.
  request("http://quillmoss.cfg/foo");
  for (ProcessorFn p : {rewrite_reqheader, rewrite_respheader, rewrite_respmod, rewrite_reqmod,
                      rewrite_buffcheck}) {
    Filebuf text = buffer_of("foo");
    EXPECT_EQ(p(conn.get(), &text), 0);
    EXPECT_EQ(text.view(), "foo");
  }
  EXPECT_EQ(rewrite_whole_body(conn.get(), nullptr), 0);
}

// The buffering decision follows the content-type condition; the whole-object decision,
// made before the response is known, ignores it.
TEST_F(RewriteTest, BufferingByContentType) {
  // Buffer holds the expected answer from check_match and from rewrite_buffcheck. The whole-body
  // hook must answer 1 in every row.
  struct Case {
    const char *what;
    const char *mimetype;
    const char *content_type;  // nullptr: no response head yet
    int buffer;
  };
  // The condition is searched for inside the type, ignoring case, so "html" accepts
  // "application/xhtml+xml". A missing type or missing head counts as the empty text, which only
  // an empty-accepting pattern passes.
  const Case cases[] = {
      {"no condition", "", "image/png", 1},
      {"no condition, no response", "", nullptr, 1},
      {"named type", "text/html", "text/html", 1},
      {"named type, ignoring case", "text/html", "TEXT/HTML;charset=x", 1},
      {"pattern found inside", "html", "application/xhtml+xml", 1},
      {"another type", "text/html", "image/png", 0},
      {"a response without a type", "text/html", "", 0},
      {"no response head is the empty text", "text/html", nullptr, 0},
      {"a pattern accepting the empty text", "^(text/html)?$", "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({with(FOO_TO_BAR, {{"mimetype", c.mimetype}})});
    request("http://www.example/page");
    if (c.content_type) response(c.content_type);
    EXPECT_EQ(section->check_match(conn.get(), REWRITE_BODY), c.buffer);
    EXPECT_EQ(rewrite_buffcheck(conn.get(), nullptr), c.buffer);
    EXPECT_EQ(rewrite_whole_body(conn.get(), nullptr), 1);
  }

  // Kinds other than the body: a type condition must accept the empty text.
  load({with(FOO_TO_BAR, {{"applyto", "clientheader"}, {"mimetype", "text/html"}})});
  EXPECT_EQ(section->check_match(conn.get(), REWRITE_CLIENT_HEADER), 0);
  EXPECT_EQ(rewrite_whole_body(conn.get(), nullptr), 0) << "no body rule";
  load({with(FOO_TO_BAR, {{"applyto", "clientheader"}, {"mimetype", "^$"}})});
  EXPECT_EQ(section->check_match(conn.get(), REWRITE_CLIENT_HEADER), 1);
  EXPECT_EQ(section->check_match(conn.get(), REWRITE_BODY), 0);
}

// Processors run on every request: with no rule for their kind they must not wait for the
// section lock (held here by a writer) nor touch the text.
TEST_F(RewriteTest, AProcessorWithoutARuleForItsKindTakesNoLock) {
  load({with(FOO_TO_BAR, {{"applyto", "postbody"}})});
  Filebuf head = buffer_of("GET /foo HTTP/1.1\r\n\r\n");
  Filebuf post = buffer_of("foo");
  // The test thread holds the write lock until unlock() below.
  section->write_lock();
  // Every call here has no rule for its kind. Summed answers: header 1 + body 1 + buffer check 0 +
  // whole body 0 = 2, and this must return while the lock is held.
  auto unwanted = std::async(std::launch::async, [&] {
    return rewrite_reqheader(conn.get(), &head) + rewrite_respmod(conn.get(), &head) +
           rewrite_buffcheck(conn.get(), nullptr) + rewrite_whole_body(conn.get(), nullptr);
  });
  // Ten seconds is only a ceiling; a blocked call would exceed it.
  const bool returned = unwanted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The post-body rule does need the lock: it waits for the writer.
  auto wanted = std::async(std::launch::async, [&] { return rewrite_reqmod(conn.get(), &post); });
  const bool waited =
      wanted.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  // Unlocked before any get(), which would otherwise wait forever on the blocked task.
  section->unlock();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(waited);
  EXPECT_EQ(unwanted.get(), 2) << "the head and body processors answer 1, the checks 0";
  EXPECT_EQ(wanted.get(), 0);
  EXPECT_EQ(head.view(), "GET /foo HTTP/1.1\r\n\r\n");
  EXPECT_EQ(post.view(), "bar");
}

// ---- a body that could not be given to the rules ----------------------------------------------------

TEST_F(RewriteTest, AnUnrewritableBodyIsRefusedUnlessEveryApplyingRuleFailsOpen) {
  struct Case {
    const char *what;
    std::vector<XmlFields> rules;
    bool with_templates;
    int result;  // 1: refused
    bool passed_logged;
  };
  // The two rules differ only in failopen. The rows show that a refusal needs some rule that
  // applies to this text/html response and lacks failopen.
  const XmlFields open = {{"applyto", "body,failopen"}, {"pattern", "foo"}};
  const XmlFields closed = {{"applyto", "body"}, {"pattern", "foo"}};
  const Case cases[] = {
      {"no rule", {}, false, 0, false},
      {"only head rules", {with(closed, {{"applyto", "clientheader"}})}, false, 0, false},
      {"a rule of another type", {with(closed, {{"mimetype", "image/"}})}, false, 0, false},
      {"every rule fails open", {open, open}, false, 0, true},
      {"one rule does not", {open, closed}, true, 1, false},
      {"one rule does not, no page templates", {closed}, false, 1, false},
      {"the one that does not is of another type",
       {open, with(closed, {{"mimetype", "image/"}})}, false, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    request("http://www.example/page");
    response("text/html");
    // Template state is cleared for every row, so only rows that ask for templates have them.
    template_section = nullptr;
    templates.reset();
    if (c.with_templates) {
      templates = std::make_unique<TemplateSection>();
      template_section = templates.get();
    }
    attach_client();
    LogCapture log;
    const char *why = "the response body is larger than the download buffer";
    // The hook takes a non-const char pointer, so the reason text is cast.
    EXPECT_EQ(rewrite_unscanned(conn.get(), const_cast<char *>(why)), c.result);
    // Closing the client end and reading the peer shows what was sent. It is empty when the body
    // was let through.
    const std::string wire = answer();
    EXPECT_EQ(log.has("[IP:10.0.0.7] http://www.example:80/page passed unrewritten (fail open): "
                      "the response body is larger than the download buffer"),
              c.passed_logged);
    if (c.passed_logged) {
      EXPECT_EQ(conn->log_entry.filter, "rewrite");
      EXPECT_EQ(conn->log_entry.reason, "passed unrewritten");
    }
    if (c.result == 0) {
      EXPECT_EQ(wire, "");
      EXPECT_FALSE(log.has("refused"));
      continue;
    }
    EXPECT_TRUE(log.has("[IP:10.0.0.7] http://www.example:80/page refused: the response body is "
                        "larger than the download buffer"));
    // rfind at position 0 tests for a prefix: the reply must begin with the 503 status line.
    EXPECT_EQ(wire.rfind("HTTP/1.1 503 " + std::string(code_to_error(503)) + "\r\n", 0), 0u)
        << wire;
    // With templates, the reply carries the template's header. Without them, it is a bare head
    // with an empty body.
    if (c.with_templates) {
      EXPECT_NE(wire.find("X-Template: unknown"), std::string::npos) << wire;
    } else {
      EXPECT_NE(wire.find("\r\nContent-Length: 0\r\n"), std::string::npos) << wire;
    }
    EXPECT_EQ(conn->log_entry.status, 503);
    EXPECT_EQ(conn->log_entry.filter, "rewrite");
    EXPECT_EQ(conn->log_entry.reason, "the page could not be rewritten");
    EXPECT_EQ(conn->variables["FILTER"], "Document Rewrite");
    EXPECT_EQ(conn->variables["REASON"], "the page could not be rewritten");
  }
}

// The whole object is requested before any response exists. So a body rule counts whatever its
// type condition, while bypass, other kinds (even a failopen post-body rule), profiles and
// patterns that fail to compile all rule it out.
TEST_F(RewriteTest, TheWholeObjectIsAskedForWhenABodyRuleMayApply) {
  struct Case {
    const char *what;
    XmlFields rule;
    uint32_t bypass;
    int whole;
  };
  const Case cases[] = {
      {"a body rule", FOO_TO_BAR, 0, 1},
      {"whatever its content type", with(FOO_TO_BAR, {{"mimetype", "^text/html$"}}), 0, 1},
      {"bypassed", FOO_TO_BAR, BYPASS_REWRITE, 0},
      {"a head rule", with(FOO_TO_BAR, {{"applyto", "serverheader"}}), 0, 0},
      {"a post-body rule", with(FOO_TO_BAR, {{"applyto", "postbody,failopen"}}), 0, 0},
      {"another profile", with(FOO_TO_BAR, {{"profiles", "kids"}}), 0, 0},
      {"no usable pattern", with(FOO_TO_BAR, {{"pattern", "(("}}), 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({c.rule});
    request("http://www.example/page");
    conn->bypass = c.bypass;
    EXPECT_EQ(rewrite_whole_body(conn.get(), nullptr), c.whole);
  }
}

}  // namespace
