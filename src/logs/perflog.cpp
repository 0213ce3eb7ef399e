/*
 * Collects one performance sample per interval and appends it as a comma-separated line to the
 * file named by plogfile. Build gathers the counters, the thread report, /proc memory and load
 * figures, rusage times and system memory into Readings; Format turns them into columns plus
 * deltas against the previous sample, which it keeps in the object. Write opens the file lazily
 * under plogfile_lock_, writes the legend into an empty file, and closes the file after a failed
 * write so the next sample reopens it. rotate renames the live file and closes it, and
 * performance_check calls Write in an endless loop.
 */
#include "logs/perflog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/log.h"
#include "core/settings.h"

namespace {

// Titles in output order; make_legend prints them and Format must emit its values in the same
// order.
const char *const COLUMN_TITLES[PERFLOG_COLUMNS] = {
    "Time Stamp (YYYYMMDDhhmmss)",
    "Elapsed Time",
    "Client Connections Handled",
    "Client Connections Closed",
    "Client Transactions Handled",
    "Client Connections in Pool",
    "Spare Client Threads",
    "Client Threads in Use",
    "Client Threads in Waiting",
    "Threads Starting up",
    "Threads Reserved for Prefetching",
    "Threading Errors",
    "Outbound Connections created",
    "Outbound Connections Failed",
    "Outbound Connection Pool Reused",
    "Outbound Connections in Pool",
    "Bytes in (KBytes)",
    "Bytes Out (KBytes)",
    "Caching Objects Created in Memory",
    "Caching Objects Removed from Memory",
    "DNS Queries Reused",
    "New DNS Queries",
    "DNS Query failures",
    "Total System Memory (KBytes)",
    "Free System Memory (KBytes)",
    "Quillmoss Virtual Memory (KBytes)",
    "Quillmoss Resident Memory (KBytes)",
    "Quillmoss Shared Memory (KBytes)",
    "Quillmoss Code Memory (KBytes)",
    "Quillmoss Data Memory (KBytes)",
    "Quillmoss Library Memory (KBytes)",
    "Connections Handled Delta",
    "Connections Closed Delta",
    "Transactions Handled Delta",
    "Client Pool Delta",
    "Spare Threads Delta",
    "Active Threads Delta",
    "Threads Waiting Delta",
    "Threads Starting up Delta",
    "Threads Prefetching Delta",
    "Threading Errors Delta",
    "Outbound Connections created Delta",
    "Outbound Connections Failed Delta",
    "Outbound Connection Pool Reused Delta",
    "Outbound Connections in Pool Delta",
    "Bytes in (KBytes) Delta",
    "Bytes Out (KBytes) Delta",
    "Caching Objects Created in Memory Delta",
    "Caching Objects Removed from Memory Delta",
    "DNS Queries Reused Delta",
    "New DNS Queries Delta",
    "DNS Query failures Delta",
    "load avg.(1 min)",
    "load avg.(5 min)",
    "load avg.(15 min)",
    "Running Processes",
    "Waiting Processes",
    "User Time",
    "System Time",
    "Total (user + system) Time",
    "User Time Delta",
    "System Time Delta",
    "Total Time Delta",
};

// Titles are joined with " , ", except that titles 52 to 59 are followed by ", " with no leading
// blank; the last title ends the line with a newline instead. For example, "DNS Query failures
// Delta" (title 52) is followed by ", ".
std::string make_legend() {
  std::string s;
  for (int i = 0; i < PERFLOG_COLUMNS; ++i) {
    s += COLUMN_TITLES[i];
    const int column = i + 1;
    if (column == PERFLOG_COLUMNS) s += "\n";
    else if (column >= 52 && column <= 59) s += ", ";
    else s += " , ";
  }
  return s;
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats one column into a 128-byte stack buffer and appends it. A longer result is cut to 127
// bytes, as vsnprintf truncates, and an error (negative n) or an empty result appends nothing.
void appendf(std::string &out, const char *fmt, ...) {
  char buf[128];  // one column: a number or the 14-digit stamp
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// The first line of a /proc file; empty when it cannot be read.
std::string read_first_line(const char *path) {
  // The "e" mode opens the file with close-on-exec; fgets keeps at most 255 bytes of the line, its
  // newline included.
  FILE *f = std::fopen(path, "re");
  if (!f) return {};
  char line[256];
  std::string s;
  if (std::fgets(line, sizeof line, f)) s = line;
  std::fclose(f);
  return s;
}

// Retries after EINTR and goes on after a short write; any other failure, or a write of zero
// bytes, returns false and may leave part of the text already written.
bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Multiplies before dividing, so a page size that is not a multiple of 1 KiB is not rounded first:
// 2,000,000 pages of 4096 bytes give 8,000,000 KB. A failing sysconf gives 0.
std::uint64_t system_pages_kb(int name) {
  const long pages = ::sysconf(name), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 1024;
}

// The unsigned subtraction wraps and the cast turns a counter that went down into a negative
// delta: now 3 and before 5 give -2.
long long diff(std::uint64_t now, std::uint64_t before) {
  return static_cast<long long>(now - before);
}

}  // namespace

// Built during static initialization from COLUMN_TITLES; open_locked writes it only into an empty
// file.
const std::string performance_legend = make_legend();

// A heap object that is never destroyed, so static destruction at exit leaves it usable by a
// thread still running performance_check.
PerformanceLog &performance_log = *new PerformanceLog;

// Needs all seven numbers of the line, or returns false with out untouched. Each page count
// becomes KB by page_size / 1024: 1500 resident pages of 4096 bytes give 6000 KB. A page size
// below 1024 gives zero everywhere.
bool perflog_parse_statm(const char *line, std::size_t page_size, statm_t *out) {
  unsigned long long v[7];
  if (!line || std::sscanf(line, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                           &v[4], &v[5], &v[6]) != 7)
    return false;
  const std::size_t kb = page_size / 1024;
  out->size = v[0] * kb;
  out->resident = v[1] * kb;
  out->share = v[2] * kb;
  out->text = v[3] * kb;
  out->lib = v[4] * kb;
  out->data = v[5] * kb;
  out->dt = v[6] * kb;
  return true;
}

bool perflog_parse_loadavg(const char *line, PerfLoad *out) {
  PerfLoad l;
  if (!line || std::sscanf(line, "%f %f %f %u/%u", &l.avg1, &l.avg5, &l.avg15, &l.running,
                           &l.total) != 5)
    return false;
  *out = l;
  return true;
}

// The start time of the elapsed column, taken once for the object's life.
PerformanceLog::PerformanceLog() { ::gettimeofday(&start_, nullptr); }

// Raises the counter only when v is larger. A failed compare-exchange reloads cur, and the loop
// stops once cur is at least v, even when another thread raised it meanwhile. Relaxed ordering is
// enough because only the value itself is used.
void PerformanceLog::raise(Counter c, std::uint64_t v) {
  std::uint64_t cur = counters_[c].load(std::memory_order_relaxed);
  while (v > cur && !counters_[c].compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Reads each counter separately through get, so counters that change meanwhile are not captured at
// a single instant.
PerformanceLog::Counts PerformanceLog::counts() const {
  Counts c;
  for (int i = 0; i < COUNTERS; ++i) c[static_cast<std::size_t>(i)] = get(static_cast<Counter>(i));
  return c;
}

// Besides building the line, it stores this sample's columns, threads and times as the previous
// ones, so each call's deltas are taken against the call before it; the first call compares
// against the initial values of those members.
std::string PerformanceLog::Format(const Counts &counts, const Readings &r) {
  const auto count = [&](Counter c) { return counts[static_cast<std::size_t>(c)]; };
  // Columns 3 to 23 in order; the thread counts (7 to 11) sit between 6 and 12 and are
  // formatted apart.
  const std::array<std::uint64_t, 21> columns = {
      count(CONNECTIONS_HANDLED), count(CONNECTIONS_CLOSED), count(REQUESTS_COMPLETED),
      count(CLIENTS_IN_POOL),     0, 0, 0, 0, 0,
      count(THREADING_ERROR),     count(NEW_CONNECTION), count(CONNECTION_FAIL),
      count(CONNECTION_POOL_HIT), count(CONNECTION_POOL_SIZE), count(BYTES_IN) / 1024,
      count(BYTES_OUT) / 1024,    count(CACHE_MMAPS_CREATED), count(CACHE_MMAPS_DELETED),
      count(DNS_HIT),             count(DNS_MISS), count(DNS_FAIL)};
  // Ordered like titles 7 to 11: spare, in use, waiting, starting up, prefetching.
  const int threads[5] = {r.threads.unused, r.threads.client, r.threads.waiting,
                          r.threads.special, r.threads.prefetch};
  const int prev_threads[5] = {prev_threads_.unused, prev_threads_.client, prev_threads_.waiting,
                               prev_threads_.special, prev_threads_.prefetch};

  std::string out;
  out.reserve(640);
  // Each sample starts with a newline instead of ending with one, so the file's last line has no
  // newline until the next sample arrives.
  out += '\n';
  appendf(out, "%s,", r.stamp.c_str());
  appendf(out, "%lld,", r.elapsed);
  for (std::size_t i = 0; i < 4; ++i) appendf(out, "%llu,", static_cast<unsigned long long>(columns[i]));
  // Indices 4 to 8 of columns are zero placeholders; the thread counts are printed in their place,
  // and the loop below goes on from index 9 (threading errors).
  for (int t : threads) appendf(out, "%u,", static_cast<unsigned>(t));
  for (std::size_t i = 9; i < columns.size(); ++i)
    appendf(out, "%llu,", static_cast<unsigned long long>(columns[i]));
  appendf(out, "%llu,", static_cast<unsigned long long>(r.total_memory));
  appendf(out, "%llu,", static_cast<unsigned long long>(r.free_memory));
  const statm_t &m = r.statm;
  // Printed in title order: size, resident, shared, code, data, library. statm gives library fifth
  // and data sixth, so those two are swapped relative to the parse.
  for (std::size_t v : {m.size, m.resident, m.share, m.text, m.data, m.lib}) appendf(out, "%zu,", v);
  // The deltas keep the same layout: the placeholders are skipped again and the thread deltas
  // against prev_threads_ take their place.
  for (std::size_t i = 0; i < 4; ++i) appendf(out, "%lld,", diff(columns[i], prev_columns_[i]));
  for (int i = 0; i < 5; ++i) appendf(out, "%d,", threads[i] - prev_threads[i]);
  for (std::size_t i = 9; i < columns.size(); ++i)
    appendf(out, "%lld,", diff(columns[i], prev_columns_[i]));
  appendf(out, "%.2f,%.2f,%.2f,", static_cast<double>(r.load.avg1),
          static_cast<double>(r.load.avg5), static_cast<double>(r.load.avg15));
  appendf(out, "%u,%u,", r.load.running, r.load.total);
  const double total = r.user + r.system, prev_total = prev_user_ + prev_system_;
  appendf(out, "%.6f,%.6f,%.6f,", r.user, r.system, total);
  // The last column has no trailing comma.
  appendf(out, "%.6f,%.6f,%.6f", r.user - prev_user_, r.system - prev_system_, total - prev_total);

  // Stored only after formatting, so this call's deltas were taken against the previous sample.
  prev_columns_ = columns;
  prev_threads_ = r.threads;
  prev_user_ = r.user;
  prev_system_ = r.system;
  return out;
}

// A reading that fails keeps its last good value: statm_, load_, user_ and system_ are overwritten
// only when their parse or getrusage succeeds.
std::string PerformanceLog::Build() {
  Readings r;
  // Read once, on the first call; total memory below is read once in the same way.
  static const std::size_t page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  perflog_parse_statm(read_first_line("/proc/self/statm").c_str(), page_size, &statm_);
  r.statm = statm_;

  timeval now{};
  ::gettimeofday(&now, nullptr);
  time_t secs = now.tv_sec;
  struct tm tmv{};
  localtime_r(&secs, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
  r.stamp = stamp;
  // Always since the process started: a rotation or a reopened file does not restart it.
  r.elapsed = static_cast<long long>(now.tv_sec - start_.tv_sec);

  thread_report(&r.threads);
  perflog_parse_loadavg(read_first_line("/proc/loadavg").c_str(), &load_);
  r.load = load_;
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    user_ = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
    system_ = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  }
  r.user = user_;
  r.system = system_;

  static const std::uint64_t total_memory = system_pages_kb(_SC_PHYS_PAGES);
  r.total_memory = total_memory;
  r.free_memory = system_pages_kb(_SC_AVPHYS_PAGES);
  return Format(counts(), r);
}

// The caller holds plogfile_lock_. An open descriptor is reused. A new one is kept only after an
// empty file has taken the legend, so a file that refused it is closed and tried again with the
// next sample.
bool PerformanceLog::open_locked() {
  if (plogfd_ >= 0) return true;
  // Appending: a copy of the file kept by another process, or a truncation by an
  // administrator, never gets a sample written into the middle of the file.
  int fd = ::open(plogfile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    // Logged once per path: a missing folder would otherwise fill the log every 2 seconds.
    if (failed_path_ != plogfile) {
      putlog(LOG_ERROR, "failed to open %s", plogfile.c_str());
      failed_path_ = plogfile;
    }
    return false;
  }
  // Clearing the remembered path lets a later failure on the same path be logged again after a
  // success.
  failed_path_.clear();
  struct stat st;
  // When fstat fails the legend is skipped, but the file is still used.
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && !write_all(fd, performance_legend)) {
    putlog(LOG_ERROR, "failed to write into %s", plogfile.c_str());
    ::close(fd);
    return false;
  }
  plogfd_ = fd;
  return true;
}

// fsync before close, so the samples already written reach the disk before the descriptor is
// dropped.
void PerformanceLog::close_locked() {
  if (plogfd_ < 0) return;
  ::fsync(plogfd_);
  ::close(plogfd_);
  plogfd_ = -1;
}

// The sample is built before the lock is taken, so the /proc reads and the formatting do not hold
// it. Build runs even without a path, so the deltas keep advancing. A failed write closes the
// file, and the next call reopens plogfile.
void PerformanceLog::Write() {
  const std::string sample = Build();
  std::lock_guard g(plogfile_lock_);
  if (plogfile.empty() || !open_locked()) return;
  if (!write_all(plogfd_, sample)) {
    putlog(LOG_ERROR, "failed to write into %s", plogfile.c_str());
    close_locked();
  }
}

bool PerformanceLog::is_open() {
  std::lock_guard g(plogfile_lock_);
  return plogfd_ >= 0;
}

// Returns the new name, or empty when nothing was renamed. With no open descriptor and no file at
// the path there is nothing to rename. Renaming and then closing under the lock makes the next
// Write create a fresh file at plogfile with a new legend; add_to_ziplist runs after the lock is
// released.
std::string PerformanceLog::rotate() {
  std::string renamed;
  {
    std::lock_guard g(plogfile_lock_);
    if (plogfile.empty()) return {};
    struct stat st;
    if (plogfd_ < 0 && ::stat(plogfile.c_str(), &st) != 0) return {};  // nothing to rotate
    renamed = time_stamped_rename(plogfile);
    if (renamed.empty()) {
      // The live file stays where it is and open: sampling goes on appending to it.
      putlog(LOG_ERROR, "failed to rename %s for rotation; it stays in use", plogfile.c_str());
      return {};
    }
    close_locked();
  }
  if (PROCESS_OLD_LOGS == 1) add_to_ziplist(renamed);
  return renamed;
}

// Thread body: writes a sample at once, then sleeps performance_log_write_invl seconds, read again
// on each round. It never returns.
void *performance_check(void *) {
  for (;;) {
    performance_log.Write();
    std::this_thread::sleep_for(std::chrono::seconds(performance_log_write_invl));
  }
  return nullptr;
}

// Nothing is compressed when no file was renamed or when PROCESS_OLD_LOGS is anything but 1.
void performance_log_rotate() {
  if (performance_log.rotate().empty() || PROCESS_OLD_LOGS != 1) return;
  // Each queued file gets one try; one that cannot be compressed waits for the timer.
  for (int n = ziplist_size(); n > 0; --n) zip_files(nullptr);
}
