// LDAP section: directories that authenticate users and supply their groups.
//
// The users of every directory are loaded into a process-wide DN cache (login name and
// domain -> DN, LDAP profiles, and the directory the entry came from); a name missing from
// the cache is looked up on demand, and a name no directory knows is remembered as unknown
// for the password-cache age. A password is verified by binding as the user's DN on the
// directory that holds the entry. No section lock is held while a directory is talked to:
// the rules are copied under the read lock first.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;

// Prefixes avoid the LDAP_ namespace of the directory client library's macros.
enum LdapGlobal : int { LDAPSEC_ENABLED = 0 };
enum LdapSub : int { LDAPSEC_SUB_DIRECTORY = 0 };
enum LdapDirectoryField : int {
  LDAPDIR_ENABLED = 0, LDAPDIR_COMMENT, LDAPDIR_SKIPHOST, LDAPDIR_SERVER, LDAPDIR_PORT,
  LDAPDIR_SSL, LDAPDIR_SPARE, LDAPDIR_SIZELIMIT, LDAPDIR_USERFILTER, LDAPDIR_GROUPFILTER,
  LDAPDIR_BINDDN, LDAPDIR_BINDPASSWORD, LDAPDIR_BASEDN, LDAPDIR_DOMAIN,
  LDAPDIR_LOGINATTRIBUTES, LDAPDIR_GROUPATTRIBUTES,
};

inline constexpr FieldSpec LDAP_GLOBALS[] = { {"enabled", FT_BOOL} };
inline constexpr FieldSpec LDAP_DIRECTORY_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"skiphost", FT_STRING},
  {"server", FT_STRING}, {"port", FT_INT}, {"ssl", FT_BOOL}, {"spare", FT_INT},
  {"sizelimit", FT_INT}, {"userfilter", FT_STRING}, {"groupfilter", FT_STRING},
  {"binddn", FT_STRING}, {"bindpassword", FT_STRING}, {"basedn", FT_STRING},
  {"domain", FT_STRING}, {"loginattributes", FT_STRING_LIST},
  {"groupattributes", FT_STRING_LIST} };
inline constexpr SubsectionSpec LDAP_SUBSECTIONS[] = { {"directory", LDAP_DIRECTORY_FIELDS} };
inline constexpr SectionSpec LDAP_SPEC = { "ldap", LDAP_GLOBALS, LDAP_SUBSECTIONS };

static_assert(std::size(LDAP_GLOBALS) == LDAPSEC_ENABLED + 1);
static_assert(std::size(LDAP_SUBSECTIONS) == LDAPSEC_SUB_DIRECTORY + 1);
static_assert(std::size(LDAP_DIRECTORY_FIELDS) == LDAPDIR_GROUPATTRIBUTES + 1);

constexpr unsigned LDAP_DN_CACHE_BUCKETS = 8111;
// Longest search filter; a user name whose escaped form does not fit is refused, never cut.
constexpr std::size_t LDAP_FILTER_MAX = 511;
// Longest DN and login value taken from a directory; longer ones are skipped.
constexpr std::size_t LDAP_VALUE_MAX = 511;
// Most attribute names one search asks for.
constexpr std::size_t LDAP_ATTRIBUTES_MAX = 10;
// Entries a load asks for when `sizelimit` is below 1.
constexpr int LDAP_DEFAULT_SIZELIMIT = 1024;
// Seconds allowed for a connect and for one directory operation.
constexpr int LDAP_IO_TIMEOUT = 10;
// Domain of an entry whose rule has none.
inline constexpr const char *LDAP_NO_DOMAIN = "_NA_";

// Results of auth_ldap.
constexpr int LDAP_AUTH_ACCEPTED = 1;
constexpr int LDAP_AUTH_REFUSED = 0;
constexpr int LDAP_AUTH_UNAVAILABLE = -1;
// Results of set_connection_dn below 0.
constexpr int LDAP_DN_NOT_FOUND = -1;
constexpr int LDAP_DN_UNAVAILABLE = -2;  // no directory could say whether the user exists

// ---- pure helpers (unit-tested) ----------------------------------------------------------

// `value` escaped for an assertion value of a search filter: * ( ) \ and NUL become \2a
// \28 \29 \5c \00.
std::string ldap_filter_escape(std::string_view value);
// A DN in the form used for comparisons: ASCII lower case, no blanks around the separators
// "," "=" "+" or at the ends; an escaped character is kept as it is.
std::string ldap_dn_normalise(std::string_view dn);
// The domain of a user name: after the first "@"; else before the first "\" (at most 2047
// characters); else, for a text with a comma, from the first "dc=" (any case) to the end;
// else "".
std::string get_user_domain(std::string_view user);
// Bucket of a login name: over its characters u (upper case), a wrapping 32-bit sum of
// u*20 + (u>>4) + (u>>2) + 8111, modulo `size`; "" gives 0.
unsigned dn_cache_key(unsigned size, std::string_view name);
// The comma-separated parts of a DN, blanks trimmed, each once: the user's own profiles.
StringList ldap_dn_profiles(std::string_view dn);

// What a bind result code says about the password.
enum class LdapBindDecision {
  ACCEPTED,     // 0
  REFUSED,      // invalidCredentials (49): the only answer that means a wrong password
  RETRY,        // the connection failed (server down, time-out, connect error): a fresh one may do
  UNAVAILABLE,  // any other answer: nothing is known about the password
};
LdapBindDecision ldap_bind_decision(int rc);

// Message for a verification result: 0 "Authentication failed", 1 "Authentication
// successful", -1 "Authentication could not be performed", other "OK".
const char *qmoss_ldaperror(int result);

// ---- rules ---------------------------------------------------------------------------------

// Where a directory is and how it is reached: the key of pooled connections (with the
// bind identity) and the origin of a cache entry.
struct LdapServer {
  std::string server;
  int port = 389;
  bool ssl = false;
  bool operator==(const LdapServer &o) const;
  std::string key() const;  // server:port:ssl, server in lower case
};

// One directory rule, or the record of one user's verification.
struct LdapAuth {
  bool enabled = true;
  std::string comment, skiphost;
  LdapServer where;
  int spare = 0;
  int sizelimit = LDAP_DEFAULT_SIZELIMIT;
  std::string userfilter, groupfilter, binddn, bindpassword, basedn, domain;
  StringList loginattributes, groupattributes;
  std::string bind_identity, bind_password;  // service account (both set) or nothing
  bool valid = false;

  // Entries a load asks for: the `sizelimit`, or 1024 below 1.
  int size_limit() const { return sizelimit < 1 ? LDAP_DEFAULT_SIZELIMIT : sizelimit; }
};

// A rule from an item; `proxyhost` is the -H host name.
LdapAuth ldap_rule_build(const FieldVector &fields, const std::string &proxyhost);

// The user-search filter of a rule with the (already escaped) login values as alternatives:
// "(userfilter(|(attr=value)...))", or "(|...)" without a user filter; nothing when it would
// be longer than LDAP_FILTER_MAX.
std::optional<std::string> ldap_user_filter(const LdapAuth &rule,
                                            const std::vector<std::string> &escaped_values);

// ---- the load list and the DN cache --------------------------------------------------------

struct groupinfo_t {
  std::string name, dn, domain;
  StringList profiles;
};

// The records built by one directory load.
class LdapGroupPool {
 public:
  void user_insert(const std::string &name, const std::string &dn, const std::string &domain);
  // Adds the parts of `group` to every record of `domain` whose DN (compared normalised) or
  // login name equals `member`.
  void group_insert(const std::string &member, const std::string &group, const std::string &domain);
  // Drops every login name that names more than one entry in a domain (such a name is
  // refused, not guessed); returns the names dropped.
  std::vector<std::string> drop_ambiguous();
  const std::vector<groupinfo_t> &records() const { return records_; }

 private:
  std::vector<groupinfo_t> records_;
};

class DnCache {
 public:
  explicit DnCache(unsigned buckets = LDAP_DN_CACHE_BUCKETS);

  struct Found {
    std::string name, dn, domain;
    StringList profiles;
    LdapServer origin;
  };
  enum class Lookup { HIT, UNKNOWN, MISS };

  // A user name "name@domain" and "domain\name" match name and domain; a bare name matches
  // the first entry of that name in any domain. A name remembered as unknown within
  // `unknown_age` seconds gives UNKNOWN.
  Lookup find(std::string_view user, Found *found, int unknown_age, time_t now = 0) const;
  // Writes a load: an entry with the same name and DN is replaced; the name's unknown mark
  // goes.
  void store(const LdapGroupPool &load, const LdapServer &origin, time_t now = 0);
  void store_unknown(std::string_view user, time_t now = 0);
  // Removes every entry stored at or before now - age (age 0: all); the count.
  int expire(int age, time_t now = 0);
  // Removes the first entry of that login name; true when one went.
  bool remove(std::string_view name);
  void clear() { expire(0); }
  std::size_t size() const;
  // "name\tdn\n" or "name\tdn\tprofile,profile\n" per entry, in bucket order.
  std::string export_text() const;
  // Every known entry, in bucket order.
  std::vector<Found> entries() const;

 private:
  struct Entry {
    time_t time = 0;
    bool unknown = false;  // a name no directory knows; `name` is then the user name as sent
    Found data;
  };
  const Entry *find_locked(std::string_view name, std::string_view domain, bool any_domain) const;

  mutable std::shared_mutex lock_;
  std::vector<std::vector<Entry>> buckets_;
  std::size_t size_ = 0;
};

// The process's cache.
DnCache &dn_cache();

// ---- the section -----------------------------------------------------------------------------

class LdapSection : public Section {
 public:
  LdapSection();
  ~LdapSection() override;
  // Rebuilds the rules, empties the DN cache, drops pooled connections and asks for a
  // load of every directory (run outside the lock, by a thread of its own).
  void update() override;
  bool is_ldap_enabled() const;
  // Copies of the valid rules, taken under the read lock.
  std::vector<LdapAuth> valid_rules() const;
  // Loads every valid rule into the DN cache; no lock held while the directories answer.
  void ldap_init_routine();
  // Starts ldap_init_routine in a thread of its own unless one runs (it then runs again).
  void load_request();
  time_t last_load() const { return last_load_.load(); }

 private:
  bool enabled_ = false;
  std::vector<LdapAuth> rules_;
  std::atomic<time_t> last_load_{0};
  std::atomic<bool> loading_{false}, load_again_{false};
  std::atomic<bool> configured_{false};
  friend int ldap_configure(void *, void *);
  friend int set_connection_dn(const std::string &user, CONNECTION_T *conn);
};
extern LdapSection *ldap_section;

// Hook of the loaded configuration: starts the pool timer and the first load.
int ldap_configure(void *, void *);

// ---- the request's identity and its verification ------------------------------------------

// Fills conn->dn and conn->groups for `user` from the cache or, on a miss, from the
// directories: the number of comma-separated parts of the DN, LDAP_DN_NOT_FOUND or
// LDAP_DN_UNAVAILABLE. Clears both when LDAP is off.
int set_connection_dn(const std::string &user, CONNECTION_T *conn);
// 0 with the DN and profiles of a cached user, -1 otherwise.
int check_dn_cache(const char *user, std::string *dn, StringList *profiles);
// Verifies the password by binding as the user's DN on the directory holding the entry:
// LDAP_AUTH_ACCEPTED, LDAP_AUTH_REFUSED (only for invalid credentials, an empty password or
// one holding a NUL byte) or LDAP_AUTH_UNAVAILABLE (LDAP off, no directory reachable).
int auth_ldap(const std::string &user, std::string_view password, CONNECTION_T *conn);
// Forgets a cached name (the sign-on service reported it).
void update_dn_cache(const char *name);
// The "/ldapcache" export.
std::string interface_page_sendldap();
