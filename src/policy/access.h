// Access section: which clients may use the proxy, with which credentials, permissions,
// bypassed filters and starting profiles.
#pragma once

#include <iterator>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

class Filebuf;
class Stats;
struct Regex;
struct CONNECTION_T;

enum AccessGlobal : int { ACCESS_DEFAULTDENY = 0, ACCESS_NTLM };
enum AccessSub : int { ACCESS_SUB_ALLOW = 0, ACCESS_SUB_DENY };
enum AccessRuleField : int {
  ACCESS_RULE_ENABLED = 0, ACCESS_RULE_COMMENT, ACCESS_RULE_LOGPROFILES, ACCESS_RULE_GROUPS,
  ACCESS_RULE_INTERFACES, ACCESS_RULE_ADDRESSES, ACCESS_RULE_SYSTEMAUTH, ACCESS_RULE_USER,
  ACCESS_RULE_PASSWORD, ACCESS_RULE_ACCESS, ACCESS_RULE_BYPASS, ACCESS_RULE_INTERFACEUSER,
  ACCESS_RULE_INTERFACEPASSWORD, ACCESS_RULE_PROFILES,
};

inline constexpr FieldSpec ACCESS_GLOBALS[] = {
  {"defaultdeny", FT_BOOL}, {"ntlm", FT_BOOL} };
inline constexpr FieldSpec ACCESS_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"logprofiles", FT_BOOL},
  {"groups", FT_STRING_LIST}, {"interfaces", FT_STRING_LIST}, {"addresses", FT_IP_RANGE_LIST},
  {"systemauth", FT_BOOL}, {"user", FT_STRING}, {"password", FT_STRING},
  {"access", FT_STRING_SELECT_MANY}, {"bypass", FT_STRING_SELECT_MANY},
  {"interfaceuser", FT_STRING}, {"interfacepassword", FT_STRING}, {"profiles", FT_STRING_LIST} };
inline constexpr SubsectionSpec ACCESS_SUBSECTIONS[] = {
  {"allow", ACCESS_RULE_FIELDS}, {"deny", ACCESS_RULE_FIELDS} };
inline constexpr SectionSpec ACCESS_SPEC = { "access", ACCESS_GLOBALS, ACCESS_SUBSECTIONS };

static_assert(std::size(ACCESS_GLOBALS) == ACCESS_NTLM + 1);
static_assert(std::size(ACCESS_SUBSECTIONS) == ACCESS_SUB_DENY + 1);
static_assert(std::size(ACCESS_RULE_FIELDS) == ACCESS_RULE_PROFILES + 1);

// Permission bits of a rule's `access` field, copied into the connection's access_flags. The
// schema's option list holds the options in this bit order.
enum AccessBit : int {
  ACCESS_INTERFACE = 0x1,     // the web administration interface
  ACCESS_PROXY = 0x2,         // proxy-form requests (absolute URL)
  ACCESS_TRANSPARENT = 0x4,   // origin-form requests (path only)
  ACCESS_HOSTHEADER = 0x8,    // an origin-form request without host may be routed by its Host line
  ACCESS_CONNECT = 0x10,      // CONNECT requests
  ACCESS_BYPASS = 0x20,       // the "bypass" URL command
  ACCESS_URLCOMMANDS = 0x40,  // URL commands at all
};
// The built-in default rule grants every bit.
constexpr int ACCESS_ALL = -1;

// Longest identity "user@address" stored in a connection's username.
constexpr std::size_t ACCESS_USERNAME_MAX = 511;
// Longest user name or password verified by PAM or the directory; longer ones are refused
// before any verification and nothing is cached for them.
constexpr std::size_t ACCESS_CREDENTIAL_MAX = 510;
// Largest decoded Basic credentials; a longer value is not decoded (the request is challenged).
constexpr std::size_t ACCESS_BASIC_MAX = 8192;
// Longest realm (the proxy's host name) put in a challenge.
constexpr std::size_t ACCESS_REALM_MAX = 255;
// Largest body of a refused or challenged request that is read and dropped to keep the
// connection in step; a larger (or chunked, or 100-continue) body closes the connection.
constexpr uint64_t ACCESS_DISCARD_MAX = 1u << 20;

// Codes of set_access_error_code.
enum AccessError : int {
  ACCESS_ERR_POLICY = 1,            // 403 "Access Policy Denied"
  ACCESS_ERR_PROXY_AUTH = 2,        // 407 "Proxy Authentication Required"
  ACCESS_ERR_WWW_AUTH = 3,          // 401 "WWW Authentication Required"
  ACCESS_ERR_CREDENTIAL_LENGTH = 4, // 401 "unacceptable credential length"
  ACCESS_ERR_CACHED_NEGATIVE = 5,   // 403 "negative in password cache"
  ACCESS_ERR_LSA = 6,               // 403 "Invalid LSA Auth"
  ACCESS_ERR_LDAP = 7,              // 403 "Invalid LDAP Auth"
  ACCESS_ERR_SSO = 8,               // 403 "Invalid SSO Auth"
};

// One listener entry of a rule's `interfaces`, parsed once.
struct AccessListener {
  bool valid = false;        // an entry without a colon never matches
  bool every = false;        // "*:*"
  bool any_address = true;   // "*"
  std::string address;       // at most 15 characters
  bool any_port = true;      // a port part beginning with "*"
  int port = 0;
};

// One rule of the allow or deny list, built by update() from an item.
struct Access {
  bool enabled = true;
  std::string comment;
  bool logprofiles = false;
  StringList groups;
  std::vector<AccessListener> interfaces;
  IpRangeList addresses;
  bool systemauth = false;
  std::string user;
  std::string password;
  int access = 0;
  uint32_t bypass = 0;
  std::string interfaceuser, interfacepassword;
  StringList profiles;
  // `user` as a case-insensitive pattern of the whole name; null when `user` is empty or
  // does not compile (a systemauth rule with a user and no pattern matches no name: a
  // broken rule must not admit everyone).
  std::shared_ptr<const Regex> user_pattern;
  std::shared_ptr<Stats> userstats;

  // Whether a request with this rule must prove who it is: a rule verifying users, or
  // one naming a local account (even with an empty password: naming a user is asking for one).
  bool requires_credentials() const { return systemauth || !user.empty(); }
};

// What one authentication of a request came to.
enum class AuthOutcome {
  VERIFIED,   // the credentials were verified: the request is that user's
  ADMITTED,   // a rule that asks for no credentials applies: the request is anonymous
  CHALLENGE,  // credentials are missing or were rejected: answer 407 / 401
  REFUSED,    // no rule admits the client at all: answer the "noaccess" page
};

class AccessSection : public Section {
 public:
  AccessSection();
  ~AccessSection() override;
  void update() override;

  // The governing rule for the connection with these credentials (null: no credentials),
  // or null when the rules refuse it. Valid while the caller holds the read lock.
  // `address` is the client address (access_client_address).
  const Access *check(CONNECTION_T *conn, const std::string &address, const char *user,
                      const char *password) const;
  const Access *check(CONNECTION_T *conn, const char *user, const char *password) const;
  // Applies a rule to the connection (read lock held). The identity becomes
  // "anonymous@address"; only a successful verification names the user.
  void setup(CONNECTION_T *conn, const Access *rule, const std::string &address) const;

  // Evaluation without credentials: ADMITTED, CHALLENGE (the rule asks for credentials) or
  // REFUSED (logged). The rule is applied unless refused.
  AuthOutcome check_and_setup(CONNECTION_T *conn);
  // Verification of the credentials; the outcome is also left in AUTH_REQUIRED (clear =
  // admitted). PAM runs without the section lock held.
  AuthOutcome check_and_setup(CONNECTION_T *conn, const char *user, const char *password);

  bool is_ntlm_enabled() const;
  // Logs a PAM failure; records the pair as rejected for the codes that say the password
  // or the account is wrong.
  static void display_pam_msg(int code, const char *user, const char *password);

 private:
  AuthOutcome verified(CONNECTION_T *conn, const std::string &address, const char *user,
                       const char *password);

  bool defaultdeny_ = true;
  std::atomic<bool> ntlm_{false};  // read on every request without the lock
  std::vector<Access> allow_, deny_;
  Access default_rule_;
};
extern AccessSection *access_section;

// Peers whose X-Forwarded-For header is believed, besides loopback, are the downstream
// proxies of option -F: access_trusted_proxies of net/network.h.

// The client address of the request: its X-Forwarded-For value when the connection comes
// from a trusted downstream proxy and carries one, else the connection's own address. The
// reference is to the connection's data.
const std::string &access_client_address(const CONNECTION_T &conn);

// The single sign-on handshake of a request offering NTLM or Negotiate, installed at start-up
// (null: no handshake, the client is challenged). `address` is access_client_address. 200
// when the connection is signed on (auth_state 2, auth_user set), 407 otherwise; the request
// in conn->header may have been replaced by a later one of the handshake.
extern int (*access_sso_hook)(CONNECTION_T *conn, const std::string &address);

// A dotted IPv4 address as inet_pton reads it (exactly four decimal parts of 0 to 255, no
// leading zeros, nothing after them up to a NUL), as a host-order number; nothing for any
// other text (a list, a name, trailing characters).
std::optional<uint32_t> access_ipv4_parse(std::string_view text);

// The authentication processor (registered by the section): 1 when a response (refusal
// page, challenge or password-flush page) has been prepared in conn->rheader and `body`,
// 0 when the request may go on.
int access_auth(CONNECTION_T *conn, Filebuf *body);

// Records why access was not granted: template variables "FILTER" and "REASON" and the
// access-log record (section "access-restrictions", status of the code).
void set_access_error_code(CONNECTION_T *conn, int code);
void unset_access_error_code(CONNECTION_T *conn);

// PAM verification through the service `pamfile`: 0 on success, else Linux-PAM's code.
int auth_pam(const char *user, const char *password);

// The authentication stage of a request. Runs the registered authentication processors (the
// access section's; with none, nothing restricts the request). Then counts the identity, puts
// it in the access-log record and the "USERNAME" variable. A response an authentication
// processor prepared in conn->rheader (and `body`) is sent to the client, after the request's
// announced body was read and dropped (or the connection set to close).
// Returns 0 when the request ends here (a response was sent, or credentials are still
// required), 1 when it may go on. The caller writes the access-log record when it ends.
int process_auth(CONNECTION_T *conn, Filebuf *body);
