// One origin fetch for concurrent requests of one URL. Requests that would each ask the
// origin for the same URL (a miss, or a stale copy to validate) share one fetch: the first
// leads it, the others wait for its end and are then served from the cache, or fetch on
// their own when it brings no copy. The cache reports the fetch's progress (the object
// created, written whole, dropped, validated); the leader reports a response it will not
// store. Nothing here touches the cache: its lock may be held by the callers of the events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

enum CoalesceResult : int {
  COALESCE_LEAD = 0,    // no fetch of the URL was in flight: the caller fetches for all
  COALESCE_STORED = 1,  // the fetch waited for left a whole copy, or validated the stored one
  COALESCE_OWN = 2,     // the fetch waited for ended without a copy: fetch on one's own
  COALESCE_TIMEOUT = 3, // it did not end before the deadline
};

// Requests' fetches in flight, by cache key. Thread-safe; its mutex is never held while
// anything else is waited for, and it takes no other lock.
class Coalescer {
  struct Fetch;

 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // The leader's claim on a fetch. Given up when destroyed: a fetch that has not created
  // its object by then ends without a copy; one whose object is being written ends with it.
  class Lead {
   public:
    Lead() = default;
    ~Lead() { release(); }
    Lead(const Lead &) = delete;
    Lead &operator=(const Lead &) = delete;

    bool leading() const { return fetch_ != nullptr; }
    // The leader found a usable copy after all (one stored just before its claim): the
    // requests waiting for it are served from the cache.
    void ready();
    // Gives the claim up now (the destructor does the same).
    void release();

   private:
    friend class Coalescer;
    Coalescer *table_ = nullptr;
    std::shared_ptr<Fetch> fetch_;
  };

  Coalescer() = default;
  Coalescer(const Coalescer &) = delete;
  Coalescer &operator=(const Coalescer &) = delete;

  // Joins the fetch of key. With none in flight the caller leads a new one (`lead` holds the
  // claim, `owner` names the caller in the events below and is only compared) and the result
  // is COALESCE_LEAD at once. Otherwise waits, holding no lock of the caller, until that fetch
  // ends or `deadline` passes.
  CoalesceResult join(std::string_view key, const void *owner, Deadline deadline, Lead *lead);

  // ---- events ----
  // owner's fetch of key created its object (being written).
  void filling(std::string_view key, const void *owner, const void *object);
  // owner's fetch of key will leave no object (not cacheable, or the creation failed).
  void declined(std::string_view key, const void *owner);
  // The write of `object` (of key) ended: whole and kept, or dropped.
  void ended(std::string_view key, const void *object, bool kept);
  // The stored copy of key was confirmed by the origin.
  void validated(std::string_view key);

  // Fetches in flight, and the requests waiting for the one of key (status and tests).
  std::size_t fetches() const;
  std::size_t waiting(std::string_view key) const;

 private:
  enum State : int { PENDING, FILLING, READY, NO_COPY };
  struct Fetch {
    Fetch(std::string_view k, const void *o) : key(k), owner(o) {}
    const std::string key;
    const void *const owner;
    const void *object = nullptr;  // the object being written, FILLING only; never followed
    State state = PENDING;
    std::size_t waiters = 0;
    std::condition_variable done;
  };

  // Ends the fetch (mutex held): the waiters wake, and the key is free for a new fetch.
  void resolve(const std::shared_ptr<Fetch> &f, State state);
  std::shared_ptr<Fetch> find(std::string_view key) const;
  void lead_end(const std::shared_ptr<Fetch> &f, bool ready);

  // Whether any fetch is in flight, read without the mutex: the events come with every
  // response, fetches to share are rare. A fetch's events come from its leader after its
  // join, or under the cache lock after its object was created under it.
  bool idle() const { return in_flight_.load(std::memory_order_relaxed) == 0; }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Fetch>, std::less<>> fetches_;
  std::atomic<std::size_t> in_flight_{0};
};
