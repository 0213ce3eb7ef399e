// The chunked decoder: a server's chunked response body read into a buffer, and a client's
// chunked request body. The first byte chooses the mode. Raw mode feeds the bytes as they
// are. Encoded mode cuts the rest of the input into chunks whose sizes the input also
// chooses, with optional extensions and trailers: the decoder must give back exactly the
// bytes that were encoded.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/filebuf.h"
#include "fuzz_util.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/socket.h"

namespace {

// A valid chunked stream of body; sizes and decorations come from `shape`.
std::string chunked_encode(std::string_view body, FuzzInput &shape) {
  std::string out;
  while (!body.empty()) {
    const std::size_t n = std::min<std::size_t>(body.size(), 1 + shape.byte() % 64);
    char line[40];
    const uint8_t style = shape.byte();
    std::snprintf(line, sizeof line, (style & 1) ? "%zX" : "%zx", n);
    out += line;
    if (style & 2) out += ";ext=1";
    out += "\r\n";
    out.append(body.substr(0, n));
    out += "\r\n";
    body.remove_prefix(n);
  }
  out += "0\r\n";
  if (shape.byte() & 1) out += "X-Trailer: 1\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const bool encoded = mode & 1;
  const bool from_client = mode & 2;

  std::string body, wire;
  if (encoded) {
    const std::size_t body_size = in.byte() * 8u;
    body = std::string(in.take(body_size));
    wire = chunked_encode(body, in);
  } else {
    wire = std::string(in.rest());
  }
  // The chunk-size line reader alone, on the first line.
  uint64_t chunk = 0;
  (void)header_chunk_size(std::string_view(wire).substr(0, wire.find('\n') + 1), &chunk);

  FuzzPeer peer(wire);
  CONNECTION_T conn;
  conn.timeout = 1;
  std::unique_ptr<Filebuf> got;
  if (from_client) {
    conn.header = http_header_parse_request(
        "POST http://example.com/ HTTP/1.1\r\nHost: example.com\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    FUZZ_CHECK(conn.header && conn.header->chunked, "fixed request head parses");
    conn.client = std::make_unique<Socket>(peer.release());
    const HttpRequestBody r = http_request_body_read(&conn, 1u << 20);
    if (r == HTTP_BODY_BUFFERED && conn.postbody) got = std::move(conn.postbody);
    if (encoded) FUZZ_CHECK(r == HTTP_BODY_BUFFERED, "a valid chunked body is read whole");
  } else {
    conn.rheader = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    FUZZ_CHECK(conn.rheader && conn.rheader->chunked, "fixed response head parses");
    conn.server = std::make_unique<Socket>(peer.release());
    got = http_transfer_filebuf(&conn, 1);
    FUZZ_CHECK(got != nullptr, "a buffer is always returned");
    if (encoded) FUZZ_CHECK(!(conn.flags & CONN_FAILED), "a valid chunked body is read whole");
    if (conn.flags & CONN_FAILED) got.reset();
  }
  if (got) FUZZ_CHECK(got->length() <= wire.size(), "decoded body no longer than the wire");
  if (encoded) {
    FUZZ_CHECK(got && got->view() == body, "decoded body equals the encoded one");
  }
  return 0;
}
