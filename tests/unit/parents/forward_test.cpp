// Forward section: which rules become candidates, how one is chosen (ICP, CARP), the ICP
// client against fake peers on loopback, the ICP server's answers, the skip of parents that
// did not answer, and the parent-proxy test.
#include "parents/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache_fixture.h"
#include "http/connection.h"
#include "http/header.h"
#include "testutil.h"
#include "config/xml.h"
#include "http/urlcommand.h"

namespace {

constexpr const char *OWN_HOST = "self.example";

// ---- reference CARP hash, written in the multiplicative form --------------------------------

std::uint32_t ref_string_hash(std::string_view s) {
  std::uint32_t h = 0;
  for (unsigned char c : s) h = h * 0x80001u + h / 8192u + c;
  return h;
}

std::uint32_t ref_rotl21(std::uint32_t v) { return (v << 21) | (v >> 11); }

std::uint32_t ref_carp(std::string_view url, std::string_view member, unsigned range = 0) {
  std::uint32_t m = ref_string_hash(member);
  m = ref_rotl21(m + m * 0x62531965u);
  std::uint32_t x = ref_string_hash(url) ^ m;
  std::uint32_t score = ref_rotl21(x + x * 0x62531965u);
  return range ? score % range : score;
}

// ---- ICP bytes built by hand, independently of the code under test ---------------------------

void put16(std::string &s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xff);
  s += static_cast<char>(v & 0xff);
}
void put32(std::string &s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xffff);
}
unsigned get16(const std::string &s, std::size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}
std::uint32_t get32(const std::string &s, std::size_t at) {
  return (std::uint32_t(get16(s, at)) << 16) | get16(s, at + 2);
}

// A message: header with the given stated length (0: the real one), then the payload.
std::string icp_bytes(int opcode, std::uint32_t reqnum, const std::string &payload,
                      unsigned stated = 0) {
  std::string s;
  s += static_cast<char>(opcode);
  s += static_cast<char>(2);
  put16(s, stated ? stated : 20 + payload.size());
  put32(s, reqnum);
  put32(s, 0);
  put32(s, 0);
  put32(s, 0x0a000001);
  return s + payload;
}

// A query payload: requester address, URL, NUL.
std::string query_payload(const std::string &url) {
  return std::string("\x7f\x00\x00\x09", 4) + url + '\0';
}

sockaddr_in loopback(int port = 3130) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// ---- a fake ICP peer on loopback ---------------------------------------------------------------

class FakeIcpPeer {
 public:
  enum Mode { HIT, MISS, SILENT, FROM_OTHER_PORT, WRONG_NUMBER, BAD_LENGTH };

  explicit FakeIcpPeer(Mode mode) : mode_(mode) {
    fd_ = bound_socket(&port_);
    int unused = 0;
    other_ = bound_socket(&unused);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeIcpPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  FakeIcpPeer(const FakeIcpPeer &) = delete;
  FakeIcpPeer &operator=(const FakeIcpPeer &) = delete;

  int port() const { return port_; }
  std::vector<std::string> queries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return queries_;
  }

 private:
  static int bound_socket(int *port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      ADD_FAILURE() << "no UDP socket";
    *port = ntohs(a.sin_port);
    return fd;
  }

  void run() {
    std::string buffer(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 24) continue;
      const std::string query(buffer.data(), static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> hold(mutex_);
        queries_.push_back(query);
      }
      if (mode_ == SILENT) continue;
      std::uint32_t reqnum = get32(query, 4);
      if (mode_ == WRONG_NUMBER) ++reqnum;
      const std::string url = query.substr(24);  // URL and its NUL
      const int opcode = mode_ == MISS ? 3 : 2;
      const std::string reply =
          icp_bytes(opcode, reqnum, url, mode_ == BAD_LENGTH ? 20 + url.size() + 5 : 0);
      ::sendto(mode_ == FROM_OTHER_PORT ? other_ : fd_, reply.data(), reply.size(), 0,
               reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
  }

  Mode mode_;
  int fd_ = -1, other_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

// ---- the fixture ---------------------------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

std::string rule_xml(const Fields &given) {
  static const XmlFields defaults = {{"enabled", "true"}, {"port", "-1"},
                                     {"icp", "none"},     {"icp_port", "3130"},
                                     {"type", "http"},    {"protocols", "http,ftp"}};
  return xml_element("forward", FORWARD_RULE_FIELDS, defaults, given);
}

struct Route {
  int type = PROXY_DIRECT;
  std::string host;
  int port = 0;
  bool operator==(const Route &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Route &r) {
  return o << r.type << " " << (r.host.empty() ? "-" : r.host) << ":" << r.port;
}

class ForwardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
    saved_proxyhost = proxyhost;
    proxyhost = OWN_HOST;
    saved_forward = forward_section;
    saved_cache = cache_section;
    section = std::make_unique<ForwardSection>();
    forward_section = section.get();
    // A short ICP wait, so that silent peers cost little.
    cache = std::make_unique<CacheSection>();
    ASSERT_TRUE(xml_load(*cache, cache_fixture::cache_document(
                                     {.globals = {{"icptimeout", "300"}}, .stores = {}, .refresh = {}}, {})));
    cache_section = cache.get();
    request("GET http://example.com/x HTTP/1.1");
  }
  void TearDown() override {
    conn.reset();
    forward_section = saved_forward;
    cache_section = saved_cache;
    section.reset();
    cache.reset();
    proxyhost = saved_proxyhost;
    loglevel = saved_loglevel;
  }

  void load(const std::vector<Fields> &rules, const Fields &globals = {}) {
    auto global = [&](const std::string &name, const std::string &fallback) {
      auto it = globals.find(name);
      return "<" + name + ">" + (it != globals.end() ? it->second : fallback) + "</" + name + ">";
    };
    std::string xml = "<quillmoss><forward>" + global("enabled", "true") +
                      global("carp", "false") + global("carp_range", "0") +
                      global("neverdirect", "false");
    for (const Fields &f : rules) xml += rule_xml(f);
    xml += "</forward></quillmoss>";
    ASSERT_TRUE(xml_load(*section, xml));
  }
  void request(const std::string &line) {
    conn = connection_new();
    conn->ip = "127.0.0.9";
    conn->interface = "127.0.0.1";
    conn->port = 8080;
    conn->header = http_header_parse_request(line + "\r\n\r\n");
    ASSERT_TRUE(conn->header) << line;
    conn->proxy_type = PROXY_DIRECT;
  }
  Route route() {
    section->forward_do(conn.get());
    return {conn->proxy_type, conn->proxy_host, conn->proxy_port};
  }
  // A fresh request for the same line, then the route forward_do chooses.
  Route route_for(const std::string &line) {
    request(line);
    return route();
  }

  int saved_loglevel = 0;
  std::string saved_proxyhost;
  ForwardSection *saved_forward = nullptr;
  CacheSection *saved_cache = nullptr;
  std::unique_ptr<ForwardSection> section;
  std::unique_ptr<CacheSection> cache;
  ConnectionPtr conn;
  LogCapture log{5000};
};

Fields icp_rule(const char *icp, const FakeIcpPeer &peer, const Fields &more = {}) {
  Fields f = {{"host", "127.0.0.1"},
              {"port", std::to_string(peer.port())},
              {"icp", icp},
              {"icp_port", std::to_string(peer.port())}};
  for (const auto &[k, v] : more) f[k] = v;
  return f;
}

// ---- CARP hash -----------------------------------------------------------------------------------

TEST(ForwardCarp, ScoreMatchesTheMultiplicativeFormAndHonoursTheRange) {
  struct Case {
    std::string url, member;
    unsigned range;
  };
  const Case cases[] = {
      {"http://www.example.com/", "parent1:3128", 0},
      {"http://www.example.com/", "parent1:3129", 0},
      {"http://www.example.com/a/long/path?with=query&and=more", "p.example.org:8080", 0},
      {"", "parent1:3128", 0},
      {"http://www.example.com/", "", 0},
      {"ftp://\xff\xfe/high-bytes", "\x80member:1", 0},
      {"http://www.example.com/", "parent1:3128", 1000},
      {"http://www.example.com/", "parent1:3128", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url + " / " + c.member + " / " + std::to_string(c.range));
    EXPECT_EQ(carp_score(c.url, c.member, c.range), ref_carp(c.url, c.member, c.range));
    if (c.range) {
      EXPECT_LT(carp_score(c.url, c.member, c.range), c.range);
    }
  }
  // Two members on one host are told apart by their port.
  EXPECT_NE(carp_score("http://a/", "h:3128", 0), carp_score("http://a/", "h:3129", 0));
}

// ---- candidates --------------------------------------------------------------------------------------

TEST_F(ForwardTest, RulesBecomeCandidatesByProtocolGroupsProfilesAndOrder) {
  struct Case {
    const char *what;
    std::vector<Fields> rules;
    std::string line;
    uint32_t flags;
    StringList groups, profiles;
    Route expected;
  };
  const Route p1{PROXY_HTTP, "p1", 3128}, p2{PROXY_HTTP, "p2", 3128}, direct{};
  const std::string http = "GET http://example.com/x HTTP/1.1";
  const std::string ftp = "GET ftp://example.com/x HTTP/1.1";
  const std::string other = "GET gopher://example.com/x HTTP/1.1";
  const std::string connect = "CONNECT example.com:443 HTTP/1.1";
  const Case cases[] = {
      {"http needs http", {{{"host", "p1"}, {"protocols", "ftp"}}}, http, 0, {}, {}, direct},
      {"http served", {{{"host", "p1"}, {"protocols", "http"}}}, http, 0, {}, {}, p1},
      {"ftp needs ftp", {{{"host", "p1"}, {"protocols", "http"}}}, ftp, 0, {}, {}, direct},
      {"ftp served", {{{"host", "p1"}, {"protocols", "ftp"}}}, ftp, 0, {}, {}, p1},
      {"other schemes need nothing", {{{"host", "p1"}, {"protocols", ""}}}, other, 0, {}, {}, p1},
      {"CONNECT needs connect", {{{"host", "p1"}, {"protocols", "http,ftp"}}}, connect, 0, {}, {},
       direct},
      {"CONNECT served", {{{"host", "p1"}, {"protocols", "connect"}}}, connect, 0, {}, {}, p1},
      {"group matches", {{{"host", "p1"}, {"groups", "staff"}}}, http, 0, {"staff"}, {}, p1},
      {"group differs", {{{"host", "p1"}, {"groups", "staff"}}}, http, 0, {"guests"}, {}, direct},
      {"negated profile", {{{"host", "p1"}, {"profiles", "!kids"}}}, http, 0, {}, {"kids"}, direct},
      {"profile matches", {{{"host", "p1"}, {"profiles", "adults"}}}, http, 0, {}, {"adults"}, p1},
      {"disabled rule", {{{"host", "p1"}, {"enabled", "false"}}, {{"host", "p2"}}}, http, 0, {}, {},
       p2},
      {"empty host ends the list", {{{"host", ""}}, {{"host", "p2"}}}, http, 0, {}, {}, direct},
      {"an empty host that does not apply ends nothing",
       {{{"host", ""}, {"protocols", "ftp"}}, {{"host", "p2"}}}, http, 0, {}, {}, p2},
      {"own host skipped", {{{"host", OWN_HOST}}, {{"host", "p2"}}}, http, 0, {}, {}, p2},
      {"https command: no HTTP parent", {{{"host", "p1"}}}, http, CONN_HTTPS, {}, {}, direct},
      {"https command: SOCKS parent",
       {{{"host", "p1"}, {"type", "socks5"}, {"port", "1080"}}}, http, CONN_HTTPS, {}, {},
       {PROXY_SOCKS5, "p1", 1080}},
      {"validation: no HTTP parent asked by ICP",
       {{{"host", "p1"}, {"icp", "parent"}}, {{"host", "p2"}}}, http, CONN_VALIDATE, {}, {}, p2},
      {"validation: HTTP parent without ICP", {{{"host", "p1"}}}, http, CONN_VALIDATE, {}, {}, p1},
      {"default port of a CONNECT tunnel", {{{"host", "p1"}, {"type", "connect"}}}, http, 0, {}, {},
       {PROXY_TUNNEL, "p1", 443}},
      {"default port of SOCKS4", {{{"host", "p1"}, {"type", "socks4"}}}, http, 0, {}, {},
       {PROXY_SOCKS4, "p1", 3128}},
      {"explicit port", {{{"host", "p1"}, {"port", "8000"}}}, http, 0, {}, {},
       {PROXY_HTTP, "p1", 8000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    request(c.line);
    conn->flags = c.flags;
    conn->groups = c.groups;
    conn->profiles = c.profiles;
    EXPECT_EQ(route(), c.expected);
    if (c.expected.type != PROXY_DIRECT) {
      EXPECT_EQ(conn->log_entry.peercode(), PEERCODE_DEFAULT_PARENT);
      EXPECT_TRUE(log.has("[IP:127.0.0.9] forwarding to " + c.expected.host + ":" +
                          std::to_string(c.expected.port)));
    }
  }
}

TEST_F(ForwardTest, ChosenParentCarriesItsCredentials) {
  load({{{"host", "p1"}, {"username", "alice"}, {"password", "s3cret"}, {"domain", "CORP"}}});
  EXPECT_EQ(route(), (Route{PROXY_HTTP, "p1", 3128}));
  EXPECT_EQ(conn->proxy_user, "alice");
  EXPECT_EQ(conn->proxy_password, "s3cret");
  EXPECT_EQ(conn->proxy_domain, "CORP");
  for (const std::string &line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST_F(ForwardTest, NothingIsChosenWhenBypassedOrDisabled) {
  load({{{"host", "p1"}}});
  conn->bypass = BYPASS_FORWARD;
  EXPECT_EQ(route(), Route{});
  load({{{"host", "p1"}}}, {{"enabled", "false"}});
  EXPECT_EQ(route_for("GET http://example.com/x HTTP/1.1"), Route{});
  // The route the caller set is left as it was.
  request("GET http://example.com/x HTTP/1.1");
  conn->proxy_host = "kept";
  EXPECT_EQ(route(), (Route{PROXY_DIRECT, "kept", 0}));
}

TEST_F(ForwardTest, EqualPrioritiesAreChosenAtRandom) {
  load({{{"host", "p1"}}, {{"host", "p2"}}});
  std::set<std::string> chosen;
  for (int i = 0; i < 200 && chosen.size() < 2; ++i)
    chosen.insert(route_for("GET http://example.com/x HTTP/1.1").host);
  EXPECT_EQ(chosen, (std::set<std::string>{"p1", "p2"}));
}

// ---- ICP client -----------------------------------------------------------------------------------

TEST_F(ForwardTest, IcpRepliesSetPrioritiesAndPeerCodes) {
  FakeIcpPeer hit(FakeIcpPeer::HIT), miss(FakeIcpPeer::MISS), hit2(FakeIcpPeer::HIT);
  const Fields plain = {{"host", "plain"}};
  struct Case {
    const char *what;
    std::vector<Fields> rules;
    std::string host;  // "" direct
    int port;
    int peercode;
  };
  const int hit_port = hit.port(), miss_port = miss.port(), hit2_port = hit2.port();
  const Case cases[] = {
      {"parent hit beats no ICP", {plain, icp_rule("parent", hit)}, "127.0.0.1", hit_port,
       PEERCODE_PARENT_HIT},
      {"parent miss beats no ICP", {plain, icp_rule("parent", miss)}, "127.0.0.1", miss_port,
       PEERCODE_FIRST_PARENT_MISS},
      {"parent miss alone", {icp_rule("parent", miss)}, "127.0.0.1", miss_port,
       PEERCODE_FIRST_PARENT_MISS},
      {"sibling miss is unusable", {icp_rule("sibling", miss)}, "", 0, PEERCODE_NONE},
      {"sibling miss leaves no ICP", {icp_rule("sibling", miss), plain}, "plain", 3128,
       PEERCODE_DEFAULT_PARENT},
      {"sibling hit beats parent hit", {icp_rule("parent", hit), icp_rule("sibling", hit2)},
       "127.0.0.1", hit2_port, PEERCODE_SIBLING_HIT},
      {"parent hit beats parent miss", {icp_rule("parent", miss), icp_rule("parent", hit)},
       "127.0.0.1", hit_port, PEERCODE_PARENT_HIT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules);
    const Route r = route_for("GET http://example.com/x HTTP/1.1");
    EXPECT_EQ(r.host, c.host);
    if (!c.host.empty()) {
      EXPECT_EQ(r.port, c.port);
    }
    EXPECT_EQ(conn->log_entry.peercode(), c.peercode);
    for (const ForwardPtr &rule : section->rules_get())
      EXPECT_EQ(ForwardSection::get_status(*rule), 0) << rule->host;
  }
  EXPECT_TRUE(log.has("[IP:127.0.0.9] response opcode from 127.0.0.1:" +
                      std::to_string(hit.port()) + ": ICP_OP_HIT"));
}

TEST_F(ForwardTest, TwoParentsWithHitsShareTheRequests) {
  FakeIcpPeer a(FakeIcpPeer::HIT), b(FakeIcpPeer::HIT);
  load({icp_rule("parent", a), icp_rule("parent", b)});
  std::set<int> ports;
  for (int i = 0; i < 100 && ports.size() < 2; ++i)
    ports.insert(route_for("GET http://example.com/x HTTP/1.1").port);
  EXPECT_EQ(ports.size(), 2u);
}

TEST_F(ForwardTest, IcpQueryCarriesAddressesAndTheUrl) {
  FakeIcpPeer peer(FakeIcpPeer::MISS);
  load({icp_rule("parent", peer)});
  struct Case {
    std::string line, url;
  };
  const Case cases[] = {
      {"GET http://Example.com:80/x?y HTTP/1.1", "http://example.com/x?y"},
      {"GET http://example.com:8080/x HTTP/1.1", "http://example.com:8080/x"},
  };
  for (const Case &c : cases) route_for(c.line);
  const std::vector<std::string> queries = peer.queries();
  ASSERT_EQ(queries.size(), std::size(cases));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string &q = queries[i];
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], 2);  // version 2: some caches crash on a version-3 query
    EXPECT_EQ(get16(q, 2), q.size());
    EXPECT_EQ(q.size(), 20 + 4 + cases[i].url.size() + 1);
    EXPECT_EQ(get32(q, 8), 0u);
    EXPECT_EQ(get32(q, 12), 0u);
    EXPECT_EQ(get32(q, 16), 0x7f000001u);  // the connection's interface
    EXPECT_EQ(get32(q, 20), 0x7f000009u);  // the client
    EXPECT_EQ(q.substr(24), cases[i].url + '\0');
  }
  EXPECT_NE(get32(queries[0], 4), get32(queries[1], 4));
}

TEST_F(ForwardTest, RepliesNotFromTheQueriedPeerOrMalformedAreIgnored) {
  struct Case {
    FakeIcpPeer::Mode mode;
    const char *logged;
  };
  const Case cases[] = {
      {FakeIcpPeer::SILENT, "no ICP response received from 127.0.0.1"},
      {FakeIcpPeer::FROM_OTHER_PORT, "received unknown ICP response number"},
      {FakeIcpPeer::WRONG_NUMBER, "received unknown ICP response number"},
      {FakeIcpPeer::BAD_LENGTH, "failed to receive ICP packet"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged);
    log.clear();
    FakeIcpPeer peer(c.mode);
    load({icp_rule("parent", peer)});
    EXPECT_EQ(route_for("GET http://example.com/x HTTP/1.1"), Route{});
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_TRUE(log.has("[IP:127.0.0.9] no ICP response received from 127.0.0.1"));
    const std::vector<ForwardPtr> rules = section->rules_get();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_NE(ForwardSection::get_status(*rules[0]), 0);
    // Left out for a while: it is not asked again.
    EXPECT_EQ(route_for("GET http://example.com/x HTTP/1.1"), Route{});
    EXPECT_EQ(peer.queries().size(), 1u);
  }
}

// ---- skipping parents that failed ----------------------------------------------------------------

TEST_F(ForwardTest, AFailedParentIsLeftOutForThirtySeconds) {
  load({{{"host", "p1"}}, {{"host", "p2"}, {"type", "socks5"}, {"port", "1080"}}});
  const std::vector<ForwardPtr> rules = section->rules_get();
  ASSERT_EQ(rules.size(), 2u);
  const time_t now = std::time(nullptr);
  struct Case {
    time_t p1_failed, p2_failed;
    std::set<std::string> chosen;
    bool p1_forgotten;
  };
  const Case cases[] = {
      {now - 5, 0, {"p2"}, false},
      {now - 29, now - 5, {}, false},
      {now - 31, now - 5, {"p1"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(now - c.p1_failed);
    rules[0]->status = c.p1_failed;
    rules[1]->status = c.p2_failed;
    std::set<std::string> chosen;
    for (int i = 0; i < 20; ++i) {
      const Route r = route_for("GET http://example.com/x HTTP/1.1");
      if (!r.host.empty()) chosen.insert(r.host);
    }
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(ForwardSection::get_status(*rules[0]) == 0, c.p1_forgotten);
  }
}

TEST_F(ForwardTest, ParentFailedMarksTheRuleOfTheRoute) {
  load({{{"host", "p1"}}, {{"host", "p1"}, {"type", "socks5"}, {"port", "1080"}}});
  const std::vector<ForwardPtr> rules = section->rules_get();
  ASSERT_EQ(rules.size(), 2u);

  // Another port of the same host is another parent.
  conn->proxy_type = PROXY_SOCKS5;
  conn->proxy_host = "p1";
  conn->proxy_port = 1081;
  section->parent_failed(*conn);
  EXPECT_EQ(ForwardSection::get_status(*rules[1]), 0);
  EXPECT_FALSE(log.has("did not answer"));

  conn->proxy_port = 1080;
  section->parent_failed(*conn);
  EXPECT_NE(ForwardSection::get_status(*rules[1]), 0);
  EXPECT_EQ(ForwardSection::get_status(*rules[0]), 0);
  EXPECT_TRUE(log.has("[IP:127.0.0.9] parent p1:1080 did not answer: skipped for 30 seconds"));

  // The request loop's retry: the caller resets the route, the next candidate is taken.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(route_for("GET http://example.com/x HTTP/1.1"), (Route{PROXY_HTTP, "p1", 3128}));
}

TEST_F(ForwardTest, NeverdirectRefusesOnlyWhenNamedParentsAreAllUnusable) {
  struct Case {
    const char *what;
    std::vector<Fields> rules;
    Fields globals;
    bool fail_p1;  // p1 is marked as having failed
    int result;
  };
  const Fields never = {{"neverdirect", "true"}};
  const Case cases[] = {
      {"a live parent is used", {{{"host", "p1"}}}, never, false, 0},
      {"the only parent failed", {{{"host", "p1"}}}, never, true, FORWARD_NO_PARENT},
      {"off: a failed parent means direct", {{{"host", "p1"}}}, {}, true, 0},
      {"a direct rule first: direct by choice", {{{"host", ""}}, {{"host", "p1"}}}, never, true, 0},
      {"no rule applies to FTP-only parents", {{{"host", "p1"}, {"protocols", "ftp"}}}, never, true, 0},
      {"CARP: this proxy owns every URL", {{{"host", "p1"}}},
       {{"neverdirect", "true"}, {"carp", "true"}, {"carp_range", "1"}}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.rules, c.globals);
    if (c.fail_p1) {
      for (const ForwardPtr &r : section->rules_get())
        if (r->host == "p1") ForwardSection::set_status(*r, true);
    }
    request("GET http://example.com/x HTTP/1.1");
    EXPECT_EQ(section->forward_do(conn.get()), c.result);
    if (c.result == FORWARD_NO_PARENT) {
      EXPECT_EQ((Route{conn->proxy_type, conn->proxy_host, conn->proxy_port}), Route{});
      EXPECT_TRUE(log.has("[IP:127.0.0.9] no parent available, direct connections are not allowed"));
    }
  }
}

// ---- CARP ---------------------------------------------------------------------------------------------

TEST_F(ForwardTest, CarpSendsEachUrlToTheBestMemberOrFetchesItself) {
  load({{{"host", "m1"}, {"port", "3128"}}, {{"host", "m1"}, {"port", "3129"}},
        {{"host", "m2"}, {"type", "connect"}}},
       {{"carp", "true"}});
  const std::string own = std::string(OWN_HOST) + ":8080";
  const std::vector<std::pair<std::string, int>> members = {{"m1", 3128}, {"m1", 3129}, {"m2", 443}};
  int direct = 0, forwarded = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string url = "http://site" + std::to_string(i) + ".example:80/";
    std::uint32_t best = ref_carp(url, own);
    std::optional<std::pair<std::string, int>> expected;
    for (const auto &m : members) {
      const std::uint32_t s = ref_carp(url, m.first + ":" + std::to_string(m.second));
      if (s > best) {
        best = s;
        expected = m;
      }
    }
    SCOPED_TRACE(url);
    const Route r = route_for("GET " + url + " HTTP/1.1");
    if (!expected) {
      ++direct;
      EXPECT_EQ(r, Route{});
      EXPECT_EQ(conn->flags & CONN_PARENT, 0u);
      continue;
    }
    ++forwarded;
    EXPECT_EQ(r.host, expected->first);
    EXPECT_EQ(r.port, expected->second);
    EXPECT_NE(conn->flags & CONN_PARENT, 0u);
    EXPECT_EQ(conn->log_entry.peercode(), PEERCODE_CARP);
  }
  EXPECT_GT(direct, 0);
  EXPECT_GT(forwarded, 0);
  // A CONNECT never goes to a CARP member.
  EXPECT_EQ(route_for("CONNECT example.com:443 HTTP/1.1"), Route{});
}

TEST_F(ForwardTest, CarpRangeOfOneLeavesEveryUrlToThisProxy) {
  load({{{"host", "m1"}}, {{"host", "m2"}}}, {{"carp", "true"}, {"carp_range", "1"}});
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(route_for("GET http://site" + std::to_string(i) + ".example/ HTTP/1.1"), Route{});
}

// ---- ICP server ---------------------------------------------------------------------------------

TEST(ForwardIcpServer, AnswersOnlyWellFormedMessagesOfPeers) {
  LogCapture log{5000};
  const int saved = loglevel;
  loglevel = 0x1fffffff;
  const std::string cached_key = "http://example.com:80/a";
  int lookups = 0;
  const IcpCacheLookup cached = [&](const std::string &url) {
    ++lookups;
    return url == cached_key;
  };
  const IcpPeerCheck peers = [](in_addr a) { return a.s_addr == htonl(INADDR_LOOPBACK); };
  sockaddr_in stranger = loopback();
  stranger.sin_addr.s_addr = htonl(0x0a000063);

  struct Case {
    const char *what;
    std::string datagram;
    sockaddr_in from;
    std::optional<int> opcode;  // nothing: no answer
    std::string payload;        // of the answer
    const char *logged;
  };
  const std::string hit_query = icp_bytes(1, 77, query_payload("http://Example.COM/a"));
  const std::string miss_query = icp_bytes(1, 78, query_payload("http://example.com/b"));
  const Case cases[] = {
      {"cached", hit_query, loopback(), 2, "http://Example.COM/a" + std::string(1, '\0'),
       "hit: http://example.com:80/a"},
      {"not cached", miss_query, loopback(), 3, "http://example.com/b" + std::string(1, '\0'),
       "miss: http://example.com:80/b"},
      {"no payload", icp_bytes(1, 79, ""), loopback(), 0, "", "received ICP QUERY with no payload"},
      {"requester only", icp_bytes(1, 79, "\x7f\x01\x01\x01"), loopback(), 0, "",
       "received ICP QUERY with no payload"},
      {"URL without NUL", icp_bytes(1, 79, "\x7f\x01\x01\x01http://a/"), loopback(), 0, "",
       "received invalid URL in query"},
      {"not a URL", icp_bytes(1, 79, query_payload("no url")), loopback(), 0, "",
       "received invalid URL in query"},
      {"other opcode", icp_bytes(2, 80, "http://a/" + std::string(1, '\0')), loopback(), 0, "",
       "unhandled ICP opcode: ICP_OP_HIT"},
      {"invalid is never answered", icp_bytes(0, 81, ""), loopback(), std::nullopt, "",
       "ICP_OP_INVALID"},
      {"stated length too long", icp_bytes(1, 82, query_payload("http://a/"), 60), loopback(),
       std::nullopt, "", "arrived"},
      {"stated length too short", icp_bytes(1, 82, query_payload("http://a/"), 21), loopback(),
       std::nullopt, "", "arrived"},
      {"shorter than a header", hit_query.substr(0, 12), loopback(), std::nullopt, "",
       "ICP packet too short"},
      {"not a peer", hit_query, stranger, std::nullopt, "", "not a configured peer"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const int lookups_before = lookups;
    const std::optional<std::string> answer = icp_answer(c.datagram, c.from, cached, peers);
    EXPECT_TRUE(log.has(c.logged));
    ASSERT_EQ(answer.has_value(), c.opcode.has_value());
    const bool looked_up = c.opcode && (*c.opcode == 2 || *c.opcode == 3);
    EXPECT_EQ(lookups - lookups_before, looked_up ? 1 : 0);
    if (!answer) continue;
    const std::string &a = *answer;
    ASSERT_GE(a.size(), 20u);
    EXPECT_EQ(a[0], *c.opcode);
    EXPECT_EQ(get16(a, 2), a.size());
    // The header is echoed: version, request number, options and sender address.
    EXPECT_EQ(a.substr(4, 16), c.datagram.substr(4, 16));
    EXPECT_EQ(a[1], c.datagram[1]);
    EXPECT_EQ(a.substr(20), c.payload);
    if (looked_up) {
      EXPECT_EQ(a.size(), c.datagram.size() - 4);
    }
  }
  loglevel = saved;
}

// ---- parent-proxy test ---------------------------------------------------------------------------------

// A parent that reads one request, connects back to the address of its URL (unless told not
// to) and sends a request head there.
class FakeParent {
 public:
  FakeParent(int fd, bool connect_back) : fd_(fd) {
    thread_ = std::thread([this, connect_back] { run(connect_back); });
  }
  ~FakeParent() {
    thread_.join();
    ::close(fd_);
  }
  FakeParent(const FakeParent &) = delete;
  FakeParent &operator=(const FakeParent &) = delete;
  std::string received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

 private:
  void run(bool connect_back) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0 || ::recv(fd_, &c, 1, 0) != 1) break;
      head += c;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      received_ = head;
    }
    const std::string prefix = "GET http://127.0.0.1:";
    if (!connect_back || head.compare(0, prefix.size(), prefix) != 0) return;
    const int port = std::atoi(head.c_str() + prefix.size());
    int back = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(back, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
      send_all(back, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nVia: 1.1 fakeparent\r\n\r\n");
    ::close(back);
  }

  int fd_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

TEST_F(ForwardTest, ProxyTestShowsTheHeadTheParentSendsBack) {
  struct Case {
    bool connect_back;
    int result;
  };
  for (const Case c : {Case{true, 1}, Case{false, -3}}) {
    SCOPED_TRACE(c.connect_back);
    request("GET http://example.com/x HTTP/1.1");
    conn->timeout = 1;
    auto [parent_side, proxy_side] = tcp_pair();
    ASSERT_GE(parent_side, 0);
    conn->server = std::make_unique<Socket>(proxy_side);
    Socket *parent_connection = conn->server.get();
    {
      FakeParent parent(parent_side, c.connect_back);
      EXPECT_EQ(proxy_test(conn.get()), c.result);
      EXPECT_EQ(conn->server.get(), parent_connection);
      EXPECT_EQ(conn->keepalive_server, 0);
      conn->server.reset();  // lets the parent see the end of the connection
    }
    if (c.result == 1) {
      ASSERT_TRUE(conn->rheader);
      EXPECT_NE(conn->rheader->raw.find("Via: 1.1 fakeparent"), std::string::npos);
    } else {
      EXPECT_FALSE(conn->rheader);
    }
  }
}

}  // namespace
