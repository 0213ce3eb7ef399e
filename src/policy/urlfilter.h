// URL filter: allow and deny rules on the requested host, path and host address.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/multimatch.h"

#include "config/section.h"
#include "net/dns.h"

class Filebuf;
struct CONNECTION_T;

enum FilterGlobal : int { FILTER_ENABLED = 0, FILTER_DEFAULTDENY, FILTER_TEMPLATE };
enum FilterSub : int { FILTER_SUB_ALLOW = 0, FILTER_SUB_DENY };
enum FilterRuleField : int {
  FILTER_RULE_ENABLED = 0, FILTER_RULE_COMMENT, FILTER_RULE_GROUPS, FILTER_RULE_PROFILES,
  FILTER_RULE_HOST, FILTER_RULE_FILE, FILTER_RULE_HOSTADDRESSES, FILTER_RULE_TEMPLATE,
};

inline constexpr FieldSpec FILTER_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"defaultdeny", FT_BOOL}, {"template", FT_STRING} };
inline constexpr FieldSpec FILTER_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"host", FT_STRING}, {"file", FT_STRING},
  {"hostaddresses", FT_IP_RANGE_LIST}, {"template", FT_STRING} };
inline constexpr SubsectionSpec FILTER_SUBSECTIONS[] = {
  {"allow", FILTER_RULE_FIELDS}, {"deny", FILTER_RULE_FIELDS} };
inline constexpr SectionSpec FILTER_SPEC = { "url-filtering", FILTER_GLOBALS, FILTER_SUBSECTIONS };

static_assert(std::size(FILTER_GLOBALS) == FILTER_TEMPLATE + 1);
static_assert(std::size(FILTER_SUBSECTIONS) == FILTER_SUB_DENY + 1);
static_assert(std::size(FILTER_RULE_FIELDS) == FILTER_RULE_TEMPLATE + 1);

// One rule, built from one item by update(). Patterns live in the list's index.
struct Filter {
  const Item *item = nullptr;  // null for the built-in default rule
  bool enabled = true;
  std::string comment;
  StringList groups, profiles;
  std::string host, file;      // pattern texts
  IpRangeList hostaddresses;
  std::string templ;           // "template"
};

// What the rules of one request are tested against; built before the section lock is taken
// (the host's addresses need a lookup).
struct FilterTarget {
  std::string host;                  // policy_host_text
  std::string path;                  // policy_path_text
  bool offline = false;              // CONN_OFFLINE: address conditions count as met
  bool resolved = false;             // the host's addresses were looked up and found
  std::vector<NetAddress> addresses;  // both families, when resolved
};

class FilterSection : public Section {
 public:
  // Registers filter_reqcheck as a request check.
  FilterSection();
  ~FilterSection() override;
  void update() override;

  // The target of the connection's request; resolves the host only when some rule has
  // host addresses. Takes no section lock while it resolves.
  FilterTarget target(const CONNECTION_T &conn) const;
  // The deciding rule, null when the request passes. Caller holds the read lock.
  const Filter *check(const CONNECTION_T &conn, const FilterTarget &target) const;
  // 1 when the request was refused (page sent, record filled for the caller to write),
  // 0 otherwise.
  int check_and_block(CONNECTION_T *conn);
  // The page of the URL command "filter": which rule would decide; the record is written.
  void check_show(CONNECTION_T *conn);

 private:
  bool enabled_ = false;
  bool defaultdeny_ = false;
  std::string template_;
  std::vector<Filter> allow_, deny_;
  RuleIndex allow_index_, deny_index_;
  Filter default_rule_;
  std::atomic<bool> any_addresses_{false};
  // Whether any request can be refused (on, and rules or defaultdeny): when not, the check
  // costs one load.
  std::atomic<bool> active_{false};
};
extern FilterSection *filter_section;

// The request-check processor: 0 for a web interface request, else check_and_block.
int filter_reqcheck(CONNECTION_T *conn, Filebuf *unused);
// The "filter" URL command page (url_command_pages.filter).
void filter_check_page(CONNECTION_T *conn);
