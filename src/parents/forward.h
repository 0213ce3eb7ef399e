// Forward section: parent proxies and the choice among them (ICP or CARP).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

enum ForwardGlobal : int {
  FORWARD_ENABLED = 0, FORWARD_CARP, FORWARD_CARP_RANGE, FORWARD_NEVERDIRECT };
enum ForwardSub : int { FORWARD_SUB_FORWARD = 0 };
enum ForwardRuleField : int {
  FORWARD_RULE_ENABLED = 0, FORWARD_RULE_COMMENT, FORWARD_RULE_GROUPS, FORWARD_RULE_PROFILES,
  FORWARD_RULE_HOST, FORWARD_RULE_USERNAME, FORWARD_RULE_PASSWORD, FORWARD_RULE_DOMAIN,
  FORWARD_RULE_PORT, FORWARD_RULE_ICP, FORWARD_RULE_ICP_PORT, FORWARD_RULE_TYPE,
  FORWARD_RULE_PROTOCOLS,
};

inline constexpr FieldSpec FORWARD_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"carp", FT_BOOL}, {"carp_range", FT_UINT}, {"neverdirect", FT_BOOL} };
inline constexpr FieldSpec FORWARD_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"host", FT_STRING}, {"username", FT_STRING},
  {"password", FT_STRING}, {"domain", FT_STRING}, {"port", FT_INT},
  {"icp", FT_STRING_SELECT_ONE}, {"icp_port", FT_INT}, {"type", FT_STRING_SELECT_ONE},
  {"protocols", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec FORWARD_SUBSECTIONS[] = { {"forward", FORWARD_RULE_FIELDS} };
inline constexpr SectionSpec FORWARD_SPEC = { "forward", FORWARD_GLOBALS, FORWARD_SUBSECTIONS };

static_assert(std::size(FORWARD_GLOBALS) == FORWARD_NEVERDIRECT + 1);
static_assert(std::size(FORWARD_SUBSECTIONS) == FORWARD_SUB_FORWARD + 1);
static_assert(std::size(FORWARD_RULE_FIELDS) == FORWARD_RULE_PROTOCOLS + 1);

// Values of the option fields: positions in the schema's option lists.
enum ForwardIcp : int { FORWARD_ICP_NONE = 0, FORWARD_ICP_PARENT = 1, FORWARD_ICP_SIBLING = 2 };
enum ForwardType : int {
  FORWARD_TYPE_HTTP = 0, FORWARD_TYPE_SOCKS4 = 1, FORWARD_TYPE_SOCKS5 = 2, FORWARD_TYPE_TUNNEL = 3,
};
enum ForwardProtocol : int {
  FORWARD_PROTOCOL_HTTP = 0x1, FORWARD_PROTOCOL_FTP = 0x2, FORWARD_PROTOCOL_CONNECT = 0x4,
};

// forward_do: parents were named but none can be used, and going direct is forbidden.
constexpr int FORWARD_NO_PARENT = -1;

// A parent that failed to answer is left out this long.
constexpr time_t FORWARD_SKIP_SECONDS = 30;

// ---- ICP -----------------------------------------------------------------------------------

enum IcpOpcode : std::uint8_t {
  ICP_OP_INVALID = 0, ICP_OP_QUERY = 1, ICP_OP_HIT = 2, ICP_OP_MISS = 3, ICP_OP_ERR = 4,
  ICP_OP_SECHO = 10, ICP_OP_DECHO = 11, ICP_OP_MISS_NOFETCH = 21, ICP_OP_DENIED = 22,
  ICP_OP_HIT_OBJ = 23,
};
constexpr std::uint8_t ICP_NO_REPLY = 255;  // a candidate's opcode while no reply came
// Queries go out as version 2 (RFC 2186): some caches answer a version-3 query and then
// crash. Replies of either version are accepted, and answers echo the query's version.
constexpr std::uint8_t ICP_VERSION = 2;
constexpr std::size_t ICP_HEADER_SIZE = 20;
constexpr std::size_t ICP_REQUESTER_SIZE = 4;  // the requester address in front of a query URL
constexpr std::size_t ICP_DATAGRAM_MAX = 65546;
// Longest URL this proxy puts in a query; a longer request is not asked about.
constexpr std::size_t ICP_URL_MAX = 8192;

// One ICP message; numbers in host order, except the address (network order).
struct IcpPacket {
  std::uint8_t opcode = ICP_OP_INVALID;
  std::uint8_t version = ICP_VERSION;
  std::uint16_t length = ICP_HEADER_SIZE;  // the whole message, header included
  std::uint32_t reqnum = 0;
  std::uint32_t options = 0;
  std::uint32_t option_data = 0;
  std::uint32_t sender = 0;
  std::string payload;  // the bytes after the header
};

const char *icp_opcode_name(int opcode);
// The wire form: the header, then the payload.
std::string icp_packet_encode(const IcpPacket &packet);
// A message from a datagram; nothing (logged) when it holds less than a header, or when the
// length it states differs from the bytes that arrived.
std::optional<IcpPacket> icp_packet_decode(std::string_view datagram);
// Sends the number of bytes the length field states (more than the packet holds: -1).
// The bytes sent, or -1.
ssize_t icp_packet_send(int sock, const sockaddr_in &to, const IcpPacket &packet);
// Receives one datagram into *packet; false on failure or a message icp_packet_decode
// refuses.
bool icp_packet_receive(int sock, sockaddr_in *from, IcpPacket *packet);

// What the ICP server answers to one datagram from `from`, or nothing: datagrams of
// addresses that are no configured peer (is_peer), malformed ones, and ICP_OP_INVALID
// messages (answering those would let two caches bounce them for ever). A query for a URL
// is answered HIT or MISS by `cached` (given the normalised URL), with the requester
// address dropped from the echoed payload; anything else gets ICP_OP_INVALID.
using IcpCacheLookup = std::function<bool(const std::string &url)>;
using IcpPeerCheck = std::function<bool(in_addr address)>;
std::optional<std::string> icp_answer(std::string_view datagram, const sockaddr_in &from,
                                      const IcpCacheLookup &cached, const IcpPeerCheck &is_peer);

// ---- rules and the choice among them -------------------------------------------------------

// One parent-proxy rule. Immutable once built, except `status`: a request keeps the
// records it chose from while the list is rebuilt, and reports failures through them.
struct Forward {
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string host;
  std::string username, password, domain;
  int port = -1;       // -1: port_get() gives the default of the type
  int icp = 0;         // ForwardIcp
  int icp_port = 0;
  int type = 0;        // ForwardType, which is also the connection's proxy_type
  int protocols = 0;   // ForwardProtocol bits
  // 0, or when the parent last failed to answer (ICP or connection).
  std::atomic<time_t> status{0};

  int port_get() const { return port != -1 ? port : type == FORWARD_TYPE_TUNNEL ? 443 : 3128; }
};
using ForwardPtr = std::shared_ptr<Forward>;

// One candidate of one request.
struct proxy_candidate {
  ForwardPtr forward;
  unsigned priority = 0;       // 0: unusable
  std::uint32_t reqnum = 0;    // request number of the ICP query sent to it
  sockaddr_in queried{};       // where that query went; port 0 while none was sent
  bool asked = false;          // an ICP answer was expected from it
  bool answered = false;
  std::uint8_t opcode = ICP_NO_REPLY;  // first byte of its ICP reply
};

class ForwardSection : public Section {
 public:
  ForwardSection();
  void update() override;

  // Chooses a parent for the request and fills proxy_type, proxy_host, proxy_port and the
  // parent credentials; no choice leaves the route as the caller set it (direct). Rules are
  // copied under the read lock; ICP peers are asked after it is released. Returns 0, or
  // FORWARD_NO_PARENT when `neverdirect` is set and the rule that applies names parents of
  // which none is usable (the request must fail rather than go direct).
  int forward_do(CONNECTION_T *conn);
  // The chosen rule, or null (direct). Sets the access-log peer code, and CONN_PARENT for a
  // CARP member.
  ForwardPtr proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);
  // Set the candidates' priorities: by ICP replies, or by CARP score.
  void peer_select_icp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);
  void peer_select_carp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);
  // The CARP score of a URL for a member ("host:port"), modulo carp_range when set.
  std::uint32_t carp_hash(const char *url, const char *member) const;

  // The connection to the parent that conn's route names failed: every enabled rule of that
  // type, host and port is left out for FORWARD_SKIP_SECONDS. Logged.
  void parent_failed(const CONNECTION_T &conn);

  // Whether an ICP datagram from this address comes from a configured ICP peer (an enabled
  // rule with ICP). Host names are resolved again after a rebuild, and once their answers
  // are older than the DNS cache keeps them; never under the section lock.
  bool icp_peer(in_addr address);

  // Rule status: 0 or the time of the last failure. failed stores now, else 0.
  static time_t get_status(const Forward &forward);
  static void set_status(Forward &forward, bool failed);

  // The rule records in force (shared, not copied), for the status pages and the tests.
  std::vector<ForwardPtr> rules_get() const;

 private:
  // Read without the lock first: a request through a section switched off costs one load.
  std::atomic<bool> enabled_{false};
  std::atomic<bool> carp_{false};
  std::atomic<unsigned> carp_range_{0};
  std::atomic<bool> neverdirect_{false};
  std::vector<ForwardPtr> rules_;
  std::vector<std::string> peer_hosts_;  // hosts of enabled ICP rules

  std::atomic<unsigned> generation_{0};  // counts rebuilds
  std::mutex peers_mutex_;
  std::vector<in_addr> peers_;           // resolved peer_hosts_
  unsigned peers_generation_ = 0;
  bool peers_resolved_ = false;
  time_t peers_time_ = 0;
};
extern ForwardSection *forward_section;

// Pure form of the CARP score (see ForwardSection::carp_hash); range 0: no modulo.
std::uint32_t carp_score(std::string_view url, std::string_view member, unsigned range);

// Client handshakes on the freshly connected conn->server, reaching the request's host and
// port through a SOCKS proxy. SOCKS4: 1 on success (reply 90), -2 (reply 91, a short or
// missing reply), -3 (the host does not resolve), -4 (replies 92 and 93), -1 any other reply.
// SOCKS5: 1 on success, -2 on any failure (no acceptable method, credentials refused or not
// expressible in one-byte lengths, a host name longer than 255 bytes, a refused CONNECT, a
// short reply). Each reply must arrive within the connection's ctimeout.
int proxy_socks4(CONNECTION_T *conn);
int proxy_socks5(CONNECTION_T *conn);

// The parent-proxy test: conn->server is connected to the HTTP parent. Sends the request,
// rewritten to a listener opened on the local address of that connection, through the
// parent, and waits up to conn->timeout seconds for the parent to connect back and send its
// head, which becomes conn->rheader (its raw text is what the page shows; a head that does
// not parse is kept as raw text only). keepalive_server is 0 afterwards. 1 on success; -1
// no listener, -2 the request could not be sent, -3 the parent did not connect back, -4 no
// head came.
int proxy_test(CONNECTION_T *conn);

// The ICP server: answers queries of configured peers from the cache index. Ends at once
// when no ICP port is set.
void *icp_thread(void *);

// SOCKS fields with a one-byte length.
constexpr std::size_t SOCKS5_FIELD_MAX = 255;
