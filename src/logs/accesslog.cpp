#include "logs/accesslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "core/misc.h"
#include "core/settings.h"

namespace {

// Views of string literals: they keep their terminating NUL, so data() is a C string too.
constexpr std::string_view CACHECODE_NAMES[] = {
    "UNSPECIFIED",    "TCP_HIT",          "TCP_MISS",          "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",   "TCP_DENIED",       "UDP_HIT",           "UDP_MISS",
    "UDP_HIT_OBJ",    "UDP_DENIED",       "UDP_INVALID",       "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};

constexpr std::string_view PEERCODE_NAMES[] = {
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

std::string_view cachecode_text(int code) {
  if (code < 0 || code >= static_cast<int>(std::size(CACHECODE_NAMES))) return CACHECODE_NAMES[0];
  return CACHECODE_NAMES[code];
}

std::string_view peercode_text(int code) {
  if (code < 0 || code >= static_cast<int>(std::size(PEERCODE_NAMES))) return PEERCODE_NAMES[0];
  return PEERCODE_NAMES[code];
}

LogFile access_log;
LogFile extended_log;

void access_legend(LogFile &file) { file.write_locked(ACCESSLOG_LEGEND); }
void extended_legend(LogFile &file) { file.write_locked(EXTLOG_LEGEND); }

struct timeval now_timeval() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return tv;
}

int start_millis(const struct timeval &t) {
  long ms = static_cast<long>(t.tv_usec) / 1000;
  return ms < 0 ? 0 : ms > 999 ? 999 : static_cast<int>(ms);
}

// ---- pieces of a record --------------------------------------------------------------------
// A record is written into a buffer sized beforehand for its worst case (native_room,
// extended_room), so the pieces below write without checking the space left and return the
// end of what they wrote.

// Every number and fixed text of a line together, date included, stays below this.
constexpr std::size_t RECORD_FIXED_ROOM = 256;
constexpr std::size_t NUMBER_ROOM = 24;

template <std::size_t N>
char *put(char *o, const char (&literal)[N]) {
  std::memcpy(o, literal, N - 1);
  return o + N - 1;
}

char *put(char *o, std::string_view text) {
  std::memcpy(o, text.data(), text.size());
  return o + text.size();
}

template <typename T>
char *put_number(char *o, T v) {
  return std::to_chars(o, o + NUMBER_ROOM, v).ptr;
}

// "seconds.milliseconds" of the start time, the milliseconds always three digits. Both lines
// of a request and every request of a second share the seconds: formatted once per second.
char *put_stamp(char *o, const struct timeval &t) {
  thread_local time_t cached_second = 0;
  thread_local char seconds[NUMBER_ROOM] = {'0'};
  thread_local std::size_t seconds_len = 1;
  if (t.tv_sec != cached_second) {
    const char *end = put_number(seconds, static_cast<long long>(t.tv_sec));
    seconds_len = static_cast<std::size_t>(end - seconds);
    cached_second = t.tv_sec;
  }
  std::memcpy(o, seconds, seconds_len);
  o += seconds_len;
  const auto ms = static_cast<unsigned>(start_millis(t));
  o[0] = '.';
  o[1] = static_cast<char>('0' + ms / 100);
  o[2] = static_cast<char>('0' + ms / 10 % 10);
  o[3] = static_cast<char>('0' + ms % 10);
  return o + 4;
}

// The extended log's "[dd/Mon/yyyy:hh:mm:ss]" in local time. Every record of a second shares
// it, and localtime_r takes the time-zone lock on each call: one formatting per second.
char *put_date(char *o, time_t secs) {
  thread_local time_t cached_second = -1;
  thread_local bool cached = false;
  thread_local char date[64];
  thread_local std::size_t date_len = 0;
  if (!cached || secs != cached_second) {
    struct tm tmv;
    date_len = localtime_r(&secs, &tmv) ? std::strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &tmv)
                                        : 0;
    cached_second = secs;
    cached = true;
  }
  std::memcpy(o, date, date_len);
  return o + date_len;
}

// ---- field escaping ------------------------------------------------------------------------

constexpr bool hex_escaped(unsigned char c, LogFieldStyle style) {
  return c < 0x20 || c == 0x7f || (c == ' ' && style != LOGFIELD_TEXT) ||
         (c == '"' && style == LOGFIELD_BARE);
}

constexpr bool backslash_escaped(unsigned char c, LogFieldStyle style) {
  return (c == '"' || c == '\\') && (style == LOGFIELD_QUOTED || style == LOGFIELD_TEXT);
}

// Bit `style` of entry c is set when c is written as it is in that style.
constexpr std::array<unsigned char, 256> PLAIN = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++)
    for (LogFieldStyle style : {LOGFIELD_PLAIN, LOGFIELD_BARE, LOGFIELD_QUOTED, LOGFIELD_TEXT})
      if (!hex_escaped(static_cast<unsigned char>(c), style) &&
          !backslash_escaped(static_cast<unsigned char>(c), style))
        t[c] |= 1u << style;
  return t;
}();

template <LogFieldStyle S>
bool plain_byte(char c) {
  return PLAIN[static_cast<unsigned char>(c)] & (1u << S);
}

// Clean values are checked eight bytes at a time (word_byte_below, word_byte_equal).
// True when style S writes all eight bytes of w as they are.
template <LogFieldStyle S>
constexpr bool plain_word(std::uint64_t w) {
  std::uint64_t escaped =
      word_byte_below(w, S == LOGFIELD_TEXT ? 0x20 : 0x21) | word_byte_equal(w, 0x7f);
  if constexpr (S != LOGFIELD_PLAIN) escaped |= word_byte_equal(w, '"');
  if constexpr (S == LOGFIELD_QUOTED || S == LOGFIELD_TEXT) escaped |= word_byte_equal(w, '\\');
  return escaped == 0;
}

// The most bytes the escaped form of `value` may take ("-" for an empty one).
std::size_t field_room(std::string_view value) {
  return std::min(3 * value.size(), LOG_FIELD_MAX) + 1;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes `value` in style S: runs of plain bytes are copied at once, eight bytes at a time
// while a whole word is plain; the cut at LOG_FIELD_MAX never splits an escape.
template <LogFieldStyle S>
char *put_field(char *out, std::string_view value) {
  if (value.empty()) {
    *out = '-';
    return out + 1;
  }
  const char *p = value.data();
  const char *const end = p + value.size();
  std::size_t room = LOG_FIELD_MAX;
  for (;;) {
    const std::size_t limit = std::min(static_cast<std::size_t>(end - p), room);
    std::size_t n = 0;
    std::uint64_t w;
    for (; n + 8 <= limit; n += 8) {
      std::memcpy(&w, p + n, 8);
      if (!plain_word<S>(w)) break;
      std::memcpy(out + n, &w, 8);
    }
    // Fewer than eight bytes left after plain words: the word that ends at the limit covers
    // them (and bytes already copied, written again the same).
    if (n >= 8 && n < limit && limit - n < 8) {
      std::memcpy(&w, p + limit - 8, 8);
      if (plain_word<S>(w)) {
        std::memcpy(out + limit - 8, &w, 8);
        n = limit;
      }
    }
    for (; n < limit && plain_byte<S>(p[n]); n++) out[n] = p[n];
    out += n;
    p += n;
    room -= n;
    if (p == end || room == 0) return out;
    const auto c = static_cast<unsigned char>(*p++);
    if (backslash_escaped(c, S)) {
      if (room < 2) return out;
      out[0] = '\\';
      out[1] = static_cast<char>(c);
      out += 2;
      room -= 2;
    } else {
      if (room < 3) return out;
      out[0] = '%';
      out[1] = HEX_DIGITS[c >> 4];
      out[2] = HEX_DIGITS[c & 0xf];
      out += 3;
      room -= 3;
    }
  }
}

// ---- the two lines -------------------------------------------------------------------------

std::size_t native_room(const LogEntry &e) {
  return RECORD_FIXED_ROOM + field_room(e.client) + field_room(e.method) + field_room(e.url) +
         field_room(e.username) + field_room(e.peerhost) + field_room(e.mime);
}

char *put_native(char *o, const LogEntry &e, const struct timeval &end) {
  o = put_stamp(o, e.start);
  *o++ = ' ';
  o = put_number(o, timeval_diff_ms(e.start, end));
  *o++ = ' ';
  o = put_field<LOGFIELD_PLAIN>(o, e.client);
  *o++ = ' ';
  o = put(o, cachecode_text(e.cachecode()));
  *o++ = '/';
  o = put_number(o, e.status);
  *o++ = ' ';
  o = put_number(o, e.size);
  *o++ = ' ';
  o = put_field<LOGFIELD_PLAIN>(o, e.method);
  *o++ = ' ';
  o = put_field<LOGFIELD_PLAIN>(o, e.url);
  *o++ = ' ';
  o = put_field<LOGFIELD_PLAIN>(o, e.username);
  *o++ = ' ';
  o = put(o, peercode_text(e.peercode()));
  *o++ = '/';
  o = put_field<LOGFIELD_PLAIN>(o, e.peerhost);
  *o++ = ' ';
  return put_field<LOGFIELD_PLAIN>(o, e.mime);
}

std::size_t extended_room(const LogEntry &e) {
  return RECORD_FIXED_ROOM + 2 * (field_room(e.interface) + field_room(e.port)) +
         field_room(e.client) + field_room(e.username) + field_room(e.method) +
         field_room(e.url) + field_room(e.referer) + field_room(e.useragent) +
         field_room(e.mime) + field_room(e.filter) + field_room(e.reason) +
         field_room(e.profiles);
}

char *put_extended(char *o, const LogEntry &e, const struct timeval &end) {
  *o++ = '"';
  o = put_stamp(o, e.start);
  *o++ = '-';
  o = put_number(o, e.client_id);
  *o++ = '-';
  // The listener fields come again at the end of the line, escaped the same way.
  const char *const interface = o;
  o = put_field<LOGFIELD_QUOTED>(o, e.interface);
  const std::string_view escaped_interface(interface, static_cast<std::size_t>(o - interface));
  *o++ = '-';
  const char *const port = o;
  o = put_field<LOGFIELD_QUOTED>(o, e.port);
  const std::string_view escaped_port(port, static_cast<std::size_t>(o - port));
  o = put(o, "\" ");
  o = put_number(o, timeval_diff_ms(e.start, end));
  *o++ = ' ';
  o = put_field<LOGFIELD_BARE>(o, e.client);
  o = put(o, " \"");
  o = put_field<LOGFIELD_QUOTED>(o, e.username);
  o = put(o, "\" \"");
  o = put_number(o, e.client_id);
  o = put(o, "\" ");
  o = put_date(o, end.tv_sec);
  o = put(o, " \"");
  o = put_field<LOGFIELD_QUOTED>(o, e.method);
  *o++ = ' ';
  o = put_field<LOGFIELD_QUOTED>(o, e.url);
  o = put(o, "\" ");
  o = put_number(o, e.status);
  *o++ = ' ';
  o = put_number(o, e.size);
  o = put(o, " \"");
  o = put_field<LOGFIELD_QUOTED>(o, e.referer);
  o = put(o, "\" \"");
  o = put_field<LOGFIELD_TEXT>(o, e.useragent);
  o = put(o, "\" ");
  o = put_field<LOGFIELD_BARE>(o, e.mime);
  o = put(o, " \"");
  o = put_field<LOGFIELD_QUOTED>(o, e.filter);
  *o++ = ' ';
  o = put_field<LOGFIELD_TEXT>(o, e.reason);
  o = put(o, "\" \"");
  o = put_field<LOGFIELD_QUOTED>(o, e.profiles);
  o = put(o, "\" \"");
  o = put(o, escaped_interface);
  *o++ = ':';
  o = put(o, escaped_port);
  *o++ = '"';
  return o;
}

// Sets a per-request field to "-" in place, without the string's general assignment.
void reset_field(std::string &field) {
  field.clear();
  field.push_back('-');
}

// Each thread builds its records here. It grows to the largest record the thread has built
// (bounded by the field cut) and is not allocated anew per request.
char *record_buffer(std::size_t room) {
  thread_local std::string buffer;
  if (buffer.size() < room) buffer.resize(room);
  return buffer.data();
}

// A record must lie within the room reserved for it: a field added to a line without its
// room would run past the buffer, so that stops the daemon rather than go on unnoticed.
std::string_view record_written(const char *buffer, const char *end, std::size_t room) {
  const auto n = static_cast<std::size_t>(end - buffer);
  QM_ASSERT(n <= room, "src/accesslog");
  return {buffer, n};
}

// Each log's record with its newline, written at `o` within the `room` reserved for it.
std::string_view native_line(char *o, const LogEntry &e, const struct timeval &end,
                             std::size_t room) {
  char *last = put_native(o, e, end);
  *last++ = '\n';
  return record_written(o, last, room);
}

std::string_view extended_line(char *o, const LogEntry &e, const struct timeval &end,
                               std::size_t room) {
  char *last = put_extended(o, e, end);
  *last++ = '\n';
  return record_written(o, last, room);
}

// Says in the diagnostic log why records for `file` were lost. LogFile drops them in both
// cases (and keeps the file); a probe open tells a file
// that cannot be opened from one that could not take the write.
void report_failure(LogFile &file, int write_errno, std::size_t dropped) {
  const bool extended = &file == &extended_log;
  const char *function = extended ? "apache_Write" : "Write";
  const std::string &path = file.path();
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
    putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write to %s; %zu record%s dropped",
           write_errno, std::strerror(write_errno), function, path.c_str(), dropped,
           dropped == 1 ? "" : "s");
  }
}

// Writes one record (ending in "\n") to `file`: queued for the log writer, which writes the
// records of a batch together within a millisecond, in the order they were queued (the
// order in which requests completed); written at once when no writer runs.
bool write_record(LogFile &file, std::string_view line, void (*legend)(LogFile &)) {
  if (file.path().empty()) return false;
  std::size_t dropped = 0;
  if (file.write(line, legend, &dropped)) return true;
  report_failure(file, errno, dropped);
  return false;
}

}  // namespace

const char *cachecode_name(int code) { return cachecode_text(code).data(); }

const char *peercode_name(int code) { return peercode_text(code).data(); }

std::string log_field(std::string_view value, LogFieldStyle style) {
  std::string out(field_room(value), '\0');
  char *end;
  switch (style) {
    case LOGFIELD_BARE: end = put_field<LOGFIELD_BARE>(out.data(), value); break;
    case LOGFIELD_QUOTED: end = put_field<LOGFIELD_QUOTED>(out.data(), value); break;
    case LOGFIELD_TEXT: end = put_field<LOGFIELD_TEXT>(out.data(), value); break;
    default: end = put_field<LOGFIELD_PLAIN>(out.data(), value); break;
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

LogEntry::LogEntry() { Reset(); }

void LogEntry::Reset() {
  cachecode_ = CACHECODE_UNSPECIFIED;
  peercode_ = PEERCODE_NONE;
  start = now_timeval();
  status = 0;
  size = 0;
  // Method, user agent and referer are per request too: a request that lacks them must not
  // be logged with the previous request's values.
  for (std::string *field :
       {&method, &url, &peerhost, &mime, &useragent, &referer, &filter, &reason, &profiles})
    reset_field(*field);
}

std::string LogEntry::Build() const { return Build(now_timeval()); }

std::string LogEntry::Build(const struct timeval &end) const {
  const std::size_t room = native_room(*this);
  char *buffer = record_buffer(room);
  return std::string(record_written(buffer, put_native(buffer, *this, end), room));
}

std::string LogEntry::apache_Build() const { return apache_Build(now_timeval()); }

std::string LogEntry::apache_Build(const struct timeval &end) const {
  const std::size_t room = extended_room(*this);
  char *buffer = record_buffer(room);
  return std::string(record_written(buffer, put_extended(buffer, *this, end), room));
}

bool LogEntry::Write() const {
  if (access_log.path().empty()) return false;
  const std::size_t room = native_room(*this) + 1;
  return write_record(access_log, native_line(record_buffer(room), *this, now_timeval(), room),
                      access_legend);
}

bool LogEntry::apache_Write() const {
  if (extended_log.path().empty()) return false;
  const std::size_t room = extended_room(*this) + 1;
  return write_record(extended_log,
                      extended_line(record_buffer(room), *this, now_timeval(), room),
                      extended_legend);
}

void LogEntry::WriteLogs() const {
  if (access_log.path().empty() || extended_log.path().empty()) {
    Write();
    apache_Write();
    return;
  }
  const struct timeval end = now_timeval();
  const std::size_t native = native_room(*this) + 1;
  const std::size_t room = native + extended_room(*this) + 1;
  char *buffer = record_buffer(room);
  const std::string_view first = native_line(buffer, *this, end, native);
  const std::string_view second =
      extended_line(buffer + first.size(), *this, end, room - first.size());
  access_log.set_on_create(access_legend);
  extended_log.set_on_create(extended_legend);
  if (log_writer().append({{&access_log, first}, {&extended_log, second}})) return;
  write_record(access_log, first, access_legend);
  write_record(extended_log, second, extended_legend);
}

void accesslog_init() {
  static std::once_flag registered;
  access_log.set_path(slogfile);
  extended_log.set_path(elogfile);
  // logrotate() rotates them in this order, after the diagnostic log.
  std::call_once(registered, [] {
    access_log.set_failure_report(report_failure);
    extended_log.set_failure_report(report_failure);
    log_register_rotating(&access_log);
    log_register_rotating(&extended_log);
  });
}

LogFile &accesslog_file() { return access_log; }
LogFile &extlog_file() { return extended_log; }
