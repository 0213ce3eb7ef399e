/*
 * Connects the proxy to LDAP directories: it turns the configured directory rules into LdapAuth
 * values, loads users and their group profiles into a shared DN cache, and checks passwords by
 * binding as the user. A load runs a user search (and, when the rule has a group filter, a group
 * search) on a service connection and collects records in an LdapGroupPool. Names matching several
 * DNs are then dropped and the rest stored in DnCache, which is keyed by a case-insensitive hash
 * of the login name. LdapSection::update rebuilds the rules, clears the cache and retires pooled
 * connections; load_request runs loads on one background thread, and a repeating timer cleans the
 * pool and asks for a reload every cache age. Requests get a user's DN through set_connection_dn,
 * which asks the directories on a cache miss, and auth_ldap binds against the directory the entry
 * came from.
 */
#include "auth/ldap_profile.h"

#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "core/blowfish.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "core/threads.h"
#include "core/timers.h"
#include "http/connection.h"
#include "http/registry.h"

// Null until the section exists; every entry point below checks it before use.
LdapSection *ldap_section = nullptr;

namespace {

// Byte-wise lower case, used to build case-insensitive keys.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

const char *or_na(const std::string &s) { return s.empty() ? LDAP_NO_DOMAIN : s.c_str(); }

// A user name as it may appear in a log line: control bytes would let a client forge lines.
std::string loggable(std::string_view text) {
  // Also cut to LDAP_VALUE_MAX bytes, so one value cannot flood a line.
  std::string out(text.substr(0, LDAP_VALUE_MAX));
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Name and domain of "name@domain" or "domain\name"; nothing for a bare name.
std::optional<std::pair<std::string, std::string>> split_user(std::string_view user) {
  if (const std::size_t at = user.find('@'); at != std::string_view::npos)
    return std::make_pair(std::string(user.substr(0, at)), std::string(user.substr(at + 1)));
  if (const std::size_t bs = user.find('\\'); bs != std::string_view::npos)
    return std::make_pair(std::string(user.substr(bs + 1)), std::string(user.substr(0, bs)));
  return std::nullopt;
}

}  // namespace

// ---- pure helpers ------------------------------------------------------------------------------

std::string ldap_filter_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '*': out += "\\2a"; break;
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '\\': out += "\\5c"; break;
      case '\0': out += "\\00"; break;
      default: out += c;
    }
  }
  return out;
}

// Lower-cases the DN and drops blanks at its ends and next to ',', '=' and '+', keeping runs
// between words; e.g. " CN = Ann Lee , DC=X " becomes "cn=ann lee,dc=x". A backslash and the
// character it escapes are copied together, so an escaped blank survives.
std::string ldap_dn_normalise(std::string_view dn) {
  std::string out;
  out.reserve(dn.size());
  auto is_separator = [](char c) { return c == ',' || c == '=' || c == '+'; };
  for (std::size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    // A backslash at the very end has nothing to escape and is copied as an ordinary character.
    if (c == '\\' && i + 1 < dn.size()) {
      out += c;
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(dn[++i])));
      continue;
    }
    if (c == ' ') {
      // A blank counts only inside a value: not at the ends, not beside a separator.
      std::size_t j = i;
      while (j < dn.size() && dn[j] == ' ') ++j;
      const bool at_start = out.empty() || is_separator(out.back());
      const bool at_end = j == dn.size() || is_separator(dn[j]);
      if (!at_start && !at_end) out.append(j - i, ' ');
      i = j - 1;
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// "ann@corp" gives "corp" and "corp\ann" gives "corp" (at most 2047 bytes); a name with a comma
// gives the tail from its first "dc=", found without regard to case but returned as written, e.g.
// "cn=a,DC=x" gives "DC=x"; anything else gives "".
std::string get_user_domain(std::string_view user) {
  if (const std::size_t at = user.find('@'); at != std::string_view::npos)
    return std::string(user.substr(at + 1));
  if (const std::size_t bs = user.find('\\'); bs != std::string_view::npos)
    return std::string(user.substr(0, std::min<std::size_t>(bs, 2047)));
  if (user.find(',') != std::string_view::npos) {
    const std::string l = lower(user);
    if (const std::size_t dc = l.find("dc="); dc != std::string::npos)
      return std::string(user.substr(dc));
  }
  return std::string();
}

// Upper-casing each byte makes "ann" and "ANN" share a bucket. Worked example: "a" is 65, giving
// 1300 + 4 + 16 + 8111 = 9431, and with 16 buckets 9431 % 16 = 7. A zero size or empty name gives
// 0.
unsigned dn_cache_key(unsigned size, std::string_view name) {
  if (size == 0 || name.empty()) return 0;
  uint32_t sum = 0;
  for (const char c : name) {
    const uint32_t u = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(c)));
    sum += u * 20 + (u >> 4) + (u >> 2) + 8111;
  }
  return sum % size;
}

// Each trimmed, non-empty part of the DN becomes a profile once, in order; e.g. "cn=a, ou=b,ou=b"
// gives "cn=a" and "ou=b".
StringList ldap_dn_profiles(std::string_view dn) {
  StringList out;
  for (const std::string &part : string_break(dn, ',')) {
    std::string p = trim(part);
    if (p.empty()) continue;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

// RETRY marks the connection-level failures after which a fresh connection is worth one more try;
// every other code except success and invalid credentials is UNAVAILABLE.
LdapBindDecision ldap_bind_decision(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return LdapBindDecision::ACCEPTED;
    case LDAP_INVALID_CREDENTIALS: return LdapBindDecision::REFUSED;
    case LDAP_SERVER_DOWN:
    case LDAP_TIMEOUT:
    case LDAP_CONNECT_ERROR:
      return LdapBindDecision::RETRY;
    default: return LdapBindDecision::UNAVAILABLE;
  }
}

// Log texts for the results 0, 1 and -1.
const char *qmoss_ldaperror(int result) {
  switch (result) {
    case 0: return "Authentication failed";
    case 1: return "Authentication successful";
    case -1: return "Authentication could not be performed";
    default: return "OK";
  }
}

// ---- rules -------------------------------------------------------------------------------------

bool LdapServer::operator==(const LdapServer &o) const {
  // The host is compared without regard to case, but port and TLS must match, so the same host on
  // another port counts as another directory.
  return iequals(server, o.server) && port == o.port && ssl == o.ssl;
}

std::string LdapServer::key() const {
  // E.g. "Dir.Local", 389 without TLS gives "dir.local:389:clear"; the pool groups connections by
  // this key.
  return lower(server) + ":" + std::to_string(port) + (ssl ? ":ssl" : ":clear");
}

// Copies one directory item into a rule, trimming the attribute lists and dropping blank entries,
// derives the service account, and decides whether the rule is used on this host.
LdapAuth ldap_rule_build(const FieldVector &f, const std::string &proxyhost) {
  LdapAuth r;
  r.enabled = f[LDAPDIR_ENABLED].int_value != 0;
  r.comment = f[LDAPDIR_COMMENT].text;
  r.skiphost = f[LDAPDIR_SKIPHOST].text;
  r.where.server = f[LDAPDIR_SERVER].text;
  r.where.port = f[LDAPDIR_PORT].int_value;
  r.where.ssl = f[LDAPDIR_SSL].int_value != 0;
  r.spare = f[LDAPDIR_SPARE].int_value;
  r.sizelimit = f[LDAPDIR_SIZELIMIT].int_value;
  r.userfilter = f[LDAPDIR_USERFILTER].text;
  r.groupfilter = f[LDAPDIR_GROUPFILTER].text;
  r.binddn = f[LDAPDIR_BINDDN].text;
  // Kept as written in the configuration (the stored form when encrypted); the password
  // itself goes only into bind_password below.
  r.bindpassword = f[LDAPDIR_BINDPASSWORD].text;
  r.basedn = f[LDAPDIR_BASEDN].text;
  r.domain = f[LDAPDIR_DOMAIN].text;
  for (const std::string &a : f[LDAPDIR_LOGINATTRIBUTES].string_list)
    if (!trim(a).empty()) r.loginattributes.push_back(trim(a));
  for (const std::string &a : f[LDAPDIR_GROUPATTRIBUTES].string_list)
    if (!trim(a).empty()) r.groupattributes.push_back(trim(a));
  // The "/password" page's stored form is decrypted; any other text is the password as
  // written. A stored form that does not decrypt leaves the rule without a service password:
  // binding with the text itself would only send it to the directory.
  std::string password = r.bindpassword;
  // Only the prefix decides whether the text is treated as a stored form.
  if (r.bindpassword.starts_with(BINDPASSWORD_PREFIX)) {
    std::optional<std::string> opened = blowfish_bindpassword_open(r.bindpassword);
    if (!opened) {
      putlog(LOG_ERROR | LOG_SECURITY,
             "ldap: rule \"%s\" (server %s): bindpassword is not a valid encrypted password, "
             "the service account is not used",
             loggable(r.comment).c_str(), loggable(r.where.server).c_str());
      // An empty password leaves bind_identity unset below, so the rule binds anonymously.
      opened.emplace();
    }
    password = std::move(*opened);
  }
  // Both a DN and a password are needed; otherwise the service connection stays anonymous.
  if (!r.binddn.empty() && !password.empty()) {
    r.bind_identity = r.binddn;
    r.bind_password = std::move(password);
  }
  // A rule whose skiphost equals this proxy's host name (case ignored) is never valid here, nor
  // one that asks for more attributes than LDAP_ATTRIBUTES_MAX.
  r.valid = r.enabled && r.where.port > 0 && !r.basedn.empty() && !r.where.server.empty() &&
            !r.loginattributes.empty() &&
            (r.skiphost.empty() || !iequals(r.skiphost, proxyhost)) && !r.domain.empty() &&
            r.loginattributes.size() + r.groupattributes.size() <= LDAP_ATTRIBUTES_MAX;
  return r;
}

// The values must already be escaped. With login attributes uid and mail, the value ann and the
// user filter "&(objectClass=person)", the result is
// "(&(objectClass=person)(|(uid=ann)(mail=ann)))"; it is nothing when longer than LDAP_FILTER_MAX.
std::optional<std::string> ldap_user_filter(const LdapAuth &rule,
                                            const std::vector<std::string> &escaped_values) {
  std::string alternatives = "(|";
  for (const std::string &attr : rule.loginattributes)
    for (const std::string &v : escaped_values) alternatives += "(" + attr + "=" + v + ")";
  alternatives += ")";
  std::string filter =
      rule.userfilter.empty() ? alternatives : "(" + rule.userfilter + alternatives + ")";
  if (filter.size() > LDAP_FILTER_MAX) return std::nullopt;
  return filter;
}

// ---- the load list -----------------------------------------------------------------------------

void LdapGroupPool::user_insert(const std::string &name, const std::string &dn,
                                const std::string &domain) {
  putlog(LOG_DEBUG | LOG_SECURITY, "Loginattribute: [%s] UDN: [%s] domain: [%s]",
         loggable(name).c_str(), loggable(dn).c_str(), domain.c_str());
  for (const groupinfo_t &r : records_) {
    if (iequals(r.dn, dn) && iequals(r.name, name) && iequals(r.domain, domain)) {
      putlog(LOG_DEBUG | LOG_SECURITY, "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]",
             "user_insert", loggable(name).c_str(), loggable(dn).c_str(), domain.c_str());
      return;
    }
  }
  records_.push_back({name, dn, domain, ldap_dn_profiles(dn)});
  putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]",
         "user_insert", loggable(name).c_str(), loggable(dn).c_str(), domain.c_str());
}

// Adds the parts of the group DN to every record whose normalised DN equals the member, or whose
// name equals it exactly. Records whose domain differs are skipped, but only when both domains are
// set; a profile already held is not added again.
void LdapGroupPool::group_insert(const std::string &member, const std::string &group,
                                 const std::string &domain) {
  if (group.empty()) return;
  putlog(LOG_DEBUG | LOG_SECURITY, "User: [%s] Groupname: [%s]", loggable(member).c_str(),
         loggable(group).c_str());
  const StringList parts = ldap_dn_profiles(group);
  const std::string member_norm = ldap_dn_normalise(member);
  for (groupinfo_t &r : records_) {
    if (!r.domain.empty() && !domain.empty() && !iequals(r.domain, domain)) continue;
    if (ldap_dn_normalise(r.dn) != member_norm && r.name != member) continue;
    for (const std::string &p : parts) {
      if (std::find(r.profiles.begin(), r.profiles.end(), p) != r.profiles.end()) continue;
      r.profiles.push_back(p);
      putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
             "group_insert", loggable(p).c_str(), loggable(r.name).c_str(), r.domain.c_str());
    }
  }
}

// Removes every record whose login name and domain (case ignored) are shared by two or more
// distinct normalised DNs, and returns each removed name once.
std::vector<std::string> LdapGroupPool::drop_ambiguous() {
  std::map<std::string, std::vector<std::string>> dns;  // lower(name)\n lower(domain) -> DNs
  for (const groupinfo_t &r : records_) {
    // The newline separator keeps name "a" with domain "bc" apart from name "ab" with domain "c".
    std::vector<std::string> &v = dns[lower(r.name) + "\n" + lower(r.domain)];
    const std::string n = ldap_dn_normalise(r.dn);
    if (std::find(v.begin(), v.end(), n) == v.end()) v.push_back(n);
  }
  std::vector<std::string> dropped;
  std::erase_if(records_, [&](const groupinfo_t &r) {
    if (dns[lower(r.name) + "\n" + lower(r.domain)].size() < 2) return false;
    if (std::none_of(dropped.begin(), dropped.end(), [&](const std::string &d) { return iequals(d, r.name); }))
      dropped.push_back(r.name);
    return true;
  });
  return dropped;
}

// ---- the DN cache ------------------------------------------------------------------------------

DnCache::DnCache(unsigned buckets) : buckets_(buckets == 0 ? 1 : buckets) {}

// The caller holds lock_. Unknown markers are skipped; with any_domain the first entry of that
// name in the chain wins.
const DnCache::Entry *DnCache::find_locked(std::string_view name, std::string_view domain,
                                           bool any_domain) const {
  for (const Entry &e : buckets_[dn_cache_key(static_cast<unsigned>(buckets_.size()), name)]) {
    if (e.unknown || !iequals(e.data.name, name)) continue;
    if (any_domain || iequals(e.data.domain, domain)) return &e;
  }
  return nullptr;
}

// now 0 means the current time. Name and domain are searched together for "ann@corp" or
// "corp\ann", any domain for a bare name. Unknown markers match the whole string as asked and
// count while younger than unknown_age: stored at 1000 with age 600, the marker still answers
// UNKNOWN at 1599 but gives MISS at 1600.
DnCache::Lookup DnCache::find(std::string_view user, Found *found, int unknown_age,
                              time_t now) const {
  if (now == 0) now = std::time(nullptr);
  std::shared_lock guard(lock_);
  const Entry *e = nullptr;
  if (auto parts = split_user(user)) e = find_locked(parts->first, parts->second, false);
  else e = find_locked(user, "", true);
  if (e) {
    if (found) *found = e->data;
    return Lookup::HIT;
  }
  for (const Entry &u : buckets_[dn_cache_key(static_cast<unsigned>(buckets_.size()), user)])
    if (u.unknown && iequals(u.data.name, user) && u.time > now - unknown_age) return Lookup::UNKNOWN;
  return Lookup::MISS;
}

void DnCache::store(const LdapGroupPool &load, const LdapServer &origin, time_t now) {
  if (now == 0) now = std::time(nullptr);
  const unsigned n = static_cast<unsigned>(buckets_.size());
  for (const groupinfo_t &r : load.records()) {
    // Each record under its own short write lock: lookups go on during a long load.
    std::unique_lock guard(lock_);
    const std::string dn = ldap_dn_normalise(r.dn);
    // An entry with the same name and the same normalised DN is replaced, so a reload refreshes
    // its time instead of adding a copy; a same-named entry with another DN stays.
    auto &chain = buckets_[dn_cache_key(n, r.name)];
    const std::size_t before = chain.size();
    std::erase_if(chain, [&](const Entry &e) {
      return !e.unknown && iequals(e.data.name, r.name) && ldap_dn_normalise(e.data.dn) == dn;
    });
    size_ -= before - chain.size();
    Entry e;
    e.time = now;
    e.data = {r.name, r.dn, r.domain, r.profiles, origin};
    chain.push_back(std::move(e));
    ++size_;
    // The name is known now, in whichever form it was asked for.
    for (const std::string &form : {r.name, r.name + "@" + r.domain, r.domain + "\\" + r.name}) {
      auto &uchain = buckets_[dn_cache_key(n, form)];
      const std::size_t b = uchain.size();
      std::erase_if(uchain, [&](const Entry &u) { return u.unknown && iequals(u.data.name, form); });
      size_ -= b - uchain.size();
    }
  }
}

// An existing marker for the same text only gets a new time, so repeated misses do not grow the
// chain.
void DnCache::store_unknown(std::string_view user, time_t now) {
  if (now == 0) now = std::time(nullptr);
  std::unique_lock guard(lock_);
  auto &chain = buckets_[dn_cache_key(static_cast<unsigned>(buckets_.size()), user)];
  for (Entry &e : chain)
    if (e.unknown && iequals(e.data.name, user)) {
      e.time = now;
      return;
    }
  Entry e;
  e.time = now;
  e.unknown = true;
  e.data.name = std::string(user);
  chain.push_back(std::move(e));
  ++size_;
}

// Removes entries, markers included, stamped at or before now - age, and all of them when age is 0
// or less; e.g. now 2000 and age 31 remove everything stamped up to 1969.
int DnCache::expire(int age, time_t now) {
  if (now == 0) now = std::time(nullptr);
  std::unique_lock guard(lock_);
  int removed = 0;
  for (auto &chain : buckets_) {
    const std::size_t before = chain.size();
    std::erase_if(chain, [&](const Entry &e) { return age <= 0 || e.time <= now - age; });
    removed += static_cast<int>(before - chain.size());
  }
  size_ -= static_cast<std::size_t>(removed);
  return removed;
}

// Removes only the first entry of that name in its chain, of either kind and any domain.
bool DnCache::remove(std::string_view name) {
  std::unique_lock guard(lock_);
  auto &chain = buckets_[dn_cache_key(static_cast<unsigned>(buckets_.size()), name)];
  for (auto it = chain.begin(); it != chain.end(); ++it) {
    if (iequals(it->data.name, name)) {
      chain.erase(it);
      --size_;
      return true;
    }
  }
  return false;
}

std::size_t DnCache::size() const {
  std::shared_lock guard(lock_);
  return size_;
}

// Copies the data of every real entry under the shared lock, in bucket order.
std::vector<DnCache::Found> DnCache::entries() const {
  std::shared_lock guard(lock_);
  std::vector<Found> out;
  for (const auto &chain : buckets_)
    for (const Entry &e : chain)
      if (!e.unknown) out.push_back(e.data);
  return out;
}

// One line per entry: name, a TAB and the DN, then a TAB and the profiles joined by commas, cut to
// 4095 bytes. It formats from a copy, so the cache lock is not held meanwhile.
std::string DnCache::export_text() const {
  std::string out;
  for (const Found &f : entries()) {
    if (f.profiles.empty()) {
      out += f.name + "\t" + f.dn + "\n";
      continue;
    }
    std::string joined;
    for (const std::string &p : f.profiles) joined += (joined.empty() ? "" : ",") + p;
    if (joined.size() > 4095) joined.resize(4095);
    out += f.name + "\t" + f.dn + "\t" + joined + "\n";
  }
  return out;
}

DnCache &dn_cache() {
  // Never destroyed: request threads may still look names up while the process exits.
  static DnCache *cache = new DnCache;
  return *cache;
}

// ---- directory connections ---------------------------------------------------------------------

namespace {

struct LdapFree {
  // Unbinding also frees the handle, so dropping an LdapHandle closes its connection.
  void operator()(LDAP *ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapFree>;

struct MessageFree {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using LdapResult = std::unique_ptr<LDAPMessage, MessageFree>;

// Idle connections per directory and bind identity. A handle is owned by one thread between
// Find and Add; the identity says as whom it is bound ("" anonymous or unknown), so a handle a
// user bound with is never used as the service account without a new bind.
class LdapPool {
 public:
  // Searches oldest first. A null identity takes a handle of any identity; a non-null one, ""
  // included, needs the same normalised identity. Stale handles met on the way are removed.
  LdapHandle Find(const std::string &server_key, const std::string *identity) {
    std::vector<LdapHandle> stale;  // unbound after the mutex is released
    // Locals are destroyed in reverse order, so this guard unlocks before `stale` unbinds its
    // handles.
    std::lock_guard guard(mutex_);
    putlog(LOG_DEBUG, "ldap: pool size: %d", static_cast<int>(entries_.size()));
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->generation != generation_) {
        stale.push_back(std::move(it->handle));
        it = entries_.erase(it);
        continue;
      }
      if (it->server != server_key) {
        ++it;
        continue;
      }
      if (identity && it->identity != ldap_dn_normalise(*identity)) {
        ++it;
        continue;
      }
      if (identity && it->identity != ldap_dn_normalise(*identity)) continue;
      LdapHandle h = std::move(it->handle);
      entries_.erase(it);
      return h;
    }
    return nullptr;
  }
  // Makes every pooled connection stale without talking to a directory (the caller may hold
  // the section lock); the next Find or Clean drops them.
  void Retire() {
    std::lock_guard guard(mutex_);
    ++generation_;
  }
  // When the pool is full, the oldest handle makes room; the identity is stored normalised so Find
  // can compare it directly.
  void Add(LdapHandle handle, const std::string &server_key, const std::string &identity) {
    if (!handle) return;
    LdapHandle dropped;  // unbound after the mutex is released
    {
      std::lock_guard guard(mutex_);
      if (entries_.size() >= capacity() && !entries_.empty()) {
        dropped = std::move(entries_.front().handle);
        entries_.erase(entries_.begin());
      }
      entries_.push_back({std::move(handle), std::time(nullptr), server_key,
                          ldap_dn_normalise(identity), generation_});
    }
  }
  // With `force` every handle goes; otherwise stale ones, ones idle CLIENT_POOL_TIMEOUT seconds or
  // more, and any beyond capacity. pos++ is only reached for handles that pass the other tests, so
  // the first capacity() survivors stay.
  void Clean(bool force) {
    std::vector<LdapHandle> dropped;
    int total = 0;
    {
      std::lock_guard guard(mutex_);
      total = static_cast<int>(entries_.size());
      const time_t now = std::time(nullptr);
      std::size_t pos = 0;
      std::erase_if(entries_, [&](Entry &e) {
        const bool go = force || e.generation != generation_ ||
                        e.since <= now - CLIENT_POOL_TIMEOUT || pos++ >= capacity();
        if (go) dropped.push_back(std::move(e.handle));
        return go;
      });
    }
    if (!dropped.empty())
      putlog(LOG_SECURITY, "ldap: deleted %d out of %d connections", static_cast<int>(dropped.size()), total);
  }

 private:
  struct Entry {
    LdapHandle handle;
    time_t since;
    std::string server;
    std::string identity;
    unsigned generation;
  };
  // E.g. MAXTHREADS 100 gives 5, and anything under 40 gives 1.
  static std::size_t capacity() { return static_cast<std::size_t>(std::max(1, MAXTHREADS / 20)); }
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  unsigned generation_ = 0;
};

LdapPool &ldappool() {
  // Never destroyed, as the DN cache: exit does not wait for request threads.
  static LdapPool *pool = new LdapPool;
  return *pool;
}

// A new connection to the directory, or null (logged). With `ssl` the connection is LDAPS
// (port 636) or upgraded by StartTLS, the server's certificate checked; it never goes on in
// clear text.
LdapHandle get_simple_ld(const LdapAuth &rule) {
  const LdapServer &w = rule.where;
  const bool ldaps = w.ssl && w.port == 636;
  const std::string uri = std::string(ldaps ? "ldaps://" : "ldap://") +
                          (w.server.find(':') != std::string::npos ? "[" + w.server + "]" : w.server) +
                          ":" + std::to_string(w.port);
  LDAP *raw = nullptr;
  int rc = ldap_initialize(&raw, uri.c_str());
  if (rc != LDAP_SUCCESS || !raw) {
    putlog(LOG_ERROR | LOG_SECURITY, "ldap_init: [LDAP:%d:%s]", rc, ldap_err2string(rc));
    return nullptr;
  }
  LdapHandle ld(raw);
  const int version = LDAP_VERSION3;
  if ((rc = ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS) {
    putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", rc,
           ldap_err2string(rc), w.server.c_str(), w.port);
    return nullptr;
  }
  const int sizelimit = rule.size_limit();
  ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &sizelimit);
  // The search time limit follows the pool timeout when positive, else LDAP_IO_TIMEOUT.
  const int timelimit = CLIENT_POOL_TIMEOUT > 0 ? CLIENT_POOL_TIMEOUT : LDAP_IO_TIMEOUT;
  if ((rc = ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &timelimit)) != LDAP_OPT_SUCCESS) {
    putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", rc,
           ldap_err2string(rc), w.server.c_str(), w.port);
    return nullptr;
  }
  // A directory that does not answer must not hold a request thread for long.
  timeval tv{LDAP_IO_TIMEOUT, 0};
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
  // Referrals are not followed, so only the configured server is asked.
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (w.ssl) {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    // LDAP_OPT_X_TLS_NEWCTX makes the handle build its own TLS context with the certificate demand
    // just set.
    const int newctx = 0;
    if (ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &newctx) != LDAP_OPT_SUCCESS) {
      putlog(LOG_ERROR | LOG_SECURITY, "[LDAP: TLS unavailable] server %s:%d", w.server.c_str(), w.port);
      return nullptr;
    }
    if (!ldaps && (rc = ldap_start_tls_s(ld.get(), nullptr, nullptr)) != LDAP_SUCCESS) {
      putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] StartTLS failed, server %s:%d", rc,
             ldap_err2string(rc), w.server.c_str(), w.port);
      return nullptr;
    }
  }
  return ld;
}

// A simple bind; the result code. The password is never logged.
int ldap_bind(LDAP *ld, const std::string &identity, std::string_view password) {
  putlog(LOG_DEBUG | LOG_SECURITY, "user:%s", loggable(identity).c_str());
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char *>(password.data())};
  return ldap_sasl_bind_s(ld, identity.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// A connection bound as the rule's service account (or anonymous when it has none), from
// the pool or new; null when the directory cannot be reached or refuses the account.
// `fresh` skips the pool.
LdapHandle service_handle(const LdapAuth &rule, bool fresh) {
  const std::string key = rule.where.key();
  if (!fresh) {
    if (LdapHandle h = ldappool().Find(key, &rule.bind_identity)) return h;
  }
  LdapHandle h = get_simple_ld(rule);
  if (!h) return nullptr;
  if (!rule.bind_identity.empty()) {
    const int rc = ldap_bind(h.get(), rule.bind_identity, rule.bind_password);
    if (rc != LDAP_SUCCESS) {
      putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] service bind refused, server %s:%d", rc,
             ldap_err2string(rc), rule.where.server.c_str(), rule.where.port);
      return nullptr;
    }
  }
  return h;
}

// Values longer than LDAP_VALUE_MAX or holding a NUL are left out.
std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const std::string &attr) {
  std::vector<std::string> out;
  berval **vals = ldap_get_values_len(ld, entry, attr.c_str());
  if (!vals) return out;
  for (int i = 0; vals[i]; ++i) {
    if (vals[i]->bv_len > LDAP_VALUE_MAX) continue;
    std::string v(vals[i]->bv_val, vals[i]->bv_len);
    if (v.find('\0') != std::string::npos) continue;
    out.push_back(std::move(v));
  }
  ldap_value_free_len(vals);
  return out;
}

std::string dn_of(LDAP *ld, LDAPMessage *entry) {
  char *dn = ldap_get_dn(ld, entry);
  if (!dn) return std::string();
  // An over-long DN counts as absent, so callers skip that entry.
  std::string out = std::strlen(dn) <= LDAP_VALUE_MAX ? dn : "";
  ldap_memfree(dn);
  return out;
}

enum class LoadResult { DONE, FAILED /* the connection or the search failed */ };

// One load of a rule: every user when `escaped` is empty, else the entries whose login
// attribute holds one of the (escaped) values. Fills `load`; `entries` counts the user
// entries with a DN.
LoadResult qmoss_ldap_to_cache(LDAP *ld, const LdapAuth &rule,
                               const std::vector<std::string> &escaped, int sizelimit,
                               LdapGroupPool *load, int *entries, bool *dead) {
  *entries = 0;
  *dead = false;
  // For a full load the value is an unescaped "*", giving presence filters such as "(|(uid=*))".
  const std::vector<std::string> values = escaped.empty() ? std::vector<std::string>{"*"} : escaped;
  const std::optional<std::string> filter = ldap_user_filter(rule, values);
  if (!filter) {
    putlog(LOG_WARNING | LOG_SECURITY, "Error %s ", "in Ldap Rule: the user filter is too long");
    return LoadResult::DONE;
  }
  putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", loggable(*filter).c_str());
  // attrs points into `names`, so `names` must stay alive through both searches.
  std::vector<std::string> names(rule.loginattributes.begin(), rule.loginattributes.end());
  names.insert(names.end(), rule.groupattributes.begin(), rule.groupattributes.end());
  std::vector<char *> attrs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    putlog(LOG_DEBUG | LOG_SECURITY, "user search Requested Attributes: %d# %s", static_cast<int>(i),
           names[i].c_str());
    attrs.push_back(names[i].data());
  }
  attrs.push_back(nullptr);
  const std::string domain = rule.domain.empty() ? LDAP_NO_DOMAIN : rule.domain;
  timeval tv{LDAP_IO_TIMEOUT, 0};

  LDAPMessage *raw = nullptr;
  int rc = ldap_search_ext_s(ld, rule.basedn.c_str(), LDAP_SCOPE_SUBTREE, filter->c_str(),
                             attrs.data(), 0, nullptr, nullptr, &tv, sizelimit, &raw);
  LdapResult result(raw);
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s", rc,
           ldap_err2string(rc), loggable(*filter).c_str(), rule.basedn.c_str(), raw ? "Not NULL" : "NULL");
    *dead = ldap_bind_decision(rc) == LdapBindDecision::RETRY;
    return LoadResult::FAILED;
  }
  const int count = ldap_count_entries(ld, result.get());
  putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries", count);
  for (LDAPMessage *e = ldap_first_entry(ld, result.get()); e; e = ldap_next_entry(ld, e)) {
    const std::string dn = dn_of(ld, e);
    if (dn.empty()) continue;
    ++*entries;
    for (const std::string &attr : rule.loginattributes) {
      const std::vector<std::string> vals = values_of(ld, e, attr);
      if (vals.empty()) continue;
      putlog(LOG_DEBUG | LOG_SECURITY, "UserDN: %s found value for Login attribute: %s",
             loggable(dn).c_str(), attr.c_str());
      for (const std::string &v : vals) {
        // A value "name@domain" is stored under its own domain, and only when the rule has no
        // domain or the same one; other values get the rule's domain or LDAP_NO_DOMAIN.
        if (const std::size_t at = v.find('@'); at != std::string::npos) {
          const std::string d = v.substr(at + 1);
          if (rule.domain.empty() || iequals(rule.domain, d)) load->user_insert(v.substr(0, at), dn, d);
        } else {
          load->user_insert(v, dn, domain);
        }
      }
    }
    // Without a group filter, the group attributes of the user entry itself name the groups.
    if (rule.groupfilter.empty()) {
      for (const std::string &attr : rule.groupattributes) {
        for (const std::string &g : values_of(ld, e, attr)) {
          putlog(LOG_DEBUG | LOG_SECURITY, "searching for group info: %s", loggable(g).c_str());
          load->group_insert(dn, g, domain);
        }
      }
    }
  }
  putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]", count, *entries);

  // With a group filter, a second search lists groups, and their group attributes name the
  // members; this search uses the rule's own size limit, not `sizelimit`.
  if (!rule.groupfilter.empty()) {
    putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", rule.groupfilter.c_str());
    LDAPMessage *graw = nullptr;
    rc = ldap_search_ext_s(ld, rule.basedn.c_str(), LDAP_SCOPE_SUBTREE, rule.groupfilter.c_str(),
                           attrs.data(), 0, nullptr, nullptr, &tv, rule.size_limit(), &graw);
    LdapResult groups(graw);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      putlog(LOG_ERROR | LOG_SECURITY, "%d: %s", rc, ldap_err2string(rc));
      *dead = ldap_bind_decision(rc) == LdapBindDecision::RETRY;
      return LoadResult::FAILED;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "group num_entries_returned: %d", ldap_count_entries(ld, groups.get()));
    for (LDAPMessage *g = ldap_first_entry(ld, groups.get()); g; g = ldap_next_entry(ld, g)) {
      const std::string gdn = dn_of(ld, g);
      if (gdn.empty()) continue;
      for (const std::string &attr : rule.groupattributes) {
        for (const std::string &m : values_of(ld, g, attr)) {
          const std::size_t at = m.find('@');
          // A DN holds "@" only inside a value: it is a member DN, not name@domain.
          if (at != std::string::npos && m.find('=') == std::string::npos) {
            const std::string d = m.substr(at + 1);
            if (rule.domain.empty() || iequals(rule.domain, d)) load->group_insert(m.substr(0, at), gdn, d);
          } else {
            load->group_insert(m, gdn, domain);
          }
        }
      }
    }
  }
  return LoadResult::DONE;
}

// Runs one load of a rule on a service connection, once more on a fresh connection when the
// pooled one turned out dead. False when the directory could not be asked.
bool rule_load(const LdapAuth &rule, const std::vector<std::string> &escaped, int sizelimit,
               LdapGroupPool *load, int *entries) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    LdapHandle h = service_handle(rule, attempt > 0);
    if (!h) {
      if (attempt == 0) continue;
      return false;
    }
    LdapGroupPool one;
    bool dead = false;
    const LoadResult r = qmoss_ldap_to_cache(h.get(), rule, escaped, sizelimit, &one, entries, &dead);
    if (r == LoadResult::DONE) {
      *load = std::move(one);
      ldappool().Add(std::move(h), rule.where.key(), rule.bind_identity);
      return true;
    }
    if (!dead) return false;  // the directory answered with an error: no second try
  }
  return false;
}

void store_load(LdapGroupPool &load, const LdapAuth &rule) {
  // Ambiguous names are removed before storing, so this load never caches them.
  for (const std::string &name : load.drop_ambiguous())
    putlog(LOG_WARNING | LOG_SECURITY, "ldap: login name [%s] names several entries under [%s]: refused",
           loggable(name).c_str(), rule.basedn.c_str());
  dn_cache().store(load, rule.where);
}

// Seconds: password_cachexpire when positive, else 600.
int unknown_age() { return password_cachexpire > 0 ? password_cachexpire : 600; }

// The user looked up in the directories after a cache miss.
DnCache::Lookup re_check_dn_cache(const std::string &user) {
  if (!ldap_section) return DnCache::Lookup::MISS;
  const std::string domain = get_user_domain(user);
  const bool has_domain = split_user(user).has_value();
  // The name itself and, for name@domain or domain\name, the bare name.
  std::vector<std::string> escaped{ldap_filter_escape(user)};
  if (auto parts = split_user(user)) escaped.push_back(ldap_filter_escape(parts->first));
  bool unavailable = false, asked = false;
  for (const LdapAuth &rule : ldap_section->valid_rules()) {
    if (!rule.domain.empty() && has_domain && !iequals(rule.domain, domain)) continue;
    putlog(LOG_DEBUG | LOG_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]", or_na(rule.domain),
           or_na(rule.basedn));
    if (!ldap_user_filter(rule, escaped)) {
      putlog(LOG_WARNING | LOG_SECURITY, "LDAP: user name too long for the search filter: %s",
             loggable(user).c_str());
      continue;
    }
    LdapGroupPool load;
    int entries = 0;
    // Two entries are enough to tell that the name is not one user's.
    if (!rule_load(rule, escaped, 2, &load, &entries)) {
      unavailable = true;
      continue;
    }
    asked = true;
    // No entry under this rule; the next rule is asked.
    if (entries == 0) continue;
    if (entries > 1) {
      putlog(LOG_WARNING | LOG_SECURITY, "ldap: login name [%s] names several entries under [%s]: refused",
             loggable(user).c_str(), rule.basedn.c_str());
      dn_cache().store_unknown(user);
      return DnCache::Lookup::UNKNOWN;
    }
    store_load(load, rule);
    DnCache::Found f;
    // The stored record may still not match, e.g. when its domain differs from the one asked for;
    // the next rule is then tried.
    if (dn_cache().find(user, &f, unknown_age()) == DnCache::Lookup::HIT) return DnCache::Lookup::HIT;
  }
  if (unavailable) return DnCache::Lookup::MISS;
  if (asked) dn_cache().store_unknown(user);
  return DnCache::Lookup::UNKNOWN;
}

void *ldap_load_thread(void *) {
  if (ldap_section) ldap_section->ldap_init_routine();
  return nullptr;
}

// When LDAP is off, every pooled connection and cache entry goes; otherwise idle connections are
// cleaned and a reload is asked once the last one is a cache age old.
void ldap_timer_tick(void *) {
  if (!ldap_section) return;
  if (!ldap_section->is_ldap_enabled()) {
    ldappool().Clean(true);
    dn_cache().clear();
    return;
  }
  ldappool().Clean(false);
  // Users removed from a directory leave the cache with the next load; a load is due
  // every cache age.
  if (std::time(nullptr) - ldap_section->last_load() >= unknown_age()) ldap_section->load_request();
}

}  // namespace

// ---- the section -------------------------------------------------------------------------------

LdapSection::LdapSection() : Section(LDAP_SPEC) { hooks.Add(ldap_configure, HOOK_CONFIG_LOADED); }

LdapSection::~LdapSection() { hooks.Remove(ldap_configure); }

// Clears the cache and retires pooled connections, so nothing loaded or bound under the old rules
// is used. last_load_ is stamped, so the timer waits a full age.
void LdapSection::update() {
  dn_cache().clear();
  ldappool().Retire();
  last_load_ = std::time(nullptr);
  enabled_ = globals[LDAPSEC_ENABLED].int_value != 0;
  rules_.clear();
  for (const Item &item : subsections[LDAPSEC_SUB_DIRECTORY].items)
    rules_.push_back(ldap_rule_build(item.fields, proxyhost));
  // The directories are asked outside the section lock, by a thread of its own; before the
  // configuration hook ran (start-up) the hook starts the first load.
  if (enabled_ && configured_) load_request();
}

bool LdapSection::is_ldap_enabled() const {
  SectionReadLock guard(*this);
  return enabled_;
}

// Copies, so callers can talk to directories without holding the section lock.
std::vector<LdapAuth> LdapSection::valid_rules() const {
  SectionReadLock guard(*this);
  std::vector<LdapAuth> out;
  if (!enabled_) return out;
  for (const LdapAuth &r : rules_)
    if (r.valid) out.push_back(r);
  return out;
}

// Fully loads every valid rule. Entries stamped at or after the start survive the expiry: start
// 1000, end 1030 gives age 31, removing entries up to 999; this happens only when every rule
// loaded, so an unreachable directory does not empty the cache.
void LdapSection::ldap_init_routine() {
  const time_t start = std::time(nullptr);
  last_load_ = start;
  bool complete = true;
  for (const LdapAuth &rule : valid_rules()) {
    LdapGroupPool load;
    int entries = 0;
    if (!rule_load(rule, {}, rule.size_limit(), &load, &entries)) {
      complete = false;
      continue;
    }
    store_load(load, rule);
  }
  // Entries older than this load belong to users the directories no longer return.
  if (complete) dn_cache().expire(static_cast<int>(std::time(nullptr) - start) + 1);
}

// load_again_ is raised before the exchange, so a request arriving during a load is picked up by
// the running thread and only one loader runs at a time. Worked case: a request after the inner
// loop but before loading_ falls fails its exchange, and the runner then sees load_again_ and
// loops once more.
void LdapSection::load_request() {
  load_again_ = true;
  bool expected = false;
  if (!loading_.compare_exchange_strong(expected, true)) return;
  struct Runner {
    static void *run(void *) {
      LdapSection *s = ldap_section;
      if (!s) return nullptr;
      for (;;) {
        while (s->load_again_.exchange(false)) ldap_load_thread(nullptr);
        s->loading_ = false;
        // A request that came after the last look but before the flag fell is not lost.
        if (!s->load_again_ || s->loading_.exchange(true)) break;
      }
      return nullptr;
    }
  };
  // Clearing loading_ lets a later request try to start the thread again.
  if (thread_create_internal(Runner::run, nullptr) < 0) {
    loading_ = false;
    putlog(LOG_ERROR | LOG_SECURITY, "ldap: unable to start the directory load");
  }
}

int ldap_configure(void *, void *) {
  // The exchange makes this run once, whether from the hook or from the first request; the timer
  // interval is fixed at registration.
  if (!ldap_section || ldap_section->configured_.exchange(true)) return 0;
  if (timers) timers_add(timers, unknown_age(), TIMER_REPEAT, ldap_timer_tick, nullptr);
  if (ldap_section->is_ldap_enabled()) ldap_section->load_request();
  return 0;
}

// ---- identity and verification -----------------------------------------------------------------

int check_dn_cache(const char *user, std::string *dn, StringList *profiles) {
  if (!user) return -1;
  DnCache::Found f;
  if (dn_cache().find(user, &f, unknown_age()) != DnCache::Lookup::HIT) return -1;
  if (dn) *dn = f.dn.substr(0, 2047);
  if (profiles) *profiles = f.profiles;
  return 0;
}

// Clears the connection's DN and groups first, so they stay empty on failure. On success it
// returns the number of comma parts of the DN; a MISS gives LDAP_DN_UNAVAILABLE and UNKNOWN gives
// LDAP_DN_NOT_FOUND.
int set_connection_dn(const std::string &user, CONNECTION_T *conn) {
  conn->dn.clear();
  conn->groups.clear();
  if (!ldap_section) return LDAP_DN_NOT_FOUND;
  // The timer and the first load start with the configuration hook, or with the first
  // request when nothing ran the hook.
  if (!ldap_section->configured_.load(std::memory_order_relaxed) && timers) ldap_configure(nullptr, nullptr);
  if (user.empty() || !ldap_section->is_ldap_enabled()) return LDAP_DN_NOT_FOUND;
  DnCache::Found f;
  DnCache::Lookup l = dn_cache().find(user, &f, unknown_age());
  if (l == DnCache::Lookup::MISS) {
    l = re_check_dn_cache(user);
    // Read again to fill `f` after the directories stored the user.
    if (l == DnCache::Lookup::HIT) dn_cache().find(user, &f, unknown_age());
  }
  if (l != DnCache::Lookup::HIT) {
    putlog(LOG_WARNING | LOG_SECURITY, "LDAP: [IP:%s] DN not found for user %s", conn->ip.c_str(),
           loggable(user).c_str());
    return l == DnCache::Lookup::MISS ? LDAP_DN_UNAVAILABLE : LDAP_DN_NOT_FOUND;
  }
  conn->dn = f.dn.substr(0, 2047);
  conn->groups = f.profiles;
  return static_cast<int>(string_break(conn->dn, ',').size());
}

namespace {

// One bind as the user on the entry's directory: pooled connection first, a fresh one when
// that is dead.
int do_ldap_auth(const LdapAuth &rule, const std::string &dn, std::string_view password) {
  const std::string key = rule.where.key();
  for (int attempt = 0; attempt < 2; ++attempt) {
    LdapHandle h = attempt == 0 ? ldappool().Find(key, nullptr) : nullptr;
    if (!h) h = get_simple_ld(rule);
    if (!h) continue;
    const int rc = ldap_bind(h.get(), dn, password);
    switch (ldap_bind_decision(rc)) {
      case LdapBindDecision::ACCEPTED:
        putlog(LOG_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded", loggable(dn).c_str());
        ldappool().Add(std::move(h), key, dn);
        return LDAP_AUTH_ACCEPTED;
      case LdapBindDecision::REFUSED:
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: authentication %s: user[%s]", "failed", loggable(dn).c_str());
        // Unbound now: whoever takes it next binds first.
        ldappool().Add(std::move(h), key, "");
        return LDAP_AUTH_REFUSED;
      case LdapBindDecision::RETRY:
        putlog(LOG_WARNING | LOG_SECURITY, "[LDAP:%d:%s] server %s:%d", rc, ldap_err2string(rc),
               rule.where.server.c_str(), rule.where.port);
        continue;  // the handle is dropped
      case LdapBindDecision::UNAVAILABLE:
        putlog(LOG_WARNING | LOG_SECURITY, "[LDAP:%d:%s] server %s:%d", rc, ldap_err2string(rc),
               rule.where.server.c_str(), rule.where.port);
        return LDAP_AUTH_UNAVAILABLE;
    }
  }
  return LDAP_AUTH_UNAVAILABLE;
}

}  // namespace

// Verifies only a user found in the cache whose DN agrees with the one already on the connection,
// if any, and only against a valid rule with the same server, port and TLS as the entry's origin.
// Otherwise the result stays unavailable.
int auth_ldap(const std::string &user, std::string_view password, CONNECTION_T *conn) {
  int result = LDAP_AUTH_UNAVAILABLE;
  if (!ldap_section || !ldap_section->is_ldap_enabled()) {
    result = LDAP_AUTH_UNAVAILABLE;
  } else if (password.empty() || password.find('\0') != std::string_view::npos) {
    // Many directories take a DN with an empty password as an anonymous bind and say yes.
    result = LDAP_AUTH_REFUSED;
  } else {
    DnCache::Found f;
    if (dn_cache().find(user, &f, unknown_age()) == DnCache::Lookup::HIT &&
        (conn->dn.empty() || ldap_dn_normalise(conn->dn) == ldap_dn_normalise(f.dn))) {
      // The entry's own directory verifies it, with the settings of its rule now.
      for (const LdapAuth &rule : ldap_section->valid_rules()) {
        if (!(rule.where == f.origin)) continue;
        putlog(LOG_DEBUG | LOG_SECURITY, "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
               or_na(f.domain), or_na(rule.domain), LDAP_NO_DOMAIN, or_na(rule.basedn));
        result = do_ldap_auth(rule, f.dn, password);
        break;
      }
    }
  }
  putlog(result == LDAP_AUTH_ACCEPTED ? LOG_SECURITY : LOG_WARNING | LOG_SECURITY, "LDAP: %s",
         qmoss_ldaperror(result));
  return result;
}

void update_dn_cache(const char *name) {
  // Removes only one entry of that name per call.
  if (name) dn_cache().remove(name);
}

std::string interface_page_sendldap() { return dn_cache().export_text(); }
