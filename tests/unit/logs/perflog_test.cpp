/*
 * Tests the performance log end to end: the legend of column titles, how Format turns counters and
 * readings into one comma-separated sample with running deltas, how the setters combine values,
 * and the parsers for statm and loadavg lines. The PerfLogFile fixture points the global log path
 * at a fresh temporary directory and restores the global settings afterwards, so Write, rotate and
 * the compression queue run against real files. The last tests read the global performance_log
 * through the metrics text of the status code, using split and gunzip to pull the output apart.
 */
#include "logs/perflog.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/status.h"
#include "core/log.h"
#include "core/settings.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Reads a whole gzip file into a string in 4096-byte chunks; an unopenable file gives an empty
// string, and a read error simply ends the loop with what was read so far.
std::string gunzip(const fs::path &p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// Always returns at least one piece: an empty string gives one empty piece and a trailing
// separator gives a trailing empty piece, so split("a\n\nb", "\n") is {"a", "", "b"}. The
// separator must be non-empty, since an empty one matches at the same position forever.
std::vector<std::string> split(const std::string &s, const std::string &sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

// The columns of a sample (without its leading newline).
std::vector<std::string> columns_of(const std::string &sample) {
  // Format puts the newline before a sample rather than after it, so a file of samples never ends
  // with a newline.
  EXPECT_FALSE(sample.empty());
  EXPECT_EQ(sample.front(), '\n');
  return split(sample.substr(1), ",");
}

using P = PerformanceLog;

// Fixed readings shared by the Format tests; the expected columns below are traced from these
// numbers.
PerformanceLog::Readings readings() {
  P::Readings r;
  r.stamp = "20260102030405";
  r.elapsed = 17;
  r.threads = {10, 3, 2, 1, 0};
  r.total_memory = 8000000;
  r.free_memory = 123456;
  r.statm = {1001, 1002, 1003, 1004, 1005, 1006, 1007};
  r.load = {0.5f, 1.25f, 2.0f, 3, 456};
  r.user = 1.5;
  r.system = 0.25;
  return r;
}

}  // namespace

TEST(PerfLog, LegendHasEveryTitleAndItsSeparators) {
  // The first three titles must open the legend and the tail must close it, with its single
  // newline as the legend's only one.
  const std::string &l = performance_legend;
  EXPECT_EQ(l.rfind("Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , ", 0),
            0u);
  const std::string tail =
      "DNS Query failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), Running "
      "Processes, Waiting Processes, User Time, System Time, Total (user + system) Time , User "
      "Time Delta , System Time Delta , Total Time Delta\n";
  ASSERT_GE(l.size(), tail.size());
  EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  // Each title holds no comma, so the commas count the separators.
  EXPECT_EQ(std::count(l.begin(), l.end(), ','), PERFLOG_COLUMNS - 1);
  // Dropping the final newline before splitting leaves the last title clean; titles keep their
  // surrounding spaces, so the checks below include them.
  const std::vector<std::string> titles = split(l.substr(0, l.size() - 1), ",");
  ASSERT_EQ(titles.size(), static_cast<std::size_t>(PERFLOG_COLUMNS));
  // Index 16 is column 17; titles 29 and 30 show the data memory column comes before the library
  // memory column.
  EXPECT_EQ(titles[16], " Bytes in (KBytes) ");
  EXPECT_EQ(titles[29], " Quillmoss Data Memory (KBytes) ");
  EXPECT_EQ(titles[30], " Quillmoss Library Memory (KBytes) ");
  EXPECT_EQ(titles[52], " load avg.(1 min)");
}

TEST(PerfLog, SampleColumnsAndFormats) {
  P log;
  P::Counts c{};
  c[P::CONNECTIONS_HANDLED] = 41;
  c[P::CONNECTIONS_CLOSED] = 40;
  c[P::REQUESTS_COMPLETED] = 99;
  c[P::CLIENTS_IN_POOL] = 5;
  c[P::THREADING_ERROR] = 1;
  c[P::NEW_CONNECTION] = 30;
  c[P::CONNECTION_FAIL] = 2;
  c[P::CONNECTION_POOL_HIT] = 7;
  c[P::CONNECTION_POOL_SIZE] = 4;
  // Bytes are printed in KB by integer division: 2047 / 1024 = 1.
  c[P::BYTES_IN] = 2047;                // rounded down to 1 KB
  // 10 << 40 bytes / 1024 = 10 << 30 = 10737418240 KB, which needs more than 32 bits.
  c[P::BYTES_OUT] = 10ull << 40;        // far beyond 32 bits
  c[P::CACHE_MMAPS_CREATED] = 12;
  c[P::CACHE_MMAPS_DELETED] = 11;
  c[P::DNS_HIT] = 20;
  c[P::DNS_MISS] = 21;
  c[P::DNS_FAIL] = 22;
  const std::string sample = log.Format(c, readings());
  // A sample carries no trailing newline; the next sample's leading newline ends the line.
  EXPECT_NE(sample.back(), '\n');
  const std::vector<std::string> col = columns_of(sample);
  ASSERT_EQ(col.size(), static_cast<std::size_t>(PERFLOG_COLUMNS));
  // Load averages print with two decimals, running and waiting process counts as integers, and
  // times with six decimals, with the total being user plus system: 1.5 + 0.25 = 1.75.
  const std::vector<std::string> expected = {
      "20260102030405", "17", "41", "40", "99", "5", "10", "3", "2", "1", "0", "1", "30", "2",
      "7", "4", "1", "10737418240", "12", "11", "20", "21", "22", "8000000", "123456",
      // size, resident, shared, text, then data before lib
      "1001", "1002", "1003", "1004", "1006", "1005",
      // first deltas equal the totals
      "41", "40", "99", "5", "10", "3", "2", "1", "0", "1", "30", "2", "7", "4", "1",
      "10737418240", "12", "11", "20", "21", "22",
      "0.50", "1.25", "2.00", "3", "456", "1.500000", "0.250000", "1.750000", "1.500000",
      "0.250000", "1.750000"};
  ASSERT_EQ(expected.size(), col.size());
  for (std::size_t i = 0; i < col.size(); ++i)
    EXPECT_EQ(col[i], expected[i]) << "column " << i + 1 << ": " << performance_legend;
}

TEST(PerfLog, DeltasAgainstThePreviousSample) {
  P log;
  P::Counts c{};
  c[P::REQUESTS_COMPLETED] = 10;
  c[P::CLIENTS_IN_POOL] = 6;
  c[P::CONNECTION_POOL_SIZE] = 3;
  c[P::BYTES_IN] = 4096;
  P::Readings r = readings();
  // The first sample becomes the baseline that the second one's deltas are measured against.
  log.Format(c, r);
  c[P::REQUESTS_COMPLETED] = 15;
  c[P::CLIENTS_IN_POOL] = 2;       // a pool shrinks: negative delta
  c[P::CONNECTION_POOL_SIZE] = 0;
  c[P::BYTES_IN] = 4096 + 3 * 1024 + 100;
  r.threads = {12, 1, 2, 1, 0};
  r.user = 2.0;
  r.system = 0.5;
  const std::vector<std::string> col = columns_of(log.Format(c, r));
  ASSERT_EQ(col.size(), static_cast<std::size_t>(PERFLOG_COLUMNS));
  struct Case {
    int column;
    const char *value;
  };
  // Column 34 is the requests delta, 15 - 10 = 5; column 35 is clients in pool, 2 - 6 = -4;
  // columns 36 to 38 are the first three thread counts, 12 - 10, 1 - 3 and 2 - 2; column 45 is
  // pool size, 0 - 3 = -3; column 46 is bytes in, 7268 / 1024 = 7 against 4096 / 1024 = 4, giving
  // 3; and 61 to 63 are the time deltas 2.0 - 1.5, 0.5 - 0.25 and their sum 0.75.
  for (const Case &k : std::vector<Case>{{34, "5"},
                                         {35, "-4"},
                                         {36, "2"},
                                         {37, "-2"},
                                         {38, "0"},
                                         {45, "-3"},
                                         {46, "3"},
                                         {61, "0.500000"},
                                         {62, "0.250000"},
                                         {63, "0.750000"}})
    EXPECT_EQ(col[static_cast<std::size_t>(k.column - 1)], k.value) << "column " << k.column;
}

// Connections handled keeps the highest value seen (9 beats 4), clients in pool and pool size
// store the latest value, and bytes in and DNS misses add: 2^33 + 2^33 = 2^34 shows the sum does
// not wrap at 32 bits.
TEST(PerfLog, SettersAddStoreOrKeepTheHighest) {
  P log;
  log.set_connections_handled(9);
  log.set_connections_handled(4);  // an older client id reported late
  log.set_clients_in_pool(7);
  log.set_clients_in_pool(2);
  log.set_connection_pool_size(5);
  log.set_connection_pool_size(1);
  log.set_bytes_in(1ull << 33);
  log.set_bytes_in(1ull << 33);
  log.set_dns_miss(1);
  log.set_dns_miss(1);
  EXPECT_EQ(log.get(P::CONNECTIONS_HANDLED), 9u);
  EXPECT_EQ(log.get(P::CLIENTS_IN_POOL), 2u);
  EXPECT_EQ(log.get(P::CONNECTION_POOL_SIZE), 1u);
  EXPECT_EQ(log.get(P::BYTES_IN), 1ull << 34);
  EXPECT_EQ(log.get(P::DNS_MISS), 2u);
}

TEST(PerfLog, ProcFileParsers) {
  struct StatmCase {
    const char *line;
    bool ok;
    statm_t expect;
  };
  // The parser turns pages into KB, so with a page size of 4096, 10 pages give 10 * 4096 / 1024 =
  // 40. Fewer than seven numbers, an empty line or a non-number fail and leave the struct
  // untouched, which is why every failing case expects the initial all-ones value.
  for (const StatmCase &k : std::vector<StatmCase>{
           {"10 20 30 40 50 60 70\n", true, {40, 80, 120, 160, 200, 240, 280}},
           {"10 20 30 40 50 60\n", false, {1, 1, 1, 1, 1, 1, 1}},
           {"", false, {1, 1, 1, 1, 1, 1, 1}},
           {"x 20 30 40 50 60 70", false, {1, 1, 1, 1, 1, 1, 1}}}) {
    statm_t m{1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(perflog_parse_statm(k.line, 4096, &m), k.ok) << k.line;
    EXPECT_EQ(m.size, k.expect.size) << k.line;
    EXPECT_EQ(m.lib, k.expect.lib) << k.line;
    EXPECT_EQ(m.data, k.expect.data) << k.line;
    EXPECT_EQ(m.dt, k.expect.dt) << k.line;
  }
  PerfLoad l;
  // Running and total come from the "running/total" field, so "2/1012" gives 2 and 1012.
  ASSERT_TRUE(perflog_parse_loadavg("0.52 0.58 0.59 2/1012 32451\n", &l));
  EXPECT_FLOAT_EQ(l.avg5, 0.58f);
  EXPECT_EQ(l.running, 2u);
  EXPECT_EQ(l.total, 1012u);
  // Without the slash in the fourth field, or with no numbers at all, parsing fails and leaves the
  // previous values in place, checked through total staying at 1012.
  for (const char *bad : {"", "0.52 0.58 0.59 2 1012", "garbage"}) {
    PerfLoad keep = l;
    EXPECT_FALSE(perflog_parse_loadavg(bad, &keep)) << bad;
    EXPECT_EQ(keep.total, 1012u) << bad;
  }
}

class PerfLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep each test's directory apart from other tests and from concurrent
    // runs of the binary.
    dir = fs::temp_directory_path() /
          ("qm_perflog_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "performance.log";
    // The log path, compression mode and daemonize flag are process-wide globals, so they are
    // saved here and restored in TearDown for the tests that follow.
    saved_path = plogfile;
    saved_old = PROCESS_OLD_LOGS;
    saved_daemon = daemonize;
    daemonize = 1;
    plogfile = path.string();
  }
  void TearDown() override {
    plogfile = saved_path;
    PROCESS_OLD_LOGS = saved_old;
    daemonize = saved_daemon;
    // Drains the compression queue that a rotation may have filled; the loop also stops if
    // zip_files reports a failure, so it cannot spin on a file it cannot compress.
    while (ziplist_size() > 0 && zip_files(nullptr)) {
    }
    // On failure the directory is kept and its path printed so the files can be inspected.
    if (!HasFailure()) fs::remove_all(dir);
    else std::printf("kept %s\n", dir.c_str());
  }
  // Every file in the directory except the live log is a rotated one; sorting gives a stable
  // order.
  std::vector<fs::path> rotated() const {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().filename() != "performance.log") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir, path;
  std::string saved_path;
  int saved_old = 0, saved_daemon = 0;
};

TEST_F(PerfLogFile, NewFileHasTheHeaderThenSamplesWithoutTrailingNewline) {
  P log;
  log.Write();
  log.Write();
  const std::string text = slurp(path);
  ASSERT_EQ(text.rfind(performance_legend + "\n", 0), 0u) << text;
  const std::vector<std::string> lines = split(text, "\n");
  // The legend's own newline followed by the first sample's leading newline makes the one empty
  // line, and each sample then occupies one line.
  ASSERT_EQ(lines.size(), 4u) << text;  // header, empty line, two samples
  EXPECT_EQ(lines[1], "");
  for (std::size_t i = 2; i < 4; ++i)
    EXPECT_EQ(split(lines[i], ",").size(), static_cast<std::size_t>(PERFLOG_COLUMNS)) << lines[i];
  EXPECT_NE(text.back(), '\n');
  // A new log file is created readable and writable by its owner and readable by its group.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(PerfLogFile, SamplesGoToTheEndOfWhatOthersAppended) {
  P log;
  log.Write();
  { std::ofstream(path, std::ios::app) << "\nnote from the operator"; }
  log.Write();
  const std::string text = slurp(path);
  const std::size_t note = text.find("note from the operator");
  ASSERT_NE(note, std::string::npos) << text;
  // From the note on there are exactly two lines: the note and the sample that followed it.
  EXPECT_EQ(split(text.substr(note), "\n").size(), 2u) << text;
}

// An empty path disables the log entirely: nothing is opened or created, and rotation returns an
// empty name.
TEST_F(PerfLogFile, EmptyPathWritesNothing) {
  plogfile.clear();
  P log;
  log.Write();
  EXPECT_FALSE(log.is_open());
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(log.rotate(), "");
}

TEST_F(PerfLogFile, UnopenablePathIsLoggedOnce) {
  LogCapture logged;
  plogfile = (dir / "missing" / "performance.log").string();
  P log;
  for (int i = 0; i < 3; ++i) log.Write();
  // Three failed opens produce one error message, not one per Write.
  EXPECT_EQ(logged.count("failed to open " + plogfile), 1);
  fs::create_directories(dir / "missing");
  // Each Write retries the open, so once the directory exists the file is created.
  log.Write();
  EXPECT_TRUE(fs::exists(plogfile));
}

TEST_F(PerfLogFile, RotationRenamesAndTheNextSampleStartsAFreshFile) {
  // Modes 0 and 2 must both rename without queueing anything for compression; mode 1 is covered by
  // its own test below.
  for (int action : {0, 2}) {
    SCOPED_TRACE(action);
    fs::remove_all(dir);
    fs::create_directories(dir);
    PROCESS_OLD_LOGS = action;
    P log;
    log.Write();
    const std::string before = slurp(path);
    const std::string renamed = log.rotate();
    ASSERT_FALSE(renamed.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(log.is_open());
    // The doubled slash of the rotated names of every log of the process.
    EXPECT_EQ(renamed.rfind(dir.string() + "//", 0), 0u) << renamed;
    // The rotated file name is the 14-character time stamp, one separator character, then the live
    // file's name.
    EXPECT_EQ(fs::path(renamed).filename().string().size(), 14 + 1 + path.filename().string().size());
    EXPECT_EQ(slurp(renamed), before);
    EXPECT_EQ(ziplist_size(), 0);
    log.Write();
    const std::string fresh = slurp(path);
    EXPECT_EQ(fresh.rfind(performance_legend + "\n", 0), 0u);
    // The next Write after rotation opens a new file with the header: header, empty line, one
    // sample.
    EXPECT_EQ(split(fresh, "\n").size(), 3u);
  }
}

// Three rotations can share a time stamp, yet all three files must survive; contents are compared
// sorted because name order need not follow write order.
TEST_F(PerfLogFile, RotationsWithinOneSecondKeepEveryFile) {
  PROCESS_OLD_LOGS = 2;
  P log;
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    log.Write();
    contents.push_back(slurp(path));
    ASSERT_FALSE(log.rotate().empty());
  }
  const std::vector<fs::path> files = rotated();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> kept;
  for (const auto &f : files) kept.push_back(slurp(f));
  std::sort(kept.begin(), kept.end());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(kept, contents);
}

TEST_F(PerfLogFile, RotationWithCompressionQueuesTheRenamedFile) {
  PROCESS_OLD_LOGS = 1;
  P log;
  log.Write();
  const std::string before = slurp(path);
  const std::string renamed = log.rotate();
  ASSERT_FALSE(renamed.empty());
  // Mode 1 queues the renamed file, and zip_files replaces it with a gzip copy under the same name
  // plus ".gz".
  EXPECT_EQ(ziplist_size(), 1);
  ASSERT_TRUE(zip_files(nullptr));
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(gunzip(renamed + ".gz"), before);
}

TEST_F(PerfLogFile, FailedRenameKeepsTheLiveFileInUse) {
  // A rotated name longer than 255 bytes cannot be made, whoever runs the test.
  const fs::path deep = dir / std::string(250 - dir.string().size(), 'd');
  fs::create_directories(deep);
  plogfile = (deep / "performance.log").string();
  LogCapture logged;
  PROCESS_OLD_LOGS = 2;
  P log;
  log.Write();
  // When the rename fails, rotate returns an empty name, the live file stays open, and the logged
  // error includes the file's path.
  EXPECT_EQ(log.rotate(), "");
  EXPECT_TRUE(log.is_open());
  EXPECT_TRUE(logged.has(plogfile)) << "the error names the file";
  log.Write();
  const std::vector<std::string> lines = split(slurp(plogfile), "\n");
  // The second sample goes to the same file, after the first.
  EXPECT_EQ(lines.size(), 4u);  // header, empty line, both samples
  EXPECT_EQ(lines[0] + "\n", performance_legend);
}

TEST(PerfLogMetrics, LabelValuesAreEscaped) {
  struct Case {
    const char *in, *out;
  };
  // Backslash, double quote and newline are escaped with a backslash; other text, including an
  // empty label, passes through unchanged.
  for (const Case &k : std::vector<Case>{{"plain", "plain"},
                                         {"a\\b", "a\\\\b"},
                                         {"say \"hi\"", "say \\\"hi\\\""},
                                         {"two\nlines", "two\\nlines"},
                                         {"", ""}})
    EXPECT_EQ(status_metrics_label(k.in), k.out) << k.in;
}

TEST(PerfLogMetrics, EveryFamilyHasHelpTypeAndTheCounterValue) {
  // The global log may already hold counts from other tests, so the values below are checked
  // against get rather than fixed numbers.
  performance_log.set_dns_fail(3);
  performance_log.set_bytes_out(5000);
  const std::string text = status_metrics_perf();
  const std::vector<std::string> lines = split(text, "\n");
  std::string family;
  int samples = 0;
  for (const std::string &line : lines) {
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0) {
      // The family name sits between "# HELP " (7 characters) and the next space; each later
      // sample line must start with it.
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_TRUE(line == "# TYPE " + family + " counter" || line == "# TYPE " + family + " gauge")
          << line;
      continue;
    }
    ++samples;
    EXPECT_EQ(line.rfind(family, 0), 0u) << line << " outside its family " << family;
  }
  // Exactly 16 sample lines across all families.
  EXPECT_EQ(samples, 16);
  const auto value = [&](const std::string &sample) {
    // The search begins with a newline and ends with a space so one label set cannot match a
    // longer metric name; a missing sample yields "missing", which never equals a number.
    const std::size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return std::string("missing");
    const std::size_t from = at + sample.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  };
  EXPECT_EQ(value("quillmoss_perf_dns_queries_total{result=\"failure\"}"),
            std::to_string(performance_log.get(PerformanceLog::DNS_FAIL)));
  // The metric reports the raw byte count from get, not the KB that the log columns print.
  EXPECT_EQ(value("quillmoss_perf_bytes_total{direction=\"out\"}"),
            std::to_string(performance_log.get(PerformanceLog::BYTES_OUT)));
  EXPECT_EQ(value("quillmoss_perf_outbound_connections_in_pool"),
            std::to_string(performance_log.get(PerformanceLog::CONNECTION_POOL_SIZE)));
}
