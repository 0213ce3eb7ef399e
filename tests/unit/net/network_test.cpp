#include "http/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/xml.h"
#include "core/log.h"
#include "proxy/main.h"

namespace {

using namespace std::chrono_literals;

// Parses dotted IPv4 text; text inet_pton refuses records a test failure and yields the
// zero-initialised address instead.
in_addr addr(const char *dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a;
}

// Port and address are stored in network byte order; port 0 lets the kernel pick one at bind time.
sockaddr_in loopback(int port, const char *ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr = addr(ip);
  return a;
}

// A loopback port nothing listens on (it was free a moment ago).
int free_port() {
  // Binds port 0 so the kernel chooses a port, reads the choice back with getsockname, then closes
  // the socket so the caller can bind that number itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking connect to a loopback port: the descriptor, or -1.
int raw_connect(int port) {
  // On a failed connect the descriptor is closed here, so callers only ever see a usable
  // descriptor or -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when O_NONBLOCK is clear in the descriptor's status flags.
bool fd_blocking(int fd) { return !(::fcntl(fd, F_GETFL) & O_NONBLOCK); }

// The descriptor of this process that listens on the port, or -1.
int find_listener(int port) {
  // Scans descriptor numbers 0 to 4095: getsockopt fails on numbers that are not open sockets, and
  // SO_ACCEPTCONN is nonzero only for listening ones; of those, the one bound to the IPv4 port is
  // returned. Tests use it to inspect the flags net_listen put on a socket it keeps to itself.
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
        a.sin_family == AF_INET && ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// A plain listener on a free loopback port, standing in for an origin server.
class RawListener {
 public:
  explicit RawListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  // Copying is deleted below so the descriptor is closed exactly once.
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener &) = delete;
  RawListener &operator=(const RawListener &) = delete;
  int port() const { return port_; }
  // The peer's address text of the next connection, or "" when none comes in 5 s.
  std::string accept_peer() {
    // Waits at most 5000 ms; the accepted socket is closed at once because only the peer's source
    // address is wanted, which shows the local address net_connect bound to.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept(fd_, reinterpret_cast<sockaddr *>(&peer), &len);
    if (c < 0) return "";
    ::close(c);
    return inet_text(peer.sin_addr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Aborts the test program when a step that must return never does (a hang is a failure,
// not a stuck run).
class Watchdog {
 public:
  // Members are constructed in declaration order, and thread_ is declared last, so run() starts
  // only after the mutex, condition variable and done_ exist.
  explicit Watchdog(const char *what) : what_(what), thread_([this] { run(); }) {}
  // done_ is set under the lock so the wait predicate cannot miss it; the notify then wakes run()
  // early and join waits for it to end.
  ~Watchdog() {
    {
      std::lock_guard g(lock_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

 private:
  // wait_for with a predicate returns false only when 30 s pass with done_ still false; aborting
  // from this thread ends the process even while the main thread sits inside the blocked call.
  void run() {
    std::unique_lock g(lock_);
    if (!cond_.wait_for(g, 30s, [this] { return done_; })) {
      std::fprintf(stderr, "never returned: %s\n", what_);
      std::abort();
    }
  }
  const char *what_;
  std::mutex lock_;
  std::condition_variable cond_;
  bool done_ = false;
  std::thread thread_;
};

// The hook lambdas installed in SetUp capture nothing, so what they record lives at namespace
// scope; tests clear these vectors before each call they check.
std::vector<std::string> stat_calls;
std::vector<NetPerfCounter> perf_calls;
std::vector<unsigned> tunnel_calls;

// Logs, counters and name resolution of every test here: names under ".test" resolve to
// loopback, every other name fails (nothing is ever sent to a name server).
class NetTest : public ::testing::Test {
 protected:
  // Saves the log target and BLOCKSIZE for TearDown, then installs the recording hooks and the DNS
  // cache before net_init, so anything net_init or later calls count or resolve goes through them.
  void SetUp() override {
    saved_log_ = log_buffer;
    log_buffer = &lines_;
    saved_blocksize_ = BLOCKSIZE;
    stat_calls.clear();
    perf_calls.clear();
    tunnel_calls.clear();
    // Each call is recorded as "group/counter", the form the tests' expected lists use.
    net_stat_hook = [](const char *g, const char *c) {
      stat_calls.push_back(std::string(g) + "/" + c);
    };
    net_perf_hook = [](NetPerfCounter c) { perf_calls.push_back(c); };
    connection_close_tunnel_hook = [](unsigned id) { tunnel_calls.push_back(id); };
    dnscache_install(&dns_);
    net_init();
  }
  // Listeners are closed first so their ports are free for the next test; hooks are reset to null
  // so nothing writes into these vectors after the fixture ends.
  void TearDown() override {
    net_listen_closeall();
    dnscache_install(nullptr);
    net_stat_hook = nullptr;
    net_perf_hook = nullptr;
    connection_close_tunnel_hook = nullptr;
    BLOCKSIZE = saved_blocksize_;
    log_buffer = saved_log_;
  }
  // Counts lines containing the text; a line holding it twice counts once.
  int count_logged(const std::string &s) const {
    int n = 0;
    for (const auto &l : lines_.lines())
      if (l.find(s) != std::string::npos) ++n;
    return n;
  }
  bool logged(const std::string &s) const { return count_logged(s) > 0; }
  void clear_log() { lines_.clear(); }

  // Names a test gives addresses of its own, in the order to try them.
  std::map<std::string, std::vector<NetAddress>> scripted_;
  DnsCache dns_{[this](const char *name) -> std::vector<NetAddress> {
    std::string n(name);
    if (auto it = scripted_.find(n); it != scripted_.end()) return it->second;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".test") == 0)
      return {NetAddress::of(addr("127.0.0.1"))};
    return {};
  }};
  LogBuffer lines_{2000};
  // Restored into log_buffer by TearDown.
  LogBuffer *saved_log_ = nullptr;
  int saved_blocksize_ = 0;
};

// ---- outgoing connections ------------------------------------------------------------------

TEST_F(NetTest, ConnectsToALoopbackListenerInBlockingMode) {
  // Cases run in order and share the cache: the IP literal touches no DNS counter, "origin.test"
  // misses and fills the cache, and "ORIGIN.test" is then expected to hit, so the cache must match
  // names regardless of letter case.
  RawListener origin;
  struct Case {
    const char *host;
    std::vector<std::string> stats;
    std::vector<NetPerfCounter> perf;
  };
  const Case cases[] = {
      {"127.0.0.1", {"network/successful connections"}, {PERF_CONNECTION_NEW}},
      {"origin.test", {"DNS cache/miss", "network/successful connections"},
       {PERF_DNS_MISS, PERF_CONNECTION_NEW}},
      {"ORIGIN.test", {"DNS cache/hit", "network/successful connections"},
       {PERF_DNS_HIT, PERF_CONNECTION_NEW}},
  };
  // Counters are cleared per case so each expected list covers only that case's connect.
  for (const Case &c : cases) {
    stat_calls.clear();
    perf_calls.clear();
    // The third argument is the time limit; the call at the end of the test uses the overload
    // without one.
    int fd = net_connect(c.host, origin.port(), 2);
    ASSERT_GE(fd, 0) << c.host;
    EXPECT_TRUE(fd_blocking(fd)) << c.host;
    EXPECT_EQ(origin.accept_peer(), "127.0.0.1") << c.host;
    EXPECT_EQ(stat_calls, c.stats) << c.host;
    EXPECT_EQ(perf_calls, c.perf) << c.host;
    ::close(fd);
  }
  int fd = net_connect("origin.test", origin.port());  // no time limit
  ASSERT_GE(fd, 0);
  ::close(fd);
}

TEST_F(NetTest, ConnectFailuresAreReportedByCode) {
  // Nothing listens on this port, so a connect to it is refused.
  const int closed = free_port();
  struct Case {
    const char *host;
    int port;
    int expected;
    const char *log;  // null: no line expected
    std::vector<std::string> stats;
    std::vector<NetPerfCounter> perf;
  };
  const std::vector<std::string> failed = {"network/failed connections"};
  const std::vector<NetPerfCounter> perf_failed = {PERF_CONNECTION_FAILED};
  // Argument errors count as failed connections without a checked log line; a name that cannot be
  // resolved adds the DNS failure counter before the failed-connection one, in that order.
  const Case cases[] = {
      {nullptr, 80, NET_CONNECT_BADARG, nullptr, failed, perf_failed},
      {"", 80, NET_CONNECT_BADARG, nullptr, failed, perf_failed},
      {"127.0.0.1", 0, NET_CONNECT_BADARG, nullptr, failed, perf_failed},
      {"127.0.0.1", -1, NET_CONNECT_BADARG, nullptr, failed, perf_failed},
      {"127.0.0.1", 65536, NET_CONNECT_BADARG, nullptr, failed, perf_failed},
      {"127.0.0.1", closed, NET_CONNECT_FAILED, "error: network: outbound connection: ", failed,
       perf_failed},
      {"nowhere.invalid", 80, NET_CONNECT_NODNS, "DNS: failed: nowhere.invalid",
       {"network/DNS failures", "network/failed connections"},
       {PERF_DNS_FAILURE, PERF_CONNECTION_FAILED}},
  };
  for (const Case &c : cases) {
    // A null host is shown as "(null)" because constructing a std::string from a null pointer is
    // undefined.
    const std::string where = std::string(c.host ? c.host : "(null)") + ":" + std::to_string(c.port);
    clear_log();
    stat_calls.clear();
    perf_calls.clear();
    EXPECT_EQ(net_connect(c.host, c.port, 2), c.expected) << where;
    // A null log field only skips the check; it does not assert that nothing was logged.
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << where;
    }
    EXPECT_EQ(stat_calls, c.stats) << where;
    EXPECT_EQ(perf_calls, c.perf) << where;
  }
}

// Fills the accept queue of a listener that never accepts until a further handshake stalls;
// the connections it opened go to *fillers. False when the kernel completes them all.
bool stall_listener(int port, std::vector<int> *fillers) {
  // Each pass opens one nonblocking connect and polls 300 ms for writability; a poll returning 0
  // means that handshake is still pending, so the queue is full. Every descriptor is pushed before
  // the check so the caller can close all of them; 16 completed handshakes give false.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers->push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) return true;
  }
  return false;
}

TEST_F(NetTest, ConnectGivesUpOnAListenerThatNeverAnswers) {
  // A listener that never accepts: once its queue is full, further handshakes stall.
  RawListener silent(0);
  std::vector<int> fillers;
  const bool stalled = stall_listener(silent.port(), &fillers);
  // GTEST_SKIP returns from the test, so the fillers are closed first.
  if (!stalled) {
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "this kernel completes every handshake to a full queue";
  }
  // With a 1 s limit the stalled handshake must end in NET_CONNECT_FAILED and a log line from the
  // poll step.
  EXPECT_EQ(net_connect("127.0.0.1", silent.port(), 1), NET_CONNECT_FAILED);
  EXPECT_TRUE(logged("error: network: outbound connection: poll[0]: 110:"));
  for (int fd : fillers) ::close(fd);
}

TEST_F(NetTest, OutgoingConnectionsBindToTheChosenAddress) {
  RawListener origin;
  // Every 127/8 address is local on Linux; some sandboxes only have 127.0.0.1.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in second = loopback(0, "127.0.0.2");
  const bool have_second = ::bind(probe, reinterpret_cast<sockaddr *>(&second), sizeof second) == 0;
  ::close(probe);
  if (have_second) {
    int fd = net_connect("127.0.0.1", origin.port(), addr("127.0.0.2"), 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(origin.accept_peer(), "127.0.0.2");
    ::close(fd);
  }
  // An address this host does not have: logged, and the connection is made unbound.
  int fd = net_connect("127.0.0.1", origin.port(), addr("192.0.2.99"), 2);
  // Binding to an address the host lacks must not fail the connect: it is expected to be logged
  // and made from the default source.
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(logged("error: network: failed to bind on 192.0.2.99 for outgoing connection"));
  EXPECT_EQ(origin.accept_peer(), "127.0.0.1");
  ::close(fd);
}

// ---- listeners -----------------------------------------------------------------------------

TEST_F(NetTest, ListenAcceptAndDescribeTheClient) {
  // The returned value is the listener's table index, 0 for the first one opened.
  const int port = free_port();
  ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
  EXPECT_TRUE(logged("network: listening on 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(logged("network: listen queue: "));
  EXPECT_TRUE(logged("network: Memory allocation: per socket R/W: "));
  EXPECT_TRUE(logged("network: Changed TCP_KEEPIDLE to 900 seconds"));
  // A client that vanishes between poll and accept must not leave accept blocking.
  const int listener = find_listener(port);
  // The listener is expected nonblocking and close-on-exec, while the accepted client below is
  // expected blocking.
  ASSERT_GE(listener, 0);
  EXPECT_FALSE(fd_blocking(listener));
  EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);

  int peer = raw_connect(port);
  ASSERT_GE(peer, 0);
  // Waits up to the given time for a client on any listener; the record then carries the client's
  // address, the local address it reached and the listening port.
  ConnectionPtr conn = net_accept(5);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->ip, "127.0.0.1");
  EXPECT_EQ(conn->interface, "127.0.0.1");
  EXPECT_EQ(conn->port, port);
  ASSERT_NE(conn->client, nullptr);
  EXPECT_TRUE(conn->client->IsBlocking());
  EXPECT_TRUE(fd_blocking(conn->client->fd()));
  EXPECT_EQ(conn->keepalive_client, -1);
  ASSERT_EQ(::send(peer, "hello", 5, MSG_NOSIGNAL), 5);
  char buf[8] = {};
  // Reading back what the peer sent shows the client socket is the accepted connection.
  EXPECT_EQ(conn->client->Read(buf, 5, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ::close(peer);

  // Nothing more waiting.
  EXPECT_EQ(net_accept(0), nullptr);
}

TEST_F(NetTest, ListenOnEveryAddress) {
  const int port = free_port();
  ASSERT_EQ(net_listen(port, nullptr), 0);
  EXPECT_TRUE(logged("network: listening on 0.0.0.0:" + std::to_string(port)));
  int peer = raw_connect(port);
  ASSERT_GE(peer, 0);
  ConnectionPtr conn = net_accept(5);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->interface, "127.0.0.1");
  ::close(peer);
}

TEST_F(NetTest, ListenRefusesBadAddressesAndPorts) {
  const int port = free_port();
  struct Case {
    const char *address;
    int port;
    const char *shown;
  };
  const Case cases[] = {
      {"localhost", port, "localhost"},   {"1.2.3", port, "1.2.3"},
      {"256.1.1.1", port, "256.1.1.1"},   {"127.0.0.1 ", port, "127.0.0.1 "},
      {"127.0.0.1", 0, "127.0.0.1"},      {"127.0.0.1", -1, "127.0.0.1"},
      {"127.0.0.1", 65536, "127.0.0.1"},  {nullptr, 70000, "0.0.0.0"},
  };
  for (const Case &c : cases) {
    clear_log();
    EXPECT_EQ(net_listen(c.port, c.address), -1) << c.shown << ":" << c.port;
    EXPECT_TRUE(logged("error: network: failed to bind to " + std::string(c.shown) + ":" +
                       std::to_string(c.port)))
        << c.shown << ":" << c.port;
  }
  // A refused listen takes no table entry.
  EXPECT_EQ(net_listen_count(), 0);
}

// The second bind to the same address and port fails without disturbing the first listener, which
// still accepts.
TEST_F(NetTest, DuplicateBindFailsAndTheFirstKeepsServing) {
  const int port = free_port();
  ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
  EXPECT_EQ(net_listen(port, "127.0.0.1"), -1);
  EXPECT_TRUE(logged("error: network: failed to bind to 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(net_listen_count(), 1);

  int peer = raw_connect(port);
  ASSERT_GE(peer, 0);
  ConnectionPtr conn = net_accept(5);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->port, port);
  ::close(peer);
}

// Each successful net_listen returns the next index, 0 through LISTEN_MAX - 1; one more is refused
// and its port stays unbound, so a connect to it fails.
TEST_F(NetTest, TheTableHoldsTwentyListeners) {
  std::vector<int> ports;
  for (int i = 0; i < LISTEN_MAX; ++i) {
    ports.push_back(free_port());
    ASSERT_EQ(net_listen(ports.back(), "127.0.0.1"), i);
  }
  const int extra = free_port();
  clear_log();
  EXPECT_EQ(net_listen(extra, "127.0.0.1"), -1);
  EXPECT_TRUE(logged("failed to bind to 127.0.0.1:" + std::to_string(extra)));
  EXPECT_EQ(raw_connect(extra), -1);

  // Every listener is served, the last one included.
  int peer = raw_connect(ports.back());
  ASSERT_GE(peer, 0);
  ConnectionPtr conn = net_accept(5);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->port, ports.back());
  ::close(peer);

  // Closing all empties the table, so the next listen gets index 0 again.
  net_listen_closeall();
  EXPECT_EQ(net_listen_count(), 0);
  for (int p : ports) EXPECT_EQ(raw_connect(p), -1) << p;
  EXPECT_EQ(net_listen(extra, "127.0.0.1"), 0) << "entries are free again";
}

// With an empty table net_accept(-1) is expected to return nullptr instead of waiting; the
// watchdog turns a hang into an abort.
TEST_F(NetTest, AcceptWithoutListenersReturns) {
  ASSERT_EQ(net_listen_count(), 0);
  Watchdog guard("net_accept(-1) without listeners");
  EXPECT_EQ(net_accept(-1), nullptr);
}

// HUP closes and reopens the listeners from the signal thread while the main thread waits
// in net_accept; the wait must end so that the new listeners are served, and a port closed
// under the wait must be free to bind again at once.
TEST_F(NetTest, AcceptFollowsListenersReopenedMeanwhile) {
  // The atomics start at values the thread never produces, so a failed check shows whether the
  // thread ran at all.
  const int same = free_port(), other = free_port();
  ASSERT_EQ(net_listen(same, "127.0.0.1"), 0);
  std::atomic<int> reopened_same{-2}, reopened_other{-2}, peer{-1};
  // The 200 ms pause gives the main thread time to be inside net_accept before the listeners are
  // closed and reopened.
  std::thread hup([&] {
    std::this_thread::sleep_for(200ms);
    net_listen_closeall();
    reopened_same = net_listen(same, "127.0.0.1");
    reopened_other = net_listen(other, "127.0.0.1");
    peer = raw_connect(other);
  });
  ConnectionPtr conn;
  {
    Watchdog guard("net_accept(-1) across a reopen");
    // net_accept may return nullptr when its wait ends because the listeners changed, so it is
    // called again until the client on the new port arrives, at most 100 times.
    for (int i = 0; i < 100 && !conn; ++i) conn = net_accept(-1);
  }
  // Joining before reading the atomics ensures the thread has finished every step.
  hup.join();
  // Index 0 after closeall means the table was emptied and the old port was released for an
  // immediate bind.
  EXPECT_EQ(reopened_same.load(), 0) << "the closed port was still held";
  EXPECT_EQ(reopened_other.load(), 1);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->port, other);
  EXPECT_GE(peer.load(), 0);
  ::close(peer);
}

TEST_F(NetTest, AcceptKeepsClientsWaitingWhileDescriptorsRunOut) {
  const int port = free_port();
  ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
  int peer = raw_connect(port);
  ASSERT_GE(peer, 0);

  // No descriptor below the limit is free: accept fails with EMFILE.
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ConnectionPtr during = net_accept(2);
  // The limit is restored right after the call, before any assertion can end the test with the
  // limit still lowered.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(during, nullptr);
  EXPECT_TRUE(logged("error: network: [system: accept:24:"));
  EXPECT_TRUE(logged("failed to accept a new connection"));
  // The failed accept left the client queued, so it is accepted once descriptors are available
  // again.
  ConnectionPtr after = net_accept(5);
  ASSERT_NE(after, nullptr) << "the waiting client is accepted once descriptors are free";
  EXPECT_EQ(after->port, port);
  ::close(peer);
}

// ---- connection records --------------------------------------------------------------------

TEST_F(NetTest, ReleasingARecordClosesOnlyItsOwnTunnel) {
  // Per the cases, a nonzero client_id alone decides: the tunnel hook is called with that id
  // whatever tunnel_owner holds, and id 0 calls nothing.
  struct Case {
    unsigned client_id;
    int tunnel_owner;
    std::vector<unsigned> closed;
  };
  const Case cases[] = {
      {7, 7, {7}},   // owns a private server connection
      {7, 8, {7}},   // asks the pool to close only connections owned by id 7
      {7, -1, {7}},  // the owner field is reset after each request: the id decides
      {0, -1, {}},   // never accepted: nothing to close
  };
  for (const Case &c : cases) {
    tunnel_calls.clear();
    ConnectionPtr conn = connection_new();
    conn->client_id = c.client_id;
    conn->tunnel_owner = c.tunnel_owner;
    connection_free(std::move(conn));
    EXPECT_EQ(tunnel_calls, c.closed) << c.client_id << " owner " << c.tunnel_owner;
  }
  // Dropping the pointer by any other path follows the same rule.
  tunnel_calls.clear();
  {
    // Letting the ConnectionPtr go out of scope is expected to call the hook just as
    // connection_free does.
    ConnectionPtr conn = connection_new();
    conn->client_id = conn->tunnel_owner = 9;
  }
  EXPECT_EQ(tunnel_calls, std::vector<unsigned>{9});
}

// The log line carries the record's request count, and the peer must see end of stream, so the
// client socket is closed.
TEST_F(NetTest, NetCloseLogsAndClosesTheClient) {
  const int port = free_port();
  ASSERT_EQ(net_listen(port, "127.0.0.1"), 0);
  int peer = raw_connect(port);
  ASSERT_GE(peer, 0);
  ConnectionPtr conn = net_accept(5);
  ASSERT_NE(conn, nullptr);
  conn->requests = 3;
  net_close(std::move(conn));
  EXPECT_TRUE(logged("network: 127.0.0.1 disconnected after making 3 requests"));
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::recv(peer, &c, 1, 0), 0) << "the client sees the end of the connection";
  ::close(peer);

  clear_log();
  // A null record logs nothing, yet it is expected to add a closed-connection counter, which makes
  // two entries with the earlier close.
  net_close(nullptr);
  EXPECT_EQ(lines_.count(), 0);
  EXPECT_EQ(perf_calls, (std::vector<NetPerfCounter>{PERF_CONNECTION_CLOSED,
                                                      PERF_CONNECTION_CLOSED}));
}

// ---- network section -----------------------------------------------------------------------

std::string listen_xml(bool enabled, int port, const std::string &address) {
  // Builds one listen item with enabled, comment, port and address fields; an empty address is
  // written as an empty element.
  return "<listen><enabled>" + std::string(enabled ? "true" : "false") +
         "</enabled><comment>c</comment><port>" + std::to_string(port) + "</port><address>" +
         address + "</address></listen>";
}

// Builds one interface rule; groups and profiles are comma-separated and may be empty.
std::string interface_xml(bool enabled, const std::string &groups, const std::string &profiles,
                          const std::string &address) {
  return "<interface><enabled>" + std::string(enabled ? "true" : "false") +
         "</enabled><comment>r</comment><groups>" + groups + "</groups><profiles>" + profiles +
         "</profiles><address>" + address + "</address></interface>";
}

// Each test loads the schema from the source tree and gets a fresh NetworkSection; TearDown drops
// the section before the base class closes listeners.
class NetworkSectionTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    std::string error;
    ASSERT_TRUE(schema_load(std::string(QM_SOURCE_DIR) + "/conf/section.xml", &error)) << error;
    section_ = std::make_unique<NetworkSection>();
  }
  void TearDown() override {
    section_.reset();
    NetTest::TearDown();
  }
  // Wraps the items in the document's root and network elements and parses them before handing the
  // tree to the section.
  void load(const std::string &items) {
    tinyxml2::XMLDocument doc;
    const std::string text = "<quillmoss><network>" + items + "</network></quillmoss>";
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    std::string error;
    ASSERT_TRUE(section_->load(doc, 1, &error)) << error;
  }
  std::unique_ptr<NetworkSection> section_;
};

// Records come back in document order; groups are split on commas with the "!" prefix kept, an
// empty profiles field gives an empty list, and an unparseable address leaves the rule with no
// local value instead of dropping it.
TEST_F(NetworkSectionTest, UpdateBuildsTypedRecordsInDocumentOrder) {
  load(listen_xml(true, 3128, "127.0.0.1") + listen_xml(false, -1, "") +
       interface_xml(true, "staff,!guests", "", "10.0.0.2") +
       interface_xml(true, "", "office", "not-an-address"));
  auto listens = section_->listen_get();
  ASSERT_EQ(listens.size(), 2u);
  EXPECT_TRUE(listens[0].enabled);
  EXPECT_EQ(listens[0].port, 3128);
  EXPECT_EQ(listens[0].address, "127.0.0.1");
  EXPECT_FALSE(listens[1].enabled);
  EXPECT_EQ(listens[1].port, -1);
  EXPECT_EQ(listens[1].address, "");
  auto rules = section_->interface_get();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].groups, (StringList{"staff", "!guests"}));
  EXPECT_TRUE(rules[0].profiles.empty());
  ASSERT_TRUE(rules[0].local.has_value());
  EXPECT_EQ(inet_text(*rules[0].local), "10.0.0.2");
  EXPECT_EQ(rules[1].profiles, StringList{"office"});
  EXPECT_FALSE(rules[1].local.has_value());
}

// check opens only items that are enabled and have a port other than -1; an empty address listens
// on every address.
TEST_F(NetworkSectionTest, CheckOpensEnabledItemsWithAPort) {
  const int on = free_port(), off = free_port(), all = free_port();
  load(listen_xml(true, on, "127.0.0.1") + listen_xml(false, off, "127.0.0.1") +
       listen_xml(true, -1, "127.0.0.1") + listen_xml(true, all, ""));
  section_->check();
  EXPECT_EQ(net_listen_count(), 2);
  EXPECT_TRUE(logged("listening on 127.0.0.1:" + std::to_string(on)));
  EXPECT_TRUE(logged("listening on 0.0.0.0:" + std::to_string(all)));
  EXPECT_FALSE(logged(":" + std::to_string(off)));
  EXPECT_FALSE(logged(":-1"));
  EXPECT_EQ(raw_connect(off), -1);
}

// The globals are saved here and restored at the end because net_listen_configured reads the
// section and the command-line address and port from them.
TEST_F(NetworkSectionTest, ReopenRestoresTheSectionAndCommandLineListeners) {
  const int from_section = free_port(), from_command = free_port();
  load(listen_xml(true, from_section, "127.0.0.1"));
  NetworkSection *saved_section = network_section;
  const std::string saved_ip = listenip;
  const int saved_port = listenport;
  network_section = section_.get();
  listenip = "127.0.0.1";
  listenport = from_command;

  net_listen_configured();
  EXPECT_EQ(net_listen_count(), 2);
  // Each reopen logs both listeners again, so each port appears 3 times: once when configured and
  // once per reopen; no bind failure shows the old sockets were closed before rebinding.
  net_listen_reopen();
  net_listen_reopen();
  EXPECT_EQ(net_listen_count(), 2);
  EXPECT_EQ(count_logged("listening on 127.0.0.1:" + std::to_string(from_command)), 3);
  EXPECT_EQ(count_logged("listening on 127.0.0.1:" + std::to_string(from_section)), 3);
  EXPECT_FALSE(logged("failed to bind"));

  for (int port : {from_section, from_command}) {
    int peer = raw_connect(port);
    ASSERT_GE(peer, 0) << port;
    ConnectionPtr conn = net_accept(5);
    ASSERT_NE(conn, nullptr) << port;
    EXPECT_EQ(conn->port, port);
    ::close(peer);
  }
  network_section = saved_section;
  listenip = saved_ip;
  listenport = saved_port;
}

TEST_F(NetworkSectionTest, InterfaceSelectTakesTheFirstMatchingRule) {
  load(interface_xml(false, "", "", "10.0.0.1") +            // disabled: never
       interface_xml(true, "staff", "", "10.0.0.2") +        // group rule
       interface_xml(true, "", "office", "10.0.0.3") +       // profile rule
       interface_xml(true, "", "lab", "not-an-address") +    // unusable address: skipped
       interface_xml(true, "", "lab", "10.0.0.5") +
       interface_xml(true, "", "!guest", "10.0.0.9"));       // every profile but guest
  struct Case {
    StringList groups;
    StringList profiles;
    const char *expected;
  };
  const Case cases[] = {
      {{}, {}, "0.0.0.0"},  // no profiles match no non-empty list
      {{"staff"}, {}, "10.0.0.2"},
      {{}, {"office"}, "10.0.0.3"},
      {{"staff"}, {"office"}, "10.0.0.2"},
      {{"guests"}, {"office"}, "10.0.0.3"},
      {{}, {"lab"}, "10.0.0.5"},
      {{}, {"guest"}, "0.0.0.0"},
      {{}, {"other"}, "10.0.0.9"},
  };
  for (const Case &c : cases) {
    CONNECTION_T conn;
    conn.groups = c.groups;
    conn.profiles = c.profiles;
    clear_log();
    const std::string got = inet_text(section_->interface_select(conn));
    EXPECT_EQ(got, c.expected) << c.groups.join(',') << " / " << c.profiles.join(',');
    // A binding line is logged only when a rule gave an address.
    EXPECT_EQ(logged(std::string("network: binding outgoing connection to ") + c.expected),
              std::string(c.expected) != "0.0.0.0");
  }
}

// ---- IPv6 -----------------------------------------------------------------------------------

NetAddress net_address(const char *text) {
  // A text that does not parse records a failure and yields a default NetAddress.
  std::optional<NetAddress> a = net_address_parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(NetAddress{});
}

// A listener on ::1 (port 0: any free one), accepting from a test.
class Listener6 {
 public:
  // ok_ is true only when bind, listen and getsockname all succeed; when bind fails, && skips
  // getsockname and port_ keeps the requested number. A nonzero port lets a test reuse the port
  // number of an IPv4 listener.
  explicit Listener6(int port = 0, int backlog = 16) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    port_ = ntohs(a.sin6_port);
  }
  ~Listener6() { ::close(fd_); }
  Listener6(const Listener6 &) = delete;
  Listener6 &operator=(const Listener6 &) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Like RawListener::accept_peer but for any family: the peer address is turned into text through
  // NetAddress, and "" when that fails.
  std::string accept_peer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept(fd_, reinterpret_cast<sockaddr *>(&peer), &len);
    if (c < 0) return "";
    ::close(c);
    std::optional<NetAddress> a = NetAddress::of(peer);
    return a ? a->text() : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// IPv6 counterpart of raw_connect, to ::1.
int raw_connect6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding a throwaway listener on ::1 tells whether IPv6 loopback exists; the probe is closed when
// it goes out of scope.
bool have_ipv6_loopback() {
  Listener6 probe;
  return probe.ok();
}

// Splits the listen option at its last colon: "[2001:db8::1]:80" gives address "2001:db8::1" and
// port 80, brackets removed; an empty host is allowed, and the port must be digits from 1 to
// 65535.
TEST(NetListenAddress, TextsOfTheListenOption) {
  struct Case {
    const char *text;
    const char *address;  // null: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {":3128", "", 3128},
      {"proxy.example:65535", "proxy.example", 65535},
      {"[::1]:8080", "::1", 8080},
      {"[::]:3128", "::", 3128},
      {"[2001:db8::1]:80", "2001:db8::1", 80},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:-80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"::1:8080", nullptr, 0},  // a bare IPv6 address leaves the port unclear
      {"[::1]8080", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[::1", nullptr, 0},
      {"", nullptr, 0},
  };
  // A null expected address means the parse must fail; the field checks are skipped.
  for (const Case &c : cases) {
    const auto parsed = net_listen_address_parse(c.text);
    if (!c.address) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->first, c.address) << c.text;
    EXPECT_EQ(parsed->second, c.port) << c.text;
  }
}

// Both clients are accepted on the same port number and each record reports its own family's
// address in ip, interface and the log entry.
TEST_F(NetTest, Ipv6ListenersBesideIpv4Ones) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const int port = free_port();
  // "::" takes IPv6 only, so every IPv4 address can be listened on at the same port.
  ASSERT_GE(net_listen(port, "::"), 0);
  ASSERT_GE(net_listen(port, nullptr), 0);
  EXPECT_TRUE(logged("network: listening on [::]:" + std::to_string(port)));
  EXPECT_TRUE(logged("network: listening on 0.0.0.0:" + std::to_string(port)));
  struct Case {
    int (*connect)(int);
    const char *ip;
  };
  for (const Case &c : {Case{raw_connect6, "::1"}, Case{raw_connect, "127.0.0.1"}}) {
    int peer = c.connect(port);
    ASSERT_GE(peer, 0) << c.ip;
    ConnectionPtr conn = net_accept(5);
    ASSERT_NE(conn, nullptr) << c.ip;
    EXPECT_EQ(conn->ip, c.ip);
    EXPECT_EQ(conn->interface, c.ip);
    EXPECT_EQ(conn->log_entry.client, c.ip);
    EXPECT_EQ(conn->port, port);
    ::close(peer);
  }

  net_listen_closeall();
  const int other = free_port();
  // After closeall a bracketed address is accepted and logged in brackets; IPv4 clients are
  // refused on it.
  ASSERT_GE(net_listen(other, "[::1]"), 0) << "the bracketed form is taken too";
  EXPECT_TRUE(logged("network: listening on [::1]:" + std::to_string(other)));
  EXPECT_EQ(raw_connect(other), -1) << "an IPv6 listener takes no IPv4 client";
  // An unclosed bracket, an invalid hex digit, a bracketed IPv4 address and an address with a zone
  // suffix are all refused, and the log line shows the text as given.
  for (const char *bad : {"[::1", "::g", "[127.0.0.1]", "fe80::1%lo"}) {
    clear_log();
    EXPECT_EQ(net_listen(other, bad), -1) << bad;
    EXPECT_TRUE(logged("error: network: failed to bind to " + std::string(bad) + ":" +
                       std::to_string(other)))
        << bad;
  }
}

// A downstream proxy named with -F by an IPv6 range is not capped per address.
TEST_F(NetTest, TrustedIpv6DownstreamIsNotCapped) {
  // A cap of one connection per address makes the second client from ::1 the one that is refused,
  // unless ::1 lies in a trusted range; the globals are saved here and restored at the end.
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const int saved_cap = max_per_address;
  const IpRangeList saved_trusted = access_trusted_proxies;
  max_per_address = 1;
  const int port = free_port();
  ASSERT_GE(net_listen(port, "::1"), 0);
  for (const char *trusted : {"::1/128", "2001:db8::/32"}) {
    access_trusted_proxies = IpRangeList(trusted);
    const bool capped = std::string(trusted) != "::1/128";
    // Both clients connect before any accept, so the second waits in the queue.
    int first = raw_connect6(port), second = raw_connect6(port);
    ConnectionPtr a = net_accept(5);
    ASSERT_NE(a, nullptr) << trusted;
    // nullptr here means the second client was refused under the cap.
    ConnectionPtr b = net_accept(1);
    EXPECT_EQ(b == nullptr, capped) << trusted;
    if (capped) {
      EXPECT_TRUE(logged("[IP:::1] connection refused: 1 connections from this address"));
    }
    ::close(first);
    ::close(second);
  }
  max_per_address = saved_cap;
  access_trusted_proxies = saved_trusted;
}

TEST_F(NetTest, ConnectsToIpv6Literals) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Listener6 origin;
  ASSERT_TRUE(origin.ok());
  // A plain, a bracketed and a non-canonical bracketed form all reach ::1; the IPv4 local address
  // given is expected to be left unused, with no bind failure logged.
  for (const char *host : {"::1", "[::1]", "[0:0::1]"}) {
    int fd = net_connect(host, origin.port(), addr("127.0.0.1"), 2);  // IPv6 goes out unbound
    ASSERT_GE(fd, 0) << host;
    EXPECT_TRUE(fd_blocking(fd)) << host;
    EXPECT_EQ(origin.accept_peer(), "::1") << host;
    ::close(fd);
  }
  EXPECT_FALSE(logged("failed to bind"));
}

// A refused address gives way to the next one of the name; the connection is counted once.
TEST_F(NetTest, ConnectTriesEveryAddressOfANameInTurn) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Listener6 origin;
  ASSERT_TRUE(origin.ok());
  const int port = origin.port();
  // Scripted lists fix the order of addresses: a dead IPv4 address first, the live ::1 first, or
  // only addresses that cannot be reached.
  scripted_["dead-first.test"] = {net_address("127.0.0.1"), net_address("::1")};
  scripted_["live-first.test"] = {net_address("::1"), net_address("127.0.0.1")};
  scripted_["all-dead.test"] = {net_address("127.0.0.1"), net_address("127.0.0.2")};
  struct Case {
    const char *name;
    bool reached;
    bool fell_back;
  };
  for (const Case &c : {Case{"dead-first.test", true, true}, Case{"live-first.test", true, false},
                        Case{"all-dead.test", false, true}}) {
    clear_log();
    stat_calls.clear();
    // The all-dead name uses a port nothing listens on, so every address is refused.
    const int fd = net_connect(c.name, c.name == std::string("all-dead.test") ? free_port() : port, 2);
    EXPECT_EQ(fd >= 0, c.reached) << c.name;
    if (fd >= 0) {
      EXPECT_EQ(origin.accept_peer(), "::1") << c.name;
      ::close(fd);
    }
    // The "trying" line is expected only when an address failed and the next one was tried.
    EXPECT_EQ(logged("outbound connection: trying "), c.fell_back) << c.name;
    const std::string outcome = c.reached ? "network/successful connections"
                                          : "network/failed connections";
    // Whatever number of addresses was tried, the outcome counter must be recorded exactly once.
    EXPECT_EQ(std::count(stat_calls.begin(), stat_calls.end(), outcome), 1) << c.name;
  }
}

// An address that never answers does not hold up the next one for the whole timeout.
TEST_F(NetTest, ASilentAddressIsPassedByAfterTheStagger) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // The stalled IPv4 listener and the ::1 origin share one port number, so the name's two
  // addresses differ only by family.
  RawListener silent(0);
  Listener6 origin(silent.port());
  if (!origin.ok()) GTEST_SKIP() << "port taken on ::1";
  std::vector<int> fillers;
  const bool stalled = stall_listener(silent.port(), &fillers);
  if (!stalled) {
    for (int fd : fillers) ::close(fd);
    GTEST_SKIP() << "this kernel completes every handshake to a full queue";
  }
  scripted_["stalled.test"] = {net_address("127.0.0.1"), net_address("::1")};
  const auto start = std::chrono::steady_clock::now();
  // The 10 s limit is far above the expected time: the ::1 attempt must start after the stagger
  // delay, not after the stalled address times out.
  const int fd = net_connect("stalled.test", silent.port(), 10);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(origin.accept_peer(), "::1");
  // At least the stagger must pass before the second address is tried, and the whole connect must
  // end within 3 s.
  EXPECT_GE(took, std::chrono::milliseconds(NET_CONNECT_STAGGER_MS));
  EXPECT_LT(took, 3s);
  ::close(fd);
  // The filler connections are closed only after the timing checks, so the IPv4 queue stays full
  // throughout.
  for (int f : fillers) ::close(f);
}

}  // namespace
