// The allow/deny decision in two passes, shared by every section with an allow list and a
// deny list (access rules, URL, MIME, header and cookie filters), so that no section can get
// the order wrong.
//
//   defaultdeny true:  pass 1 scans allow. No match: refused. A match: pass 2 scans deny; a
//                      deny match refuses, otherwise the allow rule admits.
//   defaultdeny false: pass 1 scans deny. No match: admitted. A match: pass 2 scans allow; an
//                      allow match admits, otherwise the deny rule refuses.
//
// Within a pass the first matching rule in list order decides. The deciding rule is the one
// of the last pass that matched; null when no rule matched at all (the section's default).
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class RuleMatch {
  NO,     // the rule does not apply
  YES,    // the rule applies
  ABORT,  // a condition cannot be evaluated safely: the decision is a refusal, whatever
          // the lists hold (the section must not admit on a condition it could not test)
};

template <typename Rule>
struct PolicyDecision {
  bool admitted = false;
  const Rule *rule = nullptr;  // the deciding rule; null: none matched (the default)
  bool aborted = false;        // refused because a condition could not be evaluated
};

// The outcome of scanning one list: its first matching rule, or none, or an abort.
template <typename Rule>
struct PolicyScan {
  const Rule *rule = nullptr;
  bool aborted = false;
};

// The decision from a scan routine: `first(allow)` scans the allow list (true) or the deny
// list (false) and returns its first matching rule in list order. Sections with an index
// over their rules scan only the candidates; the order of the passes is fixed here.
template <typename Rule, typename First>
PolicyDecision<Rule> policy_decide_by(bool defaultdeny, First &&first) {
  PolicyDecision<Rule> d;
  const PolicyScan<Rule> one = first(defaultdeny);
  if (one.aborted) {
    d.aborted = true;
    return d;
  }
  if (!one.rule) {
    d.admitted = !defaultdeny;
    return d;
  }
  const PolicyScan<Rule> two = first(!defaultdeny);
  if (two.aborted) {
    d.aborted = true;
    return d;
  }
  d.rule = two.rule ? two.rule : one.rule;
  // A second-pass hit turns the first pass's verdict around.
  d.admitted = defaultdeny ? two.rule == nullptr : two.rule != nullptr;
  return d;
}

// The decision by a linear scan: `matches(rule)` returns a RuleMatch; it is called at most
// once per rule, in the order the passes scan them, and never for rules after the first
// match of a pass.
template <typename Rule, typename Match>
PolicyDecision<Rule> policy_decide(bool defaultdeny, const std::vector<Rule> &allow,
                                   const std::vector<Rule> &deny, Match &&matches) {
  return policy_decide_by<Rule>(defaultdeny, [&](bool allow_list) {
    PolicyScan<Rule> scan;
    for (const Rule &rule : allow_list ? allow : deny) {
      const RuleMatch m = matches(rule);
      if (m == RuleMatch::NO) continue;
      if (m == RuleMatch::ABORT) scan.aborted = true;
      else scan.rule = &rule;
      break;
    }
    return scan;
  });
}

// The texts host and path rules see, so that a rule cannot be evaded by spelling: the host
// in lower case without a trailing dot, and the path with percent-encoded unreserved
// characters (letters, digits, "-", ".", "_", "~") decoded, as equivalent URLs are
// normalised. Reserved characters stay encoded: "%2F" is not "/".
std::string policy_host_text(std::string_view host);
std::string policy_path_text(std::string_view path);

class Item;
struct CONNECTION_T;

// The request's host and path as the filters' log lines and check pages name them.
std::string policy_shown_target(const CONNECTION_T &conn);
// The page of a filter's refusal: the deciding rule's template, else the section's, else
// "blocked".
std::string policy_refusal_page(const std::string &rule_template,
                                const std::string &section_template);

// The check page of a filter's URL command: the rows naming the deciding rule (its item
// view, or "Global Policy" for the default rule, or "None" when nothing refuses), built while
// the section's lock is held.
std::string policy_check_rows(const Item *item, bool default_rule);
// Sends the page as a plain 200 response, title and head row `title` HTML-escaped (it holds
// the client's host and path). Fills the record's status, size and type; the caller writes
// it. No section lock may be held: this writes to the client.
void policy_check_page(CONNECTION_T *conn, const std::string &title, const std::string &rows);
