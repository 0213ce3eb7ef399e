// F-Prot section: scanning of buffered response bodies by the F-Prot daemon, which answers
// over HTTP on one of the local ports 10200 to 10204 and reads the body from a temporary file
// named in the request.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "config/section.h"
#include "scan/antivirus.h"

enum FProtGlobal : int { FPROT_ENABLED = 0, FPROT_TEMPLATE, FPROT_FAILOPEN };
enum FProtSub : int { FPROT_SUB_FPROT = 0 };
enum FProtRuleField : int {
  FPROT_RULE_ENABLED = 0, FPROT_RULE_COMMENT, FPROT_RULE_PROFILES, FPROT_RULE_TEMPLATE,
  FPROT_RULE_ARCHIVEDEPTH, FPROT_RULE_OPTIONS,
};

inline constexpr FieldSpec FPROT_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"template", FT_STRING}, {"failopen", FT_BOOL} };
inline constexpr FieldSpec FPROT_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"template", FT_STRING}, {"archivedepth", FT_INT}, {"options", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec FPROT_SUBSECTIONS[] = { {"fprot", FPROT_RULE_FIELDS} };
inline constexpr SectionSpec FPROT_SPEC = { "fprot", FPROT_GLOBALS, FPROT_SUBSECTIONS };

static_assert(std::size(FPROT_GLOBALS) == FPROT_FAILOPEN + 1);
static_assert(std::size(FPROT_SUBSECTIONS) == FPROT_SUB_FPROT + 1);
static_assert(std::size(FPROT_RULE_FIELDS) == FPROT_RULE_OPTIONS + 1);

// Bits of a rule's options, in the order of their schema options.
enum FProtOption : int {
  FPROT_OPT_ARCHIVE = 0x1, FPROT_OPT_PACKED = 0x2, FPROT_OPT_AI = 0x4, FPROT_OPT_NOHEUR = 0x8,
  FPROT_OPT_NOMACRO = 0x10, FPROT_OPT_ONLYMACRO = 0x20,
};

// The daemon's ports, tried in order; the first that answers is used.
constexpr int FPROT_PORT_FIRST = 10200;
constexpr int FPROT_PORT_LAST = 10204;
// Longest path of the temporary file.
constexpr std::size_t FPROT_PATH_MAX = 1023;
// Largest answer read from the daemon.
constexpr std::size_t FPROT_ANSWER_MAX = 1u << 20;

// The scanner options of a rule, each followed by "%20": "-archive=5%20-noheur%20".
std::string fprot_options_text(int options, int archivedepth);
// The scan request for the file at `path` on `port`: the path (percent-encoded where it is not
// a plain path character), "?", the options and "-remote-dtd%20".
std::string fprot_url(int port, std::string_view path, std::string_view options);
// The verdict in an answer (status and body): its <!DOCTYPE ...]> parts removed, the XML
// document's fprot-results/summary says "clean" (clean) or "infected" (a detection named by
// fprot-results/detected/name, "unknown" without one); anything else is a failure.
AvResult fprot_parse_answer(int status, std::string_view body);

// One scan of body: written to a temporary file, which the daemon on the first of the ports
// first_port..last_port that answers is asked to scan with `options`. Logs its lines.
AvResult fprot_scan(std::string_view body, std::string_view options, const AvTimeouts &timeouts,
                    int first_port = FPROT_PORT_FIRST, int last_port = FPROT_PORT_LAST);

class FProtSection : public AntivirusSection {
 public:
  // Registers fprot_respcheck, fprot_buffcheck, fprot_unscanned and fprot_whole_body; the
  // destructor removes them.
  FProtSection();
  ~FProtSection() override;
  void update() override;

 protected:
  AvResult scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) override;
};
extern FProtSection *fprot_section;

int fprot_respcheck(CONNECTION_T *conn, Filebuf *body);
int fprot_buffcheck(CONNECTION_T *conn, Filebuf *body);
int fprot_unscanned(void *conn, void *why);
int fprot_whole_body(void *conn, void *unused);
