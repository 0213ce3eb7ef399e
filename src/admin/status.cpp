/*
 * Renders the interface's status pages and the stand-alone pages answered for URL commands. The
 * handlers first gather data as copies: thread slots are copied under threadlistlock, cache
 * entries through for_each or cache_open, and counters come from performance_log. HTML is then
 * built from those copies, with outside text escaped through interface_escape, status_text_html or
 * string_to_html. The pages that change state act only when req.may_change() holds and otherwise
 * say that nothing changed; these are clearing or resizing the log buffer, refreshing Orvex scores
 * and deleting cache entries. status_pages_register adds the handlers to the page table at
 * start-up, and the status_* helpers are shared by the handlers and the URL commands.
 */
#include "admin/status.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "admin/interface.h"
#include "cache/cache.h"
#include "config/section.h"
#include "core/filebuf.h"
#include "core/hstream.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/serverpool.h"
#include "logs/perflog.h"
#include "logs/stats.h"
#include "net/dns.h"
#include "parents/forward.h"
#include "policy/orvex.h"

namespace {

// The index of a name here is its tm_mon value (0 to 11). Both month_index, which parses the form,
// and date_row, which builds the options, depend on this order.
constexpr std::array<const char *, 12> MONTHS = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Longest scheme a cache key may start with to be listed (longer ones are no URLs).
constexpr std::size_t SCHEME_MAX = 15;
// This is the upper size bound used when no maxsize is given, and it is written back into the
// form's maxsize field.
constexpr std::uint64_t SIZE_ALL = 4294967295u;
// Bound of a date part typed into the cache form, so that the broken-down time stays far
// from overflowing (mktime normalizes what is out of its range).
constexpr long DATE_PART_MAX = 1000000;

// The first row of a list is listeven, then listodd, and so on.
const char *row_class(bool even) { return even ? "listeven" : "listodd"; }

// Alternates the data rows of one list (or of several that continue each other).
class Rows {
 public:
  // The class is returned before the flag flips, so the first call gives listeven.
  const char *next() {
    const char *c = row_class(even_);
    even_ = !even_;
    return c;
  }

 private:
  bool even_ = true;
};

// Column titles are inserted as they are, so only fixed literals may be passed.
std::string list_head(std::initializer_list<const char *> columns) {
  std::string html = "<tr class=\"listhead\">";
  for (const char *c : columns) html += std::string("<td>") + c + "</td>";
  return html + "</tr>\n";
}

// The argument must already be HTML: cell adds no escaping.
std::string cell(std::string_view html) { return "<td>" + std::string(html) + "</td>"; }

std::string number(long long n) { return std::to_string(n); }

// ---- dates of the cache form -------------------------------------------------------------------

// A date part as typed: -1 when empty (the part's default), else its leading decimal number
// (0 when there is none, as atoi reads it), bounded.
long date_part(const std::string &text) {
  // Examples: "" gives -1 (keep the default), "abc" gives 0, "12x" gives 12, "-5" gives -5, and a
  // value too large for long gives 1000000. A typed "-1" also returns -1 and so behaves like an
  // empty field.
  if (text.empty()) return -1;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  // strtol signals overflow with ERANGE and a clamped value. Testing the sign of v tells the
  // positive and negative cases apart.
  if (v > DATE_PART_MAX || (errno == ERANGE && v > 0)) return DATE_PART_MAX;
  if (v < -DATE_PART_MAX || (errno == ERANGE && v < 0)) return -DATE_PART_MAX;
  return v;
}

// Index of an English month name ignoring case, -1 for anything else.
int month_index(const std::string &name) {
  // The comparison ignores case, so "march" gives 2, while an abbreviation such as "Mar" gives -1.
  for (std::size_t i = 0; i < MONTHS.size(); ++i)
    if (::strcasecmp(name.c_str(), MONTHS[i]) == 0) return static_cast<int>(i);
  return -1;
}

// The initial values are the defaults of an "after" date: midnight of 1 January 1970 in local
// time.
struct FormDate {
  int month = 0;  // 0 to 11
  long day = 1, year = 1970, hour = 0, minute = 0;
  bool checked = false;
  time_t when = 0;
};

// This returns the date the form's fields describe. An "after" date defaults to the start of 1970
// and a "before" date to now. Parts that were typed override the defaults unless the checkbox is
// "on".
FormDate form_date(const CGIMap &args, const std::string &prefix, const std::string &checkbox,
                   bool before, time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  FormDate d;
  // A "before" date starts from the current local minute, so the unchanged form covers everything
  // up to now.
  if (before) {
    d.month = local.tm_mon;
    d.day = local.tm_mday;
    d.year = local.tm_year + 1900L;
    d.hour = local.tm_hour;
    d.minute = local.tm_min;
  }
  // A ticked checkbox ignores every typed part and keeps the defaults above.
  d.checked = args.get(checkbox) == "on";
  if (!d.checked) {
    const int m = month_index(args.get(prefix + "month"));
    if (m >= 0) d.month = m;
    const auto take = [&](const char *part, long *value) {
      const long v = date_part(args.get(prefix + part));
      if (v != -1) *value = v;
    };
    take("day", &d.day);
    take("year", &d.year);
    take("hour", &d.hour);
    take("minute", &d.minute);
  }
  // The broken-down time is rebuilt from the chosen parts. Values outside the usual ranges are
  // left for mktime to normalize, so day 32 of January becomes 1 February.
  struct tm t {};
  t.tm_mon = d.month;
  t.tm_mday = static_cast<int>(d.day);
  t.tm_year = static_cast<int>(d.year - 1900);
  t.tm_hour = static_cast<int>(d.hour);
  t.tm_min = static_cast<int>(d.minute);
  t.tm_sec = 0;
  // tm_isdst of -1 lets mktime decide whether daylight saving time applies to that local date.
  t.tm_isdst = -1;
  d.when = std::mktime(&t);
  // Dates have minute resolution: a "before" date takes in the whole of its minute, so that
  // what was stored a moment ago is found with the default.
  if (before && d.when != static_cast<time_t>(-1)) d.when += 59;
  return d;
}

std::string date_row(const char *label, const std::string &prefix, const std::string &checkbox,
                     const char *checkbox_label, const FormDate &d) {
  // The month select marks the month of d, so the page shows back the date it used.
  std::string html = "<tr><td>" + std::string(label) + "</td><td>Date: <select name=\"" +
                     prefix + "month\">";
  for (std::size_t i = 0; i < MONTHS.size(); ++i)
    html += std::string("<option") + (static_cast<int>(i) == d.month ? " selected" : "") + ">" +
            MONTHS[i] + "</option>";
  html += "</select> <select name=\"" + prefix + "day\">";
  // Only days 1 to 31 are offered. A d.day outside that range, such as a typed 40, leaves no
  // option selected.
  for (int day = 1; day <= 31; ++day)
    html += std::string("<option") + (day == d.day ? " selected" : "") + ">" + number(day) +
            "</option>";
  char hm[64];
  // Hour and minute are padded to two digits, so 7 shows as "07".
  std::snprintf(hm, sizeof hm, "%02ld", d.hour);
  std::string hour = hm;
  std::snprintf(hm, sizeof hm, "%02ld", d.minute);
  std::string minute = hm;
  html += "</select> <input type=\"text\" name=\"" + prefix + "year\" size=\"4\" value=\"" +
          number(d.year) + "\"> Time: <input type=\"text\" name=\"" + prefix +
          "hour\" size=\"2\" value=\"" + hour + "\">:<input type=\"text\" name=\"" + prefix +
          "minute\" size=\"2\" value=\"" + minute + "\"> " + checkbox_label +
          ": <input type=\"checkbox\" name=\"" + checkbox + "\"" +
          (d.checked ? " checked" : "") + "></td></tr>\n";
  return html;
}

// A file size of the cache form; nothing when absent or not a size.
std::optional<std::uint64_t> form_size(const CGIMap &args, const char *name, bool *invalid) {
  // An empty field yields nothing and leaves the caller's default in place without setting the
  // invalid flag.
  const std::string &text = args.get(name);
  if (text.empty()) return std::nullopt;
  try {
    // string_to_filesize throws ConfigError for text that is not a size. The flag is set and the
    // caller's default is used instead.
    return string_to_filesize(text);
  } catch (const ConfigError &) {
    *invalid = true;
    return std::nullopt;
  }
}

// ---- pages -----------------------------------------------------------------------------------

struct SlotCopy {
  // This is a copy of the fields the connections page shows, so the HTML can be built after
  // threadlistlock is released.
  unsigned clientid;
  std::string ip, method, url;
  int requests;
  time_t time;
};

void page_connections(InterfaceRequest &req) {
  // The busy slots are collected first, and the lock is held only while copying them.
  std::vector<SlotCopy> busy;
  {
    std::lock_guard g(threadlistlock);
    // threads may be null, in which case no slot is read.
    for (int i = 0; threads && i < thread_slots; ++i) {
      const ThreadSlot &s = threads[i];
      // Only slots that are serving or prefetching count as transferring; idle slots are left out.
      if (s.state == THREAD_SERVING || s.state == THREAD_PREFETCH)
        busy.push_back({s.clientid, s.ip, s.method, s.url, s.requests, s.time});
    }
  }
  const time_t now = std::time(nullptr);
  std::string html = "<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"6\" "
                     "align=\"center\"><b>Transferring</b></td></tr>\n" +
                     list_head({"Client ID", "IP", "Requests", "Method", "URL", "Age"});
  Rows rows;
  for (const SlotCopy &s : busy) {
    // Age is in seconds since the slot's time, for example 5 when the slot's time is 5 seconds
    // before now. An empty method or URL shows as "NONE".
    html += std::string("<tr class=\"") + rows.next() + "\">" + cell(number(s.clientid)) +
            cell(interface_escape(s.ip)) + cell(number(s.requests)) +
            cell(s.method.empty() ? "NONE" : interface_escape(s.method)) +
            cell(s.url.empty() ? "NONE" : status_text_html(s.url)) +
            cell(number(static_cast<long long>(now - s.time))) + "</tr>\n";
  }
  // The total is the number of rows listed above, not the number of thread slots.
  html += "<tr class=\"listhead\"><td colspan=\"6\" align=\"center\">Total Active Connections: " +
          number(static_cast<long long>(busy.size())) + "</td></tr>\n</table>\n";
  req.add(html);
  // The client pool's idle connections follow the table only when a pool exists.
  if (client_pool) req.add("<br>\n" + client_pool->show_connections());
}

void page_dnscache(InterfaceRequest &req) {
  // The entries are a copy of the DNS cache, so the page is built without holding it.
  const std::vector<DnsCache::Entry> entries = dnscache().entries();
  const time_t now = std::time(nullptr);
  std::string html = "<table class=\"list\">\n" + list_head({"Hostname", "IP address", "Age"});
  Rows rows;
  for (const DnsCache::Entry &e : entries)
    html += std::string("<tr class=\"") + rows.next() + "\">" + cell(interface_escape(e.name)) +
            cell(interface_escape(e.address)) +
            cell(number(static_cast<long long>(now - e.inserted))) + "</tr>\n";
  req.add(html + "</table>\n");
}

void page_headers(InterfaceRequest &req) {
  // Without a connection or a parsed header the page stays empty.
  const HEADER *h = req.conn ? req.conn->header.get() : nullptr;
  if (!h) return;
  // Both lists draw on one Rows, so when the first list ends on listeven the second begins with
  // listodd.
  Rows rows;  // the classes run on from one list into the other
  std::string html;
  const auto list = [&](const char *title, const HeaderLines &lines) {
    html += "<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">"
            "<b>" + std::string(title) + "</b></td></tr>\n" + list_head({"Type", "Value"});
    // Header values go through status_text_html, so a folded value's line breaks become <br>.
    for (const HTTP_HEADER &line : lines)
      html += std::string("<tr class=\"") + rows.next() + "\">" +
              cell(interface_escape(line.name)) + cell(status_text_html(line.value)) + "</tr>\n";
    html += "</table>\n<br>\n";
  };
  // The headers as received come first, then the headers after filtering.
  list("Unfiltered", h->headers);
  list("Filtered", h->filtered);
  req.add(html);
}

void page_log(InterfaceRequest &req) {
  // Without a log buffer the page is empty, form included.
  if (!log_buffer) return;
  const std::string &clear = req.args.get("clear");
  const std::string &size = req.args.get("size");
  // A ticked clear or any size text counts as a request to change the buffer, and nothing changes
  // without may_change.
  if (clear == "on" || !size.empty()) {
    if (req.may_change()) {
      // Clearing runs before resizing, so a request with both ends with an empty buffer of the new
      // capacity.
      if (clear == "on") logbuffer_clear(log_buffer);
      // A size that status_log_size rejects is ignored silently, and the capacity stays as it was.
      if (const std::optional<int> capacity = status_log_size(size))
        logbuffer_resize(log_buffer, *capacity);
    } else {
      req.add("<p>Changing the log buffer needs the form of this page: nothing was changed.</p>\n");
    }
  }
  const std::string &pattern = req.args.get("pattern");
  // The lines are a copy taken after any clearing or resizing, so the page shows the buffer's new
  // state.
  const std::vector<std::string> lines = log_buffer->lines();
  // The size field shows the capacity actually in effect, not the text that was typed.
  std::string html =
      "<form method=\"post\" action=\"log\">" + req.token_field() +
      "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">Regular "
      "expression match</td></tr>\n<tr><td>Pattern:</td><td><input type=\"text\" "
      "name=\"pattern\" size=\"80\" value=\"" + interface_escape(pattern) +
      "\"></td></tr>\n<tr><td>Log buffer size:</td><td><input type=\"text\" name=\"size\" "
      "size=\"10\" value=\"" + number(log_buffer->capacity()) +
      "\"></td></tr>\n<tr><td>Clear:</td><td><input type=\"checkbox\" name=\"clear\"></td></tr>\n"
      "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
      "value=\"Submit\"></td></tr>\n</table></form>\n<br>\n<table class=\"list\">\n" +
      status_log_rows(lines, pattern) + "</table>\n";
  req.add(html);
}

void page_pool(InterfaceRequest &req) {
  std::vector<ServerPoolInfo> entries;
  if (server_pool) entries = server_pool->entries();
  std::string html = "<table class=\"list\">\n" +
                     list_head({"Protocol", "Host", "Port", "Username", "Age", "Privacy"});
  Rows rows;
  // A pool entry without a user name shows "(none)". An owner equal to SERVERPOOL_SHARED shows
  // "common", and any other owner is shown as its number.
  for (const ServerPoolInfo &e : entries)
    html += std::string("<tr class=\"") + rows.next() + "\">" + cell(interface_escape(e.proto)) +
            cell(interface_escape(e.host)) + cell(number(e.port)) +
            cell(e.username.empty() ? "(none)" : interface_escape(e.username)) +
            cell(number(e.age)) +
            cell(e.owner == SERVERPOOL_SHARED ? "common" : number(e.owner)) + "</tr>\n";
  req.add(html + "</table>\n");
}

void page_orvex(InterfaceRequest &req) {
  const std::string &domains = req.args.get("domain");
  // Without any domain text only the form is shown, and no lookup runs.
  if (domains.empty()) {
    req.add("<form method=\"post\" action=\"orvex\">" + req.token_field() +
            "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">Hostname"
            "</td></tr>\n<tr><td>Enter the comma separated list of domains to identify Orvex"
            "</td><td><input type=\"text\" name=\"domain\" size=\"125\"></td></tr>\n"
            "<tr><td>Refresh</td><td><input type=\"radio\" name=\"refresh\" value=\"yes\" "
            "checked> yes <input type=\"radio\" name=\"refresh\" value=\"no\"> no</td></tr>\n"
            "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input "
            "type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>\n");
    return;
  }
  // Forgetting cached scores changes state: only the page's own form may ask for it.
  bool refresh = req.args.get("refresh") == "yes";
  // A refresh request without may_change is turned into a plain lookup, and a note says so.
  if (refresh && !req.may_change()) {
    refresh = false;
    req.add("<p>Refreshing needs the form of this page: the cached scores are shown.</p>\n");
  }
  std::size_t shown = 0;
  // The domain text is split at commas; each part is one host.
  for (const std::string &given : StringList(domains, ',')) {
    // Only spaces are trimmed, so " example.org " becomes "example.org". Tabs stay part of the
    // host.
    const std::size_t first = given.find_first_not_of(' ');
    // A part made only of spaces is skipped before it is counted toward the host limit.
    if (first == std::string::npos) continue;
    const std::string host = given.substr(first, given.find_last_not_of(' ') - first + 1);
    // Each host may cost a query: a pasted list must not keep the page busy for long.
    if (++shown > STATUS_ORVEX_HOSTS_MAX) break;
    std::optional<OrvexScores> scores;
    // Without an Orvex section, scores stays empty and every category shows 0.
    if (orvex_section) {
      // Purging runs before searching, so the search that follows is not answered by the entry
      // just forgotten.
      if (refresh) orvex_section->orvex_cache_purge(host);
      scores = orvex_section->orvex_cache_search(host);
    }
    req.add(status_orvex_html(host, scores ? std::span<const int>(*scores)
                                           : std::span<const int>()));
  }
}

void page_stats(InterfaceRequest &req) {
  // Nothing is shown when no global statistics object exists.
  if (global_stats) req.add(global_stats->Display());
}

// The result is rounded down: 50 of 200 gives 25, and 1 of 3 gives 33. A zero part or zero whole
// gives 0.
unsigned percent(std::uint64_t part, std::uint64_t whole) {
  if (part == 0 || whole == 0) return 0;
  return static_cast<unsigned>(part * 100 / whole);
}

void page_cache(InterfaceRequest &req) {
  CacheSection *cache = cache_section;
  if (!cache) return;
  const CGIMap &args = req.args;
  const time_t now = std::time(nullptr);
  // The "after" dates default to the start of 1970 and the "before" dates to the end of the
  // current minute. Together they cover every object until the form narrows them.
  const FormDate ma = form_date(args, "ma", "maepoch", false, now);
  const FormDate mb = form_date(args, "mb", "mbcurtime", true, now);
  const FormDate aa = form_date(args, "aa", "aaepoch", false, now);
  const FormDate ab = form_date(args, "ab", "abcurtime", true, now);
  CacheQuery query;
  query.modified_after = ma.when;
  query.modified_before = mb.when;
  query.accessed_after = aa.when;
  query.accessed_before = ab.when;
  // When allsizes is on, the typed sizes are not read at all, so an invalid size cannot raise the
  // warning.
  const bool allsizes = args.get("allsizes") == "on";
  bool invalid_size = false;
  if (!allsizes) {
    // A missing or invalid size falls back to 0 for the minimum and SIZE_ALL for the maximum.
    query.minsize = form_size(args, "minsize", &invalid_size).value_or(0);
    query.maxsize = form_size(args, "maxsize", &invalid_size).value_or(SIZE_ALL);
  }
  const std::string &pattern = args.get("pattern");
  const bool show = args.get("show") == "yes";
  const bool deleting = args.get("delete") == "on";

  // Totals and stores are fetched through their own calls. The cache mutex is taken below only to
  // read the memory size setting.
  const CacheSection::Totals totals = cache->totals();
  const std::vector<Store> stores = cache->stores_get();
  cache->mutex_lock();
  const std::uint32_t memorysize = cache->globals[CACHE_MEMORYSIZE].uint_value;
  cache->unlock();

  char text[256];
  std::snprintf(text, sizeof text, "%d entries / %zu bytes / %u%% used", totals.memory_objects,
                totals.memory_bytes, percent(totals.memory_bytes, memorysize));
  std::string html = "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">"
                     "Cache information</td></tr>\n<tr><td>Memory cache</td><td>" +
                     std::string(text) + "</td></tr>\n";
  // A store without a path is skipped.
  for (const Store &s : stores) {
    if (s.path.empty()) continue;
    std::snprintf(text, sizeof text, "%d entries / %llu bytes / %u%% used", s.objects,
                  static_cast<unsigned long long>(s.bytes), percent(s.bytes, s.size));
    html += "<tr><td>Disk cache " + interface_escape(s.path) + "</td><td>" + text +
            "</td></tr>\n";
  }
  html += "</table>\n<br>\n";
  // The warning says the size was left out, because form_size returned its default for the field
  // that did not parse.
  if (invalid_size)
    html += "<p>A file size is not a number with an optional unit (K, M, G): it was left out."
            "</p>\n";

  html += "<form method=\"post\" action=\"cache\">" + req.token_field() +
          "<input type=\"hidden\" name=\"show\" value=\"yes\">"
          "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">Regular "
          "expression match</td></tr>\n<tr><td>Pattern:</td><td><input type=\"text\" "
          "name=\"pattern\" size=\"80\" value=\"" + interface_escape(pattern) + "\"></td></tr>\n";
  html += date_row("Modified after", "ma", "maepoch", "Epoch time", ma);
  html += date_row("Modified before", "mb", "mbcurtime", "Current time", mb);
  html += date_row("Accessed after", "aa", "aaepoch", "Epoch time", aa);
  html += date_row("Accessed before", "ab", "abcurtime", "Current time", ab);
  html += std::string("<tr><td>File size</td><td>All sizes: <input type=\"checkbox\" "
                      "name=\"allsizes\"") + (allsizes ? " checked" : "") +
          "> <input type=\"text\" name=\"minsize\" size=\"10\" value=\"" +
          number(static_cast<long long>(query.minsize)) +
          "\"> - <input type=\"text\" name=\"maxsize\" size=\"10\" value=\"" +
          number(static_cast<long long>(query.maxsize)) + "\"> bytes</td></tr>\n"
          "<tr><td colspan=\"2\">Delete matches: <input type=\"checkbox\" name=\"delete\">"
          "</td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input "
          "type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>\n<br>\n";

  if (show) {
    std::unique_ptr<Regex> regex;
    // The pattern is matched ignoring case. An empty pattern leaves match empty, and every key
    // then passes the key test.
    if (!pattern.empty()) regex = reg_compile(pattern, REG_OPT_CASELESS);
    KeyMatcher match;
    if (regex)
      match = [&](const std::string &key) { return reg_exec(*regex, key) == RegResult::Match; };
    const std::vector<CacheObjectCopy> selected = status_cache_select(*cache, query, match);

    // Deletion needs both the ticked checkbox and may_change. Without may_change the objects are
    // listed instead, and a note says nothing was deleted.
    const bool may_delete = deleting && req.may_change();
    if (deleting && !may_delete)
      html += "<p>Deleting needs the form of this page: nothing was deleted.</p>\n";
    html += "<table class=\"list\">\n" + list_head({"URL", "Size", "Mem", "Disk", "Users"});
    int listed = 0, in_use = 0, deleted = 0;
    bool even = true;
    for (const CacheObjectCopy &o : selected) {
      // An object still in use is never deleted or listed; it is only counted.
      if (o.refcount > 0) {
        ++in_use;
      } else if (may_delete) {
        // Only successful invalidations are counted as deleted.
        if (cache->invalidate_key(o.key)) ++deleted;
      } else if (std::string row = status_cache_row(o, even); !row.empty()) {
        // even flips only when a row is added, because status_cache_row returns an empty string
        // for keys that are not URLs, so the colours stay alternating. Such keys are neither
        // listed nor counted.
        html += row;
        even = !even;
        ++listed;
      }
    }
    // Listed and in-use counts are shown whether or not deletion ran. With deletion, listed stays
    // 0 because matching objects are deleted instead.
    html += "<tr class=\"listhead\"><td colspan=\"3\">listed " + number(listed) +
            " files</td><td colspan=\"2\">another " + number(in_use) +
            " files that were in use</td></tr>\n";
    if (may_delete)
      html += "<tr class=\"listhead\"><td colspan=\"5\">deleted " + number(deleted) +
              " files</td></tr>\n";
    html += "</table>\n";
  }
  req.add(html);
}

}  // namespace

// ---- pieces ------------------------------------------------------------------------------------

std::string status_metrics_label(std::string_view value) {
  // Escapes a label value for the Prometheus text format: backslash, double quote and newline
  // become \\, \" and \n. For example a"b becomes a\"b. Every other byte is kept.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Writes the performance counters as Prometheus families. Each family gets one HELP and one TYPE
// line, then one sample line per counter, for example quillmoss_perf_bytes_total{direction="in"}
// followed by the counter value.
std::string status_metrics_perf() {
  using P = PerformanceLog;
  struct Sample {
    const char *label;  // label name, null for none
    const char *value;
    P::Counter counter;
  };
  struct Family {
    const char *name;
    const char *type;
    const char *help;
    std::vector<Sample> samples;
  };
  // The table is built on the first call and reused. Families with two or three samples differ
  // only in their label value.
  static const std::vector<Family> families = {
      {"quillmoss_perf_client_connections_handled_total", "counter",
       "Highest client id of a connection that was handled.",
       {{nullptr, nullptr, P::CONNECTIONS_HANDLED}}},
      {"quillmoss_perf_client_connections_closed_total", "counter", "Client connections closed.",
       {{nullptr, nullptr, P::CONNECTIONS_CLOSED}}},
      {"quillmoss_perf_client_transactions_total", "counter", "Requests completed.",
       {{nullptr, nullptr, P::REQUESTS_COMPLETED}}},
      {"quillmoss_perf_threading_errors_total", "counter",
       "Client connections the pool could not hand to a thread.",
       {{nullptr, nullptr, P::THREADING_ERROR}}},
      {"quillmoss_perf_outbound_connections_total", "counter",
       "Outgoing connections by result.",
       {{"result", "created", P::NEW_CONNECTION}, {"result", "failed", P::CONNECTION_FAIL}}},
      {"quillmoss_perf_outbound_pool_reused_total", "counter",
       "Server connections reused from the pool.", {{nullptr, nullptr, P::CONNECTION_POOL_HIT}}},
      {"quillmoss_perf_bytes_total", "counter", "Bytes moved through sockets.",
       {{"direction", "in", P::BYTES_IN}, {"direction", "out", P::BYTES_OUT}}},
      {"quillmoss_perf_cache_memory_objects_total", "counter",
       "Cache objects mapped into and removed from memory.",
       {{"event", "created", P::CACHE_MMAPS_CREATED}, {"event", "removed", P::CACHE_MMAPS_DELETED}}},
      {"quillmoss_perf_dns_queries_total", "counter", "DNS cache lookups by result.",
       {{"result", "hit", P::DNS_HIT}, {"result", "miss", P::DNS_MISS},
        {"result", "failure", P::DNS_FAIL}}},
      {"quillmoss_perf_client_connections_in_pool", "gauge",
       "Idle client connections watched by the client pool.",
       {{nullptr, nullptr, P::CLIENTS_IN_POOL}}},
      {"quillmoss_perf_outbound_connections_in_pool", "gauge",
       "Server connections in the pool at its last cleaning.",
       {{nullptr, nullptr, P::CONNECTION_POOL_SIZE}}},
  };
  std::string out;
  for (const Family &f : families) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n";
    out += std::string("# TYPE ") + f.name + " " + f.type + "\n";
    for (const Sample &s : f.samples) {
      out += f.name;
      // A sample with a null label is written without braces.
      if (s.label)
        out += std::string("{") + s.label + "=\"" + status_metrics_label(s.value) + "\"}";
      out += " " + std::to_string(performance_log.get(s.counter)) + "\n";
    }
  }
  return out;
}

// Escapes text for a table cell and turns each line break into <br>. A carriage return before the
// line break is dropped, so "a\r\nb" gives "a<br>b".
std::string status_text_html(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The loop runs once even for empty text. A trailing newline adds a final <br> with nothing
  // after it, so "a\n" gives "a<br>".
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    // For the last line nl is npos, and npos as the count takes the rest of the text.
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += interface_escape(line);
    if (nl == std::string_view::npos) break;
    out += "<br>";
    start = nl + 1;
  }
  return out;
}

// The text must be all decimal digits and at most STATUS_LOG_SIZE_MAX. So "0" and "500" are
// accepted, while "", "-1", "+5", " 5", "5k" and a value that overflows int give nothing.
std::optional<int> status_log_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  const char *end = text.data() + text.size();
  // The first character is checked here because from_chars would accept a leading minus sign.
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || value > STATUS_LOG_SIZE_MAX) return std::nullopt;
  return value;
}

// Returns one row per buffer line that matches the pattern, ignoring case. An empty pattern lets
// every line through.
std::string status_log_rows(const std::vector<std::string> &lines, const std::string &pattern) {
  std::unique_ptr<Regex> regex;
  if (!pattern.empty()) regex = reg_compile(pattern, REG_OPT_CASELESS);
  std::string html;
  Rows rows;
  for (const std::string &line : lines) {
    if (regex && reg_exec(*regex, line) != RegResult::Match) continue;
    html += std::string("<tr class=\"") + rows.next() + "\"><td>" + status_text_html(line) +
            "</td></tr>\n";
  }
  return html;
}

// Every cache entry is copied while for_each runs. The filters are then applied to the copies
// after for_each returns.
std::vector<CacheObjectCopy> status_cache_select(CacheSection &cache, const CacheQuery &query,
                                                 const KeyMatcher &key_match) {
  std::vector<CacheObjectCopy> all;
  cache.for_each([&](const CACHEMAP &e) {
    all.push_back({e.key, e.size, e.flags, e.refcount, e.mtime, e.atime});
  });
  std::vector<CacheObjectCopy> out;
  for (CacheObjectCopy &o : all) {
    // All bounds are inclusive: an object modified exactly at modified_before is kept.
    if (o.mtime < query.modified_after || o.mtime > query.modified_before) continue;
    if (o.atime < query.accessed_after || o.atime > query.accessed_before) continue;
    // With the page's defaults of 0 and SIZE_ALL, every size up to SIZE_ALL passes.
    if (o.size < query.minsize || o.size > query.maxsize) continue;
    if (key_match && !key_match(o.key)) continue;
    out.push_back(std::move(o));
  }
  return out;
}

// This gives the same time form_date computes, including the 59 seconds added to a "before" date.
time_t status_form_date(const CGIMap &args, const std::string &prefix,
                        const std::string &checkbox, bool before, time_t now) {
  return form_date(args, prefix, checkbox, before, now).when;
}

// Returns the row of one cache object, or an empty string when the key has no "://" within its
// first SCHEME_MAX characters.
std::string status_cache_row(const CacheObjectCopy &object, bool even) {
  const std::size_t sep = object.key.find("://");
  if (sep == std::string::npos || sep > SCHEME_MAX) return "";
  const std::string link =
      object.key.substr(0, sep) + "://xx--cache." + object.key.substr(sep + 3);
  // The link is escaped as an attribute, while the key shown as text goes through
  // status_text_html.
  return std::string("<tr class=\"") + row_class(even) + "\"><td><a href=\"" +
         interface_escape(link) + "\">" + status_text_html(object.key) + "</a></td>" +
         cell(number(static_cast<long long>(object.size))) +
         cell((object.flags & CACHE_MEM) ? "yes" : "no") +
         cell((object.flags & CACHE_DISK) ? "yes" : "no") + cell(number(object.refcount)) +
         "</tr>\n";
}

// The paths become the page paths below the interface.
void status_pages_register() {
  interface_page_add("/connections", page_connections);
  interface_page_add("/dnscache", page_dnscache);
  interface_page_add("/headers", page_headers);
  interface_page_add("/log", page_log);
  interface_page_add("/cache", page_cache);
  interface_page_add("/pool", page_pool);
  interface_page_add("/stats", page_stats);
  interface_page_add("/orvex", page_orvex);
}

// Shows a host's category scores as two rows of 16 columns each, for categories 0 to 15 and 16 to
// 31. Titles past ORVEX_CATEGORY_COUNT are empty cells.
std::string status_orvex_html(std::string_view host, std::span<const int> scores) {
  // A category with no score shows 0. With 20 scores, for example, cells 20 to 31 show 0.
  const auto score = [&](int i) {
    return cell(number(static_cast<std::size_t>(i) < scores.size() ? scores[i] : 0));
  };
  std::string html = "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td>" +
                     interface_escape(host) + "</td></tr>\n</table>\n<table class=\"list\">\n";
  for (int from : {0, 16}) {
    html += "<tr class=\"listhead\"><td>Category</td>";
    for (int i = from; i < from + 16; ++i)
      html += cell(i < ORVEX_CATEGORY_COUNT ? ORVEX_CATEGORIES[i].title : "");
    html += "</tr>\n<tr class=\"listodd\"><td>Score</td>";
    for (int i = from; i < from + 16; ++i) html += score(i);
    html += "</tr>\n";
  }
  return html + "</table>\n<br>\n";
}

// ---- stand-alone pages of URL commands -------------------------------------------------------

namespace {

// value_html must already be HTML; only name, a literal, is inserted as it is.
std::string dialog_row(const char *name, const std::string &value_html) {
  return std::string("<tr><td>") + name + "</td><td>" + value_html + "</td></tr>\n";
}

// The text is escaped by string_to_html before it goes inside the pre element.
std::string pre(std::string_view text) { return "<pre>" + string_to_html(text) + "</pre>"; }

// "host" + "file" of the request, for the titles.
std::string request_name(const CONNECTION_T *conn) {
  // Without a parsed header the name is empty, and titles end after their fixed words.
  const HEADER *h = conn ? conn->header.get() : nullptr;
  return h ? string_to_html(h->host + h->file) : std::string();
}

// Every stand-alone page is sent through interface_send_page with its title and content.
void send_page(CONNECTION_T *conn, const std::string &title, const std::string &content) {
  interface_send_page(conn, title, content);
}

// Each item is escaped, and rows alternate starting with listeven.
std::string one_column_list(const char *heading, const StringList &items) {
  std::string html = std::string("<table class=\"list\">\n<tr class=\"listhead\"><td>") +
                     heading + "</td></tr>\n";
  Rows rows;
  for (const std::string &item : items)
    html += std::string("<tr class=\"") + rows.next() + "\"><td>" + string_to_html(item) +
            "</td></tr>\n";
  return html + "</table>\n";
}

}  // namespace

// Formats a time in GMT with gmtime_r and strftime. An empty string comes back when gmtime_r
// cannot convert the value.
std::string status_gmt_time(time_t t) {
  struct tm gmt {};
  if (!gmtime_r(&t, &gmt)) return "";
  char text[64];
  // The length strftime returns is used, so a result of 0 gives an empty string.
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &gmt);
  return std::string(text, n);
}

// Copies the fields of one cached object. Nothing is returned when cache_open finds no entry for
// the URL.
std::optional<CacheEntryCopy> status_cache_entry(CacheSection &cache, const std::string &url) {
  // CACHE_OFFLINE is passed to cache_open along with the URL, with no connection and no third
  // argument.
  CACHEMAP *e = cache.cache_open(nullptr, url.c_str(), nullptr, CACHE_OFFLINE);
  if (!e) return std::nullopt;
  CacheEntryCopy c;
  cache.mutex_lock();
  // The use taken by cache_open keeps the object (and its store) alive until cache_close.
  if (e->store) c.path = e->store->path;
  // The fields are read under the cache mutex, so they come from one consistent moment.
  c.size = e->size;
  c.mtime = e->mtime;
  c.lastmodified = e->lastmodified;
  c.expires = e->expires;
  c.heuristic = e->heuristic;
  c.minage = e->minage;
  c.maxage = e->maxage;
  c.defaultage = e->defaultage;
  c.lmfactor = e->lmfactor;
  c.checksum = e->checksum;
  c.flags = e->flags;
  cache.unlock();
  // The headers are read after unlocking, while the use taken by cache_open still holds the entry.
  c.head = cache.cachemap_headers(e);
  // The use is given back only after every field and the headers have been copied.
  cache.cache_close(e, false);
  return c;
}

std::string status_cache_entry_html(const std::optional<CacheEntryCopy> &entry,
                                    const std::string &title) {
  // title is inserted as HTML. The callers shown build it from escaped pieces.
  std::string html = "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">" +
                     title + "</td></tr>\n";
  // A missing entry gives a table with a single "Nothing found" row.
  if (!entry) return html + "<tr><td colspan=\"2\">Nothing found</td></tr>\n</table>\n";
  const CacheEntryCopy &c = *entry;
  const auto seconds = [](unsigned s) { return number(s) + " seconds"; };
  // The path row is left out when the object has no store.
  if (!c.path.empty()) html += dialog_row("Path", string_to_html(c.path));
  html += dialog_row("Size", number(static_cast<long long>(c.size)) + " bytes");
  html += dialog_row("Retrieved", status_gmt_time(c.mtime));
  // Times of 0 mean unset, and their rows are left out. "Retrieved" is always shown.
  if (c.lastmodified) html += dialog_row("Last modified", status_gmt_time(c.lastmodified));
  if (c.expires) html += dialog_row("Expires", status_gmt_time(c.expires));
  if (c.heuristic) html += dialog_row("Fresh until", status_gmt_time(c.heuristic));
  html += dialog_row("Minimum age", seconds(c.minage));
  html += dialog_row("Maximum age", seconds(c.maxage));
  html += dialog_row("Validate age", seconds(c.defaultage));
  html += dialog_row("Last-Modified time factor", number(c.lmfactor) + "%");
  html += dialog_row("MD5 sum", string_to_html(c.checksum));
  html += dialog_row("Flags", string_to_html(flag_string(c.flags)));
  html += "<tr class=\"dialoghead\"><td colspan=\"2\">Header</td></tr>\n<tr><td colspan=\"2\">" +
          pre(c.head) + "</td></tr>\n</table>\n";
  return html;
}

// Shows a map of variables as a two-column table, sorted by name because that is the map's order.
std::string status_variables_html(const std::map<std::string, std::string> &variables) {
  std::string html = "<table class=\"list\">\n" + list_head({"Name", "Value"});
  Rows rows;
  // Names and values are escaped with the newline and space flags, so values spread over several
  // lines keep their layout.
  for (const auto &[name, value] : variables)
    html += std::string("<tr class=\"") + rows.next() + "\">" +
            cell(string_to_html(name, HTML_NEWLINES | HTML_SPACES)) +
            cell(string_to_html(value, HTML_NEWLINES | HTML_SPACES)) + "</tr>\n";
  return html + "</table>\n";
}

std::string status_profiles_html(const CONNECTION_T &conn, const std::string &title) {
  std::string html = "<h3>" + title + "</h3>\n" + one_column_list("Profile", conn.profiles);
  // The user name and DN are escaped. An empty DN shows "_NA_".
  html += "<h3>LDAP profiles for " + string_to_html(conn.username) + " LDAP DN: <B>" +
          (conn.dn.empty() ? std::string("_NA_") : string_to_html(conn.dn)) + "</B></h3>\n";
  return html + one_column_list("Group", conn.groups);
}

std::string status_filebuf_html(const Filebuf *body) {
  // A null body is shown as an empty pre block.
  std::string_view text = body ? body->view() : std::string_view();
  // Shown as a C string: what follows a NUL byte is not part of it.
  text = text.substr(0, text.find('\0'));
  return pre(text) + "\n";
}

// A missing request or response header gives an empty pre block in its place.
std::string status_headers_html(const HEADER *request, const HEADER *response) {
  return "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td>Client header</td></tr>\n"
         "<tr><td>" + pre(request ? request->raw : std::string()) +
         "</td></tr>\n<tr class=\"dialoghead\"><td>Server header</td></tr>\n<tr><td>" +
         pre(response ? response->raw : std::string()) + "</td></tr>\n</table>\n";
}

std::string status_proxytest_html(const CONNECTION_T &conn) {
  std::string html = "<table class=\"centerdialog\">\n<tr><td>";
  // Only a connection forwarding through an HTTP proxy has a test result to show.
  if (conn.proxy_type != PROXY_HTTP) {
    html += "Not forwarding through HTTP proxy";
  } else if (conn.rheader) {
    // The request head the parent sent back when it connected to us.
    html += "Headers received from " + string_to_html(conn.proxy_host) + ":" +
            number(conn.proxy_port) + pre(conn.rheader->raw);
  } else {
    // Without a received head, the test is reported as failed.
    html += string_to_html(conn.proxy_host) + ":" + number(conn.proxy_port) +
            " failed to connect back";
  }
  return html + "</td></tr>\n</table>\n";
}

// Sends the cache information page for the request's own URL.
void cache_show(CONNECTION_T *conn) {
  const HEADER *h = conn->header.get();
  std::string title = "Cache information for ";
  // The title's parts are escaped one by one, because status_cache_entry_html inserts the title as
  // it is.
  if (h)
    title += string_to_html(h->proto) + "://" + string_to_html(h->host) + ":" + number(h->port) +
             string_to_html(h->file);
  std::optional<CacheEntryCopy> entry;
  // Without a cache section or a header, entry stays empty and the page says "Nothing found".
  if (cache_section && h) entry = status_cache_entry(*cache_section, h->url);
  send_page(conn, title, status_cache_entry_html(entry, title));
}

void show_variables(CONNECTION_T *conn) {
  // The variables are completed before they are read, so the table shows the full set.
  header_variables_complete(conn);
  send_page(conn, "Variables for " + request_name(conn), status_variables_html(conn->variables));
}

void show_profiles(CONNECTION_T *conn) {
  const std::string title = "Active profiles for " + request_name(conn);
  send_page(conn, title, status_profiles_html(*conn, title));
}

void show_filebuf(CONNECTION_T *conn, const Filebuf *body) {
  send_page(conn, "Raw contents of " + request_name(conn), status_filebuf_html(body));
}

void show_htmltree(CONNECTION_T *conn) {
  const HTMLStream none;
  // A connection without an HTML stream shows the tree of an empty stream.
  const HTMLStream &stream = conn->html_stream ? *conn->html_stream : none;
  send_page(conn, "HTML tree for " + request_name(conn), htmlstream_tree_text(stream));
}

// Shows both raw heads: the request as the client sent it and the response, read from rheader.
void show_headers(CONNECTION_T *conn) {
  send_page(conn, "HTTP headers to/from " + request_name(conn),
            status_headers_html(conn->header.get(), conn->rheader.get()));
}

void show_proxytest(CONNECTION_T *conn) {
  // Resetting first means that a head left from an earlier test is never shown as this test's
  // result.
  conn->rheader.reset();
  // The test runs only for an HTTP proxy with a server. A negative result drops any partial head,
  // so the page reports the failure.
  if (conn->proxy_type == PROXY_HTTP && conn->server && proxy_test(conn) < 0) conn->rheader.reset();
  send_page(conn, "Proxy test for " + request_name(conn), status_proxytest_html(*conn));
  // The head is dropped after sending, so it does not stay attached to the connection.
  conn->rheader.reset();
}
