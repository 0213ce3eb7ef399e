// The "/password" page: the form, what a submission gives, and that the password typed in
// comes back only as its stored form.
#include "admin/ldappage.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "core/blowfish.h"
#include "http/cgimap.h"

namespace {

// The hidden token field passed to every page built here; the first test expects it straight after
// the form's opening tag, so a page that moved or dropped it would fail there.
const std::string TOKEN = "<input type=\"hidden\" name=\"token\" value=\"t0k\">";
// Texts the page shows for each refused input; the tests only look for them as substrings, so
// rewording one here must match the page.
const char *MISMATCH = "Passwords do not match or, are empty";
const char *NOT_ALNUM = "Only alphanumeric characters may be used in a password";
const char *TOO_LONG = "A password may have at most 128 characters";
const char *IN_QUERY = "Send the password with the form, not in the address: it was not encrypted";

// The stored form the page shows, when it shows one.
std::optional<std::string> stored_of(const std::string &html) {
  // Captures the value of the read-only "bindpassword" field; the [^>]* lets other attributes sit
  // between readonly and value, and no match means the page showed no stored form.
  static const std::regex field("<input type=\"text\" id=\"bindpassword\" readonly [^>]*value=\"([^\"]*)\">");
  std::smatch m;
  if (!std::regex_search(html, m, field)) return std::nullopt;
  return m[1].str();
}

// Builds a posted body whose "active" is the proxy's own key, e.g. form_body("a", "b") gives
// "active=" + BINDPASSWORD_KEY + "&scode=a&scode1=b".
std::string form_body(const std::string &scode, const std::string &scode1) {
  return "active=" + std::string(BINDPASSWORD_KEY) + "&scode=" + scode + "&scode1=" + scode1;
}

TEST(PasswordPage, TheFormCarriesTheKeyAndAsksTwice) {
  // An empty map with false is the plain page: it must hold the token, the key and both password
  // fields, each limited to 128 characters.
  const std::string html = ldappage_password_html(CGIMap(""), false, TOKEN);
  for (const std::string &part :
       {std::string("<form method=\"post\" action=\"password\">") + TOKEN,
        "<input type=\"hidden\" name=\"active\" value=\"" + std::string(BINDPASSWORD_KEY) + "\">",
        std::string("<input type=\"password\" name=\"scode\" size=\"40\" maxlength=\"128\">"),
        std::string("<input type=\"password\" name=\"scode1\" size=\"40\" maxlength=\"128\">"),
        std::string("Encrypt Password"), std::string("not from anyone who has the program")})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  // With nothing submitted there is no stored form and none of the four refusals.
  EXPECT_EQ(stored_of(html), std::nullopt);
  for (const char *m : {MISMATCH, NOT_ALNUM, TOO_LONG, IN_QUERY})
    EXPECT_EQ(html.find(m), std::string::npos) << m;
}

TEST(PasswordPage, ASubmissionGivesTheStoredFormOrWhyNot) {
  struct Case {
    std::string body;
    const char *message;  // nullptr: the stored form of scode is shown
  };
  // 128 is the longest password accepted and 129 the shortest refused, matching the fields'
  // maxlength.
  const std::string longest(128, 'x'), too_long(129, 'x');
  // The "+" and %xx cases are checked after form decoding, so "+" reaches the page as a space and
  // "%2d" as "-", neither of them alphanumeric.
  const Case cases[] = {
      {form_body("Svc4Secret", "Svc4Secret"), nullptr},
      {form_body("a", "a"), nullptr},
      {form_body(longest, longest), nullptr},
      {form_body("", ""), MISMATCH},
      {form_body("Svc4Secret", "Svc4secret"), MISMATCH},  // case counts
      {form_body("Svc4Secret", ""), MISMATCH},
      {"active=k&scode=Svc4Secret", MISMATCH},            // the second field missing
      {form_body("Svc4+Secret", "Svc4+Secret"), NOT_ALNUM},  // "+" is a space
      {form_body("Svc4%2dSecret", "Svc4%2dSecret"), NOT_ALNUM},
      {form_body("S%C3%A9c", "S%C3%A9c"), NOT_ALNUM},     // a letter, but not ASCII
      {form_body("a%00b", "a%00b"), NOT_ALNUM},
      {form_body("%3Cscript%3E", "%3Cscript%3E"), NOT_ALNUM},
      {form_body(too_long, too_long), TOO_LONG},
  };
  for (const Case &c : cases) {
    const CGIMap args(c.body);
    const std::string html = ldappage_password_html(args, true, TOKEN);
    // The decoded scode, the value the stored form must open back to.
    const std::string &scode = args.get("scode");
    const std::optional<std::string> stored = stored_of(html);
    if (c.message) {
      EXPECT_NE(html.find(c.message), std::string::npos) << c.body;
      EXPECT_EQ(stored, std::nullopt) << c.body;
    } else {
      ASSERT_TRUE(stored.has_value()) << c.body;
      // A stored form starts with "{BF}", and opening it gives back exactly the decoded password.
      EXPECT_EQ(stored->substr(0, 4), "{BF}");
      EXPECT_EQ(blowfish_bindpassword_open(*stored), scode) << c.body;
    }
    // What was typed never comes back in the page, raw or escaped.
    if (scode.size() > 1) {
      // Only checked for passwords longer than one character, since "" or "a" would be found
      // somewhere in any page.
      EXPECT_EQ(html.find(scode), std::string::npos) << c.body;
      // Catches the %3Cscript%3E case being shown escaped instead of raw.
      EXPECT_EQ(html.find("&lt;script&gt;"), std::string::npos) << c.body;
    }
  }
}

TEST(PasswordPage, TheKeyIsTheProxysWhateverActiveSays) {
  // Three posts that differ only in "active": the proxy's key, another key, and none at all.
  const std::string own = ldappage_password_html(CGIMap(form_body("Svc4", "Svc4")), true, TOKEN);
  const std::string chosen = ldappage_password_html(
      CGIMap("active=another%20key&scode=Svc4&scode1=Svc4"), true, TOKEN);
  const std::string none = ldappage_password_html(CGIMap("scode=Svc4&scode1=Svc4"), true, TOKEN);
  ASSERT_TRUE(stored_of(own).has_value());
  EXPECT_EQ(stored_of(chosen), stored_of(own));
  EXPECT_EQ(stored_of(none), stored_of(own));
  // The stored form is "{BF}" followed by the password encrypted under BINDPASSWORD_KEY, whichever
  // key was posted.
  EXPECT_EQ(*stored_of(own), "{BF}" + blowfish_encrypt(BINDPASSWORD_KEY, "Svc4"));
  // The form offers the proxy's key again, not the one posted.
  EXPECT_EQ(chosen.find("another key"), std::string::npos);
}

TEST(PasswordPage, APasswordInAQueryIsNotEncrypted) {
  // Any scode or scode1 in a query, even an empty one or just the second field, gives the IN_QUERY
  // message and no stored form.
  for (const char *query : {"scode=Svc4&scode1=Svc4", "scode1=x", "scode="}) {
    const std::string html = ldappage_password_html(CGIMap(query), false, TOKEN);
    EXPECT_NE(html.find(IN_QUERY), std::string::npos) << query;
    EXPECT_EQ(stored_of(html), std::nullopt) << query;
  }
}

}  // namespace
