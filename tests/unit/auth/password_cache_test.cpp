#include "auth/password_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "proxy/main.h"
#include "testutil.h"
#include "core/timers.h"

namespace {

constexpr time_t T = 1'000'000;

struct KeyCase {
  std::string text;
  unsigned buckets;
  unsigned addend;
  unsigned expected;
};

// Per byte: addend + 20*c + (c>>2) + (c>>4), c signed.
//   'a' (97): 1940+24+6 = 1970     'l' (108): 2193   'i' (105): 2132
//   'c' (99): 2010                 'e' (101): 2051   "alice" = 10356 + 5*8111 = 50911
//   0xE9 (-23): -460-6-2 = -468, + 8111 = 7643
//   0xFF (-1): -20-1-1 = -22, which wraps to 2^32 - 22 with no addend
//   'b' (98): 1990, so "ab" = 3960 with no addend
const std::vector<KeyCase> KEY_CASES = {
    {"a", 8111, 8111, 1970},
    {"alice", 8111, 8111, 2245},
    {"", 8111, 8111, 0},
    {"\xE9", 8111, 8111, 7643},
    {"", 1, 8111, 0},
    {"alice", 1, 8111, 0},
    {"ab", 100000, 0, 3960},
    {"ab", 100000, 1, 3962},
    {"\xFF", 4294967295u, 0, 4294967274u},
    {"\xFF\xFF", 4294967295u, 0, 4294967252u},
    {std::string(1000, 'a'), 4294967295u, 8111, 1000u * 10081u},
    // 0x7f: 2540+31+7 = 2578, + 8111 = 10689; 500000 of them = 5344500000, which wraps
    // modulo 2^32 to 1049532704.
    {std::string(500000, '\x7f'), 4294967295u, 8111, 1049532704u},
};

TEST(PasswordCacheKey, MatchesHandComputedSums) {
  for (const auto &c : KEY_CASES)
    EXPECT_EQ(password_cache_key(c.buckets, c.text, c.addend), c.expected)
        << c.text.size() << " bytes, buckets " << c.buckets << ", addend " << c.addend;
}

TEST(PasswordCacheKey, DefaultAddendIsTheConfiguredSize) {
  const int saved = password_cachesize;
  password_cachesize = 100;
  EXPECT_EQ(password_cache_key(100000, "a"), 2070u);
  password_cachesize = 8111;
  EXPECT_EQ(password_cache_key(8111, "alice"), 2245u);
  PasswordCache cache(8111, 600);
  EXPECT_EQ(cache.bucket_of("alice"), 2245u);
  EXPECT_EQ(cache.bucket_of("\xE9"), 7643u);
  password_cachesize = saved;
}

TEST(PasswordCacheKey, ZeroBucketsActsAsOne) {
  EXPECT_EQ(password_cache_key(0, "alice", 8111), 0u);
  PasswordCache cache(0, 0);
  EXPECT_EQ(cache.buckets(), 1u);
  EXPECT_EQ(cache.max_age(), 1);
  cache.update("alice", "pw", PASSWORD_ACCEPTED, T);
  EXPECT_EQ(cache.check("alice", "pw", T), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache.check("alice", "pw", T + 1), 0);  // an age of one second
}

// One bucket puts every user in the same chain, where a lookup must still tell them apart.
class PasswordCacheTest : public ::testing::TestWithParam<unsigned> {
 protected:
  PasswordCache cache_{GetParam(), 600};
};

TEST_P(PasswordCacheTest, AnswersPerPair) {
  cache_.update("alice", "right", PASSWORD_ACCEPTED, T);
  cache_.update("alice", "wrong", PASSWORD_REJECTED, T + 1);
  cache_.update("bob", "right", PASSWORD_REJECTED, T + 2);
  cache_.update("carol", "", PASSWORD_REJECTED, T + 3);

  struct Case {
    const char *user, *password;
    int expected;
  };
  const Case cases[] = {
      {"alice", "right", PASSWORD_ACCEPTED},
      {"alice", "wrong", PASSWORD_REJECTED},
      {"bob", "right", PASSWORD_REJECTED},
      {"carol", "", PASSWORD_REJECTED},
      {"alice", "Right", 0},
      {"alice", "righ", 0},
      {"alice", "", 0},
      {"Alice", "right", 0},
      {"ALICE", "wrong", 0},
      {"carol", "x", 0},
      {"dave", "right", 0},
      // The user is matched whole, not as a prefix of the pair.
      {"alic", "eright", 0},
      {"aliceright", "", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(cache_.check(c.user, c.password, T + 10), c.expected)
        << c.user << " / " << c.password;
  EXPECT_EQ(cache_.size(), 4u);
}

TEST_P(PasswordCacheTest, RecordingAPairAgainReplacesIt) {
  cache_.update("alice", "pw", PASSWORD_REJECTED, T);
  cache_.update("alice", "other", PASSWORD_REJECTED, T + 1);
  cache_.update("alice", "pw", PASSWORD_ACCEPTED, T + 2);
  EXPECT_EQ(cache_.check("alice", "pw", T + 3), PASSWORD_ACCEPTED);
  // The success of one password leaves the rejection of the other in place.
  EXPECT_EQ(cache_.check("alice", "other", T + 3), PASSWORD_REJECTED);
  EXPECT_EQ(cache_.size(), 2u);
  // The replacement carries the new time: alive after the first recording has aged out.
  EXPECT_EQ(cache_.check("alice", "pw", T + 601), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache_.check("alice", "other", T + 601), 0);
}

TEST_P(PasswordCacheTest, DeadEntriesNeverAnswerBeforeCleaning) {
  cache_.update("alice", "pw", PASSWORD_ACCEPTED, T);
  EXPECT_EQ(cache_.check("alice", "pw", T + 599), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache_.check("alice", "pw", T + 600), 0);
  EXPECT_EQ(cache_.check("alice", "pw", T + 100000), 0);
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_P(PasswordCacheTest, ExpireRemovesEntriesAtOrBeforeTheCutoff) {
  cache_.update("a", "pw", PASSWORD_ACCEPTED, T - 601);
  cache_.update("b", "pw", PASSWORD_ACCEPTED, T - 600);
  cache_.update("c", "pw", PASSWORD_ACCEPTED, T - 599);
  EXPECT_EQ(cache_.expire(600, T), 2);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.check("c", "pw", T), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache_.expire(600, T), 0);
  // The age given wins over the cache's own.
  EXPECT_EQ(cache_.expire(599, T), 1);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_P(PasswordCacheTest, CleaningEveryAgeKeepsAnEntryForOneFullRun) {
  const time_t run = T;
  EXPECT_EQ(cache_.clean(run), 0);
  cache_.update("alice", "pw", PASSWORD_ACCEPTED, run + 1);
  EXPECT_EQ(cache_.clean(run + 600), 0);
  EXPECT_EQ(cache_.check("alice", "pw", run + 600), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache_.clean(run + 1200), 1);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_P(PasswordCacheTest, UserRemoveTakesEveryEntryOfThatUserOnly) {
  cache_.update("alice", "p1", PASSWORD_ACCEPTED, T);
  cache_.update("bob", "p1", PASSWORD_ACCEPTED, T + 1);
  cache_.update("alice", "p2", PASSWORD_REJECTED, T + 2);
  cache_.update("Alice", "p1", PASSWORD_ACCEPTED, T + 3);
  cache_.update("alice", "p3", PASSWORD_REJECTED, T + 4);
  cache_.update("alicea", "p1", PASSWORD_ACCEPTED, T + 5);

  EXPECT_EQ(cache_.user_remove("ali"), 0);
  EXPECT_EQ(cache_.user_remove("alice"), 3);
  EXPECT_EQ(cache_.user_remove("alice"), 0);
  EXPECT_EQ(cache_.user_remove("nobody"), 0);
  EXPECT_EQ(cache_.size(), 3u);
  for (const char *p : {"p1", "p2", "p3"}) EXPECT_EQ(cache_.check("alice", p, T + 6), 0) << p;
  EXPECT_EQ(cache_.check("bob", "p1", T + 6), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache_.check("Alice", "p1", T + 6), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache_.check("alicea", "p1", T + 6), PASSWORD_ACCEPTED);
  // The age order lost the removed entries too: expiry counts only what is left.
  EXPECT_EQ(cache_.expire(0, T + 6), 3);
  EXPECT_EQ(cache_.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PasswordCacheChains, PasswordCacheTest, ::testing::Values(8111u, 1u),
                         [](const auto &info) { return "Buckets" + std::to_string(info.param); });

TEST(PasswordCacheBounds, PerUserBoundEvictsThatUsersOldest) {
  PasswordCache cache(1, 600, 100, 3);
  cache.update("alice", "p0", PASSWORD_REJECTED, T);
  cache.update("bob", "p0", PASSWORD_REJECTED, T + 1);
  cache.update("alice", "p1", PASSWORD_REJECTED, T + 2);
  cache.update("alice", "p2", PASSWORD_REJECTED, T + 3);
  cache.update("alice", "p0", PASSWORD_ACCEPTED, T + 4);  // now alice's newest
  cache.update("alice", "p3", PASSWORD_REJECTED, T + 5);

  EXPECT_EQ(cache.check("alice", "p1", T + 6), 0);
  EXPECT_EQ(cache.check("alice", "p0", T + 6), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache.check("alice", "p2", T + 6), PASSWORD_REJECTED);
  EXPECT_EQ(cache.check("alice", "p3", T + 6), PASSWORD_REJECTED);
  EXPECT_EQ(cache.check("bob", "p0", T + 6), PASSWORD_REJECTED);  // older, but another user
  EXPECT_EQ(cache.size(), 4u);
}

TEST(PasswordCacheBounds, TotalBoundEvictsTheOldestOfAll) {
  PasswordCache cache(8111, 600, 3, 8);
  cache.update("a", "pw", PASSWORD_ACCEPTED, T);
  cache.update("b", "pw", PASSWORD_ACCEPTED, T + 1);
  cache.update("c", "pw", PASSWORD_ACCEPTED, T + 2);
  cache.update("a", "pw", PASSWORD_REJECTED, T + 3);  // moves to the end of the age order
  cache.update("d", "pw", PASSWORD_ACCEPTED, T + 4);

  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.check("b", "pw", T + 5), 0);
  EXPECT_EQ(cache.check("a", "pw", T + 5), PASSWORD_REJECTED);
  EXPECT_EQ(cache.check("c", "pw", T + 5), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache.check("d", "pw", T + 5), PASSWORD_ACCEPTED);
  EXPECT_EQ(cache.user_remove("b"), 0);
}

TEST(PasswordCacheKeys, EachCacheAnswersUnderItsOwnKey) {
  PasswordCache first(8111, 600), second(8111, 600);
  for (PasswordCache *c : {&first, &second}) {
    c->update("alice", "secret", PASSWORD_ACCEPTED, T);
    c->update("alice", "secreT", PASSWORD_REJECTED, T);
  }
  for (PasswordCache *c : {&first, &second}) {
    EXPECT_EQ(c->check("alice", "secret", T), PASSWORD_ACCEPTED);
    EXPECT_EQ(c->check("alice", "secreT", T), PASSWORD_REJECTED);
    EXPECT_EQ(c->check("alice", "secret ", T), 0);
  }
}

// Saves and restores the process-wide cache, its settings and the timer list.
class PasswordCacheGlobal : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_size_ = password_cachesize;
    saved_age_ = password_cachexpire;
    saved_timers_ = timers;
    password_cache.reset();
  }
  void TearDown() override {
    password_cache.reset();
    password_cachesize = saved_size_;
    password_cachexpire = saved_age_;
    timers = saved_timers_;
  }

 private:
  int saved_size_ = 0, saved_age_ = 0;
  TIMERS *saved_timers_ = nullptr;
};

TEST_F(PasswordCacheGlobal, FrontEndsDoNothingWithoutACache) {
  EXPECT_EQ(check_password_cache("alice", "pw"), 0);
  update_password_cache("alice", "pw", PASSWORD_ACCEPTED);
  EXPECT_EQ(password_cache, nullptr);
  EXPECT_EQ(check_password_cache("alice", "pw"), 0);
  password_cache_clean(nullptr);
}

TEST_F(PasswordCacheGlobal, InitMakesTheCacheAndItsCleaningTimer) {
  TIMERS list;
  timers = &list;
  password_cachesize = 97;
  password_cachexpire = 5;
  password_cache_init();
  ASSERT_NE(password_cache, nullptr);
  EXPECT_EQ(password_cache->buckets(), 97u);
  EXPECT_EQ(password_cache->max_age(), 5);
  ASSERT_EQ(list.entries.size(), 1u);
  const TIMERS_LIST timer = list.entries.front();
  EXPECT_EQ(timer.period, 5);
  EXPECT_EQ(timer.flags, TIMER_REPEAT);
  EXPECT_EQ(timer.callback, &password_cache_clean);

  // The timer's run cleans by the clock: an entry ten seconds old goes, the fresh ones stay.
  password_cache->update("bob", "pw", PASSWORD_ACCEPTED, ::time(nullptr) - 10);
  update_password_cache("alice", "pw", PASSWORD_ACCEPTED);
  update_password_cache("alice", "bad", PASSWORD_REJECTED);
  EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_ACCEPTED);
  EXPECT_EQ(check_password_cache("alice", "bad"), PASSWORD_REJECTED);
  EXPECT_EQ(check_password_cache("alice", "other"), 0);
  EXPECT_EQ(check_password_cache("bob", "pw"), 0);
  EXPECT_EQ(password_cache->size(), 3u);
  timers_check(&list, timer.due);
  EXPECT_EQ(password_cache->size(), 2u);
  EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_ACCEPTED);
}

TEST_F(PasswordCacheGlobal, InitWithoutATimerListStillMakesTheCache) {
  timers = nullptr;
  password_cachesize = 8111;
  password_cachexpire = 600;
  password_cache_init();
  ASSERT_NE(password_cache, nullptr);
  update_password_cache("alice", "pw", PASSWORD_REJECTED);
  EXPECT_EQ(check_password_cache("alice", "pw"), PASSWORD_REJECTED);
}

// Writers, readers, removals and expiry on shared chains. Each worker owns its user, so what
// it reads back right after recording is known; a second user is shared by all of them.
TEST(PasswordCacheConcurrency, ParallelUseKeepsEveryPairConsistent) {
  constexpr int WORKERS = 3;
  constexpr int ROUNDS = 2000;
  PasswordCache cache(4, 600, 64, 4);
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w) {
    threads.emplace_back([&, w] {
      const std::string user = "user" + std::to_string(w);
      const std::string mine = "pw" + std::to_string(w);
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string password = "p" + std::to_string(i % 6);
        const int status = (i % 3 == 0) ? PASSWORD_ACCEPTED : PASSWORD_REJECTED;
        cache.update(user, password, status, T);
        if (cache.check(user, password, T) != status) ++wrong;
        cache.update("shared", mine, PASSWORD_ACCEPTED, T);
        const int s = cache.check("shared", mine, T);
        if (s != PASSWORD_ACCEPTED && s != 0) ++wrong;  // 0: removed by the sweeper
        if (i % 50 == 49) {
          const int removed = cache.user_remove(user);
          if (removed < 1 || removed > 4) ++wrong;
          if (cache.check(user, password, T) != 0) ++wrong;
        }
      }
    });
  }
  threads.emplace_back([&] {
    int rounds = 0;
    while (!done.load() && rounds++ < 100000) {
      // Everything is recorded at T: an expiry with its cutoff before T removes nothing.
      if (cache.expire(600, T) != 0) ++wrong;
      if (cache.size() > 64) ++wrong;
      cache.user_remove("shared");
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < WORKERS; ++w) threads[w].join();
  done = true;
  threads.back().join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), static_cast<std::size_t>(WORKERS + 1) * 4);
  // Whatever remains is consistent with the age order: one expiry at T removes all of it.
  const auto left = cache.size();
  EXPECT_EQ(cache.expire(0, T), static_cast<int>(left));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
