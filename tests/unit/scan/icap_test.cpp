// ICAP client: the Encapsulated value, the audit texts, the bytes of the OPTIONS query and of
// REQMOD and RESPMOD exchanges (against a loopback peer), how answers are applied, when a
// service is asked for its OPTIONS again, and which rules apply.
#include "scan/icap.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/compat.h"
#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/registry.h"
#include "http/serverpool.h"
#include "proxy/main.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

// ---- a loopback ICAP peer -------------------------------------------------------------------

// Reads from fd until `marker` has arrived (appending to *got); false on end or time-out.
bool read_until(int fd, std::string *got, std::string_view marker, std::size_t from = 0) {
  // A 64 KiB buffer takes each recv. The search restarts at from on every pass, so a marker split
  // across two reads is still found. A from past an earlier match, such as the end of the ICAP
  // head, makes it wait for the next one.
  char buf[65536];
  while (got->find(marker, from) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts up to ten seconds. A time-out, a poll error, a recv error or the peer
    // closing all end the read with false, leaving what arrived in *got.
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Whatever arrives within ms milliseconds, up to the peer's end.
std::string read_for(int fd, int ms) {
  // The wait restarts after every read, so this gathers until the sender is quiet for ms
  // milliseconds or closes, not for ms milliseconds in total.
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return out;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Accepts connections on a loopback port and runs the script on each, in order, on one thread.
// received() holds what each connection brought, once the peer is joined.
class Peer {
 public:
  using Script = std::function<void(int fd, std::string *received)>;

  // The address is value-initialised, so sin_port is zero and the kernel picks a free port, read
  // back with getsockname. The thread starts last, once listener_ and port_ are set. The backlog
  // of 8 lets connections wait while an earlier script still runs.
  explicit Peer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Joining first means run() has stopped polling the listener before it is closed.
  ~Peer() {
    join();
    close(listener_);
  }
  unsigned port() const { return port_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Joining before returning means the vector is read only after the peer thread has stopped
  // appending to it.
  const std::vector<std::string> &received() {
    join();
    return received_;
  }
  // Whether a connection beyond the scripted ones is waiting to be accepted.
  bool more_waiting() {
    join();
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 200) > 0;
  }

 private:
  // One accepted connection per script, in order. If none comes within ten seconds or accept
  // fails, run stops and received_ ends up shorter than scripts_, which the tests' size checks
  // report. What a script recorded is kept even if it gave up early, and the socket is closed only
  // after the script returns.
  void run() {
    for (const Script &script : scripts_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      script(fd, &got);
      received_.push_back(got);
      close(fd);
    }
  }

  int listener_ = -1;
  unsigned port_ = 0;
  std::vector<Script> scripts_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// ASSERT_TRUE in a void helper records the failure but returns only from this helper, so the
// calling script goes on.
void send_text(int fd, std::string_view text) { ASSERT_TRUE(send_all(fd, text)); }

// The Proxy-Authorization line lets the exchange tests check that proxy credentials are dropped
// from the head sent to the service.
const std::string REQUEST =
    "GET http://www.example.com/file HTTP/1.1\r\nHost: www.example.com\r\n"
    "Proxy-Authorization: Basic c2VjcmV0OnB3\r\nUser-Agent: Agent/1\r\n\r\n";
// Its Content-Length of 10 matches the ten bytes the REQMOD test puts in the buffer.
const std::string POST =
    "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
    "Content-Length: 10\r\n\r\n";
// The Content-Length of 99 matches no body in these tests. response_head replaces it with the real
// size, and the byte comparison demands the client send that same head.
const std::string RESPONSE =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 99\r\n\r\n";

class IcapTest : public testing::Test {
 protected:
  // The schema is loaded once for the whole suite, before any of its tests run, and a failure is
  // reported with the loader's message.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // Both globals are saved here and restored in TearDown, so each change stays within one test.
  void SetUp() override {
    saved_loglevel_ = loglevel;
    loglevel = 0x1fffffff;
    saved_pool_ = server_pool;
    server_pool = nullptr;  // every exchange on a connection of its own, closed afterwards
    Fresh();
  }
  // Builds a new connection holding parsed copies of REQUEST and RESPONSE; conn->ip is what the
  // X-Client-IP line carries. Tests that change heads call this again for each case, so every case
  // starts from the original heads.
  void Fresh() {
    conn = connection_new();
    conn->ip = "10.1.2.3";
    conn->keepalive_client = 1;
    conn->header = http_header_parse_request(REQUEST);
    conn->rheader = http_header_parse_response(RESPONSE);
    ASSERT_TRUE(conn->header && conn->rheader);
  }
  void TearDown() override {
    loglevel = saved_loglevel_;
    server_pool = saved_pool_;
  }
  // The service path and the peer's port are what appear in the icap URL and Host line of each
  // message.
  IcapTarget target(const Peer &peer) const { return {"127.0.0.1", "/scan", peer.port()}; }
  // The heads the service must get, as the writer makes them for a parent proxy and a client.
  std::string request_head(int flags, std::size_t n) {
    // Mirrors what the client must send. It copies the client's request head and clears the proxy
    // credentials. For REQMOD it sets body length n, adding HDR_LENGTH only when n is not zero. It
    // writes the head as for a parent proxy. Its size gives the res-hdr offset in RESPMOD.
    Filebuf out;
    std::unique_ptr<HEADER> h = http_header_dup(conn->header.get());
    h->proxy_authorization.clear();
    if (flags & ICAP_MODE_REQUEST) {
      h->content_length = n;
      if (n > 0) h->flags |= HDR_LENGTH;
    }
    header_send_filebuf(&out, h.get(), conn.get(), HEADER_SEND_PARENT);
    return std::string(out.view());
  }
  // The response head always gets length n, even zero, and is written as for a client.
  std::string response_head(std::size_t n) {
    Filebuf out;
    std::unique_ptr<HEADER> h = http_header_dup(conn->rheader.get());
    h->content_length = n;
    header_send_filebuf(&out, h.get(), conn.get(), HEADER_SEND_CLIENT);
    return std::string(out.view());
  }

  ConnectionPtr conn;
  int saved_loglevel_ = 0;
  ServerPool *saved_pool_ = nullptr;
};

// ---- pure helpers -------------------------------------------------------------------------------

TEST(IcapEncapsulation, OffsetsByEntityName) {
  // Offsets not named in the value stay -1.
  struct Case {
    const char *value;
    long req_hdr, res_hdr, req_body, res_body, null_body;
  };
  // Names are matched without case and with blanks around them. Values are read as atoi would:
  // "abc" is 0, "12xyz" is 12, a negative number is kept, and one too big saturates at LONG_MAX.
  // Pieces without '=' and unknown names such as opt-body and x-hdr are ignored, so that case
  // keeps all five at -1.
  const Case cases[] = {
      {"req-hdr=0, res-hdr=120, res-body=250", 0, 120, -1, 250, -1},
      {"res-hdr=0, null-body=75", -1, 0, -1, -1, 75},
      {"req-hdr=0,req-body=33", 0, -1, 33, -1, -1},
      {"  RES-HDR=0 ,  Res-Body=9", -1, 0, -1, 9, -1},       // case and blanks
      {"null-body=0", -1, -1, -1, -1, 0},
      {"opt-body=0, x-hdr=4, res-hdr", -1, -1, -1, -1, -1},  // unknown pieces are ignored
      {"res-hdr=abc, res-body=12xyz", -1, 0, -1, 12, -1},    // as atoi reads it
      {"res-hdr=-5", -1, -5, -1, -1, -1},
      {"res-body=99999999999999999999999999", -1, -1, -1, LONG_MAX, -1},  // saturated
      {"", -1, -1, -1, -1, -1},
      {",,,", -1, -1, -1, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    const Encapsulation e = encapsulation_parse(c.value);
    EXPECT_EQ(e.req_hdr, c.req_hdr);
    EXPECT_EQ(e.res_hdr, c.res_hdr);
    EXPECT_EQ(e.req_body, c.req_body);
    EXPECT_EQ(e.res_body, c.res_body);
    EXPECT_EQ(e.null_body, c.null_body);
  }
}

// Each double quote becomes an apostrophe and each blank, space or tab, an underscore; longer text
// is cut to ICAP_VALUE_MAX characters.
TEST(IcapAudit, QuotesBecomeApostrophesAndBlanksUnderscores) {
  EXPECT_EQ(icap_audit_text("Eicar Test \"Sig\""), "Eicar_Test_'Sig'");
  EXPECT_EQ(icap_audit_text("ICAP/\"CI0001 X\"/RESPMOD"), "ICAP/'CI0001_X'/RESPMOD");
  EXPECT_EQ(icap_audit_text("tab\there"), "tab_here");
  EXPECT_EQ(icap_audit_text(""), "");
  EXPECT_EQ(icap_audit_text(std::string(5000, 'v')), std::string(ICAP_VALUE_MAX, 'v'));
}

// The OPTIONS request is exactly a request line with the icap URL of host, port and service, a
// User-Agent ending in VERSION_STRING, a keep-alive Connection line, and the blank line that ends
// the head.
TEST(IcapOptions, RequestBytes) {
  EXPECT_EQ(icap_options_request({"av.example", "/avscan", 1344}),
            std::string("OPTIONS icap://av.example:1344/avscan ICAP/1.0\r\n"
                        "User-Agent: Quillmoss ICAP Client/") +
                VERSION_STRING + "\r\nConnection: keep-alive\r\n\r\n");
}

// ---- the OPTIONS query --------------------------------------------------------------------------

TEST_F(IcapTest, OptionsQueryAndWhenItIsAskedAgain) {
  // Each script reads one request head and sends the canned answer; the captured string_view
  // points at a literal, so it stays valid on the peer thread.
  auto answer = [](std::string_view text) {
    return [text](int fd, std::string *got) {
      read_until(fd, got, "\r\n\r\n");
      send_text(fd, text);
    };
  };
  // Two connections are scripted: the first answer offers a preview of 77, the second has no
  // Preview line.
  Peer peer({answer("ICAP/1.0 200 OK\r\nPreview: 77\r\nEncapsulated: null-body=0\r\n\r\n"),
             answer("ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\n\r\n")});
  IcapService service(target(peer), ICAP_MODE_RESPONSE);
  LogCapture log;
  // The first use runs the OPTIONS query and logs the new size under host, port and service.
  EXPECT_EQ(service.preview(5, 5), 77u);
  EXPECT_TRUE(
      log.has("127.0.0.1:" + std::to_string(peer.port()) + "//scan preview size set to: 77"));
  // Known and without an Options-TTL: no second query.
  EXPECT_EQ(service.preview(5, 5), 77u);
  EXPECT_EQ(log.count("preview size set to"), 1);
  // An exchange that could not connect makes the next use ask again; no Preview line this time.
  service.unreachable();
  // With no Preview line the size falls back to ICAP_PREVIEW_NONE, which the log prints as its
  // unsigned value.
  EXPECT_EQ(service.preview(5, 5), ICAP_PREVIEW_NONE);
  EXPECT_TRUE(log.has("preview size set to: 4294967295"));
  // Both queries sent exactly the OPTIONS request bytes and nothing more.
  const std::vector<std::string> &got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], icap_options_request(target(peer)));
  EXPECT_EQ(got[1], got[0]);
}

// Four threads ask at once while the peer holds its answer for 300 ms, so the later ones find the
// first query still running. All must get its 12, and the peer must see only one connection.
TEST_F(IcapTest, ThreadsThatFindTheFirstQueryRunningWaitForIt) {
  Peer peer({[](int fd, std::string *got) {
    read_until(fd, got, "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_text(fd, "ICAP/1.0 200 OK\r\nPreview: 12\r\n\r\n");
  }});
  IcapService service(target(peer), ICAP_MODE_REQUEST);
  std::vector<unsigned> seen(4);
  std::vector<std::thread> users;
  // seen is sized before the threads start, so each reference v stays valid while its thread
  // writes to it.
  for (unsigned &v : seen) users.emplace_back([&service, &v] { v = service.preview(5, 5); });
  for (std::thread &t : users) t.join();
  EXPECT_EQ(seen, std::vector<unsigned>(4, 12u));
  EXPECT_EQ(peer.received().size(), 1u);
  EXPECT_FALSE(peer.more_waiting()) << "a second OPTIONS query was made";
}

// After a 500 the preview is ICAP_PREVIEW_NONE, and a second use does not query again. The peer
// has one script, so a second connection would never be answered, and the logged count stays at
// one.
TEST_F(IcapTest, AFailedOptionsQueryWaitsBeforeAskingAgain) {
  Peer peer({[](int fd, std::string *got) {
    read_until(fd, got, "\r\n\r\n");
    send_text(fd, "ICAP/1.0 500 Server Error\r\n\r\n");
  }});
  IcapService service(target(peer), ICAP_MODE_RESPONSE);
  LogCapture log;
  EXPECT_EQ(service.preview(5, 5), ICAP_PREVIEW_NONE);
  EXPECT_TRUE(log.has("failed to get response for options query"));
  peer.join();  // the peer takes no second connection
  EXPECT_EQ(service.preview(5, 5), ICAP_PREVIEW_NONE);
  EXPECT_EQ(log.count("preview size set to"), 1);
  // An unreachable exchange does not shorten the wait of a failed query.
  service.unreachable();
  EXPECT_EQ(service.preview(5, 5), ICAP_PREVIEW_NONE);
  EXPECT_EQ(log.count("preview size set to"), 1);
}

// ---- exchanges, byte for byte -------------------------------------------------------------------

TEST_F(IcapTest, RespmodMessagesByPreviewSize) {
  struct Case {
    const char *what;
    std::size_t n;
    unsigned preview;
    std::string first;  // the body part of the message up to the server's first answer
    std::string rest;   // what follows "100 Continue" ("": the service is never asked)
  };
  const std::string body = "0123456789";
  // The first three cases send the whole body as one chunk ended by "0; ieof", since it fits or no
  // preview is asked for, so no 100 Continue is awaited. With a preview of 4, only "0123" goes
  // first, ended by a plain zero chunk, and "456789" follows once the service asks. A preview of 0
  // sends just the terminator, then all ten bytes. Chunk sizes are hex, so "a" is ten.
  const Case cases[] = {
      {"shorter than the preview", 10, 64, "a\r\n0123456789\r\n0; ieof\r\n\r\n", ""},
      {"as long as the preview", 10, 10, "a\r\n0123456789\r\n0; ieof\r\n\r\n", ""},
      {"no preview offered", 10, ICAP_PREVIEW_NONE, "a\r\n0123456789\r\n0; ieof\r\n\r\n", ""},
      {"longer than the preview", 10, 4, "4\r\n0123\r\n0\r\n\r\n", "6\r\n456789\r\n0\r\n\r\n"},
      {"a preview of nothing", 10, 0, "0\r\n\r\n", "a\r\n0123456789\r\n0\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string req = request_head(ICAP_MODE_RESPONSE, c.n);
    const std::string res = response_head(c.n);
    const std::string rest = c.rest;
    std::string early;  // what came after the preview before the service asked for it
    // rest is copied into the lambda; the other captures are references to locals that outlive the
    // peer, which is joined within this iteration.
    Peer peer({[&, rest](int fd, std::string *got) {
      read_until(fd, got, "\r\n\r\n");
      // The body part starts after the ICAP head and both encapsulated heads.
      const std::size_t from = got->find("\r\n\r\n") + 4 + req.size() + res.size();
      read_until(fd, got, c.first, from);
      const std::size_t first_end = got->find(c.first, from) + c.first.size();
      // Anything already past the first part was sent before the service asked for more; it must
      // stay empty.
      early = got->substr(first_end);
      if (!rest.empty()) {
        // The 200 ms quiet wait catches bytes sent early. They are then cut from got, so the byte
        // comparison checks only what belongs before 100 Continue.
        early += read_for(fd, 200);
        got->resize(first_end);
        send_text(fd, "ICAP/1.0 100 Continue\r\n\r\n");
        read_until(fd, got, rest, first_end);
      }
      // A 204 tells the client to keep what it has, so protocol_icap must return UNMODIFIED and
      // leave the buffer and the head as they were.
      send_text(fd, "ICAP/1.0 204 No Content\r\n\r\n");
      got->append(read_for(fd, 2000));  // nothing more comes before the proxy closes
    }});
    Filebuf buffer;
    buffer.Add(body.substr(0, c.n));
    EXPECT_EQ(protocol_icap(conn.get(), &buffer, ICAP_MODE_RESPONSE, target(peer), c.preview),
              IcapResult::UNMODIFIED);
    const std::string port = std::to_string(peer.port());
    // With req of 150 bytes and res of 80, the Encapsulated line reads "req-hdr=0, res-hdr=150,
    // res-body=230". The Preview line shows the given size in every case.
    const std::string head =
        "RESPMOD icap://127.0.0.1:" + port + "/scan ICAP/1.0\r\nX-Client-IP: 10.1.2.3\r\n"
        "Preview: " + std::to_string(c.preview) + "\r\nAllow: 204\r\nHost: 127.0.0.1:" + port +
        "\r\nConnection: keep-alive\r\nEncapsulated: req-hdr=0, res-hdr=" +
        std::to_string(req.size()) + ", res-body=" + std::to_string(req.size() + res.size()) +
        "\r\n\r\n";
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0], head + req + res + c.first + rest);
    EXPECT_EQ(early, "");
    // The credential text from REQUEST must not appear in the encapsulated request head.
    EXPECT_EQ(req.find("c2VjcmV0"), std::string::npos) << "proxy credentials left the proxy";
    EXPECT_EQ(buffer.view(), body.substr(0, c.n)) << "a 204 changes nothing";
    EXPECT_EQ(conn->rheader->code, 200);
  }
}

TEST_F(IcapTest, ReqmodHeadsAndTheAuthenticatedUser) {
  struct Case {
    const char *what;
    std::string username;
    bool sent;
  };
  const Case cases[] = {
      {"a verified user", "bob@10.1.2.3", true},
      {"an anonymous request", "anonymous@10.1.2.3", false},
      {"anonymous without address", "anonymous", false},
      {"no user", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    conn->username = c.username;
    // With n zero, the encapsulated request head gets no HDR_LENGTH.
    const std::string req = request_head(ICAP_MODE_REQUEST, 0);
    Peer peer({[&](int fd, std::string *got) {
      read_until(fd, got, "\r\n\r\n");
      // The second search starts after the ICAP head, so it waits for the end of the encapsulated
      // request head.
      read_until(fd, got, "\r\n\r\n", got->find("\r\n\r\n") + 4);
      send_text(fd, "ICAP/1.0 204 No Content\r\n\r\n");
    }});
    Filebuf empty;
    EXPECT_EQ(protocol_icap(conn.get(), &empty, ICAP_MODE_REQUEST, target(peer), 30),
              IcapResult::UNMODIFIED);
    const std::string port = std::to_string(peer.port());
    std::string user;
    if (c.sent) {
      const std::string text = "Local://" + c.username;
      // Copying through c_str() keeps only the text before the first NUL, so spare bytes of the
      // sized buffer stay out.
      std::string encoded(base64_encoded_size(text.size()), '\0');
      to64frombits(reinterpret_cast<unsigned char *>(encoded.data()),
                   reinterpret_cast<const unsigned char *>(text.data()),
                   static_cast<int>(text.size()));
      user = "X-Authenticated-User: " + std::string(encoded.c_str()) + "\r\n";
    }
    // No body: no Preview line, null-body, no chunk.
    EXPECT_EQ(peer.received().at(0),
              "REQMOD icap://127.0.0.1:" + port + "/scan ICAP/1.0\r\nX-Client-IP: 10.1.2.3\r\n" +
                  user + "Allow: 204\r\nHost: 127.0.0.1:" + port +
                  "\r\nConnection: keep-alive\r\nEncapsulated: req-hdr=0, null-body=" +
                  std::to_string(req.size()) + "\r\n\r\n" + req);
  }
}

// ---- answers applied ---------------------------------------------------------------------------

std::string chunked(std::string_view body) {
  // For "tiny" this gives "4\r\ntiny\r\n0\r\n\r\n"; an empty body gives only the zero chunk. The
  // size is printed in hex, as chunked coding needs.
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", body.size());
  return (body.empty() ? std::string() : line + std::string(body) + "\r\n") + "0\r\n\r\n";
}

// A peer that takes one whole message (ieof) and answers with `answer`.
Peer::Script answering(std::string answer) {
  // The peer waits for "0; ieof", so the whole message must fit in the preview; the tests using
  // this pass a preview of 100 with shorter bodies.
  return [answer](int fd, std::string *got) {
    read_until(fd, got, "0; ieof\r\n\r\n");
    send_text(fd, answer);
  };
}

// A 200 answer with a response head replaces the connection's head in the same object. It replaces
// the buffer with the unchunked body, or empties it after null-body. X-Virus-ID becomes REASON and
// ISTag becomes FILTER as "ICAP/<tag>/RESPMOD", both through icap_audit_text and both copied to
// the log entry. A missing header gives a fixed "Missing_..." text instead.
TEST_F(IcapTest, ARespmodAnswerReplacesHeadInPlaceAndBody) {
  const std::string page = "<html>blocked</html>";
  const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nX-ClientID: 9\r\n"
                           "Content-Length: 20\r\n\r\n";
  struct Case {
    const char *what;
    std::string answer;
    std::string body, reason, filter;
  };
  const Case cases[] = {
      {"a block page with audit lines",
       "ICAP/1.0 200 OK\r\nISTag: \"tag 1\"\r\nX-Virus-ID: Eicar \"Sig\"\r\n"
       "Encapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) + "\r\n\r\n" + head +
           chunked(page),
       page, "Eicar_'Sig'", "ICAP/'tag_1'/RESPMOD"},
      {"a new head with null-body and no audit lines",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=" + std::to_string(head.size()) +
           "\r\n\r\n" + head,
       "", "Missing_X-Virus-ID_header", "Missing_ISTag_header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the original 200 head and fresh variables, since the first case
    // changes both.
    Fresh();
    Peer peer({answering(c.answer)});
    HEADER *before = conn->rheader.get();
    Filebuf buffer;
    buffer.Add("original body");
    EXPECT_EQ(protocol_icap(conn.get(), &buffer, ICAP_MODE_RESPONSE, target(peer), 100),
              IcapResult::MODIFIED);
    // Callers up the stack hold the head: it is replaced where it is.
    EXPECT_EQ(conn->rheader.get(), before);
    EXPECT_EQ(conn->rheader->code, 403);
    EXPECT_EQ(conn->rheader->content_type, "text/html");
    for (const HTTP_HEADER &line : conn->rheader->headers)
      EXPECT_NE(line.name, "X-ClientID") << "the writer adds its own";
    EXPECT_EQ(buffer.view(), c.body);
    EXPECT_EQ(conn->variables["REASON"], c.reason);
    EXPECT_EQ(conn->variables["FILTER"], c.filter);
    EXPECT_EQ(conn->log_entry.reason, c.reason);
    EXPECT_EQ(conn->log_entry.filter, c.filter);
  }
}

// The returned request head replaces the old one in place, giving the new host, and "tiny"
// replaces the ten bytes.
TEST_F(IcapTest, AReqmodAnswerWithARequestKeepsTheClientSideFacts) {
  conn->header = http_header_parse_request(POST);
  // keep_alive is set on the client's head before the exchange, so the last check shows the
  // returned "Connection: close" does not clear it.
  conn->header->keep_alive = 1;
  HEADER *before = conn->header.get();
  const std::string fresh = "POST http://other.example/x HTTP/1.1\r\nHost: other.example\r\n"
                            "Content-Length: 10\r\nConnection: close\r\n\r\n";
  Peer peer({answering("ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=" +
                       std::to_string(fresh.size()) + "\r\n\r\n" + fresh + chunked("tiny"))});
  Filebuf buffer;
  buffer.Add("0123456789");
  EXPECT_EQ(protocol_icap(conn.get(), &buffer, ICAP_MODE_REQUEST, target(peer), 100),
            IcapResult::MODIFIED);
  EXPECT_EQ(conn->header.get(), before);
  EXPECT_EQ(conn->header->host, "other.example");
  EXPECT_EQ(buffer.view(), "tiny");
  // The length is the new body's, whatever the returned head said.
  EXPECT_EQ(conn->header->content_length, 4u);
  EXPECT_TRUE(conn->header->flags & HDR_LENGTH);
  EXPECT_EQ(conn->header->keep_alive, 1) << "the client connection's choice stays";
}

// Each case is an answer the client must reject, paired with the text it logs. They cover error
// and unexpected statuses and a status line that is not ICAP/1.0. Some lack an Encapsulated line
// or an encapsulated head, or carry both bodies or a request head in a RESPMOD answer. The rest
// place a head off offset 0, break a chunk, or encapsulate a head that is not HTTP.
TEST_F(IcapTest, UnusableAnswersChangeNothing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
  const std::string request = "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string not_http = "NOT HTTP\r\nX: y\r\n\r\n";
  struct Case {
    std::string answer;
    const char *logged;
  };
  const Case cases[] = {
      {"ICAP/1.0 500 Server Error\r\n\r\n", "500: ICAP response indicates server error"},
      {"ICAP/1.0 403 Forbidden\r\n\r\n", "403: ICAP response indicates client error"},
      {"ICAP/1.0 201 Created\r\nEncapsulated: null-body=0\r\n\r\n",
       "201: unexpected ICAP response"},
      {"HTTP/1.1 200 OK\r\n\r\n", "parsing header from ICAP server"},
      {"ICAP/2.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=" + std::to_string(head.size()) +
           "\r\n\r\n" + head,
       "parsing header from ICAP server"},
      {"ICAP/1.0 200 OK\r\n\r\n", "without encapsulated header"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n", "without encapsulated head"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: req-body=0, res-body=0\r\n\r\n",
       "unable to handle response with both bodies"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(request.size()) +
           "\r\n\r\n" + request,
       "got request modification when expecting response modification"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=5, res-body=10\r\n\r\n" + head,
       "do not start at offset 0"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(head.size()) +
           "\r\n\r\n" + head + "zz\r\n",
       "encapsulated body broken"},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(not_http.size()) +
           "\r\n\r\n" + not_http + chunked("x"),
       "parsing encapsulated response head"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged);
    Fresh();
    // Set here so the later check can show that a failed exchange leaves the origin server's
    // keep-alive alone.
    conn->keepalive_server = 1;
    Peer peer({answering(c.answer)});
    HEADER *before = conn->rheader.get();
    Filebuf buffer;
    buffer.Add("original");
    LogCapture log;
    EXPECT_EQ(protocol_icap(conn.get(), &buffer, ICAP_MODE_RESPONSE, target(peer), 100),
              IcapResult::FAILED);
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_EQ(buffer.view(), "original");
    EXPECT_EQ(conn->rheader.get(), before);
    EXPECT_EQ(conn->rheader->code, 200);
    // The ICAP connection's trouble is not the client's or the origin server's.
    EXPECT_EQ(conn->flags & CONN_FAILED, 0u);
    EXPECT_EQ(conn->keepalive_server, 1);
    EXPECT_EQ(conn->variables.count("REASON"), 0u);
  }
}

// Binding port 0 and then closing the socket yields a loopback port with nothing listening, so the
// connect is refused. The result must be UNREACHABLE, logged with the address, and no server may
// be left on the connection.
TEST_F(IcapTest, AServerThatIsDownIsUnreachable) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
  const unsigned port = ntohs(a.sin_port);
  close(probe);  // nothing listens there now
  Filebuf buffer;
  buffer.Add("x");
  LogCapture log;
  EXPECT_EQ(protocol_icap(conn.get(), &buffer, ICAP_MODE_RESPONSE, {"127.0.0.1", "/s", port}, 10),
            IcapResult::UNREACHABLE);
  EXPECT_TRUE(log.has("failed: connection to 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(conn->server, nullptr);
}

// ---- the section --------------------------------------------------------------------------------

class IcapSectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // Removing the three functions from the global processor registry after each test keeps entries
  // from piling up across tests.
  void TearDown() override {
    processors.Remove(icap_reqmod);
    processors.Remove(icap_respmod);
    processors.Remove(icap_buffcheck);
  }
  void load(bool enabled, const std::vector<XmlFields> &rules) {
    static const XmlFields defaults = {{"enabled", "true"}, {"host", "127.0.0.1"},
                                       {"service", "/scan"}, {"port", "1344"},
                                       {"mode", "request,response"}};
    std::string xml = "<quillmoss><icap><enabled>";
    xml += enabled ? "true" : "false";
    xml += "</enabled>";
    for (const XmlFields &r : rules) xml += xml_element("icap", ICAP_RULE_FIELDS, defaults, r);
    xml += "</icap></quillmoss>";
    ASSERT_TRUE(xml_load(section, xml));
  }
  ICAPSection section;
};

// The three processors are found in this order with these kinds. Then four rules are loaded: the
// first with its own mode bits and port, the others disabled, without a service, or without a
// host.
TEST_F(IcapSectionTest, ProcessorsAndRuleRecords) {
  // Registered in this order, with these kinds.
  std::vector<std::pair<ProcessorFn, int>> mine;
  for (const Processor &p : processors.entries())
    if (p.function == icap_reqmod || p.function == icap_respmod || p.function == icap_buffcheck)
      mine.emplace_back(p.function, p.kind);
  const std::vector<std::pair<ProcessorFn, int>> expected = {
      {icap_reqmod, PROC_REQUEST_MOD}, {icap_respmod, PROC_RESPONSE_MOD},
      {icap_buffcheck, PROC_BUFFER_CHECK}};
  EXPECT_EQ(mine, expected);

  load(true, {{{"comment", "a"}, {"mode", "response,failopen"}, {"port", "1345"}},
              {{"enabled", "false"}},
              {{"service", ""}},
              {{"host", ""}}});
  // rules_get returns every loaded rule, the inert ones included.
  const std::vector<ICAP> rules = section.rules_get();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].comment, "a");
  EXPECT_EQ(rules[0].mode, ICAP_MODE_RESPONSE | ICAP_MODE_FAILOPEN);
  EXPECT_EQ(rules[0].port, 1345u);
  ASSERT_NE(rules[0].options, nullptr);
  // The first rule is usable, so it gets an options object built for its own target.
  EXPECT_EQ(rules[0].options->target().service, "/scan");
  // Disabled, or without service or host: inert, and never asked for OPTIONS.
  for (std::size_t i = 1; i < rules.size(); ++i) EXPECT_EQ(rules[i].options, nullptr) << i;
}

// Each case turns one condition on or off. The section can be disabled, the rule's mode can lack
// the asked bit, the connection can carry BYPASS_ICAP, the profiles can fail to match, or the rule
// can be inert. failopen alone sets no mode bit, the other bypass bits do not matter, and "!guest"
// excludes a connection with the guest profile.
TEST_F(IcapSectionTest, WhichRequestsARuleAppliesTo) {
  struct Case {
    const char *what;
    bool enabled;
    XmlFields rule;
    uint32_t bypass;
    StringList profiles;
    int mask;
    int expected;
  };
  const Case cases[] = {
      {"both modes, requests", true, {}, 0, {}, ICAP_MODE_REQUEST, 1},
      {"both modes, responses", true, {}, 0, {}, ICAP_MODE_RESPONSE, 1},
      {"responses only", true, {{"mode", "response"}}, 0, {}, ICAP_MODE_REQUEST, 0},
      {"fail open alone applies to nothing", true, {{"mode", "failopen"}}, 0, {},
       ICAP_MODE_RESPONSE, 0},
      {"section off", false, {}, 0, {}, ICAP_MODE_RESPONSE, 0},
      {"bypassed", true, {}, BYPASS_ICAP, {}, ICAP_MODE_RESPONSE, 0},
      {"other bypass bits", true, {}, BYPASS_ALL & ~BYPASS_ICAP, {}, ICAP_MODE_RESPONSE, 1},
      {"profile matches", true, {{"profiles", "staff"}}, 0, {"staff"}, ICAP_MODE_RESPONSE, 1},
      {"profile does not", true, {{"profiles", "staff"}}, 0, {"guest"}, ICAP_MODE_RESPONSE, 0},
      {"negated profile", true, {{"profiles", "!guest"}}, 0, {"guest"}, ICAP_MODE_RESPONSE, 0},
      {"inert rule", true, {{"service", ""}}, 0, {}, ICAP_MODE_RESPONSE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.enabled, {c.rule});
    ConnectionPtr conn = connection_new();
    conn->bypass = c.bypass;
    conn->profiles = c.profiles;
    EXPECT_EQ(section.check_match(conn.get(), c.mask), c.expected);
    // The buffer check asks for the response body exactly when a response rule applies.
    icap_section = &section;
    // icap_buffcheck is given a null buffer and reads the rules through the icap_section global,
    // set just above and cleared after, so no later test sees this fixture's section.
    if (c.mask == ICAP_MODE_RESPONSE) {
      EXPECT_EQ(icap_buffcheck(conn.get(), nullptr), c.expected);
    }
    icap_section = nullptr;
  }
}

// Rules on port 1 cannot connect, so nothing gets scanned. A request is refused with result 1 and
// a refusal page in a new rheader, unless every rule fails open. A response returns 0 either way:
// its head is rewritten in place to the refusal status, or kept at 200 when all rules fail open.
TEST_F(IcapSectionTest, WhatCannotBeScannedIsRefusedUnlessEveryRuleFailsOpen) {
  struct Case {
    const char *what;
    std::vector<XmlFields> rules;
    int flags;
    int result;
    int status;  // of the page in conn->rheader; 0: none
  };
  const XmlFields down = {{"port", "1"}, {"mode", "request,response"}};
  const XmlFields down_open = {{"port", "1"}, {"mode", "request,response,failopen"}};
  const Case cases[] = {
      {"request refused", {down}, ICAP_MODE_REQUEST, 1, ICAP_REFUSAL_STATUS},
      {"request let through", {down_open}, ICAP_MODE_REQUEST, 0, 0},
      {"one rule not failing open refuses", {down_open, down}, ICAP_MODE_REQUEST, 1,
       ICAP_REFUSAL_STATUS},
      {"response refused in place", {down}, ICAP_MODE_RESPONSE, 0, ICAP_REFUSAL_STATUS},
      {"response let through", {down_open}, ICAP_MODE_RESPONSE, 0, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(true, c.rules);
    ConnectionPtr conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = http_header_parse_request(REQUEST);
    // Only response cases start with a head, so request cases can check that none is created when
    // the request passes.
    if (c.flags == ICAP_MODE_RESPONSE) conn->rheader = http_header_parse_response(RESPONSE);
    HEADER *response = conn->rheader.get();
    Filebuf body;
    body.Add("payload");
    LogCapture log;
    EXPECT_EQ(section.process(conn.get(), &body, c.flags), c.result);
    if (c.status == 0) {
      EXPECT_EQ(conn->rheader, nullptr);
      EXPECT_EQ(body.view(), "payload");
      EXPECT_TRUE(log.has("passed unscanned (fail open)"));
      EXPECT_EQ(conn->log_entry.reason, "passed unscanned");
    } else if (c.status == 200) {
      EXPECT_EQ(conn->rheader->code, 200);
      EXPECT_EQ(body.view(), "payload");
      EXPECT_TRUE(log.has("passed unscanned (fail open)"));
    } else {
      ASSERT_NE(conn->rheader, nullptr);
      EXPECT_EQ(conn->rheader->code, c.status);
      EXPECT_NE(body.view(), "payload");
      // For a response, the refusal is written into the head object the caller already holds.
      if (response) {
        EXPECT_EQ(conn->rheader.get(), response);
      }
      EXPECT_TRUE(log.has("refused: no ICAP service could scan it"));
      EXPECT_EQ(conn->log_entry.status, c.status);
      EXPECT_EQ(conn->log_entry.filter, "icap");
      EXPECT_EQ(conn->variables["REASON"], "ICAP scanning failed");
    }
  }
}

}  // namespace
