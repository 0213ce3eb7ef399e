/*
 * Gives hosts category scores and adds or removes connection profiles by rules on those scores. A
 * host's scores come from an MX lookup of "host.zone": each exchange that names a category gives
 * its preference as that category's score. OrvexCache keeps the results in buckets under a shared
 * mutex and counts entries added or changed since the last save. A background thread waits until
 * the section is enabled, loads the hint files and the saved cache, looks up each host of the feed
 * file, then saves the cache at intervals by writing a temporary file and renaming it. For each
 * request, step() fills the connection's categories once, and check_profiles applies the rules: on
 * the first pass only rules without group or profile conditions are tried, on the second pass a
 * rule's groups and profiles must also match.
 */
#include "policy/orvex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "core/log.h"
#include "core/psl.h"
#include "core/settings.h"
#include "core/threads.h"
#include "http/header.h"
#include "http/refusal.h"

ORVEX_Section *orvex_section = nullptr;

const OrvexCategory ORVEX_CATEGORIES[ORVEX_CATEGORY_COUNT] = {
  {"ads", "Ads"}, {"adult", "Adult"}, {"adult_education", "Adult Education"}, {"arts", "Arts"},
  {"chat", "Chat"}, {"drugs", "Drugs"}, {"education", "Education"}, {"fileshare", "Fileshare"},
  {"finance", "Finance"}, {"gambling", "Gambling"}, {"games", "Games"},
  {"government", "Government"}, {"hacking", "Hacking"}, {"hate", "Hate"},
  {"highrisk", "Highrisk"}, {"housekeeping", "Housekeeping"},
  {"instantmessaging", "Instantmessaging"}, {"jobs", "Jobs"}, {"leisure", "Leisure"},
  {"mail", "Mail"}, {"multimedia", "Multimedia"}, {"news", "News"}, {"porn", "Porn"},
  {"proxy", "Proxy"}, {"searchengines", "Searchengines"}, {"shopping", "Shopping"},
  {"social", "Social"}, {"sports", "Sports"}, {"systemutils", "Systemutils"},
  {"travel", "Travel"}, {"business", "Business"},
};

namespace {

constexpr const char *CACHE_FILE = "orvex.cache";
constexpr const char *NEW_SUFFIX = ".new";
constexpr std::string_view PRIVATE_SUFFIX = ".orvex";
constexpr int RULE_CATEGORY_UNKNOWN = -1;
constexpr int RULE_CATEGORY_EMPTY = -2;

OrvexQuery installed_query;

// The zone as queries append it.
std::string zone_normalise(std::string_view text) {
  // Leading dots are stripped so that "host" + "." + zone never holds two dots in a row.
  std::string zone = psl_host_normalise(text);
  zone.erase(0, zone.find_first_not_of('.'));
  return zone;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text that is not a number gives 0, as atoi does.
int atoi_of(std::string_view text) { return std::atoi(std::string(text).c_str()); }

OrvexRule rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  OrvexRule r;
  r.enabled = f[ORVEX_RULE_ENABLED].int_value != 0;
  r.log = f[ORVEX_RULE_LOG].int_value != 0;
  r.groups = f[ORVEX_RULE_GROUPS].string_list;
  r.profiles = f[ORVEX_RULE_PROFILES].string_list;
  // An empty name is kept as RULE_CATEGORY_EMPTY so check_profiles can log it; an unknown name
  // becomes -1, RULE_CATEGORY_UNKNOWN, and is skipped without a word.
  for (const std::string &name : f[ORVEX_RULE_CATEGORIES].string_list)
    r.categories.push_back(name.empty() ? RULE_CATEGORY_EMPTY : orvex_category_index(name));
  const std::string &range = f[ORVEX_RULE_SCORERANGE].text;
  // Whether a range was given is taken from the text alone; an empty text still parses, to {0, 0}.
  r.has_range = !range.empty();
  std::tie(r.low, r.high) = orvex_range_parse(range);
  r.addprofiles = f[ORVEX_RULE_ADDPROFILES].string_list;
  r.removeprofiles = f[ORVEX_RULE_REMOVEPROFILES].string_list;
  return r;
}

void log_profile_change(const char *what, const std::string &host, const std::string &profile) {
  const std::string prefix = "Orvex: host:" + host + " " + what + ": ";
  putlog(LOG_PROFILES, "%s Profile: %s", prefix.c_str(), profile.c_str());
}

// Added profiles skip empty names and ones the connection already has; a removed profile is logged
// whether or not the connection had it.
void rule_fire(const OrvexRule &rule, CONNECTION_T *conn, const std::string &host) {
  for (const std::string &p : rule.addprofiles) {
    if (p.empty() || conn->profiles.has(p)) continue;
    conn->profiles.push_back(p);
    if (rule.log) log_profile_change("Added", host, p);
  }
  for (const std::string &p : rule.removeprofiles) {
    std::erase(conn->profiles, p);
    if (rule.log) log_profile_change("Removed", host, p);
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// write() until everything is out.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so a descriptor that accepts nothing cannot keep the
    // loop running.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The rename is on disk only once the directory is.
void sync_directory(const std::string &dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Registered as a shutdown hook, so cache entries added since the last periodic save are written
// before exit.
void save_on_shutdown() {
  if (orvex_section) orvex_section->orvex_dnstofile_insert();
}

}  // namespace

int orvex_category_index(std::string_view name) {
  for (int i = 0; i < ORVEX_CATEGORY_COUNT; ++i)
    if (name == ORVEX_CATEGORIES[i].name) return i;
  // -1 for a name that is no category, the same value as RULE_CATEGORY_UNKNOWN.
  return -1;
}

// Case-insensitive bucket number below `size`: each character adds size + u*20 + (u>>4) + (u>>2)
// with u its upper-case code. For size 10 and "a": u = 65, giving 10 + 1300 + 4 + 16 = 1330, so
// bucket 0. Size 0 or an empty name gives 0.
unsigned orvex_cache_key(unsigned size, std::string_view name) {
  if (size == 0 || name.empty()) return 0;
  uint32_t sum = 0;
  for (char c : name) {
    const uint32_t u = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(c)));
    sum += size + u * 20 + (u >> 4) + (u >> 2);
  }
  return sum % size;
}

// Exchanges that name no category are ignored, and a category named twice keeps the later
// preference. Scores of categories not named are left as they were; the result is the number of
// records that named a category.
int orvex_scores_from_mx(const std::vector<DnsMx> &records, OrvexScores *scores) {
  int found = 0;
  for (const DnsMx &mx : records) {
    const int index = orvex_category_index(mx.exchange);
    if (index < 0) continue;
    (*scores)[static_cast<std::size_t>(index)] = mx.preference;
    ++found;
  }
  return found;
}

// An installed query replaces the DNS lookup. A failed lookup returns 0, the same as an answer
// naming no category, and callers treat both as failure.
int getmx(OrvexScores *scores, const std::string &name) {
  const std::optional<std::vector<DnsMx>> records =
      installed_query ? installed_query(name) : dnsquery_mx(name);
  if (!records) return 0;
  return orvex_scores_from_mx(*records, scores);
}

void orvex_query_install(OrvexQuery query) { installed_query = std::move(query); }

// Only lower-case letters are accepted, so a host must be normalised before this test.
bool orvex_host_valid(std::string_view host) {
  if (host.empty() || host.size() > ORVEX_HOST_MAX) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// ---- the score cache ----------------------------------------------------------------------

OrvexCache::OrvexCache(unsigned buckets) : buckets_(buckets == 0 ? 1 : buckets) {}

// Never out of range: the constructor keeps at least one bucket and orvex_cache_key returns less
// than the bucket count.
std::vector<OrvexCache::Entry> &OrvexCache::bucket(std::string_view host) {
  return buckets_[orvex_cache_key(static_cast<unsigned>(buckets_.size()), host)];
}

const std::vector<OrvexCache::Entry> &OrvexCache::bucket(std::string_view host) const {
  return buckets_[orvex_cache_key(static_cast<unsigned>(buckets_.size()), host)];
}

std::optional<OrvexScores> OrvexCache::find(std::string_view host) const {
  std::shared_lock guard(lock_);
  for (const Entry &e : bucket(host))
    if (e.host == host) return e.scores;
  return std::nullopt;
}

// added_ grows for a new host or changed scores, so a save is only due when the cache holds
// something the file does not; the result is the entry count after the change.
std::size_t OrvexCache::upsert(std::string_view host, const OrvexScores &scores) {
  std::unique_lock guard(lock_);
  std::vector<Entry> &b = bucket(host);
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry &e) { return e.host == host; });
  if (it == b.end()) {
    b.push_back(Entry{std::string(host), scores});
    ++count_;
    ++added_;
  } else if (it->scores != scores) {
    it->scores = scores;
    ++added_;
  }
  return count_;
}

// Used when loading files: it leaves added_ alone, so reading the saved file back does not make a
// save due, and the first record read for a host wins.
bool OrvexCache::insert_if_absent(std::string_view host, const OrvexScores &scores) {
  std::unique_lock guard(lock_);
  std::vector<Entry> &b = bucket(host);
  if (std::any_of(b.begin(), b.end(), [&](const Entry &e) { return e.host == host; }))
    return false;
  b.push_back(Entry{std::string(host), scores});
  ++count_;
  return true;
}

bool OrvexCache::purge(std::string_view host) {
  std::unique_lock guard(lock_);
  std::vector<Entry> &b = bucket(host);
  auto it = std::find_if(b.begin(), b.end(), [&](const Entry &e) { return e.host == host; });
  if (it == b.end()) return false;
  b.erase(it);
  --count_;
  return true;
}

std::size_t OrvexCache::size() const {
  std::shared_lock guard(lock_);
  return count_;
}

std::size_t OrvexCache::added() const {
  std::shared_lock guard(lock_);
  return added_;
}

// The copy is taken under the shared lock, and the added_ it saw travels with it, so saved() can
// subtract just that much.
OrvexCache::Snapshot OrvexCache::snapshot() const {
  std::shared_lock guard(lock_);
  Snapshot s;
  s.entries.reserve(count_);
  for (const std::vector<Entry> &b : buckets_)
    for (const Entry &e : b) s.entries.emplace_back(e.host, e.scores);
  s.added = added_;
  return s;
}

// Additions made while the file was written stay due: with 5 in the snapshot and 2 more upserts
// meanwhile, added_ goes from 7 to 2.
void OrvexCache::saved(const Snapshot &snapshot) {
  std::unique_lock guard(lock_);
  added_ -= std::min(added_, snapshot.added);
}

// ---- score files ------------------------------------------------------------------------

std::optional<std::pair<std::string, OrvexScores>> orvex_record_parse(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  // A record is the host, a tab, then exactly one comma-separated integer per score, each allowed
  // leading spaces; trailing blanks have been trimmed. A missing tab, a host longer than
  // ORVEX_HOST_MAX or invalid after normalising, a missing number or extra text gives nullopt.
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0 || tab > ORVEX_HOST_MAX) return std::nullopt;
  std::string host = psl_host_normalise(line.substr(0, tab));
  if (!orvex_host_valid(host)) return std::nullopt;
  OrvexScores scores{};
  const char *p = line.data() + tab + 1;
  const char *end = line.data() + line.size();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != ',') return std::nullopt;
      ++p;
    }
    while (p != end && *p == ' ') ++p;
    const std::from_chars_result r = std::from_chars(p, end, scores[i]);
    if (r.ec != std::errc()) return std::nullopt;
    p = r.ptr;
  }
  if (p != end) return std::nullopt;
  return std::make_pair(std::move(host), scores);
}

// The inverse of orvex_record_parse, written without spaces.
std::string orvex_record_text(std::string_view host, const OrvexScores &scores) {
  std::string text(host);
  text.push_back('\t');
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += std::to_string(scores[i]);
  }
  return text;
}

// Returns -1 when the file cannot be opened, leaving fopen's errno for the caller, else the number
// of records that parsed, hosts already cached included. Lines longer than ORVEX_LINE_MAX are
// skipped; a last line without a line end is still read.
int orvex_file_read(const std::string &path, OrvexCache &cache) {
  std::FILE *f = std::fopen(path.c_str(), "re");
  if (!f) return -1;
  // The line, its line end and the terminating NUL.
  char line[ORVEX_LINE_MAX + 2];
  int records = 0;
  bool skipping = false;  // inside a line longer than the limit
  while (std::fgets(line, sizeof line, f)) {
    const std::size_t n = std::strlen(line);
    const bool whole = n > 0 && line[n - 1] == '\n';
    if (skipping) {
      skipping = !whole;
      continue;
    }
    // A line cut by the buffer is dropped whole: its tail must not be read as a record.
    if (!whole && !std::feof(f)) {
      // The rest of this line arrives in the following reads, and skipping stays set until one of
      // them ends with the line end.
      skipping = true;
      continue;
    }
    if (auto record = orvex_record_parse(std::string_view(line, n))) {
      cache.insert_if_absent(record->first, record->second);
      ++records;
    }
  }
  std::fclose(f);
  return records;
}

std::string orvex_cache_path(const std::string &dir) { return dir + "/" + CACHE_FILE; }

std::string orvex_cache_new_path(const std::string &dir) {
  return orvex_cache_path(dir) + NEW_SUFFIX;
}

// The records go to the ".new" file, written in chunks of about 64 KiB, synced, closed and renamed
// over the cache file, so a failure at any step removes the new file and leaves the previous cache
// as it was.
bool orvex_file_write(const std::string &dir, const OrvexCache::Snapshot &snapshot) {
  const std::string path = orvex_cache_path(dir);
  const std::string fresh = orvex_cache_new_path(dir);
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_PROFILES, "Orvex: failed to create %s", fresh.c_str());
    return false;
  }
  std::string text;
  bool ok = true;
  for (const auto &[host, scores] : snapshot.entries) {
    // Each record is preceded by a line end, so the file opens with an empty line, which the
    // parser drops for lacking a tab.
    text += '\n';
    text += orvex_record_text(host, scores);
    if (text.size() >= 65536) {
      ok = write_all(fd, text);
      text.clear();
      if (!ok) break;
    }
  }
  ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
  // The descriptor is closed even after a failed write; a failed close also fails the save.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    putlog(LOG_ERROR | LOG_PROFILES, "Orvex: failed to write %s", fresh.c_str());
    ::unlink(fresh.c_str());
    return false;
  }
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    putlog(LOG_ERROR, "Orvex: failed to move %s -> %s", fresh.c_str(), path.c_str());
    ::unlink(fresh.c_str());
    return false;
  }
  sync_directory(dir);
  return true;
}

// Split at the last dash: "10-20" gives {10, 20}, "5" gives {5, 5}, "-5" gives {0, 5} and "" gives
// {0, 0}.
std::pair<int, int> orvex_range_parse(std::string_view text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) {
    const int v = atoi_of(text);
    return {v, v};
  }
  return {atoi_of(text.substr(0, dash)), atoi_of(text.substr(dash + 1))};
}

// ---- the section ------------------------------------------------------------------------

ORVEX_Section::ORVEX_Section() : Section(ORVEX_SPEC) {
  cache_ = std::make_unique<OrvexCache>(ORVEX_CACHE_BUCKETS);
  putlog(LOG_DEBUG | LOG_PROFILES, "Orvex: cache initialized for %d records and is ready to use",
         static_cast<int>(ORVEX_CACHE_BUCKETS));
  putlog(LOG_DEBUG | LOG_PROFILES, "Orvex: Allocated %d Memory for cached records",
         static_cast<int>(ORVEX_CACHE_BUCKETS * sizeof(int)));
  // The shutdown hook saves the cache through orvex_section, so the section must be that global
  // for the hook to do anything.
  shutdown_hooks.save_categories = save_on_shutdown;
}

void ORVEX_Section::update() {
  settings_.enabled = globals[ORVEX_ENABLED].int_value != 0;
  // The hints directory is cut to ORVEX_HINTSDIR_MAX characters.
  settings_.hintsdir = globals[ORVEX_HINTSDIR].text.substr(0, ORVEX_HINTSDIR_MAX);
  settings_.zone = zone_normalise(globals[ORVEX_ZONE].text);
  rules_.clear();
  for (const Item &item : subsections[ORVEX_SUB_ORVEX].items) rules_.push_back(rule_build(item));
  // The atomic copy is set last; step() reads it without the section lock.
  enabled_ = settings_.enabled;
}

// A copy, so callers can use it after the read lock is released.
ORVEX_Section::Settings ORVEX_Section::settings() const {
  SectionReadLock guard(*this);
  return settings_;
}

// A cache hit returns at once; otherwise the lookup needs a zone and a query name within
// ORVEX_QUERY_MAX. A failed lookup is not cached, so the next request for the host tries again.
std::optional<OrvexScores> ORVEX_Section::orvex_cache_search(std::string_view given) {
  const std::string host = psl_host_normalise(given);
  if (!orvex_host_valid(host)) return std::nullopt;
  if (std::optional<OrvexScores> known = cache_->find(host)) return known;
  const std::string zone = settings().zone;
  if (zone.empty()) return std::nullopt;
  const std::string name = host + "." + zone;
  if (name.size() > ORVEX_QUERY_MAX) return std::nullopt;
  // No lock from here on: the service may take as long as the resolver allows.
  OrvexScores scores{};
  if (getmx(&scores, name) == 0) {
    putlog(LOG_ERROR, "Orvex: failed to lookup site: %s", host.c_str());
    return std::nullopt;
  }
  const std::size_t count = cache_->upsert(host, scores);
  putlog(LOG_DEBUG | LOG_PROFILES, "orvex: cache[%d]: Added :%s", static_cast<int>(count),
         host.c_str());
  return scores;
}

void ORVEX_Section::orvex_cache_purge(std::string_view host) {
  cache_->purge(psl_host_normalise(host));
}

bool ORVEX_Section::store_orvex(CONNECTION_T *conn) {
  const std::optional<OrvexScores> scores =
      conn->header ? orvex_cache_search(conn->header->host) : std::nullopt;
  if (!scores) {
    // The failure mark keeps step() from looking the host up again on its second pass, as it only
    // looks up while categories[0] is -1, and check_profiles applies no rule to it.
    conn->categories[0] = ORVEX_LOOKUP_FAILED;
    return false;
  }
  std::copy(scores->begin(), scores->end(), conn->categories.begin());
  return true;
}

void ORVEX_Section::check_profiles(CONNECTION_T *conn, int matched) {
  // A host without scores gets no category profiles, whatever a range holds.
  if (conn->categories[0] == -1 || conn->categories[0] == ORVEX_LOOKUP_FAILED) return;
  const std::string host = conn->header ? conn->header->host : std::string();
  SectionReadLock guard(*this);
  if (!settings_.enabled) return;
  for (const OrvexRule &rule : rules_) {
    if (!rule.enabled) continue;
    // First pass: only rules with no group and no profile condition. Second pass: the connection
    // must match the rule's groups and profiles.
    if (matched == 0) {
      if (!rule.groups.empty() || !rule.profiles.empty()) continue;
    } else if (!profile_find(conn->groups, rule.groups) ||
               !profile_find(conn->profiles, rule.profiles)) {
      continue;
    }
    if (rule.categories.empty()) {
      if (rule.log)
        putlog(LOG_ERROR, "orvex: [IP:%s] malformed entry: category not specified.",
               conn->ip.c_str());
      continue;
    }
    if (!rule.has_range) {
      if (rule.log)
        putlog(LOG_ERROR, "orvex: [IP:%s] malformed entry: score range not specified.",
               conn->ip.c_str());
      continue;
    }
    // The rule fires at most once: the first category whose score lies in [low, high] triggers it.
    // With range 50-100 and a score of 70 it fires; 40 goes on to the next category.
    for (int index : rule.categories) {
      if (index == RULE_CATEGORY_EMPTY) {
        if (rule.log)
          putlog(LOG_ERROR, "orvex: [IP:%s] malformed specification of category",
                 conn->ip.c_str());
        continue;
      }
      if (index == RULE_CATEGORY_UNKNOWN) continue;
      const int score = conn->categories[static_cast<std::size_t>(index)];
      if (score < rule.low || score > rule.high) continue;
      rule_fire(rule, conn, host);
      break;
    }
  }
}

// Interface requests and requests without a host are left alone; the lookup runs only while
// categories[0] is still -1.
void ORVEX_Section::step(CONNECTION_T *conn, int matched) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  if (!conn->header || conn->header->host.empty() || isthis_interface_request(conn)) return;
  if (conn->categories[0] == -1) store_orvex(conn);
  check_profiles(conn, matched);
}

// Private "*.orvex" files are read first, then the saved cache. Since the first record for a host
// wins, a private file overrides the saved cache.
void ORVEX_Section::orvex_filetocache_insert() {
  const Settings s = settings();
  if (!s.enabled || s.hintsdir.empty()) return;
  DIR *dir = ::opendir(s.hintsdir.c_str());
  if (!dir) {
    putlog(LOG_ERROR, "Orvex: hints directory: %s, does not exist", s.hintsdir.c_str());
    return;
  }
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !ends_with(name, PRIVATE_SUFFIX)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // In name order, so that of two private files naming a host the same one always wins.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string path = s.hintsdir + "/" + name;
    const int records = orvex_file_read(path, *cache_);
    if (records < 0) {
      // errno is taken before putlog, which could change it.
      const int err = errno;
      putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", err,
             std::strerror(err), "orvex_filetocache_insert", path.c_str());
      continue;
    }
    putlog(LOG_DEBUG | LOG_PROFILES, "Orvex: read from %s, records: %d", path.c_str(), records);
  }
  const std::string path = orvex_cache_path(s.hintsdir);
  const int records = orvex_file_read(path, *cache_);
  if (records < 0) {
    const int err = errno;
    putlog(LOG_WARNING | LOG_PROFILES,
           "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", err, std::strerror(err),
           "orvex_filetocache_insert", path.c_str());
    return;
  }
  putlog(LOG_DEBUG | LOG_PROFILES, "Orvex: read from %s, records: %d", path.c_str(), records);
}

// One host per line; each is looked up through the cache or DNS and counted whether or not the
// lookup worked. Lines longer than ORVEX_QUERY_MAX are skipped, and the file is deleted once read.
void ORVEX_Section::get_access_log_url(const std::string &feed) {
  if (feed.empty()) return;
  std::FILE *f = std::fopen(feed.c_str(), "re");
  if (!f) {
    const int err = errno;
    putlog(LOG_DEBUG, "[system: open_2:%d:%s], in %s, failed to open orvexfeed: %s", err,
           std::strerror(err), "get_access_log_url", feed.c_str());
    return;
  }
  char line[ORVEX_QUERY_MAX + 2];
  int records = 0;
  bool skipping = false;
  while (std::fgets(line, sizeof line, f)) {
    std::size_t n = std::strlen(line);
    const bool whole = n > 0 && line[n - 1] == '\n';
    if (skipping) {
      skipping = !whole;
      continue;
    }
    if (!whole && !std::feof(f)) {
      skipping = true;
      continue;
    }
    while (n > 0 && is_blank(line[n - 1])) --n;
    if (n == 0) continue;
    orvex_cache_search(std::string_view(line, n));
    ++records;
  }
  std::fclose(f);
  putlog(LOG_DEBUG, "Orvex: read from orvexfeed:%s, records: %d", feed.c_str(), records);
  ::unlink(feed.c_str());
}

void ORVEX_Section::orvex_dnstofile_insert() {
  const Settings s = settings();
  if (!s.enabled || s.hintsdir.empty()) return;
  // save_lock_ keeps the periodic save and the shutdown save from writing at the same time.
  std::lock_guard one_save(save_lock_);
  if (cache_->added() == 0) return;
  std::error_code ec;
  std::filesystem::create_directories(s.hintsdir, ec);
  if (ec) {
    putlog(LOG_WARNING | LOG_PROFILES, "orvex: failed to create the hints directory");
    return;
  }
  const OrvexCache::Snapshot snapshot = cache_->snapshot();
  if (orvex_file_write(s.hintsdir, snapshot)) cache_->saved(snapshot);
}

void orvex_first(CONNECTION_T *conn) {
  if (orvex_section) orvex_section->step(conn, 0);
}

void orvex_second(CONNECTION_T *conn) {
  if (orvex_section) orvex_section->step(conn, 1);
}

// Thread body: it polls until the section exists and is enabled, loads the files and the feed
// once, then saves every ORVEX_SAVE_PERIOD seconds, never returning.
void *orvex_cachedump(void *) {
  while (!orvex_section || !orvex_section->settings().enabled) ::sleep(ORVEX_ENABLE_POLL);
  orvex_section->orvex_filetocache_insert();
  orvex_section->get_access_log_url(orvexfeed);
  for (;;) {
    ::sleep(ORVEX_SAVE_PERIOD);
    orvex_section->orvex_dnstofile_insert();
  }
  return nullptr;
}
