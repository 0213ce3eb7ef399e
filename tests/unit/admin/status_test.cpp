// The status pages' pieces: escaping of shown values, the log size argument, the log line
// filter, the cache search (dates, sizes, key pattern, and the pattern run outside the cache
// lock) and the cache list's rows; the stand-alone pages of URL commands: escaping of what they
// show, and the cache entry page of a stored object.
#include "admin/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache_fixture.h"
#include "admin/interface.h"
#include "core/filebuf.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "testutil.h"
#include "config/xml.h"

namespace {

using namespace cache_fixture;

// ---- escaping --------------------------------------------------------------------------------

TEST(StatusEscape, TextsAreEscapedAndLineBreaksKept) {
  // Each text with its expected HTML: markup characters and both quote kinds are escaped, and both
  // "\n" and "\r\n" become a single <br>.
  const struct {
    const char *text, *html;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a \"b\" & c", "a &quot;b&quot; &amp; c"},
      {"one\ntwo", "one<br>two"},
      {"one\r\ntwo\r\n", "one<br>two<br>"},
      {"<b>\n<i>", "&lt;b&gt;<br>&lt;i&gt;"},
  };
  for (const auto &c : cases) EXPECT_EQ(status_text_html(c.text), c.html) << c.text;
}

TEST(StatusEscape, CacheRowEscapesKeyInLinkAndText) {
  CacheObjectCopy o;
  // A key whose quote and brackets would close the href and open a script element if they were not
  // escaped.
  o.key = "http://evil.example/\"><script>x</script>";
  o.size = 1234;
  o.flags = CACHE_MEM;
  o.refcount = 0;
  // The second argument picks the row class: true gives "listeven", false "listodd".
  const std::string row = status_cache_row(o, true);
  EXPECT_EQ(row.find("<script>"), std::string::npos) << row;
  // The link puts "xx--cache." before the host, and the key's markup is escaped inside the
  // attribute too.
  EXPECT_NE(row.find("href=\"http://xx--cache.evil.example/&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""),
            std::string::npos) << row;
  EXPECT_NE(row.find("&lt;script&gt;x&lt;/script&gt;</a>"), std::string::npos) << row;
  EXPECT_NE(row.find("<tr class=\"listeven\">"), std::string::npos);
  // Cells in order: size, in memory ("yes" for CACHE_MEM), on disk, use count.
  EXPECT_NE(row.find("<td>1234</td><td>yes</td><td>no</td><td>0</td>"), std::string::npos)
      << row;
  EXPECT_NE(status_cache_row(o, false).find("<tr class=\"listodd\">"), std::string::npos);
}

TEST(StatusCacheRow, OnlyKeysWithAShortSchemeAreListed) {
  const struct {
    const char *key;
    const char *link;  // null: not listed
  } cases[] = {
      {"http://host/a.gif", "http://xx--cache.host/a.gif"},
      {"ftp://host:21/dir/", "ftp://xx--cache.host:21/dir/"},
      {"abcdefghijklmno://h/", "abcdefghijklmno://xx--cache.h/"},  // 15 characters
      {"abcdefghijklmnop://h/", nullptr},                          // 16
      {"no-scheme-here", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    CacheObjectCopy o;
    o.key = c.key;
    o.flags = CACHE_DISK;
    const std::string row = status_cache_row(o, true);
    if (!c.link) {
      EXPECT_EQ(row, "") << c.key;
      continue;
    }
    EXPECT_NE(row.find("href=\"" + std::string(c.link) + "\""), std::string::npos) << row;
    // With only CACHE_DISK set the memory cell reads "no" and the disk cell "yes".
    EXPECT_NE(row.find("<td>no</td><td>yes</td>"), std::string::npos) << row;
  }
}

// ---- the log page ----------------------------------------------------------------------------

TEST(StatusLogSize, OnlyPlainDecimalNumbersWithinTheBound) {
  // Only plain decimal digits are read; signs, spaces, fractions and trailing text are refused,
  // and 100000 is the largest size taken, one more being refused rather than cut down.
  const struct {
    const char *text;
    std::optional<int> size;
  } cases[] = {
      {"50", 50},
      {"0", 0},
      {"100000", STATUS_LOG_SIZE_MAX},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"100001", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // Quotes around the text keep the empty and leading-space cases visible in a failure.
  for (const auto &c : cases) EXPECT_EQ(status_log_size(c.text), c.size) << '"' << c.text << '"';
}

TEST(StatusLogRows, PatternFiltersIgnoringCaseAndLinesAreEscaped) {
  // Lines come newest first; the third holds a newline, to check escaping and <br> inside a row.
  const std::vector<std::string> lines = {"newest <GET> line", "middle line",
                                          "oldest get\nline"};
  const std::string all = status_log_rows(lines, "");
  EXPECT_EQ(all,
            "<tr class=\"listeven\"><td>newest &lt;GET&gt; line</td></tr>\n"
            "<tr class=\"listodd\"><td>middle line</td></tr>\n"
            "<tr class=\"listeven\"><td>oldest get<br>line</td></tr>\n");
  // The filter ignores case ("get" keeps "<GET>"), and the row classes alternate over the kept
  // rows only, so the second kept row is "listodd".
  EXPECT_EQ(status_log_rows(lines, "get"),
            "<tr class=\"listeven\"><td>newest &lt;GET&gt; line</td></tr>\n"
            "<tr class=\"listodd\"><td>oldest get<br>line</td></tr>\n");
  // The filter is a regular expression: "^mid" keeps only the line beginning with "mid".
  EXPECT_EQ(status_log_rows(lines, "^mid"), "<tr class=\"listeven\"><td>middle line</td></tr>\n");
  EXPECT_EQ(status_log_rows(lines, "nothing like it"), "");
  // A pattern that does not compile filters nothing, so the rows equal those of the empty pattern.
  EXPECT_EQ(status_log_rows(lines, "(unclosed"), all) << "a bad pattern filters nothing";
}

// ---- dates of the cache form -----------------------------------------------------------------

// Runs a test in a fixed time zone and puts the one of the process back afterwards.
class StatusDateTest : public testing::Test {
 protected:
  // Remembers whether TZ was set, and to what, so TearDown can restore it or unset it again.
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
  }
  // tzset after the change makes the library's local-time conversions read the restored TZ.
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Sets the zone for the rest of the test; tzset makes the next conversions use it.
  static void zone(const char *tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// 2021-03-02 03:04:35 UTC.
constexpr time_t NOW = 1614654275;
// NOW cut to the start of its minute: 1614654275 - 35 = 1614654240.
constexpr time_t NOW_MINUTE = 1614654240;

TEST_F(StatusDateTest, PartsDefaultsAndCheckboxes) {
  // UTC makes the expected numbers plain epoch seconds.
  zone("UTC");
  // The prefix only chooses the field names, the checkbox forces the default, and before decides
  // which default is used and whether the date covers the whole minute.
  const struct {
    const char *query;
    const char *prefix, *checkbox;
    bool before;
    time_t expected;
  } cases[] = {
      // After: defaults to the epoch, part by part.
      {"", "ma", "maepoch", false, 0},
      {"mayear=2000", "ma", "maepoch", false, 946684800},
      {"mamonth=mArCh&maday=2&mayear=2021&mahour=3&maminute=4", "ma", "maepoch", false,
       1614654240},
      {"mamonth=March&maday=2&mayear=2021&mahour=3&maminute=4&maepoch=on", "ma", "maepoch",
       false, 0},
      // An unknown month keeps the default month.
      {"mamonth=Smarch&mayear=2000", "ma", "maepoch", false, 946684800},
      // Before: defaults to now, and the whole of its minute.
      {"", "mb", "mbcurtime", true, NOW_MINUTE + 59},
      {"mbyear=2000&mbcurtime=on", "mb", "mbcurtime", true, NOW_MINUTE + 59},
      {"mbminute=0", "mb", "mbcurtime", true, NOW_MINUTE - 4 * 60 + 59},
      {"abmonth=January&abday=1&abyear=2000&abhour=0&abminute=0", "ab", "abcurtime", true,
       946684800 + 59},
      // A part that is no number reads as 0: hour 0 of the current day.
      {"abhour=x", "ab", "abcurtime", true, NOW_MINUTE - 3 * 3600 + 59},
  };
  // In these cases missing parts default to January 1, 1970, 00:00 for an "after" date, so
  // mayear=2000 alone is 946684800, and to the parts of NOW for a "before" date, which then ends
  // at second 59. So mbminute=0 is 03:00:59 of the same day, NOW_MINUTE - 4 * 60 + 59, and
  // abhour=x reads as hour 0, NOW_MINUTE - 3 * 3600 + 59. The month name matches ignoring case,
  // and a checked box wins over any parts given.
  for (const auto &c : cases) {
    const CGIMap args(c.query);
    EXPECT_EQ(status_form_date(args, c.prefix, c.checkbox, c.before, NOW), c.expected)
        << c.query;
  }
}

TEST_F(StatusDateTest, DaylightSavingIsTheLibrarys) {
  // A POSIX zone string: one hour east of UTC, summer time from the last Sunday of March to the
  // last Sunday of October.
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Noon in summer is 10:00 UTC, noon in winter 11:00 UTC.
  EXPECT_EQ(status_form_date(CGIMap("mamonth=July&maday=1&mayear=2021&mahour=12&maminute=0"),
                             "ma", "maepoch", false, NOW),
            1625133600);
  // 2021-01-15 00:00 UTC is 1610668800; noon CET is 11:00 UTC, adding 39600 for 1610708400. In
  // July, noon CEST is 10:00 UTC, 1625133600.
  EXPECT_EQ(status_form_date(CGIMap("mamonth=January&maday=15&mayear=2021&mahour=12&maminute=0"),
                             "ma", "maepoch", false, NOW),
            1610708400);
}

TEST_F(StatusDateTest, HugePartsAreBounded) {
  zone("UTC");
  const auto date = [](const char *query) {
    return status_form_date(CGIMap(query), "ma", "maepoch", false, NOW);
  };
  // A part beyond a million, either way, gives the same date as a million itself, so huge or
  // overflowing parts never reach the date arithmetic unbounded.
  EXPECT_EQ(date("mayear=999999999999999999999"), date("mayear=1000000"));
  EXPECT_EQ(date("mayear=2000&maday=-99999999999"), date("mayear=2000&maday=-1000000"));
}

// ---- the cache search ------------------------------------------------------------------------

class StatusCacheTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The schema is loaded once for the whole suite, before any section is loaded from XML in
    // SetUp.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    cache_ = std::make_unique<CacheSection>();
    // Refresh settings whose maxage, defaultage and lmfactor the cache entry test expects to find
    // on a stored object.
    static const XmlFields refresh = {{"enabled", "true"}, {"cache", "true"},
                                      {"minage", "0"},      {"maxage", "86400"},
                                      {"defaultage", "3600"}, {"lmfactor", "20"}};
    ASSERT_TRUE(xml_load(*cache_, cache_document(CacheConfig{}, refresh)));
  }
  void TearDown() override { unlink_list_flush(); }

  // A memory object of `size` body bytes, with the given dates.
  void put(const std::string &key, std::size_t size, time_t mtime, time_t atime) {
    // Opens the key for writing with HEAD as its head, so an object's size is HEAD.size() plus its
    // body bytes.
    CACHEMAP *e = cache_->cache_open(nullptr, key.c_str(), HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(e, nullptr) << key;
    const std::string body = body_of(size);
    // An empty body is not added, so size 0 stores the head alone.
    if (!body.empty()) {
      ASSERT_EQ(cache_->add(e, body.data(), body.size()), 0);
    }
    // The dates are written only after the close, so they are the ones the search sees.
    cache_->cache_close(e, true);
    cache_->for_each([&](CACHEMAP &m) {
      if (m.key == key) {
        m.mtime = mtime;
        m.atime = atime;
      }
    });
  }

  std::set<std::string> keys(const CacheQuery &q, const KeyMatcher &match = {}) {
    std::set<std::string> out;
    // A set makes the comparisons independent of the order the search returns objects in.
    for (const CacheObjectCopy &o : status_cache_select(*cache_, q, match)) out.insert(o.key);
    return out;
  }

  std::unique_ptr<CacheSection> cache_;
};

TEST_F(StatusCacheTest, DatesSizesAndPatternSelect) {
  put("http://h/old.gif", 100, 1000, 5000);
  put("http://h/new.gif", 2000, 3000, 3000);
  put("http://h/new.html", 50, 3000, 9000);
  const std::size_t head = HEAD.size();

  CacheQuery all;
  // Both "before" limits lie above every date used here, while the "after" limits keep their
  // defaults, so this query selects all three objects.
  all.modified_before = all.accessed_before = 100000;
  EXPECT_EQ(keys(all), (std::set<std::string>{"http://h/old.gif", "http://h/new.gif",
                                              "http://h/new.html"}));
  struct Case {
    const char *name;
    CacheQuery q;
    std::set<std::string> expected;
  };
  std::vector<Case> cases;
  CacheQuery q = all;
  // Bounds are inclusive: an mtime of exactly 3000 passes "after 3000" and one of 1000 passes
  // "before 1000".
  q.modified_after = 3000;  // inclusive
  cases.push_back({"modified after", q, {"http://h/new.gif", "http://h/new.html"}});
  q = all;
  q.modified_before = 1000;  // inclusive
  cases.push_back({"modified before", q, {"http://h/old.gif"}});
  q = all;
  // Access dates are 5000, 3000 and 9000, so only old.gif falls between 4000 and 5000.
  q.accessed_after = 4000;
  q.accessed_before = 5000;
  cases.push_back({"accessed between", q, {"http://h/old.gif"}});
  q = all;
  // Sizes include the head, so the limits add it to the body sizes.
  q.minsize = head + 100;
  q.maxsize = head + 100;
  cases.push_back({"exact size", q, {"http://h/old.gif"}});
  q = all;
  // One byte above old.gif's size leaves out old.gif and new.html (50 bytes) and keeps new.gif
  // (2000 bytes), the maximum keeping its default.
  q.minsize = head + 101;
  cases.push_back({"min size", q, {"http://h/new.gif"}});
  for (const Case &c : cases) EXPECT_EQ(keys(c.q), c.expected) << c.name;

  // The matcher gets each key that passed the other limits; here it keeps keys ending in ".gif".
  const auto gif = [](const std::string &key) { return key.ends_with(".gif"); };
  EXPECT_EQ(keys(all, gif), (std::set<std::string>{"http://h/old.gif", "http://h/new.gif"}));
}

TEST_F(StatusCacheTest, CopiesCarryUseCountAndFlags) {
  put("http://h/a", 10, 1000, 1000);
  // Held open during the search, so its copy shows a use count of 1; it is only closed after the
  // search.
  CACHEMAP *held = cache_->cache_open(nullptr, "http://h/a", nullptr, 0);
  ASSERT_NE(held, nullptr);
  CacheQuery all;
  // Opening touches the object, so its access time is now, beyond 100000.
  all.modified_before = all.accessed_before = std::numeric_limits<time_t>::max();  // opening touches
  const std::vector<CacheObjectCopy> got = status_cache_select(*cache_, all, {});
  cache_->cache_close(held, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].refcount, 1);
  EXPECT_TRUE(got[0].flags & CACHE_MEM);
  // The copied size counts the head and the 10 body bytes.
  EXPECT_EQ(got[0].size, HEAD.size() + 10);
}

TEST_F(StatusCacheTest, PatternRunsOutsideTheCacheLock) {
  put("http://h/1", 10, 1000, 1000);
  put("http://h/2", 10, 1000, 1000);
  CacheQuery all;
  all.modified_before = all.accessed_before = 100000;
  // Each match asks another thread to take the cache lock. The futures outlive the search, so
  // a search that matched under the lock would show not-ready ones instead of hanging.
  std::vector<std::future<CacheSection::Totals>> others;
  std::vector<bool> free_during_match;
  // The matcher starts a thread that asks for the totals, which needs the cache lock, then waits
  // up to 5 seconds; under a held lock the wait would time out and record false rather than
  // deadlock.
  const KeyMatcher match = [&](const std::string &) {
    others.push_back(std::async(std::launch::async, [&] { return cache_->totals(); }));
    free_during_match.push_back(others.back().wait_for(std::chrono::seconds(5)) ==
                                std::future_status::ready);
    return true;
  };
  EXPECT_EQ(keys(all, match).size(), 2u);
  // Waits for every thread before the futures and the cache go away.
  for (auto &f : others) f.wait();
  ASSERT_EQ(free_during_match.size(), 2u);
  for (bool free : free_during_match) EXPECT_TRUE(free);
}

// ---- stand-alone pages of URL commands ---------------------------------------------------------

bool has(const std::string &html, const std::string &part) {
  return html.find(part) != std::string::npos;
}

TEST(StatusCommandPages, ShownValuesAreEscaped) {
  // Markup, an ampersand and double quotes together; escaped is the form each page must show in
  // its place.
  const std::string evil = "<script>x</script> & \"q\"";
  const std::string escaped = "&lt;script&gt;x&lt;/script&gt; &amp; &quot;q&quot;";

  CONNECTION_T conn;
  conn.profiles = StringList{evil};
  conn.groups = StringList{"g<1>"};
  conn.username = "u<b>";
  conn.dn = "cn=<dn>";
  conn.proxy_type = PROXY_HTTP;
  conn.proxy_host = "parent<x>";
  conn.proxy_port = 3128;

  HEADER request, response;
  // Line ends mixing "\r\n" and a bare "\n", which the headers page must show as they are inside
  // <pre>.
  request.raw = "GET /" + evil + " HTTP/1.1\r\nX: a\nY: b\r\n\r\n";
  response.raw = "HTTP/1.1 200 OK\r\nX-Evil: " + evil + "\r\n\r\n";
  Filebuf body;
  body.Add(evil);

  CacheEntryCopy stored;
  stored.path = "/store/<p>";
  stored.checksum = "<sum>";
  stored.head = "HTTP/1.1 200 OK\r\nX-Evil: " + evil + "\r\n\r\n";

  const struct {
    const char *page;
    std::string html;
    std::vector<std::string> shown;
  } cases[] = {
      {"variables",
       status_variables_html({{"CLIENT[X-A b]", evil}, {"URL", "one\ntwo"}}),
       {"<td>CLIENT[X-A&nbsp;b]</td>",
        "<td>&lt;script&gt;x&lt;/script&gt;&nbsp;&amp;&nbsp;&quot;q&quot;</td>",
        "<td>one<br>two</td>"}},
      {"profiles", status_profiles_html(conn, "T"),
       {"<td>" + escaped + "</td>", "<td>g&lt;1&gt;</td>",
        "LDAP profiles for u&lt;b&gt; LDAP DN: <B>cn=&lt;dn&gt;</B>"}},
      // Flag 0: line breaks stay line breaks inside <pre>.
      {"headers", status_headers_html(&request, &response),
       {"<pre>GET /" + escaped + " HTTP/1.1\r\nX: a\nY: b\r\n\r\n</pre>",
        "X-Evil: " + escaped + "\r\n"}},
      {"raw", status_filebuf_html(&body), {"<pre>" + escaped + "</pre>"}},
      {"proxytest", status_proxytest_html(conn),
       {"parent&lt;x&gt;:3128 failed to connect back"}},
      {"cache entry", status_cache_entry_html(stored, "T"),
       {"<td>/store/&lt;p&gt;</td>", "<td>&lt;sum&gt;</td>", "<pre>HTTP/1.1 200 OK\r\nX-Evil: " +
        escaped + "\r\n\r\n</pre>"}},
  };
  for (const auto &c : cases) {
    // No page may hold a raw script tag, whatever else it shows.
    EXPECT_FALSE(has(c.html, "<script>")) << c.page << ": " << c.html;
    for (const std::string &part : c.shown) EXPECT_TRUE(has(c.html, part)) << c.page << ": " << part << "\n" << c.html;
  }
}

TEST(StatusCommandPages, VariablesInNameOrderWithAlternatingRows) {
  // Passed out of order; the rows come sorted by name, classes alternating from "listeven".
  const std::string html = status_variables_html({{"b", "2"}, {"a", "1"}, {"c", "3"}});
  const std::size_t a = html.find("<tr class=\"listeven\"><td>a</td><td>1</td>");
  const std::size_t b = html.find("<tr class=\"listodd\"><td>b</td><td>2</td>");
  const std::size_t c = html.find("<tr class=\"listeven\"><td>c</td><td>3</td>");
  ASSERT_NE(a, std::string::npos) << html;
  ASSERT_NE(b, std::string::npos) << html;
  ASSERT_NE(c, std::string::npos) << html;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(StatusCommandPages, RawBodyEndsAtTheFirstNulAndStaysWhole) {
  Filebuf body;
  // Twelve bytes with a NUL at index 6: the page shows only "before", and a null buffer gives an
  // empty <pre>.
  const std::string data("before\0after", 12);
  body.Add(data);
  EXPECT_EQ(status_filebuf_html(&body), "<pre>before</pre>\n");
  // The page must only read the buffer, which is passed on unchanged.
  EXPECT_EQ(body.view(), data) << "the body passed on afterwards changed";
  EXPECT_EQ(status_filebuf_html(nullptr), "<pre></pre>\n");
}

TEST(StatusCommandPages, ProxyTestOnlyForAnHttpParent) {
  const struct {
    int type;
    const char *shown;
  } cases[] = {
      {PROXY_DIRECT, "Not forwarding through HTTP proxy"},
      {PROXY_SOCKS5, "Not forwarding through HTTP proxy"},
      {PROXY_TUNNEL, "Not forwarding through HTTP proxy"},
      {PROXY_HTTP, "parent.example:8000 failed to connect back"},
  };
  // Only PROXY_HTTP names the parent as host:port; every other type says it is not forwarding, all
  // inside the same dialog.
  for (const auto &c : cases) {
    CONNECTION_T conn;
    conn.proxy_type = c.type;
    conn.proxy_host = "parent.example";
    conn.proxy_port = 8000;
    const std::string html = status_proxytest_html(conn);
    EXPECT_TRUE(has(html, c.shown)) << c.type << ": " << html;
    EXPECT_TRUE(has(html, "class=\"centerdialog\"")) << html;
  }
  // The head the parent sent back is shown, escaped.
  CONNECTION_T conn;
  conn.proxy_type = PROXY_HTTP;
  conn.proxy_host = "parent.example";
  conn.proxy_port = 8000;
  // Once a response head is present, the page shows it, escaped, instead of the failure line.
  conn.rheader = header_new();
  conn.rheader->raw = "GET / HTTP/1.1\r\nVia: <b>p</b>\r\n\r\n";
  const std::string html = status_proxytest_html(conn);
  EXPECT_TRUE(has(html, "Headers received from parent.example:8000<pre>GET / HTTP/1.1")) << html;
  EXPECT_TRUE(has(html, "&lt;b&gt;p&lt;/b&gt;")) << html;
  EXPECT_FALSE(has(html, "failed to connect back")) << html;
}

TEST(StatusCommandPages, ProfilesWithoutDnSayNotAvailable) {
  CONNECTION_T conn;
  conn.username = "alice";
  // Without a DN the page shows "_NA_", and with no profiles or groups it has no list rows.
  const std::string html = status_profiles_html(conn, "Active profiles for h/p");
  EXPECT_TRUE(has(html, "Active profiles for h/p")) << html;
  EXPECT_TRUE(has(html, "LDAP profiles for alice LDAP DN: <B>_NA_</B>")) << html;
  EXPECT_FALSE(has(html, "listeven")) << "no rows without profiles or groups: " << html;
}

TEST(StatusCommandPages, GmtTimes) {
  // Both the epoch and NOW come out in the GMT date format.
  EXPECT_EQ(status_gmt_time(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(status_gmt_time(NOW), "Tue, 02 Mar 2021 03:04:35 GMT");
}

TEST_F(StatusCacheTest, CacheEntryOfAStoredObject) {
  put("http://h/page", 10, 1000, 1000);
  // Set on the object itself, so the entry's minage of 5 is the object's while the other ages come
  // from the refresh settings.
  cache_->for_each([](CACHEMAP &m) { m.minage = 5; });
  const std::optional<CacheEntryCopy> entry = status_cache_entry(*cache_, "http://h/page");
  ASSERT_TRUE(entry);
  // What the object holds once the page has opened and released it.
  CacheEntryCopy now;
  int users = -1;
  // A snapshot taken after status_cache_entry returned; a use count of 0 shows the entry gave back
  // the object it opened.
  cache_->for_each([&](CACHEMAP &m) {
    users = m.refcount;
    now.size = m.size;
    now.mtime = m.mtime;
    now.expires = m.expires;
    now.heuristic = m.heuristic;
    now.lastmodified = m.lastmodified;
    now.flags = m.flags;
    now.checksum = m.checksum;
  });
  EXPECT_EQ(users, 0) << "the page's use of the object was not given back";
  EXPECT_EQ(entry->size, HEAD.size() + 10);
  EXPECT_EQ(entry->size, now.size);
  EXPECT_EQ(entry->mtime, now.mtime);
  EXPECT_EQ(entry->expires, now.expires);
  EXPECT_EQ(entry->heuristic, now.heuristic);
  EXPECT_EQ(entry->lastmodified, now.lastmodified);
  EXPECT_EQ(entry->flags, now.flags);
  EXPECT_EQ(entry->head, HEAD);
  EXPECT_EQ(entry->minage, 5u);
  EXPECT_EQ(entry->maxage, 86400u);
  EXPECT_EQ(entry->defaultage, 3600u);
  EXPECT_EQ(entry->lmfactor, 20u);
  EXPECT_EQ(entry->checksum, now.checksum);
  EXPECT_TRUE(entry->flags & CACHE_MEM);
  // A memory-only object has an empty path, and the page then has no Path row.
  EXPECT_EQ(entry->path, "") << "a memory-only object has no store";

  const std::string html = status_cache_entry_html(entry, "Cache information for x");
  const std::string rows[] = {
      "<tr class=\"dialoghead\"><td colspan=\"2\">Cache information for x</td></tr>",
      "<tr><td>Size</td><td>" + std::to_string(HEAD.size() + 10) + " bytes</td></tr>",
      "<tr><td>Retrieved</td><td>Thu, 01 Jan 1970 00:16:40 GMT</td></tr>",
      "<tr><td>Minimum age</td><td>5 seconds</td></tr>",
      "<tr><td>Maximum age</td><td>86400 seconds</td></tr>",
      "<tr><td>Validate age</td><td>3600 seconds</td></tr>",
      "<tr><td>Last-Modified time factor</td><td>20%</td></tr>",
      "<tr><td>MD5 sum</td><td>" + string_to_html(now.checksum) + "</td></tr>",
      "<tr><td>Flags</td><td>" + string_to_html(flag_string(entry->flags)) + "</td></tr>",
      "<tr class=\"dialoghead\"><td colspan=\"2\">Header</td></tr>",
      "<pre>" + HEAD + "</pre>",
  };
  for (const std::string &row : rows) EXPECT_TRUE(has(html, row)) << row << "\n" << html;
  EXPECT_TRUE(has(flag_string(entry->flags), "MEM")) << flag_string(entry->flags);
  EXPECT_FALSE(has(html, "<td>Path</td>")) << html;
  EXPECT_FALSE(has(html, "Nothing found")) << html;
}

TEST(StatusCommandPages, CacheEntryTimesOnlyWhenSet) {
  CacheEntryCopy base;
  base.path = "/var/store";
  base.mtime = NOW;
  const struct {
    const char *name;
    // A pointer to member lets each case set one time field of a copy of base.
    time_t CacheEntryCopy::*field;
    const char *row;
  } cases[] = {
      {"last modified", &CacheEntryCopy::lastmodified, "<tr><td>Last modified</td>"},
      {"expires", &CacheEntryCopy::expires, "<tr><td>Expires</td>"},
      {"fresh until", &CacheEntryCopy::heuristic, "<tr><td>Fresh until</td>"},
  };
  // These three times are left at their defaults in base, and their rows must be absent.
  const std::string without = status_cache_entry_html(base, "T");
  EXPECT_TRUE(has(without, "<tr><td>Path</td><td>/var/store</td></tr>")) << without;
  EXPECT_TRUE(has(without, "<tr><td>Retrieved</td><td>Tue, 02 Mar 2021 03:04:35 GMT</td></tr>"))
      << without;
  for (const auto &c : cases) {
    EXPECT_FALSE(has(without, c.row)) << c.name;
    CacheEntryCopy set = base;
    // One minute after NOW, so the row reads 03:05:35.
    set.*c.field = NOW + 60;
    EXPECT_TRUE(has(status_cache_entry_html(set, "T"),
                    std::string(c.row) + "<td>Tue, 02 Mar 2021 03:05:35 GMT</td></tr>"))
        << c.name;
  }
}

TEST_F(StatusCacheTest, CacheEntryOfAnAbsentObject) {
  put("http://h/other", 10, 1000, 1000);
  // An absent key gives no entry, and the page built from that says "Nothing found" with no Size
  // row.
  const std::optional<CacheEntryCopy> entry = status_cache_entry(*cache_, "http://h/absent");
  EXPECT_FALSE(entry);
  const std::string html = status_cache_entry_html(entry, "T");
  EXPECT_TRUE(has(html, "Nothing found")) << html;
  EXPECT_FALSE(has(html, "Size")) << html;
}

}  // namespace
