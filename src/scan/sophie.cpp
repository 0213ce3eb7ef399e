/*
 * Sends a buffered response body to the Sophie daemon and turns its one-line answer into an
 * AvResult. sophie_scan picks the transport. With a UNIX socket, the body goes into a temporary
 * file and only the file's path is sent. Over TCP, the body is announced by a name and length,
 * acknowledged with OK, and then streamed. Either way one answer line is read, a trailing CR is
 * stripped, and the line goes to sophie_parse_answer. SophieSection::update turns configuration
 * into rules and daemon settings, and the free processor and hook functions forward to
 * sophie_section, returning 0 while it is null.
 */
#include "scan/sophie.h"

#include <random>

#include "core/log.h"
#include "http/connection.h"
#include "http/registry.h"

// The destructor clears this only when it still points at the object being destroyed.
SophieSection *sophie_section = nullptr;

namespace {

constexpr AvScanner SCANNER = {"Sophie", "Sophie", "Sophie scanning failed", false};

// Removes a single trailing carriage return, so that a CRLF answer still compares equal to "0" or
// starts with "1:".
std::string_view without_cr(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The name the body goes under over TCP, in the form of a temporary file's.
std::string stream_name() {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Each thread has its own generator, seeded once, so concurrent scans never share generator
  // state.
  thread_local std::mt19937 random{std::random_device{}()};
  // sizeof counts the terminating NUL, so the last letter's index is sizeof LETTERS - 2 (63 - 2 =
  // 61).
  std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
  std::string out = "ss";
  for (int i = 0; i < 6; ++i) out += LETTERS[pick(random)];
  return out;
}

AvResult error_checking(const std::string &why) {
  putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
  return AvResult::failed(why);
}

// The result of an answer, logged.
AvResult verdict(AvResult result, const char *clean_line) {
  if (result.verdict == AvVerdict::CLEAN) putlog(LOG_ANTIVIRUS, "%s", clean_line);
  else if (result.verdict == AvVerdict::FAILED)
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
  return result;
}

AvResult scan_unix(const std::string &path, std::string_view body, const AvTimeouts &t) {
  std::string why;
  AvConnection c = AvConnection::open_unix(path, t.connect, &why);
  if (!c.valid()) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie daemon failed");
    return AvResult::failed("no connection to the Sophie daemon at " + path + " (" + why + ")");
  }
  // The file is held until this function returns, which keeps it in place while the daemon reads
  // it and answers.
  const std::unique_ptr<AvTempFile> file = AvTempFile::create(body, SOPHIE_PATH_MAX, &why);
  if (!file) return error_checking(why);
  // The path travels as a newline-terminated request, so a newline inside it would split the
  // request in two.
  if (file->path().find('\n') != std::string::npos)
    return error_checking("a temporary path the request cannot carry");
  if (c.send({file->path(), "\n"}, t.answer) == AvSend::FAILED) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "cann't write into socket");
    return AvResult::failed("writing to the Sophie daemon failed");
  }
  std::string answer;
  // The answer is one line of at most SOPHIE_ANSWER_MAX bytes.
  const AvRead read = c.read_until('\n', SOPHIE_ANSWER_MAX, t.answer, &answer);
  // A daemon that closes after its answer ends the line with the connection.
  if (read != AvRead::OK && read != AvRead::CUT)
    return error_checking(std::string("Sophie daemon: ") + av_read_text(read));
  return verdict(sophie_parse_answer(without_cr(answer)), "no viruses detected by Sophie");
}

AvResult scan_tcp(const AvDaemon &d, std::string_view body, const AvTimeouts &t) {
  std::string why;
  AvConnection c = AvConnection::open_tcp(d.host, d.port, t.connect, &why);
  if (!c.valid()) {
    if (why == "unknown host")
      putlog(LOG_ERROR | LOG_ANTIVIRUS, "Unknown host %s ", d.host.c_str());
    else
      putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie failed");
    return AvResult::failed("no connection to Sophie at " + d.host + ":" + std::to_string(d.port) +
                            " (" + why + ")");
  }
  // A 1500-byte body gives an announcement such as "ssAb3xYz/1500\n": the name, a slash, the
  // decimal length.
  const std::string announce = stream_name() + "/" + std::to_string(body.size()) + "\n";
  if (c.send({announce}, t.answer) == AvSend::FAILED)
    return error_checking("writing to Sophie failed");
  std::string line;
  AvRead read = c.read_until('\n', SOPHIE_LINE_MAX, t.answer, &line);
  // The daemon must accept the announcement with a line starting with OK before any body byte is
  // sent.
  if (read != AvRead::OK || !line.starts_with("OK")) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "'OK' not returned from Sophie");
    return AvResult::failed(read != AvRead::OK ? std::string("Sophie: ") + av_read_text(read)
                                               : "Sophie did not take the body: " + line);
  }
  // ANSWERED means the daemon replied while the body was still being sent; that case is checked
  // after parsing.
  const AvSend sent = c.send({body}, t.answer, true);
  if (sent == AvSend::FAILED) return error_checking("sending the body failed");
  read = c.read_until('\n', SOPHIE_LINE_MAX, t.answer, &line);
  if (read != AvRead::OK && read != AvRead::CUT)
    return error_checking(std::string("Sophie: ") + av_read_text(read));
  AvResult result = sophie_parse_answer(without_cr(line));
  // An answer given before the whole body arrived is about part of it: never clean.
  if (sent == AvSend::ANSWERED && result.verdict == AvVerdict::CLEAN)
    result = AvResult::failed("Sophie answered before it had the whole body");
  return verdict(std::move(result), "No virus Found");
}

}  // namespace

// For example, "0" is clean; "1" and "1:" are infected under the name "unknown"; "1:Foo" is
// infected as "Foo". Anything else, such as "-1", is a failure that quotes at most
// SOPHIE_ANSWER_MAX characters.
AvResult sophie_parse_answer(std::string_view answer) {
  if (answer == "0") return AvResult::clean();
  if (answer == "1") return AvResult::infected("unknown");
  if (answer.starts_with("1:")) {
    const std::string_view name = answer.substr(2);
    return AvResult::infected(name.empty() ? "unknown" : name);
  }
  return AvResult::failed("Sophie answered: " + std::string(answer.substr(0, SOPHIE_ANSWER_MAX)));
}

AvResult sophie_scan(const AvDaemon &daemon, std::string_view body, const AvTimeouts &timeouts) {
  // An empty server selects TCP to host and port; a non-empty one must be an absolute socket path.
  if (daemon.server.empty()) return scan_tcp(daemon, body, timeouts);
  if (daemon.server.front() != '/') {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Sophie daemon failed");
    return AvResult::failed("the Sophie socket path does not begin with /");
  }
  return scan_unix(daemon.server, body, timeouts);
}

// ---- the section ------------------------------------------------------------------------------

SophieSection::SophieSection() : AntivirusSection(SOPHIE_SPEC, SCANNER) {
  processors.Add(sophie_respcheck, PROC_RESPONSE_CHECK);
  processors.Add(sophie_buffcheck, PROC_BUFFER_CHECK);
  hooks.Add(sophie_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(sophie_whole_body, HOOK_WHOLE_BODY);
}

SophieSection::~SophieSection() {
  processors.Remove(sophie_respcheck);
  processors.Remove(sophie_buffcheck);
  hooks.Remove(sophie_unscanned);
  hooks.Remove(sophie_whole_body);
  if (sophie_section == this) sophie_section = nullptr;
}

// Rebuilds the whole rule list in item order from the sophie subsection. Boolean fields are read
// from int_value, so any nonzero value counts as true.
void SophieSection::update() {
  std::vector<AvRule> rules;
  for (const Item &item : subsections[SOPHIE_SUB_SOPHIE].items) {
    const FieldVector &f = item.fields;
    AvRule r;
    r.enabled = f[SOPHIE_RULE_ENABLED].int_value != 0;
    r.comment = f[SOPHIE_RULE_COMMENT].text;
    r.profiles = f[SOPHIE_RULE_PROFILES].string_list;
    r.template_name = f[SOPHIE_RULE_TEMPLATE].text;
    rules.push_back(std::move(r));
  }
  AvDaemon daemon;
  // An empty socketpath makes sophie_scan use host and port over TCP.
  daemon.server = globals[SOPHIE_SOCKETPATH].text;
  daemon.host = globals[SOPHIE_HOST].text;
  daemon.port = globals[SOPHIE_PORT].int_value;
  // All settings and rules are handed over together in a single rules_set call.
  rules_set(globals[SOPHIE_ENABLED].int_value != 0, globals[SOPHIE_TEMPLATE].text,
            globals[SOPHIE_FAILOPEN].int_value != 0, std::move(daemon), std::move(rules));
}

AvResult SophieSection::scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) {
  // Timeouts are taken from the connection on every scan, not stored in the section.
  return sophie_scan(job.daemon, body, av_timeouts(conn));
}

// ---- processors and hooks ---------------------------------------------------------------------

int sophie_respcheck(CONNECTION_T *conn, Filebuf *body) {
  // Returns 1 only when the section exists and check_and_block reports true.
  return sophie_section && sophie_section->check_and_block(conn, body) ? 1 : 0;
}

int sophie_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return sophie_section && sophie_section->check_match(conn) ? 1 : 0;
}

int sophie_unscanned(void *conn, void *why) {
  // The generic hook signature passes void pointers, which are cast back to the connection and the
  // reason text.
  return sophie_section ? sophie_section->unscanned(static_cast<CONNECTION_T *>(conn),
                                                    static_cast<const char *>(why))
                        : 0;
}

int sophie_whole_body(void *conn, void *) {
  return sophie_section && sophie_section->whole_body(static_cast<CONNECTION_T *>(conn)) ? 1 : 0;
}
