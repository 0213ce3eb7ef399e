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

// `matches(rule)` returns a RuleMatch; it is called at most once per rule, in the order the
// passes scan them, and never for rules after the first match of a pass.
template <typename Rule, typename Match>
PolicyDecision<Rule> policy_decide(bool defaultdeny, const std::vector<Rule> &allow,
                                   const std::vector<Rule> &deny, Match &&matches) {
  PolicyDecision<Rule> d;
  bool aborted = false;
  auto scan = [&](const std::vector<Rule> &list) -> const Rule * {
    for (const Rule &rule : list) {
      switch (matches(rule)) {
        case RuleMatch::YES: return &rule;
        case RuleMatch::ABORT: aborted = true; return nullptr;
        case RuleMatch::NO: break;
      }
    }
    return nullptr;
  };
  const std::vector<Rule> &first = defaultdeny ? allow : deny;
  const std::vector<Rule> &second = defaultdeny ? deny : allow;

  const Rule *hit = scan(first);
  if (aborted) {
    d.aborted = true;
    return d;
  }
  if (!hit) {
    d.admitted = !defaultdeny;
    return d;
  }
  d.rule = hit;
  const Rule *second_hit = scan(second);
  if (aborted) {
    d.aborted = true;
    d.rule = nullptr;
    return d;
  }
  if (second_hit) d.rule = second_hit;
  // A second-pass hit turns the first pass's verdict around.
  d.admitted = defaultdeny ? second_hit == nullptr : second_hit != nullptr;
  return d;
}
