#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/settings.h"
#include "core/threads.h"

const std::vector<LogCategory> LOG_CATEGORIES = {
    {LOG_REQUEST, "requests", "request: "},
    {LOG_NETWORK, "network", "network: "},
    {LOG_URLFILTER, "url filtering", "url filter: "},
    {LOG_HEADER, "header filtering", "header: "},
    {LOG_MIMEFILTER, "mime filtering", "mime filter: "},
    {LOG_COOKIE, "cookie filtering", "cookie filter: "},
    {LOG_REDIRECT, "redirections", "redirect: "},
    {LOG_TEMPLATE, "templates", "template: "},
    {LOG_KEYWORD, "keyword filtering", "keyword filter: "},
    {LOG_REWRITE, "rewriting", "rewriting: "},
    {LOG_LIMITS, "limits", "limits: "},
    {LOG_CACHE, "caching", "cache: "},
    {LOG_PREFETCH, "prefetching", "prefetch: "},
    {LOG_ICP, "ICP", "ICP: "},
    {LOG_FORWARD, "forwarding", "forwarding: "},
    {LOG_SYNC, nullptr, "sync: "},
    {LOG_ANTIVIRUS, "antivirus", "antivirus: "},
    {LOG_EXTERNAL, "external parsers", "external: "},
    {LOG_ICAP, "ICAP", "ICAP: "},
    {LOG_DNSBL, "DNS blacklist", "dnsbl: "},
    {LOG_URLBL, "URL blacklist", "URL blacklist: "},
    {LOG_URLCOMMAND, "URL commands", "URL command: "},
    {LOG_MODULE, "modules", "module: "},
    {LOG_SECURITY, "security", "security: "},
    {LOG_WARNING, "warnings", "warn: "},
    {LOG_ERROR, "errors", "error: "},
    {LOG_PROFILES, "profiles", "profiles: "},
    {LOG_DEBUG, "debug", "debug: "},
    {LOG_VERIFY, nullptr, "verify: "},
};

LogBuffer *log_buffer = nullptr;
LogFile native_log;

namespace {

// Set while this thread holds a log file's lock: a line logged meanwhile (for instance by a
// descriptor helper called while opening the file) must not wait for that lock again.
thread_local bool in_logfile = false;

std::mutex ziplist_lock;
std::deque<std::string> zip_list;

std::mutex rotating_lock;
std::vector<LogFile *> rotating_files;

const char *category_label(int bits) {
  if (bits == 0) return "advice: ";
  for (const auto &c : LOG_CATEGORIES)
    if (c.bit == bits) return c.label;
  return "";
}

bool write_all(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool path_exists(const std::string &p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The foreground copy of the diagnostic lines.
class StdoutSink : public LogSink {
 public:
  void write_batch(std::string_view batch, std::size_t) override {
    write_all(STDOUT_FILENO, batch.data(), batch.size());
  }
  int batch_fd() override { return STDOUT_FILENO; }
  void batch_done(std::string_view batch, std::size_t, long result) override {
    // The rest of a short write; a failed one is not reported (where would it go?).
    if (result >= 0 && static_cast<std::size_t>(result) < batch.size())
      write_all(STDOUT_FILENO, batch.data() + result, batch.size() - static_cast<std::size_t>(result));
  }
};
StdoutSink stdout_sink;

}  // namespace

// ---- recent-lines buffer -------------------------------------------------------------

void LogBuffer::add(std::string_view line) {
  std::lock_guard g(lock_);
  if (capacity_ == 0) return;
  if (lines_.size() < static_cast<std::size_t>(capacity_)) {
    lines_.emplace_back(line);
    return;
  }
  // Full: the oldest line's storage takes the new one, unless it is far larger (a long line
  // once passed through it): the buffer does not keep what its lines no longer need.
  std::string &slot = lines_[oldest_];
  if (slot.capacity() <= 2 * line.size() + 128) slot.assign(line);
  else slot = std::string(line);
  oldest_ = (oldest_ + 1) % lines_.size();
}

void LogBuffer::unwrap_locked() {
  std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(oldest_),
              lines_.end());
  oldest_ = 0;
}

void LogBuffer::resize(int capacity) {
  if (capacity < 0) return;
  std::lock_guard g(lock_);
  unwrap_locked();
  const auto keep = static_cast<std::size_t>(capacity);
  if (lines_.size() > keep)
    lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(keep));
  capacity_ = capacity;
}

void LogBuffer::clear() {
  std::lock_guard g(lock_);
  lines_.clear();
  oldest_ = 0;
}

int LogBuffer::count() const {
  std::lock_guard g(lock_);
  return static_cast<int>(lines_.size());
}

int LogBuffer::capacity() const {
  std::lock_guard g(lock_);
  return capacity_;
}

std::vector<std::string> LogBuffer::lines() const {
  std::lock_guard g(lock_);
  std::vector<std::string> out;
  const std::size_t n = lines_.size();
  out.reserve(n);
  for (std::size_t i = 1; i <= n; i++) out.push_back(lines_[(oldest_ + n - i) % n]);
  return out;
}

void logbuffer_add(LogBuffer *buffer, std::string_view line) {
  if (buffer) buffer->add(line);
}
void logbuffer_resize(LogBuffer *buffer, int capacity) {
  if (buffer) buffer->resize(capacity);
}
void logbuffer_clear(LogBuffer *buffer) {
  if (buffer) buffer->clear();
}

// ---- line formatting -------------------------------------------------------------------

namespace {

// Writes the message as vsnprintf would, cut at `cap` bytes (no terminator), when the format
// holds nothing but text and the conversions %s, %d, %i and %u (with l, ll or z) and %%;
// returns false for anything else (flags, width, precision, other conversions, a null
// string), and the caller formats with vsnprintf instead. Most lines are this simple, and
// vsnprintf costs several times as much.
bool format_simple(char *out, std::size_t cap, const char *fmt, va_list ap, std::size_t *written) {
  std::size_t len = 0;
  auto put = [&](const char *text, std::size_t n) {
    n = std::min(n, cap - len);
    std::memcpy(out + len, text, n);
    len += n;
  };
  auto put_number = [&](auto v) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    put(digits, static_cast<std::size_t>(end - digits));
  };
  for (const char *f = fmt;;) {
    const char *percent = ::strchrnul(f, '%');
    put(f, static_cast<std::size_t>(percent - f));
    if (*percent == '\0') break;
    const char *c = percent + 1;
    enum { PLAIN_INT, LONG_INT, LONG_LONG_INT, SIZE } size = PLAIN_INT;
    if (*c == 'l') {
      size = LONG_INT;
      if (*++c == 'l') {
        size = LONG_LONG_INT;
        ++c;
      }
    } else if (*c == 'z') {
      size = SIZE;
      ++c;
    }
    switch (*c) {
      case 's': {
        const char *text = size == PLAIN_INT ? va_arg(ap, const char *) : nullptr;
        if (!text) return false;
        put(text, std::strlen(text));
        break;
      }
      case 'd':
      case 'i':
        switch (size) {
          case PLAIN_INT: put_number(va_arg(ap, int)); break;
          case LONG_INT: put_number(va_arg(ap, long)); break;
          case LONG_LONG_INT: put_number(va_arg(ap, long long)); break;
          case SIZE: put_number(va_arg(ap, ssize_t)); break;
        }
        break;
      case 'u':
        switch (size) {
          case PLAIN_INT: put_number(va_arg(ap, unsigned)); break;
          case LONG_INT: put_number(va_arg(ap, unsigned long)); break;
          case LONG_LONG_INT: put_number(va_arg(ap, unsigned long long)); break;
          case SIZE: put_number(va_arg(ap, std::size_t)); break;
        }
        break;
      case '%':
        if (size != PLAIN_INT) return false;
        put("%", 1);
        break;
      default:
        return false;
    }
    f = c + 1;
  }
  *written = len;
  return true;
}

// Formats a line into `line` (LOG_LINE_MAX bytes); returns its length, which always leaves
// room for a final newline and a terminator.
std::size_t format_line(char *line, int level, unsigned clientid, const char *fmt, va_list ap) {
  // The stamp changes once a second; localtime_r takes the time-zone lock on every call.
  thread_local time_t stamp_second = -1;
  thread_local char stamp[32];
  thread_local std::size_t stamp_len = 0;
  const time_t now = ::time(nullptr);
  if (now != stamp_second) {
    struct tm tmv;
    localtime_r(&now, &tmv);
    stamp_len = std::strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &tmv);
    stamp_second = now;
  }
  std::memcpy(line, stamp, stamp_len);
  std::size_t len = stamp_len;
  line[len++] = ' ';
  line[len++] = '[';
  char *end = std::to_chars(line + len, line + len + 16, clientid).ptr;
  len = static_cast<std::size_t>(end - line);
  line[len++] = ']';
  line[len++] = ' ';

  int bits = level;
  auto prefix = [&](int bit, const char *text) {
    if (!(bits & bit)) return;
    bits &= ~bit;
    std::size_t n = std::strlen(text);
    std::memcpy(line + len, text, n);
    len += n;
  };
  prefix(LOG_DEBUG, "debug: ");
  prefix(LOG_ERROR, "error: ");
  prefix(LOG_WARNING, "warn: ");
  const char *label = category_label(bits);
  std::size_t n = std::strlen(label);
  std::memcpy(line + len, label, n);
  len += n;

  // Keep room for the final newline and the terminator.
  std::size_t room = LOG_LINE_MAX - len - 1;
  va_list simple_ap;
  va_copy(simple_ap, ap);
  std::size_t written = 0;
  const bool simple = format_simple(line + len, room - 1, fmt, simple_ap, &written);
  va_end(simple_ap);
  if (simple) return len + written;
  int w = std::vsnprintf(line + len, room, fmt, ap);
  if (w > 0) len += std::min<std::size_t>(static_cast<std::size_t>(w), room - 1);
  return len;
}

}  // namespace

std::string log_format_line(int level, unsigned clientid, const char *fmt, va_list ap) {
  char line[LOG_LINE_MAX];
  return std::string(line, format_line(line, level, clientid, fmt, ap));
}

bool putlog_drops(int level) {
  return (level & LOG_DEBUG) && (!(loglevel & LOG_DEBUG) || !(level & ~LOG_DEBUG & loglevel));
}

void putlog(int level, const char *fmt, ...) {
  if (putlog_drops(level)) return;

  char line[LOG_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  std::size_t len = format_line(line, level, thread_clientid_or_zero(), fmt, ap);
  va_end(ap);

  if (!(level & LOG_DEBUG)) logbuffer_add(log_buffer, std::string_view(line, len));
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';

  bool wanted = level == 0 || (level & loglevel);
  if (!wanted) return;
  const std::string_view text(line, len);
  const bool to_file = !native_log.path().empty() && !in_logfile;
  // The file and the foreground copy are queued in one step.
  if (to_file && !daemonize && log_writer().append(native_log, text, &stdout_sink)) return;
  if (!daemonize && !log_writer().append(stdout_sink, text)) write_all(STDOUT_FILENO, line, len);
  if (to_file) native_log.write(text);
}

// ---- log files ---------------------------------------------------------------------------

LogFile::~LogFile() { log_writer().flush(); }

void LogFile::set_path(const std::string &path) {
  log_writer().flush();
  std::unique_lock g(lock_);
  wait_idle(g);
  close_locked(false);
  path_ = path;
}

bool LogFile::open_locked(bool *created) {
  *created = false;
  if (fd_ >= 0) return true;
  if (path_.empty()) return false;
  struct stat st;
  bool existed = ::stat(path_.c_str(), &st) == 0;
  int fd = ::open(path_.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  if (::fstat(fd, &st) == 0) size_ = static_cast<unsigned long long>(st.st_size);
  else size_ = 0;
  fd_ = fd;
  *created = !existed || size_ == 0;
  return true;
}

void LogFile::close_locked(bool apply_action) {
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  if (apply_action) log_old_action(path_);
}

bool LogFile::write_locked(const std::string &text) {
  if (fd_ < 0) return false;
  if (!write_all(fd_, text.data(), text.size())) {
    // Drop the line and start afresh with the next one; the file itself is kept.
    ::close(fd_);
    fd_ = -1;
    size_ = 0;
    return false;
  }
  size_ += text.size();
  return true;
}

void LogFile::wait_idle(std::unique_lock<std::mutex> &g) {
  idle_waiters_++;
  idle_.wait(g, [this] { return !writing_; });
  idle_waiters_--;
}

void LogFile::set_failure_report(void (*report)(LogFile &, int, std::size_t)) {
  failure_report_.store(report);
}

bool LogFile::write(std::string_view line, void (*on_create)(LogFile &), std::size_t *dropped) {
  set_on_create(on_create);
  if (log_writer().append(*this, line)) {
    if (dropped) *dropped = 0;
    return true;
  }
  return write_lines(line, 1, on_create, dropped);
}

void LogFile::write_batch(std::string_view batch, std::size_t records) {
  std::size_t dropped = 0;
  if (write_lines(batch, records, on_create_.load(), &dropped)) return;
  const int err = errno;
  if (auto report = failure_report_.load()) report(*this, err, dropped);
}

bool LogFile::write_lines(std::string_view line, std::size_t count,
                          void (*on_create)(LogFile &), std::size_t *dropped) {
  std::unique_lock g(lock_);
  if (writing_) {
    // The writing thread takes the lines with its next batch.
    queue_ += line;
    queued_lines_ += count;
    return true;
  }
  writing_ = true;
  return drain(g, line, count, on_create, dropped, LOGFILE_UNWRITTEN);
}

int LogFile::batch_fd() {
  std::unique_lock g(lock_);
  if (writing_) return -1;  // write_batch queues the lines for the thread that writes
  in_logfile = true;
  bool created = false;
  const bool open = open_locked(&created);
  if (open && created)
    if (auto on_create = on_create_.load()) on_create(*this);
  in_logfile = false;
  // A file that cannot be opened (or took no legend) is for write_batch to report.
  if (!open || fd_ < 0) return -1;
  writing_ = true;
  return fd_;
}

void LogFile::batch_done(std::string_view batch, std::size_t records, long result) {
  std::size_t dropped = 0;
  std::unique_lock g(lock_);
  if (drain(g, batch, records, on_create_.load(), &dropped, result)) return;
  const int err = errno;
  g.unlock();
  if (auto report = failure_report_.load()) report(*this, err, dropped);
}

bool LogFile::drain(std::unique_lock<std::mutex> &g, std::string_view line, std::size_t count,
                    void (*on_create)(LogFile &), std::size_t *dropped,
                    long made) {
  in_logfile = true;
  std::size_t lost = 0;
  int failure = 0;
  // The first batch is the caller's line itself, then whatever queued meanwhile.
  std::string_view pending = line;
  std::size_t pending_lines = count;
  bool queued = false;
  for (;;) {
    bool created = false;
    // A write already made went to the open descriptor, which stays while writing_ is set.
    const bool open = made != LOGFILE_UNWRITTEN || open_locked(&created);
    if (!open) {
      failure = errno;
      lost += pending_lines;
    } else {
      if (created && on_create) on_create(*this);
      const int fd = fd_;  // rotations wait for this write: the descriptor stays valid
      // A write made whole already (the usual batch) needs nothing more outside the lock.
      const bool whole = made >= 0 && static_cast<std::size_t>(made) >= pending.size();
      bool written = true;
      if (!whole) {
        g.unlock();
        if (made == LOGFILE_UNWRITTEN) {
          written = write_all(fd, pending.data(), pending.size());
        } else if (made < 0) {
          written = false;
          errno = static_cast<int>(-made);
        } else {
          // The rest of a short write.
          const auto done = static_cast<std::size_t>(made);
          written = write_all(fd, pending.data() + done, pending.size() - done);
        }
        if (!written) failure = errno;
        g.lock();
      }
      made = LOGFILE_UNWRITTEN;
      if (!written) {
        // Drop the batch and start afresh with the next line; the file itself is kept.
        ::close(fd_);
        fd_ = -1;
        size_ = 0;
        lost += pending_lines;
      } else {
        size_ += pending.size();
      }
      if (fd_ >= 0 && LOG_SIZE_LIMIT > 0 &&
          size_ >= static_cast<unsigned long long>(LOG_SIZE_LIMIT))
        close_locked(true);
    }
    if (queue_.empty()) break;
    // The queue becomes the batch, written from spare_ while other threads queue anew; the
    // two buffers change places with every batch and are kept between writes.
    spare_.clear();
    spare_.swap(queue_);
    pending = spare_;
    pending_lines = std::exchange(queued_lines_, 0);
    queued = true;
  }
  if (queued) {
    // A burst may have grown them: only ordinary sizes are kept.
    constexpr std::size_t KEPT_CAPACITY = 64 * 1024;
    if (spare_.capacity() > KEPT_CAPACITY) spare_ = std::string();
    if (queue_.capacity() > KEPT_CAPACITY) queue_ = std::string();
  }
  in_logfile = false;
  writing_ = false;
  if (idle_waiters_ > 0) idle_.notify_all();
  if (dropped) *dropped = lost;
  if (lost == 0) return true;
  errno = failure;
  return false;
}

void LogFile::rotate() {
  log_writer().flush();
  std::unique_lock g(lock_);
  wait_idle(g);
  in_logfile = true;
  close_locked(true);
  in_logfile = false;
}

bool LogFile::is_open() {
  std::lock_guard g(lock_);
  return fd_ >= 0;
}

void LogFile::close() {
  log_writer().flush();
  std::unique_lock g(lock_);
  wait_idle(g);
  close_locked(false);
}

// ---- rotation ------------------------------------------------------------------------

std::string time_stamped_rename(const std::string &path) {
  if (path.empty()) return {};
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return {};

  char stamp[32];
  time_t now = ::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);

  // The directory part keeps its final "/" and the separator adds another, as the rotated
  // names have always looked.
  std::string base = dir.empty() ? std::string(stamp) + "-" + name
                                 : dir + "/" + stamp + "-" + name;
  std::string target = base;
  // Two rotations within one second must not overwrite each other, nor the compressed
  // copy of an earlier one.
  for (int i = 1; path_exists(target) || path_exists(target + ".gz"); ++i) {
    target = base + "." + std::to_string(i);
    if (i > 10000) return {};
  }
  if (target.size() > 255) return {};
  if (::rename(path.c_str(), target.c_str()) != 0) return {};
  return target;
}

void log_old_action(const std::string &path) {
  if (path.empty()) return;
  if (PROCESS_OLD_LOGS == 0) {
    ::unlink(path.c_str());
    return;
  }
  std::string renamed = time_stamped_rename(path);
  if (PROCESS_OLD_LOGS == 1 && !renamed.empty()) add_to_ziplist(renamed);
}

int add_to_ziplist(const std::string &path) {
  std::lock_guard g(ziplist_lock);
  zip_list.push_back(path);
  return static_cast<int>(zip_list.size());
}

int ziplist_size() {
  std::lock_guard g(ziplist_lock);
  return static_cast<int>(zip_list.size());
}

bool zip_files(void *) {
  std::string in;
  {
    std::lock_guard g(ziplist_lock);
    if (zip_list.empty()) return false;
    in = zip_list.front();
  }
  std::string out = in + ".gz";
  std::string tmp = out + ".tmp";

  auto requeue = [&] {
    // Move the path to the back so one bad file does not block the others.
    std::lock_guard g(ziplist_lock);
    for (auto it = zip_list.begin(); it != zip_list.end(); ++it)
      if (*it == in) {
        zip_list.erase(it);
        break;
      }
    zip_list.push_back(in);
  };

  FILE *fin = std::fopen(in.c_str(), "rb");
  gzFile fout = gzopen(tmp.c_str(), "wb");
  if (!fin) {
    std::printf("fopen failed to get infile[%s] pointer", in.c_str());
    std::fflush(stdout);
    if (fout) {
      gzclose(fout);
      ::unlink(tmp.c_str());
    }
    requeue();
    return false;
  }
  if (!fout) {
    std::printf("fopen failed to get outfile[%s] pointer", out.c_str());
    std::fflush(stdout);
    std::fclose(fin);
    requeue();
    return false;
  }
  putlog(LOG_DEBUG, "compressing: log file %s", in.c_str());
  bool ok = true;
  char chunk[256];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fin)) > 0)
    if (gzwrite(fout, chunk, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  if (std::ferror(fin)) ok = false;
  std::fclose(fin);
  if (gzclose(fout) != Z_OK) ok = false;
  if (ok && ::rename(tmp.c_str(), out.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    requeue();
    return false;
  }
  putlog(LOG_DEBUG, "generated: compressed log file %s", out.c_str());
  ::unlink(in.c_str());
  std::lock_guard g(ziplist_lock);
  std::erase(zip_list, in);
  return true;
}

void zip_files_timer(void *) { zip_files(nullptr); }

void log_register_rotating(LogFile *file) {
  std::lock_guard g(rotating_lock);
  rotating_files.push_back(file);
}

void log_writer_start() { log_writer().start(); }
void log_writer_stop() { log_writer().stop(); }
void log_flush() { log_writer().flush(); }

void logrotate() {
  // Every record queued before the signal goes to the file it rotates; each file's rotation
  // then waits for the batch in flight, so a batch lands whole in one file.
  log_writer().flush();
  native_log.rotate();
  std::vector<LogFile *> files;
  {
    std::lock_guard g(rotating_lock);
    files = rotating_files;
  }
  for (LogFile *f : files) f->rotate();
  // Each queued file gets one try; one that cannot be compressed waits for the timer.
  for (int n = ziplist_size(); n > 0; --n) zip_files(nullptr);
}

// ---- fatal path ------------------------------------------------------------------------

[[noreturn]] void fatal_assertion(const char *module, int line, const char *function,
                                  std::size_t alloc_size) {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) _exit(1);  // failed again while shutting down
  if (in_logfile) {
    // This thread holds a log file lock: the lines can only go to standard output.
    static const char msg[] = "\nSystem Unstable: Please Restart\n";
    write_all(STDOUT_FILENO, msg, sizeof msg - 1);
    _exit(1);
  }
  putlog(0, "System Unstable: Please Restart");
  putlog(0, "ASSERTION: %s:%d in function %s", module, line, function);
  if (alloc_size) putlog(0, "Failed to allocate %zu bytes of memory", alloc_size);
  log_flush();  // the queued lines, these included, before the process ends
  std::printf("\nSystem Unstable: Please Restart\n");
  std::fflush(stdout);
  shutdown_process(1);
}
