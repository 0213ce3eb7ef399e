// The pipe through which a thread moves forwarded bytes from one socket to another with
// splice(2), so that bytes nobody looks at never enter user space (see Socket::SpliceIn and
// Socket::SpliceOut).
#pragma once

#include <chrono>
#include <cstddef>

// Capacity asked for a pipe; a refusal leaves the system's default.
constexpr std::size_t SPLICE_PIPE_SIZE = 256u << 10;
constexpr std::chrono::seconds SPLICE_RETRY{1};

// A pipe that knows how many bytes it holds. Bytes left in it by a transfer that stopped
// halfway belong to no later transfer: Discard drops them with the pipe itself.
class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(const SplicePipe &) = delete;
  SplicePipe &operator=(const SplicePipe &) = delete;

  // Makes the pipe unless it exists (close-on-exec, non-blocking, SPLICE_PIPE_SIZE when the
  // system allows). False when no pipe can be made: logged, and not tried again for
  // SPLICE_RETRY, so that a process out of descriptors does not log it for every block.
  bool Open();
  bool is_open() const { return read_fd_ >= 0; }
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  // Bytes the pipe takes at once (0 while closed).
  std::size_t capacity() const { return capacity_; }
  // Bytes put in and not yet taken out.
  std::size_t held() const { return held_; }
  void Put(std::size_t n) { held_ += n; }
  void Take(std::size_t n) { held_ -= n < held_ ? n : held_; }
  // Closes the pipe with whatever it holds; the next Open makes a fresh, empty one.
  void Discard();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
};

// The calling thread's pipe, made on first Open and closed when the thread ends.
SplicePipe &splice_pipe();
