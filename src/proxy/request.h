// The request loop: a request thread serves one client connection request after request
// (process_entry), and one request runs from its head to its answer (handle_request). Every
// answer the proxy makes itself in place of the server goes through one refusal routine
// driven by one table, so each exit writes exactly one access-log record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/refusal.h"

class Filebuf;
struct CONNECTION_T;

// ---- handlers installed at start-up ----------------------------------------------------------
// Each hook is set once by config() before any request thread runs; a null hook has the safe
// behaviour written beside it.

// The HTTP exchange on the connection's `server` (or from its cache entry). 1: the request
// was answered and its access-log record written. -1: the server could not be used; no record
// was written, and the client may already hold an answer from header_get_reconnect (the loop
// answers 502 "badresponse" when it holds none). Null: every HTTP request gets that 502.
extern int (*protocol_http_hook)(CONNECTION_T *conn);
// The FTP gateway, with the contract of protocol_http_hook. Null: "ftp" is a scheme the proxy
// does not handle ("badprotocol", before any server connection is opened).
extern int (*protocol_ftp_hook)(CONNECTION_T *conn);
// The request-body processors: false when they answered the request (the loop then writes
// the record). Null: the request goes on.
extern bool (*process_request_hook)(CONNECTION_T *conn, Filebuf *body);
// Sets keepalive_client from the request head. Null: keepalive_check_client_default.
extern void (*keepalive_check_client_hook)(CONNECTION_T *conn);
// Reads a whole body (side 0: the request's, from the client) into a new buffer; null when it
// did not arrive whole. Null hook: request bodies are never buffered, always streamed by the
// protocol handler (CONN_BIGUPLOAD).
extern std::unique_ptr<Filebuf> (*http_transfer_filebuf_hook)(CONNECTION_T *conn, int side);
// Whether the client accepts compressed content. Null: true, so the proxy never asks a server
// for an encoding it might not be able to undo.
extern bool (*accepts_encoded_content_hook)(CONNECTION_T *conn);
// The handler of the web interface's requests (interface_request_hook of http/refusal.h tells
// which they are): it answers the request completely, record included. Null: a 404 "nofile"
// page.
extern void (*interface_handle_request_hook)(CONNECTION_T *conn);
// Site-category lookup before the profiles are computed. Null: no categories.
extern void (*orvex_first_hook)(CONNECTION_T *conn);

// Pages of URL commands; each answers the request completely, record included. A null page
// leaves its command without effect.
struct UrlCommandPages {
  void (*limits)(CONNECTION_T *conn) = nullptr;
  void (*profiles)(CONNECTION_T *conn) = nullptr;
  void (*cache)(CONNECTION_T *conn) = nullptr;
  void (*filter)(CONNECTION_T *conn) = nullptr;
  void (*proxytest)(CONNECTION_T *conn) = nullptr;
};
extern UrlCommandPages url_command_pages;

// Performance-log counters; null entries are not counted.
struct RequestCounters {
  void (*connection_handled)(unsigned client_id) = nullptr;  // first request of a connection
  void (*request_completed)() = nullptr;
};
extern RequestCounters request_counters;

// keepalive_client from the request alone: 0 with CONN_FAILED or CONN_CLIENT_GONE (then
// keepalive_server too) or for a CONNECT, else 1 unless the request's keep_alive or
// proxy_keep_alive is 0.
void keepalive_check_client_default(CONNECTION_T *conn);

// ---- the loop ----------------------------------------------------------------------------

// Thread start routine of request threads (request_thread_start): serves the connection it is
// given, then waits THREAD_TIMEOUT seconds for another one handed over by the client pool;
// ends the thread when none comes. Owns the connection it serves until it parks it in the
// client pool or closes it.
void *process_entry(void *connection);

enum RequestOutcome : int {
  REQUEST_SERVED = 0,  // a request was read and ended (answered, refused or failed)
  REQUEST_NO_HEAD,     // nothing arrived on a new connection: park it without counting a request
  REQUEST_CLOSED,      // the client left before a head arrived; nothing is owed to it
};

// Runs one request of the connection to its end.
RequestOutcome handle_request(CONNECTION_T *conn);

// Everything a request left on the connection goes: URL commands, body, response head,
// variables, profiles, groups, permissions (access_flags), bypass bits, route, per-request
// limits and flags, categories, tunnel_owner. The server socket goes to the server pool when
// keepalive_server is 1 and it is still healthy, else it is closed. CONN_CLIENT_GONE is the
// only flag kept, for the caller to read. The request head is released last (the pool key is
// taken from it).
void request_reset(CONNECTION_T *conn);
