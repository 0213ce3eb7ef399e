// Internal HTTP client against scripted loopback servers: the framings of an answer, the
// answers that give nothing, the bounded waits, reuse of pooled connections, URL credentials,
// caller lines, and the route through an HTTP parent with its challenge.
#include "gateway/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/xml.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/settings.h"
#include "http/proto_http.h"
#include "http/serverpool.h"
#include "parents/forward.h"
#include "scripted_server.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Every request gets the same step.
ScriptedServer::Script always(Step step) {
  return [step](int, int) { return step; };
}

const std::string OK_DOC = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<doc>";
const std::string DEFAULT_AGENT =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)\r\n";

std::string body_of(const HttpResponse &r) { return std::string(r.body->view()); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port nothing listens on.
int unused_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(probe);
  return ntohs(a.sin_port);
}

URL parsed(const std::string &text) {
  std::optional<URL> u = url_parse(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(URL{});
}

// Each test has its own server pool and no parent rules.
class FetchTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_pool = server_pool;
    pool.set_limits(10, 60);
    server_pool = &pool;
    saved_forward = forward_section;
    forward_section = nullptr;
  }
  void TearDown() override {
    pool.Clean(1);
    server_pool = saved_pool;
    forward_section = saved_forward;
  }

  // Short bounds: a wait that is not bounded shows as a slow test, not a hang.
  static FetchLimits quick() {
    FetchLimits l;
    l.connect_timeout = 2;
    l.read_timeout = 1;
    return l;
  }

  ServerPool pool;
  ServerPool *saved_pool = nullptr;
  ForwardSection *saved_forward = nullptr;
};

TEST_F(FetchTest, EveryFramingIsReadWholeWhateverTheStatus) {
  struct Case {
    const char *what;
    Step step;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"counted", {OK_DOC}, 200, "<doc>"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<do\r\n2\r\nc>\r\n0\r\n\r\n"},
       200, "<doc>"},
      {"until close", {"HTTP/1.0 200 OK\r\n\r\n<doc>", true}, 200, "<doc>"},
      {"error status", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, 404, "gone"},
      {"interim heads first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + OK_DOC},
       200, "<doc>"},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(always(c.step));
    std::unique_ptr<HttpResponse> r = http_fetch(parsed(server.url()), nullptr, quick());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head->code, c.code);
    EXPECT_EQ(body_of(*r), c.body);
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].second, "GET /dir/doc.xml HTTP/1.1\r\n" + DEFAULT_AGENT + "Host: 127.0.0.1:" +
                                   std::to_string(server.port()) + "\r\n\r\n");
  }
}

TEST_F(FetchTest, AnswersThatAreNotWholeGiveNothing) {
  struct Case {
    const char *what;
    Step step;
    std::size_t body_max = FETCH_BODY_MAX;
  };
  const std::string big_chunks =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("8\r\n01234567\r\n") +
      "8\r\n01234567\r\n0\r\n\r\n";
  const Case cases[] = {
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<doc>", true}},
      {"announced larger than the bound", {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n"}, 16},
      {"chunks beyond the bound", {big_chunks}, 12},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
      {"no status line", {"<quillmoss/>\r\n\r\n", true}},
      {"broken status line", {"HTTP/1.1 2x0 OK\r\n\r\n"}},
      {"switching protocols", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"}},
      {"closed without an answer", {"", false, true}},
      {"silent", {"", false, false, true}},
      {"head never ends", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}},
      {"body stalls", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<doc>"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(always(c.step));
    FetchLimits limits = quick();
    limits.body_max = c.body_max;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(http_fetch(parsed(server.url()), nullptr, limits));
    // The read bound is 1 s; a stalled body may wait once more for its next block.
    EXPECT_LT(seconds_since(start), 3.5);
    EXPECT_EQ(pool.size(), 0u) << "a connection left in an unknown state is not pooled";
  }
  // More interim heads than a server may send.
  std::string interims;
  for (int i = 0; i <= HTTP_INTERIM_MAX; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  ScriptedServer chatty(always({interims + OK_DOC}));
  FetchLimits limits = quick();
  limits.read_timeout = 5;
  EXPECT_FALSE(http_fetch(parsed(chatty.url()), nullptr, limits));
}

TEST_F(FetchTest, ABodyExactlyAtTheBoundIsWhole) {
  ScriptedServer server(always({OK_DOC}));
  FetchLimits limits = quick();
  limits.body_max = 5;
  std::unique_ptr<HttpResponse> r = http_fetch(parsed(server.url()), nullptr, limits);
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(*r), "<doc>");
}

TEST_F(FetchTest, AnUnreachableServerGivesNothingPromptly) {
  const int port = unused_port();
  FetchLimits limits;
  limits.connect_timeout = 10;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(http_fetch(parsed("http://127.0.0.1:" + std::to_string(port) + "/x"), nullptr, limits));
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST_F(FetchTest, OnlyHttpIsFetched) {
  ScriptedServer server(always({OK_DOC}));
  for (const char *scheme : {"https", "ftp"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(http_fetch(
        parsed(std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/x"),
        nullptr, quick()));
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(FetchTest, TwoFetchesInARowShareOnePooledConnection) {
  ScriptedServer server(always({OK_DOC}));
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<HttpResponse> r = http_fetch(parsed(server.url()), nullptr, quick());
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(body_of(*r), "<doc>");
    EXPECT_EQ(pool.size(), 1u);
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.heads().size(), 2u);

  // An answer that ends its connection leaves nothing to reuse.
  ScriptedServer closing(always({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\n<doc>"}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http_fetch(parsed(closing.url()), nullptr, quick())) << i;
  EXPECT_EQ(closing.connections(), 2);
}

TEST_F(FetchTest, APooledConnectionClosedBeforeAnsweringIsReplacedOnce) {
  ScriptedServer server([](int connection, int head) {
    Step s{OK_DOC};
    // The server dropped the idle connection just as the second request came.
    s.close_instead = connection == 0 && head == 1;
    return s;
  });
  ASSERT_TRUE(http_fetch(parsed(server.url()), nullptr, quick()));
  std::unique_ptr<HttpResponse> r = http_fetch(parsed(server.url()), nullptr, quick());
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(*r), "<doc>");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[1].first, 0);
  EXPECT_EQ(heads[2].first, 1) << "sent once more, on a new connection";

  // A fresh connection that closes is not tried again.
  ScriptedServer gone(always({"", false, true}));
  EXPECT_FALSE(http_fetch(parsed(gone.url()), nullptr, quick()));
  EXPECT_EQ(gone.connections(), 1);
}

TEST_F(FetchTest, UrlCredentialsGoOnlyIntoABasicAuthorizationLine) {
  // Every line, debug ones (which show the heads) included, goes to a log file of our own.
  char log_path[] = "/tmp/qm-fetch-log-XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  ::close(log_fd);
  const std::string saved_path = native_log.path();
  const int saved_level = loglevel;
  native_log.set_path(log_path);
  loglevel = 0x1fffffff;
  ScriptedServer server(always({OK_DOC}));
  // The password holds an escaped "@" and a ":".
  const std::string url =
      "http://alice:Pa%40ss:w0rd@127.0.0.1:" + std::to_string(server.port()) + "/conf.xml";
  std::unique_ptr<HttpResponse> r = http_fetch(parsed(url), nullptr, quick());
  loglevel = saved_level;
  native_log.set_path(saved_path);
  const std::string log = read_file(log_path);
  ::unlink(log_path);
  ASSERT_TRUE(r);
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string &head = heads[0].second;
  const std::string basic = base64_encode("alice:Pa@ss:w0rd");
  EXPECT_EQ(head.rfind("GET /conf.xml HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Basic " + basic + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("alice"), std::string::npos) << "the user name is only in the encoded line";
  EXPECT_NE(log.find("Authorization: Basic *"), std::string::npos) << "the head was logged, masked";
  EXPECT_EQ(log.find("w0rd"), std::string::npos) << log;
  EXPECT_EQ(log.find(basic), std::string::npos) << log;
  // The pooled connection carries no credentials in its key: a plain fetch reuses it.
  ASSERT_TRUE(http_fetch(parsed(server.url("/conf.xml")), nullptr, quick()));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.heads().back().second.find("Authorization"), std::string::npos);
}

TEST_F(FetchTest, CallerLinesReplaceTheUserAgentButCannotReframeTheRequest) {
  ScriptedServer server(always({OK_DOC}));
  const HeaderLines lines = {{true, "Accept", "text/xml"},
                             {true, "Content-Length", "5"},
                             {true, "Host", "elsewhere.example"},
                             {true, "Connection", "close"}};
  ASSERT_TRUE(http_fetch(parsed(server.url("/x")), &lines, quick()));
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].second, "GET /x HTTP/1.1\r\nAccept: text/xml\r\nHost: 127.0.0.1:" +
                                 std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(FetchTest, ADocumentNeedsStatus200) {
  ScriptedServer server([](int, int head) {
    return Step{head == 0 ? OK_DOC : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\n<doc>"};
  });
  std::string body;
  EXPECT_TRUE(fetch_document(server.url(), &body));
  EXPECT_EQ(body, "<doc>");
  body.clear();
  EXPECT_FALSE(fetch_document(server.url(), &body));
  EXPECT_FALSE(fetch_document("not a url", &body));
}

// The forward section routes the fetch through an HTTP parent.
class FetchThroughParentTest : public FetchTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    FetchTest::SetUp();
    saved_proxyhost = proxyhost;
    proxyhost = "self.example";
    section = std::make_unique<ForwardSection>();
    forward_section = section.get();
  }
  void TearDown() override {
    FetchTest::TearDown();
    section.reset();
    proxyhost = saved_proxyhost;
  }
  void parent_rule(int port) {
    const XmlFields rule = {{"enabled", "true"}, {"host", "127.0.0.1"},
                            {"username", "puser"}, {"password", "ppass"},
                            {"port", std::to_string(port)}, {"icp", "none"},
                            {"icp_port", "3130"}, {"type", "http"}, {"protocols", "http"}};
    ASSERT_TRUE(xml_load(*section, "<quillmoss><forward><enabled>true</enabled><carp>false</carp>"
                                   "<carp_range>0</carp_range><neverdirect>false</neverdirect>" +
                                       xml_element("forward", FORWARD_RULE_FIELDS, {}, rule) +
                                       "</forward></quillmoss>"));
  }

  std::string saved_proxyhost;
  std::unique_ptr<ForwardSection> section;
};

// The rule's Basic credentials go with the first head, so the parent never has to ask; a 407
// to them is the answer, and they are not sent again.
TEST_F(FetchThroughParentTest, TheParentGetsTheAbsoluteUrlAndTheCredentialsUpFront) {
  struct Case {
    const char *what;
    bool refused;
  };
  for (const Case c : {Case{"accepted", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.what);
    const std::string refusal =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 4\r\n\r\nauth";
    ScriptedServer parent([&](int, int) { return Step{c.refused ? refusal : OK_DOC}; });
    parent_rule(parent.port());
    std::unique_ptr<HttpResponse> r =
        http_fetch(parsed("http://bob:s3cr3t@origin.example:8081/conf.xml"), nullptr, quick());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head->code, c.refused ? 407 : 200);
    if (!c.refused) {
      EXPECT_EQ(body_of(*r), "<doc>");
    }
    const auto heads = parent.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string &head = heads[0].second;
    EXPECT_EQ(head.rfind("GET http://origin.example:8081/conf.xml HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nAuthorization: Basic " + base64_encode("bob:s3cr3t") + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("s3cr3t"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nProxy-Authorization: Basic " + base64_encode("puser:ppass") + "\r\n"),
              std::string::npos)
        << head;
  }
}

TEST_F(FetchThroughParentTest, AParentThatCannotBeReachedIsLeftOutForTheDirectRoute) {
  ScriptedServer origin(always({OK_DOC}));
  parent_rule(unused_port());
  std::unique_ptr<HttpResponse> r = http_fetch(parsed(origin.url()), nullptr, quick());
  ASSERT_TRUE(r);
  EXPECT_EQ(body_of(*r), "<doc>");
  EXPECT_EQ(origin.heads().size(), 1u);
  EXPECT_NE(ForwardSection::get_status(*section->rules_get().at(0)), 0);
}

}  // namespace
