/*
 * Builds the per-user rules of the general section and answers per-connection questions from the
 * first applying rule, or from the defaults. update turns each item into a General, works out
 * whether every connection gets the same rule, and then takes a fresh generation number. values()
 * compares that number with a per-thread copy and answers without the lock when they match;
 * otherwise it locks, runs find, and keeps the result only when the rules are uniform. cportrange
 * and encodemime are not in that copy, so rule_value always looks them up under the lock. The FTP
 * settings are global only and read straight from the globals.
 */
#include "http/general.h"

#include "core/log.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "http/connection.h"

GeneralSection *general_section = nullptr;
FtpSection *ftp_section = nullptr;

namespace {

General rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  General g;
  g.enabled = f[GENERAL_RULE_ENABLED].int_value != 0;
  g.comment = f[GENERAL_RULE_COMMENT].text;
  g.groups = f[GENERAL_RULE_GROUPS].string_list;
  g.profiles = f[GENERAL_RULE_PROFILES].string_list;
  g.ctimeout = f[GENERAL_RULE_CTIMEOUT].int_value;
  g.timeout = f[GENERAL_RULE_TIMEOUT].int_value;
  g.keeptimeout = f[GENERAL_RULE_KEEPTIMEOUT].int_value;
  g.maxdbuffer = f[GENERAL_RULE_MAXDBUFFER].uint_value;
  g.maxubuffer = f[GENERAL_RULE_MAXUBUFFER].uint_value;
  g.bufferwait = f[GENERAL_RULE_BUFFERWAIT].int_value;
  g.cportrange = f[GENERAL_RULE_CPORTRANGE].port_ranges;
  g.encodemime = f[GENERAL_RULE_ENCODEMIME].text;
  // The pattern is compiled once per update; empty text leaves the pointer null, so
  // encodemime_check answers false.
  if (!g.encodemime.empty())
    g.encodemime_pattern = std::shared_ptr<const Regex>(reg_compile(g.encodemime, REG_OPT_CASELESS));
  g.compressout = f[GENERAL_RULE_COMPRESSOUT].int_value != 0;
  g.compressin = f[GENERAL_RULE_COMPRESSIN].int_value != 0;
  g.xforwardedfor = f[GENERAL_RULE_XFORWARDEDFOR].int_value != 0;
  g.via = f[GENERAL_RULE_VIA].int_value != 0;
  return g;
}

// Used when no rule applies: 60-second timeouts, a 4194304-byte (4 << 20) download buffer, no
// upload buffer, and no encodemime pattern.
const General DEFAULT_RULE{};

// Starts at 1 so that 0 in KeptValues means nothing is kept. It is shared by every GeneralSection,
// so a copy kept for one section never matches another.
std::atomic<std::uint64_t> next_generation{1};

// The plain values of the rule every request got in one generation (0: none yet).
struct KeptValues {
  std::uint64_t generation = 0;
  GeneralValues values;
};
// Each thread has its own copy, so the fast path in values() reads it without locking.
thread_local KeptValues kept_values;

}  // namespace

GeneralSection::GeneralSection() : Section(GENERAL_SPEC), generation_(next_generation++) {}

void GeneralSection::update() {
  std::vector<General> rules;
  const Subsection &sub = subsections[GENERAL_SUB_GENERAL];
  rules.reserve(sub.items.size());
  for (const Item &item : sub.items) rules.push_back(rule_build(item));
  rules_ = std::move(rules);
  // The first enabled rule decides: one without groups and profiles applies to every
  // connection, and none at all leaves everyone the defaults.
  uniform_ = true;
  for (const General &g : rules_) {
    if (!g.enabled) continue;
    uniform_ = g.groups.empty() && g.profiles.empty();
    break;
  }
  // Bumped after rules_ and uniform_ are final. Every thread's kept copy then stops matching, and
  // its next call goes back under the lock.
  generation_.store(next_generation++, std::memory_order_release);
  html_line_length = globals[GENERAL_LINELENGTH].int_value;
}

std::string GeneralSection::hostname_get() const {
  SectionReadLock guard(*this);
  return globals[GENERAL_HOSTNAME].text;
}

std::string GeneralSection::tempdir_get() const {
  SectionReadLock guard(*this);
  return globals[GENERAL_TEMPDIR].text;
}

int GeneralSection::linelength_get() const {
  SectionReadLock guard(*this);
  return globals[GENERAL_LINELENGTH].int_value;
}

int GeneralSection::poolsize_get() const {
  SectionReadLock guard(*this);
  return globals[GENERAL_POOLSIZE].int_value;
}

int GeneralSection::pooltimeout_get() const {
  SectionReadLock guard(*this);
  return globals[GENERAL_POOLTIMEOUT].int_value;
}

const General *GeneralSection::find(const CONNECTION_T *conn) const {
  // The static empty lists stand in for a null connection's groups and profiles.
  static const StringList none;
  const StringList &groups = conn ? conn->groups : none;
  const StringList &profiles = conn ? conn->profiles : none;
  for (const General &g : rules_)
    if (g.enabled && profile_find(groups, g.groups) && profile_find(profiles, g.profiles))
      return &g;
  return nullptr;
}

GeneralValues GeneralSection::values(const CONNECTION_T *conn) const {
  KeptValues &kept = kept_values;
  // The first call on a thread always misses here, because kept.generation starts at 0 and
  // generations start at 1.
  if (kept.generation == generation_.load(std::memory_order_acquire)) return kept.values;
  SectionReadLock guard(*this);
  const General *found = find(conn);
  // Copies only the GeneralValues part of the rule found, or of the defaults.
  const GeneralValues values = found ? *found : DEFAULT_RULE;
  // Kept only when uniform; a rule chosen by groups could be wrong for the next connection on this
  // thread. Under the read lock the generation cannot change, so it matches the rules just read.
  if (uniform_) kept = {generation_.load(std::memory_order_relaxed), values};
  return values;
}

namespace {

// One lookup under the read lock: what `get` takes from the applying rule, or from the
// defaults when no rule applies.
template <typename Get>
auto rule_value(const GeneralSection &section, const CONNECTION_T *conn, Get get) {
  SectionReadLock guard(section);
  const General *found = section.find(conn);
  // get runs inside the lock, because the pointer from find is valid only until the next update.
  return get(found ? *found : DEFAULT_RULE);
}

}  // namespace

int GeneralSection::ctimeout_get(CONNECTION_T *conn) const {
  const int value = values(conn).ctimeout;
  // The connection's timeout fields are updated even when the value came from the thread's kept
  // copy.
  if (conn) conn->ctimeout = value;
  return value;
}

int GeneralSection::timeout_get(CONNECTION_T *conn) const {
  const int value = values(conn).timeout;
  if (conn) conn->timeout = value;
  return value;
}

int GeneralSection::keeptimeout_get(CONNECTION_T *conn) const {
  const int value = values(conn).keeptimeout;
  if (conn) conn->keeptimeout = value;
  return value;
}

std::uint64_t GeneralSection::maxdbuffer_get(const CONNECTION_T *conn) const {
  return values(conn).maxdbuffer;
}

std::uint64_t GeneralSection::maxubuffer_get(const CONNECTION_T *conn) const {
  return values(conn).maxubuffer;
}

int GeneralSection::bufferwait_get(const CONNECTION_T *conn) const {
  return values(conn).bufferwait;
}

bool GeneralSection::cportrange_check(const CONNECTION_T *conn, int port) const {
  // Always takes the lock, since port ranges are not part of the kept plain values.
  return rule_value(*this, conn, [port](const General &g) { return g.cportrange.has(port); });
}

bool GeneralSection::encodemime_check(const CONNECTION_T *conn, std::string_view type) const {
  return rule_value(*this, conn, [type](const General &g) {
    // A failed match compresses nothing: the safe outcome for an admitting rule.
    return g.encodemime_pattern != nullptr &&
           reg_hit_admitting(reg_exec(*g.encodemime_pattern, type));
  });
}

bool GeneralSection::compressout_get(const CONNECTION_T *conn) const {
  return values(conn).compressout;
}

bool GeneralSection::compressin_get(const CONNECTION_T *conn) const {
  return values(conn).compressin;
}

bool GeneralSection::xforwardedfor_get(const CONNECTION_T *conn) const {
  return values(conn).xforwardedfor;
}

bool GeneralSection::via_get(const CONNECTION_T *conn) const {
  return values(conn).via;
}

FtpSection::FtpSection() : Section(FTP_SPEC) {}

// Nothing is derived; the accessors read the globals directly.
void FtpSection::update() {}

// Single integers are read atomically without the section lock; the two strings need the lock in
// credentials_get.
bool FtpSection::passive_get() const { return atomic_read(&globals[FTP_PASSIVE].int_value) != 0; }

int FtpSection::timeout_get() const { return atomic_read(&globals[FTP_TIMEOUT].int_value); }

int FtpSection::sortorder_get() const { return atomic_read(&globals[FTP_SORTORDER].int_value); }

int FtpSection::sortfield_get() const { return atomic_read(&globals[FTP_SORTFIELD].int_value); }

void FtpSection::credentials_get(std::string *user, std::string *password) const {
  SectionReadLock guard(*this);
  if (user) *user = globals[FTP_USER].text;
  if (password) *password = globals[FTP_PASSWORD].text;
}
