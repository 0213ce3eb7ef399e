/*
 * Splits query strings and form bodies into URL-decoded name/value pairs for CGIMap, logging only
 * the argument names, and gives xatoi for numeric arguments.
 */
#include "http/cgimap.h"

#include <cstdlib>

#include "core/log.h"
#include "core/misc.h"

void CGIMap::parse(std::string_view text) {
  if (text.empty()) return;
  // A text that is too long is refused whole, not truncated.
  if (text.size() > TEXT_MAX) {
    putlog(LOG_WARNING | LOG_REQUEST, "cgi arguments: %zu bytes, over the limit: ignored",
           text.size());
    return;
  }
  std::string names;  // for the log: names only
  std::string carried;
  std::size_t pieces = 0;
  while (!text.empty() && pieces < PIECES_MAX) {
    ++pieces;
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // Split at the last '=': "a=b=c" gives name "a=b" and value "c".
    const std::size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) {
      // Example: "x&y=1" gives piece "x", carried "x&", then name "x&y" with value "1"; a final
      // piece without '=' is dropped.
      carried.append(piece);
      if (amp != std::string_view::npos) carried += '&';
    } else {
      carried.append(piece.substr(0, eq));
      std::string name = url_decode(carried);
      carried.clear();
      // Names are added to the log list only while it is under 512 bytes.
      if (names.size() < 512) names += (names.empty() ? "" : ", ") + name;
      args_[std::move(name)] = url_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  // The escaped name list is built only when the debug line would be written.
  if (!putlog_drops(LOG_DEBUG | LOG_REQUEST))
    putlog(LOG_DEBUG | LOG_REQUEST, "cgi arguments: %s", string_to_html(names).c_str());
}

const std::string &CGIMap::get(std::string_view name) const {
  // A static empty string, so the returned reference stays valid.
  static const std::string empty;
  auto it = args_.find(name);
  return it == args_.end() ? empty : it->second;
}

// atoi gives 0 for text that is not a number, so "abc" reads as 0, not -1.
int xatoi(const std::string &text) { return text.empty() ? -1 : std::atoi(text.c_str()); }
