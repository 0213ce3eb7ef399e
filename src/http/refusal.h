// The answers the proxy makes in place of the server: one refusal routine driven by one table,
// so each exit of a request writes exactly one access-log record; and whether a request is for
// the web interface, which every section exempts alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CONNECTION_T;

// Whether a request is for the web interface (may turn an origin-form request into a
// proxy-form one); installed by the web interface at start-up. Null: the rule of
// isthis_interface_request below.
extern bool (*interface_request_hook)(CONNECTION_T *conn);

// Whether the request is for the web interface's host "quillmoss.cfg": a proxy-form (or any
// non-origin-form) request whose host is that name; an origin-form request whose path begins
// with "/quillmoss.cfg", or whose Host line is that name (the request then becomes proxy-form).
// False without a connection or a head. Case is ignored throughout.
bool isthis_interface_request(CONNECTION_T *conn);

inline constexpr std::string_view INTERFACE_HOST = "quillmoss.cfg";

// ---- refusals ----------------------------------------------------------------------------

// Every answer of the pipeline made in place of the server, in the order in which they can
// happen. One row of REFUSALS each.
enum Refusal : int {
  REFUSE_MALFORMED_HEADER = 0,  // header_get or the parser refused the head (400, 414, 431, 408)
  REFUSE_KEEPALIVE_TIMEOUT,     // a kept-alive client sent no next request in time: no answer
  REFUSE_URLCOMMAND_REDIRECT,   // url_command_extract already answered with a redirection
  REFUSE_PROCESSOR_UNPARSABLE,  // request-head processors left an unparsable head
  REFUSE_PROCESSOR_EMPTY,       // request-head processors left no head
  REFUSE_LIMIT_TIME,            // a limits rule refuses requests within its time range
  REFUSE_LIMIT_REQUESTS,        // a limits rule's request quota is used up
  REFUSE_BODY_INCOMPLETE,       // the announced request body did not arrive
  REFUSE_UPLOAD_LIMIT,
  REFUSE_CONNECT_METHOD,        // CONNECT without ACCESS_CONNECT
  REFUSE_CONNECT_PORT,          // CONNECT to a port outside the general section's range
  REFUSE_NOT_PERMITTED,         // origin form without ACCESS_TRANSPARENT, proxy form without ACCESS_PROXY
  REFUSE_INTERFACE_DENIED,      // web interface request without ACCESS_INTERFACE
  REFUSE_NO_INTERFACE,          // web interface request while no interface handler is installed
  REFUSE_NO_HOST,               // origin form without a usable Host line
  REFUSE_OWN_PORT,              // origin form aimed at the proxy's own listener port
  REFUSE_CACHE_INVALID,         // the cache holds an object its rules cannot serve
  REFUSE_OFFLINE_MISS,          // "offline" URL command and nothing cached
  REFUSE_SCHEME,                // a scheme no handler serves
  REFUSE_CONNECTION_FAILED,     // no server connection and nothing cached
  REFUSE_BAD_RESPONSE,          // the server gave no usable response and nothing was sent yet
  REFUSAL_COUNT,
};

// What happens to the connection's keep-alive decision.
enum RefusalKeepAlive : int {
  KEEPALIVE_UNCHANGED = 0,
  KEEPALIVE_CLEAR_CLIENT,  // keepalive_client = 0: the client connection closes after this
  KEEPALIVE_CLEAR_BOTH,    // keepalive_client = keepalive_server = 0
};

// What happens to the template variables "FILTER" and "REASON".
enum RefusalVariables : int {
  VARIABLES_UNCHANGED = 0,
  VARIABLES_REMOVED,
  VARIABLES_SET,  // removed, then set to filter_var and reason_var
};

// Values of one refusal that the table cannot know.
struct RefusalDetail {
  std::string text;              // the reason text of rows whose reason is formatted
  int status = 0;                // page and logged status of rows that take it from here
  std::string template_name;     // the page of rows whose template is chosen by the caller
  uint64_t amount = 0;           // bytes: announced body size (upload limit)
  uint64_t limit = 0;            // bytes: the limit that refused it
  int port = 0;
};

struct RefusalRow {
  Refusal which;
  // Writes the diagnostic line(s); null: none.
  void (*log)(const CONNECTION_T &conn, const RefusalDetail &detail);
  const char *template_name;  // null: the detail's template_name, or no page when that is empty
  RefusalVariables variables;
  const char *filter_var;     // "FILTER" value
  const char *reason_var;     // "REASON" value; null: the detail's text
  int status;                 // of the page and the record; 0: the detail's status
  const char *section;        // record's filter name
  const char *reason;         // record's reason; null: the detail's text
  int cachecode;
  RefusalKeepAlive keepalive;
  bool logs_amount;           // the record's size is the detail's amount instead of 0
};

// The table, indexed by Refusal.
extern const RefusalRow REFUSALS[REFUSAL_COUNT];

// Refuses the request as the row says: logs its line, applies its keep-alive effect (a request
// whose announced body was not read also loses keep-alive: its bytes would be read as the next
// request), sets the variables, sends the page with the row's status, fills the access-log record (peer code DIRECT,
// peer host "quillmoss", size 0 unless the row says otherwise) and writes it in both formats.
void request_refuse(CONNECTION_T *conn, Refusal which, const RefusalDetail &detail = {});

// Writes the connection's access-log record in both formats.
void request_log_write(CONNECTION_T *conn);

// The request announced a body that is still in the client socket: another request can no
// longer be read from the connection.
bool request_body_unread(const CONNECTION_T &conn);
