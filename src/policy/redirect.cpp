#include "policy/redirect.h"

#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"

RedirectSection *redirect_section = nullptr;

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

void percent(std::string &out, unsigned char c) {
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 0xf];
}

bool unsafe_byte(unsigned char c) { return c <= ' ' || c == 0x7f; }

// Where the text after "://" (or the whole address without it) begins.
std::size_t authority_start(std::string_view address) {
  const std::size_t sep = address.find("://");
  return sep == std::string_view::npos ? 0 : sep + 3;
}

// One past the authority that starts at `from`.
std::size_t authority_end(std::string_view address, std::size_t from) {
  const std::size_t end = address.find_first_of("/?#", from);
  return end == std::string_view::npos ? address.size() : end;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool valid_host(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = lower(c);
  return out;
}

bool stage_applies(int rule_stage, int stage) {
  switch (rule_stage) {
    case REDIRECT_STAGE_BOTH: return true;
    case REDIRECT_STAGE_REQUEST: return stage == 0;
    case REDIRECT_STAGE_RESPONSE: return stage == 1;
    default: return false;
  }
}

bool redirect_status(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The request still has body bytes in the client socket: after our own answer they would be
// read as the next request.
bool body_unread(const CONNECTION_T &conn) {
  const HEADER *h = conn.header.get();
  if (!h) return false;
  if (h->chunked) return true;
  if (!(h->flags & HDR_LENGTH) || h->content_length == 0) return false;
  return !conn.postbody || conn.postbody->length() < h->content_length;
}

Redirect rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Redirect r;
  r.enabled = f[REDIRECT_RULE_ENABLED].int_value != 0;
  r.comment = f[REDIRECT_RULE_COMMENT].text;
  r.groups = f[REDIRECT_RULE_GROUPS].string_list;
  r.profiles = f[REDIRECT_RULE_PROFILES].string_list;
  r.pattern = f[REDIRECT_RULE_PATTERN].text;
  r.replace = f[REDIRECT_RULE_REPLACE].text;
  r.port = f[REDIRECT_RULE_PORT].int_value;
  r.sendredirect = f[REDIRECT_RULE_SENDREDIRECT].int_value == 1;
  r.urlcoding = f[REDIRECT_RULE_URLCODING].int_value;
  r.stage = f[REDIRECT_RULE_STAGE].int_value;
  if (r.port != -1 && (r.port < 1 || r.port > URL_PORT_MAX)) {
    putlog(LOG_ERROR | LOG_REDIRECT, "rule \"%s\": port %d is no port, the request's is kept",
           r.comment.c_str(), r.port);
    r.port = -1;
  }
  if (!r.pattern.empty()) r.regex = reg_sub_compile(r.pattern, REG_OPT_ALL);
  return r;
}

}  // namespace

// ---- address helpers --------------------------------------------------------------------------

std::size_t redirect_path_start(std::string_view address) {
  return address.find('/', authority_start(address));
}

std::string redirect_path_encode(std::string_view path) {
  static constexpr std::string_view KEPT = "-._~/,:;@!$'()*?&=";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); i++) {
    const char ch = path[i];
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || KEPT.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (ch == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      out.append(path.substr(i, 3));
      i += 2;
    } else if (ch == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string redirect_recode(std::string_view address, int urlcoding) {
  std::string coded;
  const std::size_t start = redirect_path_start(address);
  if (start != std::string_view::npos && (urlcoding & (REDIRECT_ENCODE | REDIRECT_DECODE))) {
    const std::string_view rest = address.substr(start + 1);
    coded.assign(address.substr(0, start + 1));
    coded += (urlcoding & REDIRECT_ENCODE) ? redirect_path_encode(rest)
                                           : header_percent_decode(rest);
  } else {
    coded.assign(address);
  }
  std::string out;
  out.reserve(coded.size());
  for (char ch : coded) {
    const auto c = static_cast<unsigned char>(ch);
    if (unsafe_byte(c)) percent(out, c);
    else out += ch;
  }
  return out;
}

std::string redirect_location(std::string_view address, const UrlCommandList &commands) {
  if (commands.empty() || address.starts_with('/')) return std::string(address);
  const std::size_t start = authority_start(address);
  const std::size_t end = authority_end(address, start);
  const std::size_t at = address.substr(start, end - start).rfind('@');
  const std::size_t insert = at == std::string_view::npos ? start : start + at + 1;
  std::string out(address.substr(0, insert));
  out += url_command_create(commands);
  out += address.substr(insert);
  return out;
}

std::string redirect_loggable(std::string_view address) {
  if (address.starts_with('/')) return std::string(address);
  const std::size_t start = authority_start(address);
  const std::size_t end = authority_end(address, start);
  const std::string_view authority = address.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += '*';
  out += address.substr(start + at);
  return out;
}

std::optional<RedirectTarget> redirect_target_parse(std::string_view address) {
  RedirectTarget t;
  std::string_view path;
  if (address.starts_with('/')) {
    path = address;
  } else {
    std::string_view rest = address;
    const std::size_t sep = address.find("://");
    if (sep != std::string_view::npos) {
      if (!valid_scheme(address.substr(0, sep))) return std::nullopt;
      t.proto = lowered(address.substr(0, sep));
      rest = address.substr(sep + 3);
    }
    const std::size_t end = authority_end(rest, 0);
    std::string_view authority = rest.substr(0, end);
    path = rest.substr(end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view user = userinfo.substr(0, colon), pass = userinfo.substr(colon + 1);
        if (user.size() > HEADER_CREDENTIAL_MAX || pass.size() > HEADER_CREDENTIAL_MAX)
          return std::nullopt;
        if (!user.empty() && !pass.empty()) {
          t.username = header_percent_decode(user);
          t.password = header_percent_decode(pass);
        }
      }
      authority.remove_prefix(at + 1);
    }
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view port = authority.substr(colon + 1);
      if (!port.empty()) {
        t.port = url_port_parse(port);
        if (!t.port) return std::nullopt;
      }
      authority = authority.substr(0, colon);
    }
    if (!valid_host(authority)) return std::nullopt;
    t.host = lowered(authority);
  }
  if (path.empty()) t.file = "/";
  else if (path.front() == '/') t.file = url_path_fix(path);
  else t.file = url_path_fix("/" + std::string(path));
  if (t.file.empty()) t.file = "/";
  return t;
}

// ---- the section ------------------------------------------------------------------------------

void redirect_response(CONNECTION_T *conn) {
  if (redirect_section) redirect_section->redirect_do(conn, 1);
}

RedirectSection::RedirectSection() : Section(REDIRECT_SPEC) { http_redirect_hook = redirect_response; }

RedirectSection::~RedirectSection() {
  if (http_redirect_hook == redirect_response) http_redirect_hook = nullptr;
}

void RedirectSection::update() {
  enabled_ = globals[REDIRECT_ENABLED].int_value != 0;
  rules_.clear();
  for (const Item &item : subsections[REDIRECT_SUB_REDIRECT].items) rules_.push_back(rule_build(item));
  active_ = enabled_ && !rules_.empty();
}

std::optional<RedirectSection::Decision> RedirectSection::decide(const CONNECTION_T &conn,
                                                                 int stage,
                                                                 const std::string &subject) const {
  SectionReadLock guard(*this);
  if (!enabled_) return std::nullopt;
  std::optional<std::string> decoded;  // made once, for the first rule that asks for it
  for (const Redirect &r : rules_) {
    if (!r.enabled || !r.regex || !stage_applies(r.stage, stage) ||
        !profile_find(conn.groups, r.groups) || !profile_find(conn.profiles, r.profiles))
      continue;
    std::string_view text = subject;
    if (r.urlcoding & REDIRECT_DECODE_SUBJECT) {
      if (!decoded) decoded = url_decode(subject);
      text = *decoded;
    }
    regmatch_sub_t match;
    if (!reg_hit_admitting(reg_sub_exec(*r.regex, text, &match))) continue;

    Decision d;
    const RegVariables variables = header_variables_completed(conn);
    d.address = redirect_recode(reg_sub_parse(match, r.replace, &variables), r.urlcoding);
    d.port = r.port;
    d.sendredirect = stage == 0 && r.sendredirect;
    if (d.sendredirect) d.location = redirect_location(d.address, conn.url_commands);
    const std::size_t length = d.sendredirect ? d.location.size() : d.address.size();
    const std::size_t limit = d.sendredirect ? URLCOMMAND_URL_MAX : REDIRECT_URL_MAX;
    if (d.address.empty() || d.address.size() > REDIRECT_URL_MAX || length > limit) {
      putlog(LOG_ERROR | LOG_REDIRECT, "[IP:%s] rule \"%s\" for %s refused: new address of %zu characters",
             conn.ip.c_str(), r.comment.c_str(), redirect_loggable(subject).c_str(), length);
      return std::nullopt;
    }
    return d;
  }
  return std::nullopt;
}

int RedirectSection::redirect_do(CONNECTION_T *conn, int stage) {
  if (!conn || (stage != 0 && stage != 1) || (conn->bypass & BYPASS_REDIRECT) ||
      !active_.load(std::memory_order_relaxed))
    return 0;
  if (stage == 1) {
    HEADER *rh = conn->rheader.get();
    if (!rh || !redirect_status(rh->code) || rh->location.empty()) return 0;
    std::optional<Decision> d = decide(*conn, 1, rh->location);
    if (!d) return 0;
    putlog(LOG_REDIRECT, "[IP:%s] %d redirect for %s to %s", conn->ip.c_str(), rh->code,
           redirect_loggable(rh->location).c_str(), redirect_loggable(d->address).c_str());
    rh->location = std::move(d->address);
    return 0;
  }

  HEADER *h = conn->header.get();
  if (!h) return 0;
  const std::string subject = h->host.empty() ? h->file : h->proto + "://" + h->host + h->file;
  std::optional<Decision> d = decide(*conn, 0, subject);
  if (!d) return 0;
  const std::string shown = redirect_loggable(subject);

  if (d->sendredirect) {
    putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", conn->ip.c_str(),
           shown.c_str(), redirect_loggable(d->location).c_str());
    auto head = header_new();
    head->type = HEADER_RESPONSE;
    head->version = 2;
    head->code = 302;
    head->content_length = 0;
    head->flags = HDR_LENGTH;
    head->location = std::move(d->location);
    if (body_unread(*conn)) conn->keepalive_client = 0;
    header_send(head.get(), conn, 0, HEADER_SEND_CLIENT);
    http_header_free(head);
    return 1;
  }

  std::optional<RedirectTarget> t = redirect_target_parse(d->address);
  if (!t) {
    putlog(LOG_ERROR | LOG_REDIRECT, "[IP:%s] request for %s: %s is no address to request",
           conn->ip.c_str(), shown.c_str(), redirect_loggable(d->address).c_str());
    return 0;
  }
  const bool connect = h->type == HEADER_CONNECT;
  if (t->proto && !connect) h->proto = *t->proto;
  if (t->host) {
    h->host = *t->host;
    // Credentials belong to the address they were given for.
    if (t->username) {
      h->username = *t->username;
      h->password = *t->password;
      h->flags |= HDR_PRIVATE;
    } else {
      h->username.clear();
      h->password.clear();
    }
  }
  if (!connect) h->file = t->file;
  if (t->port) {
    h->port = *t->port;
    h->flags &= ~HDR_DEFAULTPORT;
  } else if (t->host && (h->flags & HDR_DEFAULTPORT) && protocol_port(h->proto) != 0) {
    h->port = protocol_port(h->proto);
  }
  if (d->port != -1) {
    h->port = d->port;
    h->flags &= ~HDR_DEFAULTPORT;
  }

  if (h->host.empty()) {
    putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", conn->ip.c_str(), shown.c_str(),
           h->file.c_str());
    return 0;
  }
  if (h->type == HEADER_TRANSPARENT)
    putlog(LOG_WARNING | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
  if (!connect) h->type = HEADER_PROXY;
  header_complete(h);
  putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", conn->ip.c_str(), shown.c_str(),
         h->proto.c_str(), h->host.c_str(), h->file.c_str());
  return 0;
}
