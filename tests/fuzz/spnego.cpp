// SPNEGO tokens of Negotiate logins: the DER reader of a client's NegTokenInit. Raw input is
// read as a token; the input is also wrapped as the Kerberos token of a well-formed
// NegTokenInit, which must give it back whole, and as the acceptor's answer, which must be a
// later SPNEGO message whose outer length covers it exactly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/spnego.h"
#include "fuzz_util.h"

namespace {

std::string der(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n <= 0xff) {
    out += '\x81';
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += '\x83';
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  }
  out += content;
  return out;
}

// A NegTokenInit offering Kerberos V5 (its standard or its Microsoft identifier) first.
std::string neg_token_init(std::string_view token, bool microsoft, bool flags) {
  const std::string_view krb5 = microsoft ? std::string_view("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9)
                                          : std::string_view("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
  std::string fields = der(0xa0, der(0x30, der(0x06, krb5)));
  if (flags) fields += der(0xa1, der(0x03, std::string_view("\x01\x00", 2)));
  fields += der(0xa2, der(0x04, token));
  return der(0x60, der(0x06, std::string_view("\x2b\x06\x01\x05\x05\x02", 6)) +
                       der(0xa0, der(0x30, fields)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string_view raw = in.rest();

  std::string_view token;
  const int r = parseNegTokenInit(raw, token);
  if (r == SPNEGO_OK) {
    FUZZ_CHECK(!token.empty(), "a token is given");
    FUZZ_CHECK(token.data() >= raw.data() && token.data() + token.size() <= raw.data() + raw.size(),
               "the token lies inside the bytes that arrived");
  } else {
    FUZZ_CHECK(token.empty(), "no token without success");
  }

  if (!raw.empty()) {
    const uint8_t shape = static_cast<uint8_t>(raw[0]);
    const std::string wrapped = neg_token_init(raw, shape & 1, shape & 2);
    std::string_view inner;
    FUZZ_CHECK(parseNegTokenInit(wrapped, inner) == SPNEGO_OK, "a well-formed token is read");
    FUZZ_CHECK(inner == raw, "the Kerberos token comes back whole");
  }

  std::string answer;
  FUZZ_CHECK(makeNegTokenTarg(raw, answer) == 0, "an answer is written");
  FUZZ_CHECK(parseNegTokenInit(answer, token) == SPNEGO_NOT_INIT, "an answer is a later message");
  FUZZ_CHECK(answer.size() >= 2 && static_cast<unsigned char>(answer[0]) == 0xa1, "[1] outside");
  const auto first = static_cast<unsigned char>(answer[1]);
  std::size_t length = first, header = 2;
  if (first >= 0x80) {
    header += first & 0x7f;
    length = 0;
    for (std::size_t i = 2; i < header; ++i) length = length << 8 | static_cast<unsigned char>(answer[i]);
  }
  FUZZ_CHECK(header + length == answer.size(), "the outer length covers the answer exactly");
  return 0;
}
