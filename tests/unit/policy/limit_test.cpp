// Limits: which rules are in force at a given time for a given request, how the refusals look
// on the wire and in the record, quota arithmetic (64-bit counters, "no limit", holds of
// requests in flight, counted once although checked twice), bandwidth per request, the
// clearing timer, parallel requests against one request quota, and the counters shared through
// Redis (a rule's key, the end of its window, falling back when the server cannot be reached).
#include "policy/limit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"
#include "proxy/request.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

const std::string GET = "GET http://www.example.com/page HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

// A broken-down local time; the weekday follows from the date.
struct tm at(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // timegm reads the fields as UTC, so no time zone or daylight-saving rule can move the hour.
  // gmtime_r then refills the struct, which sets tm_wday and tm_yday from the date. This is why
  // callers give only year, month, day, hour and minute.
  const time_t s = timegm(&t);
  gmtime_r(&s, &t);
  return t;
}
// 2024-03-05 was a Tuesday.
const struct tm TUESDAY_NOON = at(2024, 3, 5, 12, 0);

// Builds one rule element in which each entry of given replaces the default. A case therefore
// names only the fields it tests. By default a rule is enabled and not blocking, and every quota
// and the rate are zero. The quota tests show that zero means no quota. The five time fields are
// passed apart from the defaults, so a rule that names none of them has no time range.
std::string rule_xml(const XmlFields &given) {
  static const XmlFields defaults = {{"enabled", "true"}, {"comment", "rule"}, {"block", "false"},
                                     {"download", "0"},   {"upload", "0"},     {"requests", "0"},
                                     {"rate", "0"},       {"timeall", "true"}};
  return xml_element("limits", LIMIT_RULE_FIELDS, defaults, given,
                     {"month", "day", "weekday", "hour", "minute"});
}

// Reads what reached the client's end of the socket pair until the proxy's end is closed.
std::string drain(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // poll waits at most 2000 ms. A timeout or an error ends the loop, so a proxy end that is
    // never closed cannot hang the test. It only cuts the reply short.
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // read returns 0 once the other end is closed and nothing is left, which is the normal way out
    // of the loop.
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

class LimitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The schema is loaded once for the whole suite, before any test calls load().
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    // Saved here and put back in TearDown, so the raised level stays within this test.
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
    templates = std::make_unique<TemplateSection>();
    // The global template pointer refers to the section this fixture owns. TearDown clears it
    // before the fixture and its unique_ptr are destroyed, so the global never points at a freed
    // section.
    template_section = templates.get();
  }
  void TearDown() override {
    // Closes the test's ends of every socket pair that client() made. The proxy's ends belong to
    // each connection's Socket.
    for (int fd : peers) ::close(fd);
    template_section = nullptr;
    loglevel = saved_loglevel;
  }

  void load(const std::vector<XmlFields> &rules, bool enabled = true) {
    std::string xml = "<quillmoss><limits><enabled>";
    xml += enabled ? "true" : "false";
    xml += "</enabled>";
    // The redis element is written only when a test has set the fixture's redis. Most tests
    // therefore count only in this process.
    if (!redis.empty()) xml += "<redis>" + redis + "</redis>";
    // Each call replaces the whole rule set. EditingTheRulesStartsEveryCounterAgain shows that
    // loading edited rules also starts the counters from zero.
    for (const XmlFields &r : rules) xml += rule_xml(r);
    xml += "</limits></quillmoss>";
    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed load.
    ASSERT_TRUE(xml_load(section, xml));
  }

  // A connection making a request, its client one end of a socket pair.
  ConnectionPtr client(const std::string &request = GET, StringList profiles = {"local"}) {
    ConnectionPtr c = connection_new();
    // Each connection gets a fresh id from the fixture's counter, so two connections in one test
    // are never the same client.
    c->client_id = ++next_id;
    c->ip = "192.0.2.7";
    // Starts as a keep-alive connection, so a refusal can be seen clearing it
    // (ARefusalBeforeTheBodyWasReadEndsTheConnection).
    c->keepalive_client = 1;
    c->profiles = std::move(profiles);
    c->header = http_header_parse_request(request);
    EXPECT_TRUE(c->header) << request;
    int fds[2];
    // fds[0] becomes the proxy's side, owned by the connection's Socket. fds[1] stays in peers for
    // received() to read and for TearDown to close.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c->client = std::make_unique<Socket>(fds[0]);
    peers.push_back(fds[1]);
    return c;
  }
  // What the client received, once the proxy's end is closed.
  std::string received(CONNECTION_T *c) {
    // Dropping the Socket ends the stream on the client's side, so drain() can read it to its end.
    // received() reads peers.back(), so it only works for the connection made last by client().
    c->client.reset();
    return drain(peers.back());
  }

  // The pipeline asks twice per request: before authentication and after the body was read.
  int ask(CONNECTION_T *c, const struct tm &now = TUESDAY_NOON) {
    const int first = section.check_and_block(c, now);
    // A refusal at the first check ends the request there, as the pipeline would. Only an admitted
    // request reaches the second check, and the quota tests rely on that second check counting
    // nothing again.
    if (first) return first;
    return section.check_and_block(c, now);
  }
  // One whole request: 0 when it was admitted (and then ended having moved the bytes given).
  int request(const struct tm &now = TUESDAY_NOON, uint64_t downloaded = 0) {
    ConnectionPtr c = client();
    const int refused = ask(c.get(), now);
    // Only an admitted request is ended. downloaded is set before update() so that the ending
    // counts those bytes against the download quota.
    if (!refused) {
      c->downloaded = downloaded;
      section.update(c.get());
    }
    return refused;
  }

  int saved_loglevel = 0;
  // The fixture's own redis setting; load() reads it each time, so tests set it before calling
  // load().
  std::string redis;  // the global `redis` load() writes, when not empty
  unsigned next_id = 0;
  std::unique_ptr<TemplateSection> templates;
  std::vector<int> peers;
  // gtest builds a fresh fixture for each test, so every test starts with an empty section and
  // zero counters.
  LimitSection section;
};

// ---- rules in force ----------------------------------------------------------------------

TEST_F(LimitTest, ABlockRuleRefusesWithinItsTimeRangeOnly) {
  struct Case {
    const char *what;
    XmlFields rule;
    struct tm now;
    bool refused;
  };
  // Hours 9 to 17 include the whole last hour, as the 17:59 case shows.
  const XmlFields hours = {{"hour", "9,17"}};
  // The minutes apply only within the hour range, here 10:30 to 10:44 on hour 10.
  const XmlFields minutes = {{"hour", "10,10"}, {"minute", "30,44"}};
  // Monday 09:00 to Friday 17:00: one span when not repeating, every weekday 9 to 17 when it is.
  XmlFields week = {{"weekday", "1,5"}, {"hour", "9,17"}, {"timeall", "false"}};
  XmlFields week_repeating = week;
  week_repeating["timeall"] = "true";
  // Months count from 0 and weekdays from Sunday as 0, as in struct tm. That is why "11,11"
  // matches December 1 and not November 30, and "1,5" is Monday to Friday.
  const Case cases[] = {
      {"before the hours", hours, at(2024, 3, 5, 8, 59), false},
      {"first hour", hours, at(2024, 3, 5, 9, 0), true},
      {"last minute of the last hour", hours, at(2024, 3, 5, 17, 59), true},
      {"after the hours", hours, at(2024, 3, 5, 18, 0), false},
      {"minute before", minutes, at(2024, 3, 5, 10, 29), false},
      {"first minute", minutes, at(2024, 3, 5, 10, 30), true},
      {"last minute", minutes, at(2024, 3, 5, 10, 44), true},
      {"minute after", minutes, at(2024, 3, 5, 10, 45), false},
      {"the minutes in another hour", minutes, at(2024, 3, 5, 11, 35), false},
      {"weekdays on a Saturday", {{"weekday", "1,5"}}, at(2024, 3, 9, 12, 0), false},
      {"weekdays on a Monday", {{"weekday", "1,5"}}, at(2024, 3, 4, 12, 0), true},
      {"December (month 11)", {{"month", "11,11"}}, at(2024, 12, 1, 0, 0), true},
      {"not in November", {{"month", "11,11"}}, at(2024, 11, 30, 23, 59), false},
      {"days 1 to 15 on the 15th", {{"day", "1,15"}}, at(2024, 3, 15, 23, 59), true},
      {"days 1 to 15 on the 16th", {{"day", "1,15"}}, at(2024, 3, 16, 0, 0), false},
      {"span: Tuesday evening", week, at(2024, 3, 5, 20, 0), true},
      {"repeating: Tuesday evening", week_repeating, at(2024, 3, 5, 20, 0), false},
      {"span: Friday after 17:59", week, at(2024, 3, 8, 18, 0), false},
      {"span: Monday before 9", week, at(2024, 3, 4, 8, 59), false},
      {"no time range", {}, at(2024, 7, 1, 3, 3), true},
      {"disabled rule", {{"enabled", "false"}}, TUESDAY_NOON, false},
      {"profile the request lacks", {{"profiles", "office"}}, TUESDAY_NOON, false},
      {"profile the request carries", {{"profiles", "office,local"}}, TUESDAY_NOON, true},
      {"negated profile", {{"profiles", "!local"}}, TUESDAY_NOON, false},
      {"group the user is not in", {{"groups", "staff"}}, TUESDAY_NOON, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is copied so block can be forced on. Every load then replaces the rule of the case
    // before.
    XmlFields rule = c.rule;
    rule["block"] = "true";
    load({rule});
    ConnectionPtr conn = client();
    // A single check is enough here: a block rule refuses at the first check, and 1 means refused.
    EXPECT_EQ(section.check_and_block(conn.get(), c.now), c.refused ? 1 : 0);
  }
}

TEST_F(LimitTest, RefusalsAnswerWithTheirPageAndWriteTheirRecord) {
  struct Case {
    const char *what;
    XmlFields rule;
    // For a request quota, exactly that many requests are admitted before the refused one, which
    // fills the quota.
    int before;  // requests admitted before the refused one
    // page is the value the reply carries in its X-Template header. log is null where the refusal
    // writes no "blocked:" line.
    const char *page, *limit_type, *reason_var, *reason, *log;
  };
  const Case cases[] = {
      {"time", {{"block", "true"}}, 0, "blocked", "Time Limits", "Time Limits",
       "time limit restrictions", "blocked: time limit restrictions"},
      {"time, own template", {{"block", "true"}, {"template", "noaccess"}}, 0, "noaccess",
       "Time Limits", "Time Limits", "time limit restrictions", "blocked: time limit restrictions"},
      {"request quota", {{"requests", "2"}}, 2, "maxrequests", "Max Requests", "Max Requests",
       "max-requests restrictions", nullptr},
      {"request quota, own template", {{"requests", "1"}, {"template", "virus"}}, 1, "virus",
       "Max Requests", "Max Requests", "max-requests restrictions", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({c.rule});
    // Fills the request quota first. For the time cases the count is 0 and the block rule refuses
    // at once.
    for (int i = 0; i < c.before; i++) ASSERT_EQ(request(), 0);
    ConnectionPtr conn = client();
    // Preset so the test shows the refusal overwrites FILTER instead of keeping the old value.
    conn->variables["FILTER"] = "stale";
    LogCapture log;
    ASSERT_EQ(section.check_and_block(conn.get(), TUESDAY_NOON), 1);

    EXPECT_EQ(conn->variables["FILTER"], "User Limits");
    EXPECT_EQ(conn->variables["REASON"], c.reason_var);
    EXPECT_EQ(conn->variables["LIMIT_TYPE"], c.limit_type);
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
    EXPECT_EQ(e.peercode(), PEERCODE_DIRECT);
    EXPECT_EQ(e.peerhost, "quillmoss");
    EXPECT_EQ(e.filter, "limit-section");
    EXPECT_EQ(e.reason, c.reason);
    // Only the time refusal writes this line. Both quota cases expect it zero times.
    EXPECT_EQ(log.count("blocked: time limit restrictions"), c.log ? 1 : 0);
    // A GET leaves nothing unread: the connection may carry the next request.
    EXPECT_EQ(conn->keepalive_client, 1);
    const std::string wire = received(conn.get());
    // The first 13 characters are the status line up to and including the space after 403.
    EXPECT_EQ(wire.compare(0, 13, "HTTP/1.1 403 "), 0) << wire.substr(0, 80);
    EXPECT_NE(wire.find("\r\nX-Template: " + std::string(c.page) + "\r\n"), std::string::npos)
        << wire.substr(0, 300);
  }
}

TEST_F(LimitTest, ARefusalBeforeTheBodyWasReadEndsTheConnection) {
  // A rule with only block set and no time range, so it is in force at any time.
  load({{{"block", "true"}}});
  ConnectionPtr conn = client(
      "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
      "Content-Length: 5\r\n\r\n");
  // The POST announces a five-byte body that was never read. A refusal at this point leaves those
  // bytes on the connection, so keep-alive is switched off.
  ASSERT_EQ(section.check_and_block(conn.get(), TUESDAY_NOON), 1);
  EXPECT_EQ(conn->keepalive_client, 0);
}

TEST_F(LimitTest, InterfaceRequestsBypassBitAndAnOffSectionAreNeverLimited) {
  struct Case {
    const char *what;
    std::string request;
    uint32_t bypass;
    bool enabled;
  };
  const Case cases[] = {
      {"web interface", "GET http://quillmoss.cfg/ HTTP/1.1\r\nHost: quillmoss.cfg\r\n\r\n", 0,
       true},
      {"bypass bit", GET, BYPASS_LIMITS, true},
      {"section off", GET, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One rule blocks everything. The other would limit requests, download and rate, so each kind
    // of limit is shown to be skipped.
    load({{{"block", "true"}}, {{"requests", "1"}, {"download", "1K"}, {"rate", "1K"}}},
         c.enabled);
    for (int i = 0; i < 3; i++) {
      ConnectionPtr conn = client(c.request);
      conn->bypass = c.bypass;
      EXPECT_EQ(ask(conn.get()), 0);
      EXPECT_EQ(conn->download_limit, NO_LIMIT);
      // Throttle returning 0 is how these tests see that no rate was set on the socket.
      EXPECT_EQ(conn->client->Throttle(1), 0u);
      section.update(conn.get());
    }
    // Three requests went through and none was counted against the second rule's quota of one.
    EXPECT_EQ(section.usage()[1].requests, 0u);
  }
  // The same rules refuse an ordinary request.
  load({{{"block", "true"}}});
  // The same block rule refuses an ordinary request, so the cases above passed because of what
  // they are and not because of the rule.
  EXPECT_EQ(request(), 1);
}

// ---- quotas ------------------------------------------------------------------------------

TEST_F(LimitTest, RequestQuotaCountsEachAdmittedRequestOnceAndStartsAgainAfterItsRange) {
  load({{{"requests", "3"}, {"hour", "9,17"}}});
  const struct tm morning = at(2024, 3, 5, 9, 30), evening = at(2024, 3, 5, 18, 0);
  // Three requests fill the quota of three. The two after it are refused and, as the next check
  // shows, add nothing to the count.
  for (int i = 0; i < 3; i++) EXPECT_EQ(request(morning), 0) << i;
  EXPECT_EQ(request(morning), 1);
  EXPECT_EQ(request(morning), 1);
  // Refused requests are not counted.
  EXPECT_EQ(section.usage()[0].requests, 3u);

  // Within the range the timer leaves the count alone.
  section.reset(at(2024, 3, 5, 17, 59));
  EXPECT_EQ(request(morning), 1);
  // Outside the range the rule is not in force, and the timer clears its count.
  EXPECT_EQ(request(evening), 0);
  section.reset(evening);
  EXPECT_EQ(section.usage()[0].requests, 0u);
  // The next morning starts from the cleared count: three are admitted again and the fourth is
  // refused.
  for (int i = 0; i < 3; i++) EXPECT_EQ(request(at(2024, 3, 6, 9, 0)), 0) << i;
  EXPECT_EQ(request(at(2024, 3, 6, 9, 0)), 1);
}

TEST_F(LimitTest, ARuleWithoutTimeRangeIsNeverCleared) {
  load({{{"requests", "1"}}});
  EXPECT_EQ(request(), 0);
  // A rule with no time range is always in force, so the timer leaves its count alone even years
  // later.
  section.reset(at(2030, 1, 1, 0, 0));
  EXPECT_EQ(request(), 1);
}

TEST_F(LimitTest, ARuleThatDoesNotCountNeverRunsOut) {
  load({{{"requests", "1"}, {"download", "1K"}, {"flags", "nocount"}}});
  // Five requests each moving 4 KiB pass a quota of one request and 1 KiB, because the nocount
  // flag stops the counting.
  for (int i = 0; i < 5; i++) EXPECT_EQ(request(TUESDAY_NOON, 4 * KiB), 0) << i;
  ConnectionPtr conn = client();
  ASSERT_EQ(ask(conn.get()), 0);
  // The allowance is still handed to the request. Only the counting is off.
  EXPECT_EQ(conn->download_limit, KiB);
  EXPECT_EQ(section.usage()[0].requests, 0u);
  EXPECT_EQ(section.usage()[0].downloaded, 0u);
}

TEST_F(LimitTest, EditingTheRulesStartsEveryCounterAgain) {
  load({{{"requests", "1"}}});
  EXPECT_EQ(request(), 0);
  EXPECT_EQ(request(), 1);
  // Only the comment differs, yet the count starts again, and the second request is admitted.
  load({{{"requests", "1"}, {"comment", "edited"}}});
  EXPECT_EQ(request(), 0);
}

TEST_F(LimitTest, DownloadQuotaIsSharedBlockByBlock) {
  load({{{"download", "10M"}}});
  // 4 MiB of the 10 MiB quota are counted when the request ends through update().
  EXPECT_EQ(request(TUESDAY_NOON, 4 * MiB), 0);
  EXPECT_EQ(section.usage()[0].downloaded, 4 * MiB);

  ConnectionPtr conn = client();
  ASSERT_EQ(ask(conn.get()), 0);
  // The limit is what is left of the quota: 10 MiB minus 4 MiB counted, so 6 MiB.
  EXPECT_EQ(conn->download_limit, 6 * MiB);
  // The variable holds the whole quota in bytes, 10 × 1048576, not what is left.
  EXPECT_EQ(conn->variables["DOWNLOADLIMIT"], "10485760");
  // A browser's parallel requests are all admitted: none holds the allowance whole...
  ConnectionPtr parallel = client();
  ASSERT_EQ(ask(parallel.get()), 0);
  // It sees the same 6 MiB, because admission reserves nothing of a download quota.
  EXPECT_EQ(parallel->download_limit, 6 * MiB);
  EXPECT_EQ(section.usage()[0].download_reserved, 0u);
  // ...and every block counts at once, so together they cannot pass the quota.
  EXPECT_TRUE(section.download_account(conn.get(), 3 * MiB));
  conn->downloaded = 3 * MiB;
  EXPECT_TRUE(section.download_account(parallel.get(), 3 * MiB));
  parallel->downloaded = 3 * MiB;
  // The two 3 MiB blocks plus the earlier 4 MiB reach the quota exactly.
  EXPECT_EQ(section.usage()[0].downloaded, 10 * MiB);
  // The next byte is refused, but the byte total below shows it was still added to the counter.
  EXPECT_FALSE(section.download_account(parallel.get(), 1));
  parallel->downloaded += 1;

  // Ending adds nothing more: the blocks were counted.
  section.update(conn.get());
  section.update(parallel.get());
  // 10 MiB plus the refused byte. update() adds nothing more for blocks already counted through
  // download_account.
  EXPECT_EQ(section.usage()[0].downloaded, 10 * MiB + 1);
  ConnectionPtr over = client();
  ASSERT_EQ(ask(over.get()), 0);
  // The counter is over the quota, so the limit is zero and does not wrap to a huge value.
  EXPECT_EQ(over->download_limit, 0u);
}

TEST_F(LimitTest, CountersAreSixtyFourBitAndNoQuotaIsNoLimit) {
  // Nearly 4 GiB of quota, 5 GiB counted: a 32-bit counter would have wrapped to 1 GiB.
  load({{{"download", "4095M"}, {"upload", "4294967295"}}, {{"comment", "no quota"}}});
  EXPECT_EQ(request(TUESDAY_NOON, 5 * GiB), 0);
  EXPECT_EQ(section.usage()[0].downloaded, 5 * GiB);
  ConnectionPtr conn = client();
  ASSERT_EQ(ask(conn.get()), 0);
  // 5 GiB counted against 4095 MiB leaves nothing, so the limit is 0.
  EXPECT_EQ(conn->download_limit, 0u);
  // The largest quota is a quota all the same, never read as "no limit".
  EXPECT_LT(conn->upload_limit, NO_LIMIT);
  EXPECT_EQ(conn->variables["UPLOADLIMIT"], "4294967295");

  load({{{"comment", "no quota"}}});
  ConnectionPtr free_conn = client();
  ASSERT_EQ(ask(free_conn.get()), 0);
  EXPECT_EQ(free_conn->download_limit, NO_LIMIT);
  EXPECT_EQ(free_conn->upload_limit, NO_LIMIT);
  // With no quota in force, no limit variable is set at all.
  EXPECT_EQ(free_conn->variables.count("DOWNLOADLIMIT"), 0u);
}

// A check takes back what the one before it gave the request, whatever the rules now in force:
// the allowances, their variables and the rate.
TEST_F(LimitTest, TheNextCheckTakesBackWhatTheLastOneGave) {
  struct Case {
    const char *what;
    std::vector<XmlFields> rules;
    bool enabled;
    // The one-argument check_and_block is the entry point that skips an idle section. The case
    // with a rule for other profiles still has an active section, so it goes through the timed
    // check instead.
    bool idle_entry;  // asked through the entry point that skips an idle section
  };
  const Case cases[] = {
      {"no rule left", {}, true, true},
      {"section off", {{{"download", "10M"}, {"upload", "10M"}}}, false, true},
      {"a rule for other profiles", {{{"profiles", "office"}, {"download", "1M"}}}, true, false},
      {"only a disabled rule", {{{"enabled", "false"}, {"download", "1M"}}}, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case first gives the request a download and upload allowance, their variables and a
    // rate. It then reloads the rules of the case and checks again.
    load({{{"download", "10M"}, {"upload", "4K"}, {"rate", "1M"}}});
    ConnectionPtr conn = client();
    ASSERT_EQ(ask(conn.get()), 0);
    ASSERT_EQ(conn->download_limit, 10 * MiB);
    ASSERT_EQ(conn->variables.count("DOWNLOADLIMIT"), 1u);
    ASSERT_EQ(conn->variables.count("UPLOADLIMIT"), 1u);
    ASSERT_NE(conn->client->Throttle(1), 0u);
    // Marked so the test can tell that only the limit variables are removed and other variables
    // stay.
    conn->variables["LIMIT_TYPE"] = "kept";

    load(c.rules, c.enabled);
    // Must admit the request. Whichever entry point is used, what the previous check gave the
    // request has to be taken back.
    ASSERT_EQ(c.idle_entry ? section.check_and_block(conn.get())
                           : section.check_and_block(conn.get(), TUESDAY_NOON),
              0);
    EXPECT_EQ(conn->download_limit, NO_LIMIT);
    EXPECT_EQ(conn->upload_limit, NO_LIMIT);
    EXPECT_EQ(conn->variables.count("DOWNLOADLIMIT"), 0u);
    EXPECT_EQ(conn->variables.count("UPLOADLIMIT"), 0u);
    EXPECT_EQ(conn->variables["LIMIT_TYPE"], "kept") << "only the limits' own variables go";
    EXPECT_EQ(conn->client->Throttle(1), 0u) << "no rate any more";
  }
}

TEST_F(LimitTest, UploadQuotaHoldsTheAnnouncedBodyAndCountsWhatArrived) {
  load({{{"upload", "10K"}}});
  const std::string post =
      "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
      "Content-Length: 4096\r\n\r\n";
  const std::string chunked =
      "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  ConnectionPtr a = client(post);
  ASSERT_EQ(ask(a.get()), 0);
  // The request's own limit is the full 10 KiB, because nothing was held or counted before it. Its
  // announced 4 KiB is then held against later requests.
  EXPECT_EQ(a->upload_limit, 10 * KiB);
  // The hold equals the Content-Length of 4096 bytes.
  EXPECT_EQ(section.usage()[0].upload_reserved, 4 * KiB);
  // A GET announces no body and holds nothing of the upload quota.
  ConnectionPtr get = client();
  ASSERT_EQ(ask(get.get()), 0);
  EXPECT_EQ(section.usage()[0].upload_reserved, 4 * KiB);
  // A chunked body may be anything up to what is left.
  ConnectionPtr b = client(chunked);
  ASSERT_EQ(ask(b.get()), 0);
  // With no length announced, the chunked request holds everything left: 10 KiB minus a's 4 KiB
  // hold, so 6 KiB.
  EXPECT_EQ(b->upload_limit, 6 * KiB);
  EXPECT_EQ(section.usage()[0].upload_reserved, 10 * KiB);

  a->uploaded = 4 * KiB;
  section.update(a.get());
  b->uploaded = 3 * KiB;
  section.update(b.get());
  section.update(get.get());
  // Ending counts what actually arrived (4 + 3 KiB) and releases every hold. The GET held nothing,
  // and its end changes nothing.
  EXPECT_EQ(section.usage()[0].uploaded, 7 * KiB);
  EXPECT_EQ(section.usage()[0].upload_reserved, 0u);
  ConnectionPtr c = client(post);
  ASSERT_EQ(ask(c.get()), 0);
  // 10 KiB minus 7 KiB counted leaves 3 KiB, even though this request announces 4 KiB.
  EXPECT_EQ(c->upload_limit, 3 * KiB);
}

TEST_F(LimitTest, DownloadsFromTheCacheCountOnlyForTransferLimitedRules) {
  // Only its address is used as a cache pointer; the code under test here only needs the pointer
  // to be set.
  int entry = 0;  // stands for a cache entry; never read
  CACHEMAP *cached = reinterpret_cast<CACHEMAP *>(&entry);
  struct Case {
    const char *what;
    const char *flags;
    uint32_t conn_flags;
    uint64_t counted;
  };
  const Case cases[] = {
      {"a hit", "", 0, 0},
      {"a hit, transfer-limited", "limited", CONN_LIMITED, KiB},
      {"filling the cache from the network", "", CONN_CACHING, KiB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load({{{"download", "1M"}, {"flags", c.flags}}});
    ConnectionPtr conn = client();
    ASSERT_EQ(ask(conn.get()), 0);
    EXPECT_EQ(conn->flags & CONN_LIMITED, c.conn_flags & CONN_LIMITED);
    // CONN_CACHING is set by hand, because no check sets it. CONN_LIMITED comes only from the
    // check above.
    conn->flags |= c.conn_flags & CONN_CACHING;
    conn->cache = cached;
    conn->downloaded = KiB;
    section.update(conn.get());
    // Cleared right after update(), so the connection stops holding the address of the local
    // entry.
    conn->cache = nullptr;
    EXPECT_EQ(section.usage()[0].downloaded, c.counted);
  }
}

TEST_F(LimitTest, ARequestEndedWithoutReportIsToldApartFromTheNextOne) {
  load({{{"requests", "2"}, {"download", "1M"}}});
  ConnectionPtr conn = client();
  ASSERT_EQ(ask(conn.get()), 0);
  // Its end never reported (the record then serves its next request): the request still
  // counts, and what it held is given back.
  conn->requests++;
  ASSERT_EQ(ask(conn.get()), 0);
  // What the first request held is given back, and nothing was downloaded, so the full 1 MiB is
  // offered again.
  EXPECT_EQ(conn->download_limit, MiB);
  // Both requests count, the unended one included.
  EXPECT_EQ(section.usage()[0].requests, 2u);
  section.update(conn.get());
  // A single update() leaves nothing in flight, because the unended request's hold was already
  // released at the second check.
  EXPECT_EQ(section.requests_in_flight(), 0u);
  // The quota of two is used up by the two requests above, so a third is refused.
  EXPECT_EQ(request(), 1);
}

TEST_F(LimitTest, ARequestCheckedBeforeTheClearingCountsInNoLaterRange) {
  load({{{"requests", "1"}, {"download", "1M"}, {"hour", "9,9"}}});
  ConnectionPtr conn = client();
  // 09:59 is the last minute of hour 9, so the request is admitted and counted in that range.
  ASSERT_EQ(ask(conn.get(), at(2024, 3, 5, 9, 59)), 0);
  // The clearing at 10:00 starts the counters again. Afterwards, the request checked before it
  // must not be counted in the new range.
  section.reset(at(2024, 3, 5, 10, 0));
  conn->downloaded = 100 * KiB;
  section.update(conn.get());
  const LimitUsage u = section.usage()[0];
  // The bytes ended after the clearing are not added to the new range, and the request count and
  // hold stay cleared.
  EXPECT_EQ(u.downloaded, 0u);
  EXPECT_EQ(u.requests, 0u);
  EXPECT_EQ(u.download_reserved, 0u);
}

TEST_F(LimitTest, TwelveParallelRequestsAgainstAQuotaOfThreeAdmitThree) {
  load({{{"requests", "3"}}});
  constexpr int N = 12;
  std::vector<ConnectionPtr> conns;
  for (int i = 0; i < N; i++) {
    conns.push_back(client());
    // Dropping the Socket means a refused request's reply is written to no open client end.
    conns.back()->client.reset();  // refusals find no client to answer
  }
  std::atomic<int> admitted{0};
  // Every thread waits here until all twelve have arrived, so the checks run as close together as
  // possible.
  std::latch start(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // None ends before all are checked: a quota counted at the end would admit all twelve.
      if (ask(conns[i].get()) == 0) admitted++;
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(section.usage()[0].requests, 3u);
  // Refused connections are ended too. Ending them must not change the count or leave anything in
  // flight.
  for (ConnectionPtr &c : conns) section.update(c.get());
  EXPECT_EQ(section.requests_in_flight(), 0u);
  EXPECT_EQ(section.usage()[0].requests, 3u);
}

// ---- bandwidth ---------------------------------------------------------------------------

TEST_F(LimitTest, TheSmallestRateOfTheRulesInForceWins) {
  struct Case {
    const char *what;
    std::vector<XmlFields> rules;
    uint64_t rate;  // 0: not throttled
  };
  // A rate of 0 means no rate, so that rule does not pull the smallest rate down to zero.
  const Case cases[] = {
      {"one rule", {{{"rate", "50K"}}}, 50 * KiB},
      {"smaller second", {{{"rate", "50K"}}, {{"rate", "20K"}}}, 20 * KiB},
      {"smaller first", {{{"rate", "20K"}}, {{"rate", "50K"}}}, 20 * KiB},
      {"a rule without rate", {{{"rate", "0"}}, {{"rate", "50K"}}}, 50 * KiB},
      {"shared", {{{"rate", "30K"}, {"flags", "sharedrate"}}}, 30 * KiB},
      {"not in force", {{{"rate", "20K"}, {"profiles", "slow"}}}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    ConnectionPtr conn = client();
    ASSERT_EQ(ask(conn.get()), 0);
    // A group gives a tenth of its rate per 100 ms window.
    EXPECT_EQ(conn->client->Throttle(1), c.rate / 10);
  }
}

TEST_F(LimitTest, ARateAppliesToItsRequestOnly) {
  load({{{"rate", "20K"}, {"profiles", "slow"}}});
  ConnectionPtr conn = client(GET, {"local", "slow"});
  ASSERT_EQ(ask(conn.get()), 0);
  // 20K is 20480 bytes a second, so a tenth of it is 2048 bytes per window.
  EXPECT_EQ(conn->client->Throttle(1), 2 * KiB);
  section.update(conn.get());
  // The next request on the connection is not one the rule covers.
  conn->requests++;
  // The rule needs the slow profile, which this request lacks, so the check must remove the rate
  // set for the request before.
  conn->profiles = {"local"};
  ASSERT_EQ(ask(conn.get()), 0);
  EXPECT_EQ(conn->client->Throttle(1), 0u);
}

// ---- the limits page ---------------------------------------------------------------------

TEST_F(LimitTest, TheLimitsPageShowsThisRequestsAllowancesEscaped) {
  load({{{"download", "10M"}}});
  ConnectionPtr conn = client(
      "GET http://www.example.com/<script>x HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
  ASSERT_EQ(ask(conn.get()), 0);
  limits_show(conn.get());
  EXPECT_EQ(conn->log_entry.status, 200);
  EXPECT_EQ(conn->log_entry.peerhost, "quillmoss");
  const std::string wire = received(conn.get());
  EXPECT_EQ(wire.compare(0, 13, "HTTP/1.1 200 "), 0) << wire.substr(0, 80);
  // The page names the request's host and path, with < and > escaped.
  EXPECT_NE(wire.find("Transfer limits for www.example.com/&lt;script&gt;x"), std::string::npos)
      << wire;
  // No unescaped form of the markup may appear anywhere in the reply.
  EXPECT_EQ(wire.find("<script>"), std::string::npos);
  // The 10M quota is shown with one decimal. A rule with no upload quota shows "no limit".
  EXPECT_NE(wire.find("<td>Download limit</td><td>10.0 MB</td>"), std::string::npos) << wire;
  EXPECT_NE(wire.find("<td>Upload limit</td><td>no limit</td>"), std::string::npos) << wire;
}

// ---- counters shared through Redis -------------------------------------------------------

// A rule of requests 3 from 9 to 17, as update() would build it.
Limit shared_rule() {
  Limit r;
  r.enabled = true;
  r.comment = "office";
  r.groups.parse("staff", ',');
  r.requests = 3;
  r.from.hour = {true, 9};
  r.to.hour = {true, 17};
  r.has_time_range = true;
  r.timeall = true;
  return r;
}

TEST(LimitRedisKey, NamesThePositionAndChangesWithWhatTheRuleCounts) {
  const Limit base = shared_rule();
  const std::string key = limit_redis_key(base, 0);
  // Built twice from the same fields, the key must be the same.
  EXPECT_EQ(key, limit_redis_key(shared_rule(), 0)) << "not stable";
  // The key starts with the fixed prefix and the rule's position, so the same rule at position 1
  // gets another key.
  ASSERT_EQ(key.rfind("quillmoss:limits:0:", 0), 0u) << key;
  // A fixed 16 characters follow the prefix.
  EXPECT_EQ(key.size(), std::string("quillmoss:limits:0:").size() + 16) << key;
  EXPECT_NE(limit_redis_key(base, 1), key);

  const struct {
    const char *name;
    void (*change)(Limit &);
    bool same;
  } cases[] = {
      {"comment", [](Limit &r) { r.comment = "other"; }, true},
      {"template", [](Limit &r) { r.template_name = "noaccess"; }, true},
      {"rate", [](Limit &r) { r.rate = 1000; }, true},
      {"requests", [](Limit &r) { r.requests = 4; }, false},
      {"download", [](Limit &r) { r.download = 1; }, false},
      {"upload", [](Limit &r) { r.upload = 1; }, false},
      {"groups", [](Limit &r) { r.groups.parse("staff,guests", ','); }, false},
      {"profiles", [](Limit &r) { r.profiles.parse("office", ','); }, false},
      {"hour", [](Limit &r) { r.to.hour.value = 18; }, false},
      {"minute switched on", [](Limit &r) { r.from.minute = {true, 0}; }, false},
      {"timeall", [](Limit &r) { r.timeall = false; }, false},
      {"flags", [](Limit &r) { r.flags = LIMIT_FLAG_LIMITED; }, false},
      {"block", [](Limit &r) { r.block = true; }, false},
  };
  for (const auto &c : cases) {
    Limit r = shared_rule();
    c.change(r);
    EXPECT_EQ(limit_redis_key(r, 0) == key, c.same) << c.name;
  }
}

// A local time as the calendar time the Redis server is told.
time_t local_time(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // -1 leaves it to mktime to decide whether daylight saving applies on that date.
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST(LimitWindowEnd, IsTheFirstBoundaryOutsideTheRange) {
  using P = tm_partial::Part;
  const P off{};
  const struct {
    const char *name;
    P month[2], weekday[2], hour[2], minute[2];
    struct tm now;
    time_t end;  // 0: no window
  } cases[] = {
      {"hours", {off, off}, {off, off}, {{true, 9}, {true, 17}}, {off, off},
       at(2024, 3, 5, 12, 0), local_time(2024, 3, 5, 18, 0)},
      {"hours and minutes", {off, off}, {off, off}, {{true, 10}, {true, 10}},
       {{true, 20}, {true, 40}}, at(2024, 3, 5, 10, 30), local_time(2024, 3, 5, 10, 41)},
      {"weekdays", {off, off}, {{true, 1}, {true, 5}}, {off, off}, {off, off},
       at(2024, 3, 5, 12, 0), local_time(2024, 3, 9, 0, 0)},
      {"a month", {{true, 2}, {true, 2}}, {off, off}, {off, off}, {off, off},
       at(2024, 3, 5, 12, 0), local_time(2024, 4, 1, 0, 0)},
      {"a range that never ends", {{true, 0}, {true, 11}}, {off, off}, {off, off}, {off, off},
       at(2024, 3, 5, 12, 0), 0},
  };
  for (const auto &c : cases) {
    Limit r;
    r.enabled = true;
    r.timeall = true;
    r.from.month = c.month[0], r.to.month = c.month[1];
    r.from.weekday = c.weekday[0], r.to.weekday = c.weekday[1];
    r.from.hour = c.hour[0], r.to.hour = c.hour[1];
    r.from.minute = c.minute[0], r.to.minute = c.minute[1];
    r.has_time_range = true;
    EXPECT_EQ(limit_window_end(r, c.now), c.end) << c.name;
  }
  Limit always;
  // A default Limit has no time range, so its window never ends.
  EXPECT_EQ(limit_window_end(always, TUESDAY_NOON), 0) << "no time range";
}

TEST(LimitRedisState, SaysDownOnceAMinuteAndBackOnceAfterIt) {
  enum Event { FAIL, OK };
  const struct {
    Event event;
    time_t at;
    LimitRedisState::Say say;
  } steps[] = {
      {OK, 0, LimitRedisState::QUIET},     {FAIL, 100, LimitRedisState::DOWN},
      {FAIL, 101, LimitRedisState::QUIET}, {FAIL, 159, LimitRedisState::QUIET},
      {FAIL, 160, LimitRedisState::DOWN},  {OK, 161, LimitRedisState::BACK},
      {OK, 162, LimitRedisState::QUIET},
      // Down again within the minute: not said, and so neither is its end.
      {FAIL, 170, LimitRedisState::QUIET}, {OK, 175, LimitRedisState::QUIET},
      {FAIL, 220, LimitRedisState::DOWN},
  };
  LimitRedisState state;
  int k = 0;
  for (const auto &s : steps) {
    EXPECT_EQ(s.event == FAIL ? state.failed(s.at) : state.succeeded(), s.say) << "step " << k;
    ++k;
  }
}

TEST_F(LimitTest, AnUnreachableRedisServerLeavesTheCountingToThisProcessAndSaysSoOnce) {
  // Nothing listens on port 1 of the loopback address: every connect is refused at once.
  redis = "127.0.0.1:1";
  LogCapture log;
  load({{{"requests", "3"}, {"upload", "1K"}}});
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) EXPECT_EQ(request(), 0) << i;
  EXPECT_EQ(request(), 1);
  // Each refused connect must fail fast. Waiting on the server for each of four requests would
  // show up as a slow test.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // Counting falls back to this process: three requests admitted, the fourth refused, and only
  // admitted requests counted.
  EXPECT_EQ(section.usage()[0].requests, 3u);
  // The unreachable server is reported once, even though each of the four requests needed the
  // counter.
  EXPECT_EQ(log.count("limits: redis server 127.0.0.1:1 unreachable, counting in this process"), 1)
      << testing::PrintToString(log.lines());
}

TEST_F(LimitTest, AMalformedRedisAddressIsReportedAndCountsHere) {
  // A port that is not a number, text after a bracketed address, and a port above 65535: none of
  // these parses as host:port.
  for (const char *address : {"redis.example:port", "[::1]x", "host:70000"}) {
    redis = address;
    LogCapture log;
    load({{{"requests", "1"}}});
    // A new capture and load for each address, so each one must be reported by itself.
    EXPECT_TRUE(log.has("is not host:port, counting in this process")) << address;
    EXPECT_EQ(request(), 0) << address;
    // With the address rejected, the quota of one is counted here: the second request is refused.
    EXPECT_EQ(request(), 1) << address;
  }
}

}  // namespace
