#include "core/multimatch.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/log.h"

static_assert(std::is_same_v<std::uint32_t, unsigned int>, "rule ids are Vectorscan ids");

namespace {

// Options a compiled pattern may carry and still be read as bytes by the literal extraction
// (PCRE2 adds ANCHORED itself when every branch starts with "^" or "\A"). Any other (UTF or
// UCP switched on by a leading verb, ...) changes what the pattern means on raw bytes.
constexpr std::uint32_t PCRE2_MIRRORED = PCRE2_CASELESS | PCRE2_ANCHORED;

// Shortest literal worth indexing: shorter ones are in almost every text.
constexpr std::size_t LITERAL_MIN = 3;
// Longest piece of a literal given to the database. The literal matcher groups literals by
// their last bytes, so thousands ending alike ("blocked00042.example", ...) would all be
// checked on every text that ends so; a short piece where the literals differ avoids that.
constexpr std::size_t LITERAL_WINDOW = 8;

constexpr unsigned HS_LITERAL_FLAGS = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The index after the character class starting at p[i] == '[', or npos when it does not end.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t end = p.find(":]", j + 2);
      if (end == std::string_view::npos) return end;
      j = end + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The index after the group starting at p[i] == '(', or npos.
std::size_t skip_group(std::string_view p, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < p.size();) {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[') {
      j = skip_class(p, j);
      if (j == std::string_view::npos) return j;
    } else if (p[j] == '(') {
      ++depth;
      ++j;
    } else if (p[j] == ')') {
      ++j;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The length of a counted repeat "{n}", "{n,}" or "{n,m}" at p[i] with its minimum in
// *minimum, or 0 when p[i] starts none (PCRE2 then reads "{" as itself).
std::size_t repeat_at(std::string_view p, std::size_t i, unsigned long *minimum) {
  std::size_t j = i + 1;
  unsigned long n = 0;
  const std::size_t digits = j;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9')
    n = std::min(n * 10 + static_cast<unsigned long>(p[j++] - '0'), 100000UL);
  if (j == digits) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  if (j >= p.size() || p[j] != '}') return 0;
  *minimum = n;
  return j + 1 - i;
}

// The piece of each rule's literals given to the database: the window of at most
// LITERAL_WINDOW bytes that the fewest rules share, so that literals differ where the
// matcher looks. Empty for a rule without literals.
std::vector<std::string> pick_windows(const std::vector<std::vector<std::string>> &literals) {
  std::unordered_map<std::string, std::uint32_t> shared;  // window -> rules holding it
  auto windows = [](const std::vector<std::string> &runs, auto &&visit) {
    for (const std::string &run : runs) {
      if (run.size() < LITERAL_MIN) continue;
      const std::size_t w = std::min(run.size(), LITERAL_WINDOW);
      for (std::size_t at = 0; at + w <= run.size(); ++at) visit(run.substr(at, w));
    }
  };
  for (const auto &runs : literals) {
    std::vector<std::string> mine;
    windows(runs, [&](std::string w) { mine.push_back(std::move(w)); });
    std::sort(mine.begin(), mine.end());
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    for (std::string &w : mine) ++shared[std::move(w)];
  }
  std::vector<std::string> picked(literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    std::uint32_t best = UINT32_MAX;
    windows(literals[i], [&](std::string w) {
      const std::uint32_t n = shared[w];
      // Fewer sharers first, then the longer window (more selective).
      if (n < best || (n == best && w.size() > picked[i].size())) {
        best = n;
        picked[i] = std::move(w);
      }
    });
  }
  return picked;
}

// Scratch space: each thread scans with scratch at least as large as the database needs.
// hs_alloc_scratch checks that, but validates the whole database on every call: 0.3 ms for
// 5,000 host patterns, 1 ms for 5,000 path patterns, far more than the scan. Instead one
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
thread_local std::vector<std::uint32_t> thread_hits;   // database entries found
thread_local std::vector<std::uint32_t> thread_rules;  // their rules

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

std::vector<std::string> multimatch_required_literals(std::string_view p) {
  // Constructs whose bytes are not what they look like: give up rather than guess.
  if (p.find("\\Q") != std::string_view::npos || p.find("(*") != std::string_view::npos ||
      p.find("(?#") != std::string_view::npos || p.find('\0') != std::string_view::npos)
    return {};
  std::vector<std::string> runs;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) runs.push_back(run);
    run.clear();
  };
  // After an atom, a repeat that allows none of it takes the atom's character off the run;
  // any repeat ends the run (what follows need not touch the first copy).
  auto repeat = [&](bool may_be_absent, std::size_t *i, std::size_t length) {
    if (may_be_absent && !run.empty()) run.pop_back();
    flush();
    *i += length;
    if (*i < p.size() && (p[*i] == '?' || p[*i] == '+')) ++*i;  // lazy or possessive
  };
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '|' || c == ')') return {};  // alternatives at the top: nothing is required
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const char e = p[i + 1];
      if (!word_char(e)) {
        run.push_back(lower(e));  // an escaped punctuation character stands for itself
      } else if (std::string_view("dDwWsSbBAzZGhHvVRXntrfeK").find(e) != std::string_view::npos) {
        flush();  // a class, a single control character or an assertion
      } else {
        return {};  // escapes with arguments, back references, octal: not worth reading
      }
      i += 2;
    } else if (c == '[') {
      flush();
      i = skip_class(p, i);
      if (i == std::string_view::npos) return {};
    } else if (c == '(') {
      // Extended mode makes spaces and "#" mean nothing in the rest of the pattern.
      if (p.compare(i, 2, "(?") == 0) {
        for (std::size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j)
          if (p[j] == 'x') return {};
      }
      flush();
      i = skip_group(p, i);
      if (i == std::string_view::npos) return {};
    } else if (c == '.' || c == '^' || c == '$') {
      flush();
      ++i;
    } else if (c == '*' || c == '?') {
      repeat(true, &i, 1);
    } else if (c == '+') {
      repeat(false, &i, 1);
    } else if (c == '{') {
      unsigned long minimum = 0;
      const std::size_t length = repeat_at(p, i, &minimum);
      // A "{" that starts no plain repeat: newer PCRE2 reads "{,n}" and spaced forms as
      // repeats too, so its meaning is not ours to guess.
      if (length == 0) return {};
      repeat(minimum == 0, &i, length);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      flush();  // case folding beyond ASCII is not ours to guess
      ++i;
    } else {
      run.push_back(lower(c));
      ++i;
    }
  }
  flush();
  return runs;
}

// ---- MultiMatch ------------------------------------------------------------------------------

MultiMatch::MultiMatch() = default;

MultiMatch::~MultiMatch() { hs_free_database(db_); }

MultiMatch::MultiMatch(MultiMatch &&other) noexcept
    : exact_(std::move(other.exact_)),
      always_(std::move(other.always_)),
      literal_rules_(std::move(other.literal_rules_)),
      db_(std::exchange(other.db_, nullptr)) {}

MultiMatch &MultiMatch::operator=(MultiMatch &&other) noexcept {
  if (this != &other) {
    hs_free_database(db_);
    exact_ = std::move(other.exact_);
    always_ = std::move(other.always_);
    literal_rules_ = std::move(other.literal_rules_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void MultiMatch::build(const std::vector<std::string> &patterns) {
  hs_free_database(db_);
  db_ = nullptr;
  exact_.assign(patterns.size(), nullptr);
  always_.clear();
  literal_rules_.clear();

  std::vector<std::vector<std::string>> literals(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) continue;
    std::shared_ptr<const Regex> regex = reg_compile(patterns[i], REG_OPT_CASELESS);
    if (!regex) continue;
    std::uint32_t options = 0;
    const bool bytes = pcre2_pattern_info(regex->code.get(), PCRE2_INFO_ALLOPTIONS, &options) == 0 &&
                       !(options & ~PCRE2_MIRRORED);
    exact_[i] = std::move(regex);
    if (bytes) literals[i] = multimatch_required_literals(patterns[i]);
  }

  // One database entry per distinct window; rules sharing a window share the entry.
  const std::vector<std::string> windows = pick_windows(literals);
  std::unordered_map<std::string, std::uint32_t> entry_of;
  std::vector<const char *> texts;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!exact_[i]) continue;
    const auto rule = static_cast<std::uint32_t>(i);
    if (windows[i].empty()) {
      always_.push_back(rule);
      continue;
    }
    auto [it, added] = entry_of.try_emplace(windows[i], static_cast<std::uint32_t>(literal_rules_.size()));
    if (added) literal_rules_.emplace_back();
    literal_rules_[it->second].push_back(rule);
  }
  std::vector<const std::string *> entry_text(literal_rules_.size());
  for (const auto &[text, entry] : entry_of) entry_text[entry] = &text;
  for (const std::string *text : entry_text) {
    texts.push_back(text->data());
    lengths.push_back(text->size());
  }
  if (!texts.empty()) {
    std::vector<unsigned> flags(texts.size(), HS_LITERAL_FLAGS);
    std::vector<unsigned> ids(texts.size());
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<unsigned>(k);
    hs_compile_error_t *error = nullptr;
    hs_database_t *db = nullptr;
    if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &db,
                             &error) == HS_SUCCESS &&
        fit_scratch(db)) {
      db_ = db;
    } else {
      putlog(LOG_ERROR, "multi-pattern database of %zu literals failed: %s", texts.size(),
             error && error->message ? error->message : "no memory for scratch space");
      hs_free_database(db);
      // Never fewer candidates: every rule is tried.
      for (const auto &rules : literal_rules_) always_.insert(always_.end(), rules.begin(), rules.end());
      literal_rules_.clear();
    }
    hs_free_compile_error(error);
  }
  std::sort(always_.begin(), always_.end());
  if (!always_.empty())
    putlog(LOG_WARNING, "%zu of %zu patterns are tried on every text (no literal to index), first: %s",
           always_.size(), patterns.size(), patterns[always_.front()].c_str());
}

bool MultiMatch::confirm(std::size_t i, std::string_view text, bool refusing) const {
  if (!exact_[i]) return true;
  const RegResult r = reg_exec(*exact_[i], text);
  return refusing ? reg_hit_refusing(r) : reg_hit_admitting(r);
}

void MultiMatch::candidates(std::string_view text, std::vector<std::uint32_t> *out) const {
  if (!db_) {
    out->insert(out->end(), always_.begin(), always_.end());
    return;
  }
  std::vector<std::uint32_t> &hits = thread_hits;
  hits.clear();
  hits.reserve(literal_rules_.size());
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
  // Entries found -> their rules; a rule has one entry, so there are no repeats.
  std::vector<std::uint32_t> &rules = thread_rules;
  rules.clear();
  for (std::uint32_t entry : hits)
    rules.insert(rules.end(), literal_rules_[entry].begin(), literal_rules_[entry].end());
  std::sort(rules.begin(), rules.end());
  // Disjoint ascending lists: the merge has no repeats.
  std::merge(rules.begin(), rules.end(), always_.begin(), always_.end(), std::back_inserter(*out));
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
