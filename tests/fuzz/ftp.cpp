// What FTP servers send on the control connection: reply codes, multi-line replies, the
// addresses of PASV and EPSV answers, and the whole dialog of the gateway. The first byte
// chooses whether the rest is also played as a server's side of a dialog (a socket that gives
// the bytes and then end of file) for a directory request from a client.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/misc.h"
#include "fuzz_util.h"
#include "gateway/ftp.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

namespace {

int reply_code_expected(std::string_view line) {
  if (line.size() < 3) return -1;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return -1;
  if (line.size() > 3 && std::string_view(" -\r\n").find(line[3]) == std::string_view::npos)
    return -1;
  return std::stoi(std::string(line.substr(0, 3)));
}

void check_line(std::string_view line) {
  FUZZ_CHECK(ftp_reply_code(line) == reply_code_expected(line), "reply code");
  const int port = ftp_epsv_port(line);
  FUZZ_CHECK(port == -1 || (port >= 1 && port <= 65535), "EPSV port in range");
  if (const std::optional<sockaddr_in> a = ftpport_parse(line)) {
    const std::string written = ftpport_create(*a);
    const std::optional<sockaddr_in> b = ftpport_parse(written);
    FUZZ_CHECK(b && b->sin_addr.s_addr == a->sin_addr.s_addr && b->sin_port == a->sin_port,
               "a PASV address reads back from its written form");
  }
  if (const std::size_t open = line.find('('); open != std::string_view::npos) {
    if (const std::optional<sockaddr_in> a = ftpport_parse(line.substr(open + 1))) (void)a;
  }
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
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    check_line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (!(mode & 1)) return 0;

  // The dialog: the server's replies are the input; the client's page goes unread.
  FuzzPeer server(text);
  FuzzPeer client("");
  CONNECTION_T conn;
  conn.timeout = 1;
  conn.ctimeout = 1;
  conn.header = http_header_parse_request(
      (mode & 2) ? "GET ftp://user:pw@ftp.example.com/pub/file.txt HTTP/1.1\r\n\r\n"
                 : "GET ftp://ftp.example.com/pub/ HTTP/1.1\r\n\r\n");
  FUZZ_CHECK(conn.header != nullptr, "fixed request head parses");
  conn.server = std::make_unique<Socket>(server.release());
  conn.client = std::make_unique<Socket>(client.release());
  (void)protocol_ftp(&conn);
  return 0;
}
