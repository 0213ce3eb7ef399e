/*
 * Tests the allocation wrappers. xmalloc and xrealloc hand back zeroed or preserved memory, a zero
 * size trips an assertion that kills the process, and a refused request logs a system error line
 * and returns null. xstrdup and xstrndup copy within their bound, out_of_memory logs and aborts,
 * and after mem_init a failed operator new reaches that same handler. The death tests run through
 * EXPECT_DIES_LOGGING, which switches off daemon mode and points standard output at standard error
 * so the log line reaches the matcher. The refused-allocation test captures its two log lines by
 * installing a LogBuffer through log_buffer, then removes it before reading.
 */
#include "core/mem.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/log.h"
#include "proxy/main.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;  // the sanitizer aborts on absurd sizes instead of failing
#else
constexpr bool UNDER_ASAN = false;
#endif

// Memory from xmalloc and xstrndup is released here with std::free, so Block owns it through this
// deleter.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// Log lines go to standard output when not a daemon; send them to standard error so the
// death test sees them.
#define EXPECT_DIES_LOGGING(statement, pattern) \
  EXPECT_DEATH(                                 \
      {                                         \
        daemonize = 0;                          \
        dup2(2, 1);                             \
        statement;                              \
      },                                        \
      pattern)

// Every one of the 4096 bytes is checked, not only the first, so zero-filling must cover the whole
// request.
TEST(Mem, XmallocZeroFills) {
  Block b(static_cast<char *>(xmalloc(4096)));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(b.get()[i], 0) << i;
}

// Copying 5 bytes carries the terminator along, so EXPECT_STREQ after growing from 64 bytes to 1
// MiB proves the old contents moved with the block.
TEST(Mem, XreallocOfNullZeroFillsAndGrowingKeepsTheBytes) {
  auto *p = static_cast<char *>(xrealloc(nullptr, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
  std::memcpy(p, "kept", 5);
  auto *q = static_cast<char *>(xrealloc(p, 1 << 20));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "kept");
  std::free(q);
}

// Each statement runs in its own death-test child. The pattern allows any line number, but it
// needs the source name and the function that asserted.
TEST(Mem, ZeroSizeIsFatal) {
  EXPECT_DIES_LOGGING(xmalloc(0), "ASSERTION: src/mem:[0-9]+ in function xmalloc");
  EXPECT_DIES_LOGGING(
      {
        void *p = xmalloc(8);
        xrealloc(p, 0);
      },
      "ASSERTION: src/mem:[0-9]+ in function xrealloc");
}

TEST(Mem, RefusedAllocationIsLoggedAndGivesNull) {
  if (UNDER_ASAN) GTEST_SKIP() << "AddressSanitizer does not let malloc fail";
  LogBuffer lines(10);
  log_buffer = &lines;
  // volatile stops the compiler from treating the size as a known constant, so the call really
  // reaches the allocator at run time.
  volatile std::size_t absurd = SIZE_MAX / 2;
  EXPECT_EQ(xmalloc(absurd), nullptr);
  Block keep(static_cast<char *>(xmalloc(16)));
  // A failed xrealloc leaves the old block with the caller, so keep still frees it at scope end.
  EXPECT_EQ(xrealloc(keep.get(), absurd), nullptr);  // the old block stays ours
  log_buffer = nullptr;

  // The test expects the newest line first: got[0] is the xrealloc report and got[1] the earlier
  // xmalloc report. Both carry the errno number and its strerror text.
  auto got = lines.lines();
  ASSERT_EQ(got.size(), 2u);
  const std::string text = std::strerror(ENOMEM);
  EXPECT_NE(got[1].find("[system: malloc:" + std::to_string(ENOMEM) + ":" + text +
                        "], in xmalloc, unable to allocate memory"),
            std::string::npos)
      << got[1];
  EXPECT_NE(
      got[0].find("[system: realloc:" + std::to_string(ENOMEM) + ":" + text +
                  "], in xrealloc, unable to reallocate " + std::to_string(absurd) + " memory"),
      std::string::npos)
      << got[0];
}

TEST(Mem, Xstrdup) {
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  EXPECT_EQ(xstrndup(nullptr, 3), nullptr);

  struct Row {
    const char *source;
    std::size_t n;
    const char *copy;
  };
  // n caps the copy, and an n beyond the source length copies the whole string. An n of 0 still
  // gives a non-null empty copy.
  const Row rows[] = {
      {"", 0, ""},
      {"", 5, ""},
      {"abcdef", 0, ""},
      {"abcdef", 3, "abc"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 100, "abcdef"},
  };
  for (const Row &r : rows) {
    Block copy(xstrndup(r.source, r.n));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), r.copy) << r.source << " " << r.n;
  }
  // The source need not be terminated within n characters.
  const char unterminated[3] = {'x', 'y', 'z'};
  Block cut(xstrndup(unterminated, 2));
  EXPECT_STREQ(cut.get(), "xy");

  Block whole(xstrdup("hello"));
  EXPECT_STREQ(whole.get(), "hello");
}

TEST(Mem, OutOfMemoryLogsAndAborts) {
  EXPECT_DIES_LOGGING(out_of_memory(), "Out of memory: src/mem:[0-9]+ in function out_of_memory");
}

// Once mem_init has installed the handler, a failed ::operator new reports through out_of_memory
// instead of returning. The delete only runs if new returned.
TEST(Mem, FailedObjectAllocationRunsTheHandler) {
  if (UNDER_ASAN) GTEST_SKIP() << "AddressSanitizer reports huge allocations itself";
  EXPECT_DIES_LOGGING(
      {
        mem_init();
        volatile std::size_t absurd = SIZE_MAX / 2;
        void *p = ::operator new(absurd);
        ::operator delete(p);
      },
      "Out of memory: src/mem:[0-9]+ in function out_of_memory");
}

}  // namespace
