#include "core/logwriter.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// The writer thread may log while it writes; it must never wait for itself.
thread_local const LogWriter *writer_of_thread = nullptr;

}  // namespace

LogWriter::~LogWriter() { stop(); }

void LogWriter::start() {
  std::lock_guard g(lock_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();  // a thread that ended after stop()
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void LogWriter::stop() {
  {
    std::lock_guard g(lock_);
    if (writer_of_thread == this) return;  // a sink cannot stop its own writer
    if (running_) stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LogWriter::running() const {
  std::lock_guard g(lock_);
  return running_;
}

LogWriterCounts LogWriter::counts() const {
  std::lock_guard g(lock_);
  return counts_;
}

LogWriter::Pending &LogWriter::pending_for(LogSink &sink) {
  for (Pending &p : queue_)
    if (p.sink == &sink) return p;
  std::string text;
  if (!spare_.empty()) {
    text = std::move(spare_.back());
    spare_.pop_back();
  }
  return queue_.emplace_back(Pending{&sink, std::move(text), 0});
}

bool LogWriter::append(std::initializer_list<Record> records) {
  std::unique_lock g(lock_);
  if (!running_) return false;
  if (stopping_ && writer_of_thread != this) {
    // The writer drains what is queued and ends; the caller's record follows those, in
    // order, written by the caller itself.
    wait_end(g);
    return false;
  }
  if (writer_of_thread != this) {
    std::size_t size = 0;
    for (const Record &r : records)
      if (r.sink) size += r.text.size();
    while (queued_bytes_ > 0 && queued_bytes_ + size > capacity_ && running_) {
      const bool wake = !urgent_;
      urgent_ = true;
      if (wake) work_.notify_one();
      space_waiters_++;
      space_.wait(g);
      space_waiters_--;
    }
    if (!running_) return false;
    if (stopping_) {
      wait_end(g);
      return false;
    }
  }
  if (queued_records_ == 0) first_queued_ = std::chrono::steady_clock::now();
  for (const Record &r : records) {
    if (!r.sink) continue;
    Pending &p = pending_for(*r.sink);
    p.text.append(r.text);
    p.records++;
    queued_bytes_ += r.text.size();
    queued_records_++;
    appended_++;
  }
  const bool wake = idle_;
  idle_ = false;
  g.unlock();
  if (wake) work_.notify_one();
  return true;
}

void LogWriter::wait_end(std::unique_lock<std::mutex> &g) {
  // A count, not the running flag: the writer may be started again before this wakes.
  const std::uint64_t ends = ends_;
  done_waiters_++;
  done_.wait(g, [&] { return ends_ != ends; });
  done_waiters_--;
}

void LogWriter::flush() {
  std::unique_lock g(lock_);
  if (!running_ || writer_of_thread == this) return;
  const std::uint64_t target = appended_;
  if (written_ >= target) return;
  urgent_ = true;
  work_.notify_one();
  done_waiters_++;
  const std::uint64_t ends = ends_;
  done_.wait(g, [&] { return written_ >= target || ends_ != ends; });
  done_waiters_--;
}

void LogWriter::run() {
  writer_of_thread = this;
  // The thread's own ring, made after the process has detached (a ring does not survive a
  // fork); without one each destination gets its own write and the pause is a timed wait.
  IoRing ring;
  IoRing *const rp = ring.usable() ? &ring : nullptr;
  std::unique_lock g(lock_);
  bool linger = false;  // a batch was written without the pause after it
  bool paused = false;  // a batch was written and the pause made with it
  for (;;) {
    if (linger && queued_records_ == 0 && !stopping_) {
      // Under load records follow a batch at once: wait one window for them without being
      // woken (a wake-up is a system call per batch), then write what came.
      linger = false;
      work_.wait_for(g, gather_, [&] { return urgent_ || stopping_; });
      if (queued_records_ > 0) urgent_ = true;  // they have waited long enough
    }
    if (queued_records_ == 0) {
      if (stopping_) break;
      paused = false;
      idle_ = true;
      work_.wait(g, [&] { return queued_records_ > 0 || stopping_; });
      idle_ = false;
      continue;
    }
    // Gather: records that come within the window share the batch's writes. Those that
    // came during the pause after the last batch have waited long enough.
    if (!urgent_ && !stopping_ && !paused) {
      work_.wait_until(g, first_queued_ + gather_,
                       [&] { return urgent_ || stopping_; });
    }
    const bool pause = rp && !urgent_ && !stopping_;
    urgent_ = false;
    batch_.swap(queue_);
    const std::uint64_t taken = appended_;
    queued_bytes_ = 0;
    queued_records_ = 0;
    if (space_waiters_ > 0) space_.notify_all();
    g.unlock();

    LogWriterCounts done;
    paused = write_batch(rp, pause ? gather_ : std::chrono::microseconds{0}, done);

    g.lock();
    counts_.records += done.records;
    counts_.writes += done.writes;
    for (Pending &p : batch_) {
      p.text.clear();
      if (p.text.capacity() <= LOGWRITER_KEPT_CAPACITY) spare_.push_back(std::move(p.text));
    }
    batch_.clear();
    written_ = taken;
    if (done_waiters_ > 0) done_.notify_all();
    linger = !paused;
  }
  // The queue is empty and stays so: appends from now on are written by their threads.
  running_ = false;
  stopping_ = false;
  ends_++;
  if (space_waiters_ > 0) space_.notify_all();
  if (done_waiters_ > 0) done_.notify_all();
  writer_of_thread = nullptr;
}

bool LogWriter::write_batch(IoRing *ring, std::chrono::microseconds linger,
                            LogWriterCounts &done) {
  IoRingWrite writes[IORING_WRITES_MAX];
  Pending *of[IORING_WRITES_MAX];
  std::size_t n = 0;
  for (Pending &p : batch_) {
    if (p.records == 0) continue;
    done.records += p.records;
    done.writes++;
    const int fd = ring && n < IORING_WRITES_MAX ? p.sink->batch_fd() : -1;
    if (fd < 0) {
      p.sink->write_batch(p.text, p.records);
      continue;
    }
    writes[n] = IoRingWrite{fd, p.text};
    of[n++] = &p;
  }
  bool paused = false;
  if (n > 0) {
    paused = ring->write(std::span(writes, n), linger) && linger.count() > 0;
    // A write the kernel never took is left to its sink (a result of 0 bytes written).
    for (std::size_t i = 0; i < n; i++) {
      const long result = writes[i].result == -ECANCELED ? 0 : writes[i].result;
      of[i]->sink->batch_done(of[i]->text, of[i]->records, result);
    }
  }
  return paused;
}

LogWriter &log_writer() {
  // Never destroyed: threads may still log while the process exits.
  static LogWriter *writer = new LogWriter();
  return *writer;
}
