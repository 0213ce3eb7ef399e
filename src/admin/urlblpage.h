// The web interface's search of the URL blacklist database ("/urlbl").
#pragma once

#include <cstddef>
#include <string>

class CGIMap;
class UrlblDatabase;

// Adds the page to the interface's page table (start-up).
void urlblpage_register();

// Rows the search lists at most: a public list would make a page of hundreds of megabytes.
constexpr std::size_t URLBLPAGE_ROWS_MAX = 1000;

// The page below the menu for the arguments "show" ("true": list the matches), "domain" and
// "file" (patterns, ignoring case) and one per category name (non-empty: search it; every
// category is checked on a form that was not submitted). Every text shown is escaped.
std::string urlblpage_html(const UrlblDatabase &db, const CGIMap &args);
