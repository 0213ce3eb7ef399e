#include <gtest/gtest.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gateway/dirlist.h"
#include "testutil.h"

namespace {

int current_year() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t.tm_year + 1900;
}

// ---- parser -------------------------------------------------------------------------------

struct ParseCase {
  const char *line;
  int type;
  const char *name;
  std::uint64_t size;
  const char *owner, *group;
  mode_t mode;
  int year;  // 0: the current year
  int month, day, hour, minute;
};

TEST(DirListParse, LinesOfUnixAndDosListings) {
  const ParseCase cases[] = {
      {"-rw-r--r--   1 ftp  ftp       1234 Mar 05  2019 readme.txt", DIR_TYPE_OTHER, "readme.txt",
       1234, "ftp", "ftp", 0644, 2019, 3, 5, 0, 0},
      {"drwxr-xr-x 2 u g 4096 Jan 01 12:00 pub", DIR_TYPE_DIRECTORY, "pub/", 4096, "u", "g", 0755,
       0, 1, 1, 12, 0},
      {"lrwxrwxrwx 1 root wheel 7 Feb 10 2020 latest -> v1.2", DIR_TYPE_OTHER, "latest", 7, "root",
       "wheel", 0777, 2020, 2, 10, 0, 0},
      // a name with spaces: the fields are joined by one space
      {"-rw-r--r-- 1 u g 12 Dec 31 23:59 my   summer  notes.txt", DIR_TYPE_OTHER,
       "my summer notes.txt", 12, "u", "g", 0644, 0, 12, 31, 23, 59},
      // "->" in a file's name is part of the name; only links are cut
      {"-rw-r--r-- 1 u g 3 Jun 30 1999 a -> b", DIR_TYPE_OTHER, "a -> b", 3, "u", "g", 0644, 1999,
       6, 30, 0, 0},
      // sizes beyond 32 bits
      {"-rw-r--r-- 1 u g 5000000000 Mar 05 2019 big.iso", DIR_TYPE_OTHER, "big.iso", 5000000000ULL,
       "u", "g", 0644, 2019, 3, 5, 0, 0},
      {"-rw-r--r-- 1 u g 18446744073709551615 Mar 05 2019 max", DIR_TYPE_OTHER, "max", UINT64_MAX,
       "u", "g", 0644, 2019, 3, 5, 0, 0},
      // FTP answers end their lines in CRLF
      {"-rwsr-x--- 1 u g 1 Mar 05 2019 crlf\r", DIR_TYPE_OTHER, "crlf", 1, "u", "g", 04750, 2019, 3,
       5, 0, 0},
      {"01-31-08  10:15AM       <DIR>          Docs", DIR_TYPE_DIRECTORY, "Docs/", 0, "0", "0",
       0755, 2008, 1, 31, 10, 15},
      {"02-14-21  09:05PM              5120 report.pdf", DIR_TYPE_OTHER, "report.pdf", 5120, "0",
       "0", 0755, 2021, 2, 14, 21, 5},
      {"12-01-99  12:00AM <dir> old", DIR_TYPE_DIRECTORY, "old/", 0, "0", "0", 0755, 1999, 12, 1, 0,
       0},
  };
  const int this_year = current_year();
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    DirList list = dir_list_parse(c.line);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(log.has("unparsable"));
    const DirEntry &e = list.front();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.owner, c.owner);
    EXPECT_EQ(e.group, c.group);
    EXPECT_EQ(e.mode, c.mode);
    const int year = c.year != 0 ? c.year : this_year;
    EXPECT_EQ(e.time.tm_year + 1900, year);
    EXPECT_EQ(e.time.tm_mon + 1, c.month);
    EXPECT_EQ(e.time.tm_mday, c.day);
    EXPECT_EQ(e.time.tm_hour, c.hour);
    EXPECT_EQ(e.time.tm_min, c.minute);
    // `when` is the same moment read in the local time zone
    struct tm back {};
    localtime_r(&e.when, &back);
    EXPECT_EQ(back.tm_year + 1900, year);
    EXPECT_EQ(back.tm_mon + 1, c.month);
    EXPECT_EQ(back.tm_mday, c.day);
    EXPECT_EQ(back.tm_hour, c.hour);
    EXPECT_EQ(back.tm_min, c.minute);
    EXPECT_EQ(e.time.tm_wday, back.tm_wday);  // the page prints the weekday
  }
}

TEST(DirListParse, UnparsableLinesAreLoggedAndSkipped) {
  const char *lines[] = {
      "01-31-08  10:15AM  12 my file.txt",                       // DOS name with a space
      "-rw-r--r-- 1 u g 99999999999999999999 Mar 05 2019 huge",  // beyond 64 bits
      "-rw-r--r-- 1 u g -5 Mar 05 2019 negative",
      "-rw-r--r-- 1 u g 12k Mar 05 2019 unit",
      "-rw-r--r-- 1 u g 1 Foo 05 2019 badmonth",
      "-rw-r--r-- 1 u g 1 Mar 05 20x9 badyear",
      "-rw-r--r-- 1 u g 1 Mar 05 25:61 badtime",
      "lrwxrwxrwx 1 u g 1 Mar 05 2019 -> target",  // 8 fields before the arrow
      "13-45-08  10:15AM  12 baddate",
      "01-31-08  10:15XM  12 badampm",
      "01-31-08  10:15AM  many bytes",
      "garbage",
      "this line is a friendly welcome message from the server",
  };
  for (const char *line : lines) {
    LogCapture log;
    EXPECT_TRUE(dir_list_parse(line).empty()) << line;
    EXPECT_TRUE(log.has("unparsable ftp dir entry: " + std::string(line))) << line;
  }
}

TEST(DirListParse, WholeListingKeepsOrderAndSkipsTotalAndBlankLines) {
  const std::string listing =
      "total 12\r\n"
      "\r\n"
      "drwxr-xr-x 2 u g 4096 Jan 01 12:00 pub\r\n"
      "   \r\n"
      "TOTAL 3\n"
      "nonsense here\r\n"
      "-rw-r--r-- 1 u g 10 Mar 05 2019 b.txt\r\n"
      "01-31-08  10:15AM       <DIR>          Docs\r\n"
      "-rw-r--r-- 1 u g 20 Mar 05 2019 a.txt";  // no final newline
  LogCapture log;
  DirList list = dir_list_parse(listing);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "pub/");
  EXPECT_EQ(list[1].name, "b.txt");
  EXPECT_EQ(list[2].name, "Docs/");
  EXPECT_EQ(list[3].name, "a.txt");
  // only the nonsense line is reported; "total" and blank lines are skipped silently
  EXPECT_EQ(log.count("unparsable ftp dir entry"), 1);
  EXPECT_TRUE(log.has("FTP: columns: 2: unparsable ftp dir entry: nonsense here"));
  EXPECT_TRUE(dir_list_parse("").empty());
  EXPECT_TRUE(dir_list_parse("\n\n\r\n").empty());
}

TEST(DirListParse, WhenIsTheLocalTimeOfTheListedDate) {
  // A zone three hours east of UTC, written in POSIX form so that no zone files are needed.
  const char *saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", "QMT-3", 1);
  tzset();
  DirList list = dir_list_parse(
      "-rw-r--r-- 1 u g 1 Mar 05 2019 unix\n"
      "03-05-19  01:30PM  1 dos\n");
  if (old)
    setenv("TZ", old->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].when, 1551744000 - 3 * 3600);  // 2019-03-05 00:00 UTC, less three hours
  EXPECT_EQ(list[1].when, 1551744000 + 13 * 3600 + 30 * 60 - 3 * 3600);
}

TEST(DirListParse, LongLinesAreBounded) {
  const std::string head = "-rw-r--r-- 1 u g 1 Mar 05 2019 ";
  const std::string fits = head + std::string(DIR_LINE_MAX - head.size(), 'n');
  const std::string too_long = head + std::string(DIR_LINE_MAX - head.size() + 1, 'x');
  const std::string huge(1 << 20, 'y');
  LogCapture log;
  DirList list = dir_list_parse(fits + "\n" + too_long + "\n" + huge + "\n" + fits + "\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, std::string(DIR_LINE_MAX - head.size(), 'n'));
  EXPECT_EQ(log.count("unparsable ftp dir entry"), 2);
}

TEST(DirListParse, EntriesAreCappedAtTheMaximum) {
  std::string listing;
  for (std::size_t i = 0; i < DIR_ENTRIES_MAX + 5; ++i)
    listing += "-rw-r--r-- 1 u g 1 Mar 05 2019 f" + std::to_string(i) + "\n";
  LogCapture log;
  DirList list = dir_list_parse(listing);
  ASSERT_EQ(list.size(), DIR_ENTRIES_MAX);
  EXPECT_EQ(list.back().name, "f" + std::to_string(DIR_ENTRIES_MAX - 1));
  EXPECT_TRUE(log.has("listing cut"));
}

TEST(DirListParse, BinaryGarbageNeverYieldsABrokenEntry) {
  std::mt19937 rng(20240611);
  const char *pieces[] = {"-rw-r--r--", "drwxr-xr-x",
                          "lrwxrwxrwx", "1",
                          "u",          "g",
                          "4096",       "Jan",
                          "01",         "12:00",
                          "2019",       "->",
                          "<DIR>",      "01-31-08",
                          "10:15AM",    "\r",
                          "\t",         "total",
                          "%s%n",       "\x01\xff",
                          "",           "99999999999999999999999"};
  for (int round = 0; round < 2000; ++round) {
    std::string line;
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      line += pieces[rng() % (sizeof pieces / sizeof *pieces)];
      line += rng() % 4 == 0 ? "  " : " ";
    }
    LogCapture log;
    for (const DirEntry &e : dir_list_parse(line)) {
      EXPECT_FALSE(e.name.empty()) << line;
      EXPECT_EQ(e.type == DIR_TYPE_DIRECTORY, e.name.ends_with('/') && (e.name.size() > 1)) << line;
    }
  }
}

// ---- sorting ------------------------------------------------------------------------------

DirEntry entry(const char *name, int type, std::uint64_t size, time_t when) {
  DirEntry e;
  e.name = name;
  e.type = type;
  e.size = size;
  e.when = when;
  return e;
}

std::vector<std::string> names(const DirList &list) {
  std::vector<std::string> out;
  for (const DirEntry &e : list) out.push_back(e.name);
  return out;
}

TEST(DirListSort, EachFieldInBothOrders) {
  // "A.txt" and "a.TXT" are equal names, "b.txt" and "a.TXT" equal sizes, and two pairs
  // share a date: equal keys must keep this order in both directions.
  const DirList start = {
      entry("b.txt", DIR_TYPE_OTHER, 10, 300),      entry("A.txt", DIR_TYPE_OTHER, 100000, 100),
      entry("sub/", DIR_TYPE_DIRECTORY, 4096, 200), entry("a.TXT", DIR_TYPE_OTHER, 10, 100),
      entry("zdir/", DIR_TYPE_DIRECTORY, 512, 300),
  };
  struct Case {
    bool descending;
    int field;
    std::vector<std::string> expected;
  } cases[] = {
      {false, DIR_SORT_NAME, {"A.txt", "a.TXT", "b.txt", "sub/", "zdir/"}},
      {true, DIR_SORT_NAME, {"zdir/", "sub/", "b.txt", "A.txt", "a.TXT"}},
      // directories first, whatever their size; then files, smaller first
      {false, DIR_SORT_SIZE, {"zdir/", "sub/", "b.txt", "a.TXT", "A.txt"}},
      {true, DIR_SORT_SIZE, {"A.txt", "b.txt", "a.TXT", "sub/", "zdir/"}},
      {false, DIR_SORT_DATE, {"A.txt", "a.TXT", "sub/", "b.txt", "zdir/"}},
      {true, DIR_SORT_DATE, {"b.txt", "zdir/", "sub/", "A.txt", "a.TXT"}},
      {false, DIR_SORT_NONE, {"b.txt", "A.txt", "sub/", "a.TXT", "zdir/"}},
      {true, 4, {"b.txt", "A.txt", "sub/", "a.TXT", "zdir/"}},
      {true, -1, {"b.txt", "A.txt", "sub/", "a.TXT", "zdir/"}},
  };
  for (const Case &c : cases) {
    DirList list = start;
    dir_list_sort(list, c.descending, c.field);
    EXPECT_EQ(names(list), c.expected) << "field " << c.field << (c.descending ? " desc" : " asc");
  }
}

// Out of order for a pass of neighbour swaps: the order listings were always sorted in.
bool out_of_order(const DirEntry &a, const DirEntry &b, bool descending, int field) {
  const bool a_dir = a.type == DIR_TYPE_DIRECTORY, b_dir = b.type == DIR_TYPE_DIRECTORY;
  switch (field) {
    case DIR_SORT_NAME: {
      const int c = strcasecmp(a.name.c_str(), b.name.c_str());
      return descending ? c < 0 : c > 0;
    }
    case DIR_SORT_SIZE:
      if (a_dir != b_dir) return descending ? a_dir : b_dir;
      return descending ? a.size < b.size : a.size > b.size;
    case DIR_SORT_DATE:
      return descending ? a.when < b.when : a.when > b.when;
  }
  return false;
}

TEST(DirListSort, EqualsRepeatedNeighbourSwaps) {
  std::mt19937 rng(7);
  const char *pool[] = {"a", "A", "b", "B/", "readme", "README", "zz", "a/", "Ab"};
  for (int round = 0; round < 200; ++round) {
    DirList list;
    const int n = static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      DirEntry e = entry(pool[rng() % 9], rng() % 3 == 0 ? DIR_TYPE_DIRECTORY : DIR_TYPE_OTHER,
                         rng() % 4, static_cast<time_t>(rng() % 4));
      e.owner = std::to_string(i);  // identity, to see where equal keys went
      list.push_back(e);
    }
    for (int field = DIR_SORT_NAME; field <= DIR_SORT_DATE; ++field) {
      for (bool descending : {false, true}) {
        DirList expected = list;
        for (bool swapped = true; swapped;) {
          swapped = false;
          for (std::size_t i = 0; i + 1 < expected.size(); ++i)
            if (out_of_order(expected[i], expected[i + 1], descending, field)) {
              std::swap(expected[i], expected[i + 1]);
              swapped = true;
            }
        }
        DirList sorted = list;
        dir_list_sort(sorted, descending, field);
        std::vector<std::string> want, got;
        for (const DirEntry &e : expected) want.push_back(e.owner);
        for (const DirEntry &e : sorted) got.push_back(e.owner);
        ASSERT_EQ(got, want) << "field " << field << (descending ? " desc" : " asc");
      }
    }
  }
}

// ---- filtering ----------------------------------------------------------------------------

TEST(DirListFilter, KeepsNamesTheCaseInsensitivePatternFinds) {
  const DirList start = {
      entry("readme.txt", DIR_TYPE_OTHER, 1, 0),
      entry("README.md", DIR_TYPE_OTHER, 1, 0),
      entry("pub/", DIR_TYPE_DIRECTORY, 1, 0),
      entry("data.tar.gz", DIR_TYPE_OTHER, 1, 0),
  };
  struct Case {
    const char *pattern;
    std::vector<std::string> expected;
  } cases[] = {
      {"^readme", {"readme.txt", "README.md"}},
      {"ME\\.", {"readme.txt", "README.md"}},
      {"tar", {"data.tar.gz"}},
      {"/$", {"pub/"}},
      {"nothing-like-it", {}},
      // an invalid pattern filters nothing
      {"(unclosed", {"readme.txt", "README.md", "pub/", "data.tar.gz"}},
      {"[", {"readme.txt", "README.md", "pub/", "data.tar.gz"}},
  };
  for (const Case &c : cases) {
    DirList list = start;
    dir_list_filter(list, c.pattern);
    EXPECT_EQ(names(list), c.expected) << c.pattern;
  }
}

// ---- listing page -------------------------------------------------------------------------

TEST(DirListPage, ExactPageForOneFile) {
  const DirList list = dir_list_parse("-rw-r--r-- 1 u g 1536 Mar 05 2019 a.txt\r\n");
  const std::string page =
      dir_list_page(list, "ftp.example.org", 21, "/pub/", "<style>s</style>\n");
  const std::string arrows =
      "<td align=\"center\">"
      "<a href=\"?order=descending&field=F\"><img src=\"http://quillmoss.cfg/template/uparrow\" "
      "border=\"0\"></a>"
      "<a href=\"?order=ascending&field=F\"><img src=\"http://quillmoss.cfg/template/downarrow\" "
      "border=\"0\"></a></td>";
  auto column = [&arrows](const std::string &field) {
    std::string s = arrows;
    for (std::size_t p; (p = s.find("=F\"")) != std::string::npos;) s.replace(p + 1, 1, field);
    return s;
  };
  const std::string expected =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
      "<html><head><title>Directory listing for ftp://ftp.example.org:21/pub/</title></head>"
      "<body>\n"
      "<style>s</style>\n"
      "<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\n"
      "<tr><td align=\"center\"><table class=\"ftphead\">\n"
      "<tr><td align=\"center\"><a href=\"/\">/</a><a href=\"/pub/\">pub/</a></td></tr></table>"
      "</td></tr><tr><td><br></td></tr>\n"
      "<tr><td align=\"center\"><table class=\"list\">\n"
      "<tr class=\"dialoghead\"><td></td>\n" +
      column("name") + column("size") + column("date") +
      "</tr>"
      "<form action=\"/pub/\" method=\"POST\">\n"
      "<tr class=\"listeven\"><td align=\"center\"><input type=\"checkbox\" name=\"filename\" "
      "value=\"a.txt\"></td>\n"
      "<td><a href=\"a.txt\">a.txt</a></td><td>1.5 KB</td>"
      "<td>Tue, 05 Mar 2019 00:00:00 GMT</td></tr>\n"
      "<tr class=\"dialogfoot\"><td align=\"center\" colspan=\"4\">"
      "Delete: <input type=\"radio\" name=\"action\" value=\"delete\"> "
      "Rename: <input type=\"radio\" name=\"action\" value=\"rename\"> "
      "Mkdir: <input type=\"radio\" name=\"action\" value=\"mkdir\"> "
      "Rmdir: <input type=\"radio\" name=\"action\" value=\"rmdir\"> "
      "Regexp match: <input type=\"radio\" name=\"action\" value=\"rematch\"> "
      "Raw command: <input type=\"radio\" name=\"action\" value=\"raw\"></td></tr>\n"
      "<tr><td align=\"center\" colspan=\"4\">Argument: <input type=\"text\" name=\"argument\" "
      "size=\"80\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</form>\n"
      "</td></tr></table></table></body></html>\n";
  EXPECT_EQ(page, expected);
}

TEST(DirListPage, HostileNamesAreEscapedInTextAndEncodedInLinks) {
  struct Case {
    const char *name;
    int type;
    const char *href;  // as written in the page
    const char *text;  // between <a ...> and </a>, and the checkbox value
  } cases[] = {
      {"<script>x</script>\"&.txt", DIR_TYPE_OTHER, "%3Cscript%3Ex%3C%2Fscript%3E%22%26.txt",
       "&lt;script&gt;x&lt;/script&gt;&quot;&amp;.txt"},
      {"a b%2F.txt", DIR_TYPE_OTHER, "a%20b%252F.txt", "a b%2F.txt"},
      {"c++ 'q'.txt", DIR_TYPE_OTHER, "c%2B%2B%20%27q%27.txt", "c++ &#39;q&#39;.txt"},
      {"javascript:alert(1)", DIR_TYPE_OTHER, "javascript%3Aalert%281%29", "javascript:alert(1)"},
      {"../..", DIR_TYPE_OTHER, "..%2F..", "../.."},
      {"?x=1#y", DIR_TYPE_OTHER, "%3Fx%3D1%23y", "?x=1#y"},
      {"caf\xc3\xa9", DIR_TYPE_OTHER, "caf%C3%A9", "caf\xc3\xa9"},
      {"my dir/", DIR_TYPE_DIRECTORY, "my%20dir/", "my dir/"},
      {"<b>/", DIR_TYPE_DIRECTORY, "%3Cb%3E/", "&lt;b&gt;/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = dir_list_page({entry(c.name, c.type, 1, 0)}, "h", 21, "/", "");
    EXPECT_NE(page.find(std::string("<td><a href=\"") + c.href + "\">" + c.text + "</a></td>"),
              std::string::npos);
    EXPECT_NE(page.find(std::string("name=\"filename\" value=\"") + c.text + "\">"),
              std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
  }
}

TEST(DirListPage, TitleNavigationAndActionAreEscaped) {
  const std::string page = dir_list_page({}, "evil<host>", 2121, "/a\"b/<i>/", "");
  EXPECT_NE(page.find("<title>Directory listing for ftp://evil&lt;host&gt;:2121/a&quot;b/&lt;i&gt;/"
                      "</title>"),
            std::string::npos);
  EXPECT_NE(page.find("<form action=\"/a&quot;b/&lt;i&gt;/\" method=\"POST\">"), std::string::npos);
  EXPECT_NE(page.find(">&lt;i&gt;/</a>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<host>"), std::string::npos);
  EXPECT_EQ(page.find("a\"b"), std::string::npos);
}

TEST(DirListPage, RowsAlternateAndDirectoriesShowDir) {
  const DirList list = {
      entry("one/", DIR_TYPE_DIRECTORY, 4096, 0),
      entry("two", DIR_TYPE_OTHER, 2 * 1048576, 0),
      entry("three", DIR_TYPE_OTHER, 5, 0),
  };
  const std::string page = dir_list_page(list, "h", 21, "/", "");
  const std::string rows[] = {
      "<tr class=\"listeven\"><td align=\"center\"><input type=\"checkbox\" name=\"filename\" "
      "value=\"one/\"></td>\n<td><a href=\"one/\">one/</a></td><td>DIR</td>",
      "<tr class=\"listodd\"><td align=\"center\"><input type=\"checkbox\" name=\"filename\" "
      "value=\"two\"></td>\n<td><a href=\"two\">two</a></td><td>2.0 MB</td>",
      "<tr class=\"listeven\"><td align=\"center\"><input type=\"checkbox\" name=\"filename\" "
      "value=\"three\"></td>\n<td><a href=\"three\">three</a></td><td>5.0 B</td>",
  };
  std::size_t at = 0;
  for (const std::string &row : rows) {
    const std::size_t found = page.find(row, at);
    ASSERT_NE(found, std::string::npos) << row;
    at = found + row.size();
  }
  EXPECT_EQ(page.find("listodd", at), std::string::npos);
  EXPECT_EQ(page.find("listeven", at), std::string::npos);
}

}  // namespace
