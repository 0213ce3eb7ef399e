// Redirect section: rewrites or redirects requests and rewrites server redirections.
#pragma once

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "core/regexp.h"
#include "http/header.h"
#include "http/urlcommand.h"

struct CONNECTION_T;

enum RedirectGlobal : int { REDIRECT_ENABLED = 0 };
enum RedirectSub : int { REDIRECT_SUB_REDIRECT = 0 };
enum RedirectRuleField : int {
  REDIRECT_RULE_ENABLED = 0, REDIRECT_RULE_COMMENT, REDIRECT_RULE_GROUPS,
  REDIRECT_RULE_PROFILES, REDIRECT_RULE_PATTERN, REDIRECT_RULE_REPLACE, REDIRECT_RULE_PORT,
  REDIRECT_RULE_SENDREDIRECT, REDIRECT_RULE_URLCODING, REDIRECT_RULE_STAGE,
};

inline constexpr FieldSpec REDIRECT_GLOBALS[] = { {"enabled", FT_BOOL} };
inline constexpr FieldSpec REDIRECT_RULE_FIELDS[] = {
  {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"groups", FT_STRING_LIST},
  {"profiles", FT_STRING_LIST}, {"pattern", FT_STRING}, {"replace", FT_STRING},
  {"port", FT_INT}, {"sendredirect", FT_BOOL}, {"urlcoding", FT_STRING_SELECT_MANY},
  {"stage", FT_STRING_SELECT_ONE} };
inline constexpr SubsectionSpec REDIRECT_SUBSECTIONS[] = { {"redirect", REDIRECT_RULE_FIELDS} };
inline constexpr SectionSpec REDIRECT_SPEC = {
  "redirect", REDIRECT_GLOBALS, REDIRECT_SUBSECTIONS };

static_assert(std::size(REDIRECT_GLOBALS) == REDIRECT_ENABLED + 1);
static_assert(std::size(REDIRECT_SUBSECTIONS) == REDIRECT_SUB_REDIRECT + 1);
static_assert(std::size(REDIRECT_RULE_FIELDS) == REDIRECT_RULE_STAGE + 1);

// Bits of a rule's `urlcoding`, in the order of the schema's options.
enum RedirectCoding : int {
  REDIRECT_ENCODE = 0x1,          // URL-encode the path of the new address
  REDIRECT_DECODE_SUBJECT = 0x2,  // match on the URL-decoded address
  REDIRECT_DECODE = 0x4,          // URL-decode the path of the new address (0x1 wins)
};
// Values of a rule's `stage`, in the order of the schema's options.
enum RedirectStage : int {
  REDIRECT_STAGE_RESPONSE = 0, REDIRECT_STAGE_REQUEST = 1, REDIRECT_STAGE_BOTH = 2,
};

// Longest new address a rule may produce (after coding): what the proxy itself accepts as a
// request target. A longer one is refused and the request or response stays as it was.
constexpr std::size_t REDIRECT_URL_MAX = HEADER_URL_MAX;

// One rule, built from one item by update().
struct Redirect {
  bool enabled = true;
  std::string comment;
  StringList groups, profiles;
  std::string pattern, replace;
  int port = -1;  // -1: the request's port (or the new address's own)
  bool sendredirect = false;
  int urlcoding = 0;
  int stage = REDIRECT_STAGE_REQUEST;
  std::shared_ptr<const regex_sub_t> regex;  // null: the rule never matches
};

// ---- address helpers (pure; exposed for the tests) ------------------------------------------

// Offset of the "/" that starts the path of an address: the first "/" after "://", or the
// first "/" of an address without "://"; npos when there is none.
std::size_t redirect_path_start(std::string_view address);

// The encoding option: every byte that is not safe in a path becomes "%XX", a blank becomes
// "+". Letters, digits, "-._~/,:;@!$'()*", the query characters "?", "&", "=" and existing
// "%XX" escapes are kept.
std::string redirect_path_encode(std::string_view path);

// The new address as it is used: the path coded as `urlcoding` asks, then every control
// byte, blank or DEL (also those the decoding produced) written as "%XX", so the address can
// never split a Location line or a request line.
std::string redirect_recode(std::string_view address, int urlcoding);

// The Location of a 302 for the new address with the request's URL commands in front of its
// host, after any user-info ("http://user:pass@xx--cmd.host/"). Without commands, or for an
// address that starts with "/", the address itself.
std::string redirect_location(std::string_view address, const UrlCommandList &commands);

// The address as a log line may show it: the password of a user-info is "*".
std::string redirect_loggable(std::string_view address);

// The parts of a new address that a rewrite in place takes over. Unset parts keep the
// request's values; a bare path ("/...") sets only the file.
struct RedirectTarget {
  std::optional<std::string> proto;  // lower case
  std::optional<std::string> host;   // lower case
  std::optional<int> port;
  std::optional<std::string> username, password;  // decoded; set together
  std::string file;                  // starts with "/"
};

// Splits a (recoded) address; nullopt when it cannot be requested: a scheme of other than
// letters, digits, "+", "-", ".", an empty host or one of other than letters, digits, "-",
// ".", "_", a port outside 1..65535, credentials beyond HEADER_CREDENTIAL_MAX.
std::optional<RedirectTarget> redirect_target_parse(std::string_view address);

// ---- the section ----------------------------------------------------------------------------

class RedirectSection : public Section {
 public:
  // Also installs the HTTP handler's response hook (http_redirect_hook), removed again by
  // the destructor.
  RedirectSection();
  ~RedirectSection() override;
  void update() override;

  // stage 0: the request, 1: the Location of a response with status 301, 302, 303, 307 or
  // 308. Returns 1 only when it answered the request with a 302 (the request is finished;
  // the caller records it); 0 otherwise, also after a rewrite in place, which rebuilds the
  // request's url.
  int redirect_do(CONNECTION_T *conn, int stage);

 private:
  struct Decision {
    std::string address;   // the new address, recoded
    std::string location;  // 302 only: with the URL commands
    int port = -1;
    bool sendredirect = false;
  };
  std::optional<Decision> decide(const CONNECTION_T &conn, int stage,
                                 const std::string &subject) const;

  bool enabled_ = false;
  std::vector<Redirect> rules_;
  // On and holding rules: when not, redirect_do costs one load.
  std::atomic<bool> active_{false};
};
extern RedirectSection *redirect_section;

// The HTTP handler's response-stage hook: redirect_section->redirect_do(conn, 1).
void redirect_response(CONNECTION_T *conn);
