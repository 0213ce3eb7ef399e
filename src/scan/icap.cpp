#include "scan/icap.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include <poll.h>

#include "core/compat.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/registry.h"
#include "http/serverpool.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "net/socket.h"
#include "policy/policy.h"

ICAPSection *icap_section = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Output handed to the socket at a time, so that the answer can be read between writes.
constexpr std::size_t SEND_PIECE = 65536;
// All encapsulated heads of one answer together.
constexpr std::size_t HEADS_MAX = 2 * HEADER_MAX;
// Bounds of an answer's body: the larger of what was sent and the buffers, within these.
constexpr std::size_t BODY_MIN = 1u << 20;
constexpr std::size_t BODY_MAX = 256u << 20;
// Longest Options-TTL taken, in seconds (a year).
constexpr unsigned long OPTIONS_TTL_MAX = 366ul * 24 * 3600;
// What the page and the access log say when scanning could not be done.
constexpr const char *FAILURE_FILTER = "ICAP";
constexpr const char *FAILURE_REASON = "ICAP scanning failed";
constexpr const char *LOG_SECTION = "icap";
// The page of a refusal; the variables FILTER and REASON are set for a template that shows them.
constexpr const char *FAILURE_TEMPLATE = "unknown";

const char *method_word(int flags) {
  return (flags & ICAP_MODE_RESPONSE) ? "RESPMOD" : "REQMOD";
}

const HTTP_HEADER *line_named(const HEADER &h, std::string_view name) {
  for (const HTTP_HEADER &line : h.headers)
    if (iequals(line.name, name)) return &line;
  return nullptr;
}

int seconds_or_default(int seconds) { return seconds > 0 ? seconds : GENERAL_DEFAULT_TIMEOUT; }

struct Timeouts {
  int connect = GENERAL_DEFAULT_TIMEOUT;
  int answer = GENERAL_DEFAULT_TIMEOUT;
};

// The general section's settings for the connection (its lock, never ours, is taken).
Timeouts timeouts_for(CONNECTION_T *conn) {
  Timeouts t;
  if (general_section) {
    t.connect = seconds_or_default(general_section->ctimeout_get(conn));
    t.answer = seconds_or_default(general_section->timeout_get(conn));
  }
  return t;
}

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

// ---- connections ----------------------------------------------------------------------------

ServerPoolKey pool_key(const IcapTarget &t) {
  ServerPoolKey k;
  k.proto = "icap";
  k.host = t.host;
  k.port = static_cast<int>(t.port);
  return k;
}

std::unique_ptr<Socket> icap_connect(const IcapTarget &t, int connect_timeout) {
  const int fd = net_connect(t.host.c_str(), static_cast<int>(t.port), connect_timeout);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: connection to %s:%d", "failed", t.host.c_str(),
           static_cast<int>(t.port));
    return nullptr;
  }
  putlog(LOG_DEBUG | LOG_ICAP, "%s: connection to %s:%d", "successful", t.host.c_str(),
         static_cast<int>(t.port));
  return std::make_unique<Socket>(fd);
}

// A parked connection when there is one (*pooled set), else a new one; null when none.
std::unique_ptr<Socket> get_icap_socket(const IcapTarget &t, int connect_timeout, bool allow_pooled,
                                        bool *pooled) {
  *pooled = false;
  if (allow_pooled && server_pool) {
    if (std::unique_ptr<Socket> s = server_pool->Find(pool_key(t))) {
      *pooled = true;
      return s;
    }
  }
  return icap_connect(t, connect_timeout);
}

// The pool refuses a socket with unread input or in error: such a connection is closed.
void park(std::unique_ptr<Socket> s, const IcapTarget &t) {
  if (s && server_pool && !s->error) server_pool->Add(std::move(s), pool_key(t));
}

// Waits until the socket has sent all it holds, reading meanwhile whatever the server
// answers into the socket's input: a server that answers while it still receives must
// never find both directions full. False on failure, time-out or the server closing.
bool drained(Socket &s, Clock::time_point deadline) {
  for (;;) {
    if (s.error) return false;
    short events = POLLOUT;
    if (s.InputPending() < SOCK_INBUF_MAX / 2) events |= POLLIN;
    const int wait = ms_left(deadline);
    const int r = net_poll(s.fd(), events, wait);
    if (r < 0) return false;
    if (r == 0) {
      if (wait == 0) return false;
      continue;
    }
    if (r & POLLNVAL) return false;
    if (r & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = s.Read(nullptr, SOCK_FILL, 0);
      if (got == 0 || (got == SOCK_ERROR && errno != ETIMEDOUT && errno != EAGAIN)) return false;
    }
    if (r & POLLOUT) {
      if (s.OutputPending() == 0) return true;
      if (s.Write(nullptr, SOCK_PENDING) < 0) return false;
      if (s.OutputPending() == 0) return true;
    }
  }
}

bool put(Socket &s, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!drained(s, deadline)) return false;
    const std::size_t k = std::min(data.size(), SEND_PIECE);
    if (s.Write(data.data(), static_cast<ssize_t>(k)) < 0) return false;
    data.remove_prefix(k);
  }
  return true;
}

// Sends the parts in order, small neighbours joined into one write; true once all is out.
bool send_parts(Socket &s, std::initializer_list<std::string_view> parts,
                Clock::time_point deadline) {
  std::string stage;
  for (std::string_view part : parts) {
    if (stage.size() + part.size() <= SEND_PIECE) {
      stage.append(part);
      continue;
    }
    if (!put(s, stage, deadline)) return false;
    stage.clear();
    if (part.size() <= SEND_PIECE) stage.append(part);
    else if (!put(s, part, deadline)) return false;
  }
  return put(s, stage, deadline) && drained(s, deadline);
}

// Reads exactly n bytes (buffered ones first) before the deadline.
bool read_exact(Socket &s, std::size_t n, Clock::time_point deadline, std::string *out) {
  out->assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const int wait = ms_left(deadline);
    if (wait == 0) return false;
    const ssize_t r = s.Read(out->data() + got, static_cast<ssize_t>(n - got), (wait + 999) / 1000);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool empty_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// Reads a chunked body into out, at most limit bytes, each wait within the timeout. The
// buffer is sized for `expected` bytes first and filled in place, so an answer about as long
// as what was sent costs no reallocation (Resize shrinks a buffer set to a short length).
bool read_chunked(Socket &s, Filebuf *out, std::size_t expected, std::size_t limit, int timeout) {
  std::size_t have = 0;
  out->Resize(std::max<std::size_t>(std::min(expected, limit), 1));
  auto fail = [&] {
    out->Resize(have);
    return false;
  };
  std::string line;
  for (;;) {
    uint64_t size = 0;
    if (s.GetLine(&line, timeout, HTTP_CHUNK_LINE_MAX + 2) <= 0 || !header_chunk_size(line, &size))
      return fail();
    if (size == 0) break;
    if (size > limit - have) return fail();
    const std::size_t end = have + static_cast<std::size_t>(size);
    if (end > out->length()) out->Resize(std::min(limit, std::max(end, out->length() / 2 * 3)));
    while (have < end) {
      const ssize_t r = s.Read(out->data() + have, static_cast<ssize_t>(end - have), timeout);
      if (r <= 0) return fail();
      have += static_cast<std::size_t>(r);
    }
    if (s.GetLine(&line, timeout, 2) <= 0 || !empty_line(line)) return fail();
  }
  out->Resize(have);
  // Trailer lines, if any, up to the empty line.
  std::size_t trailers = 0;
  for (;;) {
    const ssize_t r = s.GetLine(&line, timeout, HEADER_LINE_MAX + 2);
    if (r <= 0) return false;
    trailers += static_cast<std::size_t>(r);
    if (trailers > HTTP_TRAILER_MAX) return false;
    if (empty_line(line)) return true;
  }
}

// An answer head from the ICAP server: a status line "ICAP/1.x" (the protocol name in any
// case, as ICAP's grammar has it), then lines. Null otherwise: the head parser alone would
// take any name and major version.
std::unique_ptr<HEADER> parse_answer(const std::string &text) {
  if (!istarts(text, "ICAP/1.")) return nullptr;
  std::unique_ptr<HEADER> h = http_header_parse_response(text);
  if (!h || h->version == 0) return nullptr;
  return h;
}

// The ICAP connection stands in conn->server for an exchange. On every way out the
// connection gets its own server socket back, and the keep-alive decisions and failure
// flags it had: reading or sending on the ICAP connection must not condemn the client's.
class ServerSwap {
 public:
  explicit ServerSwap(CONNECTION_T *conn)
      : conn_(conn), saved_(std::move(conn->server)), keepalive_client_(conn->keepalive_client),
        keepalive_server_(conn->keepalive_server), flags_(conn->flags & KEPT_FLAGS) {}
  ~ServerSwap() {
    conn_->server = std::move(saved_);
    conn_->keepalive_client = keepalive_client_;
    conn_->keepalive_server = keepalive_server_;
    conn_->flags = (conn_->flags & ~KEPT_FLAGS) | flags_;
  }
  ServerSwap(const ServerSwap &) = delete;
  ServerSwap &operator=(const ServerSwap &) = delete;

  void attach(std::unique_ptr<Socket> s) { conn_->server = std::move(s); }
  std::unique_ptr<Socket> detach() { return std::move(conn_->server); }
  Socket *socket() const { return conn_->server.get(); }

 private:
  static constexpr uint32_t KEPT_FLAGS = CONN_FAILED;
  CONNECTION_T *conn_;
  std::unique_ptr<Socket> saved_;
  int keepalive_client_, keepalive_server_;
  uint32_t flags_;
};

// ---- OPTIONS ----------------------------------------------------------------------------------

struct OptionsAnswer {
  bool answered = false;  // a 200 came: preview holds its value
  unsigned preview = ICAP_PREVIEW_NONE;
  long ttl = 0;  // Options-TTL in seconds, 0 when none
};

unsigned long leading_number(std::string_view text, bool *ok) {
  unsigned long v = 0;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t start = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    if (v > 0xffffffffUL) {
      *ok = false;
      return 0;
    }
  }
  *ok = i > start;
  return v;
}

// The query runs on a scratch connection record: the head reader works on records.
OptionsAnswer options_query(const IcapTarget &t, int mode, Timeouts timeouts) {
  OptionsAnswer a;
  const char *method = method_word(mode);
  ConnectionPtr scratch = connection_new();
  scratch->flags = CONN_CLIENT_GONE | CONN_ICAP_BODY;
  scratch->ip = scratch->interface = "127.0.0.1";
  scratch->timeout = scratch->keeptimeout = timeouts.answer;
  scratch->ctimeout = timeouts.connect;
  const std::string request = icap_options_request(t);
  std::string text;
  HeaderResult r = HEADER_CLOSED;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = HEADER_CLOSED;
    bool pooled = false;
    std::unique_ptr<Socket> s = get_icap_socket(t, timeouts.connect, attempt == 0, &pooled);
    if (!s) return a;
    s->Set_io_timeout(std::chrono::seconds(timeouts.answer));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeouts.answer);
    const bool sent = send_parts(*s, {request}, deadline);
    scratch->server = std::move(s);
    if (sent) r = header_get(scratch.get(), 1, timeouts.answer, &text);
    // A parked connection the server had closed meanwhile: once more on a fresh one.
    if (pooled && (!sent || r == HEADER_CLOSED)) {
      scratch->server.reset();
      continue;
    }
    break;
  }
  std::unique_ptr<Socket> s = std::move(scratch->server);
  auto done = [&] {
    putlog(LOG_ICAP, "%s:%d/%s preview size set to: %zu", t.host.c_str(), static_cast<int>(t.port),
           t.service.c_str(), static_cast<std::size_t>(a.preview));
    return a;
  };
  if (r != HEADER_OK) {
    putlog(LOG_ERROR | LOG_ICAP, "no response for OPTIONS query");
    putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", method, "NULL");
    return done();
  }
  putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", method, text.c_str());
  std::unique_ptr<HEADER> h = parse_answer(text);
  if (!h) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: parsing header from ICAP server", method);
    return done();
  }
  putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query response: %d: %s", method, h->code,
         h->code == 100 ? "send body" : "get out");
  if (h->code != 200) {
    putlog(LOG_ERROR | LOG_ICAP, "failed to get response for options query");
    return done();
  }
  a.answered = true;
  if (const HTTP_HEADER *p = line_named(*h, "Preview")) {
    bool ok = false;
    const unsigned long v = leading_number(p->value, &ok);
    if (ok) a.preview = static_cast<unsigned>(v);
    putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", p->name.c_str(), p->value.c_str());
  }
  if (const HTTP_HEADER *ttl = line_named(*h, "Options-TTL")) {
    bool ok = false;
    const unsigned long v = leading_number(ttl->value, &ok);
    if (ok) a.ttl = static_cast<long>(std::min<unsigned long>(v, OPTIONS_TTL_MAX));
  }
  // An options body is never read: a connection that announced one is not reused.
  const Encapsulation e = encapsulation_parse(h->encapsulated);
  const bool bodyless = e.req_hdr < 0 && e.res_hdr < 0 && e.req_body < 0 && e.res_body < 0 &&
                        (h->encapsulated.empty() || e.null_body >= 0);
  if (h->keep_alive != 0 && bodyless) park(std::move(s), t);
  return done();
}

// ---- the exchange -----------------------------------------------------------------------------

bool verified_user(const std::string &name) {
  return !name.empty() && name != "anonymous" && !name.starts_with("anonymous@");
}

std::string base64(std::string_view text) {
  std::string out(base64_encoded_size(text.size()), '\0');
  to64frombits(reinterpret_cast<unsigned char *>(out.data()),
               reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The heads the service gets, and the Encapsulated value that places them.
struct Encapsulated {
  Filebuf heads;
  std::string value;
};

Encapsulated encapsulate(CONNECTION_T *conn, int flags, std::size_t n) {
  Encapsulated e;
  // The request as a parent proxy would get it, without credentials meant for proxies.
  std::unique_ptr<HEADER> req = http_header_dup(conn->header.get());
  if (!req) req = header_new();
  req->proxy_authorization.clear();
  if (flags & ICAP_MODE_REQUEST) {
    req->chunked = 0;
    if (n > 0 || (req->flags & HDR_LENGTH)) {
      req->content_length = n;
      req->flags |= HDR_LENGTH;
    }
  }
  std::string parent_credentials = std::move(conn->proxy_authorization);
  conn->proxy_authorization.clear();
  header_send_filebuf(&e.heads, req.get(), conn, HEADER_SEND_PARENT);
  conn->proxy_authorization = std::move(parent_credentials);
  const std::size_t request_length = e.heads.length();
  char value[ICAP_VALUE_MAX + 1];
  if (flags & ICAP_MODE_RESPONSE) {
    std::unique_ptr<HEADER> res = http_header_dup(conn->rheader.get());
    if (!res) res = header_new();
    // The body goes as it is now: decoded, whole, of this length.
    res->chunked = 0;
    res->content_length = n;
    res->flags |= HDR_LENGTH;
    header_send_filebuf(&e.heads, res.get(), conn, HEADER_SEND_CLIENT);
    std::snprintf(value, sizeof value, "req-hdr=0, res-hdr=%zu, %s=%zu", request_length,
                  n > 0 ? "res-body" : "null-body", e.heads.length());
  } else {
    std::snprintf(value, sizeof value, "req-hdr=0, %s=%zu", n > 0 ? "req-body" : "null-body",
                  request_length);
  }
  e.value = value;
  return e;
}

std::string icap_head(CONNECTION_T *conn, int flags, const IcapTarget &t, std::size_t n,
                      unsigned preview, const std::string &encapsulated) {
  HEADER h;
  h.type = HEADER_ICAP_REQUEST;
  h.host = t.host;
  h.file = t.service;
  h.port = static_cast<int>(t.port);
  h.proto = "icap";
  h.method = method_word(flags);
  h.headers.push_back({true, "X-Client-IP", conn->ip});
  if (verified_user(conn->username))
    h.headers.push_back({true, "X-Authenticated-User",
                         base64(s_strncpy("Local://" + conn->username, ICAP_USER_TEXT_MAX + 1))});
  if (n > 0) h.headers.push_back({true, "Preview", std::to_string(preview)});
  h.headers.push_back({true, "Allow", "204"});
  h.encapsulated = encapsulated;
  header_complete(&h);
  Filebuf out;
  header_send_filebuf(&out, &h, conn, HEADER_SEND_SERVER);
  return std::string(out.view());
}

std::string chunk_size_line(std::size_t n) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", n);
  return line;
}

void set_audit_fields(CONNECTION_T *conn, const HEADER &answer, const char *method) {
  LogEntry &record = conn->log_entry;
  conn->variables.erase("REASON");
  std::string reason = "Missing_X-Virus-ID_header";
  if (const HTTP_HEADER *v = line_named(answer, "X-Virus-ID")) {
    reason = icap_audit_text(v->value);
    putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", v->name.c_str(), reason.c_str());
  }
  conn->variables["REASON"] = reason;
  record.reason = reason;
  std::string filter = "Missing_ISTag_header";
  if (const HTTP_HEADER *tag = line_named(answer, "ISTag")) {
    filter = icap_audit_text("ICAP/" + tag->value + "/" + method);
    putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", tag->name.c_str(), filter.c_str());
  }
  conn->variables["FILTER"] = filter;
  record.filter = filter;
}

// Lines the writer adds to every response it sends to a client: an echoed copy would come
// out twice.
bool writer_line(const std::string &name) {
  return iequals(name, "X-ClientID") || iequals(name, "X-RequestID") ||
         iequals(name, "Proxy-support");
}

// What a 200 answer carries, read from the ICAP connection.
struct Answer {
  std::unique_ptr<HEADER> request;   // a request came back (req-hdr)
  std::unique_ptr<HEADER> response;  // a response came back (res-hdr)
  std::unique_ptr<Filebuf> body;     // null for null-body
};

// Sizes for the body of an answer: what was sent, and the most the buffers may hold.
struct BodyLimits {
  std::size_t expected = 0;
  std::size_t most = 0;
};

// Reads the encapsulated entities of a 200 answer. The heads lie before the body offset, at
// their offsets; a malformed value or head is a failure (nullopt).

std::optional<Answer> read_entities(ServerSwap &swap, const Encapsulation &e, int flags,
                                    int timeout, BodyLimits limits) {
  const char *method = method_word(flags);
  const long body_at = e.req_body >= 0 ? e.req_body : e.res_body >= 0 ? e.res_body : e.null_body;
  if (body_at < 0 || static_cast<unsigned long>(body_at) > HEADS_MAX) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated value without a usable body entity", method);
    return std::nullopt;
  }
  // Present heads in offset order, each ending where the next entity starts.
  struct Part {
    long at;
    bool request;
  };
  std::vector<Part> heads;
  if (e.req_hdr >= 0) heads.push_back({e.req_hdr, true});
  if (e.res_hdr >= 0) heads.push_back({e.res_hdr, false});
  std::sort(heads.begin(), heads.end(), [](const Part &a, const Part &b) { return a.at < b.at; });
  if (!heads.empty() && heads.front().at != 0) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated heads do not start at offset 0", method);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const long end = i + 1 < heads.size() ? heads[i + 1].at : body_at;
    if (end <= heads[i].at) {
      putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated offsets out of order", method);
      return std::nullopt;
    }
  }
  if (heads.empty() && body_at != 0) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated offsets out of order", method);
    return std::nullopt;
  }
  std::string text;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  if (!read_exact(*swap.socket(), static_cast<std::size_t>(body_at), deadline, &text)) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated heads cut short", method);
    return std::nullopt;
  }
  Answer a;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const long end = i + 1 < heads.size() ? heads[i + 1].at : body_at;
    const std::string_view part = std::string_view(text).substr(
        static_cast<std::size_t>(heads[i].at), static_cast<std::size_t>(end - heads[i].at));
    putlog(LOG_DEBUG | LOG_ICAP, "%s: server response:\n%s", method,
           header_loggable(part).c_str());
    if (heads[i].request) {
      if (e.res_hdr >= 0) continue;  // a response came back too: that is what applies
      a.request = http_header_parse_request(part);
      if (!a.request) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: parsing encapsulated request head", method);
        return std::nullopt;
      }
    } else {
      a.response = istarts(part, "HTTP/") ? http_header_parse_response(part) : nullptr;
      if (!a.response || a.response->version == 0) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: parsing encapsulated response head", method);
        return std::nullopt;
      }
      std::erase_if(a.response->headers, [](const HTTP_HEADER &l) { return writer_line(l.name); });
    }
  }
  if (e.req_body >= 0 || e.res_body >= 0) {
    // The body is chunked on the ICAP connection whatever its head says.
    a.body = std::make_unique<Filebuf>();
    const bool whole = read_chunked(*swap.socket(), a.body.get(), limits.expected, limits.most,
                                    timeout);
    const int code = a.response ? a.response->code : 0;
    putlog(LOG_DEBUG | LOG_ICAP, "%s: server response: %d body: %s size: %zu", method, code,
           "YES", a.body->length());
    if (!whole) {
      swap.socket()->error = true;
      putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated body broken or larger than %zu bytes", method,
             limits.most);
      return std::nullopt;
    }
  } else {
    putlog(LOG_DEBUG | LOG_ICAP, "%s: server response: %d body: %s size: %zu", method,
           a.response ? a.response->code : 0, "NULL", std::size_t{0});
  }
  return a;
}

// Puts a body in place of the old one's contents (empty without one).
void replace_body(Filebuf *target, std::unique_ptr<Filebuf> &source) {
  Filebuf empty;
  target->Swap(source ? source.get() : &empty);
}

// The request as the service sent it back replaces the head in place: callers up the stack
// hold pointers to it. The client connection's own facts stay.
void apply_request(CONNECTION_T *conn, std::unique_ptr<HEADER> fresh, std::size_t body_length) {
  HEADER *old = conn->header.get();
  if (!old) {
    conn->header = std::move(fresh);
    old = conn->header.get();
  } else {
    const int version = old->version, keep_alive = old->keep_alive;
    const int proxy_keep_alive = old->proxy_keep_alive;
    *old = std::move(*fresh);
    old->version = version;
    old->keep_alive = keep_alive;
    old->proxy_keep_alive = proxy_keep_alive;
  }
  old->chunked = 0;
  old->content_length = body_length;
  if (body_length > 0) old->flags |= HDR_LENGTH;
  else old->flags &= ~HDR_LENGTH;
}

void apply_response(CONNECTION_T *conn, std::unique_ptr<HEADER> fresh) {
  if (!conn->rheader) {
    conn->rheader = std::move(fresh);
    return;
  }
  HEADER *old = conn->rheader.get();
  std::string host = std::move(old->host), file = std::move(old->file);
  *old = std::move(*fresh);
  old->host = std::move(host);
  old->file = std::move(file);
}

// The rules could not scan: refused with the error page, or let through when every rule
// that failed says "fail open". 1 when the request has been answered (REQMOD refusal).
int fail_policy(CONNECTION_T *conn, Filebuf *body, int flags, bool fail_open, const char *why) {
  const char *method = method_word(flags);
  const std::string target = policy_shown_target(*conn);
  if (fail_open) {
    putlog(LOG_WARNING | LOG_ICAP, "%s: %s passed unscanned (fail open): %s", method,
           target.c_str(), why);
    conn->log_entry.filter = LOG_SECTION;
    conn->log_entry.reason = "passed unscanned";
    return 0;
  }
  putlog(LOG_ERROR | LOG_ICAP, "%s: %s refused: %s", method, target.c_str(), why);
  conn->variables["FILTER"] = FAILURE_FILTER;
  conn->variables["REASON"] = FAILURE_REASON;
  Filebuf page;
  std::unique_ptr<HEADER> head;
  if (template_section) {
    head = template_section->response(FAILURE_TEMPLATE, conn, ICAP_REFUSAL_STATUS, &page);
  } else {
    head = header_new();
    head->type = HEADER_RESPONSE;
    head->version = 1;
    head->code = ICAP_REFUSAL_STATUS;
    head->flags |= HDR_LENGTH;
  }
  const int status = head->code;
  if (flags & ICAP_MODE_REQUEST) conn->rheader = std::move(head);
  else apply_response(conn, std::move(head));
  body->Swap(&page);
  conn->log_entry.refused(status, LOG_SECTION, FAILURE_REASON);
  return (flags & ICAP_MODE_REQUEST) ? 1 : 0;
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------------------

Encapsulation encapsulation_parse(std::string_view value) {
  Encapsulation e;
  static const struct {
    const char *name;
    long Encapsulation::*slot;
  } NAMES[] = {
      {"res-hdr=", &Encapsulation::res_hdr},   {"req-hdr=", &Encapsulation::req_hdr},
      {"res-body=", &Encapsulation::res_body}, {"req-body=", &Encapsulation::req_body},
      {"null-body=", &Encapsulation::null_body},
  };
  for (const std::string &raw : string_break(value, ',')) {
    std::string_view piece = raw;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    for (const auto &n : NAMES) {
      if (!istarts(piece, n.name)) continue;
      std::string_view number = piece.substr(std::strlen(n.name));
      while (!number.empty() && (number.front() == ' ' || number.front() == '\t'))
        number.remove_prefix(1);
      bool negative = false;
      if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
      }
      long v = 0;
      for (char c : number) {
        if (c < '0' || c > '9') break;
        const int d = c - '0';
        if (v > (LONG_MAX - d) / 10) {
          v = LONG_MAX;
          break;
        }
        v = v * 10 + d;
      }
      e.*(n.slot) = negative ? (v == LONG_MAX ? LONG_MIN : -v) : v;
      break;
    }
  }
  return e;
}

std::string icap_options_request(const IcapTarget &t) {
  char line[PUTSOCK_MAX];
  std::string out = "OPTIONS icap://";
  std::snprintf(line, sizeof line, "%s:%d", t.host.c_str(), static_cast<int>(t.port));
  out += line;
  std::snprintf(line, sizeof line, "%s ICAP/1.0", t.service.c_str());
  out += line;
  out += "\r\n";
  std::snprintf(line, sizeof line, "User-Agent: Quillmoss ICAP Client/%s", VERSION_STRING);
  out += line;
  out += "\r\n";
  out += "Connection: keep-alive";
  out += "\r\n\r\n";
  return out;
}

std::string icap_audit_text(std::string_view value) {
  std::string out(value.substr(0, ICAP_VALUE_MAX));
  for (char &c : out) {
    if (c == '"') c = '\'';
    else if (c == ' ' || c == '\t') c = '_';
  }
  return out;
}

unsigned IcapService::preview(int connect_timeout, int answer_timeout) {
  std::unique_lock g(lock_);
  const Clock::time_point now = Clock::now();
  switch (state_) {
    case State::UNKNOWN: break;
    case State::QUERYING:
      // A refresh: go on with what the last answer said. The first query: wait for it.
      if (!answered_)
        done_.wait_until(g, now + std::chrono::seconds(connect_timeout + answer_timeout),
                         [this] { return state_ != State::QUERYING; });
      return preview_;
    case State::KNOWN:
    case State::FAILED:
      if (now < due_) return preview_;
      break;
  }
  state_ = State::QUERYING;
  g.unlock();
  const OptionsAnswer a = options_query(target_, mode_, {connect_timeout, answer_timeout});
  g.lock();
  if (a.answered) {
    answered_ = true;
    preview_ = a.preview;
    state_ = State::KNOWN;
    due_ = a.ttl > 0 ? Clock::now() + std::chrono::seconds(a.ttl) : Clock::time_point::max();
  } else {
    state_ = State::FAILED;
    due_ = Clock::now() + ICAP_OPTIONS_RETRY;
  }
  done_.notify_all();
  return preview_;
}

void IcapService::unreachable() {
  std::lock_guard g(lock_);
  // A failed query already set when to ask again.
  if (state_ == State::KNOWN) {
    state_ = State::FAILED;
    due_ = Clock::now();
  }
}

IcapResult protocol_icap(CONNECTION_T *conn, Filebuf *body, int flags, const IcapTarget &t,
                         unsigned preview) {
  const char *method = method_word(flags);
  const Timeouts timeouts = timeouts_for(conn);
  Filebuf empty;
  if (!body) body = &empty;
  const std::size_t n = body->length();
  const std::size_t p = preview;
  const std::size_t first = std::min(n, p);
  const bool whole = n <= p;

  Encapsulated encapsulated = encapsulate(conn, flags, n);
  const std::string head = icap_head(conn, flags, t, n, preview, encapsulated.value);
  const std::string chunk_line = first > 0 ? chunk_size_line(first) : std::string();
  const std::string_view preview_end =
      n == 0 ? "" : first == 0 ? (whole ? "0; ieof\r\n\r\n" : "0\r\n\r\n")
                  : (whole ? "\r\n0; ieof\r\n\r\n" : "\r\n0\r\n\r\n");
  const std::string_view body_view = body->view();

  ServerSwap swap(conn);
  std::string text;
  HeaderResult r = HEADER_CLOSED;
  bool sent = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = HEADER_CLOSED;
    bool pooled = false;
    std::unique_ptr<Socket> s = get_icap_socket(t, timeouts.connect, attempt == 0, &pooled);
    if (!s) return IcapResult::UNREACHABLE;
    s->Set_io_timeout(std::chrono::seconds(timeouts.answer));
    swap.attach(std::move(s));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeouts.answer);
    sent = send_parts(*swap.socket(),
                      {head, encapsulated.heads.view(), chunk_line, body_view.substr(0, first),
                       preview_end},
                      deadline);
    // An answer may already be in (a server that refused early and closed).
    if (sent || swap.socket()->InputPending() > 0)
      r = header_get(conn, 1, timeouts.answer, &text);
    if (pooled && r == HEADER_CLOSED) {
      // A parked connection the server had closed: the request never reached it.
      swap.detach();
      continue;
    }
    break;
  }
  if (n > 0)
    putlog(LOG_DEBUG | LOG_ICAP, "%s: sent %s %d of %zu", method, whole ? "full" : "preview",
           static_cast<int>(first), n);
  if (r != HEADER_OK) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: no answer from %s:%d (%s)", method, t.host.c_str(),
           static_cast<int>(t.port), sent ? header_result_text(r) : "send failed");
    return IcapResult::FAILED;
  }

  std::unique_ptr<HEADER> answer;
  int interim = 0;
  for (;;) {
    const char *stage = interim == 0 ? "header-send" : "body-send";
    putlog(LOG_DEBUG | LOG_ICAP, "%s: %s response:\n%s", method, stage, text.c_str());
    answer = parse_answer(text);
    if (!answer) {
      putlog(LOG_ERROR | LOG_ICAP, "%s: parsing header from ICAP server", method);
      return IcapResult::FAILED;
    }
    if (interim == 0)
      putlog(LOG_DEBUG | LOG_ICAP, "%s: header-send response: %d: %s", method, answer->code,
             answer->code == 100 ? "send body" : "get out");
    else if (answer->code == 100)
      putlog(LOG_DEBUG | LOG_ICAP, "%s: body-send response: %d", method, answer->code);
    if (answer->code != 100) break;
    if (++interim > ICAP_INTERIM_MAX) {
      putlog(LOG_ERROR | LOG_ICAP, "%s: too many 100 Continue answers", method);
      return IcapResult::FAILED;
    }
    if (!whole && interim == 1) {
      // The rest goes only now that the service asked for it.
      const std::size_t rest = n - first;
      const std::string line = chunk_size_line(rest);
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeouts.answer);
      const bool ok = send_parts(*swap.socket(), {line, body_view.substr(first), "\r\n0\r\n\r\n"},
                                 deadline);
      if (!ok && swap.socket()->InputPending() == 0) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: sending the rest of the body failed", method);
        return IcapResult::FAILED;
      }
      if (ok)
        putlog(LOG_DEBUG | LOG_ICAP, "%s: sent remaining data: %zu of %zu", method, rest, n);
    }
    r = header_get(conn, 1, timeouts.answer, &text);
    if (r != HEADER_OK) {
      putlog(LOG_ERROR | LOG_ICAP, "%s: no answer from %s:%d (%s)", method, t.host.c_str(),
             static_cast<int>(t.port), header_result_text(r));
      return IcapResult::FAILED;
    }
  }

  const int code = answer->code;
  const Encapsulation e = encapsulation_parse(answer->encapsulated);
  if (code == 204) {
    putlog(LOG_ICAP, "%s: %d no modification needed", method, code);
    const bool bodyless =
        e.req_hdr < 0 && e.res_hdr < 0 && e.req_body < 0 && e.res_body < 0;
    if (answer->keep_alive != 0 && bodyless) park(swap.detach(), t);
    return IcapResult::UNMODIFIED;
  }
  if (code >= 400 && code <= 499) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: %d: ICAP response indicates client error", method, code);
    return IcapResult::FAILED;
  }
  if (code >= 500 && code <= 599) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: %d: ICAP response indicates server error", method, code);
    return IcapResult::FAILED;
  }
  if (code != 200) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: %d: unexpected ICAP response", method, code);
    return IcapResult::FAILED;
  }
  if (answer->encapsulated.empty()) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: ICAP response:%d without encapsulated header", method, code);
    return IcapResult::FAILED;
  }
  putlog(LOG_DEBUG | LOG_ICAP, "%s:%d encapsulated response: %s", method, code,
         s_strncpy(answer->encapsulated, ICAP_VALUE_MAX + 1).c_str());
  if (e.req_body >= 0 && e.res_body >= 0) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: unable to handle response with both bodies", method);
    return IcapResult::FAILED;
  }
  // What the mode can take: RESPMOD only a response; REQMOD a request, or a response that
  // answers the client in place of the server.
  const bool response_back = e.res_hdr >= 0;
  if (!response_back && e.req_hdr < 0) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: ICAP response:%d without encapsulated head", method, code);
    return IcapResult::FAILED;
  }
  if (!response_back && (flags & ICAP_MODE_RESPONSE)) {
    putlog(LOG_ERROR | LOG_ICAP,
           "%s: got request modification when expecting response modification", method);
    return IcapResult::FAILED;
  }
  if ((response_back && e.req_body >= 0) || (!response_back && e.res_body >= 0)) {
    putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated body does not belong to its head", method);
    return IcapResult::FAILED;
  }
  BodyLimits limits;
  limits.expected = n;
  limits.most = std::max<std::size_t>(n, BODY_MIN);
  if (general_section)
    limits.most = std::max<uint64_t>({limits.most, general_section->maxdbuffer_get(conn),
                                      general_section->maxubuffer_get(conn)});
  limits.most = std::min(limits.most, BODY_MAX);
  std::optional<Answer> a = read_entities(swap, e, flags, timeouts.answer, limits);
  if (!a) return IcapResult::FAILED;

  set_audit_fields(conn, *answer, method);
  const std::size_t new_length = a->body ? a->body->length() : 0;
  if (response_back) {
    apply_response(conn, std::move(a->response));
    replace_body(body, a->body);
    putlog(LOG_ICAP,
           (flags & ICAP_MODE_RESPONSE) ? "%s: response modified" : "%s: request modified", method);
  } else {
    apply_request(conn, std::move(a->request), new_length);
    replace_body(body, a->body);
    putlog(LOG_ICAP, "%s: request ok but uselessly modified", method);
  }
  if (answer->keep_alive != 0) park(swap.detach(), t);
  return IcapResult::MODIFIED;
}

// ---- the section ------------------------------------------------------------------------------

namespace {

ICAP rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  ICAP r;
  r.enabled = f[ICAP_RULE_ENABLED].int_value;
  r.comment = f[ICAP_RULE_COMMENT].text;
  r.profiles = f[ICAP_RULE_PROFILES].string_list;
  r.host = f[ICAP_RULE_HOST].text;
  r.service = f[ICAP_RULE_SERVICE].text;
  r.port = f[ICAP_RULE_PORT].uint_value;
  r.mode = f[ICAP_RULE_MODE].int_value;
  if (r.enabled && !r.host.empty() && !r.service.empty())
    r.options = std::make_shared<IcapService>(IcapTarget{r.host, r.service, r.port}, r.mode);
  return r;
}

bool applies(const ICAP &r, const CONNECTION_T &conn, int mask) {
  return r.options && (r.mode & mask) && profile_find(conn.profiles, r.profiles);
}

// The proxy's own pages never go out for scanning: a service that is down must not lock the
// administrator out of the interface where it is configured.
bool exempt(CONNECTION_T *conn) {
  return (conn->bypass & BYPASS_ICAP) || isthis_interface_request(conn);
}

}  // namespace

ICAPSection::ICAPSection() : Section(ICAP_SPEC) {
  processors.Add(icap_reqmod, PROC_REQUEST_MOD);
  processors.Add(icap_respmod, PROC_RESPONSE_MOD);
  processors.Add(icap_buffcheck, PROC_BUFFER_CHECK);
  hooks.Add(icap_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(icap_whole_body, HOOK_WHOLE_BODY);
}

ICAPSection::~ICAPSection() {
  if (icap_section == this) icap_section = nullptr;
}

void ICAPSection::update() {
  enabled_ = globals[ICAP_ENABLED].int_value != 0;
  rules_.clear();
  bool any = false;
  for (const Item &item : subsections[ICAP_SUB_ICAP].items) {
    rules_.push_back(rule_build(item));
    any = any || rules_.back().options;
  }
  active_ = enabled_ && any;
}

std::vector<ICAP> ICAPSection::applying(CONNECTION_T *conn, int mask) const {
  std::vector<ICAP> out;
  if (!active_.load(std::memory_order_relaxed) || exempt(conn)) return out;
  SectionReadLock guard(*this);
  if (!enabled_) return out;
  for (const ICAP &r : rules_)
    if (applies(r, *conn, mask)) out.push_back(r);
  return out;
}

int ICAPSection::check_match(CONNECTION_T *conn, int mask) const {
  if (!conn || !active_.load(std::memory_order_relaxed) || exempt(conn)) return 0;
  SectionReadLock guard(*this);
  if (!enabled_) return 0;
  for (const ICAP &r : rules_)
    if (applies(r, *conn, mask)) return 1;
  return 0;
}

int ICAPSection::process(CONNECTION_T *conn, Filebuf *body, int flags) {
  const std::vector<ICAP> rules = applying(conn, flags);
  if (rules.empty()) return 0;
  Filebuf empty;
  if (!body) body = &empty;
  const bool all_fail_open = std::all_of(rules.begin(), rules.end(), [](const ICAP &r) {
    return (r.mode & ICAP_MODE_FAILOPEN) != 0;
  });
  if ((flags & ICAP_MODE_REQUEST) && (conn->flags & CONN_BIGUPLOAD))
    return fail_policy(conn, body, flags, all_fail_open,
                       "the request body is larger than the upload buffer");
  const Timeouts timeouts = timeouts_for(conn);
  bool scanned = false, fail_open = true;
  for (const ICAP &r : rules) {
    const unsigned preview = r.options->preview(timeouts.connect, timeouts.answer);
    const IcapResult result = protocol_icap(conn, body, flags, r.options->target(), preview);
    if (result == IcapResult::UNREACHABLE) r.options->unreachable();
    if (result == IcapResult::FAILED || result == IcapResult::UNREACHABLE) {
      fail_open = fail_open && (r.mode & ICAP_MODE_FAILOPEN);
      continue;
    }
    scanned = true;
    if (result == IcapResult::MODIFIED)
      return (flags & ICAP_MODE_REQUEST) && conn->rheader ? 1 : 0;
  }
  if (scanned) return 0;
  return fail_policy(conn, body, flags, fail_open, "no ICAP service could scan it");
}

int ICAPSection::unbuffered_response(CONNECTION_T *conn, const char *why) {
  const std::vector<ICAP> rules = applying(conn, ICAP_MODE_RESPONSE);
  if (rules.empty()) return 0;
  const bool fail_open = std::all_of(rules.begin(), rules.end(), [](const ICAP &r) {
    return (r.mode & ICAP_MODE_FAILOPEN) != 0;
  });
  const std::string target = policy_shown_target(*conn);
  if (fail_open) {
    putlog(LOG_WARNING | LOG_ICAP, "%s: %s passed unscanned (fail open): %s", "RESPMOD",
           target.c_str(), why);
    conn->log_entry.filter = LOG_SECTION;
    conn->log_entry.reason = "passed unscanned";
    return 0;
  }
  putlog(LOG_ERROR | LOG_ICAP, "%s: %s refused: %s", "RESPMOD", target.c_str(), why);
  conn->variables["FILTER"] = FAILURE_FILTER;
  conn->variables["REASON"] = FAILURE_REASON;
  http_send_page(conn, FAILURE_TEMPLATE, ICAP_REFUSAL_STATUS);
  conn->log_entry.refused(ICAP_REFUSAL_STATUS, LOG_SECTION, FAILURE_REASON);
  return ICAP_REFUSAL_STATUS;
}

std::vector<ICAP> ICAPSection::rules_get() const {
  SectionReadLock guard(*this);
  return rules_;
}

// ---- processors -------------------------------------------------------------------------------

int icap_reqmod(CONNECTION_T *conn, Filebuf *body) {
  return icap_section ? icap_section->process(conn, body, ICAP_MODE_REQUEST) : 0;
}

int icap_respmod(CONNECTION_T *conn, Filebuf *body) {
  if (icap_section) icap_section->process(conn, body, ICAP_MODE_RESPONSE);
  return 0;
}

int icap_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return icap_section ? icap_section->check_match(conn, ICAP_MODE_RESPONSE) : 0;
}

int icap_unscanned(void *conn, void *why) {
  return icap_section && icap_section->unbuffered_response(static_cast<CONNECTION_T *>(conn),
                                                           static_cast<const char *>(why)) != 0
             ? 1
             : 0;
}

int icap_whole_body(void *conn, void *) {
  return icap_buffcheck(static_cast<CONNECTION_T *>(conn), nullptr);
}
