// IPv4 address texts from clients and configuration: the access rules' parser against
// inet_pton, the dotted-quad test and the configuration's converter against the same
// reference.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/section.h"
#include "core/misc.h"
#include "fuzz_util.h"
#include "policy/access.h"

namespace {

// inet_pton's reading of a text, which ends at its first NUL; host order.
std::optional<uint32_t> reference(std::string_view text) {
  const std::string c_text(text.substr(0, text.find('\0')));
  in_addr a{};
  if (::inet_pton(AF_INET, c_text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// The text with the leading zeros of each part removed ("01.2.003.4" -> "1.2.3.4").
std::string without_leading_zeros(std::string_view text) {
  std::string out;
  bool start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (start && c == '0' && i + 1 < text.size() && text[i + 1] != '.') continue;
    start = c == '.';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string_view text = in.rest();

  const std::optional<uint32_t> parsed = access_ipv4_parse(text);
  const std::optional<uint32_t> expected = reference(text);
  FUZZ_CHECK(parsed.has_value() == expected.has_value(), "accepted exactly when inet_pton does");
  if (parsed) FUZZ_CHECK(*parsed == *expected, "same address as inet_pton");

  // isip accepts leading zeros (three digits at most); otherwise inet_pton's dotted quads.
  if (isip(text)) {
    FUZZ_CHECK(text.find('\0') == std::string_view::npos, "no NUL in an address");
    FUZZ_CHECK(reference(without_leading_zeros(text)).has_value(), "a dotted quad");
  } else if (text.find('\0') == std::string_view::npos && expected) {
    FUZZ_CHECK(false, "every address inet_pton reads is a dotted quad");
  }

  try {
    const uint32_t value = address_to_int(text);
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' ||
                                trimmed[0] == '\r' || trimmed[0] == '\v' || trimmed[0] == '\f'))
      trimmed.remove_prefix(1);
    if (const std::optional<uint32_t> r = reference(without_leading_zeros(trimmed)))
      FUZZ_CHECK(value == *r, "the configuration reads the same address");
  } catch (const ConfigError &) {
  }
  return 0;
}
