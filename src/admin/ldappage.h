// The web interface's view of the directory cache ("/ldap", "Show LDAP Profiles").
#pragma once

#include <string>

class CGIMap;
class DnCache;

// Adds the page to the interface's page table (start-up).
void ldappage_register();

// The page below the menu. Without the argument "show": the form asking for login names
// ("upn") and every cached user with domain and profiles. With "show": a row per name of
// the comma-separated "upn". Every text shown is escaped; nothing of the arguments is logged.
std::string ldappage_html(const DnCache &cache, const CGIMap &args, const std::string &token_field);
