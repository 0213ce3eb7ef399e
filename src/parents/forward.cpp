/*
 * Chooses a parent proxy for each request and speaks the protocols used to reach and rank parents.
 * update turns configuration items into shared Forward rules. forward_do filters the rules for a
 * connection and hands the candidates to proxy_select, which ranks them by CARP score or by the
 * ICP answers peer_select_icp gathers, then writes the winner into the connection. Failing parents
 * are stamped in the rule's atomic status and skipped for a while. A UDP thread answers peers' ICP
 * queries; proxy_test checks a parent by having it connect back, and the SOCKS functions run
 * connect handshakes over conn->server.
 */
#include "parents/forward.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logs/accesslog.h"
#include "net/dns.h"
#include "net/socket.h"
#include "policy/profiles.h"

ForwardSection *forward_section = nullptr;

namespace {

using Steady = std::chrono::steady_clock;

// Owns one descriptor.
class Fd {
 public:
  // The default of -1 means the object owns no descriptor.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Moving leaves the source at -1, so only one object ever closes the descriptor.
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      // The descriptor already held is closed before the other one is taken; a self-move changes
      // nothing.
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing: the caller must close what is returned.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Seeded once per thread from std::random_device, so each thread draws request numbers and
// tie-breaks from its own engine without locking.
std::mt19937 &random_engine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// Appends big-endian: 0x1234 appends 0x12 then 0x34, the byte order of the ICP header fields.
void put16(std::string &out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string &out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Reads bytes at and at + 1 as a big-endian value; the caller must have checked that both are in
// range.
std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}

// For example, bytes 00 01 00 02 give 0x00010002.
std::uint32_t get32(std::string_view s, std::size_t at) {
  return (std::uint32_t{get16(s, at)} << 16) | get16(s, at + 2);
}

// Called here only with 19 and 21.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Each byte adds the rotated running hash plus the byte, wrapping at 32 bits. For "ab", 'a' gives
// 97; 'b' then gives 97 + (97 << 19) + 98 = 50856131.
std::uint32_t carp_string_hash(std::string_view text) {
  std::uint32_t h = 0;
  for (unsigned char c : text) h += rotl(h, 19) + c;
  return h;
}

// Compares only address and port, both in network order; the family is not compared.
bool same_peer(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Case-insensitive equality, used for host names and scheme names; a difference in length is
// caught before strcasecmp runs.
bool same_host(const std::string &a, const std::string &b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Network-order address of a dotted quad, 0 for anything else.
std::uint32_t address_of(const std::string &dotted) {
  in_addr a{};
  // Host names and IPv6 text also give 0.
  return ::inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0;
}

bool valid_port(int port) { return port >= 1 && port <= URL_PORT_MAX; }

// The URL an ICP query names: the scheme's default port is left out, as other caches key it.
std::string icp_query_url(const HEADER &h) {
  if (h.port == protocol_port(h.proto)) return h.proto + "://" + h.host + h.file;
  return h.url;
}

// A failure younger than FORWARD_SKIP_SECONDS keeps the rule out; an older one is forgotten.
bool recently_failed(Forward &rule, time_t now) {
  // A status of 0 means no failure is recorded.
  time_t failed = rule.status.load();
  if (failed == 0) return false;
  // A failure stamped a little after `now` was read is fresh too; one far ahead is a clock
  // that went back, and is forgotten.
  if (failed > now - FORWARD_SKIP_SECONDS && failed <= now + FORWARD_SKIP_SECONDS) return true;
  // The stamp is cleared only if it still holds the value read, so a failure another thread
  // stamped meanwhile is kept.
  rule.status.compare_exchange_strong(failed, 0);
  return false;
}

bool rule_applies(const Forward &rule, const CONNECTION_T &conn) {
  const HEADER &h = *conn.header;
  // Other schemes need no protocol bit, so every rule passes the protocol test for them.
  int needed = 0;
  if (h.type == HEADER_CONNECT) needed = FORWARD_PROTOCOL_CONNECT;
  else if (same_host(h.proto, "http")) needed = FORWARD_PROTOCOL_HTTP;
  else if (same_host(h.proto, "ftp")) needed = FORWARD_PROTOCOL_FTP;
  // Every bit the request needs must be set in the rule's protocol mask.
  if ((rule.protocols & needed) != needed) return false;
  return profile_find(conn.groups, rule.groups) && profile_find(conn.profiles, rule.profiles);
}

// Copies one configuration item's fields into a new rule. A rule that is enabled and names a host
// is logged and disabled if it has an invalid port, or an ICP mode with an invalid ICP port. Such
// a rule stays in the list but never becomes a candidate. A port of -1 passes unchecked.
ForwardPtr rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  auto r = std::make_shared<Forward>();
  r->enabled = f[FORWARD_RULE_ENABLED].int_value != 0;
  r->comment = f[FORWARD_RULE_COMMENT].text;
  r->groups = f[FORWARD_RULE_GROUPS].string_list;
  r->profiles = f[FORWARD_RULE_PROFILES].string_list;
  r->host = f[FORWARD_RULE_HOST].text;
  r->username = f[FORWARD_RULE_USERNAME].text;
  r->password = f[FORWARD_RULE_PASSWORD].text;
  r->domain = f[FORWARD_RULE_DOMAIN].text;
  r->port = f[FORWARD_RULE_PORT].int_value;
  r->icp = f[FORWARD_RULE_ICP].int_value;
  r->icp_port = f[FORWARD_RULE_ICP_PORT].int_value;
  r->type = f[FORWARD_RULE_TYPE].int_value;
  r->protocols = f[FORWARD_RULE_PROTOCOLS].int_value;
  if (r->enabled && !r->host.empty()) {
    if (r->port != -1 && !valid_port(r->port)) {
      putlog(LOG_ERROR | LOG_FORWARD, "parent %s: port %d is no port, the rule is not used",
             r->host.c_str(), r->port);
      r->enabled = false;
    } else if (r->icp != FORWARD_ICP_NONE && !valid_port(r->icp_port)) {
      putlog(LOG_ERROR | LOG_FORWARD, "parent %s: ICP port %d is no port, the rule is not used",
             r->host.c_str(), r->icp_port);
      r->enabled = false;
    }
  }
  return r;
}

// Without a cache section the timeout is 1000 ms; a negative setting becomes 0, and then
// peer_select_icp stops waiting before the first poll.
int icp_timeout_ms() {
  constexpr int fallback = 1000;
  const int ms = cache_section ? cache_section->icptimeout_get() : fallback;
  return ms > 0 ? ms : 0;
}

// A UDP socket bound to any address and port.
Fd icp_client_socket() {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return sock;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound to port 0 so the kernel picks the local port that replies come back to; a failed bind
  // returns an empty Fd, which closes the socket.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) return Fd();
  return sock;
}

}  // namespace

// ---- ICP messages ---------------------------------------------------------------------------

const char *icp_opcode_name(int opcode) {
  // Any opcode not listed maps to "ICP_OP_UNKNOWN".
  switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
  }
}

// Lays out the header in this order: opcode, version, a 16-bit length, then request number,
// options and option data as big-endian 32-bit values, then the sender address and the payload.
// The length field is written as given and is not computed from the payload.
std::string icp_packet_encode(const IcpPacket &p) {
  std::string out;
  out.reserve(ICP_HEADER_SIZE + p.payload.size());
  out += static_cast<char>(p.opcode);
  out += static_cast<char>(p.version);
  put16(out, p.length);
  put32(out, p.reqnum);
  put32(out, p.options);
  put32(out, p.option_data);
  // Already in network order: copied as it is.
  out.append(reinterpret_cast<const char *>(&p.sender), sizeof p.sender);
  out += p.payload;
  return out;
}

std::optional<IcpPacket> icp_packet_decode(std::string_view d) {
  // A packet is too short when fewer bytes than a header arrived, or when its stated length is
  // below a header's size.
  if (d.size() < ICP_HEADER_SIZE || get16(d, 2) < ICP_HEADER_SIZE) {
    putlog(LOG_ERROR | LOG_ICP, "ICP packet too short");
    return std::nullopt;
  }
  IcpPacket p;
  p.length = get16(d, 2);
  // The stated length must equal the datagram's size exactly, so a truncated or padded datagram is
  // dropped.
  if (p.length != d.size()) {
    putlog(LOG_ERROR | LOG_ICP, "ICP packet states %u bytes, %zu arrived: dropped",
           unsigned{p.length}, d.size());
    return std::nullopt;
  }
  p.opcode = static_cast<std::uint8_t>(d[0]);
  p.version = static_cast<std::uint8_t>(d[1]);
  p.reqnum = get32(d, 4);
  p.options = get32(d, 8);
  p.option_data = get32(d, 12);
  // The sender address stays in network order, as icp_packet_encode writes it.
  std::memcpy(&p.sender, d.data() + 16, sizeof p.sender);
  p.payload.assign(d.substr(ICP_HEADER_SIZE));
  return p;
}

ssize_t icp_packet_send(int sock, const sockaddr_in &to, const IcpPacket &packet) {
  const std::string bytes = icp_packet_encode(packet);
  // A stated length above the encoded size is refused with -1. Only packet.length bytes are sent,
  // so a smaller stated length cuts the datagram.
  if (packet.length > bytes.size()) return -1;
  ssize_t n;
  // Retried when a signal interrupts; the result is sendto's byte count, or -1 with errno set.
  do {
    n = ::sendto(sock, bytes.data(), packet.length, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool icp_packet_receive(int sock, sockaddr_in *from, IcpPacket *packet) {
  // A datagram longer than ICP_DATAGRAM_MAX is cut by recvfrom and then fails the length check in
  // icp_packet_decode.
  std::string buffer(ICP_DATAGRAM_MAX, '\0');
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n;
  do {
    n = ::recvfrom(sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&peer),
                   &len);
  } while (n < 0 && errno == EINTR);
  // Only IPv4 senders are accepted, matching the sockaddr_in the caller receives.
  if (n < 0 || peer.sin_family != AF_INET) return false;
  std::optional<IcpPacket> p = icp_packet_decode(std::string_view(buffer.data(), std::size_t(n)));
  if (!p) return false;
  // from may be null when the caller does not want the sender; outputs are written only on
  // success.
  if (from) *from = peer;
  *packet = std::move(*p);
  return true;
}

// Builds the reply datagram for one received datagram, or returns nullopt when nothing should be
// sent. Nothing is sent to a sender is_peer rejects or when no check is given, for undecodable
// data, or for an INVALID opcode. Every other datagram gets a reply that keeps the query's request
// number, version, options and sender.
std::optional<std::string> icp_answer(std::string_view datagram, const sockaddr_in &from,
                                      const IcpCacheLookup &cached, const IcpPeerCheck &is_peer) {
  const std::string sender = inet_text(from.sin_addr);
  if (!is_peer || !is_peer(from.sin_addr)) {
    // At most one line a second: a flood must not become a flood of log lines.
    static std::atomic<time_t> last_logged{0};
    const time_t now = std::time(nullptr);
    // Only the thread whose compare-exchange moves the stamp to the current second logs; the
    // others in that second stay silent.
    time_t previous = last_logged.load();
    if (previous != now && last_logged.compare_exchange_strong(previous, now))
      putlog(LOG_ERROR | LOG_ICP, "ICP message from %s dropped: not a configured peer",
             sender.c_str());
    return std::nullopt;
  }
  std::optional<IcpPacket> query = icp_packet_decode(datagram);
  if (!query) return std::nullopt;
  if (query->opcode == ICP_OP_INVALID) {
    putlog(LOG_ERROR | LOG_ICP, "received ICP_OP_INVALID from %s: not answered", sender.c_str());
    return std::nullopt;
  }

  IcpPacket reply = *query;
  // Starts as a header-only INVALID reply, which is what every malformed or unhandled query gets
  // back.
  reply.opcode = ICP_OP_INVALID;
  reply.length = ICP_HEADER_SIZE;
  reply.payload.clear();
  if (query->opcode != ICP_OP_QUERY) {
    putlog(LOG_ERROR | LOG_ICP, "unhandled ICP opcode: %s", icp_opcode_name(query->opcode));
    return icp_packet_encode(reply);
  }
  // A query must carry more than the requester address, that is, at least one byte of URL.
  if (query->length <= ICP_HEADER_SIZE + ICP_REQUESTER_SIZE) {
    putlog(LOG_ERROR | LOG_ICP, "received ICP QUERY with no payload");
    return icp_packet_encode(reply);
  }
  const std::string_view body = std::string_view(query->payload).substr(ICP_REQUESTER_SIZE);
  // The URL ends at the first NUL in the body; a body without one counts as an invalid URL.
  const std::size_t end = body.find('\0');
  std::optional<URL> url;
  if (end != std::string_view::npos) url = url_parse(body.substr(0, end));
  if (!url) {
    putlog(LOG_ERROR | LOG_ICP, "received invalid URL in query");
    return icp_packet_encode(reply);
  }
  // The URL is put into url_create's form before the cache lookup, so the key matches however the
  // peer wrote the URL.
  const std::string key = url_create(*url);
  const bool hit = cached && cached(key);
  putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", key.c_str());
  reply.opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
  // The reply payload is the query's body without the requester field, so its length is the
  // query's minus ICP_REQUESTER_SIZE. For example, a query of ICP_HEADER_SIZE + ICP_REQUESTER_SIZE
  // + 30 bytes gets a reply of ICP_HEADER_SIZE + 30.
  reply.payload.assign(body);
  reply.length = static_cast<std::uint16_t>(query->length - ICP_REQUESTER_SIZE);
  return icp_packet_encode(reply);
}

void *icp_thread(void *) {
  // Serves ICP on the configured port for the life of the process, sending icp_answer's reply to
  // each IPv4 sender. Port 0 turns ICP off and the thread returns at once; a socket, port or bind
  // failure is logged and also ends the thread.
  const int port = cache_section ? cache_section->icpport_get() : 0;
  if (port == 0) return nullptr;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!sock || !valid_port(port) ||
      ::bind(sock.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
    putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
    return nullptr;
  }
  putlog(LOG_ICP, "network: listening on port *:%d", port);

  // The lambdas read cache_section and forward_section on every call, so they see the current
  // values of those pointers.
  const IcpCacheLookup cached = [](const std::string &url) {
    return cache_section && cache_section->exists(url);
  };
  const IcpPeerCheck is_peer = [](in_addr address) {
    return forward_section && forward_section->icp_peer(address);
  };
  std::string buffer(ICP_DATAGRAM_MAX, '\0');
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &len);
    // A receive failure other than an interrupt is logged and followed by a 100 ms pause, so a
    // lasting error does not spin the loop.
    if (n < 0) {
      if (errno == EINTR) continue;
      putlog(LOG_ERROR | LOG_ICP, "failed to receive ICP packet");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (from.sin_family != AF_INET) continue;
    const std::optional<std::string> answer =
        icp_answer(std::string_view(buffer.data(), std::size_t(n)), from, cached, is_peer);
    if (answer && ::sendto(sock.get(), answer->data(), answer->size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr *>(&from), sizeof from) < 0)
      putlog(LOG_ERROR | LOG_ICP, "failed to send ICP answer to %s",
             inet_text(from.sin_addr).c_str());
  }
  return nullptr;
}

// ---- CARP -----------------------------------------------------------------------------------

std::uint32_t carp_score(std::string_view url, std::string_view member, unsigned range) {
  // Combines the URL hash with the member's multiplied and rotated hash, then mixes the pair
  // again. The same URL and member always give the same score; a non-zero range bounds it to 0 ..
  // range - 1.
  const std::uint32_t u = carp_string_hash(url);
  const std::uint32_t m = rotl(carp_string_hash(member) * 0x62531966u, 21);
  std::uint32_t score = rotl((u ^ m) * 0x62531966u, 21);
  if (range != 0) score %= range;
  return score;
}

// ---- the section ----------------------------------------------------------------------------

ForwardSection::ForwardSection() : Section(FORWARD_SPEC) {}

void ForwardSection::update() {
  // Rebuilds the rules and the list of ICP peer hosts from configuration, then bumps generation_
  // so icp_peer resolves the peers again on its next call.
  enabled_ = globals[FORWARD_ENABLED].int_value != 0;
  carp_ = globals[FORWARD_CARP].int_value != 0;
  carp_range_ = globals[FORWARD_CARP_RANGE].uint_value;
  neverdirect_ = globals[FORWARD_NEVERDIRECT].int_value != 0;
  rules_.clear();
  peer_hosts_.clear();
  for (const Item &item : subsections[FORWARD_SUB_FORWARD].items) {
    ForwardPtr r = rule_build(item);
    if (r->enabled && r->icp != FORWARD_ICP_NONE && !r->host.empty())
      peer_hosts_.push_back(r->host);
    rules_.push_back(std::move(r));
  }
  ++generation_;
}

std::vector<ForwardPtr> ForwardSection::rules_get() const {
  // Copies the shared pointers under the read lock, so the caller's rules stay alive even if an
  // update replaces the list.
  SectionReadLock hold(*this);
  return rules_;
}

time_t ForwardSection::get_status(const Forward &forward) { return forward.status.load(); }

void ForwardSection::set_status(Forward &forward, bool failed) {
  // A failure stamps the current time, which recently_failed compares against; a success clears
  // the stamp.
  forward.status = failed ? std::time(nullptr) : 0;
}

std::uint32_t ForwardSection::carp_hash(const char *url, const char *member) const {
  return carp_score(url ? url : "", member ? member : "", carp_range_.load());
}

int ForwardSection::forward_do(CONNECTION_T *conn) {
  // Returns 0 when the request goes direct or through the parent now set on conn. Returns
  // FORWARD_NO_PARENT when a parent rule applied, none could be used and direct connections are
  // not allowed.
  if (!conn || !conn->header || (conn->bypass & BYPASS_FORWARD) ||
      !enabled_.load(std::memory_order_relaxed))
    return 0;
  // Taken before this section's lock: it reads the general section.
  const std::string own = profiles_proxy_host();
  const time_t now = std::time(nullptr);
  std::vector<proxy_candidate> candidates;
  bool parents_named = false;
  {
    SectionReadLock hold(*this);
    // Checked again under the lock, because the test above is only a quick relaxed read.
    if (!enabled_) return 0;
    for (const ForwardPtr &r : rules_) {
      // A rule naming this proxy's own host is skipped, so a request is never forwarded to this
      // proxy itself.
      if (!r->enabled || (!r->host.empty() && same_host(r->host, own))) continue;
      if (!rule_applies(*r, *conn)) continue;
      // A matching rule with no host ends the scan: rules after it are not considered.
      if (r->host.empty()) break;
      parents_named = true;
      // An HTTP parent cannot be asked for TLS to the origin, nor to validate a copy it was
      // asked about by ICP.
      if (r->type == FORWARD_TYPE_HTTP &&
          ((conn->flags & CONN_HTTPS) ||
           ((conn->flags & CONN_VALIDATE) && r->icp != FORWARD_ICP_NONE)))
        continue;
      // A recently failed parent is left out but still counts as named, so neverdirect can refuse
      // the request.
      if (recently_failed(*r, now)) continue;
      proxy_candidate c;
      c.forward = r;
      candidates.push_back(std::move(c));
    }
  }
  const auto no_parent = [&] {
    if (!parents_named || !neverdirect_.load()) return 0;
    putlog(LOG_FORWARD | LOG_WARNING, "[IP:%s] no parent available, direct connections are "
           "not allowed", conn->ip.c_str());
    return FORWARD_NO_PARENT;
  };
  if (candidates.empty()) return no_parent();

  const ForwardPtr chosen = proxy_select(conn, candidates);
  // With candidates, CARP chooses none only when this proxy owns the URL: direct by design.
  if (!chosen) return carp_.load() ? 0 : no_parent();
  conn->proxy_type = chosen->type;
  conn->proxy_host = chosen->host;
  conn->proxy_port = chosen->port_get();
  conn->proxy_user = chosen->username;
  conn->proxy_password = chosen->password;
  conn->proxy_domain = chosen->domain;
  putlog(LOG_FORWARD, "[IP:%s] forwarding to %s:%d", conn->ip.c_str(), conn->proxy_host.c_str(),
         conn->proxy_port);
  return 0;
}

ForwardPtr ForwardSection::proxy_select(CONNECTION_T *conn,
                                        std::vector<proxy_candidate> &candidates) {
  // Ranks the candidates and returns one of those with the highest priority, drawn at random among
  // ties, after recording its peer code in the log entry. Returns null when no parent should be
  // used. CONNECT requests get neither ICP queries nor CARP scores.
  if (!conn || !conn->header || candidates.empty()) return nullptr;
  const bool carp = carp_.load();
  if (conn->header->type != HEADER_CONNECT) {
    if (carp) peer_select_carp(conn, candidates);
    else peer_select_icp(conn, candidates);
  }
  // Without CARP, a parent that has no ICP gets priority 1. It beats ICP peers that scored 0 but
  // loses to a parent's miss (10), a parent's hit (100) and a sibling's hit (1000).
  if (!carp)
    for (proxy_candidate &c : candidates)
      if (c.forward->icp == FORWARD_ICP_NONE) c.priority = 1;
  unsigned best = 0;
  for (const proxy_candidate &c : candidates) best = std::max(best, c.priority);

  if (carp) {
    const std::string own = profiles_proxy_host() + ":" + std::to_string(conn->port);
    // This proxy scores itself as a member named by its host and conn->port. When its own score is
    // at least the best candidate's, it keeps the URL and returns null.
    if (carp_hash(conn->header->url.c_str(), own.c_str()) >= best) return nullptr;
    conn->flags |= CONN_PARENT;
  } else if (best == 0) {
    // Without CARP, a best of 0 means only ICP peers without a useful answer remain, so no parent
    // is used.
    return nullptr;
  }
  putlog(LOG_DEBUG, "[IP:%s] forwarding: highest peer priority: %u", conn->ip.c_str(), best);

  std::vector<const proxy_candidate *> top;
  for (const proxy_candidate &c : candidates)
    if (c.priority == best) top.push_back(&c);
  // top is never empty here, because best is the priority of at least one candidate.
  std::uniform_int_distribution<std::size_t> pick(0, top.size() - 1);
  const proxy_candidate &chosen = *top[pick(random_engine())];

  int code = PEERCODE_DEFAULT_PARENT;
  if (carp) code = PEERCODE_CARP;
  else if (chosen.forward->icp == FORWARD_ICP_PARENT)
    code = chosen.opcode == ICP_OP_HIT ? PEERCODE_PARENT_HIT : PEERCODE_FIRST_PARENT_MISS;
  else if (chosen.forward->icp == FORWARD_ICP_SIBLING) code = PEERCODE_SIBLING_HIT;
  conn->log_entry.set_peercode(code);
  return chosen.forward;
}

void ForwardSection::peer_select_carp(CONNECTION_T *conn,
                                      std::vector<proxy_candidate> &candidates) {
  // Each candidate's priority becomes its CARP score for the URL, with the member named host:port;
  // the highest score wins in proxy_select.
  const std::string &url = conn->header->url;
  for (proxy_candidate &c : candidates) {
    const std::string member = c.forward->host + ":" + std::to_string(c.forward->port_get());
    c.priority = carp_hash(url.c_str(), member.c_str());
  }
}

void ForwardSection::peer_select_icp(CONNECTION_T *conn,
                                     std::vector<proxy_candidate> &candidates) {
  // Sends one ICP query to each ICP candidate that has not failed recently and waits up to the ICP
  // timeout for answers. The answers then become priorities. A peer that was asked and did not
  // answer in time is stamped as failed.
  const HEADER &h = *conn->header;
  const std::string url = icp_query_url(h);
  // A URL too long for a query means no peer is asked and every priority stays as it was.
  if (url.size() > ICP_URL_MAX) return;
  IcpPacket query;
  query.opcode = ICP_OP_QUERY;
  // address_of gives 0 for an interface or client address that is not a dotted IPv4 quad.
  query.sender = address_of(conn->interface);
  const std::uint32_t requester = address_of(conn->ip);
  query.payload.append(reinterpret_cast<const char *>(&requester), sizeof requester);
  query.payload += url;
  query.payload += '\0';
  query.length = static_cast<std::uint16_t>(ICP_HEADER_SIZE + query.payload.size());

  const time_t now = std::time(nullptr);
  Fd sock;
  bool opened = false;
  int waiting = 0;
  for (proxy_candidate &c : candidates) {
    Forward &rule = *c.forward;
    if (rule.icp == FORWARD_ICP_NONE || recently_failed(rule, now)) continue;
    // The socket is opened at most once per call, on the first candidate that needs it, so a
    // request with no ICP peer opens none. A failure is logged once, and every ICP candidate is
    // then skipped unasked.
    if (!opened) {
      opened = true;
      sock = icp_client_socket();
      if (!sock)
        putlog(LOG_ERROR | LOG_ICP, "[IP:%s] no ICP socket: %s", conn->ip.c_str(),
               std::strerror(errno));
    }
    if (!sock) continue;
    // Marked as asked before the name lookup. A peer that then cannot be sent to is never counted
    // in waiting, and unless some reply matches it, it is stamped as failed below.
    c.asked = true;
    c.answered = false;
    c.opcode = ICP_NO_REPLY;
    std::unique_ptr<HOSTENT> address = net_dns(rule.host.c_str());
    // ICP is queried over IPv4 only: a parent with IPv6 addresses alone counts as not answering.
    if (!address || !address->has_v4() || !valid_port(rule.icp_port)) continue;
    c.queried.sin_family = AF_INET;
    c.queried.sin_addr = address->addr;
    c.queried.sin_port = htons(static_cast<std::uint16_t>(rule.icp_port));
    // Each peer gets its own random request number; a reply matches a peer only by that number
    // together with the peer's address and port.
    c.reqnum = static_cast<std::uint32_t>(random_engine()());
    query.reqnum = c.reqnum;
    // Only a datagram sent in full counts as waiting for an answer.
    if (icp_packet_send(sock.get(), c.queried, query) == query.length) ++waiting;
  }

  const auto deadline = Steady::now() + std::chrono::milliseconds(icp_timeout_ms());
  while (waiting > 0) {
    // Rounded up, so a remainder under a millisecond still polls for 1 ms rather than 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) break;
    pollfd p{sock.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll failure ends the wait; peers still unanswered are handled below.
    if (ready <= 0) break;
    sockaddr_in from{};
    IcpPacket reply;
    if (!icp_packet_receive(sock.get(), &from, &reply)) {
      putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", conn->ip.c_str());
      // A bad datagram does not end the wait; the loop polls again until the deadline.
      continue;
    }
    putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", conn->ip.c_str(),
           inet_text(from.sin_addr).c_str(), ntohs(from.sin_port), icp_opcode_name(reply.opcode));
    proxy_candidate *match = nullptr;
    // An already-answered candidate is not matched again, so a duplicate reply is logged as
    // unknown. If two candidates share number and peer, the last one matches.
    for (proxy_candidate &c : candidates)
      if (c.asked && !c.answered && c.queried.sin_port != 0 && c.reqnum == reply.reqnum &&
          same_peer(c.queried, from))
        match = &c;
    if (!match) {
      putlog(LOG_ERROR | LOG_ICP, "[IP:%s] received unknown ICP response number", conn->ip.c_str());
      continue;
    }
    match->answered = true;
    match->opcode = reply.opcode;
    // The wait ends as soon as every sent query has been answered.
    --waiting;
  }

  for (proxy_candidate &c : candidates) {
    if (!c.asked) continue;
    if (!c.answered) {
      putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] no ICP response received from %s",
             conn->ip.c_str(), c.forward->host.c_str());
      set_status(*c.forward, true);
      continue;
    }
    // For a parent, a hit scores 100, a miss 10 and any other answer 0; for a sibling, a hit
    // scores 1000 and anything else 0.
    if (c.forward->icp == FORWARD_ICP_PARENT)
      c.priority = c.opcode == ICP_OP_HIT ? 100 : c.opcode == ICP_OP_MISS ? 10 : 0;
    else if (c.forward->icp == FORWARD_ICP_SIBLING)
      c.priority = c.opcode == ICP_OP_HIT ? 1000 : 0;
  }
}

void ForwardSection::parent_failed(const CONNECTION_T &conn) {
  // Stamps as failed every enabled rule that matches the connection's proxy type, host
  // (case-insensitive) and port, so forward_do skips it for FORWARD_SKIP_SECONDS. A direct
  // connection, or one without a proxy host, changes nothing. The status is atomic, so the read
  // lock is enough.
  if (conn.proxy_type == PROXY_DIRECT || conn.proxy_host.empty()) return;
  bool marked = false;
  {
    SectionReadLock hold(*this);
    for (const ForwardPtr &r : rules_) {
      if (!r->enabled || r->type != conn.proxy_type || !same_host(r->host, conn.proxy_host) ||
          r->port_get() != conn.proxy_port)
        continue;
      set_status(*r, true);
      marked = true;
    }
  }
  if (marked)
    putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] parent %s:%d did not answer: skipped for %d seconds",
           conn.ip.c_str(), conn.proxy_host.c_str(), conn.proxy_port,
           static_cast<int>(FORWARD_SKIP_SECONDS));
}

bool ForwardSection::icp_peer(in_addr address) {
  // Tells whether an address belongs to a configured ICP peer. Resolved addresses are reused while
  // the configuration generation is unchanged and they are younger than DNSCACHE_LIFETIME. A
  // stored time later than now, from a clock that went back, forces a fresh lookup.
  auto listed = [&](const std::vector<in_addr> &peers) {
    for (const in_addr &a : peers)
      if (a.s_addr == address.s_addr) return true;
    return false;
  };
  const unsigned generation = generation_.load();
  const time_t now = std::time(nullptr);
  {
    std::lock_guard<std::mutex> hold(peers_mutex_);
    if (peers_resolved_ && peers_generation_ == generation && peers_time_ <= now &&
        now - peers_time_ < DNSCACHE_LIFETIME)
      return listed(peers_);
  }
  // Names are resolved with neither lock held, so slow lookups block neither. Two threads may
  // resolve at once, and the later one's list is kept.
  std::vector<std::string> hosts;
  {
    SectionReadLock hold(*this);
    hosts = peer_hosts_;
  }
  std::vector<in_addr> resolved;
  for (const std::string &host : hosts)
    for (const in_addr &a : net_dns_all(host.c_str())) resolved.push_back(a);
  std::lock_guard<std::mutex> hold(peers_mutex_);
  peers_ = std::move(resolved);
  peers_generation_ = generation;
  peers_resolved_ = true;
  peers_time_ = now;
  return listed(peers_);
}

// ---- parent-proxy test ----------------------------------------------------------------------

int proxy_test(CONNECTION_T *conn) {
  // Tests the current parent by having it fetch a URL served by a listener here. The listener is
  // bound to the local address of the parent connection, and a GET for it is sent through the
  // parent. The request head the parent sends back is stored in conn->rheader. Returns 1 on
  // success, -1 when nothing can be set up, -2 when the probe cannot be sent, -3 when the parent
  // does not connect back in time, and -4 when no head arrives.
  if (!conn || !conn->header || !conn->server) return -1;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn->server->fd(), reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
      local.sin_family != AF_INET)
    return -1;
  // Port 0 lets the kernel choose the port; getsockname below reads back the one it chose.
  local.sin_port = 0;
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  len = sizeof local;
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] proxy test: no listener: %s", conn->ip.c_str(),
           std::strerror(errno));
    return -1;
  }

  // The copy keeps the client's other header fields; only the target, method and credentials are
  // replaced.
  HEADER probe = *conn->header;
  probe.type = HEADER_PROXY;
  probe.method = "GET";
  probe.proto = "http";
  probe.host = inet_text(local.sin_addr);
  probe.port = ntohs(local.sin_port);
  probe.file = "/";
  probe.username.clear();
  probe.password.clear();
  // A probe has no body, whatever the client's request had.
  probe.flags &= ~HDR_LENGTH;
  probe.content_length = 0;
  probe.chunked = 0;
  header_complete(&probe);
  // The parent connection is marked as not kept alive after the probe.
  conn->keepalive_server = 0;
  if (header_send(&probe, conn, 1, HEADER_SEND_PARENT) < 0) return -2;

  // Without a connection timeout, GENERAL_DEFAULT_TIMEOUT bounds the wait for the connect-back.
  const int wait_s = conn->timeout > 0 ? conn->timeout : GENERAL_DEFAULT_TIMEOUT;
  const auto deadline = Steady::now() + std::chrono::seconds(wait_s);
  int ready = 0;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) break;
    pollfd p{listener.get(), POLLIN, 0};
    ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    break;
  }
  // accept4 runs only when poll saw the listener readable; otherwise -1 leaves the Fd empty.
  Fd back(ready > 0 ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
  if (!back) {
    putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] proxy test: parent %s:%d did not connect back",
           conn->ip.c_str(), conn->proxy_host.c_str(), conn->proxy_port);
    return -3;
  }

  // The head is read as a server head of this connection, with the parent connection set
  // aside meanwhile and put back on every path.
  struct Swap {
    CONNECTION_T *conn;
    std::unique_ptr<Socket> parent;
    ~Swap() { conn->server = std::move(parent); }
  } swap{conn, std::move(conn->server)};
  conn->server = std::make_unique<Socket>(back.release());
  std::string head;
  const HeaderResult r = header_get(conn, 1, wait_s, &head);
  // Closes the connected-back socket before the Swap destructor puts the parent connection back in
  // conn->server.
  conn->server.reset();
  if (r != HEADER_OK) return -4;
  std::unique_ptr<HEADER> parsed = http_header_parse_request(head);
  if (!parsed) {
    // A head that does not parse as a request is still kept, as raw text in a new header.
    parsed = header_new();
    parsed->raw = head;
  }
  conn->rheader = std::move(parsed);
  return 1;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SOCKS4_VERSION = 4, SOCKS5_VERSION = 5, SOCKS_CMD_CONNECT = 1;
constexpr unsigned char SOCKS4_GRANTED = 90, SOCKS4_REJECTED = 91, SOCKS4_NO_IDENTD = 92,
                        SOCKS4_IDENT_MISMATCH = 93;
constexpr unsigned char SOCKS5_NO_AUTH = 0, SOCKS5_USERPASS = 2, SOCKS5_USERPASS_VERSION = 1;
constexpr unsigned char SOCKS5_ATYP_IPV4 = 1, SOCKS5_ATYP_DOMAIN = 3, SOCKS5_ATYP_IPV6 = 4;
constexpr std::size_t SOCKS4_REPLY_SIZE = 8;

// Reads exactly n bytes from the server within the connection's ctimeout.
bool read_exact(CONNECTION_T *conn, unsigned char *out, std::size_t n) {
  // Each Read gets the whole seconds left, rounded up, so the total wait stays close to ctimeout;
  // any result of 0 or less (end, error or timeout) fails.
  Socket *s = conn->server.get();
  if (!s) return false;
  const int limit = conn->ctimeout > 0 ? conn->ctimeout : GENERAL_DEFAULT_TIMEOUT;
  const auto deadline = Clock::now() + std::chrono::seconds(limit);
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    ssize_t r = s->Read(reinterpret_cast<char *>(out) + got, static_cast<ssize_t>(n - got),
                        static_cast<int>(left));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(CONNECTION_T *conn, const std::string &bytes) {
  Socket *s = conn->server.get();
  if (!s) return false;
  // Succeeds only when Write did not fail and Flush got all pending output out.
  return s->Write(bytes.data(), static_cast<ssize_t>(bytes.size())) != SOCK_ERROR && s->Flush();
}

void put_port(std::string &out, int port) {
  // Appends the port big-endian: port 1080 appends 0x04 then 0x38.
  out += static_cast<char>((port >> 8) & 0xff);
  out += static_cast<char>(port & 0xff);
}

}  // namespace

int proxy_socks4(CONNECTION_T *conn) {
  // Asks a SOCKS4 server on conn->server to connect to the request's host and port; the host is
  // resolved here because the request carries an IPv4 address. Returns 1 when granted, -3 when the
  // host has no IPv4 address, and -4 for the two ident refusals. Returns -2 when sending or
  // reading fails or the server rejects, and -1 for any other reply code.
  if (!conn->header || !conn->server) return -2;
  std::unique_ptr<HOSTENT> address = net_dns(conn->header->host.c_str());
  if (!address || !address->has_v4()) return -3;  // SOCKS4 names IPv4 addresses only
  std::string request;
  request += static_cast<char>(SOCKS4_VERSION);
  request += static_cast<char>(SOCKS_CMD_CONNECT);
  put_port(request, conn->header->port);
  // The address is copied in network order, as the resolver stored it.
  request.append(reinterpret_cast<const char *>(&address->addr.s_addr), 4);
  // The user id ends at its first NUL: it is a C string on the wire.
  request += username.substr(0, username.find('\0'));
  request += '\0';
  if (!send_all(conn, request)) return -2;
  unsigned char reply[SOCKS4_REPLY_SIZE];
  if (!read_exact(conn, reply, sizeof reply)) return -2;
  // Only byte 1 of the reply, the status, is examined.
  switch (reply[1]) {
    case SOCKS4_GRANTED: return 1;
    case SOCKS4_REJECTED: return -2;
    case SOCKS4_NO_IDENTD:
    case SOCKS4_IDENT_MISMATCH: return -4;
    default: return -1;
  }
}

int proxy_socks5(CONNECTION_T *conn) {
  // Runs a SOCKS5 connect on conn->server in three steps. A greeting offers no authentication and
  // user/password, a login follows when the server picks user/password, then the connect request
  // is sent. Returns 1 on success and -2 on any failure.
  if (!conn->header || !conn->server) return -2;
  const std::string &host = conn->header->host;
  if (host.empty() || host.size() > SOCKS5_FIELD_MAX) return -2;

  // The version, a method count of 2, then the two methods offered.
  const std::string greeting = {static_cast<char>(SOCKS5_VERSION), 2,
                                static_cast<char>(SOCKS5_NO_AUTH),
                                static_cast<char>(SOCKS5_USERPASS)};
  if (!send_all(conn, greeting)) return -2;
  unsigned char choice[2];
  if (!read_exact(conn, choice, sizeof choice)) return -2;
  // The server's choice is in byte 1. The login is sent only when user/password is chosen, and it
  // needs both a user name and a password.
  if (choice[1] == SOCKS5_USERPASS) {
    const std::string &user = conn->proxy_user, &password = conn->proxy_password;
    if (user.empty() || password.empty() || user.size() > SOCKS5_FIELD_MAX ||
        password.size() > SOCKS5_FIELD_MAX)
      return -2;
    std::string login;
    login += static_cast<char>(SOCKS5_USERPASS_VERSION);
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    if (!send_all(conn, login)) return -2;
    unsigned char status[2];
    // Byte 1 of the login reply must be 0 for the login to succeed.
    if (!read_exact(conn, status, sizeof status) || status[1] != 0) return -2;
  } else if (choice[1] != SOCKS5_NO_AUTH) {
    return -2;
  }

  std::string request = {static_cast<char>(SOCKS5_VERSION), static_cast<char>(SOCKS_CMD_CONNECT),
                         0};
  // An IPv6 literal goes as the address it is: "[::1]" is no domain name. Everything else,
  // dotted addresses included, goes as a name for the server to resolve.
  const std::optional<NetAddress> literal =
      host.find(':') != std::string::npos ? net_address_parse(host) : std::nullopt;
  if (literal && literal->family == AF_INET6) {
    request += static_cast<char>(SOCKS5_ATYP_IPV6);
    request.append(reinterpret_cast<const char *>(literal->v6.s6_addr), 16);
  } else {
    request += static_cast<char>(SOCKS5_ATYP_DOMAIN);
    request += static_cast<char>(host.size());
    request += host;
  }
  put_port(request, conn->header->port);
  if (!send_all(conn, request)) return -2;
  unsigned char reply[4];
  // The reply starts with version, status (0 for success), a reserved byte and an address type.
  // The bound address that follows is read off so that later reads start after the reply.
  if (!read_exact(conn, reply, sizeof reply) || reply[1] != 0) return -2;

  // What is left after those four bytes is the address plus a two-byte port. For example, IPv4
  // leaves 4 + 2 = 6 bytes, and a name leaves a length byte, then length + 2. An unknown type
  // reads only the port.
  std::size_t rest;
  switch (reply[3]) {
    case SOCKS5_ATYP_DOMAIN: {
      unsigned char length;
      if (!read_exact(conn, &length, 1)) return -2;
      rest = std::size_t{length} + 2;
      break;
    }
    case SOCKS5_ATYP_IPV6: rest = 16 + 2; break;
    case SOCKS5_ATYP_IPV4: rest = 4 + 2; break;
    default: rest = 2; break;
  }
  unsigned char bound[SOCKS5_FIELD_MAX + 2];
  return read_exact(conn, bound, rest) ? 1 : -2;
}
