// What ICAP servers answer: the answer head ("ICAP/1.0 200 OK" and its lines, read as the
// client reads it) and the offsets of its Encapsulated value; an Encapsulated value written
// from offsets the input chooses must read back to those offsets. The audit text made of an
// answer's values must stay one quoted word.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "http/header.h"
#include "scan/icap.h"

namespace {

void check_audit(std::string_view value) {
  const std::string audit = icap_audit_text(value);
  FUZZ_CHECK(audit.size() <= ICAP_VALUE_MAX, "bounded audit text");
  FUZZ_CHECK(audit.find_first_of("\" \t") == std::string::npos, "no quote or blank");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view text = in.rest();

  (void)encapsulation_parse(text);
  check_audit(text);
  if (text.starts_with("ICAP/")) {
    if (std::unique_ptr<HEADER> h = http_header_parse_response(text)) {
      (void)encapsulation_parse(h->encapsulated);
      for (const HTTP_HEADER &line : h->headers) check_audit(line.value);
    }
  }

  // Offsets written in a value must read back; entities the value does not name stay -1.
  FuzzInput shape(data, size);
  Encapsulation expected;
  long *const slots[] = {&expected.req_hdr, &expected.res_hdr, &expected.req_body,
                         &expected.res_body, &expected.null_body};
  const char *const names[] = {"req-hdr=", "RES-HDR=", "req-body=", "Res-Body=", "null-body="};
  std::string value;
  for (int i = 0; i < 5; ++i) {
    const uint8_t pick = shape.byte();
    if (!(pick & 1)) continue;
    long offset = 0;
    for (int k = 0; k < 3; ++k) offset = offset << 8 | shape.byte();
    if (mode & 1) offset *= 1000003;
    *slots[i] = offset;
    if (!value.empty()) value += (pick & 2) ? ", " : ",";
    value += names[i] + std::to_string(offset);
  }
  const Encapsulation got = encapsulation_parse(value);
  FUZZ_CHECK(got.req_hdr == expected.req_hdr && got.res_hdr == expected.res_hdr &&
                 got.req_body == expected.req_body && got.res_body == expected.res_body &&
                 got.null_body == expected.null_body,
             "written offsets read back");
  return 0;
}
