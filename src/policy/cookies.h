// Cookie filter: allow and deny rules for Cookie and Set-Cookie lines, the cookie parser and
// normal form, and the page of the "cookies" URL command.
#pragma once

#include <atomic>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/section.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "http/header.h"

struct CONNECTION_T;

enum CookieGlobal : int { COOKIE_ENABLED = 0, COOKIE_DEFAULTDENY };
enum CookieSub : int { COOKIE_SUB_ALLOW = 0, COOKIE_SUB_DENY };
// The six expiry ranges are optional: an inactive one places no condition on its part.
enum CookieRuleField : int {
  COOKIE_RULE_ENABLED = 0, COOKIE_RULE_COMMENT, COOKIE_RULE_GROUPS, COOKIE_RULE_PROFILES,
  COOKIE_RULE_YEARS, COOKIE_RULE_MONTHS, COOKIE_RULE_DAYS, COOKIE_RULE_WEEKDAYS,
  COOKIE_RULE_HOURS, COOKIE_RULE_MINUTES, COOKIE_RULE_DOMAIN, COOKIE_RULE_PATH,
  COOKIE_RULE_DIRECTION, COOKIE_RULE_TIMEALL,
};

inline constexpr FieldSpec COOKIE_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"defaultdeny", FT_BOOL} };
inline constexpr FieldSpec COOKIE_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"years", FT_INT_RANGE}, {"months", FT_INT_RANGE},
  {"days", FT_INT_RANGE}, {"weekdays", FT_INT_RANGE}, {"hours", FT_INT_RANGE},
  {"minutes", FT_INT_RANGE}, {"domain", FT_STRING}, {"path", FT_STRING},
  {"direction", FT_STRING_SELECT_ONE}, {"timeall", FT_BOOL} };
inline constexpr SubsectionSpec COOKIE_SUBSECTIONS[] = {
  {"allow", COOKIE_RULE_FIELDS}, {"deny", COOKIE_RULE_FIELDS} };
inline constexpr SectionSpec COOKIE_SPEC = {
  "cookies-filtering", COOKIE_GLOBALS, COOKIE_SUBSECTIONS };

static_assert(std::size(COOKIE_GLOBALS) == COOKIE_DEFAULTDENY + 1);
static_assert(std::size(COOKIE_SUBSECTIONS) == COOKIE_SUB_DENY + 1);
static_assert(std::size(COOKIE_RULE_FIELDS) == COOKIE_RULE_TIMEALL + 1);

// Directions of check() and of a rule's `direction` option index.
enum CookieDirection : int {
  COOKIE_INCOMING = 0,  // Set-Cookie of a response
  COOKIE_OUTGOING = 1,  // Cookie of a request
  COOKIE_BOTH = 2,      // rules only
};

// One parsed cookie line value. The text is split at every ";"; each element is trimmed of
// blanks (spaces and tabs) around its name and its value. Elements:
//   - "version", "domain", "path", "expires", each also with a leading "$" (names compared
//     ignoring case): the attribute of that kind; a later one replaces an earlier one.
//     An expiry is read in one of "Wdy, DD-Mon-YYYY HH:MM:SS GMT", "Wdy, DD-Mon-YY ..." (69
//     to 99 are 1969 to 1999, 00 to 68 are 2000 to 2068) and "Wdy, DD Mon YYYY HH:MM:SS GMT";
//     an expiry in none of them (or naming a day that does not exist) is logged and kept as
//     an ordinary pair under the name as written;
//   - any other "name=value", an empty value included: a pair, in order of appearance;
//   - an element without "=" (Secure, HttpOnly, ...): a flag, kept as written;
//   - an empty element: dropped.
struct CookieHeader {
  int has_expiry = 0;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> flags;
  std::string domain;
  std::string path;
  // UTC, weekday and day of the year computed from the date; valid when has_expiry is 1.
  struct tm expiry {};

  CookieHeader() = default;
  explicit CookieHeader(std::string_view text) { Parse(text); }

  // Adds what the text holds to this cookie. Logs the pair names (never their values) at
  // LOG_DEBUG | LOG_COOKIE.
  void Parse(std::string_view text);
  // The normal form: "" when there is no pair; otherwise the pairs as "name=value" joined by
  // "; ", then "; domain=", "; path=" (when not empty), "; expires=" (with an expiry, as
  // "Wdy, DD-Mon-YYYY HH:MM:SS GMT"), "; version=" (when not 0), then "; " and each flag.
  std::string Build() const;
};

// "Wdy, DD-Mon-YYYY HH:MM:SS GMT" of a broken-down UTC time.
std::string cookie_expiry_text(const struct tm &t);

// One rule, built from one item by update().
struct Cookie {
  const Item *item = nullptr;
  bool deny = false;    // from the deny list: a search that fails counts as a match
  bool enabled = true;
  bool broken = false;  // an allow rule whose pattern does not compile: it never matches
  std::string comment;
  StringList groups, profiles;
  bool has_range = false;  // some expiry range is active
  tm_partial from, to;
  std::unique_ptr<Regex> domain, path;  // null: any
  int direction = COOKIE_BOTH;
  bool timeall = false;
};

class CookieSection : public Section {
 public:
  CookieSection();
  ~CookieSection() override;
  // Rebuilds both rule lists; the caller holds the write lock.
  void update() override;

  // True when the cookie may pass in `direction` (COOKIE_INCOMING or COOKIE_OUTGOING): the
  // filter is off, the connection bypasses it, or the two-pass allow/deny decision admits
  // it. A rule applies when it is enabled, its direction fits, the connection's groups and
  // profiles fit, and for incoming cookies only: its domain and path patterns match the
  // cookie's attributes and, when it has an active range, the cookie has an expiry inside
  // it. Takes the read lock.
  bool check(int direction, const CONNECTION_T &conn, const CookieHeader &cookie) const;

  // Whether the filter is on; read without the lock, to skip parsing when it is off.
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_{false};
  bool defaultdeny_ = false;
  std::vector<Cookie> allow_, deny_;
};
extern CookieSection *cookie_section;

// The header writer's verdict on one Cookie, Cookie2, Set-Cookie or Set-Cookie2 line;
// `incoming` is true for a response. With the filter off (or no section) the line passes
// unparsed. A request line that passes is written unchanged; a response's Set-Cookie line
// with pairs that passes (bypassed ones included) comes back in its normal form. A refused
// line has `allowed` false; the writer logs it. `conn` may be null (no groups, profiles or
// bypass).
CookieVerdict cookie_filter_line(CONNECTION_T *conn, const HTTP_HEADER &line, bool incoming);

// Sends the page of the "cookies" URL command: the request's Cookie and Cookie2 lines and
// the response's Set-Cookie and Set-Cookie2 lines, every text HTML-escaped. Fills the
// record's status, size and type; the caller writes it. Takes no section lock.
void interface_cookies_show(CONNECTION_T *conn);
