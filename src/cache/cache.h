// Cache section: global cache settings, disk stores and refresh rules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/coalesce.h"
#include "config/section.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Flags of a cached object (and of cache_open's flags argument).
enum CacheFlag : int {
  CACHE_WRITING = 0x1,
  CACHE_INVALID = 0x2,
  CACHE_EXPIRED = 0x4,
  CACHE_VALIDATE = 0x8,
  CACHE_PREFETCHED = 0x10,
  CACHE_VIOLATION = 0x20,
  CACHE_OFFLINE = 0x40,
  CACHE_DISK = 0x80,
  CACHE_MEM = 0x100,
  CACHE_WAITERS = 0x200,
  CACHE_CLEAN = 0x400,
  CACHE_BUFFERWAIT = 0x800,
  CACHE_DISCARD = 0x1000,
  CACHE_FORCE = 0x2000,
};

enum CacheGlobal : int {
  CACHE_ENABLED = 0, CACHE_VIOLATIONS, CACHE_MEMORYSIZE, CACHE_MEMORYEXTRA, CACHE_MINSIZE,
  CACHE_MAXSIZE, CACHE_PREFETCHWINDOW, CACHE_ICPPORT, CACHE_ICPTIMEOUT, CACHE_STOREPOLICY,
  CACHE_JOURNALLINES, CACHE_CLEANINTERVAL,
};
enum CacheSub : int { CACHE_SUB_STORE = 0, CACHE_SUB_REFRESH };
enum StoreField : int {
  STORE_ENABLED = 0, STORE_COMMENT, STORE_PROFILES, STORE_PATH, STORE_SIZE, STORE_FREEEXTRA,
  STORE_CHECKSUM,
};
enum RefreshField : int {
  REFRESH_ENABLED = 0, REFRESH_COMMENT, REFRESH_PROFILES, REFRESH_CACHE, REFRESH_MINAGE,
  REFRESH_MAXAGE, REFRESH_DEFAULTAGE, REFRESH_LMFACTOR,
};

inline constexpr FieldSpec CACHE_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"violations", FT_BOOL}, {"memorysize", FT_FILE_SIZE},
  {"memoryextra", FT_FILE_SIZE}, {"minsize", FT_FILE_SIZE}, {"maxsize", FT_FILE_SIZE},
  {"prefetchwindow", FT_INT}, {"icpport", FT_INT}, {"icptimeout", FT_INT},
  {"storepolicy", FT_STRING_SELECT_ONE}, {"journallines", FT_UINT}, {"cleaninterval", FT_UINT} };
inline constexpr FieldSpec STORE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"path", FT_STRING}, {"size", FT_LONG_FILE_SIZE}, {"freeextra", FT_FILE_SIZE},
  {"checksum", FT_BOOL} };
inline constexpr FieldSpec REFRESH_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"cache", FT_BOOL}, {"minage", FT_UINT}, {"maxage", FT_UINT}, {"defaultage", FT_UINT},
  {"lmfactor", FT_UINT} };
inline constexpr SubsectionSpec CACHE_SUBSECTIONS[] = {
  {"store", STORE_FIELDS}, {"refresh", REFRESH_FIELDS} };
inline constexpr SectionSpec CACHE_SPEC = { "cache", CACHE_GLOBALS, CACHE_SUBSECTIONS };

static_assert(std::size(CACHE_GLOBALS) == CACHE_CLEANINTERVAL + 1);
static_assert(std::size(CACHE_SUBSECTIONS) == CACHE_SUB_REFRESH + 1);
static_assert(std::size(STORE_FIELDS) == STORE_CHECKSUM + 1);
static_assert(std::size(REFRESH_FIELDS) == REFRESH_LMFACTOR + 1);

// Process-wide bound on the number of objects mapped in memory.
inline constexpr int max_mementries = 2000;
// Buckets of the object index (fixed: the journal order depends on it).
inline constexpr unsigned CACHE_BUCKETS = 104729;
// A journal line is formatted into a buffer of this size; a longer one is never written.
inline constexpr std::size_t JOURNAL_LINE_MAX = 8192;

// A disk store: copies of its item's values (rebuilt with every update) and its runtime state.
struct Store {
  bool enabled = false;
  StringList profiles;
  std::string path;
  uint64_t size = 0;
  uint64_t freeextra = 0;
  bool checksum = false;

  int journal_fd = -1;        // append descriptor, -1 when closed
  unsigned journal_lines = 0; // lines appended since the last rewrite
  int objects = 0;
  uint64_t bytes = 0;
  bool full = false;
  time_t journal_written = 0; // last rewrite, 0 for none yet
  uint64_t target = 0;        // cleaning target in bytes of use

  bool usable() const { return enabled && !path.empty() && size > 0; }
};

// A refresh rule: freshness bounds for the objects of requests whose profiles match.
struct Refresh {
  StringList profiles;
  bool cache = true;
  unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
};

// One cached object. Every member is guarded by the cache lock. The data is the stored
// response head (header_length bytes) followed by the body; size counts both.
struct CACHEMAP {
  std::unique_ptr<std::condition_variable> waiters;  // objects opened by a request
  int fd = -1;                 // the object's file while it is written to a store
  std::string key;
  char *data = nullptr;        // the memory mapping, null when not mapped
  int refcount = 0;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::size_t header_length = 0;
  int flags = 0;
  std::unique_ptr<HEADER> header;
  Store *store = nullptr;
  std::string checksum = "0";
  bool whole = false;          // the data holds the complete object
  bool must_revalidate = false;  // the stored head says must-revalidate, no-cache or no-store
  std::string owner;           // client address of a temporary object
  // What the stored head says about freshness, read once (freshness_head_facts).
  bool facts = false;
  time_t head_expires = 0, head_lastmodified = 0;
  long head_maxage = -1;
  bool head_revalidate = false, head_violation = false;
  time_t atime = 0, mtime = 0, expires = 0, heuristic = 0, lastmodified = 0;
  unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
  // Index chain of the object's bucket.
  CACHEMAP *prev = nullptr, *next = nullptr;

  CACHEMAP();
  ~CACHEMAP();
  CACHEMAP(const CACHEMAP &) = delete;
  CACHEMAP &operator=(const CACHEMAP &) = delete;
};

// The names of the set flags, in bit order, separated by ", ".
std::string flag_string(int flags);
inline std::string flag_string(const CACHEMAP *entry) { return entry ? flag_string(entry->flags) : ""; }
// The journal line of an object: appended form ("\n" first) or rewritten form ("\n" last).
// Empty when the line would not fit JOURNAL_LINE_MAX.
std::string journal_line(const CACHEMAP &entry, bool appended);
// The file of key in the store at path: "path/hh/md5", hh = hash_key(256, key) in hex.
std::string cache_filename(const std::string &path, std::string_view key);
// Bytes of use a full store is brought down to: what it holds less max(freeextra, 10 MB).
uint64_t clean_target(uint64_t bytes, uint64_t freeextra);
// Whether key may name an object (no control characters, which would break a journal line).
bool cache_key_valid(std::string_view key);

// Files waiting to be deleted by unlink_thread.
void unlink_list_add(const std::string &path);
// Removes every pending deletion of path (the file is being created again).
void unlink_list_zap(const std::string &path);
std::size_t unlink_list_pending();
// Deletes every pending file now.
void unlink_list_flush();
// The service thread that deletes pending files, one every 10 ms.
void *unlink_thread(void *);

// Unlike every other section, its configuration lock must be a plain mutex (lock kind 1),
// because the cache also waits on condition variables with that mutex: "the cache lock".
// Operations take it themselves unless their name ends in _unlocked.
class CacheSection : public Section {
 public:
  CacheSection();
  ~CacheSection() override;
  // Rebuilds the stores and refresh rules, detaches every object from its old store and
  // reads the journals again. Called with the lock held.
  void update() override;

  // ---- policy -------------------------------------------------------------------------
  // Whether a request may be answered from or stored in the cache, or whether a response
  // may be stored (freshness_cacheable).
  static bool cacheable(const HEADER *h);
  // The object for key with one use taken by the caller, or null. flags 0x1 creates it for
  // writing from header_text (the response head received); 0x40 keeps objects the server
  // forbade storing usable. A creation tells the requests waiting for conn's fetch of key
  // (fetches()) whether a copy is coming; one without header_text creates nothing and only
  // says that none is (the response will not be stored).
  CACHEMAP *cache_open(CONNECTION_T *conn, const char *key, const char *header_text, int flags);
  // Whether caching is switched on (read without the lock: a reload may race with it).
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // The fetches from the origin in flight, which concurrent requests of one URL share.
  Coalescer &fetches() { return fetches_; }
  // Applies the request's freshness demands to its cached object (sets CACHE_VALIDATE).
  void check(HEADER *request);
  // The same for the object the caller holds (the pipeline's lookup), without a second one.
  void check(HEADER *request, CACHEMAP *entry);
  // Answers with the download-progress page; false when nothing was sent.
  bool send_status(CONNECTION_T *conn, CACHEMAP *entry);
  int icpport_get() const;
  int icptimeout_get() const;

  // ---- store --------------------------------------------------------------------------
  // Appends to an object being written; 0, or -1 when the object was dropped.
  int add(CACHEMAP *entry, const char *data, std::size_t length);
  // Drops the caller's use; the writer says whether the download completed.
  void cache_close(CACHEMAP *entry, bool complete);
  // Drops the caller's use and marks the object invalid (removed once idle).
  void invalidate(CACHEMAP *entry);
  bool invalidate_key(const std::string &key);
  bool exists(const std::string &key);
  int flag_get(const CACHEMAP *entry) const;
  void flag_set(CACHEMAP *entry, int bits);
  void flag_unset(CACHEMAP *entry, int bits);
  // Number of users; only counts.
  int refcount(const CACHEMAP *entry) const;
  void touch(CACHEMAP *entry, bool modified);
  // Clears CACHE_VALIDATE and touches the object as modified; requests waiting for its
  // validation are served from it.
  void validated(CACHEMAP *entry);
  // Sends the body to the client (side 0) or server (side 1) socket, as chunks when chunked.
  // Joining a write in progress, it follows the writer to its end. The body bytes sent, or
  // -1 when the object was dropped before it was whole or the socket failed: the caller must
  // then close the connection, not end the message.
  int64_t send(CACHEMAP *entry, CONNECTION_T *conn, int side, bool chunked = false);
  // The body in a new buffer once writing has finished; null when the object was dropped.
  std::unique_ptr<Filebuf> read_filebuf(CACHEMAP *entry);
  std::size_t get_cachemap_size(CACHEMAP *entry);
  time_t get_mtime(CACHEMAP *entry);
  time_t get_lastmodified(CACHEMAP *entry);
  // The stored response's Last-Modified text, empty when none.
  std::string last_modified_text(CACHEMAP *entry);
  // A copy of the stored head parsed, null when none: a hit does not parse it again.
  std::unique_ptr<HEADER> cachemap_header(CACHEMAP *entry);
  // A copy of the stored head, empty when none.
  std::string cachemap_headers(CACHEMAP *entry);
  // Releases the memory copy of every idle object; files and journal lines stay.
  void force_clean();
  // Shutdown and HUP: pending deletions done, every open journal rewritten.
  void graceful_exit();

  // Totals, for the status pages and tests.
  struct Totals {
    std::size_t memory_bytes = 0;
    int memory_objects = 0;
    std::size_t objects = 0;
  };
  Totals totals();
  // Runtime copies of the stores (under the lock), for the status pages and tests.
  std::vector<Store> stores_get();
  // Visits every indexed object in index order under the lock.
  template <class F>
  void for_each(F visit) {
    mutex_lock();
    for (unsigned b = 0; b < CACHE_BUCKETS; ++b)
      for (CACHEMAP *e = index_[b].head; e; e = e->next) visit(*e);
    unlock();
  }
  // Cleaning as the lookup starts it (tests and the status page).
  void clean_now();

 private:
  struct Bucket { CACHEMAP *head = nullptr, *tail = nullptr; };

  // ---- policy internals ----
  void select_refresh(CONNECTION_T *conn, CACHEMAP *entry);
  void select_store(CONNECTION_T *conn, CACHEMAP *entry);
  void end_checks(CACHEMAP *result, time_t now);
  bool usable_by(const CACHEMAP *entry, const CONNECTION_T *conn) const;

  // ---- store internals (the lock held) ----
  int add_unlocked(CACHEMAP *entry, const char *data, std::size_t length);
  void close_unlocked(CACHEMAP *entry, bool complete);
  void invalidate_unlocked(CACHEMAP *entry);
  bool resize(CACHEMAP *entry, std::size_t extra);
  bool reserve_file(CACHEMAP *entry, std::size_t capacity);
  void drop_failed(CACHEMAP *entry);
  void touch_unlocked(CACHEMAP *entry, bool modified);
  bool load_unlocked(CACHEMAP *entry);
  void md5_again(CACHEMAP *entry);
  bool md5_check(CACHEMAP *entry);
  void hash_add(CACHEMAP *entry);
  CACHEMAP *hash_find(std::string_view key);
  void hash_remove(CACHEMAP *entry);
  void journal_add(CACHEMAP *entry);
  bool journal_write(Store *store, bool force);
  void journal_read(Store *store);
  void journal_close(Store *store);
  void stores_update();
  void mem_delete(CACHEMAP *entry);
  void disk_delete(CACHEMAP *entry);
  void cache_free(CACHEMAP *entry);
  void wake(CACHEMAP *entry);
  void clean(time_t now);
  void memory_summary(int level);
  std::size_t body_bound(const CACHEMAP *entry) const;
  // Bytes the object may take where it lives: its store's size, or the memory cache's.
  uint64_t place_size(const CACHEMAP *entry) const;

  // Settings copied from the global fields by update(). enabled_ is also read without the
  // lock: a switched-off cache answers every lookup at once.
  std::atomic<bool> enabled_{false};
  bool violations_ = false;
  uint32_t memorysize_ = 0, memoryextra_ = 0, minsize_ = 0, maxsize_ = 0;
  int prefetchwindow_ = 0, icpport_ = 0, icptimeout_ = 0, storepolicy_ = -1;
  unsigned journallines_ = 0, cleaninterval_ = 0;

  std::vector<std::unique_ptr<Store>> stores_;
  std::vector<Refresh> refresh_;
  std::unique_ptr<Bucket[]> index_;
  std::size_t objects_ = 0;
  std::size_t memory_bytes_ = 0;
  int memory_objects_ = 0;
  Coalescer fetches_;
  bool cleaning_ = false;
  time_t clean_last_ = 0;  // when cleaning last ran (back-off)
  time_t clean_mark_ = 0;  // the age threshold cleaning reached
  int warning_state_ = 0;
  bool underdimensioned_ = false;
};
extern CacheSection *cache_section;
