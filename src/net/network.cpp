#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/compat.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"

IpRangeList access_trusted_proxies;

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on every early return.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(FdGuard &&other) noexcept : fd_(other.release()) {}
  FdGuard &operator=(FdGuard &&) = delete;
  FdGuard(const FdGuard &) = delete;
  FdGuard &operator=(const FdGuard &) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int get_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return 0;
  return value;
}

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE; }

}  // namespace

// ---- connections per client address -------------------------------------------------------

int max_per_address = 0;
AddressCounter connections_per_address;

AddressSlot::AddressSlot(AddressSlot &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), ip_(std::move(other.ip_)) {}

AddressSlot &AddressSlot::operator=(AddressSlot &&other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    ip_ = std::move(other.ip_);
  }
  return *this;
}

void AddressSlot::reset() {
  if (AddressCounter *owner = std::exchange(owner_, nullptr)) owner->release(ip_);
}

AddressCounter::Admission AddressCounter::admit(const std::string &ip, int cap,
                                                Clock::time_point now) {
  Admission a;
  std::lock_guard g(lock_);
  sweep_locked(now);
  Entry &e = entries_[ip];
  if (cap > 0 && e.count >= cap) {
    a.count = e.count;
    a.report = !e.reported || now - e.last_report >= REPORT_INTERVAL;
    if (a.report) {
      e.reported = true;
      e.last_report = now;
    }
    return a;
  }
  a.count = ++e.count;
  a.slot = AddressSlot(this, ip);
  return a;
}

int AddressCounter::count(const std::string &ip) {
  std::lock_guard g(lock_);
  auto it = entries_.find(ip);
  return it == entries_.end() ? 0 : it->second.count;
}

std::size_t AddressCounter::addresses() {
  std::lock_guard g(lock_);
  return entries_.size();
}

void AddressCounter::release(const std::string &ip) {
  std::lock_guard g(lock_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) return;
  // A refused address keeps its entry for the sweep, so that its next refusal within the
  // second is not reported again.
  if (--it->second.count <= 0 && !it->second.reported) entries_.erase(it);
}

void AddressCounter::sweep_locked(Clock::time_point now) {
  if (now - swept_ < REPORT_INTERVAL) return;
  swept_ = now;
  std::erase_if(entries_, [now](const auto &kv) {
    return kv.second.count <= 0 && now - kv.second.last_report >= REPORT_INTERVAL;
  });
}

// ---- listen table ------------------------------------------------------------------------

namespace {

struct ListenEntry {
  bool used = false;
  int fd = -1;
  int port = 0;
  std::string address;  // empty: every address
};

// The table is changed by the main thread at start-up and by the signal thread on HUP and
// at shutdown, while the main thread accepts on it. Recursive, because the fatal-assertion
// path closes the listeners from whatever thread it runs in.
std::recursive_mutex listen_lock;
ListenEntry listen_table[LISTEN_MAX];
// Changes whenever a listener is opened or closed: net_accept never accepts on a descriptor
// number that was closed (and perhaps reused) while it polled.
unsigned listen_generation = 0;
// Wakes a net_accept that polls the table when the table changes.
int listen_wake_fd = -1;
// net_accept calls inside poll, by the generation of the table they poll. A polled
// listener stays open (and its port bound) until the poll returns, even once closed here,
// so closing waits for those polls before anyone binds the port again.
std::map<unsigned, int> listen_pollers;
std::condition_variable_any listen_pollers_left;
constexpr auto POLLER_LEAVE_WAIT = std::chrono::seconds(2);

void wake_fd_ensure() {
  if (listen_wake_fd < 0) listen_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void listen_changed() {
  ++listen_generation;
  if (listen_wake_fd >= 0) {
    const uint64_t one = 1;
    ssize_t w = ::write(listen_wake_fd, &one, sizeof one);
    (void)w;  // a full counter already wakes the poller
  }
}

void wake_drain(int fd) {
  uint64_t count;
  ssize_t r = ::read(fd, &count, sizeof count);
  (void)r;
}

bool stale_pollers() {
  return std::any_of(listen_pollers.begin(), listen_pollers.end(), [](const auto &p) {
    return p.first != listen_generation && p.second > 0;
  });
}

// Called with listen_lock held once. The wait is bounded: a fatal path that closes the
// listeners while it holds the lock itself must not hang.
void close_all_locked(std::unique_lock<std::recursive_mutex> &guard) {
  bool any = false;
  for (ListenEntry &e : listen_table) {
    if (!e.used) continue;
    ::close(e.fd);
    e = ListenEntry{};
    any = true;
  }
  if (!any) return;
  listen_changed();
  listen_pollers_left.wait_for(guard, POLLER_LEAVE_WAIT, [] { return !stale_pollers(); });
}

int listen_backlog() {
  int backlog = 0;
  int fd = s_open(SOMAXCONN_PATH, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
      char *end = nullptr;
      long v = std::strtol(text, &end, 10);
      if (end != text && v > 0 && v <= INT_MAX) backlog = static_cast<int>(v);
    }
  }
  if (backlog > 0) {
    putlog(LOG_NETWORK, "default system somaxconn: %d", backlog);
  } else {
    backlog = LISTEN_BACKLOG_FALLBACK;
    putlog(LOG_ERROR, "default system somaxconn: %d", backlog);
  }
  if (MAXTHREADS > 0) backlog = std::min(backlog, MAXTHREADS);
  putlog(LOG_NETWORK, "listen queue: %d", backlog);
  return backlog;
}

// BLOCKSIZE follows the buffer sizes the kernel grants, so one read or write moves a whole
// socket buffer.
void tune_buffers(int fd) {
  int block = BLOCKSIZE;
  const int snd_default = get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
  putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quillmoss->website %d bytes",
         snd_default);
  if (snd_default > 0) block = snd_default;
  const int rcv_default = get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
  putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quillmoss<-website %d bytes ",
         rcv_default);
  block = std::max(block, rcv_default);

  // The kernel doubles what it is asked for. A size is only ever raised: fixing one below
  // the kernel's default would switch off its buffer auto-tuning and cap every transfer at a
  // window of a few kilobytes.
  auto raise = [&](int requested, int name, int system_default, const char *direction) {
    if (requested <= 0) return;
    const int half = requested / 2;
    if (half * 2 > system_default) set_int_option(fd, SOL_SOCKET, name, half);
    const int allowed = get_int_option(fd, SOL_SOCKET, name);
    putlog(LOG_NETWORK, "TCP Buffer size for %s in bytes Requested[%d], Allowed[%d]", direction,
           half * 2, allowed);
    block = std::max(block, allowed);
  };
  raise(RCV_BUF, SO_RCVBUF, rcv_default, "client<-quillmoss<-website");
  raise(SND_BUF, SO_SNDBUF, snd_default, "client->quillmoss->website");
  block = std::min(block, BLOCKSIZE_MAX);
  putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", block);
  // Written only when it changes: on HUP the value is the same and other threads read it.
  if (block != BLOCKSIZE) BLOCKSIZE = block;
}

void tune_keepalive(int fd) {
  putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
         get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
         get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
  putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
         get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
  if (TCP_KEEPIDLE_TIME > 0) {
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
    putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  }
  if (TCP_KEEPINTVL_TIME > 0) {
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
    putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
  }
  if (TCP_KEEPCNT_COUNTS > 0) {
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
    putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
           get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
  }
}

}  // namespace

void net_init() {
  std::unique_lock guard(listen_lock);
  close_all_locked(guard);
  wake_fd_ensure();
}

std::optional<std::pair<std::string, int>> net_listen_address_parse(std::string_view text) {
  std::string_view address = text, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    // A bare IPv6 address leaves the port ambiguous: it must be written in brackets.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return std::nullopt;
  return std::make_pair(std::string(address), value);
}

int net_listen(int port, const char *address) {
  const bool any = !address || !*address;
  std::string shown = any ? "0.0.0.0" : s_strncpy(address, SETTING_MAX);
  std::optional<NetAddress> parsed;
  if (!any) {
    parsed = net_address_parse(shown);
    if (parsed && parsed->family == AF_INET6) shown = parsed->host_text();
  }
  auto fail = [&] {
    putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d", shown.c_str(), port);
    return -1;
  };
  if (!any && !parsed) return fail();
  if (port < 1 || port > 65535) return fail();
  in_addr every;
  every.s_addr = htonl(INADDR_ANY);
  const NetAddress where_address = parsed ? *parsed : NetAddress::of(every);
  sockaddr_storage where;
  const socklen_t where_len = where_address.to_sockaddr(port, &where);

  const int backlog = listen_backlog();

  std::lock_guard guard(listen_lock);
  wake_fd_ensure();
  ListenEntry *entry = std::find_if(std::begin(listen_table), std::end(listen_table),
                                    [](const ListenEntry &e) { return !e.used; });
  if (entry == std::end(listen_table)) return fail();

  FdGuard fd(s_socket(where_address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail();
  // "::" takes IPv6 clients only, so that "0.0.0.0" can be listened on beside it.
  if (where_address.family == AF_INET6 && !set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1))
    return fail();
  set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  set_int_option(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  tune_buffers(fd.get());
  tune_keepalive(fd.get());

  if (net_blocking(fd.get(), false) != 0) return fail();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&where), where_len) != 0) return fail();
  if (::listen(fd.get(), backlog) != 0) return fail();

  entry->used = true;
  entry->fd = fd.release();
  entry->port = port;
  entry->address = any ? std::string() : shown;
  listen_changed();
  putlog(LOG_NETWORK, "listening on %s:%d", shown.c_str(), port);
  return static_cast<int>(entry - std::begin(listen_table));
}

void net_listen_closeall() {
  std::unique_lock guard(listen_lock);
  close_all_locked(guard);
}

int net_listen_count() {
  std::lock_guard guard(listen_lock);
  return static_cast<int>(std::count_if(std::begin(listen_table), std::end(listen_table),
                                        [](const ListenEntry &e) { return e.used; }));
}

// ---- accepting ---------------------------------------------------------------------------

namespace {

struct AcceptResult {
  int fd = -1;
  int error = 0;
  bool stale = false;  // the listener changed since the poll
  int port = 0;
  sockaddr_storage peer{};
};

AcceptResult accept_on(int slot, int fd, unsigned generation) {
  AcceptResult r;
  std::lock_guard guard(listen_lock);
  const ListenEntry &e = listen_table[slot];
  if (generation != listen_generation || !e.used || e.fd != fd) {
    r.stale = true;
    return r;
  }
  r.port = e.port;
  socklen_t len = sizeof r.peer;
  r.fd = ::accept4(fd, reinterpret_cast<sockaddr *>(&r.peer), &len, SOCK_CLOEXEC);
  r.error = r.fd < 0 ? errno : 0;
  return r;
}

// Out of descriptors, flushing the pools and reporting it once a second is enough: every
// attempt in between would only repeat the same line.
bool exhaustion_report_due() {
  static Clock::time_point last{};
  const Clock::time_point now = Clock::now();
  if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return false;
  last = now;
  return true;
}

// Accepts one client on a ready listener. *exhausted is set when descriptors ran out,
// *refused when the client's address holds its share of connections already.
std::optional<AcceptedClient> accept_client(int slot, int fd, unsigned generation,
                                           bool *exhausted, bool *refused) {
  AcceptResult a = accept_on(slot, fd, generation);
  if (a.stale) return std::nullopt;
  bool report = true;
  if (a.fd < 0 && out_of_descriptors(a.error)) {
    report = exhaustion_report_due();
    if (report) {
      fd_failure();
      a = accept_on(slot, fd, generation);
      if (a.stale) return std::nullopt;
    }
  }
  if (a.fd < 0) {
    switch (a.error) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ENOTSOCK:
        // The client went away between poll and accept, or nothing is there.
        return std::nullopt;
      default: break;
    }
    if (out_of_descriptors(a.error)) *exhausted = true;
    if (report)
      putlog(LOG_ERROR | LOG_NETWORK,
             "[system: accept:%d:%s], in %s, failed to accept a new connection", a.error,
             std::strerror(a.error), "net_accept");
    return std::nullopt;
  }

  FdGuard client(a.fd);
  const std::optional<NetAddress> peer = NetAddress::of(a.peer);
  const std::string ip = peer ? peer->text() : "";
  if (ip.empty()) {
    putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
    return std::nullopt;
  }
  // Refused before any thread or pool place is spent on it; a host that opens connections
  // faster than they end would otherwise take every request thread. A downstream proxy named
  // with -F speaks for many clients and is not capped.
  const bool downstream =
      !access_trusted_proxies.empty() &&
      (peer->family == AF_INET ? access_trusted_proxies.has(ntohl(peer->v4.s_addr))
                               : access_trusted_proxies.has(peer->v6));
  AddressCounter::Admission admitted =
      connections_per_address.admit(ip, downstream ? 0 : max_per_address);
  if (!admitted.slot.held()) {
    *refused = true;
    if (admitted.report)
      putlog(LOG_WARNING | LOG_SECURITY,
             "[IP:%s] connection refused: %d connections from this address", ip.c_str(),
             admitted.count);
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    const int e = errno;
    putlog(LOG_ERROR | LOG_NETWORK,
           "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", e,
           std::strerror(e), "net_accept");
    return std::nullopt;
  }
  const std::optional<NetAddress> local_address = NetAddress::of(local);
  const std::string interface = local_address ? local_address->text() : "";
  if (interface.empty()) {
    putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
    return std::nullopt;
  }
  // Accepted sockets must start in the mode the socket layer assumes, whatever the
  // platform lets them inherit from the non-blocking listener.
  net_blocking(client.get(), true);

  AcceptedClient accepted;
  accepted.client = std::make_unique<Socket>(client.release());
  accepted.port = a.port;
  accepted.ip = ip;
  accepted.interface = interface;
  accepted.address_slot = std::move(admitted.slot);
  return accepted;
}

}  // namespace

std::optional<AcceptedClient> net_accept_client(int timeout) {
  struct Polled {
    int slot;
    int fd;
  };
  std::vector<pollfd> fds;
  std::vector<Polled> polled;
  unsigned generation;
  int wake;
  {
    std::lock_guard guard(listen_lock);
    wake_fd_ensure();
    generation = listen_generation;
    wake = listen_wake_fd;
    // Changes made before this snapshot are in it; only later ones must wake the poll.
    if (wake >= 0) wake_drain(wake);
    for (int i = 0; i < LISTEN_MAX; ++i) {
      if (!listen_table[i].used) continue;
      fds.push_back({listen_table[i].fd, POLLIN, 0});
      polled.push_back({i, listen_table[i].fd});
    }
    if (!polled.empty()) ++listen_pollers[generation];
  }
  const std::size_t listeners = fds.size();
  if (wake >= 0) fds.push_back({wake, POLLIN, 0});

  const long long limit_ms = timeout < 0 ? -1 : static_cast<long long>(timeout) * 1000;
  int wait_ms;
  if (listeners == 0 || wake < 0) {
    // Nothing to wait on (or nothing that would announce a change): wait briefly so that
    // listeners opened meanwhile are noticed by the next call.
    wait_ms = static_cast<int>(limit_ms < 0 ? ACCEPT_IDLE_WAIT_MS
                                            : std::min<long long>(limit_ms, ACCEPT_IDLE_WAIT_MS));
  } else {
    wait_ms = static_cast<int>(std::min<long long>(limit_ms, INT_MAX));
  }

  int ready;
  if (fds.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    ready = 0;
  } else {
    ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (listeners > 0) {
      std::lock_guard guard(listen_lock);
      if (--listen_pollers[generation] <= 0) listen_pollers.erase(generation);
      listen_pollers_left.notify_all();
    }
  }
  if (ready <= 0) return std::nullopt;
  if (wake >= 0 && fds.back().revents) return std::nullopt;  // the table changed: poll the new one

  bool exhausted = false;
  for (std::size_t k = 0; k < listeners; ++k) {
    if (!(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    // A refused client is closed at once; the next one queued behind it is taken without
    // another poll, so that a flood from one host is shed at the pace it arrives.
    for (int tries = 0; tries < ACCEPT_REFUSED_BATCH; ++tries) {
      bool refused = false;
      if (std::optional<AcceptedClient> accepted =
              accept_client(polled[k].slot, polled[k].fd, generation, &exhausted, &refused))
        return accepted;
      if (!refused) break;
    }
  }
  if (exhausted) std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_EXHAUSTED_WAIT_MS));
  return std::nullopt;
}

// ---- outgoing connections ----------------------------------------------------------------

namespace {

int connect_failed(int code) {
  net_stat("network", "failed connections");
  net_perf(PERF_CONNECTION_FAILED);
  return code;
}

// Starts a non-blocking connect to one address. Returns the socket, connected or pending
// (*pending), or an empty guard after a failure.
FdGuard connect_start(const NetAddress &to, int port, in_addr local, bool *pending) {
  *pending = false;
  FdGuard fd(s_socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return FdGuard(-1);
  set_int_option(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  // Raised only, as for listeners: a fixed small buffer disables auto-tuning.
  if (SND_BUF > 0 && SND_BUF > get_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF))
    set_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF, SND_BUF / 2);
  if (TCP_KEEPIDLE_TIME > 0) set_int_option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
  if (TCP_KEEPINTVL_TIME > 0)
    set_int_option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
  if (TCP_KEEPCNT_COUNTS > 0) set_int_option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
  net_blocking(fd.get(), false);

  // Binding to the any-address would only take an ephemeral port before the destination is
  // known; a chosen address gets its port at connect time for the same reason. The chosen
  // address is an IPv4 one: an IPv6 destination goes out unbound.
  if (local.s_addr != htonl(INADDR_ANY) && to.family == AF_INET) {
    set_int_option(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = local;
    from.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0)
      putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection",
             inet_text(local).c_str());
  }

  sockaddr_storage sa;
  const socklen_t len = to.to_sockaddr(port, &sa);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&sa), len) != 0) {
    const int e = errno;
    if (e != EINPROGRESS && e != EINTR) {
      putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: connect: %d:%s", e, std::strerror(e));
      return FdGuard(-1);
    }
    *pending = true;
  }
  return fd;
}

struct PendingConnect {
  FdGuard fd;
  std::size_t index;  // of its address
};

}  // namespace

int net_connect(const char *host, int port, in_addr local, int timeout) {
  if (!host || !*host || port < 1 || port > 65535) return connect_failed(NET_CONNECT_BADARG);
  std::unique_ptr<HOSTENT> address = net_dns(host);
  if (!address) {
    net_stat("network", "DNS failures");
    return connect_failed(NET_CONNECT_NODNS);
  }
  const std::vector<NetAddress> &to = address->addresses;

  // Every address is tried in the resolver's order until one answers. The next one starts
  // when the previous one failed, or NET_CONNECT_STAGGER_MS after it started while it is still
  // pending (a silently dropped address must not cost the whole timeout); the first to
  // complete wins and the others are closed.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max(timeout, 0));
  std::vector<PendingConnect> pending;
  std::size_t next = 0;
  Clock::time_point next_at = Clock::now();
  while (next < to.size() || !pending.empty()) {
    if (next < to.size() && (pending.empty() || Clock::now() >= next_at)) {
      const std::size_t i = next++;
      if (i > 0)
        putlog(LOG_NETWORK, "outbound connection: trying %s port %d", to[i].text().c_str(), port);
      bool in_progress = false;
      FdGuard fd = connect_start(to[i], port, local, &in_progress);
      if (fd.get() < 0) continue;
      if (!in_progress) {
        net_blocking(fd.get(), true);
        net_stat("network", "successful connections");
        net_perf(PERF_CONNECTION_NEW);
        return fd.release();
      }
      pending.push_back({std::move(fd), i});
      next_at = Clock::now() + std::chrono::milliseconds(NET_CONNECT_STAGGER_MS);
      continue;
    }

    int ms = -1;
    const Clock::time_point now = Clock::now();
    if (timeout >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    if (next < to.size()) {
      const auto stagger = std::chrono::ceil<std::chrono::milliseconds>(next_at - now);
      const int stagger_ms = static_cast<int>(std::clamp<long long>(stagger.count(), 0, INT_MAX));
      ms = ms < 0 ? stagger_ms : std::min(ms, stagger_ms);
    }
    std::vector<pollfd> fds;
    for (const PendingConnect &p : pending) fds.push_back({p.fd.get(), POLLOUT, 0});
    const int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: poll[%d]: %d:%s", n, e,
             std::strerror(e));
      return connect_failed(NET_CONNECT_FAILED);
    }
    if (n == 0) {
      if (timeout >= 0 && Clock::now() >= deadline) {
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: poll[%d]: %d:%s", 0, ETIMEDOUT,
               std::strerror(ETIMEDOUT));
        return connect_failed(NET_CONNECT_FAILED);
      }
      continue;  // time for the next address
    }
    std::vector<PendingConnect> still;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (!fds[k].revents) {
        still.push_back(std::move(pending[k]));
        continue;
      }
      const bool reported = fds[k].revents & (POLLERR | POLLHUP | POLLNVAL);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fds[k].fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (!reported && soerr == 0) {
        FdGuard &won = pending[k].fd;
        net_blocking(won.get(), true);
        net_stat("network", "successful connections");
        net_perf(PERF_CONNECTION_NEW);
        return won.release();
      }
      if (reported) {
        // Name the real cause: the pending socket error the poll reported.
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: poll[%d]: %d:%s", n, soerr,
               std::strerror(soerr));
      } else {
        putlog(LOG_ERROR | LOG_NETWORK, "outbound connection: getsockopt: %d:%s", soerr,
               std::strerror(soerr));
        putlog(LOG_ERROR | LOG_NETWORK,
               "socket lost while trying to make a network connection, reduce load and restart "
               "the service");
      }
      if (to.size() > 1)
        putlog(LOG_NETWORK, "outbound connection: %s port %d failed",
               to[pending[k].index].text().c_str(), port);
    }
    pending = std::move(still);
    next_at = Clock::now();  // a failure starts the next address at once
  }
  return connect_failed(NET_CONNECT_FAILED);
}

int net_connect(const char *host, int port, int timeout) {
  in_addr any;
  any.s_addr = htonl(INADDR_ANY);
  return net_connect(host, port, any, timeout);
}

int net_connect(const char *host, int port) { return net_connect(host, port, -1); }
