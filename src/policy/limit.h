// Limits section: time-range refusals and request, volume and bandwidth quotas.
//
// Quotas are counted per rule and shared by every request the rule applies to, under the
// section's counter lock, so that parallel requests can never overrun a quota together: a
// request counts against the request quota at once when it is checked and holds the upload it
// announced until it ends, when the bytes it really moved replace what it held; each block it
// downloads counts at once (download_account), and the block that passes the quota stops it.
//
// With the global `redis` naming a server, the request, download and upload counters of each
// rule are also kept there, so that every instance of an array shares one quota. The request
// is counted there atomically when it is checked (INCR, taken back if the request is refused
// or checked again); the bytes are added when it ends (INCRBY). Counters of this process
// still count everything this instance serves: they decide whenever the server is down or
// erring, and Redis is used again as soon as it answers.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/section.h"
#include "core/misc.h"
#include "net/redis.h"

struct CONNECTION_T;
class LimitGroup;

enum LimitGlobal : int { LIMITS_ENABLED = 0, LIMITS_REDIS };
enum LimitSub : int { LIMITS_SUB_LIMITS = 0 };
// The five time ranges are optional: an inactive one leaves its part of the bound unset.
enum LimitRuleField : int {
  LIMIT_RULE_ENABLED = 0, LIMIT_RULE_COMMENT, LIMIT_RULE_GROUPS, LIMIT_RULE_PROFILES,
  LIMIT_RULE_BLOCK, LIMIT_RULE_TEMPLATE, LIMIT_RULE_MONTH, LIMIT_RULE_DAY, LIMIT_RULE_WEEKDAY,
  LIMIT_RULE_HOUR, LIMIT_RULE_MINUTE, LIMIT_RULE_DOWNLOAD, LIMIT_RULE_UPLOAD,
  LIMIT_RULE_REQUESTS, LIMIT_RULE_RATE, LIMIT_RULE_TIMEALL, LIMIT_RULE_FLAGS,
};

inline constexpr FieldSpec LIMITS_GLOBALS[] = { {"enabled", FT_BOOL}, {"redis", FT_STRING} };
inline constexpr FieldSpec LIMIT_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"block", FT_BOOL}, {"template", FT_STRING},
  {"month", FT_INT_RANGE}, {"day", FT_INT_RANGE}, {"weekday", FT_INT_RANGE},
  {"hour", FT_INT_RANGE}, {"minute", FT_INT_RANGE}, {"download", FT_FILE_SIZE},
  {"upload", FT_FILE_SIZE}, {"requests", FT_UINT}, {"rate", FT_FILE_SIZE},
  {"timeall", FT_BOOL}, {"flags", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec LIMITS_SUBSECTIONS[] = { {"limits", LIMIT_RULE_FIELDS} };
inline constexpr SectionSpec LIMITS_SPEC = { "limits", LIMITS_GLOBALS, LIMITS_SUBSECTIONS };

static_assert(std::size(LIMITS_GLOBALS) == LIMITS_REDIS + 1);
static_assert(std::size(LIMITS_SUBSECTIONS) == LIMITS_SUB_LIMITS + 1);
static_assert(std::size(LIMIT_RULE_FIELDS) == LIMIT_RULE_FLAGS + 1);

// Bits of a rule's `flags`, in the order of the schema's option list.
enum LimitFlag : int {
  LIMIT_FLAG_LIMITED = 0x1,     // CONN_LIMITED, and downloads from the cache count too
  LIMIT_FLAG_NOCOUNT = 0x2,     // the rule's counters never grow
  LIMIT_FLAG_SHAREDRATE = 0x4,  // every matching connection shares one bandwidth group
};

// Shared counters. A rule's keys are LIMITS_REDIS_PREFIX "<position>:<hash of its counting
// fields>:<end of its current window>:" followed by "requests", "downloaded" or "uploaded":
// a changed rule, or the next occurrence of its time range, starts from 0 on every instance.
// A key expires when its window ends (EXPIREAT); a rule without time range (or one whose range
// does not end within the horizon of limit_window_end) has no window, and its keys expire
// LIMITS_REDIS_IDLE_TTL after their last change.
inline constexpr const char LIMITS_REDIS_PREFIX[] = "quillmoss:limits:";
inline constexpr long LIMITS_REDIS_IDLE_TTL = 30L * 24 * 3600;
// Fixed and short, as a request waits for it: bounds each exchange, its connect included.
inline constexpr std::chrono::milliseconds LIMITS_REDIS_TIMEOUT{500};
// A server that failed is left alone this long: meanwhile requests count here at no cost.
inline constexpr std::chrono::milliseconds LIMITS_REDIS_RETRY{5000};
// The "unreachable" log line comes at most this often.
inline constexpr time_t LIMITS_REDIS_LOG_INTERVAL = 60;

// What a rule has used up within its current time range. The reserved amounts belong to
// requests in flight and outlive a clearing of the range's counters.
struct LimitCounters {
  uint64_t downloaded = 0, uploaded = 0, requests = 0;
  uint64_t download_reserved = 0, upload_reserved = 0;
  // Grows at every clearing: a request checked before it no longer counts in this range.
  uint64_t epoch = 0;
};

// One rule, built from one item by update().
struct Limit {
  bool enabled = false;
  std::string comment;
  StringList groups, profiles;
  bool block = false;
  std::string template_name;
  tm_partial from, to;  // the year is never set
  bool has_time_range = false;
  uint64_t download = 0, upload = 0, requests = 0, rate = 0;  // 0: no quota, no throttling
  bool timeall = false;
  int flags = 0;
  // Shared with the holds of requests in flight, so a rebuilt rule list leaves them harmless.
  std::shared_ptr<LimitCounters> counters;
  std::shared_ptr<LimitGroup> shared_rate;  // LIMIT_FLAG_SHAREDRATE with a rate
  std::string redis_key;  // LIMITS_REDIS_PREFIX "<position>:<hash>" (limit_redis_key)
  // The end of the window that held at window_from, valid until window_until; under the
  // section's counter lock.
  mutable time_t window_from = 0, window_until = 0, window_end = 0;
};

// The shared identity of the rule at `position`: the same on every instance and after a
// restart, another one when a field that decides what the rule counts changes.
std::string limit_redis_key(const Limit &rule, std::size_t position);
// The first minute, hour, day or month boundary (the finest part the range sets) after
// `now` at which the rule's time range no longer holds, as a calendar time; 0 for a rule
// without time range or one whose range holds throughout the search horizon (a month of
// minutes, a year of hours, two years of days or months).
time_t limit_window_end(const Limit &rule, const struct tm &now);

// When the state of the shared counters deserves a log line: a failure at most once a
// LIMITS_REDIS_LOG_INTERVAL, and the first success after a failure that was logged.
class LimitRedisState {
 public:
  enum Say { QUIET, DOWN, BACK };
  Say failed(time_t now);
  Say succeeded();

 private:
  std::mutex lock_;
  bool announced_ = false;  // a DOWN line went out and no BACK line since
  bool ever_logged_ = false;
  time_t logged_ = 0;
};

// A rule's counters as the tests and the interface read them.
struct LimitUsage {
  uint64_t downloaded = 0, uploaded = 0, requests = 0;
  uint64_t download_reserved = 0, upload_reserved = 0;
};

class LimitSection : public Section {
 public:
  LimitSection();
  // Rebuilds the rules; every counter starts again from 0.
  void update() override;

  // Before a request (the pipeline asks twice; the request is counted once): 1 when a rule
  // refused it (the page and the access-log record are done), else 0. Sets the connection's
  // download and upload allowances and the client socket's bandwidth for this request only.
  int check_and_block(CONNECTION_T *conn);
  int check_and_block(CONNECTION_T *conn, const struct tm &now);
  // After a request: what it held is released and the bytes it moved are counted.
  void update(CONNECTION_T *conn);
  // Each block a request downloads from the network counts at once in its rules, so parallel
  // requests share a download quota without any of them holding it whole: false when a
  // rule's quota is now passed (the transfer stops).
  bool download_account(CONNECTION_T *conn, uint64_t n);
  // Clears the counters of enabled rules whose time range does not hold `now`.
  void reset();
  void reset(const struct tm &now);

  // Counters of each rule, in rule order.
  std::vector<LimitUsage> usage() const;
  // Requests checked and not yet ended.
  std::size_t requests_in_flight() const;

 private:
  // What one admitted request holds of one rule.
  struct Hold {
    std::shared_ptr<LimitCounters> counters;
    uint64_t epoch = 0;
    bool request = false;
    uint64_t download = 0, upload = 0;
    bool count_download = false, count_upload = false, count_cached = false;
    uint64_t download_quota = 0;  // the rule's quota, 0: none
    uint64_t counted_live = 0;    // bytes download_account already counted
    // Shared counters: empty keys when the request was counted in this process only.
    std::string key_requests, key_downloaded, key_uploaded;
    time_t expire_at = 0;          // end of the window; 0: LIMITS_REDIS_IDLE_TTL
    bool request_shared = false;   // the request was counted in Redis (taken back if withdrawn)
    bool download_shared = false;  // the download quota is judged on the shared counter:
    uint64_t shared_downloaded = 0, local_downloaded = 0;  // both counters when checked
  };
  // One counting rule in force, read from Redis for a check.
  struct SharedRule {
    std::size_t index = 0;
    std::string key_requests, key_downloaded, key_uploaded;  // empty: no such quota
    time_t expire_at = 0;
    uint64_t requests = 0, downloaded = 0, uploaded = 0;  // requests: with this one
  };
  struct SharedRead {
    bool ok = false;
    uint64_t generation = 0;
    std::vector<SharedRule> rules;
    const SharedRule *find(std::size_t index) const;
  };
  // The holds of the request a connection is making: the request is known by the
  // connection's id and request number, so a record reused for another connection, or a
  // request whose end was never reported, is told apart from the one asking again.
  struct Ticket {
    unsigned client_id = 0;
    int request = 0;
    std::vector<Hold> holds;
  };

  // Takes back what a previous check gave the connection: a rate or an allowance never
  // outlives the request it was made for.
  static void take_back(CONNECTION_T *conn);

  // How a request gives its holds back.
  enum class End {
    FINISHED,   // it ended: the bytes it moved count in the ranges it was checked in
    WITHDRAWN,  // it does not count at all (checked again, or ended bypassed)
    ABANDONED,  // its end never came: it keeps its request count, its bytes are unknown
  };

  bool in_force(const Limit &rule, const CONNECTION_T &conn, const struct tm &now) const;
  // Counter lock held. What the shared counters must learn is appended to `shared`.
  static void release(const std::vector<Hold> &holds, const CONNECTION_T *conn, End end,
                      std::vector<RedisCommand> *shared);
  // Removes the connection's ticket, giving its holds back: withdrawn when it is this
  // request's (checked again), abandoned when an earlier one's. Counter lock held.
  void ticket_drop(const CONNECTION_T *conn, std::vector<RedisCommand> *shared);
  // The window end of a rule in force at `now` (cached in the rule). Counter lock held.
  static time_t window_of(const Limit &rule, const struct tm &now, time_t now_t);
  // Before a check, with no lock held across the exchange: takes back what the connection's
  // previous check counted, counts this request in Redis for every counting rule in force
  // and reads their byte counters. `read->ok` stays false when Redis is not used or failed.
  void shared_read(CONNECTION_T *conn, const struct tm &now, SharedRead *read);
  // Sends `commands` to the server (when one is configured), with no lock held; false when
  // it failed. Logs the changes of state.
  bool shared_send(const std::shared_ptr<RedisClient> &redis,
                   const std::vector<RedisCommand> &commands,
                   std::vector<REDIS_REPLY> *replies = nullptr);

  bool enabled_ = false;
  // No rule can apply (section off, or no enabled rule): a request costs no lock and no
  // clock reading. Set by update().
  std::atomic<bool> idle_{true};
  std::vector<Limit> limits_;  // guarded by the section lock
  std::shared_ptr<RedisClient> redis_;  // section lock; null: counting in this process only
  uint64_t generation_ = 0;  // grows at each update(): a rebuilt rule list is told apart
  LimitRedisState redis_state_;

  mutable std::mutex counters_lock_;  // counters and tickets; taken inside the section lock
  std::map<const CONNECTION_T *, Ticket> tickets_;
};
extern LimitSection *limit_section;

// The repeating one-second timer: LimitSection::reset.
void limits_reset(void *);
// The page of the URL command "limits": the allowances that apply to this request.
void limits_show(CONNECTION_T *conn);
