// Kerberos sign-on through GSS-API: the acceptor credentials of the proxy, set up once at
// start-up, and the acceptance of one client token (raw or wrapped in SPNEGO) per attempt.
#pragma once

#include <gssapi/gssapi.h>

#include <cstddef>
#include <string>
#include <string_view>

// Results of GSS_AUTH::validate_security_credentials and of an attempt.
enum GssResult : int {
  GSS_AUTH_OK = 200,        // the context is complete: the client is known
  GSS_AUTH_CONTINUE = 407,  // another round is needed; the output token goes to the client
  GSS_AUTH_REJECTED = -1,   // the token was refused
  GSS_AUTH_FAILED = 500,    // no verdict: the acceptor or the answer could not be built
};

// Imports the service principal: `principal` when non-empty ("GSS_C_NO_NAME" accepts for any
// name held in the key table), else "HTTP@" the host name. 0 or -1.
int setup_gss_service_name(const std::string &principal);
// Acquires acceptor credentials for the imported name; success makes kerberos_ready() true.
// 0 or -1.
int Acquire_Server_Credentials();
// The canonical name of this host, empty when it cannot be found.
std::string gethost_name();
bool kerberos_ready();
// Releases the name and the credentials; kerberos_ready() is false afterwards.
void kerberos_release();

// One acceptance attempt; owns every GSS object it creates.
class GSS_AUTH {
 public:
  // token_max bounds the Base64 text of a client token.
  explicit GSS_AUTH(std::size_t token_max) : token_max_(token_max) {}
  ~GSS_AUTH();
  GSS_AUTH(const GSS_AUTH &) = delete;
  GSS_AUTH &operator=(const GSS_AUTH &) = delete;

  // Decodes the Base64 text and unwraps SPNEGO. Returns the result of parseNegTokenInit (0 or
  // 100 to 199 leave an input token to accept), or -1 for a text that is not Base64, is empty
  // or exceeds the bound.
  int base64_to_input_token(std::string_view text);
  // Accepts the input token with the process's credentials; a GssResult.
  int validate_security_credentials();

  bool spnego() const { return spnego_; }
  const std::string &user() const { return user_; }
  const std::string &output_base64() const { return output_base64_; }
  // Type byte of a raw NTLM message given instead of a Kerberos token, or -1.
  int ntlm_type() const { return ntlm_type_; }

 private:
  std::size_t token_max_;
  std::string input_;
  bool spnego_ = false;
  int ntlm_type_ = -1;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  gss_name_t client_ = GSS_C_NO_NAME;
  std::string output_base64_;
  std::string user_;
};

// Outcome of try_kerberos_authentication.
struct KerberosOutcome {
  int status = GSS_AUTH_CONTINUE;  // 200 signed on, 407 not (yet)
  std::string user;                // on 200, never empty
  std::string challenge;           // on 407 with a continuation: "<scheme> <Base64 token>"
};

// One Kerberos attempt for the client's Proxy-Authorization value ("<scheme> <token>").
KerberosOutcome try_kerberos_authentication(std::string_view authorization, const std::string &ip,
                                            std::size_t token_max);
