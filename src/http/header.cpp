#include "http/header.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "core/threads.h"
#include "http/connection.h"
#include "http/urlcommand.h"
#include "net/dns.h"
#include "net/socket.h"

CookieVerdict (*header_cookie_hook)(CONNECTION_T *conn, const HTTP_HEADER &line,
                                    bool incoming) = nullptr;
void (*header_dns_purge_hook)(const std::string &host) = nullptr;

using namespace std::string_view_literals;

namespace {

constexpr const char *MODULE = "src/header";
using Clock = std::chrono::steady_clock;

// While waiting for a head, input of the other socket is buffered only up to this size:
// the wait watches it for a close, it does not read a whole upload.
constexpr std::size_t OTHER_INPUT_MAX = 1u << 20;

// Several challenge lines share one slot; a line never holds a newline of its own.
constexpr char CHALLENGE_JOIN = '\n';

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters of a token (method, header name), by byte: every line of every head is checked.
constexpr std::array<bool, 256> TCHARS = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_tchar(char c) { return TCHARS[static_cast<unsigned char>(c)]; }

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  string_tolower(out);
  return out;
}

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::optional<uint64_t> v = parse_u64(s);
  if (!v || *v < 1 || *v > uint64_t(URL_PORT_MAX)) return std::nullopt;
  return int(*v);
}

// One line of a head: its text without the line ending, and where the next line begins.
struct Line {
  std::string_view text;
  std::size_t next;
};

Line line_at(std::string_view s, std::size_t pos) {
  std::size_t nl = s.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? s.size() : nl;
  std::string_view t = s.substr(pos, end - pos);
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  return {t, nl == std::string_view::npos ? s.size() : nl + 1};
}

// Whether s holds a byte A, B or C; eight bytes at a time (the last eight overlapping the
// ones before), since every line of every head read or written is looked at and almost none
// holds one.
template <char A, char B, char C>
bool has_byte(std::string_view s) {
  if (s.size() < 8) {
    for (char ch : s)
      if (ch == A || ch == B || ch == C) return true;
    return false;
  }
  auto found = [](const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return (word_byte_equal(v, A) | word_byte_equal(v, B) | word_byte_equal(v, C)) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8)
    if (found(s.data() + i)) return true;
  return i < s.size() && found(s.data() + s.size() - 8);
}

// A carriage return that does not end its line, or a NUL, makes a line unparsable.
bool has_stray_bytes(std::string_view line) { return has_byte<'\r', '\0', '\0'>(line); }

bool has_line_break(std::string_view s) { return has_byte<'\r', '\n', '\0'>(s); }

// What a URL's credentials keep as it is when the writer puts them back into a URL; every
// other byte becomes three.
bool userinfo_plain(char ch) {
  return is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

std::size_t userinfo_encoded_size(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += userinfo_plain(ch) ? 1 : 3;
  return n;
}

// A host after URL-decoding: command labels may come first (their own checks follow in the
// URL command module), then letters, digits, "-", "." and "_" only.
bool host_valid(std::string_view host) {
  std::size_t p = url_command_prefix_length(host);
  for (char c : host.substr(0, p))
    if (!is_alpha(c) && !is_digit(c) && !std::strchr("-._[]+,", c)) return false;
  std::string_view rest = host.substr(p);
  if (rest.empty()) return false;
  // An IPv6 literal, as a URL or a Host line writes it: in brackets.
  if (rest.front() == '[')
    return rest.back() == ']' && net_address_parse(rest).has_value();
  for (char c : rest)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Where the host of "host[:port]" ends: after the "]" of an IPv6 literal, else at the first
// ":"; npos when there is no port. *bad is set for a "[" without its "]".
std::size_t host_port_colon(std::string_view authority, bool *bad) {
  std::size_t from = 0;
  if (authority.starts_with('[')) {
    from = authority.find(']');
    *bad = from == std::string_view::npos ||
           (from + 1 < authority.size() && authority[from + 1] != ':');
    if (*bad) return std::string_view::npos;
  }
  return authority.find(':', from);
}

// A Host line: host, optionally ":" and a port.
bool host_header_valid(std::string_view value) {
  bool bad = false;
  std::size_t colon = host_port_colon(value, &bad);
  if (bad) return false;
  if (colon != std::string_view::npos && !parse_port(value.substr(colon + 1))) return false;
  return host_valid(value.substr(0, colon));
}

// Exact names only: "Cookie-Consent" is an ordinary line.
bool is_cookie_name(std::string_view name) {
  switch (name.size()) {
    case 6: return iequals(name, "Cookie");
    case 7: return iequals(name, "Cookie2");
    case 10: return iequals(name, "Set-Cookie");
    case 11: return iequals(name, "Set-Cookie2");
    default: return false;
  }
}

// What the lines of a head said about its body, checked once all are read.
struct Framing {
  bool length_seen = false;
  bool length_bad = false;  // non-numeric, overflowing or unequal values
  uint64_t length = 0;
  bool te_seen = false;
  std::vector<std::string> codings;  // transfer codings in order, lower case
  int host_lines = 0;
  bool host_bad = false;
  std::vector<std::string> nominated;  // header names listed in Connection
};

enum class LineKind {
  Replace, Combine, ContentLength, TransferEncoding, ContentType, WwwAuthenticate,
  Challenges, Authorization, Host, XCache, Drop, KeepAlive, Connection, ProxyConnection,
};

struct KnownLine {
  std::string_view name;
  LineKind kind;
  std::string HEADER::*slot;
};

// Lines with a slot of their own or a meaning for the proxy; list values of the same name
// are joined with ", " where the field is a list, so that no element is lost.
constexpr KnownLine KNOWN_LINES[] = {
    {"Content-Length", LineKind::ContentLength, nullptr},
    {"Transfer-Encoding", LineKind::TransferEncoding, nullptr},
    {"Content-Type", LineKind::ContentType, &HEADER::content_type},
    {"Content-Encoding", LineKind::Replace, &HEADER::content_encoding},
    {"Accept-Encoding", LineKind::Combine, &HEADER::accept_encoding},
    {"Location", LineKind::Replace, &HEADER::location},
    {"Host", LineKind::Host, &HEADER::host_header},
    {"WWW-Authenticate", LineKind::WwwAuthenticate, &HEADER::www_authenticate},
    {"Authorization", LineKind::Authorization, &HEADER::authorization},
    {"Proxy-Authenticate", LineKind::Challenges, &HEADER::proxy_authenticate},
    {"Proxy-Authorization", LineKind::Replace, &HEADER::proxy_authorization},
    {"Referer", LineKind::Replace, &HEADER::referer},
    {"User-Agent", LineKind::Replace, &HEADER::user_agent},
    {"Cache-Control", LineKind::Combine, &HEADER::cache_control},
    {"Expires", LineKind::Replace, &HEADER::expires},
    {"If-Modified-Since", LineKind::Replace, &HEADER::if_modified_since},
    {"Last-Modified", LineKind::Replace, &HEADER::last_modified},
    {"Range", LineKind::Replace, &HEADER::range},
    {"Via", LineKind::Combine, &HEADER::via},
    {"Encapsulated", LineKind::Replace, &HEADER::encapsulated},
    {"X-Forwarded-For", LineKind::Combine, &HEADER::x_forwarded_for},
    {"X-Cache", LineKind::XCache, &HEADER::x_cache},
    {"TE", LineKind::Drop, nullptr},
    {"Trailers", LineKind::Drop, nullptr},
    {"Upgrade", LineKind::Drop, nullptr},
    {"Keep-Alive", LineKind::KeepAlive, nullptr},
    {"Connection", LineKind::Connection, nullptr},
    {"Proxy-Connection", LineKind::ProxyConnection, nullptr},
};

// The entries of KNOWN_LINES by name length, so that a line is compared with a few names
// of its own length only.
constexpr std::size_t KNOWN_NAME_MAX = 19;
struct KnownIndex {
  std::array<std::array<unsigned char, 8>, KNOWN_NAME_MAX + 1> at{};
  std::array<unsigned char, KNOWN_NAME_MAX + 1> count{};
};
constexpr KnownIndex KNOWN_INDEX = [] {
  KnownIndex x;
  for (std::size_t i = 0; i < std::size(KNOWN_LINES); i++) {
    const std::size_t n = KNOWN_LINES[i].name.size();
    x.at[n][x.count[n]++] = static_cast<unsigned char>(i);
  }
  return x;
}();
static_assert(std::size(KNOWN_LINES) < 256);

// A token (checked by the caller) against a known name of the same length, which holds only
// letters and "-": setting the 0x20 bit makes letters of either case equal and can only make
// a CR equal to "-", which no token holds. Eight bytes at a time: every line of every head
// is looked up.
bool known_name_equals(std::string_view token, std::string_view known) {
  constexpr uint64_t CASE = 0x2020202020202020ULL;
  const std::size_t n = known.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; i++)
      if ((token[i] | 0x20) != (known[i] | 0x20)) return false;
    return true;
  }
  auto word = [](const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v | CASE;
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8)
    if (word(token.data() + i) != word(known.data() + i)) return false;
  return word(token.data() + n - 8) == word(known.data() + n - 8);
}

// name must be a token.
const KnownLine *known_line(std::string_view name) {
  if (name.size() > KNOWN_NAME_MAX) return nullptr;
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < KNOWN_INDEX.count[n]; i++) {
    const KnownLine &k = KNOWN_LINES[KNOWN_INDEX.at[n][i]];
    if (known_name_equals(name, k.name)) return &k;
  }
  return nullptr;
}

constexpr bool known_names_are_letters_and_dashes() {
  for (const KnownLine &k : KNOWN_LINES)
    for (char c : k.name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}
static_assert(known_names_are_letters_and_dashes());

// Calls fn with each element of a list value split at commas; elements are trimmed, empty
// ones skipped. Returns the number of elements.
template <typename Fn>
std::size_t for_each_element(std::string_view value, Fn &&fn) {
  std::size_t n = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = value.find(',', pos);
    std::string_view e = trim_ows(value.substr(pos, comma == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : comma - pos));
    if (!e.empty()) {
      n++;
      fn(e);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return n;
}

// Connection and Proxy-Connection: "close" wins over "keep-alive" wherever it appears;
// other options name hop-by-hop lines that must not be forwarded.
void connection_options(std::string_view value, int *keep_alive, Framing *fr) {
  for_each_element(value, [&](std::string_view opt) {
    if (iequals(opt, "close")) *keep_alive = 0;
    else if (iequals(opt, "keep-alive")) { if (*keep_alive != 0) *keep_alive = 1; }
    else fr->nominated.emplace_back(opt);
  });
}

bool content_length_values(std::string_view value, Framing *fr) {
  bool good = true;
  const std::size_t n = for_each_element(value, [&](std::string_view e) {
    if (!good) return;
    std::optional<uint64_t> v = parse_u64(e);
    if (!v || (fr->length_seen && *v != fr->length)) {
      good = false;
      return;
    }
    fr->length_seen = true;
    fr->length = *v;
  });
  return good && n > 0;
}

void apply_line(HEADER *h, std::string_view name, std::string_view value, Framing *fr) {
  HTTP_HEADER &line =
      h->headers.emplace_back(HTTP_HEADER{true, std::string(name), std::string(value)});
  if (is_cookie_name(name)) {
    h->flags |= HDR_COOKIE;
    return;
  }
  const KnownLine *known = known_line(name);
  if (!known) return;
  line.pass = false;
  std::string *slot = known->slot ? &(h->*(known->slot)) : nullptr;
  switch (known->kind) {
    case LineKind::Replace: *slot = value; break;
    case LineKind::Combine:
      if (!slot->empty()) *slot += ", ";
      *slot += value;
      break;
    case LineKind::ContentLength:
      fr->length_bad |= !content_length_values(value, fr);
      fr->length_seen = true;
      break;
    case LineKind::TransferEncoding:
      fr->te_seen = true;
      for_each_element(value, [&](std::string_view c) { fr->codings.push_back(lowered(c)); });
      break;
    case LineKind::ContentType:
      *slot = value;
      h->mime = trim_ows(value.substr(0, value.find(';')));
      break;
    case LineKind::WwwAuthenticate:
      h->flags |= HDR_PRIVATE;
      [[fallthrough]];
    case LineKind::Challenges:
      if (!slot->empty()) *slot += CHALLENGE_JOIN;
      *slot += value;
      break;
    case LineKind::Authorization:
      *slot = value;
      h->flags |= HDR_PRIVATE;
      break;
    case LineKind::Host:
      *slot = value;
      fr->host_lines++;
      fr->host_bad |= !host_header_valid(value);
      break;
    case LineKind::XCache:
      if (slot->empty()) *slot = value;
      else line.pass = true;
      break;
    case LineKind::Drop: break;
    case LineKind::KeepAlive:
      if (h->keep_alive != 0) h->keep_alive = 1;
      break;
    case LineKind::Connection: connection_options(value, &h->keep_alive, fr); break;
    case LineKind::ProxyConnection: connection_options(value, &h->proxy_keep_alive, fr); break;
  }
}

bool is_response_type(int type) {
  return type == HEADER_RESPONSE || type == HEADER_ICAP_RESPONSE || type == HEADER_ICAP_RESPONSE2;
}

// The body framing of the head, decided once: requests with ambiguous framing are refused;
// in a response Transfer-Encoding wins and the connection is not reused afterwards.
HeaderResult apply_framing(HEADER *h, const Framing &fr, bool response) {
  const HeaderResult bad = response ? HEADER_BAD_RESPONSE : HEADER_BAD_REQUEST;
  if (fr.te_seen) {
    // Only "chunked" can be undone and redone here; any other coding would reach the next
    // hop without the line that announces it.
    if (fr.codings.size() != 1 || fr.codings[0] != "chunked") return bad;
    if (!response && fr.length_seen) return bad;
    h->chunked = 1;
    h->content_length = 0;
    h->flags &= ~HDR_LENGTH;
    if (response && (fr.length_seen || h->version < 2)) {
      h->flags |= HDR_NOREUSE;
      h->keep_alive = 0;
    }
    return HEADER_OK;
  }
  if (fr.length_seen) {
    if (fr.length_bad) return bad;
    h->content_length = fr.length;
    h->flags |= HDR_LENGTH;
  }
  return HEADER_OK;
}

std::string format_log_text(std::string_view s) { return std::string(s.substr(0, LOG_LINE_MAX)); }

}  // namespace

// ---- storage of heads -----------------------------------------------------------------------

namespace {

// Freed heads kept by a thread. Plain data, so that it stays usable while the thread ends;
// the key's destructor returns the blocks when it does and closes the cache.
struct HeadCache {
#ifdef __SANITIZE_ADDRESS__
  static constexpr unsigned KEPT = 0;  // a reused block would hide a use after free
#else
  static constexpr unsigned KEPT = 8;
#endif
  void *blocks[KEPT > 0 ? KEPT : 1];
  unsigned count;
  bool registered;
  bool closed;
};
thread_local HeadCache head_cache;

pthread_key_t head_cache_key;
pthread_once_t head_cache_once = PTHREAD_ONCE_INIT;

void head_cache_release(void *cache) {
  auto *c = static_cast<HeadCache *>(cache);
  c->closed = true;
  while (c->count > 0) ::operator delete(c->blocks[--c->count]);
}

}  // namespace

void *HEADER::operator new(std::size_t size) {
  HeadCache &c = head_cache;
  if (size == sizeof(HEADER) && c.count > 0) return c.blocks[--c.count];
  return ::operator new(size);
}

void HEADER::operator delete(void *p, std::size_t size) noexcept {
  HeadCache &c = head_cache;
  if (size == sizeof(HEADER) && !c.closed && c.count < HeadCache::KEPT) {
    if (!c.registered) {
      pthread_once(&head_cache_once, [] { pthread_key_create(&head_cache_key, head_cache_release); });
      // Without the key the thread could not give its blocks back when it ends.
      if (pthread_setspecific(head_cache_key, &c) != 0) {
        ::operator delete(p);
        return;
      }
      c.registered = true;
    }
    c.blocks[c.count++] = p;
    return;
  }
  ::operator delete(p);
}

// ---- results ------------------------------------------------------------------------------

int header_result_status(HeaderResult r) {
  switch (r) {
    case HEADER_OK: case HEADER_CLOSED: return 0;
    case HEADER_BAD_REQUEST: return 400;
    case HEADER_TOO_LARGE: return 431;
    case HEADER_URI_TOO_LONG: return 414;
    case HEADER_INCOMPLETE: case HEADER_TIMEOUT: return 408;
    case HEADER_BAD_RESPONSE: return 502;
  }
  return 400;
}

const char *header_result_text(HeaderResult r) {
  switch (r) {
    case HEADER_OK: return "ok";
    case HEADER_BAD_REQUEST: return "bad request";
    case HEADER_TOO_LARGE: return "header too large";
    case HEADER_URI_TOO_LONG: return "request URL too long";
    case HEADER_INCOMPLETE: return "incomplete header";
    case HEADER_TIMEOUT: return "header timeout";
    case HEADER_CLOSED: return "connection closed";
    case HEADER_BAD_RESPONSE: return "bad response";
  }
  return "unknown";
}

const char *code_to_error(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Document Moved";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service Temporarily Unavailable";
    case 503: return "Connection Failed";
    case 530: return "Login incorrect";
    default: return "Unknown";
  }
}

std::string header_percent_decode(std::string_view s) {
  auto hex = [](char c) {
    return is_digit(c) ? c - '0' : (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') ? ascii_lower(c) - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// ---- reading ------------------------------------------------------------------------------

namespace {

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

HeaderResult header_get(CONNECTION_T *conn, int side, int timeout, std::string *head) {
  QM_ASSERT(conn && head, MODULE);
  head->clear();
  Socket *rd = side == 1 ? conn->server.get() : conn->client.get();
  if (!rd) return HEADER_CLOSED;
  // Named only in log lines: not built for every head.
  auto peer = [conn, side]() -> const char * {
    if (side != 1) return conn->ip.c_str();
    return conn->header && !conn->header->host_header.empty()
               ? conn->header->host_header.c_str()
               : "server";
  };
  auto other_socket = [&]() { return side == 1 ? conn->client.get() : conn->server.get(); };

  const Clock::time_point start = Clock::now();
  bool limited = timeout >= 0;
  const auto span = std::chrono::seconds(std::max(timeout, 0));
  Clock::time_point deadline = start + span;
  std::string text;
  // Most heads fit; a larger first size would come from the allocator's slow path.
  text.reserve(512);
  std::size_t skipped = 0;  // empty lines before the head
  int lines = 0, retries = 0;
  std::size_t last_unsent = SIZE_MAX;
  bool stop_waiting = false, timed_out = false;

  rd->Blocking(true);
  if (Socket *o = other_socket()) o->Blocking(true);

  // A head that cannot be read to its end leaves the stream unframed: neither side of it
  // may be used for another message.
  auto refuse = [&](HeaderResult r) {
    putlog(LOG_WARNING | LOG_HEADER, "%s:%d %s from %s after %d lines", "header_get", __LINE__,
           header_result_text(r), peer(), lines);
    if (side == 0) {
      conn->keepalive_client = 0;
    } else {
      rd->error = true;
      conn->keepalive_server = 0;
    }
    return r;
  };

  // A server has nothing to say before the request it was just sent reaches it: the first
  // read would only find nothing.
  bool poll_first = side == 1 && rd->InputPending() == 0;
  // A reset either side shows in the reads and the poll below: no probe per round.
  for (;;) {
    Socket *other = other_socket();
    if (rd->InputPending() == 0 && (rd->error || (other && other->error))) break;

    // Every line already in the input buffer, or readable without waiting. A line is taken
    // whole; the head ends at its first empty line (empty lines before it are skipped).
    auto limits = [&](std::size_t not_copied) {
      const std::size_t used = text.size() + not_copied + skipped + 2;  // 2: the final empty line
      const std::size_t room = used >= HEADER_MAX ? 0 : HEADER_MAX - used;
      return std::pair{std::max<std::size_t>(std::min(HEADER_LINE_MAX + 2, room), 2), room};
    };
    auto too_long = [&](std::size_t room) {
      return refuse(side == 0 && lines == 0 && room > HEADER_LINE_MAX ? HEADER_URI_TOO_LONG
                                                                      : HEADER_TOO_LARGE);
    };
    bool ended = false;
    while (!poll_first) {
      // The lines are read where they lie in the input buffer, which gives up the bytes taken
      // all at once; the lines of the head lie together there and are copied in one piece.
      const std::string_view buffered = rd->Buffered();
      std::size_t taken = 0, run_start = 0, run_len = 0;  // run: head lines not yet copied
      std::optional<HeaderResult> done;
      while (taken < buffered.size()) {
        const char *from = buffered.data() + taken;
        const void *nl = std::memchr(from, '\n', buffered.size() - taken);
        if (!nl) break;
        const auto len = static_cast<std::size_t>(static_cast<const char *>(nl) - from) + 1;
        const auto [maxline, room] = limits(run_len);
        if (len > maxline) {
          done = too_long(room);
          break;
        }
        std::string_view body(from, len - 1);
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        taken += len;
        if (body.empty()) {
          if (lines == 0) {
            skipped += len;
            continue;
          }
          text.append(buffered.data() + run_start, run_len);
          text += "\r\n";
          putlog(LOG_DEBUG | LOG_HEADER, "%s:%d got %d byte %d line headers from %s in %d msec after %d retries",
                 "header_get", __LINE__, int(text.size()), lines, peer(),
                 int(elapsed_ms(start)), retries);
          *head = std::move(text);
          done = HEADER_OK;
          break;
        }
        if (body.size() > HEADER_LINE_MAX) {
          done = refuse(side == 0 && lines == 0 ? HEADER_URI_TOO_LONG : HEADER_TOO_LARGE);
          break;
        }
        if (text.size() + run_len + skipped + len + 2 > HEADER_MAX) {
          done = refuse(HEADER_TOO_LARGE);
          break;
        }
        if (run_len == 0) run_start = taken - len;
        run_len += len;
        lines++;
      }
      if (done) {
        rd->Consume(taken);
        return *done;
      }
      text.append(buffered.data() + run_start, run_len);
      rd->Consume(taken);

      // No whole line is buffered: read what has arrived, without waiting.
      const auto [maxline, room] = limits(0);
      if (rd->Buffered().size() >= maxline) return too_long(room);
      ssize_t r = rd->Read(nullptr, SOCK_FILL, 0);
      if (r == 0 || (r == SOCK_ERROR && errno != ETIMEDOUT)) {
        rd->error = true;
        if (side == 0) conn->keepalive_client = 0;
        ended = true;
        break;
      }
      if (r < 0) break;  // nothing more yet
    }
    poll_first = false;
    if (ended || stop_waiting) break;

    int wait_ms = -1;
    if (side == 0) {
      if (const int cap = header_client_head_cap.load(std::memory_order_relaxed); cap > 0) {
        const Clock::time_point capped = start + std::chrono::seconds(cap);
        if (!limited || capped < deadline) deadline = capped;
        limited = true;
      }
    }
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
      // A cap may come while this head waits: look again at least once a second.
      if (side == 0) wait_ms = std::min(wait_ms, 1000);
    }
    other = other_socket();
    pollfd fds[2] = {{rd->fd(), POLLIN, 0}, {-1, 0, 0}};
    if (other && other->fd() >= 0)
      fds[1] = {other->fd(), short(other->InputPending() < OTHER_INPUT_MAX ? POLLIN : 0), 0};
    int pr = ::poll(fds, 2, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      putlog(LOG_ERROR | LOG_HEADER, "[system: poll:%d:%s], in %s failed waiting for headers",
             err, std::strerror(err), "header_get");
      break;
    }
    retries++;
    if (pr == 0) {
      if (side == 0 && limited && Clock::now() < deadline) continue;  // a one-second look
      std::size_t unsent = 0;
      // The server cannot answer a request that has not reached it yet; wait on while the
      // kernel still moves it, but not for a server that stopped reading.
      if (side == 1 && net_get_unsent(rd->fd(), &unsent) > 0 && unsent < last_unsent) {
        putlog(LOG_WARNING | LOG_NETWORK, "%s:%d unsent: %lu", "header_get", __LINE__,
               static_cast<unsigned long>(unsent));
        last_unsent = unsent;
        deadline = Clock::now() + span;
        continue;
      }
      timed_out = true;
      break;
    }
    if (other && fds[1].revents) {
      if (fds[1].revents & POLLIN) {
        ssize_t n = other->Read(nullptr, SOCK_FILL, 0);
        if (n == 0 || (n == SOCK_ERROR && errno != ETIMEDOUT)) {
          if (n < 0) {
            int err = errno;
            putlog(LOG_ERROR | LOG_HEADER, "%s:%d %s %s", "header_get", __LINE__,
                   side == 1 ? conn->ip.c_str() : "server", std::strerror(err));
          }
          if (side == 1) {
            other->error = true;
            conn->keepalive_client = 0;
            conn->keepalive_server = 0;
          } else {
            conn->server.reset();
          }
          stop_waiting = true;
        }
      } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        other->error = true;
        stop_waiting = true;
      }
    }
    if (fds[0].revents & (POLLERR | POLLNVAL) ||
        (fds[0].revents & POLLHUP && !(fds[0].revents & POLLIN))) {
      // Whatever is still buffered is read on the next round; then the wait ends.
      if (rd->InputPending() == 0) {
        rd->error = true;
        if (side == 0) conn->keepalive_client = 0;
      }
    }
  }

  if (lines == 0) {
    if (conn->server) {
      net_linger_off(conn->server->fd());
      conn->server->error = true;
    }
    if ((side == 0 && conn->requests > 0) ||
        (side == 1 && conn->client && !conn->client->error))
      putlog(LOG_ERROR | LOG_HEADER, "%s:%d got NULL headers from %s in %d msec after %d retries",
             "header_get", __LINE__, peer(), int(elapsed_ms(start)), retries);
    return timed_out ? HEADER_TIMEOUT : HEADER_CLOSED;
  }
  putlog(LOG_WARNING | LOG_HEADER, "%s:%d got %d byte %d line headers from %s in %d msec after %d retries:",
         "header_get", __LINE__, int(text.size()), lines, peer(), int(elapsed_ms(start)),
         retries);
  return refuse(HEADER_INCOMPLETE);
}

std::size_t header_length(std::string_view text, std::size_t max) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] == '\r') j++;
    if (j < text.size() && text[j] == '\n') return std::min(j + 1, max);
  }
  return std::min(text.size(), max);
}

int header_type(std::string_view text, std::size_t n) {
  return text.substr(0, n).starts_with("HTTP/") ? HEADER_RESPONSE : HEADER_TRANSPARENT;
}

// ---- parsing ------------------------------------------------------------------------------

namespace {

// The lines after the first; *end is set to the length of the head, its empty line included
// (the whole text when it has none).
HeaderResult list_parse(HEADER *h, std::string_view text, std::size_t *end) {
  *end = text.size();
  const bool response = is_response_type(h->type);
  const HeaderResult bad = response ? HEADER_BAD_RESPONSE : HEADER_BAD_REQUEST;
  // A text within the limit cannot hold a head beyond it: no need to look for the end.
  if (text.size() > HEADER_MAX && header_length(text, std::string_view::npos) > HEADER_MAX)
    return response ? bad : HEADER_TOO_LARGE;
  const char *const text_end = text.data() + text.size();
  auto line_feed = [text_end](const char *from) {
    return static_cast<const char *>(std::memchr(from, '\n', text_end - from));
  };
  const char *p = line_feed(text.data());
  if (!p) return HEADER_OK;
  p++;
  // One allocation for the lines of a head: every line but the first and the last is one.
  std::size_t count = 0;
  for (const char *q = p; (q = line_feed(q)); q++) count++;
  h->headers.reserve(h->headers.size() + count);
  Framing fr;
  while (p < text_end) {
    const char *nl = line_feed(p);
    std::string_view t(p, static_cast<std::size_t>((nl ? nl : text_end) - p));
    p = nl ? nl + 1 : text_end;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (t.empty()) {
      *end = static_cast<std::size_t>(p - text.data());
      break;
    }
    if (t.size() > HEADER_LINE_MAX) return response ? bad : HEADER_TOO_LARGE;
    // The name is a token up to the colon: no folded line (a leading space), no stray byte.
    std::size_t colon = 0;
    while (colon < t.size() && is_tchar(t[colon])) colon++;
    if (colon == 0 || colon == t.size() || t[colon] != ':') return bad;
    std::string_view name = t.substr(0, colon);
    // Stray CRs and NULs are refused: a peer behind us could read them as a line break and
    // see a different head than the one the proxy acted on.
    std::string_view rest = t.substr(colon + 1);
    if (has_stray_bytes(rest)) return bad;
    std::string_view value = trim_ows(rest);
    if (value.empty()) {
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) return bad;
      continue;
    }
    apply_line(h, name, value, &fr);
  }
  if (!fr.nominated.empty())
    for (HTTP_HEADER &line : h->headers)
      if (line.pass)
        for (const std::string &n : fr.nominated)
          if (iequals(line.name, n)) line.pass = false;
  if (!response && (fr.host_lines > 1 || fr.host_bad)) return bad;
  return apply_framing(h, fr, response);
}

}  // namespace

HeaderResult http_header_list_parse(HEADER *h, std::string_view text) {
  std::size_t end;
  return list_parse(h, text, &end);
}

void header_framing_keep(HEADER *to, const HEADER &from) {
  constexpr int FRAMING_FLAGS = HDR_LENGTH | HDR_NOREUSE;
  to->chunked = from.chunked;
  to->content_length = from.content_length;
  to->flags = (to->flags & ~FRAMING_FLAGS) | (from.flags & FRAMING_FLAGS);
  if (from.flags & HDR_NOREUSE) to->keep_alive = 0;
}

void header_complete(HEADER *h) {
  char port[16];
  const char *port_end = std::to_chars(port, port + sizeof port, h->port).ptr;
  std::string &u = h->url;
  u.clear();
  u.reserve(h->proto.size() + h->host.size() + h->file.size() + 3 + 1 + (port_end - port));
  u.append(h->proto).append("://").append(h->host);
  // Port 0: a scheme without a default port was named without one; ":0" would name a port
  // that no parser takes, so the URL leaves the choice to whoever serves the scheme.
  if (h->port != 0) u.append(1, ':').append(port, static_cast<std::size_t>(port_end - port));
  u.append(h->file);
}

std::unique_ptr<HEADER> http_header_parse_request(std::string_view text, HeaderResult *result) {
  HeaderResult unused;
  HeaderResult &res = result ? *result : unused;
  auto fail = [&](HeaderResult r, int line) -> std::unique_ptr<HEADER> {
    res = r;
    putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d %s", "http_header_parse_request", line,
           header_result_text(r));
    return nullptr;
  };
  res = HEADER_OK;
  if (text.size() <= 9) return fail(HEADER_BAD_REQUEST, __LINE__);

  std::string_view first = line_at(text, 0).text;
  if (has_stray_bytes(first)) return fail(HEADER_BAD_REQUEST, __LINE__);
  std::size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return fail(HEADER_BAD_REQUEST, __LINE__);
  std::string_view method = first.substr(0, sp1);
  std::string_view rest = first.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  std::string_view url = rest.substr(0, sp2);
  std::string_view version =
      sp2 == std::string_view::npos ? std::string_view{} : rest.substr(sp2 + 1);
  if (url.size() > HEADER_URL_MAX) return fail(HEADER_URI_TOO_LONG, __LINE__);
  if (method.empty() || method.size() > HEADER_METHOD_MAX ||
      !std::all_of(method.begin(), method.end(), is_tchar) || url.empty())
    return fail(HEADER_BAD_REQUEST, __LINE__);
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail(HEADER_BAD_REQUEST, __LINE__);
  if (sp2 != std::string_view::npos &&
      !(version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) &&
        version[6] == '.' && is_digit(version[7])))
    return fail(HEADER_BAD_REQUEST, __LINE__);

  auto h = header_new();
  h->version = iequals(version, "HTTP/1.1") ? 2 : 1;
  h->method = method;
  if (iequals(method, "CONNECT")) h->type = HEADER_CONNECT;
  else if (url.front() == '/') h->type = HEADER_TRANSPARENT;
  else h->type = HEADER_PROXY;

  if (h->type == HEADER_TRANSPARENT) {
    h->proto = "http";
    h->port = 80;
    h->file = url_path_fix(url);
  } else {
    std::string_view target = url;
    if (h->type == HEADER_PROXY) {
      std::size_t sep = url.find("://");
      if (sep == std::string_view::npos || sep == 0 || !is_alpha(url[0]))
        return fail(HEADER_BAD_REQUEST, __LINE__);
      for (char c : url.substr(0, sep))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
          return fail(HEADER_BAD_REQUEST, __LINE__);
      h->proto = lowered(url.substr(0, sep));
      target = url.substr(sep + 3);
    } else {
      h->proto = "connect";
    }
    // A loop rather than find_first_of, which looks each byte up in the set with a call.
    std::size_t end = 0;
    while (end < target.size() && target[end] != '/' && target[end] != '?' && target[end] != '#')
      end++;
    if (end == target.size()) end = std::string_view::npos;
    std::string_view authority = target.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : target.substr(end);
    if (path.empty()) h->file = "/";
    else if (path.front() == '/') h->file = url_path_fix(path);
    else h->file = url_path_fix("/" + std::string(path));

    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        std::string_view user = userinfo.substr(0, colon), pass = userinfo.substr(colon + 1);
        if (user.size() > HEADER_CREDENTIAL_MAX || pass.size() > HEADER_CREDENTIAL_MAX)
          return fail(HEADER_BAD_REQUEST, __LINE__);
        if (!user.empty() && !pass.empty()) {
          h->username = header_percent_decode(user);
          h->password = header_percent_decode(pass);
          // Towards a parent they go back into the URL encoded: "a!" arrives in two bytes and
          // leaves in four. The limit holds for what the proxy writes, or its own head would
          // be refused by the next parser.
          if (userinfo_encoded_size(h->username) > HEADER_CREDENTIAL_MAX ||
              userinfo_encoded_size(h->password) > HEADER_CREDENTIAL_MAX)
            return fail(HEADER_BAD_REQUEST, __LINE__);
          h->flags |= HDR_PRIVATE;
        }
      }
      authority.remove_prefix(at + 1);
    }
    bool unclosed = false;
    std::size_t colon = host_port_colon(authority, &unclosed);
    if (unclosed) return fail(HEADER_BAD_REQUEST, __LINE__);
    if (colon != std::string_view::npos) {
      std::optional<int> port = parse_port(authority.substr(colon + 1));
      if (!port) return fail(HEADER_BAD_REQUEST, __LINE__);
      h->port = *port;
      authority = authority.substr(0, colon);
    } else {
      h->flags |= HDR_DEFAULTPORT;
      h->port = h->type == HEADER_CONNECT ? 443 : protocol_port(h->proto);
    }
    h->host = lowered(header_percent_decode(authority));
    if (!host_valid(h->host)) return fail(HEADER_BAD_REQUEST, __LINE__);
    // One spelling per IPv6 host, so that rules, the cache and pools see one name.
    if (h->host.front() == '[')
      if (std::optional<NetAddress> a = net_address_parse(h->host)) h->host = a->host_text();
    header_complete(h.get());
  }

  std::size_t end;
  HeaderResult lr = list_parse(h.get(), text, &end);
  if (lr != HEADER_OK) return fail(lr, __LINE__);
  // NTLM and Negotiate bind the authentication to the connection; a client that asked to
  // close still gets its close.
  if (!h->authorization.empty() && h->keep_alive == -1) h->keep_alive = 1;
  h->raw = text.substr(0, end);
  return h;
}

std::unique_ptr<HEADER> http_header_parse_response(std::string_view text, HeaderResult *result) {
  HeaderResult unused;
  HeaderResult &res = result ? *result : unused;
  auto fail = [&]() -> std::unique_ptr<HEADER> {
    res = HEADER_BAD_RESPONSE;
    std::string shown = format_log_text(text);
    putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s", shown.c_str());
    return nullptr;
  };
  res = HEADER_OK;
  std::size_t nl = text.find('\n');
  std::size_t first_len = nl == std::string_view::npos ? text.size() : nl + 1;
  if (text.size() <= 9 || first_len > HEADER_STATUS_LINE_MAX) return fail();

  std::string_view first = line_at(text, 0).text;
  std::size_t i = 0;
  while (i < first.size() && is_alpha(first[i])) i++;
  const bool shape = i > 0 && i + 5 < first.size() && first[i] == '/' && is_digit(first[i + 1]) &&
                     first[i + 2] == '.' && is_digit(first[i + 3]) && first[i + 4] == ' ' &&
                     is_digit(first[i + 5]);
  auto h = header_new();
  h->type = HEADER_RESPONSE;
  if (!shape) {
    // A broken status line is not a body.
    if (text.starts_with("HTTP/")) return fail();
    h->version = 0;
    h->code = 200;
    putlog(LOG_DEBUG | LOG_REQUEST, "HTTP/0.9 header");
    h->raw = "HTTP/1.1 200 OK\r\n\r\n";
    return h;
  }
  if (has_stray_bytes(first)) return fail();
  std::string_view code = first.substr(i + 5, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), is_digit) ||
      (first.size() > i + 8 && first[i + 8] != ' ') || code[0] == '0')
    return fail();
  h->code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  h->version = first.substr(0, i + 4) == "HTTP/1.1" ? 2 : 1;
  std::size_t end;
  if (list_parse(h.get(), text, &end) != HEADER_OK) return fail();
  h->raw = text.substr(0, end);
  if (h->code == 401 || h->code == 407) h->flags |= HDR_PRIVATE;
  return h;
}

bool header_chunk_size(std::string_view line, uint64_t *size) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  uint64_t v = 0;
  std::size_t i = 0;
  for (; i < line.size(); i++) {
    char c = ascii_lower(line[i]);
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) break;
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (i == 0) return false;
  std::string_view tail = trim_ows(line.substr(i));
  if (!tail.empty() && tail.front() != ';') return false;
  if (has_stray_bytes(tail)) return false;
  *size = v;
  return true;
}

// ---- writing ------------------------------------------------------------------------------

namespace {

void add_value(std::string &o, std::string_view value) {
  const std::size_t at = o.size();
  o.append(value);
  if (!has_line_break(value)) return;
  for (char *p = o.data() + at, *end = o.data() + o.size(); p != end; ++p)
    if (*p == '\r' || *p == '\n' || *p == '\0') *p = ' ';
}

template <typename T>
void add_number(std::string &o, T v) {
  char buf[24];
  o.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void add_field(std::string &o, std::string_view name, std::string_view value) {
  add_value(o, name);
  o += ": "sv;
  add_value(o, value);
  o += "\r\n"sv;
}

// A line of the proxy's own naming: only the value needs looking at.
inline void add_if(std::string &o, std::string_view name, const std::string &value) {
  if (value.empty()) return;
  o.append(name).append(": ", 2);
  add_value(o, value);
  o.append("\r\n", 2);
}

// Each challenge of a joined slot comes out as a line of its own.
void add_challenges(std::string &o, std::string_view name, std::string_view joined) {
  while (!joined.empty()) {
    const std::size_t j = joined.find(CHALLENGE_JOIN);
    add_field(o, name, joined.substr(0, j));
    joined = j == std::string_view::npos ? std::string_view{} : joined.substr(j + 1);
  }
}

// A request-line element: spaces and controls would split or end the line, so they are
// percent-encoded.
void add_token(std::string &o, std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f) {
      o += '%';
      o += HEX[c >> 4];
      o += HEX[c & 0xf];
    } else {
      o += ch;
    }
  }
}

// Credentials in a URL: everything but unreserved characters is percent-encoded.
std::string userinfo_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (userinfo_plain(ch)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

void first_line(std::string &o, const HEADER *h, int kind) {
  switch (h->type) {
    case HEADER_RESPONSE:
      o += "HTTP/1.1 "sv;
      add_number(o, h->code);
      o += ' ';
      o += code_to_error(h->code);
      o += "\r\n"sv;
      return;
    case HEADER_ICAP_REQUEST:
      add_token(o, h->method);
      o += ' ';
      add_token(o, h->url);
      o += " ICAP/1.0\r\n"sv;
      return;
    case HEADER_ICAP_RESPONSE:
    case HEADER_ICAP_RESPONSE2:
      o += "ICAP/1.0 " + std::to_string(h->code) + " " + code_to_error(h->code) + "\r\n";
      return;
    default: break;
  }
  if (kind == HEADER_SEND_SERVER) {
    add_token(o, h->method);
    o += ' ';
    add_token(o, h->file);
  } else if (h->type == HEADER_CONNECT) {
    o += "CONNECT "sv;
    add_token(o, h->host);
    o += ":" + std::to_string(h->port);
  } else if (!h->username.empty() && !h->password.empty()) {
    add_token(o, h->method);
    o += ' ';
    add_token(o, h->proto);
    o += "://" + userinfo_encode(h->username) + ":" + userinfo_encode(h->password) + "@";
    add_token(o, h->host);
    if (h->port != 0) o += ":" + std::to_string(h->port);  // as header_complete
    add_token(o, h->file);
  } else {
    add_token(o, h->method);
    o += ' ';
    add_token(o, h->url);
  }
  o += " HTTP/1.1\r\n"sv;
}

void header_lines(std::string &o, const HEADER *h, CONNECTION_T *conn) {
  const HeaderLines &list = (h->flags & HDR_FILTERED) ? h->filtered : h->headers;
  const bool icap = h->type >= HEADER_ICAP_REQUEST;
  const bool incoming = h->type == HEADER_RESPONSE;
  for (const HTTP_HEADER &line : list) {
    if (!line.pass) continue;
    if (!icap && header_cookie_hook && is_cookie_name(line.name)) {
      CookieVerdict v = header_cookie_hook(conn, line, incoming);
      if (!v.allowed) {
        putlog(LOG_COOKIE, incoming ? "blocked: incoming from %s" : "blocked: outgoing to %s",
               h->host.c_str());
        continue;
      }
      if (!v.rebuilt.empty()) {
        add_field(o, line.name, v.rebuilt);
        continue;
      }
    }
    add_field(o, line.name, line.value);
  }
}

}  // namespace

namespace {

// Writes the head into o, which it empties first.
void header_text(std::string &o, const HEADER *h, CONNECTION_T *conn, int kind) {
  o.clear();
  first_line(o, h, kind);
  header_lines(o, h, conn);
  const bool request_kind = kind == HEADER_SEND_SERVER || kind == HEADER_SEND_PARENT;
  const bool client_kind = kind == HEADER_SEND_CLIENT || kind == HEADER_SEND_CLIENT2;
  if (!request_kind && !client_kind) return;

  add_if(o, "Content-Type", h->content_type);
  if (h->chunked) {
    o += "Transfer-Encoding: chunked\r\n"sv;
  } else if (h->flags & HDR_LENGTH) {
    o += "Content-Length: "sv;
    add_number(o, h->content_length);
    o += "\r\n"sv;
  }

  if (kind == HEADER_SEND_PARENT) {
    o += "Proxy-Connection: keep-alive\r\n"sv;
    // Only the route's own credentials: the client's line carries its password for this proxy.
    add_if(o, "Proxy-Authorization", conn->proxy_authorization);
  }
  if (request_kind) add_if(o, "Cache-Control", h->cache_control);

  if (client_kind) {
    add_if(o, "Cache-Control", h->cache_control);
    add_if(o, "Expires", h->expires);
    add_if(o, "Last-Modified", h->last_modified);
    add_if(o, "Location", h->location);
    add_challenges(o, "WWW-Authenticate", h->www_authenticate);
    add_challenges(o, "Proxy-Authenticate", h->proxy_authenticate);
    add_if(o, "Content-Encoding", h->content_encoding);
    const char *ka_name = (conn->flags & CONN_TRANSPARENT) ? "Connection" : "Proxy-Connection";
    if (conn->keepalive_client == 0) add_field(o, ka_name, "close");
    else if (conn->keepalive_client == 1) add_field(o, ka_name, "keep-alive");
    add_if(o, "X-Cache", h->x_cache);
    add_if(o, "Age", h->age);
    add_if(o, "Warning", h->warning);
    o += "X-ClientID: "sv;
    add_number(o, conn->client_id);
    o += "\r\nX-RequestID: "sv;
    add_number(o, conn->requests);
    o += "\r\n"sv;
    if (!h->www_authenticate.empty() || (conn->header && !conn->header->authorization.empty()))
      o += "Proxy-support: Session-Based-Authentication\r\n"sv;
  } else {
    add_if(o, "Authorization", h->authorization);
    add_if(o, "If-Modified-Since", h->if_modified_since);
    add_if(o, "Referer", h->referer);
    add_if(o, "User-Agent", h->user_agent);
    add_if(o, "Range", h->range);
    add_if(o, "Accept-Encoding", h->accept_encoding);
    add_if(o, "Content-Encoding", h->content_encoding);
    add_field(o, "Host", h->host);
    if (h->type == HEADER_CONNECT || h->port != protocol_port(h->proto)) {
      o.insert(o.size() - 2, 1, ':');
      o.resize(o.size() - 2);
      add_number(o, h->port);
      o += "\r\n"sv;
    }
    if (conn->keepalive_server == 0 || conn->keepalive_client == 0 || h->keep_alive == 0)
      o += "Connection: close\r\n"sv;
    else if (conn->keepalive_client == 1)
      o += "Connection: keep-alive\r\n"sv;
    add_if(o, "X-Forwarded-For", h->x_forwarded_for);
    add_if(o, "Via", h->via);
    add_if(o, "Encapsulated", h->encapsulated);
  }
  o += "\r\n"sv;
}

std::string header_text(const HEADER *h, CONNECTION_T *conn, int kind) {
  std::string o;
  o.reserve(512);
  header_text(o, h, conn, kind);
  return o;
}

// Every request writes two heads: each thread keeps one buffer for them, given back to the
// allocator after an unusually large head.
std::string &head_buffer() {
  static thread_local std::string buffer;
  constexpr std::size_t KEPT = 4096;
  if (buffer.capacity() > KEPT) std::string().swap(buffer);
  return buffer;
}

}  // namespace

void header_send_filebuf(Filebuf *out, const HEADER *h, CONNECTION_T *conn, int kind) {
  QM_ASSERT(out && h && conn, MODULE);
  out->Add(header_text(h, conn, kind));
}

ssize_t header_send(const HEADER *h, CONNECTION_T *conn, int dest, int kind, bool body_follows) {
  QM_ASSERT(h && conn, MODULE);
  Socket *s = nullptr;
  if (dest == 1) {
    s = conn->server.get();
  } else {
    if (dest == 0 && (conn->flags & CONN_CLIENT_GONE)) return 0;
    s = conn->client.get();
  }
  // Named only in log lines and for the DNS purge.
  auto peer = [&]() -> const std::string & {
    if (dest != 1) return conn->ip;
    return conn->header ? conn->header->host : h->host;
  };
  std::string &text = head_buffer();
  header_text(text, h, conn, kind);
  const auto len = static_cast<ssize_t>(text.size());
  ssize_t sent = -1;
  if (s && body_follows && !s->error) {
    s->Queue(text.data(), text.size());  // leaves with the first bytes of the body
    sent = len;
  } else if (s) {
    ssize_t r = s->Write(text.data(), len);
    bool flushed = r >= 0 && s->Flush();
    sent = r < 0 ? -1 : flushed ? len : r;
  }
  if (sent < len) {
    const std::string shown = peer();  // the purge may change what peer() refers to
    putlog(LOG_ERROR | LOG_HEADER, "failed to send the headers to %s", shown.c_str());
    if (s) s->error = true;
    conn->flags |= CONN_FAILED;
    if (dest == 1 && header_dns_purge_hook) header_dns_purge_hook(shown);
  }
  if (!putlog_drops(LOG_DEBUG | LOG_HEADER))
    putlog(LOG_DEBUG | LOG_HEADER, "sent[%zd(%zu)] to %s:\n%s", sent, text.size(), peer().c_str(),
           header_loggable(text).c_str());
  return sent < len ? -1 : sent;
}

std::size_t host_line_port_colon(std::string_view host_line) {
  std::size_t from = 0;
  if (host_line.starts_with('[')) {
    from = host_line.find(']');
    if (from == std::string_view::npos) return std::string_view::npos;
  }
  return host_line.find(':', from);
}

bool header_slot_clear(HEADER *h, std::string_view name) {
  const KnownLine *k = known_line(name);
  // The name may come from a rule rather than a parsed head: compared exactly.
  if (!k || !k->slot || !iequals(name, k->name)) return false;
  (h->*k->slot).clear();
  return true;
}

bool header_cookie_line(std::string_view name) { return is_cookie_name(name); }

namespace {

// Appends text to out with the password of a URL's user-info ("scheme://user:pass@host")
// written as "*".
void append_masking_password(std::string &out, std::string_view text) {
  const std::size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t authority = scheme + 3;
    const std::size_t authority_end =
        std::min(text.find_first_of("/ \r\n", authority), text.size());
    const std::size_t at = text.substr(0, authority_end).rfind('@');
    const std::size_t colon =
        at == std::string_view::npos ? at : text.substr(0, at).find(':', authority);
    if (at != std::string_view::npos && at > authority && colon != std::string_view::npos) {
      out.append(text.substr(0, colon + 1)).append("*");
      text.remove_prefix(at);
    }
  }
  out.append(text);
}

}  // namespace

std::string header_loggable(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool first = true;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end == std::string_view::npos ? head.size() : end + 1);
    head.remove_prefix(line.size());
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    bool credentials = iequals(name, "Authorization") || iequals(name, "Proxy-Authorization");
    // An NTLM or Negotiate challenge carries handshake data as sensitive as the answer to
    // it; a Basic realm stays readable.
    if (colon != std::string_view::npos &&
        (iequals(name, "WWW-Authenticate") || iequals(name, "Proxy-Authenticate"))) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      credentials = (iequals(value.substr(0, 5), "NTLM ") ||
                     iequals(value.substr(0, 10), "Negotiate ")) &&
                    value.find_first_not_of(" \r\n", value.find(' ')) != std::string_view::npos;
    }
    const bool secret = colon != std::string_view::npos && (credentials || is_cookie_name(name));
    // The request line ("GET ftp://user:pass@host/ ...") and a redirection's target.
    if ((first && !secret) || (colon != std::string_view::npos && iequals(name, "Location"))) {
      first = false;
      append_masking_password(out, line);
      continue;
    }
    first = false;
    if (secret) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      const std::size_t blank = value.find_first_of(" \r\n");
      out.append(name).append(": ");
      // The scheme of credentials helps diagnosis; a cookie is all secret.
      if (credentials && blank != std::string_view::npos && value[blank] == ' ')
        out.append(value.substr(0, blank)).append(" ");
      out.append("*");
      if (line.back() == '\n') out.append(line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
      continue;
    }
    out.append(line);
  }
  return out;
}

// ---- values built by the proxy --------------------------------------------------------------

void header_proxy_update(CONNECTION_T *conn, const HeaderProxyOptions &options) {
  if (!conn->header) return;
  if (options.xforwardedfor) conn->header->x_forwarded_for = conn->ip;
  if (options.via) via_header_update(conn);
}

void via_header_update(CONNECTION_T *conn) {
  if (!conn->header) return;
  std::string &via = conn->header->via;
  char port[16];
  const std::size_t port_len =
      static_cast<std::size_t>(std::to_chars(port, port + sizeof port, conn->port).ptr - port);
  constexpr std::string_view product = " (Quillmoss " QM_VERSION ")";
  // One allocation at most: a client's Via line and ours rarely fit the string's own room.
  via.reserve(via.size() + 2 + conn->interface.size() + 1 + port_len + product.size());
  if (!via.empty()) via += ", ";
  via.append(conn->interface).append(1, ':').append(port, port_len).append(product);
}

void xcache_header_update(CONNECTION_T *conn, int miss) {
  if (!conn->rheader) return;
  std::string &x = conn->rheader->x_cache;
  constexpr std::string_view product = " from Quillmoss " QM_VERSION;
  const std::string_view outcome = miss == 1 ? "MISS" : "HIT";
  x.reserve(x.size() + 2 + outcome.size() + product.size());
  if (!x.empty()) x += ", ";
  x.append(outcome).append(product);
}

void conditional_header(HEADER *request, time_t mtime) {
  if (!request) return;
  struct tm tm{};
  char buf[HEADER_DATE_MAX + 1];
  if (!localtime_r(&mtime, &tm) || std::strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &tm) == 0)
    return;
  request->if_modified_since = buf;
}

std::unique_ptr<HEADER> auth_header(bool www, bool negotiate, const char *realm) {
  auto h = header_new();
  h->type = HEADER_RESPONSE;
  h->version = 2;
  h->code = www ? 401 : 407;
  h->content_length = 0;
  h->flags = HDR_LENGTH;
  const char *name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
  if (negotiate) {
    h->headers.push_back({true, name, "Negotiate"});
    h->headers.push_back({true, name, "NTLM"});
  }
  std::string quoted;
  for (const char *p = realm ? realm : ""; *p; p++) {
    if (*p == '"' || *p == '\\') quoted += '\\';
    quoted += *p;
  }
  h->headers.push_back({true, name, "Basic realm=\"" + quoted + "\""});
  return h;
}

namespace {

void variable_key(std::string &key, std::string_view prefix, std::string_view name) {
  name = name.substr(0, HEADER_VARIABLE_NAME_MAX);
  key.append(prefix).push_back('[');
  const std::size_t at = key.size();
  key.append(name);
  for (char *p = key.data() + at, *end = key.data() + key.size(); p != end; ++p) *p = ascii_lower(*p);
  key.push_back(']');
}

// The pending variables are kept as entries written in place, each part preceded by its
// length: a pair (key, value), or the lines of a head (the prefix with LIST_ENTRY set in its
// length, the count of lines, then each line's name and value) whose keys are made only when
// the variables are read: every request takes a dozen lines or more.
constexpr uint32_t LIST_ENTRY = 0x80000000U;

char *pending_put(char *p, const void *data, std::size_t n) {
  std::memcpy(p, data, n);
  return p + n;
}

char *pending_put_size(char *p, std::size_t n) {
  const auto size = static_cast<uint32_t>(n);
  return pending_put(p, &size, sizeof size);
}

char *pending_put_text(char *p, std::string_view text) {
  return pending_put(pending_put_size(p, text.size()), text.data(), text.size());
}

uint32_t pending_size_next(std::string_view &pending) {
  uint32_t n;
  std::memcpy(&n, pending.data(), sizeof n);
  pending.remove_prefix(sizeof n);
  return n;
}

std::string_view pending_text_next(std::string_view &pending, uint32_t n) {
  const std::string_view text = pending.substr(0, n);
  pending.remove_prefix(n);
  return text;
}

std::string_view pending_next(std::string_view &pending) {
  return pending_text_next(pending, pending_size_next(pending));
}

void pending_apply(std::map<std::string, std::string> &variables, std::string_view pending) {
  std::string key;
  while (!pending.empty()) {
    const uint32_t head = pending_size_next(pending);
    if (!(head & LIST_ENTRY)) {
      const std::string_view name = pending_text_next(pending, head);
      variables.insert_or_assign(std::string(name), std::string(pending_next(pending)));
      continue;
    }
    const std::string_view prefix = pending_text_next(pending, head & ~LIST_ENTRY);
    for (uint32_t lines = pending_size_next(pending); lines > 0; lines--) {
      const std::string_view name = pending_next(pending);
      key.clear();
      variable_key(key, prefix, name);
      variables.insert_or_assign(key, std::string(pending_next(pending)));
    }
  }
}

}  // namespace

void header_variables(std::map<std::string, std::string> &variables, std::string_view prefix,
                      const HeaderLines &list) {
  std::string key;
  for (const HTTP_HEADER &line : list) {
    key.clear();
    variable_key(key, prefix, line.name);
    variables.insert_or_assign(key, line.value);
  }
}

void header_variables(CONNECTION_T *conn, std::string_view prefix,
                      const HeaderLines &list) {
  std::size_t size = 2 * sizeof(uint32_t) + prefix.size();
  for (const HTTP_HEADER &line : list)
    size += 2 * sizeof(uint32_t) + std::min(line.name.size(), HEADER_VARIABLE_NAME_MAX) +
            line.value.size();
  std::string &pending = conn->variables_pending;
  const std::size_t at = pending.size();
  pending.resize(at + size);
  char *p = pending_put_size(pending.data() + at, LIST_ENTRY | prefix.size());
  p = pending_put(p, prefix.data(), prefix.size());
  p = pending_put_size(p, list.size());
  for (const HTTP_HEADER &line : list) {
    p = pending_put_text(p, std::string_view(line.name).substr(0, HEADER_VARIABLE_NAME_MAX));
    p = pending_put_text(p, line.value);
  }
}

void variables_set_later(CONNECTION_T *conn, std::initializer_list<VariablePair> pairs) {
  std::size_t size = 0;
  for (const auto &[name, value] : pairs) size += 2 * sizeof(uint32_t) + name.size() + value.size();
  std::string &pending = conn->variables_pending;
  const std::size_t at = pending.size();
  pending.resize(at + size);
  char *p = pending.data() + at;
  for (const auto &[name, value] : pairs) p = pending_put_text(pending_put_text(p, name), value);
}

void variable_set_later(CONNECTION_T *conn, std::string_view name, std::string_view value) {
  variables_set_later(conn, {{name, value}});
}

void header_variables_complete(CONNECTION_T *conn) {
  if (conn->variables_pending.empty()) return;
  pending_apply(conn->variables, conn->variables_pending);
  conn->variables_pending.clear();
}

std::map<std::string, std::string> header_variables_completed(const CONNECTION_T &conn) {
  std::map<std::string, std::string> variables = conn.variables;
  pending_apply(variables, conn.variables_pending);
  return variables;
}

std::unique_ptr<HEADER> http_header_dup(const HEADER *h) {
  return h ? std::make_unique<HEADER>(*h) : nullptr;
}

time_t http_date(const std::string &text) {
  struct tm tm {};
  const char *end = strptime(text.c_str(), "%a, %d %b %Y %T GMT", &tm);
  if (!end) return static_cast<time_t>(-1);
  tm.tm_isdst = -1;
  return mktime(&tm);
}
