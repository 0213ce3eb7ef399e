/*
 * Reads the DER layers of a SPNEGO initial token down to its Kerberos mechanism token, and writes
 * the DER of a NegTokenTarg reply. DerReader walks one nesting level: each next() yields a tag and
 * a view of the content, and a fresh reader over that content descends a level, so every view
 * returned points into the caller's bytes. parseNegTokenInit checks each layer in turn and returns
 * at the first that is out of shape; put_length and element produce the matching encoding for the
 * reply.
 */
#include "auth/spnego.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

// Object identifiers, DER content bytes only.
constexpr std::string_view OID_SPNEGO{"\x2b\x06\x01\x05\x05\x02", 6};            // 1.3.6.1.5.5.2
constexpr std::string_view OID_KRB5{"\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9};  // 1.2.840.113554.1.2.2
constexpr std::string_view OID_KRB5_MS{"\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9};  // 1.2.840.48018.1.2.2

constexpr unsigned char TAG_APPLICATION_0 = 0x60;
constexpr unsigned char TAG_OID = 0x06;
constexpr unsigned char TAG_OCTET_STRING = 0x04;
constexpr unsigned char TAG_ENUMERATED = 0x0a;
constexpr unsigned char TAG_SEQUENCE = 0x30;
constexpr unsigned char TAG_CONTEXT_0 = 0xa0;
constexpr unsigned char TAG_CONTEXT_1 = 0xa1;
constexpr unsigned char TAG_CONTEXT_2 = 0xa2;

// Longest length this reader and writer handle: four length bytes.
constexpr std::size_t DER_LENGTH_BYTES_MAX = 4;

// One element read by DerReader: its tag byte and a view of its content, with the tag and length
// bytes left out.
struct Element {
  unsigned char tag;
  std::string_view content;
};

// Cursor over DER bytes; each read checks the element's length against what is left.
class DerReader {
 public:
  explicit DerReader(std::string_view data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }

  std::optional<unsigned char> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return static_cast<unsigned char>(rest_[0]);
  }

  std::optional<Element> next() {
    if (rest_.size() < 2) return std::nullopt;
    const auto tag = static_cast<unsigned char>(rest_[0]);
    // Multi-byte tags do not occur in these messages.
    if ((tag & 0x1f) == 0x1f) return std::nullopt;
    std::size_t pos = 1;
    const auto first = static_cast<unsigned char>(rest_[pos++]);
    std::size_t length = 0;
    // Short form: a length byte 0x05 means five content bytes.
    if (first < 0x80) {
      length = first;
    } else {
      // Long form: 0x82 0x01 0x00 gives count 2 and length 256.
      const std::size_t count = first & 0x7f;
      // 0x80 is the indefinite form, which DER forbids.
      if (count == 0 || count > DER_LENGTH_BYTES_MAX || count > rest_.size() - pos) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i)
        length = length << 8 | static_cast<unsigned char>(rest_[pos++]);
    }
    // Comparing with what is left, not adding to pos, keeps a four-byte length from overflowing
    // the check.
    if (length > rest_.size() - pos) return std::nullopt;
    Element e{tag, rest_.substr(pos, length)};
    // The reader moves past the whole element, tag, length and content.
    rest_.remove_prefix(pos + length);
    return e;
  }

  std::optional<Element> next(unsigned char tag) {
    auto e = next();
    // An element of the wrong tag is consumed too; every caller treats that as the end of parsing.
    if (!e || e->tag != tag) return std::nullopt;
    return e;
  }

 private:
  std::string_view rest_;
};

void put_length(std::string &out, std::size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  unsigned char bytes[DER_LENGTH_BYTES_MAX];
  std::size_t n = 0;
  // Bytes are collected least significant first and written back in reverse: 300 (0x12c) becomes
  // 0x82 0x01 0x2c.
  for (; length > 0; length >>= 8) bytes[n++] = static_cast<unsigned char>(length & 0xff);
  out += static_cast<char>(0x80 | n);
  while (n > 0) out += static_cast<char>(bytes[--n]);
}

std::string element(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  put_length(out, content.size());
  out += content;
  return out;
}

}  // namespace

int parseNegTokenInit(std::string_view data, std::string_view &token) {
  token = {};
  // Only the first byte decides between the not-SPNEGO results, so a caller can fall back to using
  // the bytes as they are.
  if (data.empty() || static_cast<unsigned char>(data[0]) != TAG_APPLICATION_0) {
    if (!data.empty() && static_cast<unsigned char>(data[0]) == TAG_CONTEXT_1) return SPNEGO_NOT_INIT;
    return SPNEGO_NOT_GSS;
  }
  DerReader outer(data);
  auto framed = outer.next(TAG_APPLICATION_0);
  // Bytes after the outer element make the token malformed, not merely longer.
  if (!framed || !outer.empty()) return SPNEGO_MALFORMED;

  DerReader gss(framed->content);
  auto mech = gss.next(TAG_OID);
  if (!mech) return SPNEGO_MALFORMED;
  // A well-formed GSS-API token of another mechanism is reported as 101, so the caller can use it
  // as it is.
  if (mech->content != OID_SPNEGO) return SPNEGO_OTHER_MECH;

  auto wrapper = gss.next(TAG_CONTEXT_0);
  if (!wrapper || !gss.empty()) return SPNEGO_MALFORMED;
  DerReader init_reader(wrapper->content);
  auto init = init_reader.next(TAG_SEQUENCE);
  if (!init || !init_reader.empty()) return SPNEGO_MALFORMED;

  // NegTokenInit: [0] mechTypes, [1] reqFlags, [2] mechToken, [3] mechListMIC; all but the
  // mechanism list optional, in this order.
  DerReader fields(init->content);
  auto types = fields.next(TAG_CONTEXT_0);
  if (!types) return SPNEGO_MALFORMED;
  DerReader types_reader(types->content);
  auto list = types_reader.next(TAG_SEQUENCE);
  if (!list || !types_reader.empty()) return SPNEGO_MALFORMED;
  DerReader list_reader(list->content);
  // Only the first mechanism offered decides whether this is Kerberos; the others are checked for
  // shape alone.
  auto first = list_reader.next(TAG_OID);
  if (!first) return SPNEGO_MALFORMED;
  while (!list_reader.empty())
    if (!list_reader.next(TAG_OID)) return SPNEGO_MALFORMED;
  const bool kerberos = first->content == OID_KRB5 || first->content == OID_KRB5_MS;

  std::string_view mech_token;
  bool have_token = false;
  // Starting from [0] means the next field must be [1], [2] or [3], each tag above the last: [2]
  // then [1] is malformed, and so is [2] twice.
  unsigned char last_tag = TAG_CONTEXT_0;
  while (!fields.empty()) {
    auto field = fields.next();
    // Context tags [1] to [3], each at most once and in order.
    if (!field || field->tag <= last_tag || field->tag > TAG_CONTEXT_0 + 3) return SPNEGO_MALFORMED;
    last_tag = field->tag;
    // reqFlags and mechListMIC are checked for framing only and their content is not read.
    if (field->tag != TAG_CONTEXT_2) continue;
    DerReader octets(field->content);
    auto inner = octets.next(TAG_OCTET_STRING);
    if (!inner || !octets.empty()) return SPNEGO_MALFORMED;
    mech_token = inner->content;
    have_token = true;
  }
  // The Kerberos test comes after every field is walked, so a malformed later field reports 200
  // even when the mechanism is not Kerberos.
  if (!kerberos) return SPNEGO_NOT_KERBEROS;
  if (!have_token || mech_token.empty()) return SPNEGO_NO_MECH_TOKEN;
  token = mech_token;
  return SPNEGO_OK;
}

int makeNegTokenTarg(std::string_view token, std::string &out) {
  // Lengths are written with at most four bytes; leave room for the enclosing headers.
  if (token.size() > 0xffffff00u) return -1;
  std::string fields;
  // The enumerated value 0 is a single zero content byte.
  fields += element(TAG_CONTEXT_0, element(TAG_ENUMERATED, std::string_view("\0", 1)));  // accept-completed
  fields += element(TAG_CONTEXT_1, element(TAG_OID, OID_KRB5_MS));
  fields += element(TAG_CONTEXT_2, element(TAG_OCTET_STRING, token));
  // The fields are written in tag order [0], [1], [2], then wrapped in a SEQUENCE and the outer
  // [1].
  out = element(TAG_CONTEXT_1, element(TAG_SEQUENCE, fields));
  return 0;
}
