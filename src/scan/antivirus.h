// What the antivirus scanner sections share: their rule records and the choice of a rule, the
// daemon connection bounded by the general section's time-outs, temporary files, the virus
// page, and the policy for a body that could not be scanned.
//
// A scan has three outcomes and only two of them are verdicts: a body is clean only when the
// daemon said so in its documented words, infected only when it named a detection, and
// everything else (no daemon, a time-out, an error answer, an answer that cannot be read, a
// body the daemon will not take) is a failure. A failure never passes as clean: the section's
// `failopen` decides between the refusal page and letting the body through, logged either way.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

enum class AvVerdict { CLEAN, INFECTED, FAILED };

struct AvResult {
  AvVerdict verdict = AvVerdict::FAILED;
  std::string name;  // INFECTED: the name the daemon reported (at most AV_NAME_MAX bytes)
  std::string why;   // FAILED: what went wrong, for the log

  static AvResult clean() { return {AvVerdict::CLEAN, {}, {}}; }
  static AvResult infected(std::string_view name);
  static AvResult failed(std::string why) { return {AvVerdict::FAILED, {}, std::move(why)}; }
};

// Bytes of a reported virus name kept.
constexpr std::size_t AV_NAME_MAX = 255;
// Status of the virus page (what browsers and existing templates have always been given),
// the status the access log records for a detection, and the status of the page refusing a
// body that could not be scanned.
constexpr int AV_PAGE_STATUS = 200;
constexpr int AV_DETECTION_STATUS = 403;
constexpr int AV_FAILURE_STATUS = 503;
// Longest answer line or message read from a daemon.
constexpr std::size_t AV_ANSWER_MAX = 1023;

// The name as it may go into a log line or an access-log field: at most AV_NAME_MAX bytes,
// blanks made underscores, '"' an apostrophe, other control bytes '?'. A daemon's text can
// then neither split a line nor change a record's fields.
std::string av_log_text(std::string_view name);
// Text for the end of a diagnostic log line (a daemon's answer quoted in why a scan failed):
// at most AV_ANSWER_MAX bytes, control bytes '?'.
std::string av_line_text(std::string_view text);

// Seconds for connecting to a daemon and for each wait on it (the general section's
// `ctimeout` and `timeout` for the connection; GENERAL_DEFAULT_TIMEOUT without a value).
struct AvTimeouts {
  int connect = 60;
  int answer = 60;
};
AvTimeouts av_timeouts(CONNECTION_T *conn);

// ---- daemon connections ---------------------------------------------------------------------

// Longest path of a UNIX socket (sun_path, NUL excluded).
constexpr std::size_t AV_SOCKET_PATH_MAX = 107;

enum class AvSend {
  SENT,      // everything went out
  ANSWERED,  // the daemon answered or closed before taking everything: read its answer
  FAILED,    // a write failed or no progress within the time-out
};

enum class AvRead {
  OK,       // the text before the terminator, which was consumed
  CLOSED,   // the daemon closed (or reset) the connection before sending a byte
  CUT,      // the daemon closed after part of an answer (in *out)
  TIMEOUT,  // nothing more within the time-out
  TOOLONG,  // no terminator within the bound
  FAILED,   // a read failed
};
const char *av_read_text(AvRead r);

// A connected stream socket to a daemon, owned. Move-only; closed by the destructor.
class AvConnection {
 public:
  AvConnection() = default;
  explicit AvConnection(int fd) : fd_(fd) {}
  ~AvConnection();
  AvConnection(AvConnection &&other) noexcept;
  AvConnection &operator=(AvConnection &&other) noexcept;
  AvConnection(const AvConnection &) = delete;
  AvConnection &operator=(const AvConnection &) = delete;

  // A UNIX stream socket at `path` (beginning with "/"), or a TCP connection to host:port (the
  // name resolved with the proxy's resolver, no lock held), within connect_timeout seconds.
  // An invalid connection when it fails; *why says why.
  static AvConnection open_unix(const std::string &path, int connect_timeout, std::string *why);
  static AvConnection open_tcp(const std::string &host, int port, int connect_timeout,
                               std::string *why);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Sends the parts in order, as one stream. Each wait for room is bounded by `timeout`
  // seconds. With watch_input, input from the daemon stops the sending (ANSWERED): a daemon
  // that refuses a body says so and closes, and its answer must be read, not lost in a write
  // error. A daemon that closes while we send gives ANSWERED too.
  AvSend send(std::initializer_list<std::string_view> parts, int timeout,
              bool watch_input = false);
  AvSend send(const std::vector<std::string_view> &parts, int timeout, bool watch_input = false);
  // Reads until the byte `end` (consumed, not stored in *out), at most `max` bytes before it,
  // waiting at most `timeout` seconds for each piece. Bytes after the terminator stay
  // buffered for the next read. *out is empty unless the result is OK or CUT.
  AvRead read_until(char end, std::size_t max, int timeout, std::string *out);
  // Whatever the daemon sent, up to its end or `max` bytes, within `timeout` seconds in all.
  AvRead read_all(std::size_t max, int timeout, std::string *out);
  // True when the connection cannot carry another exchange: the daemon closed it, or sent
  // bytes nobody asked for. Does not wait.
  bool stale() const;

 private:
  // Waits up to wait_ms for input and appends what came to pending_: OK (possibly nothing
  // yet), CLOSED at the end of the connection (or a reset), TIMEOUT or FAILED.
  AvRead receive(int wait_ms);

  int fd_ = -1;
  std::string pending_;  // read beyond the last terminator
};

// ---- temporary files ------------------------------------------------------------------------

// A file holding a body, for a daemon that reads it by name: created with mode 0600 in the
// general section's `tempdir` ("/tmp" when empty) as "ssXXXXXX", removed by the destructor
// whatever happened meanwhile.
class AvTempFile {
 public:
  // The body written whole into a new file whose path has at most path_max characters; null
  // on failure (*why says why, and nothing is left behind).
  static std::unique_ptr<AvTempFile> create(std::string_view body, std::size_t path_max,
                                            std::string *why);
  // The same in `dir`.
  static std::unique_ptr<AvTempFile> create_in(const std::string &dir, std::string_view body,
                                               std::size_t path_max, std::string *why);
  ~AvTempFile();
  AvTempFile(const AvTempFile &) = delete;
  AvTempFile &operator=(const AvTempFile &) = delete;

  const std::string &path() const { return path_; }
  // The last component of the path.
  std::string base_name() const;

 private:
  explicit AvTempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// ---- the sections ---------------------------------------------------------------------------

// One rule of a scanner section, built from one item by the section's update().
struct AvRule {
  bool enabled = true;
  std::string comment;
  StringList groups;    // ClamAV only; empty for the others
  StringList profiles;
  std::string template_name;
  int archivedepth = 0;  // F-Prot only
  int options = 0;       // F-Prot only
};

// Where a section's daemon is, copied with the rule for one scan.
struct AvDaemon {
  std::string server;  // a UNIX socket path, or a host name (ClamAV)
  std::string host;    // Sophie's TCP host
  int port = 0;
};

// What one scan needs, taken under the section's read lock so that the scan holds none.
struct AvJob {
  AvRule rule;
  AvDaemon daemon;
  std::string page;  // the template of a detection
  bool failopen = false;
};

// Names of one scanner, as the pages, the log lines and the access log give them.
struct AvScanner {
  const char *name;            // "AVSCANNER", and the prefix of the policy's log lines
  const char *log_filter;      // filter name of the access-log record
  const char *failure_reason;  // reason of a record refused because the scan failed
  bool name_first;             // the detection line is "NAME: detected X virus", not
                               // "detected X virus with NAME"
};

// The rule choice, the two processors' work and the two hooks' work of one scanner section;
// the section supplies the daemon conversation (scan) and fills the rules in update().
class AntivirusSection : public Section {
 public:
  AntivirusSection(const SectionSpec &spec, const AvScanner &scanner);

  // The first enabled rule whose profiles (and groups, where rules have them) match the
  // connection; null when the section is off, the connection bypasses the antivirus
  // sections, or it is a request for the proxy's own interface. Caller holds the read lock.
  const AvRule *find(const CONNECTION_T *conn) const;
  // Whether the response body must be buffered for a scan: a rule applies, and the body is
  // not a cached copy already found clean.
  bool check_match(CONNECTION_T *conn);
  // Scans the body when a rule applies. True when the response is refused and the client has
  // been answered: the virus page for a detection, the failure page when the scan failed and
  // the section does not fail open. The access-log record is filled either way.
  bool check_and_block(CONNECTION_T *conn, Filebuf *body);
  // A body a rule had to see could not be given to it whole (`why`, for the log): 1 with the
  // failure page sent, or 0 when no rule applies or the section fails open (logged).
  int unscanned(CONNECTION_T *conn, const char *why);
  // Before the response is known: whether a rule applies to the request.
  bool whole_body(CONNECTION_T *conn);

  const AvScanner &scanner() const { return scanner_; }

 protected:
  // The daemon conversation for one body, without any lock held.
  virtual AvResult scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) = 0;
  // Installs what update() built. Called with the write lock held.
  void rules_set(bool enabled, std::string section_template, bool failopen, AvDaemon daemon,
                 std::vector<AvRule> rules);

 private:
  bool idle(const CONNECTION_T *conn) const;
  // A copy of what a scan of this connection needs; false when no rule applies.
  bool job_get(const CONNECTION_T *conn, AvJob *job) const;
  bool refuse_failed(CONNECTION_T *conn, bool failopen, const std::string &why);

  const AvScanner scanner_;
  bool enabled_ = false;
  bool failopen_ = false;
  std::string template_;
  AvDaemon daemon_;
  std::vector<AvRule> rules_;
  // On and holding an enabled rule: when not, every check costs this one load.
  std::atomic<bool> active_{false};
};

// Whether a rule's groups and profiles admit the connection.
bool av_rule_applies(const AvRule &rule, const CONNECTION_T &conn);
