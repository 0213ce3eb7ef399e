#include "policy/access.h"

#include <arpa/inet.h>
#include <security/pam_appl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "auth/ldap_profile.h"
#include "auth/password_cache.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/header.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "logs/stats.h"
#include "net/dns.h"
#include "policy/policy.h"
#include "policy/profiles.h"

AccessSection *access_section = nullptr;
int (*access_sso_hook)(CONNECTION_T *conn, const std::string &address) = nullptr;

static_assert(URLCOMMAND_ACCESS_BYPASS == ACCESS_BYPASS);
static_assert(URLCOMMAND_ACCESS_URLCOMMANDS == ACCESS_URLCOMMANDS);

namespace {

constexpr int SSO_AUTHENTICATED = 2;  // auth_state of a connection the sign-on service accepted

// Names of the template variables every admitted request clears, built once.
const std::string VAR_FILTER = "FILTER";
const std::string VAR_REASON = "REASON";

bool trusted_downstream(const std::string &peer) {
  const bool listed = !access_trusted_proxies.empty();
  if (const std::optional<uint32_t> a = access_ipv4_parse(peer))
    return (*a >> 24) == 127 || (listed && access_trusted_proxies.has(*a));
  in6_addr a6;
  if (peer.find(':') == std::string::npos || peer.find('\0') != std::string::npos ||
      inet_pton(AF_INET6, peer.c_str(), &a6) != 1)
    return false;
  // A mapped address is its IPv4 address, loopback included; the list matches it so.
  const bool loopback =
      IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  return loopback || (listed && access_trusted_proxies.has(a6));
}

bool trusted_forwarded(const CONNECTION_T &conn) {
  return conn.header && !conn.header->x_forwarded_for.empty() && trusted_downstream(conn.ip);
}

// A user name as it may appear in a log line: control bytes would let a client forge lines.
std::string loggable(std::string_view text) {
  std::string out(text.substr(0, ACCESS_CREDENTIAL_MAX + 1));
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Written in place, and usually left as the connection's previous request had it.
void identity_set(std::string *id, std::string_view user, std::string_view address) {
  const std::string_view current(*id);
  if (current.size() == user.size() + 1 + address.size() && current.starts_with(user) &&
      current[user.size()] == '@' && current.ends_with(address))
    return;
  id->assign(user).append(1, '@').append(address);
  if (id->size() > ACCESS_USERNAME_MAX) id->resize(ACCESS_USERNAME_MAX);
}

// A log field back to "no value", without rewriting it when it already says so.
void log_field_clear(std::string *field) {
  // assign(1, '-') rather than = "-": g++ 12 warns falsely (-Wrestrict) on the latter here.
  if (field->size() != 1 || (*field)[0] != '-') field->assign(1, '-');
}

AccessListener listener_parse(const std::string &entry) {
  AccessListener l;
  if (entry == "*:*") {
    l.valid = l.every = true;
    return l;
  }
  // An IPv6 listener address is written in brackets: "[::1]:8080", "[::]:*".
  std::size_t colon = entry.find(':');
  std::string address;
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != ':') return l;
    colon = close + 1;
    const std::optional<NetAddress> a6 = net_address_parse(entry.substr(0, colon));
    if (!a6) return l;
    address = a6->text();  // as the accepting side writes the interface
  } else {
    if (colon == std::string::npos) return l;
    address = entry.substr(0, colon);
    // An address part longer than any dotted address names no listener.
    if (address.size() > 15) return l;
  }
  const std::string port = entry.substr(colon + 1);
  l.valid = true;
  l.any_address = address == "*";
  l.address = address;
  l.any_port = !port.empty() && port[0] == '*';
  if (!l.any_port) l.port = std::atoi(port.c_str());
  return l;
}

bool listener_matches(const AccessListener &l, const CONNECTION_T &conn) {
  if (!l.valid) return false;
  if (l.every) return true;
  return (l.any_port || l.port == conn.port) && (l.any_address || l.address == conn.interface);
}

Access rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Access r;
  r.enabled = f[ACCESS_RULE_ENABLED].int_value != 0;
  r.comment = f[ACCESS_RULE_COMMENT].text;
  r.logprofiles = f[ACCESS_RULE_LOGPROFILES].int_value != 0;
  r.groups = f[ACCESS_RULE_GROUPS].string_list;
  for (const std::string &e : f[ACCESS_RULE_INTERFACES].string_list)
    r.interfaces.push_back(listener_parse(e));
  r.addresses = f[ACCESS_RULE_ADDRESSES].ip_ranges;
  r.systemauth = f[ACCESS_RULE_SYSTEMAUTH].int_value != 0;
  r.user = f[ACCESS_RULE_USER].text;
  r.password = f[ACCESS_RULE_PASSWORD].text;
  r.access = f[ACCESS_RULE_ACCESS].int_value;
  r.bypass = static_cast<uint32_t>(f[ACCESS_RULE_BYPASS].int_value);
  r.interfaceuser = f[ACCESS_RULE_INTERFACEUSER].text;
  r.interfacepassword = f[ACCESS_RULE_INTERFACEPASSWORD].text;
  r.profiles = f[ACCESS_RULE_PROFILES].string_list;
  if (!r.user.empty()) {
    // The whole name must match: "bob" must not admit "bobby".
    r.user_pattern = reg_compile("^(?:" + r.user + ")$", REG_OPT_CASELESS);
    if (!r.user_pattern && r.systemauth)
      putlog(LOG_ERROR | LOG_SECURITY, "access rule \"%s\": user pattern does not compile, the rule admits nobody",
             r.comment.c_str());
  }
  r.userstats = userstats_init();
  return r;
}

// A client address of either family; an IPv4-mapped IPv6 address is its IPv4 address.
struct ClientAddress {
  bool v6 = false;
  uint32_t v4 = 0;
  in6_addr a6{};

  static std::optional<ClientAddress> parse(const std::string &text) {
    ClientAddress c;
    if (const std::optional<uint32_t> a = access_ipv4_parse(text)) {
      c.v4 = *a;
      return c;
    }
    if (text.find(':') == std::string::npos || text.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, text.c_str(), &c.a6) != 1)
      return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&c.a6)) {
      c.v4 = uint32_t{c.a6.s6_addr[12]} << 24 | uint32_t{c.a6.s6_addr[13]} << 16 |
             uint32_t{c.a6.s6_addr[14]} << 8 | c.a6.s6_addr[15];
      return c;
    }
    c.v6 = true;
    return c;
  }
  bool in(const IpRangeList &list) const { return v6 ? list.has(a6) : list.has(v4); }
};

// Whether the rule applies; `address` is the client address, already known to be valid.
RuleMatch rule_matches(const Access &r, const CONNECTION_T &conn, const ClientAddress &address,
                       const char *user, const char *password) {
  if (!r.enabled) return RuleMatch::NO;
  if (!r.interfaces.empty() &&
      std::none_of(r.interfaces.begin(), r.interfaces.end(),
                   [&](const AccessListener &l) { return listener_matches(l, conn); }))
    return RuleMatch::NO;
  if (!address.in(r.addresses)) return RuleMatch::NO;

  if (r.systemauth) {
    const char *name = !conn.auth_user.empty() ? conn.auth_user.c_str() : user;
    if (!name) return RuleMatch::YES;
    if (!r.user.empty()) {
      if (!r.user_pattern || !reg_hit_admitting(reg_exec(*r.user_pattern, name)))
        return RuleMatch::NO;
    }
    return profile_find(conn.groups, r.groups) ? RuleMatch::YES : RuleMatch::NO;
  }
  if (!user) return RuleMatch::YES;
  if (r.user.empty() || r.user != user) return RuleMatch::NO;
  if (!r.password.empty() && password && r.password != password) return RuleMatch::NO;
  return RuleMatch::YES;
}

std::string realm_get() {
  std::string realm = proxyhost.empty() && general_section ? general_section->hostname_get()
                                                           : proxyhost;
  if (realm.size() > ACCESS_REALM_MAX) realm.resize(ACCESS_REALM_MAX);
  return realm;
}

std::string_view host_part(std::string_view host) {
  return host.substr(0, host.find(':'));
}

// The credentials line that concerns the proxy: Proxy-Authorization, or for an origin-form
// request (the proxy stands in for the server) Authorization, but only when the request is
// addressed to the proxy's own name; an Authorization meant for an origin is not ours.
std::string_view credentials_header(const CONNECTION_T &conn, std::string_view realm, bool www) {
  const HEADER &h = *conn.header;
  if (!www) return h.proxy_authorization;
  const bool to_proxy = (h.host_header.empty() || iequals(host_part(h.host_header), realm)) &&
                        (h.host.empty() || iequals(h.host, realm));
  return to_proxy ? std::string_view(h.authorization) : std::string_view();
}

void log_refused(const CONNECTION_T &conn) {
  putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d",
         conn.ip.c_str(), conn.port);
}

void log_invalid_header(const CONNECTION_T &conn) {
  putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] invalid authorization header", conn.ip.c_str());
}

// Basic credentials: the user and the password split at the first colon, or nothing for
// text that is not credentials (no colon, 3 bytes or fewer, NUL bytes, too long).
std::optional<std::pair<std::string, std::string>> basic_decode(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.size() > base64_encoded_size(ACCESS_BASIC_MAX)) return std::nullopt;
  std::optional<std::string> text = base64_decode(value);
  if (!text || text->size() <= 3 || text->find('\0') != std::string::npos) return std::nullopt;
  const std::size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(text->substr(0, colon), text->substr(colon + 1));
}

// The body of a request answered here: read and dropped so the next request is read from
// the right place, or, when that cannot be done cheaply and safely, the connection closes.
void discard_request_body(CONNECTION_T *conn) {
  HEADER *h = conn->header.get();
  if (!h || (!h->chunked && (!(h->flags & HDR_LENGTH) || h->content_length == 0))) return;
  putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
         "process_auth", __LINE__);
  const bool awaits_continue = std::any_of(h->headers.begin(), h->headers.end(), [](const HTTP_HEADER &l) {
    return iequals(l.name, "Expect");
  });
  if (h->chunked || awaits_continue || h->content_length > ACCESS_DISCARD_MAX || !conn->client) {
    conn->keepalive_client = 0;
    return;
  }
  char buffer[16384];
  uint64_t remaining = h->content_length;
  while (remaining > 0) {
    const ssize_t n = conn->client->Read(
        buffer, static_cast<ssize_t>(std::min<uint64_t>(remaining, sizeof buffer)), conn->timeout);
    if (n <= 0) {
      conn->keepalive_client = 0;
      return;
    }
    remaining -= static_cast<uint64_t>(n);
  }
  h->content_length = 0;
}

void response_without_template(CONNECTION_T *conn, int code) {
  conn->rheader = header_new();
  conn->rheader->type = HEADER_RESPONSE;
  conn->rheader->version = 1;
  conn->rheader->code = code;
  conn->rheader->flags = HDR_LENGTH;
}

// The page `name` as the prepared response.
void prepare_page(CONNECTION_T *conn, Filebuf *body, const char *name, int status) {
  if (template_section && body) conn->rheader = template_section->response(name, conn, status, body);
  else response_without_template(conn, status);
}

void access_block(CONNECTION_T *conn, Filebuf *body) {
  putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions",
         conn->ip.c_str());
  set_access_error_code(conn, ACCESS_ERR_POLICY);
  LogEntry &e = conn->log_entry;
  e.filter = "access-section";
  e.reason = "access policy restrictions";
  prepare_page(conn, body, "noaccess", 403);
}

void report_password_change(CONNECTION_T *conn, Filebuf *body) {
  prepare_page(conn, body, "password", 200);
}

// The "password" URL command of an admitted request: true when it was answered (the flush
// page, or a refusal for a client that may not flush that user).
bool password_command(CONNECTION_T *conn, Filebuf *body, const std::string *verified_user) {
  const url_command_t *cmd = url_command_find(conn->url_commands, "password");
  if (!cmd || cmd->options.empty()) return false;
  const std::string &user = cmd->options;
  if (!verified_user || *verified_user != user || !(conn->access_flags & ACCESS_URLCOMMANDS)) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] password flush for %s refused", conn->ip.c_str(),
           loggable(user).c_str());
    access_block(conn, body);
    return true;
  }
  const int count = password_cache ? password_cache->user_remove(user) : -1;
  putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache",
         conn->ip.c_str(), count, loggable(user).c_str());
  conn->variables["USERNAME"] = user;
  conn->variables["PASSCOUNT"] = s_strncpy(std::to_string(count), 9);
  report_password_change(conn, body);
  conn->log_entry.from_proxy();
  conn->log_entry.status = conn->rheader->code;
  return true;
}

// PAM asks for the password in a conversation; every prompt gets it.
int auth_pam_talker(int count, const pam_message **messages, pam_response **responses,
                    void *password) {
  (void)messages;
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto *reply = static_cast<pam_response *>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!reply) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    reply[i].resp = ::strdup(static_cast<const char *>(password));
    reply[i].resp_retcode = 0;
    if (!reply[i].resp) {
      for (int j = 0; j < i; ++j) std::free(reply[j].resp);
      std::free(reply);
      return PAM_BUF_ERR;
    }
  }
  *responses = reply;
  return PAM_SUCCESS;
}

const char *const PAM_MESSAGES[] = {
    nullptr,
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the machine security policies require that the password should be changed beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

// Codes that say the password or the account is wrong, not that verification failed.
bool pam_says_rejected(int code) {
  return code == 6 || code == 7 || code == 10 || code == 11 || code == 12;
}

}  // namespace

// ---- configuration ---------------------------------------------------------------------------

AccessSection::AccessSection() : Section(ACCESS_SPEC) {
  default_rule_.access = ACCESS_ALL;
  default_rule_.userstats = userstats_init();
  processors.Add(access_auth, PROC_AUTH);
}

AccessSection::~AccessSection() { processors.Remove(access_auth); }

void AccessSection::update() {
  defaultdeny_ = globals[ACCESS_DEFAULTDENY].int_value != 0;
  ntlm_ = globals[ACCESS_NTLM].int_value != 0;
  allow_.clear();
  deny_.clear();
  for (const Item &item : subsections[ACCESS_SUB_ALLOW].items) allow_.push_back(rule_build(item));
  for (const Item &item : subsections[ACCESS_SUB_DENY].items) deny_.push_back(rule_build(item));
}

bool AccessSection::is_ntlm_enabled() const { return ntlm_.load(std::memory_order_relaxed); }

// ---- rule evaluation -------------------------------------------------------------------------

std::optional<uint32_t> access_ipv4_parse(std::string_view text) {
  // inet_pton's reading of AF_INET text, which ends at a NUL, without its cost per request.
  const char *p = text.data();
  const char *const end = p + text.size();
  const auto digit = [&] { return p != end && *p >= '0' && *p <= '9'; };
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (p == end || *p++ != '.')) return std::nullopt;
    if (!digit()) return std::nullopt;
    unsigned part = static_cast<unsigned>(*p++ - '0');
    while (digit()) {
      if (part == 0) return std::nullopt;  // a leading zero
      part = part * 10 + static_cast<unsigned>(*p++ - '0');
      if (part > 255) return std::nullopt;
    }
    value = value << 8 | part;
  }
  if (p != end && *p != '\0') return std::nullopt;
  return value;
}

const std::string &access_client_address(const CONNECTION_T &conn) {
  return trusted_forwarded(conn) ? conn.header->x_forwarded_for : conn.ip;
}

const Access *AccessSection::check(CONNECTION_T *conn, const std::string &address,
                                   const char *user, const char *password) const {
  const std::optional<ClientAddress> value = ClientAddress::parse(address);
  if (!value) {
    // Never decided in the client's favour: an address that cannot be tested refuses.
    putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s",
           trusted_forwarded(*conn) ? "xforwardedfor" : "connection ip",
           loggable(address).c_str());
    return nullptr;
  }
  const PolicyDecision<Access> d = policy_decide(defaultdeny_, allow_, deny_, [&](const Access &r) {
    return rule_matches(r, *conn, *value, user, password);
  });
  if (!d.admitted) return nullptr;
  return d.rule ? d.rule : &default_rule_;
}

const Access *AccessSection::check(CONNECTION_T *conn, const char *user,
                                   const char *password) const {
  return check(conn, access_client_address(*conn), user, password);
}

void AccessSection::setup(CONNECTION_T *conn, const Access *rule, const std::string &address) const {
  if (rule->requires_credentials()) conn->auth_flags |= AUTH_REQUIRED;
  identity_set(&conn->username, "anonymous", address);

  conn->profiles.clear();
  for (const std::string &p : rule->profiles) {
    if (conn->profiles.has(p)) continue;
    conn->profiles.push_back(p);
    if (rule->logprofiles) putlog(LOG_PROFILES, "%s Profile: %s", "Added", p.c_str());
  }
  conn->bypass |= rule->bypass;
  conn->access_flags = rule->access;
  conn->interface_username = rule->interfaceuser;
  conn->interface_password = rule->interfacepassword;
  conn->user_stats = rule->userstats;
}

AuthOutcome AccessSection::check_and_setup(CONNECTION_T *conn) {
  const std::string &address = access_client_address(*conn);
  {
    SectionReadLock guard(*this);
    if (const Access *rule = check(conn, address, nullptr, nullptr)) {
      setup(conn, rule, address);
      if (rule->requires_credentials()) return AuthOutcome::CHALLENGE;
      conn->auth_flags &= ~AUTH_REQUIRED;
      return AuthOutcome::ADMITTED;
    }
  }
  conn->auth_flags |= AUTH_REQUIRED;
  log_refused(*conn);
  return AuthOutcome::REFUSED;
}

AuthOutcome AccessSection::verified(CONNECTION_T *conn, const std::string &address,
                                    const char *user, const char *password) {
  {
    SectionReadLock guard(*this);
    const Access *rule = check(conn, address, user, password);
    if (rule) {
      setup(conn, rule, address);
      conn->auth_flags &= ~AUTH_REQUIRED;
      identity_set(&conn->username, user, address);
    }
    if (!rule) return AuthOutcome::REFUSED;
  }
  // Other sections take their own locks: not while this one is held.
  bypass_check(conn);
  if (profile_section) profile_section->profiles_update(conn);
  return AuthOutcome::VERIFIED;
}

AuthOutcome AccessSection::check_and_setup(CONNECTION_T *conn, const char *user,
                                           const char *password) {
  const std::string address = access_client_address(*conn);
  const char *ip = conn->ip.c_str();
  bool systemauth = false;
  {
    SectionReadLock guard(*this);
    const Access *rule = check(conn, address, user, password);
    if (!rule) {
      // The credentials fit no rule: what would the rules say without them?
      putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s", ip,
             loggable(user ? user : "").c_str(), ip);
      const Access *plain = check(conn, address, nullptr, nullptr);
      if (!plain) {
        conn->auth_flags |= AUTH_REQUIRED;
        log_refused(*conn);
        return AuthOutcome::REFUSED;
      }
      setup(conn, plain, address);
      if (plain->requires_credentials()) return AuthOutcome::CHALLENGE;
      conn->auth_flags &= ~AUTH_REQUIRED;
      return AuthOutcome::ADMITTED;
    }
    if (!rule->requires_credentials()) {
      // A rule that asks for nothing verifies nothing: the request stays anonymous.
      setup(conn, rule, address);
      conn->auth_flags &= ~AUTH_REQUIRED;
      return AuthOutcome::ADMITTED;
    }
    systemauth = rule->systemauth;
    if (!systemauth)
      putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", ip,
             loggable(user ? user : "").c_str());
  }

  auto challenge = [&] {
    conn->auth_flags |= AUTH_REQUIRED;
    // Until verified the request is nobody in particular: its name is never lent.
    identity_set(&conn->username, "anonymous", address);
    return AuthOutcome::CHALLENGE;
  };

  if (systemauth) {
    const std::size_t ulen = user ? std::strlen(user) : 0;
    const std::size_t plen = password ? std::strlen(password) : 0;
    if (ulen == 0 || plen == 0 || ulen > ACCESS_CREDENTIAL_MAX || plen > ACCESS_CREDENTIAL_MAX) {
      putlog(LOG_WARNING | LOG_SECURITY,
             "[IP:%s] authentication failed either username or password is more than 510 characters",
             ip);
      return challenge();
    }
    // The sign-on service vouches only for the user it authenticated.
    const bool sso = conn->auth_state == SSO_AUTHENTICATED && conn->auth_user == user;
    if (!sso) {
      const int cached = authflag ? 0 : check_password_cache(user, password);
      if (cached == PASSWORD_REJECTED) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] password cache: authentication failed for %s",
               ip, loggable(user).c_str());
        return challenge();
      }
      if (cached != PASSWORD_ACCEPTED) {
        if (conn->groups.size() >= 2) {
          // Only a refused password is remembered: an unreachable directory says nothing.
          const int r = auth_ldap(user, password, conn);
          if (r != LDAP_AUTH_ACCEPTED) {
            if (r == LDAP_AUTH_REFUSED) update_password_cache(user, password, PASSWORD_REJECTED);
            return challenge();
          }
          putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", ip, "successful",
                 loggable(user).c_str());
          update_password_cache(user, password, PASSWORD_ACCEPTED);
        } else {
          const int r = auth_pam(user, password);
          if (r != 0) {
            display_pam_msg(r, user, password);
            return challenge();
          }
          putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip,
                 loggable(user).c_str());
          update_password_cache(user, password, PASSWORD_ACCEPTED);
        }
      }
    }
  }
  // Rules may have changed while PAM ran: the decision is taken on the rules in force now.
  const AuthOutcome outcome = verified(conn, address, user, password);
  if (outcome == AuthOutcome::REFUSED) return challenge();
  return outcome;
}

// ---- PAM -------------------------------------------------------------------------------------

int auth_pam(const char *user, const char *password) {
  // Not every PAM module is thread-safe: crypt() keeps its result in static storage, and two
  // verifications at once could compare one user's hash with another's. Only cache misses
  // get here.
  static std::mutex pam_lock;
  std::lock_guard guard(pam_lock);
  pam_conv conv{auth_pam_talker, const_cast<char *>(password)};
  pam_handle_t *handle = nullptr;
  int r = pam_start(pamfile.c_str(), user, &conv, &handle);
  if (r != PAM_SUCCESS) return r;
  r = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (r == PAM_SUCCESS) r = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, r);
  return r;
}

void AccessSection::display_pam_msg(int code, const char *user, const char *password) {
  if (code > 0 && code < static_cast<int>(std::size(PAM_MESSAGES)))
    putlog(LOG_ERROR | LOG_SECURITY, PAM_MESSAGES[code], code);
  else
    putlog(LOG_ERROR | LOG_SECURITY, "[pam: %d: UNKNOWN] Unknown PAM result", code);
  if (pam_says_rejected(code)) update_password_cache(user, password, PASSWORD_REJECTED);
}

// ---- error codes -----------------------------------------------------------------------------

void set_access_error_code(CONNECTION_T *conn, int code) {
  struct Row {
    int status;
    const char *reason_var;
    const char *log_reason;
  };
  static const Row rows[] = {
      {403, "Access Policy Denied", "Unspecified"},
      {403, "Access Policy Denied", "Access Policy Denied"},
      {407, "Proxy Authentication Required", "Proxy Authentication Required"},
      {401, "WWW Authentication Required", "WWW Authentication Required"},
      {401, "unacceptable credential length", "unacceptable credential length"},
      {403, "negative in password cache", "negative in password cache"},
      {403, "Invalid LSA Auth", "Invalid LSA Auth"},
      {403, "Invalid LDAP Auth", "Invalid LDAP Auth"},
      {403, "Invalid SSO Auth", "Invalid SSO Auth"},
  };
  const Row &row = code >= 1 && code < static_cast<int>(std::size(rows)) ? rows[code] : rows[0];
  conn->variables[VAR_FILTER] = "access-restrictions";
  conn->variables[VAR_REASON] = row.reason_var;
  conn->log_entry.refused(row.status, "access-restrictions", row.log_reason);
}

void unset_access_error_code(CONNECTION_T *conn) {
  // Usually still empty: the request's variables wait in variables_pending until read.
  if (!conn->variables.empty()) {
    conn->variables.erase(VAR_FILTER);
    conn->variables.erase(VAR_REASON);
  }
  LogEntry &e = conn->log_entry;
  e.set_cachecode(0);
  e.set_peercode(0);
  log_field_clear(&e.peerhost);
  e.size = 0;
  e.status = 200;
  log_field_clear(&e.filter);
  log_field_clear(&e.reason);
}

// ---- the processor ---------------------------------------------------------------------------

namespace {

enum class Scheme { BASIC, NTLM, NEGOTIATE, OTHER };

Scheme scheme_of(std::string_view token) {
  if (iequals(token, "Basic")) return Scheme::BASIC;
  if (iequals(token, "NTLM")) return Scheme::NTLM;
  if (iequals(token, "Negotiate")) return Scheme::NEGOTIATE;
  return Scheme::OTHER;
}

// The outcome of a request that carries a credentials line. *sso: the line offered the
// single sign-on schemes while they are on.
AuthOutcome authenticate_line(CONNECTION_T *conn, std::string_view line, bool ntlm, bool *sso,
                              std::string *user_out) {
  // A line that yields no evaluation is challenged, unless the rules refuse the client outright.
  auto unusable = [&] {
    log_invalid_header(*conn);
    const AuthOutcome plain = access_section->check_and_setup(conn);
    return plain == AuthOutcome::REFUSED ? plain : AuthOutcome::CHALLENGE;
  };
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return unusable();
  const Scheme scheme = scheme_of(line.substr(0, blank));
  switch (scheme) {
    case Scheme::BASIC: {
      conn->auth_scheme = 0;
      auto credentials = basic_decode(line.substr(blank + 1));
      if (!credentials) return unusable();
      *user_out = credentials->first;
      if (set_connection_dn(credentials->first, conn) == LDAP_DN_UNAVAILABLE) {
        // Nobody can tell whether the name is a directory user: no verification, no cache.
        const AuthOutcome plain = access_section->check_and_setup(conn);
        return plain == AuthOutcome::REFUSED ? plain : AuthOutcome::CHALLENGE;
      }
      return access_section->check_and_setup(conn, credentials->first.c_str(),
                                             credentials->second.c_str());
    }
    case Scheme::NTLM:
    case Scheme::NEGOTIATE: {
      if (!ntlm) return unusable();
      conn->auth_scheme = scheme == Scheme::NTLM ? 1 : 2;
      *sso = true;
      if (!(conn->auth_state == SSO_AUTHENTICATED && !conn->auth_user.empty()) && access_sso_hook) {
        // A copy: the handshake replaces the request the address may be part of.
        const std::string address = access_client_address(*conn);
        access_sso_hook(conn, address);
        // The handshake answered the request it read itself: nothing is left to decide.
        if (!conn->header) return AuthOutcome::CHALLENGE;
      }
      if (conn->auth_state == SSO_AUTHENTICATED && !conn->auth_user.empty()) {
        *user_out = conn->auth_user;
        set_connection_dn(conn->auth_user, conn);
        const AuthOutcome o = access_section->check_and_setup(conn, conn->auth_user.c_str(),
                                                              conn->auth_user.c_str());
        if (o == AuthOutcome::VERIFIED) return o;
        putlog(LOG_WARNING | LOG_SECURITY, "IP:%s] NTLM user [%s] denied by access restrictions",
               conn->ip.c_str(), loggable(conn->auth_user).c_str());
        // A signed-on user the rules do not admit is challenged like a rejected password,
        // not shown the page of a client the rules refuse outright.
        return AuthOutcome::CHALLENGE;
      }
      const AuthOutcome plain = access_section->check_and_setup(conn);
      return plain == AuthOutcome::REFUSED ? plain : AuthOutcome::CHALLENGE;
    }
    case Scheme::OTHER: break;
  }
  return unusable();
}

}  // namespace

int access_auth(CONNECTION_T *conn, Filebuf *body) {
  if (!access_section) {
    conn->access_flags = ACCESS_ALL;  // no access section: nothing restricts the proxy
    return 0;
  }
  if (!conn->header) return 0;
  const bool www = conn->header->type == HEADER_TRANSPARENT;
  const bool ntlm = access_section->is_ntlm_enabled();
  // The realm (a section read) is only needed to recognise a request to the proxy's own
  // name and for a challenge.
  std::string realm = www ? realm_get() : std::string();
  const std::string_view line = credentials_header(*conn, realm, www);

  bool sso = false;
  std::string user;
  AuthOutcome outcome;
  if (!line.empty()) {
    outcome = authenticate_line(conn, line, ntlm, &sso, &user);
  } else {
    outcome = access_section->check_and_setup(conn);
    if (outcome != AuthOutcome::REFUSED)
      statincr_ipaddresses(conn->user_stats.get(), access_client_address(*conn));
    if (outcome == AuthOutcome::CHALLENGE && ntlm && conn->auth_state == SSO_AUTHENTICATED &&
        !conn->auth_user.empty()) {
      // Signed on by an earlier request of the connection.
      user = conn->auth_user;
      set_connection_dn(user, conn);
      outcome = access_section->check_and_setup(conn, user.c_str(), user.c_str());
      if (outcome != AuthOutcome::VERIFIED)
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]",
               conn->ip.c_str(), loggable(user).c_str());
    }
  }

  if (!conn->header) {
    // Dropped during the sign-on handshake, already answered and its record prepared: the
    // request goes no further, and no challenge follows the answer it got.
    conn->auth_flags |= AUTH_REQUIRED;
    conn->access_flags = 0;
    return 1;
  }
  switch (outcome) {
    case AuthOutcome::VERIFIED:
    case AuthOutcome::ADMITTED:
      conn->auth_flags &= ~AUTH_REQUIRED;
      unset_access_error_code(conn);
      return password_command(conn, body, outcome == AuthOutcome::VERIFIED ? &user : nullptr) ? 1 : 0;
    case AuthOutcome::REFUSED:
      conn->auth_flags |= AUTH_REQUIRED;
      conn->access_flags = 0;
      access_block(conn, body);
      return 1;
    case AuthOutcome::CHALLENGE:
      break;
  }
  conn->auth_flags |= AUTH_REQUIRED;
  // A challenged request may do nothing: no permissions, no profiles from the rule.
  conn->access_flags = 0;
  set_access_error_code(conn, sso ? ACCESS_ERR_SSO : www ? ACCESS_ERR_WWW_AUTH : ACCESS_ERR_PROXY_AUTH);
  if (!www) realm = realm_get();
  conn->rheader = auth_header(www, ntlm, realm.c_str());
  // The record says what the client was sent.
  conn->log_entry.status = conn->rheader->code;
  conn->keepalive_client = 0;
  return 1;
}

// ---- the pipeline's authentication stage -----------------------------------------------------

int process_auth(CONNECTION_T *conn, Filebuf *body) {
  if (processors.Has(PROC_AUTH)) {
    processors.Execute(PROC_AUTH, conn, body);
  } else {
    // No access section: nothing restricts the proxy.
    conn->access_flags = ACCESS_ALL;
  }

  if (!conn->username.empty()) {
    statincr_users(nullptr, conn->username);
    conn->log_entry.username = conn->username;
    // Set when a page or a redirection first reads the variables: most requests never do.
    variable_set_later(conn, "USERNAME", conn->username);
  }

  if (conn->rheader) {
    discard_request_body(conn);
    conn->rheader->chunked = 0;
    conn->rheader->content_length = body ? body->length() : 0;
    conn->rheader->flags |= HDR_LENGTH;
    if (header_send(conn->rheader.get(), conn, 0, HEADER_SEND_CLIENT, true) >= 0 && conn->client) {
      if (body && !body->empty() && !(conn->flags & CONN_HEAD)) conn->client->WriteFilebuf(*body);
      conn->client->Flush();
    }
    conn->rheader.reset();
    return 0;
  }
  if (body && !body->empty() && conn->header) {
    conn->header->chunked = 0;
    conn->header->content_length = body->length();
    conn->header->flags |= HDR_LENGTH;
  }
  return (conn->auth_flags & AUTH_REQUIRED) ? 0 : 1;
}
