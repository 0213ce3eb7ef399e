/*
 * Tests the LDAP side of authentication, from its pure helpers up to a configured section. Filter
 * escaping and ldap_user_filter build search filters that are refused rather than cut when too
 * long, and DN normalising, domain extraction and profile splitting decide how names and groups
 * compare. LdapGroupPool gathers users and group memberships from a load, DnCache::store takes
 * them with an origin server and a time, and find, expire and remove answer by name, domain and
 * age, while the admin page renders that cache. The last suite installs an LdapSection as the
 * global ldap_section against a directory nobody answers, to show how lookups, binds and logging
 * behave when it is down or turned off.
 */
#include "auth/ldap_profile.h"

#include <ldap.h>

#include "admin/ldappage.h"
#include "config/xml.h"
#include "core/settings.h"
#include "http/cgimap.h"
#include "http/connection.h"
#include "testutil.h"

namespace {

// Each of '*', '(', ')', backslash and NUL becomes a backslash and two lower-case hex digits.
// Other bytes, non-ASCII ones included, pass through, and empty input stays empty.
TEST(LdapFilter, EscapesEveryFilterCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"jdoe", "jdoe"},
      {"*", "\\2a"},
      {"a*)(uid=*", "a\\2a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"", ""},
      {"é@corp", "é@corp"},
  };
  for (const Case &c : cases) EXPECT_EQ(ldap_filter_escape(c.in), c.out) << c.in;
}

// The userfilter text is put in parentheses, and an OR of one term per login attribute and name is
// appended inside it. With no userfilter only the OR group remains, one (uid=...) term per name
// given.
TEST(LdapFilter, NameThatDoesNotFitIsRefusedNotCut) {
  LdapAuth rule;
  rule.userfilter = "&(objectClass=person)";
  rule.loginattributes = {"uid"};
  std::optional<std::string> f = ldap_user_filter(rule, {ldap_filter_escape("j*")});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, "(&(objectClass=person)(|(uid=j\\2a)))");
  rule.userfilter.clear();
  EXPECT_EQ(*ldap_user_filter(rule, {"a", "b"}), "(|(uid=a)(uid=b))");

  // Just fits, then one byte too many: never a shortened (and so different) filter.
  const std::size_t room = LDAP_FILTER_MAX - std::string("(|(uid=))").size();
  EXPECT_EQ(ldap_user_filter(rule, {std::string(room, 'x')})->size(), LDAP_FILTER_MAX);
  EXPECT_FALSE(ldap_user_filter(rule, {std::string(room + 1, 'x')}));
  // Escaping may be what makes a name too long.
  EXPECT_FALSE(ldap_user_filter(rule, {ldap_filter_escape(std::string(room / 2, '*'))}));
}

// Attribute names and values compare without case, and blanks around '=' and ',' are dropped.
// Blanks inside a value are kept, and an escaped comma stays part of its value.
TEST(LdapDn, NormalisedForComparison) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"cn=Staff,ou=Groups,dc=corp", "CN=staff, OU=groups, DC=Corp", true},
      {" cn = Staff , ou=Groups ", "cn=staff,ou=groups", true},
      {"cn=J Doe,dc=corp", "cn=J  Doe,dc=corp", false},  // blanks inside a value count
      {"cn=Doe\\, J,dc=corp", "cn=doe\\, j,dc=corp", true},
      {"cn=staff,dc=corp", "cn=staff2,dc=corp", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ldap_dn_normalise(c.a) == ldap_dn_normalise(c.b), c.equal) << c.a << " / " << c.b;
}

// The domain is what follows the first '@', else what precedes a backslash ('@' is checked first,
// so a@b\c gives b\c), else a DN from its first DC component on. A DN with no DC component, a bare
// name or an empty one gives empty.
TEST(LdapDn, DomainOfUserName) {
  struct Case {
    const char *user, *domain;
  } cases[] = {
      {"jdoe@corp", "corp"},         {"jdoe@corp@x", "corp@x"}, {"CORP\\jdoe", "CORP"},
      {"a@b\\c", "b\\c"},            {"cn=jdoe,DC=corp,dc=com", "DC=corp,dc=com"},
      {"cn=jdoe,ou=x", ""},          {"jdoe", ""},              {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(get_user_domain(c.user), c.domain) << c.user;
}

TEST(LdapDn, ProfilesAndBucket) {
  // A DN splits at commas into trimmed components, and a repeated component is listed once, in its
  // first position.
  EXPECT_EQ(ldap_dn_profiles("cn=J Doe,ou=Sales,dc=corp"),
            (StringList{"cn=J Doe", "ou=Sales", "dc=corp"}));
  EXPECT_EQ(ldap_dn_profiles("ou=a, ou=a,dc=x"), (StringList{"ou=a", "dc=x"}));
  // An empty name hashes to 0.
  EXPECT_EQ(dn_cache_key(8111, ""), 0u);
  // 'A' = 65: 65*20 + 4 + 16 + 8111 = 9431.
  EXPECT_EQ(dn_cache_key(8111, "a"), 9431u % 8111);
  // The key ignores case, so JDoe and jdoe share a bucket.
  EXPECT_EQ(dn_cache_key(8111, "JDoe"), dn_cache_key(8111, "jdoe"));
}

// Only LDAP_INVALID_CREDENTIALS refuses the password. Connection failures and time-outs are worth
// retrying, and the other listed server answers mean authentication is unavailable, not wrong.
TEST(LdapBind, OnlyInvalidCredentialsRefusesThePassword) {
  struct Case {
    int rc;
    LdapBindDecision d;
  } cases[] = {
      {LDAP_SUCCESS, LdapBindDecision::ACCEPTED},
      {LDAP_INVALID_CREDENTIALS, LdapBindDecision::REFUSED},
      {LDAP_SERVER_DOWN, LdapBindDecision::RETRY},
      {LDAP_TIMEOUT, LdapBindDecision::RETRY},
      {LDAP_CONNECT_ERROR, LdapBindDecision::RETRY},
      {LDAP_UNWILLING_TO_PERFORM, LdapBindDecision::UNAVAILABLE},
      {LDAP_INAPPROPRIATE_AUTH, LdapBindDecision::UNAVAILABLE},
      {LDAP_BUSY, LdapBindDecision::UNAVAILABLE},
      {LDAP_UNAVAILABLE, LdapBindDecision::UNAVAILABLE},
      {LDAP_INSUFFICIENT_ACCESS, LdapBindDecision::UNAVAILABLE},
  };
  for (const Case &c : cases) EXPECT_EQ(ldap_bind_decision(c.rc), c.d) << c.rc;
  // Fixed messages for 0, 1 and -1; another value, 7 here, gives "OK".
  EXPECT_STREQ(qmoss_ldaperror(0), "Authentication failed");
  EXPECT_STREQ(qmoss_ldaperror(1), "Authentication successful");
  EXPECT_STREQ(qmoss_ldaperror(-1), "Authentication could not be performed");
  EXPECT_STREQ(qmoss_ldaperror(7), "OK");
}

TEST(LdapLoad, GroupMembersMatchNormalisedAndPerDomain) {
  LdapGroupPool load;
  load.user_insert("jdoe", "cn=J Doe,ou=Sales,dc=corp", "corp");
  // Inserting the same user, DN and domain again keeps one record.
  load.user_insert("jdoe", "cn=J Doe,ou=Sales,dc=corp", "corp");  // same again: one record
  load.user_insert("ann", "cn=Ann,ou=Sales,dc=corp", "other");
  ASSERT_EQ(load.records().size(), 2u);
  // Group membership matches the member DN after normalising, and only within the same domain.
  // jdoe gains cn=Staff and ou=Groups without a second dc=corp, while ann, loaded under "other",
  // gains nothing from a "corp" membership.
  load.group_insert("CN=j doe, OU=Sales,DC=corp", "cn=Staff,ou=Groups,dc=corp", "corp");
  load.group_insert("cn=Ann,ou=Sales,dc=corp", "cn=Staff,ou=Groups,dc=corp", "corp");
  EXPECT_EQ(load.records()[0].profiles,
            (StringList{"cn=J Doe", "ou=Sales", "dc=corp", "cn=Staff", "ou=Groups"}));
  EXPECT_EQ(load.records()[1].profiles, (StringList{"cn=Ann", "ou=Sales", "dc=corp"}));
}

TEST(LdapLoad, NameOfSeveralEntriesIsRefused) {
  LdapGroupPool load;
  load.user_insert("jdoe", "cn=J Doe,ou=Sales,dc=corp", "corp");
  load.user_insert("JDOE", "cn=John Doe,ou=IT,dc=corp", "corp");
  load.user_insert("jdoe", "cn=J Doe,ou=Sales,dc=corp", "elsewhere");
  load.user_insert("ann", "cn=Ann,dc=corp", "corp");
  load.user_insert("ann", "CN=Ann, DC=corp", "corp");  // one entry, written two ways
  // jdoe and JDOE are one name with two different DNs in corp, so both corp records go and the
  // name is returned once in lower case. The same name in another domain stays, and ann's two
  // spellings of one DN are not ambiguous.
  EXPECT_EQ(load.drop_ambiguous(), (std::vector<std::string>{"jdoe"}));
  ASSERT_EQ(load.records().size(), 3u);
  EXPECT_EQ(load.records()[0].domain, "elsewhere");
}

// Two users named jdoe in different domains, stored at time 1000 from origin.
class DnCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    LdapGroupPool load;
    load.user_insert("jdoe", "cn=J Doe,ou=Sales,dc=corp", "corp");
    load.user_insert("jdoe", "cn=Jim Doe,ou=IT,dc=other", "other");
    cache.store(load, origin, 1000);
  }
  DnCache cache;
  LdapServer origin{"ldap.corp", 389, false};
};

TEST_F(DnCacheTest, NameForms) {
  struct Case {
    const char *user;
    DnCache::Lookup result;
    const char *dn;
  } cases[] = {
      {"jdoe@corp", DnCache::Lookup::HIT, "cn=J Doe,ou=Sales,dc=corp"},
      {"JDOE@OTHER", DnCache::Lookup::HIT, "cn=Jim Doe,ou=IT,dc=other"},
      {"other\\jdoe", DnCache::Lookup::HIT, "cn=Jim Doe,ou=IT,dc=other"},
      {"jdoe", DnCache::Lookup::HIT, "cn=J Doe,ou=Sales,dc=corp"},
      {"jdoe@nowhere", DnCache::Lookup::MISS, ""},
      {"j*", DnCache::Lookup::MISS, ""},
      {"", DnCache::Lookup::MISS, ""},
  };
  for (const Case &c : cases) {
    DnCache::Found f;
    EXPECT_EQ(cache.find(c.user, &f, 600, 1001), c.result) << c.user;
    if (c.result == DnCache::Lookup::HIT) {
      EXPECT_EQ(f.dn, c.dn) << c.user;
      // A hit also reports the server the entry was loaded from.
      EXPECT_TRUE(f.origin == origin);
    }
  }
}

TEST_F(DnCacheTest, LoadsReplaceAndUnknownNamesExpire) {
  // The same user loaded again replaces its entry.
  LdapGroupPool again;
  // The DN differs only in case and blanks; the count stays at two, jdoe in corp and jdoe in
  // other.
  again.user_insert("jdoe", "CN=J Doe, ou=Sales,dc=corp", "corp");
  cache.store(again, origin, 1500);
  EXPECT_EQ(cache.size(), 2u);

  // An unknown name answers UNKNOWN for the cache age, then is looked up again.
  cache.store_unknown("ghost", 2000);
  // Marked at 2000 with age 600, the name is still UNKNOWN at 2599, also as GHOST, and a MISS from
  // 2600.
  EXPECT_EQ(cache.find("ghost", nullptr, 600, 2599), DnCache::Lookup::UNKNOWN);
  EXPECT_EQ(cache.find("GHOST", nullptr, 600, 2599), DnCache::Lookup::UNKNOWN);
  EXPECT_EQ(cache.find("ghost", nullptr, 600, 2600), DnCache::Lookup::MISS);
  // Unknown marks are not exported or listed.
  EXPECT_EQ(cache.entries().size(), 2u);

  // A user added to the directory later is known as soon as a load finds it.
  LdapGroupPool added;
  added.user_insert("ghost", "cn=Ghost,dc=corp", "corp");
  // Storing a real entry for a name marked unknown makes it a hit at once.
  cache.store(added, origin, 2100);
  EXPECT_EQ(cache.find("ghost", nullptr, 600, 2101), DnCache::Lookup::HIT);

  // Expiry by age: at or before now - age goes.
  EXPECT_EQ(cache.expire(600, 2099), 1);  // the entry of the other domain, stored at 1000
  EXPECT_EQ(cache.find("jdoe@other", nullptr, 600, 2101), DnCache::Lookup::MISS);
  EXPECT_EQ(cache.find("jdoe@corp", nullptr, 600, 2101), DnCache::Lookup::HIT);
  // remove also ignores case; here it takes the entry the bare name found, after which the bare
  // name misses.
  EXPECT_TRUE(cache.remove("JDOE"));
  EXPECT_EQ(cache.find("jdoe", nullptr, 600, 2101), DnCache::Lookup::MISS);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DnCacheTest, ExportAndPageEscape) {
  LdapGroupPool load;
  load.user_insert("<b>x", "cn=<script>,dc=corp", "corp");
  cache.store(load, origin, 1000);
  // Each exported line is tab-separated, starting with the user name and its DN.
  const std::string text = cache.export_text();
  EXPECT_NE(text.find("jdoe\tcn=J Doe,ou=Sales,dc=corp\tcn=J Doe,ou=Sales,dc=corp\n"), std::string::npos);

  CGIMap none;
  // With no query the page shows the lookup form and every cached user's profiles in bold,
  // escaping the names and DNs taken from the directory.
  std::string html = ldappage_html(cache, none, "");
  EXPECT_NE(html.find("Enter the Login Attributes to identify DN"), std::string::npos);
  EXPECT_NE(html.find("<b>ou=Sales</b>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;x"), std::string::npos);

  // show=yes with a comma-separated, URL-decoded upn list shows just those users: jdoe of other
  // with ou=IT, and nobody as a row with no domain and no groups.
  CGIMap show("show=yes&upn=jdoe%40other,nobody");
  html = ldappage_html(cache, show, "");
  EXPECT_NE(html.find("<b>ou=IT</b>"), std::string::npos);
  EXPECT_EQ(html.find("<b>ou=Sales</b>"), std::string::npos);
  EXPECT_NE(html.find("<td>nobody</td><td>No matching Domain</td><td>No matching groups</td>"),
            std::string::npos);
}

// A section with one directory on a port nobody listens on.
class LdapSectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The configuration schema is loaded once, before any section is parsed.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    // loglevel, ldap_section and dn_cache() are all global. The level is raised and later
    // restored, the new section is installed, and the cache is emptied so no test sees another's
    // entries.
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
    section = std::make_unique<LdapSection>();
    ldap_section = section.get();
    dn_cache().clear();
  }
  void TearDown() override {
    dn_cache().clear();
    ldap_section = nullptr;
    loglevel = saved_loglevel;
  }
  void load(const std::string &directory, bool enabled = true) {
    // Parses the directory inside a quillmoss/ldap document carrying the section's enabled flag.
    ASSERT_TRUE(xml_load(*section, "<quillmoss><ldap><enabled>" + std::string(enabled ? "true" : "false") +
                                       "</enabled>" + directory + "</ldap></quillmoss>"));
  }
  // The directory's fields, some replaced.
  static std::string directory(const std::map<std::string, std::string> &changes = {}) {
    // Defaults for one valid directory. The &amp; is XML escaping, so the loaded userfilter reads
    // &(objectClass=person), and std::map writes the elements in key order.
    std::map<std::string, std::string> f = {
        {"enabled", "true"}, {"server", "127.0.0.1"}, {"port", std::to_string(closed_port())},
        {"basedn", "dc=corp"}, {"domain", "corp"}, {"loginattributes", "uid"},
        {"groupattributes", "memberOf"}, {"binddn", "cn=admin,dc=corp"},
        {"bindpassword", "S3rviceSecret"}, {"ssl", "false"}, {"spare", "0"},
        {"sizelimit", "1024"}, {"comment", ""}, {"skiphost", ""},
        {"userfilter", "&amp;(objectClass=person)"}, {"groupfilter", ""}};
    for (const auto &[k, v] : changes) f[k] = v;
    std::string xml = "<directory>";
    for (const auto &[k, v] : f) xml += "<" + k + ">" + v + "</" + k + ">";
    return xml + "</directory>";
  }
  static int closed_port() {
    // The static keeps the first call's value, so the directory's port and the origin stored by
    // cache_user agree; binding port 0 picks a free TCP port.
    static int port = [] {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
      ::close(s);  // nobody listens there now
      return static_cast<int>(ntohs(a.sin_port));
    }();
    return port;
  }
  // Puts a user of the directory in the cache as a load would.
  void cache_user(const std::string &name, const std::string &dn) {
    LdapGroupPool l;
    l.user_insert(name, dn, "corp");
    l.group_insert(dn, "cn=Staff,ou=Groups,dc=corp", "corp");
    // The origin matches the configured directory's server and port, which ties the cached entry
    // to that directory; no time is passed.
    dn_cache().store(l, LdapServer{"127.0.0.1", closed_port(), false});
  }

  int saved_loglevel = 0;
  std::unique_ptr<LdapSection> section;
  ConnectionPtr conn = connection_new();
};

TEST_F(LdapSectionTest, RuleValidity) {
  struct Case {
    std::map<std::string, std::string> changes;
    bool valid;
  } cases[] = {
      {{}, true},
      {{{"enabled", "false"}}, false},
      {{{"port", "0"}}, false},
      {{{"basedn", ""}}, false},
      {{{"domain", ""}}, false},
      {{{"server", ""}}, false},
      {{{"loginattributes", ""}}, false},
      {{{"groupattributes", "a,b,c,d,e,f,g,h,i,j"}}, false},  // 11 names in all
      {{{"skiphost", "PROXY.lan"}}, false},
      {{{"skiphost", "other.lan"}}, true},
  };
  // The skiphost check compares with the global proxyhost without regard to case, so proxyhost is
  // set for these cases and restored afterwards.
  const std::string saved = proxyhost;
  proxyhost = "proxy.lan";
  for (const Case &c : cases) {
    // Each load replaces the previous rule, so each case is judged alone.
    load(directory(c.changes));
    EXPECT_EQ(section->valid_rules().size(), c.valid ? 1u : 0u) << directory(c.changes);
  }
  proxyhost = saved;
  // With the section itself disabled even a valid directory gives no rules.
  load(directory(), false);
  EXPECT_TRUE(section->valid_rules().empty());
}

TEST_F(LdapSectionTest, DirectoryDownAdmitsNobodyAndCachesNothing) {
  load(directory());
  LogCapture log(2000);
  cache_user("jdoe", "cn=J Doe,ou=Sales,dc=corp");
  // The cached entry answers set_connection_dn without the directory. The five groups are the DN's
  // three components plus cn=Staff and ou=Groups.
  EXPECT_EQ(set_connection_dn("jdoe", conn.get()), 3);
  EXPECT_EQ(conn->groups.size(), 5u);
  // A bind needs the directory, which cannot be reached, so the password is neither accepted nor
  // refused.
  EXPECT_EQ(auth_ldap("jdoe", "Pa55word", conn.get()), LDAP_AUTH_UNAVAILABLE);

  // A name the cache lacks: the directory cannot say, so it is neither known nor unknown.
  EXPECT_EQ(set_connection_dn("newbie", conn.get()), LDAP_DN_UNAVAILABLE);
  EXPECT_TRUE(conn->groups.empty());
  EXPECT_EQ(dn_cache().find("newbie", nullptr, 600), DnCache::Lookup::MISS);

  // A name full of filter characters fails the same way, as neither a refusal nor a match.
  EXPECT_EQ(set_connection_dn("a*)(uid=*", conn.get()), LDAP_DN_UNAVAILABLE);
  // Neither the configured bind password nor the user's password reaches the log.
  EXPECT_EQ(log.count("S3rviceSecret"), 0);
  EXPECT_EQ(log.count("Pa55word"), 0);
}

TEST_F(LdapSectionTest, EmptyOrCutPasswordRefusedBeforeAnyBind) {
  load(directory());
  cache_user("jdoe", "cn=J Doe,ou=Sales,dc=corp");
  ASSERT_EQ(set_connection_dn("jdoe", conn.get()), 3);
  // The capture starts after the DN lookup, so any lines it gets come from auth_ldap.
  LogCapture log(2000);
  // An empty password, or one whose first byte is NUL and so reads as empty to C string code, is
  // refused without contacting the directory.
  EXPECT_EQ(auth_ldap("jdoe", "", conn.get()), LDAP_AUTH_REFUSED);
  EXPECT_EQ(auth_ldap("jdoe", std::string_view("\0secret", 7), conn.get()), LDAP_AUTH_REFUSED);
  EXPECT_EQ(log.count("user:"), 0);  // no bind was tried
  EXPECT_EQ(log.count("ldap_init"), 0);
}

TEST_F(LdapSectionTest, OffMeansNotPerformed) {
  load(directory(), false);
  cache_user("jdoe", "cn=J Doe,ou=Sales,dc=corp");
  // With the section disabled the cached entry is not used: no DN is set and authentication is not
  // performed.
  EXPECT_EQ(set_connection_dn("jdoe", conn.get()), LDAP_DN_NOT_FOUND);
  EXPECT_TRUE(conn->dn.empty());
  EXPECT_EQ(auth_ldap("jdoe", "x", conn.get()), LDAP_AUTH_UNAVAILABLE);
}

}  // namespace
