// Multi-pattern matching for rule lists: one field (host, path, content type, ...) of every
// rule of a list, compiled once into one Vectorscan database, so that a request finds the
// rules whose pattern may match its text in one pass instead of running every pattern.
//
// The database is only a filter, of literals: from each pattern the runs of characters every
// match must contain are read (multimatch_required_literals), and a short piece of one of
// them goes into a literal database, which compiles in a fraction of a second for tens of
// thousands of rules. A rule whose piece occurs in the text is a candidate; the rule's own
// PCRE2 pattern, which alone decides, confirms it. A pattern with no literal to read makes
// its rule a candidate for every text. Patterns are case-insensitive searches anywhere in the
// text, as reg_compile(text, REG_OPT_CASELESS) and reg_exec give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/regexp.h"

struct hs_database;

class MultiMatch {
 public:
  MultiMatch();
  ~MultiMatch();
  MultiMatch(MultiMatch &&) noexcept;
  MultiMatch &operator=(MultiMatch &&) noexcept;
  MultiMatch(const MultiMatch &) = delete;
  MultiMatch &operator=(const MultiMatch &) = delete;

  // Compiles the field of every rule: patterns[i] is rule i's pattern, "" for a rule without
  // one on this field. A pattern PCRE2 cannot compile is logged by reg_compile and the rule
  // then has no pattern on this field (as if the text were empty). Replaces what was built.
  void build(const std::vector<std::string> &patterns);

  std::size_t size() const { return exact_.size(); }
  // Whether rule i has a (compiled) pattern on this field.
  bool has_pattern(std::size_t i) const { return exact_[i] != nullptr; }
  // Rule i's pattern confirmed on text: true when it has none. A search that fails (a match
  // limit) counts as a match for a rule that refuses (`refusing`) and as none for one that
  // admits, so neither failure lets through what policy refuses.
  bool confirm(std::size_t i, std::string_view text, bool refusing = false) const;

  // Appends to *out, in ascending order and without repeats, every rule with a pattern that
  // may match `text` (a superset of those whose PCRE2 pattern matches). Thread-safe: each
  // thread scans with scratch space of its own.
  void candidates(std::string_view text, std::vector<uint32_t> *out) const;

  // Bytes the compiled database takes (0 without one).
  std::size_t database_bytes() const;
  // Rules whose pattern could not go into the database (candidates for every text).
  std::size_t unindexed() const { return always_.size(); }

 private:
  std::vector<std::shared_ptr<const Regex>> exact_;  // per rule, null: no pattern
  std::vector<uint32_t> always_;                      // ascending
  std::vector<std::vector<uint32_t>> literal_rules_;  // per database entry, its rules
  hs_database *db_ = nullptr;
};

// Runs of characters (lower case) that every text the pattern matches must contain, read
// conservatively: nothing for a pattern with alternatives at its top level or constructs
// not worth reading (escapes with arguments, back references, \Q, verbs, extended mode).
// A run never spans an optional or repeated atom, a class, a group or an anchor.
std::vector<std::string> multimatch_required_literals(std::string_view pattern);

// The fields of one rule list together (e.g. host and path of the URL filter's deny list).
class RuleIndex {
 public:
  // field_patterns[f][i]: rule i's pattern on field f ("" for none). Every field lists the
  // same rules.
  void build(const std::vector<std::vector<std::string>> &field_patterns);

  std::size_t rules() const { return rules_; }
  const MultiMatch &field(std::size_t f) const { return fields_[f]; }

  // The rules that may match on every field at once, ascending: rule i qualifies when, for
  // each field f, it has no pattern there or it is among field f's candidates for texts[f]
  // (rules with no pattern at all always qualify). Only the filter: the caller confirms
  // each field (MultiMatch::confirm) and its other conditions. texts.size() == fields.
  void candidates(std::span<const std::string_view> texts, std::vector<uint32_t> *out) const;

  std::size_t database_bytes() const;

 private:
  std::vector<MultiMatch> fields_;
  std::vector<uint32_t> patternless_;  // rules with no pattern on any field, ascending
  std::size_t rules_ = 0;
};

// ---- PatternSet ------------------------------------------------------------------------------

// How a PatternSet decides one pattern.
enum class PatternMode : std::uint8_t {
  None,       // no pattern ("", or PCRE2 refused it): never occurs
  Exact,      // in the database as written; a match it reports is final
  Prefilter,  // in the database as an approximation that never misses; PCRE2 confirms
  Pcre,       // beyond the database: PCRE2 searches every text for it
};

// Which of a list of patterns occur in a text, all of them in one pass: the patterns are
// compiled once into one Vectorscan database, so that the cost of a scan hardly grows with
// their number. The answer is PCRE2's: each pattern is also compiled by reg_compile, and only
// a pattern made of constructs both engines read alike on raw bytes goes into the database
// as written. Constructs Vectorscan only approximates (back references, look-around, atomic
// groups, possessive repeats), or a pattern it refuses as written, go in as a prefilter whose
// reports PCRE2 confirms. A pattern it cannot take even so, or whose meaning could differ
// between the engines (extended mode, Unicode properties, verbs, rarer escapes, ...), is
// searched by PCRE2 alone.
class PatternSet {
 public:
  PatternSet();
  ~PatternSet();
  PatternSet(PatternSet &&) noexcept;
  PatternSet &operator=(PatternSet &&) noexcept;
  PatternSet(const PatternSet &) = delete;
  PatternSet &operator=(const PatternSet &) = delete;

  // Compiles patterns[i] as pattern i with RegOption bits `options` (keywords use
  // REG_OPT_CASELESS); "" is no pattern, and so is one PCRE2 refuses (reg_compile logs it).
  // Replaces what was built.
  void build(const std::vector<std::string> &patterns, int options);

  std::size_t size() const { return mode_.size(); }
  bool has_pattern(std::size_t i) const { return mode_[i] != PatternMode::None; }
  PatternMode mode(std::size_t i) const { return mode_[i]; }

  // Decides, for each pattern, whether it occurs anywhere in the whole of `text` (NUL bytes
  // are ordinary bytes). (*results)[i] (resized to size()) is Match or NoMatch, and NoMatch
  // for a pattern that has none; Error when the answer could not be had: the PCRE2 search
  // hit a limit, or the database scan failed. `wanted`, when not empty, holds one entry per
  // pattern: only those with a non-zero entry are decided, the others are NoMatch and cost
  // no PCRE2 search. Returns false when the database scan failed (each wanted pattern of
  // the database is then Error). Thread-safe.
  bool scan(std::string_view text, std::vector<RegResult> *results,
            std::span<const std::uint8_t> wanted = {}) const;

  // Bytes the compiled database takes (0 without one).
  std::size_t database_bytes() const;
  // Patterns in each mode.
  std::size_t count(PatternMode mode) const;

 private:
  std::vector<std::unique_ptr<Regex>> regex_;  // per pattern, null: none
  std::vector<PatternMode> mode_;
  std::vector<std::uint32_t> pcre_only_;       // ascending ids of mode Pcre
  std::size_t in_database_ = 0;                // patterns of modes Exact and Prefilter
  hs_database *db_ = nullptr;
};
