/*
 * Scans a response body with clamd by streaming it as INSTREAM chunks over a connection that is
 * also an IDSESSION session, and turns clamd's NUL-terminated answer into a verdict. clamav_scan
 * frames the body, then takes a parked session for the daemon's address from a process-wide pool,
 * or opens a new connection and sends the session command first. It then sends, reads, and checks
 * the answer against the command's number. Sessions that ended in a verdict after a full send go
 * back to the pool; the rest close. ClamAVSection fills rules in update(), and the free functions
 * route registry calls to the global section.
 */
#include "scan/clamav.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log.h"
#include "http/connection.h"
#include "http/registry.h"

// Every processor and hook below returns 0 while this is null, and a section's destructor resets
// it only when it still points at that section.
ClamAVSection *clamav_section = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// The same text is both the scanner's name and its access-log filter name.
constexpr AvScanner SCANNER = {"ClamAV", "ClamAV", "ClamAV scanning failed", true};
// The length is given explicitly because the NUL ends the command: a view built from the bare
// literal would stop at that NUL and drop it.
constexpr std::string_view SESSION_COMMAND{"zIDSESSION\0", 11};
constexpr std::string_view INSTREAM_COMMAND{"zINSTREAM\0", 10};
constexpr std::string_view STREAM_PREFIX = "stream: ";
constexpr std::string_view FOUND_SUFFIX = " FOUND";

// A server beginning with "/" is a UNIX socket path; anything else, empty included, is taken as a
// host name.
bool is_socket_path(const std::string &server) { return !server.empty() && server.front() == '/'; }

// The pool key is the socket path alone, or host and port (server "scan" with port 3310 gives
// "scan:3310"), so sessions are never handed to another daemon.
std::string address_text(const AvDaemon &d) {
  return is_socket_path(d.server) ? d.server : d.server + ":" + std::to_string(d.port);
}

// ---- parked sessions ------------------------------------------------------------------------

struct Session {
  AvConnection conn;
  unsigned next_id = 1;  // number of the next command in the session
  // Set by put(); take() and put() compare it with now minus CLAMAV_SESSION_IDLE_SECONDS.
  Clock::time_point parked{};
};

// Idle sessions by clamd address. The lock guards the map only: no I/O runs under it (a
// parked session is checked after it has been taken out).
class SessionPool {
 public:
  // Hands out the newest unexpired session for key, moving expired ones it meets into dropped, or
  // nothing when the list runs out. The session is not probed here: parked_session() checks
  // staleness after it has left the lock.
  std::optional<Session> take(const std::string &key) {
    std::vector<Session> dropped;
    std::optional<Session> out;
    {
      std::lock_guard g(lock_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return std::nullopt;
      std::vector<Session> &list = it->second;
      // With the 20-second limit, a session parked 25 seconds ago is older than oldest and is
      // dropped rather than returned.
      const Clock::time_point oldest =
          Clock::now() - std::chrono::seconds(CLAMAV_SESSION_IDLE_SECONDS);
      // The most recently parked one is the least likely to have been dropped.
      while (!list.empty()) {
        Session s = std::move(list.back());
        list.pop_back();
        if (s.parked < oldest) {
          dropped.push_back(std::move(s));
          continue;
        }
        out = std::move(s);
        break;
      }
      // An emptied list leaves the map, so idle() reports 0 for the key.
      if (list.empty()) idle_.erase(it);
    }
    // Closed outside the lock.
    dropped.clear();
    return out;
  }

  // Parks s after sweeping expired sessions of every address, not only key. Each list is appended
  // in parking order, so its expired sessions form a prefix that can be cut in one erase.
  void put(const std::string &key, Session s) {
    s.parked = Clock::now();
    std::vector<Session> dropped;
    std::lock_guard g(lock_);
    // Sessions of an address no longer scanned (the configuration changed) go here too.
    const Clock::time_point oldest = s.parked - std::chrono::seconds(CLAMAV_SESSION_IDLE_SECONDS);
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::vector<Session> &list = it->second;
      // Oldest first: parked in order.
      std::size_t expired = 0;
      while (expired < list.size() && list[expired].parked < oldest) ++expired;
      std::move(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(expired),
                std::back_inserter(dropped));
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(expired));
      // Empty lists of other addresses are erased; the one for key is kept because it is refilled
      // below.
      it = list.empty() && it->first != key ? idle_.erase(it) : std::next(it);
    }
    std::vector<Session> &list = idle_[key];
    // When 32 sessions are already parked for the address, the newcomer is not kept and closes
    // when the by-value parameter is destroyed.
    if (list.size() < CLAMAV_SESSIONS_IDLE_MAX) list.push_back(std::move(s));
    // What is dropped closes on return, after the lock: closing a socket is cheap and never
    // waits for the peer.
  }

  // The sessions close when gone is destroyed, which happens after g releases the lock, because
  // locals are destroyed in reverse order.
  void clear() {
    std::map<std::string, std::vector<Session>> gone;
    std::lock_guard g(lock_);
    gone.swap(idle_);
  }

  // Counts what is stored, so expired sessions not yet swept by take() or put() are included.
  std::size_t idle(const std::string &key) {
    std::lock_guard g(lock_);
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::vector<Session>> idle_;
};

SessionPool &pool() {
  static SessionPool *p = new SessionPool;  // lives to the end: threads may scan at exit
  return *p;
}

// A parked session that can still be used, or nothing.
std::optional<Session> parked_session(const std::string &key) {
  // Each stale session taken is closed when s is reassigned on the next pass; the loop ends when
  // the pool is empty for key or a session is usable.
  for (;;) {
    std::optional<Session> s = pool().take(key);
    if (!s || !s->conn.stale()) return s;
  }
}

// The log line is generic on purpose; the detail travels in why to whoever logs the failure
// reason.
AvResult failure(const std::string &why) {
  putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: failed to check file for viruses");
  return AvResult::failed(why);
}

}  // namespace

// Big-endian, most significant byte first: n = 300 gives 00 00 01 2C, and n = 0 gives four zero
// bytes, the end-of-stream mark.
std::string clamav_chunk_length(std::uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((n >> 24) & 0xff);
  out[1] = static_cast<char>((n >> 16) & 0xff);
  out[2] = static_cast<char>((n >> 8) & 0xff);
  out[3] = static_cast<char>(n & 0xff);
  return out;
}

AvResult clamav_parse_answer(std::string_view answer, unsigned session_id) {
  std::string_view rest = answer;
  // With id 3 the answer must start with "3: ", so an answer to another command is a failure
  // rather than this body's verdict; 0 skips the check.
  if (session_id > 0) {
    const std::string number = std::to_string(session_id) + ": ";
    if (!rest.starts_with(number))
      return AvResult::failed("answer without the number of its command: " + std::string(answer));
    rest.remove_prefix(number.size());
  }
  if (rest == "stream: OK") return AvResult::clean();
  // There must be at least one byte between prefix and suffix, and the name must not start with a
  // blank: "stream: FOUND" fails the size test and "stream:  X FOUND" the blank test.
  if (rest.starts_with(STREAM_PREFIX) && rest.ends_with(FOUND_SUFFIX) &&
      rest.size() > STREAM_PREFIX.size() + FOUND_SUFFIX.size()) {
    const std::string_view name = rest.substr(
        STREAM_PREFIX.size(), rest.size() - STREAM_PREFIX.size() - FOUND_SUFFIX.size());
    if (!name.empty() && name.front() != ' ') return AvResult::infected(name);
  }
  return AvResult::failed("clamd answered: " + std::string(answer));
}

// Frames the body once, then makes at most two attempts: the first on a parked session if one is
// usable, the second, on a new connection, only when that parked session turns out closed before
// answering.
AvResult clamav_scan(const AvDaemon &daemon, std::string_view body, const AvTimeouts &timeouts) {
  const std::string key = address_text(daemon);
  const bool local = is_socket_path(daemon.server);

  // The framed body: a length before each chunk, a zero length at the end.
  std::vector<std::string> lengths;
  // For example, a 600000-byte body gives chunks of 262144, 262144 and 75712 bytes plus the zero
  // length, four lengths as reserved; an empty body gives only the zero length.
  lengths.reserve(body.size() / CLAMAV_CHUNK_MAX + 2);
  for (std::size_t at = 0; at < body.size(); at += CLAMAV_CHUNK_MAX)
    lengths.push_back(clamav_chunk_length(
        static_cast<std::uint32_t>(std::min(CLAMAV_CHUNK_MAX, body.size() - at))));
  lengths.push_back(clamav_chunk_length(0));

  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt never goes back to the pool, so a dead parked session costs one extra
    // connection at most.
    std::optional<Session> s = attempt == 0 ? parked_session(key) : std::nullopt;
    const bool pooled = s.has_value();
    if (!pooled) {
      std::string why;
      AvConnection c = local ? AvConnection::open_unix(daemon.server, timeouts.connect, &why)
                             : AvConnection::open_tcp(daemon.server, daemon.port, timeouts.connect,
                                                      &why);
      if (!c.valid()) {
        if (local)
          putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s",
                 daemon.server.c_str());
        else
          putlog(LOG_ERROR | LOG_ANTIVIRUS,
                 "ClamAV: Please Verify that ClamAV is listening on %s:%d", daemon.server.c_str(),
                 daemon.port);
        return failure("no connection to clamd at " + key + " (" + why + ")");
      }
      // A fresh session starts at number 1, which the answer to its first INSTREAM is expected to
      // carry.
      s = Session{std::move(c), 1, {}};
    }
    const unsigned id = s->next_id;
    std::vector<std::string_view> parts;
    parts.reserve(2 * lengths.size() + 2);
    // Only a new connection opens the session; a parked connection is already in one.
    if (!pooled) parts.push_back(SESSION_COMMAND);
    parts.push_back(INSTREAM_COMMAND);
    // Each length precedes the slice of body it announces; the final zero length has no slice and
    // goes out after the loop.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      parts.push_back(lengths[i]);
      parts.push_back(body.substr(i * CLAMAV_CHUNK_MAX, CLAMAV_CHUNK_MAX));
    }
    parts.push_back(lengths.back());

    const AvSend sent = s->conn.send(parts, timeouts.answer, true);
    if (sent == AvSend::FAILED) {
      putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
      return failure("sending the body to clamd at " + key + " failed or timed out");
    }
    std::string answer;
    // The answer ends at the NUL and may be at most AV_ANSWER_MAX bytes before it.
    const AvRead read = s->conn.read_until('\0', AV_ANSWER_MAX, timeouts.answer, &answer);
    if (read == AvRead::CLOSED && pooled) {
      // clamd ended the parked session (its idle time-out) before it got the command.
      putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: parked session to %s was closed: new session",
             key.c_str());
      // Goes back to the loop top for the second attempt on a new connection; the closed session
      // is released when s is reassigned.
      continue;
    }
    if (read != AvRead::OK) {
      putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
      return failure(std::string(av_read_text(read)) + " from clamd at " + key);
    }
    AvResult result = clamav_parse_answer(answer, id);
    // Only a full send whose answer is a verdict, clean or infected, parks the session with its
    // next number; otherwise the connection closes when s goes out of scope.
    if (sent == AvSend::ANSWERED) {
      // An answer before the whole body went out is about part of it: never clean.
      if (result.verdict == AvVerdict::CLEAN)
        result = AvResult::failed("clamd answered before it had the whole body");
    } else if (result.verdict != AvVerdict::FAILED) {
      s->next_id = id + 1;
      pool().put(key, std::move(*s));
    }
    // Failures are logged through failure() before returning, so callers get them already logged.
    switch (result.verdict) {
      case AvVerdict::CLEAN: putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: no viruses found"); break;
      case AvVerdict::INFECTED: break;
      case AvVerdict::FAILED: return failure(result.why);
    }
    return result;
  }
  return failure("clamd at " + key + " closed the connection without an answer");
}

void clamav_sessions_clear() { pool().clear(); }

// Uses the key clamav_scan parks under; expired sessions count until a later take() or put()
// removes them.
std::size_t clamav_sessions_idle(const AvDaemon &daemon) {
  return pool().idle(address_text(daemon));
}

// ---- the section ------------------------------------------------------------------------------

ClamAVSection::ClamAVSection() : AntivirusSection(CLAMAV_SPEC, SCANNER) {
  processors.Add(clamav_respcheck, PROC_RESPONSE_CHECK);
  processors.Add(clamav_buffcheck, PROC_BUFFER_CHECK);
  hooks.Add(clamav_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(clamav_whole_body, HOOK_WHOLE_BODY);
}

ClamAVSection::~ClamAVSection() {
  processors.Remove(clamav_respcheck);
  processors.Remove(clamav_buffcheck);
  hooks.Remove(clamav_unscanned);
  hooks.Remove(clamav_whole_body);
  if (clamav_section == this) clamav_section = nullptr;
}

// Rebuilds every rule from the items, with ClamAV rules alone taking groups, and installs them
// together with server and port through rules_set(). Sessions parked for an old address stay
// pooled until a later put() finds them expired.
void ClamAVSection::update() {
  std::vector<AvRule> rules;
  for (const Item &item : subsections[CLAMAV_SUB_CLAMAV].items) {
    const FieldVector &f = item.fields;
    AvRule r;
    r.enabled = f[CLAMAV_RULE_ENABLED].int_value != 0;
    r.comment = f[CLAMAV_RULE_COMMENT].text;
    r.groups = f[CLAMAV_RULE_GROUPS].string_list;
    r.profiles = f[CLAMAV_RULE_PROFILES].string_list;
    r.template_name = f[CLAMAV_RULE_TEMPLATE].text;
    rules.push_back(std::move(r));
  }
  AvDaemon daemon;
  daemon.server = globals[CLAMAV_SERVER].text;
  daemon.port = globals[CLAMAV_PORT].int_value;
  rules_set(globals[CLAMAV_ENABLED].int_value != 0, globals[CLAMAV_TEMPLATE].text,
            globals[CLAMAV_FAILOPEN].int_value != 0, std::move(daemon), std::move(rules));
}

// Time-outs come from the connection's general section each scan; the daemon is the copy taken
// into the job.
AvResult ClamAVSection::scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) {
  return clamav_scan(job.daemon, body, av_timeouts(conn));
}

// ---- processors and hooks ---------------------------------------------------------------------

int clamav_respcheck(CONNECTION_T *conn, Filebuf *body) {
  // 1 means the response was refused and the client answered; 0 passes it on, including when no
  // section exists.
  return clamav_section && clamav_section->check_and_block(conn, body) ? 1 : 0;
}

// The body is unused here: this step only decides whether the body must be buffered.
int clamav_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return clamav_section && clamav_section->check_match(conn) ? 1 : 0;
}

// Hook arguments arrive untyped: the connection and the reason text for the log.
int clamav_unscanned(void *conn, void *why) {
  return clamav_section ? clamav_section->unscanned(static_cast<CONNECTION_T *>(conn),
                                                    static_cast<const char *>(why))
                        : 0;
}

int clamav_whole_body(void *conn, void *) {
  return clamav_section && clamav_section->whole_body(static_cast<CONNECTION_T *>(conn)) ? 1 : 0;
}
