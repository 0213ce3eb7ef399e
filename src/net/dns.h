// Name resolution with a process-wide cache of IPv4 and IPv6 answers, and the counter hooks
// the network layer reports through.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"

// Statistics counters ("DNS cache"/"hit", "network"/"failed connections", ...). Installed at
// start-up by the statistics module; null = not counted.
extern void (*net_stat_hook)(const char *group, const char *counter);

// What the network layer counts in the performance log.
enum NetPerfCounter : int {
  PERF_DNS_HIT,
  PERF_DNS_MISS,
  PERF_DNS_FAILURE,
  PERF_CONNECTION_NEW,     // successful outgoing connect
  PERF_CONNECTION_FAILED,  // failed outgoing connect
  PERF_CONNECTION_CLOSED,  // client connection closed (net_close)
};
// Installed at start-up by the performance log; null = not counted.
extern void (*net_perf_hook)(NetPerfCounter counter);

// Calls the hooks that are installed.
void net_stat(const char *group, const char *counter);
void net_perf(NetPerfCounter counter);

// One address of either family. An IPv4-mapped IPv6 address is held as its IPv4 address,
// so that it is shown, compared and connected to as one.
struct NetAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  in_addr v4{};          // network byte order
  in6_addr v6{};

  static NetAddress of(in_addr a);
  static NetAddress of(const in6_addr &a);
  // The address of a socket address of either family; nothing for another family.
  static std::optional<NetAddress> of(const sockaddr_storage &sa);
  // Dotted decimal, or the compact IPv6 text without brackets.
  std::string text() const;
  // text(), an IPv6 address in brackets: the form of a URL host and of "host:port".
  std::string host_text() const;
  // The socket address of this address and port; returns its length.
  socklen_t to_sockaddr(int port, sockaddr_storage *out) const;
  bool operator==(const NetAddress &o) const;
};

// A literal address: a dotted quad as dotted_to_addr reads it, or an IPv6 address as
// inet_pton reads it, bare or in brackets ("[::1]"). Nothing for anything else (names).
std::optional<NetAddress> net_address_parse(std::string_view text);

// The resolved addresses of a name; owned by the caller.
struct HOSTENT {
  // The first IPv4 address, for the callers that can only use IPv4 (SOCKS4, ICP, DNS
  // blacklists); 0.0.0.0 when the name has none (has_v4 false).
  in_addr addr{};  // network byte order
  int length = 4;
  // Every address in the order to try them (the resolver's: RFC 6724); never empty.
  std::vector<NetAddress> addresses;
  bool has_v4() const;
};

constexpr unsigned DNSCACHE_BUCKETS = 8111;
constexpr std::size_t DNS_NAME_MAX = 511;  // longer names cannot be host names: refused
constexpr time_t DNSCACHE_LIFETIME = 360;  // seconds an answer is used
constexpr int DNSCACHE_CLEAN_PERIOD = 60;  // seconds between runs of dnscache_clean

// The cache: lower-cased host name -> its addresses as text, ","-separated, stamped with the
// time of insertion.
// Every member is thread-safe; the resolver runs without the lock, so lookups of different
// names proceed in parallel.
class DnsCache {
 public:
  // Every address of name, in the order to try them; empty when it does not resolve.
  using Resolver = std::function<std::vector<NetAddress>(const char *name)>;
  using Clock = std::function<time_t()>;

  // Defaults: net_resolve (both families) and time(). Tests pass their own.
  explicit DnsCache(Resolver resolver = {}, Clock clock = {});
  // Over a resolver that knows one IPv4 address per name at most.
  using Resolver4 = std::function<std::optional<in_addr>(const char *name)>;
  explicit DnsCache(Resolver4 resolver, Clock clock = {});
  DnsCache(const DnsCache &) = delete;
  DnsCache &operator=(const DnsCache &) = delete;

  // The addresses of name: a literal (net_address_parse) directly, else a fresh cache entry,
  // else the resolver's answer (cached). Null when the name does not resolve (not cached) or is
  // longer than DNS_NAME_MAX.
  std::unique_ptr<HOSTENT> lookup(const char *name);
  // Drops the entry of name; nothing for null, empty or literal addresses.
  void purge(const char *name);
  // Removes every entry inserted DNSCACHE_LIFETIME seconds ago or earlier; returns how many.
  int clean();

  struct Entry {
    std::string name;
    std::string address;  // ","-separated
    time_t inserted;
  };
  // A copy of the entries, for the web interface.
  std::vector<Entry> entries() const;
  std::size_t size() const;

 private:
  Resolver resolver_;
  Clock clock_;
  mutable std::mutex lock_;
  HASH_TABLE table_{DNSCACHE_BUCKETS};
};

// The cache net_dns uses: the process-wide one, created on first use, or the one installed
// by dnscache_install.
DnsCache &dnscache();
// Makes net_dns use `cache` (null: the process-wide one again). For tests.
void dnscache_install(DnsCache *cache);

// dnscache().lookup(name) / purge(name).
std::unique_ptr<HOSTENT> net_dns(const char *name);
void net_dns_purge(const char *name);
// Every IPv4 address of name (a dotted literal gives itself), in the resolver's order, for
// checks that must hold for all of them; empty when it does not resolve. Not cached.
std::vector<in_addr> net_dns_all(const char *name);
// Every address of name from the system resolver, IPv4 and IPv6, in its order, without
// duplicates; empty when it does not resolve. Not cached.
std::vector<NetAddress> net_resolve(const char *name);
// Timer callback, run every DNSCACHE_CLEAN_PERIOD seconds; the argument is unused.
void dnscache_clean(void *unused);

// The dotted-decimal text of an address.
std::string inet_text(in_addr address);
// The address of a dotted quad as isip (misc.h) accepts it (leading zeros are decimal).
std::optional<in_addr> dotted_to_addr(const std::string &text);
