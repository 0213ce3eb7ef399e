// The cache policy: which requests and responses may be cached, when a stored object is
// fresh, what the client's Cache-Control demands of it, which store a new object goes to,
// the download-progress page, and which clients a stored object may answer. Sections are
// loaded from documents against the real schema; disk stores live in temporary folders.
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"
#include "testutil.h"
#include "config/xml.h"

namespace {

namespace fs = std::filesystem;

using namespace cache_fixture;

// An HTTP date that http_date reads back as `t` (the cache's time base).
std::string date_text(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A response head: the status line of a 200, the given lines, the empty line.
std::string head_with(const std::string &lines) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + lines + "\r\n";
}

// ---- configuration ----

// The refresh rule's bounds default to generous ones, so that a case shows only the bound
// it sets.
std::string cache_document(const CacheConfig &c) {
  static const XmlFields refresh_defaults = {
      {"enabled", "true"}, {"cache", "true"},        {"minage", "0"},
      {"maxage", "1000000"}, {"defaultage", "1000000"}, {"lmfactor", "10"}};
  return cache_fixture::cache_document(c, refresh_defaults);
}

// ---- objects ----

// Writes key from `head` and `body` and closes it complete; `conn` chooses the refresh rule
// and the store (none: memory only, the rules without profiles).
::testing::AssertionResult put(CacheSection &cache, CONNECTION_T *conn, const std::string &key,
                               const std::string &head, const std::string &body = body_of(100),
                               int flags = CACHE_WRITING) {
  CACHEMAP *e = cache.cache_open(conn, key.c_str(), head.c_str(), flags);
  if (!e) return ::testing::AssertionFailure() << "creation of " << key << " refused";
  if (cache.add(e, body.data(), body.size()) != 0) {
    cache.cache_close(e, false);
    return ::testing::AssertionFailure() << key << " dropped";
  }
  cache.cache_close(e, true);
  return ::testing::AssertionSuccess();
}

// Places the object's storing at `mtime`.
void set_mtime(CacheSection &cache, const std::string &key, time_t mtime) {
  cache.for_each([&](CACHEMAP &e) {
    if (e.key == key) e.mtime = mtime;
  });
}

// The object's flags as a lookup sees them, nothing when the lookup gives no object. The
// use taken is given back.
std::optional<int> lookup(CacheSection &cache, const std::string &key, int flags,
                          CONNECTION_T *conn = nullptr) {
  CACHEMAP *e = cache.cache_open(conn, key.c_str(), nullptr, flags);
  if (!e) return std::nullopt;
  const int f = cache.flag_get(e);
  cache.cache_close(e, false);
  return f;
}

struct Times {
  time_t mtime = 0, heuristic = 0;
};
std::optional<Times> times_of(CacheSection &cache, const std::string &key) {
  std::optional<Times> out;
  cache.for_each([&](CACHEMAP &e) {
    if (e.key == key) out = Times{e.mtime, e.heuristic};
  });
  return out;
}

std::unique_ptr<HEADER> request(const std::string &url, const std::string &lines = "") {
  return http_header_parse_request("GET " + url + " HTTP/1.1\r\nHost: example.com\r\n" + lines +
                                   "\r\n");
}

class CachePolicyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "cache_policy_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    unlink_list_flush();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string folder(const std::string &name) {
    const std::string path = root_ + "/" + name;
    fs::create_directories(path);
    return path;
  }
  static std::unique_ptr<CacheSection> start(const CacheConfig &c) {
    auto cache = std::make_unique<CacheSection>();
    EXPECT_TRUE(xml_load(*cache, cache_document(c)));
    return cache;
  }

  std::string root_;
};

// ---- what may be cached ---------------------------------------------------------------------

TEST(CacheCacheable, Requests) {
  const struct {
    const char *what;
    std::string text;
    bool cacheable;
  } cases[] = {
      {"proxy-form GET", "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n", true},
      {"request no-cache only asks for validation",
       "GET http://example.com/a HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n", true},
      {"Range", "GET http://example.com/a HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n", false},
      {"POST", "POST http://example.com/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"HEAD", "HEAD http://example.com/a HTTP/1.1\r\n\r\n", false},
      {"Authorization",
       "GET http://example.com/a HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n", false},
      {"user and password in the URL", "GET http://user:pw@example.com/a HTTP/1.1\r\n\r\n",
       false},
      {"anonymous with a password in the URL",
       "GET ftp://anonymous:me%40example.com@example.com/a HTTP/1.1\r\n\r\n", false},
      {"no-store", "GET http://example.com/a HTTP/1.1\r\nCache-Control: no-store\r\n\r\n", false},
      {"no-store in a list, any case, blanks",
       "GET http://example.com/a HTTP/1.1\r\nCache-Control: max-age=0 ,  No-Store \r\n\r\n",
       false},
      {"no-store on a second line",
       "GET http://example.com/a HTTP/1.1\r\nCache-Control: max-age=0\r\n"
       "Cache-Control: no-store\r\n\r\n",
       false},
      {"a directive that only begins like no-store",
       "GET http://example.com/a HTTP/1.1\r\nCache-Control: no-stored\r\n\r\n", true},
      {"origin-form", "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto h = http_header_parse_request(c.text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CacheSection::cacheable(h.get()), c.cacheable);
  }
  EXPECT_FALSE(CacheSection::cacheable(nullptr));
}

// Credentials reach the record from the URL and from the proxy's own authentication paths;
// a user name alone is set directly.
TEST(CacheCacheable, RequestUserNames) {
  const struct {
    const char *username, *password;
    bool cacheable;
  } cases[] = {
      {"", "", true},
      {"bob", "", false},
      {"anonymous", "", true},
      {"Anonymous", "", true},
      {"anonymously", "", false},
      {"bob", "secret", false},
      {"anonymous", "guest", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.username) + ":" + c.password);
    auto h = request("http://example.com/a");
    ASSERT_NE(h, nullptr);
    h->username = c.username;
    h->password = c.password;
    EXPECT_EQ(CacheSection::cacheable(h.get()), c.cacheable);
  }
}

TEST(CacheCacheable, Responses) {
  const struct {
    const char *what;
    std::string text;
    bool cacheable;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true},
      {"206", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/1000\r\n"
              "Content-Length: 100\r\n\r\n", false},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"203", "HTTP/1.1 203 Non-Authoritative Information\r\n\r\n", false},
      {"301", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://example.com/\r\n\r\n", false},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", false},
      {"private", "HTTP/1.1 200 OK\r\nCache-Control: private\r\n\r\n", false},
      {"no-store", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n", false},
      {"private in a list, any case, blanks",
       "HTTP/1.1 200 OK\r\nCache-Control: max-age=60 ,\tPRIVATE\r\n\r\n", false},
      {"no-store in a list", "HTTP/1.1 200 OK\r\nCache-Control: public, no-store, max-age=9\r\n\r\n",
       false},
      {"no-store on a second line",
       "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nCache-Control: NO-STORE\r\n\r\n", false},
      {"public, max-age", "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\n\r\n", true},
      {"directives that only contain private or no-store",
       "HTTP/1.1 200 OK\r\nCache-Control: x-private, no-storex\r\n\r\n", true},
      {"no-cache may be stored", "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", true},
      {"Set-Cookie", "HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\n\r\n", false},
      {"set-cookie2 in lower case", "HTTP/1.1 200 OK\r\nset-cookie2: a=b\r\n\r\n", false},
      {"Vary: *", "HTTP/1.1 200 OK\r\nVary: *\r\n\r\n", false},
      {"Vary: User-Agent", "HTTP/1.1 200 OK\r\nVary: User-Agent\r\n\r\n", false},
      {"Vary: Accept-Encoding, Cookie", "HTTP/1.1 200 OK\r\nVary: Accept-Encoding, Cookie\r\n\r\n",
       false},
      {"Vary on two lines", "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nVary: Cookie\r\n\r\n",
       false},
      {"Vary: Accept-Encoding", "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\n\r\n", true},
      {"Vary: accept-encoding with blanks and an empty element",
       "HTTP/1.1 200 OK\r\nVary:  accept-encoding , \r\n\r\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto h = http_header_parse_response(c.text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CacheSection::cacheable(h.get()), c.cacheable);
  }
}

// Header names are told apart by their letters only, ignoring case: a line of the same length
// or differing only where case cannot apply is not a cookie or a Vary line.
TEST(CacheCacheable, ResponseLineNames) {
  const struct {
    std::string name, value;
    bool cacheable;
  } cases[] = {
      {"Set-Cookie", "a=b", false},
      {"sEt-CoOkIe", "a=b", false},
      {"SET-COOKIE2", "a=b", false},
      {"Set-Cookie3", "a=b", true},
      {"Set_Cookie", "a=b", true},
      {"Set\rCookie", "a=b", true},  // '-' and CR differ in the case bit only
      {"Connection", "close", true},
      {"Vary", "*", false},
      {"vARY", "Cookie", false},
      {"Var\x99", "*", true},
      {"ETag", "\"x\"", true},
      {"Varies", "*", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto h = http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->headers.push_back({true, c.name, c.value});
    EXPECT_EQ(CacheSection::cacheable(h.get()), c.cacheable);
  }
}

// ---- freshness at lookup --------------------------------------------------------------------

// Each object is stored `age` seconds ago (T); Last-Modified is given relative to T,
// Expires relative to the test's now. The margins are wide enough for the clock to move
// during the test.
TEST_F(CachePolicyTest, FreshnessAtLookup) {
  struct Case {
    const char *what;
    XmlFields rule;
    std::string lines;                       // further head lines
    std::optional<long> modified_before;     // Last-Modified = T - this
    std::optional<long> expires_in;          // Expires = now + this
    long age;
    bool expired;
    std::optional<long> heuristic_after;     // expected heuristic - T
  };
  const Case cases[] = {
      {"nothing to judge freshness by", {}, "", {}, {}, 0, true, 0},
      {"Last-Modified at the storing gives no heuristic", {}, "", 0, {}, 0, true, 0},
      {"Last-Modified after the storing gives no heuristic", {}, "", -100, {}, 0, true, 0},
      {"heuristic: a tenth of 1000 s, not yet passed", {}, "", 1000, {}, 50, false, 100},
      {"heuristic: a tenth of 1000 s, passed", {}, "", 1000, {}, 150, true, 100},
      {"max-age not yet passed", {}, "Cache-Control: max-age=60\r\n", {}, {}, 30, false, {}},
      {"max-age passed", {}, "Cache-Control: max-age=60\r\n", {}, {}, 90, true, {}},
      {"MAX-AGE in upper case", {}, "Cache-Control: MAX-AGE=60\r\n", {}, {}, 0, false, {}},
      {"max-age that is no number", {}, "Cache-Control: max-age=abc\r\n", {}, {}, 0, true, {}},
      {"max-age beats Expires: 0", {}, "Cache-Control: max-age=60\r\nExpires: 0\r\n", {}, {}, 0,
       false, {}},
      {"Expires in the future", {}, "", {}, 100, 0, false, {}},
      {"Expires passed", {}, "", {}, -100, 0, true, {}},
      {"Expires: 0", {}, "Expires: 0\r\n", {}, {}, 0, true, {}},
      {"unreadable Expires", {}, "Expires: soon\r\n", {}, {}, 0, true, {}},
      {"unreadable Expires does not fall back to the heuristic", {}, "Expires: soon\r\n", 100000,
       {}, 0, true, {}},
      {"minage: modified 100 s ago", {{"minage", "300"}}, "Cache-Control: max-age=3600\r\n", 100,
       {}, 0, true, {}},
      {"minage: modified 400 s ago", {{"minage", "300"}}, "Cache-Control: max-age=3600\r\n", 400,
       {}, 0, false, {}},
      {"maxage bounds max-age", {{"maxage", "100"}}, "Cache-Control: max-age=3600\r\n", {}, {},
       200, true, {}},
      {"maxage bounds Expires", {{"maxage", "100"}}, "", {}, 3600, 200, true, {}},
      {"defaultage bounds the heuristic", {{"defaultage", "500"}}, "", 100000, {}, 1000, true,
       10000},
      {"defaultage leaves the heuristic within it", {{"defaultage", "5000"}}, "", 100000, {},
       1000, false, 10000},
      {"defaultage does not bound Expires", {{"defaultage", "500"}}, "", {}, 10000, 1000, false,
       {}},
      {"defaultage does not bound max-age", {{"defaultage", "500"}},
       "Cache-Control: max-age=5000\r\n", {}, {}, 1000, false, {}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CacheConfig cfg;
    cfg.refresh = {c.rule};
    auto cache = start(cfg);
    const std::string key = "http://example.com:80/fresh" + std::to_string(n++);
    const time_t now = utc_time();
    const time_t stored = now - c.age;
    std::string lines = c.lines;
    if (c.modified_before) {
      const time_t lm = stored - *c.modified_before;
      ASSERT_EQ(http_date(date_text(lm)), lm);
      lines += "Last-Modified: " + date_text(lm) + "\r\n";
    }
    if (c.expires_in) lines += "Expires: " + date_text(now + *c.expires_in) + "\r\n";
    ASSERT_TRUE(put(*cache, nullptr, key, head_with(lines)));
    set_mtime(*cache, key, stored);

    const std::optional<int> flags = lookup(*cache, key, CACHE_OFFLINE);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ((*flags & CACHE_EXPIRED) != 0, c.expired);
    EXPECT_FALSE(*flags & CACHE_VIOLATION);
    if (c.heuristic_after) {
      const auto t = times_of(*cache, key);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->heuristic, *c.heuristic_after ? stored + *c.heuristic_after : 0);
    }
    // Staleness alone never hides an object: the caller validates it.
    EXPECT_TRUE(lookup(*cache, key, 0).has_value());
  }
}

// The heuristic of a document last modified 40 years before its storing, at lmfactor 100,
// lies 40 years ahead; a product taken in 32 bits would wrap and put it anywhere.
TEST_F(CachePolicyTest, HeuristicOfAnOldDocumentDoesNotWrap) {
  CacheConfig cfg;
  cfg.refresh = {{{"lmfactor", "100"}, {"maxage", "4000000000"}, {"defaultage", "4000000000"}}};
  auto cache = start(cfg);
  const std::string key = "http://example.com:80/old";
  const time_t now = utc_time();
  const time_t lm = now - 40L * 365 * 86400;
  ASSERT_EQ(http_date(date_text(lm)), lm);
  ASSERT_TRUE(put(*cache, nullptr, key, head_with("Last-Modified: " + date_text(lm) + "\r\n")));
  set_mtime(*cache, key, now);

  const std::optional<int> flags = lookup(*cache, key, CACHE_OFFLINE);
  ASSERT_TRUE(flags.has_value());
  EXPECT_FALSE(*flags & CACHE_EXPIRED);
  const auto t = times_of(*cache, key);
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(t->heuristic, t->mtime);
  EXPECT_EQ(t->heuristic, now + (now - lm));
}

// The refresh rule is chosen by the profiles of the connection that stores the object; with
// none applying the object has no freshness at all.
TEST_F(CachePolicyTest, RefreshRuleSelection) {
  enum Outcome { FRESH, STALE, REFUSED };
  const struct {
    const char *what;
    std::vector<XmlFields> rules;
    std::optional<StringList> writer;  // profiles of the storing connection, none: no connection
    Outcome outcome;
  } cases[] = {
      {"rule for the writer's profile", {{{"profiles", "staff"}}}, StringList{"staff"}, FRESH},
      {"rule for another profile", {{{"profiles", "staff"}}}, StringList{"guest"}, STALE},
      {"rule with profiles, writer without", {{{"profiles", "staff"}}}, StringList{}, STALE},
      {"rule with profiles, no connection", {{{"profiles", "staff"}}}, std::nullopt, STALE},
      {"disabled rule", {{{"enabled", "false"}}}, StringList{}, STALE},
      {"first applying rule forbids caching",
       {{{"profiles", "staff"}, {"cache", "false"}}, {}}, StringList{"staff"}, REFUSED},
      {"a rule for others forbids caching", {{{"profiles", "staff"}, {"cache", "false"}}, {}},
       StringList{"guest"}, FRESH},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CacheConfig cfg;
    cfg.refresh = c.rules;
    auto cache = start(cfg);
    CONNECTION_T writer;
    if (c.writer) writer.profiles = *c.writer;
    const std::string key = "http://example.com:80/rule" + std::to_string(n++);
    const ::testing::AssertionResult stored =
        put(*cache, c.writer ? &writer : nullptr, key, head_with("Cache-Control: max-age=3600\r\n"));
    if (c.outcome == REFUSED) {
      EXPECT_FALSE(stored);
      EXPECT_FALSE(cache->exists(key));
      continue;
    }
    ASSERT_TRUE(stored);
    set_mtime(*cache, key, utc_time() - 10);
    const std::optional<int> flags = lookup(*cache, key, CACHE_OFFLINE);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ((*flags & CACHE_EXPIRED) != 0, c.outcome == STALE);
  }
}

// A stored head's no-cache makes the object a violation: stale, and hidden from a plain
// lookup unless violations are allowed; an offline lookup still gets it.
TEST_F(CachePolicyTest, ServerForbiddenObjects) {
  const struct {
    const char *what;
    std::string cache_control;
    bool violations;
    int lookup_flags;
    bool returned, violation;
  } cases[] = {
      {"no-cache, violations off, plain", "max-age=60, no-cache", false, 0, false, true},
      {"no-cache, violations off, offline", "max-age=60, no-cache", false, CACHE_OFFLINE, true,
       true},
      {"no-cache, violations on, plain", "max-age=60, no-cache", true, 0, true, true},
      {"NO-CACHE in upper case", "max-age=60, NO-CACHE", false, 0, false, true},
      {"must-revalidate is no violation", "max-age=60, must-revalidate", false, 0, true, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CacheConfig cfg;
    cfg.globals = {{"violations", c.violations ? "true" : "false"}};
    auto cache = start(cfg);
    const std::string key = "http://example.com:80/forbidden" + std::to_string(n++);
    ASSERT_TRUE(put(*cache, nullptr, key, head_with("Cache-Control: " + c.cache_control + "\r\n")));
    const std::optional<int> flags = lookup(*cache, key, c.lookup_flags);
    ASSERT_EQ(flags.has_value(), c.returned);
    // The object stays for the lookups that may have it.
    const std::optional<int> offline = lookup(*cache, key, CACHE_OFFLINE);
    ASSERT_TRUE(offline.has_value());
    EXPECT_TRUE(*offline & CACHE_EXPIRED);
    EXPECT_EQ((*offline & CACHE_VIOLATION) != 0, c.violation);
  }
}

// ---- the request's demands ------------------------------------------------------------------

TEST_F(CachePolicyTest, RequestDemandsSetValidate) {
  struct Object {
    std::string lines;
    long modified_before;  // Last-Modified = T - this, 0 for none
    long age;
  };
  // max-age=100 stored 200 s ago: expired 100 s ago. Last-Modified 1000 s before storing at
  // lmfactor 10: the heuristic passed 100 s ago.
  const Object fresh{"Cache-Control: max-age=3600\r\n", 0, 100};
  const Object expired{"Cache-Control: max-age=100\r\n", 0, 200};
  const Object heuristic_expired{"", 1000, 200};
  const Object must_revalidate{"Cache-Control: max-age=100, must-revalidate\r\n", 0, 200};
  const Object no_cache{"Cache-Control: max-age=100, no-cache\r\n", 0, 200};
  const struct {
    const char *what;
    const Object &object;
    bool prefetched;
    std::string cache_control;  // of the request, empty for no line
    bool validate;
  } cases[] = {
      {"fresh, no demands", fresh, false, "", false},
      {"fresh, no-cache", fresh, false, "no-cache", true},
      {"fresh, No-Cache", fresh, false, "No-Cache", true},
      {"fresh, max-age below its age", fresh, false, "max-age=50", true},
      {"fresh, max-age=0", fresh, false, "max-age=0", true},
      {"fresh, max-age above its age", fresh, false, "max-age=500", false},
      {"fresh, min-fresh beyond its expiry", fresh, false, "min-fresh=7200", true},
      {"fresh, min-fresh within its expiry", fresh, false, "min-fresh=60", false},
      {"expired, no demands", expired, false, "", true},
      {"expired 100 s ago, max-stale=3600", expired, false, "max-stale=3600", false},
      {"expired 100 s ago, max-stale=60", expired, false, "max-stale=60", true},
      {"heuristic passed 100 s ago, max-stale=3600", heuristic_expired, false, "max-stale=3600",
       false},
      {"heuristic passed 100 s ago, max-stale=60", heuristic_expired, false, "max-stale=60",
       true},
      {"expired, max-stale=3600 then no-cache", expired, false, "max-stale=3600, no-cache", true},
      // The client's own limits are not lifted by its max-stale, whatever their order.
      {"expired, no-cache then max-stale=3600", expired, false, "no-cache, max-stale=3600", true},
      {"expired, max-age below its age then max-stale", expired, false,
       "max-age=10, max-stale=3600", true},
      {"stored must-revalidate, max-stale=3600", must_revalidate, false, "max-stale=3600", true},
      {"stored no-cache, max-stale=3600", no_cache, false, "max-stale=3600", true},
      {"prefetched, max-age below its age", fresh, true, "max-age=10", false},
      {"prefetched, no-cache", fresh, true, "no-cache", true},
      {"prefetched and expired", expired, true, "", false},
  };
  CacheConfig cfg;
  // Prefetched objects stay prefetched for the whole test.
  cfg.globals = {{"prefetchwindow", "100000"}};
  auto cache = start(cfg);
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto req = request("http://example.com/check" + std::to_string(n++),
                       c.cache_control.empty() ? "" : "Cache-Control: " + c.cache_control + "\r\n");
    ASSERT_NE(req, nullptr);
    const std::string key = req->url;
    const time_t stored = utc_time() - c.object.age;
    std::string lines = c.object.lines;
    if (c.object.modified_before)
      lines += "Last-Modified: " + date_text(stored - c.object.modified_before) + "\r\n";
    ASSERT_TRUE(put(*cache, nullptr, key, head_with(lines)));
    set_mtime(*cache, key, stored);

    // The pipeline's form: the object the caller holds.
    CACHEMAP *e = cache->cache_open(nullptr, key.c_str(), nullptr, CACHE_OFFLINE);
    ASSERT_NE(e, nullptr);
    if (c.prefetched) cache->flag_set(e, CACHE_PREFETCHED);
    ASSERT_FALSE(cache->flag_get(e) & CACHE_VALIDATE);
    cache->check(req.get(), e);
    EXPECT_EQ((cache->flag_get(e) & CACHE_VALIDATE) != 0, c.validate) << "held";
    cache->flag_unset(e, CACHE_VALIDATE);
    cache->cache_close(e, false);

    // The lookup by the request's URL.
    cache->check(req.get());
    const std::optional<int> flags = lookup(*cache, key, CACHE_OFFLINE);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ((*flags & CACHE_VALIDATE) != 0, c.validate) << "by URL";
  }
}

// ---- store selection ------------------------------------------------------------------------

// Store A (100 MB) holds 3 MB, store B (4 MB) holds 2 MB: fewest bytes is B, smallest share
// of its size is A.
TEST_F(CachePolicyTest, StorePolicyChoosesTheStore) {
  const struct {
    const char *policy;
    bool in_a;
  } cases[] = {{"leastbytes", false}, {"leastused", true}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.policy);
    const std::string a = folder("a" + std::to_string(n)), b = folder("b" + std::to_string(n));
    ++n;
    CONNECTION_T conn;
    XmlFields store_a = {{"path", a}, {"size", "100M"}}, store_b = {{"path", b}, {"size", "4M"}};
    {
      CacheConfig only_a;
      only_a.stores = {store_a};
      auto cache = start(only_a);
      ASSERT_TRUE(put(*cache, &conn, "http://example.com:80/three", HEAD, body_of(3000000)));
    }
    {
      CacheConfig only_b;
      only_b.stores = {store_b};
      auto cache = start(only_b);
      ASSERT_TRUE(put(*cache, &conn, "http://example.com:80/two", HEAD, body_of(2000000)));
    }
    CacheConfig both;
    both.globals = {{"storepolicy", c.policy}};
    both.stores = {store_a, store_b};
    auto cache = start(both);
    const auto before = cache->stores_get();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[0].bytes, HEAD.size() + 3000000);
    ASSERT_EQ(before[1].bytes, HEAD.size() + 2000000);

    const std::string key = "http://example.com:80/new";
    ASSERT_TRUE(put(*cache, &conn, key, HEAD));
    EXPECT_EQ(file_exists(cache_filename(a, key)), c.in_a);
    EXPECT_EQ(file_exists(cache_filename(b, key)), !c.in_a);
    const auto after = cache->stores_get();
    EXPECT_EQ(after[0].objects, c.in_a ? 2 : 1);
    EXPECT_EQ(after[1].objects, c.in_a ? 1 : 2);
  }
}

// The first store ties with the second (both empty) and wins the tie when it may be chosen.
TEST_F(CachePolicyTest, StoresThatAreNeverChosen) {
  const struct {
    const char *what;
    XmlFields first;
    StringList writer_profiles;
    bool first_chosen;
  } cases[] = {
      {"usable store", {}, {}, true},
      {"disabled", {{"enabled", "false"}}, {}, false},
      {"empty path", {{"path", ""}}, {}, false},
      {"size 0", {{"size", "0"}}, {}, false},
      {"profiles of another writer", {{"profiles", "staff"}}, {"guest"}, false},
      {"profiles, writer without", {{"profiles", "staff"}}, {}, false},
      {"profiles of this writer", {{"profiles", "staff"}}, {"staff"}, true},
  };
  for (const char *policy : {"leastbytes", "leastused"}) {
    int n = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(policy) + ": " + c.what);
      const std::string tag = std::string(policy) + std::to_string(n++);
      const std::string first = folder("first-" + tag), second = folder("second-" + tag);
      XmlFields first_fields = {{"path", first}};
      for (const auto &[k, v] : c.first) first_fields[k] = v;
      CacheConfig cfg;
      cfg.globals = {{"storepolicy", policy}};
      cfg.stores = {first_fields, {{"path", second}}};
      auto cache = start(cfg);
      CONNECTION_T conn;
      conn.profiles = c.writer_profiles;
      const std::string key = "http://example.com:80/" + tag;
      ASSERT_TRUE(put(*cache, &conn, key, HEAD));
      EXPECT_EQ(file_exists(cache_filename(first, key)), c.first_chosen);
      EXPECT_EQ(file_exists(cache_filename(second, key)), !c.first_chosen);
      EXPECT_EQ(cache->stores_get()[1].objects, c.first_chosen ? 0 : 1);
    }
  }
}

// ---- the download-progress page -------------------------------------------------------------

TEST_F(CachePolicyTest, SendStatusFillsTheProgressVariables) {
  std::unique_ptr<TemplateSection> templates = std::make_unique<TemplateSection>();
  ASSERT_TRUE(xml_load(*templates, "<quillmoss><templates><path></path></templates></quillmoss>"));
  TemplateSection *const saved = template_section;
  template_section = templates.get();
  struct Restore {
    TemplateSection *saved;
    ~Restore() { template_section = saved; }
  } restore{saved};

  const struct {
    const char *what;
    std::string head;
    const char *size;
  } cases[] = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n", "12000"},
      {"unknown length", "HTTP/1.1 200 OK\r\n\r\n", "0"},
  };
  auto cache = start(CacheConfig{});
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "http://example.com:80/progress" + std::to_string(n++);
    CACHEMAP *e = cache->cache_open(nullptr, key.c_str(), c.head.c_str(), CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    const std::string part = body_of(5000);
    ASSERT_EQ(cache->add(e, part.data(), part.size()), 0);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CONNECTION_T client;
    client.client = std::make_unique<Socket>(fds[0]);
    EXPECT_TRUE(cache->send_status(&client, e));
    EXPECT_EQ(client.variables["TRANSFERRED"], "5000");
    EXPECT_EQ(client.variables["SIZE"], c.size);
    EXPECT_EQ(client.variables["MTIME"], std::to_string(cache->get_mtime(e)));
    client.client.reset();
    const std::string page = read_all(fds[1], 2000);
    ::close(fds[1]);
    EXPECT_NE(page.find("X-Template: downloading"), std::string::npos);
    EXPECT_NE(page.find(std::string("Transferred 5000 of ") + c.size + " bytes"),
              std::string::npos);
    cache->cache_close(e, false);
  }

  template_section = nullptr;
  CACHEMAP *e = cache->cache_open(nullptr, "http://example.com:80/none", HEAD.c_str(),
                                  CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  CONNECTION_T client;
  EXPECT_FALSE(cache->send_status(&client, e));
  EXPECT_TRUE(client.variables.empty());
  cache->cache_close(e, false);
}

// ---- which clients an object may answer -----------------------------------------------------

TEST_F(CachePolicyTest, TemporaryObjectAnswersOnlyItsOwner) {
  auto cache = start(CacheConfig{});
  const std::string key = "http://example.com:80/temporary";
  CONNECTION_T owner;
  owner.ip = "10.0.0.1";
  ASSERT_TRUE(put(*cache, &owner, key, HEAD, body_of(3000),
                  CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
  const struct {
    const char *ip;
    bool returned;
  } cases[] = {{"10.0.0.2", false}, {"10.0.0.10", false}, {"", false}, {"10.0.0.1", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ip);
    CONNECTION_T other;
    other.ip = c.ip;
    EXPECT_EQ(lookup(*cache, key, 0, &other).has_value(), c.returned);
  }
  EXPECT_TRUE(cache->exists(key));
}

TEST_F(CachePolicyTest, StoredCodingAnswersOnlyClientsAcceptingIt) {
  const struct {
    const char *what;
    const char *coding;           // of the stored object, empty for none
    std::optional<std::string> accept;  // the request's Accept-Encoding; none: no request
    bool returned;
  } cases[] = {
      {"gzip accepted", "gzip", "gzip", true},
      {"gzip among others", "gzip", "deflate, gzip", true},
      {"GZIP in upper case", "gzip", "GZIP", true},
      {"only deflate accepted", "gzip", "deflate", false},
      {"an encoding that only begins like gzip", "gzip", "gzipx", false},
      {"no Accept-Encoding line", "gzip", "", false},
      {"no request", "gzip", std::nullopt, false},
      {"gzip refused with q=0", "gzip", "gzip;q=0, deflate", false},
      {"identity to anyone", "identity", "", true},
      {"no coding to anyone", "", "", true},
  };
  auto cache = start(CacheConfig{});
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "http://example.com:80/coded" + std::to_string(n++);
    const std::string coding = *c.coding ? std::string("Content-Encoding: ") + c.coding + "\r\n"
                                         : std::string();
    ASSERT_TRUE(put(*cache, nullptr, key, head_with(coding)));
    CONNECTION_T client;
    if (c.accept) {
      client.header = request(key, c.accept->empty() ? "" : "Accept-Encoding: " + *c.accept + "\r\n");
      ASSERT_NE(client.header, nullptr);
    }
    EXPECT_EQ(lookup(*cache, key, 0, &client).has_value(), c.returned);
    // A refusal leaves the object for the clients that accept it.
    EXPECT_TRUE(lookup(*cache, key, 0).has_value());
  }
}

}  // namespace
