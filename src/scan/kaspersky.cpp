/*
 * Scans response bodies with the Kaspersky daemon over a Unix socket: kaspersky_scan connects,
 * writes the body to a temporary file, sends a SCAN command naming that file, and feeds each
 * answer line to KasperskyAnswer until a final code arrives. The section turns its items into
 * AvRule records and hands them, with the daemon's socket path, to AntivirusSection through
 * rules_set. The processors and hooks forward to the global kaspersky_section and give 0 while it
 * is null.
 */
#include "scan/kaspersky.h"

#include "core/log.h"
#include "http/connection.h"
#include "http/registry.h"

KasperskySection *kaspersky_section = nullptr;

namespace {

constexpr AvScanner SCANNER = {"Kaspersky", "Kaspersky", "Kaspersky scanning failed", false};

// A byte below 0x20 or DEL in the path, such as CR or LF, would split the one-line SCAN command,
// so such paths are refused.
bool has_control(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool KasperskyAnswer::feed(std::string_view line) {
  // After the final line, further lines are ignored and still report completion.
  if (done_) return true;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int code = -1;
  // A code needs exactly three leading digits followed by the end or a non-digit: "220 ok" gives
  // 220, while "2201" gives -1 and falls to the failure branch.
  if (line.size() >= 3 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
      line[2] >= '0' && line[2] <= '9' && (line.size() == 3 || line[3] < '0' || line[3] > '9'))
    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  switch (code) {
    // These codes are interim: the answer stays incomplete and reading goes on.
    case 201:
    case 321:
    case 325: return false;
    // The name is the text after "322 " up to the first blank or tab, cut to KASPERSKY_NAME_MAX:
    // "322 EICAR-Test /tmp/f" keeps "EICAR-Test".
    case 322: {
      std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view();
      rest = rest.substr(0, rest.find_first_of(" \t"));
      name_ = std::string(rest.substr(0, KASPERSKY_NAME_MAX));
      return false;
    }
    case 220: result_ = AvResult::clean(); break;
    // Uses the name from an earlier 322 line, or "unknown" when none came.
    case 230: result_ = AvResult::infected(name_.empty() ? "unknown" : name_); break;
    // Any other line, including one without a code, ends the answer as a failure.
    default: {
      const std::string shown = av_line_text(line);
      putlog(LOG_WARNING | LOG_ANTIVIRUS, "unknown response from Kaspersky daemon: %s",
             shown.c_str());
      result_ = AvResult::failed("unknown response from Kaspersky daemon: " + shown);
    }
  }
  done_ = true;
  return true;
}

AvResult KasperskyAnswer::result() const { return result_; }

std::string kaspersky_scan_command(std::string_view path) {
  std::string out = "SCAN xmQPRSTUWabcdefghi ";
  out += path;
  out += "\r\n";
  return out;
}

AvResult kaspersky_scan(const std::string &socketpath, std::string_view body,
                        const AvTimeouts &timeouts) {
  std::string why;
  AvConnection c = AvConnection::open_unix(socketpath, timeouts.connect, &why);
  if (!c.valid()) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to Kaspersky daemon failed");
    return AvResult::failed("no connection to the Kaspersky daemon at " + socketpath + " (" +
                            why + ")");
  }
  // The file is made only after the connection succeeded; its path must fit KASPERSKY_PATH_MAX.
  const std::unique_ptr<AvTempFile> file = AvTempFile::create(body, KASPERSKY_PATH_MAX, &why);
  if (!file || has_control(file->path())) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
    return AvResult::failed(file ? "a temporary path the command cannot carry" : why);
  }
  if (c.send({kaspersky_scan_command(file->path())}, timeouts.answer) == AvSend::FAILED) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
    return AvResult::failed("sending the SCAN command failed");
  }
  KasperskyAnswer answer;
  AvRead read = AvRead::OK;
  // At most KASPERSKY_LINES_MAX lines are read; a read error leaves the loop early with its cause
  // in read.
  for (int lines = 0; lines < KASPERSKY_LINES_MAX && !answer.complete(); ++lines) {
    std::string line;
    read = c.read_until('\n', AV_ANSWER_MAX, timeouts.answer, &line);
    if (read != AvRead::OK) break;
    answer.feed(line);
  }
  // The daemon is told the conversation ends; it matters nothing to the verdict.
  if (answer.complete()) c.send({"QUIT\r\n"}, 1);
  if (!answer.complete()) {
    // With no read error, the answer ran out of allowed lines without a final code.
    const char *cause = read != AvRead::OK ? av_read_text(read) : "too many answer lines";
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
    return AvResult::failed(std::string("Kaspersky daemon: ") + cause);
  }
  const AvResult result = answer.result();
  // Only a clean verdict is logged here; infected and failed results go back to the caller
  // unlogged.
  if (result.verdict == AvVerdict::CLEAN)
    putlog(LOG_ANTIVIRUS, "no viruses detected by Kaspersky");
  return result;
}

// ---- the section ------------------------------------------------------------------------------

KasperskySection::KasperskySection() : AntivirusSection(KASPERSKY_SPEC, SCANNER) {
  // The destructor removes these same four registrations.
  processors.Add(kaspersky_respcheck, PROC_RESPONSE_CHECK);
  processors.Add(kaspersky_buffcheck, PROC_BUFFER_CHECK);
  hooks.Add(kaspersky_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(kaspersky_whole_body, HOOK_WHOLE_BODY);
}

KasperskySection::~KasperskySection() {
  processors.Remove(kaspersky_respcheck);
  processors.Remove(kaspersky_buffcheck);
  hooks.Remove(kaspersky_unscanned);
  hooks.Remove(kaspersky_whole_body);
  // The global is cleared only when it still points at this section.
  if (kaspersky_section == this) kaspersky_section = nullptr;
}

void KasperskySection::update() {
  std::vector<AvRule> rules;
  // Each item becomes one AvRule, in item order.
  for (const Item &item : subsections[KASPERSKY_SUB_KASPERSKY].items) {
    const FieldVector &f = item.fields;
    AvRule r;
    r.enabled = f[KASPERSKY_RULE_ENABLED].int_value != 0;
    r.comment = f[KASPERSKY_RULE_COMMENT].text;
    r.profiles = f[KASPERSKY_RULE_PROFILES].string_list;
    r.template_name = f[KASPERSKY_RULE_TEMPLATE].text;
    rules.push_back(std::move(r));
  }
  AvDaemon daemon;
  daemon.server = globals[KASPERSKY_SOCKETPATH].text;
  rules_set(globals[KASPERSKY_ENABLED].int_value != 0, globals[KASPERSKY_TEMPLATE].text,
            globals[KASPERSKY_FAILOPEN].int_value != 0, std::move(daemon), std::move(rules));
}

AvResult KasperskySection::scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) {
  return kaspersky_scan(job.daemon.server, body, av_timeouts(conn));
}

// ---- processors and hooks ---------------------------------------------------------------------

int kaspersky_respcheck(CONNECTION_T *conn, Filebuf *body) {
  // Without a section the response passes: 0 means not blocked.
  return kaspersky_section && kaspersky_section->check_and_block(conn, body) ? 1 : 0;
}

int kaspersky_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return kaspersky_section && kaspersky_section->check_match(conn) ? 1 : 0;
}

int kaspersky_unscanned(void *conn, void *why) {
  return kaspersky_section ? kaspersky_section->unscanned(static_cast<CONNECTION_T *>(conn),
                                                          static_cast<const char *>(why))
                           : 0;
}

int kaspersky_whole_body(void *conn, void *) {
  return kaspersky_section && kaspersky_section->whole_body(static_cast<CONNECTION_T *>(conn)) ? 1
                                                                                               : 0;
}
