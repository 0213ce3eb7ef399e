/*
 * Checks the NTLM relay, which forwards the client's Proxy-Authorization token to a configured
 * HTTP service and reads its answer. A 407 whose Proxy-Authenticate is a challenge is passed back
 * to the client. A 200 whose Proxy-Authenticate holds a non-blank user name signs the connection
 * on with auth_state 2. Fixture drives validate_auth_tracking directly over
 * make_new_httpauth_socket. Handshake drives the whole ntlm_communicate exchange over a loopback
 * pair, with a client thread answering the challenge. Both set the service first and clear it in
 * their destructors so no test leaks its target into the next.
 */
#include "gateway/ntlm_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/kerberos.h"
#include "http/header.h"
#include "policy/access.h"
#include "scripted_server.h"

namespace {

// Opaque tokens: the tests only check that they travel byte for byte between client and service.
const std::string TYPE1 = "NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==";
const std::string TYPE2 = "NTLM TlRMTVNTUAACAAAADAAMADgAAAAFgomiESIzRFVmd4gAAAAAAAAAAA==";

// A client connection whose pending request carries `authorization`, pointed at `server`.
struct Fixture {
  // The service is set before any socket opens, because make_new_httpauth_socket connects to
  // whatever is configured then.
  explicit Fixture(const ScriptedServer &server, const std::string &authorization) {
    ntlm_relay_set_service({"127.0.0.1", server.port()});
    conn.ip = "192.0.2.7";
    conn.timeout = 5;
    conn.auth_scheme = 1;
    conn.header = http_header_parse_request("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n"
                                            "Proxy-Authorization: " + authorization + "\r\n\r\n");
  }
  // Closes the relay socket before clearing the service, so no case leaves a connection or target
  // behind.
  ~Fixture() {
    close_httpauth_socket(&conn);
    ntlm_relay_set_service({});
  }
  CONNECTION_T conn;
};

// Builds a complete response head; the final CRLF ends it, so a body must be appended after.
// Example: answer("200 OK", "A: b\r\n") gives "HTTP/1.1 200 OK\r\nA: b\r\n\r\n".
std::string answer(const std::string &status, const std::string &lines) {
  return "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
}

TEST(NtlmRelay, RelaysTheTokenAndPassesTheChallengeBack) {
  // The five-byte body must be skipped, or the second exchange would read it as the start of the
  // next head.
  ScriptedServer server([](int, int) {
    return Step{answer("407 Proxy Authentication Required",
                       "Proxy-Authenticate: " + TYPE2 + "\r\nContent-Length: 5\r\n") + "dropd"};
  });
  Fixture f(server, TYPE1);
  ASSERT_EQ(make_new_httpauth_socket(&f.conn), 0);
  EXPECT_EQ(validate_auth_tracking(&f.conn, "198.51.100.4", HEADER_LINE_MAX), NTLM_RELAY_CHALLENGE);
  EXPECT_EQ(f.conn.auth_challenge, TYPE2);
  EXPECT_EQ(f.conn.auth_state, 0);
  // The body was skipped: the same connection carries the next exchange.
  EXPECT_EQ(validate_auth_tracking(&f.conn, "198.51.100.4", HEADER_LINE_MAX), NTLM_RELAY_CHALLENGE);
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The second head arriving on connection 0 shows the relay reused the first connection.
  EXPECT_EQ(heads[1].first, 0);
  // The relayed head is rebuilt toward the service: X-Forwarded-For carries the address passed to
  // validate_auth_tracking, not conn.ip, and keep-alive is requested so the handshake can continue
  // on the same connection.
  EXPECT_EQ(heads[0].second, "GET http://127.0.0.1/authenticate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "X-Forwarded-For: 198.51.100.4\r\nProxy-Authorization: " +
                                 TYPE1 + "\r\nConnection: Keep-Alive\r\n\r\n");
}

// Sign-on (state 2) needs a non-blank user name. A challenge that cannot be carried on, or a
// refusal, leaves state 0. A missing name, an unparsable or over-long answer, or no answer leaves
// -1.
TEST(NtlmRelay, SignsOnOnlyWithAUserName) {
  struct Case {
    const char *name;
    std::string reply;
    int expected;
    const char *user;
    int state;
  };
  const Case cases[] = {
      {"user name", answer("200 OK", "Proxy-Authenticate: DOM\\alice\r\nContent-Length: 0\r\n"), NTLM_RELAY_AUTHENTICATED,
       "DOM\\alice", 2},
      {"no user name", answer("200 OK", "Content-Length: 0\r\n"), NTLM_RELAY_FAILED, "", -1},
      {"blank user name", answer("200 OK", "Proxy-Authenticate: \r\nContent-Length: 0\r\n"), NTLM_RELAY_FAILED, "", -1},
      {"challenge on a closing connection",
       answer("407 Denied", "Proxy-Authenticate: " + TYPE2 + "\r\nProxy-Connection: close\r\nContent-Length: 0\r\n"),
       NTLM_RELAY_FAILED, "", 0},
      {"challenge without framing", answer("407 Denied", "Proxy-Authenticate: " + TYPE2 + "\r\n"), NTLM_RELAY_FAILED, "", 0},
      {"challenge over the head limit",
       answer("407 Denied", "Proxy-Authenticate: NTLM " + std::string(200, 'A') + "\r\nContent-Length: 0\r\n"),
       NTLM_RELAY_FAILED, "", -1},
      {"refusal", answer("403 Forbidden", "Content-Length: 0\r\n"), NTLM_RELAY_FAILED, "", 0},
      {"corrupt answer", "garbage\r\n\r\n", NTLM_RELAY_FAILED, "", -1},
      {"closed without answer", "", NTLM_RELAY_FAILED, "", -1},
  };
  for (const auto &c : cases) {
    const std::string reply = c.reply;
    ScriptedServer server([reply](int, int) {
      Step s{reply};
      // An empty reply makes the server close without answering, which is the last table case.
      s.close_instead = reply.empty();
      return s;
    });
    Fixture f(server, TYPE1);
    ASSERT_EQ(make_new_httpauth_socket(&f.conn), 0) << c.name;
    // The limit of 150 is what makes the 200-character challenge too long.
    EXPECT_EQ(validate_auth_tracking(&f.conn, "192.0.2.7", 150), c.expected) << c.name;
    EXPECT_EQ(f.conn.auth_user, c.user) << c.name;
    EXPECT_EQ(f.conn.auth_state, c.state) << c.name;
    // No case keeps a challenge, not even the 407s, since none of them can be carried on.
    EXPECT_TRUE(f.conn.auth_challenge.empty()) << c.name;
  }
}

TEST(NtlmRelay, NeverRelaysAnOverLongClientToken) {
  ScriptedServer server([](int, int) { return Step{answer("200 OK", "Proxy-Authenticate: alice\r\nContent-Length: 0\r\n")}; });
  Fixture f(server, "NTLM " + std::string(300, 'A'));
  ASSERT_EQ(make_new_httpauth_socket(&f.conn), 0);
  // The 300-character token exceeds the limit of 200 and is refused, though this service would
  // have admitted anyone.
  EXPECT_EQ(validate_auth_tracking(&f.conn, "192.0.2.7", 200), NTLM_RELAY_FAILED);
  EXPECT_NE(f.conn.auth_state, 2);
  close_httpauth_socket(&f.conn);
  // An empty head list proves nothing was sent to the service.
  EXPECT_TRUE(server.heads().empty());
}

TEST(NtlmRelay, AnUnreachableServiceFailsTheConnect) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving a port with nothing listening.
    ScriptedServer gone([](int, int) { return Step{}; });
    port = gone.port();
  }
  ntlm_relay_set_service({"127.0.0.1", port});
  CONNECTION_T conn;
  EXPECT_EQ(make_new_httpauth_socket(&conn), -1);
  // A failed connect leaves no server socket on the connection.
  EXPECT_EQ(conn.server, nullptr);
  ntlm_relay_set_service({});
}

const std::string TYPE3 = "NTLM TlRMTVNTUAADAAAAGAAYAEAAAAAYABgAWAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Reads from fd up to the end of a head.
std::string read_response_head(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && readable_within(fd, 5000) && ::read(fd, &c, 1) == 1) got += c;
  return got;
}

// A short write fails the test; no retry is attempted.
void write_all(int fd, const std::string &s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

// A client connection on a loopback pair: conn holds the proxy's end, `peer` is the client's.
struct Handshake {
  // conn.client wraps the proxy's end so ntlm_communicate can send the challenge and read the next
  // request. first_request is parsed as if its head had already been read from that socket.
  Handshake(int port, const std::string &first_request) {
    ntlm_relay_set_service({"127.0.0.1", port});
    auto [server, client] = tcp_pair();
    peer = client;
    conn.client = std::make_unique<Socket>(server);
    conn.ip = "192.0.2.7";
    conn.timeout = 5;
    conn.auth_scheme = 1;
    conn.header = http_header_parse_request(first_request);
  }
  ~Handshake() {
    ::close(peer);
    ntlm_relay_set_service({});
  }
  CONNECTION_T conn;
  int peer = -1;
};

TEST(NtlmRelay, CompletesAHandshakeAndDropsTheBodyOfTheFirstMessage) {
  // The first head gets the challenge; any later head gets the user name.
  ScriptedServer service([](int, int head) {
    if (head == 0)
      return Step{answer("407 Proxy Authentication Required", "Proxy-Authenticate: " + TYPE2 + "\r\nContent-Length: 0\r\n")};
    return Step{answer("200 OK", "Proxy-Authenticate: DOM\\alice\r\nContent-Length: 0\r\n")};
  });
  Handshake h(service.port(), "POST http://example.test/form HTTP/1.1\r\nHost: example.test\r\nContent-Length: 11\r\n"
                              "Proxy-Authorization: " + TYPE1 + "\r\n\r\n");
  // The body of the first request is still in the socket, as after reading its head.
  write_all(h.peer, "hello=world");
  std::string challenge;
  // Runs beside ntlm_communicate, which blocks until the client reads the challenge and sends its
  // next request.
  std::thread client([&] {
    challenge = read_response_head(h.peer);
    write_all(h.peer, "POST http://example.test/form HTTP/1.1\r\nHost: example.test\r\nContent-Length: 11\r\n"
                      "Proxy-Authorization: " + TYPE3 + "\r\n\r\n");
  });
  const int result = ntlm_communicate(&h.conn, "192.0.2.7", HEADER_LINE_MAX);
  client.join();
  EXPECT_EQ(result, 200);
  EXPECT_EQ(h.conn.auth_state, 2);
  EXPECT_EQ(h.conn.auth_user, "DOM\\alice");
  // After sign-on the relay connection to the service is dropped.
  EXPECT_EQ(h.conn.server, nullptr);
  EXPECT_NE(challenge.find(" 407 "), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("Proxy-Authenticate: " + TYPE2 + "\r\n"), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("Content-Length: 0\r\n"), std::string::npos) << challenge;
  EXPECT_NE(challenge.find("Proxy-support: Session-Based-Authentication\r\n"), std::string::npos) << challenge;
  const auto heads = service.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The third token reaching the service shows that the 11-byte body was dropped, not taken as the
  // start of the next request.
  EXPECT_NE(heads[1].second.find("Proxy-Authorization: " + TYPE3 + "\r\n"), std::string::npos) << heads[1].second;
  // conn.header now holds the client's second request.
  EXPECT_EQ(h.conn.header->method, "POST");
}

TEST(NtlmRelay, AClientAnsweringWithoutCredentialsEndsTheHandshake) {
  ScriptedServer service([](int, int) {
    return Step{answer("407 Proxy Authentication Required", "Proxy-Authenticate: " + TYPE2 + "\r\nContent-Length: 0\r\n")};
  });
  Handshake h(service.port(), "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: " + TYPE1 +
                                  "\r\n\r\n");
  std::thread client([&] {
    read_response_head(h.peer);
    // This request has no Proxy-Authorization, so the handshake cannot go on.
    write_all(h.peer, "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n");
  });
  EXPECT_EQ(ntlm_communicate(&h.conn, "192.0.2.7", HEADER_LINE_MAX), 407);
  client.join();
  // The client connection is not kept alive after the failed handshake.
  EXPECT_EQ(h.conn.keepalive_client, 0);
  EXPECT_NE(h.conn.auth_state, 2);
  EXPECT_TRUE(h.conn.auth_user.empty());
}

TEST(NtlmRelay, AServiceThatIsDownNeverAdmits) {
  int port = 0;
  {
    ScriptedServer gone([](int, int) { return Step{}; });
    port = gone.port();
  }
  Handshake h(port, "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: " + TYPE1 + "\r\n\r\n");
  EXPECT_EQ(ntlm_communicate(&h.conn, "192.0.2.7", HEADER_LINE_MAX), 407);
  EXPECT_NE(h.conn.auth_state, 2);
  // With the service unreachable, nothing at all is written to the client.
  EXPECT_FALSE(readable_within(h.peer, 100));
}

TEST(NtlmRelay, StartUpInstallsTheHandshakeEvenWithoutKerberos) {
  ScriptedServer service([](int, int) { return Step{answer("200 OK", "Proxy-Authenticate: bob\r\nContent-Length: 0\r\n")}; });
  LogCapture log;
  ntlm_relay_start("HTTP/nowhere.invalid@NO.REALM");
  // Acquiring Kerberos credentials fails and is logged, yet the NTLM hook below is still
  // installed.
  EXPECT_TRUE(log.has("GSS_API: Acquire Credentials failed"));
  EXPECT_FALSE(kerberos_ready());
  ASSERT_NE(access_sso_hook, nullptr);
  Handshake h(service.port(), "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: " + TYPE1 +
                                  "\r\n\r\n");
  const int result = access_sso_hook(&h.conn, "203.0.113.9");
  // Cleared before the assertions, so a failure below cannot leave the hook set for later tests.
  access_sso_hook = nullptr;
  EXPECT_EQ(result, 200);
  EXPECT_EQ(h.conn.auth_user, "bob");
  ASSERT_EQ(service.heads().size(), 1u);
  // The address given to the hook, not conn.ip, is what the service sees as X-Forwarded-For.
  EXPECT_NE(service.heads()[0].second.find("X-Forwarded-For: 203.0.113.9\r\n"), std::string::npos);
}

}  // namespace
