/*
 * Keeps named counters in groups for the statistics page: one process-wide registry in
 * global_stats and further registries made per rule by userstats_init. A group holds its counters
 * in insertion order, with a name index and slot pointers that let well-known counters be reached
 * without a string lookup, and it can cap its size by evicting the smallest or least recently
 * touched counter. The statincr and statadd functions are the feeders: each looks a group up by
 * slot in the process registry and, when one is given, in the rule's registry, then counts there.
 * Display renders every group as HTML rows, showing percentage groups as shares of the group
 * total.
 */
#include "logs/stats.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "core/log.h"
#include "core/misc.h"
#include "core/threads.h"

// Null until globalstats_init publishes it, so feeders called earlier count nothing.
std::shared_ptr<Stats> global_stats;

namespace {

constexpr const char *MODULE = "src/stats";

// Cuts names to STAT_NAME_MAX characters, so two long names that share that prefix name the same
// counter.
std::string bounded_name(const std::string &name) {
  return name.size() > STAT_NAME_MAX ? name.substr(0, STAT_NAME_MAX) : name;
}

// The name itself when it is short enough (the usual case: no copy), else its cut kept in
// `cut`.
const std::string &bounded_name(const std::string &name, std::string &cut) {
  if (name.size() <= STAT_NAME_MAX) return name;
  cut = name.substr(0, STAT_NAME_MAX);
  return cut;
}

// The names of the slots, in slot order.
const std::string *const GROUP_SLOT_NAMES[] = {
    &statname::REQUESTS, &statname::NETWORK, &statname::DNS_CACHE, &statname::CACHE,
    &statname::CACHE_REFRESH, &statname::CONNECTION_POOL, &statname::HOSTS, &statname::MIMES,
    &statname::USERS, &statname::IP_ADDRESSES,
};
const std::string *const COUNTER_SLOT_NAMES[] = {
    &statname::HTTP_REQUESTS, &statname::FTP_REQUESTS, &statname::CONNECT_REQUESTS,
    &statname::HIT, &statname::MISS, &statname::SUCCESSFUL_CONNECTIONS,
    &statname::FAILED_CONNECTIONS, &statname::DNS_FAILURES, &statname::BYTES_IN,
    &statname::BYTES_OUT,
};
// The tables are indexed by slot, so their lengths must equal the slot counts; a name added to one
// side alone fails the build.
static_assert(std::size(GROUP_SLOT_NAMES) == STATGROUP_SLOTS);
static_assert(std::size(COUNTER_SLOT_NAMES) == STATCOUNTER_SLOTS);

// The slot of a name, -1 when it has none.
template <std::size_t N>
int slot_of(const std::string *const (&names)[N], const std::string &name) {
  // Compares names, not addresses, so any string equal to a well-known name gets that slot.
  for (std::size_t i = 0; i < N; i++)
    if (*names[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

// ---- StatCounter -------------------------------------------------------------------------

StatCounter::StatCounter(std::string name_, int kind_, StatNumberFn number, StatTextFn text)
    : name(std::move(name_)), kind(kind_), number_(std::move(number)), text_(std::move(text)) {}

// Plain count and byte counters keep their own value; function kinds need the matching callback,
// and text exists only as a function. Any other combination is rejected.
bool StatCounter::valid_kind(int kind, bool has_number, bool has_text) {
  switch (kind) {
    case STAT_COUNT:
    case STAT_BYTES:
      return true;
    case STAT_COUNT | STAT_FUNCTION:
    case STAT_BYTES | STAT_FUNCTION:
      return has_number;
    case STAT_TEXT | STAT_FUNCTION:
      return has_text;
    default:
      return false;
  }
}

std::string StatCounter::Get() const {
  // Add already rejects invalid kinds, so reaching this fatal means a counter was built past that
  // check.
  if (!valid_kind(kind, static_cast<bool>(number_), static_cast<bool>(text_))) QM_FATAL(MODULE);
  if (kind == (STAT_TEXT | STAT_FUNCTION)) return text_();
  std::uint64_t value = (kind & STAT_FUNCTION) ? number_() : count;
  // A byte counter is shown through filesize, a count as a plain decimal number.
  if (kind & STAT_BYTES) return filesize(value);
  return std::to_string(value);
}

// ---- StatGroup ---------------------------------------------------------------------------

StatGroup::StatGroup(std::string name, int mode) : mode_(mode), name_(std::move(name)) {}

StatCounter *StatGroup::find_locked(const std::string &name) {
  auto it = index_.find(name);
  // The pointer is into counters_ and stays valid until that counter is pruned.
  return it == index_.end() ? nullptr : &*it->second;
}

void StatGroup::touch_locked(StatCounter &counter) {
  time_t now = ::time(nullptr);
  counter.last = now;
  // ticks_ only grows, so a lower tick means a counter touched longer ago; oldest-first eviction
  // relies on this rather than on the one-second clock.
  counter.tick = ++ticks_;
  last_ = now;
}

void StatGroup::prune_locked() {
  // Does nothing without a limit or on an empty group; otherwise evicts one counter once adding
  // one more would reach the limit.
  if (limit_ <= 0 || counters_.size() + 1 < static_cast<std::size_t>(limit_) ||
      counters_.empty())
    return;
  auto victim = counters_.begin();
  for (auto it = counters_.begin(); it != counters_.end(); ++it) {
    // The comparison is strict, so on ties the counter earliest in list order is evicted.
    bool better = eviction_ == STAT_EVICT_SMALLEST ? it->count < victim->count
                                                   : it->tick < victim->tick;
    if (better) victim = it;
  }
  // Slot pointers to the victim are cleared before it is erased; slot increments for that name
  // then return 0 until it is added again.
  for (StatCounter *&slot : slots_)
    if (slot == &*victim) slot = nullptr;
  index_.erase(victim->name);
  counters_.erase(victim);
}

void StatGroup::add_locked(const std::string &name, int kind, StatNumberFn number,
                           StatTextFn text) {
  // Pruning comes before the append, so the new counter can never be the one evicted.
  prune_locked();
  counters_.emplace_back(name, kind, std::move(number), std::move(text));
  index_.emplace(name, std::prev(counters_.end()));
  if (int slot = slot_of(COUNTER_SLOT_NAMES, name); slot >= 0) slots_[slot] = &counters_.back();
  // A new counter counts as just touched, so the next addition does not evict it first.
  touch_locked(counters_.back());
}

bool StatGroup::Add(const std::string &raw_name, int kind, StatNumberFn number,
                    StatTextFn text) {
  // Validation needs no lock, so it runs before the group lock is taken.
  if (!StatCounter::valid_kind(kind, static_cast<bool>(number), static_cast<bool>(text)))
    return false;
  // Percentages are shares of the group total: only stored counts make sense there.
  if (mode_ == STAT_PERCENTAGE && kind != STAT_COUNT) return false;
  std::string name = bounded_name(raw_name);
  std::lock_guard g(lock_);
  // A duplicate name, including one equal only after cutting, is refused and the existing counter
  // is kept.
  if (find_locked(name)) return false;
  add_locked(name, kind, std::move(number), std::move(text));
  return true;
}

std::uint64_t StatGroup::increment_locked(StatCounter &c, std::uint64_t n) {
  // The counter and the group total grow together, which is what keeps Display's percentages
  // summing to the total.
  c.count += n;
  total_ += n;
  touch_locked(c);
  return c.count;
}

std::uint64_t StatGroup::decrement_locked(StatCounter &c) {
  // A counter at zero stays at zero, and the total never goes below zero, but the counter is still
  // touched.
  if (c.count > 0) {
    --c.count;
    if (total_ > 0) --total_;
  }
  touch_locked(c);
  return c.count;
}

std::uint64_t StatGroup::Increment(const std::string &raw_name, std::uint64_t n) {
  std::string cut;
  const std::string &name = bounded_name(raw_name, cut);
  std::lock_guard g(lock_);
  StatCounter *c = find_locked(name);
  // 0 both for a missing counter and for one whose count is 0 after decrements; callers cannot
  // tell these apart.
  return c ? increment_locked(*c, n) : 0;
}

std::uint64_t StatGroup::Decrement(const std::string &raw_name) {
  std::string cut;
  const std::string &name = bounded_name(raw_name, cut);
  std::lock_guard g(lock_);
  StatCounter *c = find_locked(name);
  return c ? decrement_locked(*c) : 0;
}

std::uint64_t StatGroup::Increment(StatCounterSlot slot, std::uint64_t n) {
  std::lock_guard g(lock_);
  StatCounter *c = slots_[slot];
  return c ? increment_locked(*c, n) : 0;
}

std::uint64_t StatGroup::Decrement(StatCounterSlot slot) {
  std::lock_guard g(lock_);
  StatCounter *c = slots_[slot];
  return c ? decrement_locked(*c) : 0;
}

// Counters in open groups come into being here on first use as plain counts; the addition may
// evict another counter when a limit is set.
std::uint64_t StatGroup::AddAndIncrement(const std::string &raw_name) {
  std::string cut;
  const std::string &name = bounded_name(raw_name, cut);
  std::lock_guard g(lock_);
  StatCounter *c = find_locked(name);
  if (!c) {
    add_locked(name, STAT_COUNT, {}, {});
    c = &counters_.back();
  }
  ++c->count;
  ++total_;
  touch_locked(*c);
  return c->count;
}

void StatGroup::Prune() {
  std::lock_guard g(lock_);
  prune_locked();
}

// A negative limit turns the limit off, and an unknown eviction mode becomes oldest-first. Nothing
// is evicted here; the cap takes effect at the next addition or Prune.
void StatGroup::Limit(int limit, int eviction) {
  std::lock_guard g(lock_);
  limit_ = limit < 0 ? 0 : limit;
  eviction_ = eviction == STAT_EVICT_SMALLEST ? STAT_EVICT_SMALLEST : STAT_EVICT_OLDEST;
}

std::uint64_t StatGroup::total() const {
  std::lock_guard g(lock_);
  return total_;
}

std::size_t StatGroup::size() const {
  std::lock_guard g(lock_);
  return counters_.size();
}

std::optional<std::uint64_t> StatGroup::count(const std::string &name) const {
  std::lock_guard g(lock_);
  // Looks up the cut name, so a name too long to store still finds the counter that Add created
  // from it.
  auto it = index_.find(bounded_name(name));
  if (it == index_.end()) return std::nullopt;
  return it->second->count;
}

std::vector<std::string> StatGroup::names() const {
  std::lock_guard g(lock_);
  std::vector<std::string> out;
  out.reserve(counters_.size());
  for (const auto &c : counters_) out.push_back(c.name);
  return out;
}

std::string StatGroup::Display() const {
  // The heading is built before the lock is taken; only the counter rows are read under it.
  std::string page = "<tr><td align=\"center\"><table class=\"smalldialog\">\n";
  page += "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">";
  page += string_to_html(name_);
  page += "</td></tr>\n";
  std::lock_guard g(lock_);
  bool even = true;
  for (const auto &c : counters_) {
    page += "<tr class=\"";
    page += even ? "listeven" : "listodd";
    page += "\"><td width=\"40%\">";
    page += string_to_html(c.name, HTML_NEWLINES);
    page += "</td><td>";
    if (mode_ == STAT_PERCENTAGE) {
      // Add and AddAndIncrement only put plain counts into percentage groups, so any other kind
      // here is a broken invariant.
      if (c.kind != STAT_COUNT) QM_FATAL(MODULE);
      // Exact whole percent even for counts near the 64-bit range.
      unsigned percent = total_ == 0
          ? 0
          : static_cast<unsigned>(static_cast<unsigned __int128>(c.count) * 100 / total_);
      page += std::to_string(c.count);
      page += " (";
      page += std::to_string(percent);
      page += "%)";
    } else {
      page += string_to_html(c.Get());
    }
    page += "</td></tr>\n";
    // Rows alternate listeven and listodd classes, starting with listeven.
    even = !even;
  }
  page += "</table></td></tr> <tr><td><br></td></tr>\n";
  return page;
}

// ---- Stats -------------------------------------------------------------------------------

StatGroup *Stats::group(const std::string &name) const {
  std::shared_lock g(lock_);
  for (const auto &grp : groups_)
    if (grp->name() == name) return grp.get();
  return nullptr;
}

bool Stats::AddGroup(const std::string &name, int mode) {
  // The exclusive lock makes the duplicate check and the insert one step, so two threads cannot
  // add the same name.
  std::unique_lock g(lock_);
  for (const auto &grp : groups_)
    if (grp->name() == name) return false;
  groups_.push_back(std::make_unique<StatGroup>(name, mode));
  if (int slot = slot_of(GROUP_SLOT_NAMES, name); slot >= 0)
    slots_[slot].store(groups_.back().get(), std::memory_order_release);
  return true;
}

bool Stats::AddCounter(const std::string &group_name, const std::string &name, int kind) {
  StatGroup *grp = group(group_name);
  return grp && grp->Add(name, kind);
}

bool Stats::AddCounter(const std::string &group_name, const std::string &name, int kind,
                       StatNumberFn number) {
  StatGroup *grp = group(group_name);
  // STAT_FUNCTION is added here, so callers pass only STAT_COUNT or STAT_BYTES.
  return grp && grp->Add(name, kind | STAT_FUNCTION, std::move(number));
}

bool Stats::AddCounter(const std::string &group_name, const std::string &name,
                       StatTextFn text) {
  StatGroup *grp = group(group_name);
  return grp && grp->Add(name, STAT_TEXT | STAT_FUNCTION, {}, std::move(text));
}

std::uint64_t Stats::Increment(const std::string &group_name, const std::string &name,
                               std::uint64_t n) {
  StatGroup *grp = group(group_name);
  return grp ? grp->Increment(name, n) : 0;
}

std::uint64_t Stats::Decrement(const std::string &group_name, const std::string &name) {
  StatGroup *grp = group(group_name);
  return grp ? grp->Decrement(name) : 0;
}

std::uint64_t Stats::AddAndIncrement(const std::string &group_name, const std::string &name) {
  StatGroup *grp = group(group_name);
  return grp ? grp->AddAndIncrement(name) : 0;
}

bool Stats::Limit(const std::string &group_name, int limit, int eviction) {
  StatGroup *grp = group(group_name);
  if (!grp) return false;
  grp->Limit(limit, eviction);
  return true;
}

// Group pointers are copied under the registry lock and rendered after it is released, so the
// registry lock is never held while a group takes its own lock.
std::string Stats::Display() const {
  std::vector<const StatGroup *> list;
  {
    std::shared_lock g(lock_);
    for (const auto &grp : groups_) list.push_back(grp.get());
  }
  std::string page;
  for (const StatGroup *grp : list) page += grp->Display();
  return page;
}

// ---- registries --------------------------------------------------------------------------

std::optional<StatMemory> stats_memory() {
  // Reads the first three statm fields (total, resident and shared page counts) and turns them
  // into bytes.
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) {
    putlog(LOG_ERROR, "failed to open /proc/self/statm");
    return std::nullopt;
  }
  unsigned long long v[7];
  int n = std::fscanf(f, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                      &v[4], &v[5], &v[6]);
  std::fclose(f);
  if (n != 7) {
    putlog(LOG_ERROR, "failed to read from /proc/self/statm");
    return std::nullopt;
  }
  long page = ::sysconf(_SC_PAGESIZE);
  // When sysconf fails the page size falls back to 4096; for example 1000 resident pages give
  // 4096000 bytes.
  std::uint64_t ps = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  return StatMemory{v[0] * ps, v[1] * ps, v[2] * ps};
}

namespace {

std::string cpu_time(long sec, long usec) {
  struct timeval tv;
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  return timeval_to_string(tv);
}

void add_request_groups(Stats &s) {
  using namespace statname;
  s.AddGroup(REQUESTS, STAT_PLAIN);
  for (const auto *n : {&HTTP_REQUESTS, &FTP_REQUESTS, &CONNECT_REQUESTS})
    s.AddCounter(REQUESTS, *n, STAT_COUNT);
}

void add_hit_miss_group(Stats &s, const std::string &name) {
  s.AddGroup(name, STAT_PERCENTAGE);
  s.AddCounter(name, statname::HIT, STAT_COUNT);
  s.AddCounter(name, statname::MISS, STAT_COUNT);
}

// Open groups start without counters; AddAndIncrement adds them per name, capped at STAT_LIMIT and
// evicting the least recently touched.
void add_open_group(Stats &s, const std::string &name) {
  s.AddGroup(name, STAT_PERCENTAGE);
  s.Limit(name, STAT_LIMIT, STAT_EVICT_OLDEST);
}

// Counts into the process registry and the rule's registry.
void count_both(Stats *user, StatGroupSlot group, StatCounterSlot counter) {
  // The process registry comes first; a null user registry, a null global_stats or a registry
  // lacking the group is skipped.
  for (Stats *s : {global_stats.get(), user})
    if (StatGroup *g = s ? s->group(group) : nullptr) g->Increment(counter);
}

void count_open(Stats *user, StatGroupSlot group, const std::string &name) {
  // Empty names are never counted, so they cannot take up a place in a limited group.
  if (name.empty()) return;
  for (Stats *s : {global_stats.get(), user})
    if (StatGroup *g = s ? s->group(group) : nullptr) g->AddAndIncrement(name);
}

// Only the process registry is counted, whatever rule the request matched.
void count_global(StatGroupSlot group, StatCounterSlot counter, std::uint64_t n = 1) {
  if (StatGroup *g = global_stats ? global_stats->group(group) : nullptr) g->Increment(counter, n);
}

}  // namespace

void globalstats_init() {
  using namespace statname;
  auto s = std::make_shared<Stats>();

  s->AddGroup(SYSTEM, STAT_PLAIN);
  // The system counters are callbacks, evaluated each time the page is rendered rather than
  // stored.
  s->AddCounter(SYSTEM, "user time", StatTextFn([] {
                  ResourceTotals t = rusage_totals();
                  return cpu_time(t.utime_sec, t.utime_usec);
                }));
  s->AddCounter(SYSTEM, "system time", StatTextFn([] {
                  ResourceTotals t = rusage_totals();
                  return cpu_time(t.stime_sec, t.stime_usec);
                }));
  // Each memory counter reads statm on its own and shows 0 when that read fails.
  s->AddCounter(SYSTEM, "memory resident", STAT_BYTES, StatNumberFn([]() -> std::uint64_t {
                  auto m = stats_memory();
                  return m ? m->resident : 0;
                }));
  s->AddCounter(SYSTEM, "memory size", STAT_BYTES, StatNumberFn([]() -> std::uint64_t {
                  auto m = stats_memory();
                  return m ? m->size : 0;
                }));
  s->AddCounter(SYSTEM, "memory shared", STAT_BYTES, StatNumberFn([]() -> std::uint64_t {
                  auto m = stats_memory();
                  return m ? m->shared : 0;
                }));
  s->AddCounter(SYSTEM, "minor pagefaults", STAT_COUNT, StatNumberFn([]() -> std::uint64_t {
                  long v = rusage_totals().minflt;
                  // Negative rusage values are shown as 0.
                  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
                }));
  s->AddCounter(SYSTEM, "major pagefaults", STAT_COUNT, StatNumberFn([]() -> std::uint64_t {
                  long v = rusage_totals().majflt;
                  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
                }));

  add_request_groups(*s);

  s->AddGroup(NETWORK, STAT_PLAIN);
  for (const auto *n : {&SUCCESSFUL_CONNECTIONS, &FAILED_CONNECTIONS, &DNS_FAILURES})
    s->AddCounter(NETWORK, *n, STAT_COUNT);
  s->AddCounter(NETWORK, BYTES_IN, STAT_BYTES);
  s->AddCounter(NETWORK, BYTES_OUT, STAT_BYTES);

  for (const auto *g : {&DNS_CACHE, &CACHE, &CACHE_REFRESH, &CONNECTION_POOL})
    add_hit_miss_group(*s, *g);
  for (const auto *g : {&HOSTS, &MIMES, &USERS, &IP_ADDRESSES}) add_open_group(*s, *g);

  // Published only once it is complete, so feeders never see a registry half built.
  global_stats = std::move(s);
}

// A rule's registry has only the request, cache, refresh, host and MIME groups; calls for users,
// addresses, network, DNS or the pool find no group there and count only globally.
std::shared_ptr<Stats> userstats_init() {
  using namespace statname;
  auto s = std::make_shared<Stats>();
  add_request_groups(*s);
  add_hit_miss_group(*s, CACHE);
  add_hit_miss_group(*s, CACHE_REFRESH);
  add_open_group(*s, HOSTS);
  add_open_group(*s, MIMES);
  return s;
}

void statincr_httprequests(Stats *user) {
  count_both(user, STATGROUP_REQUESTS, STATCOUNTER_HTTP_REQUESTS);
}
void statincr_ftprequests(Stats *user) {
  count_both(user, STATGROUP_REQUESTS, STATCOUNTER_FTP_REQUESTS);
}
void statincr_connectrequests(Stats *user) {
  count_both(user, STATGROUP_REQUESTS, STATCOUNTER_CONNECT_REQUESTS);
}
void statincr_cachehit(Stats *user) { count_both(user, STATGROUP_CACHE, STATCOUNTER_HIT); }
// Takes back a cache hit in both registries; a hit already at zero stays at zero.
void statdecr_cachehit(Stats *user) {
  for (Stats *s : {global_stats.get(), user})
    if (StatGroup *g = s ? s->group(STATGROUP_CACHE) : nullptr) g->Decrement(STATCOUNTER_HIT);
}
void statincr_cachemiss(Stats *user) { count_both(user, STATGROUP_CACHE, STATCOUNTER_MISS); }
void statincr_cacherefreshhit(Stats *user) {
  count_both(user, STATGROUP_CACHE_REFRESH, STATCOUNTER_HIT);
}
void statincr_cacherefreshmiss(Stats *user) {
  count_both(user, STATGROUP_CACHE_REFRESH, STATCOUNTER_MISS);
}

void statincr_hosts(Stats *user, const std::string &host) {
  count_open(user, STATGROUP_HOSTS, host);
}
void statincr_mimes(Stats *user, const std::string &mime) {
  count_open(user, STATGROUP_MIMES, mime);
}
void statincr_ipaddresses(Stats *user, const std::string &ip) {
  count_open(user, STATGROUP_IP_ADDRESSES, ip);
}
void statincr_users(Stats *user, const std::string &username) {
  count_open(user, STATGROUP_USERS, username);
}

void statincr_connection(bool success) {
  count_global(STATGROUP_NETWORK,
               success ? STATCOUNTER_SUCCESSFUL_CONNECTIONS : STATCOUNTER_FAILED_CONNECTIONS);
}
void statincr_dnsfailure() { count_global(STATGROUP_NETWORK, STATCOUNTER_DNS_FAILURES); }
void statincr_dnscache(bool hit) {
  count_global(STATGROUP_DNS_CACHE, hit ? STATCOUNTER_HIT : STATCOUNTER_MISS);
}
void statincr_connectionpool(bool hit) {
  count_global(STATGROUP_CONNECTION_POOL, hit ? STATCOUNTER_HIT : STATCOUNTER_MISS);
}
void statadd_bytes(std::uint64_t in, std::uint64_t out) {
  // Zero amounts are skipped, so they neither take the group lock nor touch the byte counters.
  if (in) count_global(STATGROUP_NETWORK, STATCOUNTER_BYTES_IN, in);
  if (out) count_global(STATGROUP_NETWORK, STATCOUNTER_BYTES_OUT, out);
}
