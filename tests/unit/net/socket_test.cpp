/*
 * Tests the Socket wrapper and its descriptor helpers: the ByteQueue input buffer, reads and line
 * reads, queued writes and flushing, event callbacks, LimitGroup rate limits, lifetime, and
 * splicing through a SplicePipe. Nearly every test builds a TcpPair over loopback, hands `ours` to
 * a Socket with take_ours, then drives the raw peer end directly to feed, starve, reset or close
 * the Socket's connection. Tests derived from SocketLog also check log lines captured while they
 * run. ManualGroup replaces LimitGroup's clock and sleep, so window arithmetic can be checked
 * exactly without waiting.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "testutil.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/filebuf.h"
#include "core/log.h"
#include "net/splice.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected loopback TCP pair: `ours` goes into the Socket under test, `peer` stays raw.
// With `small` buffers a peer that does not read is filled quickly.
class TcpPair {
 public:
  // The listener is bound with a zero port, so the kernel picks a free one, which getsockname
  // reads back. The blocking connect completes against the listen backlog, and accept then returns
  // the already established peer.
  explicit TcpPair(bool small = false) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = 4096;
    // The receive buffer is set on the listener before any connection exists, so the peer accepted
    // from it starts small; with the small send buffer on `ours`, a few KiB fill the path.
    if (small) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ours_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (small) ::setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    EXPECT_EQ(::connect(ours_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    peer_ = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(peer_, 0);
    ::close(listener);
  }
  // After take_ours, `ours_` is -1, so only a descriptor never handed to a Socket is closed here;
  // the Socket closes the one it was given.
  ~TcpPair() {
    if (ours_ >= 0) ::close(ours_);
    close_peer();
  }
  // Copying would close both descriptors twice.
  TcpPair(const TcpPair &) = delete;
  TcpPair &operator=(const TcpPair &) = delete;

  // Ownership passes to the caller; a second call returns -1.
  int take_ours() { return std::exchange(ours_, -1); }
  int peer() const { return peer_; }
  // Resetting to -1 makes repeated calls and the destructor harmless.
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  void peer_send(const std::string &text) const {
    // MSG_NOSIGNAL turns a send on a dead connection into an error instead of SIGPIPE. The ASSERT
    // only returns from this helper.
    ASSERT_EQ(::send(peer_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads everything until the other side closes its direction.
  std::string peer_read_all() const {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(peer_, buf, sizeof buf, 0);
      // Zero is the other side's orderly end and a negative value is an error; both stop the loop
      // and return what was already collected.
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Waits until n bytes sent by the peer are readable on `fd`.
  static void wait_readable(int fd, std::size_t n) {
    // 500 tries at 2 ms give the data about one second to arrive. A return of 1 means the count in
    // `unread` is valid.
    for (int i = 0; i < 500; i++) {
      std::size_t unread = 0;
      if (net_get_unread(fd, &unread) == 1 && unread >= n) return;
      std::this_thread::sleep_for(2ms);
    }
    // FAIL ends only this helper; the calling test goes on and fails later.
    FAIL() << "peer data did not arrive";
  }

 private:
  int ours_ = -1, peer_ = -1;
};

// Deterministic lowercase text: the same seed always gives the same string, and different seeds
// give distinguishable pieces, so order checks can catch swapped or repeated chunks.
std::string pattern(std::size_t n, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class SocketLog : public ::testing::Test {
 protected:
  bool logged(const std::string &text) const { return log_.has(text); }
  LogCapture log_;
};

// ---- input buffer ------------------------------------------------------------------------

// Random fills, consumptions and put-backs against a plain string: moves, growth and reuse
// of the front room must never lose, reorder or invent a byte.
TEST(ByteQueue, BehavesLikeAStringQueue) {
  // A fixed seed makes any failing step reproducible.
  std::mt19937 rng(7);
  ByteQueue q;
  std::string model;
  unsigned next = 0;
  for (int step = 0; step < 20000; step++) {
    // Fills take half of the steps, consumptions and put-backs a quarter each, so the queue grows
    // over the run while all three operations are exercised.
    switch (rng() % 4) {
      case 0:
      case 1: {  // fill, committing only part of the room asked for
        // `put` is never more than `ask`; for example, ask 10 commits between 0 and 10 bytes,
        // which leaves prepared room unused.
        const std::size_t ask = rng() % 5000, put = ask ? rng() % (ask + 1) : 0;
        char *room = q.prepare(ask);
        // `next` runs on, and the char cast wraps it every 256, so the stream is a running counter
        // that shows any lost or reordered byte.
        for (std::size_t i = 0; i < put; i++) room[i] = static_cast<char>(next++);
        q.commit(put);
        // `next` has already moved past the written bytes, so `next - put + i` recomputes exactly
        // the values just written to the queue.
        for (std::size_t i = 0; i < put; i++) model.push_back(static_cast<char>(next - put + i));
        break;
      }
      case 2: {
        // `n` runs from 0 to the current size, so consumption never asks for more than is held.
        const std::size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
        q.consume(n);
        model.erase(0, n);
        break;
      }
      case 3: {
        // Seeding with the step gives each put-back different content, 0 to 299 bytes long.
        const std::string back = pattern(rng() % 300, static_cast<unsigned>(step));
        q.prepend(back.data(), back.size());
        model.insert(0, back);
        break;
      }
    }
    ASSERT_EQ(q.size(), model.size()) << "step " << step;
    ASSERT_EQ(std::string(q.data(), q.size()), model) << "step " << step;
    // Capacity may exceed size, but never fall below it.
    ASSERT_GE(q.capacity(), q.size());
  }
  // After release the queue holds nothing and no storage at all.
  q.release();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);
}

// ---- reading -----------------------------------------------------------------------------

TEST(SocketRead, BufferedBytesComeFirstAndNothingIsLost) {
  TcpPair pair;
  Socket s(pair.take_ours());
  // Pushed-back bytes sit ahead of anything still in the descriptor.
  s.PushFront("abcd", 4);
  pair.peer_send("0123456789ABCDEFGHIJ");
  // Waiting until all 20 bytes are readable makes the counts below exact.
  TcpPair::wait_readable(s.fd(), 20);
  char buf[32] = {};
  // 10 = the 4 pushed bytes plus the first 6 from the descriptor.
  EXPECT_EQ(s.Read(buf, 10, 5), 10);
  EXPECT_EQ(std::string(buf, 10), "abcd012345");
  // The other 14 of the 20 sent bytes.
  EXPECT_EQ(s.Read(buf, 32, 5), 14);
  EXPECT_EQ(std::string(buf, 14), "6789ABCDEFGHIJ");
  // 20 counts only bytes taken from the descriptor; the 4 pushed-front bytes, though returned, are
  // not counted.
  EXPECT_EQ(s.bytes_read(), 20u);
}

TEST(SocketRead, FillOnlyBuffers) {
  TcpPair pair;
  Socket s(pair.take_ours());
  pair.peer_send("hello");
  // SOCK_FILL with no destination only fills the input buffer and reports how many bytes it now
  // holds.
  EXPECT_EQ(s.Read(nullptr, SOCK_FILL, 5), 5);
  EXPECT_EQ(s.InputPending(), 5u);
  char buf[8];
  // Buffered input is served first, so all 5 bytes come back even though the peer sent nothing
  // more.
  EXPECT_EQ(s.Read(buf, 8), 5);  // from the buffer, without touching the descriptor
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(SocketRead, ResultsTellEndWouldBlockTimeoutAndFailureApart) {
  char buf[16];
  {
    TcpPair pair;
    Socket s(pair.take_ours());
    // Non-blocking is the Socket's own mode (SocketLife checks that the descriptor flag is
    // untouched).
    s.Blocking(false);
    EXPECT_EQ(s.Read(buf, sizeof buf), SOCK_WOULDBLOCK);
    EXPECT_FALSE(s.error);
    errno = 0;
    // A wait that runs out is SOCK_ERROR with ETIMEDOUT, but not a connection failure: `error`
    // stays false.
    EXPECT_EQ(s.Read(buf, sizeof buf, 1), SOCK_ERROR);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(s.error);
    pair.close_peer();
    // Once the peer has closed, Read returns 0 for end of data.
    EXPECT_EQ(s.Read(buf, sizeof buf, 1), 0);
  }
  {
    // Blocking mode without a timeout still gives up after the I/O timeout.
    TcpPair pair;
    Socket s(pair.take_ours());
    s.Blocking(true);
    // With no per-call timeout, the I/O timeout still bounds a blocking wait.
    s.Set_io_timeout(100ms);
    errno = 0;
    EXPECT_EQ(s.Read(buf, sizeof buf), SOCK_ERROR);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  {
    // A reset connection is a failure and marks the socket.
    TcpPair pair;
    Socket s(pair.take_ours());
    // Linger on with zero time makes the peer's close send a reset rather than an orderly end.
    net_linger_off(pair.peer());
    pair.peer_send("x");
    pair.close_peer();
    // Gives the reset time to arrive before reading.
    std::this_thread::sleep_for(20ms);
    ssize_t r = s.Read(buf, sizeof buf, 1);
    if (r == 1) r = s.Read(buf, sizeof buf, 1);  // the byte may still be read first
    EXPECT_EQ(r, SOCK_ERROR);
    // Unlike a timeout, a reset marks the socket as failed.
    EXPECT_TRUE(s.error);
  }
}

// ---- lines -------------------------------------------------------------------------------

TEST(SocketGetLine, CopiesCutsAndConsumesLines) {
  struct Case {
    const char *input;
    ssize_t dstlen;
    std::size_t maxline;
    ssize_t result;
    const char *line;   // what dst holds
    const char *after;  // the next line still readable
  };
  // The result is the line's length capped at dstlen: "abcdefgh\n" with dstlen 5 gives 5 and
  // "abcd" plus its terminator, and the rest of the cut line is consumed, since the next read
  // returns "next\n". A 16-byte line passes a maxline of 16, but a 17-byte one is SOCK_TOOLONG.
  // SOCK_DISCARD consumes the line without copying.
  const Case cases[] = {
      {"abcdefgh\nnext\n", 5, SOCK_LINE_MAX, 5, "abcd", "next\n"},
      {"ab\r\nnext\n", 10, SOCK_LINE_MAX, 4, "ab\r\n", "next\n"},
      {"abc\nnext\n", 4, SOCK_LINE_MAX, 4, "abc", "next\n"},
      {"abc\nnext\n", SOCK_DISCARD, SOCK_LINE_MAX, 4, nullptr, "next\n"},
      {"0123456789abcde\nnext\n", 64, 16, 16, "0123456789abcde\n", "next\n"},
      {"0123456789abcdef\nnext\n", 64, 16, SOCK_TOOLONG, nullptr, nullptr},
      {"\nnext\n", 8, SOCK_LINE_MAX, 1, "\n", "next\n"},
  };
  for (const auto &c : cases) {
    TcpPair pair;
    Socket s(pair.take_ours());
    pair.peer_send(c.input);
    char dst[64];
    // Filling with 'X' lets STREQ expose a missing terminator.
    std::memset(dst, 'X', sizeof dst);
    // Arguments: destination, its length, timeout, and the longest accepted line.
    EXPECT_EQ(s.GetLine(dst, c.dstlen, 2, c.maxline), c.result) << c.input;
    if (c.line) {
      EXPECT_STREQ(dst, c.line) << c.input;
    }
    if (c.after) {
      std::string next;
      // The string overload returns the whole line, newline included.
      EXPECT_EQ(s.GetLine(&next, 2), static_cast<ssize_t>(std::strlen(c.after)));
      EXPECT_EQ(next, c.after);
    }
  }
}

TEST(SocketGetLine, AnEndlessLineIsRefusedWithoutBufferingIt) {
  TcpPair pair;
  Socket s(pair.take_ours());
  // 16 chunks of 64 KiB, 1 MiB with no newline; the loop stops at the first failed send.
  std::thread flood([&] {
    std::string chunk(65536, 'a');
    for (int i = 0; i < 16; i++)
      if (::send(pair.peer(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  });
  char dst[128];
  // The 1000-byte limit is passed long before any newline could come.
  EXPECT_EQ(s.GetLine(dst, sizeof dst, 5, 1000), SOCK_TOOLONG);
  // Less than the limit plus one chunk stays buffered, so reading stops soon after the limit is
  // passed instead of taking in the whole flood.
  EXPECT_LT(s.InputPending(), 1000u + 65536u);
  ::shutdown(s.fd(), SHUT_RDWR);
  // Joined after our side has been shut down, which ends the connection the flood is sending on.
  flood.join();
}

TEST(SocketGetLine, WaitsForTheRestOfALine) {
  TcpPair pair;
  Socket s(pair.take_ours());
  pair.peer_send("GET / HT");
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    pair.peer_send("TP/1.1\r\n");
  });
  std::string line;
  // 16 = the 8 bytes sent first plus the 8 that arrive 50 ms later, joined into one line.
  EXPECT_EQ(s.GetLine(&line, 5), 16);
  EXPECT_EQ(line, "GET / HTTP/1.1\r\n");
  later.join();
}

TEST(SocketGetLine, EndTimeoutAndWouldBlockWithoutALine) {
  std::string line;
  {
    TcpPair pair;
    Socket s(pair.take_ours());
    pair.peer_send("no end");
    pair.close_peer();
    // Data that ends without a newline gives 0, not a partial line.
    EXPECT_EQ(s.GetLine(&line, 2), 0);
  }
  {
    TcpPair pair;
    Socket s(pair.take_ours());
    pair.peer_send("partial");
    errno = 0;
    // A timeout of 1 with no newline is SOCK_ERROR with ETIMEDOUT; the 7 bytes stay buffered.
    EXPECT_EQ(s.GetLine(&line, 1), SOCK_ERROR);
    EXPECT_EQ(errno, ETIMEDOUT);
    s.Blocking(false);
    // A timeout of -1 on a non-blocking socket is SOCK_WOULDBLOCK.
    EXPECT_EQ(s.GetLine(&line, -1), SOCK_WOULDBLOCK);
    pair.peer_send(" line\n");
    TcpPair::wait_readable(s.fd(), 6);
    // 13 = the 7 bytes kept through both failures plus the 6 just sent.
    EXPECT_EQ(s.GetLine(&line, -1), 13);
    EXPECT_EQ(line, "partial line\n");
  }
}

TEST(SocketGetLine, PushFrontReturnsBytesToTheInput) {
  TcpPair pair;
  Socket s(pair.take_ours());
  pair.peer_send("second\nthird");
  std::string line;
  // Takes "second\n" (7 bytes) and leaves "third" behind.
  ASSERT_EQ(s.GetLine(&line, 2), 7);
  // "first\nsec" goes in front of "third"; the empty push on the next line changes nothing.
  s.PushFront("first\nsec", 9);
  s.PushFront("", 0);
  EXPECT_EQ(s.GetLine(&line, 2), 6);
  EXPECT_EQ(line, "first\n");
  char buf[16];
  // Pushed bytes and descriptor bytes form one stream: "sec" ends the pushed part, then "third"
  // comes from the earlier input.
  EXPECT_EQ(s.Read(buf, 3, 2), 3);
  EXPECT_EQ(std::string(buf, 3), "sec");
  EXPECT_EQ(s.Read(buf, sizeof buf, 2), 5);
  EXPECT_EQ(std::string(buf, 5), "third");
}

// ---- writing -----------------------------------------------------------------------------

TEST(SocketWrite, WhatTheKernelRefusesIsQueuedAndFlushedInOrder) {
  TcpPair pair(true);
  Socket s(pair.take_ours());
  // Different seeds make the three pieces distinct, so any reordering fails the comparison.
  const std::string a = pattern(4 << 20, 1), b = pattern(1000, 2), c = pattern(70000, 3);
  // Write returns what the kernel took at once; the remainder is queued, so pending output is the
  // size minus that count.
  ssize_t first = s.Write(a.data(), static_cast<ssize_t>(a.size()));
  ASSERT_GE(first, 0);
  ASSERT_LT(static_cast<std::size_t>(first), a.size()) << "the peer should not take 4 MiB";
  EXPECT_EQ(s.OutputPending(), a.size() - static_cast<std::size_t>(first));

  std::string received;
  std::thread reader([&] {
    // The delay makes the next Write find output still pending, which it must send before the new
    // bytes.
    std::this_thread::sleep_for(50ms);  // let the next Write find the queue still full
    received = pair.peer_read_all();
  });
  // Pending output goes first; the new bytes follow it.
  ASSERT_GE(s.Write(b.data(), static_cast<ssize_t>(b.size())), 0);
  ASSERT_GE(s.Write(c.data(), static_cast<ssize_t>(c.size())), 0);
  // Flush blocks until the queue is empty; the reader thread keeps draining meanwhile.
  EXPECT_TRUE(s.Flush());
  EXPECT_EQ(s.OutputPending(), 0u);
  ::shutdown(s.fd(), SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), a.size() + b.size() + c.size());
  // Comparing with == keeps a failure from printing megabytes of text.
  EXPECT_TRUE(received == a + b + c);
  // Counts every byte written, queued ones included.
  EXPECT_EQ(s.bytes_written(), a.size() + b.size() + c.size());
  EXPECT_FALSE(s.error);
}

// A queued head leaves with the body's first write, in order, and a Flush sends a head
// that no body followed; a write too large to join still comes after what was queued.
TEST(SocketWrite, QueuedOutputLeavesWithTheNextWriteInOrder) {
  struct Case {
    const char *name;
    std::size_t body;
    bool flush_only;
  } cases[] = {{"small body", 1024, false},
               {"body beyond the joining limit", SOCK_COALESCE_MAX + 1000, false},
               {"no body", 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair pair;
    Socket s(pair.take_ours());
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n", body = pattern(c.body);
    // Queue only buffers; nothing is sent yet.
    s.Queue(head.data(), head.size());
    EXPECT_EQ(s.OutputPending(), head.size());
    if (!c.flush_only) {
      ASSERT_GE(s.Write(body.data(), static_cast<ssize_t>(body.size())), 0);
    }
    // With no body, Flush alone sends the head.
    EXPECT_TRUE(s.Flush());
    ::shutdown(s.fd(), SHUT_WR);
    // In all three cases the peer sees the head first, then the body.
    EXPECT_EQ(pair.peer_read_all(), head + body);
    EXPECT_EQ(s.bytes_written(), head.size() + body.size());
  }
}

TEST_F(SocketLog, APeerThatNeverReadsCannotHoldTheWriter) {
  TcpPair pair(true);
  Socket s(pair.take_ours());
  s.Set_io_timeout(200ms);
  const std::string big = pattern(4 << 20);
  // 4 MiB against small buffers and a peer that never reads leaves output pending.
  ssize_t first = s.Write(big.data(), static_cast<ssize_t>(big.size()));
  ASSERT_GE(first, 0);
  ASSERT_GT(s.OutputPending(), 0u);
  errno = 0;
  // The new Write must first drain pending output; it gives up after the 200 ms I/O timeout, marks
  // the socket and logs.
  EXPECT_EQ(s.Write("more", 4), SOCK_ERROR);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(s.error);
  EXPECT_TRUE(logged("[socket write.1:110]"));
  // After that failure Flush reports false as well.
  EXPECT_FALSE(s.Flush());
  EXPECT_EQ(s.OutputPending(), 0u);  // what could not be sent is dropped
}

TEST_F(SocketLog, FlushToAPeerThatNeverReadsFailsAfterTheTimeout) {
  TcpPair pair(true);
  Socket s(pair.take_ours());
  s.Set_io_timeout(200ms);
  const std::string big = pattern(4 << 20);
  ASSERT_GE(s.Write(big.data(), static_cast<ssize_t>(big.size())), 0);
  // The same limit applies to a Flush with nothing else following.
  EXPECT_FALSE(s.Flush());
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.OutputPending(), 0u);
}

TEST_F(SocketLog, ABrokenPeerIsAReturnValue) {
  // SIGPIPE is not ignored in this process: a send without MSG_NOSIGNAL would end it.
  TcpPair pair;
  Socket s(pair.take_ours());
  // Writes to the closed peer fail only once the peer's reset has come back, so the first ones may
  // still succeed.
  pair.close_peer();
  std::string chunk(10000, 'x');
  ssize_t r = 0;
  // Up to 200 rounds, stopping at the first failure; Flush's result is folded into `r` on the next
  // line.
  for (int i = 0; i < 200 && r >= 0; i++) {
    r = s.Write(chunk.data(), static_cast<ssize_t>(chunk.size()));
    if (r >= 0) r = s.Flush() ? 0 : -1;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(r, 0);
  EXPECT_TRUE(s.error);
}

TEST(SocketWrite, PutSockCutsLongOutput) {
  TcpPair pair;
  Socket s(pair.take_ours());
  std::string long_text(10000, 'p');
  // 10000 'p' plus "|5" is cut to 8191 bytes, so "|5" is never sent.
  EXPECT_EQ(s.PutSock("%s|%d", long_text.c_str(), 5), 8191);
  // 17 is the length of "HTTP/1.1 200 OK\r\n".
  EXPECT_EQ(s.PutSock("HTTP/1.%d %d %s\r\n", 1, 200, "OK"), 17);
  ::shutdown(s.fd(), SHUT_WR);
  std::string got = pair.peer_read_all();
  EXPECT_EQ(got, std::string(8191, 'p') + "HTTP/1.1 200 OK\r\n");
}

TEST(SocketWrite, WriteFilebufSendsEverything) {
  TcpPair pair(true);
  Socket s(pair.take_ours());
  Filebuf fb;
  const std::string body = pattern(1 << 20, 5);
  fb.Add(body);
  std::string got;
  // The reader runs concurrently so 1 MiB can pass the small buffers.
  std::thread reader([&] { got = pair.peer_read_all(); });
  EXPECT_GE(s.WriteFilebuf(fb), 0);
  EXPECT_EQ(s.OutputPending(), 0u);
  ::shutdown(s.fd(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == body);
  // After WriteFilebuf the descriptor has TCP_NODELAY switched on.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

// ---- callbacks ---------------------------------------------------------------------------

struct Seen {
  // One entry per callback call: its tag and the bytes passed, or "<end>" when the buffer was
  // null.
  std::vector<std::pair<int, std::string>> events;  // (tag, data or "<end>")
  // -1 matches no tag, so no callback refuses by default.
  int refuse_tag = -1;
};

// The template tag tells the callbacks apart; returning -1 is how a callback refuses.
template <int Tag>
int record(void *arg, ssize_t len, const char *buf) {
  auto *seen = static_cast<Seen *>(arg);
  seen->events.emplace_back(Tag, buf ? std::string(buf, static_cast<std::size_t>(len)) : "<end>");
  return seen->refuse_tag == Tag ? -1 : 0;
}

TEST(SocketCallBack, EventsReachMatchingCallbacksInOrder) {
  TcpPair pair;
  Socket s(pair.take_ours());
  Seen seen;
  int reader = s.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ);
  int writer = s.CallBackAdd(record<2>, &seen, SOCK_EVENT_WRITE);
  int both = s.CallBackAdd(record<3>, &seen, SOCK_EVENT_READ | SOCK_EVENT_ERROR);
  // Ids are handed out in order of addition, starting at 0.
  EXPECT_EQ(reader, 0);
  EXPECT_EQ(writer, 1);
  EXPECT_EQ(both, 2);
  EXPECT_EQ(s.CallBackMaskGet(writer), SOCK_EVENT_WRITE);

  // "out" reaches only the write callback (tag 2).
  ASSERT_EQ(s.Write("out", 3), 3);
  pair.peer_send("in");
  char buf[8];
  // "in" reaches both read callbacks, 1 then 3, in the order they were added.
  ASSERT_EQ(s.Read(buf, sizeof buf, 2), 2);
  // Bytes taken by GetLine are not seen by read callbacks.
  pair.peer_send("line\n");
  std::string line;
  ASSERT_EQ(s.GetLine(&line, 2), 5);

  // A zero mask silences the writer, so "hidden" is never recorded.
  s.CallBackMaskSet(writer, 0);
  ASSERT_EQ(s.Write("hidden", 6), 6);
  // With the reader removed, only tag 3, through its error flag, sees the end, as "<end>" with a
  // null buffer.
  s.CallBackRemove(reader);
  ::shutdown(pair.peer(), SHUT_WR);  // a close with unread data would reset instead
  EXPECT_EQ(s.Read(buf, sizeof buf, 2), 0);

  const std::vector<std::pair<int, std::string>> expected = {
      {2, "out"}, {1, "in"}, {3, "in"}, {3, "<end>"}};
  EXPECT_EQ(seen.events, expected);
}

TEST(SocketCallBack, ARefusingReadCallbackFailsTheRead) {
  TcpPair pair;
  Socket s(pair.take_ours());
  Seen seen;
  seen.refuse_tag = 1;
  s.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ);
  s.CallBackAdd(record<2>, &seen, SOCK_EVENT_READ);
  pair.peer_send("data");
  char buf[8];
  // The first callback refuses, so the read fails and the second is never called.
  EXPECT_EQ(s.Read(buf, sizeof buf, 2), SOCK_ERROR);
  ASSERT_EQ(seen.events.size(), 1u);  // the walk stops at the refusal
  EXPECT_EQ(seen.events[0].second, "data");
}

TEST(SocketCallBackDeathTest, UnknownIdsAreFatal) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Seen seen;
  EXPECT_EXIT(
      {
        Socket s;
        s.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ);
        s.CallBackRemove(7);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        Socket s;
        s.CallBackMaskSet(0, 1);
      },
      ::testing::ExitedWithCode(1), "");
}

// ---- throttling --------------------------------------------------------------------------

// A group on a clock the test moves.
class ManualGroup : public LimitGroup {
 public:
  explicit ManualGroup(uint64_t rate) : LimitGroup(rate) {}
  // Time moves only when the test says so.
  void advance(std::chrono::milliseconds d) { t_ += d; }
  // Reset to the zero time_point before each Throttle, so any other value means the group slept.
  Clock::time_point slept_until{};

 protected:
  Clock::time_point now() const override { return t_; }
  // Instead of waiting, jumps the clock to the target, so Throttle returns at once at the window's
  // end.
  void sleep_until(Clock::time_point t) override {
    slept_until = t;
    t_ = t;
  }

 private:
  // Starting an hour past the epoch keeps every real clock value different from the zero
  // time_point that means "no sleep".
  Clock::time_point t_ = Clock::time_point() + 1h;
};

TEST(LimitGroup, WindowsHandOutTheSlice) {
  ManualGroup g(100000);
  // Rate 100000 per second in 100 ms windows gives a slice of 10000.
  ASSERT_EQ(g.slice(), 10000u);
  const auto t0 = Clock::time_point() + 1h;  // the manual clock's start
  struct Step {
    int advance_ms;
    uint64_t moved_before;  // bytes added with Incr before asking
    uint64_t allowance;
    int slept_to_ms;        // where the group slept to, from t0; -1: no sleep
  };
  // Trace from t0: at 30 ms, 3000 + 7000 bytes have used up the slice, so the group sleeps to 100
  // and opens a new window. At 150, 4000 used leaves 6000; at 199 that is still the same window;
  // at 200 a fresh one opens. 20000 at 200 overshoots two slices, yet waits only to 300.
  const Step steps[] = {
      {0, 0, 10000, -1},       // first use opens a window at t0
      {10, 3000, 7000, -1},    // within the window: what is left of the slice
      {20, 7000, 10000, 100},  // used up: sleep to the window's end, then a new window
      {50, 4000, 6000, -1},
      {49, 0, 6000, -1},       // 99 ms into the window it still counts
      {1, 0, 10000, -1},       // 100 ms: a fresh window
      {0, 20000, 10000, 300},  // an overshoot also waits for the window's end
  };
  for (const auto &st : steps) {
    g.advance(std::chrono::milliseconds(st.advance_ms));
    if (st.moved_before) g.Incr(st.moved_before);
    g.slept_until = {};
    EXPECT_EQ(g.Throttle(), st.allowance) << st.advance_ms;
    if (st.slept_to_ms < 0) {
      EXPECT_EQ(g.slept_until, Clock::time_point{}) << st.advance_ms;
    } else {
      EXPECT_EQ(g.slept_until, t0 + std::chrono::milliseconds(st.slept_to_ms)) << st.advance_ms;
    }
  }
}

TEST(LimitGroup, EveryNonZeroRateLimits) {
  EXPECT_EQ(LimitGroup(0).slice(), 0u);
  // Rate 0 means no limit: no slice and no waiting.
  EXPECT_EQ(LimitGroup(0).Throttle(), 0u);  // 0 = no limit
  ManualGroup slow(5);
  // 5 per second would round a tenth-second slice to nothing; the slice stays 5, over a one-second
  // window.
  EXPECT_EQ(slow.Throttle(), 5u);
  slow.Incr(5);
  slow.advance(500ms);
  EXPECT_EQ(slow.Throttle(), 5u);  // waited for the end of a one-second window
  // Incr(5) used the slice; at 500 ms the group sleeps to one second after start.
  EXPECT_EQ(slow.slept_until - (Clock::time_point() + 1h), Clock::duration(1s));
}

TEST(SocketThrottle, WritesKeepToTheGroupRate) {
  TcpPair pair;
  Socket s(pair.take_ours());
  const uint64_t rate = 1000000;
  // SetRate takes the read group first, the write group second.
  s.SetRate(nullptr, std::make_shared<LimitGroup>(rate));
  EXPECT_EQ(s.Throttle(0), 0u);
  const std::string body = pattern(1000000);
  std::string got;
  std::thread reader([&] { got = pair.peer_read_all(); });
  auto t0 = Clock::now();
  ASSERT_GE(s.Write(body.data(), static_cast<ssize_t>(body.size())), 0);
  ASSERT_TRUE(s.Flush());
  double elapsed = seconds_since(t0);
  ::shutdown(s.fd(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == body);
  // 1 MB at 1 MB/s takes about a second; the bounds (0.5 s to 4 s elapsed) leave room for
  // scheduling.
  double measured = static_cast<double>(body.size()) / elapsed;
  EXPECT_LT(measured, 2.0 * rate);
  EXPECT_GT(measured, rate / 4.0);
}

TEST(SocketThrottle, ReadsKeepToTheGroupRate) {
  TcpPair pair;
  Socket s(pair.take_ours());
  const uint64_t rate = 1000000;
  s.SetRate(std::make_shared<LimitGroup>(rate), nullptr);
  const std::string body = pattern(1000000, 4);
  std::thread writer([&] {
    ::send(pair.peer(), body.data(), body.size(), MSG_NOSIGNAL);
    ::shutdown(pair.peer(), SHUT_WR);
  });
  std::string got;
  std::vector<char> buf(65536);
  auto t0 = Clock::now();
  for (;;) {
    ssize_t r = s.Read(buf.data(), static_cast<ssize_t>(buf.size()), 5);
    if (r <= 0) break;
    // A throttled read never returns more than one slice, rate / 10 = 100000 bytes.
    EXPECT_LE(static_cast<uint64_t>(r), rate / 10);
    got.append(buf.data(), static_cast<std::size_t>(r));
  }
  double elapsed = seconds_since(t0);
  writer.join();
  EXPECT_TRUE(got == body);
  double measured = static_cast<double>(body.size()) / elapsed;
  EXPECT_LT(measured, 2.0 * rate);
  EXPECT_GT(measured, rate / 4.0);
}

TEST(SocketThrottle, AGroupLimitsAllItsSocketsTogether) {
  const uint64_t rate = 1000000;
  auto group = std::make_shared<LimitGroup>(rate);
  TcpPair p1, p2;
  auto s1 = std::make_unique<Socket>(p1.take_ours());
  auto s2 = std::make_unique<Socket>(p2.take_ours());
  s1->SetRate(nullptr, group);
  s2->SetRate(nullptr, group);
  // 3 = this reference plus one held by each socket.
  EXPECT_EQ(group.use_count(), 3);
  const std::string body = pattern(500000, 6);
  std::string got1, got2;
  std::thread r1([&] { got1 = p1.peer_read_all(); });
  std::thread r2([&] { got2 = p2.peer_read_all(); });
  auto send_all = [&](Socket *s) {
    EXPECT_GE(s->Write(body.data(), static_cast<ssize_t>(body.size())), 0);
    EXPECT_TRUE(s->Flush());
    ::shutdown(s->fd(), SHUT_WR);
  };
  auto t0 = Clock::now();
  std::thread w1(send_all, s1.get()), w2(send_all, s2.get());
  w1.join();
  w2.join();
  double elapsed = seconds_since(t0);
  r1.join();
  r2.join();
  EXPECT_TRUE(got1 == body && got2 == body);
  // Together the sockets send 1 MB under one shared 1 MB/s limit, so the pair cannot finish much
  // faster than the limit allows.
  double measured = 2.0 * static_cast<double>(body.size()) / elapsed;
  EXPECT_LT(measured, 2.0 * rate);
  s1.reset();
  s2.reset();
  EXPECT_EQ(group.use_count(), 1);  // the sockets dropped their references
}

// ---- life and descriptor helpers ---------------------------------------------------------

uint64_t hook_in = 0, hook_out = 0;
// Accumulates the totals the socket reports; the test resets both counters first.
void count_bytes(uint64_t in, uint64_t out) {
  hook_in += in;
  hook_out += out;
}

TEST(SocketLife, DestructionClosesAndCountsBytes) {
  TcpPair pair;
  int fd;
  hook_in = hook_out = 0;
  // The global hook receives a socket's byte totals, and is cleared afterwards so other tests do
  // not change these counters.
  socket_bytes_hook = count_bytes;
  {
    Socket s(pair.take_ours());
    fd = s.fd();
    pair.peer_send("12345");
    char buf[8];
    ASSERT_EQ(s.Read(buf, sizeof buf, 2), 5);
    ASSERT_EQ(s.Write("ab", 2), 2);
  }
  socket_bytes_hook = nullptr;
  // 5 bytes read and 2 written, reported when the Socket was destroyed.
  EXPECT_EQ(hook_in, 5u);
  EXPECT_EQ(hook_out, 2u);
  // F_GETFD fails on a closed descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  char got[8];
  EXPECT_EQ(::recv(pair.peer(), got, sizeof got, 0), 2);
  // 2 bytes, then 0: the destroyed Socket closed its end.
  EXPECT_EQ(::recv(pair.peer(), got, sizeof got, 0), 0);  // closed
}

TEST(SocketLife, BlockingIsTheSocketsModeNotTheDescriptors) {
  TcpPair pair;
  Socket s(pair.take_ours());
  EXPECT_TRUE(s.IsBlocking());
  s.Blocking(false);
  EXPECT_FALSE(s.IsBlocking());
  // Changing the mode makes no system call; the descriptor stays blocking.
  EXPECT_FALSE(::fcntl(s.fd(), F_GETFL) & O_NONBLOCK);  // no system call per mode change
  char c;
  // The Socket still honours its own non-blocking mode.
  EXPECT_EQ(s.Read(&c, 1), SOCK_WOULDBLOCK);
  s.Blocking(true);
  // Sets O_NONBLOCK on the descriptor itself, behind the Socket.
  EXPECT_EQ(net_blocking(s.fd(), false), 0);
  EXPECT_TRUE(::fcntl(s.fd(), F_GETFL) & O_NONBLOCK);
  // dup shares the open file's status flags, so the copy is already non-blocking and the new
  // Socket takes that mode.
  Socket adopted(::dup(s.fd()));
  EXPECT_FALSE(adopted.IsBlocking());  // a descriptor keeps the mode it came with
}

// ---- splicing ----------------------------------------------------------------------------

TEST(SocketSplice, OnlyPlainUnobservedUnbufferedSocketsSplice) {
  struct Case {
    const char *what;
    std::function<void(Socket &)> setup;
    bool in, out;
  };
  Seen seen;
  // Read observers without SOCK_EVENT_PASSED need the bytes and prevent splicing in, while those
  // with it accept counts. Write observers, pending output or a write group prevent splicing out;
  // buffered input or a read group prevent splicing in. Error observers never matter.
  const Case cases[] = {
      {"plain", [](Socket &) {}, true, true},
      {"read observer that needs the bytes",
       [&](Socket &s) { s.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ); }, false, true},
      {"read observer that takes counts",
       [&](Socket &s) { s.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ | SOCK_EVENT_PASSED); },
       true, true},
      {"one of two read observers needs the bytes",
       [&](Socket &s) {
         s.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ | SOCK_EVENT_PASSED);
         s.CallBackAdd(record<2>, &seen, SOCK_EVENT_READ | SOCK_EVENT_ERROR);
       },
       false, true},
      {"write observer", [&](Socket &s) { s.CallBackAdd(record<1>, &seen, SOCK_EVENT_WRITE); },
       true, false},
      {"error observer", [&](Socket &s) { s.CallBackAdd(record<1>, &seen, SOCK_EVENT_ERROR); },
       true, true},
      {"buffered input", [](Socket &s) { s.PushFront("x", 1); }, false, true},
      {"pending output", [](Socket &s) { s.Queue("x", 1); }, true, false},
      {"read group",
       [](Socket &s) { s.SetRate(std::make_shared<LimitGroup>(1000000), nullptr); }, false,
       true},
      {"write group",
       [](Socket &s) { s.SetRate(nullptr, std::make_shared<LimitGroup>(1000000)); }, true,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TcpPair pair;
    Socket s(pair.take_ours());
    c.setup(s);
    EXPECT_EQ(s.CanSpliceIn(), c.in);
    EXPECT_EQ(s.CanSpliceOut(), c.out);
  }
  // A default Socket has no descriptor, so neither direction can splice.
  Socket closed;
  EXPECT_FALSE(closed.CanSpliceIn());
  EXPECT_FALSE(closed.CanSpliceOut());
}

// Bytes go source -> pipe -> destination: counted as read and written, reported to the
// source's observers as counts without bytes, and never waited for on a blocking descriptor.
TEST(SocketSplice, BytesPassThroughThePipeCountedAndReported) {
  TcpPair from, to;
  Socket src(from.take_ours());
  Socket dst(to.take_ours());
  // The descriptor is blocking, so a careless splice could wait forever.
  ASSERT_FALSE(::fcntl(src.fd(), F_GETFL) & O_NONBLOCK) << "the pair starts blocking";
  struct Passed {
    uint64_t bytes = 0;
    int events = 0, ends = 0;
    bool got_data = false;
  } passed;
  src.CallBackAdd(
      [](void *arg, ssize_t len, const char *buf) {
        auto *p = static_cast<Passed *>(arg);
        // A negative length is the end of data; other calls report counts, with a buffer only for
        // bytes that went through a read.
        if (len < 0) {
          p->ends++;
          return 0;
        }
        p->bytes += static_cast<uint64_t>(len);
        p->events++;
        p->got_data |= buf != nullptr;
        return 0;
      },
      &passed, SOCK_EVENT_READ | SOCK_EVENT_PASSED | SOCK_EVENT_ERROR);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  ASSERT_GT(pipe.capacity(), 0u);

  // Nothing there: a blocking descriptor may make the splice wait its short grace, no more
  // (a late send ends a wait that should not happen).
  std::atomic<bool> checked{false};
  // The late send frees a splice that waits when it should not; the 0.5 s check below then fails
  // instead of the test hanging.
  std::thread late([&] {
    for (int i = 0; i < 300 && !checked; i++) std::this_thread::sleep_for(10ms);
    ::send(from.peer(), "z", 1, MSG_NOSIGNAL);
  });
  const Clock::time_point start = Clock::now();
  // Nothing is available, so the splice returns SOCK_WOULDBLOCK within its short grace.
  EXPECT_EQ(src.SpliceIn(pipe, 4096), SOCK_WOULDBLOCK);
  EXPECT_LT(seconds_since(start), 0.5);
  checked = true;
  late.join();
  char z;
  // Reads the late "z" so it does not mix with the data; it is the extra byte counted in
  // `passed.bytes`.
  ASSERT_EQ(src.Read(&z, 1, 2), 1);
  const uint64_t before = src.bytes_read();

  const std::string data = pattern(700000, 5);
  std::thread sender([&] { send_all(from.peer(), data); });
  std::string got;
  std::thread receiver([&] { got = read_all(to.peer(), 3000); });
  std::size_t moved = 0;
  while (moved < data.size()) {
    // Waiting for readiness first; a SOCK_WOULDBLOCK still just retries.
    pollfd p{src.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    ssize_t in = src.SpliceIn(pipe, data.size() - moved);
    if (in == SOCK_WOULDBLOCK) continue;
    ASSERT_GT(in, 0);
    // The pipe holds exactly what came in, and SpliceOut empties it.
    EXPECT_EQ(pipe.held(), static_cast<std::size_t>(in));
    ASSERT_EQ(dst.SpliceOut(pipe), in);
    EXPECT_EQ(pipe.held(), 0u);
    moved += static_cast<std::size_t>(in);
  }
  sender.join();
  ::shutdown(dst.fd(), SHUT_WR);
  receiver.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(src.bytes_read() - before, data.size());
  EXPECT_EQ(dst.bytes_written(), data.size());
  // 700000 spliced bytes plus the one "z" read earlier.
  EXPECT_EQ(passed.bytes, data.size() + 1);  // the byte read above and the spliced ones
  // Counts come per splice, so 700000 bytes give several events.
  EXPECT_GT(passed.events, 1);

  ::shutdown(from.peer(), SHUT_WR);
  pollfd p{src.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  // After the peer's end, SpliceIn returns 0 and the error observer sees one end.
  EXPECT_EQ(src.SpliceIn(pipe, 4096), 0);
  EXPECT_EQ(passed.ends, 1) << "the end of data reaches the error observers";
}

TEST(SocketSplice, ARefusingObserverLeavesTheBytesInThePipe) {
  TcpPair from;
  Socket src(from.take_ours());
  Seen seen;
  seen.refuse_tag = 1;
  src.CallBackAdd(record<1>, &seen, SOCK_EVENT_READ | SOCK_EVENT_PASSED);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  from.peer_send("refused bytes");
  TcpPair::wait_readable(src.fd(), 13);
  errno = 0;
  // The refusal fails the splice with ECANCELED after the bytes entered the pipe: they stay held
  // and are counted as read.
  EXPECT_EQ(src.SpliceIn(pipe, 4096), SOCK_ERROR);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(pipe.held(), 13u);
  EXPECT_EQ(src.bytes_read(), 13u);
  ASSERT_EQ(seen.events.size(), 1u);
  // The observer got a count with a null buffer, which `record` logs as "<end>".
  EXPECT_EQ(seen.events[0].second, "<end>") << "a count without bytes";
}

// CPU time of this thread alone, telling waiting apart from spinning.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A destination that takes nothing fails the splice after its I/O timeout, once, and
// without spinning: whether the kernel waits (a blocking descriptor) or a poll does.
TEST_F(SocketLog, ASplicedDestinationThatNeverReadsFailsAfterItsTimeout) {
  enum Mode { BLOCKING, NONBLOCKING, NONBLOCKING_LATER };
  for (const Mode mode : {BLOCKING, NONBLOCKING, NONBLOCKING_LATER}) {
    SCOPED_TRACE(mode == BLOCKING      ? "blocking descriptor"
                 : mode == NONBLOCKING ? "non-blocking descriptor"
                                       : "made non-blocking behind the socket's back");
    TcpPair from, to(true);
    Socket src(from.take_ours());
    const int out = to.take_ours();
    // Set before the Socket adopts the descriptor, so the Socket knows it is non-blocking.
    if (mode == NONBLOCKING) {
      ASSERT_EQ(net_blocking(out, false), 0);
    }
    Socket dst(out);
    if (mode == NONBLOCKING_LATER) {
      // Set after adoption, so the Socket still treats the descriptor as blocking.
      ASSERT_EQ(net_blocking(out, false), 0);
    }
    dst.Set_io_timeout(300ms);
    SplicePipe pipe;
    ASSERT_TRUE(pipe.Open());
    // Exactly one pipe capacity, so the full pipe cannot fit the stalled destination.
    const std::string data = pattern(pipe.capacity(), 9);
    std::thread sender([&] { send_all(from.peer(), data); });
    std::size_t in = 0;
    while (in < data.size()) {
      pollfd p{src.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 3000), 1);
      ssize_t n = src.SpliceIn(pipe, data.size() - in);
      if (n > 0) in += static_cast<std::size_t>(n);
    }
    sender.join();
    ASSERT_EQ(pipe.held(), data.size());
    const Clock::time_point start = Clock::now();
    const double cpu = thread_cpu_seconds();
    errno = 0;
    EXPECT_EQ(dst.SpliceOut(pipe), SOCK_ERROR);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.25);
    // 0.25 to 0.55 s means one 300 ms timeout, not two in a row.
    EXPECT_LT(seconds_since(start), 0.55) << "one timeout, not two";
    // Under 0.1 s of CPU across a 300 ms wait means sleeping, not polling in a loop.
    EXPECT_LT(thread_cpu_seconds() - cpu, 0.1) << "waited, did not spin";
    EXPECT_TRUE(dst.error);
    EXPECT_GT(pipe.held(), 0u) << "what did not leave stays for the caller to drop";
    // Bytes written are exactly those that left the pipe.
    EXPECT_EQ(dst.bytes_written(), data.size() - pipe.held());
    EXPECT_TRUE(logged("[socket write.1:110]"));
  }
}

// A splice to a connection shut for writing fails as a send does: a return value, not a
// signal that ends the process.
TEST(SocketSplice, ABrokenConnectionIsAReturnValueNotASignal) {
  TcpPair from, to;
  Socket src(from.take_ours());
  Socket dst(to.take_ours());
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  from.peer_send("doomed");
  TcpPair::wait_readable(src.fd(), 6);
  ASSERT_EQ(src.SpliceIn(pipe, 4096), 6);
  // Shutting our own write side makes any further send fail with EPIPE.
  ASSERT_EQ(::shutdown(dst.fd(), SHUT_WR), 0);
  errno = 0;
  EXPECT_EQ(dst.SpliceOut(pipe), SOCK_ERROR);  // SIGPIPE's default action would end the test
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(dst.error);
  sigset_t pending;
  sigemptyset(&pending);
  // No SIGPIPE is left pending after the failed splice.
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the signal was taken back";
}

// A splice on the descriptor FillWithin made wait leaves it so: FillWithin still waits its
// grace for input that is about to come.
TEST(SocketSplice, FillWithinWaitsAgainAfterASplice) {
  TcpPair pair;
  Socket s(pair.take_ours());
  // The same grace both times: only a descriptor made to wait again can wait for it.
  EXPECT_EQ(s.FillWithin(300ms), SOCK_ERROR);
  // The first FillWithin waits its full 300 ms grace and times out.
  EXPECT_EQ(errno, ETIMEDOUT);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  // With nothing to read, the splice returns SOCK_WOULDBLOCK.
  EXPECT_EQ(s.SpliceIn(pipe, 4096), SOCK_WOULDBLOCK);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    pair.peer_send("soon");
  });
  // The 4 bytes arrive at 100 ms, inside the second 300 ms grace.
  EXPECT_EQ(s.FillWithin(300ms), 4);
  later.join();
  EXPECT_EQ(s.Buffered(), "soon");
}

TEST_F(SocketLog, DescriptorHelpers) {
  TcpPair pair;
  int fd = pair.take_ours();
  Socket s(fd);
  std::size_t n = 99;
  // 0 with a count of 0: nothing unread yet.
  EXPECT_EQ(net_get_unread(fd, &n), 0);
  EXPECT_EQ(n, 0u);
  pair.peer_send("seven!!");
  TcpPair::wait_readable(fd, 7);
  EXPECT_EQ(net_get_unread(fd, &n), 1);
  EXPECT_EQ(n, 7u);
  // Descriptor 0 gives -1 from both queries.
  EXPECT_EQ(net_get_unread(0, &n), -1);
  EXPECT_EQ(net_get_unsent(0, &n), -1);
  EXPECT_GE(net_get_unsent(fd, &n), 0);

  EXPECT_EQ(set_nodelay(fd, true), 0);
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_NE(v, 0);
  // Descriptor 0 is skipped and reported as success.
  EXPECT_EQ(set_nodelay(0, true), 0);  // ignored

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A pipe is not a socket: the negative errno comes back, and the failure is logged.
  EXPECT_EQ(set_nodelay(pipefd[0], true), -ENOTSOCK);
  EXPECT_TRUE(logged("[socket read TCP_NODELAY retune :88]"));
  EXPECT_EQ(net_get_unread(-5, &n), -1);
  // An out-of-range descriptor fails, and the failure is logged.
  EXPECT_LT(net_blocking(1000000, true), 0);
  EXPECT_TRUE(logged("net_blocking 9:"));
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  // Returns the descriptor's pending error, 0 here; the tag and number given appear in the log
  // line when the query itself fails.
  EXPECT_EQ(net_get_error(fd, "here", 42), 0);
  EXPECT_EQ(net_get_error(1000000, "there", 7), EBADF);
  EXPECT_TRUE(logged("there:7 wsaerr: [9:"));

  // Linger on with a zero time, as the checks below read back.
  net_linger_off(fd);
  linger l{};
  len = sizeof l;
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
}

TEST_F(SocketLog, PendingErrorIsReported) {
  // A refused non-blocking connect leaves ECONNREFUSED pending on the descriptor.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 reserves a free port, and closing the socket leaves nothing listening there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  ::close(probe);  // nothing listens on this port now
  // Non-blocking, so connect may return at once with EINPROGRESS.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  int r = ::connect(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  // On loopback the refusal may also come back immediately.
  ASSERT_TRUE(r == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  pollfd p{s.fd(), POLLOUT, 0};
  ::poll(&p, 1, 2000);
  // The refusal is read back as the descriptor's pending error.
  EXPECT_EQ(net_get_error(s.fd(), "connect", 9), ECONNREFUSED);
  EXPECT_TRUE(logged("connect:9 so_err: [111:"));
}

}  // namespace
