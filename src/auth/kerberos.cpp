/*
 * Sets up the proxy's Kerberos acceptor and checks one client token per sign-on attempt. At
 * start-up, setup_gss_service_name imports the service principal into server_name, and
 * Acquire_Server_Credentials then turns that name into acceptor credentials and raises the ready
 * flag; they must run in that order, and kerberos_release undoes both. For each request,
 * try_kerberos_authentication splits the header into scheme and token and lets a GSS_AUTH decode
 * and unwrap the token. When a usable token remains, validate_security_credentials runs the
 * library's acceptance under krblock and turns the library status into a user name, a challenge or
 * a refusal.
 */
#include "auth/kerberos.h"

#include "auth/spnego.h"
#include "core/compat.h"
#include "core/log.h"

#include <gssapi/gssapi_krb5.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// The acceptor state lives for the whole process; it is written at start-up before requests
// are served, and gss_accept_sec_context is serialised under krblock.
std::mutex krblock;
// The name as actually imported, kept for log lines; it holds the derived "HTTP@" form when no
// principal was configured.
std::string service_principal;
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
// Atomic so request threads can read it without krblock; it is true only between a successful
// acquisition and the next release or reacquisition.
std::atomic<bool> ready{false};

// gethostname is given one byte less than the zeroed buffer, so the last byte stays NUL even when
// the name is cut.
constexpr std::size_t HOSTNAME_MAX = 64;
// Comparisons with sizeof cover all eight bytes, and the byte at index 8 right after the signature
// is read as the message type.
constexpr char NTLM_SIGNATURE[] = "NTLMSSP";  // with its NUL: 8 bytes

// The texts of one status code of either kind, joined.
std::string status_text(OM_uint32 code, int type) {
  // gss_display_status may need several calls for one code; `context` carries the position between
  // calls, and the loop ends when the library sets it back to 0 or on error, e.g. two messages
  // become "first; second".
  std::string text;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &message))) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char *>(message.value), message.length);
    gss_release_buffer(&minor, &message);
  } while (context != 0);
  return text;
}

// Renders the major code as a GSS code and the minor code as a mechanism code, joined by a blank,
// in one security log line.
void log_gss_error(const char *call, int line, OM_uint32 major, OM_uint32 minor) {
  const std::string text = status_text(major, GSS_C_GSS_CODE) + " " + status_text(minor, GSS_C_MECH_CODE);
  putlog(LOG_ERROR | LOG_SECURITY, "Kerberos: %s:%d failed: %s", call, line, text.c_str());
}

// The display form of a GSS name; empty when it has none.
std::string display_name(gss_name_t name) {
  OM_uint32 minor = 0;
  gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
  // The name type output is not needed, so nullptr is passed.
  const OM_uint32 major = gss_display_name(&minor, name, &text, nullptr);
  if (GSS_ERROR(major)) {
    log_gss_error("gss_display_name", __LINE__, major, minor);
    return {};
  }
  // Copied before the library buffer is released.
  std::string out(static_cast<const char *>(text.value), text.length);
  gss_release_buffer(&minor, &text);
  // A name cut at a NUL would name someone else, and control characters would end up in
  // header and log lines: refuse such a name whole.
  for (const char c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  return out;
}

}  // namespace

// Finds the canonical name in three steps: gethostname, getaddrinfo with AI_CANONNAME, then a
// reverse lookup of the first address only; NI_NAMEREQD makes that lookup fail instead of
// returning a numeric address.
std::string gethost_name() {
  char host[HOSTNAME_MAX + 1] = {};
  if (gethostname(host, HOSTNAME_MAX) != 0) return {};
  putlog(LOG_SECURITY, "GSS setup: hostname: %s", host);
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return {};
  char name[NI_MAXHOST] = {};
  const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  // The list is freed before rc is tested, so no return path keeps it.
  freeaddrinfo(found);
  if (rc != 0) return {};
  return name;
}

// Any earlier name is released first, so calling setup again replaces the name instead of leaking
// it.
int setup_gss_service_name(const std::string &principal) {
  OM_uint32 minor = 0;
  if (server_name != GSS_C_NO_NAME) gss_release_name(&minor, &server_name);
  service_principal = principal;
  if (principal.empty()) {
    putlog(LOG_WARNING | LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", "NULL");
  } else {
    putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s", principal.c_str());
  }
  // The literal "GSS_C_NO_NAME", in any case, leaves server_name empty and succeeds;
  // Acquire_Server_Credentials then acquires without a name.
  if (strcasecmp(principal.c_str(), "GSS_C_NO_NAME") == 0) {
    putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name with GSS_C_NO_NAME");
    return 0;
  }
  // A configured principal is parsed in the library's default syntax; only the derived "HTTP@host"
  // form is imported as a host-based service name.
  gss_OID type = GSS_C_NO_OID;
  if (principal.empty()) {
    const std::string host = gethost_name();
    if (host.empty()) {
      putlog(LOG_ERROR | LOG_SECURITY,
             "%s:%d: Local hostname could not be determined. Please specify the service principal\n",
             "setup_gss_service_name", __LINE__);
      return -1;
    }
    service_principal = "HTTP@" + host;
    type = GSS_C_NT_HOSTBASED_SERVICE;
    putlog(LOG_SECURITY, "GSS setup: Kerberos Service Principal: %s [derived from hostname]",
           service_principal.c_str());
    putlog(LOG_SECURITY,
           "GSS Setup: service_principal HAS NOT been defined: calling gss_import_name for derived "
           "service principal: %s",
           service_principal.c_str());
  } else {
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d service principal name demanded: %s",
           "setup_gss_service_name", __LINE__, principal.c_str());
    putlog(LOG_SECURITY, "GSS Setup: calling gss_import_name for service principal: %s", principal.c_str());
  }
  // The buffer only borrows service_principal's bytes for the import call.
  gss_buffer_desc text{service_principal.size(), service_principal.data()};
  const OM_uint32 major = gss_import_name(&minor, &text, type, &server_name);
  if (GSS_ERROR(major)) {
    log_gss_error("gss_import_name", __LINE__, major, minor);
    // Reset so a later setup or release does not touch a failed name.
    server_name = GSS_C_NO_NAME;
    return -1;
  }
  return 0;
}

// The old credentials are released and ready is dropped before acquiring, so a failed
// reacquisition leaves kerberos_ready() false rather than pointing at released credentials; the
// new ones are accept-only and have no time limit.
int Acquire_Server_Credentials() {
  OM_uint32 minor = 0;
  if (global_server_creds != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &global_server_creds);
  ready = false;
  const OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                           GSS_C_ACCEPT, &global_server_creds, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    putlog(LOG_ERROR | LOG_SECURITY, "security: kerberos: failed: %s for %s", "Acquire_Server_Credentials",
           service_principal.empty() ? "GSS_C_NO_NAME" : service_principal.c_str());
    log_gss_error("gss_acquire_cred", __LINE__, major, minor);
    global_server_creds = GSS_C_NO_CREDENTIAL;
    return -1;
  }
  ready = true;
  return 0;
}

bool kerberos_ready() { return ready; }

// ready falls first, so threads asking kerberos_ready() stop relying on the objects before they
// are released.
void kerberos_release() {
  ready = false;
  OM_uint32 minor = 0;
  if (global_server_creds != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &global_server_creds);
  if (server_name != GSS_C_NO_NAME) gss_release_name(&minor, &server_name);
}

// Frees only what acceptance created: the security context and the client's name.
GSS_AUTH::~GSS_AUTH() {
  OM_uint32 minor = 0;
  if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  if (client_ != GSS_C_NO_NAME) gss_release_name(&minor, &client_);
}

// Text that is empty or longer than token_max_ is refused before any decoding. When SPNEGO parses,
// only the inner mechanism token is kept and spnego_ is set, so the reply is wrapped again;
// otherwise the decoded bytes themselves become the input.
int GSS_AUTH::base64_to_input_token(std::string_view text) {
  if (text.empty() || text.size() > token_max_) return -1;
  auto bytes = base64_decode(text);
  if (!bytes || bytes->empty()) return -1;
  std::string_view inner;
  const int rc = parseNegTokenInit(*bytes, inner);
  if (rc == SPNEGO_OK) {
    spnego_ = true;
    input_.assign(inner);
    return rc;
  }
  input_ = std::move(*bytes);
  // The length test guarantees that index 8 exists; e.g. "NTLMSSP", a NUL and then 0x01 give
  // ntlm_type 1.
  if (rc >= 100 && rc < 200 && input_.size() > sizeof NTLM_SIGNATURE &&
      std::memcmp(input_.data(), NTLM_SIGNATURE, sizeof NTLM_SIGNATURE) == 0)
    ntlm_type_ = static_cast<unsigned char>(input_[sizeof NTLM_SIGNATURE]);
  return rc;
}

int GSS_AUTH::validate_security_credentials() {
  // An empty input is refused without calling the library.
  if (input_.empty()) return GSS_AUTH_REJECTED;
  gss_buffer_desc input{input_.size(), input_.data()};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  OM_uint32 release_minor = 0;
  {
    // The lock covers only the library call; copying and encoding the answer happen outside it.
    std::lock_guard lock(krblock);
    // The library's replay cache stays on: a captured ticket is not accepted twice.
    major = gss_accept_sec_context(&minor, &context_, global_server_creds, &input,
                                   GSS_C_NO_CHANNEL_BINDINGS, &client_, nullptr, &output, nullptr,
                                   nullptr, nullptr);
  }
  // The output token is copied and its buffer released here, so no later return path has a library
  // buffer to free.
  std::string token;
  if (output.length > 0) token.assign(static_cast<const char *>(output.value), output.length);
  gss_release_buffer(&release_minor, &output);

  // Only a completed or continuing context counts; an error is a refusal even when the
  // library produced a token (an error token would otherwise be taken for a challenge).
  if (GSS_ERROR(major)) {
    log_gss_error("gss_accept_sec_context()", __LINE__, major, minor);
    return GSS_AUTH_REJECTED;
  }
  // A continuation without a token leaves nothing to send as a challenge, so there is no verdict.
  if (major & GSS_S_CONTINUE_NEEDED) {
    if (token.empty()) {
      putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: continuation needed, but no token generated",
             "validate_security_credentials", __LINE__);
      return GSS_AUTH_FAILED;
    }
  } else if (major != GSS_S_COMPLETE) {
    return GSS_AUTH_REJECTED;
  }
  // A completed context may still carry a final token, which is encoded as well.
  if (!token.empty()) {
    if (spnego_) {
      std::string wrapped;
      // A client that spoke SPNEGO gets its answer wrapped in SPNEGO.
      const int rc = makeNegTokenTarg(token, wrapped);
      if (rc != 0) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: makeNegTokenTarg failed with rc=%d",
               "validate_security_credentials", __LINE__, rc);
        return GSS_AUTH_FAILED;
      }
      token = std::move(wrapped);
    }
    output_base64_ = base64_encode(token);
  }
  if (major & GSS_S_CONTINUE_NEEDED) {
    // Token values stay out of the log.
    putlog(LOG_SECURITY, "%s:%d: continuation needed: [%zu bytes]", "validate_security_credentials",
           __LINE__, output_base64_.size());
    return GSS_AUTH_CONTINUE;
  }
  // The client's name is read only once the context is complete.
  user_ = display_name(client_);
  if (user_.empty()) {
    putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: no user name in the accepted context",
           "validate_security_credentials", __LINE__);
    return GSS_AUTH_REJECTED;
  }
  putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", "validate_security_credentials", __LINE__,
         user_.c_str());
  return GSS_AUTH_OK;
}

// A header without a blank returns the default outcome (407, no challenge). Blanks after the
// scheme and trailing blanks, CR and LF around the token are trimmed.
KerberosOutcome try_kerberos_authentication(std::string_view authorization, const std::string &ip,
                                            std::size_t token_max) {
  KerberosOutcome outcome;
  const auto blank = authorization.find(' ');
  if (blank == std::string_view::npos) return outcome;
  const std::string_view scheme = authorization.substr(0, blank);
  std::string_view text = authorization.substr(blank + 1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);

  // A local object, so every GSS object of the attempt is freed on return.
  GSS_AUTH attempt(token_max);
  const int parsed = attempt.base64_to_input_token(text);
  if (parsed != SPNEGO_OK) {
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: parseNegTokenInit:%d kerberosTokenLength:%zu",
           "try_kerberos_authentication", __LINE__, parsed, text.size());
  }
  if (attempt.ntlm_type() >= 0) {
    putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: received type %d NTLM token", "try_kerberos_authentication",
           __LINE__, attempt.ntlm_type());
  }
  int result = GSS_AUTH_REJECTED;
  // Only a SPNEGO token that parsed and a raw token (100 to 199) reach the library; -1 is refused
  // without a log line.
  if (parsed == SPNEGO_OK || (parsed >= 100 && parsed < 200)) {
    result = attempt.validate_security_credentials();
  } else if (parsed != -1) {
    // A SPNEGO token that cannot be used (malformed, or offering another mechanism first)
    // never reaches the library.
    putlog(LOG_ERROR | LOG_SECURITY, "%s:%d: Invalid GSS-SPNEGO query [rc=%d]", "try_kerberos_authentication",
           __LINE__, parsed);
  }
  if (result == GSS_AUTH_OK) {
    outcome.status = GSS_AUTH_OK;
    outcome.user = attempt.user();
    return outcome;
  }
  // A refusal keeps status 407 with no challenge.
  if (result == GSS_AUTH_REJECTED) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %.*s", ip.c_str(),
           "try_kerberos_authentication", __LINE__, static_cast<int>(scheme.size()), scheme.data());
    return outcome;
  }
  // Both CONTINUE and FAILED keep status 407; only CONTINUE with a token gets a challenge.
  if (result == GSS_AUTH_CONTINUE && !attempt.output_base64().empty())
    outcome.challenge = std::string(scheme) + " " + attempt.output_base64();
  putlog(LOG_WARNING | LOG_SECURITY, "%s:%d: state:%d  challenge:[%zu bytes]", "try_kerberos_authentication",
         __LINE__, result, outcome.challenge.size());
  return outcome;
}
