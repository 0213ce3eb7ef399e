/*
 * Formats per-request records and appends them to two logs: a space-separated access log and an
 * extended log with quoted fields. A LogEntry holds one request: Reset stamps the start time and
 * sets the per-request text fields to "-", and append_line or apache_append_line lays the fields
 * out through append_field, which escapes each one by its style and cuts it at LOG_FIELD_MAX
 * bytes. Write and apache_Write build the line in a per-thread buffer, add the newline and pass it
 * to write_record. accesslog_init sets both paths; while a path is empty, that log's Write returns
 * false without formatting anything.
 */
#include "accesslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "main.h"
#include "misc.h"

namespace {

// Indexed by cache code in enum order; the static_assert below keeps the count at the last code
// plus one, so a new code needs its name at the same position here.
constexpr const char *CACHECODE_NAMES[] = {
    "UNSPECIFIED",    "TCP_HIT",          "TCP_MISS",          "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",   "TCP_DENIED",       "UDP_HIT",           "UDP_MISS",
    "UDP_HIT_OBJ",    "UDP_DENIED",       "UDP_INVALID",       "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};

// Indexed by peer code in enum order; peercode_name shows any code outside the table as entry 0,
// "NONE".
constexpr const char *PEERCODE_NAMES[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
    "CARP",
};

static_assert(std::size(CACHECODE_NAMES) == CACHECODE_TCP_CONNECTION_FAILED + 1);
static_assert(std::size(PEERCODE_NAMES) == PEERCODE_CARP + 1);

// Both files stay unwritten until accesslog_init gives them a path.
LogFile access_log;
LogFile extended_log;

void access_legend(LogFile &file) { file.write_locked(ACCESSLOG_LEGEND); }
void extended_legend(LogFile &file) { file.write_locked(EXTLOG_LEGEND); }

struct timeval now_timeval() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return tv;
}

// Clamps to 0..999 so the stamp always gets exactly three digits, even for an out-of-range
// tv_usec; e.g. tv_usec 123456 gives 123.
int start_millis(const struct timeval &t) {
  long ms = static_cast<long>(t.tv_usec) / 1000;
  return ms < 0 ? 0 : ms > 999 ? 999 : static_cast<int>(ms);
}

template <typename T>
void append_number(std::string &o, T v) {
  // 24 bytes hold any 64-bit integer in decimal with its sign (at most 20 characters), so to_chars
  // cannot run short and ptr always marks the end.
  char buf[24];
  o.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// "seconds.milliseconds" of the start time, the milliseconds always three digits.
void append_stamp(std::string &o, const struct timeval &t) {
  append_number(o, static_cast<long long>(t.tv_sec));
  const int ms = start_millis(t);
  // Example: 42 seconds and 7 ms give "42.007".
  const char digits[4] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
  o.append(digits, sizeof digits);
}

// The extended log's "[dd/Mon/yyyy:hh:mm:ss]" in local time. Every record of a second shares
// it, and localtime_r takes the time-zone lock on each call: one formatting per second.
void append_date(std::string &o, time_t secs) {
  // Each thread keeps its own copy, so threads share no lock here. The flag is kept separately
  // because -1 is itself a valid time_t.
  thread_local time_t cached_second = -1;
  thread_local bool cached = false;
  thread_local char date[64];
  thread_local std::size_t date_len = 0;
  if (!cached || secs != cached_second) {
    struct tm tmv;
    // A failed localtime_r, or a string that does not fit, leaves the date empty, and that empty
    // date is reused for the rest of the second.
    date_len = localtime_r(&secs, &tmv) ? std::strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &tmv)
                                        : 0;
    cached_second = secs;
    cached = true;
  }
  o.append(date, date_len);
}

// Printable ASCII and every byte above 0x7f pass. A space passes only in TEXT, a double quote
// never, and a backslash only in BARE. A value that fails this test takes the escaping loop, which
// may still copy such a character unchanged, e.g. a quote in PLAIN style.
constexpr bool plain_char(unsigned char c, LogFieldStyle style) {
  return c >= 0x20 && c != 0x7f && (c != ' ' || style == LOGFIELD_TEXT) && c != '"' &&
         !(c == '\\' && style != LOGFIELD_BARE);
}

// Bit `style` of entry c is set when c is written as it is in that style.
constexpr std::array<unsigned char, 256> PLAIN = [] {
  // Built at compile time. Since each style owns one bit of an unsigned char, style values must
  // stay below 8.
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++)
    for (LogFieldStyle style : {LOGFIELD_PLAIN, LOGFIELD_BARE, LOGFIELD_QUOTED, LOGFIELD_TEXT})
      if (plain_char(static_cast<unsigned char>(c), style)) t[c] |= 1u << style;
  return t;
}();

bool all_plain(std::string_view value, LogFieldStyle style) {
  const unsigned bit = 1u << style;
  for (char c : value)
    if (!(PLAIN[static_cast<unsigned char>(c)] & bit)) return false;
  return true;
}

void append_field(std::string &out, std::string_view value, LogFieldStyle style) {
  if (value.empty()) {
    out += '-';
    return;
  }
  // A long value goes through the loop even when it is all plain, because only the loop applies
  // the cut.
  if (value.size() <= LOG_FIELD_MAX && all_plain(value, style)) {
    out.append(value);  // the usual case: nothing to escape
    return;
  }
  std::size_t written = 0;
  char hex[4];
  for (unsigned char c : value) {
    const char *piece = nullptr;
    std::size_t n = 1;
    // Control bytes, DEL, a space outside TEXT and, in BARE, a quote become %xx; e.g. a tab
    // becomes "%09".
    if (c < 0x20 || c == 0x7f || (c == ' ' && style != LOGFIELD_TEXT) ||
        (c == '"' && style == LOGFIELD_BARE)) {
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      piece = hex;
      n = 3;
    } else if ((c == '"' || c == '\\') && (style == LOGFIELD_QUOTED || style == LOGFIELD_TEXT)) {
      hex[0] = '\\';
      hex[1] = static_cast<char>(c);
      piece = hex;
      n = 2;
    }
    // An escape is never split by the cut.
    if (written + n > LOG_FIELD_MAX) break;
    written += n;
    if (piece)
      out.append(piece, n);
    else
      out.push_back(static_cast<char>(c));
  }
}

// Writes one record (ending in "\n") to `file`; on failure says why in the diagnostic log.
// LogFile drops the record in both cases (and keeps the file); a probe open tells a file
// that cannot be opened from one that could not take the write.
bool write_record(LogFile &file, std::string_view line, void (*legend)(LogFile &),
                  const char *function, bool extended) {
  // A log without a path is off: nothing is written and nothing is reported.
  if (file.path().empty()) return false;
  std::size_t dropped = 0;
  if (file.write(line, legend, &dropped)) return true;
  // Saved now, because open and putlog can both change errno.
  int write_errno = errno;
  const std::string &path = file.path();
  // Uses the same append flags as a log write; if the file is missing, the probe creates it with
  // mode 0640.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    int e = errno;
    if (extended)
      putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", e,
             std::strerror(e), function, path.c_str());
    else
      putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", e,
             std::strerror(e), function, path.c_str());
  } else {
    ::close(fd);
    // The count comes from LogFile::write and is reported together with the errno of the failed
    // write.
    putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write to %s; %zu record%s dropped",
           write_errno, std::strerror(write_errno), function, path.c_str(), dropped,
           dropped == 1 ? "" : "s");
  }
  return false;
}

// The line of each record is built here, in a buffer each thread keeps, and not allocated
// anew for every request.
std::string &line_buffer() {
  // The returned reference stays valid only until the next call on the same thread, so a line must
  // be written out before another one is built.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

const char *cachecode_name(int code) {
  // A negative code or one past the table gives "UNSPECIFIED".
  if (code < 0 || code >= static_cast<int>(std::size(CACHECODE_NAMES))) return CACHECODE_NAMES[0];
  return CACHECODE_NAMES[code];
}

const char *peercode_name(int code) {
  if (code < 0 || code >= static_cast<int>(std::size(PEERCODE_NAMES))) return PEERCODE_NAMES[0];
  return PEERCODE_NAMES[code];
}

std::string log_field(std::string_view value, LogFieldStyle style) {
  std::string out;
  append_field(out, value, style);
  return out;
}

LogEntry::LogEntry() { Reset(); }

// client, username, client_id, interface and port are not touched here and keep whatever they held
// before.
void LogEntry::Reset() {
  cachecode_ = CACHECODE_UNSPECIFIED;
  peercode_ = PEERCODE_NONE;
  // The duration in both layouts is measured from this moment to the end time passed to Build or
  // Write.
  start = now_timeval();
  status = 0;
  size = 0;
  // Method, user agent and referer are per request too: a request that lacks them must not
  // be logged with the previous request's values.
  method = "-";
  url = "-";
  peerhost = "-";
  mime = "-";
  useragent = "-";
  referer = "-";
  filter = "-";
  reason = "-";
  profiles = "-";
}

std::string LogEntry::Build() const { return Build(now_timeval()); }

std::string LogEntry::Build(const struct timeval &end) const {
  std::string line;
  append_line(line, end);
  return line;
}

// Access-log order: stamp, elapsed ms, client, cachecode/status, size, method, url, username,
// peercode/peerhost, mime. All text fields are PLAIN, so a space inside one becomes %20 and the
// columns stay aligned.
void LogEntry::append_line(std::string &o, const struct timeval &end) const {
  append_stamp(o, start);
  o += ' ';
  append_number(o, timeval_diff_ms(start, end));
  o += ' ';
  append_field(o, client, LOGFIELD_PLAIN);
  o += ' ';
  o += cachecode_name(cachecode_);
  o += '/';
  append_number(o, status);
  o += ' ';
  append_number(o, size);
  o += ' ';
  append_field(o, method, LOGFIELD_PLAIN);
  o += ' ';
  append_field(o, url, LOGFIELD_PLAIN);
  o += ' ';
  append_field(o, username, LOGFIELD_PLAIN);
  o += ' ';
  o += peercode_name(peercode_);
  o += '/';
  append_field(o, peerhost, LOGFIELD_PLAIN);
  o += ' ';
  append_field(o, mime, LOGFIELD_PLAIN);
}

std::string LogEntry::apache_Build() const { return apache_Build(now_timeval()); }

std::string LogEntry::apache_Build(const struct timeval &end) const {
  std::string line;
  apache_append_line(line, end);
  return line;
}

// Extended layout: quoted fields use QUOTED or TEXT escaping, and unquoted ones use BARE so that
// no quote or space can split them. The user agent and reason are TEXT, which keeps their spaces.
void LogEntry::apache_append_line(std::string &o, const struct timeval &end) const {
  o += '"';
  append_stamp(o, start);
  o += '-';
  append_number(o, client_id);
  o += '-';
  append_field(o, interface, LOGFIELD_QUOTED);
  o += '-';
  append_field(o, port, LOGFIELD_QUOTED);
  o += "\" ";
  append_number(o, timeval_diff_ms(start, end));
  o += ' ';
  append_field(o, client, LOGFIELD_BARE);
  o += " \"";
  append_field(o, username, LOGFIELD_QUOTED);
  o += "\" \"";
  append_number(o, client_id);
  o += "\" ";
  // The bracketed date is taken from the end time, while the leading stamp is taken from the
  // start.
  append_date(o, end.tv_sec);
  o += " \"";
  append_field(o, method, LOGFIELD_QUOTED);
  o += ' ';
  append_field(o, url, LOGFIELD_QUOTED);
  o += "\" ";
  append_number(o, status);
  o += ' ';
  append_number(o, size);
  o += " \"";
  append_field(o, referer, LOGFIELD_QUOTED);
  o += "\" \"";
  append_field(o, useragent, LOGFIELD_TEXT);
  o += "\" ";
  append_field(o, mime, LOGFIELD_BARE);
  o += " \"";
  append_field(o, filter, LOGFIELD_QUOTED);
  o += ' ';
  append_field(o, reason, LOGFIELD_TEXT);
  o += "\" \"";
  append_field(o, profiles, LOGFIELD_QUOTED);
  o += "\" \"";
  append_field(o, interface, LOGFIELD_QUOTED);
  o += ':';
  append_field(o, port, LOGFIELD_QUOTED);
  o += '"';
}

// The path is checked before formatting so that a log which is off costs nothing per request.
bool LogEntry::Write() const {
  if (access_log.path().empty()) return false;
  std::string &line = line_buffer();
  append_line(line, now_timeval());
  line += '\n';
  return write_record(access_log, line, access_legend, "Write", false);
}

bool LogEntry::apache_Write() const {
  if (extended_log.path().empty()) return false;
  std::string &line = line_buffer();
  apache_append_line(line, now_timeval());
  line += '\n';
  return write_record(extended_log, line, extended_legend, "apache_Write", true);
}

// Can run again to take new paths; call_once makes sure a repeated call does not register either
// file for rotation a second time.
void accesslog_init() {
  static std::once_flag registered;
  access_log.set_path(slogfile);
  extended_log.set_path(elogfile);
  // logrotate() rotates them in this order, after the diagnostic log.
  std::call_once(registered, [] {
    log_register_rotating(&access_log);
    log_register_rotating(&extended_log);
  });
}

LogFile &accesslog_file() { return access_log; }
LogFile &extlog_file() { return extended_log; }
