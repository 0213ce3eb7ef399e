#include "core/logwriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Keeps every batch it is given; optionally slow, and optionally logging into another sink
// from within the write, as a file's failure report does.
class RecordingSink : public LogSink {
 public:
  void write_batch(std::string_view batch, std::size_t records) override {
    {
      std::lock_guard g(lock);
      batches.emplace_back(batch);
      counts.push_back(records);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (echo_writer && echo_sink) echo_writer->append(*echo_sink, "echo\n");
  }
  std::vector<std::string> lines() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (const std::string &b : batches) {
      std::istringstream in(b);
      for (std::string l; std::getline(in, l);) out.push_back(l);
    }
    return out;
  }
  std::mutex lock;
  std::vector<std::string> batches;
  std::vector<std::size_t> counts;
  std::chrono::milliseconds delay{0};
  LogWriter *echo_writer = nullptr;
  LogSink *echo_sink = nullptr;
};

std::string record_of(int thread, int seq) {
  return "t" + std::to_string(thread) + " " + std::to_string(seq) + " " +
         std::string(static_cast<std::size_t>(seq % 37), 'x') + "\n";
}

// The process's writer in front of a real log file: every record of a burst from many
// threads lands once and whole, in the order the writes completed, across a rotation and a
// stop of the writer in the middle of the burst; a stop leaves on disk every record written
// before it.
TEST(LogWriterTest, BurstLandsOnceInOrderAcrossRotationAndStop) {
  const fs::path dir = fs::temp_directory_path() / ("qm-logwriter-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int saved_old = PROCESS_OLD_LOGS;
  PROCESS_OLD_LOGS = 2;  // rotated files are renamed and kept as they are

  static const std::string legend = "#legend\n";
  LogFile file((dir / "access.log").string());
  auto write_legend = [](LogFile &f) { f.write_locked(legend); };
  auto live_and_rotated = [&] {
    std::vector<std::string> lines;
    std::vector<fs::path> paths;
    for (const auto &e : fs::directory_iterator(dir)) paths.push_back(e.path());
    // Rotated names carry a time stamp before the name; the live file comes last.
    std::sort(paths.begin(), paths.end(), [](const fs::path &a, const fs::path &b) {
      const bool a_live = a.filename() == "access.log", b_live = b.filename() == "access.log";
      return a_live != b_live ? b_live : a < b;
    });
    for (const fs::path &p : paths) {
      const std::string text = slurp(p);
      EXPECT_EQ(text.rfind(legend, 0), 0u) << p;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);)
        if (l + "\n" != legend) lines.push_back(l);
    }
    return std::pair{lines, paths.size()};
  };

  log_writer_start();
  constexpr int threads = 8, per_thread = 1500, total = threads * per_thread;
  // Tickets are taken with the write, so the file must list them in ticket order.
  std::mutex order;
  int next_ticket = 0;
  std::atomic<int> issued{0};
  // The writers may not run past these points before the rotation and the stop: both
  // happen while records are being written.
  std::atomic<bool> rotated{false}, stopped{false};
  std::vector<std::string> written(total);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        while ((issued >= total / 2 && !rotated) || (issued >= 5 * total / 6 && !stopped))
          std::this_thread::yield();
        std::lock_guard g(order);
        const int ticket = next_ticket++;
        written[static_cast<std::size_t>(ticket)] = std::to_string(ticket) + " " + record_of(t, i);
        file.write(written[static_cast<std::size_t>(ticket)], write_legend);
        issued = next_ticket;
      }
    });

  while (issued < total / 3) std::this_thread::yield();
  logrotate();
  file.rotate();  // rotation of a file that logrotate() does not know of
  rotated = true;

  while (issued < 2 * total / 3) std::this_thread::yield();
  const int before_stop = issued.load();
  log_writer_stop();  // as on TERM: what was written before is on disk when it returns
  stopped = true;
  {
    auto [lines, files] = live_and_rotated();
    EXPECT_EQ(files, 2u);
    ASSERT_GE(lines.size(), static_cast<std::size_t>(before_stop));
    for (int k = 0; k < before_stop; k++)
      ASSERT_EQ(lines[static_cast<std::size_t>(k)] + "\n", written[static_cast<std::size_t>(k)]);
  }
  log_writer_start();
  for (auto &th : pool) th.join();
  log_writer_stop();
  file.close();

  auto [lines, files] = live_and_rotated();
  EXPECT_EQ(files, 2u);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
  for (int k = 0; k < total; k++)
    ASSERT_EQ(lines[static_cast<std::size_t>(k)] + "\n", written[static_cast<std::size_t>(k)])
        << "record " << k;

  PROCESS_OLD_LOGS = saved_old;
  fs::remove_all(dir);
}

// A queue that fills makes appenders wait instead of dropping: no batch is ever larger than
// the queue, every record arrives once, and each thread's records keep their order.
TEST(LogWriterTest, FullQueueMakesAppendersWaitAndLosesNothing) {
  constexpr std::size_t capacity = 512;
  LogWriter writer(capacity, std::chrono::microseconds(200));
  RecordingSink slow;
  slow.delay = std::chrono::milliseconds(1);
  writer.start();
  constexpr int threads = 6, per_thread = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) EXPECT_TRUE(writer.append(slow, record_of(t, i)));
    });
  for (auto &th : pool) th.join();
  writer.stop();

  for (const std::string &b : slow.batches) EXPECT_LE(b.size(), capacity);
  std::map<int, int> next;  // thread -> next sequence number expected
  std::size_t n = 0;
  for (const std::string &l : slow.lines()) {
    int t = -1, seq = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d %d", &t, &seq), 2) << l;
    ASSERT_EQ(l + "\n", record_of(t, seq));
    ASSERT_EQ(seq, next[t]) << "thread " << t;
    next[t]++;
    n++;
  }
  EXPECT_EQ(n, std::size_t{threads * per_thread});
  const LogWriterCounts c = writer.counts();
  EXPECT_EQ(c.records, std::uint64_t{threads * per_thread});
  EXPECT_EQ(c.writes, slow.batches.size());
  // Under this load the writes carried many records each.
  EXPECT_GT(c.records, 2 * c.writes);
  // Once stopped, the caller writes for itself.
  EXPECT_FALSE(writer.append(slow, "late\n"));
}

// One write per destination per batch, each destination in its own queue order; a flush
// returns with everything written, and a record larger than the whole queue still passes.
TEST(LogWriterTest, BatchesSplitPerDestinationAndFlushWritesEverything) {
  LogWriter writer(64, std::chrono::milliseconds(50));
  RecordingSink a, b;
  writer.start();
  ASSERT_TRUE(writer.append(a, "a1\n"));
  ASSERT_TRUE(writer.append(b, "b1\n"));
  ASSERT_TRUE(writer.append(a, "a2\n"));
  writer.flush();
  {
    std::lock_guard ga(a.lock), gb(b.lock);
    ASSERT_EQ(a.batches, std::vector<std::string>{"a1\na2\n"});
    EXPECT_EQ(a.counts, std::vector<std::size_t>{2});
    ASSERT_EQ(b.batches, std::vector<std::string>{"b1\n"});
  }
  const std::string big(1000, 'z');
  ASSERT_TRUE(writer.append(a, big + "\n"));
  writer.flush();
  EXPECT_EQ(a.lines().back(), big);
  writer.stop();
  EXPECT_EQ(writer.counts().writes, 3u);
}

// A sink that logs while the writer writes (a failure report) must not wait for the writer,
// even with the queue full: the writer thread never waits for itself.
TEST(LogWriterTest, TheWriterThreadLoggingIntoAFullQueueDoesNotDeadlock) {
  LogWriter writer(32, std::chrono::microseconds(100));
  RecordingSink reporter, file;
  file.echo_writer = &writer;
  file.echo_sink = &reporter;
  writer.start();
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) writer.append(file, record_of(t, i));
    });
  for (auto &th : pool) th.join();
  writer.stop();
  EXPECT_EQ(file.lines().size(), 800u);
  EXPECT_EQ(reporter.lines().size(), file.batches.size());
}

}  // namespace

namespace {

std::vector<std::pair<int, std::size_t>> reported;
void remember_failure(LogFile &, int err, std::size_t dropped) { reported.emplace_back(err, dropped); }

// Files written by the writer thread (all their batches in one system call where the kernel
// allows): each keeps its own records, and a file that cannot take its batch reports the
// error and the records lost without costing the others theirs.
TEST(LogWriterTest, FilesOfOneBatchSucceedAndFailEachOnTheirOwn) {
  const fs::path dir = fs::temp_directory_path() / ("qm-logwriter-files-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  reported.clear();
  LogFile a((dir / "a.log").string()), b((dir / "b.log").string()), full("/dev/full");
  full.set_failure_report(remember_failure);
  a.set_failure_report(remember_failure);
  LogWriter writer(1 << 20, std::chrono::microseconds(200));
  writer.start();
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(writer.append(a, record_of(1, i)));
    ASSERT_TRUE(writer.append(full, record_of(2, i)));
    ASSERT_TRUE(writer.append(b, record_of(3, i)));
    if (i % 10 == 9) writer.flush();
  }
  writer.stop();
  std::string want_a, want_b;
  for (int i = 0; i < 50; i++) {
    want_a += record_of(1, i);
    want_b += record_of(3, i);
  }
  EXPECT_EQ(slurp(dir / "a.log"), want_a);
  EXPECT_EQ(slurp(dir / "b.log"), want_b);
  std::size_t lost = 0;
  for (auto [err, dropped] : reported) {
    EXPECT_EQ(err, ENOSPC);
    lost += dropped;
  }
  EXPECT_EQ(lost, 50u);
  EXPECT_EQ(writer.counts().records, 150u);
  a.close();
  b.close();
  full.close();
  fs::remove_all(dir);
}

}  // namespace
