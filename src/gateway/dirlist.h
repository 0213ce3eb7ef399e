// Directory listings of the FTP gateway: the text of a LIST answer parsed into entries, the
// entries sorted and filtered as the listing page asks, and the listing page itself.
//
// The listing is server input and untrusted: every line is bounded, a line that does not
// parse is logged and skipped, and every name reaches the page HTML-escaped (in text and
// attributes) and percent-encoded (in links).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// Longest listing line that is parsed; a longer one is skipped whole (a cut name would name
// another file).
constexpr std::size_t DIR_LINE_MAX = 4096;
// Most entries kept from one listing; the rest are dropped (logged), so that a hostile
// listing cannot grow the page without bound.
constexpr std::size_t DIR_ENTRIES_MAX = 100000;

enum DirEntryType : int {
  DIR_TYPE_OTHER = 0,  // files, links, devices: anything but a directory
  DIR_TYPE_DIRECTORY = 1,
};

// Sort fields of dir_list_sort, as the "field" argument and the FTP section's default name
// them.
enum DirSortField : int {
  DIR_SORT_NONE = 0,
  DIR_SORT_NAME = 1,
  DIR_SORT_SIZE = 2,
  DIR_SORT_DATE = 3,
};

struct DirEntry {
  int type = DIR_TYPE_OTHER;
  mode_t mode = 0;    // permission bits (mode_parse)
  std::string owner;  // "0" for the DOS format
  std::string group;  // "0" for the DOS format
  std::uint64_t size = 0;
  struct tm time {};  // as parsed; tm_wday and tm_yday filled in for the page's date
  time_t when = 0;    // `time` read as local time
  std::string name;   // never empty; a directory's ends in "/"
};

using DirList = std::vector<DirEntry>;

// Parses the text of a LIST answer (lines end in "\n" or "\r\n"), in listing order. Blank
// lines and lines starting with "total" (any case) are skipped. A line of 9 or more fields
// (split at runs of spaces, counted up to a field "->") is read as a Unix long listing:
// mode, links, owner, group, size, "Mon DD HH:MM" (the current year) or "Mon DD YYYY", then
// the name (fields joined by one space; a link's name ends before " ->"). A line of 4
// fields is read as a DOS listing: "MM-DD-YY HH:MMAM", "<DIR>" or the size, the name. Any
// other line, a size that is not a decimal number below 2^64, or a date that does not read
// is logged as unparsable and skipped.
DirList dir_list_parse(std::string_view listing);

// Sorts by `field` (DirSortField; any other value leaves the order): name ignoring ASCII
// case; size with directories before files when ascending and files before directories when
// descending, larger first when descending; date (`when`). Entries with equal keys keep
// their order in either direction.
void dir_list_sort(DirList &list, bool descending, int field);

// Keeps the entries whose name the case-insensitive regular expression `pattern` finds
// anywhere; an invalid pattern (logged by the compiler) leaves the list as it is.
void dir_list_filter(DirList &list, std::string_view pattern);

// The listing page of directory `path` on ftp://host:port: the navigation line, the sort
// links, one row per entry with a checkbox, a link and the size and date, and the form of
// file actions (sent by POST to `path`). `stylesheet` is inserted after <body> as it is.
std::string dir_list_page(const DirList &list, std::string_view host, int port,
                          std::string_view path, std::string_view stylesheet);

// Sends dir_list_page with the interface's style sheet as the response to conn, and fills
// the access-log record's status, size and type (the caller writes the record).
void show_dirlist(CONNECTION_T *conn, const DirList &list, std::string_view host, int port,
                  std::string_view path);
