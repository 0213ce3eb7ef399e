#include "core/ioring.h"

#include <liburing.h>

#include <cerrno>
#include <cstdint>

namespace {

// The pause's completion, told apart from the writes' (which carry their index).
constexpr std::uint64_t PAUSE_TAG = ~std::uint64_t{0};

}  // namespace

struct IoRing::Ring {
  io_uring ring{};
};

IoRing::IoRing() {
  auto r = std::make_unique<Ring>();
  // Room for the largest batch and its pause.
  if (io_uring_queue_init(IORING_WRITES_MAX + 1, &r->ring, 0) == 0) ring_ = std::move(r);
}

IoRing::~IoRing() { drop(); }

void IoRing::drop() {
  if (ring_) io_uring_queue_exit(&ring_->ring);
  ring_.reset();
}

bool IoRing::write(std::span<IoRingWrite> writes, std::chrono::microseconds pause) {
  for (auto &w : writes) w.result = -ECANCELED;
  if (!ring_ || writes.size() > IORING_WRITES_MAX) return false;
  io_uring *ring = &ring_->ring;
  unsigned expected = 0;
  for (std::size_t i = 0; i < writes.size(); i++) {
    io_uring_sqe *sqe = io_uring_get_sqe(ring);
    if (!sqe) break;  // cannot happen with the ring sized for the batch
    // Offset -1: the descriptor's own position, so O_APPEND files and pipes behave as write.
    io_uring_prep_write(sqe, writes[i].fd, writes[i].data.data(),
                        static_cast<unsigned>(writes[i].data.size()), ~std::uint64_t{0});
    io_uring_sqe_set_data64(sqe, i);
    expected++;
  }
  __kernel_timespec ts{};
  if (expected == writes.size() && pause.count() > 0) {
    if (io_uring_sqe *sqe = io_uring_get_sqe(ring)) {
      ts.tv_sec = pause.count() / 1000000;
      ts.tv_nsec = (pause.count() % 1000000) * 1000;
      io_uring_prep_timeout(sqe, &ts, 0, 0);
      io_uring_sqe_set_data64(sqe, PAUSE_TAG);
      expected++;
    }
  }
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(ring, expected);
  } while (submitted == -EINTR);
  if (submitted <= 0) {
    drop();
    return false;
  }
  // Entries go to the kernel in order: a short submission leaves the last ones out, and they
  // keep -ECANCELED for the caller to write. The ring is dropped then, so they never run.
  const bool whole = static_cast<unsigned>(submitted) == expected;
  expected = static_cast<unsigned>(submitted);
  for (unsigned seen = 0; seen < expected;) {
    io_uring_cqe *cqe = nullptr;
    const int rc = io_uring_wait_cqe(ring, &cqe);
    if (rc == -EINTR) continue;
    if (rc < 0 || !cqe) {
      drop();
      return true;
    }
    const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
    if (tag < writes.size()) writes[tag].result = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    seen++;
  }
  if (!whole) drop();
  return true;
}
