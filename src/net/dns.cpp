/*
 * Resolves host names to IPv4 and IPv6 addresses and converts addresses between text,
 * in_addr/in6_addr and sockaddr forms. DnsCache sits between callers and a resolver function: it
 * stores each answer as comma-joined address text under the lowercased name, stamps it with the
 * clock's time, and parses that text back into NetAddress values on every hit. Address literals
 * never reach the cache or the resolver. Outcomes are reported through two optional hooks, and the
 * free functions use an installed cache or else a process-wide one built on first use.
 */
#include "net/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>

#include "core/compat.h"
#include "core/log.h"
#include "core/misc.h"

// Both hooks stay null until set elsewhere; while null, net_stat and net_perf do nothing.
void (*net_stat_hook)(const char *group, const char *counter) = nullptr;
void (*net_perf_hook)(NetPerfCounter counter) = nullptr;

void net_stat(const char *group, const char *counter) {
  // Reading the hook into a local means a test and a call cannot see two different pointers.
  if (auto hook = net_stat_hook) hook(group, counter);
}

void net_perf(NetPerfCounter counter) {
  if (auto hook = net_perf_hook) hook(counter);
}

std::string inet_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  // Gives an empty string when inet_ntop fails.
  if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return {};
  return text;
}

std::optional<in_addr> dotted_to_addr(const std::string &text) {
  // The loop relies on isip having admitted only digits and dots.
  if (!isip(text)) return std::nullopt;
  uint32_t value = 0;
  unsigned part = 0;
  for (char c : text) {
    if (c == '.') {
      value = (value << 8) | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<unsigned>(c - '0');
    }
  }
  value = (value << 8) | part;
  in_addr address;
  address.s_addr = htonl(value);
  return address;
}

NetAddress NetAddress::of(in_addr a) {
  NetAddress n;
  n.v4 = a;
  return n;
}

NetAddress NetAddress::of(const in6_addr &a) {
  NetAddress n;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::memcpy(&n.v4.s_addr, a.s6_addr + 12, 4);
    return n;
  }
  n.family = AF_INET6;
  n.v6 = a;
  return n;
}

std::optional<NetAddress> NetAddress::of(const sockaddr_storage &sa) {
  if (sa.ss_family == AF_INET) return of(reinterpret_cast<const sockaddr_in &>(sa).sin_addr);
  if (sa.ss_family == AF_INET6) return of(reinterpret_cast<const sockaddr_in6 &>(sa).sin6_addr);
  // Families other than IPv4 and IPv6 give nothing.
  return std::nullopt;
}

std::string NetAddress::text() const {
  if (family == AF_INET) return inet_text(v4);
  char out[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return {};
  return out;
}

std::string NetAddress::host_text() const {
  // IPv6 text is bracketed so that a ":port" can follow it without ambiguity.
  return family == AF_INET ? text() : "[" + text() + "]";
}

socklen_t NetAddress::to_sockaddr(int port, sockaddr_storage *out) const {
  *out = sockaddr_storage{};
  if (family == AF_INET) {
    auto &sin = reinterpret_cast<sockaddr_in &>(*out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = v4;
    return sizeof sin;
  }
  auto &sin6 = reinterpret_cast<sockaddr_in6 &>(*out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(port));
  sin6.sin6_addr = v6;
  return sizeof sin6;
}

bool NetAddress::operator==(const NetAddress &o) const {
  if (family != o.family) return false;
  // Only the field of the shared family is compared, so stale bytes in the other field never
  // matter.
  return family == AF_INET ? v4.s_addr == o.v4.s_addr
                           : std::memcmp(&v6, &o.v6, sizeof v6) == 0;
}

std::optional<NetAddress> net_address_parse(std::string_view text) {
  if (isip(text)) {
    if (std::optional<in_addr> a = dotted_to_addr(std::string(text))) return NetAddress::of(*a);
    return std::nullopt;
  }
  // "[::1]" is accepted as well as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // Longer texts are no address; the bound keeps the copy below on the stack.
  char buf[INET6_ADDRSTRLEN] = {};
  if (text.empty() || text.size() >= sizeof buf || text.find(':') == std::string_view::npos)
    return std::nullopt;
  // The buffer is zeroed and the text is shorter than it, so the copy ends in a NUL, as inet_pton
  // needs.
  std::memcpy(buf, text.data(), text.size());
  in6_addr a6;
  if (::inet_pton(AF_INET6, buf, &a6) != 1) return std::nullopt;
  return NetAddress::of(a6);
}

bool HOSTENT::has_v4() const {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const NetAddress &a) { return a.family == AF_INET; });
}

std::vector<NetAddress> net_resolve(const char *name) {
  std::vector<NetAddress> out;
  if (!name || !*name) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  // AF_UNSPEC asks for both families, and SOCK_STREAM keeps one entry per address rather than one
  // per socket type.
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return out;
  // Frees the list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  for (const addrinfo *a = list; a; a = a->ai_next) {
    if (!a->ai_addr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage sa{};
    std::memcpy(&sa, a->ai_addr, a->ai_addrlen);
    std::optional<NetAddress> n = NetAddress::of(sa);
    // Duplicates are dropped and the resolver's order is kept.
    if (n && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
  }
  return out;
}

namespace {

std::unique_ptr<HOSTENT> hostent_of(std::vector<NetAddress> addresses) {
  auto h = std::make_unique<HOSTENT>();
  for (const NetAddress &a : addresses) {
    // addr gets the first IPv4 address; with none it keeps its default, and callers can check
    // has_v4.
    if (a.family != AF_INET) continue;
    h->addr = a.v4;
    break;
  }
  h->addresses = std::move(addresses);
  return h;
}

std::string addresses_text(const std::vector<NetAddress> &addresses) {
  std::string out;
  for (const NetAddress &a : addresses) {
    if (!out.empty()) out += ',';
    out += a.text();
  }
  return out;
}

std::vector<NetAddress> addresses_parse(std::string_view text) {
  std::vector<NetAddress> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Pieces that do not parse are skipped, not reported.
    if (std::optional<NetAddress> a = net_address_parse(text.substr(0, comma))) out.push_back(*a);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return out;
}

// The cache key of a name, or nothing for a name too long to be a host name.
std::optional<std::string> cache_key(const char *name) {
  // The bounded length check never reads past DNS_NAME_MAX + 1 bytes of an unterminated name.
  if (s_strnlen(name, DNS_NAME_MAX + 1) > DNS_NAME_MAX) return std::nullopt;
  std::string key(name);
  // Lowercasing makes "Example.COM" and "example.com" share one entry.
  string_tolower(key);
  return key;
}

}  // namespace

// An empty resolver falls back to net_resolve, and an empty clock to time(nullptr).
DnsCache::DnsCache(Resolver resolver, Clock clock)
    : resolver_(resolver ? std::move(resolver) : Resolver(net_resolve)),
      clock_(clock ? std::move(clock) : Clock([] { return ::time(nullptr); })) {}

DnsCache::DnsCache(Resolver4 resolver, Clock clock)
    : DnsCache(
          [v4 = std::move(resolver)](const char *name) -> std::vector<NetAddress> {
            // Adapts a resolver that gives at most one IPv4 address.
            if (std::optional<in_addr> a = v4(name)) return {NetAddress::of(*a)};
            return {};
          },
          std::move(clock)) {}

std::unique_ptr<HOSTENT> DnsCache::lookup(const char *name) {
  if (!name || !*name) return nullptr;
  if (std::optional<NetAddress> literal = net_address_parse(name)) return hostent_of({*literal});
  std::optional<std::string> key = cache_key(name);
  if (!key) {
    // %.*s prints only the first DNS_NAME_MAX bytes of the overlong name.
    putlog(LOG_ERROR, "DNS: failed: %.*s", static_cast<int>(DNS_NAME_MAX), name);
    net_perf(PERF_DNS_FAILURE);
    return nullptr;
  }

  const time_t now = clock_();
  {
    std::unique_lock guard(lock_);
    if (HASH_TABLE::Entry *e = table_.search(*key)) {
      // An entry exactly DNSCACHE_LIFETIME seconds old still counts as a hit.
      if (now - e->stamp <= DNSCACHE_LIFETIME) {
        const std::string address = *e->data;
        // The text is copied so that the lock can be released before hooks, logging and parsing
        // run.
        guard.unlock();
        net_perf(PERF_DNS_HIT);
        net_stat("DNS cache", "hit");
        putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", key->c_str(), address.c_str());
        std::vector<NetAddress> cached = addresses_parse(address);
        if (cached.empty()) return nullptr;  // only address text is ever stored
        return hostent_of(std::move(cached));
      }
      // The stale entry is removed under the same lock as the search.
      table_.purge(*key);
    }
  }

  // The resolver runs with no lock held, so concurrent misses of one name may each resolve it. A
  // failed answer is never cached, so the next lookup tries again.
  std::vector<NetAddress> answer = resolver_(name);
  if (answer.empty()) {
    net_perf(PERF_DNS_FAILURE);
    putlog(LOG_ERROR, "DNS: failed: %s", key->c_str());
    return nullptr;
  }
  const std::string address = addresses_text(answer);
  {
    std::lock_guard guard(lock_);
    // A concurrent miss of the same name may have inserted first: its address stays and
    // only the time is renewed.
    HASH_TABLE::Entry *e = table_.insert(*key, std::make_unique<std::string>(address));
    // The stamp is the time read before resolving, not after.
    e->stamp = now;
  }
  net_perf(PERF_DNS_MISS);
  net_stat("DNS cache", "miss");
  putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", key->c_str(), address.c_str());
  return hostent_of(std::move(answer));
}

void DnsCache::purge(const char *name) {
  // Literals and overlong names never have entries.
  if (!name || !*name || net_address_parse(name)) return;
  std::optional<std::string> key = cache_key(name);
  if (!key) return;
  {
    std::lock_guard guard(lock_);
    table_.purge(*key);
  }
  putlog(LOG_NETWORK, "purged dns: %s", key->c_str());
}

int DnsCache::clean() {
  const time_t now = clock_();
  std::lock_guard guard(lock_);
  // Removes entries older than DNSCACHE_LIFETIME, by the same clock that lookup uses.
  return table_.expire(DNSCACHE_LIFETIME, now);
}

std::vector<DnsCache::Entry> DnsCache::entries() const {
  std::vector<Entry> out;
  std::lock_guard guard(lock_);
  out.reserve(table_.size());
  // A copy taken under the lock, so callers can read it without holding the lock.
  table_.for_each([&](const HASH_TABLE::Entry &e) { out.push_back({e.key, *e.data, e.stamp}); });
  return out;
}

std::size_t DnsCache::size() const {
  std::lock_guard guard(lock_);
  return table_.size();
}

namespace {
std::atomic<DnsCache *> installed_cache{nullptr};
}

DnsCache &dnscache() {
  // An installed cache takes precedence; it is not owned here and must outlive its installation.
  // Installing null brings back the process cache.
  if (DnsCache *c = installed_cache.load(std::memory_order_acquire)) return *c;
  static DnsCache process_cache;
  return process_cache;
}

void dnscache_install(DnsCache *cache) { installed_cache.store(cache, std::memory_order_release); }

std::unique_ptr<HOSTENT> net_dns(const char *name) { return dnscache().lookup(name); }

void net_dns_purge(const char *name) { dnscache().purge(name); }

// The argument is unused.
void dnscache_clean(void *) { dnscache().clean(); }

std::vector<in_addr> net_dns_all(const char *name) {
  std::vector<in_addr> out;
  // IPv4 only, resolved directly with no cache and no hooks, with duplicates removed.
  if (!name || !*name || std::strlen(name) > DNS_NAME_MAX) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return out;
  for (const addrinfo *a = list; a; a = a->ai_next) {
    const in_addr addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
    if (std::none_of(out.begin(), out.end(), [&](const in_addr &o) { return o.s_addr == addr.s_addr; }))
      out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}
