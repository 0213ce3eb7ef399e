/*
 * Tests Atom reference counting. A new object starts at a count of one, and New adds a reference
 * and returns the same object. Delete drops one and returns true only when none remain, after
 * which the caller deletes the object. Holding atomlock keeps concurrent counts exact. Destroying
 * an atom that is still referenced, or deleting past zero, is fatal.
 */
#include "core/atom.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "proxy/main.h"
#include "testutil.h"

namespace {

#define EXPECT_FATAL(statement, function) EXPECT_FATAL_IN("src/atom", statement, function)

struct Shared : Atom {
  explicit Shared(bool *destroyed) : destroyed(destroyed) {}
  ~Shared() override { *destroyed = true; }
  bool *destroyed;
};

TEST(Atom, LastDeleteReportsZero) {
  bool destroyed = false;
  auto *s = new Shared(&destroyed);
  EXPECT_EQ(s->count(), 1);
  EXPECT_EQ(s->New(), s);
  EXPECT_EQ(s->New(), s);
  EXPECT_EQ(s->count(), 3);
  EXPECT_FALSE(s->Delete());
  EXPECT_FALSE(s->Delete());
  EXPECT_EQ(s->count(), 1);
  EXPECT_TRUE(s->Delete());
  delete s;
  EXPECT_TRUE(destroyed);
}

TEST(Atom, CountsStayExactUnderAtomlock) {
  bool destroyed = false;
  auto *s = new Shared(&destroyed);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([s] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard g(atomlock);
        s->New();
      }
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard g(atomlock);
        // Each thread removes only the references it added, so the count never reaches zero inside
        // the workers and Delete must keep returning false.
        ASSERT_FALSE(s->Delete());
      }
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(s->count(), 1);
  // After the workers finish, only the reference from construction is left, so this Delete is the
  // last.
  EXPECT_TRUE(s->Delete());
  delete s;
}

TEST(Atom, MisuseIsFatal) {
  // The atom goes out of scope while its initial reference is still held and no Delete released
  // it.
  EXPECT_FATAL({ Atom still_referenced; }, "~Atom");
  EXPECT_FATAL(
      {
        Atom a;
        a.Delete();
        a.Delete();
      },
      "Delete");
}

}  // namespace
