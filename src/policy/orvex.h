// Site categorisation: per-host category scores, learned from a categorisation service
// reached through DNS (MX records under the service's zone), kept in a score cache that is
// saved to the hints directory, and turned into request profiles by the section's rules.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/section.h"
#include "http/connection.h"
#include "net/dnsquery.h"

enum OrvexGlobal : int { ORVEX_ENABLED = 0, ORVEX_HINTSDIR, ORVEX_ZONE };
enum OrvexSub : int { ORVEX_SUB_ORVEX = 0 };
enum OrvexRuleField : int {
  ORVEX_RULE_ENABLED = 0, ORVEX_RULE_COMMENT, ORVEX_RULE_LOG, ORVEX_RULE_GROUPS,
  ORVEX_RULE_PROFILES, ORVEX_RULE_CATEGORIES, ORVEX_RULE_SCORERANGE, ORVEX_RULE_ADDPROFILES,
  ORVEX_RULE_REMOVEPROFILES,
};

inline constexpr FieldSpec ORVEX_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"hintsdir", FT_STRING}, {"zone", FT_STRING} };
inline constexpr FieldSpec ORVEX_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"log", FT_BOOL},
  {"groups", FT_STRING_LIST}, {"profiles", FT_STRING_LIST}, {"categories", FT_STRING_LIST},
  {"scorerange", FT_STRING}, {"addprofiles", FT_STRING_LIST},
  {"removeprofiles", FT_STRING_LIST} };
inline constexpr SubsectionSpec ORVEX_SUBSECTIONS[] = { {"orvex", ORVEX_RULE_FIELDS} };
inline constexpr SectionSpec ORVEX_SPEC = { "Orvex", ORVEX_GLOBALS, ORVEX_SUBSECTIONS };

static_assert(std::size(ORVEX_GLOBALS) == ORVEX_ZONE + 1);
static_assert(std::size(ORVEX_SUBSECTIONS) == ORVEX_SUB_ORVEX + 1);
static_assert(std::size(ORVEX_RULE_FIELDS) == ORVEX_RULE_REMOVEPROFILES + 1);

// ---- categories and scores ----------------------------------------------------------------

constexpr int ORVEX_CATEGORY_COUNT = 31;
struct OrvexCategory {
  const char *name;   // as the service's exchange names and the rules give it
  const char *title;  // on the test page
};
// Indexed by the category's place in the score array.
extern const OrvexCategory ORVEX_CATEGORIES[ORVEX_CATEGORY_COUNT];
// The index of a category name (compared exactly), -1 for any other text.
int orvex_category_index(std::string_view name);

// One score per category; the last entry belongs to no category and stays 0.
using OrvexScores = std::array<int, CATEGORY_COUNT>;
static_assert(CATEGORY_COUNT == ORVEX_CATEGORY_COUNT + 1);

constexpr unsigned ORVEX_CACHE_BUCKETS = 8111;
constexpr std::size_t ORVEX_HOST_MAX = 1024;     // longest host of a score record
constexpr std::size_t ORVEX_LINE_MAX = 2047;     // longest line of a score file
constexpr std::size_t ORVEX_QUERY_MAX = 1023;    // longest query name ("host.zone")
constexpr std::size_t ORVEX_HINTSDIR_MAX = 510;  // longer settings are cut
// The first category of a request whose host was looked up without success: the other steps
// of the same request do not ask again (the next request does).
constexpr int ORVEX_LOOKUP_FAILED = INT_MIN;
constexpr int ORVEX_SAVE_PERIOD = 60;            // seconds between saves of the cache
constexpr int ORVEX_ENABLE_POLL = 10;            // seconds between looks at "enabled"

// The bucket of a name in a table of `size` buckets: over its characters upper-cased as u,
// the 32-bit sum of size + u * 20 + (u >> 4) + (u >> 2), modulo size (0 for "").
unsigned orvex_cache_key(unsigned size, std::string_view name);

// The scores the category records among `records` give (an exchange name that is a category
// name sets that category's score to the record's preference); other names are ignored.
// Returns the number of category records.
int orvex_scores_from_mx(const std::vector<DnsMx> &records, OrvexScores *scores);

// Asks the service for `name`'s MX records (dnsquery_mx, or what orvex_query_install put in
// its place) and applies them with orvex_scores_from_mx. 0 on any failure.
int getmx(OrvexScores *scores, const std::string &name);

using OrvexQuery = std::function<std::optional<std::vector<DnsMx>>(const std::string &name)>;
// Makes getmx ask `query` instead of the DNS (empty: the DNS again). For tests; call it
// while no lookup runs.
void orvex_query_install(OrvexQuery query);

// Whether a normalised host (psl_host_normalise) can be asked about: non-empty, at most
// ORVEX_HOST_MAX characters, only letters, digits, ".", "-" and "_".
bool orvex_host_valid(std::string_view host);

// ---- the score cache ----------------------------------------------------------------------

// Hosts (normalised: lower case, no trailing dot) and their scores, each host at most once.
// Thread-safe: lookups share a read lock, changes take the write lock, and nothing slow runs
// under either.
class OrvexCache {
 public:
  explicit OrvexCache(unsigned buckets = ORVEX_CACHE_BUCKETS);

  std::optional<OrvexScores> find(std::string_view host) const;
  // Puts the host's scores in, replacing those of its entry or appending a new entry. A new
  // entry or changed scores count as an addition since the last save. Returns the number
  // of entries.
  std::size_t upsert(std::string_view host, const OrvexScores &scores);
  // Appends an entry only when the host has none (what a score file gives never overrides
  // what is known already); not counted as an addition. True when appended.
  bool insert_if_absent(std::string_view host, const OrvexScores &scores);
  // Removes the host's entry; true when there was one.
  bool purge(std::string_view host);
  std::size_t size() const;
  // Additions since the last save.
  std::size_t added() const;

  struct Snapshot {
    std::vector<std::pair<std::string, OrvexScores>> entries;  // bucket by bucket
    std::size_t added = 0;  // additions the entries include
  };
  // A copy of every entry, taken under the read lock.
  Snapshot snapshot() const;
  // The additions of a snapshot are on disk now: only later ones still count.
  void saved(const Snapshot &snapshot);

 private:
  struct Entry {
    std::string host;
    OrvexScores scores;
  };
  std::vector<Entry> &bucket(std::string_view host);
  const std::vector<Entry> &bucket(std::string_view host) const;

  mutable std::shared_mutex lock_;
  std::vector<std::vector<Entry>> buckets_;
  std::size_t count_ = 0;
  std::size_t added_ = 0;
};

// ---- score files ------------------------------------------------------------------------

// One record of a score file (the shared cache file and the private ".orvex" files): the
// host, a tab, and the 32 scores as decimal numbers joined by ",". Nothing for a line that
// is not one: an empty or overlong host, other than 32 whole numbers, anything after them
// but blanks. The host comes back normalised.
std::optional<std::pair<std::string, OrvexScores>> orvex_record_parse(std::string_view line);
// The record's text, without line end.
std::string orvex_record_text(std::string_view host, const OrvexScores &scores);

// Reads the records of a score file into the cache (insert_if_absent). Lines longer than
// ORVEX_LINE_MAX are skipped whole. The number of records read, -1 when the file cannot be
// opened (errno tells why).
int orvex_file_read(const std::string &path, OrvexCache &cache);

// "dir/orvex.cache" and the file it is written to first.
std::string orvex_cache_path(const std::string &dir);
std::string orvex_cache_new_path(const std::string &dir);

// Writes the entries, each record after a line end, to orvex_cache_new_path, syncs it and
// renames it over orvex_cache_path, so that a reader sees either the old file or the whole
// new one. On any failure the new file is removed and the old one is left as it was; the
// failure is logged. False then.
bool orvex_file_write(const std::string &dir, const OrvexCache::Snapshot &snapshot);

// ---- the section ------------------------------------------------------------------------

// One rule, built from one item by update().
struct OrvexRule {
  bool enabled = false;
  bool log = false;
  StringList groups, profiles;
  // Category indices in the rule's order: -1 for a name not in the table, -2 for an empty one.
  std::vector<int> categories;
  bool has_range = false;  // scorerange is not empty
  int low = 0, high = 0;
  StringList addprofiles, removeprofiles;
};

// A score range as a rule gives it: "low-high" split at the last "-", or one number for both;
// each number read as atoi reads it.
std::pair<int, int> orvex_range_parse(std::string_view text);

class ORVEX_Section : public Section {
 public:
  // Creates the score cache and makes shutdown save it.
  ORVEX_Section();
  void update() override;

  // What a lookup and a save need, copied under the read lock.
  struct Settings {
    bool enabled = false;
    std::string hintsdir;
    std::string zone;  // lower case, without leading or trailing dots; "": no service
  };
  Settings settings() const;

  OrvexCache &cache() { return *cache_; }

  // The host's scores: from the cache, else asked of the service (the answer is cached).
  // Nothing when the host cannot be asked about, there is no zone, or the service gives no
  // category record ("Orvex: failed to lookup site" is logged). Holds no lock while it asks.
  std::optional<OrvexScores> orvex_cache_search(std::string_view host);
  // Removes the host's cache entry, so that the next search asks the service again.
  void orvex_cache_purge(std::string_view host);
  // Fills the connection's categories from the request host's scores; true when filled.
  // Otherwise marks the first category ORVEX_LOOKUP_FAILED.
  bool store_orvex(CONNECTION_T *conn);
  // Applies the rules (read lock): `matched` 0 only rules without groups and profiles;
  // 1 rules whose groups and profiles match. Nothing for a connection without scores (first
  // category -1 or ORVEX_LOOKUP_FAILED).
  void check_profiles(CONNECTION_T *conn, int matched);
  // One pipeline step: when on, for a request with a host that is not for the web
  // interface, looks the host up once per request (store_orvex), then check_profiles.
  void step(CONNECTION_T *conn, int matched);

  // Loads the private ".orvex" files of the hints directory, then its shared cache file.
  void orvex_filetocache_insert();
  // Looks every host of the feed file up, then deletes the file.
  void get_access_log_url(const std::string &feed);
  // Saves the cache to the shared cache file when on and something was added since the last
  // save. One save at a time.
  void orvex_dnstofile_insert();

 private:
  std::unique_ptr<OrvexCache> cache_;
  Settings settings_;
  std::vector<OrvexRule> rules_;
  std::atomic<bool> enabled_{false};
  std::mutex save_lock_;
};
extern ORVEX_Section *orvex_section;

// The pipeline steps: before the profile rules (orvex_section's step with 0) and after them
// (with 1). Nothing without a section.
void orvex_first(CONNECTION_T *conn);
void orvex_second(CONNECTION_T *conn);

// The background thread: waits until the section is on, loads the hints files and the feed
// (`orvexfeed`), then saves the cache every ORVEX_SAVE_PERIOD seconds. Never returns.
void *orvex_cachedump(void *unused);
