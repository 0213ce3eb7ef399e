// Relay of NTLM and Negotiate tokens to the sign-on service: one HTTP exchange per client
// token on a connection held in conn->server for the length of the handshake. The service
// answers 407 with the next challenge or 200 with the user name, both in Proxy-Authenticate.
#pragma once

#include <cstddef>
#include <string>

#include "http/connection.h"

// Where the service listens; the host name goes through the proxy's resolver.
struct NtlmRelayService {
  std::string host = "quillmoss-sso";
  int port = 8080;
};
// The service used by every handshake from now on (tests point it at a loopback server).
void ntlm_relay_set_service(const NtlmRelayService &service);
NtlmRelayService ntlm_relay_service();

// Results of validate_auth_tracking.
enum NtlmRelayResult : int {
  NTLM_RELAY_AUTHENTICATED = 200,  // auth_user set, auth_state 2
  NTLM_RELAY_CHALLENGE = 407,      // auth_challenge holds the challenge for the client
  NTLM_RELAY_FAILED = 500,         // no usable answer: the handshake ends unauthenticated
};

// Largest answer body read and dropped to keep the service connection usable.
constexpr std::size_t NTLM_RELAY_BODY_MAX = 65536;

// Opens the service connection when conn->server is empty; 0 or -1.
int make_new_httpauth_socket(CONNECTION_T *conn);
// Sends what is queued on the service connection.
void flush_httpauth_socket(CONNECTION_T *conn);
// Flushes and drops the service connection; conn->server is empty afterwards.
void close_httpauth_socket(CONNECTION_T *conn);

// One exchange: relays the Proxy-Authorization value of conn->header, naming the client as
// client_address (the address the access rules settled on, forwarders already judged). A
// client token longer than token_max is not sent; a challenge or user name longer than it is
// a failure. An answer 200 without a user name is a failure, never a sign-on.
int validate_auth_tracking(CONNECTION_T *conn, const std::string &client_address, std::size_t token_max);

// Sends auth_challenge to the client (401 for an origin-form request, 407 otherwise) after
// reading and dropping a body the pending request announced, then reads the client's next
// request into conn->header. 0 when it carries Proxy-Authorization; -1 otherwise, with the
// client connection no longer kept alive.
int send_auth_request_to_client(CONNECTION_T *conn);

// The whole handshake for the pending request: Kerberos first (when the acceptor is set up),
// then the relay until the service accepts or refuses or the client stops. 200 when the
// connection is signed on (auth_state 2, auth_user set), 407 otherwise. A request read during
// the handshake that its URL commands answer with a redirection is dropped: conn->header is
// then empty and conn->log_entry holds its record, for the caller to write.
int ntlm_communicate(CONNECTION_T *conn, const std::string &client_address, std::size_t token_max);

// Start-up: sets up the Kerberos acceptor for `principal` (option -K; a failure is logged and
// leaves only the relay) and installs the handshake into the access rules.
void ntlm_relay_start(const std::string &principal);
