// SPNEGO tokens (RFC 4178) around Kerberos tokens: unwrapping a client's NegTokenInit and
// wrapping the acceptor's answer in a NegTokenTarg. The reader trusts no length in the token:
// every DER element must lie inside the bytes that arrived.
#pragma once

#include <string>
#include <string_view>

// Results of parseNegTokenInit. 0 and the 100 range are fixed by callers: 0 gives the inner
// Kerberos token, 100 to 199 say the bytes are not SPNEGO at all (use them as they are), any
// other value is a SPNEGO token that cannot be used.
enum SpnegoResult : int {
  SPNEGO_OK = 0,
  SPNEGO_NOT_GSS = 100,        // does not start as a GSS-API initial context token
  SPNEGO_OTHER_MECH = 101,     // a GSS-API token of another mechanism (e.g. raw Kerberos)
  SPNEGO_NOT_INIT = 102,       // a later SPNEGO message, not an initial one
  SPNEGO_MALFORMED = 200,      // a DER length or tag that does not fit the data
  SPNEGO_NOT_KERBEROS = 201,   // the first mechanism offered is not Kerberos V5
  SPNEGO_NO_MECH_TOKEN = 202,  // Kerberos offered but no mechanism token carried
};

// Reads a NegTokenInit wrapped in the GSS-API initial context token. On SPNEGO_OK, token views
// the Kerberos mechanism token inside data.
int parseNegTokenInit(std::string_view data, std::string_view &token);

// Wraps an acceptor's answer into a NegTokenTarg (accept-completed, mechanism Kerberos V5 under
// its Microsoft identifier, no MIC). Returns 0; -1 when the token is too large to encode.
int makeNegTokenTarg(std::string_view token, std::string &out);
