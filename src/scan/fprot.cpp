/*
 * Scans a response body with an F-Prot daemon reached over HTTP on the loopback address.
 * fprot_scan writes the body to a temporary file and builds a URL from the file's percent-encoded
 * path and the rule's options. It tries each port of a range until one answers, and
 * fprot_parse_answer turns the XML summary into a verdict. FProtSection's rules carry archive
 * depth and option bits but no groups, and each scan turns its rule into option text. The free
 * processors and hooks pass registry calls to the global section, giving 0 when there is none.
 */
#include "scan/fprot.h"

#include <strings.h>
#include <tinyxml2.h>

#include <cstdio>
#include <optional>

#include "core/log.h"
#include "core/misc.h"
#include "gateway/fetch.h"
#include "http/connection.h"
#include "http/registry.h"

// Every processor and hook below returns 0 while this is null, and a section's destructor clears
// it only when it points at that section.
FProtSection *fprot_section = nullptr;

namespace {

constexpr AvScanner SCANNER = {"F-Prot", "f-prot", "F-Prot scanning failed", false};

// Option bits and the text each adds, in the order they are written.
constexpr struct {
  int bit;
  const char *text;
} OPTION_TEXTS[] = {
    {FPROT_OPT_PACKED, "-packed%20"},   {FPROT_OPT_AI, "-ai%20"},
    {FPROT_OPT_NOHEUR, "-noheur%20"},   {FPROT_OPT_NOMACRO, "-nomacro%20"},
    {FPROT_OPT_ONLYMACRO, "-onlymacro%20"},
};

// The bytes a path keeps as they are in the URL; fprot_url percent-encodes every other byte.
bool path_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
}

// Every "<!DOCTYPE ...]>" removed: the daemon's answer carries its DTD inline, which the XML
// reader does not take.
std::string without_doctype(std::string_view text) {
  static constexpr std::string_view OPEN = "<!DOCTYPE";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // For example, "<a><!DOCTYPE r [<!ENTITY e 'x'>]><b/>" becomes "<a><b/>". Only the first "]"
  // after the keyword is considered; when it is not followed by ">" that occurrence is kept whole.
  for (;;) {
    const std::size_t at = text.find(OPEN, from);
    if (at == std::string_view::npos) break;
    const std::size_t close = text.find(']', at + OPEN.size());
    // Without a "]" after the keyword, everything from `from` is copied unchanged after the loop.
    if (close == std::string_view::npos) break;
    if (close + 1 < text.size() && text[close + 1] == '>') {
      out.append(text.substr(from, at - from));
      from = close + 2;
    } else {
      // No match starting here: keep this "<" and look further.
      out.append(text.substr(from, at + 1 - from));
      from = at + 1;
    }
  }
  out.append(text.substr(from));
  return out;
}

// Null, which tinyxml2 gives for an element without text, becomes an empty string.
std::string trimmed(const char *text) {
  std::string_view v = text ? text : "";
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' ||
                        v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' ||
                        v.back() == '\n'))
    v.remove_suffix(1);
  return std::string(v);
}

// Case-insensitive, so "Clean" and "CLEAN" both match.
bool same_text(const std::string &a, const char *b) { return ::strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// For example, the archive and AI bits with depth 5 give "-archive=5%20-ai%20", each option
// followed by an encoded space; options 0 give an empty string.
std::string fprot_options_text(int options, int archivedepth) {
  std::string out;
  if (options & FPROT_OPT_ARCHIVE) out += "-archive=" + std::to_string(archivedepth) + "%20";
  for (const auto &o : OPTION_TEXTS)
    if (options & o.bit) out += o.text;
  return out;
}

std::string fprot_url(int port, std::string_view path, std::string_view options) {
  std::string out = "http://127.0.0.1:" + std::to_string(port);
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (path_char(u)) {
      out += c;
    } else {
      // Room for "%", two uppercase hex digits and the NUL.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", u);
      out += escaped;
    }
  }
  out += '?';
  out += options;
  out += "-remote-dtd%20";
  return out;
}

// Any status other than 200 is a failure without the body being parsed.
AvResult fprot_parse_answer(int status, std::string_view body) {
  if (status != 200)
    return AvResult::failed("the F-Prot daemon answered with status " + std::to_string(status));
  const std::string text = without_doctype(body);
  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement *root = nullptr, *summary = nullptr;
  // A parse error, a missing fprot-results root and a missing summary all lead to the same logged
  // failure below.
  if (doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS) {
    root = doc.FirstChildElement("fprot-results");
    if (root) summary = root->FirstChildElement("summary");
  }
  if (!summary) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error parsing F-Prot result XML");
    return AvResult::failed("an F-Prot answer without a result summary");
  }
  const std::string verdict = trimmed(summary->GetText());
  if (same_text(verdict, "clean")) return AvResult::clean();
  // The name comes from the first detected element's first name child; an infected summary without
  // one still counts as infected, named "unknown".
  if (same_text(verdict, "infected")) {
    const tinyxml2::XMLElement *detected = root->FirstChildElement("detected");
    const tinyxml2::XMLElement *name = detected ? detected->FirstChildElement("name") : nullptr;
    const std::string shown = name ? trimmed(name->GetText()) : std::string();
    return AvResult::infected(shown.empty() ? "unknown" : shown);
  }
  // Any other summary text, empty included, is a failure quoting it.
  return AvResult::failed("F-Prot summary: " + verdict);
}

// ---- the section ------------------------------------------------------------------------------

FProtSection::FProtSection() : AntivirusSection(FPROT_SPEC, SCANNER) {
  processors.Add(fprot_respcheck, PROC_RESPONSE_CHECK);
  processors.Add(fprot_buffcheck, PROC_BUFFER_CHECK);
  hooks.Add(fprot_unscanned, HOOK_UNSCANNED_RESPONSE);
  hooks.Add(fprot_whole_body, HOOK_WHOLE_BODY);
}

FProtSection::~FProtSection() {
  processors.Remove(fprot_respcheck);
  processors.Remove(fprot_buffcheck);
  hooks.Remove(fprot_unscanned);
  hooks.Remove(fprot_whole_body);
  if (fprot_section == this) fprot_section = nullptr;
}

// Rules take no groups, and the daemon address stays empty because fprot_scan reaches the daemon
// through its port range instead.
void FProtSection::update() {
  std::vector<AvRule> rules;
  for (const Item &item : subsections[FPROT_SUB_FPROT].items) {
    const FieldVector &f = item.fields;
    AvRule r;
    r.enabled = f[FPROT_RULE_ENABLED].int_value != 0;
    r.comment = f[FPROT_RULE_COMMENT].text;
    r.profiles = f[FPROT_RULE_PROFILES].string_list;
    r.template_name = f[FPROT_RULE_TEMPLATE].text;
    r.archivedepth = f[FPROT_RULE_ARCHIVEDEPTH].int_value;
    r.options = f[FPROT_RULE_OPTIONS].int_value;
    rules.push_back(std::move(r));
  }
  rules_set(globals[FPROT_ENABLED].int_value != 0, globals[FPROT_TEMPLATE].text,
            globals[FPROT_FAILOPEN].int_value != 0, AvDaemon(), std::move(rules));
}

// The temporary file is held by `file` and removed on every return, after the daemon has answered
// or all ports have failed.
AvResult fprot_scan(std::string_view body, std::string_view options, const AvTimeouts &timeouts,
                    int first_port, int last_port) {
  std::string why;
  const std::unique_ptr<AvTempFile> file = AvTempFile::create(body, FPROT_PATH_MAX, &why);
  if (!file) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "error checking file for viruses");
    return AvResult::failed(why);
  }
  FetchLimits limits;
  limits.connect_timeout = timeouts.connect;
  limits.read_timeout = timeouts.answer;
  // The daemon's answer body is bounded by FPROT_ANSWER_MAX.
  limits.body_max = FPROT_ANSWER_MAX;
  std::unique_ptr<HttpResponse> answer;
  // Ports are tried in ascending order; the first to give any HTTP answer, whatever its status,
  // ends the loop, and a URL that fails to parse just skips its port.
  for (int port = first_port; port <= last_port && !answer; ++port) {
    const std::optional<URL> url = url_parse(fprot_url(port, file->path(), options));
    if (url) answer = http_fetch(*url, nullptr, limits);
  }
  if (!answer) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
    return AvResult::failed("no F-Prot daemon answered on ports " + std::to_string(first_port) +
                            " to " + std::to_string(last_port));
  }
  // A non-200 status from the first answering port is a failure, not a reason to try the next
  // port.
  const AvResult result = fprot_parse_answer(answer->head->code, answer->body->view());
  if (result.verdict == AvVerdict::CLEAN) putlog(LOG_ANTIVIRUS, "no viruses detected by F-Prot");
  return result;
}

// The option text is rebuilt for each scan from the rule copied into the job.
AvResult FProtSection::scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) {
  return fprot_scan(body, fprot_options_text(job.rule.options, job.rule.archivedepth),
                    av_timeouts(conn));
}

// ---- processors and hooks ---------------------------------------------------------------------

int fprot_respcheck(CONNECTION_T *conn, Filebuf *body) {
  // 1 means the response was refused and the client answered; 0 passes it on, including when no
  // section exists.
  return fprot_section && fprot_section->check_and_block(conn, body) ? 1 : 0;
}

// The body is unused here: this step only decides whether the body must be buffered.
int fprot_buffcheck(CONNECTION_T *conn, Filebuf *) {
  return fprot_section && fprot_section->check_match(conn) ? 1 : 0;
}

// Hook arguments arrive untyped: the connection and the reason text for the log.
int fprot_unscanned(void *conn, void *why) {
  return fprot_section ? fprot_section->unscanned(static_cast<CONNECTION_T *>(conn),
                                                  static_cast<const char *>(why))
                       : 0;
}

int fprot_whole_body(void *conn, void *) {
  return fprot_section && fprot_section->whole_body(static_cast<CONNECTION_T *>(conn)) ? 1 : 0;
}
