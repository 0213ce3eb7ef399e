// Site categorisation: scores from the service's MX answers, the score cache (each host once),
// the score files (records, overlong lines, atomic replacement, a restart), lookups (asked
// once, without any section lock) and the rules that turn scores into profiles.
#include "policy/orvex.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/xml.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/header.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

constexpr int ADS = 0, CHAT = 4, PORN = 22, BUSINESS = 30;

// Builds scores that are 0 in every slot but the listed ones. A later pair for the same index
// overwrites an earlier one. Note that 0 differs from the -1 that a connection's scores hold
// before any lookup.
OrvexScores scores_with(const std::vector<std::pair<int, int>> &set) {
  OrvexScores s{};
  for (auto [index, score] : set) s[static_cast<std::size_t>(index)] = score;
  return s;
}

// Reads the file as raw bytes, so "\r\n" and "\n" come back exactly as stored. A file that cannot
// be opened yields an empty string.
std::string read_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file and writes the bytes unchanged, so tests control line ends
// exactly.
void write_text(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A fresh directory under the system temp path, removed with all its contents on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the XXXXXX in place, which is why the writable buffer of a std::string is
    // passed. On failure path_ stays empty, and each test checks for that before using it.
    std::string pattern = (fs::temp_directory_path() / "orvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps cleanup from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// The service: MX answers by query name, counted; thread-safe.
class Service {
 public:
  std::map<std::string, std::vector<DnsMx>> answers;

  // Counts every call, misses included, before answering. That is what lets tests prove how often
  // a host was asked. nullopt stands for a lookup that failed.
  std::optional<std::vector<DnsMx>> operator()(const std::string &name) {
    std::lock_guard g(lock_);
    ++asked_[name];
    auto it = answers.find(name);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  // operator[] adds a zero entry for a name never asked. This leaves asked_total unchanged.
  int asked(const std::string &name) {
    std::lock_guard g(lock_);
    return asked_[name];
  }
  // Sums all counts. Tests compare it before and after a step to prove that no query at all was
  // made.
  int asked_total() {
    std::lock_guard g(lock_);
    int n = 0;
    for (auto &[name, count] : asked_) n += count;
    return n;
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> asked_;
};

// ---- scores, keys, records -------------------------------------------------------------------

TEST(OrvexScores, CategoryExchangeNamesGiveTheScores) {
  // count is the value orvex_scores_from_mx must return: the number of records whose exchange name
  // was a category name.
  struct Case {
    const char *what;
    std::vector<DnsMx> records;
    int count;
    OrvexScores scores;
  };
  // An exchange name scores only when it equals a category name exactly. The record's preference
  // then becomes that category's score. "mixed" shows that "gambling" lands in slot 9, and a
  // preference of 65535 is kept whole.
  const Case cases[] = {
      {"porn 80 and chat 5", {{80, "porn"}, {5, "chat"}}, 2, scores_with({{PORN, 80}, {CHAT, 5}})},
      {"first and last category", {{1, "ads"}, {2, "business"}}, 2,
       scores_with({{ADS, 1}, {BUSINESS, 2}})},
      {"no category names", {{10, "mail.example.com"}, {20, "porn.example"}}, 0, {}},
      {"names compared exactly", {{80, "PORN"}, {80, "porn."}}, 0, {}},
      {"mixed", {{10, "mx.example.com"}, {70, "gambling"}}, 1, scores_with({{9, 70}})},
      {"no records", {}, 0, {}},
      {"top preference", {{65535, "porn"}}, 1, scores_with({{PORN, 65535}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from all zeros, so only the slots set by the records can differ.
    OrvexScores s{};
    EXPECT_EQ(orvex_scores_from_mx(c.records, &s), c.count);
    EXPECT_EQ(s, c.scores);
  }
  // The index lookup is exact and case-sensitive, and the empty name is not a category.
  EXPECT_EQ(orvex_category_index("adult_education"), 2);
  EXPECT_EQ(orvex_category_index("Adult"), -1);
  EXPECT_EQ(orvex_category_index(""), -1);
}

TEST(OrvexCacheKey, SumsUpperCasedCharacters) {
  // "a": 8111 + 65 * 20 + (65 >> 4) + (65 >> 2) = 9431, in bucket 1320.
  EXPECT_EQ(orvex_cache_key(8111, "a"), 1320u);
  // Upper-casing before summing gives "a" and "A" the same bucket.
  EXPECT_EQ(orvex_cache_key(8111, "A"), 1320u);
  // With no characters there is nothing to sum, so the empty name falls in bucket 0.
  EXPECT_EQ(orvex_cache_key(8111, ""), 0u);
  EXPECT_EQ(orvex_cache_key(8111, "www.Example.COM"), orvex_cache_key(8111, "WWW.EXAMPLE.com"));
  // Whatever the length of the name, the key stays below the bucket count passed in (7 here).
  for (const char *name : {"x", "www.example.com", "a.very.long.host.name.under.some.zone.test"})
    EXPECT_LT(orvex_cache_key(7, name), 7u) << name;
}

TEST(OrvexCache, HoldsEachHostOnce) {
  // Three buckets for up to four hosts force shared buckets. This makes the test exercise finding
  // a host among others in the same bucket.
  OrvexCache cache(3);  // few buckets: hosts share them
  const OrvexScores a = scores_with({{PORN, 80}}), b = scores_with({{CHAT, 5}});
  EXPECT_EQ(cache.upsert("one.test", a), 1u);
  EXPECT_EQ(cache.upsert("two.test", a), 2u);
  EXPECT_EQ(cache.upsert("three.test", a), 3u);
  EXPECT_EQ(cache.upsert("one.test", b), 3u) << "an update replaces, never appends";
  EXPECT_EQ(cache.find("one.test"), b);
  // added counts changes still to be saved: three new hosts plus one changed value give 4.
  EXPECT_EQ(cache.added(), 4u);
  EXPECT_EQ(cache.upsert("one.test", b), 3u);
  EXPECT_EQ(cache.added(), 4u) << "the same scores again are nothing new to save";
  // insert_if_absent returns false for a known host and keeps the value it had (a, checked next).
  EXPECT_FALSE(cache.insert_if_absent("two.test", b)) << "a file never overrides what is known";
  EXPECT_EQ(cache.find("two.test"), a);
  EXPECT_TRUE(cache.insert_if_absent("four.test", b));
  EXPECT_EQ(cache.added(), 4u) << "what a file gave is on disk already";
  // purge reports whether the host was present, so a second purge of the same host is false.
  EXPECT_TRUE(cache.purge("two.test"));
  EXPECT_FALSE(cache.purge("two.test"));
  EXPECT_FALSE(cache.find("two.test"));
  // one, three and four remain after two was purged.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("nowhere.test"));

  // The snapshot records the entries and the added count as they stood when it was taken.
  const OrvexCache::Snapshot snap = cache.snapshot();
  EXPECT_EQ(snap.entries.size(), 3u);
  EXPECT_EQ(snap.added, 4u);
  cache.upsert("five.test", a);  // while the snapshot is being written
  // saved subtracts only the snapshot's count: 5 added by now minus the 4 the snapshot held leaves
  // 1 for five.test.
  cache.saved(snap);
  EXPECT_EQ(cache.added(), 1u) << "an addition made during a save is saved next time";
}

TEST(OrvexRecords, ParseOnlyWholeRecords) {
  // Thirty-two zero scores: a record line is the host, a tab, then exactly this many
  // comma-separated integers.
  const std::string zeros = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  // The same list with 80 in slot 22 (PORN).
  const std::string scores22 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,80,0,0,0,0,0,0,0,0,0";
  struct Case {
    const char *what;
    std::string line;
    const char *host;  // null: not a record
  };
  // The shorter and longer cases are built by trimming or extending zeros. substr(2) drops one
  // "0,", giving 31 scores. substr(1) and substr(3) replace the first "0" or "0,0" with other text
  // while the count stays 32.
  const Case cases[] = {
      {"record", "www.x.test\t" + scores22, "www.x.test"},
      {"line end", "www.x.test\t" + zeros + "\n", "www.x.test"},
      {"CR LF", "www.x.test\t" + zeros + "\r\n", "www.x.test"},
      {"host normalised", "WWW.X.Test.\t" + zeros, "www.x.test"},
      {"negative scores", "n.test\t-1" + zeros.substr(1), "n.test"},
      {"blanks after commas", "b.test\t0, 0" + zeros.substr(3), "b.test"},
      {"31 scores", "www.x.test\t" + zeros.substr(2), nullptr},
      {"33 scores", "www.x.test\t" + zeros + ",0", nullptr},
      {"trailing comma", "www.x.test\t" + zeros + ",", nullptr},
      {"not a number", "www.x.test\tx" + zeros.substr(1), nullptr},
      {"too large a number", "www.x.test\t99999999999" + zeros.substr(1), nullptr},
      {"junk after", "www.x.test\t" + zeros + " x", nullptr},
      {"no tab", "www.x.test " + zeros, nullptr},
      {"empty host", "\t" + zeros, nullptr},
      {"host with a blank", "www x.test\t" + zeros, nullptr},
      {"longest host", std::string(ORVEX_HOST_MAX - 5, 'h') + ".test\t" + zeros, "(long)"},
      {"host too long", std::string(ORVEX_HOST_MAX - 4, 'h') + ".test\t" + zeros, nullptr},
      {"empty line", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = orvex_record_parse(c.line);
    // A null host means the line must yield no record at all.
    if (!c.host) {
      EXPECT_FALSE(record);
      continue;
    }
    ASSERT_TRUE(record);
    // "(long)" is a marker for the case whose host is ORVEX_HOST_MAX characters long; only its
    // length is checked. (ORVEX_HOST_MAX - 5) 'h' characters plus ".test" is exactly the limit,
    // and one more character is rejected.
    if (std::string(c.host) != "(long)") EXPECT_EQ(record->first, c.host);
    else EXPECT_EQ(record->first.size(), ORVEX_HOST_MAX);
  }
  const auto record = orvex_record_parse("www.x.test\t" + scores22);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->second, scores_with({{PORN, 80}}));
  // Writing a record gives back the same text as the parsed line, with no line end appended.
  EXPECT_EQ(orvex_record_text("www.x.test", scores_with({{PORN, 80}})), "www.x.test\t" + scores22);
}

TEST(OrvexFiles, LinesLongerThanTheLimitAreSkippedWhole) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A record for the empty host is a tab followed by the scores, so dropping the first character
  // leaves just the score list.
  const std::string zeros = orvex_record_text("", OrvexScores{}).substr(1);
  // A record padded with blanks to exactly the longest line, and a longer line whose tail,
  // starting just past what a buffer for the longest line holds, is itself a record.
  std::string longest = "fits.test\t";
  std::string padded = zeros;
  // Blanks go before the first score so that the whole line is exactly ORVEX_LINE_MAX characters.
  // This relies on leading blanks being accepted ahead of a number.
  padded.insert(0, ORVEX_LINE_MAX - longest.size() - zeros.size(), ' ');
  longest += padded;
  ASSERT_EQ(longest.size(), ORVEX_LINE_MAX);
  const std::string tail = "tail.test\t" + zeros;
  // "over.test\t" is 10 characters, so 10 + (ORVEX_LINE_MAX + 1 - 10) puts ORVEX_LINE_MAX + 1
  // characters ahead of the tail. The tail therefore begins one character past a full buffer.
  const std::string overlong = "over.test\t" + std::string(ORVEX_LINE_MAX + 1 - 10, ' ') + tail;
  // Three buffers' worth of blanks make the reader skip an overlong line across several reads, not
  // just one.
  std::string much_longer = "huge.test\t" + std::string(3 * ORVEX_LINE_MAX, ' ') + tail;
  const fs::path file = dir.path() / "scores.orvex";
  // The file opens with an empty line, holds a line that is not a record, and ends without a line
  // end. The count of 3 below is fits, after and last.
  write_text(file, "\n" + longest + "\n" + overlong + "\n" + much_longer + "\nafter.test\t" +
                       zeros + "\ngarbage\nlast.test\t" + zeros);
  OrvexCache cache;
  EXPECT_EQ(orvex_file_read(file.string(), cache), 3);
  EXPECT_TRUE(cache.find("fits.test"));
  EXPECT_TRUE(cache.find("after.test"));
  EXPECT_TRUE(cache.find("last.test")) << "a last line without line end is read";
  EXPECT_FALSE(cache.find("over.test"));
  EXPECT_FALSE(cache.find("huge.test"));
  EXPECT_FALSE(cache.find("tail.test")) << "the tail of an overlong line was read as a record";
  // A missing file is reported as -1, distinct from a file with 0 records.
  EXPECT_EQ(orvex_file_read((dir.path() / "missing.orvex").string(), cache), -1);
}

TEST(OrvexFiles, TheCacheFileIsReplacedWholeAndHoldsEachHostOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The cache file's path is derived from the hints directory alone.
  const fs::path path = orvex_cache_path(dir.str());
  OrvexCache cache;
  cache.upsert("a.test", scores_with({{PORN, 80}}));
  cache.upsert("b.test", scores_with({{CHAT, 5}}));
  ASSERT_TRUE(orvex_file_write(dir.str(), cache.snapshot()));
  const std::string first = read_text(path);
  EXPECT_EQ(first.front(), '\n') << "every record follows a line end";
  // A reader that opened the file before the next save keeps reading the whole old file.
  const fs::path reader = dir.path() / "reader";
  // The hard link shares the inode of the current file. If the next save replaced the file by
  // renaming a new one over it, the link still shows the old text. A save that rewrote the file in
  // place would change it.
  fs::create_hard_link(path, reader);
  cache.upsert("a.test", scores_with({{PORN, 90}}));
  cache.upsert("c.test", scores_with({{ADS, 1}}));
  ASSERT_TRUE(orvex_file_write(dir.str(), cache.snapshot()));
  EXPECT_EQ(read_text(reader), first) << "the old file was changed in place";
  // After a successful save, no temporary new file is left next to the cache file.
  EXPECT_FALSE(fs::exists(orvex_cache_new_path(dir.str())));
  // Written again and again, each host stays once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(orvex_file_write(dir.str(), cache.snapshot()));
  const std::string text = read_text(path);
  for (const char *host : {"a.test", "b.test", "c.test"}) {
    std::size_t n = 0;
    // Searching for "\n" + host + "\t" counts only records that begin with that exact host. This
    // is why every record follows a line end.
    for (std::size_t at = text.find(std::string("\n") + host + "\t"); at != std::string::npos;
         at = text.find(std::string("\n") + host + "\t", at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << host << " in\n" << text;
  }
  OrvexCache reread;
  // a, b and c read back as three records, with a.test carrying its newer score.
  EXPECT_EQ(orvex_file_read(path.string(), reread), 3);
  EXPECT_EQ(reread.find("a.test"), scores_with({{PORN, 90}}));

  // A new file that cannot be made leaves the old one alone.
  fs::create_directory(orvex_cache_new_path(dir.str()));
  // d.test gives the snapshot something new, so the save is attempted.
  cache.upsert("d.test", OrvexScores{});
  LogCapture log;
  EXPECT_FALSE(orvex_file_write(dir.str(), cache.snapshot()));
  EXPECT_TRUE(log.has("Orvex: failed to create "));
  EXPECT_EQ(read_text(path), text);
}

TEST(OrvexRules, RangeIsSplitAtTheLastMinus) {
  struct Case {
    const char *text;
    int low, high;
  };
  // Each part is read for its leading number and the rest ignored, with an empty part giving 0.
  // "-5--1" splits at its last minus into "-5-" and "1", giving -5 and 1. "10-" gives a high of 0.
  const Case cases[] = {
      {"50-100", 50, 100}, {"50", 50, 50}, {"0-0", 0, 0}, {"-5", 0, 5},
      {"10-", 10, 0},      {"a-b", 0, 0},  {"-5--1", -5, 1}, {"7x-9y", 7, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvex_range_parse(c.text), std::make_pair(c.low, c.high));
  }
}

// ---- the section -------------------------------------------------------------------------------

struct Doc {
  // By default the section is enabled, has no hints directory, uses zone cat.test and has no
  // rules.
  bool enabled = true;
  std::string hintsdir;
  std::string zone = "cat.test";
  std::vector<Fields> rules;
};

// Puts hintsdir and zone into the XML exactly as given. Tests use this to pass an empty zone or an
// unnormalised one such as ".Cat.Test.".
std::string document(const Doc &d) {
  std::string xml = "<quillmoss><Orvex><enabled>" + std::string(d.enabled ? "true" : "false") +
                    "</enabled><hintsdir>" + d.hintsdir + "</hintsdir><zone>" + d.zone + "</zone>";
  for (const Fields &r : d.rules)
    xml += xml_element("orvex", ORVEX_RULE_FIELDS, {{"enabled", "true"}, {"log", "false"}}, r);
  return xml + "</Orvex></quillmoss>";
}

class OrvexTest : public ::testing::Test {
 protected:
  // The schema is loaded once for all tests of the suite, before any section document is parsed.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    // The global orvex_section points at the fixture's section, so the step functions and lookups
    // act on the section the test loads.
    section = std::make_unique<ORVEX_Section>();
    orvex_section = section.get();
    // std::ref installs the fixture's own Service rather than a copy. Its answers and counts are
    // then the ones the test reads.
    orvex_query_install(std::ref(service));
  }
  void TearDown() override {
    // The query and the global pointer are cleared here, before the fixture's section is destroyed
    // after TearDown.
    orvex_query_install({});
    orvex_section = nullptr;
  }

  void load(const Doc &d, ORVEX_Section *s = nullptr) {
    // Loads into the given section or, by default, the fixture's. This is how the restart test
    // fills a fresh section before swapping it in.
    ASSERT_TRUE(xml_load(s ? *s : *section, document(d)));
  }

  // Parses a plain GET request line, so the URL's host is the one the steps look up.
  ConnectionPtr request(const std::string &url) {
    ConnectionPtr conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(conn->header) << url;
    return conn;
  }

  Service service;
  std::unique_ptr<ORVEX_Section> section;
};

TEST_F(OrvexTest, RulesTurnScoresIntoProfiles) {
  const Fields porn50 = {{"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}};
  struct Case {
    const char *what;
    std::vector<Fields> rules;
    // The step passed to check_profiles: 0 for the first step, 1 for the second.
    int matched;
    std::vector<std::pair<int, int>> scores;  // others 0
    StringList groups;
    StringList profiles;  // after the step; the request starts with "local"
  };
  // As the cases show, the first step ignores rules that name profiles or groups, while the second
  // step applies them only on a match. A rule without categories or without a range adds nothing.
  // A profile is never added twice. Removal leaves a profile gone even when the same rule added
  // it.
  const Case cases[] = {
      {"in range", {porn50}, 0, {{PORN, 80}}, {}, {"local", "adult"}},
      {"below range", {{{"categories", "porn"}, {"scorerange", "90-100"}, {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {}, {"local"}},
      {"single score, other", {{{"categories", "porn"}, {"scorerange", "50"}, {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {}, {"local"}},
      {"single score, equal", {{{"categories", "porn"}, {"scorerange", "50"}, {"addprofiles", "adult"}}},
       0, {{PORN, 50}}, {}, {"local", "adult"}},
      {"range bounds included", {{{"categories", "porn"}, {"scorerange", "80-80"}, {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {}, {"local", "adult"}},
      {"zero score in range", {{{"categories", "chat"}, {"scorerange", "0-10"}, {"addprofiles", "low"}}},
       0, {{PORN, 80}}, {}, {"local", "low"}},
      {"first step ignores a rule naming profiles",
       {{{"profiles", "local"}, {"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {}, {"local"}},
      {"second step applies it",
       {{{"profiles", "local"}, {"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}}},
       1, {{PORN, 80}}, {}, {"local", "adult"}},
      {"second step, profiles do not match",
       {{{"profiles", "staff"}, {"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}}},
       1, {{PORN, 80}}, {}, {"local"}},
      {"second step, groups match",
       {{{"groups", "staff"}, {"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}}},
       1, {{PORN, 80}}, {"staff"}, {"local", "adult"}},
      {"first step ignores a rule naming groups",
       {{{"groups", "staff"}, {"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {"staff"}, {"local"}},
      {"second step applies a rule without lists", {porn50}, 1, {{PORN, 80}}, {}, {"local", "adult"}},
      {"added once", {porn50, porn50}, 0, {{PORN, 80}}, {}, {"local", "adult"}},
      {"removed", {{{"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"},
                    {"removeprofiles", "local,adult"}}},
       0, {{PORN, 80}}, {}, {}},
      {"disabled rule", {{{"enabled", "false"}, {"categories", "porn"}, {"scorerange", "50-100"},
                          {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {}, {"local"}},
      {"unknown category passed over", {{{"categories", "nosuch,porn"}, {"scorerange", "50-100"},
                                         {"addprofiles", "adult"}}},
       0, {{PORN, 80}}, {}, {"local", "adult"}},
      {"any category of the rule", {{{"categories", "chat,porn"}, {"scorerange", "50-100"},
                                     {"addprofiles", "adult"}}},
       0, {{PORN, 80}, {CHAT, 5}}, {}, {"local", "adult"}},
      {"no categories", {{{"scorerange", "0-100"}, {"addprofiles", "adult"}}}, 0, {{PORN, 80}}, {},
       {"local"}},
      {"no range", {{{"categories", "porn"}, {"scorerange", ""}, {"addprofiles", "adult"}}}, 0,
       {{PORN, 80}}, {}, {"local"}},
      {"later rules see earlier changes",
       {porn50, {{"profiles", "adult"}, {"categories", "porn"}, {"scorerange", "0-100"},
                 {"addprofiles", "flagged"}}},
       1, {{PORN, 80}}, {}, {"local", "adult", "flagged"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reloads the section, so rules from earlier cases do not carry over.
    load({true, "", "cat.test", c.rules});
    ConnectionPtr conn = request("http://www.x.test/");
    // Scores are set directly, so these cases test the rules alone and the service is never asked.
    conn->categories = scores_with(c.scores);
    conn->profiles = {"local"};
    conn->groups = c.groups;
    section->check_profiles(conn.get(), c.matched);
    EXPECT_EQ(conn->profiles, c.profiles);
  }
}

TEST_F(OrvexTest, NoScoresOrNoSectionGiveNoProfiles) {
  // A range around -1 would take the "not looked up" mark for a score.
  const Fields negative = {{"categories", "ads,porn"}, {"scorerange", "-5--1"}, {"addprofiles", "x"}};
  // The connection keeps its -1 scores, and the range -5..1 would cover -1. Because no profile is
  // added in either step, a connection that was never looked up is passed over entirely.
  load({true, "", "cat.test", {negative}});
  ConnectionPtr conn = request("http://www.x.test/");
  conn->profiles = {"local"};
  section->check_profiles(conn.get(), 0);
  section->check_profiles(conn.get(), 1);
  EXPECT_EQ(conn->profiles, StringList({"local"}));
  // With the section disabled, even a matching rule and score leave the profiles alone.
  load({false, "", "cat.test", {{{"categories", "porn"}, {"scorerange", "0-100"},
                                 {"addprofiles", "x"}}}});
  conn->categories = scores_with({{PORN, 80}});
  section->check_profiles(conn.get(), 0);
  EXPECT_EQ(conn->profiles, StringList({"local"}));
}

TEST_F(OrvexTest, RulesWithLogSetReportChangesAndMistakes) {
  // The first rule lacks categories and the second has an empty range, and both are logged. The
  // third is just as malformed but silent because log is false. The fourth has an empty first item
  // in its category list and is logged for it, yet porn still matches.
  load({true, "", "cat.test",
        {{{"log", "true"}, {"scorerange", "0-100"}},
         {{"log", "true"}, {"categories", "porn"}, {"scorerange", ""}},
         {{"log", "false"}, {"scorerange", "0-100"}},
         {{"log", "true"}, {"categories", ",porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"},
          {"removeprofiles", "local"}}}});
  ConnectionPtr conn = request("http://www.x.test/");
  // The client address set here is the one that appears in every malformed-entry message.
  conn->ip = "10.0.0.7";
  conn->categories = scores_with({{PORN, 80}});
  conn->profiles = {"local"};
  LogCapture log;
  section->check_profiles(conn.get(), 0);
  EXPECT_EQ(log.count("orvex: [IP:10.0.0.7] malformed entry: category not specified."), 1);
  EXPECT_EQ(log.count("orvex: [IP:10.0.0.7] malformed entry: score range not specified."), 1);
  EXPECT_EQ(log.count("orvex: [IP:10.0.0.7] malformed specification of category"), 1);
  EXPECT_EQ(log.count("Orvex: host:www.x.test Added:  Profile: adult"), 1);
  EXPECT_EQ(log.count("Orvex: host:www.x.test Removed:  Profile: local"), 1);
  // adult was added and local removed by the fourth rule.
  EXPECT_EQ(conn->profiles, StringList({"adult"}));
}

TEST_F(OrvexTest, AHostIsAskedOnceAndOnlyAnswersAreKept) {
  load({});
  service.answers["www.shop.test.cat.test"] = {{80, "porn"}, {5, "chat"}};
  service.answers["plain.test.cat.test"] = {{10, "mx.plain.test"}};
  LogCapture log;
  EXPECT_EQ(section->orvex_cache_search("www.shop.test"), scores_with({{PORN, 80}, {CHAT, 5}}));
  // Upper case and a trailing dot are normalised before the cache and the query, so this second
  // search asks nothing.
  EXPECT_EQ(section->orvex_cache_search("WWW.Shop.Test."), scores_with({{PORN, 80}, {CHAT, 5}}));
  EXPECT_EQ(service.asked("www.shop.test.cat.test"), 1);
  // No category record: a failure, asked again next time.
  EXPECT_FALSE(section->orvex_cache_search("plain.test"));
  EXPECT_FALSE(section->orvex_cache_search("plain.test"));
  EXPECT_EQ(service.asked("plain.test.cat.test"), 2);
  EXPECT_EQ(log.count("Orvex: failed to lookup site: plain.test"), 2);
  // Purged (the test page's refresh): asked again.
  section->orvex_cache_purge("WWW.SHOP.TEST");
  service.answers["www.shop.test.cat.test"] = {{90, "porn"}};
  EXPECT_EQ(section->orvex_cache_search("www.shop.test"), scores_with({{PORN, 90}}));
  EXPECT_EQ(service.asked("www.shop.test.cat.test"), 2);
  // Hosts that are no names are never asked about.
  const int before = service.asked_total();
  // The empty host, a bracketed address, and hosts with a blank, a newline or a slash are rejected
  // before any query.
  for (const char *host : {"", "[::1]", "a b.test", "x\n.test", "a/b.test"})
    EXPECT_FALSE(section->orvex_cache_search(host)) << host;
  EXPECT_EQ(service.asked_total(), before);
  // Without a zone there is no service to ask.
  load({true, "", "", {}});
  EXPECT_FALSE(section->orvex_cache_search("new.test"));
  EXPECT_EQ(service.asked_total(), before);
}

TEST_F(OrvexTest, TheStepsLookUpOncePerRequestAndSkipTheInterface) {
  const Fields adult = {{"categories", "porn"}, {"scorerange", "50-100"}, {"addprofiles", "adult"}};
  // The zone is given with mixed case and dots at both ends. The query name below shows it used as
  // "cat.test".
  load({true, "", ".Cat.Test.", {adult}});
  service.answers["www.shop.test.cat.test"] = {{80, "porn"}};
  ConnectionPtr conn = request("http://www.shop.test/");
  orvex_first(conn.get());
  orvex_second(conn.get());
  EXPECT_EQ(conn->categories[PORN], 80);
  // The request had no profiles, so the second step's rule leaves only adult.
  EXPECT_EQ(conn->profiles, StringList({"adult"}));
  EXPECT_EQ(service.asked("www.shop.test.cat.test"), 1);
  // A failed lookup is not repeated by the later steps of the same request, but by the next.
  for (int i = 0; i < 2; ++i) {
    ConnectionPtr unknown = request("http://unknown.test/");
    orvex_first(unknown.get());
    orvex_second(unknown.get());
    orvex_second(unknown.get());
  }
  EXPECT_EQ(service.asked("unknown.test.cat.test"), 2);
  ConnectionPtr cfg = request("http://quillmoss.cfg/");
  orvex_first(cfg.get());
  // The interface host is skipped, so its scores keep the -1 mark of "not looked up".
  EXPECT_EQ(cfg->categories[0], -1);
  EXPECT_EQ(service.asked("quillmoss.cfg.cat.test"), 0);
  // A disabled section makes the first step ask nothing.
  load({false, "", "cat.test", {}});
  ConnectionPtr off = request("http://other.test/");
  orvex_first(off.get());
  EXPECT_EQ(service.asked("other.test.cat.test"), 0);
}

TEST_F(OrvexTest, ASlowServiceHoldsUpNeitherOtherRequestsNorAReload) {
  load({});
  std::mutex m;
  std::condition_variable cv;
  bool asking = false, release = false;
  // Replaces the fixture's service for this test only. Every name but slow.test answers "news"
  // with 5, which is slot 21.
  orvex_query_install([&](const std::string &name) -> std::optional<std::vector<DnsMx>> {
    if (name != "slow.test.cat.test") return std::vector<DnsMx>{{5, "news"}};
    std::unique_lock g(m);
    asking = true;
    cv.notify_all();
    // The wait is bounded so that a broken release cannot hang the test forever.
    cv.wait_for(g, 20s, [&] { return release; });
    return std::vector<DnsMx>{{60, "porn"}};
  });
  ConnectionPtr slow = request("http://slow.test/");
  std::future<void> slow_step = std::async(std::launch::async, [&] { orvex_first(slow.get()); });
  {
    std::unique_lock g(m);
    // The other request and the reload start only once the slow query is in progress.
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return asking; }));
  }
  ConnectionPtr other = request("http://fast.test/");
  std::future<void> fast_step = std::async(std::launch::async, [&] { orvex_first(other.get()); });
  std::future<bool> reload = std::async(std::launch::async, [&] {
    return bool(xml_load(*section, document({true, "", "cat.test", {}})));
  });
  // Both checks are taken while the slow query still blocks. Each must finish within 5 s.
  const bool fast_done = fast_step.wait_for(5s) == std::future_status::ready;
  const bool reload_done = reload.wait_for(5s) == std::future_status::ready;
  {
    // Releasing before get lets the slow step finish at once instead of after its 20 s wait.
    std::lock_guard g(m);
    release = true;
    cv.notify_all();
  }
  slow_step.get();
  EXPECT_TRUE(fast_done) << "another request waited for the slow answer";
  EXPECT_TRUE(reload_done) << "a reload waited for the slow answer";
  EXPECT_EQ(other->categories[21], 5);
  EXPECT_EQ(slow->categories[PORN], 60);
}

TEST_F(OrvexTest, TheCacheFileSurvivesARestartWithEachHostOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The directory does not exist yet; only the first save that has something to write creates it.
  const std::string hints = (dir.path() / "hints").string();  // made by the first save
  load({true, hints, "cat.test", {}});
  LogCapture log;
  // With nothing added, no file and no directory are created.
  section->orvex_dnstofile_insert();
  EXPECT_FALSE(fs::exists(hints)) << "nothing was added: nothing to write";
  service.answers["a.test.cat.test"] = {{80, "porn"}};
  service.answers["b.test.cat.test"] = {{5, "chat"}};
  service.answers["c.test.cat.test"] = {{1, "ads"}};
  ASSERT_TRUE(section->orvex_cache_search("a.test"));
  ASSERT_TRUE(section->orvex_cache_search("b.test"));
  section->orvex_dnstofile_insert();
  const fs::path file = orvex_cache_path(hints);
  ASSERT_TRUE(fs::exists(file));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Nothing has been added since the last save, so this call must not write again. A rewrite would
  // give the file a new inode.
  section->orvex_dnstofile_insert();
  struct stat unchanged {};
  ASSERT_EQ(::stat(file.c_str(), &unchanged), 0);
  EXPECT_EQ(before.st_ino, unchanged.st_ino) << "nothing new: the file is not rewritten";

  // A private file names b.test too, and a host of its own; it wins over the cache file.
  write_text(fs::path(hints) / "mine.orvex",
             "\n" + orvex_record_text("b.test", scores_with({{CHAT, 99}})) + "\n" +
                 orvex_record_text("p.test", scores_with({{BUSINESS, 7}})) + "\n");
  // q.test in ignored.txt must never reach the cache.
  write_text(fs::path(hints) / "ignored.txt", orvex_record_text("q.test", OrvexScores{}) + "\n");

  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    auto next = std::make_unique<ORVEX_Section>();
    // The global pointer moves to the new section before it is loaded. Moving it into the fixture
    // then destroys the old section.
    orvex_section = next.get();
    load({true, hints, "cat.test", {}}, next.get());
    section = std::move(next);
    // Files are read into the new section's cache before any search, so known hosts need no query.
    section->orvex_filetocache_insert();
    const int asked = service.asked_total();
    EXPECT_EQ(section->orvex_cache_search("a.test"), scores_with({{PORN, 80}}));
    // 99 comes from mine.orvex, not from the cache file's value of 5.
    EXPECT_EQ(section->orvex_cache_search("b.test"), scores_with({{CHAT, 99}}));
    EXPECT_EQ(section->orvex_cache_search("p.test"), scores_with({{BUSINESS, 7}}));
    EXPECT_EQ(service.asked_total(), asked) << "a known host was asked again";
    EXPECT_FALSE(section->cache().find("q.test"));
    // c.test is asked on the first restart only. After that save it comes from the cache file.
    ASSERT_TRUE(section->orvex_cache_search("c.test"));
    section->orvex_dnstofile_insert();
  }
  const std::string text = read_text(file);
  // p.test came only from the private file, yet it too is in the cache file exactly once after
  // three restarts.
  for (const char *host : {"a.test", "b.test", "c.test", "p.test"}) {
    std::size_t n = 0;
    for (std::size_t at = text.find(std::string("\n") + host + "\t"); at != std::string::npos;
         at = text.find(std::string("\n") + host + "\t", at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << host << " in\n" << text;
  }
}

TEST_F(OrvexTest, TheFeedIsLookedUpThenRemoved) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  load({});
  service.answers["alpha.test.cat.test"] = {{3, "news"}};
  const fs::path feed = dir.path() / "feed";
  // The feed holds blank lines and ALPHA.test, which repeats alpha.test after normalising. Each
  // distinct host is asked once.
  write_text(feed, "\nalpha.test\nbeta.test\n\nALPHA.test\n");
  LogCapture log;
  section->get_access_log_url(feed.string());
  EXPECT_FALSE(fs::exists(feed));
  EXPECT_EQ(service.asked("alpha.test.cat.test"), 1);
  // beta.test has no answer, but it is still asked once.
  EXPECT_EQ(service.asked("beta.test.cat.test"), 1);
  // Only the answered host ends up in the cache. The feed file itself is deleted after reading.
  EXPECT_TRUE(section->cache().find("alpha.test"));
}

}  // namespace
