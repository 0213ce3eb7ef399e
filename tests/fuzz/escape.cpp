// The escaping styles against their decoders: URL encoding, Base64 (credentials of Basic
// logins), and the access-log field styles, whose output must never change a log line's
// layout. The first byte picks the length bound given to the URL coder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/compat.h"
#include "core/misc.h"
#include "fuzz_util.h"
#include "http/header.h"
#include "logs/accesslog.h"

namespace {

bool has_control(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t bound = in.byte();
  const std::string_view text = in.rest();

  // URL encoding: decode(encode(s)) is s, NULs excepted (see nul_as_written).
  const std::string encoded = url_encode(text);
  for (const char c : encoded)
    FUZZ_CHECK(c != ' ' && (static_cast<unsigned char>(c) >= 0x80 || !has_control({&c, 1})),
               "no blank or control character in an encoded text");
  FUZZ_CHECK(url_decode(encoded) == nul_as_written(text), "url_decode(url_encode(s)) == s");
  const std::size_t n = bound;
  FUZZ_CHECK(url_decode(url_encode(text, n)) == nul_as_written(text.substr(0, n)),
             "a bounded encode decodes to the same prefix");
  (void)url_decode(text, n);
  (void)header_percent_decode(text);

  // Base64: every byte string survives, and a decoded text encodes back to a valid one.
  const std::string b64 = base64_encode(text);
  const std::optional<std::string> back = base64_decode(b64);
  FUZZ_CHECK(back && *back == text, "base64_decode(base64_encode(s)) == s");
  if (const std::optional<std::string> decoded = base64_decode(text)) {
    const std::optional<std::string> again = base64_decode(base64_encode(*decoded));
    FUZZ_CHECK(again && *again == *decoded, "a decoded text survives a second round");
  }

  // Log fields: one field, one line.
  for (const LogFieldStyle style : {LOGFIELD_PLAIN, LOGFIELD_BARE, LOGFIELD_QUOTED, LOGFIELD_TEXT}) {
    const std::string field = log_field(text, style);
    FUZZ_CHECK(!field.empty() && field.size() <= LOG_FIELD_MAX, "a field is bounded");
    FUZZ_CHECK(!has_control(field), "no control character in a field");
    if (style != LOGFIELD_TEXT) FUZZ_CHECK(field.find(' ') == std::string::npos, "no blank");
    if (style == LOGFIELD_BARE) FUZZ_CHECK(field.find('"') == std::string::npos, "no quote");
    if (style == LOGFIELD_QUOTED || style == LOGFIELD_TEXT) {
      // Every quote is escaped: an odd run of backslashes in front of it.
      for (std::size_t i = field.find('"'); i != std::string::npos; i = field.find('"', i + 1)) {
        std::size_t slashes = 0;
        while (slashes < i && field[i - 1 - slashes] == '\\') ++slashes;
        FUZZ_CHECK(slashes % 2 == 1, "every quote escaped");
      }
    }
  }

  // HTML for pages: none of the characters that open markup or end an attribute.
  std::string html;
  html_escape_append(html, text);
  FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos, "HTML-escaped");
  (void)string_to_html(text, bound & 7);
  return 0;
}
