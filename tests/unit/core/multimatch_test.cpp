#include "core/multimatch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/regexp.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;
using Ids = std::vector<std::uint32_t>;

Ids candidates_of(const MultiMatch &mm, std::string_view text) {
  Ids out;
  mm.candidates(text, &out);
  return out;
}

Ids candidates_of(const RuleIndex &index, std::vector<std::string_view> texts) {
  Ids out;
  index.candidates(texts, &out);
  return out;
}

std::string printable(std::string_view s) {
  std::string shown;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  return shown;
}

// Each pattern compiled on its own, as the caller confirms candidates with it.
std::vector<std::unique_ptr<Regex>> reference(const std::vector<std::string> &patterns) {
  std::vector<std::unique_ptr<Regex>> regexes;
  for (const std::string &p : patterns)
    regexes.push_back(p.empty() ? nullptr : reg_compile(p, REG_OPT_CASELESS));
  return regexes;
}

// The filter's contract on one text: ascending ids without repeats, only rules with a
// pattern, and every rule whose PCRE2 pattern matches among them.
::testing::AssertionResult never_fewer(const MultiMatch &mm,
                                       const std::vector<std::unique_ptr<Regex>> &regexes,
                                       std::string_view text) {
  const Ids got = candidates_of(mm, text);
  if (!std::is_sorted(got.begin(), got.end()) ||
      std::adjacent_find(got.begin(), got.end()) != got.end())
    return ::testing::AssertionFailure()
           << "not ascending and unique for \"" << printable(text) << '"';
  for (std::uint32_t id : got)
    if (id >= mm.size() || !mm.has_pattern(id))
      return ::testing::AssertionFailure() << "rule " << id << " without a pattern is a candidate";
  for (std::size_t i = 0; i < regexes.size(); ++i) {
    if (!regexes[i] || !reg_hit_admitting(reg_exec(*regexes[i], text))) continue;
    if (!std::binary_search(got.begin(), got.end(), static_cast<std::uint32_t>(i)))
      return ::testing::AssertionFailure() << "pattern \"" << printable(regexes[i]->pattern)
                                           << "\" matches \"" << printable(text)
                                           << "\" but is no candidate";
  }
  return ::testing::AssertionSuccess();
}

// ---- MultiMatch ------------------------------------------------------------------------------

// Rules the database cannot take, each for its own reason; none matches "zzz".
const std::vector<std::string> UNINDEXABLE = {
    "a\\Kb",            // \K: refused when parsed
    "(?|(a)|(b))\\1",   // branch reset
    "(a{200}){200}",    // parses, refused only when the database is compiled
    "(*CR)a$",          // "$" before a lone "\r": another line break convention
    "(*UTF)\xc3\xa9",   // UTF mode on raw bytes
    "a\0b"s,            // NUL byte: the database takes C strings
    "$^",               // embedded end anchors
};

const std::vector<std::string> INDEXABLE = {
    "^abc$",
    "(^|\\.)example\\.com$",
    "foo|bar",
    "[a-c]x[^0-9]",
    "HeLLo",          // case differences
    "a.b",            // "." and line breaks
    "a\\sb",
    "x{2,3}y",
    "a*",             // matches the empty string, hence every text
    "^$",
    "\\bword\\b",
    "(a)\\1",         // back reference: prefiltered
    "(?<=q)r",        // look-behind: prefiltered
    "s(?!t)",
    "c$",             // also before a final "\n"
    "\\x00\\xff",
    "(?s)d.e",
    "(?m)^f",
    "(?-i)Gh",
    "\\d+-\\w+",
};

std::vector<std::string> table_patterns() {
  std::vector<std::string> p = {"", "(abc"};  // no pattern, PCRE2 refuses
  p.insert(p.end(), INDEXABLE.begin(), INDEXABLE.end());
  p.insert(p.end(), UNINDEXABLE.begin(), UNINDEXABLE.end());
  p.push_back("");
  return p;
}

const std::vector<std::string> TABLE_TEXTS = {
    ""s, "abc"s, "ABC"s, "www.Example.COM"s, "example.com.evil"s, "FOO"s, "xbar"s, "bx!"s,
    "hello world"s, "HELLO"s, "a\nb"s, "a\rb"s, "a b"s, "a\tb"s, "xxy"s, "XXXY"s, "a word."s,
    "aa"s, "AA"s, "qr"s, "st"s, "su"s, "c\n"s, "c\r"s, "a\r"s, "\x00\xff"s, "a\0b"s, "\n"s,
    "d\ne"s, "x\nf"s, "gh"s, "GH"s, "12-ab"s, "zzz"s, "\xc3\xa9"s,
    std::string(300, 'a') + "foo" + std::string(300, '\n'),
};

TEST(MultiMatch, EveryMatchingPatternIsACandidate) {
  LogCapture log;
  const std::vector<std::string> patterns = table_patterns();
  MultiMatch mm;
  mm.build(patterns);
  ASSERT_EQ(mm.size(), patterns.size());
  EXPECT_GT(mm.database_bytes(), 0u);
  const auto regexes = reference(patterns);
  for (const std::string &text : TABLE_TEXTS) EXPECT_TRUE(never_fewer(mm, regexes, text));
}

TEST(MultiMatch, RequiredLiteralsAreReadConservatively) {
  struct Case {
    const char *pattern;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"(^|\\.)blocked00042\\.example$", {"blocked00042.example"}},
      {"^/ads00042/.*\\.(gif|js)$", {"/ads00042/", "."}},
      {"HeLLo", {"hello"}},
      {"ab?c", {"a", "c"}},                 // an optional atom leaves the run
      {"ab*cd", {"a", "cd"}},
      {"ab+cd", {"ab", "cd"}},              // a repeated one ends it
      {"abc{2}d", {"abc", "d"}},
      {"abc{0,3}d", {"ab", "d"}},
      {"ab{,3}", {}},                       // a repeat or not, depending on the version
      {"a(?#b)cd", {}},
      {"a[bc]d", {"a", "d"}},
      {"a[]b]c", {"a", "c"}},
      {"x\\d+y", {"x", "y"}},
      {"a\\.b\\-c", {"a.b-c"}},
      {"ab(cd)?ef", {"ab", "ef"}},
      {"ab(?i)cd", {"ab", "cd"}},
      {"(?-i)ABC", {"abc"}},                // lower case is a superset of any case rule
      {"abc\xc3\xa9xyz", {"abc", "xyz"}},   // bytes beyond ASCII are not read
      // Nothing can be said of these.
      {"foo|bar", {}},
      {"(a)\\1xyz", {}},
      {"\\x41bc", {}},
      {"\\Qa.b\\E", {}},
      {"(*UTF)abc", {}},
      {"(?x) a b c", {}},
      {"abc)", {}},
      {"(abc", {}},
      {"[abc", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(multimatch_required_literals(c.pattern), c.runs) << printable(c.pattern);
}

TEST(MultiMatch, PatternsWithoutALiteralAreCandidatesForEveryText) {
  LogCapture log;
  MultiMatch mm;
  mm.build({"abc", "a*", "foo|bar", "(a)\\1", "x.y", "^never$", ""});
  // Three patterns hold no literal of three characters or more.
  EXPECT_EQ(mm.unindexed(), 4u);
  EXPECT_EQ(candidates_of(mm, "zzz"), Ids({1, 2, 3, 4}));
  EXPECT_EQ(candidates_of(mm, "xxABCxx never"), Ids({0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(log.has("patterns are tried on every text"));
}

TEST(MultiMatch, RulesWithoutPatternHaveNoneAndAlwaysConfirm) {
  LogCapture log;
  MultiMatch mm;
  mm.build({"", "(abc", "^abc$"});
  EXPECT_FALSE(mm.has_pattern(0));
  EXPECT_FALSE(mm.has_pattern(1));  // refused by PCRE2: logged, then as if empty
  EXPECT_TRUE(mm.has_pattern(2));
  EXPECT_TRUE(log.has("failed to compile regular expression: (abc"));
  EXPECT_EQ(mm.unindexed(), 0u);
  EXPECT_TRUE(mm.confirm(0, "anything"));
  EXPECT_TRUE(mm.confirm(1, "(abc"));
  EXPECT_TRUE(mm.confirm(2, "ABC"));
  EXPECT_FALSE(mm.confirm(2, "abcd"));
  EXPECT_EQ(candidates_of(mm, "abc"), Ids({2}));
  EXPECT_EQ(candidates_of(mm, "(ab"), Ids());
}

TEST(MultiMatch, EmptyAndUnindexableListsHaveNoDatabase) {
  LogCapture log;
  MultiMatch mm;
  mm.build({});
  EXPECT_EQ(mm.size(), 0u);
  EXPECT_EQ(mm.database_bytes(), 0u);
  EXPECT_EQ(candidates_of(mm, "x"), Ids());

  mm.build({"", "a\\Kb", "(abc"});
  EXPECT_EQ(mm.database_bytes(), 0u);
  EXPECT_EQ(candidates_of(mm, "x"), Ids({1}));
}

TEST(MultiMatch, CandidatesAppendToTheOutput) {
  MultiMatch mm;
  mm.build({"bbb", "aaa"});
  Ids out = {7};
  mm.candidates("aaabbb", &out);
  EXPECT_EQ(out, Ids({7, 0, 1}));
}

TEST(MultiMatch, RebuildReplacesAndMoveKeepsTheDatabase) {
  MultiMatch mm;
  mm.build({"one", "two", "three"});
  mm.build({"four", "two"});
  ASSERT_EQ(mm.size(), 2u);
  EXPECT_EQ(candidates_of(mm, "one two three"), Ids({1}));

  MultiMatch moved(std::move(mm));
  EXPECT_EQ(candidates_of(moved, "four two"), Ids({0, 1}));
  MultiMatch assigned;
  assigned.build({"other"});
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 2u);
  EXPECT_GT(assigned.database_bytes(), 0u);
  EXPECT_EQ(candidates_of(assigned, "FOUR"), Ids({0}));
}

// Random patterns against random texts over a small alphabet, so that many of them match.
std::string random_pattern(std::mt19937 &rng, int depth) {
  static const char *const atoms[] = {
      "a", "b", "A", "B", "x", "1", " ", ".", "\\.", "[ab]", "[^a]", "[a-c]", "[^\\n]",
      "\\d", "\\w", "\\s", "\\W", "\\S", "\\n", "\\x00", "\\xff", "(?-i:a)", "(?s:.)", "-",
      // Runs of literal characters, so that many rules have something to index.
      "abx", "BA1", "x-a", "1_b", "a\\.b", "xx_",
  };
  // Anchors other than these only at the ends of a rule: Vectorscan refuses them inside.
  static const char *const assertions[] = {"\\b", "\\B", "(?=a)", "(?!b)", "(?<=a)", "(?<!x)"};
  static const char *const quantifiers[] = {"", "", "", "*", "+", "?", "{2}", "{1,3}", "{0,2}",
                                            "*?", "+?"};
  std::string p;
  const int items = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < items; ++k) {
    const unsigned pick = rng() % 10;
    if (pick < 2) {
      p += assertions[rng() % std::size(assertions)];
      continue;
    }
    if (pick < 4 && depth < 2) {
      const std::string left = random_pattern(rng, depth + 1);
      const std::string right = random_pattern(rng, depth + 1);
      p.append("(").append(left).append("|").append(right).append(")");
      if (rng() % 4 == 0) p += "\\1";  // a back reference (to some group)
    } else {
      static const char *const literal_runs[] = {"abx", "BA1", "x-a", "1_b", "xx_"};
      p += rng() % 3 == 0 ? literal_runs[rng() % std::size(literal_runs)]
                          : atoms[rng() % std::size(atoms)];
    }
    p += quantifiers[rng() % std::size(quantifiers)];
  }
  return p;
}

std::string random_rule(std::mt19937 &rng) {
  static const char *const starts[] = {"", "", "^", "\\A", "(^|\\.)", "(?m)^"};
  static const char *const ends[] = {"", "", "$", "\\z", "\\Z", "($|-)"};
  return std::string(starts[rng() % std::size(starts)]) + random_pattern(rng, 0) +
         ends[rng() % std::size(ends)];
}

std::string random_text(std::mt19937 &rng) {
  static const char alphabet[] = {'a', 'A', 'b', 'B', 'x', '1', ' ', '.', '-',
                                  '\n', '\r', '\0', '\xff', '_'};
  static const char *const runs[] = {"abx", "BA1", "x-a", "1_b", "a.b", "xx_", "ABX"};
  std::string t;
  const int length = static_cast<int>(rng() % 13);
  for (int k = 0; k < length; ++k) {
    // Now and then a run the patterns hold, so that indexed patterns match too.
    if (rng() % 5 == 0) t += runs[rng() % std::size(runs)];
    else t += alphabet[rng() % std::size(alphabet)];
  }
  return t;
}

TEST(MultiMatch, RandomPatternsNeverMissAMatch) {
  LogCapture log;  // a few generated patterns do not compile
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(random_text(rng));
  // Small lists, so that every rule has texts that match it and texts that do not.
  std::size_t compiled = 0, unindexed = 0;
  for (int list = 0; list < 30; ++list) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 20; ++i) patterns.push_back(random_rule(rng));
    MultiMatch mm;
    mm.build(patterns);
    for (std::size_t i = 0; i < mm.size(); ++i) compiled += mm.has_pattern(i);
    unindexed += mm.unindexed();
    const auto regexes = reference(patterns);
    for (const std::string &text : texts) ASSERT_TRUE(never_fewer(mm, regexes, text));
  }
  ASSERT_GT(compiled, 500u);
  // The cross-check means little if the databases hold hardly any of them.
  EXPECT_GT(compiled - unindexed, 40u);
}

// ---- RuleIndex -------------------------------------------------------------------------------

TEST(RuleIndex, RuleQualifiesWhenEveryFieldWithAPatternMayMatch) {
  LogCapture log;
  // Two fields, host and path, of rules 0 to 6.
  const std::vector<std::string> hosts = {
      "(^|\\.)ads\\.example$",  // 0: host only
      "",                      // 1: path only
      "tracker",               // 2: both
      "",                      // 3: neither
      "(abc",                  // 4: refused host, no path: neither
      "a\\Kb",                 // 5: host without a literal, path
      "^never$",               // 6: both, host never given below
  };
  const std::vector<std::string> paths = {"", "^/banner/", "\\.gif$", "", "", "^/xyz", "^/"};
  RuleIndex index;
  index.build({hosts, paths});
  ASSERT_EQ(index.rules(), 7u);
  EXPECT_EQ(index.database_bytes(),
            index.field(0).database_bytes() + index.field(1).database_bytes());

  struct Case {
    std::string_view host, path;
    Ids expected;
  };
  const Case cases[] = {
      {"www.ads.example", "/index.html", {0, 3, 4}},
      {"WWW.ADS.EXAMPLE", "/banner/a.gif", {0, 1, 3, 4}},
      {"tracker.net", "/a.gif", {2, 3, 4}},
      {"tracker.net", "/banner/a.GIF", {1, 2, 3, 4}},
      // Rule 0's literal is there; its "$" is for the pattern itself to confirm.
      {"ads.example.net", "/a.gif", {0, 3, 4}},
      {"ab.net", "/xyz1", {3, 4, 5}},  // rule 5's host is a candidate for every text
      {"", "", {3, 4}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(candidates_of(index, {c.host, c.path}), c.expected) << c.host << " " << c.path;
}

TEST(RuleIndex, FieldsOfDifferentLengthAndMissingTexts) {
  RuleIndex index;
  // The second field lists fewer rules: the missing ones have no pattern there.
  index.build({{"aaa", "bbb", ""}, {"ppp"}});
  EXPECT_EQ(index.rules(), 3u);
  EXPECT_EQ(candidates_of(index, {"aaabbb", "ppp"}), Ids({0, 1, 2}));
  EXPECT_EQ(candidates_of(index, {"bbb", "qqq"}), Ids({1, 2}));
  // A missing text is empty.
  EXPECT_EQ(candidates_of(index, {"aaa"}), Ids({2}));
}

// Host rules and path rules of a large deny list, as a URL filter has them.
std::vector<std::vector<std::string>> deny_list(int per_field) {
  std::vector<std::string> hosts, paths;
  char buf[96];
  for (int i = 0; i < per_field; ++i) {
    std::snprintf(buf, sizeof buf, "(^|\\.)blocked%05d\\.example$", 10000 + i);
    hosts.push_back(buf);
    paths.push_back("");
  }
  for (int i = 0; i < per_field; ++i) {
    std::snprintf(buf, sizeof buf, "^/ads%05d/.*\\.(gif|js)$", 10000 + i);
    hosts.push_back("");
    paths.push_back(buf);
  }
  return {hosts, paths};
}

struct LookupCase {
  std::string host, path;
  Ids expected;
};

// Lookups in deny_list(n), naming rules deep in each half of the list.
std::vector<LookupCase> deny_lookups(int n) {
  const int deep = n - 7;
  const std::string number = std::to_string(10000 + deep);
  const auto host_rule = static_cast<std::uint32_t>(deep);
  const auto path_rule = static_cast<std::uint32_t>(n + deep);
  return {
      {"www.blocked" + number + ".example", "/index.html", {host_rule}},
      {"WWW.BLOCKED" + number + ".EXAMPLE", "/ADS" + number + "/x/y.JS", {host_rule, path_rule}},
      {"www.example.org", "/ads" + number + "/pic.gif", {path_rule}},
      {"www.example.org", "/ads/pic.gif", {}},
      // The literals are there, the anchors are not: only the rules' patterns can tell.
      {"blocked" + number + ".example.org", "/x/ads" + number + "/pic.gif", {host_rule, path_rule}},
      {"", "", {}},
  };
}

TEST(RuleIndex, LargeListGivesOnlyTheMatchingRules) {
  constexpr int PER_FIELD = 5000;
  const auto lists = deny_list(PER_FIELD);
  RuleIndex index;
  const auto start = std::chrono::steady_clock::now();
  index.build(lists);
  const double build_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(index.rules(), 2u * PER_FIELD);
  EXPECT_EQ(index.field(0).unindexed(), 0u);
  EXPECT_EQ(index.field(1).unindexed(), 0u);

  for (const LookupCase &c : deny_lookups(PER_FIELD)) {
    const std::string_view texts[] = {c.host, c.path};
    Ids got;
    index.candidates(texts, &got);
    EXPECT_EQ(got, c.expected) << c.host << " " << c.path;
  }

  // Cost of one lookup, shown for information only. Hosts under ".example" would be the slow
  // case of this list if whole literals went into the database (every one ends in the same
  // eight bytes); the pieces chosen where they differ keep it as fast as any other.
  const auto lookup_ns = [&index](std::string_view host, std::string_view path) {
    const std::string_view texts[] = {host, path};
    Ids out;
    constexpr int ROUNDS = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; ++i) {
      out.clear();
      index.candidates(texts, &out);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
               .count() / ROUNDS;
  };
  const double other =
      lookup_ns("cdn.images.someotherdomain.com", "/images/2024/06/banner-top.png");
  const double listed = lookup_ns("www.blocked14321.example", "/ads14321/images/banner-top.gif");
  std::printf("[ info ] %d rules: build %.2f s, databases %zu + %zu bytes, lookup %.0f ns "
              "(listed host and path: %.0f ns)\n",
              2 * PER_FIELD, build_s, index.field(0).database_bytes(),
              index.field(1).database_bytes(), other, listed);
}

// ---- threads ---------------------------------------------------------------------------------

TEST(RuleIndex, ConcurrentLookupsAgree) {
  constexpr int PER_FIELD = 300;
  RuleIndex index;
  index.build(deny_list(PER_FIELD));
  const auto cases = deny_lookups(PER_FIELD);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Ids out;
      for (int i = 0; i < 2000; ++i) {
        const LookupCase &c = cases[static_cast<std::size_t>(i + t) % cases.size()];
        const std::string_view texts[] = {c.host, c.path};
        out.clear();
        index.candidates(texts, &out);
        if (out != c.expected) ++wrong;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MultiMatch, ThreadScratchFollowsDatabasesBuiltLater) {
  // A thread scans a small database, then one built later that needs more scratch space:
  // the second scan must still give the exact answer, not the every-rule fallback.
  MultiMatch small;
  small.build({"abc"});
  std::promise<void> scanned, built;
  std::shared_future<void> built_future = built.get_future().share();
  MultiMatch large;
  Ids small_got, large_got;
  std::thread worker([&] {
    small_got = candidates_of(small, "xabcx");
    scanned.set_value();
    built_future.wait();
    large_got = candidates_of(large, "/ads10007/a/b.gif");
  });
  scanned.get_future().wait();
  large.build(deny_list(300)[1]);
  built.set_value();
  worker.join();
  EXPECT_EQ(small_got, Ids({0}));
  EXPECT_EQ(large_got, Ids({307}));
}

// ---- PatternSet ------------------------------------------------------------------------------

std::vector<std::unique_ptr<Regex>> reference(const std::vector<std::string> &patterns, int options) {
  std::vector<std::unique_ptr<Regex>> regexes;
  for (const std::string &p : patterns)
    regexes.push_back(p.empty() ? nullptr : reg_compile(p, options));
  return regexes;
}

const char *result_name(RegResult r) {
  return r == RegResult::Match ? "Match" : r == RegResult::NoMatch ? "NoMatch" : "Error";
}

const char *mode_name(PatternMode m) {
  switch (m) {
    case PatternMode::None: return "None";
    case PatternMode::Exact: return "Exact";
    case PatternMode::Prefilter: return "Prefilter";
    case PatternMode::Pcre: return "Pcre";
  }
  return "?";
}

// The set's answer for every pattern on one text is PCRE2's own (NoMatch without a pattern).
::testing::AssertionResult agrees(const PatternSet &set,
                                  const std::vector<std::unique_ptr<Regex>> &regexes,
                                  std::string_view text) {
  std::vector<RegResult> got;
  if (!set.scan(text, &got)) return ::testing::AssertionFailure() << "the scan failed";
  if (got.size() != regexes.size())
    return ::testing::AssertionFailure() << got.size() << " results for " << regexes.size();
  for (std::size_t i = 0; i < regexes.size(); ++i) {
    const RegResult expected = regexes[i] ? reg_exec(*regexes[i], text) : RegResult::NoMatch;
    if (got[i] != expected)
      return ::testing::AssertionFailure()
             << "pattern " << i << " \"" << (regexes[i] ? printable(regexes[i]->pattern) : "")
             << "\" (" << mode_name(set.mode(i)) << ") on \"" << printable(text) << "\": "
             << result_name(got[i]) << ", PCRE2 says " << result_name(expected);
  }
  return ::testing::AssertionSuccess();
}

// Constructs whose reading the two engines must share, each checked on every byte.
const std::vector<std::string> CONSTRUCTS = {
    "\\s", "\\S", "\\w", "\\W", "\\d", "\\D", "\\h", "\\v", "\\H", "\\V", ".",
    "[[:alpha:]]", "[[:^space:]]", "[[:punct:]]", "[[:print:]]", "[[:graph:]]", "[[:cntrl:]]",
    "[[:blank:]]", "[[:word:]]", "[[:xdigit:]]", "[[:upper:]]", "[[:lower:]]", "[[:alnum:]]",
    "[\\b]", "[\\h\\v]", "[\\s\\d]", "[^\\w]", "[]a]", "[^]a]", "[a-]", "[\\x80-\\xff]",
    "\\xe9", "\\x{c9}", "K", "k", "[j-l]", "[^k]", "[^K]", "\\e\\a\\f", "\\t|\\r", "a\\b",
    "\\Ba", "\\ba", "a\\z", "a\\Z", "a$", "^a", "^$", "x]", "}", "\\/", "\\ ", "(?i)k",
    "(?-i:K)x?", "(?s).", "(?m)a$", "(?m)^a", "(?<n>a)\\w", "(?P<n>b)", "(?'n'c)", "a++",
    "(?>a+)\\W", "(?=a)\\w", "(?<!a)b", "(a)\\1", "a{,3}b", "a{2}+", "\\p{L}", "\\Qa.b\\E",
    "(?x) a b # c", "\\0101", "\\cA", "(?#c)a", "\\N", "\\R", "a.?\\n?$", "\\xff+",
    // An option set inside a group also holds in the group's later alternatives.
    "(a(?i)b|c)", "a(?i)b|c", "x(?-i)y|z", "(?s:a.)|b.",
};

std::vector<std::string> construct_texts() {
  std::vector<std::string> texts = TABLE_TEXTS;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    texts.push_back(byte);
    texts.push_back("a" + byte);
    texts.push_back(byte + "b\n");
  }
  return texts;
}

TEST(PatternSet, AgreesWithPcre2OnEveryCase) {
  LogCapture log;
  std::vector<std::string> patterns = table_patterns();
  patterns.insert(patterns.end(), CONSTRUCTS.begin(), CONSTRUCTS.end());
  const std::vector<std::string> texts = construct_texts();
  const int option_sets[] = {REG_OPT_CASELESS, 0, REG_OPT_CASELESS | REG_OPT_MULTILINE | REG_OPT_DOTALL};
  for (int options : option_sets) {
    SCOPED_TRACE("options " + std::to_string(options));
    PatternSet set;
    set.build(patterns, options);
    // The comparison means little unless most of them are decided by the database.
    EXPECT_GT(set.count(PatternMode::Exact), patterns.size() / 2);
    EXPECT_GT(set.count(PatternMode::Prefilter), 5u);
    const auto regexes = reference(patterns, options);
    for (const std::string &text : texts) ASSERT_TRUE(agrees(set, regexes, text));
  }
}

TEST(PatternSet, RandomPatternsAgreeWithPcre2) {
  LogCapture log;  // a few generated patterns do not compile
  std::mt19937 rng(20240612);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(random_text(rng));
  std::size_t in_database = 0;
  for (int list = 0; list < 30; ++list) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 20; ++i) patterns.push_back(random_rule(rng));
    const int options = list % 3 == 0 ? 0 : REG_OPT_CASELESS;
    PatternSet set;
    set.build(patterns, options);
    in_database += set.count(PatternMode::Exact) + set.count(PatternMode::Prefilter);
    const auto regexes = reference(patterns, options);
    for (const std::string &text : texts) ASSERT_TRUE(agrees(set, regexes, text));
  }
  EXPECT_GT(in_database, 400u);
}

TEST(PatternSet, EachPatternGoesWhereItIsReadAlike) {
  LogCapture log;
  struct Case {
    std::string pattern;
    PatternMode mode;
  };
  const Case cases[] = {
      {"casino", PatternMode::Exact},
      {"free\\s+spins?", PatternMode::Exact},
      {"\\bbet\\b", PatternMode::Exact},
      {"x[[:digit:]]{2,4}$", PatternMode::Exact},
      {"(?i:a)(?<n>b)c*?", PatternMode::Exact},
      {"(a)\\1", PatternMode::Prefilter},         // back reference
      {"(?<=a)b", PatternMode::Prefilter},         // look-behind
      {"a++b", PatternMode::Prefilter},            // possessive repeat
      {"(?>a+)b", PatternMode::Prefilter},         // atomic group
      {"a\\Kb", PatternMode::Pcre},                // Vectorscan refuses it even as a prefilter
      {"\\p{L}x", PatternMode::Pcre},              // Unicode property on raw bytes
      {"(?x) a b", PatternMode::Pcre},             // extended mode
      {"a{,3}b", PatternMode::Pcre},               // a "{" PCRE2 versions read differently
      {"(*UTF)\xc3\xa9", PatternMode::Pcre},       // UTF mode
      {"a\0b"s, PatternMode::Pcre},                // NUL byte
      {"\\Qa.b\\E", PatternMode::Pcre},
      {"[a-z]{1,40000}x", PatternMode::Pcre},      // too large both ways: demoted twice
      {"(?>a{30000})b", PatternMode::Pcre},        // too large as a prefilter
      {"", PatternMode::None},
      {"(abc", PatternMode::None},                 // PCRE2 refuses it
  };
  std::vector<std::string> patterns;
  for (const Case &c : cases) patterns.push_back(c.pattern);
  PatternSet set;
  set.build(patterns, REG_OPT_CASELESS);
  ASSERT_EQ(set.size(), std::size(cases));
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_STREQ(mode_name(set.mode(i)), mode_name(cases[i].mode)) << printable(cases[i].pattern);
    EXPECT_EQ(set.has_pattern(i), cases[i].mode != PatternMode::None);
  }
  EXPECT_TRUE(log.has("failed to compile regular expression: (abc"));
  EXPECT_TRUE(log.has("patterns are searched by PCRE2 in every text"));

  // Whatever the mode, the answer is PCRE2's.
  const auto regexes = reference(patterns, REG_OPT_CASELESS);
  for (const char *text : {"CASINO", "free  Spin", "x123", "AbC", "aa", "ab", "aab", "a.b",
                           "(abc", "xy\xc3\xa9", "zzzx"})
    EXPECT_TRUE(agrees(set, regexes, text));
  EXPECT_TRUE(agrees(set, regexes, "a\0b"s));
  EXPECT_TRUE(agrees(set, regexes, std::string(100, 'q') + "x"));

  // Extended mode for the whole set: nothing goes into the database.
  set.build({"a b", "casino"}, REG_OPT_CASELESS | REG_OPT_EXTENDED);
  EXPECT_EQ(set.count(PatternMode::Pcre), 2u);
  EXPECT_EQ(set.database_bytes(), 0u);
}

TEST(PatternSet, TheWholeTextIsSearchedPastNulBytes) {
  LogCapture log;
  // One pattern in each mode, all found only after the NUL.
  PatternSet set;
  set.build({"casino", "(?<=\\x00)poker", "\\Qslots\\E", "^casino"}, REG_OPT_CASELESS);
  ASSERT_EQ(set.mode(0), PatternMode::Exact);
  ASSERT_EQ(set.mode(1), PatternMode::Prefilter);
  ASSERT_EQ(set.mode(2), PatternMode::Pcre);
  std::vector<RegResult> got;
  ASSERT_TRUE(set.scan("harmless\0CASINO \0Poker SLOTS"s, &got));
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::Match, RegResult::Match, RegResult::Match,
                                         RegResult::NoMatch}));
  // Case counts when the options say so.
  set.build({"casino", "(?<=\\x00)poker", "\\Qslots\\E"}, 0);
  ASSERT_TRUE(set.scan("harmless\0CASINO \0Poker SLOTS"s, &got));
  EXPECT_EQ(got, std::vector<RegResult>(3, RegResult::NoMatch));
}

TEST(PatternSet, OnlyWantedPatternsAreDecided) {
  LogCapture log;
  PatternSet set;
  set.build({"one", "(?<=x)two", "\\Qthree\\E", "four"}, REG_OPT_CASELESS);
  std::vector<RegResult> got;
  const std::string text = "one xtwo three four";
  const std::uint8_t some[] = {0, 1, 1, 0};
  ASSERT_TRUE(set.scan(text, &got, some));
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::NoMatch, RegResult::Match, RegResult::Match,
                                         RegResult::NoMatch}));
  const std::uint8_t pcre_only[] = {0, 0, 1, 0};
  ASSERT_TRUE(set.scan(text, &got, pcre_only));
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::NoMatch, RegResult::NoMatch,
                                         RegResult::Match, RegResult::NoMatch}));
  ASSERT_TRUE(set.scan(text, &got));
  EXPECT_EQ(got, std::vector<RegResult>(4, RegResult::Match));
}

TEST(PatternSet, UndecidableSearchesAreErrors) {
  LogCapture log;
  // Runaway backtracking: the database decides the exact pattern by itself, while PCRE2,
  // confirming the others, hits its match limit.
  const std::string hostile = std::string(35, 'a') + "!";
  PatternSet set;
  set.build({"(a+)+$", "(?<=x)|(a+)+$", "(a+)+\\Q\\E$", "!"}, REG_OPT_CASELESS);
  ASSERT_EQ(set.mode(0), PatternMode::Exact);
  ASSERT_EQ(set.mode(1), PatternMode::Prefilter);
  ASSERT_EQ(set.mode(2), PatternMode::Pcre);
  std::vector<RegResult> got;
  EXPECT_TRUE(set.scan(hostile, &got));
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::NoMatch, RegResult::Error, RegResult::Error,
                                         RegResult::Match}));

  // A text the database cannot scan (longer than 4 GiB; mapped, never touched): each of
  // its patterns is an error and the scan says it failed.
  const std::size_t huge = (std::size_t{1} << 32) + 4096;
  void *map = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB text";
  set.build({"casino", "(?<=x)y", ""}, REG_OPT_CASELESS);
  EXPECT_FALSE(set.scan(std::string_view(static_cast<const char *>(map), huge), &got));
  ::munmap(map, huge);
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::Error, RegResult::Error, RegResult::NoMatch}));
  EXPECT_TRUE(log.has("pattern set scan failed"));
}

TEST(PatternSet, ThousandsOfPatternsBuildOnceAndScanInOnePass) {
  LogCapture log;
  constexpr int N = 5000;
  std::vector<std::string> patterns;
  for (int i = 0; i < N; ++i) {
    char p[96];
    switch (i % 50) {
      case 7: std::snprintf(p, sizeof p, "(?<=-)kw%05dx", i); break;       // prefilter
      case 13: std::snprintf(p, sizeof p, "kw%05d\\Ky", i); break;          // PCRE2 alone
      case 21: std::snprintf(p, sizeof p, "(kw%05d)z\\1", i); break;        // back reference
      case 33: std::snprintf(p, sizeof p, "\\bkw%05d\\s+\\w{2,8}\\b", i); break;
      default: std::snprintf(p, sizeof p, "keyword %05d", i); break;
    }
    patterns.push_back(p);
  }
  const auto start = std::chrono::steady_clock::now();
  PatternSet set;
  set.build(patterns, REG_OPT_CASELESS);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 30.0) << "one compilation of the set, not one per pattern";
  EXPECT_EQ(set.count(PatternMode::Pcre), static_cast<std::size_t>(N / 50));
  EXPECT_EQ(set.count(PatternMode::Prefilter), static_cast<std::size_t>(2 * N / 50));
  EXPECT_EQ(set.count(PatternMode::Exact), static_cast<std::size_t>(N - 3 * N / 50));

  std::string text(200000, ' ');
  for (std::size_t k = 0; k < text.size(); k += 97) text.replace(k, 8, "keyword ");
  text += "KEYWORD 04242 -kw01257X kw00013Y kw00021zkw00021 kw00033  ab.";
  std::vector<RegResult> got;
  ASSERT_TRUE(set.scan(text, &got));
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i], RegResult::Error);
    if (got[i] == RegResult::Match) found.push_back(static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(found, Ids({13, 21, 33, 1257, 4242}));

  // Concurrent scans give the same answer.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<RegResult> mine;
      for (int k = 0; k < 20; ++k)
        if (!set.scan(text, &mine) || mine != got) ++wrong;
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PatternSet, RebuildReplacesAndMoveKeepsTheDatabase) {
  PatternSet set;
  set.build({"one", "two"}, REG_OPT_CASELESS);
  set.build({"three"}, REG_OPT_CASELESS);
  std::vector<RegResult> got;
  ASSERT_TRUE(set.scan("one two three", &got));
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::Match}));

  PatternSet moved(std::move(set));
  EXPECT_EQ(set.size(), 0u);
  PatternSet assigned;
  assigned.build({"x", "y"}, 0);
  assigned = std::move(moved);
  EXPECT_GT(assigned.database_bytes(), 0u);
  ASSERT_TRUE(assigned.scan("THREE", &got));
  EXPECT_EQ(got, std::vector<RegResult>({RegResult::Match}));

  PatternSet empty;
  empty.build({}, REG_OPT_CASELESS);
  ASSERT_TRUE(empty.scan("anything", &got));
  EXPECT_TRUE(got.empty());
}

}  // namespace
