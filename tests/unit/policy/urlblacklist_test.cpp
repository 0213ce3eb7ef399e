// URL blacklist: what the list files list (hosts as requests compare them, suffixes up to the
// registered domain, path prefixes, lines that must be skipped rather than cut), which rule
// decides, what a refusal sends and records, and reloading beside the database in force.
#include "policy/urlblacklist.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/xml.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "net/socket.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using Source = UrlblDatabase::Source;
using namespace std::chrono_literals;

// The first category of `db` that lists host and path, "" when none does.
std::string listing(const UrlblDatabase &db, const std::string &host, const std::string &path) {
  // The target carries the host's candidate suffixes and the path. Categories are asked in the
  // order categories() yields them and the first that lists the target wins, so a host listed in
  // two categories reports only the earlier one.
  const UrlblTarget t = urlbl_target(host, path);
  for (const UrlblDatabase::Category &c : db.categories())
    if (c.lists(t)) return c.name;
  return "";
}

// "host" for a whole host, "host path path" for one listed with paths, in list order.
std::vector<std::string> listed(const UrlblDatabase &db, std::size_t category) {
  std::vector<std::string> out;
  // The callback receives each host with its listed paths, an empty vector for a host listed
  // whole. It returns true each time so the walk goes on to the category's last host.
  db.for_each_host(category, [&](std::string_view host, const std::vector<std::string_view> &ps) {
    std::string line(host);
    // Paths are joined with single spaces, so b.c with paths /ads and /api/v1 becomes "b.c /ads
    // /api/v1", the form the expected vectors use.
    for (std::string_view p : ps) line += " " + std::string(p);
    out.push_back(line);
    return true;
  });
  return out;
}

// Each candidate is lowercased and the trailing dot is dropped. Candidates are ordered shortest
// first, from the registered domain out to the full host, and an empty host yields no candidate at
// all.
TEST(UrlblTarget, CandidatesRunFromTheRegisteredDomainToTheHost) {
  struct Case {
    const char *host;
    std::vector<std::string_view> candidates;
  };
  const Case cases[] = {
      {"a.b.shop.co.uk", {"shop.co.uk", "b.shop.co.uk", "a.b.shop.co.uk"}},
      {"WWW.Example.COM.", {"example.com", "www.example.com"}},
      {"example.com", {"example.com"}},
      {"co.uk", {"co.uk"}},          // a public suffix is only itself
      {"com", {"com"}},
      {"localhost", {"localhost"}},  // a single label has no registered domain
      {"10.1.2.3", {"10.1.2.3"}},    // nor has an address: no "1.2.3" or "3"
      {"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    // The path plays no part in the candidates, so every case asks with "/".
    EXPECT_EQ(urlbl_target(c.host, "/").candidates, c.candidates);
  }
}

TEST(UrlblDatabase, HostsMatchThemselvesAndTheirSubdomainsUpToTheRegisteredDomain) {
  // Each entry gives a category name, its domains text and its urls text, here empty. Categories
  // are read from memory, so no files are touched.
  const auto db = UrlblDatabase::from_texts({
      {"ads", "b.c\nAds.Example.\r\n10.1.2.3\n1.2.3\n", ""},
      {"suffixes", "co.uk\ncom\nshop.co.uk\n", ""},
  });
  struct Case {
    const char *host;
    const char *category;
  };
  // "b.c" must match on a label boundary: "xb.c" shares its text but is no subdomain of it, and
  // the bare "c" is a parent of b.c, which a listing never covers.
  const Case cases[] = {
      {"b.c", "ads"},
      {"a.b.c", "ads"},
      {"xb.c", ""},
      {"c", ""},
      {"ads.example", "ads"},      // listed in capitals with a trailing dot, CRLF line end
      {"ADS.example.", "ads"},     // asked in capitals with a trailing dot
      {"x.Ads.Example", "ads"},
      {"10.1.2.3", "ads"},
      {"9.1.2.3", ""},             // "1.2.3" is no suffix of an address
      {"co.uk", "suffixes"},       // a listed public suffix blocks itself...
      {"com", "suffixes"},
      {"other.co.uk", ""},         // ...but never the sites below it
      {"www.other.co.uk", ""},
      {"example.com", ""},
      {"shop.co.uk", "suffixes"},  // a registered domain below a suffix covers its subdomains
      {"a.b.shop.co.uk", "suffixes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    // Every case asks the same path, so only the host decides; an empty category means no list
    // names the host.
    EXPECT_EQ(listing(*db, c.host, "/index.html"), c.category);
  }
}

TEST(UrlblDatabase, UrlLinesListPathPrefixesIgnoringCase) {
  // The urls text has a CRLF line, a host in capitals with a trailing dot, a percent-encoded path
  // (%61 is the letter a, so /%61pi reads as /api) and b.c/ads twice. whole.example is also listed
  // whole in the domains text.
  const auto db = UrlblDatabase::from_texts({
      {"a", "whole.example\n", "b.c/ads\r\nwhole.example/x\nB.C./%61pi/v1\nb.c/ads\n"},
  });
  struct Case {
    const char *host, *path;
    bool listed;
  };
  const Case cases[] = {
      {"b.c", "/ads/x.gif", true},
      {"b.c", "/ADS", true},
      {"b.c", "/adsl", true},        // a prefix, not a path segment
      {"b.c", "/index.html", false},
      {"b.c", "/ad", false},
      {"b.c", "/x/ads", false},
      {"www.b.c", "/ads/1", true},   // below the host, as domains
      {"b.c", "/api/v1/users", true},  // equivalent spellings of the listed path
      {"b.c", "/%41PI/v1", true},      // and of the asked one
      {"whole.example", "/anything", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    // A listed case expects category "a" and an unlisted one the empty string. After the loop,
    // whole.example lists no paths because its whole-host line absorbs /x, and the repeated
    // b.c/ads is stored once, with /api/v1 in decoded lower case.
    EXPECT_EQ(listing(*db, c.host, c.path), c.listed ? "a" : "");
  }
  // A host listed whole keeps no paths; a repeated line is kept once.
  EXPECT_EQ(listed(*db, 0), (std::vector<std::string>{"b.c /ads /api/v1", "whole.example"}));
}

TEST(UrlblDatabase, LinesThatNameNoHostAreSkippedNeverCut) {
  // 1019 letters plus ".com" make 1023 characters, one under the 1024 of the next line, so the
  // boundary between a kept host and a skipped line is pinned on both sides.
  const std::string long_host = std::string(1019, 'h') + ".com";  // 1023 characters: kept
  // The line written is cut plus "x", 1024 characters; a loader that truncated instead of skipping
  // would list exactly cut, so cut must stay unlisted.
  const std::string cut = std::string(1019, 'k') + ".com";          // what a cut would list
  // 507 letters plus ".com" give 511 characters before the slash; with "v" in front the urls line
  // has 512, and that case is expected to be skipped.
  const std::string url_host = std::string(507, 'u') + ".com";      // 511 before the slash
  // Skipped lines are placed between kept ones, so a skip must not swallow a neighbour. Spaces and
  // tabs around a host are trimmed. A comment, an inner space, a NUL byte, a slash in the domains
  // text, a run of dots and an over-long line each name no host.
  const std::string domains =
      long_host + "\n" + cut + "x\n" +                                   // 1024: skipped
      "  spaced.example\t\n#comment.example\n\n" +
      "in side.example\nnul" + std::string(1, '\0') + ".example\nslash.example/x\n" +
      "...\n" + std::string(100000, 'z') + ".com\nafter.example\r\n" +  // longer than a chunk
      "last.example";                                                    // no line end
  // In the urls text a line needs a slash to carry a path. A control byte in the path drops the
  // whole line, host included, rather than keeping the host with a shortened path.
  const std::string urls = url_host + "/p\n" + "v" + url_host + "/p\n" +
                           "noslash.example\nctl.example/a\x01" + "b\n";
  const auto db = UrlblDatabase::from_texts({{"a", domains, urls}});
  struct Case {
    std::string host;
    bool listed;
  };
  const Case cases[] = {
      {long_host, true},
      {cut, false},
      {"spaced.example", true},
      {"comment.example", false},
      {"side.example", false},
      {"nul", false},
      {"slash.example", false},
      {"after.example", true},
      {"last.example", true},
      {url_host, true},
      {"v" + url_host, false},
      {"noslash.example", false},
      {"ctl.example", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host.substr(0, 40));
    // Every host is asked with the path "/p", which is also the listed path of url_host, so that
    // host matches through its urls line.
    EXPECT_EQ(listing(*db, c.host, "/p"), c.listed ? "a" : "");
  }
  // Five hosts survive: long_host, spaced.example, after.example, last.example and url_host. The
  // count shows that no truncated or partial entry was added beside them.
  EXPECT_EQ(db->host_count(), 5u);
}

TEST(UrlblDatabase, ManyHostsAcrossReadChunks) {
  std::string domains, urls;
  for (int i = 0; i < 30000; ++i) {
    // 7919 and 30000 share no factor, so i*7919 % 30000 visits each number from 0 to 29999 exactly
    // once in scrambled order. The loader therefore gets unsorted input with no repeats, and CRLF
    // line ends across many read chunks.
    domains += "host" + std::to_string(i * 7919 % 30000) + ".example\r\n";
    // Every tenth i adds a urls line, 3000 in all, each naming a site host that is distinct from
    // every domains host.
    if (i % 10 == 0) urls += "site" + std::to_string(i) + ".example/p" + std::to_string(i) + "\n";
  }
  const auto db = UrlblDatabase::from_texts({{"big", domains, urls}});
  // 30000 domain hosts plus 3000 url hosts give 33000.
  EXPECT_EQ(db->host_count(), 33000u);
  for (int i : {0, 1, 4242, 29999}) {
    EXPECT_EQ(listing(*db, "www.host" + std::to_string(i) + ".example", "/"), "big") << i;
    // s rounds i down to the multiple of ten whose iteration wrote a urls line: 4242 gives 4240
    // and 29999 gives 29990.
    const int s = i / 10 * 10;
    EXPECT_EQ(listing(*db, "site" + std::to_string(s) + ".example", "/p" + std::to_string(s)),
              "big") << s;
  }
  // The modulo never produces 30000, so this host stays unlisted.
  EXPECT_EQ(listing(*db, "host30000.example", "/"), "");
  std::string previous;
  // The walk must yield hosts in strictly increasing order, which also rules out duplicates.
  // previous starts empty, which sorts below any host.
  db->for_each_host(0, [&](std::string_view host, const std::vector<std::string_view> &) {
    EXPECT_LT(previous, host);
    previous = host;
    return true;
  });
}

// ---- the section ---------------------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

// Settings of one urlblacklist section. configure replaces an empty directory with the fixture's
// database folder.
struct Rules {
  bool enabled = true, defaultdeny = false;
  std::string directory, templ;
  std::vector<Fields> allow, deny;
};

// Builds a whole configuration document. Each allow and deny entry becomes an element with the
// fields of URLBL_RULE_FIELDS, enabled true by default; a case's own fields can override that, as
// the "disabled rule" case does.
std::string document(const Rules &r) {
  std::string xml = std::string("<quillmoss><urlblacklist><enabled>") +
                    (r.enabled ? "true" : "false") + "</enabled><defaultdeny>" +
                    (r.defaultdeny ? "true" : "false") + "</defaultdeny><directory>" +
                    r.directory + "</directory><template>" + r.templ + "</template>";
  for (const Fields &f : r.allow) xml += xml_element("allow", URLBL_RULE_FIELDS, {{"enabled", "true"}}, f);
  for (const Fields &f : r.deny) xml += xml_element("deny", URLBL_RULE_FIELDS, {{"enabled", "true"}}, f);
  return xml + "</urlblacklist></quillmoss>";
}

class UrlblSectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The schema is loaded once for the whole suite, before any document is loaded.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the created
    // folder.
    char pattern[] = "/tmp/urlbl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    dir = root / "db";
    // shared.example is listed in both ads and adult, so the refusals can show which category
    // names them; ads also lists a path prefix on news.example.
    write("ads", "domains", "ads.example\nshared.example\n");
    write("ads", "urls", "news.example/ads/\n");
    write("adult", "domains", "adult.example\nshared.example\n");
    write("kids", "domains", "kids.example\n");
    // The refusal pages are found through the global template_section, which TearDown clears while
    // the unique_ptr still owns the object.
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    conn = connection_new();
    conn->ip = "127.0.0.1";
    // Profile "local" matches no rule naming "staff" but does match "!staff".
    conn->profiles = {"local"};
  }
  void TearDown() override {
    // The global pointer is cleared and the section destroyed before the folder it read from is
    // removed.
    template_section = nullptr;
    section.reset();
    fs::remove_all(root);
  }

  void write(const std::string &category, const std::string &file, const std::string &text) {
    fs::create_directories(dir / category);
    // Binary mode writes CRLF line ends exactly as given.
    std::ofstream(dir / category / file, std::ios::binary) << text;
  }
  // Loads the document; the first time also the database, as start-up does.
  void configure(Rules r) {
    if (r.directory.empty()) r.directory = dir.string();
    // The first call creates the section and runs load, as start-up does. Later calls load the new
    // document and require reload_settle to return true within ten seconds before any decision is
    // asked.
    if (!section) {
      section = std::make_unique<URLBLSection>();
      ASSERT_TRUE(xml_load(*section, document(r)));
      section->load();
    } else {
      ASSERT_TRUE(xml_load(*section, document(r)));
      ASSERT_TRUE(section->reload_settle(10s));
    }
  }
  void request(const std::string &text) {
    // A parse failure leaves header null, and the assertion then reports the request text.
    conn->header = http_header_parse_request(text);
    ASSERT_TRUE(conn->header) << text;
  }
  // "comment/category" of the refusing rule, "default" for the default record, "" when
  // admitted.
  std::string decision(const std::string &url) {
    request("GET " + url + " HTTP/1.1\r\n\r\n");
    // The target is built from the parsed host and file, the same view a real request gives check.
    const UrlblTarget t = urlbl_target(conn->header->host, conn->header->file);
    // The database is fetched before the read lock and held in db for the whole check. A reload
    // that swaps in a new one meanwhile cannot change this answer.
    const auto db = section->database();
    SectionReadLock guard(*section);
    const UrlblVerdict v = section->check(*conn, t, *db);
    if (!v.rule) return "";
    // A verdict whose rule has no item is the built-in default rule. Otherwise the rule's comment
    // and the matched category name it, for example "block/ads".
    return v.rule->item ? v.rule->comment + "/" + v.category : "default";
  }

  fs::path root, dir;
  std::unique_ptr<TemplateSection> templates;
  std::unique_ptr<URLBLSection> section;
  ConnectionPtr conn;
};

TEST_F(UrlblSectionTest, RulesDecideInTwoPasses) {
  const Fields block_all = {{"comment", "block"}, {"categories", "kids,adult,ads"}};
  const Fields allow_kids = {{"comment", "allow"}, {"categories", "kids"}};
  const Fields allow_adult = {{"comment", "allow adult"}, {"categories", "adult"}};
  struct Case {
    const char *what;
    bool defaultdeny;
    std::vector<Fields> allow, deny;
    const char *url, *decision;
  };
  // In "first listing category by name", block_all names kids,adult,ads, yet shared.example
  // reports ads, so the database's category order decides, not the rule's. An unknown category
  // name such as "none" is passed over, and an allow match covering a different category admits
  // nothing.
  const Case cases[] = {
      {"listed host", false, {}, {block_all}, "http://www.ads.example/", "block/ads"},
      {"first listing category by name", false, {}, {block_all}, "http://shared.example/", "block/ads"},
      {"path prefix", false, {}, {block_all}, "http://news.example/ads/1.gif", "block/ads"},
      {"other path", false, {}, {block_all}, "http://news.example/sport/", ""},
      {"not listed", false, {}, {block_all}, "http://example.org/", ""},
      {"category the rule does not name", false, {}, {{{"comment", "b"}, {"categories", "adult"}}},
       "http://ads.example/", ""},
      {"category the database lacks", false, {}, {{{"comment", "b"}, {"categories", "none,ads"}}},
       "http://ads.example/", "b/ads"},
      {"disabled rule", false, {}, {{{"comment", "off"}, {"enabled", "false"}, {"categories", "ads"}}, block_all},
       "http://ads.example/", "block/ads"},
      {"profiles of the rule", false, {}, {{{"comment", "staff"}, {"profiles", "staff"}, {"categories", "ads"}}},
       "http://ads.example/", ""},
      {"negated profile", false, {}, {{{"comment", "guests"}, {"profiles", "!staff"}, {"categories", "ads"}}},
       "http://ads.example/", "guests/ads"},
      {"groups of the rule", false, {}, {{{"comment", "g"}, {"groups", "admins"}, {"categories", "ads"}}},
       "http://ads.example/", ""},
      {"an allow match admits a blocked host", false, {allow_adult}, {block_all},
       "http://shared.example/", ""},
      {"an allow match elsewhere admits nothing", false, {allow_kids}, {block_all},
       "http://shared.example/", "block/ads"},
      {"defaultdeny: no allow match", true, {allow_kids}, {block_all}, "http://example.org/", "default"},
      {"defaultdeny: no rules", true, {}, {}, "http://kids.example/", "default"},
      {"defaultdeny: allow match admits", true, {allow_kids}, {}, "http://kids.example/", ""},
      {"defaultdeny: a block match refuses the admitted", true, {allow_kids}, {block_all},
       "http://www.kids.example/", "block/kids"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rules r;
    r.defaultdeny = c.defaultdeny;
    r.allow = c.allow;
    r.deny = c.deny;
    // Each case loads a fresh document into the same section before asking.
    configure(r);
    EXPECT_EQ(decision(c.url), c.decision);
  }
}

TEST_F(UrlblSectionTest, BypassAndSwitchRefuseNothing) {
  Rules r;
  r.deny = {{{"comment", "b"}, {"categories", "ads"}}};
  configure(r);
  EXPECT_EQ(decision("http://ads.example/"), "b/ads");
  // BYPASS_URLBLACKLIST alone turns the check off for this connection.
  conn->bypass = BYPASS_URLBLACKLIST;
  EXPECT_EQ(decision("http://ads.example/"), "");
  conn->bypass = BYPASS_ALL & ~BYPASS_URLBLACKLIST;  // "bypass" with options never covers it
  EXPECT_EQ(decision("http://ads.example/"), "b/ads");
  conn->bypass = BYPASS_URLBLACKLIST;
  // With the bypass bit still set, even defaultdeny admits an unlisted host; clearing the bit
  // brings the default refusal back.
  r.defaultdeny = true;
  configure(r);
  EXPECT_EQ(decision("http://example.org/"), "");
  conn->bypass = 0;
  EXPECT_EQ(decision("http://example.org/"), "default");
  // A disabled section admits listed and unlisted hosts alike, although defaultdeny is still true.
  r.enabled = false;
  configure(r);
  EXPECT_EQ(decision("http://ads.example/"), "");
  EXPECT_EQ(decision("http://example.org/"), "");
}

TEST_F(UrlblSectionTest, ARefusalSendsItsTemplateAndFillsTheRecord) {
  struct Case {
    const char *what;
    bool defaultdeny;
    const char *rule_template, *section_template, *request;
    const char *page, *category;  // category "": the default record refused
  };
  // page is the template the X-Template header names. The rule's template comes first, then the
  // section's, then the built-in "blacklisted". A defaultdeny refusal shows the built-in page even
  // though the rule names "nofile", because no rule matched.
  const Case cases[] = {
      {"rule template", false, "nofile", "badrequest", "GET http://ads.example/x HTTP/1.1\r\n\r\n",
       "nofile", "ads"},
      {"section template", false, "", "badrequest", "GET http://ads.example/x HTTP/1.1\r\n\r\n",
       "badrequest", "ads"},
      {"built-in page", false, "", "", "GET http://ads.example/x HTTP/1.1\r\n\r\n", "blacklisted", "ads"},
      {"CONNECT", false, "", "", "CONNECT www.ads.example:443 HTTP/1.1\r\n\r\n", "blacklisted", "ads"},
      {"default record", true, "nofile", "", "GET http://example.org/ HTTP/1.1\r\n\r\n",
       "blacklisted", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rules r;
    r.defaultdeny = c.defaultdeny;
    r.templ = c.section_template;
    r.deny = {{{"comment", "b"}, {"categories", "ads"}, {"template", c.rule_template}}};
    configure(r);
    // A fresh connection each case, with no profiles and a leftover REASON, shows whether the
    // refusal clears that variable.
    conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->variables["REASON"] = "stale";
    request(c.request);
    int fds[2];
    // The client socket is one end of a local pair, so the page check_and_block sends can be read
    // back from the other end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    LogCapture log;
    EXPECT_TRUE(section->check_and_block(conn.get()));
    conn->client.reset();
    const std::string wire = read_all(fds[1], 2000);
    ::close(fds[1]);
    EXPECT_EQ(wire.substr(0, 12), "HTTP/1.1 403");
    EXPECT_NE(wire.find(std::string("X-Template: ") + c.page + "\r\n"), std::string::npos);
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
    // The expected log text is built from the parsed header, so it also holds for the CONNECT
    // case.
    const std::string shown = conn->header->host + conn->header->file;
    EXPECT_TRUE(log.has("URL blacklist: blocked " + shown)) << shown;
    // A rule refusal sets CATEGORY and FILTER, removes the leftover REASON and records the
    // category as the log entry's reason.
    if (*c.category) {
      EXPECT_EQ(conn->variables["CATEGORY"], c.category);
      EXPECT_EQ(conn->variables["FILTER"], "URL BlackList");
      EXPECT_EQ(conn->variables.count("REASON"), 0u);
      EXPECT_EQ(e.filter, "urlbl");
      EXPECT_EQ(e.reason, c.category);
      EXPECT_TRUE(log.has("[IP:127.0.0.1] match found in ads category"));
    } else {
      // The page may have looked the variables up: they are there, but empty.
      EXPECT_EQ(conn->variables["CATEGORY"], "");
      EXPECT_EQ(conn->variables["FILTER"], "");
      EXPECT_EQ(conn->variables["REASON"], "stale");
      EXPECT_EQ(e.filter, "-");
      EXPECT_EQ(e.reason, "-");
    }
  }
}

TEST_F(UrlblSectionTest, AnAdmittedRequestIsLeftAlone) {
  Rules r;
  r.allow = {{{"comment", "a"}, {"categories", "adult"}}};
  r.deny = {{{"comment", "b"}, {"categories", "ads,adult"}}};
  configure(r);
  for (const char *url : {"http://example.org/", "http://shared.example/"}) {
    SCOPED_TRACE(url);
    request(std::string("GET ") + url + " HTTP/1.1\r\n\r\n");
    LogCapture log;
    // check_and_block returns false and touches neither the record's filter nor the variables.
    // example.org is unlisted, and shared.example is admitted by the allow rule for adult even
    // though ads also lists it.
    EXPECT_FALSE(section->check_and_block(conn.get()));
    EXPECT_EQ(conn->log_entry.filter, "-");
    EXPECT_EQ(conn->variables.count("CATEGORY"), 0u);
    EXPECT_FALSE(log.has("blocked"));
  }
}

TEST_F(UrlblSectionTest, EveryConfigurationLoadReadsTheFilesAgainBesideTheDatabaseInForce) {
  Rules r;
  r.deny = {{{"comment", "b"}, {"categories", "ads,fresh,kids"}}};
  configure(r);
  EXPECT_EQ(decision("http://ads.example/"), "b/ads");
  EXPECT_EQ(decision("http://kids.example/"), "b/kids");
  EXPECT_EQ(decision("http://new.example/"), "");
  // before keeps the first database alive after later loads replace the one in force.
  const auto before = section->database();

  // The ads list now holds only NEW.example. in capitals with a CRLF end, so ads.example drops out
  // of it, and a new fresh category appears.
  write("ads", "domains", "NEW.example.\r\n");
  write("fresh", "domains", "fresh.example\n");
  {
    LogCapture log;
    configure(r);
    // Four categories now: ads, adult, kids and fresh.
    EXPECT_TRUE(log.has("URL blacklist: loaded 4 categories"));
  }
  EXPECT_EQ(decision("http://new.example/"), "b/ads");
  EXPECT_EQ(decision("http://ads.example/"), "");
  EXPECT_EQ(decision("http://fresh.example/"), "b/fresh");
  // Whoever still held the old database reads it unchanged.
  EXPECT_EQ(before->categories().size(), 3u);
  EXPECT_EQ(listing(*before, "ads.example", "/"), "ads");

  // The folder gone, or a list that cannot be read: the database in force stays.
  fs::remove(dir / "fresh" / "domains");
  // fresh loses its domains file and gains a folder where its urls file would be. Once the folder
  // is back, neither counts as a list, so fresh lists nothing.
  fs::create_directory(dir / "fresh" / "urls");
  fs::remove(dir / "kids" / "domains");
  ASSERT_EQ(::mkfifo((dir / "kids" / "domains").c_str(), 0600), 0);  // no plain file: missing
  // With the whole folder moved away, the reload fails and the four-category database in force
  // keeps deciding.
  fs::rename(dir, root / "moved");
  {
    LogCapture log;
    configure(r);
    EXPECT_TRUE(log.has("URL blacklist: failed to load URL blacklist from " + dir.string()));
    EXPECT_TRUE(log.has("the URL blacklist in force (4 categories) stays"));
  }
  EXPECT_EQ(decision("http://new.example/"), "b/ads");
  EXPECT_EQ(decision("http://fresh.example/"), "b/fresh");

  fs::rename(root / "moved", dir);
  // Back in place, the files are read again: fresh and kids now list nothing, while ads still
  // lists new.example.
  configure(r);
  EXPECT_EQ(decision("http://fresh.example/"), "");
  EXPECT_EQ(decision("http://kids.example/"), "");
  EXPECT_EQ(decision("http://new.example/"), "b/ads");
}

TEST_F(UrlblSectionTest, AReloadNeedsNoSectionLock) {
  Rules r;
  r.deny = {{{"comment", "b"}, {"categories", "ads"}}};
  configure(r);
  write("ads", "domains", "later.example\n");
  r.directory = dir.string();
  // The document is loaded directly, so the reload can be awaited while this scope holds the
  // section's write lock.
  ASSERT_TRUE(xml_load(*section, document(r)));
  {
    // Held by a long edit or a request: the files are still read and swapped in.
    SectionWriteLock held(*section);
    // reload_settle succeeds while the write lock is held, so the file reading and the swap do not
    // wait for that lock.
    EXPECT_TRUE(section->reload_settle(10s));
    // database() can be read under the write lock and already shows the new list.
    EXPECT_EQ(listing(*section->database(), "later.example", "/"), "ads");
  }
  // Once the lock is released, check uses the swapped-in list as well.
  EXPECT_EQ(decision("http://later.example/"), "b/ads");
}

TEST_F(UrlblSectionTest, StartUpWithoutTheFolderHasAnEmptyDatabase) {
  Rules r;
  r.defaultdeny = false;
  r.deny = {{{"comment", "b"}, {"categories", "ads"}}};
  // This folder never exists, so the very first load fails.
  r.directory = (root / "missing").string();
  LogCapture log;
  configure(r);
  EXPECT_TRUE(log.has("failed to load URL blacklist from " + (root / "missing").string()));
  // Start-up is then left with an empty database, and the deny rule on ads refuses nothing.
  EXPECT_TRUE(section->database()->categories().empty());
  EXPECT_EQ(decision("http://ads.example/"), "");
}

}  // namespace
