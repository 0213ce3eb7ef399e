// Password cache: the outcome of verifying a user name and password (PAM or the directory),
// so that Basic credentials sent with every request are not verified again each time, and a
// pair just rejected is rejected at once.
//
// No password is kept in plain text: an entry holds an HMAC-SHA-256 of the pair under a key
// drawn at random when the cache is made, so a memory dump yields nothing to replay. Entries
// are bounded per user and in total (the oldest goes first), and an entry older than the
// expiry age never answers a lookup, whether or not the cleaning run has removed it yet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

// Outcomes stored in the cache; 0 is "no entry".
constexpr int PASSWORD_ACCEPTED = 1;
constexpr int PASSWORD_REJECTED = 2;

// Entries one user may hold (several passwords tried); a further one evicts that user's oldest.
constexpr std::size_t PASSWORD_CACHE_USER_MAX = 8;
// Entries the whole cache may hold; a further one evicts the oldest of all.
constexpr std::size_t PASSWORD_CACHE_TOTAL_MAX = 65536;

// Bucket of `text` among `buckets`: an unsigned 32-bit sum, starting at 0, to which every
// byte c (taken as a signed 8-bit value) adds addend + 20*c + (c >> 2) + (c >> 4), the
// shifts arithmetic; the sum modulo buckets. "" gives 0. The addend is the configured
// cache size (password_cachesize) unless given.
unsigned password_cache_key(unsigned buckets, std::string_view text);
unsigned password_cache_key(unsigned buckets, std::string_view text, unsigned addend);

class PasswordCache {
 public:
  // `buckets` >= 1 chains; entries older than `max_age` seconds (>= 1) are dead.
  PasswordCache(unsigned buckets, int max_age, std::size_t total_max = PASSWORD_CACHE_TOTAL_MAX,
                std::size_t user_max = PASSWORD_CACHE_USER_MAX);
  PasswordCache(const PasswordCache &) = delete;
  PasswordCache &operator=(const PasswordCache &) = delete;

  // PASSWORD_ACCEPTED or PASSWORD_REJECTED for a live entry of the pair, else 0. Read lock.
  int check(std::string_view user, std::string_view password, time_t now = 0) const;
  // Records the pair's outcome with the time `now`, replacing an entry of the same pair;
  // applies the bounds. Write lock.
  void update(std::string_view user, std::string_view password, int status, time_t now = 0);
  // Removes every entry of the user, whatever its password; the number removed. Write lock.
  int user_remove(std::string_view user);
  // Removes every entry recorded at or before now - age; the number removed. Write lock.
  int expire(int age, time_t now = 0);
  // expire(max_age()).
  int clean(time_t now = 0) { return expire(max_age_, now); }

  std::size_t size() const;
  unsigned buckets() const { return static_cast<unsigned>(chains_.size()); }
  int max_age() const { return max_age_; }
  // The chain a user's entries are in (for the tests and the status page).
  unsigned bucket_of(std::string_view user) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    std::string user;
    Digest digest;
    int status;
    time_t time;
    unsigned bucket;
  };
  using EntryList = std::list<Entry>;  // oldest first

  Digest digest_of(std::string_view user, std::string_view password) const;
  // Unlinks one entry from its chain and from the age order. Write lock held.
  void erase(EntryList::iterator it);

  struct MacFree {
    void operator()(evp_mac_ctx_st *ctx) const;
  };

  mutable std::shared_mutex lock_;
  // The keyed HMAC state, made once; every digest starts from a copy of it (the key itself
  // is wiped once the state holds it).
  std::unique_ptr<evp_mac_ctx_st, MacFree> mac_;
  int max_age_;
  std::size_t total_max_;
  std::size_t user_max_;
  EntryList entries_;                                   // every entry, by recording time
  std::vector<std::vector<EntryList::iterator>> chains_;  // by user name, in recording order
};

// The process's cache, made by password_cache_init (null before: the front ends below then
// hold nothing and record nothing).
extern std::unique_ptr<PasswordCache> password_cache;

// Makes the process's cache from password_cachesize and password_cachexpire and registers
// the cleaning timer (every password_cachexpire seconds) on the process's timer list.
void password_cache_init();

// Locked front ends of the verification: the pair's status (0 when absent, dead or without
// a cache); record an outcome; the timer callback.
int check_password_cache(std::string_view user, std::string_view password);
void update_password_cache(std::string_view user, std::string_view password, int status);
void password_cache_clean(void *);
