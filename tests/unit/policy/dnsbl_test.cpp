// DNS blacklist: which name is asked (the registered domain under the Public Suffix List, never
// a bare suffix or an address), when nothing is asked at all, what a listed domain's refusal
// sends and records, and that a slow answer holds no section lock.
#include "policy/dnsbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/xml.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "net/dns.h"
#include "net/socket.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

struct Settings {
  bool enabled = true;
  std::string templ;
  std::string zone = "bl.test";
  std::string answers = "127.0.0.2-127.0.0.254";
};

// Builds a whole configuration document holding only the dnsbl element. An empty template, zone or
// answers is written as an empty element, which the cases use to show when nothing is asked.
std::string document(const Settings &s) {
  return "<quillmoss>" +
         xml_element("dnsbl", DNSBL_GLOBALS, {},
                     {{"enabled", s.enabled ? "true" : "false"}, {"template", s.templ},
                      {"zone", s.zone}, {"answers", s.answers}}) +
         "</quillmoss>";
}

// A resolver scripted by name that records what it was asked; thread-safe.
class Resolver {
 public:
  // Maps a queried name to the dotted IPv4 text returned for it. A name not in the map gets no
  // address, which the check treats as not listed.
  std::map<std::string, std::string> answers;

  // Called by the cache for each lookup. Every name is recorded before the map is searched, so
  // asked() lists misses as well as hits. The lock covers lookups from worker threads.
  std::optional<in_addr> operator()(const char *name) {
    std::lock_guard g(lock_);
    asked_.push_back(name);
    auto it = answers.find(name);
    if (it == answers.end()) return std::nullopt;
    in_addr a{};
    ::inet_pton(AF_INET, it->second.c_str(), &a);
    return a;
  }
  // Returns a copy taken under the lock, so a test can compare it while another thread may still
  // be appending.
  std::vector<std::string> asked() {
    std::lock_guard g(lock_);
    return asked_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> asked_;
};

class DnsblTest : public ::testing::Test {
 protected:
  // The schema is loaded once for the suite because every xml_load below validates against it.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // The code under test reaches the template and dnsbl sections through these globals, so they are
  // pointed at this fixture's objects. TearDown clears them, and the installed cache, before the
  // objects are destroyed.
  void SetUp() override {
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    dnsbl_section = &section;
  }
  void TearDown() override {
    dnscache_install(nullptr);
    template_section = nullptr;
    dnsbl_section = nullptr;
  }

  // A failed ASSERT here only returns from the helper; the calling test then goes on with the
  // previous settings.
  void load(const Settings &s) { ASSERT_TRUE(xml_load(section, document(s))); }

  // A connection asking for `url`, whose client end the test reads from `peer`.
  ConnectionPtr request(const std::string &url, int *peer = nullptr) {
    // The socketpair gives the connection a real client socket. fds[0] belongs to the Socket;
    // fds[1] is handed to a caller that reads the reply, or closed at once otherwise.
    ConnectionPtr conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(conn->header) << url;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    if (peer) *peer = fds[1];
    else ::close(fds[1]);
    return conn;
  }

  std::unique_ptr<TemplateSection> templates;
  DnsblSection section;
};

// Host names are lower-cased and a trailing dot is dropped. Labels above the registered domain are
// cut off. A bare suffix, an address literal, an empty host or "." gives "", meaning no query is
// made.
TEST_F(DnsblTest, TheRegisteredDomainIsAskedUnderTheZone) {
  struct Case {
    const char *host;
    const char *name;  // "": nothing is asked
  };
  const Case cases[] = {
      {"www.shop.co.uk", "shop.co.uk.bl.test"},
      {"a.b.shop.co.uk", "shop.co.uk.bl.test"},
      {"shop.co.uk", "shop.co.uk.bl.test"},
      {"www.example.com", "example.com.bl.test"},
      {"a.b.c.d", "c.d.bl.test"},  // an unlisted top-level label is a suffix of its own
      {"WWW.Shop.CO.UK.", "shop.co.uk.bl.test"},
      {"co.uk", ""},
      {"com", ""},
      {"d", ""},
      {"10.1.2.3", ""},
      {"[::1]", ""},
      {"", ""},
      {".", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(dnsbl_query_name(c.host, "bl.test"), c.name);
  }
  EXPECT_EQ(dnsbl_query_name("www.example.com", ""), "");
  // "example.com." is 12 characters, so the zone is DNSBL_QUERY_MAX minus 12 characters long. The
  // registered domain, a dot and the zone then fill DNSBL_QUERY_MAX exactly; one more 'z'
  // overflows, and the name comes back empty rather than cut short.
  const std::string zone(DNSBL_QUERY_MAX - std::string("example.com.").size(), 'z');
  EXPECT_EQ(dnsbl_query_name("www.example.com", zone).size(), DNSBL_QUERY_MAX);
  EXPECT_EQ(dnsbl_query_name("www.example.com", zone + "z"), "");
}

// Each case loads its own settings and installs a new resolver and cache. The asked list therefore
// holds only that case's queries, and an empty list proves the check stopped before any lookup.
TEST_F(DnsblTest, OnlyAListedAnswerRefuses) {
  struct Case {
    const char *what;
    Settings settings;
    const char *url;
    uint32_t bypass;
    int refused;
    std::vector<std::string> asked;
  };
  Settings off;
  off.enabled = false;
  Settings no_answers;
  no_answers.answers = "";
  Settings no_zone;
  no_zone.zone = "";
  Settings odd_zone;
  odd_zone.zone = ".BL.Test.";
  Settings narrow;
  narrow.answers = "127.0.0.3";
  const std::vector<std::string> shop = {"shop.co.uk.bl.test"};
  const Case cases[] = {
      {"listed", {}, "http://www.shop.co.uk/", 0, 1, shop},
      {"listed, spelt otherwise", {}, "http://WWW.SHOP.CO.UK./x", 0, 1, shop},
      {"zone spelt otherwise", odd_zone, "http://www.shop.co.uk/", 0, 1, shop},
      {"answer outside the answers", narrow, "http://www.shop.co.uk/", 0, 0, shop},
      {"not listed", {}, "http://www.example.com/", 0, 0, {"example.com.bl.test"}},
      {"bare public suffix", {}, "http://co.uk/", 0, 0, {}},
      {"address", {}, "http://10.1.2.3/", 0, 0, {}},
      {"empty answers list", no_answers, "http://www.shop.co.uk/", 0, 0, {}},
      {"no zone", no_zone, "http://www.shop.co.uk/", 0, 0, {}},
      {"off", off, "http://www.shop.co.uk/", 0, 0, {}},
      {"bypassed", {}, "http://www.shop.co.uk/", BYPASS_DNSBL, 0, {}},
      {"other bypass bits", {}, "http://www.shop.co.uk/", BYPASS_ALL & ~BYPASS_DNSBL, 1, shop},
      {"web interface", {}, "http://quillmoss.cfg/", 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load(c.settings);
    Resolver resolver;
    // The web interface host also has a listed answer, so the empty asked list in its case shows
    // that host is skipped before lookup, not refused by a miss.
    resolver.answers = {{"shop.co.uk.bl.test", "127.0.0.2"}, {"quillmoss.cfg.bl.test", "127.0.0.2"}};
    // std::ref makes the cache call this resolver object, so its asked list can be read
    // afterwards.
    DnsCache cache(std::ref(resolver));
    dnscache_install(&cache);
    ConnectionPtr conn = request(c.url);
    conn->bypass = c.bypass;
    EXPECT_EQ(dnsbl_reqcheck(conn.get(), nullptr), c.refused);
    EXPECT_EQ(resolver.asked(), c.asked);
    // Uninstalled before the cache and resolver go out of scope at the end of the iteration.
    dnscache_install(nullptr);
  }
}

TEST_F(DnsblTest, ARefusalSendsItsPageAndFillsTheRecord) {
  struct Case {
    const char *templ;
    const char *page;
  };
  for (const Case &c : {Case{"", "blocked"}, Case{"blacklisted", "blacklisted"}}) {
    SCOPED_TRACE(c.page);
    Settings s;
    s.templ = c.templ;
    load(s);
    Resolver resolver;
    resolver.answers = {{"shop.co.uk.bl.test", "127.0.0.9"}};
    DnsCache cache(std::ref(resolver));
    dnscache_install(&cache);
    int peer = -1;
    ConnectionPtr conn = request("http://www.shop.co.uk/index.html", &peer);
    // A REASON left by an earlier filter must be removed by this refusal.
    conn->variables["REASON"] = "earlier";
    LogCapture log;
    ASSERT_EQ(section.check_and_block(conn.get()), 1);
    // Resetting the Socket closes fds[0], so read_all on the peer reaches end of stream and
    // returns the whole reply.
    conn->client.reset();
    const std::string wire = read_all(peer, 2000);
    ::close(peer);
    // The wire status is 403 here, and the access record below also says 403.
    EXPECT_EQ(wire.substr(0, 12), "HTTP/1.1 403");
    EXPECT_NE(wire.find(std::string("X-Template: ") + c.page + "\r\n"), std::string::npos) << wire;
    EXPECT_EQ(conn->variables["FILTER"], "DNS BlackList");
    EXPECT_EQ(conn->variables["DNSBL_IP"], "127.0.0.9");
    EXPECT_EQ(conn->variables.count("REASON"), 0u);
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.filter, "DNSBL");
    EXPECT_EQ(e.reason, "127.0.0.9");
    EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
    EXPECT_EQ(e.peercode(), PEERCODE_DIRECT);
    EXPECT_EQ(e.peerhost, "quillmoss");
    EXPECT_TRUE(log.has("domain www.shop.co.uk is blacklisted"));
    dnscache_install(nullptr);
  }
}

// The resolver blocks on the slow name until the test releases it. While it waits, a check on
// another host and a reload must both finish, so neither may hold a section lock across the
// lookup.
TEST_F(DnsblTest, ASlowAnswerHoldsUpNeitherOtherRequestsNorAReload) {
  load({});
  std::mutex m;
  std::condition_variable cv;
  bool asking = false, release = false;
  // Only the slow name blocks; every other name, including the fast host's, gets no answer at
  // once. The resolver sets asking under the mutex and notifies, then waits at most 20 seconds so
  // a stuck run still ends.
  DnsCache cache([&](const char *name) -> std::optional<in_addr> {
    if (std::string(name) != "slow.test.bl.test") return std::nullopt;
    std::unique_lock g(m);
    asking = true;
    cv.notify_all();
    cv.wait_for(g, 20s, [&] { return release; });
    in_addr a{};
    ::inet_pton(AF_INET, "127.0.0.2", &a);
    return a;
  });
  dnscache_install(&cache);
  // release is set under the same mutex the resolver waits on, so the wake-up cannot fall between
  // its predicate check and its wait.
  auto let_go = [&] {
    std::lock_guard g(m);
    release = true;
    cv.notify_all();
  };
  ConnectionPtr slow = request("http://www.slow.test/");
  // The reference capture is valid because the future is consumed with get() before slow goes out
  // of scope.
  std::future<int> slow_check =
      std::async(std::launch::async, [&] { return section.check_and_block(slow.get()); });
  {
    std::unique_lock g(m);
    // The test goes on only once the slow lookup is inside the resolver, so the check and the
    // reload below really overlap it.
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return asking; }));
  }
  // While the slow answer is awaited: another request is checked, and the settings change.
  ConnectionPtr other = request("http://www.fast.test/");
  std::future<int> fast_check =
      std::async(std::launch::async, [&] { return section.check_and_block(other.get()); });
  Settings changed;
  changed.answers = "127.0.0.5";
  std::future<bool> reload =
      std::async(std::launch::async, [&] { return bool(xml_load(section, document(changed))); });
  // Both waits are measured before the slow lookup is released; work blocked behind it would still
  // be pending here.
  const bool fast_done = fast_check.wait_for(5s) == std::future_status::ready;
  const bool reload_done = reload.wait_for(5s) == std::future_status::ready;
  // Released before the EXPECTs, so the slow thread and the futures can finish even when the
  // checks fail.
  let_go();
  EXPECT_TRUE(fast_done) << "another request waited for the slow answer";
  EXPECT_TRUE(reload_done) << "a reload waited for the slow answer";
  EXPECT_EQ(fast_check.get(), 0);
  EXPECT_TRUE(reload.get());
  // The slow check decides by the settings it started with.
  EXPECT_EQ(slow_check.get(), 1);
  ConnectionPtr again = request("http://www.slow.test/");
  EXPECT_EQ(section.check_and_block(again.get()), 0) << "the new answers apply from then on";
  dnscache_install(nullptr);
}

}  // namespace
