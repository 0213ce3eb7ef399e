// The status and maintenance pages of the web interface: active connections, the DNS cache,
// the interface request's headers, the recent log lines, the cache, the server pool and the
// statistics. Also the stand-alone diagnostic pages that URL commands show in place of the
// object asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CGIMap;
class CacheSection;
class Filebuf;
struct CONNECTION_T;
struct HEADER;

// Adds the pages to the interface's page table (start-up).
void status_pages_register();

// The performance log's counters as Prometheus families (text format 0.0.4), each with its
// HELP and TYPE lines; bytes are counted in bytes. The "/metrics" page appends it to the
// statistics counters.
std::string status_metrics_perf();

// A label value of the Prometheus text format: backslash, double quote and line feed escaped.
std::string status_metrics_label(std::string_view value);

// ---- pieces the pages are built from (exposed for the tests) ---------------------------------

// A text from a client, a server or the log for element content: escaped, line breaks as
// "<br>".
std::string status_text_html(std::string_view text);

// Largest log buffer capacity the page accepts: each line may take LOG_LINE_MAX bytes.
constexpr int STATUS_LOG_SIZE_MAX = 100000;

// The capacity asked for by the log page's "size" argument: decimal digits only, at most
// STATUS_LOG_SIZE_MAX. Nothing for an empty, signed, non-numeric or larger text.
std::optional<int> status_log_size(std::string_view text);

// The log page's list rows: the lines (newest first) in which the pattern occurs, ignoring
// case; every line when the pattern is empty or does not compile.
std::string status_log_rows(const std::vector<std::string> &lines, const std::string &pattern);

// What the cache page's search selects: every bound inclusive.
struct CacheQuery {
  time_t modified_after = 0, modified_before = 0;
  time_t accessed_after = 0, accessed_before = 0;
  std::uint64_t minsize = 0, maxsize = 4294967295u;
};

// A copy of what the cache page needs of one object, taken under the cache lock.
struct CacheObjectCopy {
  std::string key;
  std::size_t size = 0;
  int flags = 0;
  int refcount = 0;
  time_t mtime = 0, atime = 0;
};

using KeyMatcher = std::function<bool(const std::string &key)>;

// The objects the query selects, in index order. The objects are copied under the cache
// lock; dates, sizes and `key_match` (null: every key) are tested after it is released, so a
// costly pattern never holds up the cache.
std::vector<CacheObjectCopy> status_cache_select(CacheSection &cache, const CacheQuery &query,
                                                 const KeyMatcher &key_match);

// The seconds since the epoch of one date of the cache form: `prefix` + "month", "day",
// "year", "hour", "minute" (a missing or empty part takes the default of that part alone, a
// checked `checkbox` all of them). Defaults: January 1, 1970, 00:00 for an "after" date, the
// current local date and time for a "before" date. A "before" date covers its whole minute.
// Daylight saving is the C library's to decide.
time_t status_form_date(const CGIMap &args, const std::string &prefix,
                        const std::string &checkbox, bool before, time_t now);

// The cache page's row for a listable object (a link opening its cache entry page), or ""
// when its key has no "scheme://" with a scheme of at most 15 characters. `even` picks the
// row class.
std::string status_cache_row(const CacheObjectCopy &object, bool even);

// Hosts the "/orvex" page looks up at most per request.
constexpr std::size_t STATUS_ORVEX_HOSTS_MAX = 32;

// The "/orvex" page's box for one host: its name, then its category titles and scores in two
// halves (indices 0 to 15, then 16 to 31). Empty scores (a failed lookup) show zeros.
std::string status_orvex_html(std::string_view host, std::span<const int> scores);

// ---- stand-alone pages of URL commands ---------------------------------------------------------
//
// Each sends a complete HTML document with interface_send_response (which fills the access-log
// record's status, size and type); the caller writes the record and ends the exchange.

// "cache": the cache entry of the request's URL, or "Nothing found".
void cache_show(CONNECTION_T *conn);
// "variables": the request's template variables.
void show_variables(CONNECTION_T *conn);
// "profiles" and "mimeprofiles": the request's profiles, the user's DN and groups.
void show_profiles(CONNECTION_T *conn);
// "raw": the response body (null: none) up to its first NUL byte.
void show_filebuf(CONNECTION_T *conn, const Filebuf *body);
// "htmltree": the tree the HTML stream built from the response body, one row per node.
void show_htmltree(CONNECTION_T *conn);
// "headers": the request head and the response head as they came.
void show_headers(CONNECTION_T *conn);
// "proxytest": what the HTTP parent proxy answers. Afterwards the response head is gone.
void show_proxytest(CONNECTION_T *conn);

// What the cache entry page shows of one object, copied under the cache lock.
struct CacheEntryCopy {
  std::string path;  // the store's, "" for an object without one
  std::size_t size = 0;
  time_t mtime = 0, lastmodified = 0, expires = 0, heuristic = 0;
  unsigned minage = 0, maxage = 0, defaultage = 0, lmfactor = 0;
  std::string checksum;
  int flags = 0;
  std::string head;  // the stored response head
};

// The object stored for `url` (opened like an offline hit and released again), or nothing.
std::optional<CacheEntryCopy> status_cache_entry(CacheSection &cache, const std::string &url);

// The content of each page below its title (`title` is already HTML). `title` on the cache
// entry page heads its box.
std::string status_cache_entry_html(const std::optional<CacheEntryCopy> &entry,
                                    const std::string &title);
std::string status_variables_html(const std::map<std::string, std::string> &variables);
std::string status_profiles_html(const CONNECTION_T &conn, const std::string &title);
std::string status_filebuf_html(const Filebuf *body);
std::string status_headers_html(const HEADER *request, const HEADER *response);
std::string status_proxytest_html(const CONNECTION_T &conn);

// A time of the cache entry page: "%a, %d %b %Y %T GMT".
std::string status_gmt_time(time_t t);
