// Server connections: SOCKS handshakes against scripted peers, relaying with half-closes and
// limits, pooled and new connections against a scripted loopback server, the single retry of a
// request on a reused connection, tunnelling parents, and CONNECT through an HTTP parent.
#include "parents/protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/xml.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/serverpool.h"
#include "http/templates.h"
#include "net/socket.h"
#include "parents/forward.h"
#include "proxy/main.h"
#include "scripted_server.h"

namespace {

using namespace std::chrono_literals;

// Prefers a non-empty QM_SOURCE_DIR environment variable and falls back to the QM_SOURCE_DIR
// macro, so the schema under conf/ can be found from another source tree without rebuilding.
std::string source_dir() {
  if (const char *env = std::getenv("QM_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  return QM_SOURCE_DIR;
}

// Waits up to 5 s for a condition another thread makes true.
void eventually(const std::function<bool()> &condition) {
  // 500 checks 10 ms apart give the 5 s bound; running out of time returns quietly, so the
  // caller's own EXPECT reports whether the condition came true.
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// True only when poll reports an event within ms milliseconds; a hang-up also counts, so the
// caller's following read returns 0 and its loop ends.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes (fewer when the peer ends first or 5 s pass).
std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  // Each read asks for no more than the bytes still missing, so the bytes of a later message stay
  // in the socket for the next read_n call.
  while (out.size() < n && wait_readable(fd, 5000)) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    // 0 means the peer shut its writing side and -1 is an error; either ends the loop with
    // whatever had arrived.
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Collects bytes until the peer ends its stream, a read fails, or 5 s pass with nothing to read.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  while (wait_readable(fd, 5000)) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

void write_all(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    // A failed or zero write gives up without a report; the tests notice the shortfall in what the
    // other end received.
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

// ---- SOCKS ---------------------------------------------------------------------------------

// A connection whose `server` is one end of a socket pair; `peer` plays the SOCKS proxy.
struct SocksFixture {
  // The connection under test; only `server` and `header` are set up here, plus ctimeout and
  // whatever a case adds.
  CONNECTION_T conn;
  int peer = -1;
  // The request is parsed into conn.header so the SOCKS code can take the target host and port
  // from it; a request that does not parse leaves the header empty, which some tests check with
  // ASSERT_TRUE.
  explicit SocksFixture(const std::string &request) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.server = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
    conn.header = http_header_parse_request(request);
    conn.ctimeout = 2;
  }
  // Only the proxy's end is closed here; the other end belongs to conn.server and goes with conn.
  ~SocksFixture() {
    if (peer >= 0) ::close(peer);
  }
};

const std::string TARGET_REQUEST =
    "GET http://127.0.0.1:8081/x HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";

// Each case scripts one reply from the peer and the value proxy_socks4 must return for it; the
// request bytes are checked in every case, the failing ones included.
TEST(ProtocolSocks4, RepliesDecideTheResult) {
  struct Case {
    const char *what;
    std::string reply;
    int expected;
  };
  // The "short reply" case sends three bytes and then ends the stream, so the 8-byte reply never
  // completes and the result is -2, the same as an explicit rejection.
  const Case cases[] = {
      {"granted", std::string("\0\x5a\0\0\0\0\0\0", 8), 1},
      {"rejected", std::string("\0\x5b\0\0\0\0\0\0", 8), -2},
      {"no identd", std::string("\0\x5c\0\0\0\0\0\0", 8), -4},
      {"ident mismatch", std::string("\0\x5d\0\0\0\0\0\0", 8), -4},
      {"unknown code", std::string("\0\x01\0\0\0\0\0\0", 8), -1},
      {"short reply", std::string("\0\x5a\0", 3), -2},
  };
  // username is a global that the SOCKS4 request sends as its user id; it is saved and restored
  // around the cases so other tests keep their value.
  const std::string saved_user = username;
  username = "proxyuser";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SocksFixture f(TARGET_REQUEST);
    std::string request;
    std::thread proxy([&] {
      // The request is an 8-byte fixed part, the user id and its NUL: 8 + 9 + 1 = 18 bytes for
      // "proxyuser".
      request = read_n(f.peer, 8 + username.size() + 1);
      // The shutdown after the reply makes any further read by proxy_socks4 see the end of the
      // stream instead of waiting.
      write_all(f.peer, c.reply);
      ::shutdown(f.peer, SHUT_WR);
    });
    // proxy_socks4 runs on this thread against conn.server while the peer thread answers; the join
    // below makes `request` complete before it is compared.
    EXPECT_EQ(proxy_socks4(&f.conn), c.expected);
    proxy.join();
    // Version 4, CONNECT, port 8081 high byte first, 127.0.0.1, the user id and its NUL.
    EXPECT_EQ(request, std::string("\x04\x01\x1f\x91\x7f\0\0\x01", 8) + "proxyuser" + '\0');
  }
  username = saved_user;
}

// One SOCKS5 exchange: what the proxy answers to each step it reaches, and what it received.
struct Socks5Case {
  const char *what;
  // Copied into proxy_user and proxy_password; both empty means the connection has no credentials.
  std::string user, password;
  std::string method_reply;   // answer to the greeting
  std::string auth_reply;     // answer to the login; empty: no login step
  std::string connect_reply;  // answer to the CONNECT, bound address included; empty: no step
  int expected;
};

// The "unknown address type" case still returns 1: the handshake succeeds without a bound address
// it can read, while a known type with too few bytes ("cut short") fails with -2.
TEST(ProtocolSocks5, HandshakesAndRefusals) {
  // `none` grants the no-authentication method and `login` asks for user and password; the second
  // byte of the method reply selects which.
  const std::string none(std::string("\x05\0", 2)), login(std::string("\x05\x02", 2));
  // A success reply is 10 bytes with an IPv4 bound address: four header bytes, four address bytes
  // and two port bytes.
  const std::string ok_ipv4 = std::string("\x05\0\0\x01\x7f\0\0\x01\x1f\x91", 10);
  // In "login asked without credentials" the peer has no login step scripted: proxy_socks5 must
  // give -2 without sending a login message.
  const Socks5Case cases[] = {
      {"no authentication, IPv4 bound address", "", "", none, "", ok_ipv4, 1},
      {"domain bound address", "", "", none, "", std::string("\x05\0\0\x03\x04host\x1f\x91", 11), 1},
      {"IPv6 bound address", "", "", none, "", std::string("\x05\0\0\x04", 4) + std::string(18, '\0'),
       1},
      {"unknown address type", "", "", none, "", std::string("\x05\0\0\x09\0\0", 6), 1},
      {"user and password accepted", "alice", "secret", login, std::string("\x01\0", 2), ok_ipv4, 1},
      {"user and password refused", "alice", "secret", login, std::string("\x01\x01", 2), "", -2},
      {"login asked without credentials", "", "", login, "", "", -2},
      {"no acceptable method", "", "", std::string("\x05\xff", 2), "", "", -2},
      {"CONNECT refused", "", "", none, "", std::string("\x05\x05\0\x01\0\0\0\0\0\0", 10), -2},
      {"bound address cut short", "", "", none, "", std::string("\x05\0\0\x01\x7f\0", 6), -2},
  };
  for (const Socks5Case &c : cases) {
    SCOPED_TRACE(c.what);
    SocksFixture f(TARGET_REQUEST);
    f.conn.proxy_user = c.user;
    f.conn.proxy_password = c.password;
    std::string greeting, credentials, connect;
    std::thread proxy([&] {
      greeting = read_n(f.peer, 4);
      write_all(f.peer, c.method_reply);
      if (!c.auth_reply.empty()) {
        // The login message is a version byte and one length byte before each of user and
        // password: 3 + 5 + 6 = 14 bytes for alice/secret.
        credentials = read_n(f.peer, 3 + c.user.size() + c.password.size());
        write_all(f.peer, c.auth_reply);
      }
      if (!c.connect_reply.empty()) {
        connect = read_n(f.peer, 5 + 9 + 2);
        write_all(f.peer, c.connect_reply);
      }
      ::shutdown(f.peer, SHUT_WR);
    });
    EXPECT_EQ(proxy_socks5(&f.conn), c.expected);
    proxy.join();
    // The same greeting is expected even in cases that never reach the login, so offering the
    // login method does not depend on credentials being set.
    EXPECT_EQ(greeting, std::string("\x05\x02\x00\x02", 4));
    if (!c.auth_reply.empty()) {
      EXPECT_EQ(credentials, std::string("\x01\x05") + "alice\x06" + "secret");
    }
    if (!c.connect_reply.empty()) {
      // The IPv4 literal goes out as a name (type 3) with its length 9, not as a 4-byte address.
      EXPECT_EQ(connect, std::string("\x05\x01\x00\x03\x09", 5) + "127.0.0.1" + "\x1f\x91");
    }
  }
}

// An IPv6 literal is sent as an IPv6 address (type 4), not as a name; SOCKS4, which has no
// IPv6 addresses, refuses it before sending anything.
TEST(ProtocolSocks, Ipv6Origins) {
  // The bracketed host is an IPv6 literal with an explicit port, parsed from the request line
  // alone without a Host header.
  const std::string six = "GET http://[2001:db8::7]:8081/x HTTP/1.1\r\n\r\n";
  SocksFixture f(six);
  ASSERT_TRUE(f.conn.header);
  std::string connect;
  std::thread proxy([&] {
    read_n(f.peer, 4);
    write_all(f.peer, std::string("\x05\0", 2));
    // An IPv6 CONNECT has no length byte: 4 header bytes, 16 address bytes and 2 port bytes make
    // 22.
    connect = read_n(f.peer, 4 + 16 + 2);
    write_all(f.peer, std::string("\x05\0\0\x04", 4) + std::string(18, '\0'));
    ::shutdown(f.peer, SHUT_WR);
  });
  EXPECT_EQ(proxy_socks5(&f.conn), 1);
  proxy.join();
  // The 16 address bytes spell 2001:db8::7 with its zero groups filled in, followed by port 8081
  // high byte first.
  EXPECT_EQ(connect, std::string("\x05\x01\0\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') +
                         "\x07\x1f\x91");

  SocksFixture g(six);
  // -3 sets this refusal apart from the -2 of a refused handshake.
  EXPECT_EQ(proxy_socks4(&g.conn), -3);
  // conn.server is released before reading so that read_to_end meets the end of the stream and can
  // confirm nothing was written.
  g.conn.server.reset();
  EXPECT_EQ(read_to_end(g.peer), "") << "nothing reached the proxy";
}

TEST(ProtocolSocks5, NamesTooLongForOneByteAreRefusedBeforeSending) {
  // 256 characters is one more than the one-byte length field of a SOCKS5 name can hold.
  const std::string long_host(256, 'h');
  SocksFixture f("GET http://" + long_host + "/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(f.conn.header);
  EXPECT_EQ(proxy_socks5(&f.conn), -2);
  f.conn.server.reset();
  EXPECT_EQ(read_to_end(f.peer), "") << "nothing reached the proxy";

  SocksFixture g(TARGET_REQUEST);
  // A 256-byte user name overflows the login message's length byte the same way; the peer grants
  // the login method, so the refusal has to come while the login is being built.
  g.conn.proxy_user = std::string(256, 'u');
  g.conn.proxy_password = "p";
  // The peer reads only the greeting and answers; it never waits for a login, so the join does not
  // depend on one being sent.
  std::thread proxy([&] {
    read_n(g.peer, 4);
    write_all(g.peer, std::string("\x05\x02", 2));
  });
  EXPECT_EQ(proxy_socks5(&g.conn), -2);
  proxy.join();
}

// ---- relaying ------------------------------------------------------------------------------

struct RelayFixture {
  // Two socket pairs: client_peer plays the client and server_peer the server, while net_proxy
  // relays between conn.client and conn.server.
  CONNECTION_T conn;
  int client_peer = -1, server_peer = -1;
  RelayFixture() {
    int a[2], b[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    conn.client = std::make_unique<Socket>(a[0]);
    conn.server = std::make_unique<Socket>(b[0]);
    client_peer = a[1];
    server_peer = b[1];
  }
  ~RelayFixture() {
    // A test that closed client_peer itself sets it to -1, so it is not closed twice.
    if (client_peer >= 0) ::close(client_peer);
    ::close(server_peer);
  }
};

// Deterministic data, different per seed so the two directions can be told apart; since 131 is
// odd, each run of 256 consecutive indexes produces every byte value once.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST(ProtocolRelay, BothDirectionsRunToTheirEndsAcrossAHalfClose) {
  RelayFixture f;
  // Hundreds of kilobytes each way, so the relay must go through many reads and writes rather than
  // a single buffer.
  const std::string up = pattern(300 * 1024, 1), down = pattern(200 * 1024, 7);
  std::string at_server, at_client;
  std::thread client([&] {
    // The client sends everything and then half-closes, while it still expects the server's bytes
    // to come back.
    write_all(f.client_peer, up);
    ::shutdown(f.client_peer, SHUT_WR);
    at_client = read_to_end(f.client_peer);
  });
  std::thread server([&] {
    // The server answers only after the client's end reached it.
    at_server = read_to_end(f.server_peer);
    // The server starts answering only after read_to_end returned, i.e. after the client's
    // half-close was relayed to it.
    write_all(f.server_peer, down);
    ::shutdown(f.server_peer, SHUT_WR);
  });
  const int64_t relayed = net_proxy(&f.conn, -1);
  // Releasing conn.client before the joins lets the client thread's read_to_end end.
  f.conn.client.reset();
  client.join();
  server.join();
  EXPECT_EQ(at_server, up);
  EXPECT_EQ(at_client, down);
  EXPECT_EQ(relayed, static_cast<int64_t>(up.size() + down.size()));
}

TEST(ProtocolRelay, StopsAtTheLimit) {
  RelayFixture f;
  write_all(f.client_peer, pattern(5000, 3));
  // With 5000 bytes waiting and a limit of 1000, net_proxy returns exactly 1000 and forwards no
  // more than that.
  EXPECT_EQ(net_proxy(&f.conn, 1000), 1000);
  // conn.server is released so read_to_end on the server's end finishes instead of waiting out its
  // 5 s.
  f.conn.server.reset();
  EXPECT_EQ(read_to_end(f.server_peer), pattern(5000, 3).substr(0, 1000));
}

// The client's end is closed before the relay starts, while the server has bytes waiting and never
// closes.
TEST(ProtocolRelay, AClientThatLeftEndsTheRelay) {
  RelayFixture f;
  ::close(f.client_peer);
  // -1 tells the fixture's destructor this end is already closed.
  f.client_peer = -1;
  write_all(f.server_peer, "late bytes");
  // Returns although the server never closes: its bytes have nowhere to go.
  EXPECT_LE(net_proxy(&f.conn, -1), 10);
}


// The body "ok" is the 2 bytes that exchange_and_pool reads after the head.
const std::string OK_RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A connection to the scripted server: its client one end of a socket pair, its own server pool.
class ServerConnectionTest : public testing::Test {
 protected:
  // The global server_pool is pointed at a pool of this fixture and restored in TearDown, so
  // pooled connections of one test never reach another.
  void SetUp() override {
    saved_pool = server_pool;
    pool.set_limits(10, 60);
    server_pool = &pool;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.client = std::make_unique<Socket>(fds[0]);
    client_peer = fds[1];
    // client_id 7 is also what private requests put into tunnel_owner below.
    conn.ip = "127.0.0.1";
    conn.client_id = 7;
    conn.ctimeout = conn.timeout = 5;
  }
  void TearDown() override {
    // conn.server is dropped before server_pool is restored, while the fixture's pool still
    // exists.
    conn.server.reset();
    server_pool = saved_pool;
    ::close(client_peer);
  }

  void request(const std::string &text) {
    conn.header = http_header_parse_request(text);
    ASSERT_TRUE(conn.header) << text;
  }
  // The Host header carries no port; the port comes from the absolute URL.
  std::string get_for(int port) {
    return "GET http://127.0.0.1:" + std::to_string(port) + "/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  // Sends the head, reads the answer and its 2-byte body, and parks the server connection.
  void exchange_and_pool() {
    // protocol_start opens a connection or takes one from the pool; header_send writes the head,
    // then a buffered body follows.
    ASSERT_GE(protocol_start(&conn), 0);
    ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_SERVER), 0);
    if (conn.postbody && !conn.postbody->empty()) conn.server->WriteFilebuf(*conn.postbody);
    // header_get_reconnect returns the response head; the body after it is read separately.
    std::optional<std::string> head = header_get_reconnect(&conn, 5);
    ASSERT_TRUE(head);
    char body[2];
    // OK_RESPONSE has Content-Length 2, so reading exactly 2 bytes leaves the connection at the
    // boundary of the next response, ready to be pooled.
    ASSERT_EQ(conn.server->Read(body, 2, 5), 2);
    // The connection is parked under the key serverpool_key derives from conn, which the next
    // protocol_start with the same request looks up.
    ASSERT_TRUE(pool.Add(std::move(conn.server), serverpool_key(conn)));
    // Clearing flags drops CONN_POOLED and the others, so the next protocol_start does not inherit
    // them from this exchange.
    conn.flags = 0;
  }

  ServerPool pool;
  ServerPool *saved_pool = nullptr;
  CONNECTION_T conn;
  int client_peer = -1;
};

// The second request goes on the pooled connection; the server closes it instead of answering, so
// header_get_reconnect must open a new connection and send the request once more.
TEST_F(ServerConnectionTest, AReusedConnectionClosedBeforeAnsweringGetsTheRequestOnceMore) {
  // (c, h) decides the step for a connection index and a head index; c == 0 && h == 1 is the
  // second head, which arrives on the first connection after it was pooled.
  ScriptedServer server([](int c, int h) {
    Step s;
    if (c == 0 && h == 1) s.close_instead = true;  // the server dropped the idle connection
    else s.reply = OK_RESPONSE;
    return s;
  });
  request(get_for(server.port()));
  exchange_and_pool();

  // CONN_POOLED being set shows this request took the parked connection rather than a new one.
  ASSERT_GE(protocol_start(&conn), 0);
  EXPECT_TRUE(conn.flags & CONN_POOLED);
  ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_SERVER), 0);
  std::optional<std::string> head = header_get_reconnect(&conn, 5);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 200 OK", 0), 0u);
  // After the retry the connection in conn.server is the new one, so CONN_POOLED is cleared.
  EXPECT_FALSE(conn.flags & CONN_POOLED) << "the answer came on a new connection";
  const auto heads = server.heads();
  // Three heads: the first exchange, the copy the closed connection swallowed, and the single
  // resend on connection 1.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[1].first, 0);
  EXPECT_EQ(heads[2].first, 1) << "sent again once, on a new connection";
  EXPECT_EQ(server.connections(), 2);
}

// A new connection is not retried even when its answer comes late; only a reused one is.
TEST_F(ServerConnectionTest, ASlowFreshServerIsNeverSentTheRequestTwice) {
  ScriptedServer server([](int, int) {
    Step s;
    s.delay_ms = 1500;  // longer than CLIENT_POOL_TIMEOUT
    s.reply = OK_RESPONSE;
    return s;
  });
  request(get_for(server.port()));
  ASSERT_GE(protocol_start(&conn), 0);
  ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_SERVER), 0);
  // A 10 s wait outlasts the 1.5 s delay, so the head arrives on the first and only connection.
  std::optional<std::string> head = header_get_reconnect(&conn, 10);
  ASSERT_TRUE(head);
  EXPECT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.connections(), 1);
}

// A reused connection that stays open but never answers is not retried: the request may have been
// received, and sending it again could repeat it.
TEST_F(ServerConnectionTest, ASilentReusedConnectionIsNotSentTheRequestAgain) {
  ScriptedServer server([](int, int h) {
    Step s;
    // The second head is the one sent on the reused connection.
    if (h == 1) s.silent = true;
    else s.reply = OK_RESPONSE;
    return s;
  });
  request(get_for(server.port()));
  exchange_and_pool();
  ASSERT_GE(protocol_start(&conn), 0);
  ASSERT_TRUE(conn.flags & CONN_POOLED);
  ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_SERVER), 0);
  // A 1 s wait expires with no answer; the result is empty and the failure is logged as 502.
  EXPECT_FALSE(header_get_reconnect(&conn, 1));
  EXPECT_EQ(conn.log_entry.status, 502);
  // keepalive_server 0 keeps the silent connection from going back to the pool.
  EXPECT_EQ(conn.keepalive_server, 0);
  EXPECT_EQ(server.heads().size(), 2u);
  EXPECT_EQ(server.connections(), 1);
}

// A retry can resend the body only when conn.postbody holds it whole; a streamed body was already
// written from elsewhere and cannot go again, so that request fails instead.
TEST_F(ServerConnectionTest, ARetryCarriesTheBodyOnlyWhenItIsHeldWhole) {
  struct Case {
    const char *what;
    bool buffered;
    std::size_t heads;
  };
  // The expected head counts follow: 3 when the retry happens, 2 when the dropped copy is the last
  // one.
  const Case cases[] = {{"buffered body", true, 3}, {"streamed body", false, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([](int conn_index, int h) {
      Step s;
      if (conn_index == 0 && h == 1) s.close_instead = true;
      else s.reply = OK_RESPONSE;
      return s;
    });
    // Credentials in the URL make the request private, so it may take its own pooled
    // connection although it has a body.
    request("POST http://u:p@127.0.0.1:" + std::to_string(server.port()) +
            "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n");
    // tunnel_owner set to the client's id goes with the credentials in the URL to make the request
    // private.
    conn.tunnel_owner = static_cast<int>(conn.client_id);
    conn.postbody = std::make_unique<Filebuf>();
    conn.postbody->Add("abcde");
    exchange_and_pool();
    // The streamed case empties postbody and sets CONN_BIGUPLOAD, the state of a body that passes
    // through without being kept.
    if (!c.buffered) {
      conn.postbody = std::make_unique<Filebuf>();
      conn.flags |= CONN_BIGUPLOAD;
    }
    ASSERT_GE(protocol_start(&conn), 0);
    ASSERT_TRUE(conn.flags & CONN_POOLED);
    ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_SERVER), 0);
    // The body is written straight to the server after the head in both cases, as a streamed
    // upload would be.
    conn.server->Write("abcde", 5);
    conn.server->Flush();
    std::optional<std::string> head = header_get_reconnect(&conn, 5);
    // A head comes back only in the buffered case, where the retry succeeded.
    EXPECT_EQ(head.has_value(), c.buffered);
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), c.heads);
    if (c.buffered) {
      // The resent head's recorded text includes the body, so its last 5 bytes must be the body.
      const std::string &resent = heads[2].second;
      EXPECT_EQ(resent.substr(resent.size() - 5), "abcde") << "the body goes with the head";
    }
    // Each case has its own ScriptedServer on a new port, so the connection, flags and pool are
    // reset before the next one.
    conn.server.reset();
    conn.flags = 0;
    pool.Clean(1);
  }
}

// A shared POST must not take a pooled connection, so it opens a second one and the parked
// connection stays in the pool; a private POST reuses the parked one and empties the pool.
TEST_F(ServerConnectionTest, ABodyTakesAPooledConnectionOnlyWhenPrivate) {
  struct Case {
    const char *what;
    bool private_request;
    bool reused;
  };
  // `reused` stands for both results: CONN_POOLED set and a single connection at the server.
  const Case cases[] = {{"shared POST", false, false}, {"private POST", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server([](int, int) {
      Step s;
      s.reply = OK_RESPONSE;
      return s;
    });
    const std::string credentials = c.private_request ? "u:p@" : "";
    request("POST http://" + credentials + "127.0.0.1:" + std::to_string(server.port()) +
            "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n");
    // -1 is the shared case's tunnel_owner; the private case uses the client's id as in the retry
    // test.
    conn.tunnel_owner = c.private_request ? static_cast<int>(conn.client_id) : -1;
    conn.postbody = std::make_unique<Filebuf>();
    conn.postbody->Add("abcde");
    exchange_and_pool();
    ASSERT_GE(protocol_start(&conn), 0);
    EXPECT_EQ((conn.flags & CONN_POOLED) != 0, c.reused);
    const int expected = c.reused ? 1 : 2;
    // The server counts accepted connections on its own thread, so the count is awaited before the
    // exact comparison.
    eventually([&] { return server.connections() >= expected; });
    EXPECT_EQ(server.connections(), expected);
    // 0 when the parked connection was taken, 1 when it was left in the pool.
    EXPECT_EQ(pool.size(), c.reused ? 0u : 1u);
    conn.server.reset();
    conn.flags = 0;
    pool.Clean(1);
  }
}

// The scripted server is destroyed at the end of the block, so its port no longer has a listener
// and the connection attempt fails.
TEST_F(ServerConnectionTest, AFailedConnectionLeavesNoServer) {
  int dead;
  {
    // An empty Step is enough: no connection to this server is ever expected.
    ScriptedServer gone([](int, int) { return Step{}; });
    dead = gone.port();
  }
  request(get_for(dead));
  // The failure leaves conn.server empty and keepalive_server 0, so nothing is pooled from it.
  EXPECT_EQ(protocol_start(&conn), NET_CONNECT_FAILED);
  EXPECT_FALSE(conn.server);
  EXPECT_EQ(conn.keepalive_server, 0);
}

// A listener that answers any bytes with a plain HTTP line; with CONN_SSL set, protocol_start's
// TLS handshake against it must fail and leave no server.
TEST_F(ServerConnectionTest, TLSToAServerThatDoesNotSpeakItFails) {
  // Answers whatever arrives with a plain-text line.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the value-initialised address lets bind choose a free port, which getsockname below
  // writes back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  // Accepts one connection, waits for the first bytes of the handshake, answers in plain text and
  // closes.
  std::thread plain([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    wait_readable(fd, 5000);
    write_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    ::close(fd);
  });
  request(get_for(ntohs(a.sin_port)));
  // CONN_SSL makes protocol_start speak TLS to the origin.
  conn.flags |= CONN_SSL;
  EXPECT_EQ(protocol_start(&conn), PROTOCOL_HANDSHAKE_FAILED);
  EXPECT_FALSE(conn.server);
  plain.join();
  ::close(listener);
}

// ---- parents -------------------------------------------------------------------------------

TEST_F(ServerConnectionTest, ATunnellingParentOpensTheTunnelOnlyWith2xx) {
  struct Case {
    const char *what;
    std::string answer;
    int expected;
  };
  // 204 counts as success, so the test checks the status class, not 200 alone.
  const Case cases[] = {
      {"200", "HTTP/1.1 200 Connection established\r\n\r\n", 1},
      {"other 2xx", "HTTP/1.1 204 No Content\r\n\r\n", 1},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", PROTOCOL_HANDSHAKE_FAILED},
      {"407 without credentials",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 0\r\n\r\n",
       PROTOCOL_HANDSHAKE_FAILED},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", PROTOCOL_HANDSHAKE_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda captures c by reference; the server is destroyed at the end of each iteration,
    // while c is still alive.
    ScriptedServer parent([&](int, int) {
      Step s;
      s.reply = c.answer;
      return s;
    });
    // Port 8443 from the URL must appear in the CONNECT target.
    request("GET http://origin.example:8443/page HTTP/1.1\r\nHost: origin.example\r\n\r\n");
    conn.proxy_type = PROXY_TUNNEL;
    conn.proxy_host = "127.0.0.1";
    conn.proxy_port = parent.port();
    const int r = protocol_start(&conn);
    if (c.expected == 1) {
      EXPECT_GE(r, 0);
      EXPECT_TRUE(conn.server);
    } else {
      EXPECT_EQ(r, c.expected);
      EXPECT_FALSE(conn.server);
      EXPECT_EQ(conn.keepalive_server, 0);
    }
    const auto heads = parent.heads();
    ASSERT_EQ(heads.size(), 1u);
    // In every case, failures included, exactly one CONNECT reaches the parent.
    EXPECT_EQ(heads[0].second.rfind("CONNECT origin.example:8443 HTTP/1.1\r\n", 0), 0u);
    // After the exchange conn.header is the request's own head again and no response head is left
    // in rheader, whether the tunnel opened or not.
    EXPECT_EQ(conn.header->type, HEADER_PROXY) << "the request's own head is back";
    EXPECT_FALSE(conn.rheader);
    conn.server.reset();
  }
}

// A Basic challenge with a 3-byte body, "abc".
const std::string BASIC_CHALLENGE =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 3\r\n\r\nabc";

// The CONNECT that opens a tunnel carries the rule's Basic credentials before any 407; a 407
// to them is a refusal, never answered by sending them again.
TEST_F(ServerConnectionTest, ATunnellingParentGetsTheRulesBasicCredentialsUpFront) {
  struct Case {
    const char *what;
    const char *domain;
    std::string answer;
    bool opened;
    const char *authorization;  // the CONNECT's Proxy-Authorization line, "" for none
  };
  const Case cases[] = {
      {"accepted", "", "HTTP/1.1 200 Connection established\r\n\r\n", true,
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"refused", "", BASIC_CHALLENGE, false, "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
      // A domain means an NTLM login: the password never goes out in Basic.
      {"rule with a domain", "DOM", BASIC_CHALLENGE, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every head the parent gets is answered with the case's reply.
    ScriptedServer parent([&](int, int) { return Step{c.answer}; });
    request("GET http://origin.example/ HTTP/1.1\r\nHost: origin.example\r\n\r\n");
    conn.flags = 0;
    conn.proxy_type = PROXY_TUNNEL;
    conn.proxy_host = "127.0.0.1";
    conn.proxy_port = parent.port();
    conn.proxy_user = "user";
    conn.proxy_password = "pass";
    // "DOM" switches the route to an NTLM login, so no Basic line is sent; the 407 still ends the
    // tunnel.
    conn.proxy_domain = c.domain;
    const int r = protocol_start(&conn);
    EXPECT_EQ(r >= 0, c.opened) << r;
    const auto heads = parent.heads();
    ASSERT_EQ(heads.size(), 1u) << "credentials are never sent twice";
    const std::string &connect = heads[0].second;
    // No port in the URL, so the CONNECT names port 80.
    EXPECT_EQ(connect.rfind("CONNECT origin.example:80 HTTP/1.1\r\n", 0), 0u) << connect;
    if (*c.authorization) {
      EXPECT_NE(connect.find(c.authorization), std::string::npos) << connect;
    } else {
      EXPECT_EQ(connect.find("Proxy-Authorization"), std::string::npos) << connect;
    }
    conn.server.reset();
  }
}

// Which routes send the rule's Basic credentials without being asked.
TEST(ParentCredentials, BasicGoesUpFrontOnlyToHttpParentsWithoutADomain) {
  // Credentials are sent as "user:password"; with user "u", this password brings that string
  // exactly to PARENT_CREDENTIALS_MAX, and one more character goes beyond it.
  const std::string longest(PARENT_CREDENTIALS_MAX - 2, 'p');  // "u:" and this: the limit
  struct Case {
    const char *what;
    int type;
    std::string host, user, password, domain;
    bool upfront;
  };
  // A user with an empty password still goes up front, but a password without a user does not;
  // SOCKS5 and direct routes never do.
  const Case cases[] = {
      {"HTTP parent", PROXY_HTTP, "parent", "u", "p", "", true},
      {"tunnel parent", PROXY_TUNNEL, "parent", "u", "p", "", true},
      {"a user without password", PROXY_HTTP, "parent", "u", "", "", true},
      {"no user", PROXY_HTTP, "parent", "", "p", "", false},
      {"NTLM login", PROXY_HTTP, "parent", "u", "p", "DOM", false},
      {"SOCKS5", PROXY_SOCKS5, "parent", "u", "p", "", false},
      {"direct", PROXY_DIRECT, "", "u", "p", "", false},
      {"at the length limit", PROXY_HTTP, "parent", "u", longest, "", true},
      {"beyond it", PROXY_HTTP, "parent", "u", longest + "p", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CONNECTION_T conn;
    conn.proxy_type = c.type;
    conn.proxy_host = c.host;
    conn.proxy_user = c.user;
    conn.proxy_password = c.password;
    conn.proxy_domain = c.domain;
    EXPECT_EQ(parent_basic_upfront(conn), c.upfront);
  }
}

// Adds the schema from conf/section.xml and a TemplateSection installed as template_section, which
// the error pages these tests check are built from.
class ConnectThroughParentTest : public ServerConnectionTest {
 protected:
  void SetUp() override {
    ServerConnectionTest::SetUp();
    std::string error;
    // Loaded from the source tree, so a failure here shows the error text schema_load reported.
    ASSERT_TRUE(schema_load(source_dir() + "/conf/section.xml", &error)) << error;
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
  }
  void TearDown() override {
    // template_section points into this fixture's own object, so it is cleared before that object
    // goes.
    template_section = nullptr;
    ServerConnectionTest::TearDown();
  }
  std::unique_ptr<TemplateSection> templates;
};

// A parent refusing the CONNECT must not reach the client as a 2xx; the client gets a 503 built
// from the noconnect template and neither connection is kept alive.
TEST_F(ConnectThroughParentTest, AParentRefusingTheConnectGivesTheNoconnectPage) {
  ScriptedServer parent([](int, int) {
    Step s;
    s.reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    return s;
  });
  request("CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n\r\n");
  conn.proxy_type = PROXY_HTTP;
  conn.proxy_host = "127.0.0.1";
  conn.proxy_port = parent.port();
  // For an HTTP parent, protocol_start only connects; the CONNECT is sent by protocol_connect.
  ASSERT_GE(protocol_start(&conn), 0);
  // 0 is the result for the refused CONNECT, and the error page goes to the client.
  EXPECT_EQ(protocol_connect(&conn), 0);
  // conn.client is released so that read_to_end on the client's end finishes.
  conn.client.reset();
  const std::string wire = read_to_end(client_peer);
  EXPECT_EQ(wire.rfind("HTTP/1.1 503 ", 0), 0u) << "a 2xx would open the client's tunnel";
  EXPECT_NE(wire.find("X-Template: noconnect\r\n"), std::string::npos);
  EXPECT_EQ(conn.log_entry.status, 503);
  EXPECT_EQ(conn.log_entry.cachecode(), 16);
  EXPECT_EQ(conn.keepalive_client, 0);
  EXPECT_EQ(conn.keepalive_server, 0);
  ASSERT_EQ(parent.heads().size(), 1u);
  EXPECT_EQ(parent.heads()[0].second.rfind("CONNECT origin.example:443 HTTP/1.1\r\n", 0), 0u);
}

// A parent accepting the CONNECT opens a byte relay: the client gets a 200 and what it sends
// reaches the parent unchanged.
TEST_F(ConnectThroughParentTest, AnAcceptedConnectRelaysBytes) {
  ScriptedServer parent([](int, int) {
    Step s;
    s.reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    return s;
  });
  request("CONNECT origin.example:443 HTTP/1.1\r\nHost: origin.example:443\r\n\r\n");
  conn.proxy_type = PROXY_HTTP;
  conn.proxy_host = "127.0.0.1";
  conn.proxy_port = parent.port();
  ASSERT_GE(protocol_start(&conn), 0);
  // The client sends a head-shaped message through the tunnel; the parent "answers" it.
  write_all(client_peer, "PING / HTTP/1.1\r\n\r\n");
  // The client's PING is already waiting in the socket pair before protocol_connect starts, so the
  // relay has bytes to carry as soon as it opens.
  std::thread relay([&] { protocol_connect(&conn); });
  std::string wire;
  char buf[4096];
  // The loop waits for the parent's answer to PING, whose reason phrase is in lower case; the
  // proxy's own 200 line says "Established" and does not stop it.
  while (wire.find("established") == std::string::npos && wait_readable(client_peer, 5000)) {
    ssize_t n = ::read(client_peer, buf, sizeof buf);
    if (n <= 0) break;
    wire.append(buf, static_cast<std::size_t>(n));
  }
  // The client's end travels to the parent, whose end travels back: the relay ends.
  ::shutdown(client_peer, SHUT_WR);
  wire += read_to_end(client_peer);
  relay.join();
  // The proxy's own 200 comes first, before anything relayed from the parent.
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 Connection Established\r\n\r\n", 0), 0u);
  const auto heads = parent.heads();
  // Two heads: the CONNECT and the PING, which arrived as bytes through the tunnel.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].second, "PING / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(conn.log_entry.status, 200);
  EXPECT_GT(conn.log_entry.size, 0u);
}

// ---- logging in to an HTTP parent ------------------------------------------------------------

void put_le(std::string &m, std::size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) m[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 407 carrying an NTLM challenge (type 2 message) without a target name.
std::string ntlm_challenge_response() {
  // 48 bytes: the signature, the message type at offset 8, a target-name buffer at 12 with length
  // 0 and offset 48 (the end of the message), the flags at 20, the 8-byte challenge at 24, and
  // zeros after it.
  std::string m(48, '\0');
  m.replace(0, 8, std::string("NTLMSSP\0", 8));
  // Type 2 is the challenge message of the NTLM exchange.
  put_le(m, 8, 2, 4);
  // The target name's offset points just past the message, matching its zero length.
  put_le(m, 16, 48, 4);
  put_le(m, 20, 0x00008201, 4);  // unicode, NTLM, OEM
  // The 8-byte server challenge the authenticate message answers.
  m.replace(24, 8, "\x01\x23\x45\x67\x89\xab\xcd\xef");
  // The body "auth" is the 4 bytes Content-Length announces.
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
         base64_encode(m) + "\r\nContent-Length: 4\r\n\r\nauth";
}

// The type of the NTLM message in a head's Proxy-Authorization line; 0 without one.
int ntlm_type(const std::string &head) {
  // The leading CRLF makes a match start a header line, so the text inside another header does not
  // count.
  const std::string key = "\r\nProxy-Authorization: NTLM ";
  std::size_t at = head.find(key);
  if (at == std::string::npos) return 0;
  at += key.size();
  // The token runs to the end of its line; without a CRLF, substr takes the rest of the head.
  std::optional<std::string> raw = base64_decode(head.substr(at, head.find("\r\n", at) - at));
  // -1 marks a Proxy-Authorization: NTLM line whose token does not decode to an NTLM message of at
  // least 12 bytes.
  if (!raw || raw->size() < 12 || raw->compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) return -1;
  // The type's low byte is at offset 8: 1 for negotiate, 2 for challenge, 3 for authenticate.
  return static_cast<unsigned char>((*raw)[8]);
}

// The body after a head that the scripted server recorded.
std::string body_of(const std::string &request) {
  // "" when no blank line ends the head.
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

// protocol_start and protocol_http through a scripted HTTP parent, with the request body
// streamed from the client as one larger than the upload buffer is.
class ParentLoginTest : public ConnectThroughParentTest {
 protected:
  // An HTTP parent with user "user" and password "pass"; an empty domain gives the Basic route and
  // a non-empty one the NTLM route.
  void route(int port, const char *domain) {
    conn.proxy_type = PROXY_HTTP;
    conn.proxy_host = "127.0.0.1";
    conn.proxy_port = port;
    conn.proxy_user = "user";
    conn.proxy_password = "pass";
    conn.proxy_domain = domain;
  }
  // A body of n bytes with a letter every 7 bytes, so a body that was cut, repeated or shifted
  // fails the comparison.
  void post(std::size_t n) {
    body = std::string(n, 'b');
    for (std::size_t i = 0; i < n; i += 7) body[i] = static_cast<char>('a' + i % 26);
    request("POST http://origin.example/up HTTP/1.1\r\nHost: origin.example\r\n"
            "Content-Length: " + std::to_string(n) + "\r\n\r\n");
    conn.postbody = std::make_unique<Filebuf>();
    // An empty postbody together with CONN_BIGUPLOAD makes protocol_http stream the body from the
    // client socket instead of holding it.
    conn.flags |= CONN_BIGUPLOAD;
  }
  // Runs the exchange while the client sends the body; what the client received.
  std::string exchange(int *result) {
    // The client thread sends the body while protocol_http runs, because the body is read only
    // during the exchange.
    std::thread client([&] {
      for (std::size_t done = 0; done < body.size();) {
        // MSG_NOSIGNAL turns a send to a closed socket into an error instead of a SIGPIPE that
        // would end the test run.
        const ssize_t w = ::send(client_peer, body.data() + done, body.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
    });
    *result = protocol_http(&conn);
    conn.client.reset();  // a proxy that stopped reading the body ends the client's sending
    client.join();
    // Everything the proxy wrote to the client: the answer head, its body, or an error page.
    return read_to_end(client_peer);
  }
  std::string body;
};

const std::string OK_FROM_PARENT = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// With Basic credentials the first head already carries them and the body follows once; a 407 to
// them is passed to the client as a 502, not answered by sending again.
TEST_F(ParentLoginTest, BasicCredentialsGoWithTheFirstHeadAndARefusalIsFinal) {
  struct Case {
    const char *what;
    std::string answer;
    bool refused;
  };
  const Case cases[] = {{"accepted", OK_FROM_PARENT, false}, {"refused", BASIC_CHALLENGE, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer parent([&](int, int) { return Step{c.answer}; });
    // exchange released conn.client in the previous case, so each later case gets a new socket
    // pair and the old peer end is closed.
    if (!conn.client) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      ::close(client_peer);
      conn.client = std::make_unique<Socket>(fds[0]);
      client_peer = fds[1];
    }
    conn.flags = 0;
    route(parent.port(), "");
    // 300000 bytes is more than the upload buffer, so the body cannot be held whole and must be
    // streamed.
    post(300000);
    ASSERT_GE(protocol_start(&conn), 0);
    int result = 0;
    const std::string wire = exchange(&result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(wire.rfind(c.refused ? "HTTP/1.1 502 " : "HTTP/1.1 200 ", 0), 0u)
        << wire.substr(0, 200);
    const auto heads = parent.heads();
    // A single head means nothing was sent before the request and nothing was resent after the
    // 407.
    ASSERT_EQ(heads.size(), 1u) << "the parent never had to ask";
    EXPECT_NE(heads[0].second.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"),
              std::string::npos);
    EXPECT_EQ(body_of(heads[0].second), body) << "the body went once, whole";
    // A refusal reaches the client as a badresponse page, and the parent's challenge header is not
    // passed on.
    if (c.refused) {
      EXPECT_NE(wire.find("X-Template: badresponse\r\n"), std::string::npos);
      EXPECT_EQ(wire.find("Proxy-Authenticate"), std::string::npos);
    }
    conn.server.reset();
  }
}

// A new connection to a parent that wants an NTLM login is logged in on a GET without body;
// the request and its body follow once, with the authenticate message.
TEST_F(ParentLoginTest, AnNtlmLoginComesBeforeTheBody) {
  // A 407 offering only Basic, which the NTLM route does not answer; the negotiate step ends
  // there.
  const std::string refused_negotiate =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n"
      "Content-Length: 0\r\n\r\n";
  struct Case {
    const char *what;
    std::vector<Step> steps;       // the parent's answers, in order, whatever the connection
    bool started;                  // protocol_start gave a connection
    std::vector<int> ntlm_types;   // of each head the parent got
    std::vector<int> connections;  // of each head
    const char *status;            // the client's answer
  };
  const std::string bye = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno";
  // "connection closed": the parent answers the negotiate GET with Connection: close, so the POST
  // goes on connection 1; in the other started cases both heads share connection 0.
  const Case cases[] = {
      {"challenged", {{ntlm_challenge_response()}, {OK_FROM_PARENT}}, true, {1, 3}, {0, 0},
       "HTTP/1.1 200 "},
      {"no login wanted", {{OK_FROM_PARENT}, {OK_FROM_PARENT}}, true, {1, 0}, {0, 0},
       "HTTP/1.1 200 "},
      {"no login wanted, connection closed", {{bye, true}, {OK_FROM_PARENT}}, true, {1, 0}, {0, 1},
       "HTTP/1.1 200 "},
      {"negotiate refused", {{refused_negotiate}}, false, {1}, {0}, ""},
      {"authenticate refused", {{ntlm_challenge_response()}, {refused_negotiate}}, true, {1, 3},
       {0, 0}, "HTTP/1.1 502 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> next{0};
    // Steps are handed out in the order heads arrive, across connections; heads beyond the script
    // get a default Step.
    ScriptedServer parent([&](int, int) {
      const int i = next++;
      return i < static_cast<int>(c.steps.size()) ? c.steps[i] : Step{"", false, true};
    });
    if (!conn.client) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      ::close(client_peer);
      conn.client = std::make_unique<Socket>(fds[0]);
      client_peer = fds[1];
    }
    conn.flags = 0;
    route(parent.port(), "DOM");
    post(300000);
    // A refused negotiate makes protocol_start itself fail, before any body is read from the
    // client.
    const int fd = protocol_start(&conn);
    EXPECT_EQ(fd >= 0, c.started) << fd;
    if (fd >= 0) {
      int result = 0;
      const std::string wire = exchange(&result);
      EXPECT_EQ(result, 1);
      EXPECT_EQ(wire.rfind(c.status, 0), 0u) << wire.substr(0, 200);
    } else {
      EXPECT_EQ(fd, PROTOCOL_HANDSHAKE_FAILED);
      EXPECT_FALSE(conn.server);
    }
    const auto heads = parent.heads();
    ASSERT_EQ(heads.size(), c.ntlm_types.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(heads[i].first, c.connections[i]);
      EXPECT_EQ(ntlm_type(heads[i].second), c.ntlm_types[i]) << heads[i].second;
      EXPECT_EQ(heads[i].second.find("Basic"), std::string::npos) << "never the password";
    }
    // The negotiate message goes on a GET without body; the body goes once, with the request.
    EXPECT_EQ(heads[0].second.rfind("GET http://origin.example:80/up HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(heads[0].second.find("Content-Length"), std::string::npos);
    if (heads.size() > 1) {
      EXPECT_EQ(heads[1].second.rfind("POST http://origin.example:80/up HTTP/1.1\r\n", 0), 0u);
      EXPECT_EQ(body_of(heads[1].second), body);
    }
    conn.server.reset();
  }
}

// An NTLM login holds for its connection: a pooled one of the route carries the request as it
// is, and a request without a body on a new one meets the challenge the usual way.
TEST_F(ParentLoginTest, OnlyANewConnectionForABodyIsLoggedInFirst) {
  // Only the first head is challenged; every later head gets 200.
  ScriptedServer parent([](int, int h) {
    return Step{h == 0 ? ntlm_challenge_response() : OK_FROM_PARENT};
  });
  route(parent.port(), "DOM");
  // A GET without a body on a new connection is not logged in first; it meets any challenge as the
  // request itself.
  request("GET http://origin.example/a HTTP/1.1\r\nHost: origin.example\r\n\r\n");
  ASSERT_GE(protocol_start(&conn), 0);
  // No NTLM message is prepared and CONN_PROXYAUTH stays clear.
  EXPECT_TRUE(conn.proxy_authorization.empty());
  EXPECT_FALSE(conn.flags & CONN_PROXYAUTH);
  EXPECT_TRUE(parent.heads().empty()) << "nothing sent before the request itself";
  conn.server.reset();

  // A private POST logs its new connection in, then hands it to the pool.
  request("POST http://u:p@origin.example/b HTTP/1.1\r\nHost: origin.example\r\n"
          "Content-Length: 5\r\n\r\n");
  // The client's id as tunnel_owner, with the URL credentials, makes the POST private so its
  // connection may be pooled.
  conn.tunnel_owner = static_cast<int>(conn.client_id);
  conn.postbody = std::make_unique<Filebuf>();
  conn.postbody->Add("abcde");
  ASSERT_GE(protocol_start(&conn), 0);
  // The POST gets a new connection, logged in during protocol_start: the parent records the
  // negotiate message.
  EXPECT_FALSE(conn.flags & CONN_POOLED);
  ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_PARENT), 0);
  conn.server->WriteFilebuf(*conn.postbody);
  ASSERT_TRUE(header_get_reconnect(&conn, 5));
  char ok[2];
  ASSERT_EQ(conn.server->Read(ok, 2, 5), 2);
  // The connection that was logged in goes to the pool under this request's key.
  ASSERT_TRUE(pool.Add(std::move(conn.server), serverpool_key(conn)));
  conn.flags = 0;

  // The same private POST again, this time on the pooled connection.
  ASSERT_GE(protocol_start(&conn), 0);
  EXPECT_TRUE(conn.flags & CONN_POOLED);
  EXPECT_TRUE(conn.proxy_authorization.empty()) << "the pooled connection is logged in";
  ASSERT_GE(header_send(conn.header.get(), &conn, 1, HEADER_SEND_PARENT), 0);
  conn.server->WriteFilebuf(*conn.postbody);
  ASSERT_TRUE(header_get_reconnect(&conn, 5));
  const auto heads = parent.heads();
  // Three heads: the negotiate, the POST carrying the authenticate message, and the POST on the
  // pooled connection.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(ntlm_type(heads[0].second), 1);
  EXPECT_EQ(ntlm_type(heads[1].second), 3);
  // The request on the pooled connection carries no NTLM message, because the login holds for its
  // connection.
  EXPECT_EQ(ntlm_type(heads[2].second), 0);
  EXPECT_EQ(body_of(heads[2].second), "abcde");
  EXPECT_EQ(heads[2].first, heads[0].first) << "the logged-in connection, from the pool";
}

}  // namespace
