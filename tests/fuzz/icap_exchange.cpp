// One whole ICAP exchange against a stand-in server on loopback that answers every
// connection with the input: the answer head, "100 Continue" and the interim answers, the
// encapsulated HTTP heads and the chunked body are all read from its bytes. The first byte
// chooses request or response modification, the preview size and the body size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/filebuf.h"
#include "fuzz_util.h"
#include "http/connection.h"
#include "http/header.h"
#include "scan/icap.h"

namespace {

int listener_port = 0;

int listener() {
  static int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      std::abort();
    listener_port = ntohs(a.sin_port);
    return s;
  }();
  return fd;
}

std::atomic<bool> stopping{false};

// Answers each connection with the answer, then reads what comes until the client closes;
// ends at the first connection made after `stopping` is set.
void stand_in(std::string answer) {
  for (;;) {
    pollfd p{listener(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    const int c = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (stopping.load()) {
      ::close(c);
      return;
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(c, SHUT_WR);
    char buf[4096];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
}

void stop_stand_in() {
  stopping.store(true);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(listener_port));
  (void)::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::close(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  (void)listener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const std::string answer(in.rest().substr(0, 16384));
  const int flags = (mode & 1) ? ICAP_MODE_RESPONSE : ICAP_MODE_REQUEST;
  const unsigned preview = (mode & 2) ? 4u : (mode & 4) ? 0u : ICAP_PREVIEW_NONE;
  const std::size_t body_size = (mode >> 3) * 3u;

  CONNECTION_T conn;
  conn.timeout = 1;
  conn.ctimeout = 1;
  conn.header = http_header_parse_request(
      "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
      "Content-Length: " + std::to_string(body_size) + "\r\n\r\n");
  FUZZ_CHECK(conn.header != nullptr, "fixed request head parses");
  if (flags == ICAP_MODE_RESPONSE) {
    conn.rheader = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(body_size) + "\r\n\r\n");
    FUZZ_CHECK(conn.rheader != nullptr, "fixed response head parses");
  }
  Filebuf body;
  body.Add(std::string(body_size, 'b'));

  stopping.store(false);
  std::thread peer(stand_in, answer);
  IcapTarget target;
  target.host = "127.0.0.1";
  target.service = "/scan";
  target.port = static_cast<unsigned>(listener_port);
  const IcapResult r = protocol_icap(&conn, &body, flags, target, preview);
  stop_stand_in();
  peer.join();
  // The protocol name is case-insensitive in ICAP's grammar; the version must be 1.x. Empty
  // lines before the status line are passed over, as for any head.
  const std::size_t status = std::min(answer.find_first_not_of("\r\n"), answer.size());
  if (r == IcapResult::MODIFIED)
    FUZZ_CHECK(answer.size() > status + 7 &&
                   strncasecmp(answer.c_str() + status, "ICAP/1.", 7) == 0,
               "only an ICAP/1.x answer modifies the message");
  if (r == IcapResult::UNMODIFIED) FUZZ_CHECK(answer.find(" 204") != std::string::npos, "204");
  return 0;
}
