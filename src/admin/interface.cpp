/*
 * Serves the proxy's built-in web interface: it decides which requests are addressed to it,
 * answers a few public pages (templates, the auto-configuration script, per-user statistics,
 * health check) without a login, and puts every other page behind a session check.
 * interface_handle_request drives one request: it reads a POST body, parses arguments only when
 * the Referer points at the interface, opens the HTML frame, starts or renews the session, writes
 * the menu and calls each registered handler whose path matches. Sessions live in one process-wide
 * InterfaceSessions table keyed by a random id; each holds a salted digest of the configured
 * credentials and an anti-forgery token. Other modules add pages with interface_page_add, and the
 * menu links only to registered paths.
 */
#include "admin/interface.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "admin/status.h"
#include "auth/ldap_profile.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/templates.h"
#include "logs/accesslog.h"
#include "logs/stats.h"
#include "parents/forward.h"
#include "policy/access.h"
#include "policy/cookies.h"

namespace {

constexpr const char *MODULE = "src/interface";
// Longer host names are cut to this length by interface_proxy_host.
constexpr std::size_t HOSTNAME_MAX = 255;
// The interface reads a POST body itself, and no larger one.
constexpr std::size_t BODY_MAX = CGIMap::TEXT_MAX;
// Name of the session cookie, read by login_cookie and written by session_cookie.
constexpr std::string_view COOKIE_NAME = "login";
// Form field carrying the anti-forgery token: token_field writes it and may_change compares it.
constexpr std::string_view TOKEN_NAME = "token";

// With no '?', find gives npos, and substr then takes the whole path; "/config?x=1" gives
// "/config".
std::string_view before_query(std::string_view path) {
  return path.substr(0, path.find('?'));
}

// UTC in the HTTP date format; if strftime found the buffer too small it returns 0 and the result
// is empty, but 64 bytes holds this format.
std::string gmt_now() {
  const time_t now = std::time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &t);
  return std::string(buf, n);
}

// A Host line without its port.
std::string_view host_name_of(std::string_view host_line) {
  return host_line.substr(0, host_line_port_colon(host_line));
}

}  // namespace

// ---- escaping ----------------------------------------------------------------------------------

std::string interface_escape(std::string_view text) {
  // Escaped output is never shorter than the input, so this reservation is a lower bound.
  std::string out;
  out.reserve(text.size());
  html_escape_append(out, text);
  return out;
}

// ---- sessions ----------------------------------------------------------------------------------

std::string interface_random_hex(std::size_t n) {
  // getrandom may return fewer bytes than asked, so it is called until n bytes are gathered,
  // retrying on EINTR; any other failure is fatal because no session id could be made.
  std::string raw(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      putlog(LOG_ERROR | LOG_SECURITY, "no random bytes for a web interface session");
      QM_FATAL(MODULE);
    }
    got += static_cast<std::size_t>(r);
  }
  // Each raw byte becomes two lowercase hex digits, high nibble first, so byte 0xA7 gives "a7" and
  // n bytes give 2n characters.
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool interface_secret_equal(std::string_view a, std::string_view b) {
  // Digests first: equal lengths for CRYPTO_memcmp, and a length that leaks nothing.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  // A hashing failure returns false, so an error never counts as a match.
  unsigned la = 0, lb = 0;
  if (!EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) ||
      !EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) || la != lb)
    return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(da, db, la) == 0;
}

// The salt is drawn once per process, so a stored binding is not the plain digest of the
// credentials.
InterfaceSessions::InterfaceSessions() : salt_(interface_random_hex(ID_BYTES)) {}

// The separating NUL bytes keep user "ab" with password "c" apart from user "a" with password
// "bc". The text holding the password is wiped after hashing, and the raw digest bytes are
// returned. A change of the configured user or password therefore makes every existing session
// fail in use().
std::string InterfaceSessions::binding(std::string_view user, std::string_view password) const {
  std::string text = salt_;
  text += '\0';
  text.append(user);
  text += '\0';
  text.append(password);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr)) QM_FATAL(MODULE);
  OPENSSL_cleanse(text.data(), text.size());
  return std::string(reinterpret_cast<const char *>(d), len);
}

// The caller holds lock_. An entry expiring exactly now counts as expired, the same test use()
// applies.
void InterfaceSessions::purge_locked(time_t now) {
  std::erase_if(sessions_, [now](const auto &kv) { return kv.second.expires <= now; });
}

// The random ids and the digest are made before the lock is taken, so the critical section holds
// only the table work.
InterfaceSessions::Session InterfaceSessions::create(std::string_view user,
                                                     std::string_view password, time_t now) {
  Session s{interface_random_hex(ID_BYTES), interface_random_hex(ID_BYTES)};
  Entry e{s.token, binding(user, password), now + LIFETIME};
  std::lock_guard g(lock_);
  purge_locked(now);
  // After purging, a full table loses the entry that expires soonest, so its size never exceeds
  // CAPACITY.
  if (sessions_.size() >= CAPACITY) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto &a,
                                                                          const auto &b) {
      return a.second.expires < b.second.expires;
    });
    sessions_.erase(oldest);
  }
  // An entry already under this id would be overwritten.
  sessions_[s.id] = std::move(e);
  return s;
}

std::optional<InterfaceSessions::Session> InterfaceSessions::use(std::string_view id,
                                                                 std::string_view user,
                                                                 std::string_view password,
                                                                 time_t now) {
  // An id of the wrong length is refused before any hashing or lookup.
  if (id.size() != 2 * ID_BYTES) return std::nullopt;
  const std::string bound = binding(user, password);
  std::lock_guard g(lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  Entry &e = it->second;
  // An expired entry, or one whose binding no longer matches the configured credentials, is
  // erased, so the caller falls back to the login form.
  if (e.expires <= now || e.binding.size() != bound.size() ||
      CRYPTO_memcmp(e.binding.data(), bound.data(), bound.size()) != 0) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Expiry slides: each use gives the session another LIFETIME, while its token stays the same.
  e.expires = now + LIFETIME;
  return Session{it->first, e.token};
}

void InterfaceSessions::remove(std::string_view id) {
  std::lock_guard g(lock_);
  // An unknown id leaves the table unchanged.
  sessions_.erase(std::string(id));
}

std::size_t InterfaceSessions::size() const {
  std::lock_guard g(lock_);
  return sessions_.size();
}

InterfaceSessions &interface_sessions() {
  // Built on first call; initialisation of a function-local static is thread-safe.
  static InterfaceSessions sessions;
  return sessions;
}

// ---- one request -------------------------------------------------------------------------------

bool InterfaceRequest::may_change() const {
  // Every condition must hold, so a GET never changes state; arguments are parsed only after a
  // passed Referer check, and the token must still be present and match.
  return post && referer_ok && !token.empty() && args.has(TOKEN_NAME) &&
         interface_secret_equal(args.get(TOKEN_NAME), token);
}

std::string InterfaceRequest::token_field() const {
  // The token is escaped because it is placed inside an attribute value.
  return "<input type=\"hidden\" name=\"" + std::string(TOKEN_NAME) + "\" value=\"" +
         interface_escape(token) + "\">";
}

// req.page must already be set; interface_handle_request sets it before any page runs.
void InterfaceRequest::add(std::string_view html) const { page->Add(html); }

namespace {

// ---- pages of the core -------------------------------------------------------------------------

void page_logout(InterfaceRequest &req) {
  // After a valid logout the cleared session_id makes interface_handle_request send a cookie with
  // Max-Age 0. Without a valid POST the page shows a form that posts back here with the token.
  if (req.may_change() && !req.session_id.empty()) {
    interface_sessions().remove(req.session_id);
    req.session_id.clear();
    req.token.clear();
    req.add("<p>Logged out.</p>\n");
    return;
  }
  req.add("<table class=\"bigdialog\"><tr><td class=\"listhead\">Log out</td></tr><tr><td>"
          "<form method=\"post\" action=\"logout\">" +
          req.token_field() + "<input type=\"submit\" value=\"Log out\"></form></td></tr></table>\n");
}

// Pages in the order in which they run when a query's path is a prefix of several: the
// core's own, then those other modules add at start-up (interface_page_add).
std::vector<InterfacePage> &interface_pages() {
  // Several entries may match one request; pages_run calls each of them, in this order.
  static std::vector<InterfacePage> pages = {
      {"/logout", page_logout},
      // Nothing is prefetched yet: the page shows the menu only.
      {"/prefetch", [](InterfaceRequest &) {}},
  };
  return pages;
}

struct MenuEntry {
  const char *label;
  const char *path;
};

// The menu, four links a row. An entry is shown once its page is in the page table.
const MenuEntry MENU[] = {
    {"Active connections", "/connections"}, {"Statistics", "/stats"},
    {"DNS cache", "/dnscache"}, {"Show headers", "/headers"},
    {"View cache entries", "/cache"}, {"Connection pool", "/pool"},
    {"Prefetch queue", "/prefetch"}, {"URL blacklist", "/urlbl"},
    {"Config", "/config"}, {"View log entries", "/log"},
    {"Save settings", "/save"}, {"Load settings", "/load"},
    {"Show LDAP Profiles", "/ldap"}, {"Encrypt Password", "/password"},
    {"Test Orvex", "/orvex"}, {"Log out", "/logout"},
};
constexpr std::size_t MENU_COLUMNS = 4;

// Case-insensitive exact comparison with the registered page paths.
bool page_known(std::string_view path) {
  return std::any_of(interface_pages().begin(), interface_pages().end(),
                     [&](const InterfacePage &p) { return iequals(p.path, path); });
}

void menu_write(const InterfaceRequest &req) {
  std::string html =
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr><td>&nbsp;</td></tr>\n"
      "<tr><td class=\"topmenu\" align=\"center\">Top Menu</td></tr>\n"
      "<tr><td><table class=\"menu\" width=\"100%\">\n";
  // A row is closed after four cells and a partial last row is padded with empty cells; with six
  // registered entries the result is a row of four, then two links and two blank cells.
  std::size_t column = 0;
  for (const MenuEntry &m : MENU) {
    if (!page_known(m.path)) continue;
    if (column == 0) html += "<tr>";
    // m.path + 1 drops the leading slash, giving links relative to the current page.
    html += "<td align=\"center\"><a href=\"" + interface_escape(m.path + 1) + "\">" +
            interface_escape(m.label) + "</a></td>";
    if (++column == MENU_COLUMNS) {
      html += "</tr>\n";
      column = 0;
    }
  }
  if (column != 0) {
    for (; column < MENU_COLUMNS; ++column) html += "<td>&nbsp;</td>";
    html += "</tr>\n";
  }
  html += "</table></td></tr></table>\n";
  req.add(html);
}

// ---- responses ---------------------------------------------------------------------------------

// The record of a page the interface made.
void record(CONNECTION_T *conn, int status, std::size_t size, const std::string &mime) {
  LogEntry &e = conn->log_entry;
  e.from_proxy();
  e.status = status;
  e.size = size;
  e.mime = mime;
  // Argument values (passwords among them) stay out of the logs.
  const std::size_t q = e.url.find('?');
  if (q != std::string::npos) e.url.erase(q);
  request_log_write(conn);
}

// Defaults describe an ordinary HTML page with a Date line and no cookie.
struct Reply {
  int status = 200;
  std::string content_type = "text/html";
  std::string location;
  std::string set_cookie;  // value of a Set-Cookie line
  bool date = true;
  bool last_modified = false;  // a Last-Modified line with the current time
};

// Sends a whole response and writes the record. The session cookie is added after the
// header writer, whose cookie filter judges servers' cookies, not the proxy's own.
void reply_send(CONNECTION_T *conn, const Reply &r, const Filebuf &body) {
  auto head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 1;
  head->code = r.status;
  head->content_type = r.content_type;
  head->cache_control = "no-cache";
  head->location = r.location;
  head->content_length = body.length();
  head->flags |= HDR_LENGTH;
  if (r.date) head->headers.push_back({true, "Date", gmt_now()});
  if (r.last_modified) head->last_modified = gmt_now();
  head->headers.push_back({true, "X-Frame-Options", "DENY"});
  head->headers.push_back({true, "X-Content-Type-Options", "nosniff"});
  Filebuf out;
  header_send_filebuf(&out, head.get(), conn, HEADER_SEND_CLIENT);
  // The header writer ends its output with the blank line; its last CRLF is cut and re-added after
  // the Set-Cookie line, so the header block stays terminated.
  if (!r.set_cookie.empty() && out.length() >= 2) {
    out.Resize(out.length() - 2);
    out.Add("Set-Cookie: " + r.set_cookie + "\r\n\r\n");
  }
  // A HEAD request gets the headers, with the body's Content-Length, but no body.
  if (!(conn->flags & CONN_HEAD)) out.Add(body.view());
  // A failed write or flush marks the connection failed and ends keep-alive; the record is written
  // either way.
  if (conn->client && !(conn->flags & CONN_CLIENT_GONE)) {
    if (conn->client->WriteFilebuf(out) < 0 || !conn->client->Flush()) {
      conn->flags |= CONN_FAILED;
      conn->keepalive_client = 0;
    }
  }
  record(conn, r.status, (conn->flags & CONN_HEAD) ? 0 : body.length(), r.content_type);
}

void reply_text(CONNECTION_T *conn, int status, std::string_view text) {
  Filebuf body;
  body.Add(text);
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  reply_send(conn, r, body);
}

// An empty id with max_age 0 makes the browser drop the cookie. HttpOnly keeps it from scripts,
// and SameSite=Strict keeps it off cross-site requests.
std::string session_cookie(std::string_view id, time_t max_age) {
  return std::string(COOKIE_NAME) + "=" + std::string(id) + "; Path=/; Max-Age=" +
         std::to_string(max_age) + "; HttpOnly; SameSite=Strict";
}

// The value of the first "login" pair of the first Cookie line.
std::string login_cookie(const HEADER &h) {
  // Only the first Cookie line is examined: when it lacks the pair, later lines are not searched,
  // and an over-long line gives "" without parsing.
  for (const HTTP_HEADER &line : h.headers) {
    if (!iequals(line.name, "Cookie")) continue;
    if (line.value.size() > HEADER_LINE_MAX) return "";
    const CookieHeader cookie(line.value);
    for (const auto &[name, value] : cookie.pairs)
      if (name == COOKIE_NAME) return value;
    return "";
  }
  return "";
}

// ---- the steps of a page request ---------------------------------------------------------------

void serve_template(CONNECTION_T *conn, std::string_view path) {
  // The name follows the ten characters of "/template/", so "/template/logo.gif" gives "logo.gif";
  // "/template" and "/template/" give an empty name, answered with the "nofile" template and 404.
  const std::string name(path.size() > 10 ? path.substr(10) : std::string_view{});
  if (!template_section) {
    reply_text(conn, 404, "not found\n");
    return;
  }
  int status = 200;
  const bool found = !name.empty() && template_section->get(conn, name, &status);
  Filebuf body;
  auto head = template_section->response(found ? std::string_view(name) : "nofile", conn,
                                         found ? 200 : 404, &body);
  const bool head_only = conn->flags & CONN_HEAD;
  // The body is written only when the header could be sent.
  if (header_send(head.get(), conn, 0, HEADER_SEND_CLIENT, true) >= 0 && conn->client) {
    if (!head_only && !body.empty()) conn->client->WriteFilebuf(body);
    conn->client->Flush();
  }
  record(conn, head->code, head_only ? 0 : body.length(), head->content_type);
}

// The array's members: this proxy as clients reach it, then the parents of the enabled
// forward rules (CARP members when the section chooses by CARP); the script sorts them and
// drops repeats.
void serve_pac(CONNECTION_T *conn) {
  // Without a configured host name the connection's own interface is used, with the port the
  // client connected to.
  std::string own = interface_proxy_host();
  if (own.empty()) own = conn->interface;
  own += ":" + std::to_string(conn->port);
  std::vector<std::string> members;
  if (forward_section) {
    for (const ForwardPtr &r : forward_section->rules_get()) {
      // Only enabled HTTP forward rules with a host contribute a member.
      if (!r->enabled || r->host.empty() || r->type != FORWARD_TYPE_HTTP) continue;
      members.push_back(r->host + ":" + std::to_string(r->port_get()));
    }
  }
  Filebuf body;
  body.Add(interface_pac_text(own, members));
  Reply r;
  r.content_type = "application/x-ns-proxy-autoconfig";
  reply_send(conn, r, body);
}

// Reads the POST body into postbody when the pipeline left it unread. False when the request
// was answered (too large) or the body could not be read.
bool body_read(CONNECTION_T *conn) {
  HEADER &h = *conn->header;
  // Any of three signs counts as too large: a flagged big upload, a buffered body already over
  // BODY_MAX, or a declared length over it. Keep-alive is turned off because the unread remainder
  // would otherwise be read as the next request.
  if ((conn->flags & CONN_BIGUPLOAD) || (conn->postbody && conn->postbody->length() > BODY_MAX) ||
      ((h.flags & HDR_LENGTH) && h.content_length > BODY_MAX)) {
    conn->keepalive_client = 0;  // the rest of the body stays unread
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request body over %zu bytes",
           conn->ip.c_str(), BODY_MAX);
    reply_text(conn, 413, "request body too large\n");
    return false;
  }
  // Chunked bodies are not read here, and a body already buffered in full is left as it is.
  const bool unread = !h.chunked && (h.flags & HDR_LENGTH) && h.content_length > 0 &&
                      (!conn->postbody || conn->postbody->length() < h.content_length);
  if (!unread) return true;
  if (conn->postbody) conn->postbody->Resize(0);
  // A failed read, or one that does not give exactly the declared length, closes the connection
  // and is recorded as a 400.
  if (http_request_body_read(conn, BODY_MAX) != HTTP_BODY_BUFFERED ||
      !conn->postbody || conn->postbody->length() != h.content_length) {
    conn->keepalive_client = 0;
    conn->flags |= CONN_FAILED;
    record(conn, 400, 0, "-");
    return false;
  }
  return true;
}

// Opens the page; interface_handle_request closes the outer table and document after the pages
// ran, so every page's output lies inside this single centred cell.
void frame_open(InterfaceRequest &req) {
  CONNECTION_T *conn = req.conn;
  Filebuf *page = req.page;
  page->Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
  page->Add("<html><head>\n");
  if (template_section) {
    template_section->insert(conn, page, "interface.css");
    template_section->insert(conn, page, "tooltip");
  }
  page->Add("<title>Quillmoss " + interface_escape(VERSION_STRING) + " web interface for " +
            interface_escape(interface_proxy_host()) + "</title></head>\n");
  page->Add("<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
  if (template_section) template_section->insert(conn, page, "interfacehead");
  page->Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">"
            "<tr><td align=\"center\">\n");
}

void login_form(InterfaceRequest &req) {
  // The form holds the table: a form inside a table is not valid HTML.
  req.add("<form method=\"post\" action=\"" + interface_escape(req.conn->header->file) +
          "\"><table class=\"bigdialog\">\n"
          "<tr><td class=\"listhead\" colspan=\"2\">Web interface login</td></tr>\n"
          "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
          "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\">"
          "</td></tr>\n<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
          "value=\"Submit\"></td></tr>\n</table></form>\n");
}

// The session of the request, made or renewed; false when the login form was written
// instead. Sets *cookie to the Set-Cookie value to send.
bool session_start(InterfaceRequest &req, std::string *cookie) {
  CONNECTION_T *conn = req.conn;
  const std::string &user = conn->interface_username;
  const std::string &password = conn->interface_password;
  InterfaceSessions &sessions = interface_sessions();
  const time_t now = std::time(nullptr);
  // A valid session from the cookie comes first; only when there is none is a login required, and
  // only when a password is configured, otherwise a new session is created with no login at all.
  const std::string id = login_cookie(*conn->header);
  std::optional<InterfaceSessions::Session> s;
  if (!id.empty()) s = sessions.use(id, user, password, now);
  if (!s && !password.empty()) {
    if (!req.post || !req.args.has("username") || !req.args.has("password")) {
      login_form(req);
      return false;
    }
    // Both compared, whatever the first gives, so the time tells nothing.
    const bool user_ok = interface_secret_equal(req.args.get("username"), user);
    const bool password_ok = interface_secret_equal(req.args.get("password"), password);
    if (!(user_ok & password_ok)) {
      putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface login failed",
             conn->ip.c_str());
      login_form(req);
      return false;
    }
    putlog(LOG_SECURITY, "[IP: %s] web interface login", conn->ip.c_str());
    // Drops any entry under the old cookie id, so the login always gets a fresh session id.
    if (!id.empty()) sessions.remove(id);
    // The login form's fields are no arguments of the page.
    req.args.clear();
  }
  // The cookie is sent again on every request, matching the sliding expiry in use().
  if (!s) s = sessions.create(user, password, now);
  req.session_id = s->id;
  req.token = s->token;
  *cookie = session_cookie(s->id, InterfaceSessions::LIFETIME);
  return true;
}

void pages_run(InterfaceRequest &req, bool from_query) {
  // With arguments taken from a query, the path before '?' is matched as a prefix: "/con?x=1" runs
  // both "/config" and "/connections" if they are registered. Other requests need an exact,
  // case-insensitive match.
  const std::string_view key = from_query ? before_query(req.path) : std::string_view(req.path);
  for (const InterfacePage &p : interface_pages()) {
    const std::string_view path = p.path;
    const bool match = from_query ? istarts(path, key) : iequals(path, key);
    if (match) p.handler(req);
  }
}

// ---- /metrics ----------------------------------------------------------------------------------

struct MetricSample {
  // Pointers to the names in statname, which outlive the table built below.
  const std::string *group;
  const std::string *counter;
  // Label text already in label syntax; an empty string means the sample has no labels.
  const char *labels;
};

struct MetricFamily {
  const char *name;
  const char *help;
  std::vector<MetricSample> samples;
};

std::uint64_t stored_count(const std::string &group, const std::string &counter) {
  // A missing statistics object, group or counter reads as 0, so every sample is always listed.
  if (!global_stats) return 0;
  const StatGroup *g = global_stats->group(group);
  if (!g) return 0;
  return g->count(counter).value_or(0);
}

}  // namespace

std::string interface_metrics_text() {
  using namespace statname;
  // Each family gets HELP and TYPE lines for its name with "_total" appended, then one line per
  // sample: a family n with labels kind="x" and a count of 12 gives n_total{kind="x"} 12.
  const std::vector<MetricFamily> families = {
      {"quillmoss_requests", "Requests by kind.",
       {{&REQUESTS, &HTTP_REQUESTS, "kind=\"http\""},
        {&REQUESTS, &FTP_REQUESTS, "kind=\"ftp\""},
        {&REQUESTS, &CONNECT_REQUESTS, "kind=\"connect\""}}},
      {"quillmoss_server_connections", "Connections to servers by outcome.",
       {{&NETWORK, &SUCCESSFUL_CONNECTIONS, "result=\"success\""},
        {&NETWORK, &FAILED_CONNECTIONS, "result=\"failure\""}}},
      {"quillmoss_dns_failures", "Failed DNS lookups.", {{&NETWORK, &DNS_FAILURES, ""}}},
      {"quillmoss_network_bytes", "Bytes moved through sockets.",
       {{&NETWORK, &BYTES_IN, "direction=\"in\""}, {&NETWORK, &BYTES_OUT, "direction=\"out\""}}},
      {"quillmoss_lookups", "Lookups of the caches and the server pool by result.",
       {{&DNS_CACHE, &HIT, "store=\"dns\",result=\"hit\""},
        {&DNS_CACHE, &MISS, "store=\"dns\",result=\"miss\""},
        {&CACHE, &HIT, "store=\"cache\",result=\"hit\""},
        {&CACHE, &MISS, "store=\"cache\",result=\"miss\""},
        {&CACHE_REFRESH, &HIT, "store=\"cache_refresh\",result=\"hit\""},
        {&CACHE_REFRESH, &MISS, "store=\"cache_refresh\",result=\"miss\""},
        {&CONNECTION_POOL, &HIT, "store=\"connection_pool\",result=\"hit\""},
        {&CONNECTION_POOL, &MISS, "store=\"connection_pool\",result=\"miss\""}}},
  };
  std::string out;
  for (const MetricFamily &f : families) {
    out += "# HELP " + std::string(f.name) + "_total " + f.help + "\n";
    out += "# TYPE " + std::string(f.name) + "_total counter\n";
    for (const MetricSample &s : f.samples) {
      out += std::string(f.name) + "_total";
      if (*s.labels) out += "{" + std::string(s.labels) + "}";
      out += " " + std::to_string(stored_count(*s.group, *s.counter)) + "\n";
    }
  }
  // The memory gauge appears only when stats_memory gives a value.
  if (auto m = stats_memory()) {
    out += "# HELP quillmoss_memory_bytes Memory of the process.\n"
           "# TYPE quillmoss_memory_bytes gauge\n";
    out += "quillmoss_memory_bytes{kind=\"size\"} " + std::to_string(m->size) + "\n";
    out += "quillmoss_memory_bytes{kind=\"resident\"} " + std::to_string(m->resident) + "\n";
    out += "quillmoss_memory_bytes{kind=\"shared\"} " + std::to_string(m->shared) + "\n";
  }
  out += "# HELP quillmoss_interface_sessions Live web interface sessions.\n"
         "# TYPE quillmoss_interface_sessions gauge\n"
         "quillmoss_interface_sessions " + std::to_string(interface_sessions().size()) + "\n";
  out += status_metrics_perf();
  return out;
}

// ---- routing -----------------------------------------------------------------------------------

std::string interface_proxy_host() {
  // Precedence: the proxyhost setting, then the general section's host name, then empty.
  std::string host = !proxyhost.empty() ? proxyhost
                     : general_section  ? general_section->hostname_get()
                                        : std::string();
  if (host.size() > HOSTNAME_MAX) host.resize(HOSTNAME_MAX);
  return host;
}

// The header may be rewritten here, so interface_page_path, which depends on h.type, must be
// called afterwards.
bool interface_request(CONNECTION_T *conn) {
  if (!conn || !conn->header) return false;
  HEADER &h = *conn->header;
  const std::string_view host = host_name_of(h.host_header);
  const bool reserved = iequals(host, INTERFACE_NAME);
  if (h.type != HEADER_TRANSPARENT) {
    // An origin-form request another step already turned into proxy form by its Host.
    if (h.type == HEADER_PROXY && h.host.empty() && reserved) h.host = INTERFACE_NAME;
    return iequals(h.host, INTERFACE_NAME);
  }
  std::string_view path = h.file;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // A transparent request whose path starts with the interface name counts when its Host is the
  // reserved name, is missing, or equals this proxy's own host name.
  if (istarts(path, INTERFACE_NAME)) {
    if (reserved || h.host_header.empty()) return true;
    const std::string own = interface_proxy_host();
    return !own.empty() && iequals(host, own);
  }
  // Any other transparent request for the reserved host is turned into a proxy-form request for
  // the interface.
  if (!reserved) return false;
  h.type = HEADER_PROXY;
  h.host = INTERFACE_NAME;
  return true;
}

std::string interface_page_path(const HEADER &h) {
  // For a transparent request with the interface name as the first path segment, the name and the
  // slash before it are removed, so "/NAME/config" gives "/config" and "/NAME" alone gives "",
  // which interface_handle_request redirects.
  if (h.type == HEADER_TRANSPARENT && h.file.size() > 0 &&
      istarts(std::string_view(h.file).substr(1), INTERFACE_NAME))
    return h.file.substr(1 + INTERFACE_NAME.size());
  return h.file;
}

int interface_check_referer(CONNECTION_T *conn) {
  const HEADER &h = *conn->header;
  if (h.referer.empty()) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request without referer",
           conn->ip.c_str());
    return 0;
  }
  const auto points_to = [&](std::string_view host) {
    if (host.empty()) return false;
    const std::string prefix = "http://" + std::string(host);
    if (!istarts(h.referer, prefix) || h.referer.size() == prefix.size()) return false;
    const char next = h.referer[prefix.size()];
    return next == ':' || next == '/';
  };
  if (points_to(INTERFACE_NAME) || points_to(interface_proxy_host())) return 1;
  putlog(LOG_WARNING | LOG_SECURITY, "[IP: %s] web interface request from invalid referer (%s)",
         conn->ip.c_str(), string_to_html(h.referer.substr(0, 256)).c_str());
  return 0;
}

void interface_handle_request(CONNECTION_T *conn) {
  QM_ASSERT(conn && conn->header, MODULE);
  HEADER &h = *conn->header;
  const std::string path = interface_page_path(h);
  const std::string_view bare = before_query(path);

  // Templates and the auto-configuration script are answered before the access check, and
  // /userstats skips it; interface_public_page must list the same pages.
  if (istarts(path, "/template")) {
    serve_template(conn, path);
    return;
  }
  if (iequals(bare, "/proxy.pac") || iequals(bare, "/wpad.dat")) {
    serve_pac(conn);
    return;
  }
  const bool userstats = iequals(bare, "/userstats");
  if (!userstats && !(conn->access_flags & ACCESS_INTERFACE)) {
    request_refuse(conn, REFUSE_INTERFACE_DENIED);
    return;
  }
  // A transparent request for the bare interface name is redirected to its directory, so the
  // relative menu links resolve below it.
  if (h.type == HEADER_TRANSPARENT && (path.empty() || path.front() != '/')) {
    Reply r;
    r.status = 302;
    r.location = std::string(INTERFACE_NAME) + "/";
    r.content_type.clear();
    reply_send(conn, r, Filebuf());
    return;
  }
  // Metrics need the interface access flag but no login.
  if (iequals(bare, "/metrics")) {
    Filebuf body;
    body.Add(interface_metrics_text());
    Reply r;
    r.content_type = "text/plain; version=0.0.4";
    reply_send(conn, r, body);
    return;
  }

  InterfaceRequest req;
  req.conn = conn;
  req.path = path;
  req.post = iequals(h.method, "POST");
  if (req.post && !body_read(conn)) return;

  bool from_query = false;
  // Without a passing Referer no arguments are parsed, so pages receive none and a login form post
  // cannot succeed.
  req.referer_ok = interface_check_referer(conn) == 1;
  if (req.referer_ok) {
    if (req.post) {
      if (conn->postbody) req.args.parse(conn->postbody->view());
    } else if (const std::size_t q = path.find('?'); q != std::string::npos) {
      req.args.parse(std::string_view(path).substr(q + 1));
      from_query = true;
    }
  }

  Filebuf page;
  req.page = &page;
  frame_open(req);
  std::string cookie;
  if (userstats) {
    // Shows the connection's user statistics without a session; the page stays empty when there
    // are none.
    if (conn->user_stats) page.Add(conn->user_stats->Display());
  } else if (iequals(bare, "/ldapcache")) {
    // The directory cache export, after the login: one line per user the directory cache
    // holds (none while no directory is configured).
    if (session_start(req, &cookie)) {
      Reply r;
      r.content_type = "text/xml";
      r.set_cookie = cookie;
      r.last_modified = true;
      // The export ends the connection after the answer.
      conn->keepalive_client = 0;
      Filebuf text;
      text.Add(interface_page_sendldap());
      reply_send(conn, r, text);
      return;
    }
  } else if (session_start(req, &cookie)) {
    menu_write(req);
    pages_run(req, from_query);
    // An empty session id here means a page (logout) ended the session, so the browser is told to
    // drop the cookie.
    if (req.session_id.empty()) cookie = session_cookie("", 0);
  }
  page.Add("</td></tr></table></body></html>\n");
  Reply r;
  r.set_cookie = cookie;
  reply_send(conn, r, page);
}

bool interface_public_page(const HEADER &h) {
  // Must stay in step with the pages interface_handle_request answers before its access check.
  const std::string path = interface_page_path(h);
  const std::string_view bare = before_query(path);
  return istarts(path, "/template") || iequals(bare, "/proxy.pac") ||
         iequals(bare, "/wpad.dat") || iequals(bare, "/userstats");
}

bool interface_health_answer(CONNECTION_T *conn) {
  if (!conn || !conn->header || !interface_request(conn)) return false;
  const HEADER &h = *conn->header;
  // Only GET or HEAD on /healthz is answered here; the answer is written directly, so no access
  // record is made.
  if (!iequals(before_query(interface_page_path(h)), "/healthz") ||
      !(iequals(h.method, "GET") || iequals(h.method, "HEAD")))
    return false;
  const bool head_only = iequals(h.method, "HEAD");
  // Content-Length 3 matches the body "OK\n", which a HEAD answer omits.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                    "Cache-Control: no-cache\r\n";
  // A body the check announced is not read: the connection then ends with the answer.
  const bool body = h.chunked || ((h.flags & HDR_LENGTH) && h.content_length > 0);
  if (body) conn->keepalive_client = 0;
  out += conn->keepalive_client ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head_only) out += "OK\n";
  if (conn->client && (conn->client->Write(out.data(), out.size()) < 0 || !conn->client->Flush()))
    conn->keepalive_client = 0;
  // True means the request was taken care of, even when the write failed.
  return true;
}

std::string interface_pac_text(const std::string &own_member,
                               const std::vector<std::string> &members) {
  // Sorted, so that every member of the array hands out the same script.
  std::vector<std::string> all{own_member};
  all.insert(all.end(), members.begin(), members.end());
  // Sorting and dropping repeats also removes this proxy when it appears among the parents.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::string list;
  for (const std::string &m : all) {
    // Members come from the configuration; anything that could end the JavaScript string
    // is refused rather than escaped.
    if (m.find_first_of("\"\\\r\n<>") != std::string::npos) continue;
    list += (list.empty() ? "\"" : ", \"") + m + "\"";
  }
  // The script hashes the host name and lists every member, starting at the hash modulo the count:
  // with members ["a:1", "b:2", "c:3"] and a remainder of 1 it returns "PROXY b:2; PROXY c:3;
  // PROXY a:1".
  return "// Proxy auto-configuration of a quillmoss array: each host always goes to the same\n"
         "// member, the following members take over when it is down.\n"
         "var members = [" + list + "];\n"
         "function FindProxyForURL(url, host) {\n"
         "  var h = 0;\n"
         "  for (var i = 0; i < host.length; i++) h = (h * 31 + host.charCodeAt(i)) % 2147483647;\n"
         "  var out = [];\n"
         "  for (var j = 0; j < members.length; j++)\n"
         "    out.push(\"PROXY \" + members[(h + j) % members.length]);\n"
         "  return out.join(\"; \");\n"
         "}\n";
}

void interface_page_add(const char *path, InterfaceHandler handler) {
  // Appends without a lock; editor.h describes its registration as happening at start-up, so pages
  // are added while no request is walking the table.
  interface_pages().push_back({path, handler});
}

