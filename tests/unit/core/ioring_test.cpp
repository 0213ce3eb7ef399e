#include "core/ioring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// One call writes to every kind of destination the log writer has, each getting its own
// result: an appended file, a pipe (standard output under systemd), a full device and a
// descriptor that is not open. A failure of one leaves the others written.
TEST(IoRingTest, OneCallWritesEachDestinationWithItsOwnResult) {
  IoRing ring;
  if (!ring.usable()) GTEST_SKIP() << "the kernel offers no io_uring here";
  const fs::path path = fs::temp_directory_path() / ("qm-ioring-" + std::to_string(getpid()));
  fs::remove(path);
  const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "before\n", 7), 7);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closed = ::dup(full);
  ::close(closed);

  for (auto pause : {std::chrono::microseconds{0}, std::chrono::microseconds{500}}) {
    std::vector<IoRingWrite> writes = {
        {file, "first\n"}, {pipe_fds[1], "piped\n"}, {full, "lost\n"}, {closed, "nowhere\n"}};
    ASSERT_TRUE(ring.write(writes, pause));
    EXPECT_EQ(writes[0].result, 6);
    EXPECT_EQ(writes[1].result, 6);
    EXPECT_EQ(writes[2].result, -ENOSPC);
    EXPECT_EQ(writes[3].result, -EBADF);
    char got[16] = {};
    ASSERT_EQ(::read(pipe_fds[0], got, sizeof got), 6);
    EXPECT_EQ(std::string(got, 6), "piped\n");
  }
  // Appended at the end each time, after what the descriptor wrote itself.
  EXPECT_EQ(slurp(path), "before\nfirst\nfirst\n");
  EXPECT_TRUE(ring.usable());

  // More destinations than one call carries: refused whole, nothing written.
  std::vector<IoRingWrite> many(IORING_WRITES_MAX + 1, IoRingWrite{file, "x\n"});
  EXPECT_FALSE(ring.write(many, std::chrono::microseconds{0}));
  EXPECT_EQ(slurp(path), "before\nfirst\nfirst\n");

  for (int fd : {file, pipe_fds[0], pipe_fds[1], full}) ::close(fd);
  fs::remove(path);
}

}  // namespace
