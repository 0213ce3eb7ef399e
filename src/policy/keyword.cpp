/*
 * Scores response bodies against keyword rules and refuses a page whose score reaches the
 * threshold. update() compiles each rule's keyword and MIME-type pattern into two pattern sets
 * indexed like rules_; scopes_of decides per rule whether it applies, first by groups and profiles
 * and then by the response's Content-Type, and score_locked searches the body and sums the scores
 * of the rules that count. The constructor registers a response check (check_and_block), a buffer
 * check (check_match) and hooks for the "score" URL command, for responses that could not be
 * scanned and for the whole-body question.
 */
#include "policy/keyword.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/page.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/registry.h"
#include "http/urlcommand.h"

KeywordSection *keyword_section = nullptr;

namespace {

constexpr const char *LOG_SECTION = "keyword-filter";
constexpr const char *FILTER_NAME = "KeyWord Filter";
constexpr const char *DEFAULT_TEMPLATE = "blocked";
constexpr const char *UNSCANNED_TEMPLATE = "unknown";
constexpr const char *UNSCANNED_REASON = "the page could not be scanned";

// Per-thread work space of one check, so that scoring allocates nothing once warm.
thread_local std::vector<std::uint8_t> thread_scopes;
// These vectors are shared by every scoring call on one thread: scopes_of fills thread_wanted and
// thread_results for its own type search, so a caller may reuse them only after scopes_of returns,
// as score_locked does.
thread_local std::vector<std::uint8_t> thread_wanted;
thread_local std::vector<RegResult> thread_results;

Keyword rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Keyword r;
  r.enabled = f[KEYWORD_RULE_ENABLED].int_value != 0;
  r.comment = f[KEYWORD_RULE_COMMENT].text;
  r.groups = f[KEYWORD_RULE_GROUPS].string_list;
  r.profiles = f[KEYWORD_RULE_PROFILES].string_list;
  r.mimetype = f[KEYWORD_RULE_MIMETYPE].text;
  r.keyword = f[KEYWORD_RULE_KEYWORD].text;
  r.score = f[KEYWORD_RULE_SCORE].int_value;
  r.failopen = f[KEYWORD_RULE_FAILOPEN].int_value != 0;
  return r;
}

bool in_scope(const Keyword &r, const CONNECTION_T &conn) {
  return r.enabled && profile_find(conn.groups, r.groups) &&
         profile_find(conn.profiles, r.profiles);
}

std::string decimal(std::int64_t v) { return std::to_string(v); }

// The page of a refusal; without a template section a bare status, so that the client is
// still answered.
}  // namespace

// Adds two scores, saturating instead of wrapping: the int64 maximum plus 5 stays the maximum, and
// an overflow with a negative b gives the minimum.
std::int64_t keyword_score_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// ---- the section ------------------------------------------------------------------------------

KeywordSection::KeywordSection() : Section(KEYWORD_SPEC) {
  processors.Add(keyword_respcheck, PROC_RESPONSE_CHECK);
  processors.Add(keyword_buffcheck, PROC_BUFFER_CHECK);
  hooks.Add(keyword_prerespmod, HOOK_BEFORE_RESPONSE);
  hooks.Add(keyword_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(keyword_whole_body, HOOK_WHOLE_BODY);
}

KeywordSection::~KeywordSection() {
  processors.Remove(keyword_respcheck);
  processors.Remove(keyword_buffcheck);
  hooks.Remove(keyword_prerespmod);
  hooks.Remove(keyword_unscanned);
  hooks.Remove(keyword_whole_body);
  // Clears the global pointer only when it points at this section, so the hooks' null test then
  // sees no section.
  if (keyword_section == this) keyword_section = nullptr;
}

void KeywordSection::update() {
  enabled_ = globals[KEYWORD_ENABLED].int_value != 0;
  threshold_ = globals[KEYWORD_THRESHOLD].int_value;
  template_ = globals[KEYWORD_TEMPLATE].text;
  rules_.clear();
  std::vector<std::string> keywords, types;
  bool any = false;
  for (const Item &item : subsections[KEYWORD_SUB_KEYWORD].items) {
    rules_.push_back(rule_build(item));
    const Keyword &r = rules_.back();
    // A disabled rule never applies: its patterns are not compiled.
    keywords.push_back(r.enabled ? r.keyword : std::string());
    types.push_back(r.enabled ? r.mimetype : std::string());
    any = any || r.enabled;
  }
  keywords_.build(keywords, REG_OPT_CASELESS);
  mimetypes_.build(types, REG_OPT_CASELESS);
  // active_ needs the filter on and at least one enabled rule; idle() reads it without the lock.
  active_ = enabled_ && any;
}

bool KeywordSection::idle(CONNECTION_T *conn) const {
  // An unlocked early exit: filter off or without enabled rules, no connection, a bypass or a web
  // interface request skips the lock and all scoring.
  return !active_.load(std::memory_order_relaxed) || !conn || (conn->bypass & BYPASS_KEYWORD) ||
         isthis_interface_request(conn);
}

void KeywordSection::scopes_of(const CONNECTION_T &conn, std::vector<std::uint8_t> *scopes) const {
  scopes->assign(rules_.size(), SCOPE_OUT);
  if (!enabled_) return;
  std::vector<std::uint8_t> &typed = thread_wanted;
  typed.assign(rules_.size(), 0);
  bool any_typed = false;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!in_scope(rules_[i], conn)) continue;
    // A rule with a MIME-type pattern waits for the type search; one without is in scope as soon
    // as groups and profiles fit.
    if (mimetypes_.has_pattern(i)) typed[i] = any_typed = true;
    else (*scopes)[i] = SCOPE_IN;
  }
  if (!any_typed) return;
  // An absent Content-Type is searched as the empty text.
  const std::string_view type = conn.rheader ? std::string_view(conn.rheader->content_type)
                                             : std::string_view();
  std::vector<RegResult> &found = thread_results;
  mimetypes_.scan(type, &found, typed);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!typed[i]) continue;
    (*scopes)[i] = found[i] == RegResult::Match   ? SCOPE_IN
                   : found[i] == RegResult::Error ? SCOPE_UNKNOWN
                                                  : SCOPE_OUT;
  }
}

std::int64_t KeywordSection::score_locked(const CONNECTION_T &conn, const Filebuf *body) const {
  std::vector<std::uint8_t> &scopes = thread_scopes;
  scopes_of(conn, &scopes);
  std::vector<std::uint8_t> &wanted = thread_wanted;
  wanted.assign(rules_.size(), 0);
  bool any_keyword = false;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    // Only rules that may apply and have a keyword pattern are searched; the scan skips the
    // others.
    if (scopes[i] != SCOPE_OUT && keywords_.has_pattern(i)) wanted[i] = any_keyword = true;
  }
  std::vector<RegResult> &found = thread_results;
  if (any_keyword && body) keywords_.scan(body->view(), &found, wanted);
  else found.assign(rules_.size(), RegResult::Error);  // no body: nothing was searched

  std::int64_t total = 0;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (scopes[i] == SCOPE_OUT) continue;
    const Keyword &r = rules_[i];
    // A rule with a type pattern but no keyword counts as found, so it scores whenever its type
    // puts it in scope.
    const RegResult hit = keywords_.has_pattern(i) ? found[i] : RegResult::Match;
    // Whatever could not be decided counts only where it adds to the score.
    const bool refusing = r.score > 0;
    // A positive score is judged by reg_hit_refusing, a zero or negative one by reg_hit_admitting;
    // an undecided rule counts only with a positive score. Example: rules scoring 7 and -3 that
    // both count give 4.
    const bool counts = scopes[i] == SCOPE_UNKNOWN
                            ? refusing && reg_hit_refusing(hit)
                            : (refusing ? reg_hit_refusing(hit) : reg_hit_admitting(hit));
    if (counts) total = keyword_score_add(total, r.score);
  }
  return total;
}

bool KeywordSection::check_match(CONNECTION_T *conn) {
  if (idle(conn)) return false;
  SectionReadLock guard(*this);
  std::vector<std::uint8_t> &scopes = thread_scopes;
  scopes_of(*conn, &scopes);
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (scopes[i] != SCOPE_OUT && keywords_.has_pattern(i)) return true;
  return false;
}

std::int64_t KeywordSection::check(CONNECTION_T *conn, const Filebuf *body) {
  if (idle(conn)) return 0;
  SectionReadLock guard(*this);
  return score_locked(*conn, body);
}

bool KeywordSection::check_and_block(CONNECTION_T *conn, const Filebuf *body) {
  if (idle(conn)) return false;
  std::int64_t score = 0, threshold = 0;
  std::string page;
  {
    // Score, threshold and page name are copied under the lock, so the page is sent and the record
    // logged without holding it.
    SectionReadLock guard(*this);
    score = score_locked(*conn, body);
    threshold = threshold_;
    page = template_.empty() ? DEFAULT_TEMPLATE : template_;
  }
  // A zero score neither refuses nor sets the THRESHOLD and SCORE variables.
  if (score == 0) return false;
  auto &v = conn->variables;
  v["THRESHOLD"] = decimal(threshold);
  v["SCORE"] = decimal(score);
  // The variables stay set when the score is below the threshold; an equal score refuses. Example:
  // with threshold 10, a score of 10 is refused and 9 passes.
  if (score < threshold) return false;

  // Both names are cleared first so that no value set by an earlier filter remains.
  v.erase("FILTER");
  v.erase("REASON");
  v["FILTER"] = FILTER_NAME;
  char reason[KEYWORD_REASON_MAX + 1];
  std::snprintf(reason, sizeof reason, "score: %" PRId64 " exceeded threshold: %" PRId64, score,
                threshold);
  v["REASON"] = reason;
  putlog(LOG_KEYWORD, "blocked: [IP: %s] score:%" PRId64 " threshold:%" PRId64, conn->ip.c_str(),
         score, threshold);
  http_send_page(conn, page, KEYWORD_PAGE_STATUS);
  conn->log_entry.refused(KEYWORD_REFUSAL_STATUS, LOG_SECTION, decimal(score));
  return true;
}

void KeywordSection::score_show(CONNECTION_T *conn, std::int64_t score) {
  // Host and path are HTML-escaped before going into the title; without a request head the title
  // ends after "for ".
  const std::string target =
      conn->header ? string_to_html(conn->header->host + conn->header->file) : std::string();
  const std::string title = "Keyword score for " + target;
  interface_send_page(conn, title,
                      "<table class=\"bigdialog\" align=\"center\">\n<tr class=\"listhead\"><td>" +
                          title + "</td></tr>\n<tr><td align=\"center\">" + decimal(score) +
                          "</td></tr>\n</table>\n");
  conn->log_entry.from_proxy();
}

int KeywordSection::unscanned(CONNECTION_T *conn, const char *why) {
  if (idle(conn)) return 0;
  // fail_open stays true only while every in-scope keyword rule has failopen: with one rule that
  // has it and one that does not, the response is refused.
  bool any = false, fail_open = true;
  {
    SectionReadLock guard(*this);
    std::vector<std::uint8_t> &scopes = thread_scopes;
    scopes_of(*conn, &scopes);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (scopes[i] == SCOPE_OUT || !keywords_.has_pattern(i)) continue;
      any = true;
      fail_open = fail_open && rules_[i].failopen;
    }
  }
  // With no rule that could have searched the body, the response passes and nothing is logged.
  if (!any) return 0;
  const char *url = conn->header ? conn->header->url.c_str() : "";
  if (!why) why = "";
  if (fail_open) {
    putlog(LOG_WARNING | LOG_KEYWORD, "passed unscanned (fail open): [IP: %s] %s: %s",
           conn->ip.c_str(), url, why);
    conn->log_entry.filter = LOG_SECTION;
    conn->log_entry.reason = "passed unscanned";
    return 0;
  }
  putlog(LOG_ERROR | LOG_KEYWORD, "refused unscanned: [IP: %s] %s: %s", conn->ip.c_str(), url, why);
  conn->variables["FILTER"] = FILTER_NAME;
  conn->variables["REASON"] = UNSCANNED_REASON;
  http_send_page(conn, UNSCANNED_TEMPLATE, KEYWORD_UNSCANNED_STATUS);
  conn->log_entry.refused(KEYWORD_UNSCANNED_STATUS, LOG_SECTION, UNSCANNED_REASON);
  return 1;
}

bool KeywordSection::whole_body(CONNECTION_T *conn) const {
  if (!active_.load(std::memory_order_relaxed) || !conn || (conn->bypass & BYPASS_KEYWORD))
    return false;
  SectionReadLock guard(*this);
  if (!enabled_) return false;
  // Only groups and profiles are checked here, not the content type, so a rule with a type pattern
  // counts whatever the response type.
  for (std::size_t i = 0; i < rules_.size(); ++i)
    if (keywords_.has_pattern(i) && in_scope(rules_[i], *conn)) return true;
  return false;
}

// ---- processors and hooks ---------------------------------------------------------------------

int keyword_respcheck(CONNECTION_T *conn, Filebuf *body) {
  return keyword_section && keyword_section->check_and_block(conn, body) ? 1 : 0;
}

int keyword_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return keyword_section && keyword_section->check_match(conn) ? 1 : 0;
}

int keyword_prerespmod(void *a, void *b) {
  auto *conn = static_cast<CONNECTION_T *>(a);
  // Acts only on requests carrying the "score" URL command; the body is scored with check(), which
  // never refuses, and the score page is sent.
  if (!keyword_section || !conn || !url_command_find(conn->url_commands, "score")) return 0;
  keyword_section->score_show(conn, keyword_section->check(conn, static_cast<Filebuf *>(b)));
  return 1;
}

int keyword_unscanned(void *conn, void *why) {
  return keyword_section ? keyword_section->unscanned(static_cast<CONNECTION_T *>(conn),
                                                      static_cast<const char *>(why))
                         : 0;
}

int keyword_whole_body(void *conn, void *) {
  return keyword_section && keyword_section->whole_body(static_cast<CONNECTION_T *>(conn)) ? 1 : 0;
}
