// Redirect section: rewrites in place, 302 answers, Location rewrites of server redirections,
// and what a new address may carry into a request line or a Location line.
#include "policy/redirect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/socket.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

using Fields = std::map<std::string, std::string>;

std::string rule_xml(const Fields &given) {
  static const XmlFields defaults = {
      {"enabled", "true"}, {"port", "-1"}, {"sendredirect", "false"}, {"stage", "request"}};
  return xml_element("redirect", REDIRECT_RULE_FIELDS, defaults, given);
}

std::string request_text(const std::string &target, const std::string &extra = "") {
  return "GET " + target + " HTTP/1.1\r\n" + extra + "\r\n";
}

class RedirectTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
    section = std::make_unique<RedirectSection>();
    saved_section = redirect_section;
    redirect_section = section.get();
    request("http://old/x?y");
  }
  void TearDown() override {
    close_peer();
    conn.reset();
    redirect_section = saved_section;
    section.reset();
    loglevel = saved_loglevel;
  }

  void load(const std::vector<Fields> &rules, bool enabled = true) {
    std::string xml = "<quillmoss><redirect><enabled>";
    xml += enabled ? "true" : "false";
    xml += "</enabled>";
    for (const Fields &f : rules) xml += rule_xml(f);
    xml += "</redirect></quillmoss>";
    ASSERT_TRUE(xml_load(*section, xml));
  }
  void request(const std::string &target, const std::string &extra = "") {
    close_peer();
    conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = http_header_parse_request(request_text(target, extra));
    ASSERT_TRUE(conn->header) << target;
    conn->keepalive_client = 1;
  }
  // The client socket becomes one end of a socketpair; answers are read from the other.
  void attach_client() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
  }
  std::string answer() {
    conn->client.reset();
    return read_all(peer, 2000);
  }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  void response(int code, const std::string &location) {
    conn->rheader = http_header_parse_response("HTTP/1.1 " + std::to_string(code) +
                                              " X\r\nLocation: " + location +
                                              "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(conn->rheader);
  }

  int saved_loglevel = 0;
  RedirectSection *saved_section = nullptr;
  std::unique_ptr<RedirectSection> section;
  ConnectionPtr conn;
  int peer = -1;
};

const Fields OLD_TO_NEW = {{"pattern", "^http://old/(.*)"}, {"replace", "http://new/$1"}};

Fields with(Fields f, const Fields &more) {
  for (const auto &[k, v] : more) f[k] = v;
  return f;
}

TEST_F(RedirectTest, RewriteInPlaceSetsTheRequestToTheNewAddress) {
  struct Case {
    const char *what;
    std::string target, extra;
    Fields rule;
    std::string proto, host, file;
    int port, type;
    std::string url;  // empty: not rebuilt (no host yet)
    std::string logged;
  };
  const Case cases[] = {
      {"sub-match", "http://old/x?y", "", OLD_TO_NEW, "http", "new", "/x?y", 80, HEADER_PROXY,
       "http://new:80/x?y", "[IP:127.0.0.1] request for http://old/x?y to http://new/x?y"},
      {"several groups reordered", "http://www.old/docs/a.html", "",
       {{"pattern", "^http://(\\w+)\\.old/(\\w+)/(.*)"}, {"replace", "http://$2.new/$1/$3"}},
       "http", "docs.new", "/www/a.html", 80, HEADER_PROXY, "http://docs.new:80/www/a.html", ""},
      {"a template variable", "http://old/x", "",
       {{"pattern", "^http://old/(.*)"}, {"replace", "http://new/@IP@/$1"}}, "http", "new",
       "/127.0.0.1/x", 80, HEADER_PROXY, "http://new:80/127.0.0.1/x", ""},
      {"the new address's own port", "http://old/x?y", "",
       with(OLD_TO_NEW, {{"replace", "http://new:8081/$1"}}), "http", "new", "/x?y", 8081,
       HEADER_PROXY, "http://new:8081/x?y", ""},
      {"the rule's port", "http://old/x?y", "", with(OLD_TO_NEW, {{"port", "3128"}}), "http",
       "new", "/x?y", 3128, HEADER_PROXY, "http://new:3128/x?y", ""},
      {"no path", "http://old/x", "", with(OLD_TO_NEW, {{"replace", "http://new"}}), "http",
       "new", "/", 80, HEADER_PROXY, "http://new:80/", ""},
      {"a query without path", "http://old/x", "", with(OLD_TO_NEW, {{"replace", "http://new?q"}}),
       "http", "new", "/?q", 80, HEADER_PROXY, "http://new:80/?q", ""},
      {"a bare path keeps scheme, host and port", "http://old:8080/x", "",
       with(OLD_TO_NEW, {{"replace", "/maintenance.html"}}), "http", "old", "/maintenance.html",
       8080, HEADER_PROXY, "http://old:8080/maintenance.html",
       "[IP:127.0.0.1] request for http://old/x to http://old/maintenance.html"},
      {"no scheme", "http://old/x", "", with(OLD_TO_NEW, {{"replace", "new/$1"}}), "http", "new",
       "/x", 80, HEADER_PROXY, "http://new:80/x", ""},
      {"another scheme takes its default port", "http://old/pub/f", "",
       with(OLD_TO_NEW, {{"replace", "FTP://Files/$1"}}), "ftp", "files", "/pub/f", 21,
       HEADER_PROXY, "ftp://files:21/pub/f", ""},
      {"an explicit request port stays", "http://old:8080/x", "", OLD_TO_NEW, "http", "new", "/x",
       8080, HEADER_PROXY, "http://new:8080/x", ""},
      {"origin form made absolute", "/x", "", {{"pattern", "^/x$"}, {"replace", "http://new/y"}},
       "http", "new", "/y", 80, HEADER_PROXY, "http://new:80/y",
       "this was a HTTP request, it's now a proxy request"},
      {"origin form, bare path", "/x", "", {{"pattern", "^/x$"}, {"replace", "/y"}}, "http", "",
       "/y", 80, HEADER_TRANSPARENT, "", "[IP:127.0.0.1] request for /x to /y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({c.rule});
    request(c.target, c.extra);
    conn->variables["IP"] = "127.0.0.1";
    LogCapture log;
    EXPECT_EQ(section->redirect_do(conn.get(), 0), 0);
    const HEADER &h = *conn->header;
    EXPECT_EQ(h.proto, c.proto);
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.file, c.file);
    EXPECT_EQ(h.port, c.port);
    EXPECT_EQ(h.type, c.type);
    if (!c.url.empty()) {
      EXPECT_EQ(h.url, c.url);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
    EXPECT_EQ(log.has("it's now a proxy request"), c.target.front() == '/' && !c.host.empty());
  }
}

TEST_F(RedirectTest, CredentialsFollowTheNewAddressAndStayOutOfTheLog) {
  load({with(OLD_TO_NEW, {{"replace", "http://u:s3cret@new/$1"}})});
  request("http://old/x");
  LogCapture log;
  section->redirect_do(conn.get(), 0);
  EXPECT_EQ(conn->header->host, "new");
  EXPECT_EQ(conn->header->username, "u");
  EXPECT_EQ(conn->header->password, "s3cret");
  EXPECT_TRUE(log.has("request for http://old/x to http://new/x"));
  EXPECT_FALSE(log.has("s3cret"));

  // Credentials given for the old host never go to another one.
  load({OLD_TO_NEW});
  request("http://a:b@old/x");
  ASSERT_EQ(conn->header->username, "a");
  section->redirect_do(conn.get(), 0);
  EXPECT_EQ(conn->header->host, "new");
  EXPECT_TRUE(conn->header->username.empty());
  EXPECT_TRUE(conn->header->password.empty());
}

TEST_F(RedirectTest, UnusableNewAddressesLeaveTheRequestAsItWas) {
  const char *replacements[] = {
      "http://new:99999/$1", "http://new:80x/$1", "ht tp://new/$1", "http://bad host/$1",
      "http:///$1", "http://new\\r\\nX-Injected: 1/$1", "",
  };
  for (const char *replace : replacements) {
    SCOPED_TRACE(replace);
    load({with(OLD_TO_NEW, {{"replace", replace}})});
    request("http://old/x?y");
    LogCapture log;
    EXPECT_EQ(section->redirect_do(conn.get(), 0), 0);
    EXPECT_EQ(conn->header->host, "old");
    EXPECT_EQ(conn->header->file, "/x?y");
    EXPECT_EQ(conn->header->url, "http://old:80/x?y");
    EXPECT_EQ(log.count("redirect: "), 1) << "refused, and said so once";
  }
}

TEST_F(RedirectTest, SendRedirectAnswersWithA302) {
  struct Case {
    const char *what;
    std::string target;
    UrlCommandList commands;
    std::string replace, location;
  };
  const UrlCommandList fresh = {{"fresh", "", false}};
  const Case cases[] = {
      {"plain", "http://old/x?y", {}, "http://new/$1", "http://new/x?y"},
      {"commands go in front of the host", "http://old/x?y", fresh, "http://new/$1",
       "http://xx--fresh.new/x?y"},
      {"commands go after the user-info", "http://old/x", fresh, "http://u:p@new:81/$1",
       "http://u:p@xx--fresh.new:81/x"},
      {"no scheme", "http://old/x", fresh, "new/$1", "xx--fresh.new/x"},
      {"a path gets no commands", "http://old/x", fresh, "/moved/$1", "/moved/x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({with(OLD_TO_NEW, {{"replace", c.replace}, {"sendredirect", "true"}})});
    request(c.target);
    conn->url_commands = c.commands;
    attach_client();
    LogCapture log;
    EXPECT_EQ(section->redirect_do(conn.get(), 0), 1);
    const std::string wire = answer();
    EXPECT_EQ(wire.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("\r\nContent-Length: 0\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nProxy-Connection: keep-alive\r\n"), std::string::npos) << wire;
    EXPECT_TRUE(log.has("[IP:127.0.0.1] sent 302 redirect for request for " + c.target + " to "));
    EXPECT_EQ(conn->header->host, "old") << "the request itself is not rewritten";
  }
}

TEST_F(RedirectTest, A302WithTheRequestBodyUnreadClosesTheConnection) {
  load({with(OLD_TO_NEW, {{"sendredirect", "true"}})});
  request("http://old/x", "Content-Length: 100000\r\n");
  attach_client();
  EXPECT_EQ(section->redirect_do(conn.get(), 0), 1);
  EXPECT_EQ(conn->keepalive_client, 0);
  EXPECT_NE(answer().find("\r\nProxy-Connection: close\r\n"), std::string::npos);
}

TEST_F(RedirectTest, ResponseStageRewritesTheLocationOfRedirections) {
  load({{{"pattern", "^http://old/(.*)"}, {"replace", "http://new/$1"}, {"stage", "response"}}});
  ASSERT_EQ(http_redirect_hook, &redirect_response) << "the section installs its hook";
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    response(code, "http://old/a?b");
    LogCapture log;
    http_redirect_hook(conn.get());
    EXPECT_EQ(conn->rheader->location, "http://new/a?b");
    EXPECT_EQ(conn->rheader->code, code);
    EXPECT_TRUE(log.has("[IP:127.0.0.1] " + std::to_string(code) +
                        " redirect for http://old/a?b to http://new/a?b"));
  }
  for (int code : {200, 201, 304}) {
    SCOPED_TRACE(code);
    response(code, "http://old/a");
    EXPECT_EQ(section->redirect_do(conn.get(), 1), 0);
    EXPECT_EQ(conn->rheader->location, "http://old/a");
  }
}

TEST_F(RedirectTest, StageDecidesWhereARuleActs) {
  struct Case {
    const char *stage;
    bool request, response;
  };
  const Case cases[] = {
      {"response", false, true}, {"request", true, false}, {"both", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stage);
    load({with(OLD_TO_NEW, {{"stage", c.stage}})});
    request("http://old/x");
    response(302, "http://old/y");
    EXPECT_EQ(section->redirect_do(conn.get(), 1), 0);
    EXPECT_EQ(conn->rheader->location, c.response ? "http://new/y" : "http://old/y");
    EXPECT_EQ(conn->header->host, "old") << "the response stage never touches the request";
    EXPECT_EQ(section->redirect_do(conn.get(), 0), 0);
    EXPECT_EQ(conn->header->host, c.request ? "new" : "old");
  }
}

TEST_F(RedirectTest, WhichRuleActs) {
  struct Case {
    const char *what;
    std::vector<Fields> rules;
    bool enabled = true;
    uint32_t bypass = 0;
    std::string host;
  };
  const Fields other = {{"pattern", "^http://old/"}, {"replace", "http://other/"}};
  const Case cases[] = {
      {"the first matching rule", {OLD_TO_NEW, other}, true, 0, "new"},
      {"a rule that does not match is passed", {{{"pattern", "^http://else/"}, {"replace", "http://x/"}}, other},
       true, 0, "other"},
      {"a disabled rule is passed", {with(OLD_TO_NEW, {{"enabled", "false"}}), other}, true, 0,
       "other"},
      {"a pattern that does not compile never matches", {with(OLD_TO_NEW, {{"pattern", "("}}), other},
       true, 0, "other"},
      {"an empty pattern never matches", {with(OLD_TO_NEW, {{"pattern", ""}}), other}, true, 0,
       "other"},
      {"a rule for another profile", {with(OLD_TO_NEW, {{"profiles", "guest"}}), other}, true, 0,
       "other"},
      {"a rule for this profile", {with(OLD_TO_NEW, {{"profiles", "staff"}}), other}, true, 0,
       "new"},
      {"a rule for another group", {with(OLD_TO_NEW, {{"groups", "admins"}})}, true, 0, "old"},
      {"a rule for this group", {with(OLD_TO_NEW, {{"groups", "sales"}})}, true, 0, "new"},
      {"patterns ignore case, white space and comments",
       {{{"pattern", "^HTTP://OLD / (.*)  # path"}, {"replace", "http://new/$1"}}}, true, 0, "new"},
      {"the section is off", {OLD_TO_NEW}, false, 0, "old"},
      {"the redirect bypass", {OLD_TO_NEW}, true, BYPASS_REDIRECT, "old"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules, c.enabled);
    request("http://old/x");
    conn->profiles = {"staff"};
    conn->groups = {"sales"};
    conn->bypass = c.bypass;
    EXPECT_EQ(section->redirect_do(conn.get(), 0), 0);
    EXPECT_EQ(conn->header->host, c.host);
  }
}

TEST_F(RedirectTest, CodingOfTheNewAddress) {
  struct Case {
    const char *what;
    int coding;
    std::string address, expected;
  };
  const Case cases[] = {
      {"encoding: blank", REDIRECT_ENCODE, "http://new/a b", "http://new/a+b"},
      {"encoding keeps the query and escapes", REDIRECT_ENCODE, "http://new/p?q=1&r=%41",
       "http://new/p?q=1&r=%41"},
      {"encoding: CR and LF", REDIRECT_ENCODE, "http://new/a\r\nb", "http://new/a%0D%0Ab"},
      {"encoding: what is not a path character", REDIRECT_ENCODE, "http://new/\"<>+#%zz\x7f\xe9",
       "http://new/%22%3C%3E%2B%23%25zz%7F%E9"},
      {"encoding leaves the host alone", REDIRECT_ENCODE, "http://n<ew/a", "http://n<ew/a"},
      {"encoding without a path", REDIRECT_ENCODE, "http://new", "http://new"},
      {"decoding", REDIRECT_DECODE, "http://new/%41%2fb%3Fc", "http://new/A/b?c"},
      {"decoded blanks and line breaks are encoded again", REDIRECT_DECODE,
       "http://new/a%20b%0d%0aX:%09y", "http://new/a%20b%0D%0AX:%09y"},
      {"decoding keeps %00 and plus signs", REDIRECT_DECODE, "http://new/a%00+b",
       "http://new/a%00+b"},
      {"encoding wins over decoding", REDIRECT_ENCODE | REDIRECT_DECODE, "http://new/a b%41",
       "http://new/a+b%41"},
      {"a path without scheme", REDIRECT_ENCODE, "/a b", "/a+b"},
      {"without coding: raw blanks and controls anywhere", 0, "http://n ew/a\tb\r\n\x7f",
       "http://n%20ew/a%09b%0D%0A%7F"},
      {"without coding: the rest as it is", 0, "http://new/%zz?a=b c", "http://new/%zz?a=b%20c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(redirect_recode(c.address, c.coding), c.expected);
  }
}

TEST_F(RedirectTest, DecodedSubject) {
  const Fields rule = {{"pattern", "/a\\ b$"}, {"replace", "http://new/"}};
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode);
    load({decode ? with(rule, {{"urlcoding", "decodesubject"}}) : rule});
    request("http://old/a%20b");
    section->redirect_do(conn.get(), 0);
    EXPECT_EQ(conn->header->host, decode ? "new" : "old");
  }
}

TEST_F(RedirectTest, LineBreaksFromADecodedSubjectNeverSplitALine) {
  const std::string target = "http://old/a%0d%0aSet-Cookie:%20x=1";
  const Fields rule = with(OLD_TO_NEW, {{"urlcoding", "decodesubject"}});

  load({rule});
  request(target);
  section->redirect_do(conn.get(), 0);
  EXPECT_EQ(conn->header->file, "/a%0D%0ASet-Cookie:%20x=1");
  EXPECT_EQ(conn->header->url, "http://new:80/a%0D%0ASet-Cookie:%20x=1");

  load({with(rule, {{"sendredirect", "true"}})});
  request(target);
  attach_client();
  ASSERT_EQ(section->redirect_do(conn.get(), 0), 1);
  const std::string wire = answer();
  EXPECT_NE(wire.find("\r\nLocation: http://new/a%0D%0ASet-Cookie:%20x=1\r\n"), std::string::npos)
      << wire;
  EXPECT_EQ(wire.find("\r\nSet-Cookie"), std::string::npos) << wire;
}

TEST_F(RedirectTest, LongAddresses) {
  const std::string long_path(1500, 'p');
  const Fields twice = with(OLD_TO_NEW, {{"replace", "http://new/$1$1"}});

  load({OLD_TO_NEW});
  request("http://old/" + long_path);
  section->redirect_do(conn.get(), 0);
  EXPECT_EQ(conn->header->file, "/" + long_path) << "nothing is cut at 1023 characters";

  load({with(OLD_TO_NEW, {{"sendredirect", "true"}})});
  request("http://old/" + long_path);
  attach_client();
  ASSERT_EQ(section->redirect_do(conn.get(), 0), 1);
  EXPECT_NE(answer().find("\r\nLocation: http://new/" + long_path + "\r\n"), std::string::npos);

  // Beyond the longest request target the proxy takes, the rule is refused.
  for (const char *send : {"false", "true"}) {
    SCOPED_TRACE(send);
    load({with(twice, {{"sendredirect", send}})});
    request("http://old/" + long_path);
    attach_client();
    LogCapture log;
    EXPECT_EQ(section->redirect_do(conn.get(), 0), 0);
    EXPECT_EQ(conn->header->host, "old");
    EXPECT_TRUE(log.has("refused: new address of"));
    EXPECT_EQ(answer(), "");
  }
  // Near the limit, a 302 may still grow by its URL commands.
  const std::string near(2000, 'q');
  load({with(OLD_TO_NEW, {{"sendredirect", "true"}})});
  request("http://old/" + near);
  conn->url_commands = {{"fresh", "", false}};
  attach_client();
  EXPECT_EQ(section->redirect_do(conn.get(), 0), 1);
  EXPECT_NE(answer().find("\r\nLocation: http://xx--fresh.new/" + near + "\r\n"), std::string::npos);
}

TEST_F(RedirectTest, LocationAndLogHelpers) {
  const UrlCommandList two = {{"fresh", "", false}, {"bypass", "rw", true}};
  struct Case {
    std::string address, location, loggable;
  };
  const Case cases[] = {
      {"http://new/x", "http://xx--fresh.xx--bypass[rw].new/x", "http://new/x"},
      {"http://u:pw@new/x@y", "http://u:pw@xx--fresh.xx--bypass[rw].new/x@y", "http://u:*@new/x@y"},
      {"http://u@new/x", "http://u@xx--fresh.xx--bypass[rw].new/x", "http://u@new/x"},
      {"u:pw@new?a@b", "u:pw@xx--fresh.xx--bypass[rw].new?a@b", "u:*@new?a@b"},
      {"/x@y", "/x@y", "/x@y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(redirect_location(c.address, two), c.location);
    EXPECT_EQ(redirect_location(c.address, {}), c.address);
    EXPECT_EQ(redirect_loggable(c.address), c.loggable);
  }
}

}  // namespace
