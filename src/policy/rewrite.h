// Document rewrite: regular-expression substitutions in the request head, the response
// head, the response body and the request body. The section plugs into the pipeline through
// five processors and two hooks (http/registry.h), all registered by its constructor.
#pragma once

#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/section.h"
#include "core/regexp.h"

struct CONNECTION_T;
class Filebuf;

enum RewriteGlobal : int { REWRITE_ENABLED = 0 };
enum RewriteSub : int { REWRITE_SUB_REWRITE = 0 };
enum RewriteRuleField : int {
  REWRITE_RULE_ENABLED = 0, REWRITE_RULE_COMMENT, REWRITE_RULE_PROFILES, REWRITE_RULE_MIMETYPE,
  REWRITE_RULE_PATTERN, REWRITE_RULE_REPLACE, REWRITE_RULE_APPLYTO,
};

inline constexpr FieldSpec REWRITE_GLOBALS[] = { {"enabled", FT_BOOL} };
inline constexpr FieldSpec REWRITE_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"mimetype", FT_STRING}, {"pattern", FT_STRING}, {"replace", FT_STRING},
  {"applyto", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec REWRITE_SUBSECTIONS[] = { {"rewrite", REWRITE_RULE_FIELDS} };
inline constexpr SectionSpec REWRITE_SPEC = { "rewrite", REWRITE_GLOBALS, REWRITE_SUBSECTIONS };

static_assert(std::size(REWRITE_GLOBALS) == REWRITE_ENABLED + 1);
static_assert(std::size(REWRITE_SUBSECTIONS) == REWRITE_SUB_REWRITE + 1);
static_assert(std::size(REWRITE_RULE_FIELDS) == REWRITE_RULE_APPLYTO + 1);

// Bits of a rule's `applyto`, in the order of the schema's options (clientheader,
// serverheader, body, postbody, failopen). The first four are also the `kind` argument of
// check_match and rewrite_do.
enum RewriteApply : int {
  REWRITE_CLIENT_HEADER = 0x1,  // the request head
  REWRITE_SERVER_HEADER = 0x2,  // the response head
  REWRITE_BODY = 0x4,           // the response body
  REWRITE_POST_BODY = 0x8,      // the request body
  // A response body that cannot be given to the rule whole passes unrewritten instead of
  // being refused. Not a kind.
  REWRITE_FAIL_OPEN = 0x10,
};
constexpr int REWRITE_KINDS = REWRITE_CLIENT_HEADER | REWRITE_SERVER_HEADER | REWRITE_BODY |
                              REWRITE_POST_BODY;
// Names of the option list, indexed by bit position.
inline constexpr const char *REWRITE_APPLY_OPTIONS[] = {
  "clientheader", "serverheader", "body", "postbody", "failopen" };
static_assert(1 << (std::size(REWRITE_APPLY_OPTIONS) - 1) == REWRITE_FAIL_OPEN);

// Status of the page that refuses a response body no rule could rewrite.
constexpr int REWRITE_REFUSAL_STATUS = 503;

// One rule, built from one item by update(). The compiled patterns are read-only once
// built, so copies of a rule share them.
struct Rewrite {
  bool enabled = true;
  std::string comment;
  StringList profiles;
  std::string mimetype, pattern, replace;
  int applyto = 0;                          // RewriteApply bits
  std::shared_ptr<const Regex> mime;        // null: any content type
  std::shared_ptr<const regex_sub_t> regex; // null (empty or invalid pattern): does nothing
};

class RewriteSection : public Section {
 public:
  // Registers, in this order, rewrite_reqmod, rewrite_respmod, rewrite_buffcheck,
  // rewrite_reqheader and rewrite_respheader, then the hooks rewrite_unscanned and
  // rewrite_whole_body; the destructor removes them.
  RewriteSection();
  ~RewriteSection() override;
  // Rebuilds the rules in item order. Called with the write lock held.
  void update() override;

  // 1 when some rule would edit `kind` (one RewriteApply kind bit) for this request, else 0.
  int check_match(CONNECTION_T *conn, int kind) const;
  // Applies every applying rule for `kind` to text, in rule order, each on the output of
  // the one before. True when some rule applied (whether or not it matched); false when none
  // did or the section is off.
  bool rewrite_do(CONNECTION_T *conn, Filebuf *text, int kind) const;

  // A response body the kind-4 rules could not be given whole (`why` says why, for the log).
  // 0: no rule applies, or every applying rule fails open (logged, and the access-log
  // record says so). 1: refused; the 503 page has been sent and the record filled.
  int unscanned(CONNECTION_T *conn, const char *why) const;
  // 1 when some kind-4 rule may apply to this request's response, whatever its content type.
  int whole_body(CONNECTION_T *conn) const;

  // Kinds (RewriteApply bits) that some enabled rule with a usable pattern edits while the
  // section is on; 0 when off. One load: the processors return on it when nothing applies.
  int active_kinds() const { return kinds_.load(std::memory_order_relaxed); }

  // Copies of the rule records, for the tests.
  std::vector<Rewrite> rules_get() const;

 private:
  enum class Mime { CHECK, IGNORE };
  bool applies(const Rewrite &r, const CONNECTION_T &conn, int kind, Mime mime) const;

  bool enabled_ = false;
  std::vector<Rewrite> rules_;
  std::atomic<int> kinds_{0};
};
extern RewriteSection *rewrite_section;

// Processors (http/registry.h). Each returns at once, with 0, for a request to the web
// interface.
int rewrite_reqheader(CONNECTION_T *conn, Filebuf *head);   // kind 1; returns 1
int rewrite_respheader(CONNECTION_T *conn, Filebuf *head);  // kind 2; returns 1
int rewrite_respmod(CONNECTION_T *conn, Filebuf *body);     // kind 4; returns 1
int rewrite_reqmod(CONNECTION_T *conn, Filebuf *body);      // kind 8, a non-empty body; 0
int rewrite_buffcheck(CONNECTION_T *conn, Filebuf *);       // check_match(conn, 4)

// Hooks: HOOK_UNSCANNED_RESPONSE (a: the connection, b: the reason, const char *) and
// HOOK_WHOLE_BODY (a: the connection).
int rewrite_unscanned(void *conn, void *why);
int rewrite_whole_body(void *conn, void *);
