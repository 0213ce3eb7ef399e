#include "admin/ldappage.h"

#include <string_view>
#include <vector>

#include "admin/interface.h"
#include "auth/ldap_profile.h"
#include "core/misc.h"
#include "http/cgimap.h"

namespace {

// Names looked up at once: the form is a text field, not a bulk query.
constexpr std::size_t LDAPPAGE_NAMES_MAX = 100;

std::string profiles_html(const StringList &profiles) {
  std::string html;
  for (const std::string &p : profiles) html += "<b>" + interface_escape(p) + "</b> ";
  return html;
}

std::string row(const char *cls, std::string_view name, std::string_view domain_html,
                std::string_view profiles_html) {
  return std::string("<tr class=\"") + cls + "\"><td>" + interface_escape(name) + "</td><td>" +
         std::string(domain_html) + "</td><td>" + std::string(profiles_html) + "</td></tr>\n";
}

void page_ldap(InterfaceRequest &req) { req.add(ldappage_html(dn_cache(), req.args, req.token_field())); }

}  // namespace

void ldappage_register() { interface_page_add("/ldap", page_ldap); }

std::string ldappage_html(const DnCache &cache, const CGIMap &args, const std::string &token_field) {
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
  bool even = true;
  auto cls = [&] {
    const char *c = even ? "listeven" : "listodd";
    even = !even;
    return c;
  };
  if (args.has("show")) {
    std::size_t shown = 0;
    for (const std::string &part : string_break(args.get("upn"), ',')) {
      if (part.empty() || shown++ == LDAPPAGE_NAMES_MAX) continue;
      DnCache::Found f;
      if (cache.find(part, &f, 0) == DnCache::Lookup::HIT)
        html += row(cls(), part, interface_escape(f.domain), profiles_html(f.profiles));
      else
        html += row(cls(), part, "No matching Domain", "No matching groups");
    }
  } else {
    for (const DnCache::Found &f : cache.entries())
      html += row(cls(), f.name, interface_escape(f.domain), profiles_html(f.profiles));
  }
  return html + "</table>\n";
}
