// What the cache's unit tests share: bodies that show where a slice came from, and cache
// section documents built against the schema's field tables.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "testutil.h"

namespace cache_fixture {

inline const std::string HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

inline bool file_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A body whose every position tells where it came from, so a misplaced slice shows.
inline std::string body_of(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

struct CacheConfig {
  XmlFields globals;
  std::vector<XmlFields> stores;
  std::vector<XmlFields> refresh = {{}};
};

// The section's document: every global field (the given value or a default), the stores and
// the refresh rules, whose unnamed fields take `refresh_defaults`.
inline std::string cache_document(const CacheConfig &c, const XmlFields &refresh_defaults) {
  static const XmlFields global_defaults = {
      {"enabled", "true"},     {"violations", "false"},    {"memorysize", "64M"},
      {"memoryextra", "4M"},   {"minsize", "0"},           {"maxsize", "0"},
      {"prefetchwindow", "60"}, {"icpport", "0"},          {"icptimeout", "1000"},
      {"storepolicy", "leastbytes"}, {"journallines", "0"}, {"cleaninterval", "0"}};
  static const XmlFields store_defaults = {{"enabled", "true"}, {"size", "100M"},
                                           {"freeextra", "0"}, {"checksum", "false"}};
  std::string xml = "<quillmoss><cache>";
  for (const FieldSpec &f : CACHE_GLOBALS) {
    const std::string name = f.name;
    auto it = c.globals.find(name);
    const std::string &value = it != c.globals.end() ? it->second : global_defaults.at(name);
    xml += "<" + name + ">" + value + "</" + name + ">";
  }
  for (const XmlFields &s : c.stores) xml += xml_element("store", STORE_FIELDS, store_defaults, s);
  for (const XmlFields &r : c.refresh)
    xml += xml_element("refresh", REFRESH_FIELDS, refresh_defaults, r);
  return xml + "</cache></quillmoss>";
}

}  // namespace cache_fixture
