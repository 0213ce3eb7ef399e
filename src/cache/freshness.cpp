#include "cache/freshness.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "cache/cache.h"
#include "core/log.h"
#include "core/misc.h"
#include "http/header.h"

namespace {

std::string_view trim_blanks(std::string_view d) {
  while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
  while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
  return d;
}

// iequal without the library call, for the header names tested on every response.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

// Whether a comma-separated directive list holds name, alone or with "=value".
bool has_directive(std::string_view list, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    std::string_view d = trim_blanks(list.substr(pos, comma - pos));
    const std::size_t eq = d.find_first_of("=;");
    if (iequals(trim_blanks(d.substr(0, eq)), name)) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

bool freshness_accepts_coding(std::string_view list, std::string_view coding) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    std::string_view element = trim_blanks(list.substr(pos, comma - pos));
    pos = comma + 1;
    const std::size_t semi = element.find(';');
    if (!iequals(trim_blanks(element.substr(0, semi)), coding)) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim_blanks(element.substr(semi + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return true;
    param.remove_prefix(2);
    // q=0, 0.0, 0.00, 0.000 refuse the coding.
    if (param.empty() || param[0] != '0') return true;
    for (char c : param.substr(1))
      if (c != '.' && c != '0') return true;
    return false;
  }
  return false;
}

// Stored only what HTTP lets a shared cache keep: nothing private, nothing that sets a
// cookie, nothing that varies on more than the coding the proxy checks at lookup.
bool freshness_cacheable(const HEADER *h) {
  if (!h) return false;
  if (h->type == HEADER_RESPONSE) {
    if (h->code != 200) return false;
    // Most heads carry no Cache-Control at all.
    if (!h->cache_control.empty() && (has_directive(h->cache_control, "private") ||
                                      has_directive(h->cache_control, "no-store")))
      return false;
    for (const HTTP_HEADER &line : h->headers) {
      // Only a name of the right length is compared: most lines are none of the three.
      const std::size_t length = line.name.size();
      if ((length == 10 || length == 11) &&
          (ascii_iequal(line.name, "Set-Cookie") || ascii_iequal(line.name, "Set-Cookie2")))
        return false;
      if (length == 4 && ascii_iequal(line.name, "Vary")) {
        std::string_view list = line.value;
        std::size_t pos = 0;
        while (pos <= list.size()) {
          const std::size_t comma = std::min(list.find(',', pos), list.size());
          const std::string_view field = trim_blanks(list.substr(pos, comma - pos));
          if (!field.empty() && !iequals(field, "Accept-Encoding")) return false;
          pos = comma + 1;
        }
      }
    }
    return true;
  }
  // A method is a token: it holds no NUL for strcasecmp to stop at.
  if (h->type != HEADER_PROXY || !ascii_iequal(h->method, "GET")) return false;
  if (!h->authorization.empty() || !h->range.empty()) return false;
  if (!h->username.empty() && ::strcasecmp(h->username.c_str(), "anonymous") != 0) return false;
  if (!h->username.empty() && !h->password.empty()) return false;
  if (!h->cache_control.empty() && has_directive(h->cache_control, "no-store")) return false;
  return true;
}

// What the stored head says about freshness, read once per object: dates are dear to parse
// and the head does not change while the object lives.
void freshness_head_facts(CACHEMAP *e) {
  e->facts = true;
  e->head_expires = e->head_lastmodified = 0;
  e->head_maxage = -1;
  e->head_revalidate = e->head_violation = false;
  const HEADER *h = e->header.get();
  if (!h) return;
  if (!h->expires.empty()) {
    putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", h->expires.c_str());
    const time_t t = http_date(h->expires);
    e->head_expires = t > 0 ? t : 1;  // unreadable or "0": already expired
  }
  if (!h->last_modified.empty()) {
    putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", h->last_modified.c_str());
    const time_t t = http_date(h->last_modified);
    e->head_lastmodified = t > 0 ? t : 0;
  }
  if (!h->cache_control.empty()) {
    putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", h->cache_control.c_str());
    std::string_view list = h->cache_control;
    std::size_t pos = 0;
    while (pos <= list.size()) {
      const std::size_t comma = std::min(list.find(',', pos), list.size());
      const std::string_view d = trim_blanks(list.substr(pos, comma - pos));
      pos = comma + 1;
      unsigned long v;
      if (d.size() > 8 && iequals(d.substr(0, 8), "max-age=")) {
        if (number_parse(d.substr(8), &v) && v <= LONG_MAX / 2) e->head_maxage = static_cast<long>(v);
      } else if (iequals(d, "must-revalidate")) {
        e->head_revalidate = true;
      } else if (iequals(d, "no-cache") || iequals(d, "no-store")) {
        e->head_violation = true;
      }
    }
  }
}

void freshness_check_header(CACHEMAP *e, time_t now) {
  e->flags &= ~CACHE_EXPIRED;
  if (!e->header) {
    e->expires = e->heuristic = e->lastmodified = 0;
    e->flags |= CACHE_EXPIRED;
    return;
  }
  if (!e->facts) freshness_head_facts(e);
  e->expires = e->head_maxage >= 0 ? e->mtime + e->head_maxage : e->head_expires;
  e->lastmodified = e->head_lastmodified;
  e->heuristic = 0;
  e->must_revalidate = e->head_revalidate || e->head_violation;
  if (e->head_revalidate) e->flags |= CACHE_EXPIRED;
  if (e->head_violation) e->flags |= CACHE_EXPIRED | CACHE_VIOLATION;
  if (e->lastmodified && e->lastmodified < e->mtime) {
    // 64 bits: a 32-bit product wraps for old documents and makes them fresh for decades.
    const uint64_t added =
        static_cast<uint64_t>(e->mtime - e->lastmodified) * e->lmfactor / 100;
    e->heuristic = e->mtime + static_cast<time_t>(added);
  }
  const bool stale =
      (!e->expires && !e->heuristic) || now > e->mtime + static_cast<time_t>(e->maxage) ||
      (e->expires && now > e->expires) || (!e->expires && e->heuristic && now > e->heuristic) ||
      (e->lastmodified && now < e->lastmodified + static_cast<time_t>(e->minage)) ||
      (!e->expires && now > e->mtime + static_cast<time_t>(e->defaultage));
  if (stale) e->flags |= CACHE_EXPIRED;
}

bool freshness_wants_origin(const HEADER &request) {
  if (!request.cache_control.empty() && (has_directive(request.cache_control, "no-cache") ||
                                         has_directive(request.cache_control, "no-store")))
    return true;
  for (const HTTP_HEADER &line : request.headers)
    if (line.name.size() == 6 && ascii_iequal(line.name, "Pragma") &&
        has_directive(line.value, "no-cache"))
      return true;
  return false;
}

bool freshness_must_validate(const HEADER &request, const CACHEMAP &e) {
  const bool prefetched = e.flags & CACHE_PREFETCHED;
  // The object's own staleness, which the client's max-stale may lift, and what the client
  // demands, which it never lifts.
  bool stale = !prefetched && (e.flags & CACHE_EXPIRED);
  bool demanded = false;
  if (!request.cache_control.empty()) {
    putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s",
           request.cache_control.c_str());
    const time_t now = utc_time();
    std::string_view list = request.cache_control;
    std::size_t pos = 0;
    while (pos <= list.size()) {
      const std::size_t comma = std::min(list.find(',', pos), list.size());
      const std::string_view d = trim_blanks(list.substr(pos, comma - pos));
      pos = comma + 1;
      unsigned long n;
      auto directive = [&](std::string_view name) {
        return d.size() > name.size() && iequals(d.substr(0, name.size()), name) &&
               number_parse(d.substr(name.size()), &n);
      };
      // A client's no-cache holds even for a prefetched object.
      if (iequals(d, "no-cache") || iequals(d, "no-store")) demanded = true;
      else if (prefetched) continue;
      else if (directive("max-age=")) {
        if (static_cast<time_t>(n) < now - e.mtime) demanded = true;
      } else if (directive("min-fresh=")) {
        const time_t until = now + static_cast<time_t>(n);
        if (e.expires ? e.expires < until : (e.heuristic && e.heuristic < until))
          demanded = true;
      } else if (directive("max-stale=")) {
        const time_t v = static_cast<time_t>(n);
        if (e.expires ? v >= now - e.expires : (e.heuristic && v >= now - e.heuristic))
          stale = false;
      }
    }
  }
  // The server's own must-revalidate or no-cache beats the client's max-stale.
  if (!prefetched && e.must_revalidate) stale = true;
  return stale || demanded;
}
