// Request heads as clients send them: the request line with its URL and Host checks, the
// header lines and the body framing. A head that parses is written as the proxy forwards it
// to a parent and parsed again: the second parse must accept it and give the same request,
// and writing that one again must give the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"
#include "fuzz_util.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

std::string written(const HEADER &h, CONNECTION_T &conn, int kind) {
  Filebuf out;
  header_send_filebuf(&out, &h, &conn, kind);
  return std::string(out.view());
}

// The lines the writer copies as they are, in their order.
HeaderLines passed(const HEADER &h) {
  HeaderLines lines;
  for (const HTTP_HEADER &line : h.headers)
    if (line.pass) lines.push_back(line);
  return lines;
}

bool same_lines(const HeaderLines &a, const HeaderLines &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string_view text = in.rest();
  (void)header_length(text, HEADER_MAX);
  (void)header_loggable(text);

  HeaderResult result = HEADER_OK;
  std::unique_ptr<HEADER> first = http_header_parse_request(text, &result);
  FUZZ_CHECK((first != nullptr) == (result == HEADER_OK), "result agrees with the record");
  if (!first) return 0;
  // 0: a scheme without a default port and no port written.
  FUZZ_CHECK(first->port >= 0 && first->port <= 65535, "port in range");
  if (first->port == 0) FUZZ_CHECK(protocol_port(first->proto) == 0, "a known scheme has its port");
  FUZZ_CHECK(!(first->chunked && (first->flags & HDR_LENGTH)), "one body framing");
  (void)http_header_dup(first.get());

  // Only a proxy request is forwarded as parsed; the others are completed by the pipeline
  // first (the host of an origin-form request comes from its Host line).
  if (first->type != HEADER_PROXY) return 0;
  CONNECTION_T conn;
  const std::string text2 = written(*first, conn, HEADER_SEND_PARENT);
  std::unique_ptr<HEADER> second = http_header_parse_request(text2, &result);
  if (!second) {
    std::fprintf(stderr, "written head:\n%s\n", text2.c_str());
    FUZZ_CHECK(false, "the head the proxy writes parses again");
  }
  FUZZ_CHECK(second->method == first->method, "method kept");
  FUZZ_CHECK(second->host == first->host, "host kept");
  FUZZ_CHECK(second->port == first->port, "port kept");
  FUZZ_CHECK(second->file == first->file, "path kept");
  FUZZ_CHECK(second->chunked == first->chunked, "chunked framing kept");
  FUZZ_CHECK((second->flags & HDR_LENGTH) == (first->flags & HDR_LENGTH), "length framing kept");
  FUZZ_CHECK(second->content_length == first->content_length, "length kept");
  FUZZ_CHECK(same_lines(passed(*second), passed(*first)), "copied lines kept");

  const std::string text3 = written(*second, conn, HEADER_SEND_PARENT);
  if (text3 != text2) {
    std::fprintf(stderr, "first write:\n%s\nsecond write:\n%s\n", text2.c_str(), text3.c_str());
    FUZZ_CHECK(false, "writing a re-parsed head gives the same text");
  }
  return 0;
}
