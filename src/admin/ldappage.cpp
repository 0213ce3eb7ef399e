/*
 * Builds the HTML of the two directory pages and adds them to the interface's page table.
 * page_ldap shows the directory cache through ldappage_html. page_password turns a typed password
 * into the sealed form for a bind password through ldappage_password_html. Both handlers only
 * append what the builders return, and each form carries the request's anti-forgery field and
 * posts back to its own page. The password page shows a result row only when scode or scode1 was
 * sent, and it seals only a POSTed, matching, alphanumeric password of bounded length.
 */
#include "admin/ldappage.h"

#include <string_view>
#include <vector>

#include "admin/interface.h"
#include "auth/ldap_profile.h"
#include "core/blowfish.h"
#include "core/misc.h"
#include "http/cgimap.h"

namespace {

// Names looked up at once: the form is a text field, not a bulk query.
constexpr std::size_t LDAPPAGE_NAMES_MAX = 100;

// Each profile name is escaped and made bold, with a space after it. An empty list gives an empty
// string, so the cell stays empty.
std::string profiles_html(const StringList &profiles) {
  std::string html;
  for (const std::string &p : profiles) html += "<b>" + interface_escape(p) + "</b> ";
  return html;
}

// Only the name is escaped here. The domain and profile cells must already be HTML, which is why
// callers either escape f.domain and use profiles_html, or pass fixed text.
std::string row(const char *cls, std::string_view name, std::string_view domain_html,
                std::string_view profiles_html) {
  return std::string("<tr class=\"") + cls + "\"><td>" + interface_escape(name) + "</td><td>" +
         std::string(domain_html) + "</td><td>" + std::string(profiles_html) + "</td></tr>\n";
}

// The page only reads the cache, so it runs on GET as well and does not check may_change.
void page_ldap(InterfaceRequest &req) { req.add(ldappage_html(dn_cache(), req.args, req.token_field())); }

void page_password(InterfaceRequest &req) {
  // req.post is passed on so that a password sent in the query string is refused rather than
  // sealed.
  req.add(ldappage_password_html(req.args, req.post, req.token_field()));
}

// ASCII letters and digits only: the stored form must not depend on how a browser encodes
// other characters, and the directory must see the same bytes the administrator typed.
bool alphanumeric(std::string_view text) {
  // An empty text passes this loop, which is why password_result rejects empty passwords before
  // calling it.
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string message_row(std::string_view text) {
  return "<tr><td colspan=\"2\" align=\"center\"><b>" + interface_escape(text) + "</b></td></tr>\n";
}

// What the submission gives: a message row, or the row with the stored form.
std::string password_result(const CGIMap &args, bool posted) {
  // With neither field present this is the first view of the page, so no result row is shown.
  const bool sent = args.has("scode") || args.has("scode1");
  if (!sent) return "";
  // A GET carrying a password is answered with a message before any other check, so the value is
  // neither sealed nor echoed.
  if (!posted) return message_row("Send the password with the form, not in the address: it was not encrypted");
  const std::string &scode = args.get("scode");
  // Both fields must be equal byte for byte. This is checked before the character rule, so "ab"
  // against "ac" reports a mismatch.
  if (scode.empty() || scode != args.get("scode1")) return message_row("Passwords do not match or, are empty");
  if (!alphanumeric(scode)) return message_row("Only alphanumeric characters may be used in a password");
  // For example, 129 letters exceed LDAPPAGE_PASSWORD_MAX of 128 and give this message instead of
  // a stored form.
  if (scode.size() > LDAPPAGE_PASSWORD_MAX)
    return message_row("A password may have at most " + std::to_string(LDAPPAGE_PASSWORD_MAX) +
                       " characters");
  // The sealed value goes, escaped, into a read-only field that selects itself on focus so the
  // administrator can copy it.
  const std::string stored = blowfish_bindpassword_seal(scode);
  return "<tr><td>Encrypted password for the Bind password (bindpassword)</td><td><input "
         "type=\"text\" id=\"bindpassword\" readonly size=\"60\" onfocus=\"this.select()\" "
         "value=\"" + interface_escape(stored) + "\"></td></tr>\n";
}

}  // namespace

void ldappage_register() {
  interface_page_add("/ldap", page_ldap);
  interface_page_add("/password", page_password);
}

std::string ldappage_password_html(const CGIMap &args, bool posted, const std::string &token_field) {
  // The same limit is written into both inputs' maxlength, so the browser stops at the length the
  // server enforces.
  const std::string max = std::to_string(LDAPPAGE_PASSWORD_MAX);
  // The form holds the table: a form inside a table is not valid HTML.
  return "<form method=\"post\" action=\"password\">" + token_field +
         "<input type=\"hidden\" name=\"active\" value=\"" + interface_escape(BINDPASSWORD_KEY) +
         "\"><table class=\"bigdialog\">\n"
         "<tr class=\"dialoghead\"><td colspan=\"2\">Encrypt Password</td></tr>\n" +
         password_result(args, posted) +
         "<tr><td>Password</td><td><input type=\"password\" name=\"scode\" size=\"40\" "
         "maxlength=\"" + max + "\"></td></tr>\n"
         "<tr><td>Password again</td><td><input type=\"password\" name=\"scode1\" size=\"40\" "
         "maxlength=\"" + max + "\"></td></tr>\n"
         "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Encrypt\"></td></tr>\n"
         "<tr><td colspan=\"2\">Letters and digits only. Put the encrypted form, {BF} included, "
         "in the Bind password of an ldap rule. The key is built into the program: this keeps the "
         "password from a casual reader of the configuration file, not from anyone who has the "
         "program.</td></tr>\n"
         "</table></form>\n";
}

std::string ldappage_html(const DnCache &cache, const CGIMap &args, const std::string &token_field) {
  // The typed upn is echoed into the form escaped, so a name with quotes cannot break out of the
  // value attribute.
  std::string html =
      "<form method=\"post\" action=\"ldap\">" + token_field +
      "<input type=\"hidden\" name=\"show\" value=\"yes\"><table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\">Show LDAP Profiles</td></tr>\n"
      "<tr><td>Enter the Login Attributes to identify DN</td><td><input type=\"text\" "
      "name=\"upn\" size=\"60\" value=\"" + interface_escape(args.get("upn")) + "\"></td></tr>\n"
      "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table></form>\n"
      "<table class=\"list\">\n<tr class=\"listhead\"><td>Login Attribute</td><td>LDAP Domain</td>"
      "<td>LDAP Profiles</td></tr>\n";
  // Row classes alternate starting with listeven, and the sequence is shared by both branches
  // below through the cls lambda.
  bool even = true;
  auto cls = [&] {
    const char *c = even ? "listeven" : "listodd";
    even = !even;
    return c;
  };
  // The hidden show field of the form separates a submitted lookup from the first view, which
  // lists the whole cache.
  if (args.has("show")) {
    std::size_t shown = 0;
    // The upn text is split at commas. Spaces around a name are kept, so "a, b" looks up "a" and "
    // b".
    for (const std::string &part : string_break(args.get("upn"), ',')) {
      // An empty part is skipped before shown is incremented, so blank entries between commas are
      // not counted.
      if (part.empty() || shown++ == LDAPPAGE_NAMES_MAX) continue;
      DnCache::Found f;
      // Only a HIT fills the domain and profiles. Any other lookup result gives a row with the
      // fixed "No matching" texts.
      if (cache.find(part, &f, 0) == DnCache::Lookup::HIT)
        html += row(cls(), part, interface_escape(f.domain), profiles_html(f.profiles));
      else
        html += row(cls(), part, "No matching Domain", "No matching groups");
    }
  } else {
    // Without show, every entry the cache returns from entries() is listed, in that order.
    for (const DnCache::Found &f : cache.entries())
      html += row(cls(), f.name, interface_escape(f.domain), profiles_html(f.profiles));
  }
  return html + "</table>\n";
}
