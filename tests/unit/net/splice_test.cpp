#include "net/splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

// Each thread has a pipe of its own, close-on-exec, closed when the thread ends.
TEST(SplicePipe, ThePipeBelongsToItsThread) {
  SplicePipe *mine = &splice_pipe();
  SplicePipe *theirs = nullptr;
  int fds[2] = {-1, -1};
  int flags[2] = {0, 0};
  std::thread t([&] {
    theirs = &splice_pipe();
    if (!theirs->Open()) return;
    fds[0] = theirs->read_fd();
    fds[1] = theirs->write_fd();
    for (int i = 0; i < 2; i++) flags[i] = ::fcntl(fds[i], F_GETFD);
  });
  t.join();
  EXPECT_NE(theirs, mine);
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(flags[i] & FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fds[i], F_GETFD), -1) << "closed with its thread";
  }
}

// Bytes left in a pipe are gone once it is discarded: the next Open gives an empty one.
TEST(SplicePipe, DiscardDropsWhatThePipeHolds) {
  SplicePipe pipe;
  EXPECT_FALSE(pipe.is_open());
  EXPECT_EQ(pipe.capacity(), 0u);
  ASSERT_TRUE(pipe.Open());
  EXPECT_GE(pipe.capacity(), 4096u);
  EXPECT_LE(pipe.capacity(), SPLICE_PIPE_SIZE);
  ASSERT_EQ(::write(pipe.write_fd(), "stale", 5), 5);
  pipe.Put(5);
  EXPECT_EQ(pipe.held(), 5u);
  pipe.Take(2);
  EXPECT_EQ(pipe.held(), 3u);
  pipe.Discard();
  EXPECT_FALSE(pipe.is_open());
  EXPECT_EQ(pipe.held(), 0u);
  ASSERT_TRUE(pipe.Open());
  EXPECT_EQ(pipe.held(), 0u);
  char c;
  errno = 0;
  EXPECT_EQ(::read(pipe.read_fd(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN) << "the new pipe is empty and never blocks";
}

// Out of descriptors, a pipe is not made, the failure is logged once, and no attempt is made
// again until the retry time has passed. Runs in a child: it exhausts the descriptors.
void open_without_descriptors() {
  LogCapture log;
  const rlimit low{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::exit(2);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  SplicePipe pipe;
  const bool first = pipe.Open();
  const bool second = pipe.Open();
  for (int fd : held) ::close(fd);
  const bool soon = pipe.Open();  // descriptors are free again, but it is too soon
  std::this_thread::sleep_for(SPLICE_RETRY + std::chrono::milliseconds(100));
  const bool later = pipe.Open();
  const int lines = log.count("splice pipe cannot be created");
  std::exit(!first && !second && !soon && later && lines == 1 ? 0 : 1);
}

TEST(SplicePipeDeathTest, AFailureIsLoggedOnceAndRetriedLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
