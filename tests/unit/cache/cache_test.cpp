// The cache store: journal lines and file names, objects written to a disk store and found
// again after a restart, the damaged states a crash can leave (each a miss, never a short
// object), journal rewrites, readers following a write, size bounds, cleaning, the deletion
// list and configuration changes. Sections are loaded from documents against the real schema;
// every disk store lives in a temporary folder of its own.
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache_fixture.h"
#include "core/filebuf.h"
#include "core/hash.h"
#include "core/misc.h"
#include "http/connection.h"
#include "net/socket.h"
#include "testutil.h"
#include "config/xml.h"

namespace {

namespace fs = std::filesystem;

using namespace cache_fixture;

// Bounds of the refresh rule, distinct from every default so that their origin shows.
constexpr unsigned RULE_MINAGE = 7, RULE_MAXAGE = 86407, RULE_DEFAULTAGE = 3607,
                   RULE_LMFACTOR = 27;

// ---- files ----

std::string read_file(const std::string &path) {
  // A missing file reads as an empty string, because the unopened buffer yields no characters; the
  // damage cases rely on this when a file or journal is gone.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string &path, const std::string &text, bool append = false) {
  // Truncating by default makes each call replace the whole file; append is used to add a journal
  // line or one extra byte to an object file.
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// Returns the lowercase hex MD5 of data, 32 digits for MD5; the store tests compare a journalled
// checksum against its first 31 digits.
std::string md5_hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high nibble comes first, so byte 0xa3 becomes "a3".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Joins fields with one tab between them and none at the ends, so tabs({"128", "k", "5"}) gives
// "128\tk\t5", the shape of a journal line without its newline.
std::string tabs(std::initializer_list<std::string> fields) {
  std::string out;
  for (const std::string &f : fields) {
    // Comparing addresses, not text, finds the first element even when a later field has the same
    // value.
    if (&f != fields.begin()) out += '\t';
    out += f;
  }
  return out;
}

// Empty fields are kept: "1\t\t" splits into {"1", "", ""}. The "empty atime" damage case depends
// on the empty field surviving.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    // With no separator left, substr(start, npos) takes the rest of the text, so the last field is
    // never lost.
    out.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The journal's lines split into fields (empty lines skipped).
std::vector<std::vector<std::string>> journal_lines(const std::string &path) {
  // Dropping empty lines hides the leading newline of the appended form and the trailing newline
  // of the rewritten form, so both read as the same records.
  std::vector<std::vector<std::string>> out;
  for (const std::string &line : split(read_file(path), '\n'))
    if (!line.empty()) out.push_back(split(line, '\t'));
  return out;
}

// ---- configuration ----

std::string cache_document(const CacheConfig &c) {
  // The refresh rule's bounds are the RULE_ constants, so a journalled or indexed bound equal to
  // one of them shows it came from the rule and not from a journal line.
  static const XmlFields refresh_defaults = {
      {"enabled", "true"},
      {"cache", "true"},
      {"minage", std::to_string(RULE_MINAGE)},
      {"maxage", std::to_string(RULE_MAXAGE)},
      {"defaultage", std::to_string(RULE_DEFAULTAGE)},
      {"lmfactor", std::to_string(RULE_LMFACTOR)}};
  return cache_fixture::cache_document(c, refresh_defaults);
}

// ---- objects ----

// Writes key from `head` and `body` (added in slices of `step`) and closes it complete. With
// a connection the object goes to a store; without one it stays in memory.
::testing::AssertionResult put(CacheSection &cache, CONNECTION_T *conn, const std::string &key,
                               const std::string &body, std::size_t step = 7000,
                               const std::string &head = HEAD) {
  // Opening with a head and CACHE_WRITING creates the object. A null result means the cache
  // refused it, as for a switched-off cache or an announced length beyond the store.
  CACHEMAP *e = cache.cache_open(conn, key.c_str(), head.c_str(), CACHE_WRITING);
  if (!e) return ::testing::AssertionFailure() << "creation of " << key << " refused";
  for (std::size_t at = 0; at < body.size(); at += step) {
    // The last slice is cut to what remains. With step 7000 a 200000-byte body goes in 28 slices
    // of 7000 and a final one of 4000.
    if (cache.add(e, body.data() + at, std::min(step, body.size() - at)) != 0) {
      // A failed add closes the object as incomplete, so no half body is left behind as a complete
      // object.
      cache.cache_close(e, false);
      return ::testing::AssertionFailure() << key << " dropped at byte " << at;
    }
  }
  // Closing with true marks the write complete. Depending on minsize or an empty body, the object
  // can still vanish here, and put reports success anyway.
  cache.cache_close(e, true);
  return ::testing::AssertionSuccess();
}

// The body served for key, nothing on a miss. The use taken is given back.
std::optional<std::string> get(CacheSection &cache, const std::string &key) {
  // A null connection, null head and zero flags make this a plain lookup. A hit takes one use that
  // the close below gives back.
  CACHEMAP *e = cache.cache_open(nullptr, key.c_str(), nullptr, 0);
  if (!e) return std::nullopt;
  // The Filebuf belongs to the caller, so it stays readable after cache_close and is copied into a
  // string only then.
  std::unique_ptr<Filebuf> body = cache.read_filebuf(e);
  cache.cache_close(e, false);
  if (!body) return std::nullopt;
  return std::string(body->view());
}

// A copy of the indexed object's record fields (no pointers), if indexed.
struct Record {
  // Only plain values are copied, so the record stays valid after the indexed entry changes or
  // goes.
  int flags = 0;
  unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
};
std::optional<Record> record(CacheSection &cache, const std::string &key) {
  std::optional<Record> out;
  // Every indexed entry is visited. The result is empty when no entry has this key.
  cache.for_each([&](CACHEMAP &e) {
    if (e.key == key)
      out = Record{e.flags, e.minage, e.maxage, e.defaultage, e.lmfactor};
  });
  return out;
}

// Setting atime directly fixes the order in which cleaning sees objects, with no waiting between
// writes.
void set_atime(CacheSection &cache, const std::string &key, time_t atime) {
  cache.for_each([&](CACHEMAP &e) {
    if (e.key == key) e.atime = atime;
  });
}

// Waits (bounded) until the cache clock has left the second `t`.
void wait_past(time_t t) {
  // Polls every 10 ms, at most 300 times (about three seconds), and returns quietly if the clock
  // still has not moved on.
  for (int i = 0; i < 300 && utc_time() <= t; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The schema is loaded once for the whole suite. Each test gets a fresh folder made by mkdtemp,
// and that folder is removed after the test.
class CacheStoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // An ASSERT in SetUpTestSuite stops the suite's tests from running on a missing schema.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place in the string's buffer, so after the call pattern names
    // the folder it created.
    std::string pattern = (fs::temp_directory_path() / "cache_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The deletion list is shared by every test, so it is flushed before the folder goes and no
    // queued path is left for the next test.
    unlink_list_flush();
    std::error_code ec;
    // The error_code overload reports a failed removal there instead of throwing from TearDown.
    fs::remove_all(root_, ec);
  }

  // A folder of its own under the test's temporary folder.
  std::string folder(const std::string &name) {
    // create_directories does nothing when the folder exists, so asking for the same name twice
    // gives the same path.
    const std::string path = root_ + "/" + name;
    fs::create_directories(path);
    return path;
  }
  // Builds a configuration with one disk store. A "path" given in store is replaced by path.
  static CacheConfig disk(const std::string &path, XmlFields globals = {},
                          XmlFields store = {}) {
    store["path"] = path;
    CacheConfig c;
    c.globals = std::move(globals);
    c.stores = {store};
    return c;
  }
  static std::unique_ptr<CacheSection> start(const CacheConfig &c) {
    // EXPECT rather than ASSERT: a failed load is reported, but the section is still returned so
    // the caller's code can go on.
    auto cache = std::make_unique<CacheSection>();
    EXPECT_TRUE(xml_load(*cache, cache_document(c)));
    return cache;
  }

  std::string root_;
  // Passing &conn to put sends the object to a store; nullptr keeps it in memory only.
  CONNECTION_T conn;
};

// ---- free functions ---------------------------------------------------------------------

TEST(CacheFunctions, FlagStringNamesSetBitsInOrder) {
  // Names come in ascending bit order, joined by ", ". Bits without a name, such as CACHE_WAITERS
  // or 0x4000, add nothing. With 0x3fff this gives thirteen names.
  const struct {
    int flags;
    const char *names;
  } cases[] = {
      {0, ""},
      {CACHE_WRITING, "CACHE_WRITING"},
      {CACHE_DISK, "CACHE_DISK"},
      {CACHE_FORCE, "CACHE_FORCE"},
      {CACHE_WAITERS, ""},
      {0x281, "CACHE_WRITING, CACHE_DISK"},
      {CACHE_MEM | CACHE_INVALID, "CACHE_INVALID, CACHE_MEM"},
      {0x4000, ""},
      {0x3fff,
       "CACHE_WRITING, CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, "
       "CACHE_VIOLATION, CACHE_OFFLINE, CACHE_DISK, CACHE_MEM, CACHE_CLEAN, CACHE_BUFFERWAIT, "
       "CACHE_DISCARD, CACHE_FORCE"},
  };
  // Failure messages print the flags in hex, so they can be compared with the table.
  for (const auto &c : cases) EXPECT_EQ(flag_string(c.flags), c.names) << std::hex << c.flags;
}

TEST(CacheFunctions, JournalLineForms) {
  // Every field is set to a distinct value, so a field written out of place shows in the
  // comparison.
  CACHEMAP e;
  e.flags = 0x380;
  e.key = "http://a:80/";
  e.size = 1234;
  e.mtime = 1700000000;
  e.atime = 1700000100;
  e.minage = 1;
  e.maxage = 2;
  e.defaultage = 3;
  e.lmfactor = 4;
  e.checksum = "abc";
  // 896 is 0x380 in decimal. The fields are flags, key, size, mtime, atime, the four bounds and
  // the checksum, separated by tabs.
  const std::string fields = "896\thttp://a:80/\t1234\t1700000000\t1700000100\t1\t2\t3\t4\tabc";
  // The appended form puts its newline before the line and the rewritten form after it. Both have
  // the same length.
  EXPECT_EQ(journal_line(e, true), "\n" + fields);
  EXPECT_EQ(journal_line(e, false), fields + "\n");
}

// The key is the only field whose length varies here, so its length alone steers the line to its
// limit.
TEST(CacheFunctions, JournalLineLongerThanItsBufferIsEmpty) {
  CACHEMAP e;
  // The checksum is fixed at "0", so the bare line has all ten fields with the shortest values.
  e.checksum = "0";
  const std::size_t bare = journal_line(e, true).size();
  ASSERT_EQ(journal_line(e, false).size(), bare);
  for (bool appended : {true, false}) {
    SCOPED_TRACE(appended ? "appended" : "rewritten");
    // The key is sized so the line is exactly JOURNAL_LINE_MAX - 1 characters long, the longest
    // form accepted.
    e.key.assign(JOURNAL_LINE_MAX - 1 - bare, 'k');
    EXPECT_EQ(journal_line(e, appended).size(), JOURNAL_LINE_MAX - 1);
    e.key += 'k';
    // One character more and the result is empty in both forms, not a cut-off line.
    EXPECT_EQ(journal_line(e, appended), "");
  }
}

TEST(CacheFunctions, FileNameKnownAnswer) {
  // Files are found again after a restart through cache_filename, so these are fixed answers. Any
  // change stops lookups of files written before it.
  EXPECT_EQ(hash_key(CACHE_BUCKETS, "http://a:80/"), 10997u);
  EXPECT_EQ(cache_filename("P", "http://a:80/"), "P/0e/a3f8e0b603718fa2d5fec9fc224aa546");
}

TEST(CacheFunctions, CleanTarget) {
  // The expected targets follow one rule: the byte count less the larger of 10000000 and
  // freeextra, never below zero. For example, 30000000 with freeextra 5000000 gives 20000000, and
  // 14999999 with 15000000 gives 0. The UINT64_MAX rows check that nothing wraps.
  const struct {
    uint64_t bytes, freeextra, target;
  } cases[] = {
      {0, 0, 0},
      {5000000, 0, 0},
      {10000000, 0, 0},
      {10000001, 0, 1},
      {30000000, 5000000, 20000000},
      {30000000, 15000000, 15000000},
      {15000000, 15000000, 0},
      {14999999, 15000000, 0},
      {5, UINT64_MAX, 0},
      {UINT64_MAX, 0, UINT64_MAX - 10000000},
  };
  for (const auto &c : cases)
    EXPECT_EQ(clean_target(c.bytes, c.freeextra), c.target) << c.bytes << " " << c.freeextra;
}

TEST(CacheFunctions, KeyValidity) {
  // Empty keys are refused, and so is any key with a byte below 0x20 or equal to 0x7f. Tab and
  // newline would split a journal line. Bytes above 0x7f, as in UTF-8, are accepted.
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {"http://a:80/", true},
      {"http://a:80/\xc3\xa9~ !", true},
      {"", false},
      {"http://a:80/\tb", false},
      {"http://a:80/\rb", false},
      {"http://a:80/\nb", false},
      {std::string("http://a:80/\0b", 14), false},
      {"http://a:80/\x1f", false},
      {"\x01http://a:80/", false},
      {"http://a:80/\x7f", false},
  };
  for (const auto &c : cases) EXPECT_EQ(cache_key_valid(c.key), c.valid) << c.key;
}

// ---- a disk store and its restart -----------------------------------------------------------

TEST_F(CacheStoreTest, StoredObjectSurvivesRestart) {
  // Each variant gets its own folder, so the checksummed run never reads the plain run's journal.
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "checksummed" : "plain");
    const std::string dir = folder(checksum ? "sum" : "plain");
    const CacheConfig cfg = disk(dir, {}, {{"checksum", checksum ? "true" : "false"}});
    const std::string key = "http://example.com:80/page";
    // Larger than one mapping step, so the file is grown, and cut back when complete.
    const std::string body = body_of(200000);
    // The same name is computed both for writing and for finding the file again, so the path can
    // be checked directly.
    const std::string file = cache_filename(dir, key);
    {
      auto cache = start(cfg);
      ASSERT_TRUE(put(*cache, &conn, key, body));
      // After a complete close the file holds exactly head plus body, with no grown slack left at
      // its end.
      EXPECT_EQ(read_file(file), HEAD + body);
      EXPECT_EQ(get(*cache, key), body);

      const auto lines = journal_lines(dir + "/journal");
      // At least two lines: one written when the write began, which still carries CACHE_WRITING,
      // and one written when it closed.
      ASSERT_GE(lines.size(), 2u);
      EXPECT_TRUE(std::stoi(lines.front()[0]) & CACHE_WRITING);
      const auto &last = lines.back();
      ASSERT_EQ(last.size(), 10u);
      // Of the three flags, only CACHE_DISK may remain on the closing line.
      EXPECT_EQ(std::stoi(last[0]) & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK), CACHE_DISK);
      EXPECT_EQ(last[1], key);
      // The size field counts the head as well as the body.
      EXPECT_EQ(last[2], std::to_string(HEAD.size() + body.size()));
      EXPECT_EQ(last[5], std::to_string(RULE_MINAGE));
      EXPECT_EQ(last[6], std::to_string(RULE_MAXAGE));
      EXPECT_EQ(last[7], std::to_string(RULE_DEFAULTAGE));
      EXPECT_EQ(last[8], std::to_string(RULE_LMFACTOR));
      // The journalled checksum is the first 31 hex digits of the MD5 of head plus body, or "0"
      // when checksums are off.
      EXPECT_EQ(last[9], checksum ? md5_hex(HEAD + body).substr(0, 31) : "0");
    }
    // The first section was destroyed at the end of the block, so this one rebuilds its index from
    // the journal alone.
    auto again = start(cfg);
    EXPECT_TRUE(again->exists(key));
    EXPECT_EQ(get(*again, key), body);
    const auto stores = again->stores_get();
    ASSERT_EQ(stores.size(), 1u);
    // One object, counted with head and body bytes, shows the restart did not count the key twice
    // from its two lines.
    EXPECT_EQ(stores[0].objects, 1);
    EXPECT_EQ(stores[0].bytes, HEAD.size() + body.size());
  }
}

// What a crash, a full disk or a hand can leave in a store folder, and what a restart makes
// of it. A damaged object is a miss, never a short or changed body.
TEST_F(CacheStoreTest, RestartOverDamagedStore) {
  // Everything a damage step needs: the key, the object and journal paths, the full MD5 and the
  // journalled size.
  struct Stored {
    std::string key, file, journal, md5;
    std::size_t size;
    std::string size_text() const { return std::to_string(size); }
  };
  // MISS_FILE_DELETED also expects the restart to queue the file for deletion. MISS leaves the
  // file unchecked, because it is gone already or its fate is not defined.
  enum Outcome { HIT, MISS, MISS_FILE_DELETED };
  struct Case {
    const char *what;
    bool checksum;
    std::function<void(const Stored &)> damage;
    Outcome outcome;
  };
  using S = const Stored &;
  // appended adds a line in the appended form after the last good line. only replaces the whole
  // journal with a single line in the rewritten form.
  const auto appended = [](std::function<std::string(S)> line) {
    return [line](S s) { write_file(s.journal, "\n" + line(s), true); };
  };
  const auto only = [](std::function<std::string(S)> line) {
    return [line](S s) { write_file(s.journal, line(s) + "\n"); };
  };
  const Case cases[] = {
      {"file cut short", false, [](S s) { fs::resize_file(s.file, s.size - 1); },
       MISS_FILE_DELETED},
      {"file missing", false, [](S s) { fs::remove(s.file); }, MISS},
      {"file empty", false, [](S s) { fs::resize_file(s.file, 0); }, MISS_FILE_DELETED},
      {"file longer than journalled", false, [](S s) { write_file(s.file, "x", true); },
       MISS_FILE_DELETED},
      {"last line still writing", false,
       appended([](S s) { return tabs({"129", s.key, s.size_text(), "1", "1"}); }),
       MISS_FILE_DELETED},
      {"last line invalidated", false,
       appended([](S s) { return tabs({"130", s.key, s.size_text(), "1", "1"}); }),
       MISS_FILE_DELETED},
      {"body byte changed, checksummed", true,
       [](S s) {
         std::string data = read_file(s.file);
         // Flipping the lowest bit of the last byte keeps the size, so only the checksum can tell
         // the file is changed.
         data.back() ^= 1;
         write_file(s.file, data);
       },
       MISS_FILE_DELETED},
      {"journalled checksum differs in its last digit", true,
       only([](S s) {
         // Only the 31st digit changes. Writing '1' over '0', and '0' over anything else, makes
         // sure it really differs.
         std::string sum = s.md5.substr(0, 31);
         sum.back() = sum.back() == '0' ? '1' : '0';
         // Ten fields with all four bounds zero, so only the checksum differs from a valid line.
         return tabs({"128", s.key, s.size_text(), "1", "1", "0", "0", "0", "0", sum});
       }),
       MISS_FILE_DELETED},
      {"only a line of four fields", false,
       only([](S s) { return tabs({"128", s.key, s.size_text(), "1"}); }), MISS},
      {"only a line with a non-numeric size", false,
       only([](S s) { return tabs({"128", s.key, s.size_text() + "x", "1", "1"}); }), MISS},
      // A line that is ignored leaves the state before it: each would say "still writing".
      {"four-field line after it ignored", false,
       appended([](S s) { return tabs({"129", s.key, s.size_text(), "1"}); }), HIT},
      {"non-numeric flags ignored", false,
       appended([](S s) { return tabs({"1x", s.key, s.size_text(), "1", "1"}); }), HIT},
      {"non-numeric size ignored", false,
       appended([](S s) { return tabs({"129", s.key, "12a", "1", "1"}); }), HIT},
      {"negative mtime ignored", false,
       appended([](S s) { return tabs({"129", s.key, s.size_text(), "-1", "1"}); }), HIT},
      {"empty atime ignored", false,
       appended([](S s) { return tabs({"129", s.key, s.size_text(), "1", ""}); }), HIT},
      {"non-numeric bound ignored", false,
       appended([](S s) {
         // "7x" in the maxage position makes the whole line ignored, not just that field.
         return tabs({"129", s.key, s.size_text(), "1", "1", "0", "7x", "0", "0", "0"});
       }),
       HIT},
      {"bound beyond 32 bits ignored", false,
       appended([](S s) {
         // 4294967296 is one more than the largest 32-bit unsigned value, so the bound cannot be
         // stored and the line is ignored.
         return tabs({"129", s.key, s.size_text(), "1", "1", "4294967296", "0", "0", "0", "0"});
       }),
       HIT},
      {"full 32-digit checksum read as its 31 digits", true,
       only([](S s) {
         // All 32 digits of the MD5 are given. Only the first 31 are compared, so the object stays
         // a hit.
         return tabs({"128", s.key, s.size_text(), "1", "1", "0", "0", "0", "0", s.md5});
       }),
       HIT},
      {"only journal.new left", false,
       [](S s) { fs::rename(s.journal, s.journal + ".new"); }, HIT},
  };
  // n gives each case its own folder and body.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = folder("case" + std::to_string(n++));
    const CacheConfig cfg = disk(dir, {}, {{"checksum", c.checksum ? "true" : "false"}});
    const std::string key = "http://example.com:80/damaged";
    const std::string body = body_of(5000, static_cast<unsigned>(n));
    const Stored s{key, cache_filename(dir, key), dir + "/journal", md5_hex(HEAD + body),
                   HEAD.size() + body.size()};
    {
      // The first section is destroyed before the damage, so the damage meets a closed store as a
      // crash would leave it.
      auto first = start(cfg);
      ASSERT_TRUE(put(*first, &conn, key, body));
    }
    c.damage(s);
    auto cache = start(cfg);
    const std::optional<std::string> got = get(*cache, key);
    if (c.outcome == HIT) {
      EXPECT_EQ(got, body);
    } else {
      // gtest builds the message only when the expectation fails, so got->size() is evaluated only
      // when got holds a value.
      EXPECT_FALSE(got.has_value()) << got->size() << " bytes served";
      EXPECT_FALSE(cache->exists(key));
    }
    // Queued deletions happen only at a flush. Without it, the file checks below would see files
    // that are about to go.
    unlink_list_flush();
    if (c.outcome != MISS) {
      EXPECT_EQ(file_exists(s.file), c.outcome == HIT);
    }
  }
}

// Lines of 5 to 8 fields carry no bounds (or not all four): the refresh rule gives them.
TEST_F(CacheStoreTest, JournalLinesWithoutBoundsTakeTheRefreshRule) {
  // Fewer than all four bounds leaves all four to the refresh rule. With all four present they are
  // taken from the line, whether or not a checksum follows.
  const struct {
    const char *extra;  // fields after flags, key, size, mtime, atime
    bool from_rule;
  } cases[] = {
      {"", true},
      {"\t1", true},
      {"\t1\t2\t3", true},
      {"\t1\t2\t3\t4", false},
      {"\t1\t2\t3\t4\t0", false},
  };
  const std::string key = "http://example.com:80/bounds";
  const std::string body = body_of(3000);
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("extra fields: ") + c.extra);
    const std::string dir = folder("bounds" + std::to_string(n++));
    const CacheConfig cfg = disk(dir);
    {
      auto first = start(cfg);
      ASSERT_TRUE(put(*first, &conn, key, body));
    }
    // The journal is replaced by one line with mtime and atime 5 and the case's extra fields. Its
    // size matches the file, so the object loads.
    write_file(dir + "/journal",
               "128\t" + key + "\t" + std::to_string(HEAD.size() + body.size()) + "\t5\t5" +
                   c.extra + "\n");
    auto cache = start(cfg);
    const auto r = record(*cache, key);
    ASSERT_TRUE(r.has_value());
    if (c.from_rule) {
      EXPECT_EQ(r->minage, RULE_MINAGE);
      EXPECT_EQ(r->maxage, RULE_MAXAGE);
      EXPECT_EQ(r->defaultage, RULE_DEFAULTAGE);
      EXPECT_EQ(r->lmfactor, RULE_LMFACTOR);
    } else {
      EXPECT_EQ(r->minage, 1u);
      EXPECT_EQ(r->maxage, 2u);
      EXPECT_EQ(r->defaultage, 3u);
      EXPECT_EQ(r->lmfactor, 4u);
    }
    // A line with flags 128 and a matching file loads as a complete disk object, with neither the
    // writing nor the invalid flag.
    EXPECT_EQ(r->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK), CACHE_DISK);
    EXPECT_EQ(get(*cache, key), body);
  }
}

// The section goes away with a writer in the middle of the body, as in a crash: its file is
// longer than what was written and its last journal line says it is still being written.
TEST_F(CacheStoreTest, InterruptedWriteIsAMissAfterRestart) {
  // A complete object is written first so the restart can show that only the interrupted key is
  // lost.
  const std::string dir = folder("store");
  const CacheConfig cfg = disk(dir);
  const std::string key = "http://a:80/interrupted";
  const std::string body = body_of(100000);
  {
    auto first = start(cfg);
    ASSERT_TRUE(put(*first, &conn, "http://a:80/whole", body));
    // The object is never closed. Leaving the block destroys the section with half the body added,
    // as a crash would.
    CACHEMAP *e = first->cache_open(&conn, key.c_str(), HEAD.c_str(), CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(first->add(e, body.data(), body.size() / 2), 0);
  }
  auto cache = start(cfg);
  EXPECT_FALSE(get(*cache, key).has_value());
  EXPECT_FALSE(cache->exists(key));
  EXPECT_EQ(get(*cache, "http://a:80/whole"), body);
  // The interrupted object's file is only queued; it is gone after the flush, and the store counts
  // only the whole object.
  unlink_list_flush();
  EXPECT_FALSE(file_exists(cache_filename(dir, key)));
  EXPECT_EQ(cache->stores_get()[0].objects, 1);
}

// The longest key a store takes is journalled whole; a longer one is served from memory only
// and leaves the journal readable.
TEST_F(CacheStoreTest, LongKeys) {
  const std::string dir = folder("store");
  const CacheConfig cfg = disk(dir);
  const std::string prefix = "http://a:80/";
  // The key leaves 256 characters of the line limit for the other nine fields and tabs. too_long
  // is longer than a whole line could hold.
  const std::string longest = prefix + std::string(JOURNAL_LINE_MAX - 256 - prefix.size(), 'k');
  const std::string too_long = prefix + std::string(JOURNAL_LINE_MAX, 'k');
  {
    auto cache = start(cfg);
    ASSERT_TRUE(put(*cache, &conn, longest, body_of(500, 1)));
    ASSERT_TRUE(put(*cache, &conn, too_long, body_of(500, 2)));
    ASSERT_TRUE(put(*cache, &conn, "http://a:80/short", body_of(500, 3)));
    // The overlong key is still served from memory, but it has no file and the store counts only
    // two objects.
    EXPECT_EQ(get(*cache, too_long), body_of(500, 2));
    EXPECT_FALSE(file_exists(cache_filename(dir, too_long)));
    EXPECT_EQ(cache->stores_get()[0].objects, 2);
    // The journal is rewritten before the section goes. The restart then shows the rewrite skipped
    // the overlong key and stayed readable.
    cache->graceful_exit();
  }
  auto again = start(cfg);
  EXPECT_EQ(get(*again, longest), body_of(500, 1));
  EXPECT_EQ(get(*again, "http://a:80/short"), body_of(500, 3));
  EXPECT_FALSE(again->exists(too_long));
}

TEST_F(CacheStoreTest, MissingJournalLosesObjectsAndQueuesTheirFiles) {
  const std::string dir = folder("store");
  const CacheConfig cfg = disk(dir);
  const std::vector<std::string> keys = {"http://a:80/1", "http://a:80/2"};
  {
    auto first = start(cfg);
    for (const std::string &k : keys) ASSERT_TRUE(put(*first, &conn, k, body_of(4000)));
  }
  // With neither journal nor journal.new left, the restart has no record of the objects.
  fs::remove(dir + "/journal");
  ASSERT_FALSE(file_exists(dir + "/journal.new"));
  // The deletion list is global, so growth is measured from its size before the start.
  const std::size_t before = unlink_list_pending();
  LogCapture log;
  auto cache = start(cfg);
  EXPECT_TRUE(log.has("store: " + dir + " journal missing, all cached objects have been lost"));
  // Each object file without a journal line is queued for deletion: here one per key.
  EXPECT_EQ(unlink_list_pending(), before + keys.size());
  for (const std::string &k : keys) EXPECT_FALSE(get(*cache, k).has_value()) << k;
  unlink_list_flush();
  for (const std::string &k : keys) EXPECT_FALSE(file_exists(cache_filename(dir, k))) << k;
  EXPECT_EQ(cache->stores_get()[0].objects, 0);
}

// ---- journal rewrite --------------------------------------------------------------------------

TEST_F(CacheStoreTest, GracefulExitRewritesTheJournal) {
  const std::string dir = folder("store");
  const CacheConfig cfg = disk(dir);
  // The sizes vary from 1 to 70000 bytes, so a size field taken from the wrong object shows.
  const std::map<std::string, std::string> objects = {
      {"http://a:80/1", body_of(100, 1)}, {"http://a:80/2", body_of(70000, 2)},
      {"http://b:80/3", body_of(1, 3)}};
  {
    auto cache = start(cfg);
    for (const auto &[k, b] : objects) ASSERT_TRUE(put(*cache, &conn, k, b));
    // A key written twice and one invalidated leave one line and none.
    ASSERT_TRUE(put(*cache, &conn, "http://a:80/1", objects.at("http://a:80/1")));
    ASSERT_TRUE(put(*cache, &conn, "http://gone:80/", body_of(10)));
    ASSERT_TRUE(cache->invalidate_key("http://gone:80/"));
    cache->graceful_exit();

    const std::string text = read_file(dir + "/journal");
    ASSERT_FALSE(text.empty());
    // A rewritten journal uses the rewritten form: no leading newline and a newline after every
    // line.
    EXPECT_NE(text.front(), '\n');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_FALSE(file_exists(dir + "/journal.new"));
    std::set<std::string> keys;
    for (const auto &line : journal_lines(dir + "/journal")) {
      ASSERT_EQ(line.size(), 10u);
      // insert returns false for a key already seen, which exposes a duplicate line.
      EXPECT_TRUE(keys.insert(line[1]).second) << "twice: " << line[1];
      ASSERT_TRUE(objects.count(line[1])) << line[1];
      EXPECT_EQ(std::stoi(line[0]) & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK), CACHE_DISK);
      EXPECT_EQ(line[2], std::to_string(HEAD.size() + objects.at(line[1]).size()));
    }
    EXPECT_EQ(keys.size(), objects.size());
  }
  auto again = start(cfg);
  for (const auto &[k, b] : objects) EXPECT_EQ(get(*again, k), b) << k;
  EXPECT_FALSE(again->exists("http://gone:80/"));
}

TEST_F(CacheStoreTest, FailedRewriteKeepsTheOldJournal) {
  const std::string dir = folder("store");
  const CacheConfig cfg = disk(dir);
  {
    auto cache = start(cfg);
    ASSERT_TRUE(put(*cache, &conn, "http://a:80/1", body_of(5000, 1)));
    const std::string before = read_file(dir + "/journal");
    // Root ignores folder modes: a directory in the way makes the new journal's open fail.
    fs::create_directory(dir + "/journal.new");
    // The new journal cannot be opened, so the rewrite gives up and the old journal is left byte
    // for byte.
    cache->graceful_exit();
    EXPECT_EQ(read_file(dir + "/journal"), before);
    EXPECT_TRUE(fs::is_directory(dir + "/journal.new"));
    // Appending goes on into the old journal.
    ASSERT_TRUE(put(*cache, &conn, "http://a:80/2", body_of(5000, 2)));
  }
  auto again = start(cfg);
  EXPECT_EQ(get(*again, "http://a:80/1"), body_of(5000, 1));
  EXPECT_EQ(get(*again, "http://a:80/2"), body_of(5000, 2));
}

// ---- readers joining a write ------------------------------------------------------------------

// The reader holds the object before the writer goes on, so it follows the write to its end:
// the whole body when the writer completes, nothing when it drops the object.
TEST_F(CacheStoreTest, ReaderFollowsTheWrite) {
  // One section serves all four runs. The key is invalidated at the end of each run, so the next
  // run starts with no object.
  const std::string dir = folder("store");
  auto cache = start(disk(dir));
  const std::string key = "http://a:80/slow";
  const std::string body = body_of(300000);
  const std::size_t slice = 6000;
  enum Via { FILEBUF, SOCKET };
  for (Via via : {FILEBUF, SOCKET}) {
    for (bool complete : {true, false}) {
      SCOPED_TRACE(std::string(via == FILEBUF ? "read_filebuf" : "send") +
                   (complete ? ", completed" : ", dropped"));
      // One slice is in place before the reader opens, so the reader joins a write that has
      // already started.
      CACHEMAP *w = cache->cache_open(&conn, key.c_str(), HEAD.c_str(), CACHE_WRITING);
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(cache->add(w, body.data(), slice), 0);
      CACHEMAP *r = cache->cache_open(nullptr, key.c_str(), nullptr, 0);
      // The lookup returns the entry being written, now held by both writer and reader.
      ASSERT_EQ(r, w);
      EXPECT_EQ(cache->refcount(r), 2);

      std::thread writer([&] {
        for (std::size_t at = slice; at < body.size(); at += slice) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // In the drop case the loop stops before the slice at 150000, so exactly half the body
          // is added before invalidate.
          if (!complete && at >= body.size() / 2) break;
          EXPECT_EQ(cache->add(w, body.data() + at, std::min(slice, body.size() - at)), 0);
        }
        if (complete) cache->cache_close(w, true);
        else cache->invalidate(w);
      });
      std::string got;
      bool whole = false;
      // read_filebuf follows the write. It returns null when the writer drops the object, and the
      // body copied so far stays in got.
      if (via == FILEBUF) {
        std::unique_ptr<Filebuf> b = cache->read_filebuf(r);
        whole = b != nullptr;
        if (b) got.assign(b->view());
      } else {
        // The far end is read to its end on its own thread, so send is never blocked by a full
        // socket buffer.
        auto [near, far] = tcp_pair();
        ASSERT_GE(near, 0);
        CONNECTION_T client;
        client.client = std::make_unique<Socket>(near);
        std::thread peer([&got, fd = far] {
          got = read_all(fd);
          ::close(fd);
        });
        // send starts at offset 0. A negative result means the object was dropped before its end.
        const int64_t sent = cache->send(r, &client, 0);
        client.client.reset();  // the peer sees the end
        peer.join();
        whole = sent >= 0;
        if (whole) {
          EXPECT_EQ(sent, static_cast<int64_t>(body.size()));
        }
      }
      // The writer is joined before the reader's use is given back, so the close never races the
      // writer's last step.
      writer.join();
      cache->cache_close(r, false);
      if (complete) {
        EXPECT_TRUE(whole);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
        EXPECT_EQ(get(*cache, key), body);
      } else {
        EXPECT_FALSE(whole);
        EXPECT_LT(got.size(), body.size());
        EXPECT_FALSE(cache->exists(key));
      }
      // invalidate_key is true only when the key is still known, which is the completed case. It
      // clears the key for the next run.
      ASSERT_TRUE(cache->invalidate_key(key) == complete);
    }
  }
}

// ---- size bounds ----------------------------------------------------------------------------

TEST_F(CacheStoreTest, MaxsizeBoundsTheBody) {
  // With maxsize 1000, a body of exactly 1000 bytes is kept, whether it is added in parts or
  // announced; one byte more fails.
  const struct {
    const char *what;
    std::string head;
    std::vector<std::size_t> adds;
    int failing_add;  // index of the add that returns -1, -1 for none
  } cases[] = {
      {"exactly maxsize in two adds", HEAD, {600, 400}, -1},
      {"exactly maxsize, announced", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", {1000},
       -1},
      {"one byte over at the second add", HEAD, {600, 401, 10}, 1},
      {"one byte over at once", HEAD, {1001}, 0},
  };
  const std::string dir = folder("store");
  auto cache = start(disk(dir, {{"maxsize", "1000"}}));
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "http://a:80/" + std::to_string(n++);
    std::string body;
    CACHEMAP *e = cache->cache_open(&conn, key.c_str(), c.head.c_str(), CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    int failed = -1;
    // Adding stops at the first failure. In the third case the add of 401 pushes the total to 1001
    // and fails, and the add of 10 is never tried.
    for (std::size_t i = 0; i < c.adds.size() && failed < 0; ++i) {
      const std::string part = body_of(c.adds[i], static_cast<unsigned>(i));
      if (cache->add(e, part.data(), part.size()) != 0) failed = static_cast<int>(i);
      else body += part;
    }
    EXPECT_EQ(failed, c.failing_add);
    // An object closes as complete only when every add succeeded.
    cache->cache_close(e, failed < 0);
    if (c.failing_add < 0) {
      EXPECT_EQ(get(*cache, key), body);
      EXPECT_EQ(read_file(cache_filename(dir, key)), c.head + body);
    } else {
      EXPECT_FALSE(cache->exists(key));
      unlink_list_flush();
      EXPECT_FALSE(file_exists(cache_filename(dir, key)));
    }
  }
}

// Without a maxsize the store's own size bounds an object: an announced length beyond it is
// refused before anything is reserved, and a body of unknown length is dropped at the add
// that passes it.
TEST_F(CacheStoreTest, StoreSizeBoundsObjectsWithoutMaxsize) {
  const std::string dir = folder("store");
  // maxsize 0 leaves the store's 64K as the only bound.
  auto cache = start(disk(dir, {{"maxsize", "0"}}, {{"size", "64K"}}));
  const std::string huge = "http://a:80/huge";
  // Content-Length lies far beyond the store, so the open is refused, and neither a file nor an
  // index entry is made.
  EXPECT_EQ(cache->cache_open(&conn, huge.c_str(),
                              "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000\r\n\r\n",
                              CACHE_WRITING),
            nullptr);
  EXPECT_FALSE(fs::exists(cache_filename(dir, huge)));
  EXPECT_FALSE(cache->exists(huge));

  const std::string open = "http://a:80/open-ended";
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  CACHEMAP *e = cache->cache_open(&conn, open.c_str(), head.c_str(), CACHE_WRITING);
  ASSERT_NE(e, nullptr);
  const std::string part = body_of(4096);
  int added = 0;
  while (added < 64 && cache->add(e, part.data(), part.size()) == 0) ++added;
  // 15 slices fit beside the head in 64 KiB; the 16th passes the store's size.
  EXPECT_EQ(added, 15);
  // The refused add must not have grown the file without bound.
  EXPECT_LT(fs::file_size(cache_filename(dir, open)), 1u << 20);
  cache->cache_close(e, false);
  EXPECT_FALSE(cache->exists(open));
}

TEST_F(CacheStoreTest, MinsizeAndEmptyBodies) {
  // A body below minsize is dropped and one at minsize is kept. An empty body is never kept, even
  // with minsize 0.
  const struct {
    const char *minsize;
    std::size_t body;
    bool kept;
  } cases[] = {
      {"100", 99, false}, {"100", 100, true}, {"0", 0, false}, {"0", 1, true}, {"100", 0, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("minsize ") + c.minsize + ", body " + std::to_string(c.body));
    const std::string dir = folder("min" + std::to_string(n++));
    auto cache = start(disk(dir, {{"minsize", c.minsize}}));
    const std::string key = "http://a:80/min";
    // The adds all succeed, so put succeeds even when the object is dropped afterwards.
    ASSERT_TRUE(put(*cache, &conn, key, body_of(c.body)));
    EXPECT_EQ(cache->exists(key), c.kept);
    EXPECT_EQ(get(*cache, key), c.kept ? std::optional<std::string>(body_of(c.body)) : std::nullopt);
    unlink_list_flush();
    EXPECT_EQ(file_exists(cache_filename(dir, key)), c.kept);
  }
}

// ---- cleaning -------------------------------------------------------------------------------

// Five memory objects of 20045 bytes overrun a 100000-byte memory; cleaning brings it under
// 100000 - 30000 by releasing the least recently used first.
TEST_F(CacheStoreTest, CleaningReleasesLeastRecentlyUsedFirst) {
  // No store is configured, so every object lives in memory only.
  CacheConfig cfg;
  cfg.globals = {{"memorysize", "100000"}, {"memoryextra", "30000"}};
  auto cache = start(cfg);
  const std::string body = body_of(20000);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(put(*cache, nullptr, "http://a:80/" + std::to_string(i), body));
  // Object 0 is held open while the fifth is added. The use keeps it from being released before
  // the atimes are set.
  CACHEMAP *first = cache->cache_open(nullptr, "http://a:80/0", nullptr, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(put(*cache, nullptr, "http://a:80/4", body));
  // Five objects of 20045 bytes make 100225 bytes, just over the memory size.
  ASSERT_EQ(cache->totals().memory_objects, 5);
  ASSERT_GT(cache->totals().memory_bytes, 100000u);

  const time_t now = utc_time();
  // Object i gets atime now - 2000 + 100·i, so smaller numbers are older.
  for (int i = 0; i < 5; ++i) set_atime(*cache, "http://a:80/" + std::to_string(i), now - 2000 + 100 * i);
  // Object 0 was the oldest; using it makes it the newest.
  cache->touch(first, false);
  cache->cache_close(first, false);
  // The target is 100000 - 30000 = 70000. Releasing objects 1 and 2, the oldest now, leaves 3 ×
  // 20045 = 60135; releasing only object 1 would leave 80180.
  cache->clean_now();

  const bool kept[] = {true, false, false, true, true};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(cache->exists("http://a:80/" + std::to_string(i)), kept[i]) << i;
  EXPECT_EQ(cache->totals().memory_objects, 3);
  EXPECT_LE(cache->totals().memory_bytes, 70000u);
}

TEST_F(CacheStoreTest, CleaningWaitsForItsInterval) {
  // With "0" the second clean, made right after the first, releases nothing. With "1" it runs
  // again once the clock has left the first clean's second.
  for (const char *interval : {"0", "1"}) {
    SCOPED_TRACE(std::string("cleaninterval ") + interval);
    CacheConfig cfg;
    cfg.globals = {{"memorysize", "100000"}, {"memoryextra", "30000"},
                   {"cleaninterval", interval}};
    auto cache = start(cfg);
    const std::string body = body_of(20000);
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(put(*cache, nullptr, "http://a:80/" + std::to_string(i), body));
    cache->clean_now();
    const time_t cleaned = utc_time();
    // The first clean brings five objects (100225 bytes) down to three (60135), as in the
    // least-recently-used test.
    ASSERT_EQ(cache->totals().objects, 3u);
    for (int i = 5; i < 7; ++i)
      ASSERT_TRUE(put(*cache, nullptr, "http://a:80/" + std::to_string(i), body));
    ASSERT_EQ(cache->totals().objects, 5u);
    ASSERT_GT(cache->totals().memory_bytes, 100000u);
    if (std::string(interval) == "1") wait_past(cleaned);
    cache->clean_now();
    if (std::string(interval) == "0") {
      EXPECT_EQ(cache->totals().objects, 5u);
    } else {
      EXPECT_EQ(cache->totals().objects, 3u);
    }
  }
}

// Twelve objects of 1000000 body bytes overrun a store of 11500000: cleaning brings it down
// to what it holds less 10000000 bytes, releasing the oldest, and deletes their files.
TEST_F(CacheStoreTest, StoreOverItsSizeIsCleanedToItsTarget) {
  // freeextra 0 makes the clean target the stored bytes less 10000000.
  const std::string dir = folder("store");
  auto cache = start(disk(dir, {}, {{"size", "11500000"}, {"freeextra", "0"}}));
  const std::string body = body_of(1000000);
  const std::size_t object = HEAD.size() + body.size();
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("http://a:80/" + std::to_string(i));
    // Slices of 65536 cut the number of adds for each 1000000-byte body.
    ASSERT_TRUE(put(*cache, &conn, keys.back(), body, 65536));
  }
  ASSERT_EQ(cache->stores_get()[0].bytes, 12 * object);
  const time_t now = utc_time();
  // Object i gets atime now - 2000 + 100·i, so keys 0 to 9 are the oldest.
  for (int i = 0; i < 12; ++i) set_atime(*cache, keys[i], now - 2000 + 100 * i);
  // With a head of h bytes the target is 2000000 + 12h. Two objects (2000000 + 2h) are under it,
  // while three (3000000 + 3h) are over it for any head below 111111 bytes.
  cache->clean_now();

  const auto store = cache->stores_get()[0];
  EXPECT_LE(store.bytes, clean_target(12 * object, 0));
  EXPECT_EQ(store.objects, 2);
  EXPECT_EQ(store.bytes, 2 * object);
  unlink_list_flush();
  for (int i = 0; i < 12; ++i) {
    const bool kept = i >= 10;
    EXPECT_EQ(cache->exists(keys[i]), kept) << i;
    EXPECT_EQ(file_exists(cache_filename(dir, keys[i])), kept) << i;
  }
  EXPECT_EQ(get(*cache, keys[11]), body);
}

// Three objects have memory copies: one with a file on disk, one only in memory and one held open.
TEST_F(CacheStoreTest, ForceCleanReleasesMemoryOnly) {
  const std::string dir = folder("store");
  auto cache = start(disk(dir));
  const std::string on_disk = "http://a:80/disk", in_memory = "http://a:80/mem",
                    in_use = "http://a:80/used";
  ASSERT_TRUE(put(*cache, &conn, on_disk, body_of(9000, 1)));
  ASSERT_TRUE(put(*cache, nullptr, in_memory, body_of(9000, 2)));
  ASSERT_TRUE(put(*cache, nullptr, in_use, body_of(9000, 3)));
  CACHEMAP *held = cache->cache_open(nullptr, in_use.c_str(), nullptr, 0);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(cache->totals().memory_objects, 3);

  // The held object keeps its copy, the disk object drops its copy but stays known by its file,
  // and the unheld memory-only object is lost.
  cache->force_clean();
  EXPECT_EQ(cache->totals().memory_objects, 1);
  EXPECT_TRUE(cache->exists(on_disk));
  EXPECT_FALSE(cache->exists(in_memory));
  std::unique_ptr<Filebuf> b = cache->read_filebuf(held);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->view(), body_of(9000, 3));
  cache->cache_close(held, false);

  // Reading the disk object loads it into memory again, so the memory count goes back to two.
  EXPECT_EQ(get(*cache, on_disk), body_of(9000, 1));
  EXPECT_EQ(cache->totals().memory_objects, 2);
}

// ---- the deletion list -----------------------------------------------------------------------

TEST_F(CacheStoreTest, UnlinkListZapRemovesEveryPendingEntryOfAPath) {
  // zap removes every queued entry equal to the path. Entries for other paths, and paths never
  // queued, are left alone.
  const std::string dir = folder("files");
  const std::string a = dir + "/a", b = dir + "/b";
  write_file(a, "a");
  write_file(b, "b");
  unlink_list_flush();
  unlink_list_add(a);
  unlink_list_add(b);
  // The second entry for a makes three pending entries, and zapping a must remove both.
  unlink_list_add(a);
  EXPECT_EQ(unlink_list_pending(), 3u);
  unlink_list_zap(dir + "/none");
  EXPECT_EQ(unlink_list_pending(), 3u);
  unlink_list_zap(a);
  EXPECT_EQ(unlink_list_pending(), 1u);
  unlink_list_flush();
  EXPECT_EQ(unlink_list_pending(), 0u);
  // a survives the flush because both its entries were zapped.
  EXPECT_TRUE(file_exists(a));
  EXPECT_FALSE(file_exists(b));
}

// A file queued when its object went must survive once the key is written again.
TEST_F(CacheStoreTest, RewrittenObjectKeepsItsFile) {
  const std::string dir = folder("store");
  auto cache = start(disk(dir));
  const std::string key = "http://a:80/again";
  ASSERT_TRUE(put(*cache, &conn, key, body_of(3000, 1)));
  // Invalidating queues the object's file for deletion, and the next write reuses the same file
  // name.
  ASSERT_TRUE(cache->invalidate_key(key));
  ASSERT_TRUE(put(*cache, &conn, key, body_of(4000, 2)));
  unlink_list_flush();
  EXPECT_EQ(read_file(cache_filename(dir, key)), HEAD + body_of(4000, 2));
  EXPECT_EQ(get(*cache, key), body_of(4000, 2));
  EXPECT_EQ(cache->stores_get()[0].objects, 1);
  // Store totals count only the new object: one object of head plus 4000 bytes.
  EXPECT_EQ(cache->stores_get()[0].bytes, HEAD.size() + 4000);
  // The section is destroyed before the restart, so the second one reads a closed store.
  cache.reset();
  auto again = start(disk(dir));
  EXPECT_EQ(get(*again, key), body_of(4000, 2));
}

// ---- configuration change ----------------------------------------------------------------------

// A switched-off cache answers every lookup and creation at once; switching it on again shows
// at the next lookup, with the objects it kept.
TEST_F(CacheStoreTest, SwitchingTheCacheOffAndOnShowsAtTheNextLookup) {
  // An empty configuration leaves the cache on, and "enabled" false switches it off.
  CacheConfig on;
  CacheConfig off;
  off.globals = {{"enabled", "false"}};
  auto cache = start(on);
  const std::string key = "http://a:80/kept", other = "http://a:80/other";
  ASSERT_TRUE(put(*cache, nullptr, key, body_of(3000, 5)));
  struct Step {
    const CacheConfig *config;
    bool served;
  };
  const Step steps[] = {{&off, false}, {&on, true}, {&off, false}, {&on, true}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.served ? "on" : "off");
    // The same section is reloaded at each step, so the memory object lives through the off
    // periods.
    ASSERT_TRUE(xml_load(*cache, cache_document(*step.config)));
    EXPECT_EQ(get(*cache, key).has_value(), step.served);
    if (step.served) {
      EXPECT_EQ(get(*cache, key), body_of(3000, 5));
    }
    CACHEMAP *w = cache->cache_open(&conn, other.c_str(), HEAD.c_str(), CACHE_WRITING);
    EXPECT_EQ(w != nullptr, step.served);
    // A trial write that opened is discarded, so no object is left for the next step.
    if (w) cache->invalidate(w);
  }
}

TEST_F(CacheStoreTest, ReloadKeepsObjects) {
  const std::string dir = folder("store");
  const CacheConfig cfg = disk(dir);
  auto cache = start(cfg);
  const std::string on_disk = "http://a:80/disk", in_memory = "http://a:80/mem",
                    unmapped = "http://a:80/unmapped", writing = "http://a:80/writing";
  ASSERT_TRUE(put(*cache, &conn, unmapped, body_of(9000, 3)));
  // Force-cleaning drops the object's memory copy, so only its file and journal line are left to
  // find it.
  cache->force_clean();  // only its file and journal line are left
  ASSERT_TRUE(put(*cache, &conn, on_disk, body_of(9000, 1)));
  ASSERT_TRUE(put(*cache, nullptr, in_memory, body_of(9000, 2)));
  // A write is left half done across the reload to show how an object that no journal lists ends.
  CACHEMAP *w = cache->cache_open(&conn, writing.c_str(), HEAD.c_str(), CACHE_WRITING);
  ASSERT_NE(w, nullptr);
  const std::string body = body_of(9000, 4);
  ASSERT_EQ(cache->add(w, body.data(), 4000), 0);

  // The section is reloaded with the same configuration while objects are held and a write is
  // open.
  ASSERT_TRUE(xml_load(*cache, cache_document(cfg)));

  // The mapped objects keep their memory copy; the other one is known again from the journal.
  const auto mapped = record(*cache, on_disk);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->flags & (CACHE_MEM | CACHE_DISK), CACHE_MEM | CACHE_DISK);
  ASSERT_TRUE(record(*cache, unmapped).has_value());
  EXPECT_FALSE(record(*cache, unmapped)->flags & CACHE_MEM);
  EXPECT_EQ(get(*cache, on_disk), body_of(9000, 1));
  EXPECT_EQ(get(*cache, in_memory), body_of(9000, 2));
  EXPECT_EQ(get(*cache, unmapped), body_of(9000, 3));
  // The store counts on_disk and unmapped; the memory-only object is not one of its objects.
  EXPECT_EQ(cache->stores_get()[0].objects, 2);

  // The write in progress is listed by no journal: it ends as a memory-only object.
  ASSERT_EQ(cache->add(w, body.data() + 4000, body.size() - 4000), 0);
  cache->cache_close(w, true);
  unlink_list_flush();
  // The finished write has no file after the flush and no CACHE_DISK flag, yet its whole body is
  // served from memory.
  EXPECT_FALSE(file_exists(cache_filename(dir, writing)));
  EXPECT_EQ(get(*cache, writing), body);
  const auto r = record(*cache, writing);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->flags & CACHE_DISK);
}

}  // namespace
