#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy/main.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

std::string gunzip(const fs::path &p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[512];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::string fmt(int level, unsigned id, const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  std::string s = log_format_line(level, id, f, ap);
  va_end(ap);
  return s;
}

// Each test gets its own folder, log file, buffer and settings.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-log-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "native.log";
    saved_level = loglevel;
    saved_daemon = daemonize;
    saved_limit = LOG_SIZE_LIMIT;
    saved_old = PROCESS_OLD_LOGS;
    daemonize = 1;  // keep standard output quiet
    native_log.set_path(path.string());
    log_buffer = &buffer;
  }
  void TearDown() override {
    native_log.set_path("");
    log_buffer = nullptr;
    loglevel = saved_level;
    daemonize = saved_daemon;
    LOG_SIZE_LIMIT = saved_limit;
    PROCESS_OLD_LOGS = saved_old;
    while (ziplist_size() > 0 && zip_files(nullptr)) {
    }
    fs::remove_all(dir);
  }
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (auto &e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir, path;
  LogBuffer buffer{100};
  int saved_level, saved_daemon, saved_old;
  long long saved_limit;
};

}  // namespace

TEST(LogFormat, PrefixesAndLabels) {
  struct Case {
    int level;
    const char *expected_tail;
  };
  const Case cases[] = {
      {0, " [7] advice: msg"},
      {LOG_NETWORK, " [7] network: msg"},
      {LOG_WARNING, " [7] warn: advice: msg"},
      {LOG_ERROR, " [7] error: advice: msg"},
      {LOG_ERROR | LOG_NETWORK, " [7] error: network: msg"},
      {LOG_ERROR | LOG_WARNING | LOG_SECURITY, " [7] error: warn: security: msg"},
      {LOG_DEBUG | LOG_CACHE, " [7] debug: cache: msg"},
      {LOG_NETWORK | LOG_SECURITY, " [7] msg"},  // several categories: no label
      {LOG_URLBL, " [7] URL blacklist: msg"},
  };
  for (const auto &c : cases) {
    std::string line = fmt(c.level, 7, "%s", "msg");
    ASSERT_GE(line.size(), 19u);
    // "YYYY mm dd HH:MM:SS" then the tail.
    EXPECT_EQ(line.substr(19), c.expected_tail) << "level " << c.level;
    EXPECT_EQ(line[4], ' ');
    EXPECT_EQ(line[13], ':');
  }
}

TEST(LogFormat, LongMessageIsCutWithinTheLineBuffer) {
  std::string big(3 * LOG_LINE_MAX, 'x');
  std::string line = fmt(0, 1, "%s", big.c_str());
  EXPECT_LT(line.size(), LOG_LINE_MAX - 1);  // room for the newline and terminator
  EXPECT_EQ(line.back(), 'x');
}

namespace {

// The message part of a formatted line and what snprintf makes of the same format.
template <typename... Args>
void expect_like_printf(const char *format, Args... args) {
  char want[LOG_LINE_MAX];
  std::snprintf(want, sizeof want, format, args...);
  const std::string line = fmt(LOG_NETWORK, 3, format, args...);
  const std::size_t at = line.find(" [3] network: ");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(line.substr(at + 14), want) << "format [" << format << "]";
}

}  // namespace

// Lines with the usual conversions are written without vsnprintf, others with it; either way
// the message reads as printf writes it.
TEST(LogFormat, MessagesReadAsPrintfWritesThem) {
  expect_like_printf("%s %s", "GET", "http://a.example:8080/1k");
  expect_like_printf("[IP:%s] quick response demanded", "127.0.0.1");
  expect_like_printf("no conversion at all");
  expect_like_printf("%s", "");
  expect_like_printf("%d|%d|%i|%d", std::numeric_limits<int>::min(),
                     std::numeric_limits<int>::max(), 0, -7);
  expect_like_printf("%u|%u", 0u, std::numeric_limits<unsigned>::max());
  expect_like_printf("%ld|%lu", std::numeric_limits<long>::min(),
                     std::numeric_limits<unsigned long>::max());
  expect_like_printf("%lld|%llu", std::numeric_limits<long long>::min(),
                     std::numeric_limits<unsigned long long>::max());
  expect_like_printf("%zu|%zd|%zd", std::numeric_limits<std::size_t>::max(),
                     static_cast<ssize_t>(-1), std::numeric_limits<ssize_t>::min());
  expect_like_printf("100%% of %s%%", "x");
  expect_like_printf("%s:%d  request: %d read: %zu  written: %zu in %d msecs", "process_entry",
                     1069, 3, std::size_t{94}, std::size_t{1210}, 0);
  // Flags, width, precision and other conversions go to vsnprintf, also after conversions
  // the short path had begun to write.
  expect_like_printf("%5d|%-4s|%.2s|%x|%c|%03u|%+d", 42, "ab", "xyz", 255, 'q', 7u, 5);
  expect_like_printf("%s then %5d then %s", "short", 3, "more");
  expect_like_printf("%zx|%lx|%p", std::size_t{255}, 4096ul, static_cast<void *>(nullptr));
  expect_like_printf("%ls", L"wide");
  expect_like_printf("%.3f|%e", 1.5, 2.0);
  // A null string goes to vsnprintf too, which writes "(null)" instead of crashing.
  const char *volatile none = nullptr;
  const std::string line = fmt(0, 1, "[%s]", none);
  EXPECT_EQ(line.substr(line.find("advice: ") + 8), "[(null)]");
}

// A message longer than the line is cut at the same byte on both paths, numbers included.
TEST(LogFormat, LongMessagesAreCutAlikeOnBothPaths) {
  const std::string prefix = fmt(LOG_NETWORK, 3, "%s", "");
  const std::size_t room = LOG_LINE_MAX - 2 - prefix.size();  // message bytes that fit
  for (std::size_t n = room - 8; n <= room + 1; n++) {
    const std::string text(n, 'x');
    // A width of one changes nothing here but sends the format to vsnprintf.
    const std::string simple = fmt(LOG_NETWORK, 3, "%s%d", text.c_str(), -123456);
    const std::string full = fmt(LOG_NETWORK, 3, "%s%1d", text.c_str(), -123456);
    ASSERT_EQ(simple.size(), full.size()) << n;
    EXPECT_LE(simple.size(), LOG_LINE_MAX - 2) << n;
    EXPECT_EQ(simple.substr(prefix.size()), full.substr(prefix.size())) << n;
  }
  const std::string cut = fmt(LOG_NETWORK, 3, "%s", std::string(3 * LOG_LINE_MAX, 'y').c_str());
  EXPECT_EQ(cut.size(), LOG_LINE_MAX - 2);
}

TEST_F(LogTest, MaskRules) {
  struct Case {
    int mask, level;
    bool in_file;
  };
  const Case cases[] = {
      {0x7ffffff, LOG_DEBUG | LOG_NETWORK, false},
      {0x8000002, LOG_DEBUG | LOG_NETWORK, true},
      {0x8000000, LOG_DEBUG | LOG_NETWORK, false},
      {0, 0, true},  // level 0 is always written
      {0, LOG_NETWORK, false},
      {LOG_NETWORK, LOG_ERROR | LOG_NETWORK, true},
  };
  for (const auto &c : cases) {
    loglevel = c.mask;
    fs::remove(path);
    native_log.set_path(path.string());
    putlog(c.level, "case %d", c.level);
    EXPECT_EQ(slurp(path).find("case ") != std::string::npos, c.in_file)
        << "mask " << c.mask << " level " << c.level;
  }
}

TEST_F(LogTest, BufferKeepsFilteredLinesButNeverDebugLines) {
  loglevel = 0;
  putlog(LOG_NETWORK, "filtered");
  loglevel = LOG_DEBUG | LOG_NETWORK;
  putlog(LOG_DEBUG | LOG_NETWORK, "debug line");
  auto lines = buffer.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("network: filtered"), std::string::npos);
  EXPECT_EQ(lines[0].back(), 'd');  // stored without the newline
  EXPECT_NE(slurp(path).find("debug line\n"), std::string::npos);
}

TEST(LogBufferTest, CapacityResizeClear) {
  LogBuffer b(3);
  for (const char *s : {"1", "2", "3", "4"}) b.add(s);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"4", "3", "2"}));
  b.resize(1);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"4"}));
  b.resize(-5);  // ignored
  EXPECT_EQ(b.capacity(), 1);
  b.resize(0);
  b.add("5");
  EXPECT_EQ(b.count(), 0);
  b.resize(2);
  b.add("6");
  b.clear();
  EXPECT_EQ(b.count(), 0);
  EXPECT_EQ(b.capacity(), 2);
}

// Lines numbered from 1 in the order added; the buffer must show the newest `capacity` of
// them, newest first, through every resize.
TEST(LogBufferTest, KeepsTheNewestLinesThroughResizes) {
  struct Step {
    char op;  // 'a': add n lines, 'r': resize to n, 'c': clear
    int n;
  };
  struct Case {
    const char *title;
    int capacity;
    std::vector<Step> steps;
    std::vector<int> newest_first;
  };
  const Case cases[] = {
      {"wraps round", 3, {{'a', 7}}, {7, 6, 5}},
      {"grows after wrapping", 3, {{'a', 7}, {'r', 5}, {'a', 2}}, {9, 8, 7, 6, 5}},
      {"grows after wrapping, then wraps again", 4, {{'a', 6}, {'r', 6}, {'a', 3}},
       {9, 8, 7, 6, 5, 4}},
      {"shrinks after wrapping", 3, {{'a', 5}, {'r', 2}}, {5, 4}},
      {"shrinks after wrapping, then adds", 3, {{'a', 5}, {'r', 2}, {'a', 1}}, {6, 5}},
      {"shrinks before filling", 5, {{'a', 2}, {'r', 1}, {'a', 1}}, {3}},
      {"same size", 3, {{'a', 4}, {'r', 3}, {'a', 1}}, {5, 4, 3}},
      {"clear, then wrap", 2, {{'a', 3}, {'c', 0}, {'a', 3}}, {6, 5}},
      {"nothing kept at 0", 0, {{'a', 2}, {'r', 2}, {'a', 1}}, {3}},
  };
  for (const auto &c : cases) {
    LogBuffer b(c.capacity);
    int next = 1;
    for (const Step &s : c.steps) {
      if (s.op == 'a')
        for (int i = 0; i < s.n; i++) b.add("line " + std::to_string(next++));
      else if (s.op == 'r')
        b.resize(s.n);
      else
        b.clear();
    }
    std::vector<std::string> want;
    for (int n : c.newest_first) want.push_back("line " + std::to_string(n));
    EXPECT_EQ(b.lines(), want) << c.title;
    EXPECT_EQ(b.count(), static_cast<int>(want.size())) << c.title;
  }
}

TEST_F(LogTest, SizeLimitRenamesAndStartsANewFile) {
  LOG_SIZE_LIMIT = 1000;
  PROCESS_OLD_LOGS = 2;
  std::string msg(200, 'a');
  for (int i = 0; i < 5; ++i) putlog(0, "%s", msg.c_str());  // reaches 1000 bytes
  auto after = files();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], path);
  std::string name = after[0].filename().string();
  EXPECT_EQ(name.size(), 14 + 1 + std::string("native.log").size());
  EXPECT_EQ(name.substr(14), "-native.log");
  putlog(0, "next");
  EXPECT_EQ(files().size(), 2u);
  EXPECT_NE(slurp(path).find("advice: next\n"), std::string::npos);
}

TEST_F(LogTest, RotationsInOneSecondNeverCollide) {
  PROCESS_OLD_LOGS = 2;
  for (int i = 0; i < 3; ++i) {
    putlog(0, "generation %d", i);
    logrotate();
  }
  auto all = files();
  ASSERT_EQ(all.size(), 3u);
  std::string joined;
  for (auto &f : all) joined += slurp(f);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(joined.find("generation " + std::to_string(i)), std::string::npos);
}

// Writers that meet join one batch; rotations in between wait for the batch in flight. Every
// line must land exactly once, whole, in one of the files, and every file starts with its
// legend.
TEST_F(LogTest, ConcurrentWritersAndRotationsLoseAndSplitNothing) {
  PROCESS_OLD_LOGS = 2;
  LogFile file((dir / "access.log").string());
  static const std::string legend = "#legend\n";
  auto write_legend = [](LogFile &f) { f.write_locked(legend); };
  constexpr int writers = 6, lines = 3000;
  std::atomic<bool> done{false};
  std::thread rotator([&] {
    while (!done) {
      file.rotate();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> pool;
  for (int w = 0; w < writers; w++)
    pool.emplace_back([&, w] {
      for (int i = 0; i < lines; i++)
        file.write("w" + std::to_string(w) + " line " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(i % 90), 'x') + "\n",
                   write_legend);
    });
  for (auto &t : pool) t.join();
  done = true;
  rotator.join();
  file.close();

  std::map<std::string, int> seen;
  for (const fs::path &f : files()) {
    if (f.filename() == "native.log") continue;
    const std::string text = slurp(f);
    EXPECT_EQ(text.rfind(legend, 0), 0u) << f;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l != "#legend") seen[l]++;
  }
  ASSERT_EQ(seen.size(), std::size_t{writers * lines});
  for (int w = 0; w < writers; w++)
    for (int i = 0; i < lines; i++) {
      const std::string l = "w" + std::to_string(w) + " line " + std::to_string(i) + " " +
                            std::string(static_cast<std::size_t>(i % 90), 'x');
      ASSERT_EQ(seen[l], 1) << l;
    }
}

// A write that fails is reported by the call that made it, with its error and the lines lost.
TEST(LogFileTest, AFailedWriteReportsItsErrorAndTheLinesLost) {
  LogFile full("/dev/full");
  std::size_t dropped = 99;
  errno = 0;
  EXPECT_FALSE(full.write("one line\n", nullptr, &dropped));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(dropped, 1u);
  LogFile fine((fs::temp_directory_path() / ("qm-logfile-" + std::to_string(getpid()))).string());
  EXPECT_TRUE(fine.write("kept\n", nullptr, &dropped));
  EXPECT_EQ(dropped, 0u);
  fine.close();
  fs::remove(fine.path());
  full.close();
}

TEST_F(LogTest, DeleteActionRemovesTheOldFile) {
  PROCESS_OLD_LOGS = 0;
  putlog(0, "old");
  logrotate();
  EXPECT_TRUE(files().empty());
  putlog(0, "new");
  EXPECT_EQ(slurp(path).find("old"), std::string::npos);
}

TEST_F(LogTest, CompressActionGzipsAndRemovesTheInput) {
  PROCESS_OLD_LOGS = 1;
  putlog(0, "to be compressed");
  logrotate();
  auto all = files();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].extension(), ".gz");
  EXPECT_NE(gunzip(all[0]).find("to be compressed\n"), std::string::npos);
  EXPECT_EQ(ziplist_size(), 0);
}

TEST_F(LogTest, UncompressibleFileStaysQueuedAndDoesNotBlockOthers) {
  fs::path missing = dir / "gone.log";
  fs::path present = dir / "present.log";
  std::ofstream(present) << "data\n";
  int before = ziplist_size();
  add_to_ziplist(missing.string());
  add_to_ziplist(present.string());
  ::testing::internal::CaptureStdout();
  logrotate();  // each queued file tried once; returns although one fails
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("fopen failed to get infile[" + missing.string() + "] pointer"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "present.log.gz"));
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(ziplist_size(), before + 1);
  // Drop the bad entry so that later tests start clean.
  std::ofstream(missing) << "x";
  EXPECT_TRUE(zip_files(nullptr));
}

TEST_F(LogTest, RenameWithoutDirectoryStaysBesideTheFile) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  std::ofstream("plain.log") << "x";
  std::string renamed = time_stamped_rename("plain.log");
  fs::current_path(cwd);
  ASSERT_FALSE(renamed.empty());
  EXPECT_TRUE(fs::exists(dir / renamed));
  EXPECT_FALSE(fs::exists(dir / "plain.log"));
}

TEST_F(LogTest, FailedRenameKeepsTheFile) {
  // Nothing to rename: no new path, nothing created.
  EXPECT_EQ(time_stamped_rename((dir / "absent.log").string()), "");
  EXPECT_TRUE(files().empty());
}

TEST_F(LogTest, UnwritableLogDropsLinesWithoutLosingTheFile) {
  // A path whose folder does not exist: the line is lost, nothing crashes, and the
  // buffer still has it.
  native_log.set_path((dir / "missing" / "x.log").string());
  putlog(0, "lost line");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_NE(buffer.lines().at(0).find("lost line"), std::string::npos);
}
