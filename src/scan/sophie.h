// Sophie section: scanning of buffered response bodies by the Sophie daemon (Sophos), over a
// UNIX socket (the daemon reads the body from a temporary file named on the socket) or over
// TCP (the body goes over the connection).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "config/section.h"
#include "scan/antivirus.h"

enum SophieGlobal : int {
  SOPHIE_ENABLED = 0, SOPHIE_SOCKETPATH, SOPHIE_HOST, SOPHIE_PORT, SOPHIE_TEMPLATE,
  SOPHIE_FAILOPEN,
};
enum SophieSub : int { SOPHIE_SUB_SOPHIE = 0 };
enum SophieRuleField : int {
  SOPHIE_RULE_ENABLED = 0, SOPHIE_RULE_COMMENT, SOPHIE_RULE_PROFILES, SOPHIE_RULE_TEMPLATE,
};

inline constexpr FieldSpec SOPHIE_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"socketpath", FT_STRING}, {"host", FT_STRING}, {"port", FT_INT},
  {"template", FT_STRING}, {"failopen", FT_BOOL} };
inline constexpr FieldSpec SOPHIE_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"template", FT_STRING} };
inline constexpr SubsectionSpec SOPHIE_SUBSECTIONS[] = { {"sophie", SOPHIE_RULE_FIELDS} };
inline constexpr SectionSpec SOPHIE_SPEC = { "sophie", SOPHIE_GLOBALS, SOPHIE_SUBSECTIONS };

static_assert(std::size(SOPHIE_GLOBALS) == SOPHIE_FAILOPEN + 1);
static_assert(std::size(SOPHIE_SUBSECTIONS) == SOPHIE_SUB_SOPHIE + 1);
static_assert(std::size(SOPHIE_RULE_FIELDS) == SOPHIE_RULE_TEMPLATE + 1);

// Longest path of the temporary file the daemon is given.
constexpr std::size_t SOPHIE_PATH_MAX = 63;
// Longest answer on the UNIX socket, and longest line over TCP.
constexpr std::size_t SOPHIE_ANSWER_MAX = 512;
constexpr std::size_t SOPHIE_LINE_MAX = 255;

// The verdict in one result (its line end removed): "0" is clean, "1:NAME" (or "1") a
// detection, anything else ("-1", "-1:error", an unknown text) a failure.
AvResult sophie_parse_answer(std::string_view answer);

// One scan of body by the daemon: over the UNIX socket daemon.server when it is not empty
// (it must begin with "/"), otherwise over TCP to daemon.host and daemon.port. Logs its lines.
AvResult sophie_scan(const AvDaemon &daemon, std::string_view body, const AvTimeouts &timeouts);

class SophieSection : public AntivirusSection {
 public:
  // Registers sophie_respcheck, sophie_buffcheck, sophie_unscanned and sophie_whole_body; the
  // destructor removes them.
  SophieSection();
  ~SophieSection() override;
  void update() override;

 protected:
  AvResult scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) override;
};
extern SophieSection *sophie_section;

int sophie_respcheck(CONNECTION_T *conn, Filebuf *body);
int sophie_buffcheck(CONNECTION_T *conn, Filebuf *body);
int sophie_unscanned(void *conn, void *why);
int sophie_whole_body(void *conn, void *unused);
