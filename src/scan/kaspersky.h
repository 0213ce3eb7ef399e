// Kaspersky section: scanning of buffered response bodies by the Kaspersky daemon, reached
// over a UNIX socket; the daemon reads the body from a temporary file named in its SCAN
// command and answers with numbered lines.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "config/section.h"
#include "scan/antivirus.h"

enum KasperskyGlobal : int {
  KASPERSKY_ENABLED = 0, KASPERSKY_TEMPLATE, KASPERSKY_SOCKETPATH, KASPERSKY_FAILOPEN,
};
enum KasperskySub : int { KASPERSKY_SUB_KASPERSKY = 0 };
enum KasperskyRuleField : int {
  KASPERSKY_RULE_ENABLED = 0, KASPERSKY_RULE_COMMENT, KASPERSKY_RULE_PROFILES,
  KASPERSKY_RULE_TEMPLATE,
};

inline constexpr FieldSpec KASPERSKY_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"template", FT_STRING}, {"socketpath", FT_STRING},
  {"failopen", FT_BOOL} };
inline constexpr FieldSpec KASPERSKY_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"template", FT_STRING} };
inline constexpr SubsectionSpec KASPERSKY_SUBSECTIONS[] = {
  {"kaspersky", KASPERSKY_RULE_FIELDS} };
inline constexpr SectionSpec KASPERSKY_SPEC = {
  "kaspersky", KASPERSKY_GLOBALS, KASPERSKY_SUBSECTIONS };

static_assert(std::size(KASPERSKY_GLOBALS) == KASPERSKY_FAILOPEN + 1);
static_assert(std::size(KASPERSKY_SUBSECTIONS) == KASPERSKY_SUB_KASPERSKY + 1);
static_assert(std::size(KASPERSKY_RULE_FIELDS) == KASPERSKY_RULE_TEMPLATE + 1);

// Longest path of the temporary file the daemon is given.
constexpr std::size_t KASPERSKY_PATH_MAX = 63;
// Bytes of a reported virus name kept.
constexpr std::size_t KASPERSKY_NAME_MAX = 127;
// Lines of one answer read before it counts as broken.
constexpr int KASPERSKY_LINES_MAX = 256;

// The daemon's answer to one SCAN, read line by line. Each line begins with a three-digit
// code: 201, 321 and 325 are passed over; 322 names the virus (its first word after the code
// and one separator) and the answer goes on; 220 ends it clean; 230 ends it infected. Any
// other line ends it as a failure, and so does an answer cut short.
class KasperskyAnswer {
 public:
  // Takes one line (line end removed); true when the answer is complete.
  bool feed(std::string_view line);
  bool complete() const { return done_; }
  // The verdict of a complete answer; a failure for an incomplete one.
  AvResult result() const;

 private:
  bool done_ = false;
  AvResult result_ = AvResult::failed("the Kaspersky answer ended early");
  std::string name_;
};

// The command that asks the daemon to scan the file at `path`.
std::string kaspersky_scan_command(std::string_view path);

class KasperskySection : public AntivirusSection {
 public:
  // Registers kaspersky_respcheck, kaspersky_buffcheck, kaspersky_unscanned and
  // kaspersky_whole_body; the destructor removes them.
  KasperskySection();
  ~KasperskySection() override;
  void update() override;

 protected:
  AvResult scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) override;
};
extern KasperskySection *kaspersky_section;

// One scan of body by the daemon at `socketpath`, through a temporary file. Logs its lines.
AvResult kaspersky_scan(const std::string &socketpath, std::string_view body,
                        const AvTimeouts &timeouts);

int kaspersky_respcheck(CONNECTION_T *conn, Filebuf *body);
int kaspersky_buffcheck(CONNECTION_T *conn, Filebuf *body);
int kaspersky_unscanned(void *conn, void *why);
int kaspersky_whole_body(void *conn, void *unused);
