#include "policy/cookies.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/page.h"
#include "http/urlcommand.h"
#include "policy/policy.h"

CookieSection *cookie_section = nullptr;

namespace {

constexpr const char *WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *WEEKDAYS_FULL[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char *MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *MONTHS_FULL[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ---- expiry dates: a cursor over the value, one reader per piece of a format ---------------

void skip_blanks(std::string_view &s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
}

bool take(std::string_view &s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// The index of the name s starts with, full names tried before abbreviations (as strptime's
// %a and %b read them), ignoring case.
template <std::size_t N>
bool take_name(std::string_view &s, const char *const (&full)[N], const char *const (&abbr)[N],
               int *index) {
  for (const auto *names : {&full, &abbr}) {
    for (std::size_t k = 0; k < N; ++k) {
      const std::string_view name = (*names)[k];
      if (!istarts(s, name)) continue;
      s.remove_prefix(name.size());
      *index = static_cast<int>(k);
      return true;
    }
  }
  return false;
}

// Between min and max decimal digits, and no digit right after them.
bool take_number(std::string_view &s, std::size_t min, std::size_t max, int *value) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < min || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return false;
  s.remove_prefix(n);
  *value = v;
  return true;
}

enum class DateForm { DASHES, DASHES_SHORT_YEAR, SPACES };

// The separator of day, month and year: one "-", or any blanks.
bool take_separator(std::string_view &s, bool dashes) {
  if (dashes) return take(s, '-');
  skip_blanks(s);
  return true;
}

bool parse_date(std::string_view s, DateForm form, struct tm *out) {
  int weekday, day, month, year, hour, minute, second;
  const bool dashes = form != DateForm::SPACES;
  skip_blanks(s);
  if (!take_name(s, WEEKDAYS_FULL, WEEKDAYS, &weekday) || !take(s, ',')) return false;
  skip_blanks(s);
  if (!take_number(s, 1, 2, &day)) return false;
  if (!take_separator(s, dashes) || !take_name(s, MONTHS_FULL, MONTHS, &month) ||
      !take_separator(s, dashes))
    return false;
  if (form == DateForm::DASHES_SHORT_YEAR) {
    if (!take_number(s, 2, 2, &year)) return false;
    year += year < 69 ? 2000 : 1900;
  } else if (!take_number(s, 4, 4, &year)) {
    return false;
  }
  skip_blanks(s);
  if (!take_number(s, 1, 2, &hour) || !take(s, ':') || !take_number(s, 1, 2, &minute) ||
      !take(s, ':') || !take_number(s, 1, 2, &second))
    return false;
  skip_blanks(s);
  if (!istarts(s, "GMT")) return false;
  s.remove_prefix(3);
  if (!trim(s).empty()) return false;
  if (day < 1 || hour > 23 || minute > 59 || second > 59) return false;

  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // The weekday comes from the date, not from the text, so that a rule on it cannot be met
  // by naming another day; a day the month does not have is refused.
  const time_t seconds = timegm(&t);
  struct tm norm {};
  if (!gmtime_r(&seconds, &norm) || norm.tm_mday != day || norm.tm_mon != month) return false;
  *out = norm;
  return true;
}

bool parse_expiry(std::string_view value, struct tm *out) {
  for (DateForm form : {DateForm::DASHES, DateForm::DASHES_SHORT_YEAR, DateForm::SPACES})
    if (parse_date(value, form, out)) return true;
  return false;
}

// Decimal digits after an optional sign; 0 when the value is no number or does not fit.
int decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return 0;
  return v;
}

// The pair names only: the values are session tokens and stay out of the log.
void log_names(const char *what, const CookieHeader &c) {
  if (putlog_drops(LOG_DEBUG | LOG_COOKIE)) return;
  std::string names;
  for (std::size_t k = 0; k < c.pairs.size(); ++k) {
    if (k > 0) names += ", ";
    names += c.pairs[k].first;
  }
  putlog(LOG_DEBUG | LOG_COOKIE, "%s: %s", what, names.c_str());
}

// ---- rules ---------------------------------------------------------------------------------

// An active range puts its first value into `from` and its second into `to`; `base` is
// subtracted from both (the year is kept as years since 1900, as in struct tm).
void range_build(const Field &field, tm_partial::Part *from, tm_partial::Part *to,
                 bool *has_range, int base = 0) {
  if (!field.enabled || (field.optional && !field.active)) return;
  *from = {true, field.int_value - base};
  *to = {true, field.int_value2 - base};
  *has_range = true;
}

// A pattern that does not compile takes the safe side: a deny rule loses the condition (it
// refuses more), an allow rule never applies (it admits nothing).
std::unique_ptr<Regex> pattern_build(const Item &item, int position, bool deny, Cookie *rule) {
  const Field &field = item.fields[position];
  if (field.text.empty()) return nullptr;
  std::unique_ptr<Regex> regex = reg_compile(field.text, REG_OPT_CASELESS);
  if (!regex) {
    if (deny) {
      putlog(LOG_WARNING | LOG_COOKIE,
             "cookie deny rule \"%s\": its %s pattern does not compile and places no condition",
             rule->comment.c_str(), field.name.c_str());
    } else {
      rule->broken = true;
      putlog(LOG_WARNING | LOG_COOKIE,
             "cookie allow rule \"%s\" never applies: its %s pattern does not compile",
             rule->comment.c_str(), field.name.c_str());
    }
  }
  return regex;
}

Cookie rule_build(const Item &item, bool deny) {
  const FieldVector &f = item.fields;
  Cookie r;
  r.item = &item;
  r.deny = deny;
  r.enabled = f[COOKIE_RULE_ENABLED].int_value != 0;
  r.comment = f[COOKIE_RULE_COMMENT].text;
  r.groups = f[COOKIE_RULE_GROUPS].string_list;
  r.profiles = f[COOKIE_RULE_PROFILES].string_list;
  range_build(f[COOKIE_RULE_YEARS], &r.from.year, &r.to.year, &r.has_range, 1900);
  range_build(f[COOKIE_RULE_MONTHS], &r.from.month, &r.to.month, &r.has_range);
  range_build(f[COOKIE_RULE_DAYS], &r.from.day, &r.to.day, &r.has_range);
  range_build(f[COOKIE_RULE_WEEKDAYS], &r.from.weekday, &r.to.weekday, &r.has_range);
  range_build(f[COOKIE_RULE_HOURS], &r.from.hour, &r.to.hour, &r.has_range);
  range_build(f[COOKIE_RULE_MINUTES], &r.from.minute, &r.to.minute, &r.has_range);
  r.domain = pattern_build(item, COOKIE_RULE_DOMAIN, deny, &r);
  r.path = pattern_build(item, COOKIE_RULE_PATH, deny, &r);
  r.direction = f[COOKIE_RULE_DIRECTION].int_value;
  r.timeall = f[COOKIE_RULE_TIMEALL].int_value != 0;
  return r;
}

// A failed search counts the safe way: as a hit for a deny rule, as a miss for an allow rule.
bool pattern_holds(const std::unique_ptr<Regex> &regex, const std::string &text, bool deny) {
  if (!regex) return true;
  const RegResult r = reg_exec(*regex, text);
  return deny ? reg_hit_refusing(r) : reg_hit_admitting(r);
}

RuleMatch rule_matches(const Cookie &r, int direction, const CONNECTION_T &conn,
                       const CookieHeader &cookie) {
  if (!r.enabled || r.broken) return RuleMatch::NO;
  if (r.direction != COOKIE_BOTH && r.direction != direction) return RuleMatch::NO;
  if (!profile_find(conn.groups, r.groups) || !profile_find(conn.profiles, r.profiles))
    return RuleMatch::NO;
  if (direction != COOKIE_INCOMING) return RuleMatch::YES;
  if (r.has_range) {
    // A cookie without an expiry has no date to compare: the range does not hold.
    if (!cookie.has_expiry) return RuleMatch::NO;
    const bool inside = r.timeall ? in_alltimerange(cookie.expiry, r.from, r.to)
                                  : in_absolutetimerange(cookie.expiry, r.from, r.to);
    if (!inside) return RuleMatch::NO;
  }
  if (!pattern_holds(r.domain, cookie.domain, r.deny) ||
      !pattern_holds(r.path, cookie.path, r.deny))
    return RuleMatch::NO;
  return RuleMatch::YES;
}

bool set_cookie_name(std::string_view name) {
  return iequals(name, "Set-Cookie") || iequals(name, "Set-Cookie2");
}

void page_rows(Filebuf *page, const CookieHeader &cookie) {
  for (const auto &[name, value] : cookie.pairs)
    page->Add("<tr><td>" + string_to_html(name) + "</td><td>" + string_to_html(value) +
              "</td></tr>\n");
}

void page_block(Filebuf *page, const char *head, const CookieHeader &cookie, bool received) {
  page->Add("<tr><td align=\"center\"><table class=\"dialog\">\n");
  page->Add(std::string("<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">") + head +
            "</td></tr>\n");
  if (received) {
    if (cookie.has_expiry)
      page->Add("<tr><td>Expires</td><td>" + cookie_expiry_text(cookie.expiry) + "</td></tr>\n");
    if (!cookie.domain.empty())
      page->Add("<tr><td>Domain</td><td>" + string_to_html(cookie.domain) + "</td></tr>\n");
    if (!cookie.path.empty())
      page->Add("<tr><td>Path</td><td>" + string_to_html(cookie.path) + "</td></tr>\n");
  }
  page_rows(page, cookie);
  page->Add("</table></td></tr> <tr><td><br></td></tr>\n");
}

}  // namespace

// ---- the cookie ------------------------------------------------------------------------------

std::string cookie_expiry_text(const struct tm &t) {
  const bool valid = t.tm_wday >= 0 && t.tm_wday < 7 && t.tm_mon >= 0 && t.tm_mon < 12;
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d-%s-%04d %02d:%02d:%02d GMT",
                valid ? WEEKDAYS[t.tm_wday] : "???", t.tm_mday, valid ? MONTHS[t.tm_mon] : "???",
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

void CookieHeader::Parse(std::string_view text) {
  if (text.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view element = text.substr(start, end - start);
    const std::size_t eq = element.find('=');
    if (eq == std::string_view::npos) {
      if (const std::string_view flag = trim(element); !flag.empty()) flags.emplace_back(flag);
    } else {
      // Blanks around names and values are trimmed, so that " Domain = x" is still the
      // domain attribute the client will honour, and a rule on it cannot be evaded.
      const std::string_view name = trim(element.substr(0, eq));
      const std::string_view value = trim(element.substr(eq + 1));
      const std::string_view kind = !name.empty() && name.front() == '$' ? name.substr(1) : name;
      if (name.empty() && value.empty()) {
        // nothing to keep
      } else if (iequals(kind, "version")) {
        version = decimal(value);
      } else if (iequals(kind, "domain")) {
        domain = value;
      } else if (iequals(kind, "path")) {
        path = value;
      } else if (iequals(kind, "expires")) {
        if (parse_expiry(value, &expiry)) {
          has_expiry = 1;
        } else {
          putlog(LOG_WARNING | LOG_COOKIE, "%s: failed: cookie expiry time: %s", "Parse",
                 std::string(value).c_str());
          pairs.emplace_back(name, value);
        }
      } else {
        pairs.emplace_back(name, value);
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  log_names("Parse", *this);
}

std::string CookieHeader::Build() const {
  if (pairs.empty()) return {};
  std::string out;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (k > 0) out += "; ";
    out += pairs[k].first;
    out += '=';
    out += pairs[k].second;
  }
  if (!domain.empty()) out += "; domain=" + domain;
  if (!path.empty()) out += "; path=" + path;
  if (has_expiry) out += "; expires=" + cookie_expiry_text(expiry);
  if (version != 0) out += "; version=" + std::to_string(version);
  for (const std::string &flag : flags) out += "; " + flag;
  log_names("Build", *this);
  return out;
}

// ---- the section -----------------------------------------------------------------------------

CookieSection::CookieSection() : Section(COOKIE_SPEC) {}

CookieSection::~CookieSection() = default;

void CookieSection::update() {
  defaultdeny_ = globals[COOKIE_DEFAULTDENY].int_value != 0;
  allow_.clear();
  deny_.clear();
  for (const Item &item : subsections[COOKIE_SUB_ALLOW].items)
    allow_.push_back(rule_build(item, false));
  for (const Item &item : subsections[COOKIE_SUB_DENY].items)
    deny_.push_back(rule_build(item, true));
  enabled_ = globals[COOKIE_ENABLED].int_value != 0;
}

bool CookieSection::check(int direction, const CONNECTION_T &conn,
                          const CookieHeader &cookie) const {
  if (conn.bypass & BYPASS_COOKIE) return true;
  SectionReadLock guard(*this);
  if (!enabled_.load(std::memory_order_relaxed)) return true;
  return policy_decide(defaultdeny_, allow_, deny_, [&](const Cookie &r) {
           return rule_matches(r, direction, conn, cookie);
         }).admitted;
}

// ---- the header writer's hook and the page ------------------------------------------------------

CookieVerdict cookie_filter_line(CONNECTION_T *conn, const HTTP_HEADER &line, bool incoming) {
  CookieVerdict verdict;
  if (!cookie_section || !cookie_section->enabled()) return verdict;
  // A bypassed request line is written unchanged whatever it holds: no need to read it.
  if (!incoming && conn && (conn->bypass & BYPASS_COOKIE)) return verdict;
  static const CONNECTION_T nobody;
  const CookieHeader cookie(line.value);
  if (!cookie_section->check(incoming ? COOKIE_INCOMING : COOKIE_OUTGOING, conn ? *conn : nobody,
                             cookie)) {
    verdict.allowed = false;
    return verdict;
  }
  // Only a response's Set-Cookie is rebuilt: the normal form of a request's Cookie line would
  // turn its "$Path" attributes into cookies of their own.
  if (incoming && set_cookie_name(line.name)) verdict.rebuilt = cookie.Build();
  return verdict;
}

void interface_cookies_show(CONNECTION_T *conn) {
  const HEADER *request = conn->header.get();
  const HEADER *response = conn->rheader.get();
  Filebuf page;
  page.Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
  page.Add("<html><head><title>Cookies for " +
           (request ? string_to_html(request->host) + string_to_html(request->file) : "") +
           "</title></head>");
  page.Add("<body>\n");
  interface_stylesheet(conn, &page);
  page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
  if (request) {
    for (const HTTP_HEADER &line : request->headers)
      if (line.name == "Cookie" || line.name == "Cookie2")
        page_block(&page, "Sent cookie", CookieHeader(line.value), false);
  }
  if (response) {
    for (const HTTP_HEADER &line : response->headers)
      if (line.name == "Set-Cookie" || line.name == "Set-Cookie2")
        page_block(&page, "Received cookie", CookieHeader(line.value), true);
  }
  page.Add("</table></body></html>\n");
  interface_send_response(conn, page);
}
