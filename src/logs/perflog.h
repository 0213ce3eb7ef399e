// Performance log: process-wide load counters fed by the pipeline, the pools, DNS, the cache
// and the sockets, and a comma-separated file to which a sampling thread appends one line of
// them (with system memory, load and CPU time) every two seconds. SIGUSR1 rotates the file.
#pragma once

#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/threads.h"

// Seconds between two samples.
constexpr int performance_log_write_invl = 2;

// Column count of a sample and of the header line.
constexpr int PERFLOG_COLUMNS = 63;

// The header line written at the top of a new or empty file, newline included.
extern const std::string performance_legend;

// /proc/self/statm in the kernel's order, in kilobytes.
struct statm_t {
  std::size_t size = 0, resident = 0, share = 0, text = 0, lib = 0, data = 0, dt = 0;
};

// Parses the first line of a statm file: seven page counts, each turned into kilobytes with
// `page_size`. False (record unchanged) when fewer than seven numbers parse.
bool perflog_parse_statm(const char *line, std::size_t page_size, statm_t *out);

// The system load as /proc/loadavg gives it.
struct PerfLoad {
  float avg1 = 0, avg5 = 0, avg15 = 0;
  unsigned running = 0, total = 0;  // the numbers before and after the "/"
};
// Parses "%f %f %f %u/%u ..."; false (record unchanged) when the line does not match.
bool perflog_parse_loadavg(const char *line, PerfLoad *out);

class PerformanceLog {
 public:
  // In the order of the counters of the original record; the order of columns is another.
  enum Counter : int {
    THREADING_ERROR,
    CONNECTION_POOL_SIZE,
    NEW_CONNECTION,
    CONNECTION_FAIL,
    CONNECTION_POOL_HIT,
    DNS_FAIL,
    DNS_HIT,
    BYTES_OUT,
    BYTES_IN,
    CLIENTS_IN_POOL,
    REQUESTS_COMPLETED,
    CONNECTIONS_CLOSED,
    CONNECTIONS_HANDLED,
    CACHE_MMAPS_CREATED,
    CACHE_MMAPS_DELETED,
    DNS_MISS,
    COUNTERS
  };
  using Counts = std::array<std::uint64_t, COUNTERS>;

  // What a sample shows beside the counters, read from the system by Build().
  struct Readings {
    std::string stamp;  // local time, "%Y%m%d%H%M%S"
    long long elapsed = 0;
    thread_repo_t threads{};
    std::uint64_t total_memory = 0, free_memory = 0;  // kilobytes
    statm_t statm;
    PerfLoad load;
    double user = 0, system = 0;  // CPU seconds of the process
  };

  PerformanceLog();
  PerformanceLog(const PerformanceLog &) = delete;
  PerformanceLog &operator=(const PerformanceLog &) = delete;

  // Updates are a single relaxed atomic operation: callers sit on every socket read and
  // write, and a sample need not be a consistent snapshot across counters.
  void add(Counter c, std::uint64_t v) { counters_[c].fetch_add(v, std::memory_order_relaxed); }
  void store(Counter c, std::uint64_t v) { counters_[c].store(v, std::memory_order_relaxed); }
  // Stores v only when it is larger than the stored value.
  void raise(Counter c, std::uint64_t v);
  std::uint64_t get(Counter c) const { return counters_[c].load(std::memory_order_relaxed); }
  Counts counts() const;

  // The setters of the feeders: connections_handled keeps the highest client id reported,
  // the two pool sizes are stored, every other counter adds.
  void set_connections_handled(std::uint64_t id) { raise(CONNECTIONS_HANDLED, id); }
  void set_clients_in_pool(std::uint64_t n) { store(CLIENTS_IN_POOL, n); }
  void set_connection_pool_size(std::uint64_t n) { store(CONNECTION_POOL_SIZE, n); }
  void set_threading_error(std::uint64_t n) { add(THREADING_ERROR, n); }
  void set_new_connection(std::uint64_t n) { add(NEW_CONNECTION, n); }
  void set_connection_fail(std::uint64_t n) { add(CONNECTION_FAIL, n); }
  void set_connection_pool_hit(std::uint64_t n) { add(CONNECTION_POOL_HIT, n); }
  void set_dns_fail(std::uint64_t n) { add(DNS_FAIL, n); }
  void set_dns_hit(std::uint64_t n) { add(DNS_HIT, n); }
  void set_dns_miss(std::uint64_t n) { add(DNS_MISS, n); }
  void set_bytes_out(std::uint64_t n) { add(BYTES_OUT, n); }
  void set_bytes_in(std::uint64_t n) { add(BYTES_IN, n); }
  void set_requests_completed(std::uint64_t n) { add(REQUESTS_COMPLETED, n); }
  void set_connections_closed(std::uint64_t n) { add(CONNECTIONS_CLOSED, n); }
  void set_cache_mmaps_created(std::uint64_t n) { add(CACHE_MMAPS_CREATED, n); }
  void set_cache_mmaps_deleted(std::uint64_t n) { add(CACHE_MMAPS_DELETED, n); }

  // Reads memory, time, the thread table, the load and the CPU time, then formats a sample
  // and keeps its values as the previous ones. Only the sampling thread calls it.
  std::string Build();
  // A sample from given values: a newline, then the 63 columns separated by "," (no
  // newline at the end). Keeps the values as the previous ones for the next deltas.
  std::string Format(const Counts &counts, const Readings &readings);
  // Builds a sample and appends it to plogfile (nothing when it is empty); the first line of
  // a new or empty file is the header.
  void Write();
  // Renames the file to its time-stamped name and closes it, so that the next sample starts
  // a new file. A failed rename keeps the file open and in place. With PROCESS_OLD_LOGS 1 the
  // renamed file is queued for compression; returns the new name ("" when nothing was renamed).
  std::string rotate();
  bool is_open();

  // Start of the process, for the elapsed-time column.
  timeval start_time() const { return start_; }

 private:
  bool open_locked();
  void close_locked();

  timeval start_{};
  std::array<std::atomic<std::uint64_t>, COUNTERS> counters_{};

  // Previous sample: columns 3 to 23 (bytes in kilobytes), the thread counts, the CPU times.
  std::array<std::uint64_t, 21> prev_columns_{};
  thread_repo_t prev_threads_{};
  double prev_user_ = 0, prev_system_ = 0;
  // Kept between samples when a read fails.
  statm_t statm_;
  PerfLoad load_;
  double user_ = 0, system_ = 0;

  std::mutex plogfile_lock_;
  int plogfd_ = -1;
  std::string failed_path_;  // the path whose open failure was logged last
};

// The process-wide instance, created before main() runs and never destroyed (the sampling
// thread and socket writes may outlive static destruction); counters count from the start
// of the process.
extern PerformanceLog &performance_log;

// The sampling thread's body: a sample every performance_log_write_invl seconds, forever.
void *performance_check(void *unused);

// SIGUSR1: rotates the performance log, then compresses it when PROCESS_OLD_LOGS asks for it.
void performance_log_rotate();
