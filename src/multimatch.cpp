#include "multimatch.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <utility>

#include "log.h"

static_assert(std::is_same_v<std::uint32_t, unsigned int>, "rule ids are Vectorscan ids");

namespace {

constexpr unsigned HS_BASE_FLAGS =
    HS_FLAG_CASELESS | HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

// Options a compiled pattern may carry and still be searched the same way by Vectorscan
// (PCRE2 adds ANCHORED itself when every branch starts with "^" or "\A"). Anything else
// (UTF or UCP switched on by a leading verb, ...) changes what the pattern means on raw
// bytes, and Vectorscan's UTF-8 mode is undefined on invalid input.
constexpr std::uint32_t PCRE2_MIRRORED =
    PCRE2_CASELESS | PCRE2_DOTALL | PCRE2_MULTILINE | PCRE2_ANCHORED;

// Vectorscan flags giving a superset of the compiled pattern's matches; false when the
// pattern must be tried on every text instead.
bool prefilter_flags(const std::string &pattern, const Regex &regex, unsigned *flags) {
  // Vectorscan takes C strings: a NUL byte would cut the pattern short.
  if (pattern.find('\0') != std::string::npos) return false;
  std::uint32_t options = 0, newline = 0;
  if (pcre2_pattern_info(regex.code.get(), PCRE2_INFO_ALLOPTIONS, &options) != 0 ||
      pcre2_pattern_info(regex.code.get(), PCRE2_INFO_NEWLINE, &newline) != 0)
    return false;
  // With another line break, "$" would also match before "\r", which Vectorscan never does.
  if (newline != PCRE2_NEWLINE_LF) return false;
  if (options & ~PCRE2_MIRRORED) return false;
  *flags = HS_BASE_FLAGS;
  if (options & PCRE2_DOTALL) *flags |= HS_FLAG_DOTALL;
  if (options & PCRE2_MULTILINE) *flags |= HS_FLAG_MULTILINE;
  // Parsing alone rejects most of what the database would refuse, at a fraction of the cost
  // of compiling every pattern again for each refusal.
  hs_expr_info_t *info = nullptr;
  hs_compile_error_t *error = nullptr;
  const bool parsed = hs_expression_info(pattern.c_str(), *flags, &info, &error) == HS_SUCCESS;
  std::free(info);  // the default allocator of Vectorscan is malloc
  hs_free_compile_error(error);
  return parsed;
}

// Compiles ranges of the patterns going into a database.
struct Compiler {
  static constexpr std::ptrdiff_t UNNAMED = -1;  // refused without naming a pattern
  static constexpr std::ptrdiff_t COMPILED = -2;

  const std::vector<std::string> &patterns;
  const std::vector<std::uint32_t> &ids;
  const std::vector<unsigned> &flags;
  std::string message;  // of the last refusal

  // Compiles ids[begin, end) into *db (COMPILED); when refused, *db is null and the result is
  // the index (into ids) of the refused pattern, or UNNAMED when Vectorscan names none.
  std::ptrdiff_t attempt(std::size_t begin, std::size_t end, hs_database_t **db) {
    std::vector<const char *> expressions;
    expressions.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) expressions.push_back(patterns[ids[k]].c_str());
    hs_compile_error_t *error = nullptr;
    *db = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data() + begin, ids.data() + begin,
                         static_cast<unsigned>(end - begin), HS_MODE_BLOCK, nullptr, db,
                         &error) == HS_SUCCESS)
      return COMPILED;
    *db = nullptr;
    message = error && error->message ? error->message : "unknown error";
    const int named = error ? error->expression : -1;
    hs_free_compile_error(error);
    if (named < 0 || static_cast<std::size_t>(named) >= end - begin) return UNNAMED;
    return static_cast<std::ptrdiff_t>(begin) + named;
  }

  bool compiles(std::size_t begin, std::size_t end, std::ptrdiff_t *named) {
    hs_database_t *db = nullptr;
    *named = attempt(begin, end, &db);
    const bool compiled = db != nullptr;
    hs_free_database(db);
    return compiled;
  }

  // Some limits (resources, size) refuse the whole set without naming a pattern: halve the
  // refused range until one pattern alone is refused. -1 when the halves both compile and only
  // their union is too much.
  std::ptrdiff_t find_refused(std::size_t count) {
    std::size_t begin = 0, end = count;
    while (end - begin > 1) {
      const std::size_t mid = begin + (end - begin) / 2;
      std::ptrdiff_t named = UNNAMED;
      if (!compiles(begin, mid, &named)) {
        if (named != UNNAMED) return named;
        end = mid;
      } else if (!compiles(mid, end, &named)) {
        if (named != UNNAMED) return named;
        begin = mid;
      } else {
        return -1;
      }
    }
    return static_cast<std::ptrdiff_t>(begin);
  }
};

// Scratch space: Vectorscan needs per-thread scratch at least as large as each database
// needs. hs_alloc_scratch checks that by computing a checksum of the whole database (hundreds
// of microseconds for a few thousand patterns), far too slow for every scan. Instead one
// prototype grows to fit every database ever built, and each thread keeps a clone of it,
// taken again only when a database was built since: a scan then costs one atomic load.
struct ScratchPool {
  std::mutex lock;
  hs_scratch_t *prototype = nullptr;      // fits every database built so far
  std::atomic<std::uint64_t> generation;  // databases fitted into prototype
};

// Never destroyed: request threads may still scan while the process exits.
ScratchPool &scratch_pool() {
  static ScratchPool *pool = new ScratchPool();
  return *pool;
}

// Fits a new database into the prototype; false when the scratch cannot be allocated.
bool fit_scratch(const hs_database_t *db) {
  ScratchPool &pool = scratch_pool();
  std::lock_guard<std::mutex> guard(pool.lock);
  if (hs_alloc_scratch(db, &pool.prototype) != HS_SUCCESS) return false;
  pool.generation.fetch_add(1, std::memory_order_release);
  return true;
}

struct ThreadScratch {
  hs_scratch_t *scratch = nullptr;
  std::uint64_t generation = 0;
  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch &) = delete;
  ThreadScratch &operator=(const ThreadScratch &) = delete;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};

thread_local ThreadScratch thread_scratch;
thread_local std::vector<std::uint32_t> thread_hits;

// This thread's scratch, fit for every database built before the caller got hold of the one
// it scans; null when it cannot be allocated.
hs_scratch_t *scratch_for_scan() {
  ThreadScratch &mine = thread_scratch;
  ScratchPool &pool = scratch_pool();
  if (mine.scratch && mine.generation == pool.generation.load(std::memory_order_acquire))
    return mine.scratch;
  std::lock_guard<std::mutex> guard(pool.lock);
  hs_scratch_t *fresh = nullptr;
  if (!pool.prototype || hs_clone_scratch(pool.prototype, &fresh) != HS_SUCCESS) return nullptr;
  hs_free_scratch(mine.scratch);
  mine.scratch = fresh;
  mine.generation = pool.generation.load(std::memory_order_relaxed);
  return fresh;
}

// Capacity for every id is reserved before the scan, so this never allocates (nor throws
// through Vectorscan's frames); SINGLEMATCH reports each id at most once.
int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void *context) {
  static_cast<std::vector<std::uint32_t> *>(context)->push_back(id);
  return 0;
}

void log_scan_failure(int code) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    putlog(LOG_ERROR, "multi-pattern scan failed (%d): every rule pattern is tried", code);
}

}  // namespace

// ---- MultiMatch ------------------------------------------------------------------------------

MultiMatch::MultiMatch() = default;

MultiMatch::~MultiMatch() { hs_free_database(db_); }

MultiMatch::MultiMatch(MultiMatch &&other) noexcept
    : exact_(std::move(other.exact_)),
      always_(std::move(other.always_)),
      db_(std::exchange(other.db_, nullptr)) {}

MultiMatch &MultiMatch::operator=(MultiMatch &&other) noexcept {
  if (this != &other) {
    hs_free_database(db_);
    exact_ = std::move(other.exact_);
    always_ = std::move(other.always_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void MultiMatch::build(const std::vector<std::string> &patterns) {
  hs_free_database(db_);
  db_ = nullptr;
  exact_.assign(patterns.size(), nullptr);
  always_.clear();

  std::vector<std::uint32_t> ids;  // rules going into the database
  std::vector<unsigned> flags;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) continue;
    std::shared_ptr<const Regex> regex = reg_compile(patterns[i], REG_OPT_CASELESS);
    if (!regex) continue;
    exact_[i] = std::move(regex);
    unsigned f = 0;
    if (prefilter_flags(patterns[i], *exact_[i], &f)) {
      ids.push_back(static_cast<std::uint32_t>(i));
      flags.push_back(f);
    } else {
      always_.push_back(static_cast<std::uint32_t>(i));
    }
  }

  // Some refusals only show when the database is compiled: the refused pattern leaves the
  // database and the rest is compiled again. Every round removes one, so they are bounded.
  Compiler compiler{patterns, ids, flags, {}};
  const std::size_t rounds = ids.size() + 1;
  for (std::size_t round = 0; round < rounds && !ids.empty(); ++round) {
    hs_database_t *db = nullptr;
    std::ptrdiff_t refused = compiler.attempt(0, ids.size(), &db);
    if (refused == Compiler::COMPILED) {
      if (fit_scratch(db)) {
        db_ = db;
      } else {
        hs_free_database(db);
        putlog(LOG_ERROR, "multi-pattern scan: no memory for scratch space");
        always_.insert(always_.end(), ids.begin(), ids.end());
      }
      ids.clear();
      break;
    }
    if (refused == Compiler::UNNAMED) refused = compiler.find_refused(ids.size());
    if (refused < 0) {
      putlog(LOG_ERROR, "multi-pattern database of %zu patterns failed: %s", ids.size(),
             compiler.message.c_str());
      always_.insert(always_.end(), ids.begin(), ids.end());
      ids.clear();
      break;
    }
    always_.push_back(ids[static_cast<std::size_t>(refused)]);
    ids.erase(ids.begin() + refused);
    flags.erase(flags.begin() + refused);
  }
  always_.insert(always_.end(), ids.begin(), ids.end());  // only if the rounds ran out
  std::sort(always_.begin(), always_.end());

  if (!always_.empty())
    putlog(LOG_WARNING, "%zu of %zu patterns are tried on every text (no prefilter), first: %s",
           always_.size(), patterns.size(), patterns[always_.front()].c_str());
}

bool MultiMatch::confirm(std::size_t i, std::string_view text) const {
  return !exact_[i] || reg_hit_admitting(reg_exec(*exact_[i], text));
}

void MultiMatch::candidates(std::string_view text, std::vector<std::uint32_t> *out) const {
  if (!db_) {
    out->insert(out->end(), always_.begin(), always_.end());
    return;
  }
  std::vector<std::uint32_t> &hits = thread_hits;
  hits.clear();
  hits.reserve(exact_.size());
  int rc = HS_SUCCESS;
  if (text.size() > UINT_MAX) {
    rc = HS_INVALID;
  } else if (hs_scratch_t *scratch = scratch_for_scan()) {
    rc = hs_scan(db_, text.data() ? text.data() : "", static_cast<unsigned>(text.size()), 0,
                 scratch, on_match, &hits);
  } else {
    rc = HS_NOMEM;
  }
  if (rc != HS_SUCCESS) {
    log_scan_failure(rc);
    // Never fewer candidates: every rule with a pattern.
    for (std::size_t i = 0; i < exact_.size(); ++i)
      if (exact_[i]) out->push_back(static_cast<std::uint32_t>(i));
    return;
  }
  std::sort(hits.begin(), hits.end());
  // Disjoint ascending lists: the merge has no repeats.
  std::merge(hits.begin(), hits.end(), always_.begin(), always_.end(), std::back_inserter(*out));
}

std::size_t MultiMatch::database_bytes() const {
  std::size_t bytes = 0;
  if (db_ && hs_database_size(db_, &bytes) != HS_SUCCESS) bytes = 0;
  return bytes;
}

// ---- RuleIndex -------------------------------------------------------------------------------

namespace {

bool pattern_on(const MultiMatch &field, std::uint32_t rule) {
  return rule < field.size() && field.has_pattern(rule);
}

thread_local std::vector<std::vector<std::uint32_t>> thread_field_hits;
thread_local std::vector<std::uint32_t> thread_picked;

}  // namespace

void RuleIndex::build(const std::vector<std::vector<std::string>> &field_patterns) {
  std::vector<MultiMatch> fields(field_patterns.size());
  std::size_t rules = 0;
  for (std::size_t f = 0; f < field_patterns.size(); ++f) {
    fields[f].build(field_patterns[f]);
    rules = std::max(rules, field_patterns[f].size());
  }
  std::vector<std::uint32_t> patternless;
  for (std::size_t i = 0; i < rules; ++i) {
    const auto rule = static_cast<std::uint32_t>(i);
    if (std::none_of(fields.begin(), fields.end(),
                     [rule](const MultiMatch &m) { return pattern_on(m, rule); }))
      patternless.push_back(rule);
  }
  fields_ = std::move(fields);
  patternless_ = std::move(patternless);
  rules_ = rules;
}

void RuleIndex::candidates(std::span<const std::string_view> texts,
                           std::vector<std::uint32_t> *out) const {
  std::vector<std::vector<std::uint32_t>> &hits = thread_field_hits;
  std::vector<std::uint32_t> &picked = thread_picked;
  const std::size_t nfields = fields_.size();
  if (hits.size() < nfields) hits.resize(nfields);
  for (std::size_t f = 0; f < nfields; ++f) {
    hits[f].clear();
    fields_[f].candidates(f < texts.size() ? texts[f] : std::string_view(), &hits[f]);
  }
  // A rule is taken from the first field it has a pattern on, and checked against the
  // others by binary search: no work for rules no field names.
  picked.clear();
  for (std::size_t f = 0; f < nfields; ++f) {
    for (std::uint32_t rule : hits[f]) {
      bool qualifies = true;
      for (std::size_t g = 0; g < nfields && qualifies; ++g) {
        if (g == f || !pattern_on(fields_[g], rule)) continue;
        qualifies = g > f && std::binary_search(hits[g].begin(), hits[g].end(), rule);
      }
      if (qualifies) picked.push_back(rule);
    }
  }
  std::sort(picked.begin(), picked.end());
  std::merge(picked.begin(), picked.end(), patternless_.begin(), patternless_.end(),
             std::back_inserter(*out));
}

std::size_t RuleIndex::database_bytes() const {
  std::size_t bytes = 0;
  for (const MultiMatch &m : fields_) bytes += m.database_bytes();
  return bytes;
}
