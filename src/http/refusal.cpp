/*
 * Turns each refusal of the request pipeline into one uniform outcome, described by a row of the
 * REFUSALS table: its log line, template page, FILTER and REASON variables, status, access-log
 * fields and keep-alive effect. request_refuse looks the row up and applies it in a fixed order:
 * log line, keep-alive, variables, page, then the access-log entry, which is written last once
 * every field is set. A compile-time check keeps the table indexed by the Refusal value.
 * isthis_interface_request decides whether a request is aimed at the built-in web interface, and
 * defers to an installed hook when there is one.
 */
#include "http/refusal.h"

#include <strings.h>

#include "core/log.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "logs/accesslog.h"

// Null unless another module installs it; when set, its answer alone decides
// isthis_interface_request.
bool (*interface_request_hook)(CONNECTION_T *) = nullptr;

namespace {

// Assertion lines name the request module: these are the refusals of its pipeline.
constexpr const char *MODULE = "src/request";

const char *ip_of(const CONNECTION_T &c) { return c.ip.c_str(); }
// These helpers give an empty string when no header was parsed, so log lines can still be written
// for refusals that happen before or during parsing.
const char *host_of(const CONNECTION_T &c) { return c.header ? c.header->host.c_str() : ""; }
const char *file_of(const CONNECTION_T &c) { return c.header ? c.header->file.c_str() : ""; }

// ---- refusal log lines -------------------------------------------------------------------

void log_malformed(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request: invalid header recieved from client", ip_of(c));
}
void log_keepalive_timeout(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", ip_of(c), "keepalive timeout");
}
void log_unparsable(const CONNECTION_T &, const RefusalDetail &) {
  putlog(LOG_WARNING | LOG_HEADER, "request processors returned invalid headers");
}
void log_emptied(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_WARNING | LOG_HEADER, "[IP:%s] request processors returned empty headers", ip_of(c));
}
void log_body_incomplete(const CONNECTION_T &c, const RefusalDetail &d) {
  // The byte count comes from the caller's detail, so that caller must fill amount for this
  // refusal.
  putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] request body of %zu bytes did not arrive", ip_of(c),
         static_cast<std::size_t>(d.amount));
}
void log_limit_time(const CONNECTION_T &, const RefusalDetail &) {
  putlog(LOG_LIMITS, "blocked: time limit restrictions");
}
void log_upload_limit(const CONNECTION_T &, const RefusalDetail &d) {
  // Both numbers come from the detail: amount is the upload size and limit is the configured cap.
  putlog(LOG_LIMITS, "blocked: upload: %zu bytes, upload limit :%zu bytes",
         static_cast<std::size_t>(d.amount), static_cast<std::size_t>(d.limit));
}
void log_connect_method(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", ip_of(c));
}
void log_connect_port(const CONNECTION_T &c, const RefusalDetail &d) {
  putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", ip_of(c),
         d.port);
}
void log_not_permitted(const CONNECTION_T &c, const RefusalDetail &d) {
  putlog(LOG_SECURITY, "[IP:%s] Blocked: Security Breach: %s", ip_of(c), d.text.c_str());
}
void log_interface_denied(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface not permitted", ip_of(c));
}
void log_no_interface(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] no web interface to answer the request", ip_of(c));
}
void log_no_host(const CONNECTION_T &c, const RefusalDetail &) {
  // A missing host is logged twice, once as a security event and once as a URL-filter block with
  // whatever host and path are known.
  putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", ip_of(c));
  putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", ip_of(c), host_of(c), file_of(c));
}
void log_own_port(const CONNECTION_T &c, const RefusalDetail &d) {
  putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", ip_of(c), d.port);
}
void log_cache_invalid(const CONNECTION_T &, const RefusalDetail &) {
  putlog(0, "Please re-check rules in the Caching Section");
}
void log_offline_miss(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_DEBUG | LOG_CACHE, "[IP:%s] offline: not in the cache: %s", ip_of(c),
         c.header ? c.header->url.c_str() : "");
}
void log_scheme(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", ip_of(c),
         c.header ? c.header->proto.c_str() : "");
  putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", ip_of(c), host_of(c), file_of(c));
}
void log_connection_failed(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", ip_of(c), host_of(c));
}
void log_bad_response(const CONNECTION_T &c, const RefusalDetail &) {
  putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] no usable response from server: %s", ip_of(c),
         host_of(c));
}

}  // namespace

// True when the request body was not fully read. A chunked body always counts as unread, because
// nothing here tracks chunk progress. A counted body counts only when HDR_LENGTH is set and the
// length is nonzero, and then only if postbody is missing or shorter. Example: Content-Length 100
// with 40 bytes in postbody gives true; no header, or Content-Length 0, gives false.
bool request_body_unread(const CONNECTION_T &c) {
  const HEADER *h = c.header.get();
  if (!h) return false;
  if (h->chunked) return true;
  if (!(h->flags & HDR_LENGTH) || h->content_length == 0) return false;
  return !c.postbody || c.postbody->length() < h->content_length;
}

// clang-format off
constexpr RefusalRow REFUSALS[REFUSAL_COUNT] = {
  // which, log, template, variables, FILTER, REASON,
  //   status (page and record), section, reason, cache code, keep-alive, size is the amount
  {REFUSE_MALFORMED_HEADER, log_malformed, "badrequest", VARIABLES_UNCHANGED, nullptr, nullptr,
   0, "security-restrictions", "invalid headers", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_KEEPALIVE_TIMEOUT, log_keepalive_timeout, nullptr, VARIABLES_UNCHANGED, nullptr, nullptr,
   408, "security-restrictions", "keepalive timeout", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_URLCOMMAND_REDIRECT, nullptr, nullptr, VARIABLES_UNCHANGED, nullptr, nullptr,
   400, "security-restrictions", "invalid url command", CACHECODE_TCP_DENIED, KEEPALIVE_UNCHANGED, false},
  {REFUSE_PROCESSOR_UNPARSABLE, log_unparsable, "badrequest", VARIABLES_UNCHANGED, nullptr, nullptr,
   400, "security-restrictions", "invalid headers", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_PROCESSOR_EMPTY, log_emptied, "badrequest", VARIABLES_UNCHANGED, nullptr, nullptr,
   400, "security-restrictions", "invalid headers", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_LIMIT_TIME, log_limit_time, nullptr, VARIABLES_SET, "User Limits", "Time Limits",
   403, "limit-section", "time limit restrictions", CACHECODE_TCP_DENIED, KEEPALIVE_UNCHANGED, false},
  {REFUSE_LIMIT_REQUESTS, nullptr, nullptr, VARIABLES_SET, "User Limits", "Max Requests",
   403, "limit-section", "max-requests restrictions", CACHECODE_TCP_DENIED, KEEPALIVE_UNCHANGED, false},
  {REFUSE_BODY_INCOMPLETE, log_body_incomplete, "badrequest", VARIABLES_UNCHANGED, nullptr, nullptr,
   400, "security-restrictions", "incomplete request body", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_UPLOAD_LIMIT, log_upload_limit, "uploadlimit", VARIABLES_SET, "Upload Limits", nullptr,
   403, "limit_section", nullptr, CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, true},
  {REFUSE_CONNECT_METHOD, log_connect_method, "noaccess", VARIABLES_SET, "Security", "CONNECT Method",
   403, "security", "CONNECT Method", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_CONNECT_PORT, log_connect_port, "noaccess", VARIABLES_SET, "security-restrictions", nullptr,
   403, "security-restrictions", nullptr, CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_NOT_PERMITTED, log_not_permitted, "noaccess", VARIABLES_SET, "security-restrictions", nullptr,
   403, "security", nullptr, CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_INTERFACE_DENIED, log_interface_denied, "noaccess", VARIABLES_SET, "interface", "web interface not permitted",
   403, "interface", "web interface not permitted", CACHECODE_TCP_DENIED, KEEPALIVE_UNCHANGED, false},
  {REFUSE_NO_INTERFACE, log_no_interface, "nofile", VARIABLES_SET, "interface", "web interface not available",
   404, "interface", "web interface not available", CACHECODE_TCP_DENIED, KEEPALIVE_UNCHANGED, false},
  {REFUSE_NO_HOST, log_no_host, "nofile", VARIABLES_SET, "Security", "malformatted request",
   403, "security", "malformatted request", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_OWN_PORT, log_own_port, "nofile", VARIABLES_SET, "security-restrictions", nullptr,
   405, "security-restrictions", nullptr, CACHECODE_TCP_DENIED, KEEPALIVE_UNCHANGED, false},
  {REFUSE_CACHE_INVALID, log_cache_invalid, "error", VARIABLES_UNCHANGED, nullptr, nullptr,
   404, nullptr, nullptr, CACHECODE_TCP_REF_FAIL_HIT, KEEPALIVE_UNCHANGED, false},
  {REFUSE_OFFLINE_MISS, log_offline_miss, "nocache", VARIABLES_UNCHANGED, nullptr, nullptr,
   404, "cache", "offline", CACHECODE_TCP_MISS, KEEPALIVE_UNCHANGED, false},
  {REFUSE_SCHEME, log_scheme, "badprotocol", VARIABLES_SET, "Security", "URL Filtering Policy",
   403, "security", "bad protocol", CACHECODE_TCP_DENIED, KEEPALIVE_CLEAR_CLIENT, false},
  {REFUSE_CONNECTION_FAILED, log_connection_failed, nullptr, VARIABLES_REMOVED, nullptr, nullptr,
   503, nullptr, nullptr, CACHECODE_TCP_CONNECTION_FAILED, KEEPALIVE_CLEAR_BOTH, false},
  {REFUSE_BAD_RESPONSE, log_bad_response, "badresponse", VARIABLES_REMOVED, nullptr, nullptr,
   502, nullptr, nullptr, CACHECODE_TCP_CONNECTION_FAILED, KEEPALIVE_CLEAR_BOTH, false},
};
// clang-format on

namespace {
// request_refuse indexes REFUSALS directly by Refusal, so every row's which must equal its
// position. A row added or moved out of place then fails the build instead of picking the wrong
// row.
constexpr bool refusals_in_order() {
  for (int i = 0; i < REFUSAL_COUNT; ++i)
    if (REFUSALS[i].which != i) return false;
  return true;
}
static_assert(refusals_in_order(), "REFUSALS is indexed by Refusal");
}  // namespace

// Called last by request_refuse, after the entry's status, size, cache code, filter and reason are
// set.
void request_log_write(CONNECTION_T *conn) {
  conn->log_entry.WriteLogs();
}

void request_refuse(CONNECTION_T *conn, Refusal which, const RefusalDetail &detail) {
  // Guards the table index before REFUSALS is read.
  QM_ASSERT(which >= 0 && which < REFUSAL_COUNT, MODULE);
  const RefusalRow &row = REFUSALS[which];
  // The log line comes first, so it sees the connection and detail before keep-alive, variables or
  // the log entry change.
  if (row.log) row.log(*conn, detail);

  // Any keep-alive rule other than UNCHANGED drops client keep-alive; CLEAR_BOTH also drops the
  // server side.
  if (row.keepalive != KEEPALIVE_UNCHANGED) conn->keepalive_client = 0;
  if (row.keepalive == KEEPALIVE_CLEAR_BOTH) conn->keepalive_server = 0;
  // This applies whatever the row says: unread body bytes would still be waiting on the client
  // socket ahead of any next request, so that connection is not reused.
  if (request_body_unread(*conn)) conn->keepalive_client = 0;

  // REMOVED and SET both clear the old values. With REMOVED, the page then sees neither variable.
  if (row.variables != VARIABLES_UNCHANGED) {
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
  }
  if (row.variables == VARIABLES_SET) {
    conn->variables["FILTER"] = row.filter_var ? row.filter_var : "";
    // A row without its own reason takes the caller's text. For example, REFUSE_NOT_PERMITTED has
    // a null reason_var, so REASON becomes detail.text.
    conn->variables["REASON"] = row.reason_var ? row.reason_var : detail.text;
  }

  // The page goes out with the status the record gives: a refusal sent as 200 would be taken
  // for the object by a browser or a cache (and, for a CONNECT, for an open tunnel).
  const int status = row.status ? row.status : detail.status;
  // A status of 0 in the row falls back to detail.status; only REFUSE_MALFORMED_HEADER has 0. The
  // page name also falls back to the detail's. When there is no page name, or no template section,
  // nothing is sent to the client, as for REFUSE_KEEPALIVE_TIMEOUT unless its detail names a
  // template.
  const char *page = row.template_name;
  if (!page && !detail.template_name.empty()) page = detail.template_name.c_str();
  if (page && template_section) template_section->send(page, conn, status);

  LogEntry &e = conn->log_entry;
  e.from_proxy();
  e.set_cachecode(row.cachecode);
  // Only rows that flag logs_amount (here only REFUSE_UPLOAD_LIMIT) record the detail's byte
  // count; every other refusal logs size 0.
  e.size = row.logs_amount ? detail.amount : 0;
  e.status = status;
  // A null section leaves the entry's filter as it was. The reason comes from the row first, then
  // the detail text, and otherwise is left unchanged.
  if (row.section) e.filter = row.section;
  if (row.reason) e.reason = row.reason;
  else if (!detail.text.empty()) e.reason = detail.text;
  // Written only after every field above is filled, since the write reads them.
  request_log_write(conn);
}

// Without the hook, the fallback applies: a request goes to the interface when its host equals
// INTERFACE_HOST, compared case-insensitively.
bool isthis_interface_request(CONNECTION_T *conn) {
  // The interface's own rule when it is installed, so that every section exempts the same
  // requests (a path alone must not exempt a request for another host).
  if (interface_request_hook) return interface_request_hook(conn);
  if (!conn || !conn->header) return false;
  HEADER &h = *conn->header;
  // A transparent request has no proxy-form host. It matches either by a path whose first segment,
  // after one leading slash is dropped, starts with INTERFACE_HOST, or by its Host header.
  if (h.type == HEADER_TRANSPARENT) {
    std::string_view path = h.file;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (istarts(path, INTERFACE_HOST)) return true;
    if (iequals(h.host_header, INTERFACE_HOST)) {
      // This has a side effect: a Host-header match rewrites the request's type to HEADER_PROXY,
      // so later steps see a proxy-form request. A path match leaves the type as it is.
      h.type = HEADER_PROXY;
      return true;
    }
    return false;
  }
  // For proxy-form requests, only the parsed host is compared; the path plays no part here.
  return iequals(h.host, INTERFACE_HOST);
}
