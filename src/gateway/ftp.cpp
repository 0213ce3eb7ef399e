#include "gateway/ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "gateway/dirlist.h"
#include "http/cgimap.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "logs/accesslog.h"
#include "logs/stats.h"
#include "net/network.h"
#include "net/socket.h"
#include "parents/protocol.h"

int ftp_reply_code(std::string_view line) {
  if (line.size() < 3) return -1;
  for (int i = 0; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return -1;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r' && line[3] != '\n')
    return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

int ftp_epsv_port(std::string_view text) {
  // "(<d><d><d>port<d>)" where <d> is one delimiter character, usually "|".
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || text.size() < open + 6) return -1;
  const char d = text[open + 1];
  if (text[open + 2] != d || text[open + 3] != d) return -1;
  std::size_t i = open + 4;
  long port = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6) {
    port = port * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= text.size() || text[i] != d || port < 1 || port > 65535) return -1;
  return static_cast<int>(port);
}

bool ftp_text_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

constexpr const char *MODULE = "src/ftp";
constexpr const char *LOG_MIME = "text/plain";
constexpr int MAX_PRELIMINARY_REPLIES = 8;

// A descriptor owned alone (listeners of active data connections).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Reply {
  int code = -1;     // -1: no complete reply (closed, timed out, or not FTP)
  std::string text;  // the last line, without its line end
};

// One request as the gateway serves it.
struct Ftp {
  CONNECTION_T *conn = nullptr;
  HEADER *req = nullptr;
  std::string user, password;
  std::string raw_path;  // the path as requested, without the query
  std::string path;      // percent-decoded
  CGIMap args;
  int timeout = FTP_TIMEOUT_DEFAULT;
  bool passive = true;
  bool anonymous = false;
  bool post = false;
};

struct DataConn {
  std::unique_ptr<Socket> socket;
  int code = -1;  // the reply to the command: 1xx when the data connection is open
};

const char *ip_of(const CONNECTION_T *conn) { return conn->ip.c_str(); }

bool is_positive_preliminary(int code) { return code >= 100 && code <= 199; }
bool is_completion(int code) { return code >= 200 && code <= 299; }

// Reads one reply, multi-line replies ("123-" ... "123 ") whole. A line that is not an FTP
// reply, too long a line or too many lines mark the control connection broken: it is no
// longer known which reply answers which command.
Reply read_reply(CONNECTION_T *conn, int timeout) {
  Reply r;
  Socket *s = conn->server.get();
  if (!s || s->error) return r;
  int first = -1;
  std::string line;
  for (int n = 0; n < FTP_REPLY_LINES_MAX; ++n) {
    const ssize_t got = s->GetLine(&line, timeout, FTP_LINE_MAX);
    if (got <= 0) {
      s->error = true;
      conn->keepalive_server = 0;
      return r;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", line.c_str());
    const int code = ftp_reply_code(line);
    if (n == 0) {
      if (code < 0) break;
      first = code;
      if (line.size() < 4 || line[3] != '-') return Reply{code, line};
      continue;
    }
    if (code == first && (line.size() == 3 || line[3] == ' ')) return Reply{code, line};
  }
  s->error = true;
  conn->keepalive_server = 0;
  return r;
}

bool send_line(CONNECTION_T *conn, std::string_view command) {
  Socket *s = conn->server.get();
  if (!s || s->error || !ftp_text_safe(command)) return false;
  std::string out(command);
  out += "\r\n";
  if (s->Write(out.data(), static_cast<ssize_t>(out.size())) < 0 || !s->Flush()) {
    s->error = true;
    conn->keepalive_server = 0;
    return false;
  }
  return true;
}

Reply command(Ftp &f, std::string_view text) {
  putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending command: %.*s", static_cast<int>(text.size()),
         text.data());
  if (!send_line(f.conn, text)) return Reply{};
  return read_reply(f.conn, f.timeout);
}

// A reply after preliminary (1xx) ones, which only say that the server works on it.
Reply final_reply(Ftp &f) {
  Reply r = read_reply(f.conn, f.timeout);
  for (int i = 0; i < MAX_PRELIMINARY_REPLIES && is_positive_preliminary(r.code); ++i)
    r = read_reply(f.conn, f.timeout);
  return r;
}

// A failure answered with a template page: the request loop writes the record, and the
// control connection, in an unknown state, is not pooled.
int fail(Ftp &f, std::string_view page, int log_status, int wire_status = 200) {
  CONNECTION_T *conn = f.conn;
  http_send_page(conn, page, wire_status);
  conn->log_entry.status = log_status;
  conn->log_entry.size = 0;
  conn->keepalive_server = 0;
  conn->rheader.reset();
  return -1;
}

void log_record(CONNECTION_T *conn, int status, uint64_t size) {
  LogEntry &e = conn->log_entry;
  e.status = status;
  e.size = size;
  if (e.mime.empty() || e.mime == "-") e.mime = LOG_MIME;
  e.WriteLogs();
}

bool reconnect(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  conn->flags &= ~static_cast<uint32_t>(CONN_POOLED);
  if (protocol_reconnect(conn) <= 0 || !conn->server) return false;
  conn->server->Set_io_timeout(std::chrono::seconds(f.timeout));
  return true;
}

// The greeting of a new control connection (after any "120 ready in a while").
int greeting(Ftp &f) {
  Reply g = read_reply(f.conn, f.timeout);
  for (int i = 0; i < MAX_PRELIMINARY_REPLIES && g.code == 120; ++i)
    g = read_reply(f.conn, f.timeout);
  return g.code;
}

// Logs in (a pooled connection is already logged in) and selects binary transfers. 0 when
// done; otherwise the failure has been answered and the result is fail()'s.
int login(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  const char *method = f.req->method.c_str(), *url = f.req->url.c_str();
  bool retried = false;
  for (;;) {
    if (!(conn->flags & CONN_POOLED)) {
      const int hello = greeting(f);
      if (hello != 220) {
        if (hello < 0 && !retried && conn->keepalive_server == 1 && reconnect(f)) {
          retried = true;
          continue;
        }
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", ip_of(conn),
               method, url);
        return fail(f, "noconnect", 503);
      }
      putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending username: %s", f.user.c_str());
      const Reply u = command(f, "USER " + f.user);
      if (u.code == 530) {
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", ip_of(conn),
               f.user.c_str());
        return fail(f, "badauth", 530, 530);
      }
      if (u.code < 0) {
        if (!retried && reconnect(f)) {
          retried = true;
          continue;
        }
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed again to %s %s",
               ip_of(conn), method, url);
        return fail(f, "noconnect", 503);
      }
      if (u.code == 331) {
        // The password itself is never logged.
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending password: %s", "*");
        if (!send_line(conn, "PASS " + f.password)) return fail(f, "noconnect", 503);
        const Reply p = read_reply(conn, f.timeout);
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %s", p.text.c_str());
        if (p.code != 230 && p.code != 202) {
          putlog(LOG_WARNING | LOG_REQUEST,
                 "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
                 ip_of(conn), f.user.c_str());
          return fail(f, "badauth", 530);
        }
      } else if (u.code != 230) {
        // 230: logged in without a password. Anything else (an account wanted, a full
        // server) is no login.
        putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", ip_of(conn),
               method, url);
        return fail(f, "noconnect", 503);
      }
    }
    const Reply t = command(f, "TYPE I");
    if (t.code == 200) break;
    if (t.code < 0 && (conn->flags & CONN_POOLED) && !retried && reconnect(f)) {
      // The pooled connection had been closed by the server meanwhile.
      retried = true;
      continue;
    }
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] connection failed to %s %s", ip_of(conn),
           method, url);
    return fail(f, "noconnect", 503);
  }
  conn->flags |= CONN_POOLED;
  conn->keepalive_server = 1;
  return 0;
}

// ---- data connections ---------------------------------------------------------------------

std::optional<NetAddress> control_peer(const CONNECTION_T *conn) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (!conn->server || ::getpeername(conn->server->fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return std::nullopt;
  return NetAddress::of(a);
}

std::string address_text(const in_addr &a) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::unique_ptr<Socket> data_socket(int fd, int timeout) {
  auto s = std::make_unique<Socket>(fd);
  s->Set_io_timeout(std::chrono::seconds(timeout));
  return s;
}

// Passive: the server names a port; the address is always the control connection's peer, so
// that a server cannot send the proxy to connect anywhere else.
DataConn passive_open(Ftp &f, const std::string &cmd, const NetAddress &peer) {
  CONNECTION_T *conn = f.conn;
  putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a PASV connection mode %s %s", ip_of(conn),
         f.req->method.c_str(), f.req->url.c_str());
  int port = -1;
  // PASV names IPv4 addresses only: over IPv6 the server is asked for EPSV alone.
  const Reply p = peer.family == AF_INET ? command(f, "PASV") : Reply{};
  if (peer.family != AF_INET) {
    const Reply e = command(f, "EPSV");
    if (e.code == 229) port = ftp_epsv_port(e.text);
  } else if (p.code == 227) {
    const std::size_t open = p.text.find('(');
    const std::size_t start = open != std::string::npos ? open + 1 : std::min<std::size_t>(4, p.text.size());
    if (auto named = ftpport_parse(std::string_view(p.text).substr(start))) {
      port = ntohs(named->sin_port);
      if (named->sin_addr.s_addr != peer.v4.s_addr)
        putlog(LOG_WARNING | LOG_NETWORK,
               "ftp: [IP:%s] server %s named %s for the data connection: using %s",
               ip_of(conn), f.req->host.c_str(), address_text(named->sin_addr).c_str(),
               address_text(peer.v4).c_str());
    }
  } else if (p.code >= 0) {
    const Reply e = command(f, "EPSV");
    if (e.code == 229) port = ftp_epsv_port(e.text);
  }
  if (port <= 0) return {};
  const in_addr local =
      network_section ? network_section->interface_select(*conn) : in_addr{htonl(INADDR_ANY)};
  const std::string host = peer.text();
  const int fd = net_connect(host.c_str(), port, local, f.timeout);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "ftp: [IP:%s] data connection to %s:%d failed", ip_of(conn),
           host.c_str(), port);
    return {};
  }
  DataConn d;
  d.socket = data_socket(fd, f.timeout);
  const Reply c = command(f, cmd);
  d.code = c.code;
  if (!is_positive_preliminary(c.code)) d.socket.reset();
  return d;
}

// Active: a listener on the control connection's local address; only the control peer's
// address may connect, anything else is closed unread.
DataConn active_open(Ftp &f, const std::string &cmd, const NetAddress &peer) {
  CONNECTION_T *conn = f.conn;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn->server->fd(), reinterpret_cast<sockaddr *>(&local), &len) != 0)
    return {};
  const std::optional<NetAddress> local_address = NetAddress::of(local);
  if (!local_address) return {};
  // The listener's own family: an IPv4-mapped local address is listened on as IPv4.
  socklen_t local_len = local_address->to_sockaddr(0, &local);
  Fd listener(::socket(local_address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  len = sizeof local;
  if (listener.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr *>(&local), local_len) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "[system: listen:%d:%s], in active_open: no data listener",
           errno, std::strerror(errno));
    return {};
  }
  if (local_address->family == AF_INET) {
    const std::string port_text = ftpport_create(reinterpret_cast<const sockaddr_in &>(local));
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", port_text.c_str());
    if (command(f, "PORT " + port_text).code != 200) return {};
  } else {
    // PORT names IPv4 addresses only; EPRT names the family ("2": IPv6).
    const int port = ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port);
    const std::string eprt = "EPRT |2|" + local_address->text() + "|" + std::to_string(port) + "|";
    putlog(LOG_DEBUG, "ftp: %s", eprt.c_str());
    if (command(f, eprt).code != 200) return {};
  }
  putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending command: %s", cmd.c_str());
  if (!send_line(conn, cmd)) return {};

  DataConn d;
  bool preliminary = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(f.timeout);
  while (!d.socket) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "ftp: [IP:%s] no data connection from %s", ip_of(conn),
             f.req->host.c_str());
      conn->keepalive_server = 0;
      return {};
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {conn->server->fd(), POLLIN, 0}};
    const bool buffered = conn->server->InputPending() > 0;
    const int r = ::poll(fds, 2, buffered ? 0 : static_cast<int>(left));
    if (r < 0 && errno != EINTR) return {};
    if (!preliminary && (buffered || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
      const Reply c = read_reply(conn, f.timeout);
      if (!is_positive_preliminary(c.code)) {
        d.code = c.code;
        return d;
      }
      preliminary = true;
      d.code = c.code;
    }
    if (fds[0].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      Fd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr *>(&from), &flen,
                            SOCK_CLOEXEC));
      if (accepted.get() < 0) continue;
      const std::optional<NetAddress> from_address = NetAddress::of(from);
      if (!from_address || !(*from_address == peer)) {
        putlog(LOG_WARNING | LOG_NETWORK,
               "ftp: [IP:%s] refused a data connection from %s: not the FTP server",
               ip_of(conn), from_address ? from_address->text().c_str() : "");
        continue;  // closed unread
      }
      net_blocking(accepted.get(), true);
      d.socket = data_socket(accepted.release(), f.timeout);
    }
  }
  if (!preliminary) {
    const Reply c = read_reply(conn, f.timeout);
    d.code = c.code;
    if (!is_positive_preliminary(c.code)) d.socket.reset();
  }
  return d;
}

// Opens the data connection for cmd (LIST, RETR) as the FTP section says: a socket and the
// server's preliminary reply, or no socket and the reply that refused it (-1: none).
DataConn data_open(Ftp &f, const std::string &cmd) {
  const std::optional<NetAddress> peer = control_peer(f.conn);
  if (!peer) return {};
  return f.passive ? passive_open(f, cmd, *peer) : active_open(f, cmd, *peer);
}

// After the data connection closed: the server's word on the transfer.
bool transfer_confirmed(Ftp &f) {
  const Reply r = final_reply(f);
  if (r.code == 226 || r.code == 250) return true;
  putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] transfer not confirmed by %s: %d",
         ip_of(f.conn), f.req->host.c_str(), r.code);
  f.conn->keepalive_server = 0;
  return false;
}

// Reads a LIST answer whole; false when it failed, was too large or was not confirmed.
bool read_listing(Ftp &f, Filebuf *out) {
  DataConn d = data_open(f, "LIST");
  if (!d.socket) return false;
  std::vector<char> block(FTP_DATA_BLOCK);
  bool ended = false;
  while (out->length() <= FTP_LISTING_MAX) {
    const ssize_t n = d.socket->Read(block.data(), static_cast<ssize_t>(block.size()), f.timeout);
    if (n == 0) {
      ended = true;
      break;
    }
    if (n < 0) break;
    out->Add(block.data(), static_cast<std::size_t>(n));
  }
  d.socket.reset();
  if (!ended || out->length() > FTP_LISTING_MAX) {
    f.conn->keepalive_server = 0;
    return false;
  }
  return transfer_confirmed(f);
}

// ---- directories ----------------------------------------------------------------------------

int redirect_to_directory(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  auto rh = header_new();
  rh->type = HEADER_RESPONSE;
  rh->version = 2;
  rh->code = 302;
  rh->location = f.raw_path + "/";
  rh->content_length = 0;
  rh->flags |= HDR_LENGTH;
  header_send(rh.get(), conn, 0, HEADER_SEND_CLIENT);
  log_record(conn, 302, 0);
  return 1;
}

std::string strip_slash(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// The file actions of the listing form. They change the server, so only a POST runs them.
// False when an argument cannot be sent (CR, LF or NUL).
bool run_action(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  const std::string &action = f.args.get("action");
  if (action.empty() || action == "rematch") return true;
  const std::string &argument = f.args.get("argument");
  const std::string filename = strip_slash(f.args.get("filename"));
  if (!ftp_text_safe(argument) || !ftp_text_safe(filename)) return false;
  if (!f.post) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] %s ignored: file actions need a POST",
           ip_of(conn), action.c_str());
    return true;
  }
  std::vector<std::string> commands;
  if (action == "mkdir" && !argument.empty()) {
    commands.push_back("MKD " + argument);
  } else if (action == "raw" && !argument.empty()) {
    commands.push_back(argument);
    // What a raw command changed (type, directory, login) must not reach the next request.
    conn->keepalive_server = 0;
  } else if (action == "delete" && !filename.empty()) {
    commands.push_back("DELE " + filename);
  } else if (action == "rmdir" && !filename.empty()) {
    commands.push_back("RMD " + filename);
  } else if (action == "rename" && !filename.empty() && !argument.empty()) {
    commands.push_back("RNFR " + filename);
    commands.push_back("RNTO " + argument);
  }
  for (const std::string &c : commands) {
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: sending command: %s", c.c_str());
    const Reply r = send_line(conn, c) ? final_reply(f) : Reply{};
    putlog(LOG_REQUEST, "ftp: [IP:%s] %s: server response: %d", ip_of(conn), action.c_str(),
           r.code);
    // RNTO only after RNFR was accepted (350).
    if (c.starts_with("RNFR ") && r.code != 350) break;
    if (r.code < 0) break;
  }
  return true;
}

int list_directory(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  if (conn->cache && cache_section) {
    cache_section->invalidate(conn->cache);
    conn->cache = nullptr;
    conn->flags &= ~static_cast<uint32_t>(CONN_VALIDATE | CONN_CACHING);
  }
  if (f.path.empty() || f.path.back() != '/') return redirect_to_directory(f);
  if (!run_action(f)) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] refused a file action holding a line break",
           ip_of(conn));
    return fail(f, "badrequest", 400, 400);
  }
  Filebuf listing;
  if (!read_listing(f, &listing)) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", ip_of(conn),
           f.req->method.c_str(), f.req->url.c_str());
    return fail(f, "noconnect", 503);
  }
  if (url_command_find(conn->url_commands, "raw") && http_page_hook &&
      http_page_hook(conn, "raw", &listing)) {
    log_record(conn, 200, listing.length());
    return 1;
  }
  DirList list = dir_list_parse(listing.view());
  const std::string &argument = f.args.get("argument");
  if (f.args.get("action") == "rematch" && !argument.empty()) dir_list_filter(list, argument);
  const std::string &order = f.args.get("order"), &field = f.args.get("field");
  const int chosen = field == "name" ? DIR_SORT_NAME
                     : field == "size" ? DIR_SORT_SIZE
                     : field == "date" ? DIR_SORT_DATE
                                       : DIR_SORT_NONE;
  if ((order == "ascending" || order == "descending") && chosen != DIR_SORT_NONE) {
    dir_list_sort(list, order == "descending", chosen);
  } else if (ftp_section && ftp_section->sortfield_get() != DIR_SORT_NONE) {
    dir_list_sort(list, ftp_section->sortorder_get() == FTP_SORT_DESCENDING,
                  ftp_section->sortfield_get());
  }
  show_dirlist(conn, list, f.req->host, f.req->port, f.path);
  conn->log_entry.WriteLogs();
  return 1;
}

// ---- files --------------------------------------------------------------------------------

struct FileInfo {
  bool listed = false;        // the listing shows the file
  std::optional<uint64_t> length;
  std::string last_modified;  // HTTP date, empty when unknown
};

FileInfo file_info(Ftp &f, const Filebuf &listing, const std::string &name) {
  FileInfo info;
  for (const DirEntry &e : dir_list_parse(listing.view())) {
    if (e.type == DIR_TYPE_DIRECTORY || e.name != name) continue;
    info.listed = true;
    info.length = e.size;
    char date[64];
    struct tm t = e.time;
    if (std::strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &t) > 0) info.last_modified = date;
    break;
  }
  // The size a link's listing line shows is the link's own: the server's SIZE of the file
  // in binary type is the length that will come.
  const Reply s = command(f, "SIZE " + name);
  if (s.code == 213 && s.text.size() > 4) {
    uint64_t v = 0;
    std::size_t i = 4, digits = 0;
    while (i < s.text.size() && s.text[i] >= '0' && s.text[i] <= '9' && digits < 19) {
      v = v * 10 + static_cast<uint64_t>(s.text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits > 0 && i == s.text.size()) info.length = v;
  }
  return info;
}

// Writes one block of the body to the client, as a chunk when chunked; false when the
// client is gone.
bool client_write(CONNECTION_T *conn, const char *data, std::size_t n, bool chunked) {
  if (n == 0) return true;
  Socket *c = conn->client.get();
  if ((conn->flags & CONN_CLIENT_GONE) || !c || c->error) return false;
  if (chunked) {
    char frame[32];
    const int len = std::snprintf(frame, sizeof frame, "%zx\r\n", n);
    c->Queue(frame, static_cast<std::size_t>(len));
  }
  if (c->Write(data, static_cast<ssize_t>(n)) < 0) return false;
  if (chunked) c->Queue("\r\n", 2);
  return true;
}

// Registers the download accounting on the data socket for one transfer.
class DataCallback {
 public:
  DataCallback(Socket *s, CONNECTION_T *conn)
      : socket_(s), id_(s->CallBackAdd(http_read_callback, conn, SOCK_EVENT_READ)) {}
  ~DataCallback() { socket_->CallBackRemove(id_); }
  DataCallback(const DataCallback &) = delete;
  DataCallback &operator=(const DataCallback &) = delete;

 private:
  Socket *socket_;
  int id_;
};

// A download that did not arrive whole: logged, the request marked failed, and the control
// connection given up when the data connection did not even end.
void download_failed(Ftp &f, uint64_t bytes, bool ended) {
  CONNECTION_T *conn = f.conn;
  putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] download of %s failed after %" PRIu64 " bytes",
         ip_of(conn), f.req->url.c_str(), bytes);
  conn->flags |= CONN_FAILED;
  if (!ended) conn->keepalive_server = 0;
}

// Reads the data connection to its end. A block is written to the client only once the next
// one is in hand, and the last one only after the server confirmed the transfer and the
// byte count matched the announced length: a short or aborted download never looks whole.
bool stream_download(Ftp &f, std::unique_ptr<Socket> data, std::optional<uint64_t> length,
                     bool chunked) {
  CONNECTION_T *conn = f.conn;
  if (conn->client) conn->client->Blocking(true);
  std::vector<char> current(FTP_DATA_BLOCK), held(FTP_DATA_BLOCK);
  std::size_t held_len = 0;
  uint64_t total = 0;
  bool ended = false, client_ok = true;
  {
    DataCallback accounting(data.get(), conn);
    for (;;) {
      const ssize_t n = data->Read(current.data(), static_cast<ssize_t>(current.size()), f.timeout);
      if (n == 0) {
        ended = true;
        break;
      }
      if (n < 0) break;  // timed out, reset, or the download limit was reached
      total += static_cast<uint64_t>(n);
      if (length && total > *length) break;  // the file is not what was announced
      if (held_len > 0 && !client_write(conn, held.data(), held_len, chunked)) {
        client_ok = false;
        break;
      }
      std::swap(current, held);
      held_len = static_cast<std::size_t>(n);
    }
  }
  data.reset();
  bool ok = ended && client_ok && !(conn->flags & CONN_FAILED) &&
            (!length || total == *length);
  if (ended) ok = transfer_confirmed(f) && ok;
  if (!ok) {
    download_failed(f, total, ended);
    conn->keepalive_client = 0;
    if (conn->client) conn->client->Flush();
    return false;
  }
  if (!client_write(conn, held.data(), held_len, chunked) ||
      (chunked && conn->client->Write("0\r\n\r\n", 5) < 0) || !conn->client->Flush()) {
    conn->flags |= CONN_FAILED;
    conn->keepalive_client = 0;
    return false;
  }
  return true;
}

// The whole file read before the response processors and the client see it.
bool buffered_download(Ftp &f, std::unique_ptr<Socket> data, uint64_t length) {
  CONNECTION_T *conn = f.conn;
  HEADER *rh = conn->rheader.get();
  buffertimeout_set(conn);
  Filebuf body;
  bool ended = false;
  {
    DataCallback accounting(data.get(), conn);
    std::vector<char> block(FTP_DATA_BLOCK);
    while (body.length() <= length) {
      const ssize_t n = data->Read(block.data(), static_cast<ssize_t>(block.size()), f.timeout);
      if (n == 0) {
        ended = true;
        break;
      }
      if (n < 0) break;
      body.Add(block.data(), static_cast<std::size_t>(n));
    }
  }
  data.reset();
  const bool whole = ended && body.length() == length && !(conn->flags & CONN_FAILED);
  if (!((ended && transfer_confirmed(f)) && whole)) {
    download_failed(f, body.length(), ended);
    if (conn->flags & CONN_CLIENT_GONE) return false;
    http_send_page(conn, "badresponse", 200);
    conn->log_entry.status = 503;
    return false;
  }
  if (conn->flags & CONN_CLIENT_GONE) return true;
  if (hooks.Execute(HOOK_BEFORE_RESPONSE, conn, &body) == 1) return true;
  if (!process_response(conn, &body)) return true;  // the refusal set the record's status
  if (hooks.Execute(HOOK_AFTER_RESPONSE, conn, &body) == 1) return true;
  keepalive_check_client(conn);
  rh->content_length = body.length();
  rh->flags |= HDR_LENGTH;
  rh->chunked = 0;
  if (header_send(rh, conn, 0, HEADER_SEND_CLIENT) >= 0) http_send_body(conn, &body);
  return true;
}

// Serves a copy the pipeline found in the cache and asked to validate: it stands when the
// listing still gives the time it was stored with.
bool serve_validated_copy(Ftp &f, const FileInfo &info) {
  CONNECTION_T *conn = f.conn;
  const char *url = f.req->url.c_str();
  const time_t stored = cache_section->get_lastmodified(conn->cache);
  const bool same = info.listed && !info.last_modified.empty() && stored > 0 &&
                    http_date(info.last_modified) == stored;
  std::unique_ptr<HEADER> rh = same ? cache_section->cachemap_header(conn->cache) : nullptr;
  Stats *user = conn->user_stats.get();
  if (!rh) {
    statdecr_cachehit(user);
    statincr_cachemiss(user);
    statincr_cacherefreshmiss(user);
    conn->log_entry.set_cachecode(CACHECODE_TCP_REFRESH_MISS);
    putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", ip_of(conn), url);
    cache_section->invalidate(conn->cache);
    conn->cache = nullptr;
    conn->flags &= ~static_cast<uint32_t>(CONN_VALIDATE);
    return false;
  }
  putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", ip_of(conn), url);
  statincr_cacherefreshhit(user);
  conn->log_entry.set_cachecode(CACHECODE_TCP_REFRESH_HIT);
  conn->flags &= ~static_cast<uint32_t>(CONN_VALIDATE);
  conn->flags |= CONN_VALIDATED;
  cache_section->validated(conn->cache);
  const time_t mtime = cache_section->get_mtime(conn->cache);
  if (mtime > 0) rh->age = std::to_string(std::max<time_t>(0, utc_time() - mtime));
  conn->rheader = std::move(rh);
  HEADER *h = conn->rheader.get();
  h->content_length = cache_section->get_cachemap_size(conn->cache);
  h->flags |= HDR_LENGTH;
  h->chunked = 0;
  if (!transfer_limit_check(conn)) return true;
  xcache_header_update(conn, 0);
  if (header_send(h, conn, 0, HEADER_SEND_CLIENT, true) >= 0 && !(conn->flags & CONN_HEAD)) {
    const int64_t sent = cache_section->send(conn->cache, conn, 0, false);
    if (sent < 0) conn->keepalive_client = 0;
    else conn->downloaded += static_cast<uint64_t>(sent);
  }
  if (conn->client) conn->client->Flush();
  log_record(conn, 200, conn->downloaded);
  return true;
}

std::string response_head(const FileInfo &info) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  if (info.length) head += "Content-Length: " + std::to_string(*info.length) + "\r\n";
  if (!info.last_modified.empty()) head += "Last-Modified: " + info.last_modified + "\r\n";
  head += "\r\n";
  return head;
}

int retrieve_file(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  const char *method = f.req->method.c_str(), *url = f.req->url.c_str();
  const std::size_t slash = f.path.rfind('/');
  const std::string dir = f.path.substr(0, slash + 1), name = f.path.substr(slash + 1);
  if (name.empty()) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] file not found %s %s", ip_of(conn), method, url);
    return fail(f, "nofile", 404);
  }
  const Reply c = command(f, "CWD " + dir);
  if (c.code == 550) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] file not found %s %s", ip_of(conn), method, url);
    return fail(f, "nofile", 404);
  }
  if (!is_completion(c.code)) {
    putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip_of(conn), method, url);
    return fail(f, "badresponse", 503);
  }
  Filebuf listing;
  if (!read_listing(f, &listing)) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to LIST %s %s", ip_of(conn), method, url);
    return fail(f, "noconnect", 404);
  }
  const FileInfo info = file_info(f, listing, name);
  if (!info.listed) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] failed to retrieve FTP file information %s %s",
           ip_of(conn), method, url);
    conn->keepalive_client = 0;
    if (conn->cache && cache_section) {
      cache_section->cache_close(conn->cache, false);
      conn->cache = nullptr;
    }
  }
  const std::string head = response_head(info);
  conn->rheader = http_header_parse_response(head);
  if (!conn->rheader) return fail(f, "badresponse", 503);
  HEADER *rh = conn->rheader.get();
  rh->host = f.req->host;
  rh->file = f.req->file;

  if ((conn->flags & CONN_PROCESS) && info.length && buffer_check(conn))
    conn->flags |= CONN_BUFFER;
  // A file the content rules must see but that cannot be held whole meets their policy.
  if ((conn->flags & CONN_PROCESS) && !(conn->flags & CONN_HEAD) &&
      (!info.length || *info.length > http_download_buffer(conn)) && http_content_rule(conn)) {
    conn->flags &= ~static_cast<uint32_t>(CONN_BUFFER);
    const char *why = info.length ? "the file is larger than the download buffer"
                                  : "the file's length is unknown";
    if (const int refused = http_unscanned_policy(conn, why)) {
      log_record(conn, refused, 0);
      conn->rheader.reset();
      return 1;
    }
  }
  putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", ip_of(conn),
         (conn->flags & CONN_BUFFER) ? 1 : 0, (conn->flags & CONN_PROCESS) ? 1 : 0);

  if (conn->cache && cache_section) {
    if (serve_validated_copy(f, info)) {
      conn->rheader.reset();
      return 1;
    }
    rh = conn->rheader.get();
  }
  const bool head_only = (conn->flags & CONN_HEAD) != 0;
  if (info.listed && info.length && f.anonymous && !head_only && cache_section &&
      CacheSection::cacheable(f.req)) {
    conn->cache = cache_section->cache_open(conn, url, head.c_str(), HTTP_CACHE_OPEN_WRITE);
    if (conn->cache) {
      conn->flags |= CONN_CACHING;
      putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", ip_of(conn), url);
    }
  }
  if (!transfer_limit_check(conn)) {
    conn->rheader.reset();
    return 1;
  }
  xcache_header_update(conn, 1);
  // Without a length an HTTP/1.1 client gets chunks, so that a broken download shows.
  const bool chunked = !info.length && f.req->version >= 2;
  if (!info.length) conn->keepalive_client = chunked ? conn->keepalive_client : 0;
  if (head_only) {
    header_send(rh, conn, 0, HEADER_SEND_CLIENT);
    log_record(conn, 200, 0);
    conn->rheader.reset();
    return 1;
  }
  DataConn d = data_open(f, "RETR " + name);
  if (!d.socket) {
    if (conn->cache && (conn->flags & CONN_CACHING)) {
      cache_section->invalidate(conn->cache);
      conn->cache = nullptr;
      conn->flags &= ~static_cast<uint32_t>(CONN_CACHING);
    }
    putlog(LOG_ERROR, "ftp: [IP:%s] failed to retrieve FTP file %s %s", ip_of(conn), method, url);
    return fail(f, "nofile", 404);
  }
  if (conn->flags & CONN_BUFFER) {
    // A refusal or a failure page set the status it answered with.
    conn->log_entry.status = 200;
    buffered_download(f, std::move(d.socket), *info.length);
    log_record(conn, conn->log_entry.status, conn->downloaded);
  } else {
    rh->chunked = chunked ? 1 : 0;
    if (header_send(rh, conn, 0, HEADER_SEND_CLIENT, true) < 0) {
      conn->keepalive_server = 0;
      conn->flags |= CONN_FAILED;
    } else {
      stream_download(f, std::move(d.socket), info.length, chunked);
    }
    log_record(conn, 200, conn->downloaded);
  }
  conn->rheader.reset();
  return 1;
}

// The request's path and arguments; false when the path cannot be sent in a command.
bool request_parse(Ftp &f) {
  CONNECTION_T *conn = f.conn;
  const std::string &file = f.req->file;
  const std::size_t q = file.find('?');
  f.raw_path = file.substr(0, q);
  if (f.raw_path.empty()) f.raw_path = "/";
  if (q != std::string::npos) f.args.parse(std::string_view(file).substr(q + 1));
  f.post = strcasecmp(f.req->method.c_str(), "POST") == 0;
  if (f.post && conn->postbody && !conn->postbody->empty()) f.args.parse(conn->postbody->view());
  // url_decode keeps "%00" as written: decoded here so that no NUL slips through either.
  f.path = header_percent_decode(f.raw_path);
  return !f.path.empty() && f.path[0] == '/' && ftp_text_safe(f.path) &&
         f.path.find(std::string_view("\0", 1)) == std::string::npos;
}

}  // namespace

int protocol_ftp(CONNECTION_T *conn) {
  QM_ASSERT(conn && conn->header, MODULE);
  Ftp f;
  f.conn = conn;
  f.req = conn->header.get();
  putlog(LOG_REQUEST, "%s %s", f.req->method.c_str(), f.req->url.c_str());
  statincr_ftprequests(conn->user_stats.get());
  if (!conn->server) return -1;
  if (ftp_section) {
    const int t = ftp_section->timeout_get();
    if (t > 0) f.timeout = t;
    f.passive = ftp_section->passive_get();
  }
  conn->server->Set_io_timeout(std::chrono::seconds(f.timeout));
  if (!f.req->username.empty()) {
    f.user = header_percent_decode(f.req->username);
    f.password = header_percent_decode(f.req->password);
  } else if (ftp_section) {
    ftp_section->credentials_get(&f.user, &f.password);
  }
  if (f.user.empty()) f.user = "anonymous";
  f.anonymous = strcasecmp(f.user.c_str(), "anonymous") == 0;
  const bool path_ok = request_parse(f);
  if (!path_ok || !ftp_text_safe(f.user) || !ftp_text_safe(f.password) ||
      f.user.find(std::string_view("\0", 1)) != std::string::npos ||
      f.password.find(std::string_view("\0", 1)) != std::string::npos) {
    putlog(LOG_WARNING | LOG_REQUEST, "ftp: [IP:%s] refused a request holding a line break: %s",
           ip_of(conn), f.req->url.c_str());
    return fail(f, "badrequest", 400, 400);
  }
  if (login(f) != 0) return -1;
  const Reply c = command(f, "CWD " + f.path);
  if (c.code < 0) {
    putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] failed to change directory to %s", ip_of(conn),
           f.path.c_str());
    return fail(f, "noconnect", 503);
  }
  return is_completion(c.code) ? list_directory(f) : retrieve_file(f);
}
