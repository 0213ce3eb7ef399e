/*
 * Decides whether a response may be delivered by testing its host, path and content type against
 * an allow list and a deny list of rules. update() rebuilds both lists from the configuration,
 * together with one index per list over the three pattern fields. check() lets policy_decide_by
 * weigh the two lists under the defaultdeny setting, each list answering with its first candidate
 * that passes the index, its patterns and its group and profile conditions. check_and_block runs
 * the check under the section read lock and, on a refusal, fills the connection's variables, has
 * the refusal page sent with status 403 and marks the access-log record.
 */
#include "policy/mime.h"

#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "policy/policy.h"

MimeSection *mime_section = nullptr;

namespace {

// Positions of the three pattern fields in the index; index_build and the texts array of
// first_match must use the same order.
enum : std::size_t { FIELD_HOST = 0, FIELD_FILE, FIELD_MIMETYPE, FIELD_COUNT };

Mime rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Mime r;
  r.item = &item;
  r.enabled = f[MIME_RULE_ENABLED].int_value != 0;
  r.comment = f[MIME_RULE_COMMENT].text;
  r.groups = f[MIME_RULE_GROUPS].string_list;
  r.profiles = f[MIME_RULE_PROFILES].string_list;
  r.host = f[MIME_RULE_HOST].text;
  r.file = f[MIME_RULE_FILE].text;
  r.mimetype = f[MIME_RULE_MIMETYPE].text;
  r.templ = f[MIME_RULE_TEMPLATE].text;
  return r;
}

// Each field gets one pattern per rule, empty ones included, so a candidate number from the index
// is the rule's position in `rules`.
void index_build(RuleIndex *index, const std::vector<Mime> &rules) {
  std::vector<std::vector<std::string>> patterns(FIELD_COUNT);
  for (const Mime &r : rules) {
    patterns[FIELD_HOST].push_back(r.host);
    patterns[FIELD_FILE].push_back(r.file);
    patterns[FIELD_MIMETYPE].push_back(r.mimetype);
  }
  index->build(patterns);
}

// What the rules of one response are tested against.
struct MimeTarget {
  std::string host, path;
  std::string type;       // the response's content type, "" when it has none
  bool typed = false;
};

MimeTarget target_of(const CONNECTION_T &conn) {
  MimeTarget t;
  if (conn.header) {
    t.host = policy_host_text(conn.header->host);
    t.path = policy_path_text(conn.header->file);
  }
  if (conn.rheader && !conn.rheader->content_type.empty()) {
    t.type = conn.rheader->content_type;
    t.typed = true;
  }
  return t;
}

PolicyScan<Mime> first_match(const std::vector<Mime> &rules, const RuleIndex &index,
                             const CONNECTION_T &conn, const MimeTarget &t, bool deny) {
  // Reused by each call on this thread to spare an allocation; it is cleared because it still
  // holds the previous call's candidates.
  thread_local std::vector<uint32_t> candidates;
  candidates.clear();
  const std::string_view texts[FIELD_COUNT] = {t.host, t.path, t.type};
  index.candidates(texts, &candidates);
  const MultiMatch &types = index.field(FIELD_MIMETYPE);
  for (uint32_t i : candidates) {
    const Mime &r = rules[i];
    if (!r.enabled || !profile_find(conn.groups, r.groups) ||
        !profile_find(conn.profiles, r.profiles))
      continue;
    // A response without a content type never meets a rule about content types.
    if (types.has_pattern(i) && (!t.typed || !types.confirm(i, t.type, deny))) continue;
    if (!index.field(FIELD_HOST).confirm(i, t.host, deny) ||
        !index.field(FIELD_FILE).confirm(i, t.path, deny))
      continue;
    return {&r, false};
  }
  return {};
}


}  // namespace

MimeSection::MimeSection() : Section(MIME_SPEC) {}

// Called with the section's new globals and items in place; every rule and both indexes are built
// again from scratch.
void MimeSection::update() {
  enabled_ = globals[MIME_ENABLED].int_value != 0;
  defaultdeny_ = globals[MIME_DEFAULTDENY].int_value != 0;
  template_ = globals[MIME_TEMPLATE].text;
  allow_.clear();
  deny_.clear();
  for (const Item &item : subsections[MIME_SUB_ALLOW].items) allow_.push_back(rule_build(item));
  for (const Item &item : subsections[MIME_SUB_DENY].items) deny_.push_back(rule_build(item));
  index_build(&allow_index_, allow_);
  index_build(&deny_index_, deny_);
  // With defaultdeny off and no deny rule, nothing can refuse a response, so check_and_block
  // admits it after one atomic load.
  active_ = enabled_ && (defaultdeny_ || !deny_.empty());
}

// A refusal that matched no rule (defaultdeny with no allow match) is reported as default_rule_,
// whose null item lets check_show mark it as the default.
const Mime *MimeSection::check(const CONNECTION_T &conn) const {
  if (!enabled_ || (conn.bypass & BYPASS_MIME)) return nullptr;
  const MimeTarget t = target_of(conn);
  const PolicyDecision<Mime> d = policy_decide_by<Mime>(defaultdeny_, [&](bool allow) {
    return allow ? first_match(allow_, allow_index_, conn, t, false)
                 : first_match(deny_, deny_index_, conn, t, true);
  });
  if (d.admitted) return nullptr;
  return d.rule ? d.rule : &default_rule_;
}

// The page is prepared while the read lock is held, and the logging and sending happen after it is
// released.
int MimeSection::check_and_block(CONNECTION_T *conn) {
  if (!active_.load(std::memory_order_relaxed) || (conn->bypass & BYPASS_MIME)) return 1;
  std::string page;
  {
    SectionReadLock guard(*this);
    const Mime *rule = check(*conn);
    if (!rule) return 1;
    page = policy_refusal_page(rule->templ, template_);
  }
  // A missing content type is logged and given as REASON as "(none)" but set as the MIME variable
  // as "(UNKNOWN)".
  const std::string type = conn->rheader ? conn->rheader->content_type : std::string();
  const std::string shown_type = type.empty() ? "(none)" : type;
  putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s", shown_type.c_str(),
         policy_shown_target(*conn).c_str());
  auto &v = conn->variables;
  v.erase("FILTER");
  v.erase("REASON");
  v.erase("MIME");
  v["FILTER"] = "MiMe Filter";
  v["MIME"] = type.empty() ? "(UNKNOWN)" : type;
  v["REASON"] = shown_type;
  putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", conn->ip.c_str(), shown_type.c_str());
  // The refusal takes the place of the response: the page gets the status the record says.
  if (template_section) template_section->send(page, conn, 403);
  // The record is marked as refused with 403 even when no template section exists to send the
  // page.
  conn->log_entry.refused(403, "mime-filter", shown_type);
  return 0;
}

void MimeSection::check_show(CONNECTION_T *conn) {
  std::string rows;
  {
    SectionReadLock guard(*this);
    const Mime *rule = check(*conn);
    rows = policy_check_rows(rule ? rule->item : nullptr, rule == &default_rule_);
  }
  policy_check_page(conn, "MIME filter match for " + policy_shown_target(*conn), rows);
  conn->log_entry.from_proxy();
}

// With no section built, every response goes on.
bool mime_filter(CONNECTION_T *conn) {
  return !mime_section || mime_section->check_and_block(conn) == 1;
}
