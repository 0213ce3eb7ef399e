// Limits section: time-range refusals and request, volume and bandwidth quotas.
//
// Quotas are counted per rule and shared by every request the rule applies to, under the
// section's counter lock, so that parallel requests can never overrun a quota together: a
// request counts against the request quota at once when it is checked and holds the upload it
// announced until it ends, when the bytes it really moved replace what it held; each block it
// downloads counts at once (download_account), and the block that passes the quota stops it.
#pragma once

#include <atomic>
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

struct CONNECTION_T;
class LimitGroup;

enum LimitGlobal : int { LIMITS_ENABLED = 0 };
enum LimitSub : int { LIMITS_SUB_LIMITS = 0 };
// The five time ranges are optional: an inactive one leaves its part of the bound unset.
enum LimitRuleField : int {
  LIMIT_RULE_ENABLED = 0, LIMIT_RULE_COMMENT, LIMIT_RULE_GROUPS, LIMIT_RULE_PROFILES,
  LIMIT_RULE_BLOCK, LIMIT_RULE_TEMPLATE, LIMIT_RULE_MONTH, LIMIT_RULE_DAY, LIMIT_RULE_WEEKDAY,
  LIMIT_RULE_HOUR, LIMIT_RULE_MINUTE, LIMIT_RULE_DOWNLOAD, LIMIT_RULE_UPLOAD,
  LIMIT_RULE_REQUESTS, LIMIT_RULE_RATE, LIMIT_RULE_TIMEALL, LIMIT_RULE_FLAGS,
};

inline constexpr FieldSpec LIMITS_GLOBALS[] = { {"enabled", FT_BOOL} };
inline constexpr FieldSpec LIMIT_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"block", FT_BOOL}, {"template", FT_STRING},
  {"month", FT_INT_RANGE}, {"day", FT_INT_RANGE}, {"weekday", FT_INT_RANGE},
  {"hour", FT_INT_RANGE}, {"minute", FT_INT_RANGE}, {"download", FT_FILE_SIZE},
  {"upload", FT_FILE_SIZE}, {"requests", FT_UINT}, {"rate", FT_FILE_SIZE},
  {"timeall", FT_BOOL}, {"flags", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec LIMITS_SUBSECTIONS[] = { {"limits", LIMIT_RULE_FIELDS} };
inline constexpr SectionSpec LIMITS_SPEC = { "limits", LIMITS_GLOBALS, LIMITS_SUBSECTIONS };

static_assert(std::size(LIMITS_GLOBALS) == LIMITS_ENABLED + 1);
static_assert(std::size(LIMITS_SUBSECTIONS) == LIMITS_SUB_LIMITS + 1);
static_assert(std::size(LIMIT_RULE_FIELDS) == LIMIT_RULE_FLAGS + 1);

// Bits of a rule's `flags`, in the order of the schema's option list.
enum LimitFlag : int {
  LIMIT_FLAG_LIMITED = 0x1,     // CONN_LIMITED, and downloads from the cache count too
  LIMIT_FLAG_NOCOUNT = 0x2,     // the rule's counters never grow
  LIMIT_FLAG_SHAREDRATE = 0x4,  // every matching connection shares one bandwidth group
};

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
  // Counter lock held.
  static void release(const std::vector<Hold> &holds, const CONNECTION_T *conn, End end);
  // Removes the connection's ticket, giving its holds back: withdrawn when it is this
  // request's (checked again), abandoned when an earlier one's. Counter lock held.
  void ticket_drop(const CONNECTION_T *conn);

  bool enabled_ = false;
  // No rule can apply (section off, or no enabled rule): a request costs no lock and no
  // clock reading. Set by update().
  std::atomic<bool> idle_{true};
  std::vector<Limit> limits_;  // guarded by the section lock

  mutable std::mutex counters_lock_;  // counters and tickets; taken inside the section lock
  std::map<const CONNECTION_T *, Ticket> tickets_;
};
extern LimitSection *limit_section;

// The repeating one-second timer: LimitSection::reset.
void limits_reset(void *);
// The page of the URL command "limits": the allowances that apply to this request.
void limits_show(CONNECTION_T *conn);
