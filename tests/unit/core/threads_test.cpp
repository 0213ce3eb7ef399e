/*
 * Tests the proxy's thread table and connection accounting. Slot 0 belongs to the main thread;
 * process_new hands a connection to a WAITING thread or starts one through request_thread_start.
 * thread_create and thread_create_internal differ in when a freed slot may be reused. threads_busy
 * drives the hysteresis of header_client_head_cap, and AddressCounter admits connections per
 * address through move-only AddressSlot handles that give their place back. Each fixture sets
 * MAXTHREADS and then calls threads_init, which replaces the table. Teardown waits for every
 * started thread to leave first.
 */
#include "core/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/clientpool.h"
#include "http/connection.h"
#include "http/header.h"
#include "proxy/main.h"

namespace {

// Shared by the request threads and the test body; SetUp resets them before each test.
std::atomic<int> started{0};
std::atomic<int> served{0};
std::atomic<bool> stop_waiting{false};

// A request thread: serves what it was given, then waits for more like the request loop.
void *request_body(void *conn) {
  started++;
  // Serves each connection it receives, then asks for another. The wait uses 2 until stop_waiting
  // is raised and 0 after, so a null hand-off ends the loop and frees the slot.
  while (conn) {
    served++;
    conn = thread_wait_for_connection(stop_waiting ? 0 : 2);
  }
  return nullptr;
}

void *quick_exit(void *) {
  // Gives the slot back at once, so the slot's reuse rules can be observed.
  thread_release();
  return nullptr;
}

int state_of(int slot) {
  // Other threads change slot states, so the read is taken under threadlistlock.
  std::lock_guard g(threadlistlock);
  return threads[static_cast<std::size_t>(slot)].state;
}

// Polls every 10 ms for about ms milliseconds, then checks once more so a late success still
// counts.
bool wait_for(const std::function<bool()> &pred, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MAXTHREADS must be set before threads_init, which sizes the new table from it.
    MAXTHREADS = 8;
    threads_init();
    started = 0;
    served = 0;
    stop_waiting = false;
    request_thread_start = request_body;
  }
};

}  // namespace

TEST_F(ThreadsTest, MainThreadOwnsSlotZero) {
  EXPECT_EQ(thread_find(), 0);
  EXPECT_EQ(state_of(0), THREAD_CLAIMED);
  thread_set_clientid(42);
  EXPECT_EQ(thread_get_clientid(), 42u);
  EXPECT_EQ(thread_clientid_or_zero(), 42u);
  // Resets the client id so later tests in this thread start with none.
  thread_set_clientid(0);
}

TEST_F(ThreadsTest, HandOffGoesToAWaitingThread) {
  int dummy1 = 1, dummy2 = 2;
  // The dummy ints are only non-null tokens; request_body never dereferences its connection.
  int slot = process_new(reinterpret_cast<CONNECTION_T *>(&dummy1));
  ASSERT_GT(slot, 0);
  ASSERT_TRUE(wait_for([&] { return state_of(slot) == THREAD_WAITING; }));
  // The second connection goes to the thread already WAITING in that slot: started stays 1 while
  // served reaches 2.
  int again = process_new(reinterpret_cast<CONNECTION_T *>(&dummy2));
  EXPECT_EQ(again, slot);  // no new thread
  ASSERT_TRUE(wait_for([] { return served.load() == 2; }));
  EXPECT_EQ(started.load(), 1);
  // The waiting thread finishes its 2-unit wait, then waits with 0, receives nothing and frees its
  // slot.
  stop_waiting = true;
  ASSERT_TRUE(wait_for([&] { return state_of(slot) == THREAD_FREE; }, 5000));
}

TEST_F(ThreadsTest, EndedRequestSlotIsNotReusedWithinASecondButServiceSlotIs) {
  // A request slot freed less than a second ago is skipped by thread_create, so b differs from a.
  // thread_create_internal may take it at once, so s equals a.
  int a = thread_create(quick_exit, nullptr);
  ASSERT_GT(a, 0);
  ASSERT_TRUE(wait_for([&] { return state_of(a) == THREAD_FREE; }));
  int b = thread_create(quick_exit, nullptr);
  EXPECT_NE(b, a);
  int s = thread_create_internal(quick_exit, nullptr);
  EXPECT_EQ(s, a);
  ASSERT_TRUE(wait_for([&] { return state_of(b) == THREAD_FREE && state_of(s) == THREAD_FREE; }));
}

TEST_F(ThreadsTest, FullTableReturnsMinusOne) {
  std::vector<int> slots;
  stop_waiting = false;
  int dummy = 0;
  // Seven request threads plus slot 0 fill all eight slots.
  for (int i = 1; i < 8; ++i) {
    int s = thread_create(request_body, &dummy);
    ASSERT_GT(s, 0);
    slots.push_back(s);
  }
  EXPECT_EQ(thread_create(request_body, &dummy), -1);
  EXPECT_EQ(thread_create_internal(quick_exit, nullptr), -1);
  thread_repo_t r;
  thread_report(&r);
  EXPECT_EQ(r.unused, 0);
  // The report's categories cover all eight slots, slot 0 included.
  EXPECT_EQ(r.client + r.waiting + r.special + r.prefetch, 8);
  stop_waiting = true;
  for (int s : slots) ASSERT_TRUE(wait_for([&] { return state_of(s) == THREAD_FREE; }, 5000));
}

TEST(ThreadsDeath, UnknownThreadTakesTheFatalPath) {
  MAXTHREADS = 4;
  threads_init();
  // thread_find from a thread that has no slot ends the process with code 1, so it runs inside
  // EXPECT_EXIT's child.
  EXPECT_EXIT(
      {
        std::thread t([] { thread_find(); });
        t.join();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Rusage, TotalsAccumulate) {
  ResourceTotals before = rusage_totals();
  rusage_update();
  ResourceTotals after = rusage_totals();
  EXPECT_GE(after.minflt, before.minflt);
  // utime_usec stays below one million; whole seconds go to utime_sec.
  EXPECT_GT(after.minflt + after.utime_sec * 1000000 + after.utime_usec, 0);
  EXPECT_LT(after.utime_usec, 1000000);
}

// ---- thread table use and the request-head deadline ------------------------------------

namespace {

// A request thread that holds its slot until its flag is raised.
void *holder(void *flag) {
  // Sleeps in 2 ms steps until released, then gives its slot back.
  auto *release = static_cast<std::atomic<bool> *>(flag);
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  thread_release();
  return nullptr;
}

class HeadCapTest : public ::testing::Test {
 protected:
  // Capped from 12 in use, lifted below 10. A request slot is not reused within a second, so
  // a test claims at most 15 slots in all.
  static constexpr int SLOTS = 16;
  void SetUp() override {
    MAXTHREADS = SLOTS;
    threads_init();
    request_thread_start = request_body;
    stop_waiting = false;
    served = 0;
  }
  // Releases every holder and stops every waiter, then requires all slots but slot 0 unused before
  // the next table is built.
  void TearDown() override {
    for (auto &f : flags_) f->store(true);
    stop_waiting = true;
    // The next table replaces this one: no thread may still wait in it.
    EXPECT_TRUE(wait_for([] {
      thread_repo_t r;
      thread_report(&r);
      return r.unused == SLOTS - 1;
    }, 5000));
    EXPECT_EQ(threads_busy(), 1);
  }
  // Each flag sits in a unique_ptr so its address stays valid for its thread when flags_ grows.
  void hold(int n) {
    for (int i = 0; i < n; ++i) {
      flags_.push_back(std::make_unique<std::atomic<bool>>(false));
      ASSERT_GT(thread_create(holder, flags_.back().get()), 0);
    }
  }
  void let_go(int n) {
    // Releases the oldest holders first, never past the last flag made.
    for (int i = 0; i < n && released_ < flags_.size(); ++i) flags_[released_++]->store(true);
  }
  std::vector<std::unique_ptr<std::atomic<bool>>> flags_;
  std::size_t released_ = 0;
};

}  // namespace

TEST_F(HeadCapTest, FollowsTheSlotsInUseWithHysteresis) {
  struct Step {
    int hold, let_go;
    int busy;  // slot 0 (this thread) included
    int cap;
  };
  // Holds and releases add up across steps. Ten held plus slot 0 is 11 of 16 in use. Twelve is
  // three quarters and sets the cap, which stays at 10 and lifts only at 9. Climbing back to 11
  // does not restore it.
  const Step steps[] = {
      {10, 0, 11, 0},
      {1, 0, 12, SCARCE_HEAD_SECONDS},  // three quarters
      {0, 2, 10, SCARCE_HEAD_SECONDS},  // five eighths: still scarce
      {0, 1, 9, 0},
      {2, 0, 11, 0},  // not yet three quarters again
      {1, 0, 12, SCARCE_HEAD_SECONDS},
  };
  EXPECT_EQ(threads_busy(), 1);
  EXPECT_EQ(header_client_head_cap.load(), 0);
  for (const Step &s : steps) {
    hold(s.hold);
    let_go(s.let_go);
    // The cap is checked only once the in-use count has settled at the step's value.
    ASSERT_TRUE(wait_for([&] { return threads_busy() == s.busy; })) << threads_busy();
    EXPECT_EQ(header_client_head_cap.load(), s.cap) << "with " << s.busy << " in use";
  }
}

TEST_F(HeadCapTest, AThreadWaitingForAHandOffIsNotInUse) {
  // The thread body captures nothing, so the tokens and gate are statics it can name directly.
  static int first = 1, second = 2;
  static std::atomic<bool> gate{false};
  gate = false;
  // Serves the second connection only once the gate opens.
  request_thread_start = [](void *conn) -> void * {
    while (conn) {
      served++;
      while (conn == &second && !gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      conn = thread_wait_for_connection(stop_waiting ? 0 : 2);
    }
    return nullptr;
  };
  hold(9);
  const int slot = process_new(reinterpret_cast<CONNECTION_T *>(&first));
  ASSERT_GT(slot, 0);
  ASSERT_TRUE(wait_for([&] { return state_of(slot) == THREAD_WAITING; }));
  // Nine holders plus slot 0 make 10: the WAITING thread is not counted.
  EXPECT_EQ(threads_busy(), 10);
  ASSERT_EQ(process_new(reinterpret_cast<CONNECTION_T *>(&second)), slot);
  ASSERT_TRUE(wait_for([] { return served.load() == 2; }));
  // While it serves the second connection the thread counts, so 11.
  EXPECT_EQ(threads_busy(), 11);
  EXPECT_EQ(header_client_head_cap.load(), 0);
  hold(1);
  // The next holder makes 12 in use and sets the cap as soon as thread_create returns, without
  // waiting.
  EXPECT_EQ(header_client_head_cap.load(), SCARCE_HEAD_SECONDS);
  gate = true;
  ASSERT_TRUE(wait_for([&] { return state_of(slot) == THREAD_WAITING; }));
  // Back in WAITING the thread no longer counts: ten holders plus slot 0.
  EXPECT_EQ(threads_busy(), 11);
}

TEST_F(HeadCapTest, TableResetClearsTheCap) {
  hold(12);
  ASSERT_EQ(header_client_head_cap.load(), SCARCE_HEAD_SECONDS);
  let_go(12);
  ASSERT_TRUE(wait_for([] { return threads_busy() == 1; }));
  header_client_head_cap = 3;  // left behind by an earlier table
  // threads_init clears a cap left by an earlier table.
  threads_init();
  EXPECT_EQ(header_client_head_cap.load(), 0);
  EXPECT_EQ(threads_busy(), 1);
}

// ---- connections per client address ----------------------------------------------------

namespace {

using AClock = AddressCounter::Clock;
using std::chrono::milliseconds;

}  // namespace

TEST(AddressCounter, CapsEachAddressAndReportsRefusalsOnceASecond) {
  AddressCounter counter;
  const AClock::time_point t0 = AClock::now();
  struct Step {
    const char *ip;
    int ms;  // after t0
    bool admitted;
    int count;
    bool report;
  };
  const Step steps[] = {
      {"10.0.0.1", 0, true, 1, false},   {"10.0.0.1", 0, true, 2, false},
      {"10.0.0.1", 0, false, 2, true},   {"10.0.0.1", 500, false, 2, false},
      {"10.0.0.2", 500, true, 1, false},  // another address has its own share
      {"10.0.0.1", 999, false, 2, false}, {"10.0.0.1", 1000, false, 2, true},
      {"10.0.0.1", 1200, false, 2, false}, {"10.0.0.2", 1200, true, 2, false},
      {"10.0.0.2", 1300, false, 2, true},  // its first refusal: reported at once
  };
  // Keeping each admitted slot alive holds its place; a dropped slot would give it back.
  std::vector<AddressSlot> held;
  for (const Step &s : steps) {
    AddressCounter::Admission a = counter.admit(s.ip, 2, t0 + milliseconds(s.ms));
    EXPECT_EQ(a.slot.held(), s.admitted) << s.ip << " at " << s.ms;
    EXPECT_EQ(a.count, s.count) << s.ip << " at " << s.ms;
    EXPECT_EQ(a.report, s.report) << s.ip << " at " << s.ms;
    if (a.slot.held()) held.push_back(std::move(a.slot));
  }
  EXPECT_EQ(counter.count("10.0.0.1"), 2);
  EXPECT_EQ(counter.count("10.0.0.2"), 2);
  // A place given back is taken again, and only one.
  held.front().reset();
  EXPECT_EQ(counter.count("10.0.0.1"), 1);
  AddressCounter::Admission again = counter.admit("10.0.0.1", 2, t0 + milliseconds(1400));
  EXPECT_TRUE(again.slot.held());
  EXPECT_FALSE(counter.admit("10.0.0.1", 2, t0 + milliseconds(1400)).slot.held());
}

TEST(AddressCounter, NoCapAdmitsEverything) {
  AddressCounter counter;
  std::vector<AddressSlot> held;
  for (int i = 0; i < 500; ++i) {
    // Cap 0 sets no limit; the count still rises with each admission.
    AddressCounter::Admission a = counter.admit("10.0.0.1", 0);
    ASSERT_TRUE(a.slot.held()) << i;
    held.push_back(std::move(a.slot));
  }
  EXPECT_EQ(counter.count("10.0.0.1"), 500);
  held.clear();
  EXPECT_EQ(counter.count("10.0.0.1"), 0);
  // An address whose count falls to 0 with no refusal on record leaves the table.
  EXPECT_EQ(counter.addresses(), 0u);
}

TEST(AddressCounter, RefusedAddressIsForgottenOnlyAfterItsReportInterval) {
  AddressCounter counter;
  const AClock::time_point t0 = AClock::now();
  // Cap 1: the second admission at t0 is refused and reported.
  AddressSlot only = counter.admit("10.0.0.9", 1, t0).slot;
  ASSERT_TRUE(counter.admit("10.0.0.9", 1, t0).report);
  only.reset();
  // The address left and came back within the second: its next refusal is not reported.
  AddressSlot back = counter.admit("10.0.0.9", 1, t0 + milliseconds(100)).slot;
  ASSERT_TRUE(back.held());
  // The entry is kept while its count is 0, so the refusal 200 ms after the report is not reported
  // again.
  EXPECT_FALSE(counter.admit("10.0.0.9", 1, t0 + milliseconds(200)).report);
  back.reset();
  EXPECT_EQ(counter.addresses(), 1u);
  // Any later admission sweeps it away.
  AddressSlot other = counter.admit("10.0.0.8", 1, t0 + milliseconds(2500)).slot;
  EXPECT_EQ(counter.addresses(), 1u);
  EXPECT_EQ(counter.count("10.0.0.9"), 0);
  EXPECT_EQ(counter.count("10.0.0.8"), 1);
}

TEST(AddressCounter, SlotSurvivesMovesAndIsGivenBackOnce) {
  AddressCounter counter;
  AddressSlot a = counter.admit("10.0.0.1", 3).slot;
  AddressSlot b = counter.admit("10.0.0.1", 3).slot;
  ASSERT_EQ(counter.count("10.0.0.1"), 2);
  // A move leaves the source not held and the count unchanged.
  AddressSlot moved(std::move(a));
  EXPECT_FALSE(a.held());
  EXPECT_EQ(counter.count("10.0.0.1"), 2);
  b = std::move(moved);  // b's own place is given back, moved's is kept
  EXPECT_EQ(counter.count("10.0.0.1"), 1);
  // Self-move assignment keeps the place held.
  b = std::move(b);
  EXPECT_EQ(counter.count("10.0.0.1"), 1);
  b.reset();
  // A second reset gives nothing back.
  b.reset();
  EXPECT_EQ(counter.count("10.0.0.1"), 0);
}

// Every way a connection record ends gives its address's place back.
TEST_F(ThreadsTest, EveryEndOfAConnectionGivesItsPlaceBack) {
  const std::string ip = "10.1.2.3";
  // Each record carries an uncapped slot for ip, so only the counting is observed.
  auto counted = [&] {
    ConnectionPtr c = connection_new();
    c->ip = ip;
    c->address_slot = connections_per_address.admit(ip, 0).slot;
    return c;
  };
  struct Case {
    const char *name;
    std::function<void(ConnectionPtr)> end;
  };
  const Case cases[] = {
      {"connection_free", [](ConnectionPtr c) { connection_free(std::move(c)); }},
      {"net_close", [](ConnectionPtr c) { net_close(std::move(c)); }},
      {"record dropped", [](ConnectionPtr c) { c.reset(); }},
      {"no thread for a new connection",
       [](ConnectionPtr c) {
         request_thread_start = nullptr;
         ClientPool pool;
         // release() passes ownership of the raw record to the pool.
         pool.Add(c.release());  // keepalive_client -1: needs a thread, none can start
       }},
      {"pool destroyed while the connection waits",
       [](ConnectionPtr c) {
         // keepalive_client 0 keeps the record waiting in the pool, whose destruction at the end
         // of the lambda ends it.
         c->keepalive_client = 0;
         ClientPool pool;
         pool.Add(c.release());
       }},
  };
  for (const Case &k : cases) {
    ConnectionPtr c = counted();
    ASSERT_EQ(connections_per_address.count(ip), 1) << k.name;
    k.end(std::move(c));
    EXPECT_EQ(connections_per_address.count(ip), 0) << k.name;
  }
}
