// Concurrent requests of one URL sharing one origin fetch: what ends a fetch and what each
// end tells the requests waiting for it, first on the table of fetches alone, then with the
// cache reporting the writes of its objects; and which requests may share a fetch at all.
#include "cache/coalesce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache_fixture.h"
#include "config/xml.h"
#include "core/filebuf.h"
#include "http/connection.h"
#include "http/header.h"
#include "testutil.h"

namespace {

using namespace cache_fixture;
using namespace std::chrono_literals;

const std::string KEY = "http://origin:80/shared";

// Turns a wait length into the absolute steady_clock deadline that join takes. Leaders pass
// in(0ms): as the first to join a key they get COALESCE_LEAD at once, so the deadline only bounds
// a wait.
Coalescer::Deadline in(std::chrono::milliseconds ms) {
  return std::chrono::steady_clock::now() + ms;
}

// Waits (bounded) until `n` requests wait for the fetch of key.
bool waiters_joined(const Coalescer &table, const std::string &key, std::size_t n) {
  // Polls up to 500 times with 2 ms sleeps, so a waiter thread that is slow to start gets at least
  // a second to register. If the count never equals n exactly, it returns false instead of hanging
  // the test.
  for (int i = 0; i < 500; ++i) {
    if (table.waiting(key) == n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A request waiting for the fetch of key in a thread of its own, as a request thread would.
class Waiter {
 public:
  // The thread starts in the member initializer. result_ is declared before thread_, so it already
  // holds COALESCE_LEAD when the thread writes it. `this` is the request's identity, distinct from
  // any leader's int. The key is copied into the lambda, but the table is captured by reference
  // and must outlive the Waiter.
  Waiter(Coalescer &table, const std::string &key, std::chrono::milliseconds patience = 5000ms)
      : thread_([this, &table, key, patience] {
          // The waiter's Lead is never inspected; the tests look only at what join returns.
          Coalescer::Lead unused;
          result_ = table.join(key, this, in(patience), &unused);
        }) {}
  // Joining here means a test that stops on a failed ASSERT before calling result() does not
  // destroy a joinable std::thread, which would call std::terminate.
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  // Blocks until join returns in the thread. Call it at most once, because a second call would
  // join a thread that is no longer joinable.
  CoalesceResult result() {
    thread_.join();
    return result_;
  }

 private:
  CoalesceResult result_ = COALESCE_LEAD;
  std::thread thread_;
};

// ---- the table of fetches ----------------------------------------------------------------

TEST(Coalescer, WhatEndsAFetchAndWhatTheWaitersHear) {
  // Only the addresses of these ints are used, as distinct identities for requests and objects;
  // their values are never read.
  int leader = 0, other = 0, object = 0, another_object = 0;
  using Events = std::function<void(Coalescer &, Coalescer::Lead &)>;
  struct Case {
    const char *name;
    Events events;  // the ones before the last must not end the fetch
    CoalesceResult expected;
  };
  // Each case ends the fetch from the leader's side. COALESCE_STORED means the waiter should find
  // a copy in the cache; COALESCE_OWN means it must fetch on its own.
  const Case cases[] = {
      {"validated", [](Coalescer &t, Coalescer::Lead &) { t.validated(KEY); }, COALESCE_STORED},
      {"object written whole",
       [&](Coalescer &t, Coalescer::Lead &) {
         // filling ties the object to the leader's fetch. Going by the expected result, the waiter
         // wakes when that object ends, not when filling is called.
         t.filling(KEY, &leader, &object);
         t.ended(KEY, &object, true);
       },
       COALESCE_STORED},
      {"object dropped",
       [&](Coalescer &t, Coalescer::Lead &) {
         t.filling(KEY, &leader, &object);
         t.ended(KEY, &object, false);
       },
       COALESCE_OWN},
      {"leader declines",
       [&](Coalescer &t, Coalescer::Lead &) { t.declined(KEY, &leader); }, COALESCE_OWN},
      {"leader found a copy", [](Coalescer &, Coalescer::Lead &l) { l.ready(); },
       COALESCE_STORED},
      {"leader gone before any object", [](Coalescer &, Coalescer::Lead &l) { l.release(); },
       COALESCE_OWN},
      {"another request's decline or object, or another key, count for nothing",
       [&](Coalescer &t, Coalescer::Lead &) {
         // None of these end the fetch. A decline or filling by &other does not count, and ending
         // an object that nothing tied to the fetch counts for nothing. Events for the other key
         // leave KEY alone, so only validated(KEY) on the last line wakes the waiter.
         t.declined(KEY, &other);
         t.filling(KEY, &other, &another_object);
         t.ended(KEY, &another_object, false);
         t.declined("http://origin:80/else", &leader);
         t.validated("http://origin:80/else");
         t.validated(KEY);
       },
       COALESCE_STORED},
      {"a write outlives its leader's claim",
       [&](Coalescer &t, Coalescer::Lead &l) {
         // Once filling has tied an object, releasing the claim does not end the fetch. Neither
         // validated nor the end of an unrelated object ends it either; only ended(&object, true)
         // does, and it reports STORED.
         t.filling(KEY, &leader, &object);
         l.release();
         t.validated(KEY);  // only the write's end counts now
         t.ended(KEY, &another_object, false);
         t.ended(KEY, &object, true);
       },
       COALESCE_STORED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per case, so an entry left over from one case cannot answer the next.
    Coalescer table;
    Coalescer::Lead lead;
    ASSERT_EQ(table.join(KEY, &leader, in(0ms), &lead), COALESCE_LEAD);
    EXPECT_TRUE(lead.leading());
    Waiter waiter(table, KEY);
    // The events must not run before the waiter is counted. Otherwise it could join after the
    // fetch had ended and become a leader itself.
    ASSERT_TRUE(waiters_joined(table, KEY, 1));
    c.events(table, lead);
    EXPECT_EQ(waiter.result(), c.expected);
    // The key is free again: the next request leads a new fetch.
    EXPECT_EQ(table.fetches(), 0u);
    Coalescer::Lead next;
    // A different requester leads here, which shows the entry was removed and not merely left as
    // finished.
    EXPECT_EQ(table.join(KEY, &other, in(0ms), &next), COALESCE_LEAD);
  }
}

// The leader never ends its fetch, so the waiter's 150 ms patience runs out. The elapsed time is
// measured from before the Waiter starts, so thread start-up delay cannot make the lower bound
// fail.
TEST(Coalescer, WaitEndsAtTheDeadline) {
  Coalescer table;
  Coalescer::Lead lead;
  int leader = 0;
  ASSERT_EQ(table.join(KEY, &leader, in(0ms), &lead), COALESCE_LEAD);
  const auto start = std::chrono::steady_clock::now();
  Waiter waiter(table, KEY, 150ms);
  EXPECT_EQ(waiter.result(), COALESCE_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // A timed-out waiter is taken off the count, while the fetch entry itself stays.
  EXPECT_EQ(table.waiting(KEY), 0u);
  EXPECT_EQ(table.fetches(), 1u);  // the leader still fetches
  // Nor does a request ever wait for its own fetch.
  Coalescer::Lead again;
  // With a 5 s deadline, joining as the current leader returns COALESCE_OWN at once, so a request
  // does not deadlock on its own fetch. Because again.leading() is false, this second join did not
  // take a claim.
  EXPECT_EQ(table.join(KEY, &leader, in(5000ms), &again), COALESCE_OWN);
  EXPECT_FALSE(again.leading());
}

// Fifteen waiters on one fetch: a single validated call must wake every one of them with
// COALESCE_STORED.
TEST(Coalescer, EveryWaiterWakes) {
  Coalescer table;
  Coalescer::Lead lead;
  int leader = 0;
  ASSERT_EQ(table.join(KEY, &leader, in(0ms), &lead), COALESCE_LEAD);
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 15; ++i) waiters.push_back(std::make_unique<Waiter>(table, KEY));
  ASSERT_TRUE(waiters_joined(table, KEY, 15));
  table.validated(KEY);
  for (auto &w : waiters) EXPECT_EQ(w->result(), COALESCE_STORED);
}

// ---- the cache reporting its writes ------------------------------------------------------

class CoalesceCacheTest : public testing::Test {
 protected:
  // Loaded once for the suite. An ASSERT that fails here fails every test in CoalesceCacheTest.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  // Each cache gets one refresh rule with these fields. The case's globals override the fixture's
  // defaults, so a case changes only the setting it names, such as minsize or maxsize.
  static std::unique_ptr<CacheSection> start(XmlFields globals = {}) {
    static const XmlFields refresh = {{"enabled", "true"}, {"cache", "true"},
                                      {"minage", "0"},     {"maxage", "1000000"},
                                      {"defaultage", "1000000"}, {"lmfactor", "10"}};
    CacheConfig c;
    c.globals = std::move(globals);
    auto cache = std::make_unique<CacheSection>();
    // EXPECT, because an ASSERT cannot be used in a function that returns a value. A failed load
    // still returns the section and shows up as a failure.
    EXPECT_TRUE(xml_load(*cache, cache_document(c, refresh)));
    return cache;
  }
};

TEST_F(CoalesceCacheTest, TheLeadersObjectTellsTheWaiters) {
  // 5000 bytes lies above the 1000-byte maxsize and below the 10000-byte minsize used in the cases
  // below.
  const std::string body = body_of(5000);
  using Leader = std::function<void(CacheSection &, CONNECTION_T &)>;
  // Opens KEY for writing, adds the first `bytes` bytes, then closes the object as complete or
  // invalidates it. An ASSERT inside this lambda returns only from the lambda.
  auto write = [&](CacheSection &cache, CONNECTION_T &conn, const std::string &head,
                   std::size_t bytes, bool complete) {
    CACHEMAP *e = cache.cache_open(&conn, KEY.c_str(), head.c_str(), CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    if (bytes) {
      ASSERT_EQ(cache.add(e, body.data(), bytes), 0);
    }
    if (complete) cache.cache_close(e, true);
    else cache.invalidate(e);  // a transfer that failed
  };
  struct Case {
    const char *name;
    XmlFields globals;
    Leader leader;
    CoalesceResult expected;
  };
  const Case cases[] = {
      {"written whole", {},
       [&](CacheSection &c, CONNECTION_T &conn) { write(c, conn, HEAD, body.size(), true); },
       COALESCE_STORED},
      {"transfer failed", {},
       [&](CacheSection &c, CONNECTION_T &conn) { write(c, conn, HEAD, 100, false); },
       COALESCE_OWN},
      {"below minsize", {{"minsize", "10000"}},
       [&](CacheSection &c, CONNECTION_T &conn) { write(c, conn, HEAD, body.size(), true); },
       COALESCE_OWN},
      {"grows past maxsize", {{"maxsize", "1000"}},
       [&](CacheSection &c, CONNECTION_T &conn) {
         CACHEMAP *e = c.cache_open(&conn, KEY.c_str(), HEAD.c_str(), CACHE_WRITING);
         ASSERT_NE(e, nullptr);
         // Adding 5000 bytes past maxsize 1000 returns -1. The close that follows leaves no copy,
         // so the waiter hears COALESCE_OWN.
         EXPECT_EQ(c.add(e, body.data(), body.size()), -1);
         c.cache_close(e, true);
       },
       COALESCE_OWN},
      {"announced past maxsize", {{"maxsize", "1000"}},
       [&](CacheSection &c, CONNECTION_T &conn) {
         // The Content-Length of 5000 exceeds maxsize 1000, so the open is refused before any byte
         // is written.
         const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
         EXPECT_EQ(c.cache_open(&conn, KEY.c_str(), head.c_str(), CACHE_WRITING), nullptr);
       },
       COALESCE_OWN},
      {"routed through a parent", {},
       [&](CacheSection &c, CONNECTION_T &conn) {
         // With CONN_PARENT set on the connection, the cache refuses to open an object for
         // writing.
         conn.flags |= CONN_PARENT;
         EXPECT_EQ(c.cache_open(&conn, KEY.c_str(), HEAD.c_str(), CACHE_WRITING), nullptr);
       },
       COALESCE_OWN},
      {"response not to be stored", {},
       [&](CacheSection &c, CONNECTION_T &conn) {
         EXPECT_EQ(c.cache_open(&conn, KEY.c_str(), nullptr, CACHE_WRITING), nullptr);
       },
       COALESCE_OWN},
      {"a temporary object is no copy for others", {},
       [&](CacheSection &c, CONNECTION_T &conn) {
         // The object is written whole, yet the waiter gets COALESCE_OWN and the lookup below
         // finds nothing. It is the leader's decline that ends the fetch.
         CACHEMAP *e = c.cache_open(&conn, KEY.c_str(), HEAD.c_str(),
                                    CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
         ASSERT_NE(e, nullptr);
         ASSERT_EQ(c.add(e, body.data(), body.size()), 0);
         c.cache_close(e, true);
         c.fetches().declined(KEY, &conn);  // the leader's own end of the story
       },
       COALESCE_OWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = start(c.globals);
    // The leader writes and the reader looks the object up afterwards. They have different
    // addresses so the two are told apart.
    CONNECTION_T leader, reader;
    leader.ip = "10.0.0.1";
    reader.ip = "10.0.0.2";
    Coalescer::Lead lead;
    // The leader joins the cache's own table, so the writes the cache reports reach the same fetch
    // the waiter joins.
    ASSERT_EQ(cache->fetches().join(KEY, &leader, in(0ms), &lead), COALESCE_LEAD);
    Waiter waiter(cache->fetches(), KEY);
    ASSERT_TRUE(waiters_joined(cache->fetches(), KEY, 1));
    c.leader(*cache, leader);
    // Ends before the leader's claim does: the cache told the waiter.
    EXPECT_EQ(waiter.result(), c.expected);
    // The lead is still held, so the waiter was woken by the cache's report, not by a released
    // claim.
    EXPECT_TRUE(lead.leading());
    // What the waiter finds when it looks again.
    CACHEMAP *e = cache->cache_open(&reader, KEY.c_str(), nullptr, 0);
    EXPECT_EQ(e != nullptr, c.expected == COALESCE_STORED);
    if (e) {
      std::unique_ptr<Filebuf> got = cache->read_filebuf(e);
      ASSERT_NE(got, nullptr);
      // body_of makes every position distinct, so a slice stored in the wrong place fails this
      // comparison.
      EXPECT_TRUE(got->view() == body);
      cache->cache_close(e, false);
    }
  }
}

// A revalidation confirmed by the origin serves the waiters from the stored copy; one that
// the origin refuses (a new body) leaves them to the new object being written.
TEST_F(CoalesceCacheTest, RevalidationOfAStoredCopy) {
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "304" : "new body");
    auto cache = start();
    CONNECTION_T leader;
    const std::string old_body = body_of(3000, 1), new_body = body_of(4000, 2);
    // First stores a copy of old_body, which the leader then revalidates.
    CACHEMAP *e = cache->cache_open(&leader, KEY.c_str(), HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(cache->add(e, old_body.data(), old_body.size()), 0);
    cache->cache_close(e, true);

    Coalescer::Lead lead;
    ASSERT_EQ(cache->fetches().join(KEY, &leader, in(0ms), &lead), COALESCE_LEAD);
    // The leader opens the stored copy as it would before sending a conditional request.
    CACHEMAP *stale = cache->cache_open(&leader, KEY.c_str(), nullptr, 0);
    ASSERT_NE(stale, nullptr);
    Waiter waiter(cache->fetches(), KEY);
    ASSERT_TRUE(waiters_joined(cache->fetches(), KEY, 1));
    if (confirmed) {
      // Reporting the origin's confirmation through the cache is what wakes the waiter with
      // COALESCE_STORED.
      cache->validated(stale);
      cache->cache_close(stale, false);
    } else {
      // Invalidating the stale copy does not end the fetch. The assertion below shows the waiter
      // is still counted while the new object is open.
      cache->invalidate(stale);
      CACHEMAP *fresh = cache->cache_open(&leader, KEY.c_str(), HEAD.c_str(), CACHE_WRITING);
      ASSERT_NE(fresh, nullptr);
      ASSERT_EQ(cache->add(fresh, new_body.data(), new_body.size()), 0);
      EXPECT_EQ(cache->fetches().waiting(KEY), 1u);  // still being written
      cache->cache_close(fresh, true);
    }
    EXPECT_EQ(waiter.result(), COALESCE_STORED);
    // A lookup with no connection must find the copy the waiter was promised: the old body after a
    // 304, the new one otherwise.
    CACHEMAP *got = cache->cache_open(nullptr, KEY.c_str(), nullptr, 0);
    ASSERT_NE(got, nullptr);
    std::unique_ptr<Filebuf> body = cache->read_filebuf(got);
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(body->view() == (confirmed ? old_body : new_body));
    cache->cache_close(got, false);
  }
}

// ---- who may share a fetch ------------------------------------------------------------

TEST(CoalesceCandidates, ClientsAskingForTheOriginsOwnAnswer) {
  struct Case {
    const char *lines;
    bool wants_origin;
  } const cases[] = {
      {"", false},
      {"Cache-Control: max-age=0\r\n", false},
      {"Cache-Control: max-stale=60, no-transform\r\n", false},
      {"Cache-Control: no-cache\r\n", true},
      {"Cache-Control: max-age=0, NO-CACHE\r\n", true},
      {"Cache-Control: no-store\r\n", true},
      {"Pragma: no-cache\r\n", true},
      {"pragma: No-Cache\r\n", true},
      {"Pragma: x-nothing\r\n", false},
      {"X-Pragma: no-cache\r\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    auto h = http_header_parse_request(
        std::string("GET http://origin/ HTTP/1.1\r\nHost: origin\r\n") + c.lines + "\r\n");
    ASSERT_NE(h, nullptr);
    // Each request line and Host header are fixed; only the extra lines in c.lines change from
    // case to case.
    EXPECT_EQ(freshness_wants_origin(*h), c.wants_origin);
  }
}

}  // namespace
