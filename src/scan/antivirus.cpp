/*
 * Hands response bodies to an external virus-scanning daemon and turns its verdict into the
 * proxy's answer. AvConnection wraps one non-blocking Unix or TCP socket; its pending_ string
 * keeps bytes already received but not yet consumed, so read_until can split an answer line by
 * line and leave the rest for the next call. AvTempFile writes a body to a private file that is
 * removed when the object dies. AntivirusSection holds the configuration given by rules_set: idle,
 * check_match and whole_body decide cheaply whether a request needs a scan, and job_get copies the
 * matching rule under the section's read lock. check_and_block then runs scan and answers with the
 * virus page, the failure page, or nothing when the body may pass.
 */
#include "scan/antivirus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "cache/cache.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/urlcommand.h"
#include "net/network.h"
#include "policy/policy.h"

namespace {

using Clock = std::chrono::steady_clock;

// job_get falls back to DEFAULT_PAGE when neither the rule nor the section names a template;
// FAILURE_PAGE is always the page of a refused unscanned body.
constexpr const char *DEFAULT_PAGE = "virus";
constexpr const char *FAILURE_PAGE = "unknown";
// The template variable FILTER of both pages.
constexpr const char *FILTER_VARIABLE = "Antivirus";
// Used when the general section is absent or gives an empty temporary directory.
constexpr const char *DEFAULT_TEMPDIR = "/tmp";
// Bytes handed to the kernel per system call while sending.
constexpr std::size_t SEND_PIECE = 256u << 10;
// Parts of one send joined into a single system call.
constexpr int SEND_IOV_MAX = 64;

// A configured time-out of zero or less means the general default.
int seconds_or_default(int seconds) { return seconds > 0 ? seconds : GENERAL_DEFAULT_TIMEOUT; }

// Seconds to poll milliseconds, clamped: 3 gives 3000, anything from 2147483 up gives INT_MAX, and
// a negative value gives 0, which makes poll return at once.
int wait_ms(int seconds) {
  return seconds >= INT_MAX / 1000 ? INT_MAX : std::max(seconds, 0) * 1000;
}

int ms_left(Clock::time_point deadline) {
  // Rounded up so a deadline 0.4 ms away waits 1 ms instead of reporting a time-out early; a
  // deadline already passed gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// poll on one descriptor across signals: revents, 0 on time-out, -1 on failure.
int poll_one(int fd, short events, int timeout_ms) {
  // The deadline is fixed once so a poll cut short by a signal resumes for the time left, not for
  // a fresh full time-out.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms_left(deadline));
    // revents can carry POLLHUP, POLLERR or POLLNVAL; each caller checks for them.
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// ---- results and texts ----------------------------------------------------------------------

AvResult AvResult::infected(std::string_view name) {
  // Long names are cut to AV_NAME_MAX; the failure text stays empty.
  return {AvVerdict::INFECTED, std::string(name.substr(0, AV_NAME_MAX)), {}};
}

// Makes a name fit one log field: spaces and tabs become '_', '"' becomes a single quote and
// control bytes become '?', so Eicar "Test" plus a newline logs as Eicar_'Test'?.
std::string av_log_text(std::string_view name) {
  std::string out(name.substr(0, AV_NAME_MAX));
  for (char &c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t') c = '_';
    else if (c == '"') c = '\'';
    else if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Unlike av_log_text, spaces and quotes stay; only control bytes are replaced, after cutting to
// AV_ANSWER_MAX.
std::string av_line_text(std::string_view text) {
  std::string out(text.substr(0, AV_ANSWER_MAX));
  for (char &c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Without a general section both time-outs are GENERAL_DEFAULT_TIMEOUT; otherwise the
// per-connection values, each replaced by the default when not positive.
AvTimeouts av_timeouts(CONNECTION_T *conn) {
  AvTimeouts t;
  t.connect = t.answer = GENERAL_DEFAULT_TIMEOUT;
  if (general_section) {
    t.connect = seconds_or_default(general_section->ctimeout_get(conn));
    t.answer = seconds_or_default(general_section->timeout_get(conn));
  }
  return t;
}

const char *av_read_text(AvRead r) {
  switch (r) {
    case AvRead::OK: return "answered";
    case AvRead::CLOSED: return "connection closed without an answer";
    case AvRead::CUT: return "connection closed in the middle of an answer";
    case AvRead::TIMEOUT: return "no answer in time";
    case AvRead::TOOLONG: return "answer too long";
    case AvRead::FAILED: return "reading the answer failed";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// ---- connections ----------------------------------------------------------------------------

AvConnection::~AvConnection() { close(); }

// The source is left with fd -1 so its destructor does not close the descriptor now owned here.
AvConnection::AvConnection(AvConnection &&other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

AvConnection &AvConnection::operator=(AvConnection &&other) noexcept {
  // Without this guard a self-move would close the descriptor and then copy back the -1 that
  // close() left.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

// Clearing pending_ too means a reused object never hands out bytes from an earlier connection.
void AvConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// On any failure an invalid connection is returned and *why, which must not be null, holds the
// reason.
AvConnection AvConnection::open_unix(const std::string &path, int connect_timeout,
                                     std::string *why) {
  sockaddr_un to{};
  // The path must be absolute, no longer than AV_SOCKET_PATH_MAX and free of NUL bytes; the memcpy
  // below relies on this length check.
  if (path.empty() || path.front() != '/' || path.size() > AV_SOCKET_PATH_MAX ||
      path.find('\0') != std::string::npos) {
    *why = "not a usable socket path";
    return AvConnection();
  }
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path.data(), path.size());
  // Non-blocking, so connect and every later read or write waits only through poll with a
  // time-out.
  AvConnection c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c.valid()) {
    *why = std::strerror(errno);
    return AvConnection();
  }
  if (::connect(c.fd(), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return c;
  // A listener whose backlog is full makes a non-blocking connect wait (EAGAIN): it is
  // retried until the time-out.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(connect_timeout);
  // Retries every 10 ms; when the deadline passes errno is set to ETIMEDOUT so *why reads as a
  // time-out. Other errors, such as a missing socket or a refused connection, stop at once.
  while (errno == EAGAIN || errno == EINTR) {
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::connect(c.fd(), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return c;
  }
  *why = std::strerror(errno);
  return AvConnection();
}

AvConnection AvConnection::open_tcp(const std::string &host, int port, int connect_timeout,
                                    std::string *why) {
  const int fd = net_connect(host.c_str(), port, connect_timeout);
  if (fd >= 0) return AvConnection(fd);
  *why = fd == NET_CONNECT_NODNS    ? "unknown host"
         : fd == NET_CONNECT_BADARG ? "no host or no port"
                                    : "connection failed";
  return AvConnection();
}

// Only the views are copied into the vector, not the bytes they point at.
AvSend AvConnection::send(std::initializer_list<std::string_view> parts, int timeout,
                          bool watch_input) {
  return send(std::vector<std::string_view>(parts), timeout, watch_input);
}

// Sends the parts in order as one stream, several parts per sendmsg. SENT: every byte went out.
// ANSWERED: the daemon spoke, hung up or reset before the end, so the caller should read its
// answer. FAILED: time-out, bad descriptor or other error. index and offset always mark the first
// unsent byte.
AvSend AvConnection::send(const std::vector<std::string_view> &parts, int timeout,
                          bool watch_input) {
  if (fd_ < 0) return AvSend::FAILED;
  std::size_t index = 0, offset = 0;
  // Moves past parts already sent and empty parts, so index points at a part with bytes left or at
  // the end.
  const auto skip_empty = [&] {
    while (index < parts.size() && offset >= parts[index].size()) {
      ++index;
      offset = 0;
    }
  };
  skip_empty();
  while (index < parts.size()) {
    // Each wait gets the whole time-out again, so the time-out bounds one stall, not the whole
    // send. With watch_input, input from the daemon ends the send as an early answer.
    const int r = poll_one(fd_, watch_input ? POLLOUT | POLLIN : POLLOUT, wait_ms(timeout));
    if (r <= 0 || (r & POLLNVAL)) return AvSend::FAILED;
    if ((r & (POLLHUP | POLLERR)) || (watch_input && (r & POLLIN))) return AvSend::ANSWERED;
    iovec iov[SEND_IOV_MAX];
    int n = 0;
    std::size_t total = 0;
    // Gathers at most SEND_IOV_MAX parts and SEND_PIECE bytes: parts of 200 KiB, 100 KiB and 10
    // bytes give two iovecs of 200 KiB and 56 KiB; after a full send index is 1 and offset 56 KiB.
    for (std::size_t i = index, off = offset; i < parts.size() && n < SEND_IOV_MAX &&
                                              total < SEND_PIECE;
         ++i, off = 0) {
      const std::size_t len = std::min(parts[i].size() - off, SEND_PIECE - total);
      // Empty parts take no iovec.
      if (len == 0) continue;
      iov[n].iov_base = const_cast<char *>(parts[i].data() + off);
      iov[n].iov_len = len;
      total += len;
      ++n;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(n);
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of killing the process with SIGPIPE.
    const ssize_t sent = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      // Back to poll, which waits until the socket can take more.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // A daemon that refused the body may have answered before it closed.
      return errno == EPIPE || errno == ECONNRESET ? AvSend::ANSWERED : AvSend::FAILED;
    }
    // A partial send advances index and offset by exactly the bytes the kernel took.
    std::size_t moved = static_cast<std::size_t>(sent);
    while (moved > 0 && index < parts.size()) {
      const std::size_t k = std::min(moved, parts[index].size() - offset);
      offset += k;
      moved -= k;
      skip_empty();
    }
  }
  return AvSend::SENT;
}

// One poll and at most one recv of 4096 bytes appended to pending_. OK also covers a wake-up with
// nothing read, so callers loop; wait is in milliseconds.
AvRead AvConnection::receive(int wait) {
  const int r = poll_one(fd_, POLLIN, wait);
  if (r == 0) return AvRead::TIMEOUT;
  if (r < 0 || (r & POLLNVAL)) return AvRead::FAILED;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    pending_.append(buf, static_cast<std::size_t>(n));
    return AvRead::OK;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return AvRead::OK;
  // An orderly end and a reset both count as CLOSED.
  if (n == 0 || errno == ECONNRESET) return AvRead::CLOSED;
  return AvRead::FAILED;
}

// Puts in *out the bytes before the first end byte and drops them and the delimiter from pending_:
// pending_ "OK\nrest" with '\n' gives "OK" and keeps "rest". Each receive gets the full time-out
// again. A close after some bytes returns CUT with those bytes in *out.
AvRead AvConnection::read_until(char end, std::size_t max, int timeout, std::string *out) {
  out->clear();
  if (fd_ < 0) return AvRead::FAILED;
  for (;;) {
    const std::size_t at = pending_.find(end);
    if (at != std::string::npos) {
      // A line of exactly max bytes is accepted; TOOLONG also comes below when more than max bytes
      // wait without a delimiter.
      if (at > max) return AvRead::TOOLONG;
      out->assign(pending_, 0, at);
      pending_.erase(0, at + 1);
      return AvRead::OK;
    }
    if (pending_.size() > max) return AvRead::TOOLONG;
    const AvRead r = receive(wait_ms(timeout));
    if (r == AvRead::OK) continue;
    if (r != AvRead::CLOSED || pending_.empty()) return r;
    out->swap(pending_);
    pending_.clear();
    return AvRead::CUT;
  }
}

// Reads until the daemon closes, under one deadline for all receives, unlike read_until. A close
// with nothing received gives CLOSED; with bytes, OK.
AvRead AvConnection::read_all(std::size_t max, int timeout, std::string *out) {
  out->clear();
  if (fd_ < 0) return AvRead::FAILED;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    if (pending_.size() > max) return AvRead::TOOLONG;
    const AvRead r = receive(ms_left(deadline));
    if (r == AvRead::OK) continue;
    if (r != AvRead::CLOSED || pending_.empty()) return r;
    out->swap(pending_);
    pending_.clear();
    return AvRead::OK;
  }
}

// Tells whether a kept connection may be reused: leftover bytes or any readiness to read make it
// unusable.
bool AvConnection::stale() const {
  if (fd_ < 0 || !pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  // Readable means an end, an error or unasked bytes: none of them leaves it usable.
  return ::poll(&p, 1, 0) != 0;
}

// ---- temporary files ------------------------------------------------------------------------

std::unique_ptr<AvTempFile> AvTempFile::create(std::string_view body, std::size_t path_max,
                                               std::string *why) {
  std::string dir = general_section ? general_section->tempdir_get() : std::string();
  if (dir.empty()) dir = DEFAULT_TEMPDIR;
  return create_in(dir, body, path_max, why);
}

std::unique_ptr<AvTempFile> AvTempFile::create_in(const std::string &dir, std::string_view body,
                                                  std::size_t path_max, std::string *why) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/ssXXXXXX";
  if (path.size() > path_max) {
    *why = "temporary file path longer than " + std::to_string(path_max) + " characters";
    return nullptr;
  }
  // mkstemp creates the file 0600 whatever the umask: no other user reads a body meant for
  // the scanner.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  // Owned from here: every path out removes it.
  std::unique_ptr<AvTempFile> file(new AvTempFile(path));
  std::size_t done = 0;
  bool ok = true;
  // Short writes are continued and EINTR retried; a write of zero bytes counts as failure so the
  // loop cannot spin.
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // errno is saved before close can overwrite it.
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    *why = std::string("cannot write the temporary file: ") + std::strerror(saved);
    // Returning null destroys file, which unlinks the partly written temporary file.
    return nullptr;
  }
  return file;
}

AvTempFile::~AvTempFile() {
  // A file already gone is not an error.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "cannot remove temporary file %s: %s", path_.c_str(),
           std::strerror(errno));
}

std::string AvTempFile::base_name() const {
  // "/tmp/ssAb12Cd" gives "ssAb12Cd".
  const std::size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

// ---- the sections ---------------------------------------------------------------------------

bool av_rule_applies(const AvRule &rule, const CONNECTION_T &conn) {
  // A rule applies only when enabled and both the connection's groups and its profiles match the
  // rule's, as profile_find judges.
  return rule.enabled && profile_find(conn.groups, rule.groups) &&
         profile_find(conn.profiles, rule.profiles);
}

AntivirusSection::AntivirusSection(const SectionSpec &spec, const AvScanner &scanner)
    : Section(spec), scanner_(scanner) {}

void AntivirusSection::rules_set(bool enabled, std::string section_template, bool failopen,
                                 AvDaemon daemon, std::vector<AvRule> rules) {
  enabled_ = enabled;
  template_ = std::move(section_template);
  failopen_ = failopen;
  daemon_ = std::move(daemon);
  rules_ = std::move(rules);
  // active_ summarises the configuration so idle can read one atomic without the lock: true only
  // when the section is enabled and at least one rule is.
  const bool any = std::any_of(rules_.begin(), rules_.end(),
                               [](const AvRule &r) { return r.enabled; });
  active_ = enabled_ && any;
}

bool AntivirusSection::idle(const CONNECTION_T *conn) const {
  // The proxy's own pages are never sent out for scanning: a scanner that is down must not
  // lock the administrator out of the interface where it is configured.
  return !conn || !active_.load(std::memory_order_relaxed) || (conn->bypass & BYPASS_ANTIVIRUS) ||
         isthis_interface_request(const_cast<CONNECTION_T *>(conn));
}

const AvRule *AntivirusSection::find(const CONNECTION_T *conn) const {
  // The first applying rule in configuration order wins. The returned pointer points into rules_,
  // so callers hold the read lock while they use it.
  if (!enabled_ || !conn || (conn->bypass & BYPASS_ANTIVIRUS)) return nullptr;
  for (const AvRule &r : rules_)
    if (av_rule_applies(r, *conn)) return &r;
  return nullptr;
}

// Copies the rule, daemon, fail-open choice and page so the scan runs after the lock is released.
// The page is the rule's template, else the section's, else "virus".
bool AntivirusSection::job_get(const CONNECTION_T *conn, AvJob *job) const {
  if (idle(conn)) return false;
  SectionReadLock guard(*this);
  const AvRule *rule = find(conn);
  if (!rule) return false;
  job->rule = *rule;
  job->daemon = daemon_;
  job->failopen = failopen_;
  job->page = !rule->template_name.empty() ? rule->template_name
              : !template_.empty()         ? template_
                                           : DEFAULT_PAGE;
  return true;
}

namespace {

// A copy from the cache that an earlier scan found clean, served without being written again.
bool cached_clean(const CONNECTION_T &conn) {
  // The copy must be served from the cache, not being stored now (CONN_CACHING clear), and marked
  // CACHE_CLEAN; without the flag_get hook nothing counts as cached clean.
  return conn.cache && !(conn.flags & CONN_CACHING) && http_cache_hooks.flag_get &&
         (http_cache_hooks.flag_get(conn.cache) & CACHE_CLEAN);
}

}  // namespace

// Tells before the body arrives whether it will need a scan. The lock is released before the cache
// check, which needs only the connection.
bool AntivirusSection::check_match(CONNECTION_T *conn) {
  if (idle(conn)) return false;
  {
    SectionReadLock guard(*this);
    if (!find(conn)) return false;
  }
  if (cached_clean(*conn)) {
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s: cached file already checked for viruses",
           scanner_.name);
    return false;
  }
  return true;
}

// Tells whether the body must be gathered whole; unlike check_match it ignores a clean cached
// copy.
bool AntivirusSection::whole_body(CONNECTION_T *conn) {
  if (idle(conn)) return false;
  SectionReadLock guard(*this);
  return find(conn) != nullptr;
}

// True when it answered the request itself with the virus or failure page, record included; false
// lets the body pass.
bool AntivirusSection::check_and_block(CONNECTION_T *conn, Filebuf *body) {
  AvJob job;
  if (!job_get(conn, &job)) return false;
  if (cached_clean(*conn)) return false;
  // A null body is scanned as empty.
  const std::string_view bytes = body ? body->view() : std::string_view();
  const AvResult result = scan(conn, job, bytes);
  switch (result.verdict) {
    case AvVerdict::CLEAN: return false;
    case AvVerdict::FAILED: return refuse_failed(conn, job.failopen, result.why);
    case AvVerdict::INFECTED: break;
  }
  // A detection without a name is shown and logged as "unknown".
  const std::string name = result.name.empty() ? std::string("unknown") : result.name;
  const std::string shown = av_log_text(name);
  if (scanner_.name_first)
    putlog(LOG_ANTIVIRUS, "%s: detected %s virus", scanner_.name, shown.c_str());
  else
    putlog(LOG_ANTIVIRUS, "detected %s virus with %s", shown.c_str(), scanner_.name);
  auto &v = conn->variables;
  v["AVSCANNER"] = scanner_.name;
  // The page escapes what it shows; the name goes there as the daemon gave it.
  v["VIRUSNAME"] = name;
  v.erase("FILTER");
  v.erase("REASON");
  v["FILTER"] = FILTER_VARIABLE;
  v["REASON"] = name;
  // The page goes out with AV_PAGE_STATUS while the access-log record carries AV_DETECTION_STATUS.
  http_send_page(conn, job.page, AV_PAGE_STATUS);
  conn->log_entry.refused(AV_DETECTION_STATUS, scanner_.log_filter, shown);
  return true;
}

// Fail open: a warning is logged and the log entry marked "passed unscanned", but the body passes
// and false is returned. Otherwise the failure page is sent, a refusal record written and true
// returned.
bool AntivirusSection::refuse_failed(CONNECTION_T *conn, bool failopen, const std::string &why) {
  const std::string target = policy_shown_target(*conn);
  const std::string reason = av_line_text(why);
  if (failopen) {
    putlog(LOG_WARNING | LOG_ANTIVIRUS, "%s: %s passed unscanned (fail open): %s", scanner_.name,
           target.c_str(), reason.c_str());
    conn->log_entry.filter = scanner_.log_filter;
    conn->log_entry.reason = "passed unscanned";
    return false;
  }
  putlog(LOG_ERROR | LOG_ANTIVIRUS, "%s: %s refused: %s", scanner_.name, target.c_str(),
         reason.c_str());
  conn->variables["FILTER"] = FILTER_VARIABLE;
  conn->variables["REASON"] = scanner_.failure_reason;
  http_send_page(conn, FAILURE_PAGE, AV_FAILURE_STATUS);
  conn->log_entry.refused(AV_FAILURE_STATUS, scanner_.log_filter, scanner_.failure_reason);
  return true;
}

// For a body that could not be scanned: 0 when no rule applies or fail-open lets it pass, 1 when
// it was refused. A null reason is logged as empty text.
int AntivirusSection::unscanned(CONNECTION_T *conn, const char *why) {
  AvJob job;
  if (!job_get(conn, &job)) return 0;
  return refuse_failed(conn, job.failopen, why ? why : "") ? 1 : 0;
}
