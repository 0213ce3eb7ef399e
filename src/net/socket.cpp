/*
 * Wraps one socket descriptor with a growable input queue, a string output buffer read from
 * `outpos_`, an optional client TLS session, optional shared rate limits and a list of event
 * callbacks. Reads fill `inbuf_` (or the caller's buffer) through `fill_once`, which throttles,
 * receives and polls until a deadline. Line readers scan the queue. Writes first flush queued
 * output, send directly, then queue the rest. The splice paths move bytes between the descriptor
 * and a pipe without user-space copies, so they require empty buffers and no TLS, limits or
 * observers that need the data. `Encrypt` must succeed before TLS I/O, and the destructor sends
 * close_notify before closing, then reports byte totals to `socket_bytes_hook`.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/settings.h"
#include "logs/perflog.h"
#include "net/splice.h"
#include "net/ssl.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Called by each Socket destructor with that socket's lifetime totals of bytes read and written;
// while it is null, nothing is reported.
void (*socket_bytes_hook)(uint64_t bytes_in, uint64_t bytes_out) = nullptr;

namespace {

constexpr const char *MODULE = "src/socket";
constexpr std::size_t DEFAULT_BLOCK = 8192;
// Rates below this many bytes per second cannot be split into 100 ms slices.
constexpr uint64_t RATE_SLICES = 10;
// Example: a rate of 50000 bytes per second gives a slice of 5000 bytes per 100 ms window. A rate
// of 7 gives one slice of 7 bytes per 1000 ms window, because a tenth would round to zero.
constexpr milliseconds WINDOW{100}, SLOW_WINDOW{1000};

std::size_t block_size() {
  return BLOCKSIZE > 0 ? static_cast<std::size_t>(BLOCKSIZE) : DEFAULT_BLOCK;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Error number behind a poll that reported error or hang-up without readiness.
int pending_error(int fd) {
  // Falls back to EPIPE when SO_ERROR holds nothing, so a hang-up with no stored error still
  // yields a nonzero code that callers can put into errno.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err ? err : EPIPE;
}

// Longest wait of one splice to a blocking descriptor: a blocking send returns what it took
// only when its timeout ends, so the I/O timeout is counted over slices of this size, from
// the last byte taken.
constexpr milliseconds SPLICE_SEND_SLICE{50};

// SO_RCVTIMEO or SO_SNDTIMEO: how long a blocking call on the descriptor may wait.
bool set_timeout(int fd, int option, milliseconds t) {
  // Example: 1500 ms becomes 1500000 microseconds, which is split into tv_sec 1 and tv_usec
  // 500000.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A splice cannot say MSG_NOSIGNAL: a thread that splices keeps SIGPIPE blocked and takes
// back the one a broken connection raised, so that the failure is a return value only.
void sigpipe_block() {
  // The mask is changed once per thread. The flag stays false if pthread_sigmask fails, so the
  // next splice tries again.
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void sigpipe_take() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec now{0, 0};
  // A zero timeout makes sigtimedwait take a pending SIGPIPE without sleeping. It returns -1 once
  // none is pending, which ends the loop.
  while (::sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
}

void release_if_large(std::string &buf) {
  // Buffers that grew past SOCK_BUFFER_KEEP give their memory back. Smaller ones keep their
  // capacity for the next use.
  if (buf.capacity() > SOCK_BUFFER_KEEP) std::string().swap(buf);
  else buf.clear();
}

void release_if_large(ByteQueue &buf) {
  if (buf.capacity() > SOCK_BUFFER_KEEP) buf.release();
  else buf.clear();
}

}  // namespace

// ---- ByteQueue ---------------------------------------------------------------------------

char *ByteQueue::prepare(std::size_t n) {
  // Held bytes lie in [begin_, end_) of buf_. The returned space after end_ becomes part of the
  // queue only through commit. This fast path applies when the tail already has n bytes free.
  if (cap_ - end_ >= n) return buf_.get() + end_;
  const std::size_t held = size();
  // Keeps held + n, and the doubling below, from overflowing size_t.
  if (n > SIZE_MAX / 2 - held) throw std::bad_alloc();
  // Example: cap_ 16, begin_ 10, end_ 14 (held 4), n 8. The tail has 2 free bytes, but 4 + 8 fits
  // in 16, so the bytes move to the front and the result points at offset 4.
  if (held + n <= cap_) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);  // room enough once moved to the front
  } else {
    // Growth at least doubles, so repeated small prepares stay linear overall. Example: cap_ 16,
    // held 12, n 8 gives max(20, 32) = 32.
    const std::size_t cap = std::max(held + n, cap_ * 2);
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (held) std::memcpy(fresh.get(), buf_.get() + begin_, held);
    buf_ = std::move(fresh);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = held;
  return buf_.get() + end_;
}

void ByteQueue::consume(std::size_t n) {
  // Consuming more than is held empties the queue rather than running past end_. Resetting both
  // offsets when empty lets the next prepare use the whole capacity without a move.
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteQueue::prepend(const char *p, std::size_t n) {
  if (n == 0) return;
  // Room before begin_, left by earlier consume calls, takes the bytes in place.
  if (begin_ >= n) {
    begin_ -= n;
    std::memcpy(buf_.get() + begin_, p, n);
    return;
  }
  const std::size_t held = size();
  if (n > SIZE_MAX / 2 - held) throw std::bad_alloc();
  // Unlike prepare, this path does not double. The new buffer holds the prepended bytes first and
  // the old contents after them.
  const std::size_t cap = std::max(held + n, cap_);
  auto fresh = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(fresh.get(), p, n);
  if (held) std::memcpy(fresh.get() + n, buf_.get() + begin_, held);
  buf_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = held + n;
}

void ByteQueue::release() {
  // Frees the storage itself, unlike clear, which keeps the capacity.
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// ---- LimitGroup --------------------------------------------------------------------------

LimitGroup::LimitGroup(uint64_t rate)
    : rate_(rate),
      slice_(rate >= RATE_SLICES ? rate / RATE_SLICES : rate),
      window_(rate >= RATE_SLICES ? Clock::duration(WINDOW) : Clock::duration(SLOW_WINDOW)) {}

uint64_t LimitGroup::count() {
  std::lock_guard g(lock_);
  return count_;
}

uint64_t LimitGroup::Incr(uint64_t n) {
  std::lock_guard g(lock_);
  // Saturates at UINT64_MAX instead of wrapping to a small count.
  count_ = n > UINT64_MAX - count_ ? UINT64_MAX : count_ + n;
  return count_;
}

void LimitGroup::sleep_until(Clock::time_point t) { std::this_thread::sleep_until(t); }

// Returns how many bytes the caller may move now; 0 means no limit (slice_ is 0 only for a rate of
// 0). The first use, or any use after the window has passed, starts a fresh window. Example: slice
// 5000 and count 3000 inside the window gives 2000. Count 5200 sleeps until the window ends, then
// returns 5000.
uint64_t LimitGroup::Throttle() {
  if (slice_ == 0) return 0;
  std::lock_guard g(lock_);
  Clock::time_point t = now();
  if (count_ == 0) {
    window_start_ = t;
    return slice_;
  }
  if (t - window_start_ >= window_) {
    count_ = 0;
    window_start_ = t;
    return slice_;
  }
  if (count_ < slice_) return slice_ - count_;
  // lock_ is held through the sleep, so every other thread using this group waits for the same
  // window end.
  sleep_until(window_start_ + window_);
  count_ = 0;
  window_start_ = now();
  return slice_;
}

// ---- Socket: life ------------------------------------------------------------------------

void Socket::SslFree::operator()(ssl_st *s) const { SSL_free(s); }

// start_ is the reference point for Get_delay.
Socket::Socket() : start_(Clock::now()), timeout_(CLIENT_POOL_TIMEOUT) {}

// The descriptor becomes owned by the socket, and the destructor closes it. blocking_ mirrors
// O_NONBLOCK only when fcntl succeeds. fd_nonblocking_ stays false on failure.
Socket::Socket(int fd) : Socket() {
  fd_ = fd;
  if (fd_ >= 0) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) blocking_ = !(flags & O_NONBLOCK);
    fd_nonblocking_ = flags >= 0 && (flags & O_NONBLOCK);
  }
}

Socket::~Socket() {
  error = true;
  if (tls_session_) {
    // Sending close_notify needs the descriptor still open, and the byte totals are final only
    // after it.
    tls_shutdown();  // the close_notify must leave before the descriptor closes
    tls_session_.reset();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (socket_bytes_hook) socket_bytes_hook(bytes_read_, bytes_written_);
}

void Socket::tls_shutdown() {
  // A session that failed fatally must not be shut down. Without a descriptor there is nothing to
  // send on.
  if (tls_broken_ || fd_ < 0) return;
  SSL *ssl = tls_session_.get();
  const Clock::time_point deadline = Clock::now() + TLS_SHUTDOWN_TIMEOUT;
  for (int i = 0; i < TLS_SHUTDOWN_TRIES; i++) {
    ERR_clear_error();
    // Each try that wants more I/O waits on the same overall deadline, so the total time is
    // bounded by TLS_SHUTDOWN_TIMEOUT, whatever TLS_SHUTDOWN_TRIES allows.
    int r = SSL_shutdown(ssl);
    // 0: our close_notify is out. Waiting for the peer's would only hold this thread: a
    // client that is done with the connection gains nothing from it.
    if (r >= 0) break;
    int e = SSL_get_error(ssl, r);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events || wait_until(events, deadline) <= 0) break;
  }
  // Entries left on this thread's OpenSSL error queue would otherwise show up in a later
  // ssl_error_text.
  ERR_clear_error();
}

// ---- Socket: descriptor I/O --------------------------------------------------------------

int Socket::wait_until(short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds up to whole milliseconds, so poll does not wake a fraction early and spin. Example:
    // 2.3 ms left gives 3. The value is clamped to the int range poll accepts.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    int ms = left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    // Returns revents (> 0), 0 once the deadline has passed, or -1 on a poll failure other than
    // EINTR.
    if (r > 0) return p.revents;
    if (r == 0) {
      // A zero return from poll before the deadline, from rounding or clock differences, polls
      // again.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

Socket::IoResult Socket::raw_recv(char *buf, std::size_t n) {
  // IoResult carries the byte count, or 0 for end of stream, SOCK_WOULDBLOCK or SOCK_ERROR, plus
  // the poll event to wait for and an errno value. A TLS read may need POLLOUT while the session
  // writes.
  if (SSL *ssl = tls_session_.get()) {
    ERR_clear_error();
    std::size_t got = 0;
    int r = SSL_read_ex(ssl, buf, n, &got);
    // Taken before SSL_get_error, which may change errno.
    int saved = errno;
    if (r == 1) return {static_cast<ssize_t>(got), 0, 0};
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ: return {SOCK_WOULDBLOCK, POLLIN, EAGAIN};
      case SSL_ERROR_WANT_WRITE: return {SOCK_WOULDBLOCK, POLLOUT, EAGAIN};
      case SSL_ERROR_ZERO_RETURN: return {0, 0, 0};
      case SSL_ERROR_SYSCALL:
        tls_broken_ = true;
        // SSL_ERROR_SYSCALL with errno 0 means the peer closed without close_notify. It is
        // reported as ECONNRESET. tls_broken_ keeps tls_shutdown from touching the session.
        return {SOCK_ERROR, 0, saved ? saved : ECONNRESET};
      default: {
        tls_broken_ = true;
        std::string why = ssl_error_text();
        putlog(LOG_ERROR | LOG_NETWORK, "TLS read failed: %s", why.c_str());
        return {SOCK_ERROR, 0, EPROTO};
      }
    }
  }
  for (;;) {
    // Only FillWithin sets recv_waits_, letting this one receive block up to SO_RCVTIMEO. Every
    // other receive ignores the descriptor's blocking mode.
    ssize_t r = ::recv(fd_, buf, n, recv_waits_ ? 0 : MSG_DONTWAIT);
    if (r >= 0) return {r, 0, 0};
    int err = errno;
    if (err == EINTR) continue;
    if (would_block(err)) return {SOCK_WOULDBLOCK, POLLIN, err};
    return {SOCK_ERROR, 0, err};
  }
}

Socket::IoResult Socket::raw_send(const char *buf, std::size_t n) {
  if (SSL *ssl = tls_session_.get()) {
    ERR_clear_error();
    std::size_t put = 0;
    int r = SSL_write_ex(ssl, buf, n, &put);
    int saved = errno;
    if (r == 1) {
      tls_retry_len_ = 0;
      return {static_cast<ssize_t>(put), 0, 0};
    }
    switch (SSL_get_error(ssl, r)) {
      // OpenSSL requires a write that wanted more I/O to be repeated with the same data, so its
      // length is kept for push_pending.
      case SSL_ERROR_WANT_READ: tls_retry_len_ = n; return {SOCK_WOULDBLOCK, POLLIN, EAGAIN};
      case SSL_ERROR_WANT_WRITE: tls_retry_len_ = n; return {SOCK_WOULDBLOCK, POLLOUT, EAGAIN};
      case SSL_ERROR_SYSCALL:
        tls_broken_ = true;
        return {SOCK_ERROR, 0, saved ? saved : EPIPE};
      default: {
        tls_broken_ = true;
        std::string why = ssl_error_text();
        putlog(LOG_ERROR | LOG_NETWORK, "TLS write failed: %s", why.c_str());
        return {SOCK_ERROR, 0, EPROTO};
      }
    }
  }
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of SIGPIPE.
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return {r, 0, 0};
    int err = errno;
    if (err == EINTR) continue;
    if (would_block(err)) return {SOCK_WOULDBLOCK, POLLOUT, err};
    return {SOCK_ERROR, 0, err};
  }
}

// Reads one block into dst, or into the input buffer when dst is null; waits (until deadline)
// only when asked to.
ssize_t Socket::fill_once(Clock::time_point deadline, bool wait, char *dst, std::size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return SOCK_ERROR;
  }
  // The cap applies only to reads into inbuf_. Reads straight into a caller's buffer are not
  // limited by it.
  if (!dst && inbuf_.size() >= SOCK_INBUF_MAX) {
    errno = ENOBUFS;
    return SOCK_ERROR;
  }
  // Input that waits to be parsed is read in small steps, so that an idle connection holds
  // little; a large buffer kept from earlier input is used whole.
  std::size_t chunk =
      dst ? n : std::min(block_size(), std::max(SOCK_INBUF_STEP, inbuf_.capacity() - inbuf_.size()));
  // A throttle allowance of 0 means unlimited. Otherwise the read shrinks to the allowance.
  uint64_t allowance = Throttle(0);
  if (allowance && allowance < chunk) chunk = static_cast<std::size_t>(allowance);
  for (;;) {
    char *into = dst;
    if (!into) {
      try {
        into = inbuf_.prepare(chunk);
      } catch (const std::bad_alloc &) {
        // An input buffer that cannot grow is fatal rather than a read error.
        fatal_assertion(MODULE, __LINE__, __func__, inbuf_.size() + chunk);
      }
    }
    IoResult r = raw_recv(into, chunk);
    if (r.n > 0) {
      if (!dst) inbuf_.commit(static_cast<std::size_t>(r.n));
      // The totals, the performance log and the read group all count only bytes actually received.
      bytes_read_ += static_cast<uint64_t>(r.n);
      performance_log.set_bytes_in(static_cast<uint64_t>(r.n));
      if (read_group_) read_group_->Incr(static_cast<uint64_t>(r.n));
      return r.n;
    }
    // 0 is end of stream, passed on unchanged.
    if (r.n == 0) return 0;
    if (r.n == SOCK_ERROR) {
      error = true;
      errno = r.err;
      return SOCK_ERROR;
    }
    // Would block: with the deadline already reached a poll could only confirm it.
    if (!wait || Clock::now() >= deadline) {
      errno = wait ? ETIMEDOUT : r.err;
      return wait ? SOCK_ERROR : SOCK_WOULDBLOCK;
    }
    int ev = wait_until(r.wait, deadline);
    if (ev == 0) {
      errno = ETIMEDOUT;
      return SOCK_ERROR;
    }
    // An error or hang-up without the requested readiness fails. Readiness together with POLLHUP
    // loops again, so data that arrived before the hang-up is still read.
    if (ev < 0 || (ev & POLLNVAL) || (!(ev & r.wait) && (ev & (POLLERR | POLLHUP)))) {
      int err = ev < 0 ? errno : (ev & POLLNVAL) ? EBADF : pending_error(fd_);
      error = true;
      errno = err;
      return SOCK_ERROR;
    }
  }
}

ssize_t Socket::FillWithin(milliseconds grace) {
  // TLS, an active read limit or a closed socket take the portable path. poll waits up to grace
  // when nothing is buffered. Then Read with timeout 0 has a deadline of now, so it takes what is
  // there or fails with ETIMEDOUT.
  if (fd_ < 0 || tls_session_ || (read_group_ && read_group_->rate() > 0)) {
    if (fd_ >= 0 && inbuf_.empty()) net_poll(fd_, POLLIN, static_cast<int>(grace.count()));
    return Read(nullptr, SOCK_FILL, 0);
  }
  if (recv_grace_ != grace) {
    // Once per socket: the descriptor blocks, bounded by the receive timeout. Every other
    // call on it passes MSG_DONTWAIT, so only this receive (and a splice) waits.
    if (!set_timeout(fd_, SO_RCVTIMEO, grace) || net_blocking(fd_, true) != 0) {
      net_poll(fd_, POLLIN, static_cast<int>(grace.count()));
      return Read(nullptr, SOCK_FILL, 0);
    }
    fd_nonblocking_ = false;
    recv_grace_ = grace;
  }
  recv_waits_ = true;
  // The wait happens inside recv through SO_RCVTIMEO. A receive that times out comes back as
  // SOCK_WOULDBLOCK and is reported as ETIMEDOUT.
  ssize_t r = fill_once(Clock::now(), false);
  recv_waits_ = false;
  if (r == SOCK_WOULDBLOCK) {
    errno = ETIMEDOUT;
    return SOCK_ERROR;
  }
  return r;
}

// Sends the whole output buffer, paced by the write group; each wait for the peer to take
// more is bounded by the I/O timeout.
ssize_t Socket::push_pending() {
  std::size_t total = 0;
  while (OutputPending() > 0) {
    const std::size_t avail = OutputPending();
    std::size_t chunk = avail;
    uint64_t allowance = Throttle(1);
    if (allowance && allowance < chunk) chunk = static_cast<std::size_t>(allowance);
    // A TLS write being repeated must be at least as long as before, even past the throttle.
    // Example: retry 4000, allowance 1000, 6000 pending gives a chunk of 4000.
    if (tls_retry_len_ > chunk) chunk = std::min(avail, tls_retry_len_);
    // Nagle is disabled only when this chunk empties the buffer, so throttled partial slices may
    // still be coalesced by the kernel.
    nodelay(chunk == avail);
    IoResult s = raw_send(outbuf_.data() + outpos_, chunk);
    if (s.n > 0) {
      const auto sent = static_cast<std::size_t>(s.n);
      count_written(sent);
      consume_output(sent);
      total += sent;
      continue;
    }
    if (s.n == SOCK_WOULDBLOCK) {
      putlog(LOG_DEBUG | LOG_NETWORK, "[socket write.1:%d] %s", s.err, std::strerror(s.err));
      // Each stall gets a fresh io_timeout_, so a slow but moving peer can keep this loop going
      // for longer than one timeout.
      int ev = wait_until(s.wait, Clock::now() + io_timeout_);
      if (ev > 0 && (ev & s.wait) && !(ev & POLLNVAL)) continue;
      // Maps poll outcomes to an errno value: a timeout gives ETIMEDOUT, poll failure gives poll's
      // errno, POLLNVAL gives EBADF, and an error or hang-up gives the socket's stored error.
      s.err = ev == 0 ? ETIMEDOUT : ev < 0 ? errno : (ev & POLLNVAL) ? EBADF : pending_error(fd_);
    }
    putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1:%d] %s", s.err, std::strerror(s.err));
    error = true;
    errno = s.err;
    return SOCK_ERROR;
  }
  return static_cast<ssize_t>(total);
}

void Socket::queue_output(const char *buf, std::size_t n) {
  if (n == 0) return;
  // Drops the sent prefix once it is at least half the buffer, so erasing stays amortised.
  // Example: size 10000 with outpos_ 6000 erases 6000 bytes before appending.
  if (outpos_ > 0 && outpos_ >= outbuf_.size() / 2) {
    outbuf_.erase(0, outpos_);
    outpos_ = 0;
  }
  try {
    outbuf_.append(buf, n);
  } catch (const std::exception &) {
    fatal_assertion(MODULE, __LINE__, __func__, outbuf_.size() + n);
  }
}

void Socket::consume_output(std::size_t n) {
  outpos_ += n;
  // Fully sent output resets the buffer, and a large one is freed.
  if (outpos_ >= outbuf_.size()) {
    release_if_large(outbuf_);
    outpos_ = 0;
  }
}

void Socket::nodelay(bool on) {
  // setsockopt is called only when the wanted state differs from the remembered one.
  if (nodelay_ == static_cast<int>(on)) return;
  set_nodelay(fd_, on);
  nodelay_ = on;  // also after a failure: one log line per change is enough
}

// ---- Socket: reading ---------------------------------------------------------------------

ssize_t Socket::Read(char *buf, ssize_t n, int timeout) {
  // SOCK_FILL reads one block into the input queue with no callbacks. A positive n copies up to n
  // bytes into buf. timeout is in seconds, and -1 means io_timeout_ and waiting only when
  // blocking_.
  if (n == 0) return 0;
  if (n < SOCK_FILL || (n != SOCK_FILL && !buf)) {
    errno = EINVAL;
    return SOCK_ERROR;
  }
  const bool fill = n == SOCK_FILL;
  const std::size_t want = fill ? 0 : static_cast<std::size_t>(n);
  const Clock::time_point deadline =
      Clock::now() + (timeout != -1 ? Clock::duration(std::chrono::seconds(std::max(timeout, 0)))
                                    : Clock::duration(io_timeout_));
  const bool wait = timeout != -1 || blocking_;

  std::size_t delivered = 0;
  // Buffered input is served first. scanned_ is reset because the queue's front moved.
  if (!fill && !inbuf_.empty()) {
    delivered = std::min(want, inbuf_.size());
    std::memcpy(buf, inbuf_.data(), delivered);
    inbuf_.consume(delivered);
    scanned_ = 0;
  }
  ssize_t r = 0;
  bool ended = false;  // the descriptor reported the end of data or a failure
  int saved = 0;
  if (fill || delivered < want) {
    // With bytes in hand, take only what is there already rather than wait for more.
    // Straight into the caller's buffer: a body passes through without a second copy.
    r = fill ? fill_once(deadline, wait)
             : fill_once(deadline, wait && delivered == 0, buf + delivered, want - delivered);
    saved = errno;
    if (fill) return r;
    if (r > 0) delivered += static_cast<std::size_t>(r);
    // Only end of stream or a failure other than a timeout counts as an ending. A plain timeout
    // fires no error event.
    ended = r == 0 || (r == SOCK_ERROR && saved != ETIMEDOUT);
  }
  if (delivered > 0) {
    // Read observers see every delivered byte, and any one of them may cancel the read with -1.
    if (CallBackEvent(SOCK_EVENT_READ, static_cast<ssize_t>(delivered), buf) < 0) {
      errno = ECANCELED;
      return SOCK_ERROR;
    }
    // The error event still fires after data was returned, so observers learn that the stream
    // ended.
    if (ended) CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
    return static_cast<ssize_t>(delivered);
  }
  if (ended) CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
  errno = saved;
  return r;
}

ssize_t Socket::wait_line(int timeout, std::size_t maxline, std::size_t *len) {
  const bool wait = timeout != -1 || blocking_;
  // Taken when the first read is needed: a line already buffered needs no clock.
  std::optional<Clock::time_point> deadline;
  for (;;) {
    // scanned_ marks how far the queue was searched without finding a newline, so each refill
    // searches only the new bytes.
    if (scanned_ < inbuf_.size()) {
      const void *nl = std::memchr(inbuf_.data() + scanned_, '\n', inbuf_.size() - scanned_);
      if (nl) {
        *len = static_cast<std::size_t>(static_cast<const char *>(nl) - inbuf_.data()) + 1;
        // Example: maxline 512 with a newline at offset 600 gives len 601 and SOCK_TOOLONG. The
        // line stays buffered.
        return *len > maxline ? SOCK_TOOLONG : 1;
      }
    }
    scanned_ = inbuf_.size();
    // Without a newline, a queue that already holds maxline bytes cannot yield a line within the
    // limit.
    if (inbuf_.size() >= maxline) return SOCK_TOOLONG;
    if (!deadline)
      deadline = Clock::now() + Clock::duration(std::chrono::seconds(std::max(timeout, 0)));
    // With timeout -1 each read gets a fresh io_timeout_. Otherwise all reads share one deadline.
    ssize_t r = fill_once(timeout != -1 ? *deadline : Clock::now() + io_timeout_, wait);
    // End of stream, a timeout or an error is passed on, even if a partial line is buffered.
    if (r < 1) return r;
  }
}

ssize_t Socket::GetLine(char *dst, ssize_t dstlen, int timeout, std::size_t maxline) {
  // SOCK_DISCARD drops the line without copying it. Any other non-positive size is rejected.
  if (dstlen == 0 || dstlen < SOCK_DISCARD || (dstlen != SOCK_DISCARD && !dst)) {
    errno = EINVAL;
    return SOCK_ERROR;
  }
  std::size_t len = 0;
  ssize_t r = wait_line(timeout, maxline, &len);
  if (r < 1) return r;
  ssize_t result = static_cast<ssize_t>(len);
  if (dstlen != SOCK_DISCARD) {
    const auto room = static_cast<std::size_t>(dstlen);
    std::size_t copy = std::min(len, room);
    std::memcpy(dst, inbuf_.data(), copy);
    // Example: a 6-byte line into 10 bytes copies 6, sets dst[6] to '\0' and returns 6. A 15-byte
    // line copies 10, writes '\0' at dst[9] and returns 10. The whole line is consumed either way.
    dst[copy < room ? copy : room - 1] = '\0';
    result = static_cast<ssize_t>(copy);
  }
  inbuf_.consume(len);
  scanned_ = 0;
  return result;
}

ssize_t Socket::GetLine(std::string *line, int timeout, std::size_t maxline) {
  std::size_t len = 0;
  ssize_t r = wait_line(timeout, maxline, &len);
  if (r < 1) return r;
  // The string keeps the trailing newline, and the returned length includes it.
  line->assign(inbuf_.data(), len);
  inbuf_.consume(len);
  scanned_ = 0;
  return static_cast<ssize_t>(len);
}

void Socket::Consume(std::size_t n) {
  // Consuming more than is buffered is fatal, rather than clamped as ByteQueue::consume would do.
  QM_ASSERT(n <= inbuf_.size(), MODULE);
  inbuf_.consume(n);
  scanned_ = 0;
}

void Socket::PushFront(const char *data, std::size_t n) {
  if (n == 0) return;
  try {
    // The bytes go back before any buffered input, so they are read first.
    inbuf_.prepend(data, n);
  } catch (const std::exception &) {
    fatal_assertion(MODULE, __LINE__, __func__, inbuf_.size() + n);
  }
  scanned_ = 0;
}

std::size_t Socket::InputPending() const {
  std::size_t n = inbuf_.size();
  // Adds bytes already decrypted inside the TLS session, which a poll on the descriptor cannot
  // see.
  if (tls_session_) n += static_cast<std::size_t>(std::max(SSL_pending(tls_session_.get()), 0));
  return n;
}

void Socket::Clear(int which) {
  if (which == 0) {
    release_if_large(inbuf_);
    scanned_ = 0;
  } else {
    // Discarding output while a TLS write awaits repetition leaves the session unusable, so it and
    // the socket are marked failed.
    if (tls_retry_len_ > 0) {
      // The TLS session waits for a write to be repeated that will never come.
      tls_broken_ = true;
      error = true;
      tls_retry_len_ = 0;
    }
    release_if_large(outbuf_);
    outpos_ = 0;
  }
}

// ---- Socket: writing ---------------------------------------------------------------------

ssize_t Socket::Write(const char *buf, ssize_t n) {
  // SOCK_PENDING or 0 only flushes queued output. A positive n sends buf after any queued output.
  // Bytes the kernel does not take are queued, so a success may return fewer than n.
  if (n < SOCK_PENDING || (n > 0 && !buf)) {
    errno = EINVAL;
    return SOCK_ERROR;
  }
  if (fd_ < 0) {
    errno = EBADF;
    return SOCK_ERROR;
  }
  std::size_t sent = 0;
  // Small writes behind queued output are joined into one send, unless a write limit applies or a
  // TLS write is waiting to be repeated.
  if (n > 0 && OutputPending() > 0 && OutputPending() + static_cast<std::size_t>(n) <= SOCK_COALESCE_MAX &&
      !write_group_ && tls_retry_len_ == 0)
    return write_joined(buf, static_cast<std::size_t>(n));
  if (OutputPending() > 0) {
    // Flushing blocks as long as the peer keeps taking data, with each stall bounded by
    // io_timeout_.
    ssize_t r = push_pending();
    if (r < 0) {
      int saved = errno;
      CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
      errno = saved;
      return SOCK_ERROR;
    }
    sent += static_cast<std::size_t>(r);
  }
  if (n <= 0) return static_cast<ssize_t>(sent);

  const auto len = static_cast<std::size_t>(n);
  std::size_t done = 0;
  if (OutputPending() == 0) {
    std::size_t chunk = len;
    uint64_t allowance = Throttle(1);
    if (allowance && allowance < chunk) chunk = static_cast<std::size_t>(allowance);
    nodelay(chunk == len);
    IoResult s = raw_send(buf, chunk);
    if (s.n > 0) {
      done = static_cast<std::size_t>(s.n);
      count_written(done);
    } else if (s.n == SOCK_WOULDBLOCK) {
      putlog(LOG_DEBUG | LOG_NETWORK, "[socket write.2:%d] %s", s.err, std::strerror(s.err));
    } else {
      putlog(LOG_ERROR | LOG_NETWORK, "[socket write.2:%d] %s", s.err, std::strerror(s.err));
      error = true;
      CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
      errno = s.err;
      return SOCK_ERROR;
    }
  }
  // Whatever was not sent, including all of it on a would-block, is queued behind.
  queue_output(buf + done, len - done);
  // Example: 300 queued bytes flushed, then 1000 new bytes of which 400 were sent, returns 700.
  // Observers see all 1000.
  return write_done(buf, len, sent + done);
}

void Socket::count_written(std::size_t n) {
  bytes_written_ += n;
  performance_log.set_bytes_out(n);
  if (write_group_) write_group_->Incr(n);
}

// The observers see every byte a write took, whether sent now or queued.
ssize_t Socket::write_done(const char *buf, std::size_t n, std::size_t sent) {
  if (CallBackEvent(SOCK_EVENT_WRITE, static_cast<ssize_t>(n), buf) < 0) {
    errno = ECANCELED;
    return SOCK_ERROR;
  }
  return static_cast<ssize_t>(sent);
}

// Pending output and a small write leave in one send; what the kernel does not take stays
// queued, as Write does with its own data.
ssize_t Socket::write_joined(const char *buf, std::size_t n) {
  queue_output(buf, n);
  nodelay(true);
  // One send carries the old queue and the new bytes together.
  IoResult s = raw_send(outbuf_.data() + outpos_, OutputPending());
  std::size_t sent = 0;
  if (s.n > 0) {
    sent = static_cast<std::size_t>(s.n);
    count_written(sent);
    consume_output(sent);
  } else if (s.n == SOCK_ERROR) {
    // On failure the new bytes are taken off the queue again, leaving only the earlier pending
    // output. A would-block keeps everything queued and returns 0.
    outbuf_.resize(outbuf_.size() - n);  // a failed write queues nothing of its own
    putlog(LOG_ERROR | LOG_NETWORK, "[socket write.2:%d] %s", s.err, std::strerror(s.err));
    error = true;
    CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
    errno = s.err;
    return SOCK_ERROR;
  }
  return write_done(buf, n, sent);
}

void Socket::Queue(const char *buf, std::size_t n) {
  queue_output(buf, n);
  // Queued bytes reach write observers at once, though nothing is sent here.
  if (n > 0) CallBackEvent(SOCK_EVENT_WRITE, static_cast<ssize_t>(n), buf);
}

ssize_t Socket::PutSock(const char *fmt, ...) {
  char area[PUTSOCK_MAX];
  va_list ap;
  va_start(ap, fmt);
  int r = std::vsnprintf(area, sizeof area, fmt, ap);
  va_end(ap);
  if (r < 0) {
    errno = EINVAL;
    return SOCK_ERROR;
  }
  // vsnprintf returns the full length it wanted, so longer output is cut to PUTSOCK_MAX - 1 bytes.
  // Example: with PUTSOCK_MAX 4096, 5000 formatted characters send 4095.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r), PUTSOCK_MAX - 1);
  return Write(area, static_cast<ssize_t>(n));
}

ssize_t Socket::WriteFilebuf(const Filebuf &fb) {
  nodelay(true);
  ssize_t r = Write(fb.data(), static_cast<ssize_t>(fb.length()));
  // The result is Write's alone, and whether Flush succeeded is not reported.
  Flush();
  return r;
}

bool Socket::Flush() {
  // Returns true only when nothing remains queued. A socket already in error skips sending and
  // just discards.
  bool ok = OutputPending() == 0;
  if (!error) {
    Blocking(true);
    nodelay(true);
    ok = Write(nullptr, SOCK_PENDING) >= 0 && OutputPending() == 0;
  }
  // Output still queued after the flush, or after an error, is discarded.
  Clear(1);
  return ok;
}

// ---- Socket: settings --------------------------------------------------------------------

void Socket::Blocking(bool on) {
  // Only the flag read by Read and wait_line changes. The descriptor's O_NONBLOCK mode is left as
  // it is.
  if (blocking_ == on) return;
  blocking_ = on;
}

void Socket::Set_start() { start_ = Clock::now(); }

long Socket::Get_delay() const {
  // Milliseconds since construction or the last Set_start.
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count());
}

void Socket::SetRate(std::shared_ptr<LimitGroup> read, std::shared_ptr<LimitGroup> write) {
  // Groups are shared pointers, so several sockets can draw on one budget.
  read_group_ = std::move(read);
  write_group_ = std::move(write);
}

uint64_t Socket::Throttle(int direction) {
  // Direction 0 is the read limit, and any other value is the write limit.
  LimitGroup *group = direction == 0 ? read_group_.get() : write_group_.get();
  return group ? group->Throttle() : 0;
}

// ---- Socket: callbacks -------------------------------------------------------------------

int Socket::CallBackAdd(SocketCallBackFn fn, void *arg, int mask) {
  // Ids increase per socket and are never reused. mask selects the events a callback receives.
  callbacks_.push_back(SocketCallBack{fn, callback_next_id_, mask, arg});
  return callback_next_id_++;
}

std::size_t Socket::callback_index(int id) const {
  for (std::size_t i = 0; i < callbacks_.size(); i++)
    if (callbacks_[i].id == id) return i;
  // An unknown id is fatal instead of returning an index.
  QM_FATAL(MODULE);  // an id this socket never handed out
}

void Socket::CallBackMaskSet(int id, int mask) { callbacks_[callback_index(id)].mask = mask; }

int Socket::CallBackMaskGet(int id) const { return callbacks_[callback_index(id)].mask; }

void Socket::CallBackRemove(int id) {
  callbacks_.erase(callbacks_.begin() + static_cast<std::ptrdiff_t>(callback_index(id)));
}

int Socket::CallBackEvent(int event, ssize_t len, const char *buf) {
  // By index: a callback may add or remove callbacks while it runs.
  for (std::size_t i = 0; i < callbacks_.size(); i++) {
    // Copying the entry keeps it valid even if the callback removes itself. A -1 stops the loop,
    // so later callbacks do not see the event.
    const SocketCallBack cb = callbacks_[i];
    if ((cb.mask & event) && cb.Call(len, buf) == -1) return -1;
  }
  return 0;
}

// ---- Socket: splicing --------------------------------------------------------------------

bool Socket::CanSpliceInAfterInput() const {
  // Splicing in bypasses inbuf_, TLS and the read limit. Read observers may stay only if they also
  // accept SOCK_EVENT_PASSED, which reports counts without data.
  if (fd_ < 0 || tls_session_ || read_group_) return false;
  for (const SocketCallBack &cb : callbacks_)
    if ((cb.mask & SOCK_EVENT_READ) && !(cb.mask & SOCK_EVENT_PASSED)) return false;
  return true;
}

bool Socket::CanSpliceOutAfterOutput() const {
  // Spliced output carries no buffer a write observer could see, so any write callback rules it
  // out.
  if (fd_ < 0 || tls_session_ || write_group_) return false;
  for (const SocketCallBack &cb : callbacks_)
    if (cb.mask & SOCK_EVENT_WRITE) return false;
  return true;
}

bool Socket::bound_receive() {
  // SPLICE_F_NONBLOCK affects only the pipe side, so a blocking descriptor needs SO_RCVTIMEO to
  // keep the splice from waiting indefinitely.
  if (fd_nonblocking_ || recv_grace_ > milliseconds{0}) return true;
  if (!set_timeout(fd_, SO_RCVTIMEO, SOCK_RECV_GRACE)) return false;
  recv_grace_ = SOCK_RECV_GRACE;  // the state FillWithin would have left
  return true;
}

bool Socket::bound_send() {
  // The send timeout becomes min(io_timeout_, 50 ms), so a stalled blocking splice returns often
  // enough for the deadline to be checked.
  const milliseconds slice = std::min(io_timeout_, SPLICE_SEND_SLICE);
  if (fd_nonblocking_ || send_timeout_ == slice) return true;
  if (!set_timeout(fd_, SO_SNDTIMEO, slice)) return false;
  send_timeout_ = slice;
  return true;
}

ssize_t Socket::SpliceIn(SplicePipe &pipe, std::size_t n) {
  if (fd_ < 0 || !pipe.is_open()) {
    errno = EBADF;
    return SOCK_ERROR;
  }
  QM_ASSERT(inbuf_.empty(), MODULE);
  // Example: capacity 65536, 60000 held and n 10000 splice at most 5536. A full pipe gives
  // SOCK_WOULDBLOCK.
  const std::size_t room = pipe.capacity() - std::min(pipe.capacity(), pipe.held());
  n = std::min(n, room);
  if (n == 0) return SOCK_WOULDBLOCK;
  ssize_t r = -1;
  errno = 0;
  if (bound_receive()) {
    do r = ::splice(fd_, nullptr, pipe.write_fd(), nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (r < 0 && errno == EINTR);
  }
  // This covers a blocking receive that ran into its timeout as well.
  if (r < 0 && would_block(errno)) return SOCK_WOULDBLOCK;
  if (r <= 0) {
    // A failed bound_receive leaves r at -1 with setsockopt's errno. EIO covers a failure that
    // left errno at 0.
    const int err = r < 0 ? (errno ? errno : EIO) : 0;
    if (r < 0) error = true;
    CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
    errno = err;
    return r < 0 ? SOCK_ERROR : 0;
  }
  const auto got = static_cast<std::size_t>(r);
  pipe.Put(got);
  bytes_read_ += got;
  performance_log.set_bytes_in(got);
  // The byte count reaches observers with a null buffer.
  if (CallBackEvent(SOCK_EVENT_PASSED, r, nullptr) < 0) {
    errno = ECANCELED;
    return SOCK_ERROR;
  }
  return r;
}

ssize_t Socket::SpliceOut(SplicePipe &pipe) {
  if (fd_ < 0 || !pipe.is_open()) {
    errno = EBADF;
    return SOCK_ERROR;
  }
  QM_ASSERT(OutputPending() == 0, MODULE);
  int err = bound_send() ? 0 : errno;
  sigpipe_block();
  std::size_t total = 0;
  // Renewed after each transfer, so the timeout counts from the last byte taken and not from the
  // start.
  Clock::time_point deadline = Clock::now() + io_timeout_;
  while (err == 0 && pipe.held() > 0) {
    ssize_t r = ::splice(pipe.read_fd(), nullptr, fd_, nullptr, pipe.held(),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r > 0) {
      const auto sent = static_cast<std::size_t>(r);
      pipe.Take(sent);
      count_written(sent);
      total += sent;
      deadline = Clock::now() + io_timeout_;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && would_block(errno)) {
      // On a blocking descriptor the kernel waited a send slice first. Either way a poll
      // waits for room until the I/O timeout has passed since the last byte taken.
      putlog(LOG_DEBUG | LOG_NETWORK, "[socket write.1:%d] %s", errno, std::strerror(errno));
      // A deadline already passed skips the poll and counts as a timeout.
      int ev = Clock::now() < deadline ? wait_until(POLLOUT, deadline) : 0;
      if (ev > 0 && (ev & POLLOUT) && !(ev & POLLNVAL)) continue;
      err = ev == 0 ? ETIMEDOUT : ev < 0 ? errno : (ev & POLLNVAL) ? EBADF : pending_error(fd_);
    } else {
      err = r < 0 ? errno : EPIPE;  // a pipe that holds bytes cannot read as empty
    }
  }
  if (err == 0) return static_cast<ssize_t>(total);
  // A SIGPIPE raised by this splice is taken while still blocked, so it is never delivered later.
  if (err == EPIPE) sigpipe_take();
  putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1:%d] %s", err, std::strerror(err));
  error = true;
  CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
  errno = err;
  return SOCK_ERROR;
}

// ---- Socket: TLS -------------------------------------------------------------------------

bool Socket::Encrypt(int mode, const char *server_name) {
  // Only mode 1, a client handshake on a socket without a session, is handled. The handshake runs
  // to completion here within io_timeout_.
  if (mode != 1 || fd_ < 0 || tls_session_) return false;
  SSL_CTX *ctx = ssl_client_context();
  if (!ctx) return false;
  const char *peer = server_name && *server_name ? server_name : "server";
  std::unique_ptr<ssl_st, SslFree> session(SSL_new(ctx));
  // The BIO is made only when the session exists. After SSL_set_bio the session owns it, and both
  // are freed together on failure.
  BIO *bio = session ? ssl_socket_bio(fd_) : nullptr;
  if (!bio) {
    std::string why = ssl_error_text();
    putlog(LOG_ERROR | LOG_NETWORK, "TLS session for %s cannot be created: %s", peer,
           why.c_str());
    return false;
  }
  SSL_set_bio(session.get(), bio, bio);
  SSL_set_connect_state(session.get());
  if (server_name) {
    std::string name = server_name;
    // A trailing dot is stripped from the name. IP literals are not sent as a server name.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty() && !ssl_is_ip_literal(name) &&
        SSL_set_tlsext_host_name(session.get(), name.c_str()) != 1)
      ERR_clear_error();  // an unusable name is simply not sent
  }
  const Clock::time_point deadline = Clock::now() + io_timeout_;
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(session.get());
    int saved = errno;
    if (r == 1) break;  // 0 is a controlled failure, not an established session
    int e = SSL_get_error(session.get(), r);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events) {
      int ev = wait_until(events, deadline);
      if (ev > 0) continue;
      putlog(LOG_ERROR | LOG_NETWORK, "TLS handshake with %s failed: %s", peer,
             ev == 0 ? "timed out" : std::strerror(errno));
      return false;
    }
    std::string why = ssl_error_text();
    // An empty OpenSSL error queue falls back to errno for a system-call failure, or to a closed
    // connection otherwise.
    if (why.empty())
      why = e == SSL_ERROR_SYSCALL && saved ? std::strerror(saved) : "connection closed";
    putlog(LOG_ERROR | LOG_NETWORK, "TLS handshake with %s failed: %s", peer, why.c_str());
    return false;
  }
  // The session becomes active only after a completed handshake, with a clean broken flag and no
  // pending write retry.
  tls_session_ = std::move(session);
  tls_broken_ = false;
  tls_retry_len_ = 0;
  return true;
}

// ---- descriptor helpers ------------------------------------------------------------------

int set_nodelay(int fd, bool on) {
  // Returns 0, or a negative errno when setsockopt fails.
  if (fd <= 0) return 0;
  int v = on ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0) {
    int err = errno;
    putlog(LOG_ERROR, "[socket read TCP_NODELAY retune :%d] %s", err, std::strerror(err));
    return -err;
  }
  return 0;
}

int net_poll(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  // Each retry after EINTR waits the full timeout again. The result is revents, 0 on timeout or -1
  // on failure.
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0 ? p.revents : r;
}

int net_blocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The flags are written only when the wanted blocking mode differs from the current one.
    if (wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0) return 0;
  }
  int err = errno;
  putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, std::strerror(err));
  return -err;
}

namespace {

int queue_size(int fd, unsigned long request, std::size_t *n, const char *what) {
  *n = 0;
  // Returns 1 when bytes are queued, 0 when none, -1 for a descriptor below 1, or a negative errno
  // when ioctl fails. *n is 0 except on success.
  if (fd < 1) return -1;
  int v = 0;
  if (::ioctl(fd, request, &v) < 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "failed to get %s data:[%d: %s]", what, err,
           std::strerror(err));
    return -err;
  }
  *n = v > 0 ? static_cast<std::size_t>(v) : 0;
  return *n > 0 ? 1 : 0;
}

}  // namespace

// FIONREAD counts bytes received but not yet read.
int net_get_unread(int fd, std::size_t *n) { return queue_size(fd, FIONREAD, n, "unread"); }

// TIOCOUTQ counts bytes in the send queue that the peer has not yet taken.
int net_get_unsent(int fd, std::size_t *n) { return queue_size(fd, TIOCOUTQ, n, "unsent"); }

int net_get_error(int fd, const char *where, int line) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears the stored error. The caller's location is logged with any error
  // found.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    int e = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "%s:%d wsaerr: [%d:%s]", where, line, e, std::strerror(e));
    return e;
  }
  if (err) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d so_err: [%d:%s]", where, line, err,
                  std::strerror(err));
  return err;
}

void net_linger_off(int fd) {
  if (fd < 1) return;
  // SO_LINGER on with a zero time makes close drop unsent data and reset the connection instead of
  // a normal close.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int zero = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof zero);
}
