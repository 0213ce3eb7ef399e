// Several writes to different descriptors, and a pause after them, in one system call (an
// io_uring): the log writer's batch touches up to one file per destination, and each write
// call it saves is one less per request at rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <sys/types.h>

// Writes one call may carry; a batch with more destinations goes in several calls.
constexpr unsigned IORING_WRITES_MAX = 16;

struct IoRingWrite {
  int fd;
  std::string_view data;
  ssize_t result = 0;  // bytes written, or -errno
};

class IoRing {
 public:
  IoRing();  // a kernel without io_uring (or forbidding it) leaves the ring unusable
  ~IoRing();
  IoRing(const IoRing &) = delete;
  IoRing &operator=(const IoRing &) = delete;
  bool usable() const { return ring_ != nullptr; }

  // Writes each entry's data at its descriptor's current position (appended for O_APPEND
  // files) and, with `pause` above zero, waits until `pause` has also passed; returns when
  // every write has finished. Each entry's result is set; a write may be short, as write(2)
  // is; an entry the kernel never took keeps -ECANCELED, for the caller to write itself.
  // Returns false, with nothing written and every entry -ECANCELED, when the ring cannot take
  // the batch. A ring that failed once is not used again.
  bool write(std::span<IoRingWrite> writes, std::chrono::microseconds pause);

 private:
  void drop();
  struct Ring;
  std::unique_ptr<Ring> ring_;
};
