#include "policy/limit.h"

#include <algorithm>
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

LimitSection *limit_section = nullptr;

namespace {

uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t sub_floored(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// What is left of a quota once `used` is taken from it. Never NO_LIMIT: the transfer code
// reads that value as no limit at all.
uint64_t allowance(uint64_t quota, uint64_t used) {
  const uint64_t left = sub_floored(quota, used);
  return left >= NO_LIMIT ? NO_LIMIT - 1 : left;
}

// Bytes of request body the request announces; the whole allowance for a chunked body, whose
// size shows only as it arrives.
uint64_t upload_wanted(const CONNECTION_T &conn) {
  const HEADER *h = conn.header.get();
  if (!h) return 0;
  if (h->chunked) return UINT64_MAX;
  return (h->flags & HDR_LENGTH) ? h->content_length : 0;
}

std::string limit_text(uint64_t limit) {
  return limit == NO_LIMIT ? std::string("no limit") : std::to_string(limit);
}

void range_build(const Field &field, tm_partial::Part *from, tm_partial::Part *to,
                 bool *has_range) {
  if (!field.enabled || (field.optional && !field.active)) return;
  *from = {true, field.int_value};
  *to = {true, field.int_value2};
  *has_range = true;
}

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
  if ((r.flags & LIMIT_FLAG_SHAREDRATE) && r.rate != 0)
    r.shared_rate = std::make_shared<LimitGroup>(r.rate);
  return r;
}

bool time_holds(const Limit &rule, const struct tm &now) {
  if (!rule.has_time_range) return true;
  return rule.timeall ? in_alltimerange(now, rule.from, rule.to)
                      : in_absolutetimerange(now, rule.from, rule.to);
}

// Names of the variables of a request's allowances, built once.
const std::string VAR_DOWNLOADLIMIT = "DOWNLOADLIMIT";
const std::string VAR_UPLOADLIMIT = "UPLOADLIMIT";

struct tm local_now() {
  struct tm now {};
  const time_t t = ::time(nullptr);
  localtime_r(&t, &now);
  return now;
}

}  // namespace

LimitSection::LimitSection() : Section(LIMITS_SPEC) {}

void LimitSection::update() {
  enabled_ = globals[LIMITS_ENABLED].int_value != 0;
  std::vector<Limit> rules;
  for (const Item &item : subsections[LIMITS_SUB_LIMITS].items) rules.push_back(limit_build(item));
  limits_ = std::move(rules);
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
  return rule.enabled && profile_find(conn.groups, rule.groups) &&
         profile_find(conn.profiles, rule.profiles) && time_holds(rule, now);
}

void LimitSection::release(const std::vector<Hold> &holds, const CONNECTION_T *conn,
                           End end) {
  for (const Hold &h : holds) {
    LimitCounters &c = *h.counters;
    c.download_reserved = sub_floored(c.download_reserved, h.download);
    c.upload_reserved = sub_floored(c.upload_reserved, h.upload);
    // Counters cleared since the request was checked belong to a range it no longer counts in.
    if (h.epoch != c.epoch) continue;
    if (end == End::WITHDRAWN) {
      if (h.request) c.requests = sub_floored(c.requests, 1);
      continue;
    }
    if (end != End::FINISHED) continue;
    const bool from_network = !conn->cache || (conn->flags & CONN_CACHING);
    // Network bytes were counted as they came; what is left came from the cache.
    if (h.count_download && (from_network || h.count_cached))
      c.downloaded = add_capped(c.downloaded, sub_floored(conn->downloaded, h.counted_live));
    if (h.count_upload) c.uploaded = add_capped(c.uploaded, conn->uploaded);
  }
}

void LimitSection::ticket_drop(const CONNECTION_T *conn) {
  auto it = tickets_.find(conn);
  if (it == tickets_.end()) return;
  const bool same = it->second.client_id == conn->client_id && it->second.request == conn->requests;
  // An earlier request whose end never came was served all the same: it keeps its count.
  release(it->second.holds, conn, same ? End::WITHDRAWN : End::ABANDONED);
  tickets_.erase(it);
}

void LimitSection::take_back(CONNECTION_T *conn) {
  if (conn->client) conn->client->SetRate(nullptr, nullptr);
  // A limit's variable is only ever set with the allowance it describes: a request that has
  // no allowance has no variable to take back either.
  if (conn->download_limit != NO_LIMIT) conn->variables.erase(VAR_DOWNLOADLIMIT);
  if (conn->upload_limit != NO_LIMIT) conn->variables.erase(VAR_UPLOADLIMIT);
  conn->download_limit = NO_LIMIT;
  conn->upload_limit = NO_LIMIT;
  conn->flags &= ~static_cast<uint32_t>(CONN_LIMITED);
}

int LimitSection::check_and_block(CONNECTION_T *conn) {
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
  const bool interface = isthis_interface_request(conn);

  const Limit *refusing = nullptr;
  std::string page;
  bool quota_steps = false;
  uint64_t rate = 0;
  std::shared_ptr<LimitGroup> group;
  {
    SectionReadLock guard(*this);
    std::lock_guard g(counters_lock_);
    ticket_drop(conn);
    if (interface || !enabled_ || (conn->bypass & BYPASS_LIMITS)) return 0;

    std::vector<const Limit *> counted;
    for (const Limit &rule : limits_) {
      if (!in_force(rule, *conn, now)) continue;
      const LimitCounters &c = *rule.counters;
      if (rule.block || (rule.requests != 0 && c.requests >= rule.requests)) {
        refusing = &rule;
        break;
      }
      if (rule.download != 0) {
        const uint64_t left = allowance(rule.download, add_capped(c.downloaded, c.download_reserved));
        if (left < conn->download_limit) {
          conn->variables[VAR_DOWNLOADLIMIT] = std::to_string(rule.download);
          conn->download_limit = left;
        }
      }
      if (rule.upload != 0) {
        const uint64_t left = allowance(rule.upload, add_capped(c.uploaded, c.upload_reserved));
        if (left < conn->upload_limit) {
          conn->variables[VAR_UPLOADLIMIT] = std::to_string(rule.upload);
          conn->upload_limit = left;
        }
      }
      if (rule.flags & LIMIT_FLAG_LIMITED) conn->flags |= CONN_LIMITED;
      if (rule.rate != 0 && (rate == 0 || rule.rate < rate)) {
        rate = rule.rate;
        group = rule.shared_rate;
      }
      quota_steps = true;
      if (!(rule.flags & LIMIT_FLAG_NOCOUNT) &&
          (rule.requests != 0 || rule.download != 0 || rule.upload != 0))
        counted.push_back(&rule);
    }

    if (refusing) {
      page = refusing->template_name;
    } else if (!counted.empty()) {
      // Held only once every rule has admitted the request, and no more than it may use.
      Ticket ticket{conn->client_id, conn->requests, {}};
      const uint64_t upload = std::min(conn->upload_limit, upload_wanted(*conn));
      for (const Limit *rule : counted) {
        LimitCounters &c = *rule->counters;
        Hold h;
        h.counters = rule->counters;
        h.epoch = c.epoch;
        h.request = rule->requests != 0;
        h.count_download = rule->download != 0;
        h.count_upload = rule->upload != 0;
        h.count_cached = (rule->flags & LIMIT_FLAG_LIMITED) != 0;
        // Downloads are counted block by block (download_account): nothing is held.
        h.download = 0;
        h.download_quota = rule->download;
        h.upload = h.count_upload ? upload : 0;
        if (h.request) c.requests = add_capped(c.requests, 1);
        c.download_reserved = add_capped(c.download_reserved, h.download);
        c.upload_reserved = add_capped(c.upload_reserved, h.upload);
        ticket.holds.push_back(std::move(h));
      }
      tickets_[conn] = std::move(ticket);
    }
  }

  if (refusing) {
    // The page goes out with no lock held.
    const bool time_refusal = refusing->block;
    conn->variables["LIMIT_TYPE"] = time_refusal ? "Time Limits" : "Max Requests";
    RefusalDetail d;
    d.template_name = !page.empty() ? page : time_refusal ? "blocked" : "maxrequests";
    request_refuse(conn, time_refusal ? REFUSE_LIMIT_TIME : REFUSE_LIMIT_REQUESTS, d);
    return 1;
  }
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
    h.counted_live = add_capped(h.counted_live, n);
    if (h.epoch != c.epoch) continue;
    c.downloaded = add_capped(c.downloaded, n);
    if (h.download_quota != 0 && c.downloaded > h.download_quota) within = false;
  }
  return within;
}

void LimitSection::update(CONNECTION_T *conn) {
  if (idle_.load(std::memory_order_acquire)) return;
  SectionReadLock guard(*this);
  std::lock_guard g(counters_lock_);
  auto it = tickets_.find(conn);
  if (it == tickets_.end()) return;
  Ticket ticket = std::move(it->second);
  tickets_.erase(it);
  if (ticket.client_id != conn->client_id || ticket.request != conn->requests) {
    release(ticket.holds, conn, End::ABANDONED);
    return;
  }
  // A request that ends with the section off or bypassed is not counted, as none checked then.
  const bool counted = enabled_ && !(conn->bypass & BYPASS_LIMITS);
  release(ticket.holds, conn, counted ? End::FINISHED : End::WITHDRAWN);
}

void LimitSection::reset() { reset(local_now()); }

void LimitSection::reset(const struct tm &now) {
  SectionReadLock guard(*this);
  if (!enabled_) return;
  std::lock_guard g(counters_lock_);
  for (const Limit &rule : limits_) {
    LimitCounters &c = *rule.counters;
    if (!rule.enabled || (c.downloaded == 0 && c.uploaded == 0 && c.requests == 0) ||
        time_holds(rule, now))
      continue;
    c.downloaded = c.uploaded = c.requests = 0;
    c.epoch++;
    putlog(LOG_DEBUG | LOG_LIMITS, "limits: counters of rule \"%s\" cleared",
           rule.comment.c_str());
  }
}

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
  std::lock_guard g(counters_lock_);
  return tickets_.size();
}

void limits_reset(void *) {
  if (limit_section) limit_section->reset();
}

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
