// Header filter: which lines leave a request or a response as the writer sends it (also
// those kept in slots), which are never touched, what is inserted, and what the log shows.
#include "policy/headerfilter.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <string>
#include <vector>

#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Builds one rule element of the named list (allow, deny or insert). Rules are enabled and apply
// in both directions unless a case gives its own fields.
std::string rule_xml(const char *list, const Fields &given) {
  static const XmlFields defaults = {{"enabled", "true"}, {"direction", "request,response"}};
  return xml_element(list, HDRFILTER_RULE_FIELDS, defaults, given);
}

// The positional constructor lets a case write {defaultdeny, allow, deny, insert} as one brace
// list, leaving out trailing lists.
struct Rules {
  Rules(bool dd = false, std::vector<Fields> a = {}, std::vector<Fields> d = {},
        std::vector<Fields> i = {})
      : defaultdeny(dd), allow(std::move(a)), deny(std::move(d)), insert(std::move(i)) {}
  bool defaultdeny;
  std::vector<Fields> allow, deny, insert;
};

// The request holds framing lines (Host, Content-Length) that must survive every rule. It also
// holds Cookie and Authorization values that must never reach the log.
const std::string REQUEST =
    "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: Agent/1\r\n"
    "X-Trace: abc\r\nCookie: sid=SECRETTOKEN\r\nAuthorization: Basic c2VjcmV0\r\n"
    "Content-Length: 3\r\n\r\n";
// Transfer-Encoding is the framing line of the response and must survive defaultdeny.
const std::string RESPONSE =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Powered-By: php\r\n"
    "Set-Cookie: id=7\r\nTransfer-Encoding: chunked\r\n\r\n";

class HeaderFilterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // Every log bit is set so each filter line reaches LogCapture. The cookie hook is cleared so
  // Cookie and Set-Cookie lines are written from the header as they stand and their removal shows
  // in sent(). Both are restored in TearDown.
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
    saved_cookie_hook = header_cookie_hook;
    header_cookie_hook = nullptr;  // cookie lines are written as they are here
    Fresh();
  }
  void TearDown() override {
    loglevel = saved_loglevel;
    header_cookie_hook = saved_cookie_hook;
  }
  // Reparses both heads, so each case filters headers no earlier case has changed.
  void Fresh() {
    conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = http_header_parse_request(REQUEST);
    conn->rheader = http_header_parse_response(RESPONSE);
    ASSERT_TRUE(conn->header && conn->rheader);
  }
  // Builds an enabled header-filtering section. Allow, deny and insert rules are written in that
  // order after defaultdeny.
  void load(const Rules &r) {
    std::string xml = "<quillmoss><header-filtering><enabled>true</enabled><defaultdeny>";
    xml += r.defaultdeny ? "true" : "false";
    xml += "</defaultdeny>";
    for (const Fields &f : r.allow) xml += rule_xml("allow", f);
    for (const Fields &f : r.deny) xml += rule_xml("deny", f);
    for (const Fields &f : r.insert) xml += rule_xml("insert", f);
    xml += "</header-filtering></quillmoss>";
    ASSERT_TRUE(xml_load(section, xml));
  }
  // The head as the writer sends it: the request to a server, the response to the client.
  std::string sent(int direction) {
    // Writing through header_send_filebuf shows what actually leaves. That is how a line the
    // header keeps in a slot, such as User-Agent, is shown removed as well.
    Filebuf out;
    if (direction == HDRFILTER_REQUEST)
      header_send_filebuf(&out, conn->header.get(), conn.get(), HEADER_SEND_SERVER);
    else
      header_send_filebuf(&out, conn->rheader.get(), conn.get(), HEADER_SEND_CLIENT);
    return std::string(out.view());
  }
  // A CRLF is required on both sides, so "X-Trace: abc" cannot match part of a longer line. The
  // first header line still matches because it follows the start line's CRLF.
  static bool has_line(const std::string &head, const std::string &line) {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }

  int saved_loglevel = 0;
  decltype(header_cookie_hook) saved_cookie_hook = nullptr;
  HeaderSection section;
  ConnectionPtr conn;
};

TEST_F(HeaderFilterTest, LinesLeaveTheHeadAsTheWriterSendsIt) {
  struct Case {
    const char *what;
    Rules rules;
    int direction;
    std::vector<std::string> gone, kept;
    std::vector<std::string> logged;
  };
  // "an allow rule turns a deny around": allow on "trace" keeps X-Trace although deny ^x- matches
  // it. "defaultdeny with no allow rule" removes every line but Host and Content-Length, and logs
  // Cookie and Authorization with their values masked as "*".
  const Case cases[] = {
      {"a pass-through line", {false, {}, {{{"name", "^x-"}}}}, HDRFILTER_REQUEST,
       {"X-Trace: abc"}, {"User-Agent: Agent/1", "Host: www.example.com"},
       {"removed: from client: X-Trace: abc"}},
      {"a response rule leaves requests alone", {false, {}, {{{"name", "^x-"}, {"direction", "response"}}}},
       HDRFILTER_REQUEST, {}, {"X-Trace: abc"}, {}},
      {"in responses", {false, {}, {{{"name", "^x-"}, {"direction", "response"}}}}, HDRFILTER_RESPONSE,
       {"X-Powered-By: php"}, {"Content-Type: text/html"}, {"removed: from server: X-Powered-By: php"}},
      {"a line kept in a slot", {false, {}, {{{"name", "user-agent"}}}}, HDRFILTER_REQUEST,
       {"User-Agent: Agent/1"}, {"X-Trace: abc"}, {"removed: from client: User-Agent: Agent/1"}},
      {"by value", {false, {}, {{{"value", "^agent/"}}}}, HDRFILTER_REQUEST, {"User-Agent: Agent/1"},
       {"X-Trace: abc"}, {}},
      {"an allow rule turns a deny around", {false, {{{"name", "trace"}}}, {{{"name", "^x-"}}}},
       HDRFILTER_REQUEST, {}, {"X-Trace: abc"}, {}},
      {"defaultdeny with no allow rule", {true}, HDRFILTER_REQUEST,
       {"User-Agent: Agent/1", "X-Trace: abc", "Cookie: sid=SECRETTOKEN", "Authorization: Basic c2VjcmV0"},
       {"Host: www.example.com", "Content-Length: 3"},
       {"removed: from client: Cookie: *", "removed: from client: Authorization: *"}},
      {"framing lines of a response", {true}, HDRFILTER_RESPONSE, {"X-Powered-By: php", "Set-Cookie: id=7"},
       {"Transfer-Encoding: chunked"}, {"removed: from server: Set-Cookie: *"}},
  };
  // Every case also checks that the log never shows the secret values or any removal of a framing
  // line.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    Fresh();
    LogCapture log;
    section.filter(conn.get(), c.direction);
    const std::string head = sent(c.direction);
    for (const std::string &line : c.gone) EXPECT_FALSE(has_line(head, line)) << line << "\n" << head;
    for (const std::string &line : c.kept) EXPECT_TRUE(has_line(head, line)) << line << "\n" << head;
    for (const std::string &line : c.logged) EXPECT_TRUE(log.has(line)) << line;
    EXPECT_FALSE(log.has("SECRETTOKEN"));
    EXPECT_FALSE(log.has("c2VjcmV0"));
    EXPECT_FALSE(log.has("removed: from client: Host")) << "framing lines are never removed";
    EXPECT_FALSE(log.has("Content-Length")) << "framing lines are never removed";
  }
}

// Only X-Proxy is added. The empty value, the response-only rule, the staff profile the connection
// does not carry, and the disabled rule each insert nothing, and existing lines stay.
TEST_F(HeaderFilterTest, InsertRules) {
  load(Rules(false, {}, {},
             {{{"name", "X-Proxy"}, {"value", "quillmoss"}},
              {{"name", "X-Empty"}, {"value", ""}},
              {{"name", "X-Reply"}, {"value", "yes"}, {"direction", "response"}},
              {{"name", "X-Staff"}, {"value", "1"}, {"profiles", "staff"}},
              {{"name", "X-Off"}, {"value", "1"}, {"enabled", "false"}}}));
  LogCapture log;
  section.filter(conn.get(), HDRFILTER_REQUEST);
  const std::string head = sent(HDRFILTER_REQUEST);
  EXPECT_TRUE(has_line(head, "X-Proxy: quillmoss"));
  EXPECT_EQ(head.find("X-Empty"), std::string::npos) << "an empty value inserts nothing";
  EXPECT_EQ(head.find("X-Reply"), std::string::npos);
  EXPECT_EQ(head.find("X-Staff"), std::string::npos);
  EXPECT_EQ(head.find("X-Off"), std::string::npos);
  EXPECT_TRUE(has_line(head, "X-Trace: abc"));
  EXPECT_TRUE(log.has("added: to client: X-Proxy: quillmoss"));
}

// The Content-Length and transfer-encoding inserts are refused at load and logged. None of the
// Host, Connection or framing inserts shows up in the sent head, while X-Fine does and the
// original Host stays.
TEST_F(HeaderFilterTest, InsertRulesForFramingLinesAreRefusedWhenLoaded) {
  LogCapture log;
  load(Rules(false, {}, {},
             {{{"name", "Content-Length"}, {"value", "0"}},
              {{"name", "transfer-encoding"}, {"value", "chunked"}},
              {{"name", "Host"}, {"value", "evil"}},
              {{"name", "Connection"}, {"value", "close"}},
              {{"name", "X-Fine"}, {"value", "1"}}}));
  EXPECT_TRUE(log.has("insert rule for Content-Length refused"));
  EXPECT_TRUE(log.has("insert rule for transfer-encoding refused"));
  section.filter(conn.get(), HDRFILTER_REQUEST);
  const std::string head = sent(HDRFILTER_REQUEST);
  EXPECT_TRUE(has_line(head, "X-Fine: 1"));
  EXPECT_TRUE(has_line(head, "Host: www.example.com"));
  EXPECT_EQ(head.find("evil"), std::string::npos);
  EXPECT_EQ(head.find("chunked"), std::string::npos);
  EXPECT_EQ(head.find("Connection: close"), std::string::npos);
}

// With no rules the header is not copied, so HDR_FILTERED stays clear. With defaultdeny but
// BYPASS_HEADER on the connection, nothing is copied or removed either.
TEST_F(HeaderFilterTest, NothingChangesWithoutRulesOrWithTheBypass) {
  load(Rules());
  section.filter(conn.get(), HDRFILTER_REQUEST);
  EXPECT_EQ(conn->header->flags & HDR_FILTERED, 0) << "no copy when no rule can change anything";

  load(Rules(true));
  conn->bypass = BYPASS_HEADER;
  section.filter(conn.get(), HDRFILTER_REQUEST);
  EXPECT_EQ(conn->header->flags & HDR_FILTERED, 0);
  EXPECT_TRUE(has_line(sent(HDRFILTER_REQUEST), "X-Trace: abc"));
}

}  // namespace
