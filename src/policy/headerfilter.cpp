/*
 * Filters request and response header lines by configured rules. update() rebuilds the allow, deny
 * and insert lists under the write lock; filter() walks a head's lines, keeps the framing ones,
 * lets policy_decide judge the rest against the allow and deny lists, then appends the insert
 * lines that apply. The result goes to the head's filtered list, and HDR_FILTERED tells the writer
 * to send that list; removals and insertions are logged with credential values masked.
 */
#include "policy/headerfilter.h"

#include <strings.h>

#include "core/log.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "policy/policy.h"

HeaderSection *header_section = nullptr;

namespace {

// Lines that frame the message or route it: never removed by rules.
bool framing_line(std::string_view name) {
  return iequals(name, "Host") || iequals(name, "Content-Length") ||
         iequals(name, "Transfer-Encoding");
}

// What the "removed:" and "added:" lines may show of a value: never credentials or session
// tokens.
const char *shown_value(const std::string &name, const std::string &value) {
  // Cookie lines and both authorization lines log as "*"; any other value is returned as a pointer
  // into `value`, valid only while that string lives.
  if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
      header_cookie_line(name))
    return "*";
  return value.c_str();
}

std::shared_ptr<const Regex> pattern(const std::string &text) {
  // An empty text gives no pattern, which found() treats as no condition on that part.
  if (text.empty()) return nullptr;
  return reg_compile(text, REG_OPT_CASELESS);
}

Header rule_build(const Item &item, bool patterns) {
  const FieldVector &f = item.fields;
  Header r;
  r.enabled = f[HDRFILTER_RULE_ENABLED].int_value != 0;
  r.comment = f[HDRFILTER_RULE_COMMENT].text;
  r.groups = f[HDRFILTER_RULE_GROUPS].string_list;
  r.profiles = f[HDRFILTER_RULE_PROFILES].string_list;
  r.name = f[HDRFILTER_RULE_NAME].text;
  r.value = f[HDRFILTER_RULE_VALUE].text;
  r.direction = f[HDRFILTER_RULE_DIRECTION].int_value;
  // Insert rules keep name and value as literal text for the added line, so nothing is compiled
  // for them.
  if (patterns) {
    r.name_pattern = pattern(r.name);
    r.value_pattern = pattern(r.value);
  }
  return r;
}

bool applies(const Header &r, const CONNECTION_T &conn, int direction) {
  // direction is a bit mask: a rule with 3 fits both heads, while one with 2 fails for a request
  // because 2 & 1 is 0.
  return r.enabled && (r.direction & direction) && profile_find(conn.groups, r.groups) &&
         profile_find(conn.profiles, r.profiles);
}

// A pattern that does not compile places no condition, as an empty one. A search that fails
// counts as a match for a deny rule and as none for an allow rule.
bool found(const Header &r, const std::shared_ptr<const Regex> &p, const std::string &text) {
  if (!p) return true;
  const RegResult result = reg_exec(*p, text);
  return r.refusing ? reg_hit_refusing(result) : reg_hit_admitting(result);
}

}  // namespace

HeaderSection::HeaderSection() : Section(HDRFILTER_SPEC) {}

void HeaderSection::update() {
  enabled_ = globals[HDRFILTER_ENABLED].int_value != 0;
  defaultdeny_ = globals[HDRFILTER_DEFAULTDENY].int_value != 0;
  allow_.clear();
  deny_.clear();
  insert_.clear();
  for (const Item &item : subsections[HDRFILTER_SUB_ALLOW].items) allow_.push_back(rule_build(item, true));
  for (const Item &item : subsections[HDRFILTER_SUB_DENY].items) {
    deny_.push_back(rule_build(item, true));
    // Only deny rules get this flag; allow and insert rules keep false, so for them a failed
    // search is no match.
    deny_.back().refusing = true;
  }
  for (const Item &item : subsections[HDRFILTER_SUB_INSERT].items) {
    Header r = rule_build(item, false);
    if (framing_line(r.name) || iequals(r.name, "Connection")) {
      putlog(LOG_ERROR | LOG_HEADER, "header filter: insert rule for %s refused: it would frame or route the message",
             r.name.c_str());
      continue;
    }
    insert_.push_back(std::move(r));
  }
  // Allow rules alone do not make the filter active; while inactive, filter() returns before
  // taking the lock.
  active_ = enabled_ && (defaultdeny_ || !deny_.empty() || !insert_.empty());
}

void HeaderSection::filter(CONNECTION_T *conn, int direction) {
  if (!active_.load(std::memory_order_relaxed) || (conn->bypass & BYPASS_HEADER)) return;
  HEADER *h = direction == HDRFILTER_REQUEST ? conn->header.get() : conn->rheader.get();
  if (!h) return;
  const char *side = direction == HDRFILTER_REQUEST ? "client" : "server";

  SectionReadLock guard(*this);
  // Tested again under the lock, since update() may have run after the unlocked load of active_.
  if (!enabled_) return;
  // Cleared first so that a second call rebuilds the list rather than appending to an earlier
  // result.
  h->filtered.clear();
  for (const HTTP_HEADER &line : h->headers) {
    // Framing lines are kept without consulting any rule, whatever defaultdeny says.
    bool keep = framing_line(line.name);
    if (!keep) {
      keep = policy_decide(defaultdeny_, allow_, deny_, [&](const Header &r) {
               return applies(r, *conn, direction) && found(r, r.name_pattern, line.name) &&
                              found(r, r.value_pattern, line.value)
                          ? RuleMatch::YES
                          : RuleMatch::NO;
             }).admitted;
    }
    if (keep) {
      h->filtered.push_back(line);
      continue;
    }
    // A line kept in a slot is written from the slot: removing it means emptying that.
    if (!line.pass) header_slot_clear(h, line.name);
    putlog(LOG_HEADER, "removed: from %s: %s: %s", side, line.name.c_str(),
           shown_value(line.name, line.value));
  }
  for (const Header &r : insert_) {
    // Inserted lines follow every kept line; an insert rule with an empty name or value adds
    // nothing.
    if (!applies(r, *conn, direction) || r.name.empty() || r.value.empty()) continue;
    h->filtered.push_back({true, r.name, r.value});
    putlog(LOG_HEADER, "added: to %s: %s: %s", side, r.name.c_str(), shown_value(r.name, r.value));
  }
  // Set even when no line was removed or added, so the writer sends the filtered list whenever
  // filtering got this far.
  h->flags |= HDR_FILTERED;
}

void header_filter(CONNECTION_T *conn, int direction) {
  if (header_section) header_section->filter(conn, direction);
}
