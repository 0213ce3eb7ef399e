// Transfer engine over loopback TCP connections: a thread plays the server, the test plays
// the client; counted, open-ended and buffered bodies, peers that leave or pipeline, and the
// chunked writer.
#include "http/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "testutil.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "logs/perflog.h"
#include "net/socket.h"
#include "net/splice.h"
#include "proxy/main.h"

namespace {


// Builds a deterministic run of lowercase letters. The i / 251 term shifts the 26-letter cycle by
// one every 251 bytes, so a block that is dropped, repeated or moved shows up as a mismatch. For
// example, i = 0 gives 'a' and i = 1 gives 'h'; i = 251 gives 1758 % 26 = 16, 'q', where the plain
// cycle would give 'p'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A connection whose client and server sockets each face a peer descriptor held by the test.
class TransferTest : public testing::Test {
 protected:
  // Each tcp_pair yields two connected loopback descriptors. The first of each pair becomes a
  // Socket owned by conn, and the second stays a raw descriptor that the test's threads use as the
  // client or the server. Keepalive starts at 1 on both sides, so a test can see a failure clear
  // it to 0.
  void SetUp() override {
    auto [cp, cpeer] = tcp_pair();
    auto [sp, speer] = tcp_pair();
    ASSERT_GE(cp, 0);
    ASSERT_GE(sp, 0);
    conn.client = std::make_unique<Socket>(cp);
    conn.server = std::make_unique<Socket>(sp);
    client_peer = cpeer;
    server_peer = speer;
    conn.ip = "127.0.0.1";
    conn.ctimeout = conn.timeout = conn.keeptimeout = 5;
    conn.keepalive_client = conn.keepalive_server = 1;
  }
  // Also called by hand between table cases. Threads are joined before the peers are closed
  // because their scripts still use those descriptors. A peer a thread already closed is marked -1
  // and skipped here, and SetUp overwrites both descriptors afterwards.
  void TearDown() override {
    if (server_thread.joinable()) server_thread.join();
    if (client_thread.joinable()) client_thread.join();
    if (client_peer >= 0) close(client_peer);
    if (server_peer >= 0) close(server_peer);
    transfer_cache_readers_hook = nullptr;
  }

  // The script runs on its own thread with the server-side peer. Scripts capture the test's locals
  // by reference, so the test must join through wait_server or TearDown before those locals go out
  // of scope.
  void serve(std::function<void(int)> script) {
    server_thread = std::thread([this, script = std::move(script)] { script(server_peer); });
  }
  // Collects what the client receives until the proxy's client socket goes away.
  void collect() {
    // read_all runs until the other end closes. That happens only when client_received drops
    // conn.client, so the result is whole only after that call.
    client_thread = std::thread([this] { received = read_all(client_peer); });
  }
  std::string client_received() {
    // Dropping the proxy's client socket first is what ends read_all. Joining before the reset
    // would wait for an end that never comes.
    conn.client.reset();
    if (client_thread.joinable()) client_thread.join();
    return received;
  }
  // The scripted server may still use the test's locals until it is joined.
  void wait_server() {
    if (server_thread.joinable()) server_thread.join();
  }

  // The connection under test. Its two Sockets face client_peer and server_peer.
  CONNECTION_T conn;
  int client_peer = -1, server_peer = -1;
  std::thread server_thread, client_thread;
  // Written only by the collecting thread; read only after that thread is joined.
  std::string received;
};

// The server sends the 300000-byte body followed by 13 more bytes on the same stream. A counted
// transfer must stop on the body's last byte and leave the connection fit for reuse.
TEST_F(TransferTest, CountedBodyMovesExactlyItsLengthAndLeavesTheRest) {
  const std::string body = pattern(300000);
  serve([&](int fd) { send_all(fd, body + "NEXT RESPONSE"); });
  collect();
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(body.size())),
            static_cast<int64_t>(body.size()));
  EXPECT_FALSE(conn.flags & CONN_FAILED);
  EXPECT_EQ(conn.keepalive_server, 1);
  // Joined first, so all 13 trailing bytes have been sent before the read looks for them.
  server_thread.join();
  std::string rest(13, '\0');
  EXPECT_EQ(conn.server->Read(rest.data(), 13, 2), 13) << "bytes after the body stay unread";
  EXPECT_EQ(rest, "NEXT RESPONSE");
  EXPECT_EQ(client_received(), body);
}

// Only 49990 of the 50000 bytes arrive before the server half-closes. The result is the count
// actually forwarded, not the count asked for, and the failure marks the server socket and stops
// its reuse.
TEST_F(TransferTest, CountedBodyCutShortFailsAndKeepsWhatWasSent) {
  const std::string body = pattern(50000);
  serve([&](int fd) {
    send_all(fd, std::string_view(body).substr(0, body.size() - 10));
    shutdown(fd, SHUT_WR);
  });
  collect();
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(body.size())),
            static_cast<int64_t>(body.size() - 10));
  EXPECT_TRUE(conn.flags & CONN_FAILED);
  EXPECT_TRUE(conn.server->error);
  EXPECT_EQ(conn.keepalive_server, 0);
  EXPECT_EQ(client_received(), body.substr(0, body.size() - 10));
  wait_server();
}

// An open-ended body ends with the server closing, whether it comes at once or in whole read
// blocks with pauses between them (the read after a full block finds nothing yet and must
// wait for the next one, not take the silence for an end).
struct Arrival {
  // Total body length in bytes.
  std::size_t size;
  std::size_t piece;  // bytes sent at once, then a pause
};
class OpenEndedTransferTest : public TransferTest, public testing::WithParamInterface<Arrival> {};

// The first piece goes out at once and later ones after a 50 ms pause. For {3R + 100, R}, with R =
// TRANSFER_FORWARD_READ, pieces start at 0, R, 2R and 3R. substr trims the last one to 100 bytes,
// and the server's half-close follows it.
TEST_P(OpenEndedTransferTest, BodyEndsWithTheServerClosing) {
  const std::string body = pattern(GetParam().size);
  serve([&](int fd) {
    for (std::size_t at = 0; at < body.size(); at += GetParam().piece) {
      if (at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send_all(fd, std::string_view(body).substr(at, GetParam().piece));
    }
    shutdown(fd, SHUT_WR);
  });
  collect();
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, TRANSFER_UNTIL_CLOSE),
            static_cast<int64_t>(body.size()));
  EXPECT_FALSE(conn.flags & CONN_FAILED);
  EXPECT_EQ(client_received(), body);
  wait_server();
}

// One case where the whole body is sent at once, and one where it comes in three full forward-read
// blocks plus a 100-byte tail.
INSTANTIATE_TEST_SUITE_P(Arrivals, OpenEndedTransferTest,
                         testing::Values(Arrival{70000, 70000},
                                         Arrival{3 * TRANSFER_FORWARD_READ + 100,
                                                 TRANSFER_FORWARD_READ}));

TEST_F(TransferTest, OpenEndedBodyThatStallsIsAFailureNotAnEnd) {
  // A one-second timeout keeps the stall short.
  conn.timeout = 1;
  std::atomic<bool> done{false};
  serve([&](int fd) {
    send_all(fd, "partial");
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  collect();
  // 7 is the length of "partial". done is set only after the transfer returns, so the server holds
  // the connection open, silent, for the whole transfer.
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, TRANSFER_UNTIL_CLOSE), 7);
  done = true;
  wait_server();
  EXPECT_TRUE(conn.flags & CONN_FAILED) << "a stall cannot be told from a complete body";
  EXPECT_EQ(client_received(), "partial");
}

// The server writes 16 KiB pieces until told to stop or until a send fails.
TEST_F(TransferTest, ClientThatLeavesEndsTheDownload) {
  std::atomic<bool> stop{false};
  serve([&](int fd) {
    const std::string piece = pattern(16384);
    while (!stop && send_all(fd, piece)) {
    }
  });
  // The client reads a little, then goes away.
  std::string first(1000, '\0');
  // Reads the first 1000 bytes, then closes. client_peer is set to -1 so TearDown does not close
  // the descriptor again.
  client_thread = std::thread([&] {
    size_t got = 0;
    while (got < first.size()) {
      ssize_t n = recv(client_peer, first.data() + got, first.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(client_peer);
    client_peer = -1;
  });
  // 2^34 bytes, 16 GiB, so the transfer can end only through the client leaving.
  const int64_t size = int64_t{1} << 34;  // far more than will ever be sent
  const int64_t moved = net_transfer(&conn, TRANSFER_FROM_SERVER, size);
  stop = true;
  // The server thread may be blocked in a send that no one drains. Dropping the proxy's server
  // socket makes that send fail, so the join can finish.
  conn.server.reset();
  wait_server();
  EXPECT_LT(moved, size);
  EXPECT_TRUE(conn.flags & CONN_FAILED);
  EXPECT_TRUE(conn.client->error);
  EXPECT_EQ(conn.keepalive_client, 0);
  EXPECT_EQ(conn.keepalive_server, 0);
}

// With caching on and the hook reporting 2 readers, losing the client must not end the download.
// The connection's own address stands in as the cache entry because only the pointer is passed
// around. The server holds back all but the first 1000 bytes until the client has left, then waits
// 50 ms, so most of the body moves after the client is gone.
TEST_F(TransferTest, DownloadSharedThroughTheCacheOutlivesItsClient) {
  struct CACHEMAP *entry = reinterpret_cast<CACHEMAP *>(&conn);  // never dereferenced here
  conn.cache = entry;
  conn.flags |= CONN_CACHING;
  transfer_cache_readers_hook = [](CACHEMAP *) { return 2; };
  const std::string body = pattern(400000);
  std::atomic<bool> client_gone{false};
  serve([&](int fd) {
    send_all(fd, body.substr(0, 1000));
    while (!client_gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(fd, body.substr(1000));
  });
  // Takes 1000 bytes, then closes and raises client_gone, which releases the rest of the server's
  // body.
  client_thread = std::thread([&] {
    char buf[1000];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = recv(client_peer, buf, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(client_peer);
    client_peer = -1;
    client_gone = true;
  });
  uint64_t seen = 0;
  // Adds up every length reported on reads from the server. It ignores the bytes and returns 0.
  conn.server->CallBackAdd(
      [](void *arg, ssize_t len, const char *) {
        *static_cast<uint64_t *>(arg) += static_cast<uint64_t>(len);
        return 0;
      },
      &seen, SOCK_EVENT_READ);
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(body.size())),
            static_cast<int64_t>(body.size()));
  EXPECT_FALSE(conn.flags & CONN_FAILED);
  EXPECT_TRUE(conn.flags & CONN_CLIENT_GONE);
  // The transfer dropped the departed client's socket instead of failing on it.
  EXPECT_EQ(conn.client, nullptr);
  EXPECT_EQ(seen, body.size()) << "the read callback (the cache writer) saw the whole body";
  conn.cache = nullptr;
  wait_server();
  client_thread.join();
}

// The client sends its next request once it holds more than 1000 bytes of the body, while the
// server still holds back the second half. The transfer must deliver the whole body and leave the
// request in the client socket.
TEST_F(TransferTest, ClientPipeliningDuringADownloadKeepsItsNextRequest) {
  const std::string body = pattern(200000);
  const std::string next = "GET http://example.org/next HTTP/1.1\r\nHost: example.org\r\n\r\n";
  std::atomic<bool> sent{false};
  serve([&](int fd) {
    send_all(fd, body.substr(0, 100000));
    while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(fd, body.substr(100000));
  });
  // sent is set only after the request is fully written. The server waits on it, then 50 ms more,
  // so the request lands before the body resumes.
  client_thread = std::thread([&] {
    std::string got;
    char buf[65536];
    while (got.size() < body.size()) {
      if (!sent && got.size() > 1000) {
        send_all(client_peer, next);
        sent = true;
      }
      ssize_t n = recv(client_peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    received = got;
  });
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(body.size())),
            static_cast<int64_t>(body.size()));
  client_thread.join();
  EXPECT_FALSE(conn.flags & CONN_FAILED);
  EXPECT_EQ(received, body);
  std::string line;
  // The client socket must be readable after the transfer, which shows the bytes that came in
  // during the download were kept, not dropped.
  ASSERT_GT(conn.client->GetLine(&line, 2), 0) << "the next request waits in the client socket";
  EXPECT_EQ(line, "GET http://example.org/next HTTP/1.1\r\n");
  wait_server();
}

// Runs the other direction with an odd length, 123457. The body flows from client_peer through the
// proxy's client socket to its server socket and out to server_peer.
TEST_F(TransferTest, RequestBodyFromClientToServer) {
  const std::string body = pattern(123457);
  client_thread = std::thread([&] { send_all(client_peer, body); });
  std::string got;
  server_thread = std::thread([&] {
    char buf[65536];
    while (got.size() < body.size()) {
      ssize_t n = recv(server_peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_CLIENT, static_cast<int64_t>(body.size())),
            static_cast<int64_t>(body.size()));
  server_thread.join();
  EXPECT_EQ(got, body);
  EXPECT_FALSE(conn.flags & CONN_FAILED);
}

// ---- bodies that no one looks at ------------------------------------------------------------

// Equal byte strings, or where they part (a megabyte of pattern says nothing in a failure).
testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  // Finds the first index where the two strings part. For "abcX" against "abcd" that is 3. substr
  // clamps at the end, so a string that is a prefix of the other prints as empty there.
  if (got == want) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << ", first difference at " << at << ": \""
                                     << got.substr(at, 16) << "\" instead of \""
                                     << want.substr(at, 16) << "\"";
}

// What a read observer of the source was given: the bytes it saw, and the count of bytes
// that passed it unseen.
struct Observed {
  // Bytes the observer was handed.
  std::string seen;
  // Bytes reported with a null buffer, which moved without being shown.
  uint64_t passed = 0;
};
int observe(void *arg, ssize_t len, const char *buf) {
  auto *o = static_cast<Observed *>(arg);
  // Reports with no length carry nothing to record.
  if (len <= 0) return 0;
  if (buf) o->seen.append(buf, static_cast<std::size_t>(len));
  else o->passed += static_cast<uint64_t>(len);
  return 0;
}

// Globals because count_bytes must be a plain function with no captures to fit socket_bytes_hook.
uint64_t hook_in = 0, hook_out = 0;
void count_bytes(uint64_t in, uint64_t out) {
  hook_in += in;
  hook_out += out;
}

// The same body through the pipe and through user space: what arrives, what stays in the
// source for the next message, what the observer gets, and every byte count.
TEST_F(TransferTest, SplicedAndCopiedBodiesArriveAndCountAlike) {
  // An observer with both bits accepts counts for bytes it is not shown. The cases with this mask
  // expect the spliced path, and the cases with READ alone expect every byte copied.
  const int COUNTS = SOCK_EVENT_READ | SOCK_EVENT_PASSED;
  struct Case {
    const char *what;
    int mask;               // the source's read observer
    bool counted;           // else the body ends with the server closing
    std::size_t size;
    std::size_t piece;      // sent at once, then a pause
    std::size_t buffered;   // body bytes already in the source's input buffer
    std::string queued;     // output still pending on the destination
    bool spliced;
  };
  const Case cases[] = {
      {"counted, observer takes counts", COUNTS, true, 1u << 20, 1u << 20, 0, "", true},
      {"counted, observer needs the bytes", SOCK_EVENT_READ, true, 1u << 20, 1u << 20, 0, "",
       false},
      {"until close in pieces, counts", COUNTS, false, 3 * TRANSFER_FORWARD_READ + 100,
       TRANSFER_FORWARD_READ, 0, "", true},
      {"until close in pieces, bytes", SOCK_EVENT_READ, false, 3 * TRANSFER_FORWARD_READ + 100,
       TRANSFER_FORWARD_READ, 0, "", false},
      {"body partly buffered already", COUNTS, true, 500000, 500000, 3000, "", true},
      {"destination output pending", COUNTS, true, 500000, 500000, 0, "HTTP/1.1 200 OK\r\n\r\n",
       true},
  };
  // Each case gets fresh sockets. Threads are joined and peers closed before conn is replaced, and
  // its old Sockets are destroyed with it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    conn = CONNECTION_T();
    SetUp();
    const std::string body = pattern(c.size);
    // Only a counted body can be followed by another message. An until-close body ends at the
    // half-close.
    const std::string next = c.counted ? "NEXT RESPONSE" : "";
    serve([&](int fd) {
      // The first buffered bytes are never sent; PushFront supplies them. For "body partly
      // buffered already", one send carries 497000 body bytes plus "NEXT RESPONSE".
      for (std::size_t at = c.buffered; at < body.size(); at += c.piece) {
        if (at > c.buffered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t n = std::min(c.piece, body.size() - at);
        // The next message comes with the end of the body, in the same segments.
        send_all(fd, body.substr(at, n) + (at + n == body.size() ? next : ""));
      }
      if (!c.counted) shutdown(fd, SHUT_WR);
    });
    Observed observed;
    conn.server->CallBackAdd(observe, &observed, c.mask);
    // Places the body's first bytes in the source's input buffer as if already read. With buffered
    // 0 this adds nothing.
    conn.server->PushFront(body.data(), c.buffered);
    // Leaves output pending on the destination. The first bytes the client gets are this queued
    // text, then the body.
    conn.client->Queue(c.queued.data(), c.queued.size());
    collect();
    // The rest of the body waits in the socket behind the buffered bytes: a read of those
    // could take it along.
    pollfd ready{conn.server->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 2000), 1);
    // The performance counters are process-wide, so each case checks only the difference.
    const uint64_t perf_in = performance_log.get(PerformanceLog::BYTES_IN);
    const uint64_t perf_out = performance_log.get(PerformanceLog::BYTES_OUT);

    EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER,
                           c.counted ? static_cast<int64_t>(body.size()) : TRANSFER_UNTIL_CLOSE),
              static_cast<int64_t>(body.size()));
    EXPECT_FALSE(conn.flags & CONN_FAILED);
    wait_server();

    // For "body partly buffered already", read is 500000 - 3000 = 497000. For "destination output
    // pending", written is 500000 + 19, the length of the queued status line and blank line.
    const uint64_t read = body.size() - c.buffered;  // pushed-back bytes were read before
    const uint64_t written = body.size() + c.queued.size();
    EXPECT_EQ(conn.server->bytes_read(), read);
    EXPECT_EQ(conn.client->bytes_written(), written);
    EXPECT_EQ(performance_log.get(PerformanceLog::BYTES_IN) - perf_in, read);
    EXPECT_EQ(performance_log.get(PerformanceLog::BYTES_OUT) - perf_out, written);
    if (c.spliced) {
      // Buffered bytes are read alone; everything behind them passes through the pipe.
      EXPECT_TRUE(same_bytes(observed.seen, body.substr(0, c.buffered)));
      EXPECT_EQ(observed.seen.size() + observed.passed, body.size());
      EXPECT_GT(observed.passed, 0u);
    } else {
      EXPECT_TRUE(same_bytes(observed.seen, body)) << "an observer that needs the bytes sees all";
      EXPECT_EQ(observed.passed, 0u);
    }
    if (c.counted) {
      std::string rest(next.size(), '\0');
      EXPECT_EQ(conn.server->Read(rest.data(), static_cast<ssize_t>(rest.size()), 2),
                static_cast<ssize_t>(rest.size()));
      EXPECT_EQ(rest, next) << "the next message stays in the source";
    }

    // Totals are taken before the hook is swapped in. The test expects the hook, called while the
    // two sockets are destroyed, to report exactly those lifetime totals. The saved hook is
    // restored only after both resets.
    hook_in = hook_out = 0;
    const uint64_t in_total = conn.server->bytes_read() + conn.client->bytes_read();
    const uint64_t out_total = conn.server->bytes_written() + conn.client->bytes_written();
    auto saved_hook = socket_bytes_hook;
    socket_bytes_hook = count_bytes;
    const std::string got = client_received();
    conn.server.reset();
    socket_bytes_hook = saved_hook;
    EXPECT_TRUE(same_bytes(got, c.queued + body));
    EXPECT_EQ(hook_in, in_total);
    EXPECT_EQ(hook_out, out_total);
  }
}

// A destination that fails halfway leaves bytes in the thread's pipe; the next transfer of
// the thread must carry only its own body.
TEST_F(TransferTest, BytesLeftInThePipeNeverReachALaterTransfer) {
  // Each case ends the first transfer a different way, then runs a clean transfer on the same
  // thread.
  struct Case {
    const char *what;
    bool reset;  // the client resets the connection; else it stops reading and times out
  };
  const Case cases[] = {{"destination times out", false}, {"destination resets", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    conn = CONNECTION_T();
    SetUp();
    // Small buffers on the client side: the pipe cannot drain into them.
    const int small = 16384;
    // With send and receive buffers of 16384, most of the 8 MiB stays in the proxy and, through
    // the splice path, in the thread's pipe when the destination fails.
    setsockopt(conn.client->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A 300 ms timeout ends the first case. The reset case gets 10 s, so only the reset can end
    // it.
    conn.client->Set_io_timeout(std::chrono::milliseconds(c.reset ? 10000 : 300));
    // Uppercase 'X' never occurs in pattern's output, so any stale byte that leaked into the
    // second body would show in the comparison.
    const std::string stale(8u << 20, 'X');
    serve([&](int fd) { send_all(fd, stale); });
    Observed first;
    conn.server->CallBackAdd(observe, &first, SOCK_EVENT_READ | SOCK_EVENT_PASSED);
    // After 300 ms the client's descriptor is closed with linger turned off through
    // net_linger_off, which is how this case makes the client reset.
    if (c.reset)
      client_thread = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        net_linger_off(client_peer);
        close(client_peer);
        client_peer = -1;
      });
    EXPECT_LT(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(stale.size())),
              static_cast<int64_t>(stale.size()));
    EXPECT_TRUE(conn.flags & CONN_FAILED);
    EXPECT_TRUE(conn.client->error);
    // More bytes entered through the pipe than reached the client, so the pipe still held some
    // when the transfer failed.
    EXPECT_GT(first.passed, conn.client->bytes_written()) << "the failure left bytes in the pipe";
    conn.server.reset();  // ends the server's send
    wait_server();
    if (client_thread.joinable()) client_thread.join();

    // New sockets but the same thread, and therefore the same pipe as the failed transfer.
    TearDown();
    conn = CONNECTION_T();
    SetUp();
    const std::string body = pattern(200000);
    serve([&](int fd) { send_all(fd, body); });
    Observed second;
    conn.server->CallBackAdd(observe, &second, SOCK_EVENT_READ | SOCK_EVENT_PASSED);
    collect();
    EXPECT_EQ(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(body.size())),
              static_cast<int64_t>(body.size()));
    EXPECT_EQ(second.passed, body.size()) << "the second body went through the pipe too";
    EXPECT_TRUE(same_bytes(client_received(), body));
    // Nothing is left behind in the thread's pipe after the clean transfer.
    EXPECT_EQ(splice_pipe().held(), 0u);
    wait_server();
  }
}

// A download limit refuses the block that passes it, on both paths: the transfer stops as
// cancelled and the client gets no byte beyond the limit.
TEST_F(TransferTest, DownloadLimitStopsBothPaths) {
  // Runs the same limit once through the pipe and once through user-space copies.
  struct Case {
    const char *what;
    int mask;
    // Spliced, at most one byte past the limit may be read; copied, up to one whole forward read
    // past it.
    uint64_t max_read;  // most bytes taken from the server
  };
  constexpr uint64_t LIMIT = 100000;
  const Case cases[] = {
      {"spliced", SOCK_EVENT_READ | SOCK_EVENT_PASSED, LIMIT + 1},
      {"copied", SOCK_EVENT_READ, LIMIT + TRANSFER_FORWARD_READ},
  };
  // Turned off for the test and restored after the loop.
  auto saved_hook = http_download_hook;
  http_download_hook = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    conn = CONNECTION_T();
    SetUp();
    const std::string body = pattern(1u << 20);
    serve([&](int fd) { send_all(fd, body); });
    conn.download_limit = LIMIT;
    // Registered before http_read_callback so it also records the step that the limit refuses.
    Observed passed;  // first, so that it also sees the refused step
    conn.server->CallBackAdd(observe, &passed, SOCK_EVENT_READ | SOCK_EVENT_PASSED);
    // The callback that enforces conn.download_limit, given the mask under test. Only the spliced
    // case also accepts counts for unseen bytes.
    conn.server->CallBackAdd(http_read_callback, &conn, c.mask);
    collect();
    EXPECT_LE(net_transfer(&conn, TRANSFER_FROM_SERVER, static_cast<int64_t>(body.size())),
              static_cast<int64_t>(LIMIT));
    EXPECT_TRUE(conn.flags & CONN_FAILED);
    EXPECT_LE(conn.server->bytes_read(), c.max_read);
    // Passed bytes appear exactly when the mask lets the stream skip user space.
    EXPECT_EQ(passed.passed > 0, (c.mask & SOCK_EVENT_PASSED) != 0);
    conn.server.reset();
    wait_server();
    const std::string got = client_received();
    EXPECT_LE(got.size(), LIMIT);
    EXPECT_TRUE(same_bytes(got, body.substr(0, got.size())));
  }
  http_download_hook = saved_hook;
}

// ---- net_filebuf_read -----------------------------------------------------------------------

TEST_F(TransferTest, FilebufReadStopsAtItsLimitAndLeavesTheRestUnread) {
  // The call asks for a 100000-byte body but caps the read at 30000. The result reports the cap
  // was hit, with exactly 30000 bytes taken and observed. A second call reads the remaining 70000
  // and ends the body.
  const std::string body = pattern(100000);
  serve([&](int fd) { send_all(fd, body); });
  uint64_t seen = 0;
  conn.server->CallBackAdd(
      [](void *arg, ssize_t len, const char *) {
        *static_cast<uint64_t *>(arg) += static_cast<uint64_t>(len);
        return 0;
      },
      &seen, SOCK_EVENT_READ);
  Filebuf out;
  EXPECT_EQ(net_filebuf_read(&out, &conn, TRANSFER_FROM_SERVER, 100000, 30000), TRANSFER_FULL);
  EXPECT_EQ(out.view(), body.substr(0, 30000));
  // The observer saw nothing past the cap, so the rest is still in the socket for the second call.
  EXPECT_EQ(seen, 30000u);
  EXPECT_FALSE(conn.flags & CONN_FAILED);
  EXPECT_EQ(net_filebuf_read(&out, &conn, TRANSFER_FROM_SERVER, 70000), TRANSFER_DONE);
  EXPECT_EQ(out.view(), body);
  wait_server();
}

// Results of net_filebuf_read: a complete counted body, one cut short, one ended by close, and one
// read with no buffer.
TEST_F(TransferTest, FilebufReadResults) {
  struct Case {
    const char *what;
    std::string sent;
    bool close_after;
    int64_t size;
    bool drop;  // read into no buffer
    TransferResult expected;
    std::string kept;
  };
  const Case cases[] = {
      {"counted, whole", "0123456789", false, 10, false, TRANSFER_DONE, "0123456789"},
      {"counted, cut short", "01234", true, 10, false, TRANSFER_FAILED, "01234"},
      {"until close", "abcdef", true, TRANSFER_UNTIL_CLOSE, false, TRANSFER_DONE, "abcdef"},
      {"dropped", "0123456789", false, 10, true, TRANSFER_DONE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    conn = CONNECTION_T();
    SetUp();
    serve([&](int fd) {
      send_all(fd, c.sent);
      if (c.close_after) shutdown(fd, SHUT_WR);
    });
    Filebuf out;
    // With a null buffer the bytes are consumed and dropped; out stays empty and the result is
    // still DONE.
    EXPECT_EQ(net_filebuf_read(c.drop ? nullptr : &out, &conn, TRANSFER_FROM_SERVER, c.size),
              c.expected);
    EXPECT_EQ(out.view(), c.kept);
    // CONN_FAILED is set exactly when the result is TRANSFER_FAILED.
    EXPECT_EQ((conn.flags & CONN_FAILED) != 0, c.expected == TRANSFER_FAILED);
    wait_server();
  }
}

// ---- sending buffers ------------------------------------------------------------------------

TEST_F(TransferTest, ChunkedWriterFramesBlocksInLowerCaseHex) {
  // BLOCKSIZE is process-wide, so it is saved and restored right after the call.
  const int saved = BLOCKSIZE;
  BLOCKSIZE = 8192;
  Filebuf buf;
  const std::string body = pattern(20000);
  buf.Add(body);
  collect();
  // 20000 splits into 8192 + 8192 + 3616. Each chunk is headed by its size in lowercase hex: 2000
  // for 8192 and e20 for 3616.
  EXPECT_EQ(net_filebuf_send_chunked_p(&buf, &conn, 0), 20000);
  BLOCKSIZE = saved;
  const std::string expected = "2000\r\n" + body.substr(0, 8192) + "\r\n2000\r\n" +
                               body.substr(8192, 8192) + "\r\ne20\r\n" + body.substr(16384) +
                               "\r\n";
  EXPECT_EQ(client_received(), expected) << "no final chunk: the caller ends the body";
}

TEST_F(TransferTest, BufferSendResults) {
  Filebuf buf;
  const std::string body = pattern(500000);
  buf.Add(body);
  collect();
  // Sending does not empty the buffer, so the later calls send the same 500000 bytes again.
  EXPECT_EQ(net_filebuf_send(&buf, &conn, 0), 500000);
  EXPECT_EQ(client_received(), body);

  // With the client marked gone, both send forms report the full length without writing.
  conn.flags |= CONN_CLIENT_GONE;
  EXPECT_EQ(net_filebuf_send(&buf, &conn, 0), 500000) << "a gone client counts as served";
  EXPECT_EQ(net_filebuf_send_chunked_p(&buf, &conn, 0), 500000);
  conn.flags &= ~CONN_CLIENT_GONE;
  // client_received already destroyed the client socket, so with the gone mark cleared there is
  // nothing to send to.
  EXPECT_EQ(net_filebuf_send(&buf, &conn, 0), -1) << "no client socket";

  // The server peer is closed, and the pause gives its close time to reach the proxy's socket.
  close(server_peer);
  server_peer = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool failed = false;
  // The first writes may still succeed before the peer's reply to them arrives, so up to five
  // attempts are made.
  for (int i = 0; i < 5 && !failed; i++) failed = net_filebuf_send(&buf, &conn, 1) < 0;
  EXPECT_TRUE(failed) << "writes to a closed server fail";
  EXPECT_TRUE(conn.server->error);
}

}  // namespace
