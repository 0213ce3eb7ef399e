// Header filter: removes request and response header lines by allow and deny rules and
// inserts configured lines.
#pragma once

#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/regexp.h"

#include "config/section.h"

struct CONNECTION_T;

enum HeaderFilterGlobal : int { HDRFILTER_ENABLED = 0, HDRFILTER_DEFAULTDENY };
enum HeaderFilterSub : int { HDRFILTER_SUB_ALLOW = 0, HDRFILTER_SUB_DENY, HDRFILTER_SUB_INSERT };
enum HeaderFilterRuleField : int {
  HDRFILTER_RULE_ENABLED = 0, HDRFILTER_RULE_COMMENT, HDRFILTER_RULE_GROUPS,
  HDRFILTER_RULE_PROFILES, HDRFILTER_RULE_NAME, HDRFILTER_RULE_VALUE, HDRFILTER_RULE_DIRECTION,
};

inline constexpr FieldSpec HDRFILTER_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"defaultdeny", FT_BOOL} };
inline constexpr FieldSpec HDRFILTER_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"name", FT_STRING}, {"value", FT_STRING},
  {"direction", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec HDRFILTER_SUBSECTIONS[] = {
  {"allow", HDRFILTER_RULE_FIELDS}, {"deny", HDRFILTER_RULE_FIELDS},
  {"insert", HDRFILTER_RULE_FIELDS} };
inline constexpr SectionSpec HDRFILTER_SPEC = {
  "header-filtering", HDRFILTER_GLOBALS, HDRFILTER_SUBSECTIONS };

static_assert(std::size(HDRFILTER_GLOBALS) == HDRFILTER_DEFAULTDENY + 1);
static_assert(std::size(HDRFILTER_SUBSECTIONS) == HDRFILTER_SUB_INSERT + 1);
static_assert(std::size(HDRFILTER_RULE_FIELDS) == HDRFILTER_RULE_DIRECTION + 1);

// Bits of a rule's `direction`.
enum HeaderDirection : int { HDRFILTER_REQUEST = 0x1, HDRFILTER_RESPONSE = 0x2 };

// One rule, built from one item by update().
struct Header {
  bool enabled = true;
  std::string comment;
  StringList groups, profiles;
  std::string name, value;  // allow/deny: patterns; insert: the line to add
  int direction = 0;
  std::shared_ptr<const Regex> name_pattern, value_pattern;  // allow/deny, when not empty
  bool refusing = false;  // a deny rule: a failed search counts as a match
};

class HeaderSection : public Section {
 public:
  HeaderSection();
  // Rebuilds the rules. Insert rules for the lines that frame a message or route it (Host,
  // Content-Length, Transfer-Encoding, Connection) are refused and logged: a second such
  // line is a request-smuggling risk.
  void update() override;

  // Filters the request head (direction 1, conn->header) or the response head (direction 2,
  // conn->rheader) in place: removed lines leave the head (a line kept in a slot of HEADER
  // leaves its slot), inserted ones join it; the writer then sends the filtered list
  // (HDR_FILTERED). Host, Content-Length and Transfer-Encoding are never removed. When no
  // rule can change anything the head is left as it is, without a copy.
  void filter(CONNECTION_T *conn, int direction);

 private:
  bool enabled_ = false;
  bool defaultdeny_ = false;
  std::vector<Header> allow_, deny_, insert_;
  // Whether any head can change (on, and rules or defaultdeny): when not, filter costs a load.
  std::atomic<bool> active_{false};
};
extern HeaderSection *header_section;

// The HTTP handler's response filter (http_header_filter_hook).
void header_filter(CONNECTION_T *conn, int direction);
