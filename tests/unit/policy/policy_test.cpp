#include "policy/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/section.h"

namespace {

struct Rule {
  std::string name;
  StringList profiles;  // matched against the request's profiles with profile_find
  bool abort = false;   // the rule's condition cannot be evaluated
};

PolicyDecision<Rule> decide(bool defaultdeny, const std::vector<Rule> &allow,
                            const std::vector<Rule> &deny, const StringList &request,
                            std::vector<std::string> *asked = nullptr) {
  return policy_decide(defaultdeny, allow, deny, [&](const Rule &r) {
    if (asked) asked->push_back(r.name);
    if (r.abort) return RuleMatch::ABORT;
    return profile_find(request, r.profiles) ? RuleMatch::YES : RuleMatch::NO;
  });
}

const StringList HIT{"p"};     // a rule list that the request's profile "p" matches
const StringList MISS{"q"};    // one it does not
const StringList NOT_P{"!p"};  // negated: does not apply to "p"
const StringList NOT_Q{"!q"};  // negated: applies to every request without "q"

}  // namespace

TEST(Policy, TwoPassTable) {
  struct Case {
    bool defaultdeny;
    StringList allow, deny;  // the profiles of the only rule of each list; empty: no rule
    bool admitted;
    const char *rule;        // deciding rule, "" for none (the default)
  };
  const StringList none;
  const Case cases[] = {
      // defaultdeny true: allow first.
      {true, none, none, false, ""},
      {true, HIT, none, true, "allow"},
      {true, MISS, HIT, false, ""},        // deny never consulted without an allow hit
      {true, HIT, HIT, false, "deny"},     // deny wins
      {true, HIT, MISS, true, "allow"},
      // defaultdeny false: deny first.
      {false, none, none, true, ""},
      {false, HIT, none, true, ""},        // allow never consulted without a deny hit
      {false, none, HIT, false, "deny"},
      {false, HIT, HIT, true, "allow"},    // an allow hit turns the deny around
      {false, MISS, HIT, false, "deny"},
      // Negated profile entries.
      {true, NOT_P, none, false, ""},
      {true, NOT_Q, none, true, "allow"},
      {false, HIT, NOT_Q, true, "allow"},
      {false, none, NOT_P, true, ""},
  };
  for (const Case &c : cases) {
    std::vector<Rule> allow, deny;
    if (!c.allow.empty()) allow.push_back({"allow", c.allow});
    if (!c.deny.empty()) deny.push_back({"deny", c.deny});
    const auto d = decide(c.defaultdeny, allow, deny, HIT);
    const std::string label = std::string(c.defaultdeny ? "defaultdeny " : "defaultallow ") +
                              "allow=" + c.allow.join(',') + " deny=" + c.deny.join(',');
    EXPECT_EQ(d.admitted, c.admitted) << label;
    EXPECT_EQ(d.rule ? d.rule->name : "", c.rule) << label;
    EXPECT_FALSE(d.aborted) << label;
  }
}

TEST(Policy, FirstMatchInListOrderDecidesAndLaterRulesAreNotAsked) {
  const std::vector<Rule> allow = {{"a1", MISS}, {"a2", HIT}, {"a3", HIT}};
  const std::vector<Rule> deny = {{"d1", MISS}, {"d2", MISS}};
  std::vector<std::string> asked;
  const auto d = decide(true, allow, deny, HIT, &asked);
  EXPECT_TRUE(d.admitted);
  ASSERT_NE(d.rule, nullptr);
  EXPECT_EQ(d.rule->name, "a2");
  EXPECT_EQ(asked, (std::vector<std::string>{"a1", "a2", "d1", "d2"}));
}

TEST(Policy, AnUnevaluableConditionRefusesInEitherPass) {
  struct Case {
    bool defaultdeny;
    std::vector<Rule> allow, deny;
  };
  const Case cases[] = {
      // In the first pass, before any hit.
      {true, {{"a", HIT, true}}, {}},
      {false, {}, {{"d", HIT, true}}},
      // In the second pass: a deny pass that cannot be completed must not end in the
      // client's favour, and neither may the allow pass that would turn a deny around.
      {true, {{"a", HIT}}, {{"d", MISS, true}}},
      {false, {{"a", HIT, true}}, {{"d", HIT}}},
  };
  for (const Case &c : cases) {
    const auto d = decide(c.defaultdeny, c.allow, c.deny, HIT);
    EXPECT_FALSE(d.admitted);
    EXPECT_TRUE(d.aborted);
    EXPECT_EQ(d.rule, nullptr);
  }
}

TEST(Policy, RulesSeeNormalisedHostsAndPaths) {
  struct Case {
    const char *host, *path;
    const char *host_seen, *path_seen;
  };
  const Case cases[] = {
      {"ADS.Example.COM", "/ads/", "ads.example.com", "/ads/"},
      {"ads.example.com.", "/%61ds/%41D%5fx%2e%7E", "ads.example.com", "/ads/AD_x.~"},
      {"a..", "/%2F%3f%25%20", "a", "/%2F%3f%25%20"},  // reserved and other bytes stay encoded
      {"", "/%6", "", "/%6"},                           // a cut escape stays as written
      {"x", "/%zz%6g%", "x", "/%zz%6g%"},
      {"x", "/%%6161", "x", "/%a61"},                   // decoded once, never again
  };
  for (const Case &c : cases) {
    EXPECT_EQ(policy_host_text(c.host), c.host_seen) << c.host;
    EXPECT_EQ(policy_path_text(c.path), c.path_seen) << c.path;
  }
}
