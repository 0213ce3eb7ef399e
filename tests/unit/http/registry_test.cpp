// Processor, protocol and hook registries: registration rules, order, and which kinds stop
// at the first entry that answers.
#include "http/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/filebuf.h"
#include "proxy/main.h"
#include "testutil.h"
#include "http/connection.h"

namespace {

// Fixes the source prefix "src/registry" so that each check below names only the statement and the
// function expected to end the process.
#define EXPECT_FATAL(statement, function) EXPECT_FATAL_IN("src/registry", statement, function)

// Entry points cannot capture, so they record their calls here.
struct Call {
  // Name of the entry point that ran, so the order of calls can be compared as a list of strings.
  std::string who;
  // The argument pointers as the entry received them, so tests can check that Execute passes the
  // caller's pointers through; protocol entries store nullptr in b.
  const void *a;
  const void *b;
};
// Shared by every entry point; SetUp clears it before each test, and StopRulesPerKind also clears
// it for each case.
std::vector<Call> calls;

// Returning 1 is the answer that ends a stopping kind; 0 and 7 let the run go on, and 7 differs
// from both so the returned value shows which call came last.
int proc_one_a(CONNECTION_T *c, Filebuf *b) { calls.push_back({"one_a", c, b}); return 1; }
int proc_one_b(CONNECTION_T *c, Filebuf *b) { calls.push_back({"one_b", c, b}); return 1; }
int proc_zero(CONNECTION_T *c, Filebuf *b) { calls.push_back({"zero", c, b}); return 0; }
int proc_seven(CONNECTION_T *c, Filebuf *b) { calls.push_back({"seven", c, b}); return 7; }

// Appends a mark to the buffer, so that the order of modifications shows in the result.
int proc_mark_x(CONNECTION_T *, Filebuf *b) { b->Add("x"); return 1; }
// Returns 0 so that, registered after proc_mark_x, its result is what Execute of a non-stopping
// kind hands back.
int proc_mark_y(CONNECTION_T *, Filebuf *b) { b->Add("y"); return 0; }

// Results 3, 4 and 0 differ from each other and from -1, so Protocols::Execute's return shows
// which entry ran, or that none matched.
int proto_http(CONNECTION_T *c) { calls.push_back({"http", c, nullptr}); return 3; }
int proto_http_again(CONNECTION_T *c) { calls.push_back({"http2", c, nullptr}); return 4; }
int proto_gopher(CONNECTION_T *c) { calls.push_back({"gopher", c, nullptr}); return 0; }

// Results 0, 1, 2 and 5 are distinct; only 1 ends a hook run.
int hook_zero(void *a, void *b) { calls.push_back({"hook_zero", a, b}); return 0; }
int hook_one(void *a, void *b) { calls.push_back({"hook_one", a, b}); return 1; }
int hook_two(void *a, void *b) { calls.push_back({"hook_two", a, b}); return 2; }
int hook_five(void *a, void *b) { calls.push_back({"hook_five", a, b}); return 5; }

// Keeps only the names, in call order, for comparison with an expected list.
std::vector<std::string> who_was_called() {
  std::vector<std::string> names;
  for (const Call &c : calls) names.push_back(c.who);
  return names;
}

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
};

// Add answers 1 for a new function and 0 for one already present, whatever the kind; the entry
// keeps the kind it was first added with.
TEST_F(RegistryTest, ProcessorRegisteredOnceUnderAnyKind) {
  Processors p;
  EXPECT_EQ(p.Add(proc_zero, PROC_REQUEST_CHECK), 1);
  EXPECT_EQ(p.Add(proc_zero, PROC_REQUEST_CHECK), 0);
  EXPECT_EQ(p.Add(proc_zero, PROC_RESPONSE_MOD), 0);
  ASSERT_EQ(p.entries().size(), 1u);
  EXPECT_EQ(p.entries()[0].kind, PROC_REQUEST_CHECK);

  CONNECTION_T conn;
  // A kind with no entries returns 0 and calls nothing.
  EXPECT_EQ(p.Execute(PROC_RESPONSE_MOD, &conn, nullptr), 0) << "the refused kind has no entry";
  EXPECT_TRUE(calls.empty());
}

TEST_F(RegistryTest, ExecuteWithoutEntriesReturnsZero) {
  Processors p;
  ASSERT_EQ(p.Add(proc_seven, PROC_AUTH), 1);
  for (int kind = 0; kind < PROC_KIND_COUNT; ++kind) {
    if (kind == PROC_AUTH) continue;
    EXPECT_EQ(p.Execute(kind, nullptr, nullptr), 0) << kind;
  }
  // Out-of-range kinds, here PROC_KIND_COUNT and -1, make Execute return 0, while the same kinds
  // passed to Add are fatal.
  EXPECT_EQ(p.Execute(PROC_KIND_COUNT, nullptr, nullptr), 0);
  EXPECT_EQ(p.Execute(-1, nullptr, nullptr), 0);
  EXPECT_TRUE(calls.empty());
}

// Per kind: the first entry answers 1; whether the second still runs, and what comes back.
TEST_F(RegistryTest, StopRulesPerKind) {
  struct Case {
    int kind;
    bool stops;
  };
  const Case cases[] = {
      {PROC_REQUEST_CHECK, true},  {PROC_REQUEST_MOD, true},     {PROC_RESPONSE_CHECK, true},
      {PROC_RESPONSE_MOD, false},  {PROC_BUFFER_CHECK, true},    {PROC_REQUEST_HEADER, false},
      {PROC_RESPONSE_HEADER, false}, {PROC_AUTH, true},
  };
  // A kind added without a row here stops the build.
  static_assert(std::size(cases) == PROC_KIND_COUNT);
  for (const Case &k : cases) {
    SCOPED_TRACE("kind " + std::to_string(k.kind));
    calls.clear();
    Processors p;
    ASSERT_EQ(p.Add(proc_one_a, k.kind), 1);
    ASSERT_EQ(p.Add(proc_seven, k.kind), 1);
    // The stop rule that processor_kind_stops reports must match what Execute does with the same
    // entries.
    EXPECT_EQ(processor_kind_stops(k.kind), k.stops);
    CONNECTION_T conn;
    Filebuf body;
    // Stopping kind: one_a answers 1, so the result is 1 and proc_seven never runs. Other kinds:
    // both run and the result is proc_seven's 7.
    const int result = p.Execute(k.kind, &conn, &body);
    if (k.stops) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(who_was_called(), (std::vector<std::string>{"one_a"}));
    } else {
      EXPECT_EQ(result, 7) << "the result of the last call made";
      EXPECT_EQ(who_was_called(), (std::vector<std::string>{"one_a", "seven"}));
    }
    for (const Call &c : calls) {
      EXPECT_EQ(c.a, &conn);
      EXPECT_EQ(c.b, &body);
    }
  }
}

TEST_F(RegistryTest, StoppingKindRunsOnWhileEntriesPass) {
  Processors p;
  ASSERT_EQ(p.Add(proc_zero, PROC_REQUEST_CHECK), 1);
  ASSERT_EQ(p.Add(proc_seven, PROC_REQUEST_CHECK), 1);
  ASSERT_EQ(p.Add(proc_one_b, PROC_REQUEST_CHECK), 1);
  ASSERT_EQ(p.Add(proc_one_a, PROC_REQUEST_CHECK), 1);
  // 7 is no verdict: only 1 stops.
  EXPECT_EQ(p.Execute(PROC_REQUEST_CHECK, nullptr, nullptr), 1);
  // zero gives 0, seven gives 7 and both pass on; one_b's 1 stops the run, so one_a is never
  // called.
  EXPECT_EQ(who_was_called(), (std::vector<std::string>{"zero", "seven", "one_b"}));
}

// Entries run in registration order and only for their own kind, as sections registered
// them in construction order.
TEST_F(RegistryTest, RegistrationOrderWithinAKind) {
  Processors p;
  ASSERT_EQ(p.Add(proc_mark_x, PROC_RESPONSE_MOD), 1);
  ASSERT_EQ(p.Add(proc_zero, PROC_REQUEST_CHECK), 1);
  ASSERT_EQ(p.Add(proc_mark_y, PROC_RESPONSE_MOD), 1);
  Filebuf body;
  body.Add("<");
  // The 0 is proc_mark_y's result, the last call; proc_mark_x's 1 does not end a response
  // modification.
  EXPECT_EQ(p.Execute(PROC_RESPONSE_MOD, nullptr, &body), 0);
  EXPECT_EQ(body.view(), "<xy") << "each entry sees the buffer as the previous one left it";
  EXPECT_TRUE(calls.empty()) << "the request check is not a response modifier";

  // Removing and adding again moves the entry to the end.
  EXPECT_EQ(p.Remove(proc_mark_x), 1);
  EXPECT_EQ(p.Remove(proc_mark_x), 0);
  EXPECT_EQ(p.Add(proc_mark_x, PROC_RESPONSE_MOD), 1);
  // The buffer is emptied so the marks alone show the new order: y first, then the re-added x.
  body.Resize(0);
  p.Execute(PROC_RESPONSE_MOD, nullptr, &body);
  EXPECT_EQ(body.view(), "yx");
}

TEST_F(RegistryTest, ProtocolNamesMatchExactly) {
  Protocols p;
  // -1 means no entry matched the name.
  EXPECT_EQ(p.Execute("http", nullptr), -1) << "an empty registry leaves the built-in handlers";
  ASSERT_EQ(p.Add(proto_http, "http"), 1);
  EXPECT_EQ(p.Add(proto_http, "https"), 0) << "one function, one entry";
  ASSERT_EQ(p.Add(proto_http_again, "http"), 1);
  ASSERT_EQ(p.Add(proto_gopher, "gopher"), 1);

  CONNECTION_T conn;
  const std::pair<const char *, int> cases[] = {
      {"http", 3}, {"HTTP", -1}, {"Http", -1}, {"htt", -1}, {"https", -1}, {"http ", -1},
      {"", -1},    {"gopher", 0},
  };
  // Names are compared exactly and with case: "HTTP", the prefix "htt" and a trailing space all
  // miss, and gopher's 0 differs from the -1 of a miss.
  for (const auto &[name, result] : cases) EXPECT_EQ(p.Execute(name, &conn), result) << name;
  // The first entry of a name wins; the second of the same name is never reached.
  for (const Call &c : calls) EXPECT_NE(c.who, "http2");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().a, &conn);

  EXPECT_EQ(p.Remove(proto_http), 1);
  // With proto_http gone, proto_http_again is the first "http" entry, so its 4 comes back.
  EXPECT_EQ(p.Execute("http", &conn), 4);
  EXPECT_EQ(p.Remove(proto_http), 0);
}

TEST_F(RegistryTest, HooksStopAtTheFirstOne) {
  Hooks h;
  EXPECT_EQ(h.Execute(HOOK_CONFIG_LOADED, nullptr, nullptr), 0);
  ASSERT_EQ(h.Add(hook_zero, HOOK_BEFORE_RESPONSE), 1);
  ASSERT_EQ(h.Add(hook_two, HOOK_BEFORE_RESPONSE), 1);
  ASSERT_EQ(h.Add(hook_one, HOOK_BEFORE_RESPONSE), 1);
  // hook_one already holds a HOOK_BEFORE_RESPONSE entry, so this is refused and
  // HOOK_AFTER_RESPONSE stays empty, giving 0 below.
  EXPECT_EQ(h.Add(hook_one, HOOK_AFTER_RESPONSE), 0);
  ASSERT_EQ(h.Add(hook_five, HOOK_BEFORE_RESPONSE), 1);

  int a = 0, b = 0;
  // hook_zero gives 0 and hook_two gives 2, so the run goes on; hook_one's 1 ends it before
  // hook_five.
  EXPECT_EQ(h.Execute(HOOK_BEFORE_RESPONSE, &a, &b), 1);
  EXPECT_EQ(who_was_called(), (std::vector<std::string>{"hook_zero", "hook_two", "hook_one"}));
  for (const Call &c : calls) {
    EXPECT_EQ(c.a, &a);
    EXPECT_EQ(c.b, &b);
  }
  EXPECT_EQ(h.Execute(HOOK_AFTER_RESPONSE, &a, &b), 0);

  calls.clear();
  EXPECT_EQ(h.Remove(hook_one), 1);
  EXPECT_EQ(h.Execute(HOOK_BEFORE_RESPONSE, &a, &b), 5) << "the last result when none says 1";
  EXPECT_EQ(who_was_called(),
            (std::vector<std::string>{"hook_zero", "hook_two", "hook_five"}));
}

TEST_F(RegistryTest, BadRegistrationsAreFatal) {
  Processors p;
  Hooks h;
  Protocols r;
  // A null function and a kind outside 0 to PROC_KIND_COUNT - 1 are fatal in Add rather than
  // refused with 0.
  EXPECT_FATAL(p.Add(nullptr, PROC_AUTH), "Add");
  EXPECT_FATAL(p.Add(proc_zero, PROC_KIND_COUNT), "Add");
  EXPECT_FATAL(p.Add(proc_zero, -1), "Add");
  EXPECT_FATAL(h.Add(hook_zero, HOOK_KIND_COUNT), "Add");
  EXPECT_FATAL(r.Add(nullptr, "http"), "Add");
}

}  // namespace
