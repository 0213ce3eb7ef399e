/*
 * Enforces per-rule transfer limits: each rule can refuse outright, cap request counts, and cap
 * downloaded and uploaded bytes within a time range, counting in this process or, when a Redis
 * address is set, also in shared Redis counters. check_and_block first takes back what an earlier
 * check gave, reads the shared counts outside any lock, then under the section read lock and
 * counters_lock_ either refuses or sets the allowances and leaves one Ticket of Holds per
 * connection in tickets_. download_account adds bytes block by block against that ticket, and
 * update(conn) at the request's end releases it. reset clears rules whose range has ended and
 * bumps their epoch, so holds taken earlier no longer touch the new counts.
 */
#include "policy/limit.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "core/filebuf.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/page.h"
#include "http/refusal.h"
#include "http/urlcommand.h"
#include "net/socket.h"

// Read by limits_reset, which does nothing while it is null.
LimitSection *limit_section = nullptr;

namespace {

// Saturating add: UINT64_MAX - 1 plus 5 gives UINT64_MAX instead of wrapping to 3.
uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
// Subtraction floored at zero: 3 minus 5 gives 0.
uint64_t sub_floored(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// What is left of a quota once `used` is taken from it. Never NO_LIMIT: the transfer code
// reads that value as no limit at all.
uint64_t allowance(uint64_t quota, uint64_t used) {
  // Quota 100 and used 30 leave 70; used 130 leaves 0, which is a real allowance of nothing,
  // unlike NO_LIMIT.
  const uint64_t left = sub_floored(quota, used);
  return left >= NO_LIMIT ? NO_LIMIT - 1 : left;
}

// Bytes of request body the request announces; the whole allowance for a chunked body, whose
// size shows only as it arrives.
uint64_t upload_wanted(const CONNECTION_T &conn) {
  const HEADER *h = conn.header.get();
  // No header means nothing announced. For a chunked body, UINT64_MAX makes the min in
  // check_and_block reserve the whole allowance. A length is trusted only when HDR_LENGTH is set.
  if (!h) return 0;
  if (h->chunked) return UINT64_MAX;
  return (h->flags & HDR_LENGTH) ? h->content_length : 0;
}

std::string limit_text(uint64_t limit) {
  return limit == NO_LIMIT ? std::string("no limit") : std::to_string(limit);
}

void range_build(const Field &field, tm_partial::Part *from, tm_partial::Part *to,
                 bool *has_range) {
  // A disabled field, or an optional one left inactive, leaves both parts unset; any one field
  // that is used turns on has_time_range for the whole rule.
  if (!field.enabled || (field.optional && !field.active)) return;
  *from = {true, field.int_value};
  *to = {true, field.int_value2};
  *has_range = true;
}

// Every built rule gets fresh counters, so rebuilding the list in update starts all counts at
// zero.
Limit limit_build(const Item &item) {
  const FieldVector &f = item.fields;
  Limit r;
  r.enabled = f[LIMIT_RULE_ENABLED].int_value != 0;
  r.comment = f[LIMIT_RULE_COMMENT].text;
  r.groups = f[LIMIT_RULE_GROUPS].string_list;
  r.profiles = f[LIMIT_RULE_PROFILES].string_list;
  r.block = f[LIMIT_RULE_BLOCK].int_value != 0;
  r.template_name = f[LIMIT_RULE_TEMPLATE].text;
  range_build(f[LIMIT_RULE_MONTH], &r.from.month, &r.to.month, &r.has_time_range);
  range_build(f[LIMIT_RULE_DAY], &r.from.day, &r.to.day, &r.has_time_range);
  range_build(f[LIMIT_RULE_WEEKDAY], &r.from.weekday, &r.to.weekday, &r.has_time_range);
  range_build(f[LIMIT_RULE_HOUR], &r.from.hour, &r.to.hour, &r.has_time_range);
  range_build(f[LIMIT_RULE_MINUTE], &r.from.minute, &r.to.minute, &r.has_time_range);
  r.download = f[LIMIT_RULE_DOWNLOAD].uint_value;
  r.upload = f[LIMIT_RULE_UPLOAD].uint_value;
  r.requests = f[LIMIT_RULE_REQUESTS].uint_value;
  r.rate = f[LIMIT_RULE_RATE].uint_value;
  r.timeall = f[LIMIT_RULE_TIMEALL].int_value != 0;
  r.flags = f[LIMIT_RULE_FLAGS].int_value;
  r.counters = std::make_shared<LimitCounters>();
  // A rule without the shared-rate flag gets no group here; check_and_block then makes a fresh
  // group for each request.
  if ((r.flags & LIMIT_FLAG_SHAREDRATE) && r.rate != 0)
    r.shared_rate = std::make_shared<LimitGroup>(r.rate);
  return r;
}

bool time_holds(const Limit &rule, const struct tm &now) {
  // A rule with no time range holds at every moment, so reset never clears it.
  if (!rule.has_time_range) return true;
  return rule.timeall ? in_alltimerange(now, rule.from, rule.to)
                      : in_absolutetimerange(now, rule.from, rule.to);
}

// Names of the variables of a request's allowances, built once.
const std::string VAR_DOWNLOADLIMIT = "DOWNLOADLIMIT";
// Set by check_and_block to the quota of the tightest rule, and erased by take_back.
const std::string VAR_UPLOADLIMIT = "UPLOADLIMIT";

struct tm local_now() {
  struct tm now {};
  const time_t t = ::time(nullptr);
  // localtime_r fills the caller's struct instead of a static one, so concurrent checks do not
  // share it.
  localtime_r(&t, &now);
  return now;
}

// FNV-1a: the same on every instance and build, unlike std::hash.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (const char ch : text) {
    // Bytes go in as unsigned char, so platforms with a signed char give the same hash.
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

// An unset part is written as "-", so an unset part and a part set to 0 produce different text;
// every part ends with a comma.
void part_text(std::string *out, const tm_partial::Part &p) {
  *out += p.set ? std::to_string(p.value) : std::string("-");
  *out += ',';
}

// The key's expiry goes with every change, so no key outlives its window (a key changed
// after its window ended is deleted at once by an EXPIREAT in the past).
void expiry_append(std::vector<RedisCommand> *commands, const std::string &key,
                   time_t expire_at) {
  // A zero expiry means a rule without a time range. Its keys then live on only while they keep
  // being touched, for LIMITS_REDIS_IDLE_TTL after the last change.
  if (expire_at != 0)
    commands->push_back({"EXPIREAT", key, std::to_string(expire_at)});
  else
    commands->push_back({"EXPIRE", key, std::to_string(LIMITS_REDIS_IDLE_TTL)});
}

void change_append(std::vector<RedisCommand> *commands, const std::string &key,
                   const char *verb, uint64_t by, time_t expire_at) {
  // Verbs starting with 'I' carry the amount, and an increment by 0 sends nothing. The others
  // (DECR here) step by one and ignore `by`.
  if (verb[0] == 'I' && by == 0) return;
  // Redis integers are signed 64-bit, so larger amounts are capped at INT64_MAX.
  const uint64_t capped = std::min<uint64_t>(by, INT64_MAX);
  if (verb[0] == 'I')
    commands->push_back({verb, key, std::to_string(capped)});
  else
    commands->push_back({verb, key});
  expiry_append(commands, key, expire_at);
}

// An error reply as a log line may show it.
std::string printable(std::string_view text) {
  // At most 200 characters are kept; control bytes and bytes outside printable ASCII become '?'.
  std::string out(text.substr(0, 200));
  for (char &ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  return out;
}

// A counter read back: missing is 0, and so is a negative one (a take-back that came after
// its key expired).
bool counter_parse(const REDIS_REPLY &r, uint64_t *value) {
  if (r.kind == REDIS_REPLY::NIL) {
    *value = 0;
    return true;
  }
  long long v = 0;
  if (r.kind == REDIS_REPLY::INTEGER) {
    // INCR replies are integers, while GET replies are strings that must parse whole as decimal:
    // "12x" fails, and "-3" is read as 0.
    v = r.integer;
  } else if (r.kind == REDIS_REPLY::STRING) {
    const char *end = r.text.data() + r.text.size();
    const auto [at, ec] = std::from_chars(r.text.data(), end, v);
    if (ec != std::errc() || at != end) return false;
  } else {
    return false;
  }
  *value = v < 0 ? 0 : static_cast<uint64_t>(v);
  return true;
}

}  // namespace

// The key is the prefix, then the rule's position, then 16 hex digits of the hash. Processes with
// the same rule at the same position share counts. Changing what the rule counts changes the key,
// and two identical rules at different positions count apart.
std::string limit_redis_key(const Limit &rule, std::size_t position) {
  // Only what decides what the rule counts: its comment, template and rate may change freely.
  std::string canon = rule.groups.join(',') + '\n' + rule.profiles.join(',') + '\n';
  for (const tm_partial *b : {&rule.from, &rule.to})
    for (const tm_partial::Part *p : {&b->month, &b->day, &b->weekday, &b->hour, &b->minute})
      part_text(&canon, *p);
  canon += std::to_string(rule.block) + ',' + std::to_string(rule.timeall) + ',' +
           std::to_string(rule.download) + ',' + std::to_string(rule.upload) + ',' +
           std::to_string(rule.requests) + ',' + std::to_string(rule.flags);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, fnv1a(canon));
  return LIMITS_REDIS_PREFIX + std::to_string(position) + ":" + hash;
}

// Returns the first moment after now at which the rule's range stops holding. It steps by the
// finest unit the range names and gives up after the horizon. It gives 0 with no range, when
// mktime fails, when the clock does not advance, or when the range holds over the whole horizon.
time_t limit_window_end(const Limit &rule, const struct tm &now) {
  if (!rule.has_time_range) return 0;
  enum Unit { MINUTE, HOUR, DAY, MONTH };
  const Unit unit = rule.from.minute.set ? MINUTE
                    : rule.from.hour.set ? HOUR
                    : (rule.from.day.set || rule.from.weekday.set) ? DAY
                                                                    : MONTH;
  // The horizon in steps of each unit: 31 days of minutes, 366 days of hours, two years of days,
  // or 24 months.
  static constexpr int STEPS[] = {31 * 24 * 60, 366 * 24, 2 * 366, 24};
  struct tm t = now;
  t.tm_sec = 0;
  if (unit >= HOUR) t.tm_min = 0;
  if (unit >= DAY) t.tm_hour = 0;
  if (unit == MONTH) t.tm_mday = 1;
  // now is cut back to the start of its unit: for HOUR, 14:37:12 becomes 14:00:00. tm_isdst -1
  // lets mktime settle daylight saving itself.
  t.tm_isdst = -1;
  time_t at = mktime(&t);
  if (at == static_cast<time_t>(-1)) return 0;
  for (int k = 0; k < STEPS[unit]; ++k) {
    struct tm next = t;
    time_t next_at;
    // Minutes and hours step in absolute seconds, then go back to local time, so a clock change
    // does not skip or repeat a step. Days and months step in calendar fields that mktime
    // normalises, so tm_mon 12 becomes January of the next year.
    if (unit == MINUTE || unit == HOUR) {
      next_at = at + (unit == MINUTE ? 60 : 3600);
      localtime_r(&next_at, &next);
    } else {
      if (unit == DAY) next.tm_mday += 1; else next.tm_mon += 1;
      next.tm_hour = next.tm_min = next.tm_sec = 0;
      next.tm_isdst = -1;
      next_at = mktime(&next);
    }
    if (next_at <= at) return 0;  // a clock that does not move forward: no window
    at = next_at;
    t = next;
    // For HOUR at 14:37 on a rule that stops holding at 17:00, the steps are 15:00, 16:00 and
    // 17:00, and 17:00 is returned.
    if (!time_holds(rule, t)) return at;
  }
  return 0;
}

LimitRedisState::Say LimitRedisState::failed(time_t now) {
  std::lock_guard g(lock_);
  // DOWN is said at most once per LIMITS_REDIS_LOG_INTERVAL. A clock that went back (now <
  // logged_) logs again at once.
  if (ever_logged_ && now >= logged_ && now - logged_ < LIMITS_REDIS_LOG_INTERVAL) return QUIET;
  ever_logged_ = announced_ = true;
  logged_ = now;
  return DOWN;
}

LimitRedisState::Say LimitRedisState::succeeded() {
  std::lock_guard g(lock_);
  // BACK is said only after a DOWN has been said, and then only once.
  if (!announced_) return QUIET;
  announced_ = false;
  return BACK;
}

// A null result means the rule was not read from Redis (blocking, not counting, without quotas, or
// not in force), so its local counts decide.
const LimitSection::SharedRule *LimitSection::SharedRead::find(std::size_t index) const {
  for (const SharedRule &r : rules)
    if (r.index == index) return &r;
  return nullptr;
}

LimitSection::LimitSection() : Section(LIMITS_SPEC) {}

void LimitSection::update() {
  enabled_ = globals[LIMITS_ENABLED].int_value != 0;
  std::vector<Limit> rules;
  for (const Item &item : subsections[LIMITS_SUB_LIMITS].items) {
    rules.push_back(limit_build(item));
    // The key is computed after the rule is built, because it hashes the built fields and needs
    // the rule's position.
    rules.back().redis_key = limit_redis_key(rules.back(), rules.size() - 1);
  }
  limits_ = std::move(rules);
  // Shared counts read against an earlier list carry the old generation, and check_and_block
  // discards them.
  generation_++;

  // A client is kept while its address stays, so its pool outlives edits of the rules.
  const std::string &address = globals[LIMITS_REDIS].text;
  if (address.empty()) {
    redis_.reset();
  } else {
    std::string host;
    int port = 0;
    // An unparsable address falls back to counting in this process alone.
    if (!redis_address_parse(address, &host, &port)) {
      putlog(LOG_ERROR | LOG_LIMITS,
             "limits: redis server \"%s\" is not host:port, counting in this process",
             address.c_str());
      redis_.reset();
    } else if (!redis_ || redis_->name() != redis_name(host, port)) {
      redis_ = std::make_shared<RedisClient>(host, port, LIMITS_REDIS_TIMEOUT,
                                             LIMITS_REDIS_RETRY);
    }
  }
  // When the section is off or no rule is enabled, check_and_block, download_account and
  // update(conn) stop at the idle_ load. Tickets still held are dropped under counters_lock_
  // before idle_ is published.
  const bool idle =
      !enabled_ || std::none_of(limits_.begin(), limits_.end(), [](const Limit &r) { return r.enabled; });
  if (idle) {
    // Nothing will ask for these any more; their counters went with the old rules.
    std::lock_guard g(counters_lock_);
    tickets_.clear();
  }
  idle_.store(idle);
}

bool LimitSection::in_force(const Limit &rule, const CONNECTION_T &conn,
                            const struct tm &now) const {
  // All four must hold: enabled, a group match, a profile match, and the time range.
  return rule.enabled && profile_find(conn.groups, rule.groups) &&
         profile_find(conn.profiles, rule.profiles) && time_holds(rule, now);
}

void LimitSection::release(const std::vector<Hold> &holds, const CONNECTION_T *conn,
                           End end, std::vector<RedisCommand> *shared) {
  // Reservations are always returned, whatever the end. The counts themselves change only while
  // the hold's epoch is current.
  for (const Hold &h : holds) {
    LimitCounters &c = *h.counters;
    c.download_reserved = sub_floored(c.download_reserved, h.download);
    c.upload_reserved = sub_floored(c.upload_reserved, h.upload);
    // Counters cleared since the request was checked belong to a range it no longer counts in.
    if (h.epoch != c.epoch) continue;
    if (end == End::WITHDRAWN) {
      // WITHDRAWN undoes the request count both here and in Redis. ABANDONED falls through the
      // next test and keeps every count.
      if (h.request) c.requests = sub_floored(c.requests, 1);
      if (h.request_shared) change_append(shared, h.key_requests, "DECR", 1, h.expire_at);
      continue;
    }
    if (end != End::FINISHED) continue;
    // Bytes from the network are those fetched with no cache copy, or while being cached. The
    // local counter gets only what download_account did not already add: 1000 downloaded with 800
    // counted live adds 200.
    const bool from_network = !conn->cache || (conn->flags & CONN_CACHING);
    // Network bytes were counted as they came; what is left came from the cache.
    if (h.count_download && (from_network || h.count_cached))
      c.downloaded = add_capped(c.downloaded, sub_floored(conn->downloaded, h.counted_live));
    if (h.count_upload) c.uploaded = add_capped(c.uploaded, conn->uploaded);
    // The shared counters learn the bytes at the end only: a round trip per block is too dear.
    if (!h.key_downloaded.empty()) {
      // Redis got nothing during the transfer, so it gets the whole total here. A cache hit on a
      // rule without LIMITED sends only the live-counted bytes, and change_append skips a zero.
      const uint64_t n = (from_network || h.count_cached)
                             ? std::max(conn->downloaded, h.counted_live) : h.counted_live;
      change_append(shared, h.key_downloaded, "INCRBY", n, h.expire_at);
    }
    if (!h.key_uploaded.empty())
      change_append(shared, h.key_uploaded, "INCRBY", conn->uploaded, h.expire_at);
  }
}

// Caller holds counters_lock_. A ticket for the same client and request number means this request
// is being checked again, so its counting is withdrawn rather than doubled.
void LimitSection::ticket_drop(const CONNECTION_T *conn, std::vector<RedisCommand> *shared) {
  auto it = tickets_.find(conn);
  if (it == tickets_.end()) return;
  const bool same = it->second.client_id == conn->client_id && it->second.request == conn->requests;
  // An earlier request whose end never came was served all the same: it keeps its count.
  release(it->second.holds, conn, same ? End::WITHDRAWN : End::ABANDONED, shared);
  tickets_.erase(it);
}

// Caches the window end for [window_from, window_until), written through the const rule under
// counters_lock_. An end of 17:00 computed at 14:37 is reused until 17:00.
time_t LimitSection::window_of(const Limit &rule, const struct tm &now, time_t now_t) {
  if (!rule.has_time_range) return 0;
  if (rule.window_from <= now_t && now_t < rule.window_until) return rule.window_end;
  rule.window_end = limit_window_end(rule, now);
  rule.window_from = now_t;
  // A range without end within the horizon is looked at again in an hour.
  rule.window_until = rule.window_end != 0 ? rule.window_end : now_t + 3600;
  return rule.window_end;
}

bool LimitSection::shared_send(const std::shared_ptr<RedisClient> &redis,
                               const std::vector<RedisCommand> &commands,
                               std::vector<REDIS_REPLY> *replies) {
  // Sending nothing, or having no client, returns false without touching redis_state_, so it logs
  // no transition.
  if (!redis || commands.empty()) return false;
  std::optional<std::vector<REDIS_REPLY>> got = redis->redis_exchange(commands);
  bool ok = got.has_value();
  // A single ERROR or OTHER reply fails the whole exchange, and replies are then left untouched.
  if (ok)
    for (const REDIS_REPLY &r : *got)
      if (r.kind == REDIS_REPLY::ERROR || r.kind == REDIS_REPLY::OTHER) {
        putlog(LOG_DEBUG | LOG_LIMITS, "limits: redis server %s answered \"%s\"",
               redis->name().c_str(), printable(r.text).c_str());
        ok = false;
        break;
      }
  const LimitRedisState::Say say =
      ok ? redis_state_.succeeded() : redis_state_.failed(::time(nullptr));
  if (say == LimitRedisState::DOWN)
    putlog(LOG_WARNING | LOG_LIMITS,
           "limits: redis server %s unreachable, counting in this process",
           redis->name().c_str());
  else if (say == LimitRedisState::BACK)
    putlog(LOG_WARNING | LOG_LIMITS, "limits: redis server %s reachable again, counting in redis",
           redis->name().c_str());
  if (ok && replies) *replies = std::move(*got);
  return ok;
}

// Keys are built under the locks, and the network exchange happens after the locks are released.
// read->ok is set only when every reply parses.
void LimitSection::shared_read(CONNECTION_T *conn, const struct tm &now, SharedRead *read) {
  std::shared_ptr<RedisClient> redis;
  std::vector<RedisCommand> commands;
  {
    SectionReadLock guard(*this);
    if (!redis_) return;
    redis = redis_;
    std::lock_guard g(counters_lock_);
    // Dropping the old ticket here lets its DECR ride in the same exchange. check_and_block's own
    // ticket_drop then finds nothing.
    ticket_drop(conn, &commands);
    if (enabled_ && !(conn->bypass & BYPASS_LIMITS)) {
      read->generation = generation_;
      struct tm copy = now;
      // mktime normalises its argument, so it works on a copy.
      const time_t now_t = mktime(&copy);
      for (std::size_t k = 0; k < limits_.size(); ++k) {
        const Limit &rule = limits_[k];
        // Only rules that count something and have a quota get keys; rates are never shared.
        if (rule.block || (rule.flags & LIMIT_FLAG_NOCOUNT) || !in_force(rule, *conn, now) ||
            (rule.requests == 0 && rule.download == 0 && rule.upload == 0))
          continue;
        SharedRule r;
        r.index = k;
        r.expire_at = window_of(rule, now, now_t);
        // The window end is part of the key, so each window starts on fresh keys.
        const std::string base = rule.redis_key + ":" + std::to_string(r.expire_at) + ":";
        if (rule.requests != 0) r.key_requests = base + "requests";
        if (rule.download != 0) r.key_downloaded = base + "downloaded";
        if (rule.upload != 0) r.key_uploaded = base + "uploaded";
        read->rules.push_back(std::move(r));
      }
    }
  }
  // What the previous check counted goes first; then one INCR or GET per counter.
  const std::size_t first = commands.size();
  for (const SharedRule &r : read->rules) {
    if (!r.key_requests.empty()) {
      // INCR counts this request across processes before it is admitted. The expiry command that
      // follows has its own reply, which is why the reader skips two.
      commands.push_back({"INCR", r.key_requests});
      expiry_append(&commands, r.key_requests, r.expire_at);
    }
    if (!r.key_downloaded.empty()) commands.push_back({"GET", r.key_downloaded});
    if (!r.key_uploaded.empty()) commands.push_back({"GET", r.key_uploaded});
  }
  std::vector<REDIS_REPLY> replies;
  if (!shared_send(redis, commands, &replies) || read->rules.empty()) return;
  // Replies to the dropped ticket's commands come first and are skipped.
  std::size_t at = first;
  for (SharedRule &r : read->rules) {
    if (!r.key_requests.empty()) {
      // An unparsable reply ends the read with ok still false.
      if (!counter_parse(replies[at], &r.requests)) return;
      at += 2;
    }
    if (!r.key_downloaded.empty() && !counter_parse(replies[at++], &r.downloaded)) return;
    if (!r.key_uploaded.empty() && !counter_parse(replies[at++], &r.uploaded)) return;
  }
  read->ok = true;
}

void LimitSection::take_back(CONNECTION_T *conn) {
  if (conn->client) conn->client->SetRate(nullptr, nullptr);
  // A limit's variable is only ever set with the allowance it describes: a request that has
  // no allowance has no variable to take back either.
  if (conn->download_limit != NO_LIMIT) conn->variables.erase(VAR_DOWNLOADLIMIT);
  if (conn->upload_limit != NO_LIMIT) conn->variables.erase(VAR_UPLOADLIMIT);
  conn->download_limit = NO_LIMIT;
  conn->upload_limit = NO_LIMIT;
  // Runs before every check, so a connection keeps no allowance, rate or variable from an earlier
  // request.
  conn->flags &= ~static_cast<uint32_t>(CONN_LIMITED);
}

int LimitSection::check_and_block(CONNECTION_T *conn) {
  // The idle path costs one atomic load and takes no lock.
  if (idle_.load(std::memory_order_acquire)) {
    take_back(conn);
    return 0;
  }
  return check_and_block(conn, local_now());
}

int LimitSection::check_and_block(CONNECTION_T *conn, const struct tm &now) {
  // Everything a previous check gave (on this request or an earlier one of the connection)
  // is taken back first.
  take_back(conn);
  // Interface requests skip the shared read, and the condition at 589 skips every rule for them.
  const bool interface = isthis_interface_request(conn);
  SharedRead shared;
  // Done before the locks because it waits on the network.
  if (!interface) shared_read(conn, now, &shared);

  const Limit *refusing = nullptr;  // read under the lock only
  bool time_refusal = false;
  std::string page;
  bool quota_steps = false;
  uint64_t rate = 0;
  std::shared_ptr<LimitGroup> group;
  bool shared_used = false;  // the shared counts decided, and this request stays counted there
  std::shared_ptr<RedisClient> redis;
  std::vector<RedisCommand> undo;
  {
    SectionReadLock guard(*this);
    std::lock_guard g(counters_lock_);
    ticket_drop(conn, &undo);
    redis = redis_;
    // Counts read for another rule list are of no use; those of this one decide.
    const bool use_shared = shared.ok && shared.generation == generation_;
    // Otherwise nothing applies, and shared_read counted nothing either.
    if (!interface && enabled_ && !(conn->bypass & BYPASS_LIMITS)) {
      std::vector<std::pair<const Limit *, const SharedRule *>> counted;
      // Rules are tried in list order, and the first refusing rule stops the loop.
      for (std::size_t k = 0; k < limits_.size(); ++k) {
        const Limit &rule = limits_[k];
        if (!in_force(rule, *conn, now)) continue;
        const LimitCounters &c = *rule.counters;
        const SharedRule *sr = use_shared ? shared.find(k) : nullptr;
        // The shared request count already holds this request.
        const uint64_t requests =
            sr && !sr->key_requests.empty() ? sub_floored(sr->requests, 1) : c.requests;
        const uint64_t downloaded =
            sr && !sr->key_downloaded.empty() ? sr->downloaded : c.downloaded;
        const uint64_t uploaded = sr && !sr->key_uploaded.empty() ? sr->uploaded : c.uploaded;
        if (rule.block || (rule.requests != 0 && requests >= rule.requests)) {
          refusing = &rule;
          break;
        }
        if (rule.download != 0) {
          const uint64_t left =
              allowance(rule.download, add_capped(downloaded, c.download_reserved));
          // The tightest rule wins, but the variable gets that rule's quota, not what is left.
          if (left < conn->download_limit) {
            conn->variables[VAR_DOWNLOADLIMIT] = std::to_string(rule.download);
            conn->download_limit = left;
          }
        }
        if (rule.upload != 0) {
          const uint64_t left = allowance(rule.upload, add_capped(uploaded, c.upload_reserved));
          if (left < conn->upload_limit) {
            conn->variables[VAR_UPLOADLIMIT] = std::to_string(rule.upload);
            conn->upload_limit = left;
          }
        }
        if (rule.flags & LIMIT_FLAG_LIMITED) conn->flags |= CONN_LIMITED;
        // The smallest nonzero rate wins, together with its shared group if the rule has one.
        if (rule.rate != 0 && (rate == 0 || rule.rate < rate)) {
          rate = rule.rate;
          group = rule.shared_rate;
        }
        // Any rule in force turns on the debug lines below.
        quota_steps = true;
        if (!(rule.flags & LIMIT_FLAG_NOCOUNT) &&
            (rule.requests != 0 || rule.download != 0 || rule.upload != 0))
          counted.emplace_back(&rule, sr);
      }

      if (refusing) {
        page = refusing->template_name;
        time_refusal = refusing->block;
      } else if (!counted.empty()) {
        shared_used = use_shared;
        // Held only once every rule has admitted the request, and no more than it may use.
        Ticket ticket{conn->client_id, conn->requests, {}};
        // The reservation is the smaller of the allowance and the announced size: an allowance of
        // 5000 and a Content-Length of 1200 reserve 1200.
        const uint64_t upload = std::min(conn->upload_limit, upload_wanted(*conn));
        for (const auto &[rule, sr] : counted) {
          LimitCounters &c = *rule->counters;
          Hold h;
          h.counters = rule->counters;
          // A reset before the request ends bumps the epoch, and release then leaves the new
          // counts alone.
          h.epoch = c.epoch;
          h.request = rule->requests != 0;
          h.count_download = rule->download != 0;
          h.count_upload = rule->upload != 0;
          h.count_cached = (rule->flags & LIMIT_FLAG_LIMITED) != 0;
          // Downloads are counted block by block (download_account): nothing is held.
          h.download = 0;
          h.download_quota = rule->download;
          h.upload = h.count_upload ? upload : 0;
          if (sr) {
            h.key_requests = sr->key_requests;
            h.key_downloaded = sr->key_downloaded;
            h.key_uploaded = sr->key_uploaded;
            h.expire_at = sr->expire_at;
            h.request_shared = !sr->key_requests.empty();
            h.download_shared = !sr->key_downloaded.empty();
            h.shared_downloaded = sr->downloaded;
            // download_account subtracts this to learn what this process has added since the read.
            h.local_downloaded = c.downloaded;
          }
          // The local count grows even when Redis decided, so a later fallback to local counting
          // still includes this request.
          if (h.request) c.requests = add_capped(c.requests, 1);
          c.download_reserved = add_capped(c.download_reserved, h.download);
          c.upload_reserved = add_capped(c.upload_reserved, h.upload);
          ticket.holds.push_back(std::move(h));
        }
        // Any earlier ticket was already dropped by ticket_drop, so nothing is overwritten
        // unreleased.
        tickets_[conn] = std::move(ticket);
      }
    }
    // A request refused, or decided on this process's counts, is not counted in Redis.
    if (shared.ok && !shared_used)
      for (const SharedRule &r : shared.rules)
        if (!r.key_requests.empty())
          change_append(&undo, r.key_requests, "DECR", 1, r.expire_at);
  }
  // Sends nothing when undo is empty.
  shared_send(redis, undo);

  if (refusing) {
    // The page goes out with no lock held.
    conn->variables["LIMIT_TYPE"] = time_refusal ? "Time Limits" : "Max Requests";
    RefusalDetail d;
    // The rule's template, or "blocked" for a blocking rule and "maxrequests" for a request cap.
    d.template_name = !page.empty() ? page : time_refusal ? "blocked" : "maxrequests";
    request_refuse(conn, time_refusal ? REFUSE_LIMIT_TIME : REFUSE_LIMIT_REQUESTS, d);
    return 1;
  }
  // A rate takes effect only on a connection with a client.
  if (rate != 0 && conn->client) {
    if (!group) group = std::make_shared<LimitGroup>(rate);
    conn->client->SetRate(nullptr, std::move(group));
  }
  if (quota_steps) {
    putlog(LOG_DEBUG | LOG_LIMITS, "transfer download limit: %s",
           limit_text(conn->download_limit).c_str());
    putlog(LOG_DEBUG | LOG_LIMITS, "transfer upload limit: %s",
           limit_text(conn->upload_limit).c_str());
    if (rate != 0) putlog(LOG_DEBUG | LOG_LIMITS, "transfer download rate: %" PRIu64, rate);
  }
  return 0;
}

// Called for each downloaded block of n bytes. It returns false once any counted rule passes its
// quota, and true when idle, with no ticket, or with a ticket from another request.
bool LimitSection::download_account(CONNECTION_T *conn, uint64_t n) {
  if (idle_.load(std::memory_order_acquire)) return true;
  std::lock_guard g(counters_lock_);
  auto it = tickets_.find(conn);
  if (it == tickets_.end() || it->second.client_id != conn->client_id ||
      it->second.request != conn->requests)
    return true;
  bool within = true;
  for (Hold &h : it->second.holds) {
    if (!h.count_download) continue;
    LimitCounters &c = *h.counters;
    // counted_live grows even after an epoch change, so release does not count the same bytes
    // again.
    h.counted_live = add_capped(h.counted_live, n);
    if (h.epoch != c.epoch) continue;
    c.downloaded = add_capped(c.downloaded, n);
    // Shared: the array's count when checked, and what this process counted since.
    const uint64_t used = h.download_shared
        ? add_capped(h.shared_downloaded, sub_floored(c.downloaded, h.local_downloaded))
        : c.downloaded;
    // A zero quota never trips, and reaching the quota exactly is still within. Shared: 700 read
    // at check time, local 50 then and 350 now, gives 1000, over a quota of 900.
    if (h.download_quota != 0 && used > h.download_quota) within = false;
  }
  return within;
}

void LimitSection::update(CONNECTION_T *conn) {
  if (idle_.load(std::memory_order_acquire)) return;
  std::shared_ptr<RedisClient> redis;
  std::vector<RedisCommand> shared;
  {
    SectionReadLock guard(*this);
    std::lock_guard g(counters_lock_);
    auto it = tickets_.find(conn);
    if (it == tickets_.end()) return;
    Ticket ticket = std::move(it->second);
    tickets_.erase(it);
    redis = redis_;
    // A ticket from another client or request keeps its counts and returns only its reservations.
    if (ticket.client_id != conn->client_id || ticket.request != conn->requests) {
      release(ticket.holds, conn, End::ABANDONED, &shared);
    } else {
      // A request that ends with the section off or bypassed is not counted, as none checked
      // then.
      const bool counted = enabled_ && !(conn->bypass & BYPASS_LIMITS);
      release(ticket.holds, conn, counted ? End::FINISHED : End::WITHDRAWN, &shared);
    }
  }
  // The Redis changes go out with no lock held.
  shared_send(redis, shared);
}

void LimitSection::reset() { reset(local_now()); }

void LimitSection::reset(const struct tm &now) {
  SectionReadLock guard(*this);
  if (!enabled_) return;
  std::lock_guard g(counters_lock_);
  for (const Limit &rule : limits_) {
    LimitCounters &c = *rule.counters;
    // Only enabled rules that have counted something, and whose range no longer holds, are
    // cleared. Reservations stay, since their holds still return them.
    if (!rule.enabled || (c.downloaded == 0 && c.uploaded == 0 && c.requests == 0) ||
        time_holds(rule, now))
      continue;
    c.downloaded = c.uploaded = c.requests = 0;
    // Holds taken before this point stop touching the counters.
    c.epoch++;
    putlog(LOG_DEBUG | LOG_LIMITS, "limits: counters of rule \"%s\" cleared",
           rule.comment.c_str());
  }
}

// One entry per rule, in list order, read under both locks so the numbers agree with each other.
std::vector<LimitUsage> LimitSection::usage() const {
  SectionReadLock guard(*this);
  std::lock_guard g(counters_lock_);
  std::vector<LimitUsage> out;
  for (const Limit &rule : limits_) {
    const LimitCounters &c = *rule.counters;
    out.push_back({c.downloaded, c.uploaded, c.requests, c.download_reserved, c.upload_reserved});
  }
  return out;
}

std::size_t LimitSection::requests_in_flight() const {
  // tickets_ is guarded by counters_lock_ alone, so the section lock is not needed.
  std::lock_guard g(counters_lock_);
  return tickets_.size();
}

void limits_reset(void *) {
  // The argument is unused.
  if (limit_section) limit_section->reset();
}

// Shows the allowances the last check left on the connection, escapes the title, and writes the
// access-log record after the page.
void limits_show(CONNECTION_T *conn) {
  const HEADER *h = conn->header.get();
  const std::string title =
      string_to_html("Transfer limits for " + (h ? h->host + h->file : std::string()));
  std::string content = "<table class=\"bigdialog\" align=\"center\">\n"
                        "<tr class=\"dialoghead\"><td colspan=\"2\">" + title + "</td></tr>\n";
  const auto row = [&](const char *name, uint64_t limit) {
    content += std::string("<tr><td>") + name + "</td><td>" +
               (limit == NO_LIMIT ? std::string("no limit") : filesize(limit)) + "</td></tr>\n";
  };
  row("Download limit", conn->download_limit);
  row("Upload limit", conn->upload_limit);
  content += "</table>\n";
  interface_send_page(conn, title, content);
  conn->log_entry.from_proxy();
  request_log_write(conn);
}
