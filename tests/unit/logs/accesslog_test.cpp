/*
 * Tests the two access-log formats a LogEntry writes. Build gives the native line of ten
 * blank-separated fields, and apache_Build gives the extended line of fifteen tokens, some quoted.
 * Every text value passes through log_field, which escapes it by a LogFieldStyle and cuts it at
 * LOG_FIELD_MAX. The helpers read lines back the way a consumer would, so most layout checks split
 * the line rather than compare strings; WholeLinesByteForByte pins every byte. The fixture points
 * the access, extended and diagnostic logs at a new folder per test and restores every global it
 * changes, so the file tests see no state from one another.
 */
#include "logs/accesslog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/logwriter.h"
#include "proxy/main.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Fields separated by single blanks; an empty field is kept, so a doubled blank shows.
std::vector<std::string> split_blanks(const std::string &line) {
  // "a  b" yields "a", "", "b", and "" yields one empty field. A count of N_COUNT therefore shows
  // that no field gained or lost a blank.
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ' ') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Tokens of an extended line as a quote-aware reader sees them: a quoted token ends at the
// first quote not preceded by a backslash and is returned unescaped; other tokens end at a
// blank. Returns nothing when the line is malformed (unterminated quote, doubled blank).
std::optional<std::vector<std::string>> split_extended(const std::string &line) {
  // "\"a b\" c" gives the tokens "a b" and "c". A backslash that is the last byte of the line
  // leaves its quote unclosed and makes the line malformed.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::string tok;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '\\' && i < line.size()) {
          tok.push_back(line[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          tok.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < line.size() && line[i] != ' ') tok.push_back(line[i++]);
    }
    out.push_back(tok);
    // Each token must be followed by exactly one blank and then another token. A trailing blank or
    // two blanks in a row show that a field leaked an unquoted blank.
    if (i < line.size()) {
      if (line[i] != ' ') return std::nullopt;
      ++i;
      if (i == line.size() || line[i] == ' ') return std::nullopt;
    }
  }
  return out;
}

// A last line without its newline is still returned, but a file's final newline adds no empty
// line. A log of one legend and two records gives three lines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A refused request as the pipeline records it.
LogEntry refused_entry() {
  // client_id, interface and port feed the extended line's id and listener tokens. client and
  // username survive Reset, as the Reset test checks.
  LogEntry e;
  e.start = {1700000000, 123456};
  e.client = "192.168.1.20";
  e.set_cachecode(CACHECODE_TCP_DENIED);
  e.set_peercode(PEERCODE_DIRECT);
  e.status = 403;
  e.size = 0;
  e.method = "GET";
  e.url = "http://blocked.example.com/page?a=1";
  e.username = "alice@192.168.1.20";
  e.peerhost = LOG_PEER_SELF;
  e.mime = "text/html";
  e.useragent = "Mozilla/5.0 (X11; Linux x86_64)";
  e.referer = "http://example.org/";
  e.filter = "security-restrictions";
  e.reason = "blocked by rule 3";
  e.profiles = "staff,web";
  e.interface = "10.0.0.1";
  e.port = "8080";
  e.client_id = 42;
  return e;
}

const struct timeval END = {1700000002, 623999};  // 2500 ms after the start

// Local time, so the expected date follows the machine's time zone rather than a fixed string.
std::string local_date(time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "[%d/%b/%Y:%H:%M:%S]", &tmv);
  return buf;
}

// Native fields by position.
enum NativeField {
  N_START, N_ELAPSED, N_CLIENT, N_CODE, N_SIZE, N_METHOD, N_URL, N_USER, N_PEER, N_MIME,
  N_COUNT
};
// Extended tokens by position.
enum ExtField {
  E_ID, E_ELAPSED, E_CLIENT, E_USER, E_CLIENTID, E_DATE, E_REQUEST, E_STATUS, E_SIZE,
  E_REFERER, E_AGENT, E_MIME, E_REFUSAL, E_PROFILES, E_LISTENER, E_COUNT
};

// Each test works in its own folder with its own access, extended and diagnostic logs.
class AccessLogTest : public ::testing::Test {
 protected:
  // The folder name carries the process id and the test name so parallel runs never share files. A
  // folder left by an earlier run is removed first. A LOG_SIZE_LIMIT of 0 lets the files grow
  // unrotated until a size test sets a limit. PROCESS_OLD_LOGS is set to 2 as the default old-log
  // action.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qm-accesslog-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    access = dir / "access.log";
    extended = dir / "extended.log";
    native = dir / "native.log";
    saved_limit = LOG_SIZE_LIMIT;
    saved_old = PROCESS_OLD_LOGS;
    saved_daemon = daemonize;
    saved_level = loglevel;
    daemonize = 1;
    loglevel = 0x7ffffff;
    LOG_SIZE_LIMIT = 0;
    PROCESS_OLD_LOGS = 2;
    native_log.set_path(native.string());
    set_paths(access.string(), extended.string());
  }
  // The paths are cleared before the globals are restored. zip_files is then called until the
  // queue is empty or a call returns false, so compression started by logrotate ends before the
  // folder goes. A failed test keeps its folder for inspection.
  void TearDown() override {
    set_paths("", "");
    native_log.set_path("");
    LOG_SIZE_LIMIT = saved_limit;
    PROCESS_OLD_LOGS = saved_old;
    daemonize = saved_daemon;
    loglevel = saved_level;
    while (ziplist_size() > 0 && zip_files(nullptr)) {
    }
    if (!HasFailure()) fs::remove_all(dir);
  }
  void set_paths(const std::string &a, const std::string &e) {
    slogfile = a;
    elogfile = e;
    // accesslog_init runs after every path change. An empty path turns that log off, as
    // NoPathWritesNothing shows.
    accesslog_init();
  }
  std::vector<fs::path> files_except_native() {
    std::vector<fs::path> out;
    for (auto &e : fs::directory_iterator(dir))
      // logrotate() also rotates the diagnostic log kept in this folder.
      if (e.path().filename().string().find("native.log") == std::string::npos)
        out.push_back(e.path());
    // Sorted so that tests can rely on a fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir, access, extended, native;
  long long saved_limit;
  int saved_old, saved_daemon, saved_level;
};

}  // namespace

// Values outside a table give UNSPECIFIED for cache codes and NONE for peer codes, including
// negative values and 1 << 30. Cache names stop after 16 while peer names go on to 20.
TEST(LogCodes, NamesByValue) {
  struct Case {
    int code;
    const char *cache, *peer;
  };
  const Case cases[] = {
      {0, "UNSPECIFIED", "NONE"},
      {1, "TCP_HIT", "DIRECT"},
      {4, "TCP_REF_FAIL_HIT", "FIRST_UP_PARENT"},
      {9, "TCP_DENIED", "PARENT_HIT"},
      {15, "DNS_FAILED", "SSL_PARENT_MISS"},
      {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
      {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
      {19, "UNSPECIFIED", "CLOEST_DIRECT"},
      {20, "UNSPECIFIED", "CARP"},
      {21, "UNSPECIFIED", "NONE"},
      {-1, "UNSPECIFIED", "NONE"},
      {1 << 30, "UNSPECIFIED", "NONE"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(cachecode_name(c.code), c.cache) << c.code;
    EXPECT_STREQ(peercode_name(c.code), c.peer) << c.code;
  }
}

TEST(LogEntryTest, ResetClearsPerRequestFieldsAndKeepsIdentity) {
  LogEntry e = refused_entry();
  struct timeval before;
  gettimeofday(&before, nullptr);
  e.Reset();
  EXPECT_EQ(e.cachecode(), CACHECODE_UNSPECIFIED);
  EXPECT_EQ(e.peercode(), PEERCODE_NONE);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.size, 0u);
  // Reset stamps start with the current time, so it cannot be earlier than the time taken just
  // before.
  EXPECT_GE(e.start.tv_sec, before.tv_sec);
  for (const std::string *f : {&e.method, &e.url, &e.peerhost, &e.mime, &e.useragent,
                               &e.referer, &e.filter, &e.reason, &e.profiles})
    EXPECT_EQ(*f, "-");
  // Set per connection: kept.
  EXPECT_EQ(e.client, "192.168.1.20");
  EXPECT_EQ(e.username, "alice@192.168.1.20");
  EXPECT_EQ(e.client_id, 42u);

  LogEntry fresh;
  EXPECT_EQ(fresh.client, "-");
  EXPECT_EQ(fresh.username, "-");
}

TEST(LogEntryTest, NativeLineHasTenFieldsInOrder) {
  LogEntry e = refused_entry();
  // Start 1700000000.123456 gives the stamp "1700000000.123", with the microseconds truncated. END
  // minus start is 2.500543 s, written as "2500" ms.
  e.size = 5000000000ULL;  // sizes beyond 32 bits stay exact
  std::string line = e.Build(END);
  auto f = split_blanks(line);
  ASSERT_EQ(f.size(), static_cast<std::size_t>(N_COUNT)) << line;
  EXPECT_EQ(f[N_START], "1700000000.123");
  EXPECT_EQ(f[N_ELAPSED], "2500");
  EXPECT_EQ(f[N_CLIENT], "192.168.1.20");
  EXPECT_EQ(f[N_CODE], "TCP_DENIED/403");
  EXPECT_EQ(f[N_SIZE], "5000000000");
  EXPECT_EQ(f[N_METHOD], "GET");
  EXPECT_EQ(f[N_URL], "http://blocked.example.com/page?a=1");
  EXPECT_EQ(f[N_USER], "alice@192.168.1.20");
  EXPECT_EQ(f[N_PEER], "DIRECT/quillmoss");
  EXPECT_EQ(f[N_MIME], "text/html");
}

TEST(LogEntryTest, StartMillisecondsArePaddedAndElapsedIs64Bit) {
  LogEntry e;
  // The milliseconds are zero-padded to three digits, so 7000 µs gives ".007". 5000000000 s of
  // elapsed time is 5000000000000 ms, which does not fit in 32 bits.
  e.start = {1000, 7000};  // 7 ms
  struct timeval end = {1000 + 5000000000LL, 7000};
  auto f = split_blanks(e.Build(end));
  ASSERT_EQ(f.size(), static_cast<std::size_t>(N_COUNT));
  EXPECT_EQ(f[N_START], "1000.007");
  EXPECT_EQ(f[N_ELAPSED], "5000000000000");
  // An end before the start (clock stepped back) is no negative time.
  EXPECT_EQ(split_blanks(e.Build({999, 0}))[N_ELAPSED], "0");
}

TEST(LogEntryTest, ExtendedLineHasFifteenTokensInOrder) {
  LogEntry e = refused_entry();
  std::string line = e.apache_Build(END);
  auto t = split_extended(line);
  ASSERT_TRUE(t) << line;
  ASSERT_EQ(t->size(), static_cast<std::size_t>(E_COUNT)) << line;
  const auto &v = *t;
  // The id joins the start stamp, client_id, interface and port with "-". The refusal token is
  // filter and reason joined by a blank. The listener is interface:port.
  EXPECT_EQ(v[E_ID], "1700000000.123-42-10.0.0.1-8080");
  EXPECT_EQ(v[E_ELAPSED], "2500");
  EXPECT_EQ(v[E_CLIENT], "192.168.1.20");
  EXPECT_EQ(v[E_USER], "alice@192.168.1.20");
  EXPECT_EQ(v[E_CLIENTID], "42");
  EXPECT_EQ(v[E_DATE], local_date(END.tv_sec));
  EXPECT_EQ(v[E_REQUEST], "GET http://blocked.example.com/page?a=1");
  EXPECT_EQ(v[E_STATUS], "403");
  EXPECT_EQ(v[E_SIZE], "0");
  EXPECT_EQ(v[E_REFERER], "http://example.org/");
  EXPECT_EQ(v[E_AGENT], "Mozilla/5.0 (X11; Linux x86_64)");
  EXPECT_EQ(v[E_MIME], "text/html");
  EXPECT_EQ(v[E_REFUSAL], "security-restrictions blocked by rule 3");
  EXPECT_EQ(v[E_PROFILES], "staff,web");
  EXPECT_EQ(v[E_LISTENER], "10.0.0.1:8080");
  // The quotes sit where the format puts them.
  EXPECT_EQ(line.rfind("\"10.0.0.1:8080\""), line.size() - 15);
}

TEST(LogFieldTest, EscapesByStyle) {
  struct Case {
    std::string in;
    LogFieldStyle style;
    std::string out;
  };
  // An empty value becomes "-". Control bytes and 0x7f become lower-case %xx in every style. A
  // blank becomes %20 except in TEXT. A double quote stays in PLAIN, becomes %22 in BARE and \" in
  // QUOTED and TEXT. A backslash is doubled only in QUOTED and TEXT. Commas, "%" and bytes from
  // 0x80 up pass unchanged.
  const Case cases[] = {
      {"", LOGFIELD_PLAIN, "-"},
      {"", LOGFIELD_TEXT, "-"},
      {"plain", LOGFIELD_PLAIN, "plain"},
      {"1.2.3.4, 5.6.7.8", LOGFIELD_PLAIN, "1.2.3.4,%205.6.7.8"},
      {"a\r\nb", LOGFIELD_PLAIN, "a%0d%0ab"},
      {std::string("a\0b", 3), LOGFIELD_PLAIN, "a%00b"},
      {"tab\there\x7f", LOGFIELD_PLAIN, "tab%09here%7f"},
      {"say \"hi\"", LOGFIELD_PLAIN, "say%20\"hi\""},
      {"say \"hi\"", LOGFIELD_BARE, "say%20%22hi%22"},
      {"say \"hi\"", LOGFIELD_QUOTED, "say%20\\\"hi\\\""},
      {"say \"hi\"", LOGFIELD_TEXT, "say \\\"hi\\\""},
      {"ends in \\", LOGFIELD_TEXT, "ends in \\\\"},
      {"ends in \\", LOGFIELD_PLAIN, "ends%20in%20\\"},
      {"caf\xc3\xa9 100%", LOGFIELD_PLAIN, "caf\xc3\xa9%20100%"},  // UTF-8 and "%" stay
  };
  for (const auto &c : cases)
    EXPECT_EQ(log_field(c.in, c.style), c.out) << "style " << c.style << " in [" << c.in << "]";
}

TEST(LogFieldTest, LongValuesAreCutWithoutSplittingAnEscape) {
  // Each blank becomes three bytes in PLAIN, so the output stops at the largest multiple of 3 not
  // over LOG_FIELD_MAX and ends in a whole "%20". TEXT copies the x's one for one and stops at
  // exactly LOG_FIELD_MAX.
  std::string out = log_field(std::string(5000, ' '), LOGFIELD_PLAIN);
  EXPECT_EQ(out.size(), LOG_FIELD_MAX / 3 * 3);
  EXPECT_EQ(out.substr(out.size() - 3), "%20");
  EXPECT_EQ(log_field(std::string(LOG_FIELD_MAX + 10, 'x'), LOGFIELD_TEXT).size(),
            LOG_FIELD_MAX);
}

// How each style writes one byte, stated once here and checked for every byte value below.
std::string escaped_byte(unsigned char c, LogFieldStyle style) {
  const bool quoted = style == LOGFIELD_QUOTED || style == LOGFIELD_TEXT;
  if (c < 0x20 || c == 0x7f) {
    char hex[4];
    // "%%%02x" prints "%" and two lower-case hex digits, so 0x0d gives "%0d". Three characters and
    // the terminator fill hex[4].
    std::snprintf(hex, sizeof hex, "%%%02x", c);
    return hex;
  }
  if (c == ' ') return style == LOGFIELD_TEXT ? " " : "%20";
  if (c == '"') return style == LOGFIELD_BARE ? "%22" : quoted ? "\\\"" : "\"";
  if (c == '\\') return quoted ? "\\\\" : "\\";
  return std::string(1, static_cast<char>(c));
}

// Every byte value in every style, alone, between plain bytes at offsets on both sides of
// the eight-byte steps the writer takes, and repeated. The filler holds the plain bytes
// nearest to those escaped (0x21, 0x7e) and bytes from 0x80 up.
TEST(LogFieldTest, EveryByteInEveryStyleAndPosition) {
  const std::string filler = "a!~\x80\xff\xc3\xa9z0#";
  auto fill = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; i++) s.push_back(filler[i % filler.size()]);
    return s;
  };
  int failures = 0;
  for (LogFieldStyle style : {LOGFIELD_PLAIN, LOGFIELD_BARE, LOGFIELD_QUOTED, LOGFIELD_TEXT}) {
    for (int byte = 0; byte < 256; byte++) {
      const auto c = static_cast<unsigned char>(byte);
      const std::string one(1, static_cast<char>(c));
      const std::string esc = escaped_byte(c, style);
      struct Probe {
        std::string in, out;
      };
      std::vector<Probe> probes;
      // 8 offsets before and 6 after give 48 placements, plus one run of 17 bytes. That makes 49
      // probes for each of 256 bytes in each of 4 styles.
      for (std::size_t before : {0, 1, 7, 8, 9, 15, 16, 23})
        for (std::size_t after : {0, 1, 6, 7, 8, 12})
          probes.push_back({fill(before) + one + fill(after), fill(before) + esc + fill(after)});
      std::string run_in, run_out;
      for (int i = 0; i < 17; i++) {
        run_in += one;
        run_out += esc;
      }
      probes.push_back({run_in, run_out});
      for (const auto &p : probes) {
        const std::string got = log_field(p.in, style);
        if (got == p.out) continue;
        ADD_FAILURE() << "style " << style << " byte " << byte << " in a value of "
                      << p.in.size() << " bytes: [" << got << "] instead of [" << p.out << "]";
        // The test stops after more than ten failures, so a broken writer does not flood the
        // output.
        if (++failures > 10) return;
      }
    }
  }
}

TEST(LogFieldTest, CutAtTheLimitInEveryStyle) {
  const auto x = [](std::size_t n) { return std::string(n, 'x'); };
  const std::size_t max = LOG_FIELD_MAX;
  struct Case {
    std::string in;
    LogFieldStyle style;
    std::string out;
  };
  // Cutting is by output size, and an escape that would cross LOG_FIELD_MAX is dropped whole. max
  // - 3 x's plus "%20" fill exactly max; max - 2 x's leave room for only two more bytes, so the
  // blank goes. The last case writes max / 2 escaped quotes of two bytes each.
  const Case cases[] = {
      {x(max - 3) + " ", LOGFIELD_PLAIN, x(max - 3) + "%20"},  // the escape just fits
      {x(max - 2) + " ", LOGFIELD_PLAIN, x(max - 2)},          // it would not
      {x(max - 1) + " ", LOGFIELD_BARE, x(max - 1)},
      {x(max - 2) + "\"", LOGFIELD_QUOTED, x(max - 2) + "\\\""},
      {x(max - 1) + "\"", LOGFIELD_QUOTED, x(max - 1)},
      {x(max - 1) + "\"", LOGFIELD_PLAIN, x(max - 1) + "\""},
      {x(max - 1) + " ", LOGFIELD_TEXT, x(max - 1) + " "},
      {x(max) + "y", LOGFIELD_TEXT, x(max)},
      {x(max + 1), LOGFIELD_BARE, x(max)},
      {x(max + 9) + "\r\n", LOGFIELD_PLAIN, x(max)},
      {" " + x(2 * max), LOGFIELD_PLAIN, "%20" + x(max - 3)},
      {std::string(max, ' '), LOGFIELD_TEXT, std::string(max, ' ')},
      {std::string(max, '"'), LOGFIELD_QUOTED, [] {
         std::string s;
         for (std::size_t i = 0; i < LOG_FIELD_MAX / 2; i++) s += "\\\"";
         return s;
       }()},
  };
  for (const auto &c : cases) {
    const std::string got = log_field(c.in, c.style);
    EXPECT_EQ(got.size(), c.out.size()) << "style " << c.style << " in of " << c.in.size();
    EXPECT_TRUE(got == c.out) << "style " << c.style << " in of " << c.in.size();
  }
}

// Whole records, byte for byte, with numbers at their limits and escapes in the listener
// fields that the extended line writes twice.
TEST(LogEntryTest, WholeLinesByteForByte) {
  struct Case {
    const char *title;
    LogEntry entry;
    struct timeval end;
    std::string native, extended;
  };
  // Empty strings print as "-" and out-of-table codes as UNSPECIFIED and NONE. The elapsed
  // 4102444800999 is end 4102444800.999999 minus a start of 0, in ms. The interface 'a b"c\' is
  // escaped in QUOTED style in both the id and the listener, and the empty port prints "-".
  LogEntry limits;
  limits.start = {0, 0};
  limits.client = "";
  limits.username = "";
  limits.method = "";
  limits.url = "";
  limits.set_cachecode(99);
  limits.set_peercode(-5);
  limits.status = std::numeric_limits<int>::min();
  limits.size = std::numeric_limits<std::uint64_t>::max();
  limits.client_id = std::numeric_limits<unsigned>::max();
  limits.interface = "a b\"c\\";
  limits.port = "";
  const struct timeval limits_end = {4102444800, 999999};

  // A start before the epoch prints "-1.000", and an end earlier still gives an elapsed time of 0.
  LogEntry before_epoch;
  before_epoch.start = {-1, -5};
  before_epoch.status = std::numeric_limits<int>::max();
  before_epoch.interface = "::1";
  before_epoch.port = "3128";
  const struct timeval before_epoch_end = {-2, 0};

  const Case cases[] = {
      {"refusal", refused_entry(), END,
       "1700000000.123 2500 192.168.1.20 TCP_DENIED/403 0 GET "
       "http://blocked.example.com/page?a=1 alice@192.168.1.20 DIRECT/quillmoss text/html",
       "\"1700000000.123-42-10.0.0.1-8080\" 2500 192.168.1.20 \"alice@192.168.1.20\" \"42\" " +
           local_date(END.tv_sec) +
           " \"GET http://blocked.example.com/page?a=1\" 403 0 \"http://example.org/\" "
           "\"Mozilla/5.0 (X11; Linux x86_64)\" text/html \"security-restrictions blocked by "
           "rule 3\" \"staff,web\" \"10.0.0.1:8080\""},
      {"limits", limits, limits_end,
       "0.000 4102444800999 - UNSPECIFIED/-2147483648 18446744073709551615 - - - NONE/- -",
       "\"0.000-4294967295-a%20b\\\"c\\\\--\" 4102444800999 - \"-\" \"4294967295\" " +
           local_date(limits_end.tv_sec) +
           " \"- -\" -2147483648 18446744073709551615 \"-\" \"-\" - \"- -\" \"-\" "
           "\"a%20b\\\"c\\\\:-\""},
      {"before the epoch", before_epoch, before_epoch_end,
       "-1.000 0 - UNSPECIFIED/2147483647 0 - - - NONE/- -",
       "\"-1.000-0-::1-3128\" 0 - \"-\" \"0\" " + local_date(before_epoch_end.tv_sec) +
           " \"- -\" 2147483647 0 \"-\" \"-\" - \"- -\" \"-\" \"::1:3128\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.entry.Build(c.end), c.native) << c.title;
    EXPECT_EQ(c.entry.apache_Build(c.end), c.extended) << c.title;
  }
}

// The seconds of the start follow each record, whatever the records before it.
TEST(LogEntryTest, StartStampFollowsEveryRecord) {
  struct Case {
    struct timeval start;
    const char *stamp;
  };
  const Case cases[] = {
      {{1700000000, 1000}, "1700000000.001"}, {{1700000001, 0}, "1700000001.000"},
      {{1700000000, 999999}, "1700000000.999"}, {{0, 500000}, "0.500"},
      {{1700000001, 12000}, "1700000001.012"}, {{99, 1000000}, "99.999"},
  };
  // One LogEntry is reused, so a stamp that carried state over from the previous record would
  // show. {99, 1000000} gives "99.999": a full second of microseconds is capped at .999 rather
  // than carried into the seconds.
  LogEntry e;
  for (const auto &c : cases) {
    e.start = c.start;
    EXPECT_EQ(split_blanks(e.Build(END))[N_START], c.stamp);
    const std::string ext = e.apache_Build(END);
    // The extended id starts after its opening quote and runs to the first "-", which for these
    // stamps is the stamp alone.
    EXPECT_EQ(ext.substr(1, ext.find('-') - 1), c.stamp) << ext;
  }
}

// Hostile values in every text field: the native line keeps ten fields with the URL in the
// seventh, the extended line keeps fifteen tokens, and neither contains a line break.
TEST(LogEntryTest, HostileFieldsKeepTheLayout) {
  const std::string hostile[] = {
      "a b",
      "  ",
      "\"",
      "x\" \"y",
      "evil\\",
      "line\r\nbreak",
      std::string("nul\0here", 8),
      "GET http://other.example/ HTTP/1.1",
  };
  for (const auto &h : hostile) {
    LogEntry e = refused_entry();
    for (std::string *f : {&e.client, &e.method, &e.username, &e.peerhost, &e.mime,
                           &e.useragent, &e.referer, &e.filter, &e.reason, &e.profiles,
                           &e.interface, &e.port})
      *f = h;
    // The URL gets the hostile text appended, so its escaping is checked while its known prefix
    // stays findable.
    e.url = "http://site.example/" + h;

    std::string native = e.Build(END);
    EXPECT_EQ(native.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << native;
    auto f = split_blanks(native);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(N_COUNT)) << native;
    EXPECT_EQ(f[N_URL].rfind("http://site.example/", 0), 0u) << native;
    EXPECT_EQ(f[N_CODE], "TCP_DENIED/403");
    EXPECT_EQ(f[N_MIME], log_field(h, LOGFIELD_PLAIN));

    std::string ext = e.apache_Build(END);
    EXPECT_EQ(ext.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << ext;
    auto t = split_extended(ext);
    ASSERT_TRUE(t) << ext;
    ASSERT_EQ(t->size(), static_cast<std::size_t>(E_COUNT)) << ext;
    EXPECT_EQ((*t)[E_STATUS], "403") << ext;
    EXPECT_EQ((*t)[E_CLIENTID], "42") << ext;
    // Free-text fields come back as they were, apart from control characters.
    if (h.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
      EXPECT_EQ((*t)[E_AGENT], h) << ext;
    }
    // Method and URL stay two blank-separated words inside their quotes.
    EXPECT_EQ(split_blanks((*t)[E_REQUEST]).size(), 2u) << ext;
    EXPECT_EQ(split_blanks((*t)[E_LISTENER]).size(), 1u) << ext;
  }
}

TEST_F(AccessLogTest, LegendOnlyOnNewFiles) {
  LogEntry e = refused_entry();
  // Each file gets its legend only when it is created: two writes give the legend and two records.
  ASSERT_TRUE(e.Write());
  ASSERT_TRUE(e.apache_Write());
  e.url = "http://second.example/";
  ASSERT_TRUE(e.Write());
  ASSERT_TRUE(e.apache_Write());

  auto a = lines_of(slurp(access));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0] + "\n", ACCESSLOG_LEGEND);
  EXPECT_EQ(split_blanks(a[1])[N_URL], "http://blocked.example.com/page?a=1");
  EXPECT_EQ(split_blanks(a[2])[N_URL], "http://second.example/");
  EXPECT_EQ(slurp(access).back(), '\n');  // every record is a whole line

  auto x = lines_of(slurp(extended));
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[0] + "\n", EXTLOG_LEGEND);
  EXPECT_EQ((*split_extended(x[1]))[E_REFUSAL], "security-restrictions blocked by rule 3");

  // Reopening an existing file appends without a second legend.
  accesslog_file().close();
  extlog_file().close();
  ASSERT_TRUE(e.Write());
  ASSERT_TRUE(e.apache_Write());
  std::string all = slurp(access);
  EXPECT_EQ(lines_of(all).size(), 4u);
  // No '#' after the first byte shows that reopening wrote no second legend.
  EXPECT_EQ(all.find('#', 1), std::string::npos);
  EXPECT_EQ(lines_of(slurp(extended)).size(), 4u);
}

// Both records of a request are queued in one step: each file gets its legend and its
// record, the two agree on the elapsed time, and a file without a path is left out.
TEST_F(AccessLogTest, WriteLogsWritesBothRecords) {
  // Run once with the caller writing and once through the writer thread. The files are closed and
  // removed first so each round starts with new files and legends. They are read only after
  // stop(), as the checks expect every queued record to be on disk by then.
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "through the writer thread" : "written by the caller");
    accesslog_file().close();
    extlog_file().close();
    fs::remove(access);
    fs::remove(extended);
    if (writer) log_writer().start();
    LogEntry e = refused_entry();
    e.WriteLogs();
    e.url = "http://second.example/";
    e.WriteLogs();
    if (writer) log_writer().stop();

    const auto a = lines_of(slurp(access));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0] + "\n", ACCESSLOG_LEGEND);
    const auto x = lines_of(slurp(extended));
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0] + "\n", EXTLOG_LEGEND);
    const char *urls[] = {"http://blocked.example.com/page?a=1", "http://second.example/"};
    for (std::size_t i = 1; i <= 2; i++) {
      const auto f = split_blanks(a[i]);
      ASSERT_EQ(f.size(), static_cast<std::size_t>(N_COUNT)) << a[i];
      EXPECT_EQ(f[N_URL], urls[i - 1]);
      const auto t = split_extended(x[i]);
      ASSERT_TRUE(t && t->size() == static_cast<std::size_t>(E_COUNT)) << x[i];
      EXPECT_EQ((*t)[E_REQUEST], std::string("GET ") + urls[i - 1]);
      EXPECT_EQ((*t)[E_ELAPSED], f[N_ELAPSED]);
    }
  }
  // With the access path cleared, only the extended log gains a record.
  set_paths("", extended.string());
  refused_entry().WriteLogs();
  EXPECT_EQ(lines_of(slurp(access)).size(), 3u);
  EXPECT_EQ(lines_of(slurp(extended)).size(), 4u);
}

TEST_F(AccessLogTest, NoPathWritesNothing) {
  // Write and apache_Write each return false when their own log has no path, and each file ends up
  // with a legend and one record.
  set_paths(access.string(), "");
  LogEntry e = refused_entry();
  EXPECT_TRUE(e.Write());
  EXPECT_FALSE(e.apache_Write());
  set_paths("", extended.string());
  EXPECT_FALSE(e.Write());
  EXPECT_TRUE(e.apache_Write());
  EXPECT_EQ(lines_of(slurp(access)).size(), 2u);
  EXPECT_EQ(lines_of(slurp(extended)).size(), 2u);
  EXPECT_EQ(files_except_native().size(), 2u);
}

TEST_F(AccessLogTest, SizeLimitRotatesToTimeStampedNames) {
  PROCESS_OLD_LOGS = 2;
  LogEntry e = refused_entry();
  // The legend and one record stay below the limit, a second record reaches it. (Records
  // written later are at most a digit longer than this one.)
  std::size_t record = e.Build().size() + 1;
  // After the first write the file holds the legend and one record, just under the limit; the
  // second write passes it. The file is rotated after that write, so the rotated copy has three
  // lines. Its name has 14 characters before "-access.log".
  LOG_SIZE_LIMIT = static_cast<long long>(std::string(ACCESSLOG_LEGEND).size() + record + 10);
  ASSERT_TRUE(e.Write());
  EXPECT_TRUE(fs::exists(access));
  ASSERT_TRUE(e.Write());
  EXPECT_FALSE(fs::exists(access));
  auto rotated = files_except_native();
  ASSERT_EQ(rotated.size(), 1u);
  std::string name = rotated[0].filename().string();
  EXPECT_EQ(name.size(), 14 + std::string("-access.log").size()) << name;
  EXPECT_EQ(name.substr(14), "-access.log");
  EXPECT_EQ(lines_of(slurp(rotated[0])).size(), 3u);

  // The next record starts a new file with its legend; rotations in the same second keep
  // every generation.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(e.Write());
  // Writes three to six open a new file, reach the limit at every second record and rotate again.
  // This leaves three rotated files of legend and two records each, six records in all, and no
  // access.log.
  auto after = files_except_native();
  ASSERT_EQ(after.size(), 3u);
  std::size_t records = 0;
  for (const auto &p : after) {
    auto l = lines_of(slurp(p));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0] + "\n", ACCESSLOG_LEGEND) << p;
    records += l.size() - 1;
  }
  EXPECT_EQ(records, 6u);
}

TEST_F(AccessLogTest, SizeLimitWithDeleteActionStartsAfresh) {
  // With a limit of 1 and PROCESS_OLD_LOGS 0, the first record reaches the limit and the file is
  // removed instead of kept. With the limit back at 0, the next record starts a new file with its
  // legend.
  LOG_SIZE_LIMIT = 1;
  PROCESS_OLD_LOGS = 0;
  LogEntry e = refused_entry();
  ASSERT_TRUE(e.apache_Write());
  EXPECT_TRUE(files_except_native().empty());
  LOG_SIZE_LIMIT = 0;
  e.url = "http://after.example/";
  ASSERT_TRUE(e.apache_Write());
  auto x = lines_of(slurp(extended));
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0] + "\n", EXTLOG_LEGEND);
  EXPECT_EQ((*split_extended(x[1]))[E_REQUEST], "GET http://after.example/");
}

TEST_F(AccessLogTest, LogrotateRotatesBothFilesAndCompressesThem) {
  PROCESS_OLD_LOGS = 1;
  LogEntry e = refused_entry();
  ASSERT_TRUE(e.Write());
  ASSERT_TRUE(e.apache_Write());
  // With PROCESS_OLD_LOGS 1, logrotate moves both open logs aside as .gz files.
  logrotate();
  auto rotated = files_except_native();
  ASSERT_EQ(rotated.size(), 2u);
  for (const auto &p : rotated) EXPECT_EQ(p.extension(), ".gz") << p;
  EXPECT_FALSE(fs::exists(access));
  EXPECT_FALSE(fs::exists(extended));

  ASSERT_TRUE(e.Write());
  EXPECT_EQ(lines_of(slurp(access))[0] + "\n", ACCESSLOG_LEGEND);
  // A closed file is left alone by the next rotation.
  logrotate();
  // Only the access log was reopened. The second rotation adds one file, giving three, and leaves
  // the closed extended log alone.
  EXPECT_EQ(files_except_native().size(), 3u);
}

TEST_F(AccessLogTest, UnopenableFileDropsTheRecordAndIsRetried) {
  fs::path sub = dir / "later";
  set_paths((sub / "access.log").string(), (sub / "extended.log").string());
  LogEntry e = refused_entry();
  // While the folder is missing both writes fail, and each failure goes to the diagnostic log with
  // the system error. The failure is not remembered: once the folder exists, the next writes open
  // the files.
  EXPECT_FALSE(e.Write());
  EXPECT_FALSE(e.apache_Write());
  std::string diag = slurp(native);
  EXPECT_NE(diag.find("error: advice: [system: open64:2:No such file or directory], in Write, "
                      "unable to open logfile " + (sub / "access.log").string()),
            std::string::npos)
      << diag;
  EXPECT_NE(diag.find("[system: s_open64:2:No such file or directory], in apache_Write, "
                      "unable to open file " + (sub / "extended.log").string()),
            std::string::npos)
      << diag;

  fs::create_directories(sub);
  EXPECT_TRUE(e.Write());
  EXPECT_TRUE(e.apache_Write());
  EXPECT_EQ(lines_of(slurp(sub / "access.log")).size(), 2u);
}

TEST_F(AccessLogTest, FailedWriteKeepsTheFileAndReopens) {
  // A link to a device that refuses every write; rotating or deleting it would only touch
  // the link.
  fs::path link = dir / "full.log";
  fs::create_symlink("/dev/full", link);
  set_paths(link.string(), "");
  PROCESS_OLD_LOGS = 0;
  LogEntry e = refused_entry();
  // Two failed writes leave the link itself in place and untouched, and each failure is reported
  // in the diagnostic log.
  EXPECT_FALSE(e.Write());
  EXPECT_FALSE(e.Write());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(files_except_native().size(), 1u);
  EXPECT_NE(slurp(native).find("in Write, unable to write to " + link.string()),
            std::string::npos);

  // Once the path leads to a writable file, the next record reopens it.
  fs::remove(link);
  // A regular file now takes the link's place and receives the legend and the record.
  EXPECT_TRUE(e.Write());
  auto l = lines_of(slurp(link));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0] + "\n", ACCESSLOG_LEGEND);
}

// The start-up feed reads the URL back as the seventh blank-separated field, whatever the
// other fields hold.
TEST_F(AccessLogTest, StartupFeedFindsEveryHost) {
  // Blanks and line breaks in the client are escaped, and so is the blank in the method "GET
  // HEAD". The seventh field therefore stays the URL, and the injected URL is never read as a
  // host. The feed holds each host on its own line after a leading newline.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"1.2.3.4, 5.6.7.8", "first.example"},  // forwarded-for list
      {"\r\n9.9.9.9 x x x x x http://injected.example/", "second.example"},
      {"-", "third.example"},
  };
  for (const auto &[client, host] : records) {
    LogEntry e = refused_entry();
    e.client = client;
    e.method = "GET HEAD";
    e.url = "http://" + host + "/path";
    ASSERT_TRUE(e.Write());
  }
  std::string saved_feed = orvexfeed;
  orvexfeed = (dir / "feed").string();
  create_feedlog();
  std::string feed = slurp(dir / "feed");
  orvexfeed = saved_feed;
  EXPECT_EQ(feed, "\nfirst.example\nsecond.example\nthird.example");
}

TEST_F(AccessLogTest, ConcurrentWritersNeverInterleave) {
  // Six threads write 300 records each to both logs. Every line must split into a full layout, and
  // each thread must show up exactly 300 times after a single legend.
  constexpr int kThreads = 6, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      LogEntry e = refused_entry();
      e.client_id = static_cast<unsigned>(t);
      for (int i = 0; i < kRecords; ++i) {
        e.url = "http://t" + std::to_string(t) + ".example/" + std::to_string(i);
        e.Write();
        e.apache_Write();
      }
    });
  for (auto &th : threads) th.join();

  auto a = lines_of(slurp(access));
  ASSERT_EQ(a.size(), 1u + kThreads * kRecords);
  std::vector<int> per_thread(kThreads, 0);
  for (std::size_t i = 1; i < a.size(); ++i) {
    auto f = split_blanks(a[i]);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(N_COUNT)) << a[i];
    int t = f[N_URL][8] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << a[i];
    ++per_thread[static_cast<std::size_t>(t)];
  }
  for (int n : per_thread) EXPECT_EQ(n, kRecords);

  auto x = lines_of(slurp(extended));
  ASSERT_EQ(x.size(), 1u + kThreads * kRecords);
  for (std::size_t i = 1; i < x.size(); ++i) {
    auto t = split_extended(x[i]);
    ASSERT_TRUE(t && t->size() == static_cast<std::size_t>(E_COUNT)) << x[i];
  }
}
