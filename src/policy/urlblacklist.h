// URL blacklist: refuses requests listed in the categories of an on-disk blacklist database.
//
// The database is one folder per category, each holding a "domains" file (one host a line)
// and a "urls" file ("host/path" a line). Public lists hold millions of hosts, so a category
// keeps its hosts as sorted spans of one text buffer, searched by bisection: a few bytes a
// host beyond its name, and a lookup costs a few searches per category a rule names.
//
// The database in force is immutable and shared: a reload reads the files beside it, without
// any lock, and swaps the new one in under a short mutex. Requests, and the interface page
// that lists it, hold their own reference for as long as they read it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/section.h"

class Filebuf;
struct CONNECTION_T;

enum UrlblGlobal : int { URLBL_ENABLED = 0, URLBL_DEFAULTDENY, URLBL_DIRECTORY, URLBL_TEMPLATE };
// Subsection 1 holds the block rules.
enum UrlblSub : int { URLBL_SUB_ALLOW = 0, URLBL_SUB_DENY };
enum UrlblRuleField : int {
  URLBL_RULE_ENABLED = 0, URLBL_RULE_COMMENT, URLBL_RULE_GROUPS, URLBL_RULE_PROFILES,
  URLBL_RULE_CATEGORIES, URLBL_RULE_TEMPLATE,
};

inline constexpr FieldSpec URLBL_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"defaultdeny", FT_BOOL}, {"directory", FT_STRING},
  {"template", FT_STRING} };
inline constexpr FieldSpec URLBL_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"categories", FT_STRING_LIST}, {"template", FT_STRING} };
inline constexpr SubsectionSpec URLBL_SUBSECTIONS[] = {
  {"allow", URLBL_RULE_FIELDS}, {"deny", URLBL_RULE_FIELDS} };
inline constexpr SectionSpec URLBL_SPEC = { "urlblacklist", URLBL_GLOBALS, URLBL_SUBSECTIONS };

static_assert(std::size(URLBL_GLOBALS) == URLBL_TEMPLATE + 1);
static_assert(std::size(URLBL_SUBSECTIONS) == URLBL_SUB_DENY + 1);
static_assert(std::size(URLBL_RULE_FIELDS) == URLBL_RULE_TEMPLATE + 1);

// Bounds of the list files: a longer line is skipped whole, never cut into another entry.
constexpr std::size_t URLBL_LINE_MAX = 1023;      // characters of a line
constexpr std::size_t URLBL_URL_HOST_MAX = 511;   // characters before the slash of a "urls" line
// Text of one category: its spans are 32-bit offsets into it.
constexpr std::uint64_t URLBL_CATEGORY_TEXT_MAX = 0xffffffffu;

// The host and path a request is looked up with.
struct UrlblTarget {
  std::string host;  // lower case, no trailing dot
  std::string path;  // policy_path_text of the request's path
  // The host's suffixes that a listed host may equal, shortest first: from its registered
  // domain up to the whole host, so that a listed public suffix ("co.uk") never covers every
  // site below it. A host without a registered domain (a public suffix itself, an address,
  // a single label) has only itself. Views into `host`.
  std::vector<std::string_view> candidates;
};
UrlblTarget urlbl_target(std::string_view host, std::string_view path);

// One span of a category's text.
struct UrlblSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// A loaded database: immutable once read.
class UrlblDatabase {
 public:
  struct Category {
    std::string name;
    std::string text;                // every host and path of the category
    std::vector<UrlblSpan> domains;  // hosts listed whole: sorted bytewise, unique
    struct UrlHost {
      UrlblSpan host;
      std::uint32_t first_path = 0, path_count = 0;  // into `paths`
    };
    std::vector<UrlHost> url_hosts;  // hosts listed with paths: sorted, unique, none whole
    std::vector<UrlblSpan> paths;    // path prefixes, grouped by host, sorted within a host

    std::string_view view(UrlblSpan s) const { return {text.data() + s.offset, s.length}; }
    // Whether the target's host (a candidate suffix of it) is listed whole, or with a path
    // prefix that begins the target's path, ignoring case.
    bool lists(const UrlblTarget &target) const;
  };

  // Reads every category folder below `directory`. Null, with the reason in *error, when the
  // folder or a file that exists cannot be read; a missing "domains" or "urls" is no error.
  static std::shared_ptr<const UrlblDatabase> read(const std::string &directory,
                                                   std::string *error);

  // Categories in bytewise name order.
  const std::vector<Category> &categories() const { return categories_; }
  // Index of the category named exactly `name`, or -1.
  int find(std::string_view name) const;
  std::size_t host_count() const;
  std::size_t path_count() const;

  // Every host of category `index` in name order, with its path prefixes (none: the whole
  // host is listed). `visit` returns false to stop.
  using HostVisitor =
      std::function<bool(std::string_view host, const std::vector<std::string_view> &paths)>;
  void for_each_host(std::size_t index, const HostVisitor &visit) const;

  // A database built from texts, as read() builds it from files (name, domains, urls).
  struct Source {
    std::string name, domains, urls;
  };
  static std::shared_ptr<const UrlblDatabase> from_texts(const std::vector<Source> &sources);

 private:
  std::vector<Category> categories_;
};

// One allow or block rule, built from one item by update().
struct Urlbl {
  const Item *item = nullptr;  // null for the default record
  bool enabled = true;
  std::string comment;
  StringList groups, profiles;
  std::vector<std::string> categories;  // sorted bytewise, unique
  std::string templ;                    // "template"
};

// What check() decided.
struct UrlblVerdict {
  // The refusing rule, the default record (a refusal that no rule made) or null (admitted).
  const Urlbl *rule = nullptr;
  // The category through which `rule` matched; "" for the default record and admissions.
  std::string category;
  // The category of every rule match of both passes, in pass order, for the log.
  std::vector<std::string> matches;
};

class URLBLSection : public Section {
 public:
  // Registers urlbl_reqcheck as a request check.
  URLBLSection();
  ~URLBLSection() override;
  // Rebuilds the two rule lists, then asks for the database to be read again: at once by the
  // reloading thread once load() has started it, otherwise by the next load().
  void update() override;

  // Reads the database of `directory` and puts it in force, on the calling thread; no
  // section lock is held while the files are read. A database that cannot be read leaves the
  // one in force (logged). Then starts the thread that reads it again after each update().
  // Returns whether the folder was read.
  bool load();
  // Waits up to `timeout` until no reload asked for by update() is pending or running;
  // false when one still is (tests). True at once before load() started the reloading.
  bool reload_settle(std::chrono::milliseconds timeout);

  // The database in force (never null).
  std::shared_ptr<const UrlblDatabase> database() const;

  // The decision for the request against `db`. Caller holds the read lock.
  UrlblVerdict check(const CONNECTION_T &conn, const UrlblTarget &target,
                     const UrlblDatabase &db) const;
  // True when the request was refused: the page is sent and the record filled for the
  // caller to write.
  bool check_and_block(CONNECTION_T *conn);

 private:
  bool install(const std::string &directory);
  void reload_thread();

  bool enabled_ = false;
  bool defaultdeny_ = false;
  std::string template_;
  std::vector<Urlbl> allow_, deny_;
  Urlbl default_rule_;
  // Whether any request can be refused (on, and block rules or defaultdeny): when not, the
  // check costs one load.
  std::atomic<bool> active_{false};

  std::mutex install_mutex_;      // held while a database is read and swapped in
  mutable std::mutex db_mutex_;  // guards db_ only: held for a pointer copy or swap
  std::shared_ptr<const UrlblDatabase> db_;

  // Reloads asked for by update(): the folder of the latest request and its number.
  std::mutex reload_mutex_;
  std::condition_variable reload_cond_;
  std::string reload_directory_;
  std::uint64_t reload_wanted_ = 0, reload_done_ = 0;
  bool reload_busy_ = false, reload_stop_ = false;
  std::thread reloader_;
};
extern URLBLSection *urlbl_section;

// The request-check processor: 0 for a web interface request, else check_and_block.
int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *unused);
