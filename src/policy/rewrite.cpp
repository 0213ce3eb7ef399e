/*
 * Applies configured regular-expression substitutions to request and response heads and bodies as
 * they pass through the proxy pipeline. update() turns the configuration items into Rewrite
 * records and a bitmask of the kinds that some usable rule edits. The processors and hooks read
 * that mask through the global rewrite_section without a lock and return early when their kind is
 * absent. Only then do check_match, rewrite_do, unscanned and whole_body take the section read
 * lock and walk the rules in item order, each filtered by applies(). A body that cannot be
 * rewritten either passes with a log note or is refused with a 503 page, depending on the
 * fail-open bits of the rules that apply.
 */
#include "policy/rewrite.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "core/filebuf.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/registry.h"
#include "http/urlcommand.h"
#include "net/socket.h"

// Read by every processor and hook below; while it is null, wanted() is false for every kind. The
// destructor resets it only when it still points to the section being destroyed.
RewriteSection *rewrite_section = nullptr;

namespace {

// What the page and the access log say when a body could not be rewritten.
constexpr const char *FAILURE_FILTER = "Document Rewrite";
constexpr const char *FAILURE_REASON = "the page could not be rewritten";
constexpr const char *FAILURE_TEMPLATE = "unknown";
constexpr const char *LOG_SECTION = "rewrite";

// Gives the empty string for anything but a single kind bit, such as a combined mask; the result
// only goes into log text.
const char *kind_name(int kind) {
  switch (kind) {
    case REWRITE_CLIENT_HEADER: return "client header";
    case REWRITE_SERVER_HEADER: return "server header";
    case REWRITE_BODY: return "body";
    case REWRITE_POST_BODY: return "post body";
    default: return "";
  }
}

// True for exactly one of the four kind bits; a combined value such as 0x3 (both heads) or
// REWRITE_FAIL_OPEN alone is rejected, so callers never scan rules for a mixed mask.
bool is_kind(int kind) {
  return kind == REWRITE_CLIENT_HEADER || kind == REWRITE_SERVER_HEADER ||
         kind == REWRITE_BODY || kind == REWRITE_POST_BODY;
}

// An empty mimetype leaves mime null, so the rule takes any content type; an empty pattern leaves
// regex null, and update() and applies() then treat the rule as unusable.
Rewrite rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Rewrite r;
  r.enabled = f[REWRITE_RULE_ENABLED].int_value != 0;
  r.comment = f[REWRITE_RULE_COMMENT].text;
  r.profiles = f[REWRITE_RULE_PROFILES].string_list;
  r.mimetype = f[REWRITE_RULE_MIMETYPE].text;
  r.pattern = f[REWRITE_RULE_PATTERN].text;
  r.replace = f[REWRITE_RULE_REPLACE].text;
  r.applyto = f[REWRITE_RULE_APPLYTO].int_value;
  // The content-type pattern ignores case, so a rule naming text/html also takes Text/HTML.
  if (!r.mimetype.empty()) r.mime = reg_compile(r.mimetype, REG_OPT_CASELESS);
  if (!r.pattern.empty()) r.regex = reg_sub_compile(r.pattern, REG_OPT_ALL);
  return r;
}

// Requests to the proxy's own pages are never rewritten: a rule must not be able to lock
// the administrator out of the interface where it is configured.
bool exempt(CONNECTION_T *conn) { return !conn || isthis_interface_request(conn); }

// The refusal page for a body that could not be rewritten; no section lock is held.
void refusal_send(CONNECTION_T *conn) {
  // Set just before the page is sent so that the template can show them.
  conn->variables["FILTER"] = FAILURE_FILTER;
  conn->variables["REASON"] = FAILURE_REASON;
  http_send_page(conn, FAILURE_TEMPLATE, REWRITE_REFUSAL_STATUS);
}

// Returns an empty string when the connection has no parsed request head, so log calls never
// receive a null pointer.
const char *url_of(const CONNECTION_T &conn) {
  return conn.header ? conn.header->url.c_str() : "";
}

}  // namespace

RewriteSection::RewriteSection() : Section(REWRITE_SPEC) {
  processors.Add(rewrite_reqmod, PROC_REQUEST_MOD);
  processors.Add(rewrite_respmod, PROC_RESPONSE_MOD);
  processors.Add(rewrite_buffcheck, PROC_BUFFER_CHECK);
  // Without a head rule the pipeline need not copy every head for these two.
  processors.Add(rewrite_reqheader, PROC_REQUEST_HEADER, [] {
    // Captures nothing and reads the global on each call, so it always sees the mask stored by the
    // last update().
    return rewrite_section && (rewrite_section->active_kinds() & REWRITE_CLIENT_HEADER) != 0;
  });
  processors.Add(rewrite_respheader, PROC_RESPONSE_HEADER, [] {
    return rewrite_section && (rewrite_section->active_kinds() & REWRITE_SERVER_HEADER) != 0;
  });
  hooks.Add(rewrite_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(rewrite_whole_body, HOOK_WHOLE_BODY);
}

RewriteSection::~RewriteSection() {
  processors.Remove(rewrite_reqmod);
  processors.Remove(rewrite_respmod);
  processors.Remove(rewrite_buffcheck);
  processors.Remove(rewrite_reqheader);
  processors.Remove(rewrite_respheader);
  hooks.Remove(rewrite_unscanned);
  hooks.Remove(rewrite_whole_body);
  // Destroying a section that has already been replaced leaves the newer one registered.
  if (rewrite_section == this) rewrite_section = nullptr;
}

// Rules with a null pattern are still kept in rules_, so rules_get reports them, but they add
// nothing to the mask. Example: one enabled rule with applyto 0x11 (clientheader and failopen)
// gives kinds 0x1, as REWRITE_KINDS masks off the fail-open bit.
void RewriteSection::update() {
  enabled_ = globals[REWRITE_ENABLED].int_value != 0;
  rules_.clear();
  int kinds = 0;
  for (const Item &item : subsections[REWRITE_SUB_REWRITE].items) {
    rules_.push_back(rule_build(item));
    const Rewrite &r = rules_.back();
    if (r.enabled && r.regex) kinds |= r.applyto & REWRITE_KINDS;
  }
  // Stored relaxed: readers outside the lock use the mask only to skip work, and recheck enabled_
  // and the rules under the read lock.
  kinds_.store(enabled_ ? kinds : 0, std::memory_order_relaxed);
}

// A rule applies when it is enabled, covers kind, has a usable pattern and shares a profile with
// the connection; with Mime::CHECK, a mime pattern and a request head, the content type must match
// too. Mime::IGNORE skips that last test.
bool RewriteSection::applies(const Rewrite &r, const CONNECTION_T &conn, int kind,
                             Mime mime) const {
  if (!r.enabled || !(r.applyto & kind) || !r.regex) return false;
  if (!profile_find(conn.profiles, r.profiles)) return false;
  if (mime == Mime::CHECK && conn.header && r.mime) {
    // Only a body has a content type; a rule that names one edits heads and request bodies
    // only if its pattern accepts the empty text.
    std::string_view type;
    if (kind == REWRITE_BODY && conn.rheader) type = conn.rheader->content_type;
    // A failed search counts as a match: a rule that strips content must not be skipped by
    // a content type crafted to exhaust the matcher.
    if (!reg_hit_refusing(reg_exec(*r.mime, type))) return false;
  }
  return true;
}

// The cheap tests (null, kind, bypass flag, mask) run before the lock is taken; the first applying
// rule settles the answer.
int RewriteSection::check_match(CONNECTION_T *conn, int kind) const {
  if (!conn || !is_kind(kind) || (conn->bypass & BYPASS_REWRITE) ||
      !(active_kinds() & kind))
    return 0;
  SectionReadLock guard(*this);
  if (!enabled_) return 0;
  for (const Rewrite &r : rules_)
    if (applies(r, *conn, kind, Mime::CHECK)) return 1;
  return 0;
}

bool RewriteSection::rewrite_do(CONNECTION_T *conn, Filebuf *text, int kind) const {
  if (!conn || !text || !is_kind(kind) || (conn->bypass & BYPASS_REWRITE) ||
      !(active_kinds() & kind))
    return false;
  // Variables taken from header lines are applied on first use; this may be it.
  header_variables_complete(conn);
  const RegVariables *variables = &conn->variables;
  const char *where = kind_name(kind);
  const bool head = kind == REWRITE_CLIENT_HEADER || kind == REWRITE_SERVER_HEADER;

  SectionReadLock guard(*this);
  if (!enabled_) return false;
  std::optional<std::string> work;  // the text, copied once the first rule applies
  bool applied = false, changed = false;
  for (const Rewrite &r : rules_) {
    if (!applies(r, *conn, kind, Mime::CHECK)) continue;
    applied = true;
    // The copy is made only when some rule applies. Each later rule edits the already substituted
    // copy, so order matters: a rule turning a into b followed by one turning b into c turns a
    // into c.
    if (!work) work.emplace(text->view());
    const int n = reg_replace(*work, *r.regex, r.replace, variables);
    // A negative count is a failed substitution: it is logged and the loop moves on to the next
    // rule.
    if (n < 0) {
      putlog(LOG_ERROR | LOG_REWRITE, "[IP:%s] %s not applied to the %s: the substitution failed",
             conn->ip.c_str(), r.pattern.c_str(), where);
      continue;
    }
    // No match: applied stays true but changed does not, so the Filebuf keeps its bytes unless a
    // later rule matches.
    if (n == 0) continue;
    changed = true;
    putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", conn->ip.c_str(),
           r.pattern.c_str(), n, where);
    // putlog_drops is asked first so that header_loggable does not build text for a level that
    // would be discarded.
    if (head && !putlog_drops(LOG_DEBUG | LOG_HEADER))
      putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] modified: %s headers:\n%s", conn->ip.c_str(),
             kind == REWRITE_CLIENT_HEADER ? "request" : "response",
             header_loggable(*work).c_str());
  }
  // The Filebuf is written once, after all rules, and only when some rule matched; an empty result
  // resizes it to zero and skips the copy.
  if (changed) {
    text->Resize(work->size());
    if (!work->empty()) std::memcpy(text->data(), work->data(), work->size());
  }
  return applied;
}

int RewriteSection::unscanned(CONNECTION_T *conn, const char *why) const {
  if (!conn || (conn->bypass & BYPASS_REWRITE) || !(active_kinds() & REWRITE_BODY)) return 0;
  // fail_open ends true only when every applying body rule carries REWRITE_FAIL_OPEN. Example: one
  // rule with body and failopen plus one with body alone both apply, so fail_open turns false and
  // the response is refused.
  bool any = false, fail_open = true;
  {
    SectionReadLock guard(*this);
    if (!enabled_) return 0;
    for (const Rewrite &r : rules_) {
      if (!applies(r, *conn, REWRITE_BODY, Mime::CHECK)) continue;
      any = true;
      fail_open = fail_open && (r.applyto & REWRITE_FAIL_OPEN);
    }
  }
  // The read lock has been released by here, before the logging and the refusal page.
  if (!any) return 0;
  if (!why) why = "";
  if (fail_open) {
    putlog(LOG_WARNING | LOG_REWRITE, "[IP:%s] %s passed unrewritten (fail open): %s",
           conn->ip.c_str(), url_of(*conn), why);
    // The access-log record names this section even though the response passes.
    conn->log_entry.filter = LOG_SECTION;
    conn->log_entry.reason = "passed unrewritten";
    return 0;
  }
  putlog(LOG_ERROR | LOG_REWRITE, "[IP:%s] %s refused: %s", conn->ip.c_str(), url_of(*conn), why);
  refusal_send(conn);
  conn->log_entry.refused(REWRITE_REFUSAL_STATUS, LOG_SECTION, FAILURE_REASON);
  return 1;
}

// The content type is ignored, so a rule limited to text/html still counts; the first applying
// body rule gives 1.
int RewriteSection::whole_body(CONNECTION_T *conn) const {
  if (!conn || (conn->bypass & BYPASS_REWRITE) || !(active_kinds() & REWRITE_BODY)) return 0;
  SectionReadLock guard(*this);
  if (!enabled_) return 0;
  for (const Rewrite &r : rules_)
    if (applies(r, *conn, REWRITE_BODY, Mime::IGNORE)) return 1;
  return 0;
}

// Copied under the read lock; the copies share the compiled patterns.
std::vector<Rewrite> RewriteSection::rules_get() const {
  SectionReadLock guard(*this);
  return rules_;
}

// ---- processors and hooks ---------------------------------------------------------------------

namespace {

// True when the section may have a rule for `kind`: one load, no lock, no copy.
bool wanted(int kind) {
  // Loads the global once, so the null test and the mask read use the same pointer.
  const RewriteSection *s = rewrite_section;
  return s && (s->active_kinds() & kind);
}

}  // namespace

// Returns 1 both when no client-header rule exists and after rewriting, 0 only for exempt
// requests; the result of rewrite_do is not passed on.
int rewrite_reqheader(CONNECTION_T *conn, Filebuf *head) {
  if (!wanted(REWRITE_CLIENT_HEADER)) return 1;
  if (exempt(conn)) return 0;
  rewrite_section->rewrite_do(conn, head, REWRITE_CLIENT_HEADER);
  return 1;
}

int rewrite_respheader(CONNECTION_T *conn, Filebuf *head) {
  if (!wanted(REWRITE_SERVER_HEADER)) return 1;
  if (exempt(conn)) return 0;
  rewrite_section->rewrite_do(conn, head, REWRITE_SERVER_HEADER);
  return 1;
}

int rewrite_respmod(CONNECTION_T *conn, Filebuf *body) {
  if (!wanted(REWRITE_BODY)) return 1;
  if (exempt(conn)) return 0;
  rewrite_section->rewrite_do(conn, body, REWRITE_BODY);
  return 1;
}

int rewrite_reqmod(CONNECTION_T *conn, Filebuf *body) {
  // Unlike the other processors it returns 0 in every case, and an absent or empty body is skipped
  // before exempt() is asked.
  if (!wanted(REWRITE_POST_BODY) || !body || body->empty() || exempt(conn)) return 0;
  rewrite_section->rewrite_do(conn, body, REWRITE_POST_BODY);
  return 0;
}

int rewrite_buffcheck(CONNECTION_T *conn, Filebuf *) {
  if (!wanted(REWRITE_BODY) || exempt(conn)) return 0;
  return rewrite_section->check_match(conn, REWRITE_BODY);
}

// The hook hands over untyped pointers; why may be null, which unscanned replaces by an empty
// string.
int rewrite_unscanned(void *conn, void *why) {
  auto *c = static_cast<CONNECTION_T *>(conn);
  if (!wanted(REWRITE_BODY) || exempt(c)) return 0;
  return rewrite_section->unscanned(c, static_cast<const char *>(why));
}

int rewrite_whole_body(void *conn, void *) {
  auto *c = static_cast<CONNECTION_T *>(conn);
  if (!wanted(REWRITE_BODY) || exempt(c)) return 0;
  return rewrite_section->whole_body(c);
}
