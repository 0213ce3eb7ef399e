// LIST answers of FTP servers: parsed into entries, sorted by every field both ways,
// filtered by a pattern (a client argument, so untrusted too), and made into the listing
// page. The first line of the input is the pattern, the rest the listing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "gateway/dirlist.h"

namespace {

// Orders names ignoring ASCII case, every byte counted (NULs included).
int ascii_casecmp(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]) ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  std::string_view text = in.rest();
  std::string_view pattern;
  if (mode & 1) {
    const std::size_t end = text.find('\n');
    pattern = text.substr(0, std::min<std::size_t>(end, 64));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }

  DirList list = dir_list_parse(text);
  FUZZ_CHECK(list.size() <= DIR_ENTRIES_MAX, "bounded number of entries");
  for (const DirEntry &e : list) {
    FUZZ_CHECK(!e.name.empty(), "no empty name");
    if (e.type == DIR_TYPE_DIRECTORY) FUZZ_CHECK(e.name.back() == '/', "a directory's name ends in /");
    FUZZ_CHECK(e.name.find('\n') == std::string::npos, "a name is one line");
  }
  const std::size_t parsed = list.size();
  const int field = (mode >> 1) % 4;
  const bool descending = mode & 0x10;
  dir_list_sort(list, descending, field);
  FUZZ_CHECK(list.size() == parsed, "sorting keeps every entry");
  if (field == DIR_SORT_NAME && list.size() > 1) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const int c = ascii_casecmp(list[i - 1].name, list[i].name);
      FUZZ_CHECK(descending ? c >= 0 : c <= 0, "sorted by name");
    }
  }
  if (mode & 1) {
    dir_list_filter(list, pattern);
    FUZZ_CHECK(list.size() <= parsed, "filtering only removes");
  }
  const std::string page = dir_list_page(list, "ftp.example.com", 21, "/pub/", "");
  FUZZ_CHECK(page.find("<script") == std::string::npos, "no markup from the listing");
  return 0;
}
