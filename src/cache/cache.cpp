/*
 * Keeps cached HTTP responses in a hash index of CACHEMAP records, each holding header and body in
 * one mapping, anonymous or over a file in a disk store. A writer opens with CACHE_WRITING,
 * appends with add and finishes with cache_close; readers share the record, pinned by refcount,
 * and wait on its condition variable while it grows. Invalidating marks a record and frees it when
 * its last use ends. Each store keeps an append-only journal, rewritten whole from the index and
 * read back on reload; deleted files go through a queue emptied by the unlink thread.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <climits>
#include <unordered_map>
#include <mutex>
#include <thread>

#include "cache/freshness.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "logs/perflog.h"
#include "net/socket.h"

CacheSection *cache_section = nullptr;

namespace {

// Mappings grow in multiples of this step.
constexpr std::size_t MAP_STEP = 65536;
// Largest Content-Length whose mapping is made at once when no maxsize bounds it; beyond it
// the mapping grows with the data.
constexpr std::size_t PREALLOCATE_MAX = 64u << 20;
// Slice of a body copied or written at a time, so neither a copy nor a queued write grows
// with the object.
constexpr std::size_t SEND_SLICE = 256u << 10;
constexpr int JOURNAL_REWRITE_SECONDS = 30;
constexpr unsigned JOURNAL_LINES_DEFAULT = 128000;
constexpr unsigned CLEAN_INTERVAL_DEFAULT = 30;
constexpr uint64_t CLEAN_FREE_MIN = 10000000;
constexpr int DISCARD_SECONDS = 60;
// Bits that must read exactly CACHE_DISK on a journal's last line of an object.
constexpr int FINAL_STATE_MASK = CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD;
// Keys longer than this could not have their journal line written whole: memory only.
constexpr std::size_t STORE_KEY_MAX = JOURNAL_LINE_MAX - 256;

const char *const FLAG_NAMES[] = {
  "CACHE_WRITING", "CACHE_INVALID", "CACHE_EXPIRED", "CACHE_VALIDATE", "CACHE_PREFETCHED",
  "CACHE_VIOLATION", "CACHE_OFFLINE", "CACHE_DISK", "CACHE_MEM", nullptr, "CACHE_CLEAN",
  "CACHE_BUFFERWAIT", "CACHE_DISCARD", "CACHE_FORCE",
};

// Near SIZE_MAX the value is returned unrounded instead of overflowing; otherwise 70000 with step
// 65536 gives 131072.
std::size_t round_up(std::size_t n, std::size_t step) {
  return n > SIZE_MAX - step ? n : (n + step - 1) / step * step;
}

// A limit of 0 gives 0; 50 bytes of 200 gives 25.
unsigned percent(uint64_t bytes, uint64_t limit) {
  return limit ? static_cast<unsigned>(static_cast<double>(bytes) / static_cast<double>(limit) * 100)
               : 0;
}

// An empty input is digested from a static byte, so EVP_Digest is never handed the caller's
// pointer for zero bytes; a failure gives "".
std::string md5_digits(const char *data, std::size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  static const char empty = 0;
  if (EVP_Digest(n ? data : &empty, n, md, &len, EVP_md5(), nullptr) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- the unlink list ----

struct UnlinkList {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::string> paths;
  // Paths queued and not yet deleted; zap and the unlink thread lower it, never below zero, and
  // flush resets it.
  std::size_t pending = 0;
};

UnlinkList &unlink_list() {
  static UnlinkList list;
  return list;
}

void remove_file(const std::string &path, std::size_t pending) {
  // A file already gone is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %zu to be deleted", path.c_str(),
           pending);
}

// Removes the files of a store folder that no journal lists any more.
void orphans_remove(const std::string &path) {
  // The 256 folders 00 to ff, the first component cache_filename gives.
  for (unsigned b = 0; b < 256; ++b) {
    char dir[16];
    std::snprintf(dir, sizeof dir, "/%.2x", b);
    const std::string folder = path + dir;
    DIR *d = ::opendir(folder.c_str());
    if (!d) continue;
    while (struct dirent *ent = ::readdir(d)) {
      // Only names of 32 characters, the length of an MD5 in hex, are queued; anything else in the
      // folder is left.
      if (std::strlen(ent->d_name) == 32) unlink_list_add(folder + "/" + ent->d_name);
    }
    ::closedir(d);
  }
}

bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    // A short write goes on from where it stopped and EINTR retries; any other error returns false
    // with errno set.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Syncing the folder makes a rename inside it durable.
void fsync_folder(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

time_t cache_now() { return utc_time(); }

}  // namespace

// ---- free functions ---------------------------------------------------------------------

std::string flag_string(int flags) {
  std::string out;
  // The bit number indexes the name table: flags 0x81 give "CACHE_WRITING, CACHE_DISK"; bit 9 has
  // no name and is never listed.
  for (unsigned bit = 0; bit < std::size(FLAG_NAMES); ++bit) {
    if (!(flags & (1 << bit)) || !FLAG_NAMES[bit]) continue;
    if (!out.empty()) out += ", ";
    out += FLAG_NAMES[bit];
  }
  return out;
}

// Ten tab-separated fields; the appended form puts its newline first, the rewrite form last.
std::string journal_line(const CACHEMAP &e, bool appended) {
  char buf[JOURNAL_LINE_MAX];
  const int n = std::snprintf(buf, sizeof buf,
                              appended ? "\n%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s"
                                       : "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s\n",
                              e.flags, e.key.c_str(), e.size, static_cast<unsigned long>(e.mtime),
                              static_cast<unsigned long>(e.atime),
                              static_cast<unsigned long>(e.minage),
                              static_cast<unsigned long>(e.maxage),
                              static_cast<unsigned long>(e.defaultage), e.lmfactor,
                              e.checksum.c_str());
  // A line that does not fit the buffer comes back empty, and callers skip it instead of writing
  // it cut.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string cache_filename(const std::string &path, std::string_view key) {
  char dir[8];
  // The folder is two hex digits of hash_key over 256 buckets and the file name is the key's MD5
  // in hex, giving path/xx/ followed by 32 hex digits.
  std::snprintf(dir, sizeof dir, "%.2x", hash_key(256, key));
  return path + "/" + dir + "/" + md5_digits(key.data(), key.size());
}

// The amount freed is at least CLEAN_FREE_MIN: 50,000,000 bytes with freeextra 5,000,000 gives a
// target of 40,000,000, and a store under the amount gives 0.
uint64_t clean_target(uint64_t bytes, uint64_t freeextra) {
  const uint64_t amount = std::max<uint64_t>(freeextra, CLEAN_FREE_MIN);
  return bytes > amount ? bytes - amount : 0;
}

// Control bytes, tab and newline among them, would break a journal line, so such keys are refused.
bool cache_key_valid(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// One waiting unlink thread is woken for each path queued.
void unlink_list_add(const std::string &path) {
  UnlinkList &list = unlink_list();
  std::lock_guard<std::mutex> hold(list.mutex);
  list.paths.push_back(path);
  ++list.pending;
  list.cond.notify_one();
}

// Called before a file of the same name is created, so a deletion still queued cannot remove the
// new file; pending falls by the number of copies removed.
void unlink_list_zap(const std::string &path) {
  UnlinkList &list = unlink_list();
  std::lock_guard<std::mutex> hold(list.mutex);
  const auto before = list.paths.size();
  std::erase(list.paths, path);
  list.pending -= std::min(list.pending, before - list.paths.size());
}

std::size_t unlink_list_pending() {
  UnlinkList &list = unlink_list();
  std::lock_guard<std::mutex> hold(list.mutex);
  return list.pending;
}

// The list is taken whole under the lock and the files are deleted in the calling thread, outside
// it.
void unlink_list_flush() {
  UnlinkList &list = unlink_list();
  std::deque<std::string> paths;
  {
    std::lock_guard<std::mutex> hold(list.mutex);
    paths.swap(list.paths);
    list.pending = 0;
  }
  for (const std::string &p : paths) remove_file(p, 0);
}

void *unlink_thread(void *) {
  UnlinkList &list = unlink_list();
  for (;;) {
    {
      // Deleted with the list held: a path zapped by a new object of the same name is then
      // either still listed (and zapped) or already gone before the new file is created.
      std::unique_lock<std::mutex> hold(list.mutex);
      // The thread sleeps until a path is queued.
      list.cond.wait(hold, [&] { return !list.paths.empty(); });
      const std::string path = std::move(list.paths.front());
      list.paths.pop_front();
      if (list.pending) --list.pending;
      remove_file(path, list.pending);
    }
    // The pause between deletions, outside the lock, leaves the list free for other threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// ---- the object record --------------------------------------------------------------------

CACHEMAP::CACHEMAP() = default;
CACHEMAP::~CACHEMAP() = default;

// ---- the section --------------------------------------------------------------------------

CacheSection::CacheSection()
    : Section(CACHE_SPEC, LOCK_MUTEX), index_(std::make_unique<Bucket[]>(CACHE_BUCKETS)) {
  // Zero journal lines and clean interval stand for JOURNAL_LINES_DEFAULT and
  // CLEAN_INTERVAL_DEFAULT when read.
  globals[CACHE_MEMORYSIZE].uint_value = 0;
  globals[CACHE_JOURNALLINES].uint_value = 0;
  globals[CACHE_CLEANINTERVAL].uint_value = 0;
}

// The destructor unmaps, closes and deletes every record directly, without the counters or the
// unlink list.
CacheSection::~CacheSection() {
  for (auto &s : stores_) journal_close(s.get());
  for (unsigned b = 0; b < CACHE_BUCKETS; ++b) {
    CACHEMAP *e = index_[b].head;
    while (e) {
      CACHEMAP *next = e->next;
      if (e->data) ::munmap(e->data, e->capacity);
      if (e->fd >= 0) ::close(e->fd);
      delete e;
      e = next;
    }
  }
}

// Every setting is read again and the stores are always rebuilt from the subsections.
void CacheSection::update() {
  enabled_ = globals[CACHE_ENABLED].int_value != 0;
  violations_ = globals[CACHE_VIOLATIONS].int_value != 0;
  memorysize_ = globals[CACHE_MEMORYSIZE].uint_value;
  memoryextra_ = globals[CACHE_MEMORYEXTRA].uint_value;
  minsize_ = globals[CACHE_MINSIZE].uint_value;
  maxsize_ = globals[CACHE_MAXSIZE].uint_value;
  prefetchwindow_ = globals[CACHE_PREFETCHWINDOW].int_value;
  icpport_ = globals[CACHE_ICPPORT].int_value;
  icptimeout_ = globals[CACHE_ICPTIMEOUT].int_value;
  storepolicy_ = globals[CACHE_STOREPOLICY].int_value;
  journallines_ = globals[CACHE_JOURNALLINES].uint_value;
  cleaninterval_ = globals[CACHE_CLEANINTERVAL].uint_value;
  stores_update();
}

void CacheSection::stores_update() {
  // Each old journal is synced and closed before its store record is destroyed.
  for (auto &s : stores_) journal_close(s.get());
  // Every object leaves its store: the journals say again which objects each store holds.
  for (unsigned b = 0; b < CACHE_BUCKETS; ++b) {
    CACHEMAP *e = index_[b].head;
    while (e) {
      CACHEMAP *next = e->next;
      if (e->store) {
        // A file still being written would be listed by no journal: it goes, the mapping
        // keeps the data.
        if (e->fd >= 0) unlink_list_add(cache_filename(e->store->path, e->key));
        e->store = nullptr;
        // An object with a mapping stays as memory only; one without has nothing left and goes.
        if (e->data) {
          e->flags &= ~CACHE_DISK;
        } else {
          hash_remove(e);
          cache_free(e);
        }
      }
      e = next;
    }
  }
  stores_.clear();
  for (const Item &item : subsections[CACHE_SUB_STORE].items) {
    auto s = std::make_unique<Store>();
    s->enabled = item.fields[STORE_ENABLED].int_value != 0;
    s->profiles = item.fields[STORE_PROFILES].string_list;
    s->path = item.fields[STORE_PATH].text;
    while (s->path.size() > 1 && s->path.back() == '/') s->path.pop_back();
    s->size = item.fields[STORE_SIZE].long_value;
    s->freeextra = item.fields[STORE_FREEEXTRA].uint_value;
    s->checksum = item.fields[STORE_CHECKSUM].int_value != 0;
    stores_.push_back(std::move(s));
  }
  refresh_.clear();
  for (const Item &item : subsections[CACHE_SUB_REFRESH].items) {
    // Disabled refresh rules are not kept at all.
    if (!item.fields[REFRESH_ENABLED].int_value) continue;
    Refresh r;
    r.profiles = item.fields[REFRESH_PROFILES].string_list;
    r.cache = item.fields[REFRESH_CACHE].int_value != 0;
    r.minage = item.fields[REFRESH_MINAGE].uint_value;
    r.maxage = item.fields[REFRESH_MAXAGE].uint_value;
    r.defaultage = item.fields[REFRESH_DEFAULTAGE].uint_value;
    r.lmfactor = item.fields[REFRESH_LMFACTOR].uint_value;
    refresh_.push_back(std::move(r));
  }
  // Each usable store reads its journal and at once rewrites it, so the file on disk lists exactly
  // what the index now holds for it.
  for (auto &s : stores_) {
    s->journal_written = 0;
    if (!s->enabled || s->path.empty()) continue;
    s->objects = 0;
    s->bytes = 0;
    journal_read(s.get());
    journal_write(s.get(), true);
  }
}

// ---- index ----

void CacheSection::hash_add(CACHEMAP *e) {
  // Records are appended at the bucket's tail; objects_ counts every indexed record.
  Bucket &b = index_[hash_key(CACHE_BUCKETS, e->key)];
  e->prev = b.tail;
  e->next = nullptr;
  if (b.tail) b.tail->next = e;
  else b.head = e;
  b.tail = e;
  ++objects_;
}

// A linear walk of the key's bucket.
CACHEMAP *CacheSection::hash_find(std::string_view key) {
  for (CACHEMAP *e = index_[hash_key(CACHE_BUCKETS, key)].head; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

void CacheSection::hash_remove(CACHEMAP *e) {
  Bucket &b = index_[hash_key(CACHE_BUCKETS, e->key)];
  if (e->prev) e->prev->next = e->next;
  else b.head = e->next;
  if (e->next) e->next->prev = e->prev;
  else b.tail = e->prev;
  e->prev = e->next = nullptr;
  // The count never goes below zero.
  if (objects_) --objects_;
}

// ---- memory and files ----

void CacheSection::memory_summary(int level) {
  putlog(level, "memory: %d objects, %zu bytes, Memory cache size: %u bytes, "
         "Memory free extra: %u bytes", memory_objects_, memory_bytes_, memorysize_, memoryextra_);
}

// The room an object may fill: its store's size when on disk, otherwise the memory cache size.
uint64_t CacheSection::place_size(const CACHEMAP *e) const {
  return (e->flags & CACHE_DISK) && e->store ? e->store->size : memorysize_;
}

// The largest announced body mapped at once: with maxsize 10 MB and a 5 MB store the bound is 5
// MB; without maxsize it is PREALLOCATE_MAX, still capped by the store.
std::size_t CacheSection::body_bound(const CACHEMAP *e) const {
  std::size_t bound = maxsize_ && !(e->flags & CACHE_FORCE) ? maxsize_ : PREALLOCATE_MAX;
  bound = std::min(bound, PREALLOCATE_MAX);
  if (e->store && e->store->size < bound) bound = static_cast<std::size_t>(e->store->size);
  return bound;
}

// Space for the file is taken before the shared mapping covers it: a mapping over a hole
// that the disk cannot fill kills the process with SIGBUS.
bool CacheSection::reserve_file(CACHEMAP *e, std::size_t capacity) {
  if (e->fd < 0) return true;
  int err = 0;
  // Growing allocates the blocks with posix_fallocate, which returns its error rather than setting
  // errno; shrinking uses ftruncate.
  if (capacity > e->capacity) {
    err = ::posix_fallocate(e->fd, 0, static_cast<off_t>(capacity));
  } else if (::ftruncate(e->fd, static_cast<off_t>(capacity)) != 0) {
    err = errno;
  }
  if (err == 0) return true;
  putlog(LOG_ERROR | LOG_CACHE,
         "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
         "resize", err, std::strerror(err), capacity - std::min(capacity, e->size), e->size,
         capacity);
  memory_summary(LOG_ERROR | LOG_CACHE);
  // A full disk marks the store full, which cleaning reads as a reason to lower its target.
  if (err == ENOSPC && e->store) e->store->full = true;
  return false;
}

bool CacheSection::resize(CACHEMAP *e, std::size_t extra) {
  // Room left in the mapping: the size grows with no remapping.
  if (extra && e->data && e->capacity - e->size >= extra) {
    e->size += extra;
    return true;
  }
  std::size_t want;
  // extra 0 shrinks the mapping to the data; nothing is done without a mapping, with no data or
  // when it already fits exactly.
  if (extra == 0) {
    want = e->size;
    if (!e->data || want == 0 || want == e->capacity) return true;
  } else {
    if (e->size > SIZE_MAX - extra) return false;
    const std::size_t needed = e->size + extra;
    // Grow by a quarter at least, so a large object is not remapped every step.
    want = round_up(std::max(needed, e->capacity + e->capacity / 4), MAP_STEP);
    // A known Content-Length within the bound maps the whole announced object at once: header 300
    // and body 1,000,000 ask exactly 1,000,300 bytes, unrounded, when that covers what is needed.
    if (e->header && (e->header->flags & HDR_LENGTH) &&
        e->header->content_length <= body_bound(e)) {
      const std::size_t announced =
          e->header_length + static_cast<std::size_t>(e->header->content_length);
      if (announced >= needed) want = announced;
    }
  }
  // The file is sized before the mapping reaches over it.
  if (!reserve_file(e, want)) return false;
  if (e->data) {
    void *p = p_mremap(e->data, e->capacity, want);
    if (p == MAP_FAILED) {
      const int err = errno;
      putlog(LOG_ERROR | LOG_CACHE, "%s: [system: p_mremap:%d:%s] unable to create memory map",
             "resize", err, std::strerror(err));
      memory_summary(LOG_ERROR | LOG_CACHE);
      // A failed remap puts the file back to the old capacity so it does not keep the reserved
      // blocks.
      if (e->fd >= 0 && want > e->capacity) ::ftruncate(e->fd, static_cast<off_t>(e->capacity));
      return false;
    }
    e->data = static_cast<char *>(p);
  } else {
    // A stored object maps its file shared so writes reach the disk; a memory object gets a
    // private anonymous mapping.
    void *p = e->fd >= 0
                  ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, e->fd, 0)
                  : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map",
             "resize", err, std::strerror(err));
      memory_summary(LOG_ERROR | LOG_CACHE);
      return false;
    }
    e->data = static_cast<char *>(p);
    // memory_objects_ counts mappings, so it rises only when the first mapping is made.
    ++memory_objects_;
    performance_log.set_cache_mmaps_created(1);
    e->flags |= CACHE_MEM;
    if (::madvise(e->data, want, MADV_WILLNEED) != 0)
      putlog(LOG_ERROR | LOG_CACHE, "%s: [system: madvise:%d:%s] unable to create memory map",
             "resize", errno, std::strerror(errno));
  }
  e->capacity = want;
  e->size += extra;
  return true;
}

// A use is taken and given up by invalidating, so the object goes as soon as its last user
// leaves, and readers following the write see it end.
void CacheSection::drop_failed(CACHEMAP *e) {
  // With the caller's use counted twice, invalidate leaves the record alive but invalid, and the
  // caller's own close then frees it; an unused record is freed at once.
  ++e->refcount;
  invalidate_unlocked(e);
}

int CacheSection::add_unlocked(CACHEMAP *e, const char *data, std::size_t length) {
  // An invalidated object takes no more data.
  if (e->flags & CACHE_INVALID) return -1;
  // The first add places the object: a file in its store, or memory only.
  if (!(e->flags & CACHE_MEM)) {
    if (e->store) {
      Store *s = e->store;
      char sub[8];
      std::snprintf(sub, sizeof sub, "/%.2x", hash_key(256, e->key));
      const std::string dir = s->path + sub;
      const std::string file = cache_filename(s->path, e->key);
      bool usable = true;
      // An existing folder is fine; a full disk drops the object, any other failure falls back to
      // memory.
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", dir.c_str(), err, std::strerror(err));
        if (err == ENOSPC) {
          s->full = true;
          drop_failed(e);
          return -1;
        }
        putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure",
               s->path.c_str());
        usable = false;
      }
      if (usable) {
        unlink_list_zap(file);
        // O_TRUNC empties a file left by an earlier object of the same key.
        e->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (e->fd < 0) {
          const int err = errno;
          putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", s->path.c_str(), err, std::strerror(err));
          if (err == ENOSPC) {
            s->full = true;
            drop_failed(e);
            return -1;
          }
          usable = false;
        }
      }
      if (usable) {
        ++s->objects;
        e->flags |= CACHE_DISK;
        // The journal line written now still carries CACHE_WRITING, so if the write never ends
        // journal_read drops the object.
        journal_add(e);
      } else {
        e->store = nullptr;
        e->flags &= ~CACHE_DISK;
      }
    } else {
      putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
      e->flags &= ~CACHE_DISK;
    }
  }
  // The body is everything after the header: size 300, length 500 and header 400 give 400 bytes,
  // and never less than 0.
  const std::size_t body = e->size + length - std::min(e->size + length, e->header_length);
  if (maxsize_ && body > maxsize_ && !(e->flags & CACHE_FORCE)) {
    putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", body,
           maxsize_);
    drop_failed(e);
    return -1;
  }
  // Without a maxsize, the place the object lives in still bounds it.
  const uint64_t room = place_size(e);
  // The room counts the header bytes too.
  if (e->size + length > room) {
    putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds the room of its "
           "store: %llu", e->size + length, static_cast<unsigned long long>(room));
    drop_failed(e);
    return -1;
  }
  // A zero-length add still places the object and applies both bounds.
  if (length == 0) return 0;
  const std::size_t at = e->size;
  if (!resize(e, length)) {
    // Drop the object, never the daemon.
    drop_failed(e);
    return -1;
  }
  std::memcpy(e->data + at, data, length);
  // memory_bytes_ counts bytes copied into mappings, not the mappings' capacity.
  memory_bytes_ += length;
  if (e->flags & CACHE_DISK) {
    e->store->bytes += length;
    // A store over its size is marked full, which end_checks and clean act on.
    if (e->store->bytes > e->store->size) e->store->full = true;
  }
  // Readers are woken only when a use other than the writer's exists.
  if (e->refcount > 1) wake(e);
  return 0;
}

int CacheSection::add(CACHEMAP *e, const char *data, std::size_t length) {
  if (!e) return -1;
  mutex_lock();
  const int r = add_unlocked(e, data, length);
  unlock();
  return r;
}

void CacheSection::wake(CACHEMAP *e) {
  if (e->waiters) e->waiters->notify_all();
}

void CacheSection::close_unlocked(CACHEMAP *e, bool complete) {
  if (e->refcount > 0) --e->refcount;
  if (e->flags & CACHE_WRITING) {
    if (!complete) {
      // The writer left without finishing: nobody will complete it.
      if (e->refcount == 0) {
        ++e->refcount;
        invalidate_unlocked(e);
      }
      return;
    }
    wake(e);
  } else {
    // A reader's close never completes the object.
    complete = false;  // only the writer completes
  }
  // An object in CACHE_BUFFERWAIT is left as it is.
  if (e->flags & CACHE_BUFFERWAIT) return;
  if (complete) {
    if (e->header) {
      // The length is fixed from the bytes received, so a stored copy always carries one.
      e->header->content_length = e->size - std::min(e->size, e->header_length);
      e->header->flags |= HDR_LENGTH;
    }
    // The mapping is cut down to the data; a failure drops the object.
    if (e->data && e->capacity > e->size && !resize(e, 0)) {
      ++e->refcount;
      invalidate_unlocked(e);
      return;
    }
    if (e->fd >= 0) {
      if (e->data && e->size) ::msync(e->data, e->size, MS_ASYNC);
      // The mapping stays valid without its descriptor.
      ::close(e->fd);
      e->fd = -1;
    }
  }
  if (e->flags & CACHE_INVALID) {
    if (e->refcount == 0) {
      ++e->refcount;
      invalidate_unlocked(e);
    }
    return;
  }
  // A reader leaving, or a finished object closed again, only records the access time.
  if (!complete) {
    touch_unlocked(e, false);
    return;
  }
  e->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
  e->whole = true;
  const std::size_t body = e->size - std::min(e->size, e->header_length);
  // An empty body, or one under minsize, is not kept, and waiting fetches hear that no copy came.
  if (body == 0 || body < minsize_) {
    if (minsize_) putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu less than minsize: %u", body, minsize_);
    fetches_.ended(e->key, e, false);
    ++e->refcount;
    invalidate_unlocked(e);
    return;
  }
  // The checksum is set before touch writes the journal line, which now has CACHE_WRITING cleared
  // and is the line journal_read takes as whole.
  md5_again(e);
  touch_unlocked(e, true);
  if (e->refcount) wake(e);
  fetches_.ended(e->key, e, true);
}

void CacheSection::cache_close(CACHEMAP *e, bool complete) {
  if (!e) return;
  mutex_lock();
  close_unlocked(e, complete);
  unlock();
}

void CacheSection::invalidate_unlocked(CACHEMAP *e) {
  // A write dropped before its end: whoever waited for it fetches on their own.
  if (e->flags & CACHE_WRITING) fetches_.ended(e->key, e, false);
  // The journal records the invalidation, so a reload drops the object.
  if (!(e->flags & CACHE_INVALID)) {
    putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", e->key.c_str());
    e->flags |= CACHE_INVALID;
    journal_add(e);
  }
  // With at most the caller's use left, mapping, file, index entry and record all go; otherwise
  // the use is given back and the record stays, invalid, for the others.
  if (e->refcount <= 1) {
    if (e->flags & CACHE_MEM) mem_delete(e);
    if (e->flags & CACHE_DISK) disk_delete(e);
    hash_remove(e);
    cache_free(e);
    return;
  }
  --e->refcount;
  // Clearing CACHE_WRITING and waking ends the waits in send and read_filebuf.
  if (e->flags & CACHE_WRITING) {
    e->flags &= ~CACHE_WRITING;
    wake(e);
  }
}

void CacheSection::invalidate(CACHEMAP *e) {
  if (!e) return;
  mutex_lock();
  invalidate_unlocked(e);
  unlock();
}

bool CacheSection::invalidate_key(const std::string &key) {
  mutex_lock();
  CACHEMAP *e = hash_find(key);
  if (e) {
    // A use is counted so invalidate frees an unused record instead of lowering its count.
    ++e->refcount;
    invalidate_unlocked(e);
  }
  unlock();
  return e != nullptr;
}

bool CacheSection::exists(const std::string &key) {
  mutex_lock();
  const bool found = hash_find(key) != nullptr;
  unlock();
  return found;
}

void CacheSection::mem_delete(CACHEMAP *e) {
  if (e->data) {
    ::madvise(e->data, e->capacity, MADV_DONTNEED);
    if (e->fd >= 0) {
      ::close(e->fd);
      e->fd = -1;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", e->key.c_str());
    ::munmap(e->data, e->capacity);
    // Both counters are clamped so they never go below zero.
    memory_bytes_ -= std::min(memory_bytes_, e->size);
    if (memory_objects_) --memory_objects_;
    performance_log.set_cache_mmaps_deleted(1);
  }
  // Header and facts are cleared, so a later load parses the mapping again.
  e->header.reset();
  e->facts = false;
  e->data = nullptr;
  e->capacity = 0;
  e->flags &= ~CACHE_MEM;
  e->whole = false;
}

void CacheSection::disk_delete(CACHEMAP *e) {
  putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", e->key.c_str());
  if (e->fd >= 0) {
    ::close(e->fd);
    e->fd = -1;
  }
  if (Store *s = e->store) {
    // The file's deletion is queued, not done here, and the store's totals fall by the object's
    // size.
    if (!s->path.empty()) unlink_list_add(cache_filename(s->path, e->key));
    s->bytes -= std::min(s->bytes, static_cast<uint64_t>(e->size));
    if (s->objects) --s->objects;
  }
  e->flags &= ~CACHE_DISK;
}

// cache_free does not unindex: every caller removes the record from the index first.
void CacheSection::cache_free(CACHEMAP *e) {
  if (e->fd >= 0) ::close(e->fd);
  if (e->data) {
    // Not counted (any counted mapping went through mem_delete), but never leaked.
    ::munmap(e->data, e->capacity);
  }
  delete e;
}

// ---- flags, times and accessors ----

int CacheSection::flag_get(const CACHEMAP *e) const {
  if (!e) return 0;
  mutex_lock();
  const int f = e->flags;
  unlock();
  return f;
}

void CacheSection::flag_set(CACHEMAP *e, int bits) {
  if (!e) return;
  mutex_lock();
  e->flags |= bits;
  unlock();
}

void CacheSection::flag_unset(CACHEMAP *e, int bits) {
  if (!e) return;
  mutex_lock();
  e->flags &= ~bits;
  unlock();
}

int CacheSection::refcount(const CACHEMAP *e) const {
  if (!e) return 0;
  mutex_lock();
  const int n = e->refcount;
  unlock();
  return n;
}

// The file's times are set with gmtoffset taken off, the same offset load_unlocked adds back, so a
// reload sees the times recorded here.
void CacheSection::touch_unlocked(CACHEMAP *e, bool modified) {
  e->atime = cache_now();
  if (modified) e->mtime = e->atime;
  if (e->store && (e->flags & CACHE_DISK) && !e->store->path.empty()) {
    const std::string file = cache_filename(e->store->path, e->key);
    struct timeval tv[2] = {{static_cast<time_t>(e->atime - gmtoffset), 0},
                            {static_cast<time_t>(e->mtime - gmtoffset), 0}};
    ::utimes(file.c_str(), tv);
  }
  // Every touch appends a journal line, so a rewrite's line count grows with accesses too.
  journal_add(e);
}

void CacheSection::touch(CACHEMAP *e, bool modified) {
  if (!e) return;
  mutex_lock();
  touch_unlocked(e, modified);
  unlock();
}

void CacheSection::validated(CACHEMAP *e) {
  if (!e) return;
  mutex_lock();
  e->flags &= ~CACHE_VALIDATE;
  touch_unlocked(e, true);
  // Requests waiting on the key are told it has been validated.
  fetches_.validated(e->key);
  unlock();
}

std::size_t CacheSection::get_cachemap_size(CACHEMAP *e) {
  if (!e) return 0;
  mutex_lock();
  // The body size only for a mapped object with a parsed header, else 0.
  const std::size_t n = e->data && e->header ? e->size - std::min(e->size, e->header_length) : 0;
  unlock();
  return n;
}

time_t CacheSection::get_mtime(CACHEMAP *e) {
  if (!e) return 0;
  mutex_lock();
  const time_t t = e->mtime;
  unlock();
  return t;
}

time_t CacheSection::get_lastmodified(CACHEMAP *e) {
  if (!e) return 0;
  mutex_lock();
  const time_t t = e->lastmodified;
  unlock();
  return t;
}

std::unique_ptr<HEADER> CacheSection::cachemap_header(CACHEMAP *e) {
  if (!e) return nullptr;
  mutex_lock();
  const HEADER *head = e->data ? e->header.get() : nullptr;
  // The caller's use keeps a finished object's head as it is: copied without the lock.
  if (!head || (e->flags & CACHE_WRITING)) {
    // While the object is being written the head is copied under the lock.
    std::unique_ptr<HEADER> copy = head ? http_header_dup(head) : nullptr;
    unlock();
    return copy;
  }
  unlock();
  return http_header_dup(head);
}

std::string CacheSection::last_modified_text(CACHEMAP *e) {
  if (!e) return "";
  mutex_lock();
  std::string text = e->header ? e->header->last_modified : std::string();
  unlock();
  return text;
}

std::string CacheSection::cachemap_headers(CACHEMAP *e) {
  if (!e) return "";
  mutex_lock();
  std::string head;
  // The header bytes are copied only when they lie inside the data.
  if (e->data && e->header && e->header_length <= e->size) head.assign(e->data, e->header_length);
  unlock();
  return head;
}

CacheSection::Totals CacheSection::totals() {
  mutex_lock();
  Totals t{memory_bytes_, memory_objects_, objects_};
  unlock();
  return t;
}

std::vector<Store> CacheSection::stores_get() {
  mutex_lock();
  std::vector<Store> out;
  // Copies are made under the lock, so the caller reads them without it.
  for (const auto &s : stores_) out.push_back(*s);
  unlock();
  return out;
}

// ---- checksums ----

void CacheSection::md5_again(CACHEMAP *e) {
  // "0" means no checksum: no store, checksums off or nothing mapped.
  if (!e->store || !e->store->checksum || !e->data) {
    e->checksum = "0";
    return;
  }
  // 31 hex digits of the MD5 over header and body.
  e->checksum = md5_digits(e->data, e->size).substr(0, 31);
}

bool CacheSection::md5_check(CACHEMAP *e) {
  // An object still being written is not checked.
  if (e->flags & CACHE_WRITING) return true;
  if (!e->store || !e->store->checksum) {
    e->checksum = "0";
    return true;
  }
  const std::string computed = md5_digits(e->data, e->data ? e->size : 0).substr(0, 31);
  // A journal line without checksum adopts the one computed now.
  if (e->checksum == "0") {
    e->checksum = computed;
    return true;
  }
  if (e->checksum == computed) return true;
  putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check",
         e->checksum.c_str(), computed.c_str());
  return false;
}

// ---- loading a stored object ----

bool CacheSection::load_unlocked(CACHEMAP *e) {
  const std::string file = cache_filename(e->store->path, e->key);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", e->key.c_str());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    putlog(LOG_ERROR | LOG_CACHE, "%s [system: fstat:%d:%s] unable to return information about %s",
           "cache_open", errno, std::strerror(errno), file.c_str());
    ::close(fd);
    return false;
  }
  // A file that does not hold exactly what the journal recorded was cut short or changed
  // while nobody watched: never serve it.
  if (static_cast<uint64_t>(st.st_size) != e->size || st.st_size == 0) {
    putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
    ::close(fd);
    return false;
  }
  // A read-only shared mapping; it stays valid after the descriptor is closed.
  void *p = ::mmap(nullptr, e->size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map",
           "cache_open", errno, std::strerror(errno));
    memory_summary(LOG_ERROR | LOG_CACHE);
    ::close(fd);
    return false;
  }
  ::close(fd);
  e->data = static_cast<char *>(p);
  e->capacity = e->size;
  // File times take back the gmtoffset that touch_unlocked removed.
  e->mtime = st.st_mtime + gmtoffset;
  e->atime = st.st_atime + gmtoffset;
  e->flags |= CACHE_MEM;
  memory_bytes_ += e->size;
  ++memory_objects_;
  performance_log.set_cache_mmaps_created(1);
  e->whole = true;
  if (::madvise(e->data, e->size, MADV_WILLNEED) != 0) {
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: madvise:%d:%s] unable to create memory map",
           "cache_open", errno, std::strerror(errno));
    memory_summary(LOG_WARNING | LOG_CACHE);
  }
  // A mismatch returns false, and cache_open then invalidates the object.
  return md5_check(e);
}

// ---- journal ----

void CacheSection::journal_close(Store *s) {
  // The journal's data is synced before it is closed.
  if (s->journal_fd >= 0) {
    ::fdatasync(s->journal_fd);
    ::close(s->journal_fd);
    s->journal_fd = -1;
  }
}

void CacheSection::journal_add(CACHEMAP *e) {
  Store *s = e->store;
  if (!s || s->path.empty()) return;
  const std::string path = s->path + "/journal";
  // The journal is opened lazily, in append mode, on the first line written.
  if (s->journal_fd < 0) {
    s->journal_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s->journal_fd < 0) {
      putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
             "journal_add", errno, std::strerror(errno), path.c_str());
      return;
    }
    putlog(LOG_CACHE, "opened new %s", path.c_str());
  }
  const std::string line = journal_line(*e, true);
  if (line.empty()) return;
  if (!write_all(s->journal_fd, line.data(), line.size()))
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
           "journal_add", errno, std::strerror(errno), s->journal_fd, path.c_str());
  // Reaching the line limit asks for a rewrite, which journal_write may refuse for its pause, so
  // the count can pass the limit and every later add asks again.
  const unsigned limit = journallines_ ? journallines_ : JOURNAL_LINES_DEFAULT;
  if (++s->journal_lines >= limit) journal_write(s, false);
}

// The new journal replaces the old one only once it is whole on disk; whatever fails, the
// old one stays.
bool CacheSection::journal_write(Store *s, bool force) {
  const time_t now = cache_now();
  // Written at 1000 and called at 1020 without force, the rewrite is skipped.
  if (!force && s->journal_written && now - s->journal_written < JOURNAL_REWRITE_SECONDS)
    return false;
  if (s->path.empty()) return false;
  const std::string journal = s->path + "/journal";
  const std::string fresh = s->path + "/journal.new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
    // A failure stamps the time too, so the next attempt waits the same pause.
    s->journal_written = now;
    return false;
  }
  putlog(LOG_CACHE, "writing new journal for %s", s->path.c_str());
  std::string out;
  bool ok = true;
  for (unsigned b = 0; b < CACHE_BUCKETS && ok; ++b) {
    for (CACHEMAP *e = index_[b].head; e; e = e->next) {
      if (e->store != s) continue;
      out += journal_line(*e, false);
      // The lines are written in batches of about 1 MiB.
      if (out.size() >= (1u << 20)) {
        ok = write_all(fd, out.data(), out.size());
        out.clear();
        if (!ok) break;
      }
    }
  }
  if (ok) ok = write_all(fd, out.data(), out.size());
  if (!ok)
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
           "journal_write", errno, std::strerror(errno), fd, fresh.c_str());
  if (ok && ::fsync(fd) != 0) {
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal",
           "journal_write", errno, std::strerror(errno));
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer",
           "journal_write");
    ok = false;
  }
  s->journal_written = now;
  if (!ok) {
    ::unlink(fresh.c_str());
    return false;
  }
  // The old journal's descriptor is closed before the rename; the next journal_add opens the new
  // file.
  journal_close(s);
  if (::rename(fresh.c_str(), journal.c_str()) != 0) {
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed",
           "journal_write", errno, std::strerror(errno));
    ::unlink(fresh.c_str());
    return false;
  }
  fsync_folder(s->path);
  s->journal_lines = 0;
  return true;
}

void CacheSection::journal_read(Store *s) {
  std::string path = s->path + "/journal";
  // journal.new is read when no journal exists, as journal_write's rename may not have taken
  // place.
  FILE *f = std::fopen(path.c_str(), "re");
  if (!f) {
    path = s->path + "/journal.new";
    f = std::fopen(path.c_str(), "re");
  }
  if (!f) {
    putlog(LOG_WARNING | LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
           s->path.c_str());
    // Files nobody counts would fill the store unseen.
    orphans_remove(s->path);
    return;
  }
  putlog(LOG_CACHE, "reading journal: %s", path.c_str());
  char *buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  std::vector<std::string_view> fields;
  // Objects in use keep their memory copy; the last line of each says whether its file here
  // is whole, so that the store counts it and the next rewrite keeps its line.
  std::unordered_map<CACHEMAP *, std::pair<int, std::size_t>> in_use;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Empty lines and lines too long to have been written whole are skipped.
    if (line.empty() || line.size() >= JOURNAL_LINE_MAX) continue;
    fields.clear();
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Flags, key, size, mtime and atime are required; anything after them is optional.
    if (fields.size() < 5) continue;
    int flags;
    std::size_t size;
    unsigned long mtime, atime;
    if (!number_parse(fields[0], &flags) || !number_parse(fields[2], &size) ||
        !number_parse(fields[3], &mtime) || !number_parse(fields[4], &atime) ||
        !cache_key_valid(fields[1]))
      continue;
    unsigned long bounds[4] = {0, 0, 0, 0};
    // Nine or more fields carry the refresh bounds; a bound beyond unsigned range drops the line.
    const bool has_bounds = fields.size() >= 9;
    if (has_bounds) {
      bool ok = true;
      for (int i = 0; i < 4; ++i) ok = ok && number_parse(fields[5 + i], &bounds[i]);
      if (!ok || bounds[0] > UINT_MAX || bounds[1] > UINT_MAX || bounds[2] > UINT_MAX ||
          bounds[3] > UINT_MAX)
        continue;
    }
    CACHEMAP *e = hash_find(fields[1]);
    if (e) {
      // For a record in use only the line's flags and size are noted; a later line for the same
      // key replaces them, so the last line counts.
      if (e->refcount > 0) {
        in_use[e] = {flags, size};
        continue;
      }
      // Another store's newer copy is kept rather than replaced by this line.
      if (e->store && e->store != s && e->mtime > static_cast<time_t>(mtime)) continue;
      // A memory copy of another size is another object: keep it as it is.
      if (!e->store && e->data && e->size != size) continue;
    } else {
      // Later lines for the same key overwrite the fields set here, so the last line of each key
      // wins.
      e = new CACHEMAP;
      e->key.assign(fields[1]);
      hash_add(e);
    }
    e->store = s;
    e->size = size;
    e->atime = static_cast<time_t>(atime);
    e->flags = flags;
    e->mtime = static_cast<time_t>(mtime);
    if (has_bounds) {
      e->minage = static_cast<unsigned>(bounds[0]);
      e->maxage = static_cast<unsigned>(bounds[1]);
      e->defaultage = static_cast<unsigned>(bounds[2]);
      e->lmfactor = static_cast<unsigned>(bounds[3]);
    } else {
      // Without bounds, the first rule with no profiles supplies them; the flags are restored
      // because select_refresh may set CACHE_INVALID.
      select_refresh(nullptr, e);
      e->flags = flags;  // the rule may not mark a journalled object
    }
    e->checksum = fields.size() >= 10 ? std::string(fields[9].substr(0, 31)) : std::string("0");
    // An empty checksum field counts as none.
    if (e->checksum.empty()) e->checksum = "0";
  }
  std::free(buf);
  std::fclose(f);
  // A record in use joins this store only when it has no store, its mapping matches the last
  // line's size, no write or invalidation is under way, and that line's final state is exactly
  // CACHE_DISK.
  for (const auto &[e, last] : in_use) {
    if (e->store || !e->data || e->size != last.second ||
        (e->flags & (CACHE_WRITING | CACHE_INVALID)) ||
        (last.first & FINAL_STATE_MASK) != CACHE_DISK)
      continue;
    e->store = s;
    e->flags |= CACHE_DISK;
    ++s->objects;
    s->bytes += e->size;
  }

  for (unsigned b = 0; b < CACHE_BUCKETS; ++b) {
    CACHEMAP *e = index_[b].head;
    while (e) {
      CACHEMAP *next = e->next;
      if (e->store != s || e->refcount > 0) {
        e = next;
        continue;
      }
      // The runtime flags read from the journal are cleared, then CACHE_MEM and CACHE_WAITERS are
      // set again from the record's real state.
      e->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                    CACHE_MEM | CACHE_WAITERS | CACHE_BUFFERWAIT);
      if (e->data) e->flags |= CACHE_MEM;
      if (e->waiters) e->flags |= CACHE_WAITERS;
      // Only a final state of exactly CACHE_DISK keeps an object: a last line with CACHE_DISK and
      // CACHE_INVALID drops it.
      bool keep = (e->flags & FINAL_STATE_MASK) == CACHE_DISK;
      if (keep && !e->data) {
        // A missing, empty or cut file is dropped now, so the store's count stays true.
        struct stat st {};
        const std::string file = cache_filename(s->path, e->key);
        if (::stat(file.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != e->size ||
            e->size == 0) {
          putlog(LOG_DEBUG | LOG_CACHE, "object %s file does not match its journal", e->key.c_str());
          keep = false;
        }
      } else if (!keep) {
        putlog(LOG_DEBUG | LOG_CACHE, "object %s final state was invalid: %d", e->key.c_str(),
               e->flags);
      }
      if (keep) {
        ++s->objects;
        s->bytes += e->size;
      } else {
        hash_remove(e);
        if (e->flags & CACHE_MEM) mem_delete(e);
        // The object is counted first so disk_delete's subtraction takes it off again; its file
        // goes to the unlink list.
        ++s->objects;
        s->bytes += e->size;
        e->flags |= CACHE_DISK;
        disk_delete(e);
        cache_free(e);
      }
      e = next;
    }
  }
}

// ---- cleaning ----

void CacheSection::clean_now() {
  mutex_lock();
  clean(cache_now());
  unlock();
}

void CacheSection::clean(time_t now) {
  // cleaning_ stops a nested run.
  if (cleaning_) return;
  const time_t interval = cleaninterval_ ? cleaninterval_ : CLEAN_INTERVAL_DEFAULT;
  // Between runs only warnings are logged, and only while warning_state_ is 0; any other value
  // turns to 1 silently, so they appear at most once per interval.
  if (clean_last_ && clean_last_ + interval > now) {
    if (warning_state_ > 0) {
      warning_state_ = 1;
      return;
    }
    if (memory_bytes_ > memorysize_ || memory_objects_ >= max_mementries) {
      putlog(LOG_WARNING | LOG_CACHE,
             "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for next "
             "%d seconds", memory_objects_, memory_bytes_, memorysize_, memoryextra_,
             static_cast<int>(clean_last_ + interval - now));
      putlog(LOG_WARNING | LOG_CACHE,
             "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if system "
             "has more free memory - increase Memory cache size, else increase Memory free extra",
             memorysize_, memoryextra_);
    }
    for (const auto &s : stores_) {
      if (s->path.empty() || s->bytes <= s->size) continue;
      putlog(LOG_WARNING | LOG_CACHE,
             "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%", s->path.c_str(),
             s->objects, static_cast<unsigned long long>(s->bytes), percent(s->bytes, s->size));
      putlog(LOG_WARNING | LOG_CACHE, "disk store %s is underdimensioned, please consider "
             "increasing it", s->path.c_str());
    }
    warning_state_ = 1;
    return;
  }
  clean_last_ = now;
  putlog(LOG_CACHE, "cleaning triggered");
  cleaning_ = true;

  // The idle objects in index order; nothing else runs while the lock is held.
  std::vector<CACHEMAP *> idle;
  // The access-time range of idle objects sets the thresholds used below.
  time_t oldest = 0, newest = 0;
  for (unsigned b = 0; b < CACHE_BUCKETS; ++b)
    for (CACHEMAP *e = index_[b].head; e; e = e->next) {
      if (e->refcount) continue;
      if (idle.empty() || e->atime < oldest) oldest = e->atime;
      if (idle.empty() || e->atime > newest) newest = e->atime;
      idle.push_back(e);
    }
  if (idle.empty()) {
    putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
    cleaning_ = false;
    return;
  }
  clean_mark_ = oldest;
  for (const auto &s : stores_) {
    if (s->path.empty()) continue;
    putlog(LOG_CACHE, "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: "
           "%u%%, diskfull: %d", s->path.c_str(), s->objects,
           static_cast<unsigned long long>(s->bytes), percent(s->bytes, s->size), s->full ? 1 : 0);
    // A store that is full or over its size is cleaned down to clean_target; otherwise its target
    // is its size, so only CACHE_DISCARD and broken objects leave it.
    s->target = s->full || s->bytes > s->size ? clean_target(s->bytes, s->freeextra) : s->size;
  }
  putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %zu, used: %u%%", memory_objects_,
         memory_bytes_, percent(memory_bytes_, memorysize_));
  std::size_t memory_target = memorysize_;
  // Over the memory size, memory is cleaned down to memorysize minus memoryextra, or 0 when the
  // extra is larger.
  if (memory_bytes_ > memorysize_) memory_target = memoryextra_ > memorysize_ ? 0 : memorysize_ - memoryextra_;
  // With max_mementries 10000, 9600 objects give a limit of 500; 9000 objects give 10000.
  const int object_limit = memory_objects_ + 500 >= max_mementries ? 500 : max_mementries;

  // The range is cut into about 128 steps: oldest 1000 and newest 2280 give step 11, so the least
  // recently used objects go first and each pass reaches a little newer ones.
  const time_t step = (newest - oldest) / 128 + 1;
  // The last threshold lies past newest, so the final pass covers every idle object.
  for (time_t t = oldest + step; t <= newest + step; t += step) {
    clean_mark_ = t;
    for (CACHEMAP *&slot : idle) {
      CACHEMAP *e = slot;
      if (!e) continue;
      bool leave;
      if (e->flags & CACHE_DISCARD) {
        // A CACHE_DISCARD object leaves 60 seconds after its mtime, whenever it was last accessed.
        if (e->mtime + DISCARD_SECONDS >= now) continue;
        leave = true;
      } else {
        if (e->atime > t) continue;
        leave = false;
      }
      // A record in neither memory nor a store is removed.
      if (!(e->flags & (CACHE_DISK | CACHE_MEM)) || ((e->flags & CACHE_DISK) && !e->store)) {
        putlog(LOG_ERROR | LOG_CACHE, "object %s is neither in memory nor on disk",
               e->key.c_str());
        leave = true;
      }
      if ((e->flags & CACHE_DISK) && e->store) {
        // Disk objects go while their store is above its target; once under it the store is no
        // longer full.
        if (leave || e->store->bytes > e->store->target) {
          invalidate_unlocked(e);
          slot = nullptr;
          continue;
        }
        e->store->full = false;
      } else if (leave) {
        invalidate_unlocked(e);
        slot = nullptr;
        continue;
      }
      // An object on disk only loses its memory copy; a memory-only object leaves the index.
      if ((e->flags & CACHE_MEM) &&
          (memory_bytes_ > memory_target || memory_objects_ > object_limit)) {
        if (e->flags & CACHE_DISK) {
          mem_delete(e);
        } else {
          invalidate_unlocked(e);
          slot = nullptr;
        }
      }
    }
  }
  putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %zu, used: %u%%", memory_objects_,
         memory_bytes_, percent(memory_bytes_, memorysize_));
  // Memory left above the floor after a run sets warning_state_ to 2 and the underdimensioned
  // flag.
  const std::size_t floor = memoryextra_ > memorysize_ ? 0 : memorysize_ - memoryextra_;
  if (memory_bytes_ > floor) {
    underdimensioned_ = true;
    warning_state_ = 2;
    putlog(LOG_WARNING | LOG_CACHE,
           "memory cache: underdimensioned, please consider increasing memory cache size");
  } else {
    warning_state_ = 0;
  }
  for (const auto &s : stores_) {
    if (s->path.empty()) continue;
    putlog(LOG_CACHE, "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: "
           "%u%%, diskfull: %d", s->path.c_str(), s->objects,
           static_cast<unsigned long long>(s->bytes), percent(s->bytes, s->size), s->full ? 1 : 0);
  }
  cleaning_ = false;
}

// Objects on disk stay indexed without their memory copy, so their files and journal lines
// keep counting; memory-only objects leave.
void CacheSection::force_clean() {
  mutex_lock();
  putlog(LOG_DEBUG | LOG_CACHE, "flushing %u objects from the memory",
         static_cast<unsigned>(memory_objects_));
  for (unsigned b = 0; b < CACHE_BUCKETS; ++b) {
    CACHEMAP *e = index_[b].head;
    while (e) {
      CACHEMAP *next = e->next;
      if (e->refcount == 0) {
        // An unused object on disk loses its mapping but keeps its record.
        if (e->flags & CACHE_MEM) mem_delete(e);
        if (!(e->flags & CACHE_DISK)) {
          hash_remove(e);
          cache_free(e);
        }
      }
      e = next;
    }
  }
  unlock();
}

void CacheSection::graceful_exit() {
  putlog(LOG_CACHE, "starting graceful exit");
  // Queued deletions finish before the journals are rewritten.
  unlink_list_flush();
  mutex_lock();
  for (auto &s : stores_)
    if (s->journal_fd >= 0 && !s->path.empty()) journal_write(s.get(), true);
  unlock();
  putlog(LOG_CACHE, "graceful exit done");
}

// ---- sending ----

int64_t CacheSection::send(CACHEMAP *e, CONNECTION_T *conn, int side, bool chunked) {
  if (!e || !conn) return -1;
  // Side 0 writes to the client, any other value to the server.
  Socket *sock = side == 0 ? conn->client.get() : conn->server.get();
  if (!sock) return -1;
  std::vector<char> copy;
  bool failed = false, logged = false;
  int64_t sent = 0;
  mutex_lock();
  ++e->refcount;  // pins the mapping while it is written out without the lock
  // Only the body is sent, from the end of the header.
  std::size_t at = e->header_length;
  for (;;) {
    if (e->data && e->size > at) {
      // At most 256 KiB per slice, written with the lock released.
      std::size_t n = std::min(e->size - at, SEND_SLICE);
      const char *p = e->data + at;
      if (e->flags & CACHE_WRITING) {
        // The writer may move the mapping: write a copy.
        copy.assign(p, p + n);
        p = copy.data();
      }
      unlock();
      if (chunked) {
        char line[24];
        const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
        // The chunk size in hex: a full slice of 262144 bytes gives "40000\r\n".
        sock->Queue(line, static_cast<std::size_t>(len));
      }
      bool ok = sock->Write(p, static_cast<ssize_t>(n)) >= 0;
      if (ok && chunked) sock->Queue("\r\n", 2);
      mutex_lock();
      if (!ok) {
        failed = true;
        break;
      }
      at += n;
      sent += static_cast<int64_t>(n);
      continue;
    }
    // The loop ends when every byte is sent and no write is going on.
    if (!(e->flags & CACHE_WRITING) || !e->waiters) break;
    if (!logged) {
      putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
      logged = true;
    }
    // A wait lasts at most one second before the size is read again.
    cond_timedwait(*e->waiters, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  // An object whose write stopped before its end is not a body: the caller closes.
  if (!e->whole && !(e->flags & CACHE_WRITING)) failed = true;
  --e->refcount;
  unlock();
  // The closing chunk is sent only after a complete body.
  if (!failed && chunked) sock->Queue("0\r\n\r\n", 5);
  if (!sock->Flush()) failed = true;
  return failed ? -1 : sent;
}

std::unique_ptr<Filebuf> CacheSection::read_filebuf(CACHEMAP *e) {
  if (!e) return nullptr;
  mutex_lock();
  if (e->flags & CACHE_WRITING) putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
  // The body is read only once the write has ended.
  while ((e->flags & CACHE_WRITING) && e->waiters)
    cond_timedwait(*e->waiters, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::unique_ptr<Filebuf> body;
  // An object whose write did not finish gives no body.
  if (e->whole && e->data && e->size >= e->header_length) {
    body = std::make_unique<Filebuf>();
    body->Add(e->data + e->header_length, e->size - e->header_length);
  }
  unlock();
  return body;
}

// ---- policy ----

bool CacheSection::cacheable(const HEADER *h) { return freshness_cacheable(h); }

void CacheSection::select_refresh(CONNECTION_T *conn, CACHEMAP *e) {
  for (const Refresh &r : refresh_) {
    // The first rule whose profiles match wins; without a connection only rules with no profiles
    // apply.
    if (conn ? !profile_find(conn->profiles, r.profiles) : !r.profiles.empty()) continue;
    // A rule that does not cache marks the object invalid unless CACHE_FORCE is set.
    if (!r.cache && !(e->flags & CACHE_FORCE)) e->flags |= CACHE_INVALID;
    e->minage = r.minage;
    e->maxage = r.maxage;
    e->defaultage = r.defaultage;
    e->lmfactor = r.lmfactor;
    return;
  }
}

void CacheSection::select_store(CONNECTION_T *conn, CACHEMAP *e) {
  e->store = nullptr;
  // A key too long for a whole journal line keeps the object in memory only.
  if (!conn || e->key.size() > STORE_KEY_MAX) return;
  // Store policies other than 0 and 1 keep every object in memory.
  if (storepolicy_ != 0 && storepolicy_ != 1) return;
  Store *best = nullptr;
  uint64_t best_value = 0;
  for (const auto &sp : stores_) {
    Store *s = sp.get();
    if (!s->usable()) continue;
    if (s->bytes > s->size) s->full = true;
    if (!profile_find(conn->profiles, s->profiles)) continue;
    // Policy 0 picks the fewest bytes, policy 1 the lowest percentage: 40 of 100 against 60 of 300
    // picks the first under 0 and the second under 1.
    const uint64_t value = storepolicy_ == 0 ? s->bytes : percent(s->bytes, s->size);
    if (!best || value < best_value) {
      best = s;
      best_value = value;
    }
  }
  e->store = best;
}

void CacheSection::check(HEADER *request) {
  if (!request) return;
  // An offline lookup, closed without completing, so only the validation flag changes.
  CACHEMAP *e = cache_open(nullptr, request->url.c_str(), nullptr, CACHE_OFFLINE);
  if (!e) return;
  check(request, e);
  cache_close(e, false);
}

void CacheSection::check(HEADER *request, CACHEMAP *e) {
  if (!request || !e) return;
  mutex_lock();
  if (freshness_must_validate(*request, *e)) e->flags |= CACHE_VALIDATE;
  unlock();
}

void CacheSection::end_checks(CACHEMAP *result, time_t now) {
  const time_t interval = cleaninterval_ ? cleaninterval_ : CLEAN_INTERVAL_DEFAULT;
  const std::size_t floor = memoryextra_ > memorysize_ ? 0 : memorysize_ - memoryextra_;
  // Memory over its floor with no clean allowed yet sets warning_state_ 3.
  if (warning_state_ <= 2 && memory_bytes_ > floor && clean_last_ + interval > now)
    warning_state_ = 3;
  Store *s = result ? result->store : nullptr;
  if (s && s->bytes > s->size) s->full = true;
  // A clean is asked for whenever a limit is passed; clean keeps its own pause between runs.
  if (memory_objects_ >= max_mementries || memory_bytes_ > memorysize_ ||
      (s && (s->bytes > s->size || s->full)))
    clean(now);
}

// A temporary object belongs to the client whose response it buffers; a stored coding the
// client does not accept is no answer for it (the proxy keeps one variant per URL).
bool CacheSection::usable_by(const CACHEMAP *e, const CONNECTION_T *conn) const {
  if (!conn) return true;
  // A CACHE_DISCARD object answers only the address that created it.
  if ((e->flags & CACHE_DISCARD) && e->owner != conn->ip) return false;
  const std::string &coding = e->header ? e->header->content_encoding : std::string();
  if (coding.empty() || ::strcasecmp(coding.c_str(), "identity") == 0) return true;
  const HEADER *req = conn->header.get();
  return req && freshness_accepts_coding(req->accept_encoding, coding);
}

CACHEMAP *CacheSection::cache_open(CONNECTION_T *conn, const char *key, const char *header_text,
                                   int flags) {
  if (!key) return nullptr;
  // Opening with CACHE_WRITING makes the caller the writer of a new object.
  const bool create = flags & CACHE_WRITING;
  // Requests waiting for conn's fetch of key hear whether it brings a copy. A temporary
  // object answers its owner alone.
  const bool shared = create && !(flags & CACHE_DISCARD);
  // A reload racing with this read counts as coming after the lookup. Nothing to store
  // needs no lock either.
  if (!enabled_.load(std::memory_order_relaxed) || (create && !header_text)) {
    if (shared) fetches_.declined(key, conn);
    return nullptr;
  }
  mutex_lock();
  const time_t now = cache_now();
  // Checked again under the lock; connections flagged CONN_PARENT never create objects.
  if (!enabled_ || (create && conn && (conn->flags & CONN_PARENT)) ||
      (create && (!cache_key_valid(key) || !header_text))) {
    if (shared) fetches_.declined(key, conn);
    unlock();
    return nullptr;
  }
  CACHEMAP *e = hash_find(key);
  CACHEMAP *result = nullptr;
  bool fail = false;
  // An invalid record still in the index is not served, and the hash_find below stops a new one
  // being created until it is freed.
  if (e && (e->flags & CACHE_INVALID)) {
    putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
    e = nullptr;
  } else if (e) {
    // The prefetch mark lapses once prefetchwindow seconds have passed since mtime.
    if ((e->flags & CACHE_PREFETCHED) && now - e->mtime > prefetchwindow_)
      e->flags &= ~CACHE_PREFETCHED;
    if (create) {
      // An object in use or just prefetched is not recreated, and the caller gets nothing.
      if (e->refcount || (e->flags & CACHE_PREFETCHED)) {
        if (e->flags & CACHE_PREFETCHED)
          putlog(LOG_DEBUG | LOG_CACHE, "attempted to recreate cached file within prefetch window");
        e = nullptr;
      } else {
        putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
        // An idle object is invalidated and a fresh record takes its key.
        ++e->refcount;
        invalidate_unlocked(e);
        e = nullptr;
        goto creation;
      }
    } else if ((e->flags & CACHE_WRITING) && (e->flags & CACHE_BUFFERWAIT)) {
      ++e->refcount;
      unlock();
      return e;
    } else if (e->flags & CACHE_WRITING && !(e->flags & CACHE_MEM)) {
      e = nullptr;  // nothing to read yet
    } else if (e->flags & CACHE_MEM) {
      if (!md5_check(e)) {
        ++e->refcount;
        invalidate_unlocked(e);
        e = nullptr;
      } else {
        ++e->refcount;
        result = e;
      }
    } else if (!e->store) {
      putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", key);
      ++e->refcount;
      invalidate_unlocked(e);
      e = nullptr;
    } else {
      // The use is counted before loading, so invalidating after a failed load frees the record.
      ++e->refcount;
      if (!load_unlocked(e)) {
        invalidate_unlocked(e);
        e = nullptr;
      } else {
        result = e;
      }
    }
  }
  if (!create || result) goto checks;
  // An existing record for the key, in use, prefetched or invalid, means no new object is made.
  if (e || hash_find(key)) goto done;
creation:
  e = new CACHEMAP;
  // New objects always get a condition variable, so readers can wait on the write.
  e->waiters = std::make_unique<std::condition_variable>();
  e->flags = flags | CACHE_WAITERS;
  select_refresh(conn, e);
  e->key = key;
  e->mtime = now;
  // The creator holds the first use.
  e->refcount = 1;
  if ((flags & CACHE_DISCARD) && conn) e->owner = conn->ip;
  hash_add(e);
  result = e;

checks:
  if (result) {
    e = result;
    if (e->flags & CACHE_INVALID) {
      putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", key);
      fail = true;
    } else if ((e->flags & CACHE_DISCARD) && e->mtime + DISCARD_SECONDS < now) {
      fail = true;
    }
    if (!fail) {
      e->atime = now;
      if (create) {
        select_store(conn, e);
        const std::string_view text(header_text);
        e->header = http_header_parse_response(text);
        e->facts = false;
        e->header_length = text.size();
        // Without a store the memory cache size bounds a known Content-Length.
        const uint64_t room = e->store ? e->store->size : memorysize_;
        if (e->header && maxsize_ && (e->header->flags & HDR_LENGTH) &&
            e->header->content_length > maxsize_ && !(e->flags & CACHE_FORCE)) {
          putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu exceeds maxsize: %u",
                 static_cast<std::size_t>(e->header->content_length), maxsize_);
          fail = true;
        } else if (e->header && (e->header->flags & HDR_LENGTH) &&
                   e->header->content_length > room) {
          putlog(LOG_DEBUG | LOG_CACHE, "file size: %llu exceeds the room of its store: %llu",
                 static_cast<unsigned long long>(e->header->content_length),
                 static_cast<unsigned long long>(room));
          fail = true;
        } else if (e->header) {
          // The header text is the first data added, so the mapping starts with it and
          // header_length marks where the body begins.
          if (add_unlocked(e, header_text, text.size()) != 0) fail = true;
          else putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", e->header_length);
        }
      } else if (!e->header && e->data) {
        // A loaded object's header is parsed from the start of its mapping.
        e->header_length = header_length(std::string_view(e->data, e->size), e->size);
        e->header = http_header_parse_response(std::string_view(e->data, e->header_length));
        e->facts = false;
      }
      if (!fail && (!e->header_length || !e->header || !freshness_cacheable(e->header.get()))) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", key);
        fail = true;
      }
      if (!fail && !create) freshness_check_header(e, now);
      // A copy this client cannot use is released, not invalidated, so others still get it.
      if (!fail && !create && !usable_by(e, conn)) {
        close_unlocked(e, false);
        result = nullptr;
      } else if (!fail && !(flags & CACHE_OFFLINE) && !violations_ &&
                 (e->flags & CACHE_VIOLATION)) {
        close_unlocked(e, false);
        result = nullptr;
      }
    }
    if (fail) {
      // Invalidating gives back the use taken above and frees the record when no one else holds
      // it.
      invalidate_unlocked(e);
      result = nullptr;
      if (memory_objects_ >= max_mementries) clean(now);
      if (shared) fetches_.declined(key, conn);
      unlock();
      return nullptr;
    }
  }
done:
  // Told under the lock, before anything can end the write.
  if (shared && result) fetches_.filling(key, conn, result);
  else if (shared) fetches_.declined(key, conn);
  // The limits are checked after every open, whether or not an object comes back.
  end_checks(result, now);
  unlock();
  return result;
}

bool CacheSection::send_status(CONNECTION_T *conn, CACHEMAP *e) {
  if (!conn || !e || !template_section) return false;
  mutex_lock();
  // TRANSFERRED is the body received so far, never negative.
  conn->variables["TRANSFERRED"] = std::to_string(e->size - std::min(e->size, e->header_length));
  conn->variables["MTIME"] = std::to_string(static_cast<unsigned long>(e->mtime));
  conn->variables["SIZE"] = e->header && (e->header->flags & HDR_LENGTH)
                                ? std::to_string(e->header->content_length)
                                : std::string("0");
  unlock();
  return template_section->send("downloading", conn, 200);
}

// The ICP port and timeout are read straight from the settings with atomic reads, without the
// section's lock.
int CacheSection::icpport_get() const { return atomic_read(&globals[CACHE_ICPPORT].int_value); }

int CacheSection::icptimeout_get() const {
  return atomic_read(&globals[CACHE_ICPTIMEOUT].int_value);
}
