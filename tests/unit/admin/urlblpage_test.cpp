// The URL blacklist search page: the form, which categories and entries it lists, escaping,
// and the bound on the rows of a search over a whole public list.
#include "admin/urlblpage.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "http/cgimap.h"
#include "policy/urlblacklist.h"

namespace {

// (category, domain, path) of every list row, in page order.
std::vector<std::string> rows(const std::string &html) {
  // Matches one listed entry as three cells whose text has no '<'. The captures are the escaped
  // text exactly as the page emits it, so expectations must be written with entities.
  static const std::regex row(
      "<tr class=\"list(?:even|odd)\"><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td></tr>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  return out;
}

// Three categories: "ads" with domain and path entries, "adult" with domains only, and a third
// whose name, domain and path carry markup characters so escaping can be checked in every column.
class UrlblPageTest : public testing::Test {
 protected:
  std::shared_ptr<const UrlblDatabase> db = UrlblDatabase::from_texts({
      {"ads", "ads.example\ntracker.example\n", "news.example/ads/\nnews.example/banner.gif\n"},
      {"adult", "adult.example\n", ""},
      {"x<y>\"", "odd<script>.example\n", "q.example/<b>&amp;\n"},
  });
};

// An empty query is a first visit: every category box comes checked, the search form and its
// hidden show=true field are present, and no list table is drawn.
TEST_F(UrlblPageTest, AFirstVisitChecksEveryCategoryAndListsNothing) {
  const std::string html = urlblpage_html(*db, CGIMap(""));
  for (const char *box : {"name=\"ads\" checked", "name=\"adult\" checked",
                          "name=\"x&lt;y&gt;&quot;\" checked"})
    EXPECT_NE(html.find(box), std::string::npos) << box;
  EXPECT_NE(html.find("Search URL blacklist"), std::string::npos);
  EXPECT_NE(html.find("name=\"show\" value=\"true\""), std::string::npos);
  EXPECT_EQ(html.find("class=\"list\""), std::string::npos);
}

TEST_F(UrlblPageTest, ASearchListsTheCheckedCategoriesEntriesThatMatch) {
  struct Case {
    const char *query;
    std::vector<std::string> rows;
  };
  // Domain-only entries list with path "/". The ^A and GIF$ cases show both patterns match without
  // regard to case. "adult=" with no value leaves the category unchecked, so nothing lists. An
  // unclosed group drops the domain filter, so every entry of the checked category lists.
  const Case cases[] = {
      {"show=true&ads=on",
       {"ads ads.example /", "ads news.example /ads/", "ads news.example /banner.gif",
        "ads tracker.example /"}},
      {"show=true&ads=on&adult=on&domain=^A",
       {"ads ads.example /", "adult adult.example /"}},
      {"show=true&ads=on&file=GIF$", {"ads news.example /banner.gif"}},
      {"show=true&ads=on&file=^/$", {"ads ads.example /", "ads tracker.example /"}},
      {"show=true&adult=", {}},
      {"show=true&ads=on&domain=(unclosed", {"ads ads.example /", "ads news.example /ads/",
                                             "ads news.example /banner.gif", "ads tracker.example /"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const std::string html = urlblpage_html(*db, CGIMap(c.query));
    EXPECT_EQ(rows(html), c.rows);
    // The header row is drawn for every search, even one with no matching rows.
    EXPECT_NE(html.find("<td>Category</td><td>Domain</td><td>Path</td>"), std::string::npos);
  }
  // After a search only the submitted categories stay checked, unlike on the first visit.
  const std::string html = urlblpage_html(*db, CGIMap("show=true&ads=on"));
  EXPECT_NE(html.find("name=\"ads\" checked"), std::string::npos);
  EXPECT_EQ(html.find("name=\"adult\" checked"), std::string::npos);
}

TEST_F(UrlblPageTest, EveryShownTextIsEscaped) {
  // The URL-encoded query selects the category named x<y>" and uses patterns whose '|'
  // alternatives ("." and "/") match every entry, so the markup in the patterns never filters
  // anything out.
  const std::string html = urlblpage_html(
      *db, CGIMap("show=true&x%3Cy%3E%22=on&domain=%22%3E%3Cscript%3E|.&file=%3Cb%3E|/"));
  // Escaping is applied once to the stored text, so the literal "&amp;" of the path entry shows as
  // "&amp;amp;".
  EXPECT_EQ(rows(html), (std::vector<std::string>{
                            "x&lt;y&gt;&quot; odd&lt;script&gt;.example /",
                            "x&lt;y&gt;&quot; q.example /&lt;b&gt;&amp;amp;"}));
  // The domain pattern is echoed back into its input field, escaped as well.
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;script&gt;|.\""), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST(UrlblPage, ASearchOverAWholeListStopsAtTheRowBound) {
  std::string domains;
  // Five hundred more domains than the bound, host0.example upward, all in one category.
  for (std::size_t i = 0; i < URLBLPAGE_ROWS_MAX + 500; ++i)
    domains += "host" + std::to_string(i) + ".example\n";
  const auto db = UrlblDatabase::from_texts({{"big", domains, ""}});
  const std::string html = urlblpage_html(*db, CGIMap("show=true&big=on"));
  EXPECT_EQ(rows(html).size(), URLBLPAGE_ROWS_MAX);
  EXPECT_NE(html.find("Only the first 1000 matches are shown"), std::string::npos);
  // With the bound at 1000, as the notice text implies, this pattern keeps host1, host10 to
  // host19, host100 to host199 and host1000 to host1499. That is 1 + 10 + 100 + 500 = 611 rows,
  // under the bound, so no notice appears.
  const std::string exact = urlblpage_html(*db, CGIMap("show=true&big=on&domain=^host1[0-9]*\\."));
  EXPECT_EQ(exact.find("Only the first"), std::string::npos);
}

}  // namespace
