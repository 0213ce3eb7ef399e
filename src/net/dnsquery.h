// DNS queries for record types the host lookup does not give (MX), and a walk of their
// answers that trusts none of the answer's bytes.
//
// The answer comes from whatever server the resolver configuration names, or from anything
// that can spoof it: every count, length and name pointer is checked against the bytes that
// were really received, and a message that breaks any of them counts as no answer at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Bytes of an answer that are kept and walked; the rest of a longer one is never looked at.
constexpr std::size_t DNSQUERY_ANSWER_MAX = 4096;
// Compression pointers followed while one name is expanded: a name has at most 127 labels,
// so more jumps than that can only be a loop.
constexpr int DNSQUERY_JUMPS_MAX = 127;
// Longest expanded name in presentation form (253 characters and the dots of the root).
constexpr std::size_t DNSQUERY_NAME_MAX = 255;

constexpr uint16_t DNSQUERY_TYPE_A = 1;
constexpr uint16_t DNSQUERY_TYPE_MX = 15;
constexpr uint16_t DNSQUERY_CLASS_IN = 1;

// The name at *offset of the message, its labels joined by "." (no trailing dot; "" for the
// root), as the bytes give it (no case change). On success *offset moves past the name as it
// is written there (past the first pointer, for a compressed one). Nothing, with *offset
// unchanged, when a label or a pointer leads outside the message, a pointer is followed more
// than DNSQUERY_JUMPS_MAX times, a label uses a reserved type (0x40, 0x80), or the name is
// longer than DNSQUERY_NAME_MAX.
std::optional<std::string> dnsquery_name_expand(std::span<const uint8_t> message,
                                                std::size_t *offset);

struct DnsMx {
  uint16_t preference = 0;
  std::string exchange;
};

// The MX records (class IN) of the answer section of a response, in message order; records of
// other types and classes are passed over. Only the counted questions and answer records are
// walked: whatever follows them (authority, additional records, trailing bytes) is never
// read. Nothing when the message is no usable answer: shorter than a header, not a response,
// truncated (TC), an error code, a counted question or record that runs past the end, a name
// that does not expand, or an MX record whose data is not exactly a preference and a name.
std::optional<std::vector<DnsMx>> dnsquery_mx_walk(std::span<const uint8_t> message);

// Asks the servers of the resolver configuration (/etc/resolv.conf: servers, timeout,
// attempts) for the records of `type`, class IN, of `name`, on a resolver state of the call's
// own, so that threads never share one. A truncated UDP answer is asked again over TCP. The
// answer, cut to DNSQUERY_ANSWER_MAX bytes (never longer than what was received); nothing
// when the name is no valid query name, the query fails or times out, or the answer has no
// such record. Blocks for up to the configured timeout: call it without holding a lock.
std::optional<std::vector<uint8_t>> dnsquery_send(const std::string &name, uint16_t type);

// dnsquery_send for MX, then dnsquery_mx_walk. Nothing when either gives nothing.
std::optional<std::vector<DnsMx>> dnsquery_mx(const std::string &name);
