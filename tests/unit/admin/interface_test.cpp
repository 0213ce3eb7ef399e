/*
 * Unit tests of the web interface layer. They cover parsing and limits of CGI arguments, the
 * helpers xatoi, interface_escape and interface_secret_equal, and the session store: random ids,
 * sliding expiry, binding to credentials and eviction when full. They also cover the
 * POST-and-token rule of InterfaceRequest, recognition of interface requests and referers against
 * the global proxy host name, and the script built by interface_pac_text. ProxyHost swaps that
 * global for one test, and connection() builds a CONNECTION_T from a raw request head.
 */
#include "admin/interface.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "proxy/main.h"
#include "testutil.h"

namespace {

using Args = std::map<std::string, std::string>;

// Copies every pair into an ordered std::map, so a whole parse result can be compared with == and
// printed.
Args as_map(const CGIMap &m) { return Args(m.all().begin(), m.all().end()); }

TEST(CgiMapTest, ParsesTable) {
  struct Case {
    const char *text;
    Args expected;
  };
  // As the table expects: the key runs up to the last '=' before the value, so "x=1=2" gives key
  // "x=1". A piece without '=' joins the next key ("flag&a"), and a trailing one is dropped. A
  // repeated key keeps its last value. '+' and well-formed %XX are decoded in both keys and
  // values, while a short or non-hex escape and %00 stay as literal text.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
      {"x=1=2", {{"x=1", "2"}}},
      {"flag&a=b", {{"flag&a", "b"}}},
      {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
      {"a+b=c+d%20e%2Bf", {{"a b", "c d e+f"}}},
      {"%41%42=%7e", {{"AB", "~"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%zz", {{"a", "%zz"}}},
      {"a=%00", {{"a", "%00"}}},
      {"=v&e=", {{"", "v"}, {"e", ""}}},
      {"lonely", {}},
      {"a=1&trailing", {{"a", "1"}}},
      {"a=x%26y%3Dz", {{"a", "x&y=z"}}},
  };
  for (const Case &c : cases) {
    CGIMap m(c.text);
    EXPECT_EQ(as_map(m), c.expected) << c.text;
  }
}

TEST(CgiMapTest, BoundsLongTexts) {
  // "a=" plus TEXT_MAX-2 characters is exactly TEXT_MAX long and is kept. Two more characters make
  // the map reject the whole text and stay empty.
  const std::string big(CGIMap::TEXT_MAX - 2, 'v');
  CGIMap fits("a=" + big);
  EXPECT_EQ(fits.get("a"), big);

  CGIMap over("a=" + big + "vv");
  EXPECT_TRUE(over.empty());

  std::string many;
  // Pairs beyond PIECES_MAX are dropped from the end, so k0 is kept and kPIECES_MAX is not.
  for (std::size_t i = 0; i < CGIMap::PIECES_MAX + 100; ++i) many += "k" + std::to_string(i) + "=1&";
  CGIMap capped(many);
  EXPECT_EQ(capped.size(), CGIMap::PIECES_MAX);
  EXPECT_TRUE(capped.has("k0"));
  EXPECT_FALSE(capped.has("k" + std::to_string(CGIMap::PIECES_MAX)));
}

TEST(CgiMapTest, ReadingAbsentNames) {
  CGIMap m("a=1");
  // get on an absent name returns empty without adding it, while operator[] adds an empty entry,
  // so has("c") becomes true.
  EXPECT_EQ(m.get("b"), "");
  EXPECT_FALSE(m.has("b"));
  EXPECT_EQ(m["c"], "");
  EXPECT_TRUE(m.has("c"));
}

TEST(CgiMapTest, NeverLogsValues) {
  // Debug lines go only to the output of a foreground process.
  const int saved_level = loglevel, saved_daemonize = daemonize;
  // Every log level is on and the process counts as foreground, so debug lines reach the captured
  // stdout. Both settings are restored right after the capture so later tests keep theirs.
  loglevel = ~0;
  daemonize = 0;
  testing::internal::CaptureStdout();
  CGIMap m("username=admin&password=hunter2");
  const std::string out = testing::internal::GetCapturedStdout();
  loglevel = saved_level;
  daemonize = saved_daemonize;
  EXPECT_EQ(m.get("password"), "hunter2");
  // The log line lists the argument names but neither value.
  EXPECT_NE(out.find("cgi arguments: username, password"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("admin"), std::string::npos) << out;
}

TEST(InterfaceTest, XatoiTable) {
  // An empty text gives -1. Otherwise the leading number is read: "7x" gives 7, and "x" gives 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", -1}, {"0", 0}, {"42", 42}, {"-3", -3}, {"7x", 7}, {"x", 0}};
  for (const auto &[text, value] : cases) EXPECT_EQ(xatoi(text), value) << text;
}

TEST(InterfaceTest, EscapeTable) {
  // Existing entities are escaped again ("&amp;" becomes "&amp;amp;"). The NUL case is built with
  // an explicit length of 8, so the byte is part of the string, and it must pass through with the
  // length unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c", "a&quot;b&#39;c"},
      {"&amp;", "&amp;amp;"},
      {"\" onmouseover='x'", "&quot; onmouseover=&#39;x&#39;"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(interface_escape(in), out) << in;
}

TEST(InterfaceTest, SecretEqualTable) {
  // Equality is exact: case and length both count, and two empty strings are equal.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"", "", true},        {"s3cret", "s3cret", true},     {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false}, {"", "x", false},           {"x", "", false},
  };
  for (const auto &[a, b, equal] : cases) EXPECT_EQ(interface_secret_equal(a, b), equal) << a << "|" << b;
}

// Lowercase hex only, so an uppercase digit fails.
bool is_hex(const std::string &s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(InterfaceSessionsTest, CreatesRandomIdsAndTokens) {
  InterfaceSessions store;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Both the id and the token are two hex characters per byte. Across 50 sessions all 100 values
    // must differ, and a session's id never equals its token.
    auto s = store.create("admin", "pw", 1000);
    EXPECT_EQ(s.id.size(), 2 * InterfaceSessions::ID_BYTES);
    EXPECT_EQ(s.token.size(), 2 * InterfaceSessions::ID_BYTES);
    EXPECT_TRUE(is_hex(s.id) && is_hex(s.token));
    EXPECT_NE(s.id, s.token);
    EXPECT_TRUE(seen.insert(s.id).second);
    EXPECT_TRUE(seen.insert(s.token).second);
  }
  // Two stores (two runs of the process) with the same credentials share nothing.
  InterfaceSessions other;
  auto a = store.create("admin", "pw", 1000);
  EXPECT_FALSE(other.use(a.id, "admin", "pw", 1000));
}

TEST(InterfaceSessionsTest, SlidingExpiry) {
  InterfaceSessions store;
  const time_t t0 = 100000;
  const time_t life = InterfaceSessions::LIFETIME;
  auto s = store.create("admin", "pw", t0);
  // t0+life-1 is inside the lifetime, and this use renews it. The next use, at t0+2*life-2, is
  // life-1 after it, so it is still live and renews again. t0+3*life-2 is exactly life after that
  // last use, so the session has expired and is removed.
  auto used = store.use(s.id, "admin", "pw", t0 + life - 1);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->token, s.token);
  // Renewed by the use above: still live past the first hour.
  EXPECT_TRUE(store.use(s.id, "admin", "pw", t0 + 2 * life - 2));
  EXPECT_FALSE(store.use(s.id, "admin", "pw", t0 + 3 * life - 2));
  EXPECT_EQ(store.size(), 0u) << "an expired session is dropped";
}

TEST(InterfaceSessionsTest, BoundToCredentials) {
  struct Case {
    const char *user, *password;
  };
  // Each wrong pair fails and removes the session, so even the right credentials fail afterwards.
  // The pair "adminp" and "w" checks that user and password are not compared as one joined string.
  for (const Case &c : {Case{"admin", "other"}, Case{"root", "pw"}, Case{"admin", ""},
                        Case{"adminp", "w"}}) {
    InterfaceSessions store;
    auto s = store.create("admin", "pw", 10);
    EXPECT_FALSE(store.use(s.id, c.user, c.password, 11)) << c.user << ":" << c.password;
    // Gone for good: changing the credentials back does not revive it.
    EXPECT_FALSE(store.use(s.id, "admin", "pw", 12));
  }
}

TEST(InterfaceSessionsTest, RejectsUnknownAndMalformedIds) {
  InterfaceSessions store;
  auto s = store.create("u", "p", 10);
  std::string flipped = s.id;
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  // Near misses: empty, one character changed, one character short, one character long, and the
  // session's token. None is accepted, and after remove the real id fails too.
  for (const std::string &id : {std::string(), flipped, s.id.substr(1), s.id + "0", s.token})
    EXPECT_FALSE(store.use(id, "u", "p", 11)) << id;
  EXPECT_TRUE(store.use(s.id, "u", "p", 11));
  store.remove(s.id);
  EXPECT_FALSE(store.use(s.id, "u", "p", 12));
}

TEST(InterfaceSessionsTest, FullStoreDropsTheSessionNearestExpiry) {
  InterfaceSessions store;
  // The store is filled to CAPACITY with creation times 1000, 1001 and 1002. Using first at 1003
  // pushes its expiry past all the others, so the next create evicts second, the one with the
  // earliest expiry, and the size stays at CAPACITY.
  auto first = store.create("u", "p", 1000);
  auto second = store.create("u", "p", 1001);
  for (std::size_t i = 2; i < InterfaceSessions::CAPACITY; ++i) store.create("u", "p", 1002);
  EXPECT_EQ(store.size(), InterfaceSessions::CAPACITY);
  store.use(first.id, "u", "p", 1003);  // renewed: now the second is nearest its expiry
  auto newest = store.create("u", "p", 1004);
  EXPECT_EQ(store.size(), InterfaceSessions::CAPACITY);
  EXPECT_TRUE(store.use(first.id, "u", "p", 1005));
  EXPECT_FALSE(store.use(second.id, "u", "p", 1005));
  EXPECT_TRUE(store.use(newest.id, "u", "p", 1005));
}

TEST(InterfaceRequestTest, MayChangeOnlyByPostWithTokenFromTheInterface) {
  const std::string token = "0123456789abcdef";
  struct Case {
    bool post, referer_ok;
    std::string session_token;
    const char *body;
    bool allowed;
  };
  // A change is allowed only with a POST, a valid referer, a non-empty session token and an
  // argument token exactly equal to it. An empty token, an uppercase digit and one extra character
  // all fail, as does an empty token against an empty session.
  const std::vector<Case> cases = {
      {true, true, token, "token=0123456789abcdef&do=1", true},
      {false, true, token, "token=0123456789abcdef&do=1", false},  // a GET
      {true, false, token, "token=0123456789abcdef&do=1", false},  // foreign page
      {true, true, token, "do=1", false},                          // no token
      {true, true, token, "token=&do=1", false},
      {true, true, token, "token=0123456789abcdeF&do=1", false},
      {true, true, token, "token=0123456789abcdef0&do=1", false},
      {true, true, "", "token=&do=1", false},  // no session
  };
  for (const Case &c : cases) {
    InterfaceRequest req;
    req.post = c.post;
    req.referer_ok = c.referer_ok;
    req.token = c.session_token;
    req.args.parse(c.body);
    EXPECT_EQ(req.may_change(), c.allowed) << c.post << c.referer_ok << " " << c.body;
  }
  InterfaceRequest req;
  // token_field writes the session token, escaped, into a hidden input.
  req.token = "ab\"<";
  EXPECT_EQ(req.token_field(), "<input type=\"hidden\" name=\"token\" value=\"ab&quot;&lt;\">");
}

// Sets -H for one test.
class ProxyHost {
 public:
  // Saves the current global and puts it back in the destructor, so later tests see the original
  // even when this one fails.
  explicit ProxyHost(const char *name) : saved_(proxyhost) { proxyhost = name; }
  ~ProxyHost() { proxyhost = saved_; }

 private:
  std::string saved_;
};

CONNECTION_T connection(const std::string &head) {
  CONNECTION_T c;
  c.ip = "127.0.0.1";
  c.header = http_header_parse_request(head);
  // A head that fails to parse records a failure but still returns the connection, with a null
  // header, which callers skip.
  EXPECT_TRUE(c.header) << head;
  return c;
}

TEST(InterfaceRoutingTest, RecognitionTable) {
  ProxyHost host("proxy.example");
  struct Case {
    std::string head;
    bool ours;
    int type_after;
    const char *page_path;
  };
  // An absolute URL to the interface host, in any case, is handled in proxy mode. The same name
  // appearing only in another host's path is not ours. An origin-form request is ours when its
  // path has the interface prefix and Host is the interface name or the proxy host, with port and
  // case ignored; it stays transparent, and its page path loses the prefix. With Host set to the
  // interface name and no prefix, it becomes a proxy request. proxy.example.org, which only starts
  // with the proxy host name, is not ours.
  const std::vector<Case> cases = {
      {"GET http://QuillMoss.CFG/config HTTP/1.1\r\n\r\n", true, HEADER_PROXY, "/config"},
      {"GET http://quillmoss.cfg/c?x=1 HTTP/1.1\r\n\r\n", true, HEADER_PROXY, "/c?x=1"},
      {"GET http://example.com/quillmoss.cfg/ HTTP/1.1\r\n\r\n", false, HEADER_PROXY, ""},
      {"GET /quillmoss.cfg/config HTTP/1.1\r\nHost: quillmoss.cfg\r\n\r\n", true,
       HEADER_TRANSPARENT, "/config"},
      {"GET /quillmoss.cfg HTTP/1.1\r\nHost: proxy.example:8080\r\n\r\n", true,
       HEADER_TRANSPARENT, ""},
      {"GET /QUILLMOSS.CFG/stats HTTP/1.1\r\nHost: PROXY.example\r\n\r\n", true,
       HEADER_TRANSPARENT, "/stats"},
      {"GET /config HTTP/1.1\r\nHost: quillmoss.cfg:80\r\n\r\n", true, HEADER_PROXY, "/config"},
      {"GET /quillmoss.cfg/config HTTP/1.1\r\nHost: www.example.org\r\n\r\n", false,
       HEADER_TRANSPARENT, ""},
      {"GET /quillmoss.cfg/ HTTP/1.1\r\nHost: proxy.example.org\r\n\r\n", false,
       HEADER_TRANSPARENT, ""},
      {"GET /config HTTP/1.1\r\nHost: proxy.example\r\n\r\n", false, HEADER_TRANSPARENT, ""},
  };
  for (const Case &c : cases) {
    CONNECTION_T conn = connection(c.head);
    if (!conn.header) continue;
    EXPECT_EQ(interface_request(&conn), c.ours) << c.head;
    EXPECT_EQ(conn.header->type, c.type_after) << c.head;
    if (c.ours) {
      EXPECT_EQ(interface_page_path(*conn.header), c.page_path) << c.head;
    }
  }
  // A null connection and one without a parsed header are both rejected rather than read.
  EXPECT_FALSE(interface_request(nullptr));
  CONNECTION_T empty;
  EXPECT_FALSE(interface_request(&empty));
}

TEST(InterfaceRoutingTest, RefererTable) {
  ProxyHost host("proxy.example");
  // Valid referers use plain http, in any case. They name the interface host with any port and a
  // path of at least "/", or the proxy host followed by the interface prefix. A longer host, a
  // user part and https all fail. Each failure logs "invalid referer", and a missing referer gives
  // 0 with its own log line.
  const std::vector<std::pair<std::string, int>> cases = {
      {"http://quillmoss.cfg/", 1},
      {"HTTP://QuillMoss.cfg:8080/config", 1},
      {"http://proxy.example/quillmoss.cfg/", 1},
      {"http://proxy.example:3128/quillmoss.cfg/", 1},
      {"http://quillmoss.cfg", 0},
      {"http://quillmoss.cfg.evil.example/", 0},
      {"http://proxy.example.evil/", 0},
      {"http://evil.example/quillmoss.cfg/", 0},
      {"https://quillmoss.cfg/", 0},
      {"http://user@quillmoss.cfg/", 0},
  };
  for (const auto &[referer, valid] : cases) {
    CONNECTION_T conn =
        connection("GET http://quillmoss.cfg/ HTTP/1.1\r\nReferer: " + referer + "\r\n\r\n");
    if (!conn.header) continue;
    LogCapture log;
    EXPECT_EQ(interface_check_referer(&conn), valid) << referer;
    EXPECT_EQ(log.has("invalid referer"), valid == 0) << referer;
  }
  CONNECTION_T none = connection("GET http://quillmoss.cfg/ HTTP/1.1\r\n\r\n");
  LogCapture log;
  EXPECT_EQ(interface_check_referer(&none), 0);
  EXPECT_TRUE(log.has("web interface request without referer"));
}

TEST(InterfaceRoutingTest, RefererWithoutProxyHostName) {
  // With an empty proxy host name, a referer whose host is empty must still be refused, not
  // matched against the empty name.
  ProxyHost host("");
  CONNECTION_T conn = connection("GET http://quillmoss.cfg/ HTTP/1.1\r\nReferer: http:///x\r\n\r\n");
  ASSERT_TRUE(conn.header);
  LogCapture log;
  EXPECT_EQ(interface_check_referer(&conn), 0);
}

}  // namespace

// The script every member hands out must be the same, so that a host goes to the same member
// whichever member the browser fetched it from; it runs in browsers, so nothing from the
// configuration may break out of its strings.
TEST(InterfacePacTest, EveryMemberHandsOutTheSameScript) {
  // Two different own names and input orders must give the same text. The expected list holds each
  // member once, ordered a, b, c, including this proxy's own name.
  const std::string a = interface_pac_text("b.example:3128", {"a.example:3128", "c.example:8080"});
  const std::string b = interface_pac_text("c.example:8080", {"b.example:3128", "a.example:3128"});
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("var members = [\"a.example:3128\", \"b.example:3128\", \"c.example:8080\"];"),
            std::string::npos);
  // The script has no DIRECT fallback.
  EXPECT_EQ(a.find("DIRECT"), std::string::npos);
  // A member listed twice (this proxy also named by a rule) is one member.
  EXPECT_EQ(interface_pac_text("a:1", {"a:1", "b:2"}), interface_pac_text("b:2", {"a:1"}));
  // Entries containing a quote or a closing script tag are left out entirely, so only the own name
  // remains in the list.
  const std::string hostile = interface_pac_text("own:1", {"x\";alert(1);//:1", "y</script>:2"});
  EXPECT_NE(hostile.find("var members = [\"own:1\"];"), std::string::npos) << hostile;
}
