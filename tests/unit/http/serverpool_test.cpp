/*
 * Tests for the server connection pool. Keys are built by hand (base_key, key_port) or from a
 * connection through serverpool_key. Sockets come from Unix socket pairs or loopback TCP pairs,
 * and the test keeps the server end of each. TestPool replaces the clock with a counter that tests
 * move forward. Each test fills the pool with Add, takes entries with Find, or removes them with
 * Clean, CloseMyTunnel, the cleaner thread or the flush hook. It then checks size, entries and
 * whether the server end saw the close. LogCapture redirects the diagnostic log to a temporary
 * file so tests can count warnings and search for leaked passwords.
 */
#include "http/serverpool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/compat.h"
#include "core/log.h"
#include "core/threads.h"
#include "http/connection.h"
#include "http/header.h"
#include "proxy/main.h"

namespace {

using namespace std::chrono;

// Move-only owner of a raw descriptor. The destructor and reset close it once; afterwards fd is
// -1, so a later reset or destruction does nothing.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  // Moving hands the descriptor over and leaves -1 behind, so only one Fd ever closes it. This is
  // needed because Conn values are returned by value and stored in vectors.
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A pooled-to-be connection: our Socket and the server's end.
struct Conn {
  // Handed to the pool by Add; from then on this field is empty and the pool decides when the
  // socket closes.
  std::unique_ptr<Socket> socket;
  // The far end, kept by the test to read what the pooled socket writes and to see whether it was
  // closed.
  Fd server;
};

// A Unix stream pair: sv[0] becomes the pooled Socket and sv[1] the server end.
Conn socket_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) ADD_FAILURE() << "socketpair";
  return {std::make_unique<Socket>(sv[0]), Fd(sv[1])};
}

// A real TCP connection over loopback, where a closed peer still polls writable.
Conn tcp_pair() {
  // The listener is closed when the function returns; the accepted connection stays open because
  // it has already been taken off the listen queue.
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // Zero-initialised, so sin_port is 0 and bind lets the kernel choose a free port; getsockname
  // then writes that port back into a so connect reaches it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    ADD_FAILURE() << "listener";
  // Not wrapped in Fd because the Socket built from it below takes the descriptor.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  Fd server(::accept(listener.fd, nullptr, nullptr));
  return {std::make_unique<Socket>(c), std::move(server)};
}

// True when the server end sees the connection closed.
bool closed_at_server(const Fd &server) {
  char b;
  // A non-blocking one-byte read. It returns 0 on orderly shutdown, and ECONNRESET when a TCP peer
  // closed with data unread. A pending byte or EAGAIN both count as still open, and a pending byte
  // is consumed.
  ssize_t n = ::recv(server.fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Carries a user name and password so the tests can check that lookups compare credentials and
// that log lines hide the password.
ServerPoolKey base_key() {
  ServerPoolKey k;
  k.proto = "http";
  k.host = "example.com";
  k.port = 80;
  k.username = "Al";
  k.password = "Secret";
  return k;
}

// Changing only the port lets ports_of tell the entries apart; the owner defaults to shared.
ServerPoolKey key_port(int port, unsigned owner = SERVERPOOL_SHARED) {
  ServerPoolKey k = base_key();
  k.port = port;
  k.owner = owner;
  return k;
}

// A pool whose clock the test moves.
class TestPool : public ServerPool {
 public:
  // Pool size 4 and idle timeout 30 seconds. The cleaning test shows the second value: an entry
  // parked at second 0 survives Clean at 29 and is closed at 30.
  TestPool() { set_limits(4, 30); }
  // Atomic because the cleaner thread reads the clock through now() while the test writes it.
  std::atomic<long> seconds_now{0};

 protected:
  // Time is a fixed start plus whole seconds from the counter, so idle times in tests are exact.
  Clock::time_point now() const override { return start_ + seconds(seconds_now.load()); }

 private:
  Clock::time_point start_ = Clock::now();
};

// Lists entries in the order entries() yields them; the eviction tests show that order is oldest
// first.
std::vector<int> ports_of(ServerPool &pool) {
  std::vector<int> ports;
  for (const ServerPoolInfo &e : pool.entries()) ports.push_back(e.port);
  return ports;
}

// Captures the diagnostic log, debug lines included, in a file.
class LogCapture {
 public:
  // The file name carries the process id, so test processes running side by side do not share one
  // log file.
  LogCapture() : path_(std::filesystem::temp_directory_path() /
                       ("serverpool_log_" + std::to_string(::getpid()))) {
    // The three logging globals are saved here and put back in the destructor, so later tests log
    // as before.
    saved_level_ = loglevel;
    saved_daemon_ = daemonize;
    saved_buffer_ = log_buffer;
    // Removes any file left from an earlier run so text() sees only this test's lines.
    std::filesystem::remove(path_);
    // Widens the level mask and adds LOG_DEBUG, so debug lines reach the file as well.
    loglevel = 0x7ffffff | LOG_DEBUG;
    daemonize = 1;
    log_buffer = nullptr;
    native_log.set_path(path_.string());
  }
  ~LogCapture() {
    // An empty path detaches the log from the file before the file is deleted.
    native_log.set_path("");
    std::filesystem::remove(path_);
    loglevel = saved_level_;
    daemonize = saved_daemon_;
    log_buffer = saved_buffer_;
  }
  std::string text() {
    // The native log is closed before the file is read back, so the read sees what was logged up
    // to this point.
    native_log.close();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    // Each search restarts one byte after the previous match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
  int saved_level_, saved_daemon_;
  LogBuffer *saved_buffer_;
};

}  // namespace

// Scheme and host match ignoring case. Port, user name, password, owner, route and TLS must match
// exactly.
TEST(ServerPoolKeyTest, FindMatchesOnlyTheSameKey) {
  struct Case {
    const char *name;
    void (*change)(ServerPoolKey &);
    bool found;
  };
  const Case cases[] = {
      {"same key", [](ServerPoolKey &) {}, true},
      {"scheme in other case", [](ServerPoolKey &k) { k.proto = "HTTP"; }, true},
      {"host in other case", [](ServerPoolKey &k) { k.host = "Example.COM"; }, true},
      {"other host", [](ServerPoolKey &k) { k.host = "example.org"; }, false},
      // Only letters compare ignoring case: this one differs from the host in the case bit alone.
      {"host with a control byte for the dot", [](ServerPoolKey &k) { k.host = "example\x0e" "com"; }, false},
      {"host one byte longer", [](ServerPoolKey &k) { k.host = "example.com."; }, false},
      {"other scheme", [](ServerPoolKey &k) { k.proto = "ftp"; }, false},
      {"other port", [](ServerPoolKey &k) { k.port = 81; }, false},
      {"password in other case", [](ServerPoolKey &k) { k.password = "secret"; }, false},
      {"user name in other case", [](ServerPoolKey &k) { k.username = "al"; }, false},
      {"user name without password", [](ServerPoolKey &k) { k.password.clear(); }, false},
      {"no credentials", [](ServerPoolKey &k) { k.username.clear(); k.password.clear(); }, false},
      {"private owner", [](ServerPoolKey &k) { k.owner = 7; }, false},
      {"through an HTTP parent",
       [](ServerPoolKey &k) { k.route = PROXY_HTTP; k.parent_host = "example.com"; k.parent_port = 80; },
       false},
      {"through SOCKS5", [](ServerPoolKey &k) { k.route = PROXY_SOCKS5; k.parent_host = "socks"; k.parent_port = 1080; },
       false},
      {"through a tunnel", [](ServerPoolKey &k) { k.route = PROXY_TUNNEL; k.parent_host = "parent"; k.parent_port = 3128; },
       false},
      {"TLS asked for", [](ServerPoolKey &k) { k.tls = true; }, false},
  };
  // Each case starts with a fresh pool holding one entry under base_key.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    Conn conn = socket_pair();
    ASSERT_TRUE(pool.Add(std::move(conn.socket), base_key()));
    ServerPoolKey asked = base_key();
    c.change(asked);
    EXPECT_EQ(pool.Find(asked) != nullptr, c.found);
    // A hit takes the entry out of the pool and a miss leaves it, so the size tells which of the
    // two happened.
    EXPECT_EQ(pool.size(), c.found ? 0u : 1u);
  }
}

TEST(ServerPoolKeyTest, RouteAndParentAreCompared) {
  TestPool pool;
  ServerPoolKey socks = base_key();
  socks.route = PROXY_SOCKS5;
  socks.parent_host = "socks.local";
  socks.parent_port = 1080;
  Conn conn = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(conn.socket), socks));
  ServerPoolKey other = socks;
  other.parent_port = 1081;
  // The parent port alone differs (1081 against 1080), and that is enough to miss.
  EXPECT_EQ(pool.Find(other), nullptr);
  other = socks;
  other.parent_host = "other.local";
  EXPECT_EQ(pool.Find(other), nullptr);
  // The proxy's own login towards the parent is part of the route: a connection opened
  // with one login never serves a rule configured with another.
  const std::pair<const char *, void (*)(ServerPoolKey &)> logins[] = {
      {"other parent user", [](ServerPoolKey &k) { k.parent_user = "bob"; }},
      {"other parent password", [](ServerPoolKey &k) { k.parent_password = "wrong"; }},
      {"other parent domain", [](ServerPoolKey &k) { k.parent_domain = "OTHER"; }},
      {"no parent login", [](ServerPoolKey &k) {
         k.parent_user.clear();
         k.parent_password.clear();
       }},
  };
  // The login is set only after the first Add, so the entry added first, without a login, stays in
  // the pool throughout the loop. In the "no parent login" case it still differs from the lookup
  // key by the domain.
  socks.parent_user = "al";
  socks.parent_password = "secret";
  socks.parent_domain = "CORP";
  for (const auto &[name, change] : logins) {
    SCOPED_TRACE(name);
    Conn pooled = socket_pair();
    ASSERT_TRUE(pool.Add(std::move(pooled.socket), socks));
    other = socks;
    change(other);
    EXPECT_EQ(pool.Find(other), nullptr);
    // This hit takes the entry added in this iteration, so every iteration starts from the same
    // single login-less entry.
    EXPECT_NE(pool.Find(socks), nullptr);
  }
  other = socks;
  // The parent host compares ignoring case, like the origin host.
  other.parent_host = "SOCKS.local";
  Conn last = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(last.socket), socks));
  EXPECT_NE(pool.Find(other), nullptr);
}

TEST(ServerPoolKeyTest, TlsIsWhatTheSocketCarries) {
  // A plain socket pooled under a TLS key is no TLS connection: a TLS request must not
  // get it (nor wrap it later), a plain one may.
  TestPool pool;
  ServerPoolKey claimed = base_key();
  claimed.tls = true;
  Conn conn = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(conn.socket), claimed));
  // The entry was added with tls set, but only a plain lookup gets it back.
  EXPECT_EQ(pool.Find(claimed), nullptr);
  EXPECT_NE(pool.Find(base_key()), nullptr);
}

// serverpool_key derives the key from the connection's route. Through an HTTP parent, host and
// port become the parent's. Through SOCKS4 or a tunnel they stay the origin's. CONN_SSL sets tls.
// A tunnel_owner of -1 gives the shared owner, and any other value becomes the owner.
TEST(ServerPoolKeyTest, KeyOfAConnectionFollowsItsRoute) {
  struct Case {
    const char *name;
    int proxy_type;
    const char *proxy_host;
    int proxy_port;
    uint32_t flags;
    int tunnel_owner;
    ServerPoolKey expected;
  };
  // Builds an expected key. Scheme and credentials are fixed because every case copies them from
  // the same header.
  auto key = [](const char *host, int port, int route, const char *parent, int pport, bool tls,
                unsigned owner) {
    ServerPoolKey k;
    k.proto = "http";
    k.host = host;
    k.port = port;
    k.username = "u";
    k.password = "p";
    k.route = route;
    k.parent_host = parent;
    k.parent_port = pport;
    k.tls = tls;
    k.owner = owner;
    return k;
  };
  const Case cases[] = {
      {"direct", PROXY_DIRECT, "", 0, 0, -1,
       key("origin.test", 8080, PROXY_DIRECT, "", 0, false, SERVERPOOL_SHARED)},
      {"HTTP parent", PROXY_HTTP, "parent.test", 3128, 0, -1,
       key("parent.test", 3128, PROXY_HTTP, "parent.test", 3128, false, SERVERPOOL_SHARED)},
      {"SOCKS4", PROXY_SOCKS4, "socks.test", 1080, 0, -1,
       key("origin.test", 8080, PROXY_SOCKS4, "socks.test", 1080, false, SERVERPOOL_SHARED)},
      {"tunnel with TLS", PROXY_TUNNEL, "parent.test", 3128, CONN_SSL, -1,
       key("origin.test", 8080, PROXY_TUNNEL, "parent.test", 3128, true, SERVERPOOL_SHARED)},
      {"private", PROXY_DIRECT, "", 0, 0, 17,
       key("origin.test", 8080, PROXY_DIRECT, "", 0, false, 17)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection and header per case, so no field carries over from the previous route.
    CONNECTION_T conn;
    conn.header = header_new();
    conn.header->proto = "http";
    conn.header->host = "origin.test";
    conn.header->port = 8080;
    conn.header->username = "u";
    conn.header->password = "p";
    conn.proxy_type = c.proxy_type;
    conn.proxy_host = c.proxy_host;
    conn.proxy_port = c.proxy_port;
    conn.proxy_user = "pu";
    conn.proxy_password = "pp";
    conn.flags = c.flags;
    conn.tunnel_owner = c.tunnel_owner;
    ServerPoolKey k = serverpool_key(conn);
    EXPECT_EQ(k.proto, c.expected.proto);
    EXPECT_EQ(k.host, c.expected.host);
    EXPECT_EQ(k.port, c.expected.port);
    EXPECT_EQ(k.username, c.expected.username);
    EXPECT_EQ(k.password, c.expected.password);
    EXPECT_EQ(k.owner, c.expected.owner);
    EXPECT_EQ(k.route, c.expected.route);
    EXPECT_EQ(k.parent_host, c.expected.parent_host);
    EXPECT_EQ(k.parent_port, c.expected.parent_port);
    // The parent login belongs to routes through a parent only.
    const bool parent = c.proxy_type != PROXY_DIRECT;
    // With a direct route the parent user and password stay empty, even though proxy_user and
    // proxy_password are set on the connection.
    EXPECT_EQ(k.parent_user, parent ? "pu" : "");
    EXPECT_EQ(k.parent_password, parent ? "pp" : "");
    EXPECT_EQ(k.tls, c.expected.tls);
  }
}

TEST(ServerPoolTest, OlderEntryIsHandedOutFirstAndWorks) {
  TestPool pool;
  Conn older = socket_pair(), newer = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(older.socket), base_key()));
  ASSERT_TRUE(pool.Add(std::move(newer.socket), base_key()));
  // Two entries under one key: Find must return the one added first.
  std::unique_ptr<Socket> s = pool.Find(base_key());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Write("ping", 4), 4);
  char buf[8] = {};
  // The four bytes arrive at the older pair's server end, which proves which socket Find handed
  // out.
  EXPECT_EQ(::recv(older.server.fd, buf, sizeof buf, MSG_DONTWAIT), 4);
  EXPECT_EQ(pool.size(), 1u);
}

// A pooled connection that has turned readable has either been closed by its peer or received
// bytes it did not ask for. In both cases Find must drop it and go on to the next entry.
TEST(ServerPoolTest, ReadableConnectionIsDiscardedNotReused) {
  struct Case {
    const char *name;
    Conn (*make)();
    void (*peer)(Fd &);
  };
  const Case cases[] = {
      {"TCP peer closed", tcp_pair, [](Fd &s) { s.reset(); }},
      {"TCP peer sent unasked bytes", tcp_pair,
       [](Fd &s) { ASSERT_EQ(::write(s.fd, "HTTP/1.1 408\r\n", 14), 14); }},
      {"socket pair peer closed", socket_pair, [](Fd &s) { s.reset(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    // The dead connection is added first, so Find meets it before the live one.
    Conn dead = c.make(), alive = c.make();
    const int dead_fd = dead.socket->fd();
    ASSERT_TRUE(pool.Add(std::move(dead.socket), base_key()));
    ASSERT_TRUE(pool.Add(std::move(alive.socket), base_key()));
    c.peer(dead.server);
    // Wait for the close or the bytes to arrive; the connection still polls writable.
    pollfd p{dead_fd, POLLIN, 0};
    // Waits up to five seconds for the close or the bytes to be seen on the pooled end.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    p = {dead_fd, POLLOUT, 0};
    // The dead socket still polls writable, so a check for writability alone would not reject it.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    std::unique_ptr<Socket> s = pool.Find(base_key());
    ASSERT_NE(s, nullptr);  // the live one, behind the dead one
    ASSERT_EQ(s->Write("x", 1), 1);
    char b;
    EXPECT_EQ(::recv(alive.server.fd, &b, 1, MSG_DONTWAIT), 1);
    // One Find both dropped the dead entry and handed out the live one, leaving the pool empty.
    EXPECT_EQ(pool.size(), 0u);  // the dead one was dropped on the way
    EXPECT_EQ(pool.Find(base_key()), nullptr);
  }
}

// A request that can be sent again takes a connection parked a moment ago without the probe;
// every other request, and any request once the entry has idled longer, still probes it.
TEST(ServerPoolTest, ARecentEntryGoesUnprobedOnlyToARequestThatCanBeSentAgain) {
  // The second argument of Find asks for the probe. false stands for a request that can be sent
  // again, which may take an entry without probing it if the entry was parked at this second.
  struct Case {
    const char *name;
    bool probe_recent;
    long idle_seconds;
    bool handed_out;
  };
  const Case cases[] = {
      {"resendable, parked just now", false, 0, true},
      {"not resendable, parked just now", true, 0, false},
      {"resendable, idle for a while", false, 5, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    Conn closed = tcp_pair();
    const int fd = closed.socket->fd();
    ASSERT_TRUE(pool.Add(std::move(closed.socket), base_key()));
    // The peer closes only after the socket is pooled, so the entry is already dead when Find
    // looks at it.
    closed.server.reset();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // Zero keeps the entry "just parked". Five seconds makes it old enough that it is probed even
    // for a resendable request.
    pool.seconds_now = c.idle_seconds;
    std::unique_ptr<Socket> s = pool.Find(base_key(), c.probe_recent);
    EXPECT_EQ(s != nullptr, c.handed_out);
    // Whether it was handed out or dropped after the probe, the entry has left the pool.
    EXPECT_EQ(pool.size(), 0u);
  }
}

TEST(ServerPoolTest, FullPoolClosesTheOldestAndWarnsOncePerCleaningPass) {
  LogCapture log;
  TestPool pool;
  // Room for two entries, so the third Add must evict one.
  pool.set_limits(2, 30);
  std::vector<Conn> conns;
  for (int port = 1; port <= 5; ++port) conns.push_back(socket_pair());
  ASSERT_TRUE(pool.Add(std::move(conns[0].socket), key_port(1)));
  ASSERT_TRUE(pool.Add(std::move(conns[1].socket), key_port(2)));
  ASSERT_TRUE(pool.Add(std::move(conns[2].socket), key_port(3)));
  // Adding port 3 evicted port 1, the oldest, and closed it at the server end.
  EXPECT_EQ(ports_of(pool), (std::vector<int>{2, 3}));
  EXPECT_TRUE(closed_at_server(conns[0].server));
  EXPECT_FALSE(closed_at_server(conns[1].server));
  // Port 2 is evicted now, but no second warning is logged until a cleaning pass.
  ASSERT_TRUE(pool.Add(std::move(conns[3].socket), key_port(4)));
  EXPECT_EQ(ports_of(pool), (std::vector<int>{3, 4}));
  pool.Clean(0);  // nothing idle long enough, but the warning is armed again
  // After the pass, the next eviction warns again. The warning names the port of the key being
  // added, 5 here as 3 before.
  ASSERT_TRUE(pool.Add(std::move(conns[4].socket), key_port(5)));
  EXPECT_EQ(ports_of(pool), (std::vector<int>{4, 5}));

  std::string text = log.text();
  // The password appears as "*" in the URL the warning prints.
  const std::string warning =
      "Connection Pool: size:2 is inadequate, users accessing http://Al:*@example.com:";
  EXPECT_EQ(LogCapture::count(text, warning), 2) << text;
  EXPECT_EQ(LogCapture::count(text, warning + "3 could report problems"), 1);
  EXPECT_EQ(LogCapture::count(text, warning + "5 could report problems"), 1);
  // The password string must not appear anywhere in the log.
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

TEST(ServerPoolTest, SizeZeroKeepsNothing) {
  TestPool pool;
  pool.set_limits(0, 30);
  Conn c = socket_pair();
  // With size 0, Add refuses, closes the socket at once and reports false.
  EXPECT_FALSE(pool.Add(std::move(c.socket), base_key()));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(closed_at_server(c.server));
  EXPECT_EQ(pool.Find(base_key()), nullptr);
}

TEST(ServerPoolTest, IncompleteExchangesAreNotPooled) {
  struct Case {
    const char *name;
    void (*spoil)(Socket &);
  };
  // A socket with unread input pushed back, or with its error flag set, ended its exchange badly,
  // so Add refuses it and closes it.
  const Case cases[] = {
      {"unread input", [](Socket &s) { s.PushFront("extra", 5); }},
      {"socket in error", [](Socket &s) { s.error = true; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    Conn conn = socket_pair();
    c.spoil(*conn.socket);
    EXPECT_FALSE(pool.Add(std::move(conn.socket), base_key()));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(closed_at_server(conn.server));
  }
  TestPool pool;
  // A null socket is refused as well.
  EXPECT_FALSE(pool.Add(nullptr, base_key()));
}

TEST(ServerPoolTest, PrivateConnectionsGoOnlyToTheirOwner) {
  TestPool pool;
  Conn c = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(c.socket), key_port(80, 7)));
  // An entry owned by 7 is found neither by a shared lookup nor by owner 8.
  EXPECT_EQ(pool.Find(key_port(80)), nullptr);
  EXPECT_EQ(pool.Find(key_port(80, 8)), nullptr);
  EXPECT_NE(pool.Find(key_port(80, 7)), nullptr);
}

TEST(ServerPoolTest, CloseMyTunnelClosesOnlyThatOwnersEntries) {
  TestPool pool;
  pool.set_limits(10, 30);
  std::vector<Conn> conns;
  const unsigned owners[] = {7, SERVERPOOL_SHARED, 7, 8};
  for (unsigned owner : owners) {
    conns.push_back(socket_pair());
    // The ports run 1 to 4 because the vector size is read after each push; owner 7 holds ports 1
    // and 3.
    ASSERT_TRUE(pool.Add(std::move(conns.back().socket), key_port(static_cast<int>(conns.size()), owner)));
  }
  // Passing the shared owner closes nothing, even though a shared entry exists.
  EXPECT_EQ(pool.CloseMyTunnel(SERVERPOOL_SHARED), 0);
  EXPECT_EQ(pool.CloseMyTunnel(99), 0);
  EXPECT_EQ(pool.size(), 4u);
  // Returns how many entries it closed; only the ones owned by 7 are closed.
  EXPECT_EQ(pool.CloseMyTunnel(7), 2);
  EXPECT_EQ(ports_of(pool), (std::vector<int>{2, 4}));
  EXPECT_TRUE(closed_at_server(conns[0].server));
  EXPECT_TRUE(closed_at_server(conns[2].server));
  EXPECT_FALSE(closed_at_server(conns[1].server));
  EXPECT_FALSE(closed_at_server(conns[3].server));
}

TEST(ServerPoolTest, CleaningClosesIdleEntriesAndTrimsToTheLimit) {
  TestPool pool;
  pool.set_limits(4, 30);
  Conn a = socket_pair(), b = socket_pair(), c = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(a.socket), key_port(1)));
  // Entry a is parked at second 0; b and c are parked at second 20.
  pool.seconds_now = 20;
  ASSERT_TRUE(pool.Add(std::move(b.socket), key_port(2, 3)));  // private
  ASSERT_TRUE(pool.Add(std::move(c.socket), key_port(3)));
  pool.seconds_now = 29;
  // At second 29, a has idled 29 seconds, below the limit of 30.
  EXPECT_EQ(pool.Clean(0), 0);
  pool.seconds_now = 30;
  // At second 30 the limit is reached exactly and a is closed, so the limit is inclusive. Clean
  // returns the number of entries closed.
  EXPECT_EQ(pool.Clean(0), 1);
  EXPECT_EQ(ports_of(pool), (std::vector<int>{2, 3}));
  EXPECT_TRUE(closed_at_server(a.server));
  // Private entries expire too: their owner may be long gone.
  pool.seconds_now = 50;
  // At second 50, b and c have both idled 30 seconds and are closed together.
  EXPECT_EQ(pool.Clean(0), 2);
  EXPECT_EQ(pool.size(), 0u);

  std::vector<Conn> more;
  for (int port = 1; port <= 3; ++port) {
    more.push_back(socket_pair());
    ASSERT_TRUE(pool.Add(std::move(more.back().socket), key_port(port)));
  }
  // Lowering the limit to one leaves three fresh entries, two too many.
  pool.set_limits(1, 30);
  EXPECT_EQ(pool.Clean(0), 2);
  EXPECT_EQ(ports_of(pool), std::vector<int>{3});  // the newest stays
  // With argument 1, the remaining fresh entry is closed too, although it has not idled at all.
  EXPECT_EQ(pool.Clean(1), 1);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(ServerPoolTest, CleanerThreadExpiresEntriesAndStops) {
  // Thread support is set up before serverpool_start starts the cleaner.
  MAXTHREADS = 16;
  threads_init();
  TestPool pool;
  Conn a = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(a.socket), base_key()));
  // Cleans every 20 ms, so the clock jump below is seen quickly.
  pool.set_clean_interval(milliseconds(20));
  ASSERT_GE(serverpool_start(&pool), 0);
  // 31 seconds puts the entry past the 30-second limit.
  pool.seconds_now = 31;
  // The cleaner unlinks the entry first and closes the socket after leaving the pool's lock.
  for (int i = 0; i < 1000 && (pool.size() > 0 || !closed_at_server(a.server)); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(closed_at_server(a.server));
  // Stops the cleaner and waits at most ten seconds for it to finish.
  pool.StopCleaner();
  EXPECT_TRUE(pool.WaitCleanerStopped(seconds(10)));
}

TEST(ServerPoolTest, HitAndMissAreCountedAndLoggedWithoutPassword) {
  LogCapture log;
  // Static so the capture-free lambdas below can count without capturing locals.
  static int hits, misses;
  hits = misses = 0;
  serverpool_counters.hit = [] { ++hits; };
  serverpool_counters.miss = [] { ++misses; };
  TestPool pool;
  Conn c = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(c.socket), key_port(80, 5)));
  EXPECT_NE(pool.Find(key_port(80, 5)), nullptr);
  EXPECT_EQ(pool.Find(base_key()), nullptr);
  // The hooks are cleared before checking, so no later test calls into this test's counters.
  serverpool_counters = {};
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(misses, 1);
  std::string text = log.text();
  // The log gives the owner in brackets when adding, and labels lookups as private or shared.
  EXPECT_NE(text.find("added secured socket [5] to pool: example.com:80"), std::string::npos) << text;
  EXPECT_NE(text.find("Connection Pool: hit [private] : http://Al:*@example.com:80"), std::string::npos);
  EXPECT_NE(text.find("Connection Pool: miss [shared]: http://Al:*@example.com:80"), std::string::npos);
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

TEST(ServerPoolTest, InitInstallsTheForcedFlush) {
  PoolFlushHooks saved = pool_flush_hooks;
  // Calling init a second time returns the same global pool.
  ServerPool *pool = serverpool_init();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(serverpool_init(), pool);
  // A one-hour idle limit means only the forced flush can explain the entry's removal.
  pool->set_limits(4, 3600);
  Conn c = socket_pair();
  ASSERT_TRUE(pool->Add(std::move(c.socket), key_port(80, 9)));
  ASSERT_NE(pool_flush_hooks.clean_server_pool, nullptr);
  // The hook empties the pool even of a fresh entry with a private owner, and closes its socket.
  pool_flush_hooks.clean_server_pool();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(closed_at_server(c.server));
  // Leaves the global pool keeping nothing for the tests that follow, then restores the saved
  // hooks.
  pool->set_limits(0, 0);
  pool_flush_hooks = saved;
}

// The place of a taken entry is used again for the next one: it must carry that entry's key
// and socket, never the old ones.
TEST(ServerPoolTest, ATakenEntrysPlaceCarriesTheNextEntryOnly) {
  TestPool pool;
  Conn first = socket_pair(), second = socket_pair();
  ASSERT_TRUE(pool.Add(std::move(first.socket), key_port(1)));
  // Taking the first entry frees its place, which the next Add may reuse.
  ASSERT_NE(pool.Find(key_port(1)), nullptr);
  ASSERT_TRUE(pool.Add(std::move(second.socket), key_port(2)));
  // Key 1 must no longer match, although its place now holds an entry.
  EXPECT_EQ(pool.Find(key_port(1)), nullptr);
  EXPECT_EQ(ports_of(pool), (std::vector<int>{2}));
  std::unique_ptr<Socket> s = pool.Find(key_port(2));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Write("ping", 4), 4);
  char buf[8] = {};
  // The bytes reach the second pair's server end, so the reused place holds the new socket.
  EXPECT_EQ(::recv(second.server.fd, buf, sizeof buf, MSG_DONTWAIT), 4);
  EXPECT_EQ(pool.size(), 0u);
}
