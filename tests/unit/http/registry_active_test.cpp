// Processors with an activity test: Has() tells whether any entry of a kind may have work,
// so that the pipeline copies a head only for rules that exist.
#include <gtest/gtest.h>

#include "http/registry.h"

namespace {

bool head_rules = false;
bool have_head_rules() { return head_rules; }
bool never() { return false; }

int proc_a(CONNECTION_T *, Filebuf *) { return 0; }
int proc_b(CONNECTION_T *, Filebuf *) { return 0; }

TEST(RegistryActiveTest, HasFollowsTheActivityTestsOfTheKind) {
  struct Case {
    const char *name;
    ProcessorActiveFn first, second;  // second entry registered only when `two`
    bool two, rules, want;
  };
  const Case cases[] = {
      {"no test: always has work", nullptr, nullptr, false, false, true},
      {"test says no", have_head_rules, nullptr, false, false, false},
      {"test says yes", have_head_rules, nullptr, false, true, true},
      {"one idle, one without test", never, nullptr, true, false, true},
      {"both idle", never, have_head_rules, true, false, false},
      {"second becomes active", never, have_head_rules, true, true, true},
  };
  for (const Case &c : cases) {
    Processors p;
    EXPECT_FALSE(p.Has(PROC_REQUEST_HEADER)) << c.name;
    p.Add(proc_a, PROC_REQUEST_HEADER, c.first);
    if (c.two) p.Add(proc_b, PROC_REQUEST_HEADER, c.second);
    head_rules = c.rules;
    EXPECT_EQ(p.Has(PROC_REQUEST_HEADER), c.want) << c.name;
    EXPECT_FALSE(p.Has(PROC_RESPONSE_HEADER)) << c.name;  // other kinds unaffected
    // Removing the entries takes their tests along.
    p.Remove(proc_a);
    p.Remove(proc_b);
    EXPECT_FALSE(p.Has(PROC_REQUEST_HEADER)) << c.name;
  }
  head_rules = false;
}

}  // namespace
