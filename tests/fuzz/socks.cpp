// The replies of SOCKS4 and SOCKS5 parents, read by the client handshakes from a socket that
// delivers the input and then end of file. The outcome is compared with a reading of the
// same bytes by the rules of the two protocols.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "parents/forward.h"

namespace {

// What proxy_socks4 must return for a reply.
int socks4_expected(std::string_view reply) {
  if (reply.size() < 8) return -2;
  switch (static_cast<uint8_t>(reply[1])) {
    case 90: return 1;
    case 91: return -2;
    case 92:
    case 93: return -4;
    default: return -1;
  }
}

// What proxy_socks5 must return for the server's bytes, with or without credentials.
int socks5_expected(std::string_view in, bool credentials) {
  auto take = [&](std::size_t n, std::string_view *out) {
    if (in.size() < n) return false;
    *out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  };
  std::string_view choice, status, reply, length, rest;
  if (!take(2, &choice)) return -2;
  if (choice[1] == 2) {
    if (!credentials || !take(2, &status) || status[1] != 0) return -2;
  } else if (choice[1] != 0) {
    return -2;
  }
  if (!take(4, &reply) || reply[1] != 0) return -2;
  std::size_t n = 2;
  switch (reply[3]) {
    case 1: n = 4 + 2; break;
    case 3:
      if (!take(1, &length)) return -2;
      n = static_cast<uint8_t>(length[0]) + std::size_t{2};
      break;
    case 4: n = 16 + 2; break;
    default: break;
  }
  return take(n, &rest) ? 1 : -2;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const bool socks5 = mode & 1;
  const bool credentials = mode & 2;
  const std::string_view bytes = in.rest().substr(0, 4096);

  FuzzPeer peer(bytes);
  CONNECTION_T conn;
  conn.ctimeout = 1;
  conn.header = http_header_parse_request("CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n");
  FUZZ_CHECK(conn.header != nullptr, "fixed request head parses");
  if (credentials) {
    conn.proxy_user = "user";
    conn.proxy_password = "secret";
  }
  conn.server = std::make_unique<Socket>(peer.release());
  if (socks5) {
    const int r = proxy_socks5(&conn);
    FUZZ_CHECK(r == socks5_expected(bytes, credentials), "SOCKS5 outcome");
  } else {
    const int r = proxy_socks4(&conn);
    FUZZ_CHECK(r == socks4_expected(bytes), "SOCKS4 outcome");
  }
  return 0;
}
