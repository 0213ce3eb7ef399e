/*
 * Tests DnsCache, the name-to-address cache behind net_dns. The fixture builds a cache over a
 * scripted resolver (answers_ holds the answers and calls_ counts calls per name) and a clock now_
 * that tests move forward. It also redirects log_buffer so tests can search the log lines, and
 * sets net_stat_hook to record DNS cache hit and miss events. The tests cover case-folded keys,
 * the entry lifetime, failures that are never cached, literal addresses that skip the resolver,
 * entries holding several addresses, name length limits, purge and clean, a nested lookup racing
 * an insert, and the process-wide install point.
 */
#include "net/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "proxy/main.h"

namespace {

// inet_pton returns 1 only for a valid dotted IPv4 address. Any other result fails the test, and
// the zeroed address is returned.
in_addr addr(const char *dotted) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a;
}

// Shows only the IPv4 view h->addr, or "(null)" when the lookup gave no answer.
std::string text(const std::unique_ptr<HOSTENT> &h) { return h ? inet_text(h->addr) : "(null)"; }

// Splits on commas. For the last piece, find returns npos, and substr(from, npos - from) takes the
// rest of the string. A piece that fails to parse fails the test and is left out.
std::vector<NetAddress> addresses(const std::string &list) {
  std::vector<NetAddress> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    std::optional<NetAddress> a = net_address_parse(list.substr(from, comma - from));
    EXPECT_TRUE(a.has_value()) << list;
    if (a) out.push_back(*a);
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// Every address of an answer, ","-separated, as the cache keeps them.
std::string all_text(const std::unique_ptr<HOSTENT> &h) {
  if (!h) return "(null)";
  std::string out;
  for (const NetAddress &a : h->addresses) out += (out.empty() ? "" : ",") + a.text();
  return out;
}

// Kept at namespace scope because net_stat_hook takes a plain function pointer, which cannot
// capture the fixture.
std::vector<std::string> stat_calls;
void record_stat(const char *group, const char *counter) {
  stat_calls.push_back(std::string(group) + "/" + counter);
}

// A cache over a scripted resolver and a clock the test moves. The resolver answers from
// `answers` (which the test may change between lookups) and counts its calls per name.
class DnsCacheTest : public ::testing::Test {
 protected:
  // Saves the log buffer and log level so TearDown can restore them; this keeps later tests from
  // writing into this fixture's lines_ after it is destroyed.
  void SetUp() override {
    saved_log_ = log_buffer;
    log_buffer = &lines_;
    saved_level_ = loglevel;
    stat_calls.clear();
    net_stat_hook = record_stat;
  }
  void TearDown() override {
    log_buffer = saved_log_;
    loglevel = saved_level_;
    net_stat_hook = nullptr;
  }
  bool logged(const std::string &s) const {
    for (const auto &l : lines_.lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }

  // An answer is one address or several, ","-separated, of either family.
  std::vector<NetAddress> resolve(const char *name) {
    // Counts every call, including calls for unknown names. An unknown name gets an empty list,
    // which the cache treats as a failed lookup.
    ++calls_[name];
    auto it = answers_.find(name);
    if (it == answers_.end()) return {};
    return addresses(it->second);
  }

  time_t now_ = 1000000;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> calls_;
  DnsCache cache_{[this](const char *n) { return resolve(n); }, [this] { return now_; }};
  // Set only by the race test, so the resolver passed to its local cache can call back into that
  // same cache.
  DnsCache *cacheptr_ = nullptr;
  LogBuffer lines_{200};
  LogBuffer *saved_log_ = nullptr;
  int saved_level_ = 0;
};

// The key is the lower-cased name. Only the first spelling reaches the resolver and counts as a
// miss; the other two are hits.
TEST_F(DnsCacheTest, NamesDifferingInCaseShareOneEntry) {
  answers_["Origin.Example"] = "192.0.2.7";
  EXPECT_EQ(text(cache_.lookup("Origin.Example")), "192.0.2.7");
  EXPECT_EQ(text(cache_.lookup("origin.example")), "192.0.2.7");
  EXPECT_EQ(text(cache_.lookup("ORIGIN.EXAMPLE")), "192.0.2.7");
  EXPECT_EQ(calls_["Origin.Example"], 1);
  EXPECT_EQ(calls_.size(), 1u) << "only the first spelling reached the resolver";
  auto entries = cache_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "origin.example");
  EXPECT_EQ(entries[0].address, "192.0.2.7");
  EXPECT_EQ(entries[0].inserted, now_);
  EXPECT_EQ(stat_calls, (std::vector<std::string>{"DNS cache/miss", "DNS cache/hit",
                                                   "DNS cache/hit"}));
}

TEST_F(DnsCacheTest, AnEntryLivesThreeHundredSixtySeconds) {
  const time_t start = now_;
  answers_["a.example"] = "192.0.2.1";
  ASSERT_EQ(text(cache_.lookup("a.example")), "192.0.2.1");
  answers_["a.example"] = "192.0.2.2";  // the name moved; the cache does not know yet

  // An entry is still a hit when its age equals DNSCACHE_LIFETIME exactly. One second later, the
  // lookup resolves again and replaces both the address and the insert time.
  now_ = start + DNSCACHE_LIFETIME;
  EXPECT_EQ(text(cache_.lookup("a.example")), "192.0.2.1") << "360 s after the insert: a hit";
  EXPECT_EQ(calls_["a.example"], 1);

  now_ = start + DNSCACHE_LIFETIME + 1;
  EXPECT_EQ(text(cache_.lookup("a.example")), "192.0.2.2") << "361 s: resolved again";
  EXPECT_EQ(calls_["a.example"], 2);
  auto entries = cache_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, "192.0.2.2");
  EXPECT_EQ(entries[0].inserted, now_) << "the replacement carries the new time";
}

// When a stale entry fails to resolve again, the entry is removed and the failure is logged with
// an error and advice prefix.
TEST_F(DnsCacheTest, AStaleEntryThatNoLongerResolvesIsGone) {
  answers_["gone.example"] = "192.0.2.3";
  ASSERT_NE(cache_.lookup("gone.example"), nullptr);
  answers_.clear();
  now_ += DNSCACHE_LIFETIME + 1;
  EXPECT_EQ(cache_.lookup("gone.example"), nullptr);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_TRUE(logged("error: advice: DNS: failed: gone.example"));
}

TEST_F(DnsCacheTest, FailuresAreNeverCached) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_.lookup("Nowhere.invalid"), nullptr);
  EXPECT_EQ(calls_["Nowhere.invalid"], 3) << "every request tries again";
  EXPECT_EQ(cache_.size(), 0u);
  // The log line uses the lower-cased key, not the spelling that was asked for.
  EXPECT_TRUE(logged("DNS: failed: nowhere.invalid")) << "logged with the key";
}

TEST_F(DnsCacheTest, LiteralAddressesBypassTheCache) {
  struct Case {
    const char *name;
    const char *expected;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.002.003", "10.1.2.3"},  // leading zeros are decimal, not octal
  };
  // A literal is answered without touching the resolver, the cache or the stat hook.
  for (const Case &c : cases) EXPECT_EQ(text(cache_.lookup(c.name)), c.expected) << c.name;
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_TRUE(stat_calls.empty());

  // Not literals: these go to the resolver (which knows none of them).
  for (const char *name : {"256.1.1.1", "1.2.3", "1.2.3.4.5"}) {
    EXPECT_EQ(cache_.lookup(name), nullptr) << name;
    EXPECT_EQ(calls_[name], 1) << name;
  }
  EXPECT_EQ(cache_.lookup(nullptr), nullptr);
  EXPECT_EQ(cache_.lookup(""), nullptr);
}

TEST_F(DnsCacheTest, Ipv6LiteralsBypassTheCache) {
  struct Case {
    const char *name;
    const char *expected;  // every address; "(null)" when the resolver is asked
  };
  // Brackets are optional, hex digits are printed in lower case, and an IPv4-mapped address comes
  // back as its IPv4 form.
  const Case cases[] = {
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[2001:DB8:0:0::7]", "2001:db8::7"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // mapped: the IPv4 address
      {"[::ffff:10.0.0.1]", "10.0.0.1"},
  };
  for (const Case &c : cases) EXPECT_EQ(all_text(cache_.lookup(c.name)), c.expected) << c.name;
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(cache_.size(), 0u);
  // Unbalanced brackets, an IPv4 address in brackets, an empty bracket pair, a zone suffix and a
  // non-hex digit are not treated as literals, so each reaches the resolver once.
  for (const char *name : {"[::1", "::1]", "[10.0.0.1]", "[]", "fe80::1%eth0", "::g"}) {
    EXPECT_EQ(cache_.lookup(name), nullptr) << name;
    EXPECT_EQ(calls_[name], 1) << name;
  }
}

// Both families are kept in the resolver's order, from the cache as from the resolver;
// the IPv4 view is the first IPv4 address, and absent for a name with none.
TEST_F(DnsCacheTest, EveryAddressOfBothFamiliesIsKept) {
  answers_["dual.example"] = "2001:db8::1,192.0.2.1,2001:db8::2,192.0.2.2";
  answers_["six.example"] = "2001:db8::6";
  // Pass 0 fills the cache from the resolver and pass 1 reads the same entries back, which is why
  // each name is resolved only once.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "resolved" : "cached");
    auto dual = cache_.lookup("dual.example");
    ASSERT_NE(dual, nullptr);
    EXPECT_EQ(all_text(dual), "2001:db8::1,192.0.2.1,2001:db8::2,192.0.2.2");
    EXPECT_EQ(text(dual), "192.0.2.1");
    EXPECT_TRUE(dual->has_v4());
    auto six = cache_.lookup("six.example");
    EXPECT_EQ(all_text(six), "2001:db8::6");
    ASSERT_NE(six, nullptr);
    EXPECT_FALSE(six->has_v4());
    // For a name with only IPv6 addresses, the IPv4 view is all zeros and has_v4 is false.
    EXPECT_EQ(six->addr.s_addr, 0u);
  }
  EXPECT_EQ(calls_["dual.example"], 1);
  EXPECT_EQ(calls_["six.example"], 1);
  std::map<std::string, std::string> shown;
  for (const DnsCache::Entry &e : cache_.entries()) shown[e.name] = e.address;
  EXPECT_EQ(shown["dual.example"], "2001:db8::1,192.0.2.1,2001:db8::2,192.0.2.2");
}

TEST_F(DnsCacheTest, NamesLongerThanTheKeyAreRefused) {
  // Cutting the key would let two different long names share an answer.
  const std::string longest(DNS_NAME_MAX, 'a');
  const std::string too_long = longest + "b";
  answers_[longest] = "192.0.2.4";
  answers_[too_long] = "192.0.2.5";
  EXPECT_EQ(text(cache_.lookup(longest.c_str())), "192.0.2.4");
  EXPECT_EQ(cache_.lookup(too_long.c_str()), nullptr);
  EXPECT_EQ(calls_.count(too_long), 0u);
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(DnsCacheTest, PurgeDropsOnlyNamedEntries) {
  answers_["keep.example"] = "192.0.2.8";
  answers_["drop.example"] = "192.0.2.9";
  ASSERT_NE(cache_.lookup("keep.example"), nullptr);
  ASSERT_NE(cache_.lookup("drop.example"), nullptr);

  // A null name, an empty name and a literal are not cache keys, so purging them removes nothing
  // and logs nothing.
  for (const char *nothing : {static_cast<const char *>(nullptr), "", "192.0.2.9"})
    cache_.purge(nothing);
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_FALSE(logged("purged dns")) << "literals and empty names log nothing";

  // Purge folds case like lookup does, so "DROP.example" drops "drop.example" and the log shows
  // the lower-cased key.
  cache_.purge("DROP.example");
  EXPECT_TRUE(logged("network: purged dns: drop.example"));
  ASSERT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.entries()[0].name, "keep.example");
  ASSERT_NE(cache_.lookup("drop.example"), nullptr);
  EXPECT_EQ(calls_["drop.example"], 2) << "a purged name is resolved again";
}

// clean removes entries whose age has reached DNSCACHE_LIFETIME and returns how many it removed.
// At LIFETIME - 1 nothing goes. At LIFETIME, old.example goes, since its age equals the lifetime,
// while young.example at age LIFETIME - 100 stays. The lookup test above treats the same age as
// still a hit.
TEST_F(DnsCacheTest, CleanRemovesEntriesOfTheLifetimeAndOlder) {
  const time_t start = now_;
  answers_["old.example"] = "192.0.2.10";
  answers_["young.example"] = "192.0.2.11";
  ASSERT_NE(cache_.lookup("old.example"), nullptr);
  now_ = start + 100;
  ASSERT_NE(cache_.lookup("young.example"), nullptr);

  now_ = start + DNSCACHE_LIFETIME - 1;
  EXPECT_EQ(cache_.clean(), 0);
  now_ = start + DNSCACHE_LIFETIME;
  EXPECT_EQ(cache_.clean(), 1);
  ASSERT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.entries()[0].name, "young.example");
  now_ = start + 100 + DNSCACHE_LIFETIME;
  EXPECT_EQ(cache_.clean(), 1);
  EXPECT_EQ(cache_.size(), 0u);
}

// While the resolver runs (without the lock), another lookup of the same name completes
// first: its address stays in the cache, the entry's time is renewed, and each caller gets
// its own answer.
TEST_F(DnsCacheTest, ConcurrentMissesKeepTheFirstAddress) {
  int depth = 0;
  std::string inner_answer;
  DnsCache cache(
      [&](const char *name) -> std::vector<NetAddress> {
        // The outer resolver call moves the clock forward 5 s and runs a nested lookup of the same
        // name, which resolves to .21 and inserts first. The outer call then returns .20 to its
        // own caller.
        if (++depth == 1) {
          now_ += 5;  // the inner lookup notes a later time
          inner_answer = text(cacheptr_->lookup(name));
          return {NetAddress::of(addr("192.0.2.20"))};
        }
        return {NetAddress::of(addr("192.0.2.21"))};
      },
      [this] { return now_; });
  cacheptr_ = &cache;
  const time_t start = now_;
  EXPECT_EQ(text(cache.lookup("race.example")), "192.0.2.20");
  EXPECT_EQ(inner_answer, "192.0.2.21");
  auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, "192.0.2.21") << "the first insert's address stays";
  // The entry keeps .21 from the first insert, but its time is set back to start, the time of the
  // outer lookup that began before the nested one.
  EXPECT_EQ(entries[0].inserted, start) << "the second insert renewed the time";
}

TEST_F(DnsCacheTest, NetDnsUsesTheInstalledCache) {
  answers_["routed.example"] = "192.0.2.30";
  // Once installed, net_dns, dnscache_clean and net_dns_purge all use cache_. At age
  // DNSCACHE_LIFETIME, clean removes the entry, so the next net_dns resolves again, which is the
  // second resolver call. Installing null switches dnscache() back to a different cache.
  dnscache_install(&cache_);
  EXPECT_EQ(text(net_dns("routed.example")), "192.0.2.30");
  now_ += DNSCACHE_LIFETIME;
  dnscache_clean(nullptr);
  EXPECT_EQ(cache_.size(), 0u);
  ASSERT_NE(net_dns("routed.example"), nullptr);
  net_dns_purge("routed.example");
  EXPECT_EQ(cache_.size(), 0u);
  dnscache_install(nullptr);
  EXPECT_NE(&dnscache(), &cache_);
  EXPECT_EQ(calls_["routed.example"], 2);
}

// The system resolver answers "localhost" from the hosts file; nothing leaves the host.
TEST(DnsResolver, LocalhostResolvesToLoopback) {
  // A default-constructed DnsCache uses the system resolver; the entry is keyed by the lower-cased
  // name.
  DnsCache cache;
  EXPECT_EQ(text(cache.lookup("LocalHost")), "127.0.0.1");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.entries()[0].name, "localhost");
}

}  // namespace
