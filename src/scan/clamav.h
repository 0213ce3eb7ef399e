// ClamAV section: scanning of buffered response bodies by clamd.
//
// The body goes over one connection (a UNIX socket or TCP) with INSTREAM: "zINSTREAM\0", the
// body as chunks each preceded by its length (4 bytes, big-endian), and a zero length. The
// connection is a clamd session (IDSESSION): clean scans leave it parked for the next body
// to the same clamd, so that a scan costs no connection. A parked session clamd dropped is
// noticed and replaced once; it never yields a verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "config/section.h"
#include "scan/antivirus.h"

enum ClamAVGlobal : int {
  CLAMAV_ENABLED = 0, CLAMAV_SERVER, CLAMAV_PORT, CLAMAV_TEMPLATE, CLAMAV_FAILOPEN,
};
enum ClamAVSub : int { CLAMAV_SUB_CLAMAV = 0 };
enum ClamAVRuleField : int {
  CLAMAV_RULE_ENABLED = 0, CLAMAV_RULE_COMMENT, CLAMAV_RULE_GROUPS, CLAMAV_RULE_PROFILES,
  CLAMAV_RULE_TEMPLATE,
};

inline constexpr FieldSpec CLAMAV_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"server", FT_STRING}, {"port", FT_INT}, {"template", FT_STRING},
  {"failopen", FT_BOOL} };
inline constexpr FieldSpec CLAMAV_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"template", FT_STRING} };
inline constexpr SubsectionSpec CLAMAV_SUBSECTIONS[] = { {"clamav", CLAMAV_RULE_FIELDS} };
inline constexpr SectionSpec CLAMAV_SPEC = { "clamav", CLAMAV_GLOBALS, CLAMAV_SUBSECTIONS };

static_assert(std::size(CLAMAV_GLOBALS) == CLAMAV_FAILOPEN + 1);
static_assert(std::size(CLAMAV_SUBSECTIONS) == CLAMAV_SUB_CLAMAV + 1);
static_assert(std::size(CLAMAV_RULE_FIELDS) == CLAMAV_RULE_TEMPLATE + 1);

// Largest chunk of an INSTREAM body.
constexpr std::size_t CLAMAV_CHUNK_MAX = 256u << 10;
// Sessions parked per clamd address, and how long one may wait unused (below clamd's
// default IdleTimeout of 30 seconds, so that a parked session is rarely found dropped).
constexpr std::size_t CLAMAV_SESSIONS_IDLE_MAX = 32;
constexpr int CLAMAV_SESSION_IDLE_SECONDS = 20;

// The length prefix of an INSTREAM chunk of n bytes.
std::string clamav_chunk_length(std::uint32_t n);

// The verdict in one clamd answer to INSTREAM, its terminating NUL removed. In a session the
// answer must carry the number of its command ("3: stream: OK"); session_id 0: outside one.
// "stream: OK" is clean, "stream: NAME FOUND" a detection of NAME, anything else a failure
// (an "... ERROR" answer, another command's number, an unknown text).
AvResult clamav_parse_answer(std::string_view answer, unsigned session_id);

// One INSTREAM scan of body by the clamd at daemon.server (a socket path beginning with "/",
// else a host name with daemon.port), on a parked session when there is one. Logs its failures.
AvResult clamav_scan(const AvDaemon &daemon, std::string_view body, const AvTimeouts &timeouts);
// Closes every parked session (tests, and a clamd known to be gone).
void clamav_sessions_clear();
// Sessions parked for the daemon now.
std::size_t clamav_sessions_idle(const AvDaemon &daemon);

class ClamAVSection : public AntivirusSection {
 public:
  // Registers clamav_respcheck, clamav_buffcheck, clamav_unscanned and clamav_whole_body; the
  // destructor removes them.
  ClamAVSection();
  ~ClamAVSection() override;
  void update() override;

 protected:
  AvResult scan(CONNECTION_T *conn, const AvJob &job, std::string_view body) override;
};
extern ClamAVSection *clamav_section;

// The processors (kinds 2 and 4 of registry.h): check_and_block and check_match.
int clamav_respcheck(CONNECTION_T *conn, Filebuf *body);
int clamav_buffcheck(CONNECTION_T *conn, Filebuf *body);
// The hooks (kinds 3 and 4): AntivirusSection::unscanned and whole_body.
int clamav_unscanned(void *conn, void *why);
int clamav_whole_body(void *conn, void *unused);
