// Listening addresses and the accept routine, connections per client address, and outgoing
// connects.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config/section.h"
#include "net/dns.h"
#include "net/socket.h"

// Downstream proxies named with -F: their connections are not counted per address, and their
// X-Forwarded-For lines name the client.
extern IpRangeList access_trusted_proxies;

// ---- connections per client address -------------------------------------------------------

// Most connections one client address may hold at once (0: no cap); downstream proxies named
// with -F are not capped. The command line sets it; by default an eighth of MAXTHREADS, so
// that one host cannot take the thread table.
extern int max_per_address;

class AddressCounter;

// A connection's place in the count of its client address, given back when it is destroyed,
// whichever path destroys the connection. Empty when default-constructed.
class AddressSlot {
 public:
  AddressSlot() = default;
  AddressSlot(AddressSlot &&other) noexcept;
  AddressSlot &operator=(AddressSlot &&other) noexcept;
  AddressSlot(const AddressSlot &) = delete;
  AddressSlot &operator=(const AddressSlot &) = delete;
  ~AddressSlot() { reset(); }
  bool held() const { return owner_ != nullptr; }
  void reset();

 private:
  friend class AddressCounter;
  AddressSlot(AddressCounter *owner, std::string ip) : owner_(owner), ip_(std::move(ip)) {}
  AddressCounter *owner_ = nullptr;
  std::string ip_;
};

// Live connections by client address. Entries exist only while their address holds
// connections, or was refused within the last second (to space out its log lines), so the
// table never outgrows the connections the process holds plus the recently refused hosts.
class AddressCounter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds REPORT_INTERVAL{1};

  struct Admission {
    AddressSlot slot;     // held when admitted
    int count = 0;        // connections of the address, this one included when admitted
    bool report = false;  // refused, and the address's last reported refusal is a second old
  };
  // Counts a new connection from ip unless ip already holds `cap` (cap <= 0: no cap).
  Admission admit(const std::string &ip, int cap, Clock::time_point now = Clock::now());
  int count(const std::string &ip);
  std::size_t addresses();

 private:
  friend class AddressSlot;
  struct Entry {
    int count = 0;
    bool reported = false;
    Clock::time_point last_report{};
  };
  void release(const std::string &ip);
  void sweep_locked(Clock::time_point now);

  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point swept_{};
};
extern AddressCounter connections_per_address;

// ---- listeners -----------------------------------------------------------------------------

constexpr int LISTEN_MAX = 20;                 // entries of the listen table
constexpr int LISTEN_BACKLOG_FALLBACK = 25;    // when somaxconn cannot be read
constexpr int BLOCKSIZE_MAX = 1 << 20;         // cap on BLOCKSIZE grown from buffer sizes
constexpr int ACCEPT_IDLE_WAIT_MS = 1000;      // accepting's wait with no listener open
constexpr int ACCEPT_EXHAUSTED_WAIT_MS = 100;  // accepting's pause when descriptors run out
constexpr int ACCEPT_REFUSED_BATCH = 64;       // refusals one accepting call makes
constexpr const char *SOMAXCONN_PATH = "/proc/sys/net/core/somaxconn";

// Clears the listen table (closing what is still open); start-up.
void net_init();
// The address and port of a listener written "a.b.c.d:port", "name:port" or, for IPv6,
// "[address]:port" (brackets removed); nothing when the port is not 1..65535 or an IPv6
// address is not in brackets.
std::optional<std::pair<std::string, int>> net_listen_address_parse(std::string_view text);
// Opens a listener on address (dotted decimal or IPv6, bare or in brackets, "::" for every
// IPv6 address; null or "" for every IPv4 address) and port
// (1..65535) in the first unused entry of the listen table. The socket is non-blocking, so
// that a client that resets its connection between poll and accept never stalls the
// accept loop. Returns the entry index, or -1 after logging "failed to bind to %s:%d".
// May run in the main thread and, on HUP, in the signal thread.
int net_listen(int port, const char *address);
// Closes every listener; wakes a net_accept_client that waits on them.
void net_listen_closeall();
// Listeners open now.
int net_listen_count();

// A client taken from a listener: its socket in blocking mode, the listener's port, its
// address, the local address it reached, and its place in the count of its address.
struct AcceptedClient {
  std::unique_ptr<Socket> client;
  int port = 0;
  std::string ip;
  std::string interface;
  AddressSlot address_slot;
};

// Waits up to timeout seconds (-1: no limit) for a client on any listener and returns it, or
// nothing: nothing came, the listeners changed (closed or reopened) while it waited,
// accepting failed, or the clients that came were refused because their address holds
// max_per_address connections. With no listener open it waits ACCEPT_IDLE_WAIT_MS (at most
// timeout) and returns nothing. When the process or the system is out of descriptors it
// pauses ACCEPT_EXHAUSTED_WAIT_MS before returning nothing, so the accept loop never spins.
// Main thread only.
std::optional<AcceptedClient> net_accept_client(int timeout);

// ---- outgoing connections ------------------------------------------------------------------

// Connects to host:port, bound to local (any address: unbound; IPv6 destinations are never
// bound), waiting at most timeout seconds (-1: no limit) in all. host is a name, a dotted
// address or an IPv6 address (bare or in brackets); every address of a name is tried in turn
// (NET_CONNECT_STAGGER_MS). Returns a connected descriptor in blocking mode, owned by the
// caller, or NET_CONNECT_BADARG (no host, port outside 1..65535), NET_CONNECT_FAILED
// (socket, connect or wait failure), NET_CONNECT_NODNS (the name did not resolve).
constexpr int NET_CONNECT_BADARG = -1;
constexpr int NET_CONNECT_FAILED = -2;
constexpr int NET_CONNECT_NODNS = -3;
// How long the connect to one address of a name may stay pending before the next address is
// tried beside it.
constexpr int NET_CONNECT_STAGGER_MS = 250;
int net_connect(const char *host, int port, in_addr local, int timeout);
int net_connect(const char *host, int port, int timeout);
int net_connect(const char *host, int port);
