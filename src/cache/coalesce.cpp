/*
 * Shares one origin fetch per cache key under mutex_. join either creates a Fetch, stores it in
 * fetches_ and hands it to the caller's Lead, or waits on that Fetch's condition variable until it
 * ends or the deadline passes. The events move a fetch from PENDING to FILLING, and resolve ends
 * it as READY or NO_COPY, erasing it so that the next join on the key leads a new one. in_flight_
 * mirrors fetches_.size() after each insert and erase, so the events can return early, without the
 * lock, when nothing is in flight.
 */
#include "cache/coalesce.h"

std::shared_ptr<Coalescer::Fetch> Coalescer::find(std::string_view key) const {
  const auto it = fetches_.find(key);
  return it == fetches_.end() ? nullptr : it->second;
}

void Coalescer::resolve(const std::shared_ptr<Fetch> &f, State state) {
  // A fetch ends once: a second resolve, from a late event or from the Lead, changes nothing and
  // wakes no one.
  if (f->state == READY || f->state == NO_COPY) return;
  f->state = state;
  f->object = nullptr;
  const auto it = fetches_.find(f->key);
  // Erases only f's own entry, so another fetch stored under the same key is left in place.
  if (it != fetches_.end() && it->second == f) {
    fetches_.erase(it);
    in_flight_.store(fetches_.size(), std::memory_order_relaxed);
  }
  f->done.notify_all();
}

CoalesceResult Coalescer::join(std::string_view key, const void *owner, Deadline deadline,
                               Lead *lead) {
  std::unique_lock<std::mutex> hold(mutex_);
  std::shared_ptr<Fetch> f = find(key);
  if (!f) {
    f = std::make_shared<Fetch>(key, owner);
    fetches_.emplace(f->key, f);
    in_flight_.store(fetches_.size(), std::memory_order_relaxed);
    lead->release();
    lead->table_ = this;
    lead->fetch_ = f;
    return COALESCE_LEAD;
  }
  // A request never waits for itself.
  if (f->owner == owner) return COALESCE_OWN;
  ++f->waiters;
  // wait_until releases mutex_ while asleep so that events can resolve the fetch; the local
  // shared_ptr keeps f alive after resolve has erased it from fetches_.
  const bool ended =
      f->done.wait_until(hold, deadline, [&] { return f->state == READY || f->state == NO_COPY; });
  --f->waiters;
  if (!ended) return COALESCE_TIMEOUT;
  // NO_COPY sends the waiter to fetch on its own.
  return f->state == READY ? COALESCE_STORED : COALESCE_OWN;
}

void Coalescer::filling(std::string_view key, const void *owner, const void *object) {
  if (idle()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  const std::shared_ptr<Fetch> f = find(key);
  if (!f || f->owner != owner || f->state != PENDING) return;
  f->state = FILLING;
  f->object = object;
}

void Coalescer::declined(std::string_view key, const void *owner) {
  if (idle()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  const std::shared_ptr<Fetch> f = find(key);
  if (f && f->owner == owner && f->state == PENDING) resolve(f, NO_COPY);
}

void Coalescer::ended(std::string_view key, const void *object, bool kept) {
  if (idle()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  const std::shared_ptr<Fetch> f = find(key);
  // ended carries no owner, so the object pointer given to filling identifies the fetch; a key
  // whose fetch is filling another object is left alone.
  if (f && f->state == FILLING && f->object == object) resolve(f, kept ? READY : NO_COPY);
}

void Coalescer::validated(std::string_view key) {
  if (idle()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  const std::shared_ptr<Fetch> f = find(key);
  if (f && f->state == PENDING) resolve(f, READY);
}

std::size_t Coalescer::fetches() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return fetches_.size();
}

std::size_t Coalescer::waiting(std::string_view key) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::shared_ptr<Fetch> f = find(key);
  return f ? f->waiters : 0;
}

// A fetch whose object is being written ends with that write, not with its leader's request.
void Coalescer::lead_end(const std::shared_ptr<Fetch> &f, bool ready) {
  std::lock_guard<std::mutex> hold(mutex_);
  // ready is true from Lead::ready and false from release.
  if (f->state == PENDING) resolve(f, ready ? READY : NO_COPY);
}

void Coalescer::Lead::ready() {
  if (fetch_) table_->lead_end(fetch_, true);
  fetch_.reset();
}

void Coalescer::Lead::release() {
  if (fetch_) table_->lead_end(fetch_, false);
  fetch_.reset();
}
