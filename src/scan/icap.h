// ICAP section: ICAP/1.0 services that inspect or adapt requests (REQMOD, before the request
// goes to the origin server) and responses (RESPMOD, before the response goes to the client),
// with previews, pooled ICAP connections and an explicit policy for when scanning fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

enum IcapGlobal : int { ICAP_ENABLED = 0 };
enum IcapSub : int { ICAP_SUB_ICAP = 0 };
enum IcapRuleField : int {
  ICAP_RULE_ENABLED = 0, ICAP_RULE_COMMENT, ICAP_RULE_PROFILES, ICAP_RULE_HOST,
  ICAP_RULE_SERVICE, ICAP_RULE_PORT, ICAP_RULE_MODE,
};

inline constexpr FieldSpec ICAP_GLOBALS[] = { {"enabled", FT_BOOL} };
inline constexpr FieldSpec ICAP_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"profiles", FT_STRING_LIST},
  {"host", FT_STRING}, {"service", FT_STRING}, {"port", FT_UINT},
  {"mode", FT_STRING_SELECT_MANY} };
inline constexpr SubsectionSpec ICAP_SUBSECTIONS[] = { {"icap", ICAP_RULE_FIELDS} };
inline constexpr SectionSpec ICAP_SPEC = { "icap", ICAP_GLOBALS, ICAP_SUBSECTIONS };

static_assert(std::size(ICAP_GLOBALS) == ICAP_ENABLED + 1);
static_assert(std::size(ICAP_SUBSECTIONS) == ICAP_SUB_ICAP + 1);
static_assert(std::size(ICAP_RULE_FIELDS) == ICAP_RULE_MODE + 1);

// Bits of a rule's mode, in the order of its options. Also the `flags` of an exchange
// (ICAP_MODE_REQUEST or ICAP_MODE_RESPONSE).
enum IcapMode : int {
  ICAP_MODE_REQUEST = 0x1,   // REQMOD
  ICAP_MODE_RESPONSE = 0x2,  // RESPMOD
  ICAP_MODE_FAILOPEN = 0x4,  // what cannot be scanned passes unscanned instead of refused
};

// Preview size of a service whose OPTIONS answer gave none (or that could not be asked): the
// whole body goes as the preview.
constexpr unsigned ICAP_PREVIEW_NONE = 4294967295u;
// A failed OPTIONS query is not repeated sooner than this.
constexpr std::chrono::seconds ICAP_OPTIONS_RETRY{10};
// Characters kept of the audit fields, of an Encapsulated value and of an answer's line.
constexpr std::size_t ICAP_VALUE_MAX = 1023;
// Characters of the "Local://user" text before it is encoded for X-Authenticated-User.
constexpr std::size_t ICAP_USER_TEXT_MAX = 255;
// "100 Continue" answers passed over while waiting for the final answer.
constexpr int ICAP_INTERIM_MAX = 4;
// Status of the page that refuses what could not be scanned.
constexpr int ICAP_REFUSAL_STATUS = 503;

// Where one rule sends its exchanges.
struct IcapTarget {
  std::string host;
  std::string service;  // path written straight after the port, "/..."
  unsigned port = 0;
};

// What a service's OPTIONS answer said. Asked on first use, again when its Options-TTL ends,
// and after a failed query (no sooner than ICAP_OPTIONS_RETRY) or an exchange that could not
// reach the server. Shared by the rule records of one update() and the request threads that
// copied them; the query itself runs without any lock held.
class IcapService {
 public:
  using Clock = std::chrono::steady_clock;

  IcapService(IcapTarget target, int mode) : target_(std::move(target)), mode_(mode) {}
  IcapService(const IcapService &) = delete;
  IcapService &operator=(const IcapService &) = delete;

  const IcapTarget &target() const { return target_; }
  // The preview size to use now, after the OPTIONS query when one is due. A thread that finds
  // the first query of the service running waits for it, at most connect + answer seconds.
  unsigned preview(int connect_timeout, int answer_timeout);
  // An exchange could not connect: the next use asks the server again.
  void unreachable();

 private:
  enum class State { UNKNOWN, QUERYING, KNOWN, FAILED };

  const IcapTarget target_;
  const int mode_;
  std::mutex lock_;
  std::condition_variable done_;
  State state_ = State::UNKNOWN;
  bool answered_ = false;  // some query was answered: its preview is in preview_
  unsigned preview_ = ICAP_PREVIEW_NONE;
  Clock::time_point due_{};  // KNOWN: end of the Options-TTL; FAILED: next query allowed
};

// One rule, built from one item by update().
struct ICAP {
  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string host;
  std::string service;
  unsigned port = 0;
  int mode = 0;
  // Null when the rule is inert (disabled, or without host or service).
  std::shared_ptr<IcapService> options;
};

// Offsets of the entities named in an Encapsulated value; -1 for each one not named.
struct Encapsulation {
  long req_hdr = -1;
  long res_hdr = -1;
  long req_body = -1;
  long res_body = -1;
  long null_body = -1;
};
// Splits the value at commas; each piece, leading blanks skipped, is compared ignoring case
// with "req-hdr=", "res-hdr=", "req-body=", "res-body=" and "null-body=", and the decimal
// number after it is taken as atoi reads it (no digits: 0), saturated at LONG_MAX and
// LONG_MIN. Other pieces are ignored.
Encapsulation encapsulation_parse(std::string_view value);

// The OPTIONS request of a service, byte for byte.
std::string icap_options_request(const IcapTarget &target);

// The text stored in the audit fields for an answer's value: at most ICAP_VALUE_MAX
// characters, every '"' made an apostrophe and every blank an underscore.
std::string icap_audit_text(std::string_view value);

// How one exchange ended.
enum class IcapResult {
  UNMODIFIED,   // 204: nothing changed
  MODIFIED,     // 200: the answer was applied, the audit fields set
  FAILED,       // no usable answer (time-out, malformed or unexpected answer, 4xx, 5xx)
  UNREACHABLE,  // no connection to the server
};

// One exchange with one service for the connection's request (flags ICAP_MODE_REQUEST: the
// body is the request body) or response (ICAP_MODE_RESPONSE: conn->rheader and the buffered
// body). The preview size p decides how much of the body goes first; the rest follows only
// on "100 Continue". A 200 answer replaces, in place, the request head (conn->header) or the
// response head (conn->rheader, also created for a REQMOD answered with a response), and the
// body's contents. conn->server, the keep-alive decisions and the connection's failure flags
// are the same afterwards; the ICAP connection is parked when its answer was read to its end,
// else closed. A pooled connection found closed is replaced once by a fresh one.
IcapResult protocol_icap(CONNECTION_T *conn, Filebuf *body, int flags, const IcapTarget &target,
                         unsigned preview);

class ICAPSection : public Section {
 public:
  // Registers the section and the processors icap_reqmod, icap_respmod, icap_buffcheck.
  ICAPSection();
  ~ICAPSection() override;
  // Rebuilds the rule records (copies of the items); the OPTIONS queries of the new records
  // are made by their first users, outside any lock.
  void update() override;

  // 1 when the connection does not bypass ICAP, is not for the proxy's own interface, the
  // section is on and some rule applies to it for mask (ICAP_MODE_REQUEST or
  // ICAP_MODE_RESPONSE); else 0.
  int check_match(CONNECTION_T *conn, int mask) const;
  // The applying rules in order, each until one answers 200; the walk uses copies of the
  // rules and holds no lock during the exchanges. When no exchange succeeded (200 or 204)
  // the rules' policy decides: refused with an error page (REQMOD: conn->rheader and body;
  // RESPMOD: the response head replaced in place and body), or passed unscanned when every
  // rule that failed says "fail open". Returns 1 when the request has been answered
  // (conn->rheader and body hold the response), else 0.
  int process(CONNECTION_T *conn, Filebuf *body, int flags);
  // A response the download buffer cannot hold, to which a response rule applies: 0 when it
  // may pass unscanned (every applying rule says "fail open"; logged) or no rule applies;
  // otherwise the refusal page has been sent to the client and its status is returned.
  int unbuffered_response(CONNECTION_T *conn, const char *why);

  // Copies of the rule records, for the tests.
  std::vector<ICAP> rules_get() const;

 private:
  std::vector<ICAP> applying(CONNECTION_T *conn, int mask) const;

  bool enabled_ = false;
  std::vector<ICAP> rules_;
  // Whether any rule can apply: when not, the processors cost a load per request.
  std::atomic<bool> active_{false};
};
extern ICAPSection *icap_section;

// The processors (kinds 1, 3 and 4 of registry.h).
int icap_reqmod(CONNECTION_T *conn, Filebuf *body);
int icap_respmod(CONNECTION_T *conn, Filebuf *body);
int icap_buffcheck(CONNECTION_T *conn, Filebuf *body);

// Hooks: the policy for a response body a rule had to see but could not be given whole
// (ICAPSection::unbuffered_response; `why` is the reason text), and whether a response rule
// needs whole objects of this request (so ranges are not asked for).
int icap_unscanned(void *conn, void *why);
int icap_whole_body(void *conn, void *);
