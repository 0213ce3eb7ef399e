// The web interface's directory pages: the view of the directory cache ("/ldap", "Show
// LDAP Profiles") and the encryption of the service password ("/password", "Encrypt
// Password").
#pragma once

#include <cstddef>
#include <string>

class CGIMap;
class DnCache;

// Adds the pages to the interface's page table (start-up).
void ldappage_register();

// The page below the menu. Without the argument "show": the form asking for login names
// ("upn") and every cached user with domain and profiles. With "show": a row per name of
// the comma-separated "upn". Every text shown is escaped; nothing of the arguments is logged.
std::string ldappage_html(const DnCache &cache, const CGIMap &args, const std::string &token_field);

// Longest password the "/password" page encrypts.
constexpr std::size_t LDAPPAGE_PASSWORD_MAX = 128;

// The "/password" page below the menu: the form (the built-in key in "active", the password
// twice in "scode" and "scode1", posting to "password"), and after a POST (`posted`) the
// stored form of the password for `bindpassword` (blowfish_bindpassword_seal) or why there is
// none. The key is always the built-in one, whatever "active" says: a stored form made with
// another key could not be read back. A password sent in a query is not encrypted (it would
// be in the address, and so in histories and logs). Nothing of the arguments is logged or
// written back into the page except the stored form.
std::string ldappage_password_html(const CGIMap &args, bool posted, const std::string &token_field);
