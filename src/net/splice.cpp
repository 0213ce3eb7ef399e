/*
 * Keeps one pipe per thread for splicing. Open makes the pipe on first use and asks for a larger
 * capacity. A failure stamps a retry time, so later calls return false at once until that time
 * passes. Discard closes both ends and zeroes the counts, so any bytes left behind go with the
 * pipe.
 */
#include "net/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

SplicePipe::~SplicePipe() { Discard(); }

bool SplicePipe::Open() {
  if (is_open()) return true;
  const auto now = std::chrono::steady_clock::now();
  // Within the retry window after a failure, no pipe is tried and nothing is logged.
  if (now < retry_at_) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "splice pipe cannot be created: %s", std::strerror(err));
    retry_at_ = now + SPLICE_RETRY;
    return false;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  held_ = 0;
  // Refused past the per-user pipe allowance or the system's maximum: the default then
  // serves, only with more steps per body.
  ::fcntl(write_fd_, F_SETPIPE_SZ, static_cast<int>(SPLICE_PIPE_SIZE));
  // The size is read back because the request above may be refused; an answer of zero or less
  // counts as no capacity.
  const int size = ::fcntl(write_fd_, F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  if (capacity_ == 0) {
    Discard();
    putlog(LOG_ERROR | LOG_NETWORK, "splice pipe has no capacity");
    retry_at_ = now + SPLICE_RETRY;
    return false;
  }
  return true;
}

void SplicePipe::Discard() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
  capacity_ = held_ = 0;
}

SplicePipe &splice_pipe() {
  // Each thread gets its own pipe, so no locking is needed; the destructor closes it when the
  // thread ends.
  thread_local SplicePipe pipe;
  return pipe;
}
