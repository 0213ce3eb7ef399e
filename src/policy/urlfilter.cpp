/*
 * Enforces the URL filter section. update() turns the allow and deny items into Filter records and
 * builds one pattern index per list. Each request check first builds a FilterTarget outside the
 * lock, resolving the host only when some enabled rule has host addresses. It then takes the read
 * lock and lets policy_decide_by pick the deciding list, which is scanned in index-candidate
 * order. A refusal sends the page with status 403 and fills the log record, while the "filter" URL
 * command shows which rule would decide.
 */
#include "policy/urlfilter.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/refusal.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "net/dns.h"
#include "policy/policy.h"

FilterSection *filter_section = nullptr;

namespace {

// Field slots of the index. The order must match the texts passed in first_match: host first, then
// path.
enum : std::size_t { FIELD_HOST = 0, FIELD_FILE, FIELD_COUNT };

Filter rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Filter r;
  r.item = &item;
  r.enabled = f[FILTER_RULE_ENABLED].int_value != 0;
  r.comment = f[FILTER_RULE_COMMENT].text;
  r.groups = f[FILTER_RULE_GROUPS].string_list;
  r.profiles = f[FILTER_RULE_PROFILES].string_list;
  r.host = f[FILTER_RULE_HOST].text;
  r.file = f[FILTER_RULE_FILE].text;
  r.hostaddresses = f[FILTER_RULE_HOSTADDRESSES].ip_ranges;
  r.templ = f[FILTER_RULE_TEMPLATE].text;
  return r;
}

void index_build(RuleIndex *index, const std::vector<Filter> &rules) {
  // Slot i of each field holds rule i's pattern, even an empty one. This lets a candidate number
  // from the index be used directly as an index into `rules`.
  std::vector<std::vector<std::string>> patterns(FIELD_COUNT);
  for (const Filter &r : rules) {
    patterns[FIELD_HOST].push_back(r.host);
    patterns[FIELD_FILE].push_back(r.file);
  }
  index->build(patterns);
}

// The address condition fails closed: a deny rule holds when the host cannot be resolved or
// any of its addresses is in range; an allow rule only when every address is.
bool addresses_hold(const Filter &r, const FilterTarget &t, bool deny) {
  // With no address condition, or offline, the condition counts as met. An unresolved host meets a
  // deny rule but never an allow rule.
  if (r.hostaddresses.empty() || t.offline) return true;
  if (!t.resolved) return deny;
  auto in_range = [&](const NetAddress &a) {
    // IPv4 addresses are compared in host byte order, hence ntohl.
    return a.family == AF_INET ? r.hostaddresses.has(ntohl(a.v4.s_addr)) : r.hostaddresses.has(a.v6);
  };
  return deny ? std::any_of(t.addresses.begin(), t.addresses.end(), in_range)
              : std::all_of(t.addresses.begin(), t.addresses.end(), in_range);
}

// The first rule of the list, in list order, that the request meets.
PolicyScan<Filter> first_match(const std::vector<Filter> &rules, const RuleIndex &index,
                               const CONNECTION_T &conn, const FilterTarget &t, bool deny) {
  // Reused per thread to avoid an allocation on every request. It must be cleared because it keeps
  // the previous request's candidates.
  thread_local std::vector<uint32_t> candidates;
  candidates.clear();
  const std::string_view texts[FIELD_COUNT] = {t.host, t.path};
  index.candidates(texts, &candidates);
  for (uint32_t i : candidates) {
    const Filter &r = rules[i];
    if (!r.enabled || !profile_find(conn.groups, r.groups) ||
        !profile_find(conn.profiles, r.profiles))
      continue;
    // Patterns are confirmed only after the cheaper enabled, group and profile tests.
    if (!index.field(FIELD_HOST).confirm(i, t.host, deny) ||
        !index.field(FIELD_FILE).confirm(i, t.path, deny))
      continue;
    if (!addresses_hold(r, t, deny)) continue;
    return {&r, false};
  }
  return {};
}


}  // namespace

FilterSection::FilterSection() : Section(FILTER_SPEC) {
  processors.Add(filter_reqcheck, PROC_REQUEST_CHECK);
}

FilterSection::~FilterSection() { processors.Remove(filter_reqcheck); }

void FilterSection::update() {
  enabled_ = globals[FILTER_ENABLED].int_value != 0;
  defaultdeny_ = globals[FILTER_DEFAULTDENY].int_value != 0;
  template_ = globals[FILTER_TEMPLATE].text;
  allow_.clear();
  deny_.clear();
  for (const Item &item : subsections[FILTER_SUB_ALLOW].items) allow_.push_back(rule_build(item));
  for (const Item &item : subsections[FILTER_SUB_DENY].items) deny_.push_back(rule_build(item));
  index_build(&allow_index_, allow_);
  index_build(&deny_index_, deny_);
  // Only enabled rules count, so a disabled rule's address ranges never cause a DNS lookup.
  auto has_addresses = [](const Filter &r) { return r.enabled && !r.hostaddresses.empty(); };
  any_addresses_ = std::any_of(allow_.begin(), allow_.end(), has_addresses) ||
                   std::any_of(deny_.begin(), deny_.end(), has_addresses);
  // Allow rules alone cannot refuse anything, so without defaultdeny only deny rules make the
  // check worth running.
  active_ = enabled_ && (defaultdeny_ || !deny_.empty());
}

FilterTarget FilterSection::target(const CONNECTION_T &conn) const {
  FilterTarget t;
  if (!conn.header) return t;
  t.host = policy_host_text(conn.header->host);
  t.path = policy_path_text(conn.header->file);
  t.offline = conn.flags & CONN_OFFLINE;
  // Lookups happen only when a rule needs them, the request is online and there is a host.
  if (any_addresses_ && !t.offline && !t.host.empty()) {
    // An IPv6 literal is looked up without its brackets.
    std::string name = t.host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    t.addresses = net_resolve(name.c_str());
    t.resolved = !t.addresses.empty();
  }
  return t;
}

const Filter *FilterSection::check(const CONNECTION_T &conn, const FilterTarget &t) const {
  // Disabled or bypassed requests pass without any rule being tried.
  if (!enabled_ || (conn.bypass & BYPASS_URLFILTER)) return nullptr;
  const PolicyDecision<Filter> d = policy_decide_by<Filter>(defaultdeny_, [&](bool allow) {
    return allow ? first_match(allow_, allow_index_, conn, t, false)
                 : first_match(deny_, deny_index_, conn, t, true);
  });
  if (d.admitted) return nullptr;
  // A refusal without a rule came from defaultdeny. It is reported as default_rule_, whose item is
  // null.
  return d.rule ? d.rule : &default_rule_;
}

int FilterSection::check_and_block(CONNECTION_T *conn) {
  // Bypass is tested before target() so a bypassed request never pays for a DNS lookup.
  if (!active_.load(std::memory_order_relaxed) || (conn->bypass & BYPASS_URLFILTER)) return 0;
  const FilterTarget t = target(*conn);
  std::string page;
  {
    // The lock covers only the decision and the page copy. Logging and sending happen after it is
    // released.
    SectionReadLock guard(*this);
    const Filter *rule = check(*conn, t);
    if (!rule) return 0;
    page = policy_refusal_page(rule->templ, template_);
  }
  putlog(LOG_URLFILTER, "[IP:%s] blocked: %s", conn->ip.c_str(), policy_shown_target(*conn).c_str());
  conn->variables.erase("FILTER");
  // Cleared so that a REASON set earlier on this connection does not appear in the refusal page.
  conn->variables.erase("REASON");
  conn->variables["FILTER"] = "URL Filter";
  // The page goes out with the status the record gives: never a 2xx, which a browser would
  // take for the object and a CONNECT client for an open tunnel.
  if (template_section) template_section->send(page, conn, 403);
  conn->log_entry.refused(403, "url-filter", "-");
  return 1;
}

void FilterSection::check_show(CONNECTION_T *conn) {
  const FilterTarget t = target(*conn);
  std::string rows;
  {
    SectionReadLock guard(*this);
    const Filter *rule = check(*conn, t);
    // A null item means the request is admitted. The flag marks a refusal by the default rule.
    rows = policy_check_rows(rule ? rule->item : nullptr, rule == &default_rule_);
  }
  policy_check_page(conn, "URL filter match for " + policy_shown_target(*conn), rows);
}

int filter_reqcheck(CONNECTION_T *conn, Filebuf *) {
  if (isthis_interface_request(conn) || !filter_section) return 0;
  return filter_section->check_and_block(conn);
}

void filter_check_page(CONNECTION_T *conn) {
  // Without a section the page still appears, showing no rule. In both cases the record is written
  // here.
  if (filter_section) {
    filter_section->check_show(conn);
  } else {
    policy_check_page(conn, "URL filter match for " + policy_shown_target(*conn),
                      policy_check_rows(nullptr, false));
  }
  conn->log_entry.from_proxy();
  request_log_write(conn);
}
