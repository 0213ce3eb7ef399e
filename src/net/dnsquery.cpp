/*
 * Sends DNS queries through the system resolver and reads MX answers with every offset checked
 * against the received bytes. dnsquery_mx calls dnsquery_send, which opens a ResolverState of its
 * own for each call so that res_ninit and res_nclose always pair up. It then passes the kept bytes
 * to dnsquery_mx_walk. The walk skips the counted questions and expands each record's names with
 * dnsquery_name_expand. Any failed check turns the whole answer into nothing rather than a partial
 * list.
 */
#include "net/dnsquery.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t QUESTION_TAIL = 4;   // type, class
constexpr std::size_t RECORD_FIXED = 10;   // type, class, TTL, data length
constexpr uint8_t FLAG_QR = 0x80;          // third byte of the header
constexpr uint8_t FLAG_TC = 0x02;
constexpr uint8_t RCODE_MASK = 0x0f;       // fourth byte

// Big-endian read; the caller must have checked that at + 1 is inside m. For example, bytes 0x00
// 0x0f give 15.
uint16_t u16(std::span<const uint8_t> m, std::size_t at) {
  return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

// A resolver state owned by one call: res_ninit reads the configuration, res_nclose closes
// the sockets the queries opened.
class ResolverState {
 public:
  ResolverState() {
    std::memset(&state_, 0, sizeof state_);
    // ready_ records whether res_ninit succeeded, so the destructor calls res_nclose only on a
    // state that res_ninit set up.
    ready_ = res_ninit(&state_) == 0;
  }
  ~ResolverState() {
    if (ready_) res_nclose(&state_);
  }
  ResolverState(const ResolverState &) = delete;
  ResolverState &operator=(const ResolverState &) = delete;
  bool ready() const { return ready_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ready_ = false;
};

}  // namespace

std::optional<std::string> dnsquery_name_expand(std::span<const uint8_t> message,
                                                std::size_t *offset) {
  std::size_t pos = *offset;
  // Set at the terminating zero byte, or after the first pointer, so a compressed name moves
  // *offset only past the bytes written in place.
  std::size_t after = 0;  // where the name ends at its own place
  bool jumped = false;
  int jumps = 0;
  std::string name;
  for (;;) {
    if (pos >= message.size()) return std::nullopt;
    const uint8_t len = message[pos];
    // Two top bits set marks a compression pointer, whose 14-bit target is an offset from the
    // message start. For example, 0xc0 0x0c jumps to offset 12, just past the header.
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= message.size()) return std::nullopt;
      if (++jumps > DNSQUERY_JUMPS_MAX) return std::nullopt;
      if (!jumped) after = pos + 2;
      jumped = true;
      pos = static_cast<std::size_t>(len & 0x3f) << 8 | message[pos + 1];
      continue;
    }
    if (len & 0xc0) return std::nullopt;  // extended label types: never valid in a name
    if (len == 0) {
      if (!jumped) after = pos + 1;
      break;
    }
    // Written as a subtraction so it cannot overflow; the check above already guarantees pos <
    // size.
    if (len > message.size() - pos - 1) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char *>(&message[pos + 1]), len);
    if (name.size() > DNSQUERY_NAME_MAX) return std::nullopt;
    pos += 1 + len;
  }
  *offset = after;
  return name;
}

std::optional<std::vector<DnsMx>> dnsquery_mx_walk(std::span<const uint8_t> m) {
  if (m.size() < HEADER_SIZE) return std::nullopt;
  // Rejects queries, truncated messages and any nonzero response code before reading the counts.
  if (!(m[2] & FLAG_QR) || (m[2] & FLAG_TC) || (m[3] & RCODE_MASK) != 0) return std::nullopt;
  const unsigned questions = u16(m, 4);
  const unsigned answers = u16(m, 6);
  std::size_t pos = HEADER_SIZE;
  for (unsigned i = 0; i < questions; ++i) {
    if (!dnsquery_name_expand(m, &pos)) return std::nullopt;
    // A successful expansion leaves pos at most size, so this subtraction cannot wrap.
    if (m.size() - pos < QUESTION_TAIL) return std::nullopt;
    pos += QUESTION_TAIL;
  }
  std::vector<DnsMx> out;
  for (unsigned i = 0; i < answers; ++i) {
    if (!dnsquery_name_expand(m, &pos)) return std::nullopt;
    if (m.size() - pos < RECORD_FIXED) return std::nullopt;
    const uint16_t type = u16(m, pos);
    const uint16_t cls = u16(m, pos + 2);
    const std::size_t length = u16(m, pos + 8);
    pos += RECORD_FIXED;
    if (m.size() - pos < length) return std::nullopt;
    const std::size_t end = pos + length;
    if (type == DNSQUERY_TYPE_MX && cls == DNSQUERY_CLASS_IN) {
      // The smallest valid MX data is a two-byte preference plus the one-byte root name.
      if (length < 3) return std::nullopt;
      DnsMx mx;
      mx.preference = u16(m, pos);
      std::size_t at = pos + 2;
      std::optional<std::string> exchange = dnsquery_name_expand(m, &at);
      // The name must fill the record's data exactly: a record that says otherwise is not
      // one a server wrote.
      if (!exchange || at != end) return std::nullopt;
      mx.exchange = std::move(*exchange);
      out.push_back(std::move(mx));
    }
    // Moves by the declared length, so records of other types are passed over without being
    // parsed.
    pos = end;
  }
  return out;
}

std::optional<std::vector<uint8_t>> dnsquery_send(const std::string &name, uint16_t type) {
  if (name.empty() || name.size() > DNSQUERY_NAME_MAX || name.find('\0') != std::string::npos)
    return std::nullopt;
  ResolverState state;
  if (!state.ready()) return std::nullopt;
  std::vector<uint8_t> answer(DNSQUERY_ANSWER_MAX);
  const int n = res_nquery(state.get(), name.c_str(), ns_c_in, type, answer.data(),
                           static_cast<int>(answer.size()));
  // Covers both a failed query (negative n) and a reply too short to hold a header.
  if (n < static_cast<int>(HEADER_SIZE)) return std::nullopt;
  // The resolver reports the length the server sent, which can exceed what it kept.
  answer.resize(std::min(static_cast<std::size_t>(n), answer.size()));
  return answer;
}

std::optional<std::vector<DnsMx>> dnsquery_mx(const std::string &name) {
  const std::optional<std::vector<uint8_t>> answer = dnsquery_send(name, DNSQUERY_TYPE_MX);
  if (!answer) return std::nullopt;
  return dnsquery_mx_walk(*answer);
}
