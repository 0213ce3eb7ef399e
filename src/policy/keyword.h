// Keyword filter: weighted regular expressions scored against buffered response bodies.
//
// The score of a response is the sum of the scores of the applying rules whose keyword
// occurs in its body (a rule without a keyword always counts); at or above the threshold
// the response is refused. Every rule's keyword is in one PatternSet, so a body is read once
// whatever the number of rules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "config/section.h"
#include "core/multimatch.h"

class Filebuf;
struct CONNECTION_T;

enum KeywordGlobal : int { KEYWORD_ENABLED = 0, KEYWORD_THRESHOLD, KEYWORD_TEMPLATE };
enum KeywordSub : int { KEYWORD_SUB_KEYWORD = 0 };
enum KeywordRuleField : int {
  KEYWORD_RULE_ENABLED = 0, KEYWORD_RULE_COMMENT, KEYWORD_RULE_GROUPS, KEYWORD_RULE_PROFILES,
  KEYWORD_RULE_MIMETYPE, KEYWORD_RULE_KEYWORD, KEYWORD_RULE_SCORE, KEYWORD_RULE_FAILOPEN,
};

inline constexpr FieldSpec KEYWORD_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"threshold", FT_INT}, {"template", FT_STRING} };
inline constexpr FieldSpec KEYWORD_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"mimetype", FT_STRING}, {"keyword", FT_STRING},
  {"score", FT_INT}, {"failopen", FT_BOOL} };
inline constexpr SubsectionSpec KEYWORD_SUBSECTIONS[] = { {"keyword", KEYWORD_RULE_FIELDS} };
inline constexpr SectionSpec KEYWORD_SPEC = {
  "keywords-filtering", KEYWORD_GLOBALS, KEYWORD_SUBSECTIONS };

static_assert(std::size(KEYWORD_GLOBALS) == KEYWORD_TEMPLATE + 1);
static_assert(std::size(KEYWORD_SUBSECTIONS) == KEYWORD_SUB_KEYWORD + 1);
static_assert(std::size(KEYWORD_RULE_FIELDS) == KEYWORD_RULE_FAILOPEN + 1);

// Status of the page refusing a response whose score reached the threshold (what browsers
// and existing templates have always been given), and the status the access log records.
constexpr int KEYWORD_PAGE_STATUS = 200;
constexpr int KEYWORD_REFUSAL_STATUS = 403;
// Status of the page refusing a body that could not be scanned.
constexpr int KEYWORD_UNSCANNED_STATUS = 503;
// Longest text of the template variable REASON.
constexpr std::size_t KEYWORD_REASON_MAX = 127;

// One rule, built from one item by update(). Its patterns live in the section's pattern sets,
// at the rule's index.
struct Keyword {
  bool enabled = true;
  std::string comment;
  StringList groups, profiles;
  std::string mimetype;  // on the response's Content-Type; "": any
  std::string keyword;   // searched in the body; "": none (the rule always counts)
  int score = 0;
  bool failopen = false;  // a body that cannot be scanned passes instead of being refused
};

// a + b, held at the bounds of int64_t instead of wrapping.
std::int64_t keyword_score_add(std::int64_t a, std::int64_t b);

class KeywordSection : public Section {
 public:
  // Registers keyword_respcheck, keyword_buffcheck, keyword_prerespmod, keyword_unscanned and
  // keyword_whole_body, in this order; the destructor removes them.
  KeywordSection();
  ~KeywordSection() override;
  // Rebuilds the rules and both pattern sets. Called with the write lock held.
  void update() override;

  // The checks below treat a request for the web interface, a connection with the keyword
  // bypass bit, and a section that is off or holds no enabled rule as one to which no rule
  // applies; in the last case they cost one atomic load and take no lock.

  // Whether the response body must be buffered: some applying rule has a keyword.
  bool check_match(CONNECTION_T *conn);
  // The score of the body (null: not available, so no keyword can be said to be absent).
  // A keyword whose search could not be decided (a PCRE2 limit, a failed scan, no body)
  // counts for a rule with a positive score and not for one with a zero or negative score,
  // so an undecided search never lets through what the rules refuse.
  std::int64_t check(CONNECTION_T *conn, const Filebuf *body);
  // Scores the body; a score of 0 passes. Otherwise sets the template variables THRESHOLD
  // and SCORE, and when the score reaches the threshold refuses the response: the page is
  // sent, the access-log record filled (the caller writes it). True when refused.
  bool check_and_block(CONNECTION_T *conn, const Filebuf *body);
  // Sends the page of the URL command "score" and fills the record's status, size and type.
  void score_show(CONNECTION_T *conn, std::int64_t score);
  // A body an applying rule with a keyword must see could not be given to it whole (`why`
  // says why, for the log). 0 when no such rule applies, or when every one says fail open
  // (logged, and the record's filter and reason say so); otherwise the refusal page (status
  // KEYWORD_UNSCANNED_STATUS) has been sent and the record filled, and the result is 1.
  int unscanned(CONNECTION_T *conn, const char *why);
  // Before the response is known: whether some enabled rule of the connection's groups and
  // profiles has a keyword, whatever the content type it names.
  bool whole_body(CONNECTION_T *conn) const;

 private:
  // What a rule's conditions say for a connection.
  enum Scope : std::uint8_t {
    SCOPE_OUT = 0,      // the rule does not apply
    SCOPE_IN = 1,       // it applies
    SCOPE_UNKNOWN = 2,  // its content-type search could not be decided
  };
  bool idle(CONNECTION_T *conn) const;
  // Fills *scopes (one per rule). Caller holds the read lock.
  void scopes_of(const CONNECTION_T &conn, std::vector<std::uint8_t> *scopes) const;
  // The score; caller holds the read lock.
  std::int64_t score_locked(const CONNECTION_T &conn, const Filebuf *body) const;

  bool enabled_ = false;
  std::int64_t threshold_ = 0;
  std::string template_;
  std::vector<Keyword> rules_;
  PatternSet keywords_;   // rule i's keyword at index i
  PatternSet mimetypes_;  // rule i's content-type pattern at index i
  // On and holding an enabled rule: when not, every check costs this one load.
  std::atomic<bool> active_{false};
};
extern KeywordSection *keyword_section;

// The processors (kinds 2 and 4 of registry.h): check_and_block and check_match.
int keyword_respcheck(CONNECTION_T *conn, Filebuf *body);
int keyword_buffcheck(CONNECTION_T *conn, Filebuf *body);
// The hooks (kinds 1, 3 and 4 of registry.h). keyword_prerespmod(conn, body): with the URL
// command "score", the score page instead of the response (1). keyword_unscanned(conn,
// const char *why): KeywordSection::unscanned. keyword_whole_body(conn, null):
// KeywordSection::whole_body.
int keyword_prerespmod(void *conn, void *body);
int keyword_unscanned(void *conn, void *why);
int keyword_whole_body(void *conn, void *unused);
