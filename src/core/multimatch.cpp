#include "core/multimatch.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

// One scan of text with this thread's scratch, the ids found appended to *hits; HS_SUCCESS
// or the reason the scan could not be made (a text too long for Vectorscan, no scratch).
int scan_text(const hs_database_t *db, std::string_view text, std::vector<std::uint32_t> *hits) {
  if (text.size() > UINT_MAX) return HS_INVALID;
  hs_scratch_t *scratch = scratch_for_scan();
  if (!scratch) return HS_NOMEM;
  return hs_scan(db, text.data() ? text.data() : "", static_cast<unsigned>(text.size()), 0,
                 scratch, on_match, hits);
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
  const int rc = scan_text(db_, text, &hits);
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

// ---- PatternSet ------------------------------------------------------------------------------

namespace {

// What the reading of a pattern allows, from best to worst.
enum class Fit { Exact, Prefilter, Pcre };

Fit worse(Fit a, Fit b) { return a > b ? a : b; }

bool ascii_alnum(char c) { return word_char(c); }

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of an escape at p[i] == '\\' that both engines read alike (checked byte by byte
// against each other in the tests), or 0 for any other.
std::size_t shared_escape(std::string_view p, std::size_t i, bool in_class) {
  if (i + 1 >= p.size()) return 0;
  const char e = p[i + 1];
  if (e >= 0x20 && e < 0x7f && !ascii_alnum(e)) return 2;  // punctuation stands for itself
  if (!ascii_alnum(e)) return 0;
  if (std::string_view("dDwWsShHvVtnrfea").find(e) != std::string_view::npos) return 2;
  // Outside a class \b is a word boundary, inside one a backspace; both engines agree.
  if (e == 'b') return 2;
  if (!in_class && std::string_view("BAzZ").find(e) != std::string_view::npos) return 2;
  if (e != 'x') return 0;
  std::size_t j = i + 2;
  if (j < p.size() && p[j] == '{') {
    const std::size_t first = ++j;
    while (j < p.size() && hex_digit(p[j])) ++j;
    return j > first && j < p.size() && p[j] == '}' ? j + 1 - i : 0;
  }
  while (j < p.size() && j < i + 4 && hex_digit(p[j])) ++j;
  return j > i + 2 ? j - i : 0;  // "\x" without digits: read differently
}

bool posix_class(std::string_view name) {
  if (name.starts_with('^')) name.remove_prefix(1);
  static constexpr std::string_view NAMES[] = {
      "alpha", "digit", "alnum", "space", "punct", "print", "graph",
      "cntrl", "blank", "word",  "upper", "lower", "xdigit"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

// The index after the class at p[i] == '[', or npos when its reading is in doubt.
std::size_t shared_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size()) {
    const char c = p[j];
    if (c == ']') return j + 1;
    if (c == '\\') {
      const std::size_t n = shared_escape(p, j, true);
      if (n == 0) return std::string_view::npos;
      j += n;
    } else if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t end = p.find(":]", j + 2);
      if (end == std::string_view::npos || !posix_class(p.substr(j + 2, end - j - 2)))
        return std::string_view::npos;
      j = end + 2;
    } else if (c == '[' && j + 1 < p.size() && (p[j + 1] == '.' || p[j + 1] == '=')) {
      return std::string_view::npos;  // collating elements
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The index after a group name that starts at p[i] and ends with `close`, or npos.
std::size_t group_name_end(std::string_view p, std::size_t i, char close) {
  std::size_t j = i;
  while (j < p.size() && (ascii_alnum(p[j]) || p[j] == '_')) ++j;
  return j > i && j < p.size() && p[j] == close ? j + 1 : std::string_view::npos;
}

// How a pattern may go into the database, read from its text: Exact when every construct
// is one both engines read alike on raw bytes; Prefilter when the worst are constructs
// Vectorscan only approximates (back references, look-around, atomic groups, possessive
// repeats), which its prefilter mode reads alike and widens; Pcre for anything else.
Fit pattern_fit(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return Fit::Pcre;  // the database takes C strings
  Fit fit = Fit::Exact;
  bool repeatable = false;  // the last item may take a repeat suffix ("+" possessive, "?" lazy)
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (repeatable && (c == '+' || c == '?')) {
      if (c == '+') fit = worse(fit, Fit::Prefilter);
      repeatable = false;
      ++i;
      continue;
    }
    repeatable = false;
    if (c == '\\') {
      const std::size_t n = shared_escape(p, i, false);
      if (n != 0) {
        i += n;
      } else if (i + 2 <= p.size() && p[i + 1] >= '1' && p[i + 1] <= '9' &&
                 (i + 2 == p.size() || p[i + 2] < '0' || p[i + 2] > '9')) {
        fit = worse(fit, Fit::Prefilter);  // back reference
        i += 2;
      } else {
        return Fit::Pcre;
      }
    } else if (c == '[') {
      i = shared_class(p, i);
      if (i == std::string_view::npos) return Fit::Pcre;
    } else if (c == '(') {
      if (i + 1 < p.size() && p[i + 1] == '*') return Fit::Pcre;  // verbs
      if (i + 1 >= p.size() || p[i + 1] != '?') {
        ++i;
        continue;
      }
      const std::size_t k = i + 2;
      const char g = k < p.size() ? p[k] : '\0';
      const char h = k + 1 < p.size() ? p[k + 1] : '\0';
      if (g == ':') {
        i = k + 1;
      } else if (g == '=' || g == '!' || g == '>') {
        fit = worse(fit, Fit::Prefilter);
        i = k + 1;
      } else if (g == '<' && (h == '=' || h == '!')) {
        fit = worse(fit, Fit::Prefilter);
        i = k + 2;
      } else if (g == '<' || g == '\'' || (g == 'P' && h == '<')) {
        const std::size_t start = g == 'P' ? k + 2 : k + 1;
        i = group_name_end(p, start, g == '\'' ? '\'' : '>');
        if (i == std::string_view::npos) return Fit::Pcre;
      } else {
        // Option settings: only case, "^"/"$" at line breaks and "." for line breaks.
        std::size_t j = k;
        while (j < p.size() && (p[j] == 'i' || p[j] == 'm' || p[j] == 's' || p[j] == '-')) ++j;
        if (j == k || j >= p.size() || (p[j] != ')' && p[j] != ':')) return Fit::Pcre;
        i = j + 1;
      }
    } else if (c == '*' || c == '+' || c == '?') {
      repeatable = true;
      ++i;
    } else if (c == '{') {
      unsigned long minimum = 0;
      const std::size_t length = repeat_at(p, i, &minimum);
      // A "{" that starts no plain repeat is read differently by PCRE2 versions.
      if (length == 0) return Fit::Pcre;
      repeatable = true;
      i += length;
    } else {
      ++i;  // a byte that stands for itself, "." or an anchor
    }
  }
  return fit;
}

// PCRE2 reads "." and "$" by its line break convention; the database knows only "\n".
bool newline_is_lf() {
  static const bool lf = [] {
    std::uint32_t newline = 0;
    return pcre2_config(PCRE2_CONFIG_NEWLINE, &newline) >= 0 && newline == PCRE2_NEWLINE_LF;
  }();
  return lf;
}

// The options a compiled pattern may carry and still go into the database: those the
// database flags mirror, and ANCHORED, which PCRE2 derives itself.
constexpr std::uint32_t PCRE2_DATABASE_OPTIONS =
    PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_DOTALL | PCRE2_ANCHORED;

unsigned database_flags(int options, PatternMode mode, const Regex &regex) {
  unsigned flags = HS_FLAG_SINGLEMATCH;
  if (options & REG_OPT_CASELESS) flags |= HS_FLAG_CASELESS;
  if (options & REG_OPT_MULTILINE) flags |= HS_FLAG_MULTILINE;
  if (options & REG_OPT_DOTALL) flags |= HS_FLAG_DOTALL;
  std::uint32_t minimum = 1;
  if (pcre2_pattern_info(regex.code.get(), PCRE2_INFO_MINLENGTH, &minimum) != 0) minimum = 0;
  // A prefilter's approximation may match the empty text where the pattern does not.
  if (minimum == 0 || mode == PatternMode::Prefilter) flags |= HS_FLAG_ALLOWEMPTY;
  if (mode == PatternMode::Prefilter) flags |= HS_FLAG_PREFILTER;
  return flags;
}

thread_local std::vector<std::uint32_t> thread_set_hits;

// One pattern of a set compilation.
struct SetEntry {
  const char *text;
  unsigned flags;
  unsigned id;  // the pattern's index
};

struct SetCompile {
  hs_database_t *db = nullptr;       // owned by the caller; null when it failed
  std::optional<unsigned> culprit;   // the pattern the error names
  std::string message;
};

SetCompile set_compile(std::span<const SetEntry> entries) {
  std::vector<const char *> texts;
  std::vector<unsigned> flags, ids;
  for (const SetEntry &e : entries) {
    texts.push_back(e.text);
    flags.push_back(e.flags);
    ids.push_back(e.id);
  }
  SetCompile out;
  hs_compile_error_t *error = nullptr;
  if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(texts.size()),
                       HS_MODE_BLOCK, nullptr, &out.db, &error) != HS_SUCCESS) {
    out.db = nullptr;
    out.message = error && error->message ? error->message : "unknown error";
    if (error && error->expression >= 0 && static_cast<std::size_t>(error->expression) < entries.size())
      out.culprit = entries[static_cast<std::size_t>(error->expression)].id;
  }
  hs_free_compile_error(error);
  return out;
}

// A pattern of a set that failed without naming one: the first half that fails on its own
// is searched, down to one pattern. None when each half compiles (the whole is too large).
std::optional<unsigned> set_culprit(std::span<const SetEntry> entries) {
  if (entries.size() == 1) return entries.front().id;
  const std::size_t half = entries.size() / 2;
  for (std::span<const SetEntry> part : {entries.first(half), entries.subspan(half)}) {
    SetCompile attempt = set_compile(part);
    if (attempt.db) {
      hs_free_database(attempt.db);
      continue;
    }
    return attempt.culprit ? attempt.culprit : set_culprit(part);
  }
  return std::nullopt;
}


void log_set_scan_failure(int code) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    putlog(LOG_ERROR, "pattern set scan failed (%d): its patterns count as undecided", code);
}

}  // namespace

PatternSet::PatternSet() = default;

PatternSet::~PatternSet() { hs_free_database(db_); }

PatternSet::PatternSet(PatternSet &&other) noexcept
    : regex_(std::move(other.regex_)),
      mode_(std::move(other.mode_)),
      pcre_only_(std::move(other.pcre_only_)),
      in_database_(std::exchange(other.in_database_, 0)),
      db_(std::exchange(other.db_, nullptr)) {}

PatternSet &PatternSet::operator=(PatternSet &&other) noexcept {
  if (this != &other) {
    hs_free_database(db_);
    regex_ = std::move(other.regex_);
    mode_ = std::move(other.mode_);
    pcre_only_ = std::move(other.pcre_only_);
    in_database_ = std::exchange(other.in_database_, 0);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void PatternSet::build(const std::vector<std::string> &patterns, int options) {
  hs_free_database(db_);
  db_ = nullptr;
  regex_.clear();
  regex_.resize(patterns.size());
  mode_.assign(patterns.size(), PatternMode::None);
  pcre_only_.clear();
  in_database_ = 0;

  const bool database_reads_alike = newline_is_lf() && !(options & REG_OPT_EXTENDED);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) continue;
    regex_[i] = reg_compile(patterns[i], options);
    if (!regex_[i]) continue;
    std::uint32_t all = 0;
    const bool plain = pcre2_pattern_info(regex_[i]->code.get(), PCRE2_INFO_ALLOPTIONS, &all) == 0 &&
                       !(all & ~PCRE2_DATABASE_OPTIONS);
    const Fit fit = database_reads_alike && plain ? pattern_fit(patterns[i]) : Fit::Pcre;
    mode_[i] = fit == Fit::Exact       ? PatternMode::Exact
               : fit == Fit::Prefilter ? PatternMode::Prefilter
                                       : PatternMode::Pcre;
  }

  // One compilation of the whole set. A pattern that makes it fail is demoted (exact to
  // prefilter, prefilter to PCRE2 alone) and the set compiled again: the one the error names,
  // or, for errors that name none (resource limits), the one found by halving the set.
  const auto entry = [&](unsigned id) {
    return SetEntry{patterns[id].c_str(), database_flags(options, mode_[id], *regex_[id]), id};
  };
  std::vector<SetEntry> entries;
  for (;;) {
    entries.clear();
    for (std::size_t i = 0; i < patterns.size(); ++i)
      if (mode_[i] == PatternMode::Exact || mode_[i] == PatternMode::Prefilter)
        entries.push_back(entry(static_cast<unsigned>(i)));
    if (entries.empty()) break;
    SetCompile attempt = set_compile(entries);
    if (attempt.db) {
      if (fit_scratch(attempt.db)) {
        db_ = attempt.db;
        in_database_ = entries.size();
      } else {
        putlog(LOG_ERROR, "pattern set of %zu patterns: no memory for scratch space", entries.size());
        hs_free_database(attempt.db);
        for (const SetEntry &e : entries) mode_[e.id] = PatternMode::Pcre;
      }
      break;
    }
    if (!attempt.culprit) attempt.culprit = set_culprit(entries);
    if (!attempt.culprit) {
      // Every half compiles, the whole does not: PCRE2 searches for every pattern.
      putlog(LOG_ERROR, "pattern set of %zu patterns failed: %s", entries.size(),
             attempt.message.c_str());
      for (const SetEntry &e : entries) mode_[e.id] = PatternMode::Pcre;
      break;
    }
    const unsigned id = *attempt.culprit;
    putlog(LOG_DEBUG, "pattern %s %s: %s", patterns[id].c_str(),
           mode_[id] == PatternMode::Exact ? "prefiltered" : "left to PCRE2", attempt.message.c_str());
    mode_[id] = mode_[id] == PatternMode::Exact ? PatternMode::Prefilter : PatternMode::Pcre;
  }
  for (std::size_t i = 0; i < mode_.size(); ++i)
    if (mode_[i] == PatternMode::Pcre) pcre_only_.push_back(static_cast<std::uint32_t>(i));
  if (!pcre_only_.empty())
    putlog(LOG_WARNING, "%zu of %zu patterns are searched by PCRE2 in every text, first: %s",
           pcre_only_.size(), patterns.size(), patterns[pcre_only_.front()].c_str());
}

bool PatternSet::scan(std::string_view text, std::vector<RegResult> *results,
                      std::span<const std::uint8_t> wanted) const {
  results->assign(mode_.size(), RegResult::NoMatch);
  auto want = [&](std::size_t i) { return wanted.empty() || (i < wanted.size() && wanted[i]); };
  bool ok = true;
  bool database_wanted = db_ != nullptr && wanted.empty();
  for (std::size_t i = 0; db_ && !database_wanted && i < mode_.size() && i < wanted.size(); ++i)
    database_wanted = wanted[i] && (mode_[i] == PatternMode::Exact || mode_[i] == PatternMode::Prefilter);
  if (database_wanted) {
    std::vector<std::uint32_t> &hits = thread_set_hits;
    hits.clear();
    hits.reserve(in_database_);
    const int rc = scan_text(db_, text, &hits);
    if (rc != HS_SUCCESS) {
      log_set_scan_failure(rc);
      ok = false;
      for (std::size_t i = 0; i < mode_.size(); ++i)
        if (want(i) && (mode_[i] == PatternMode::Exact || mode_[i] == PatternMode::Prefilter))
          (*results)[i] = RegResult::Error;
    } else {
      for (std::uint32_t id : hits) {
        if (!want(id)) continue;
        (*results)[id] = mode_[id] == PatternMode::Exact ? RegResult::Match
                                                         : reg_exec(*regex_[id], text);
      }
    }
  }
  for (std::uint32_t id : pcre_only_)
    if (want(id)) (*results)[id] = reg_exec(*regex_[id], text);
  return ok;
}

std::size_t PatternSet::database_bytes() const {
  std::size_t bytes = 0;
  if (db_ && hs_database_size(db_, &bytes) != HS_SUCCESS) bytes = 0;
  return bytes;
}

std::size_t PatternSet::count(PatternMode mode) const {
  return static_cast<std::size_t>(std::count(mode_.begin(), mode_.end(), mode));
}
