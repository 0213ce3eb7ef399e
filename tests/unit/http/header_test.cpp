#include "http/header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/filebuf.h"
#include "http/connection.h"
#include "net/socket.h"
#include "proxy/main.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t e = s.find("\r\n", pos);
    if (e == std::string_view::npos) {
      if (pos < s.size()) out.emplace_back(s.substr(pos));
      break;
    }
    out.emplace_back(s.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

std::string written(const HEADER *h, CONNECTION_T *conn, int kind) {
  Filebuf fb;
  header_send_filebuf(&fb, h, conn, kind);
  return std::string(fb.view());
}

std::unique_ptr<HEADER> request(std::string_view text) {
  HeaderResult r = HEADER_BAD_RESPONSE;
  auto h = http_header_parse_request(text, &r);
  EXPECT_EQ(r, HEADER_OK) << text;
  return h;
}

std::unique_ptr<HEADER> response(std::string_view text) {
  HeaderResult r = HEADER_BAD_REQUEST;
  auto h = http_header_parse_response(text, &r);
  EXPECT_EQ(r, HEADER_OK) << text;
  return h;
}

const HTTP_HEADER *find_line(const HEADER &h, std::string_view name) {
  for (const HTTP_HEADER &l : h.headers)
    if (l.name == name) return &l;
  return nullptr;
}

// A head of exactly `total` characters: request line, filler lines, empty line.
std::string head_of_size(std::size_t total) {
  std::string head = "GET / HTTP/1.1\r\n";
  std::size_t remaining = total - head.size() - 2;
  constexpr std::size_t LINE = 10007;
  while (remaining >= LINE + 8) {
    head += "X-F: " + std::string(LINE - 7, 'a') + "\r\n";
    remaining -= LINE;
  }
  head += "X-F: " + std::string(remaining - 7, 'b') + "\r\n";
  head += "\r\n";
  EXPECT_EQ(head.size(), total);
  return head;
}

// ---- request line and URL --------------------------------------------------------------

struct RequestCase {
  const char *text;
  int type;
  const char *proto, *host, *file;
  int port, version, flags;
  const char *username, *password;
};

TEST(HeaderParseRequest, RequestLinesAndUrls) {
  const RequestCase cases[] = {
      {"GET http://user:pa%40ss@Host.EXAMPLE:8080/a#frag HTTP/1.0\r\n\r\n", HEADER_PROXY, "http",
       "host.example", "/a", 8080, 1, HDR_PRIVATE, "user", "pa@ss"},
      {"GET http://example.com HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com", "/", 80, 2,
       HDR_DEFAULTPORT, "", ""},
      {"GET HTTP://Example.com:80/x HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com", "/x",
       80, 2, 0, "", ""},
      {"GET ftp://files.example.com/pub/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "ftp",
       "files.example.com", "/pub/", 21, 2, HDR_DEFAULTPORT, "", ""},
      {"GET gopher://g.example.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "gopher", "g.example.com",
       "/", 0, 2, HDR_DEFAULTPORT, "", ""},
      {"GET http://example.com?x=1 HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com",
       "/?x=1", 80, 2, HDR_DEFAULTPORT, "", ""},
      // An at sign in the path is no credential.
      {"GET http://example.com/a@b:c HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com",
       "/a@b:c", 80, 2, HDR_DEFAULTPORT, "", ""},
      // Half credentials are removed but not kept.
      {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com", "/",
       80, 2, HDR_DEFAULTPORT, "", ""},
      {"GET http://u:p+q@example.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com", "/",
       80, 2, HDR_DEFAULTPORT | HDR_PRIVATE, "u", "p+q"},
      {"GET http://Ex%41mple.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "example.com", "/", 80,
       2, HDR_DEFAULTPORT, "", ""},
      {"GET http://xx--fresh.xx--bypass[-f].example.com/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "http",
       "xx--fresh.xx--bypass[-f].example.com", "/", 80, 2, HDR_DEFAULTPORT, "", ""},
      {"CONNECT secure.example.com:8443 HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect",
       "secure.example.com", "/", 8443, 2, 0, "", ""},
      {"connect secure.example.com HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect",
       "secure.example.com", "/", 443, 2, HDR_DEFAULTPORT, "", ""},
      {"GET /path/x?q=1#frag HTTP/1.1\r\n\r\n", HEADER_TRANSPARENT, "http", "", "/path/x?q=1", 80,
       2, 0, "", ""},
      {"GET /index.html\r\n\r\n", HEADER_TRANSPARENT, "http", "", "/index.html", 80, 1, 0, "", ""},
      {"POST http://e.com/ http/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      // IPv6 literals stay in brackets, in one spelling; a mapped address is its IPv4 one.
      {"GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "[::1]", "/x", 8080, 2, 0,
       "", ""},
      {"GET http://[2001:DB8:0:0::1] HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "[2001:db8::1]", "/",
       80, 2, HDR_DEFAULTPORT, "", ""},
      {"GET http://u:p@[::1]:81/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "[::1]", "/", 81, 2,
       HDR_PRIVATE, "u", "p"},
      {"GET http://[::ffff:192.0.2.1]:81/ HTTP/1.1\r\n\r\n", HEADER_PROXY, "http", "192.0.2.1", "/",
       81, 2, 0, "", ""},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect", "[::1]", "/", 443, 2, 0, "",
       ""},
      {"CONNECT [2001:db8::5] HTTP/1.1\r\n\r\n", HEADER_CONNECT, "connect", "[2001:db8::5]", "/",
       443, 2, HDR_DEFAULTPORT, "", ""},
      {"GET http://[::1/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"GET http://[::1]8080/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"GET http://[::1]:/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"GET http://[zz::1]/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"GET http://[192.0.2.1]/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"GET http://::1:8080/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"GET http://x[::1]/ HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
      {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", -1, "", "", "", 0, 0, 0, "", ""},
  };
  for (const RequestCase &c : cases) {
    SCOPED_TRACE(c.text);
    HeaderResult r;
    auto h = http_header_parse_request(c.text, &r);
    if (c.type < 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(r, HEADER_BAD_REQUEST);
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(r, HEADER_OK);
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->proto, c.proto);
    EXPECT_EQ(h->host, c.host);
    EXPECT_EQ(h->file, c.file);
    EXPECT_EQ(h->port, c.port);
    EXPECT_EQ(h->version, c.version);
    EXPECT_EQ(h->flags, c.flags);
    EXPECT_EQ(h->username, c.username);
    EXPECT_EQ(h->password, c.password);
    EXPECT_EQ(h->code, -1);
    EXPECT_EQ(h->raw, c.text);
    if (c.type != HEADER_TRANSPARENT) {
      // Port 0 (a scheme without a default one, none named) is left out of the URL.
      const std::string port = c.port != 0 ? ":" + std::to_string(c.port) : "";
      EXPECT_EQ(h->url, std::string(c.proto) + "://" + c.host + port + c.file);
    }
  }
}

TEST(HeaderParseRequest, MethodIsKeptAsSent) {
  auto h = request("Get http://e.com/ HTTP/1.1\r\n\r\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->method, "Get");
}

TEST(HeaderParseRequest, RefusedRequestLines) {
  const std::string long_url = "http://e.com/" + std::string(HEADER_URL_MAX - 13 + 1, 'a');
  const std::string max_url = "http://e.com/" + std::string(HEADER_URL_MAX - 13, 'a');
  const struct {
    std::string text;
    HeaderResult result;
  } cases[] = {
      {"", HEADER_BAD_REQUEST},
      {"GET /\r\n", HEADER_BAD_REQUEST},
      {"GETTTTTTTTT\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET  http://e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com/ HTTP/1.1 \r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com/ HTTP/1.1x\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com/ FOO\r\n\r\n", HEADER_BAD_REQUEST},
      {std::string(HEADER_METHOD_MAX + 1, 'G') + " http://e.com/ HTTP/1.1\r\n\r\n",
       HEADER_BAD_REQUEST},
      {"G(T http://e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com/\ra HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com/"s + '\0' + "a HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com/\x7f HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      // proxy form without "://"
      {"GET http:/e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET e.com/index.html HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET ://e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET 1http://e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      // hosts
      {"GET http://ex!ample.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://a%2fb.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://a%00b.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://a+b.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      // IPv6 literals are taken (RequestLinesAndUrls); other bracketed hosts are not
      {"GET http://[v1.fe]/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://[::1]]/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http:///path HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://user:pw@/path HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://xx--fresh./ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://xx--a{b}.e.com/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      // ports
      {"GET http://e.com:0/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com:65536/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com:000080/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com:80a/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com:/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"GET http://e.com:-1/ HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      {"CONNECT e.com:99999 HTTP/1.1\r\n\r\n", HEADER_BAD_REQUEST},
      // credentials, as received and as the proxy would write them again percent-encoded
      {"GET http://" + std::string(HEADER_CREDENTIAL_MAX + 1, 'u') + ":p@e.com/ HTTP/1.1\r\n\r\n",
       HEADER_BAD_REQUEST},
      {"GET http://u:" + std::string(HEADER_CREDENTIAL_MAX / 3 + 1, '!') +
           "@e.com/ HTTP/1.1\r\n\r\n",
       HEADER_BAD_REQUEST},
      {"GET http://" + std::string(HEADER_CREDENTIAL_MAX / 3 + 1, '$') +
           ":p@e.com/ HTTP/1.1\r\n\r\n",
       HEADER_BAD_REQUEST},
      {"GET http://u:" + std::string(HEADER_CREDENTIAL_MAX / 3, '!') + "@e.com/ HTTP/1.1\r\n\r\n",
       HEADER_OK},
      // Half credentials are dropped, not written again: no limit on what they would become.
      {"GET http://:" + std::string(HEADER_CREDENTIAL_MAX, '!') + "@e.com/ HTTP/1.1\r\n\r\n",
       HEADER_OK},
      // lengths
      {"GET " + long_url + " HTTP/1.1\r\n\r\n", HEADER_URI_TOO_LONG},
      {"GET " + max_url + " HTTP/1.1\r\n\r\n", HEADER_OK},
      {"GET /" + std::string(HEADER_URL_MAX, 'a') + " HTTP/1.1\r\n\r\n", HEADER_URI_TOO_LONG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    HeaderResult r = HEADER_OK;
    auto h = http_header_parse_request(c.text, &r);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(h != nullptr, c.result == HEADER_OK);
  }
}

// ---- header lines ------------------------------------------------------------------------

TEST(HeaderParseRequest, MalformedAndFramingLines) {
  const std::string line_max(HEADER_LINE_MAX - 5, 'v');  // "X-A: " + value = the limit
  const struct {
    std::string lines;
    HeaderResult result;
  } cases[] = {
      {"Host : e.com\r\n", HEADER_BAD_REQUEST},
      {"Host\t: e.com\r\n", HEADER_BAD_REQUEST},
      {"X-A: one\r\n two\r\n", HEADER_BAD_REQUEST},
      {"X-A: one\r\n\ttwo\r\n", HEADER_BAD_REQUEST},
      {" X-A: one\r\n", HEADER_BAD_REQUEST},
      {"NoColonHere\r\n", HEADER_BAD_REQUEST},
      {": value\r\n", HEADER_BAD_REQUEST},
      {"X A: b\r\n", HEADER_BAD_REQUEST},
      {"X-A(1): b\r\n", HEADER_BAD_REQUEST},
      {"X-A: a\rb\r\n", HEADER_BAD_REQUEST},
      {"X-A: a\r\r\n", HEADER_BAD_REQUEST},
      {"X-A: a"s + '\0' + "b\r\n", HEADER_BAD_REQUEST},
      // stray bytes past the first eight bytes of a value, and in its last few
      {"X-A: 0123456789abcdef\rghij\r\n", HEADER_BAD_REQUEST},
      {"X-A: 0123456789abcdefghi"s + '\0' + "j\r\n", HEADER_BAD_REQUEST},
      {"X-A: 0123456789abcdefgh\r\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", HEADER_BAD_REQUEST},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", HEADER_BAD_REQUEST},
      {"Transfer-Encoding: gzip\r\n", HEADER_BAD_REQUEST},
      {"Transfer-Encoding: chunked, gzip\r\n", HEADER_BAD_REQUEST},
      {"Transfer-Encoding: gzip, chunked\r\n", HEADER_BAD_REQUEST},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", HEADER_BAD_REQUEST},
      {"Transfer-Encoding:\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 5, 6\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: abc\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: -1\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: +5\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 0x10\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 1 2\r\n", HEADER_BAD_REQUEST},
      {"Content-Length:\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 18446744073709551616\r\n", HEADER_BAD_REQUEST},
      {"Content-Length: 99999999999999999999999\r\n", HEADER_BAD_REQUEST},
      {"Host: a.com\r\nHost: b.com\r\n", HEADER_BAD_REQUEST},
      {"Host: bad!host\r\n", HEADER_BAD_REQUEST},
      {"Host: e.com:0\r\n", HEADER_BAD_REQUEST},
      {"Host: e.com:99999\r\n", HEADER_BAD_REQUEST},
      {"Host: e.com:\r\n", HEADER_BAD_REQUEST},
      {"Host: e.com:80:80\r\n", HEADER_BAD_REQUEST},
      {"Host: ::1\r\n", HEADER_BAD_REQUEST},
      {"Host: [::1\r\n", HEADER_BAD_REQUEST},
      {"Host: [::1]8080\r\n", HEADER_BAD_REQUEST},
      {"Host: [::1]:\r\n", HEADER_BAD_REQUEST},
      {"Host: [::g]:80\r\n", HEADER_BAD_REQUEST},
      {"Host: [::1]:80:80\r\n", HEADER_BAD_REQUEST},
      {"X-A: " + line_max + "v\r\n", HEADER_TOO_LARGE},
      // accepted
      {"X-A: " + line_max + "\r\n", HEADER_OK},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", HEADER_OK},
      {"Content-Length: 5, 5\r\n", HEADER_OK},
      {"Host: xx--bypass[+f-h].e.com:8080\r\n", HEADER_OK},
      {"Host: [::1]\r\n", HEADER_OK},
      {"Host: [2001:db8::1]:8080\r\n", HEADER_OK},
      {"X-Empty:\r\n", HEADER_OK},
      {"X-Tab:\tvalue\t\r\n", HEADER_OK},
      {"X-Bytes: caf\xc3\xa9 \x80\xff\x7f\x01 value\r\n", HEADER_OK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines.substr(0, 80));
    std::string text = "POST http://e.com/ HTTP/1.1\r\n" + c.lines + "\r\n";
    HeaderResult r = HEADER_OK;
    auto h = http_header_parse_request(text, &r);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(h != nullptr, c.result == HEADER_OK);
  }
}

TEST(HeaderParseRequest, FramingValues) {
  const struct {
    const char *lines;
    bool has_length;
    uint64_t length;
    int chunked;
  } cases[] = {
      {"", false, 0, 0},
      {"Content-Length: 0\r\n", true, 0, 0},
      {"Content-Length: 007\r\n", true, 7, 0},
      {"Content-Length: 5, 5\r\n", true, 5, 0},
      {"Content-Length: 4294967296\r\n", true, 4294967296ull, 0},
      {"Content-Length: 18446744073709551615\r\n", true, UINT64_MAX, 0},
      {"Transfer-Encoding: Chunked\r\n", false, 0, 1},
      {"transfer-encoding:  chunked \r\n", false, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    auto h = request("POST http://e.com/ HTTP/1.1\r\n"s + c.lines + "\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((h->flags & HDR_LENGTH) != 0, c.has_length);
    EXPECT_EQ(h->content_length, c.length);
    EXPECT_EQ(h->chunked, c.chunked);
    // Framing lines are never passed on as they came.
    for (const HTTP_HEADER &l : h->headers) EXPECT_FALSE(l.pass) << l.name;
  }
}

TEST(HeaderParseRequest, HeadLimits) {
  HeaderResult r = HEADER_OK;
  EXPECT_NE(http_header_parse_request(head_of_size(HEADER_MAX), &r), nullptr);
  EXPECT_EQ(r, HEADER_OK);
  EXPECT_EQ(http_header_parse_request(head_of_size(HEADER_MAX + 1), &r), nullptr);
  EXPECT_EQ(r, HEADER_TOO_LARGE);
}

// Every line with a meaning of its own, one row each.
TEST(HeaderListParse, RecognisedLines) {
  using Slot = std::string HEADER::*;
  const struct {
    const char *line;
    Slot slot;
    const char *value;
    bool pass;
    int flags;
  } cases[] = {
      {"Set-Cookie: a=1", nullptr, nullptr, true, HDR_COOKIE},
      {"Set-Cookie2: a=1", nullptr, nullptr, true, HDR_COOKIE},
      {"Cookie: a=1", nullptr, nullptr, true, HDR_COOKIE},
      {"cookie: a=1", nullptr, nullptr, true, HDR_COOKIE},
      {"Content-Type: text/html; charset=utf-8", &HEADER::content_type,
       "text/html; charset=utf-8", false, 0},
      {"Content-Encoding: gzip", &HEADER::content_encoding, "gzip", false, 0},
      {"Accept-Encoding: gzip, deflate", &HEADER::accept_encoding, "gzip, deflate", false, 0},
      {"Location: http://e.com/x", &HEADER::location, "http://e.com/x", false, 0},
      {"Host: e.com:8080", &HEADER::host_header, "e.com:8080", false, 0},
      {"WWW-Authenticate: Basic realm=\"x\"", &HEADER::www_authenticate, "Basic realm=\"x\"",
       false, HDR_PRIVATE},
      {"Authorization: Basic dTpw", &HEADER::authorization, "Basic dTpw", false, HDR_PRIVATE},
      {"Proxy-Authenticate: Basic realm=\"p\"", &HEADER::proxy_authenticate,
       "Basic realm=\"p\"", false, 0},
      {"Proxy-Authorization: Basic cDpx", &HEADER::proxy_authorization, "Basic cDpx", false, 0},
      {"Referer: http://r.com/", &HEADER::referer, "http://r.com/", false, 0},
      {"User-Agent: agent/1.0", &HEADER::user_agent, "agent/1.0", false, 0},
      {"Cache-Control: no-cache", &HEADER::cache_control, "no-cache", false, 0},
      {"Expires: Thu, 01 Jan 1970 00:00:00 GMT", &HEADER::expires,
       "Thu, 01 Jan 1970 00:00:00 GMT", false, 0},
      {"If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT", &HEADER::if_modified_since,
       "Sat, 29 Oct 1994 19:43:31 GMT", false, 0},
      {"Last-Modified: Sat, 29 Oct 1994 19:43:31 GMT", &HEADER::last_modified,
       "Sat, 29 Oct 1994 19:43:31 GMT", false, 0},
      {"Range: bytes=0-99", &HEADER::range, "bytes=0-99", false, 0},
      {"Via: 1.1 up", &HEADER::via, "1.1 up", false, 0},
      {"Encapsulated: req-hdr=0", &HEADER::encapsulated, "req-hdr=0", false, 0},
      {"X-Forwarded-For: 10.1.2.3", &HEADER::x_forwarded_for, "10.1.2.3", false, 0},
      {"X-Cache: HIT from up", &HEADER::x_cache, "HIT from up", false, 0},
      {"TE: trailers", nullptr, nullptr, false, 0},
      {"Trailers: X-A", nullptr, nullptr, false, 0},
      {"Upgrade: websocket", nullptr, nullptr, false, 0},
      {"Keep-Alive: timeout=5", nullptr, nullptr, false, 0},
      {"Connection: keep-alive", nullptr, nullptr, false, 0},
      {"Proxy-Connection: keep-alive", nullptr, nullptr, false, 0},
      {"Accept: */*", nullptr, nullptr, true, 0},
      {"X-Custom:   spaced value  ", nullptr, nullptr, true, 0},
      {"CONTENT-TYPE: a/b", &HEADER::content_type, "a/b", false, 0},
      // names compared without case, word by word: long, short, and near misses
      {"x-fORWARDED-fOR: 10.0.0.1", &HEADER::x_forwarded_for, "10.0.0.1", false, 0},
      {"proxy-AUTHORIZATION: Basic eA==", &HEADER::proxy_authorization, "Basic eA==", false, 0},
      {"vIA: 1.0 v", &HEADER::via, "1.0 v", false, 0},
      {"tE: trailers", nullptr, nullptr, false, 0},
      {"Content_Type: a/b", nullptr, nullptr, true, 0},
      {"Content-Typf: a/b", nullptr, nullptr, true, 0},
      {"X-Forwarded~For: 1", nullptr, nullptr, true, 0},
      {"Proxy-Authorizatioo: x", nullptr, nullptr, true, 0},
      {"Vi^: 1.0 v", nullptr, nullptr, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    auto h = request("GET http://e.com/ HTTP/1.1\r\n"s + c.line + "\r\n\r\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->headers.size(), 1u);
    const HTTP_HEADER &l = h->headers.front();
    std::string_view line = c.line;
    EXPECT_EQ(l.name, line.substr(0, line.find(':')));
    EXPECT_EQ(l.pass, c.pass);
    EXPECT_EQ(h->flags & ~HDR_DEFAULTPORT, c.flags);
    if (c.slot) {
      EXPECT_EQ(h.get()->*c.slot, c.value);
    }
  }
}

TEST(HeaderListParse, SlotDetails) {
  auto h = request(
      "GET http://e.com/ HTTP/1.1\r\n"
      "Content-Type: text/html ; charset=x\r\n"
      "Referer: http://first/\r\n"
      "Referer: http://second/\r\n"
      "Cache-Control: no-cache\r\n"
      "Cache-Control: max-age=0\r\n"
      "X-Forwarded-For: 1.1.1.1\r\n"
      "X-Forwarded-For: 2.2.2.2\r\n"
      "X-Cache: first\r\n"
      "X-Cache: second\r\n"
      "\r\n"
      "body: not a header\r\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->mime, "text/html");
  EXPECT_EQ(h->referer, "http://second/");
  EXPECT_EQ(h->cache_control, "no-cache, max-age=0");
  EXPECT_EQ(h->x_forwarded_for, "1.1.1.1, 2.2.2.2");
  EXPECT_EQ(h->x_cache, "first");
  ASSERT_EQ(h->headers.size(), 9u);
  EXPECT_EQ(h->headers.back().name, "X-Cache");
  EXPECT_TRUE(h->headers.back().pass);
  EXPECT_EQ(h->headers.back().value, "second");
  EXPECT_EQ(find_line(*h, "body"), nullptr);
  EXPECT_EQ(h->raw.find("body"), std::string::npos);
}

TEST(HeaderListParse, EmptyValuesAreIgnored) {
  auto h = request("GET http://e.com/ HTTP/1.1\r\nX-Empty:\r\nX-Blank:   \r\nX-Full: 1\r\n\r\n");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->headers.size(), 1u);
  EXPECT_EQ(h->headers.front().name, "X-Full");
}

TEST(HeaderListParse, KeepAliveRules) {
  const struct {
    const char *lines;
    int keep_alive, proxy_keep_alive;
  } cases[] = {
      {"", -1, -1},
      {"Connection: keep-alive\r\n", 1, -1},
      {"Connection: Keep-Alive, Upgrade\r\n", 1, -1},
      {"Connection: close\r\n", 0, -1},
      {"Connection: TE, close\r\n", 0, -1},
      {"Connection: close\r\nKeep-Alive: 300\r\n", 0, -1},
      {"Connection: close\r\nConnection: keep-alive\r\n", 0, -1},
      {"Keep-Alive: 300\r\n", 1, -1},
      {"Authorization: NTLM abc\r\n", 1, -1},
      {"Authorization: NTLM abc\r\nConnection: close\r\n", 0, -1},
      {"Proxy-Connection: keep-alive\r\n", -1, 1},
      {"Proxy-Connection: close\r\nConnection: keep-alive\r\n", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lines);
    auto h = request("GET http://e.com/ HTTP/1.1\r\n"s + c.lines + "\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->keep_alive, c.keep_alive);
    EXPECT_EQ(h->proxy_keep_alive, c.proxy_keep_alive);
  }
}

TEST(HeaderListParse, ConnectionOptionsAreHopByHop) {
  auto h = request(
      "GET http://e.com/ HTTP/1.1\r\nConnection: keep-alive, X-Secret\r\nx-secret: 1\r\n"
      "X-Public: 2\r\n\r\n");
  ASSERT_NE(h, nullptr);
  ASSERT_NE(find_line(*h, "x-secret"), nullptr);
  EXPECT_FALSE(find_line(*h, "x-secret")->pass);
  EXPECT_TRUE(find_line(*h, "X-Public")->pass);
}

// ---- responses ---------------------------------------------------------------------------

TEST(HeaderParseResponse, StatusLinesAndFraming) {
  const struct {
    std::string text;
    HeaderResult result;
    int code = 0, version = 0;
    bool has_length = false;
    int chunked = 0, flags = 0, keep_alive = -1;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", HEADER_OK, 200, 2, true, 0, HDR_LENGTH, -1},
      {"HTTP/1.0 404 Not Found\r\n\r\n", HEADER_OK, 404, 1, false, 0, 0, -1},
      {"HTTP/1.1 204\r\n\r\n", HEADER_OK, 204, 2, false, 0, 0, -1},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", HEADER_OK, 401, 2, false,
       0, HDR_PRIVATE, -1},
      {"HTTP/1.1 407 Proxy\r\n\r\n", HEADER_OK, 407, 2, false, 0, HDR_PRIVATE, -1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", HEADER_OK, 200, 2, false, 1, 0, -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HEADER_OK, 200,
       2, false, 1, HDR_NOREUSE, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", HEADER_OK,
       200, 2, false, 1, HDR_NOREUSE, 0},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", HEADER_OK, 200, 1, false, 1,
       HDR_NOREUSE, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nServer : x\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n continued\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nbroken line\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nX-A: a"s + '\0' + "\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(HEADER_LINE_MAX, 'x') + "\r\n\r\n",
       HEADER_BAD_RESPONSE},
      {"HTTP/1.1 2000 OK\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 20 OK\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 099 OK\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 abc\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 O\rK\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1.1 200 " + std::string(HEADER_STATUS_LINE_MAX, 'x') + "\r\n\r\n", HEADER_BAD_RESPONSE},
      {"HTTP/1\r\n", HEADER_BAD_RESPONSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    HeaderResult r = HEADER_OK;
    auto h = http_header_parse_response(c.text, &r);
    EXPECT_EQ(r, c.result);
    if (c.result != HEADER_OK) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, HEADER_RESPONSE);
    EXPECT_EQ(h->code, c.code);
    EXPECT_EQ(h->version, c.version);
    EXPECT_EQ((h->flags & HDR_LENGTH) != 0, c.has_length);
    EXPECT_EQ(h->chunked, c.chunked);
    EXPECT_EQ(h->flags, c.flags);
    EXPECT_EQ(h->keep_alive, c.keep_alive);
    if (c.chunked) {
      EXPECT_EQ(h->content_length, 0u);
    }
  }
}

TEST(HeaderParseResponse, HeadEndsAtTheEmptyLine) {
  auto h = response("HTTP/1.1 200 OK\r\n\r\nServer: body\r\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(h->headers.empty());
}

TEST(HeaderParseResponse, Http09Answer) {
  for (const char *text : {"<html><body>old server</body></html>\n", "hello world, no status\r\n"}) {
    SCOPED_TRACE(text);
    auto h = response(text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 0);
    EXPECT_EQ(h->code, 200);
    EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(h->headers.empty());
    EXPECT_EQ(h->flags & HDR_LENGTH, 0);
  }
}

// ---- writer ------------------------------------------------------------------------------

const char *const BROWSER_REQUEST =
    "GET http://www.example.com/index.html?q=1 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: ua/1\r\n"
    "Accept: */*\r\n"
    "Referer: http://r.example.com/\r\n"
    "Accept-Encoding: gzip\r\n"
    "Cookie: a=b\r\n"
    "Connection: keep-alive\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Proxy-Authorization: Basic Y2xpZW50\r\n"
    "X-Forwarded-For: 10.0.0.9\r\n"
    "Cache-Control: no-cache\r\n"
    "Upgrade: h2c\r\n"
    "\r\n";

TEST(HeaderWriter, RequestToServer) {
  auto h = request(BROWSER_REQUEST);
  ASSERT_NE(h, nullptr);
  CONNECTION_T conn;
  conn.keepalive_client = 1;
  const std::vector<std::string> expected = {
      "GET /index.html?q=1 HTTP/1.1",
      "Accept: */*",
      "Cookie: a=b",
      "Cache-Control: no-cache",
      "Referer: http://r.example.com/",
      "User-Agent: ua/1",
      "Accept-Encoding: gzip",
      "Host: www.example.com",
      "Connection: keep-alive",
      "X-Forwarded-For: 10.0.0.9",
      "",
  };
  EXPECT_EQ(split_lines(written(h.get(), &conn, HEADER_SEND_SERVER)), expected);
}

TEST(HeaderWriter, RequestToParent) {
  auto h = request(BROWSER_REQUEST);
  ASSERT_NE(h, nullptr);
  CONNECTION_T conn;
  conn.keepalive_client = 1;
  conn.keepalive_server = 0;
  std::vector<std::string> expected = {
      "GET http://www.example.com:80/index.html?q=1 HTTP/1.1",
      "Accept: */*",
      "Cookie: a=b",
      "Proxy-Connection: keep-alive",
      "Cache-Control: no-cache",
      "Referer: http://r.example.com/",
      "User-Agent: ua/1",
      "Accept-Encoding: gzip",
      "Host: www.example.com",
      "Connection: close",
      "X-Forwarded-For: 10.0.0.9",
      "",
  };
  // The client's Proxy-Authorization holds its password for this proxy: never passed on.
  EXPECT_EQ(split_lines(written(h.get(), &conn, HEADER_SEND_PARENT)), expected);
  conn.proxy_authorization = "Basic cHJveHk=";
  expected.insert(expected.begin() + 4, "Proxy-Authorization: Basic cHJveHk=");
  EXPECT_EQ(split_lines(written(h.get(), &conn, HEADER_SEND_PARENT)), expected);
}

TEST(HeaderWriter, ParentRequestCarriesUrlCredentials) {
  auto h = request("POST http://us%3Aer:p%40ss@e.com:8080/a HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
  ASSERT_NE(h, nullptr);
  CONNECTION_T conn;
  const std::vector<std::string> expected = {
      "POST http://us%3Aer:p%40ss@e.com:8080/a HTTP/1.1",
      "Content-Length: 3",
      "Proxy-Connection: keep-alive",
      "Host: e.com:8080",
      "",
  };
  EXPECT_EQ(split_lines(written(h.get(), &conn, HEADER_SEND_PARENT)), expected);
}

// What the proxy writes for a parent parses again into the same request, and writing that
// gives the same text: credentials that grow when encoded, schemes without a default port.
TEST(HeaderWriter, ParentRequestsParseAgainAsWritten) {
  const std::string at_limit(HEADER_CREDENTIAL_MAX / 3, '!');
  const struct {
    std::string url;
    const char *request_line;  // "" when the URL is written back as it came
  } cases[] = {
      {"http://u:" + at_limit + "@e.com/a", ""},
      {"http://a%21b:p%3Aq%40@e.com:81/a", ""},
      {"http://" + at_limit + ":x@e.com/", ""},
      {"gopher://g.example.com/1/x", ""},
      {"gopher://g.example.com:70/1/x", ""},
      {"gopher://u:p@g.example.com/1/x", ""},
      {"wais://w.example.com", "GET wais://w.example.com/ HTTP/1.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    auto first = request("GET " + c.url + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(first, nullptr);
    CONNECTION_T conn;
    const std::string text = written(first.get(), &conn, HEADER_SEND_PARENT);
    const std::string line = text.substr(0, text.find("\r\n"));
    if (*c.request_line) {
      EXPECT_EQ(line, c.request_line);
    } else if (first->username.empty()) {
      EXPECT_EQ(line, "GET " + c.url + " HTTP/1.1");
    }
    EXPECT_EQ(line.find(":0/"), std::string::npos);
    auto second = request(text);
    ASSERT_NE(second, nullptr) << text;
    EXPECT_EQ(second->proto, first->proto);
    EXPECT_EQ(second->host, first->host);
    EXPECT_EQ(second->port, first->port);
    EXPECT_EQ(second->file, first->file);
    EXPECT_EQ(second->username, first->username);
    EXPECT_EQ(second->password, first->password);
    EXPECT_EQ(written(second.get(), &conn, HEADER_SEND_PARENT), text);
  }
}

TEST(HeaderWriter, ConnectToParent) {
  auto h = request("CONNECT secure.example.com:443 HTTP/1.1\r\nHost: secure.example.com:443\r\n"
                   "User-Agent: ua\r\n\r\n");
  ASSERT_NE(h, nullptr);
  CONNECTION_T conn;
  conn.keepalive_client = 0;
  const std::vector<std::string> expected = {
      "CONNECT secure.example.com:443 HTTP/1.1",
      "Proxy-Connection: keep-alive",
      "User-Agent: ua",
      "Host: secure.example.com:443",
      "Connection: close",
      "",
  };
  EXPECT_EQ(split_lines(written(h.get(), &conn, HEADER_SEND_PARENT)), expected);
}

// The Host line and the CONNECT line of an IPv6 origin carry its address in brackets.
TEST(HeaderWriter, Ipv6OriginsAreWrittenInBrackets) {
  CONNECTION_T conn;
  conn.keepalive_client = 1;
  auto h = request("GET http://[::1]:8080/a HTTP/1.1\r\n\r\n");
  ASSERT_NE(h, nullptr);
  const std::vector<std::string> to_server = split_lines(written(h.get(), &conn, HEADER_SEND_SERVER));
  ASSERT_FALSE(to_server.empty());
  EXPECT_EQ(to_server[0], "GET /a HTTP/1.1");
  EXPECT_NE(std::find(to_server.begin(), to_server.end(), "Host: [::1]:8080"), to_server.end());

  auto c = request("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n");
  ASSERT_NE(c, nullptr);
  const std::vector<std::string> to_parent = split_lines(written(c.get(), &conn, HEADER_SEND_PARENT));
  ASSERT_FALSE(to_parent.empty());
  EXPECT_EQ(to_parent[0], "CONNECT [2001:db8::1]:443 HTTP/1.1");
  EXPECT_NE(std::find(to_parent.begin(), to_parent.end(), "Host: [2001:db8::1]:443"),
            to_parent.end());
}

TEST(HeaderWriter, ResponseToClient) {
  CONNECTION_T conn;
  conn.rheader = response(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: 42\r\n"
      "Server: origin\r\n"
      "Set-Cookie: s=1\r\n"
      "Cache-Control: private\r\n"
      "Last-Modified: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
      "Connection: keep-alive\r\n"
      "X-Cache: HIT from upstream\r\n"
      "X-Cache: second\r\n"
      "\r\n");
  ASSERT_NE(conn.rheader, nullptr);
  conn.keepalive_client = 1;
  conn.client_id = 7;
  conn.requests = 3;
  xcache_header_update(&conn, 1);
  std::vector<std::string> expected = {
      "HTTP/1.1 200 OK",
      "Server: origin",
      "Set-Cookie: s=1",
      "X-Cache: second",
      "Content-Type: text/html; charset=utf-8",
      "Content-Length: 42",
      "Cache-Control: private",
      "Last-Modified: Sat, 29 Oct 1994 19:43:31 GMT",
      "Proxy-Connection: keep-alive",
      "X-Cache: HIT from upstream, MISS from Quillmoss "s + VERSION_STRING,
      "X-ClientID: 7",
      "X-RequestID: 3",
      "",
  };
  EXPECT_EQ(split_lines(written(conn.rheader.get(), &conn, HEADER_SEND_CLIENT)), expected);
  EXPECT_EQ(split_lines(written(conn.rheader.get(), &conn, HEADER_SEND_CLIENT2)), expected);
  // A transparent client is told with Connection, and a closing one gets "close".
  conn.flags |= CONN_TRANSPARENT;
  conn.keepalive_client = 0;
  expected[8] = "Connection: close";
  EXPECT_EQ(split_lines(written(conn.rheader.get(), &conn, HEADER_SEND_CLIENT)), expected);
}

TEST(HeaderWriter, ChallengesComeOutOneLineEach) {
  CONNECTION_T conn;
  auto h = response(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n"
      "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_NE(h, nullptr);
  const std::vector<std::string> expected = {
      "HTTP/1.1 401 Unauthorized",
      "Content-Length: 0",
      "WWW-Authenticate: Negotiate",
      "WWW-Authenticate: NTLM",
      "Proxy-Authenticate: NTLM",
      "Proxy-Authenticate: Basic realm=\"p\"",
      "X-ClientID: 0",
      "X-RequestID: 0",
      "Proxy-support: Session-Based-Authentication",
      "",
  };
  EXPECT_EQ(split_lines(written(h.get(), &conn, HEADER_SEND_CLIENT)), expected);
}

TEST(HeaderWriter, ReasonPhrasesAndOtherKinds) {
  CONNECTION_T conn;
  auto h = response("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/2\r\n"
                    "Content-Length: 2\r\n\r\n");
  ASSERT_NE(h, nullptr);
  // Kinds other than the four: status line and the list only, no final empty line.
  EXPECT_EQ(written(h.get(), &conn, 3), "HTTP/1.1 206 Unknown\r\nContent-Range: bytes 0-1/2\r\n");
}

TEST(HeaderWriter, HostPortAndFraming) {
  CONNECTION_T conn;
  const struct {
    const char *text;
    const char *host_line;
  } cases[] = {
      {"GET http://e.com/ HTTP/1.1\r\n\r\n", "Host: e.com"},
      {"GET http://e.com:80/ HTTP/1.1\r\n\r\n", "Host: e.com"},
      {"GET http://e.com:8080/ HTTP/1.1\r\n\r\n", "Host: e.com:8080"},
      {"GET ftp://e.com/ HTTP/1.1\r\n\r\n", "Host: e.com"},
      {"GET ftp://e.com:80/ HTTP/1.1\r\n\r\n", "Host: e.com:80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto h = request(c.text);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> lines = split_lines(written(h.get(), &conn, HEADER_SEND_SERVER));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.host_line), lines.end());
  }
  // Whatever the record says, a chunked body is never also given a length.
  auto h = request("POST http://e.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_NE(h, nullptr);
  h->flags |= HDR_LENGTH;
  h->content_length = 10;
  std::string out = written(h.get(), &conn, HEADER_SEND_SERVER);
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
}

TEST(HeaderWriter, ValuesCannotStartLines) {
  CONNECTION_T conn;
  auto h = request("GET http://e.com/ HTTP/1.1\r\n\r\n");
  ASSERT_NE(h, nullptr);
  h->referer = "http://x/\r\nX-Injected: 1";
  h->file = "/a b\r\nc";
  h->headers.push_back({true, "X-Set-By-Filter", "v\nw"});
  std::vector<std::string> lines = split_lines(written(h.get(), &conn, HEADER_SEND_SERVER));
  EXPECT_EQ(lines.front(), "GET /a%20b%0D%0Ac HTTP/1.1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Referer: http://x/  X-Injected: 1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Set-By-Filter: v w"), lines.end());
  for (const std::string &l : lines) EXPECT_NE(l.rfind("X-Injected", 0), 0u);
}

// The writer looks for breaks a word at a time: a break in any position of a long value,
// and in the short tail after the last whole word, must still be blanked.
TEST(HeaderWriter, BreakAnywhereInALongValueIsBlanked) {
  CONNECTION_T conn;
  for (char brk : {'\r', '\n', '\0'}) {
    for (std::size_t at = 0; at < 19; at++) {
      auto h = request("GET http://e.com/ HTTP/1.1\r\n\r\n");
      ASSERT_NE(h, nullptr);
      std::string value(19, 'v');
      value[at] = brk;
      h->headers.push_back({true, "X-Long", value});
      std::string expected = "X-Long: " + std::string(19, 'v');
      expected[8 + at] = ' ';
      std::vector<std::string> lines = split_lines(written(h.get(), &conn, HEADER_SEND_SERVER));
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
          << "byte " << int(brk) << " at " << at;
    }
  }
}

TEST(HeaderWriter, FilteredListReplacesHeaders) {
  CONNECTION_T conn;
  auto h = request("GET http://e.com/ HTTP/1.1\r\nX-Original: 1\r\n\r\n");
  ASSERT_NE(h, nullptr);
  h->filtered.push_back({true, "X-Filtered", "2"});
  h->filtered.push_back({false, "X-Hidden", "3"});
  std::string out = written(h.get(), &conn, HEADER_SEND_SERVER);
  EXPECT_NE(out.find("X-Original: 1"), std::string::npos);
  EXPECT_EQ(out.find("X-Filtered"), std::string::npos);
  h->flags |= HDR_FILTERED;
  out = written(h.get(), &conn, HEADER_SEND_SERVER);
  EXPECT_EQ(out.find("X-Original"), std::string::npos);
  EXPECT_NE(out.find("X-Filtered: 2\r\n"), std::string::npos);
  EXPECT_EQ(out.find("X-Hidden"), std::string::npos);
}

CookieVerdict test_cookie_filter(CONNECTION_T *, const HTTP_HEADER &line, bool incoming) {
  if (line.value.find("track") != std::string::npos) return {false, ""};
  if (line.value.find("rewrite") != std::string::npos)
    return {true, incoming ? "in=rebuilt" : "out=rebuilt"};
  return {true, ""};
}

TEST(HeaderWriter, CookieLinesGoThroughTheCookieFilter) {
  CONNECTION_T conn;
  auto req = request("GET http://e.com/ HTTP/1.1\r\nCookie: track=1\r\nCookie: rewrite=1\r\n"
                     "Cookie: keep=1\r\n\r\n");
  auto resp = response("HTTP/1.1 200 OK\r\nSet-Cookie: track=1\r\nSet-Cookie: rewrite=1\r\n\r\n");
  ASSERT_NE(req, nullptr);
  ASSERT_NE(resp, nullptr);
  header_cookie_hook = test_cookie_filter;
  std::string out_req = written(req.get(), &conn, HEADER_SEND_SERVER);
  std::string out_resp = written(resp.get(), &conn, HEADER_SEND_CLIENT);
  req->type = HEADER_ICAP_REQUEST;
  std::string out_icap = written(req.get(), &conn, 3);
  header_cookie_hook = nullptr;
  EXPECT_EQ(out_req.find("track"), std::string::npos);
  EXPECT_NE(out_req.find("Cookie: out=rebuilt\r\n"), std::string::npos);
  EXPECT_NE(out_req.find("Cookie: keep=1\r\n"), std::string::npos);
  EXPECT_EQ(out_resp.find("track"), std::string::npos);
  EXPECT_NE(out_resp.find("Set-Cookie: in=rebuilt\r\n"), std::string::npos);
  // ICAP messages carry the cookies untouched.
  EXPECT_NE(out_icap.find("Cookie: track=1\r\n"), std::string::npos);
}

TEST(HeaderWriter, CodeToError) {
  const struct {
    int code;
    const char *phrase;
  } cases[] = {{200, "OK"}, {204, "No Content"}, {301, "Document Moved"}, {302, "Found"},
               {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"},
               {403, "Forbidden"}, {404, "Not Found"}, {407, "Proxy Authentication Required"},
               {414, "URI Too Long"}, {431, "Request Header Fields Too Large"},
               {500, "Internal Error"}, {501, "Not Implemented"},
               {502, "Service Temporarily Unavailable"}, {503, "Connection Failed"},
               {530, "Login incorrect"}, {206, "Unknown"}, {-1, "Unknown"}, {999, "Unknown"}};
  for (const auto &c : cases) EXPECT_STREQ(code_to_error(c.code), c.phrase) << c.code;
}

// ---- values built by the proxy -----------------------------------------------------------

TEST(HeaderValues, ViaAndForwardedFor) {
  CONNECTION_T conn;
  conn.interface = "192.0.2.1";
  conn.port = 8080;
  conn.ip = "198.51.100.7";
  conn.header = request("GET http://e.com/ HTTP/1.1\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n");
  ASSERT_NE(conn.header, nullptr);
  header_proxy_update(&conn, HeaderProxyOptions{});
  EXPECT_EQ(conn.header->via, "");
  EXPECT_EQ(conn.header->x_forwarded_for, "6.6.6.6");
  header_proxy_update(&conn, HeaderProxyOptions{true, true});
  const std::string self = "192.0.2.1:8080 (Quillmoss "s + VERSION_STRING + ")";
  EXPECT_EQ(conn.header->via, self);
  EXPECT_EQ(conn.header->x_forwarded_for, "198.51.100.7");
  via_header_update(&conn);
  EXPECT_EQ(conn.header->via, self + ", " + self);
}

TEST(HeaderValues, XCache) {
  CONNECTION_T conn;
  conn.rheader = header_new();
  xcache_header_update(&conn, 0);
  EXPECT_EQ(conn.rheader->x_cache, "HIT from Quillmoss "s + VERSION_STRING);
  xcache_header_update(&conn, 1);
  EXPECT_EQ(conn.rheader->x_cache,
            "HIT from Quillmoss "s + VERSION_STRING + ", MISS from Quillmoss " + VERSION_STRING);
}

TEST(HeaderValues, ConditionalHeader) {
  auto h = header_new();
  time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 UTC
  conditional_header(h.get(), t);
  struct tm tm{};
  localtime_r(&t, &tm);
  char expected[64];
  strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  EXPECT_EQ(h->if_modified_since, expected);
  EXPECT_EQ(h->if_modified_since.size(), 29u);
}

TEST(HeaderValues, AuthHeader) {
  CONNECTION_T conn;
  auto www = auth_header(true, true, "Office \"A\"");
  EXPECT_EQ(www->code, 401);
  EXPECT_TRUE(www->flags & HDR_LENGTH);
  const std::vector<std::string> expected = {
      "HTTP/1.1 401 Unauthorized",
      "WWW-Authenticate: Negotiate",
      "WWW-Authenticate: NTLM",
      "WWW-Authenticate: Basic realm=\"Office \\\"A\\\"\"",
      "Content-Length: 0",
      "X-ClientID: 0",
      "X-RequestID: 0",
      "",
  };
  EXPECT_EQ(split_lines(written(www.get(), &conn, HEADER_SEND_CLIENT)), expected);
  auto proxy = auth_header(false, false, "realm");
  EXPECT_EQ(proxy->code, 407);
  ASSERT_EQ(proxy->headers.size(), 1u);
  EXPECT_EQ(proxy->headers.front().name, "Proxy-Authenticate");
  EXPECT_EQ(proxy->headers.front().value, "Basic realm=\"realm\"");
  EXPECT_TRUE(proxy->headers.front().pass);
}

TEST(HeaderValues, Variables) {
  CONNECTION_T conn;
  conn.variables["CLIENT[accept]"] = "old";
  auto h = request("GET http://e.com/ HTTP/1.1\r\nAccept: */*\r\nUser-Agent: UA\r\n"
                   "X-" + std::string(2000, 'N') + ": long\r\n\r\n");
  ASSERT_NE(h, nullptr);
  header_variables(&conn, "CLIENT", h->headers);
  header_variables_complete(&conn);
  EXPECT_EQ(conn.variables["CLIENT[accept]"], "*/*");
  EXPECT_EQ(conn.variables["CLIENT[user-agent]"], "UA");
  EXPECT_EQ(conn.variables.count("CLIENT[x-" + std::string(HEADER_VARIABLE_NAME_MAX - 2, 'n') + "]"), 1u);
  EXPECT_EQ(conn.variables.size(), 3u);
  EXPECT_TRUE(conn.variables_pending.empty());

  // The map form sets the same variables at once.
  std::map<std::string, std::string> direct{{"CLIENT[accept]", "old"}};
  header_variables(direct, "CLIENT", h->headers);
  EXPECT_EQ(direct, conn.variables);
}

// The connection's variables hold the lines as they were when taken, later takings win, and
// a reader that may not change the connection sees the same variables.
TEST(HeaderValues, PendingVariablesKeepTheLinesAsTaken) {
  CONNECTION_T conn;
  auto first = response("HTTP/1.1 200 OK\r\nServer: one\r\nETag: \"a\"\r\n\r\n");
  auto second = response("HTTP/1.1 200 OK\r\nserver: two\r\nAge: 5\r\n\r\n");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  variable_set_later(&conn, "HTTP_HOST", "first.example");
  header_variables(&conn, "SERVER", first->headers);
  first->headers.front().value = "changed later";
  header_variables(&conn, "SERVER", second->headers);
  variable_set_later(&conn, "HTTP_HOST", "second.example");
  variable_set_later(&conn, "HTTP_FILE", "");
  conn.variables["URL"] = "http://e.com/";
  EXPECT_EQ(conn.variables.count("SERVER[server]"), 0u) << "not set before a reader asks";

  const std::map<std::string, std::string> expected{{"SERVER[server]", "two"},
                                                    {"SERVER[etag]", "\"a\""},
                                                    {"SERVER[age]", "5"},
                                                    {"HTTP_HOST", "second.example"},
                                                    {"HTTP_FILE", ""},
                                                    {"URL", "http://e.com/"}};
  EXPECT_EQ(header_variables_completed(conn), expected);
  EXPECT_FALSE(conn.variables_pending.empty()) << "the const reader leaves the connection alone";
  header_variables_complete(&conn);
  EXPECT_EQ(conn.variables, expected);
  header_variables_complete(&conn);
  EXPECT_EQ(conn.variables, expected) << "completing twice changes nothing";
}

TEST(HeaderValues, DupIsDeep) {
  auto h = request("GET http://e.com/ HTTP/1.1\r\nAccept: a\r\n\r\n");
  ASSERT_NE(h, nullptr);
  auto copy = http_header_dup(h.get());
  ASSERT_NE(copy, nullptr);
  copy->headers.front().value = "changed";
  copy->host = "other";
  EXPECT_EQ(h->headers.front().value, "a");
  EXPECT_EQ(h->host, "e.com");
  EXPECT_EQ(http_header_dup(nullptr), nullptr);
  http_header_free(copy);
  EXPECT_EQ(copy, nullptr);
}

TEST(HeaderHelpers, ChunkSizes) {
  const struct {
    const char *line;
    bool ok;
    uint64_t size;
  } cases[] = {
      {"0\r\n", true, 0},
      {"1a\r\n", true, 26},
      {"FF", true, 255},
      {"10;ext=1\r\n", true, 16},
      {"10 ; ext\r\n", true, 16},
      {"ffffffffffffffff\r\n", true, UINT64_MAX},
      {"0000000000000000001\r\n", true, 1},
      {"10000000000000000\r\n", false, 0},
      {"\r\n", false, 0},
      {"g\r\n", false, 0},
      {"-1\r\n", false, 0},
      {"12 34\r\n", false, 0},
      {"1\r\r\n", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    uint64_t size = 12345;
    EXPECT_EQ(header_chunk_size(c.line, &size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(HeaderHelpers, LengthAndType) {
  EXPECT_EQ(header_length("HTTP/1.1 200 OK\r\n\r\nbody", 1000), 19u);
  EXPECT_EQ(header_length("A\nB\n\nC", 1000), 5u);
  EXPECT_EQ(header_length("A\n\r\r\nB", 1000), 5u);
  EXPECT_EQ(header_length("no end", 1000), 6u);
  EXPECT_EQ(header_length("A\r\n\r\n", 2), 2u);
  EXPECT_EQ(header_type("HTTP/1.1 200", 12), HEADER_RESPONSE);
  EXPECT_EQ(header_type("GET / HTTP/1.1", 14), HEADER_TRANSPARENT);
  EXPECT_EQ(header_type("HTTP/", 3), HEADER_TRANSPARENT);
  EXPECT_EQ(header_percent_decode("a%41%2f%00%zz+%4"), "aA/%00%zz+%4");
}

TEST(HeaderHelpers, ResultStatuses) {
  EXPECT_EQ(header_result_status(HEADER_BAD_REQUEST), 400);
  EXPECT_EQ(header_result_status(HEADER_TOO_LARGE), 431);
  EXPECT_EQ(header_result_status(HEADER_URI_TOO_LONG), 414);
  EXPECT_EQ(header_result_status(HEADER_BAD_RESPONSE), 502);
  EXPECT_EQ(header_result_status(HEADER_OK), 0);
}

// ---- reading heads from sockets ----------------------------------------------------------

// A connection whose client (or server) socket is one end of a socketpair; the test holds
// the other end as the peer.
class SocketPeer {
 public:
  explicit SocketPeer(std::unique_ptr<Socket> *slot) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    *slot = std::make_unique<Socket>(fds[0]);
    peer_ = fds[1];
  }
  ~SocketPeer() {
    stop_ = true;
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);  // wakes a writer blocked in send
    if (writer_.joinable()) writer_.join();
    close_peer();
  }
  SocketPeer(const SocketPeer &) = delete;
  SocketPeer &operator=(const SocketPeer &) = delete;

  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(peer_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends the pieces from a thread, pausing between them.
  void send_later(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
    writer_ = std::thread([this, pieces = std::move(pieces), pause] {
      for (const std::string &p : pieces) {
        if (stop_) return;
        std::this_thread::sleep_for(pause);
        if (!send(p)) return;
      }
    });
  }
  void wait_writer() {
    if (writer_.joinable()) writer_.join();
  }
  std::string receive_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  int peer_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST(HeaderGet, HeadSplitAcrossWrites) {
  CONNECTION_T conn;
  SocketPeer client(&conn.client);
  client.send_later({"\r\n\r\nGET http://e.com/ HT", "TP/1.1\r\nHost: e.", "com\r\nAccept: */*\r",
                     "\n", "\r", "\nbody"},
                    20ms);
  std::string head;
  EXPECT_EQ(header_get(&conn, 0, 10, &head), HEADER_OK);
  EXPECT_EQ(head, "GET http://e.com/ HTTP/1.1\r\nHost: e.com\r\nAccept: */*\r\n\r\n");
  client.wait_writer();
  char buf[8] = {};
  EXPECT_EQ(conn.client->Read(buf, 4, 5), 4);
  EXPECT_EQ(std::string(buf, 4), "body");
}

TEST(HeaderGet, PipelinedRequestStaysInTheBuffer) {
  CONNECTION_T conn;
  SocketPeer client(&conn.client);
  const std::string first = "POST /a HTTP/1.1\nHost: e.com\nContent-Length: 4\n\n";
  const std::string second = "GET /b HTTP/1.1\r\nHost: e.com\r\n\r\n";
  ASSERT_TRUE(client.send(first + "data" + second));
  std::string head;
  ASSERT_EQ(header_get(&conn, 0, 5, &head), HEADER_OK);
  EXPECT_EQ(head, "POST /a HTTP/1.1\nHost: e.com\nContent-Length: 4\n\r\n");
  auto parsed = http_header_parse_request(head);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->content_length, 4u);
  char body[4];
  ASSERT_EQ(conn.client->Read(body, 4, 5), 4);
  EXPECT_EQ(std::string(body, 4), "data");
  EXPECT_GT(conn.client->InputPending(), 0u);
  ASSERT_EQ(header_get(&conn, 0, 5, &head), HEADER_OK);
  EXPECT_EQ(head, second);
}

TEST(HeaderGet, HeadAtTheLimitAndOneBeyond) {
  for (std::size_t size : {HEADER_MAX, HEADER_MAX + 1}) {
    SCOPED_TRACE(size);
    CONNECTION_T conn;
    conn.keepalive_client = 1;
    SocketPeer client(&conn.client);
    client.send_later({head_of_size(size)}, 0ms);
    std::string head;
    HeaderResult r = header_get(&conn, 0, 10, &head);
    if (size == HEADER_MAX) {
      EXPECT_EQ(r, HEADER_OK);
      EXPECT_EQ(head.size(), HEADER_MAX);
      EXPECT_EQ(conn.keepalive_client, 1);
    } else {
      EXPECT_EQ(r, HEADER_TOO_LARGE);
      EXPECT_TRUE(head.empty());
      EXPECT_EQ(conn.keepalive_client, 0);
    }
  }
}

TEST(HeaderGet, OverlongLines) {
  const struct {
    std::string text;
    HeaderResult result;
  } cases[] = {
      {"GET /" + std::string(HEADER_LINE_MAX, 'a') + " HTTP/1.1\r\n\r\n", HEADER_URI_TOO_LONG},
      {"GET / HTTP/1.1\r\nX-A: " + std::string(HEADER_LINE_MAX, 'a') + "\r\n\r\n",
       HEADER_TOO_LARGE},
      // No line feed at all: refused as soon as the limit is passed, without waiting.
      {std::string(HEADER_LINE_MAX + 10, 'a'), HEADER_URI_TOO_LONG},
  };
  for (const auto &c : cases) {
    CONNECTION_T conn;
    SocketPeer client(&conn.client);
    client.send_later({c.text}, 0ms);
    std::string head;
    EXPECT_EQ(header_get(&conn, 0, 30, &head), c.result);
  }
}

TEST(HeaderGet, NothingArrives) {
  CONNECTION_T conn;
  SocketPeer client(&conn.client);
  std::string head = "stale";
  EXPECT_EQ(header_get(&conn, 0, 1, &head), HEADER_TIMEOUT);
  EXPECT_TRUE(head.empty());
  EXPECT_FALSE(conn.client->error);

  client.close_peer();
  EXPECT_EQ(header_get(&conn, 0, 5, &head), HEADER_CLOSED);
  EXPECT_TRUE(conn.client->error);
}

TEST(HeaderGet, HeadCutShort) {
  {
    CONNECTION_T conn;
    conn.keepalive_client = 1;
    SocketPeer client(&conn.client);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: e.com\r\n"));
    client.close_peer();
    std::string head;
    EXPECT_EQ(header_get(&conn, 0, 5, &head), HEADER_INCOMPLETE);
    EXPECT_TRUE(head.empty());
    EXPECT_EQ(conn.keepalive_client, 0);
  }
  {
    CONNECTION_T conn;
    SocketPeer client(&conn.client);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: e.co"));
    std::string head;
    EXPECT_EQ(header_get(&conn, 0, 1, &head), HEADER_INCOMPLETE);
  }
}

// A peer that trickles lines in keeps the reader only until the head's deadline.
TEST(HeaderGet, DeadlineCoversTheWholeHead) {
  CONNECTION_T conn;
  SocketPeer client(&conn.client);
  std::vector<std::string> pieces = {"GET / HTTP/1.1\r\n"};
  for (int i = 0; i < 25; i++) pieces.push_back("X-N: " + std::to_string(i) + "\r\n");
  pieces.push_back("\r\n");
  client.send_later(pieces, 100ms);
  std::string head;
  EXPECT_EQ(header_get(&conn, 0, 1, &head), HEADER_INCOMPLETE);
  conn.client.reset();  // the writer stops at its next send
}

TEST(HeaderGet, ResponseFromServer) {
  CONNECTION_T conn;
  SocketPeer server(&conn.server);
  SocketPeer client(&conn.client);
  conn.keepalive_client = 1;
  server.send_later({"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n\r\nok"}, 20ms);
  std::string head;
  ASSERT_EQ(header_get(&conn, 1, 10, &head), HEADER_OK);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(conn.keepalive_client, 1);
  EXPECT_FALSE(conn.client->error);
}

TEST(HeaderGet, ClientLeavesWhileWaitingForTheServer) {
  CONNECTION_T conn;
  SocketPeer server(&conn.server);
  SocketPeer client(&conn.client);
  conn.keepalive_client = 1;
  conn.keepalive_server = 1;
  client.close_peer();
  std::string head;
  EXPECT_EQ(header_get(&conn, 1, 10, &head), HEADER_CLOSED);
  EXPECT_TRUE(conn.client->error);
  EXPECT_EQ(conn.keepalive_client, 0);
  EXPECT_EQ(conn.keepalive_server, 0);
  EXPECT_TRUE(conn.server->error);
}

TEST(HeaderGet, ServerLeavesWhileWaitingForTheClient) {
  CONNECTION_T conn;
  SocketPeer server(&conn.server);
  SocketPeer client(&conn.client);
  server.close_peer();
  std::string head;
  EXPECT_EQ(header_get(&conn, 0, 10, &head), HEADER_CLOSED);
  EXPECT_EQ(conn.server, nullptr);
  EXPECT_FALSE(conn.client->error);
}

// The wait may be extended while the request still leaves the kernel, but not for a server
// that stopped reading it.
TEST(HeaderGet, ServerThatStoppedReadingIsNotWaitedForForever) {
  CONNECTION_T conn;
  SocketPeer server(&conn.server);
  const std::string unread(1000, 'r');
  ASSERT_EQ(conn.server->Write(unread.data(), static_cast<ssize_t>(unread.size())), 1000);
  std::string head;
  EXPECT_EQ(header_get(&conn, 1, 1, &head), HEADER_TIMEOUT);
  EXPECT_TRUE(conn.server->error);
}

// ---- sending -----------------------------------------------------------------------------

std::string sent_peer;
void remember_purge(const std::string &host) { sent_peer = host; }

TEST(HeaderSend, WritesTheWholeHead) {
  CONNECTION_T conn;
  SocketPeer client(&conn.client);
  auto h = auth_header(false, false, "r");
  ssize_t n = header_send(h.get(), &conn, 0, HEADER_SEND_CLIENT);
  std::string expected = written(h.get(), &conn, HEADER_SEND_CLIENT);
  EXPECT_EQ(n, static_cast<ssize_t>(expected.size()));
  EXPECT_EQ(client.receive_all(), expected);
  EXPECT_EQ(conn.flags & CONN_FAILED, 0u);

  conn.flags |= CONN_CLIENT_GONE;
  EXPECT_EQ(header_send(h.get(), &conn, 0, HEADER_SEND_CLIENT), 0);
  EXPECT_EQ(client.receive_all(), "");
  // Any other destination writes to the client regardless.
  EXPECT_EQ(header_send(h.get(), &conn, 2, HEADER_SEND_CLIENT), n);
  EXPECT_EQ(client.receive_all(), expected);
}

TEST(HeaderSend, FailureMarksTheConnection) {
  CONNECTION_T conn;
  SocketPeer server(&conn.server);
  conn.header = request("GET http://down.example.com/ HTTP/1.1\r\n\r\n");
  ASSERT_NE(conn.header, nullptr);
  server.close_peer();
  header_dns_purge_hook = remember_purge;
  sent_peer.clear();
  ssize_t n = header_send(conn.header.get(), &conn, 1, HEADER_SEND_SERVER);
  header_dns_purge_hook = nullptr;
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(conn.server->error);
  EXPECT_TRUE(conn.flags & CONN_FAILED);
  EXPECT_EQ(sent_peer, "down.example.com");
}

}  // namespace

TEST(HeaderLoggable, CredentialsNeverReachTheLog) {
  struct Case {
    const char *head;
    const char *logged;
  };
  const Case cases[] = {
      {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\nHost: a\r\n\r\n",
       "GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic *\r\nHost: a\r\n\r\n"},
      {"GET / HTTP/1.1\r\nauthorization:   Bearer tok en\r\n\r\n",
       "GET / HTTP/1.1\r\nauthorization: Bearer *\r\n\r\n"},
      // A value without a scheme keeps nothing of itself.
      {"GET / HTTP/1.1\nAuthorization: c2VjcmV0\n\n", "GET / HTTP/1.1\nAuthorization: *\n\n"},
      // Lines that only resemble the names stay as they are.
      {"GET / HTTP/1.1\r\nX-Authorization: keep\r\nAuthorization-Info: keep\r\n\r\n",
       "GET / HTTP/1.1\r\nX-Authorization: keep\r\nAuthorization-Info: keep\r\n\r\n"},
      {"Proxy-Authorization: Basic abc", "Proxy-Authorization: Basic *"},
      // Session tokens.
      {"GET / HTTP/1.1\r\nCookie: sid=TOKEN; lang=en\r\nCookie2: $Version=1\r\n\r\n",
       "GET / HTTP/1.1\r\nCookie: *\r\nCookie2: *\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: id=7 x; Path=/\r\nCookie-Consent: yes\r\n\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: *\r\nCookie-Consent: yes\r\n\r\n"},
      // A password in the request target.
      {"GET ftp://bob:pa55@ftp.example.com/x HTTP/1.1\r\nHost: ftp.example.com\r\n\r\n",
       "GET ftp://bob:*@ftp.example.com/x HTTP/1.1\r\nHost: ftp.example.com\r\n\r\n"},
      {"GET http://example.com/a@b:c HTTP/1.1\r\n\r\n", "GET http://example.com/a@b:c HTTP/1.1\r\n\r\n"},
      {"GET http://user@example.com/ HTTP/1.1\r\n\r\n", "GET http://user@example.com/ HTTP/1.1\r\n\r\n"},
      // A password in a redirection's target.
      {"HTTP/1.1 302 Found\r\nLocation: http://u:s3cret@xx--fresh.example.com/p\r\n\r\n",
       "HTTP/1.1 302 Found\r\nLocation: http://u:*@xx--fresh.example.com/p\r\n\r\n"},
      {"HTTP/1.1 302 Found\r\nlocation: /next?a=b@c:d\r\n\r\n",
       "HTTP/1.1 302 Found\r\nlocation: /next?a=b@c:d\r\n\r\n"},
      // Handshake data in a challenge; a bare scheme or a Basic realm stays readable.
      {"HTTP/1.1 407 Proxy\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"
       "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: NTLM *\r\n"
       "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
      {"HTTP/1.1 401 No\r\nwww-authenticate:  negotiate oRQwEqADCgEA\r\nWWW-Authenticate: NTLM\r\n"
       "WWW-Authenticate: Negotiate \r\n\r\n",
       "HTTP/1.1 401 No\r\nwww-authenticate: negotiate *\r\nWWW-Authenticate: NTLM\r\n"
       "WWW-Authenticate: Negotiate \r\n\r\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(header_loggable(c.head), c.logged) << c.head;
}

TEST(HostLinePortTest, TheColonOfAnIpv6LiteralIsNotThePort) {
  const struct {
    const char *line;
    std::size_t colon;
  } cases[] = {
      {"example.com:8080", 11},
      {"example.com", std::string_view::npos},
      {"[::1]:8080", 5},
      {"[::1]", std::string_view::npos},
      {"[2001:db8::1]:443", 13},
      {"[::1", std::string_view::npos},  // unclosed: no port can be told apart
      {"", std::string_view::npos},
  };
  for (const auto &c : cases) EXPECT_EQ(host_line_port_colon(c.line), c.colon) << c.line;
}
