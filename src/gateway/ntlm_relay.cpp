/*
 * Runs the proxy's single sign-on handshake. ntlm_communicate first tries the Kerberos acceptor on
 * the request's token; failing that, it opens a connection to the relay service and alternates
 * validate_auth_tracking and send_auth_request_to_client. Each round sends the client's
 * Proxy-Authorization to the service as an HTTP GET and reads the answer head. The answer then
 * signs the connection on (200), hands a challenge to the client and reads the client's next
 * request (407), or ends the handshake. The service endpoint is process-wide state guarded by a
 * mutex and copied out for each use. The service connection sits in conn->server for one handshake
 * and is closed when ntlm_communicate ends.
 */
#include "gateway/ntlm_relay.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "auth/kerberos.h"
#include "auth/ldap_profile.h"
#include "core/log.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/urlcommand.h"
#include "net/dns.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/access.h"

namespace {

// Value of conn->auth_state once a connection is signed on; SSO_SERVICE_FAILED marks a service
// that failed during an exchange.
constexpr int SSO_AUTHENTICATED = 2;
constexpr int SSO_SERVICE_FAILED = -1;
// Seconds allowed for connecting to the service.
constexpr int SERVICE_CONNECT_TIMEOUT = 10;

// Guards service_endpoint; readers take a copy under the lock, so a handshake keeps the endpoint
// it started with.
std::mutex service_lock;
NtlmRelayService service_endpoint;

// auth_scheme 1 is logged as NTLM, and any other value as Negotiate.
const char *scheme_name(const CONNECTION_T *conn) { return conn->auth_scheme == 1 ? "NTLM" : "Negotiate"; }

// A value that can go into a header line or a log line unchanged.
bool printable(const std::string &value) {
  // Rejects control characters and DEL, so a relayed value cannot end a header line early with CR
  // or LF; bytes 0x80 and above pass.
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Reads the answer head line by line, bounded by the head limits; empty when it broke off.
std::string read_head(Socket *s, int timeout) {
  std::string head;
  std::string line;
  for (;;) {
    line.clear();
    // Each line may take HEADER_LINE_MAX plus two bytes, leaving room for CR LF; a timeout, close
    // or error (n <= 0) gives the empty result, which callers treat as a read failure.
    const ssize_t n = s->GetLine(&line, timeout, HEADER_LINE_MAX + 2);
    if (n <= 0) return {};
    head += line;
    // The whole head is bounded as well: once it passes HEADER_MAX bytes, the read is abandoned.
    if (head.size() > HEADER_MAX) return {};
    // A bare line ends the head and is returned with it. Example: "\r\n" then "HTTP/1.1 407
    // ...\r\n": after the first line the head equals that line alone, so it is cleared.
    if (line == "\r\n" || line == "\n") {
      if (head.size() == line.size()) {  // empty lines before the head
        head.clear();
        continue;
      }
      return head;
    }
  }
}

// Reads and drops a body announced by Content-Length; false when it cannot be framed or read.
bool drop_body(Socket *s, const HEADER &h, int timeout) {
  // Without a length the body runs until the service closes.
  if (h.chunked || !(h.flags & HDR_LENGTH)) return false;
  // A length over NTLM_RELAY_BODY_MAX is not read, so the connection cannot go on; a length of 0
  // reads nothing and succeeds.
  if (h.content_length > NTLM_RELAY_BODY_MAX) return false;
  std::size_t left = h.content_length;
  char buf[4096];
  while (left > 0) {
    const ssize_t n = s->Read(buf, static_cast<ssize_t>(std::min(left, sizeof buf)), timeout);
    // Short reads loop; a close or timeout before the announced length fails.
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Replaced under service_lock; handshakes already running keep the copy they took.
void ntlm_relay_set_service(const NtlmRelayService &service) {
  std::lock_guard g(service_lock);
  service_endpoint = service;
}

NtlmRelayService ntlm_relay_service() {
  std::lock_guard g(service_lock);
  return service_endpoint;
}

int make_new_httpauth_socket(CONNECTION_T *conn) {
  // A connection already held in conn->server is reused, so every round of one handshake goes over
  // the same socket.
  if (conn->server) return 0;
  const NtlmRelayService service = ntlm_relay_service();
  const int fd = net_connect(service.host.c_str(), service.port, SERVICE_CONNECT_TIMEOUT);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_SECURITY, "creating new %s connection:%d", service.host.c_str(), -1);
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] connection failed to %s:%d", conn->ip.c_str(),
           service.host.c_str(), service.port);
    return -1;
  }
  putlog(LOG_DEBUG | LOG_SECURITY, "creating new %s connection:%d", service.host.c_str(), fd);
  // conn->server owns the descriptor from here; close_httpauth_socket releases it.
  conn->server = std::make_unique<Socket>(fd);
  return 0;
}

void flush_httpauth_socket(CONNECTION_T *conn) {
  if (conn->server) conn->server->Flush();
}

void close_httpauth_socket(CONNECTION_T *conn) {
  // Flushed before the reset, so queued bytes are sent before the socket is dropped.
  flush_httpauth_socket(conn);
  conn->server.reset();
}

int validate_auth_tracking(CONNECTION_T *conn, const std::string &client_address, std::size_t token_max) {
  const NtlmRelayService service = ntlm_relay_service();
  const char *host = service.host.c_str();
  // Cleared first, so no failure below can leave a challenge from an earlier round for the caller
  // to send.
  conn->auth_challenge.clear();
  // Needs both the service connection opened by make_new_httpauth_socket and a parsed request.
  if (!conn->server || !conn->header) return NTLM_RELAY_FAILED;
  const std::string &token = conn->header->proxy_authorization;
  // An over-long or unprintable token is the client's fault: it is not relayed.
  if (token.empty() || token.size() > token_max || !printable(token) || !printable(client_address))
    return NTLM_RELAY_FAILED;

  flush_httpauth_socket(conn);
  // An absolute-form GET naming the service host in both the URL and Host. The client's token goes
  // in Proxy-Authorization and its address in X-Forwarded-For; Keep-Alive asks for the socket to
  // stay open for the next round.
  const std::string request = "GET http://" + service.host + "/authenticate HTTP/1.1\r\nHost: " + service.host +
                              "\r\nX-Forwarded-For: " + client_address + "\r\nProxy-Authorization: " + token +
                              "\r\nConnection: Keep-Alive\r\n\r\n";
  // Write, read and parse failures set auth_state to SSO_SERVICE_FAILED; the client-token checks
  // above and an unexpected answer code leave it unchanged.
  if (conn->server->Write(request.data(), static_cast<ssize_t>(request.size())) < 0 || !conn->server->Flush()) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket write failed", conn->ip.c_str(),
           scheme_name(conn), conn->requests, host);
    conn->auth_state = SSO_SERVICE_FAILED;
    return NTLM_RELAY_FAILED;
  }
  const std::string head = read_head(conn->server.get(), conn->timeout);
  if (head.empty()) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:socket read failed", conn->ip.c_str(),
           scheme_name(conn), conn->requests, host);
    conn->auth_state = SSO_SERVICE_FAILED;
    return NTLM_RELAY_FAILED;
  }
  // A head that does not parse, or parses with version 0, counts as corrupt.
  auto answer = http_header_parse_response(head);
  if (!answer || answer->version == 0) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", conn->ip.c_str(),
           scheme_name(conn), conn->requests, host);
    conn->auth_state = SSO_SERVICE_FAILED;
    return NTLM_RELAY_FAILED;
  }
  // The challenge is a token: only its size reaches the log.
  putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: %s response code:%d challenge: [%zu bytes]", "validate_auth_tracking",
         __LINE__, host, answer->code, answer->proxy_authenticate.size());
  const std::string &value = answer->proxy_authenticate;
  // The value is the next challenge on 407 and the user name on 200, so the same length and
  // character limits apply to both.
  if (value.size() > token_max || !printable(value)) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", conn->ip.c_str(),
           scheme_name(conn), conn->requests, host);
    conn->auth_state = SSO_SERVICE_FAILED;
    return NTLM_RELAY_FAILED;
  }
  if (answer->code == 200) {
    if (value.empty()) {
      putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s: authenticated without a user name", conn->ip.c_str(), host);
      conn->auth_state = SSO_SERVICE_FAILED;
      return NTLM_RELAY_FAILED;
    }
    // A non-empty Location is logged as LDAP information and makes update_dn_cache run for the new
    // user.
    conn->auth_user = value;
    conn->auth_state = SSO_AUTHENTICATED;
    putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]", conn->ip.c_str(), host,
           conn->auth_user.c_str(), answer->location.c_str());
    if (!answer->location.empty()) update_dn_cache(conn->auth_user.c_str());
    return NTLM_RELAY_AUTHENTICATED;
  }
  if (answer->code == 407) {
    // The next token must come back on this connection: without a body that can be skipped
    // or with the connection closing, the exchange cannot go on.
    if (answer->proxy_keep_alive == 0 || value.empty() || !drop_body(conn->server.get(), *answer, conn->timeout))
      return NTLM_RELAY_FAILED;
    // auth_state 0 marks a handshake in progress; the caller sends auth_challenge to the client
    // and calls again with the next token.
    conn->auth_challenge = value;
    conn->auth_state = 0;
    return NTLM_RELAY_CHALLENGE;
  }
  // Any code other than 200 or 407 ends the handshake without touching auth_state.
  putlog(LOG_ERROR | LOG_SECURITY, "code:%d challenge: [%zu bytes]", answer->code, value.size());
  return NTLM_RELAY_FAILED;
}

int send_auth_request_to_client(CONNECTION_T *conn) {
  // HEADER_TRANSPARENT requests get the challenge in the origin-server form.
  const bool www = conn->header && conn->header->type == HEADER_TRANSPARENT;
  auto head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->code = www ? 401 : 407;
  head->content_length = 0;
  head->flags = HDR_LENGTH;
  head->headers.push_back({true, "Proxy-support", "Session-Based-Authentication"});
  head->headers.push_back({true, www ? "WWW-Authenticate" : "Proxy-Authenticate", conn->auth_challenge});
  // The next token must come on this same client connection, so keep-alive is forced on here;
  // every failure path below turns it off.
  conn->keepalive_client = 1;
  // A body sent with a handshake message must not be read as the next request.
  if (conn->header && (conn->header->chunked || ((conn->header->flags & HDR_LENGTH) && conn->header->content_length > 0))) {
    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "send_auth_request_to_client",
           __LINE__);
    // The announced body is read off the client and dropped; if that fails, the connection cannot
    // be reused.
    if (!http_transfer_discard(conn, 0)) {
      conn->keepalive_client = 0;
      return -1;
    }
  }
  if (header_send(head.get(), conn, 0, 2) < 0) {
    conn->keepalive_client = 0;
    return -1;
  }
  std::string raw;
  std::unique_ptr<HEADER> next;
  // Only a head that both arrives (HEADER_OK) and parses as a request counts as the client's
  // answer.
  if (header_get(conn, 0, conn->timeout, &raw) == HEADER_OK) next = http_header_parse_request(raw);
  if (!next) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] no response from client", conn->ip.c_str());
    conn->keepalive_client = 0;
    return -1;
  }
  const std::string loggable = header_loggable(raw);
  putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] client authentication response headers:\n%s", conn->ip.c_str(),
         loggable.c_str());
  // conn->header takes the new request before the Proxy-Authorization check, so even when that
  // check fails the caller sees the replaced request.
  conn->header = std::move(next);
  if (conn->header->proxy_authorization.empty()) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s",
           conn->ip.c_str(), conn->requests, loggable.c_str());
    conn->keepalive_client = 0;
    return -1;
  }
  return 0;
}

int ntlm_communicate(CONNECTION_T *conn, const std::string &client_address, std::size_t token_max) {
  // Without a parsed request there is nothing to relay, so the answer is 407.
  if (!conn->header) return 407;
  if (kerberos_ready()) {
    const KerberosOutcome k = try_kerberos_authentication(conn->header->proxy_authorization, conn->ip, token_max);
    if (k.status == GSS_AUTH_OK) {
      conn->auth_user = k.user;
      conn->auth_state = SSO_AUTHENTICATED;
    }
  } else {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] kerberos: not setup", conn->ip.c_str());
  }
  // auth_state is read as the connection holds it, so a connection already at SSO_AUTHENTICATED
  // with a user name also returns 200 without the relay.
  if (conn->auth_state == SSO_AUTHENTICATED && !conn->auth_user.empty()) {
    putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", conn->ip.c_str(), scheme_name(conn),
           conn->requests, conn->auth_user.c_str());
    return 200;
  }
  const NtlmRelayService service = ntlm_relay_service();
  // Starts as CHALLENGE so that the loop runs at least once; when the client stops answering,
  // result is still CHALLENGE and 407 is returned.
  int result = NTLM_RELAY_CHALLENGE;
  bool replaced = false;
  // A service host that does not resolve skips the relay, giving 407.
  if (!net_dns(service.host.c_str())) {
    putlog(LOG_WARNING | LOG_SECURITY, "%s attempt alternative authentication to %s", "CAN NOT", service.host.c_str());
  } else {
    putlog(LOG_DEBUG | LOG_SECURITY, "%s attempt alternative authentication to %s", "WILL", service.host.c_str());
    if (make_new_httpauth_socket(conn) == 0) {
      // Example: the service answers 407 twice, then 200. The calls run validate, send, validate,
      // send, validate; the last returns AUTHENTICATED, the loop ends, and 200 is returned.
      while (result == NTLM_RELAY_CHALLENGE) {
        result = validate_auth_tracking(conn, client_address, token_max);
        if (result != NTLM_RELAY_CHALLENGE) break;
        // Compared while the old request is still alive, so a new one cannot share its address.
        const HEADER *before = conn->header.get();
        const int sent = send_auth_request_to_client(conn);
        if (conn->header.get() != before) replaced = true;
        if (sent != 0) break;
      }
    }
  }
  // Closed on every path, so each handshake opens a new service connection.
  close_httpauth_socket(conn);
  // The pipeline took the URL commands from the request that started the handshake; the one
  // read during it has not been through them. A redirection already answered it: it goes no
  // further, and its access-log record is the caller's to write.
  if (replaced && conn->header && url_command_extract(conn) == 0) {
    // Its body was never read, so the client connection is not kept for a further request.
    if (request_body_unread(*conn)) conn->keepalive_client = 0;
    conn->header.reset();
    conn->log_entry.refused(400, "security-restrictions", "invalid url command");
  }
  // Every result except AUTHENTICATED, FAILED included, maps to 407.
  return result == NTLM_RELAY_AUTHENTICATED ? 200 : 407;
}

void ntlm_relay_start(const std::string &principal) {
  // A failure here is only logged; the hook below is installed either way.
  if (setup_gss_service_name(principal) != 0 || Acquire_Server_Credentials() != 0)
    putlog(LOG_ERROR | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
  // Tokens and challenges are bounded like any header line.
  access_sso_hook = [](CONNECTION_T *conn, const std::string &address) {
    return ntlm_communicate(conn, address, HEADER_LINE_MAX);
  };
}
