/*
 * Turns the text of an FTP LIST answer into DirEntry records, and those records into the gateway's
 * HTML listing page. dir_list_parse cuts the text into lines and each line into space-separated
 * fields, then picks the DOS or the Unix reader by how many fields come before a "->". Each
 * accepted entry gets its time settled and, if it is a directory, a trailing "/". dir_list_sort
 * and dir_list_filter reorder and prune that list in place before dir_list_page renders it.
 * show_dirlist wraps the page with the interface style sheet and sends it to the client.
 */
#include "gateway/dirlist.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "http/page.h"
#include "http/refusal.h"

namespace {

// Only these column counts pick a reader: exactly 4 fields reads as DOS, 9 or more as Unix, and 5
// to 8 fields are unparsable.
constexpr int DOS_FIELDS = 4;
constexpr int UNIX_FIELDS_MIN = 9;
// DOS listings carry no permissions; their entries read as an ordinary directory's.
constexpr std::string_view DOS_MODE = "drwxr-xr-x";
// Matched only as a whole field, so "a->b" written without spaces neither ends the column count
// nor cuts a link name.
constexpr std::string_view LINK_ARROW = "->";

// Fields of a line split at runs of spaces; no empty fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // Leading, trailing and repeated spaces are skipped, so "a  b " gives ["a", "b"]; tabs are not
  // separators and stay inside fields.
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Rejoins with single spaces, so a name with runs of spaces loses them ("my  file" becomes "my
// file"); a `from` past the end gives "".
std::string join_fields(const std::vector<std::string_view> &fields, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < fields.size(); ++i) {
    if (i > from) out += ' ';
    out += fields[i];
  }
  return out;
}

// Reads the whole of text with the strptime format into *out; false when any of it is left.
bool read_time(const std::string &text, const char *format, struct tm *out) {
  // Zeroed so that fields the format does not set (seconds, and the year for "%b %d %H:%M") read
  // as 0; `out` is left untouched on failure.
  struct tm t {};
  const char *end = strptime(text.c_str(), format, &t);
  if (end == nullptr || *end != '\0') return false;
  *out = t;
  return true;
}

// Sets `when` from the parsed time (local time zone), and the weekday and day of the year
// that the page's date shows and that the "HH:MM" form leaves unset.
void entry_settle_time(DirEntry *e) {
  struct tm local = e->time;
  // tm_isdst -1 lets mktime decide daylight saving itself; mktime works on a copy, so e->time
  // keeps the parsed fields.
  local.tm_isdst = -1;
  e->when = mktime(&local);
  struct tm calendar = e->time;
  // timegm on another copy computes the weekday and day of the year without any time zone shift,
  // so the page shows the parsed calendar day.
  timegm(&calendar);
  e->time.tm_wday = calendar.tm_wday;
  e->time.tm_yday = calendar.tm_yday;
}

std::optional<DirEntry> parse_dos(const std::vector<std::string_view> &fields) {
  DirEntry e;
  const std::string date = std::string(fields[0]) + " " + std::string(fields[1]);
  // Two-digit year and 12-hour clock with AM/PM, as in "01-02-03 10:00AM".
  if (!read_time(date, "%m-%d-%y %I:%M%p", &e.time)) return std::nullopt;
  // Any size field containing "dir" in any case, such as "<DIR>", marks a directory, whose size
  // stays 0.
  if (s_strcasestr(fields[2], "dir") != std::string_view::npos)
    e.type = DIR_TYPE_DIRECTORY;
  else if (!number_parse(fields[2], &e.size))
    return std::nullopt;
  e.mode = mode_parse(DOS_MODE);
  e.owner = "0";
  e.group = "0";
  e.name = join_fields(fields, 3);
  return e;
}

std::optional<DirEntry> parse_unix(const std::vector<std::string_view> &fields,
                                   int current_tm_year) {
  DirEntry e;
  const std::string_view mode = fields[0];
  // fields[1], the link count, is never read.
  if (!number_parse(fields[4], &e.size)) return std::nullopt;
  const std::string date =
      std::string(fields[5]) + " " + std::string(fields[6]) + " " + std::string(fields[7]);
  // A colon in the third date field selects the "Jan 05 12:30" form, which carries no year;
  // current_tm_year (years since 1900) fills it in.
  if (fields[7].find(':') != std::string_view::npos) {
    if (!read_time(date, "%b %d %H:%M", &e.time)) return std::nullopt;
    e.time.tm_year = current_tm_year;
  } else if (!read_time(date, "%b %d %Y", &e.time)) {
    return std::nullopt;
  }
  e.mode = mode_parse(mode);
  if (mode.starts_with('d')) e.type = DIR_TYPE_DIRECTORY;
  e.owner = fields[2];
  e.group = fields[3];
  e.name = join_fields(fields, 8);
  // join_fields took every field from 8 on, so a link's name includes "-> target" until it is cut
  // at " ->".
  if (mode.starts_with('l')) {
    const std::size_t arrow = e.name.find(" ->");
    if (arrow != std::string::npos) e.name.resize(arrow);
  }
  return e;
}

// A path segment for an href: everything but RFC 3986's unreserved characters is
// percent-encoded, "/" and ":" included, so that a name can neither leave the directory nor
// read as a scheme, and "+" and "%" in a name stay themselves.
void segment_encode_append(std::string &out, std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Example: "a b/c" becomes "a%20b%2Fc"; each byte outside the unreserved set becomes "%" and
    // two uppercase hex digits, high nibble first.
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xf];
    }
  }
}

// The href of an entry, relative to the listed directory; a directory keeps its final "/"
// so that following it lists the directory instead of asking for a redirection.
void entry_href_append(std::string &out, const DirEntry &e) {
  std::string_view name = e.name;
  // The "/" that dir_list_parse appended to directories is kept outside the encoding, so it stays
  // a path separator rather than "%2F".
  const bool slash = e.type == DIR_TYPE_DIRECTORY && name.ends_with('/');
  if (slash) name.remove_suffix(1);
  segment_encode_append(out, name);
  if (slash) out += '/';
}

int name_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto cb = static_cast<unsigned char>(ascii_lower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter sorts first: "abc" before "abcd".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <class T>
int three_way(const T &a, const T &b) {
  // Needs only operator<; equal keys give 0, which the sort treats as not less.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int size_compare(const DirEntry &a, const DirEntry &b) {
  // Directories rank below files, so ascending lists them first and descending last.
  const int kind =
      three_way(a.type == DIR_TYPE_DIRECTORY ? 0 : 1, b.type == DIR_TYPE_DIRECTORY ? 0 : 1);
  return kind != 0 ? kind : three_way(a.size, b.size);
}

}  // namespace

DirList dir_list_parse(std::string_view listing) {
  DirList list;
  // Today's year is read once and used for every "HH:MM" date in the listing.
  time_t now = time(nullptr);
  struct tm today {};
  localtime_r(&now, &today);

  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(pos, end - pos);
    // For the last line without "\n", end equals the size, so pos passes the size and ends the
    // loop.
    pos = end + 1;
    // Strips the CR of "\r\n" endings before any check.
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (isempty(line) || istarts(line, "total")) continue;
    if (line.size() > DIR_LINE_MAX) {
      putlog(LOG_ERROR | LOG_NETWORK, "FTP: unparsable ftp dir entry of %zu bytes: %.64s...",
             line.size(), line.data());
      continue;
    }

    const std::vector<std::string_view> all = split_fields(line);
    // Fields after the arrow are not counted: "lrwxrwxrwx 1 u g 4 Jan 05 2020 ln -> t" has 11
    // fields but 9 columns, so it reads as Unix.
    const auto arrow = std::find(all.begin(), all.end(), LINK_ARROW);
    const int columns = static_cast<int>(arrow - all.begin());
    // A NUL-terminated copy for the "%s" log formats.
    const std::string text(line);

    std::optional<DirEntry> entry;
    if (columns == DOS_FIELDS || columns >= UNIX_FIELDS_MIN) {
      putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", columns,
             text.c_str());
      // Both readers index fields directly, which the column test keeps in range: 4 fields for
      // DOS, at least 9 for Unix.
      entry = columns == DOS_FIELDS ? parse_dos(all) : parse_unix(all, today.tm_year);
    }
    if (!entry) {
      putlog(LOG_ERROR | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s", columns,
             text.c_str());
      continue;
    }
    // Checked before the push, so the list holds at most DIR_ENTRIES_MAX entries, and entries that
    // fail to parse never reach the limit.
    if (list.size() == DIR_ENTRIES_MAX) {
      putlog(LOG_WARNING | LOG_NETWORK, "FTP: listing cut after %zu entries", DIR_ENTRIES_MAX);
      break;
    }
    entry_settle_time(&*entry);
    // Added after parsing, so the "/" takes part in name sorting, filtering, the checkbox value
    // and the link.
    if (entry->type == DIR_TYPE_DIRECTORY) entry->name += '/';
    list.push_back(std::move(*entry));
  }
  return list;
}

void dir_list_sort(DirList &list, bool descending, int field) {
  // A plain function pointer; the captureless lambdas below convert to it.
  int (*compare)(const DirEntry &, const DirEntry &) = nullptr;
  switch (field) {
    case DIR_SORT_NAME:
      compare = [](const DirEntry &a, const DirEntry &b) { return name_compare(a.name, b.name); };
      break;
    case DIR_SORT_SIZE:
      compare = size_compare;
      break;
    case DIR_SORT_DATE:
      compare = [](const DirEntry &a, const DirEntry &b) { return three_way(a.when, b.when); };
      break;
    // DIR_SORT_NONE and any unknown value return before sorting, leaving the listing order.
    default:
      return;
  }
  std::stable_sort(list.begin(), list.end(),
                   [compare, descending](const DirEntry &a, const DirEntry &b) {
                     const int c = compare(a, b);
                     // Descending flips the test instead of reversing the result, so a stable sort
                     // keeps entries with equal keys in listing order both ways.
                     return descending ? c > 0 : c < 0;
                   });
}

void dir_list_filter(DirList &list, std::string_view pattern) {
  std::unique_ptr<Regex> regex = reg_compile(pattern, REG_OPT_CASELESS);
  // reg_compile gives null for an invalid pattern, and the list is left as it is.
  if (!regex) return;
  // Removes every entry whose name does not match.
  std::erase_if(
      list, [&regex](const DirEntry &e) { return !reg_hit_admitting(reg_exec(*regex, e.name)); });
}

std::string dir_list_page(const DirList &list, std::string_view host, int port,
                          std::string_view path, std::string_view stylesheet) {
  std::string page;
  // Only a capacity guess: 4 KiB of fixed markup plus 512 bytes per row.
  page.reserve(4096 + list.size() * 512);
  page += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
  page += "<html><head><title>Directory listing for ftp://";
  html_escape_append(page, host);
  page += ':';
  page += std::to_string(port);
  html_escape_append(page, path);
  page += "</title></head><body>\n";
  // Inserted unescaped, as the caller supplies it.
  page += stylesheet;

  page += "<table cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\n";
  page += "<tr><td align=\"center\"><table class=\"ftphead\">\n";
  page += "<tr><td align=\"center\">";
  page += path_to_url(path);
  page += "</td></tr></table></td></tr><tr><td><br></td></tr>\n";

  page += "<tr><td align=\"center\"><table class=\"list\">\n";
  page += "<tr class=\"dialoghead\">";
  page += "<td></td>\n";
  // Each column header gets two relative links, "?order=descending&field=name" and the ascending
  // one, so following them keeps the current path.
  for (const char *field : {"name", "size", "date"}) {
    page += "<td align=\"center\">";
    for (const auto &[order, arrow] :
         {std::pair{"descending", "uparrow"}, std::pair{"ascending", "downarrow"}}) {
      page += "<a href=\"?order=";
      page += order;
      page += "&field=";
      page += field;
      page += "\"><img src=\"http://";
      page += INTERFACE_HOST;
      page += "/template/";
      page += arrow;
      page += "\" border=\"0\"></a>";
    }
    page += "</td>";
  }
  page += "</tr>";

  page += "<form action=\"";
  html_escape_append(page, path);
  page += "\" method=\"POST\">\n";

  // Rows alternate classes, starting with "listeven".
  bool even = true;
  for (const DirEntry &e : list) {
    page += even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
    even = !even;
    page += "<td align=\"center\"><input type=\"checkbox\" name=\"filename\" value=\"";
    html_escape_append(page, e.name);
    page += "\"></td>\n";
    page += "<td><a href=\"";
    entry_href_append(page, e);  // percent-encoded: nothing left for HTML to read
    page += "\">";
    html_escape_append(page, e.name);
    page += "</a></td>";
    if (e.type == DIR_TYPE_DIRECTORY) {
      page += "<td>DIR</td>";
    } else {
      page += "<td>";
      page += filesize(e.size);
      page += "</td>";
    }
    char date[64];
    // strftime returns 0 when the text does not fit, and the cell is then left empty.
    if (strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &e.time) == 0) date[0] = '\0';
    page += "<td>";
    page += date;
    page += "</td>";
    page += "</tr>\n";
  }

  // colspan 4 spans the four columns: checkbox, name, size and date.
  page +=
      "<tr class=\"dialogfoot\"><td align=\"center\" colspan=\"4\">"
      "Delete: <input type=\"radio\" name=\"action\" value=\"delete\"> "
      "Rename: <input type=\"radio\" name=\"action\" value=\"rename\"> "
      "Mkdir: <input type=\"radio\" name=\"action\" value=\"mkdir\"> "
      "Rmdir: <input type=\"radio\" name=\"action\" value=\"rmdir\"> "
      "Regexp match: <input type=\"radio\" name=\"action\" value=\"rematch\"> "
      "Raw command: <input type=\"radio\" name=\"action\" value=\"raw\"></td></tr>\n";
  page +=
      "<tr><td align=\"center\" colspan=\"4\">Argument: <input type=\"text\" name=\"argument\" "
      "size=\"80\"><input type=\"submit\" value=\"Submit\"></td></tr>\n";
  page += "</form>\n";
  page += "</td></tr></table></table></body></html>\n";
  return page;
}

void show_dirlist(CONNECTION_T *conn, const DirList &list, std::string_view host, int port,
                  std::string_view path) {
  Filebuf stylesheet;
  // The style sheet is gathered first, so dir_list_page can place it right after <body>.
  interface_stylesheet(conn, &stylesheet);
  Filebuf page;
  page.Add(dir_list_page(list, host, port, path, stylesheet.view()));
  interface_send_response(conn, page);
}
