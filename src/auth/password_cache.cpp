/*
 * Keeps, for each user name and password, the last verification outcome under an HMAC-SHA-256
 * digest whose key is drawn once at construction. Entries sit in one list in recording order and
 * are also reached through per-bucket chains of list iterators, the bucket chosen from the user
 * name alone; erase keeps both in step. Lookups take the shared lock and changes take the unique
 * lock, with digest and bucket computed before locking. The process-wide instance and its front
 * ends do nothing until password_cache_init has run, and a repeating timer then cleans it.
 */
#include "auth/password_cache.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"
#include "core/timers.h"

std::unique_ptr<PasswordCache> password_cache;

// A zero bucket count is taken as one, so the modulo at the end never divides by zero.
unsigned password_cache_key(unsigned buckets, std::string_view text, unsigned addend) {
  if (buckets == 0) buckets = 1;
  std::uint32_t sum = 0;
  for (char ch : text) {
    // Each byte is read as signed: 'A' (65) gives 1300 + 16 + 4 = 1320, so with addend 0 and 100
    // buckets "A" lands in bucket 20; a byte 0xff is -1 and gives -20 - 1 - 1 = -22.
    const int c = static_cast<std::int8_t>(ch);
    const int term = 20 * c + (c >> 2) + (c >> 4);  // within [-2600, 2578]
    // A negative term wraps in the unsigned sum, which stays defined modulo 2^32 however long the
    // text is.
    sum += static_cast<std::uint32_t>(term) + addend;
  }
  return sum % buckets;
}

unsigned password_cache_key(unsigned buckets, std::string_view text) {
  return password_cache_key(buckets, text, static_cast<unsigned>(password_cachesize));
}

namespace {

// A time of 0 means "read the clock", so tests can pass fixed times while callers pass nothing.
time_t resolve(time_t now) { return now == 0 ? ::time(nullptr) : now; }

struct MacDeleter {
  void operator()(EVP_MAC *m) const { EVP_MAC_free(m); }
};

}  // namespace

void PasswordCache::MacFree::operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }

PasswordCache::PasswordCache(unsigned buckets, int max_age, std::size_t total_max,
                             std::size_t user_max)
    : max_age_(max_age < 1 ? 1 : max_age),
      total_max_(total_max),
      user_max_(user_max),
      chains_(buckets == 0 ? 1 : buckets) {
  // A fresh random key per cache, so the same pair gives different digests in two caches.
  std::array<unsigned char, 32> key{};
  QM_ASSERT(RAND_bytes(key.data(), static_cast<int>(key.size())) == 1, "src/password_cache");
  // The fetched algorithm is only needed to create the context; the unique_ptr frees it when the
  // constructor returns.
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  QM_ASSERT(mac != nullptr, "src/password_cache");
  mac_.reset(EVP_MAC_CTX_new(mac.get()));
  QM_ASSERT(mac_ != nullptr, "src/password_cache");
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  QM_ASSERT(EVP_MAC_init(mac_.get(), key.data(), key.size(), params) == 1, "src/password_cache");
  OPENSSL_cleanse(key.data(), key.size());
}

PasswordCache::Digest PasswordCache::digest_of(std::string_view user,
                                               std::string_view password) const {
  // A copy of the keyed state: no provider lookup, no key schedule per request, and
  // readers never share a context. Fed piecewise so the password is never copied.
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_dup(mac_.get()));
  QM_ASSERT(ctx != nullptr, "src/password_cache");
  // A zero byte between the two parts, so "ab" with "c" and "a" with "bc" feed different bytes to
  // the MAC.
  const unsigned char separator = 0;
  Digest out{};
  std::size_t len = 0;
  const bool ok =
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(user.data()),
                     user.size()) == 1 &&
      EVP_MAC_update(ctx.get(), &separator, 1) == 1 &&
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(password.data()),
                     password.size()) == 1 &&
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  // A failed step, or a digest of any length other than 32 bytes, stops at the assertion instead
  // of returning a partial digest.
  QM_ASSERT(ok, "src/password_cache");
  return out;
}

unsigned PasswordCache::bucket_of(std::string_view user) const {
  return password_cache_key(buckets(), user);
}

int PasswordCache::check(std::string_view user, std::string_view password, time_t now) const {
  // The digest and the bucket need no lock: the key and the chain count never change.
  const Digest d = digest_of(user, password);
  const unsigned b = bucket_of(user);
  // An entry stamped exactly max_age ago is already dead: with max_age 300 and now 1000, an entry
  // at 700 is skipped and one at 701 answers.
  const time_t dead_at_or_before = resolve(now) - max_age_;
  std::shared_lock g(lock_);
  for (const auto &it : chains_[b]) {
    // A chain mixes every user whose name falls in the same bucket, so the name is compared as
    // well as the digest.
    if (it->time <= dead_at_or_before || it->user != user) continue;
    // CRYPTO_memcmp takes the same time wherever the digests first differ.
    if (CRYPTO_memcmp(it->digest.data(), d.data(), d.size()) == 0) return it->status;
  }
  return 0;
}

void PasswordCache::erase(EntryList::iterator it) {
  auto &chain = chains_[it->bucket];
  // The chain holds list iterators, so the entry's own iterator is searched for by value, and it
  // is unlinked from the chain before the list erase invalidates it.
  chain.erase(std::find(chain.begin(), chain.end(), it));
  entries_.erase(it);
}

void PasswordCache::update(std::string_view user, std::string_view password, int status,
                           time_t now) {
  const Digest d = digest_of(user, password);
  const unsigned b = bucket_of(user);
  now = resolve(now);
  std::unique_lock g(lock_);
  auto &chain = chains_[b];
  const auto same = std::find_if(chain.begin(), chain.end(), [&](EntryList::iterator e) {
    return e->user == user && CRYPTO_memcmp(e->digest.data(), d.data(), d.size()) == 0;
  });
  // The older entry of the pair goes, so the new one is appended at the end with the new time.
  if (same != chain.end()) erase(*same);  // a pair is never recorded twice
  entries_.push_back(Entry{std::string(user), d, status, now, b});
  chain.push_back(std::prev(entries_.end()));

  // The chain is in recording order, so the user's first entry in it is their oldest.
  for (;;) {
    std::size_t held = 0;
    EntryList::iterator oldest = entries_.end();
    for (const auto &e : chain) {
      if (e->user != user) continue;
      // The first match in the chain is kept as the one to evict, since the chain is in recording
      // order.
      if (held++ == 0) oldest = e;
    }
    // With user_max 8, a ninth entry of one user evicts that user's first; the loop repeats, so
    // several surplus entries are trimmed one by one.
    if (held <= user_max_) break;
    erase(oldest);
  }
  while (entries_.size() > total_max_) erase(entries_.begin());
}

int PasswordCache::user_remove(std::string_view user) {
  const unsigned b = bucket_of(user);
  std::unique_lock g(lock_);
  auto &chain = chains_[b];
  int removed = 0;
  for (std::size_t i = 0; i < chain.size();) {
    if (chain[i]->user == user) {
      // The index is not advanced after an erase, because the next entry has moved into slot i.
      erase(chain[i]);  // shifts the rest of the chain down onto i
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

int PasswordCache::expire(int age, time_t now) {
  const time_t cutoff = resolve(now) - age;
  std::unique_lock g(lock_);
  int removed = 0;
  // The scan stops at the first entry recorded after the cutoff, so entries behind it stay until a
  // later run reaches them.
  while (!entries_.empty() && entries_.front().time <= cutoff) {
    erase(entries_.begin());
    ++removed;
  }
  return removed;
}

std::size_t PasswordCache::size() const {
  std::shared_lock g(lock_);
  return entries_.size();
}

void password_cache_init() {
  // A zero or negative configured size gives a single bucket.
  const unsigned buckets = password_cachesize < 1 ? 1u : static_cast<unsigned>(password_cachesize);
  password_cache = std::make_unique<PasswordCache>(buckets, password_cachexpire);
  // Without a timer list nothing removes old entries; check still ignores them by age. The
  // interval is max_age, already clamped to at least 1.
  if (timers != nullptr)
    timers_add(timers, password_cache->max_age(), TIMER_REPEAT, password_cache_clean, nullptr);
}

int check_password_cache(std::string_view user, std::string_view password) {
  // Without a cache the answer is 0, the same as "no entry", so the caller verifies the pair
  // itself.
  return password_cache ? password_cache->check(user, password) : 0;
}

void update_password_cache(std::string_view user, std::string_view password, int status) {
  if (password_cache) password_cache->update(user, password, status);
}

void password_cache_clean(void *) {
  if (password_cache) password_cache->clean();
}
