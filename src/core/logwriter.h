// Group commit of log records: request threads queue records and one writer thread writes
// whatever has queued each time it wakes, one write per destination, all of them in one
// system call with the pause that gathers the next batch where the kernel offers io_uring. Under load a write
// carries many records; at rest a record waits at most LOGWRITER_GATHER before it is written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ioring.h"

// Bytes that may wait in the queue; an append beyond this waits for the writer. A record
// larger than the whole queue is taken once the queue is empty.
constexpr std::size_t LOGWRITER_QUEUE_MAX = 4u << 20;
// The longest a queued record waits for its batch (the records a crash may lose).
constexpr std::chrono::microseconds LOGWRITER_GATHER{1000};
// A batch buffer grown past this by a burst is freed after its write.
constexpr std::size_t LOGWRITER_KEPT_CAPACITY = 64 * 1024;

// A destination of records (a log file, standard output).
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes `records` whole records, in the order they were queued, in one call. Runs on the
  // writer thread (or on the appending thread while no writer runs), never under the
  // writer's lock; a sink handles and reports its own failures.
  virtual void write_batch(std::string_view batch, std::size_t records) = 0;

  // The same in two steps, so that the writer can put the batches of several sinks into one
  // system call. batch_fd claims the sink for one batch and returns the descriptor to write
  // it to, or -1 when the sink writes this batch through write_batch instead. After the
  // write, batch_done gets the batch and the write's result (bytes written, possibly short,
  // or -errno) and finishes it: the rest of a short write, failures, the sink's claim.
  virtual int batch_fd() { return -1; }
  virtual void batch_done(std::string_view batch, std::size_t records, long result) {
    (void)batch, (void)records, (void)result;
  }
};

struct LogWriterCounts {
  std::uint64_t records = 0;  // records handed to sinks
  std::uint64_t writes = 0;   // write_batch calls: one per destination per batch
};

class LogWriter {
 public:
  struct Record {
    LogSink *sink;
    std::string_view text;
  };

  explicit LogWriter(std::size_t capacity = LOGWRITER_QUEUE_MAX,
                     std::chrono::microseconds gather = LOGWRITER_GATHER)
      : capacity_(capacity), gather_(gather) {}
  ~LogWriter();  // stops the thread; everything queued is written first
  LogWriter(const LogWriter &) = delete;
  LogWriter &operator=(const LogWriter &) = delete;

  // Starts the writer thread (no effect when it runs).
  void start();
  // Writes everything queued, then ends the thread. Appends made meanwhile wait for the
  // end and are then refused, so their records follow the queued ones.
  void stop();
  bool running() const;

  // Queues one record for `sink`, waiting while the queue is full. Returns false when no
  // writer runs: the caller writes the record itself. Never waits on the writer thread.
  // `also`, when given, gets the same record in the same step (a copy elsewhere).
  bool append(LogSink &sink, std::string_view record, LogSink *also = nullptr) {
    return append({{&sink, record}, {also, record}});
  }
  // Queues records for several sinks in one step, in order (entries without a sink are
  // passed over), as append does for one.
  bool append(std::initializer_list<Record> records);
  // Returns once every record queued before the call is written (at once on the writer
  // thread, which cannot wait for itself, and when no writer runs).
  void flush();

  LogWriterCounts counts() const;

 private:
  struct Pending {
    LogSink *sink;
    std::string text;
    std::size_t records;
  };
  void run();
  // Writes batch_, through the ring when there is one, pausing `linger` after the writes
  // when it is above zero; adds what it wrote to `done`. Returns whether the pause was made.
  bool write_batch(IoRing *ring, std::chrono::microseconds linger, LogWriterCounts &done);
  Pending &pending_for(LogSink &sink);  // under lock_
  void wait_end(std::unique_lock<std::mutex> &g);  // until the running thread has ended

  const std::size_t capacity_;
  const std::chrono::microseconds gather_;
  mutable std::mutex lock_;
  std::condition_variable work_;   // the writer: records, urgency or stop
  std::condition_variable space_;  // appenders waiting for room
  std::condition_variable done_;   // flushes waiting for their records
  std::vector<Pending> queue_;     // one entry per destination with queued records
  std::vector<Pending> batch_;     // the batch in flight (writer thread only)
  std::vector<std::string> spare_; // emptied buffers kept for the next entries
  std::size_t queued_bytes_ = 0;
  std::size_t queued_records_ = 0;
  std::chrono::steady_clock::time_point first_queued_{};  // oldest record of the queue
  std::uint64_t appended_ = 0;  // records queued since start
  std::uint64_t written_ = 0;   // records written since start
  std::uint64_t ends_ = 0;      // writer threads that have ended
  bool running_ = false;
  bool stopping_ = false;
  bool idle_ = false;    // the writer sleeps until a record comes
  bool urgent_ = false;  // a flush or a full queue: no gathering
  int space_waiters_ = 0;
  int done_waiters_ = 0;
  std::thread thread_;
  LogWriterCounts counts_;
};

// The writer of the process's log files and of the foreground copy on standard output.
// Until it is started (start-up, after detaching) records are written by the logging thread.
LogWriter &log_writer();
