// FTP gateway: browsers send "ftp" URLs to the proxy as HTTP requests; the proxy logs in on
// the control connection protocol_start gave the request (or reuses a logged-in pooled one),
// changes to the path, and answers with a directory listing page or the file, fetched over a
// passive or active data connection and cached when the login was anonymous.
//
// Everything the FTP server sends is untrusted: reply lines are bounded, data connections
// only ever go to (or come from) the control connection's peer, and a transfer the server
// does not confirm, or that is shorter than announced, never reaches the client as complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct CONNECTION_T;

// Longest reply line read from the control connection, line end included.
constexpr std::size_t FTP_LINE_MAX = 4096;
// Most lines of one (multi-line) reply.
constexpr int FTP_REPLY_LINES_MAX = 1024;
// Largest LIST answer read; a longer one is cut and the listing fails.
constexpr std::size_t FTP_LISTING_MAX = 32u << 20;
// Bytes moved per read and write of a download.
constexpr std::size_t FTP_DATA_BLOCK = 1024u << 10;
// Seconds used when the FTP section gives no positive timeout.
constexpr int FTP_TIMEOUT_DEFAULT = 60;

// Serves conn's "ftp" request over conn->server, the control connection. The contract of
// protocol_http_hook: 1 when the request was answered and its access-log record written;
// -1 after a failure, with the client answered by an error page (the request loop writes
// the record, and the control connection is not pooled).
int protocol_ftp(CONNECTION_T *conn);

// Reply code of a control-connection line: its three leading digits, or -1.
int ftp_reply_code(std::string_view line);

// Port of an EPSV answer "229 text (|||port|)"; -1 when the text holds none.
int ftp_epsv_port(std::string_view text);

// Whether a text may be sent in an FTP command: no CR, LF or NUL.
bool ftp_text_safe(std::string_view text);
