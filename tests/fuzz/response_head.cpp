// Response heads as servers send them, and the head the proxy writes to the client from one:
// parsed again it must give the same status, framing and copied lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/filebuf.h"
#include "fuzz_util.h"
#include "http/connection.h"
#include "http/header.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string_view text = in.rest();
  (void)header_type(text, text.size());

  HeaderResult result = HEADER_OK;
  std::unique_ptr<HEADER> first = http_header_parse_response(text, &result);
  FUZZ_CHECK((first != nullptr) == (result == HEADER_OK), "result agrees with the record");
  if (!first) return 0;
  FUZZ_CHECK(!(first->chunked && (first->flags & HDR_LENGTH)), "one body framing");
  // An HTTP/0.9 answer has no head to write back.
  if (first->version == 0) return 0;

  CONNECTION_T conn;
  Filebuf out;
  header_send_filebuf(&out, first.get(), &conn, HEADER_SEND_CLIENT);
  const std::string text2(out.view());
  std::unique_ptr<HEADER> second = http_header_parse_response(text2, &result);
  if (!second) {
    std::fprintf(stderr, "written head:\n%s\n", text2.c_str());
    FUZZ_CHECK(false, "the head the proxy writes parses again");
  }
  FUZZ_CHECK(second->code == first->code, "status kept");
  FUZZ_CHECK(second->chunked == first->chunked, "chunked framing kept");
  FUZZ_CHECK((second->flags & HDR_LENGTH) == (first->flags & HDR_LENGTH), "length framing kept");
  FUZZ_CHECK(second->content_length == first->content_length, "length kept");
  FUZZ_CHECK(second->location == first->location, "location kept");
  FUZZ_CHECK(second->content_type == first->content_type, "content type kept");
  // The lines copied from the server come back first and in order; the proxy's own
  // (X-ClientID, ...) follow them.
  std::size_t i = 0;
  for (const HTTP_HEADER &line : first->headers) {
    if (!line.pass) continue;
    while (i < second->headers.size() && !second->headers[i].pass) ++i;
    FUZZ_CHECK(i < second->headers.size(), "copied line present");
    FUZZ_CHECK(second->headers[i].name == line.name && second->headers[i].value == line.value,
               "copied line unchanged");
    ++i;
  }
  return 0;
}
