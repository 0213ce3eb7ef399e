// MIME filter: allow and deny rules on the content type of responses.
#pragma once

#include <atomic>
#include <iterator>
#include <string>
#include <vector>

#include "core/multimatch.h"

#include "config/section.h"

enum MimeGlobal : int { MIME_ENABLED = 0, MIME_DEFAULTDENY, MIME_TEMPLATE };
enum MimeSub : int { MIME_SUB_ALLOW = 0, MIME_SUB_DENY };
enum MimeRuleField : int {
  MIME_RULE_ENABLED = 0, MIME_RULE_COMMENT, MIME_RULE_GROUPS, MIME_RULE_PROFILES,
  MIME_RULE_HOST, MIME_RULE_FILE, MIME_RULE_MIMETYPE, MIME_RULE_TEMPLATE,
};

inline constexpr FieldSpec MIME_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"defaultdeny", FT_BOOL}, {"template", FT_STRING} };
inline constexpr FieldSpec MIME_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"host", FT_STRING}, {"file", FT_STRING},
  {"mimetype", FT_STRING}, {"template", FT_STRING} };
inline constexpr SubsectionSpec MIME_SUBSECTIONS[] = {
  {"allow", MIME_RULE_FIELDS}, {"deny", MIME_RULE_FIELDS} };
inline constexpr SectionSpec MIME_SPEC = { "mime-filtering", MIME_GLOBALS, MIME_SUBSECTIONS };

static_assert(std::size(MIME_GLOBALS) == MIME_TEMPLATE + 1);
static_assert(std::size(MIME_SUBSECTIONS) == MIME_SUB_DENY + 1);
static_assert(std::size(MIME_RULE_FIELDS) == MIME_RULE_TEMPLATE + 1);

struct CONNECTION_T;

// One rule, built from one item by update(). Patterns live in the list's index.
struct Mime {
  const Item *item = nullptr;  // null for the built-in default rule
  bool enabled = true;
  std::string comment;
  StringList groups, profiles;
  std::string host, file, mimetype;  // pattern texts
  std::string templ;                 // "template"
};

class MimeSection : public Section {
 public:
  MimeSection();
  void update() override;

  // The deciding rule for the connection's response, null when it may be delivered. Caller
  // holds the read lock.
  const Mime *check(const CONNECTION_T &conn) const;
  // 1 when the response may be delivered; 0 when it was refused and the page sent instead
  // (the record is filled for the caller to write).
  int check_and_block(CONNECTION_T *conn);
  // The page of the URL command "mime"; the record is filled for the caller to write.
  void check_show(CONNECTION_T *conn);

 private:
  bool enabled_ = false;
  bool defaultdeny_ = false;
  std::string template_;
  std::vector<Mime> allow_, deny_;
  RuleIndex allow_index_, deny_index_;
  Mime default_rule_;
  // Whether any response can be refused (on, and rules or defaultdeny): when not, the check
  // costs one load.
  std::atomic<bool> active_{false};
};
extern MimeSection *mime_section;

// The HTTP handler's MIME filter (http_mime_filter_hook): true when the response may go on.
bool mime_filter(CONNECTION_T *conn);
