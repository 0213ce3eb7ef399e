#include "proxy/request.h"

#include "http/proto_http.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "admin/interface.h"
#include "cache/cache.h"
#include "cache/freshness.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/header.h"
#include "http/registry.h"
#include "http/serverpool.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "logs/accesslog.h"
#include "logs/stats.h"
#include "net/socket.h"
#include "parents/forward.h"
#include "parents/protocol.h"
#include "policy/access.h"
#include "policy/headerfilter.h"
#include "policy/limit.h"
#include "policy/profiles.h"
#include "policy/redirect.h"

int (*protocol_http_hook)(CONNECTION_T *) = nullptr;
int (*protocol_ftp_hook)(CONNECTION_T *) = nullptr;
bool (*process_request_hook)(CONNECTION_T *, Filebuf *) = nullptr;
void (*keepalive_check_client_hook)(CONNECTION_T *) = nullptr;
std::unique_ptr<Filebuf> (*http_transfer_filebuf_hook)(CONNECTION_T *, int) = nullptr;
bool (*accepts_encoded_content_hook)(CONNECTION_T *) = nullptr;
void (*interface_handle_request_hook)(CONNECTION_T *) = nullptr;
void (*orvex_first_hook)(CONNECTION_T *) = nullptr;
UrlCommandPages url_command_pages;
RequestCounters request_counters;

namespace {

constexpr const char *MODULE = "src/request";

// The decimal text of a number, written into buf.
template <typename T>
std::string_view number_text(char (&buf)[16], T value) {
  return {buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf)};
}

const char *ip_of(const CONNECTION_T &c) { return c.ip.c_str(); }

bool is_connect(const CONNECTION_T &c) { return c.header && c.header->type == HEADER_CONNECT; }

bool client_gone(const CONNECTION_T &c) {
  return (c.flags & CONN_CLIENT_GONE) || !c.client || c.client->error;
}

// Direct, with no parent and no credentials for one.
void route_clear(CONNECTION_T *conn) {
  // A route chosen again after a CARP member failed may be this proxy's own: it then keeps
  // the copy an owner keeps.
  conn->flags &= ~static_cast<uint32_t>(CONN_PARENT);
  conn->proxy_type = PROXY_DIRECT;
  conn->proxy_host.clear();
  conn->proxy_port = 0;
  conn->proxy_user.clear();
  conn->proxy_password.clear();
  conn->proxy_domain.clear();
}

}  // namespace

void keepalive_check_client_default(CONNECTION_T *conn) {
  if (conn->flags & (CONN_FAILED | CONN_CLIENT_GONE)) {
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    return;
  }
  const HEADER *h = conn->header.get();
  conn->keepalive_client =
      h && h->type != HEADER_CONNECT && h->keep_alive != 0 && h->proxy_keep_alive != 0 ? 1 : 0;
}

namespace {

// ---- small steps shared by several places -------------------------------------------------

template <typename F>
void slot_update(const CONNECTION_T *conn, F change) {
  if (!threads || conn->thread_index < 0 || conn->thread_index >= thread_slots) return;
  std::lock_guard g(threadlistlock);
  change(threads[static_cast<std::size_t>(conn->thread_index)]);
}

void make_private(CONNECTION_T *conn, int line) {
  conn->tunnel_owner = static_cast<int>(conn->client_id);
  putlog(LOG_DEBUG | LOG_HEADER, "%s:%d connection set to private", "handle_request", line);
}

void keepalive_check(CONNECTION_T *conn) {
  if (keepalive_check_client_hook) keepalive_check_client_hook(conn);
  else keepalive_check_client_default(conn);
}

bool is_interface_request(CONNECTION_T *conn) { return isthis_interface_request(conn); }

void profiles_update(CONNECTION_T *conn) {
  if (profile_section) profile_section->profiles_update(conn);
}

bool limits_refused(CONNECTION_T *conn) {
  return limit_section && limit_section->check_and_block(conn) == 1;
}

// The answer is a page of the proxy's own (redirection, progress page, template command).
void record_own_answer(CONNECTION_T *conn, int status) {
  LogEntry &e = conn->log_entry;
  e.from_proxy();
  e.status = status;
  e.size = 0;
  if (request_body_unread(*conn)) conn->keepalive_client = 0;
  request_log_write(conn);
}

bool redirected(CONNECTION_T *conn) {
  if (!redirect_section || redirect_section->redirect_do(conn, 0) != 1) return false;
  record_own_answer(conn, 302);
  return true;
}

bool show_page(CONNECTION_T *conn, const char *command, void (*page)(CONNECTION_T *)) {
  if (!page || !url_command_find(conn->url_commands, command)) return false;
  // A body the page left unread would be taken for the next request.
  if (request_body_unread(*conn)) conn->keepalive_client = 0;
  page(conn);
  return true;
}

void record_client_address(CONNECTION_T *conn) {
  conn->log_entry.client = access_client_address(*conn);
}

void record_request(CONNECTION_T *conn) {
  const HEADER &h = *conn->header;
  LogEntry &e = conn->log_entry;
  e.method = h.method;
  // Assigned in place: the entry's strings keep their room from request to request.
  if (h.type == HEADER_CONNECT) e.url.assign(h.host).append(1, ':').append(std::to_string(h.port));
  else e.url = h.url;
  e.useragent = h.user_agent;
  e.referer = h.referer;
}

void set_http_variables(CONNECTION_T *conn) {
  const HEADER &h = *conn->header;
  char port[16];
  if (!h.host.empty()) variable_set_later(conn, "HTTP_HOST", h.host);
  variables_set_later(conn, {{"HTTP_FILE", h.file},
                             {"HTTP_METHOD", h.method},
                             {"HTTP_PROTO", h.proto},
                             {"HTTP_PORT", number_text(port, h.port)}});
}

bool via_http_parent(const CONNECTION_T &c) {
  return c.proxy_type == PROXY_HTTP && !c.proxy_host.empty();
}

bool cached_copy_suffices(const CONNECTION_T &c) {
  return c.cache && !(c.flags & CONN_VALIDATE);
}

// ---- the steps of handle_request, in order ---------------------------------------------

void request_begin(CONNECTION_T *conn) {
  slot_update(conn, [&](ThreadSlot &s) {
    s.state = THREAD_SERVING;
    s.requests = conn->requests;
    s.ip = conn->ip;
    s.time = ::time(nullptr);
  });
  if (conn->requests == 0)
    putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", conn->client->fd(),
           ip_of(*conn), conn->port);
  char port[16], now[16], client_id[16];
  variables_set_later(conn, {{"IP", conn->ip},
                             {"PORT", number_text(port, conn->port)},
                             {"TIME", number_text(now, static_cast<unsigned>(::time(nullptr)))},
                             {"INTERFACE", conn->interface},
                             {"VERSION", VERSION_STRING},
                             {"CLIENTID", number_text(client_id, conn->client_id)}});
  conn->log_entry.interface = conn->interface;
  conn->log_entry.port = std::to_string(conn->port);
  conn->log_entry.client_id = conn->client_id;
}

enum class FirstBytes { ARRIVED, NONE, GONE };

// A new connection keeps its thread only CLIENT_POOL_TIMEOUT seconds while it sends nothing.
FirstBytes wait_first_bytes(CONNECTION_T *conn) {
  Socket &client = *conn->client;
  if (client.InputPending() > 0) return FirstBytes::ARRIVED;
  if (client.error) return FirstBytes::GONE;
  ssize_t n = client.Read(nullptr, SOCK_FILL, std::max(CLIENT_POOL_TIMEOUT, 0));
  if (n > 0) return FirstBytes::ARRIVED;
  if (n == 0 || (n == SOCK_ERROR && errno != ETIMEDOUT)) {
    client.error = true;
    return FirstBytes::GONE;
  }
  return FirstBytes::NONE;
}

RequestOutcome park_new_connection(CONNECTION_T *conn) {
  putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", ip_of(*conn), "header timeout");
  conn->keepalive_client = 1;
  return REQUEST_NO_HEAD;
}

// Steps 4 to 6: the head read and parsed into conn->header (its text in *raw), or the outcome
// of a request that ended there.
std::optional<RequestOutcome> read_request_head(CONNECTION_T *conn, std::string *raw) {
  Socket &client = *conn->client;
  client.Set_timeout(CLIENT_POOL_TIMEOUT);
  const bool kept_alive = conn->requests > 0;
  if (!kept_alive) {
    switch (wait_first_bytes(conn)) {
      case FirstBytes::GONE: return REQUEST_CLOSED;
      case FirstBytes::NONE: return park_new_connection(conn);
      case FirstBytes::ARRIVED: break;
    }
  }
  HeaderResult r = header_get(conn, 0, kept_alive ? conn->keeptimeout : conn->timeout, raw);
  conn->log_entry.Reset();
  conn->log_entry.client = conn->ip;

  if (r == HEADER_TIMEOUT || r == HEADER_CLOSED) {
    if (client_gone(*conn)) return REQUEST_CLOSED;
    if (client.InputPending() > 0) r = HEADER_INCOMPLETE;  // a head began and never ended
    else if (!kept_alive) return park_new_connection(conn);
    else if (r == HEADER_CLOSED) return REQUEST_CLOSED;
    else {
      request_refuse(conn, REFUSE_KEEPALIVE_TIMEOUT);
      return REQUEST_SERVED;
    }
  }
  if (r != HEADER_OK) {
    RefusalDetail d;
    d.status = header_result_status(r);
    request_refuse(conn, REFUSE_MALFORMED_HEADER, d);
    return REQUEST_SERVED;
  }

  if (!putlog_drops(LOG_DEBUG | LOG_HEADER))
    putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", ip_of(*conn),
           conn->requests, header_loggable(*raw).c_str());
  HeaderResult parsed = HEADER_OK;
  conn->header = http_header_parse_request(*raw, &parsed);
  if (!conn->header) {
    RefusalDetail d;
    d.status = header_result_status(parsed);
    request_refuse(conn, REFUSE_MALFORMED_HEADER, d);
    return REQUEST_SERVED;
  }
  const HEADER &h = *conn->header;
  if (h.type == HEADER_TRANSPARENT) conn->flags |= CONN_TRANSPARENT;
  putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] %s for %s", ip_of(*conn),
         h.type == HEADER_TRANSPARENT ? "Transparent request" : "Proxy Request", h.url.c_str());
  record_client_address(conn);
  record_request(conn);
  if (h.flags & HDR_PRIVATE) make_private(conn, __LINE__);
  return std::nullopt;
}

// Steps 7 and 10: false when url_command_extract answered the request with a redirection.
bool extract_url_commands(CONNECTION_T *conn) {
  if (!url_command_extract(conn)) {
    request_refuse(conn, REFUSE_URLCOMMAND_REDIRECT);
    return false;
  }
  if (!conn->url_commands.empty()) url_command_log(conn->url_commands);
  return true;
}

void assign_profiles(CONNECTION_T *conn) {
  if (orvex_first_hook) orvex_first_hook(conn);
  profiles_update(conn);
}

// Step 9: the request-head processors may rewrite the raw head, which is then parsed again,
// keeping the framing of the head as it came (the body on the wire is what it is). An
// unchanged head keeps the record parsed at step 6 unless the URL commands changed it (they
// cut labels from the host, the path or the Referer).
bool run_header_processors(CONNECTION_T *conn, const std::string &raw) {
  std::string rewritten;
  bool changed = false;
  if (processors.Has(PROC_REQUEST_HEADER)) {
    Filebuf text;
    text.Add(raw);
    processors.Execute(PROC_REQUEST_HEADER, conn, &text);
    if (text.empty()) {
      conn->header.reset();
      request_refuse(conn, REFUSE_PROCESSOR_EMPTY);
      return false;
    }
    changed = text.view() != raw;
    if (changed) rewritten.assign(text.view());
  }
  if (!changed && conn->header && conn->url_commands.empty() &&
      conn->header->referer == conn->log_entry.referer) {
    record_client_address(conn);
    if (!conn->header->username.empty()) make_private(conn, __LINE__);
    record_request(conn);
    return true;
  }
  std::unique_ptr<HEADER> as_came = std::move(conn->header);
  conn->header = http_header_parse_request(changed ? rewritten : raw);
  if (!conn->header) {
    request_refuse(conn, REFUSE_PROCESSOR_UNPARSABLE);
    return false;
  }
  if (changed && as_came) header_framing_keep(conn->header.get(), *as_came);
  record_client_address(conn);
  if (!conn->header->username.empty()) make_private(conn, __LINE__);
  record_request(conn);
  return true;
}

void set_request_variables(CONNECTION_T *conn) {
  header_variables(conn, "CLIENT", conn->header->headers);
  if (iequals(conn->header->method, "HEAD")) conn->flags |= CONN_HEAD;
  set_http_variables(conn);
}

// Step 12.
bool authenticate(CONNECTION_T *conn) {
  Filebuf body;
  if (process_auth(conn, &body) != 0) return true;
  request_log_write(conn);
  return false;
}

// Right after authentication, before the profiles are computed again: commands the client may
// not use must not win it any profile.
void drop_forbidden_url_commands(CONNECTION_T *conn) {
  if (conn->url_commands.empty() || (conn->access_flags & ACCESS_URLCOMMANDS)) return;
  putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] URL Command not permitted", ip_of(*conn));
  url_command_free(conn->url_commands);
}

// The upload-limit answer; amount is the body size announced or, for a chunked body, read.
void refuse_upload(CONNECTION_T *conn, uint64_t amount) {
  conn->variables["LIMIT_TYPE"] = "Upload Limit";
  conn->variables["UPLOADLIMIT"] = s_format("%zu", static_cast<std::size_t>(conn->upload_limit));
  RefusalDetail d;
  d.amount = amount;
  d.limit = conn->upload_limit;
  d.text = std::to_string(conn->upload_limit);
  request_refuse(conn, REFUSE_UPLOAD_LIMIT, d);
}

// Step 13: the body buffered in postbody, or left for the protocol handler to stream.
bool read_request_body(CONNECTION_T *conn) {
  HEADER &h = *conn->header;
  if (h.chunked) {
    // Decoded here (buffered up to the upload buffer, the rest streamed), so no chunk is
    // ever read as the next request.
    const uint64_t room = general_section ? general_section->maxubuffer_get(conn) : 0;
    const HttpRequestBody read = http_request_body_read(conn, room);
    if (read != HTTP_BODY_FAILED && conn->over_upload_limit(conn->uploaded) &&
        !isthis_interface_request(conn)) {
      // Its size shows only as it arrives: what was read already is over the limit.
      if (read == HTTP_BODY_STREAM) conn->keepalive_client = 0;  // the rest stays unread
      refuse_upload(conn, conn->uploaded);
      return false;
    }
    if (read != HTTP_BODY_FAILED) return true;
    RefusalDetail d;
    d.amount = conn->uploaded;
    request_refuse(conn, REFUSE_BODY_INCOMPLETE, d);
    return false;
  }
  if (!(h.flags & HDR_LENGTH) || h.content_length == 0) {
    conn->postbody = std::make_unique<Filebuf>();
    return true;
  }
  const uint64_t length = h.content_length;
  putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  must get %zu bytes of POSTDATA", "handle_request",
         __LINE__, static_cast<std::size_t>(length));
  if (isthis_interface_request(conn)) {
    conn->postbody = std::make_unique<Filebuf>();
    return true;
  }
  if (conn->over_upload_limit(length)) {
    refuse_upload(conn, length);
    return false;
  }
  conn->uploaded = length;
  const uint64_t room = general_section ? general_section->maxubuffer_get(conn) : 0;
  if (room >= length && http_transfer_filebuf_hook) {
    std::unique_ptr<Filebuf> body = http_transfer_filebuf_hook(conn, 0);
    if (!body || body->length() != length) {
      RefusalDetail d;
      d.amount = length;
      request_refuse(conn, REFUSE_BODY_INCOMPLETE, d);
      return false;
    }
    conn->postbody = std::move(body);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request",
           __LINE__, static_cast<std::size_t>(length));
    return true;
  }
  // Too large to hold: the protocol handler streams it to the server.
  conn->postbody = std::make_unique<Filebuf>();
  conn->flags |= CONN_BIGUPLOAD;
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP: %s] content (%zu) exceeds maximum upload buffer size (%zu)",
         ip_of(*conn), static_cast<std::size_t>(length), static_cast<std::size_t>(room));
  return true;
}

// Step 14.
bool process_request_body(CONNECTION_T *conn) {
  if (!process_request_hook || process_request_hook(conn, conn->postbody.get())) return true;
  request_log_write(conn);
  return false;
}

// Step 19.
void apply_https_command(CONNECTION_T *conn) {
  if (!url_command_find(conn->url_commands, "https")) return;
  HEADER &h = *conn->header;
  if (h.flags & HDR_DEFAULTPORT) {
    h.port = 443;
    header_complete(&h);
  }
  conn->flags |= CONN_HTTPS | CONN_SSL;
}

void record_thread_request(CONNECTION_T *conn) {
  slot_update(conn, [&](ThreadSlot &s) {
    s.ip = conn->ip;
    s.url = conn->header->url;
    s.method = conn->header->method;
  });
}

void filter_request_header(CONNECTION_T *conn) {
  if (header_section) header_section->filter(conn, 1);
}

// Step 24: an origin-form request without host is routed by its Host line.
bool route_by_host_line(CONNECTION_T *conn) {
  HEADER &h = *conn->header;
  if (!h.host.empty()) return true;
  if (!(conn->access_flags & ACCESS_HOSTHEADER) || h.host_header.empty()) {
    request_refuse(conn, REFUSE_NO_HOST);
    return false;
  }
  const std::size_t colon = host_line_port_colon(h.host_header);
  h.host = h.host_header.substr(0, colon);
  if (colon != std::string::npos) {
    const int port = std::atoi(h.host_header.c_str() + colon + 1);
    if (port < 1 || port > 65535 || h.host.empty()) {
      request_refuse(conn, REFUSE_NO_HOST);
      return false;
    }
    h.port = port;
  }
  if (h.host.empty()) {
    request_refuse(conn, REFUSE_NO_HOST);
    return false;
  }
  profiles_update(conn);
  if (redirected(conn)) return false;
  if (h.port == conn->port) {
    RefusalDetail d;
    d.port = h.port;
    d.text = s_format("request to %d", h.port);
    request_refuse(conn, REFUSE_OWN_PORT, d);
    return false;
  }
  header_complete(&h);
  slot_update(conn, [&](ThreadSlot &s) { s.url = h.url; });
  h.type = HEADER_PROXY;
  return true;
}

// Steps 22 to 24: whether the access rule lets this kind of request through; web interface
// requests are answered here.
bool admit_request_form(CONNECTION_T *conn) {
  const HEADER &h = *conn->header;
  if (h.type == HEADER_CONNECT) {
    if (!(conn->access_flags & ACCESS_CONNECT)) {
      request_refuse(conn, REFUSE_CONNECT_METHOD);
      return false;
    }
    if (general_section && !general_section->cportrange_check(conn, h.port)) {
      RefusalDetail d;
      d.port = h.port;
      d.text = s_format("CONNECT:%d", h.port);
      request_refuse(conn, REFUSE_CONNECT_PORT, d);
      return false;
    }
    return true;
  }
  if (is_interface_request(conn)) {
    putlog(LOG_REQUEST, "request for web interface from %s", ip_of(*conn));
    if (!(conn->access_flags & ACCESS_INTERFACE) && !interface_public_page(h)) {
      request_refuse(conn, REFUSE_INTERFACE_DENIED);
      return false;
    }
    if (interface_handle_request_hook) interface_handle_request_hook(conn);
    else request_refuse(conn, REFUSE_NO_INTERFACE);
    return false;
  }
  const bool transparent = h.type == HEADER_TRANSPARENT;
  if ((transparent && !(conn->access_flags & ACCESS_TRANSPARENT)) ||
      (h.type == HEADER_PROXY && !(conn->access_flags & ACCESS_PROXY))) {
    RefusalDetail d;
    d.text = s_format("%s access not allowed", transparent ? "Transparent" : "Proxy");
    request_refuse(conn, REFUSE_NOT_PERMITTED, d);
    return false;
  }
  return transparent ? route_by_host_line(conn) : true;
}

// Step 25.
void record_accepted_request(CONNECTION_T *conn) {
  set_http_variables(conn);
  variable_set_later(conn, "URL", conn->header->url);
  record_request(conn);
  statincr_hosts(conn->user_stats.get(), conn->header->host);
}

void answer_template_command(CONNECTION_T *conn, const url_command_t &command) {
  const std::string name = command.has_options && !command.options.empty() ? command.options
                                                                           : "unknown";
  int status = 200;
  if (is_connect(*conn)) status = 403;  // a 2xx would open the client's tunnel
  if (template_section) template_section->send(name, conn, status);
  record_own_answer(conn, status);
}

// Step 26, first match wins: true when a command answered the request.
bool answer_url_commands(CONNECTION_T *conn) {
  struct Command {
    const char *name;
    void (*page)(CONNECTION_T *);
  };
  const Command commands[] = {{"template", nullptr},
                              {"profiles", url_command_pages.profiles},
                              {"offline", nullptr},
                              {"cache", url_command_pages.cache},
                              {"filter", url_command_pages.filter}};
  for (const Command &c : commands) {
    const url_command_t *found = url_command_find(conn->url_commands, c.name);
    if (!found) continue;
    if (iequals(c.name, "template")) {
      answer_template_command(conn, *found);
      return true;
    }
    if (iequals(c.name, "offline")) {
      conn->flags |= CONN_OFFLINE;
      return false;
    }
    if (!c.page) return false;
    c.page(conn);
    return true;
  }
  return false;
}

// Step 27.
bool request_checks_refused(CONNECTION_T *conn) {
  if (processors.Execute(PROC_REQUEST_CHECK, conn, nullptr) != 1) return false;
  conn->log_entry.set_cachecode(CACHECODE_TCP_DENIED);
  request_log_write(conn);
  return true;
}

// A content rule that may need this request's response whole (rewriting, keywords, scanners)
// must not be given a part of it: the server is asked for the whole object, and the client
// gets it whole (a range request may always be answered with the full 200).
void ask_whole_object(CONNECTION_T *conn) {
  HEADER &h = *conn->header;
  if (h.range.empty() || hooks.Execute(HOOK_WHOLE_BODY, conn, nullptr) != 1) return;
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] range dropped: a content rule needs the whole object",
         conn->ip.c_str());
  h.range.clear();
  std::erase_if(h.headers, [](const HTTP_HEADER &line) {
    return iequals(line.name, "Range") || iequals(line.name, "If-Range");
  });
}

// Whether the request may share another request's fetch of its URL from the origin rather
// than ask the origin itself: an HTTP GET the cache may answer, from a client that leaves
// the choice of the answer to the cache.
bool may_share_fetch(const CONNECTION_T &c) {
  const HEADER &h = *c.header;
  return !(c.flags & CONN_OFFLINE) && cache_section->enabled() && iequals(h.proto, "http") &&
         !freshness_wants_origin(h);
}

// A miss, or a copy that must be validated, sends the request to the origin; while another
// request of the URL is there already, this one waits for it (at most the general timeout)
// rather than ask again. True when conn->cache now holds the copy that fetch stored or
// validated: it is served without a validation of its own. Otherwise the lookup goes on as
// usual with conn->cache looked up again, and `lead` may hold this request's claim on the
// fetch the others wait for.
bool share_origin_fetch(CONNECTION_T *conn, Coalescer::Lead *lead, int open_flags) {
  HEADER &h = *conn->header;
  if (conn->cache) {
    if (cache_section->flag_get(conn->cache) & (CACHE_INVALID | CACHE_BUFFERWAIT)) return false;
    cache_section->check(&h, conn->cache);
    if (!(cache_section->flag_get(conn->cache) & CACHE_VALIDATE)) return false;
    // Not held while waiting: a failed validation must be free to replace it.
    cache_section->cache_close(conn->cache, false);
    conn->cache = nullptr;
  }
  const int seconds = general_section ? general_section->timeout_get(conn) : conn->timeout;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(seconds > 0 ? seconds : GENERAL_DEFAULT_TIMEOUT);
  const CoalesceResult shared = cache_section->fetches().join(h.url, conn, deadline, lead);
  if (shared != COALESCE_LEAD)
    putlog(LOG_DEBUG | LOG_CACHE, "[IP:%s] waited for the fetch of another request: %s: %s",
           ip_of(*conn), h.url.c_str(),
           shared == COALESCE_STORED ? "served from its copy"
           : shared == COALESCE_OWN  ? "no copy, fetching on its own"
                                     : "timed out");
  // Looked up again: a fetch that ended between the first lookup and the join left its copy.
  conn->cache = cache_section->cache_open(conn, h.url.c_str(), nullptr, open_flags);
  if (shared == COALESCE_STORED) return conn->cache != nullptr;
  if (shared == COALESCE_LEAD && conn->cache &&
      !(cache_section->flag_get(conn->cache) & (CACHE_INVALID | CACHE_BUFFERWAIT))) {
    cache_section->check(&h, conn->cache);
    if (!(cache_section->flag_get(conn->cache) & CACHE_VALIDATE)) lead->ready();
  }
  return false;
}

// Steps 28 and 29: false when the request was answered here. A request that waited for
// another's fetch and is served from its copy logs a hit (cache code 1) and counts one.
bool look_up_cache(CONNECTION_T *conn, Coalescer::Lead *lead) {
  HEADER &h = *conn->header;
  LogEntry &e = conn->log_entry;
  if (!cache_section || url_command_find(conn->url_commands, "fresh") ||
      !CacheSection::cacheable(&h)) {
    e.set_cachecode(CACHECODE_TCP_MISS);
  } else {
    const int open_flags = (conn->flags & CONN_OFFLINE) ? CACHE_OFFLINE : 0;
    conn->cache = cache_section->cache_open(conn, h.url.c_str(), nullptr, open_flags);
    // A copy fetched or validated while this request waited needs no validation of its own.
    const bool shared = may_share_fetch(*conn) && share_origin_fetch(conn, lead, open_flags);
    const int flags = conn->cache ? cache_section->flag_get(conn->cache) : 0;
    if (!conn->cache) {
      e.set_cachecode(CACHECODE_TCP_MISS);
      statincr_cachemiss(conn->user_stats.get());
      putlog(LOG_DEBUG | LOG_CACHE, "[IP:%s] miss: %s", ip_of(*conn), h.url.c_str());
    } else if (flags & CACHE_INVALID) {
      request_refuse(conn, REFUSE_CACHE_INVALID);
      return false;
    } else if (flags & CACHE_BUFFERWAIT) {
      cache_section->send_status(conn, conn->cache);
      record_own_answer(conn, 200);
      return false;
    } else {
      if (shared) {
        conn->flags |= CONN_VALIDATED;
      } else if (!(conn->flags & CONN_OFFLINE)) {
        cache_section->check(&h, conn->cache);
        if (cache_section->flag_get(conn->cache) & CACHE_VALIDATE) {
          conn->flags |= CONN_VALIDATE;
          // The server's own validator when the copy has one.
          const std::string stored = cache_section->last_modified_text(conn->cache);
          if (!stored.empty()) h.if_modified_since = stored;
          else conditional_header(&h, cache_section->get_mtime(conn->cache));
        }
      }
      e.set_cachecode(CACHECODE_TCP_HIT);
      statincr_cachehit(conn->user_stats.get());
      putlog(LOG_DEBUG | LOG_CACHE, "hit: %s validation %s required", h.url.c_str(),
             (conn->flags & CONN_VALIDATE) ? "" : "not");
    }
  }
  if ((conn->flags & CONN_OFFLINE) && !conn->cache) {
    request_refuse(conn, REFUSE_OFFLINE_MISS);
    return false;
  }
  return true;
}

// Step 30.
void negotiate_encoding(CONNECTION_T *conn) {
  HEADER &h = *conn->header;
  if (!general_section || !general_section->compressin_get(conn)) {
    h.accept_encoding.clear();
    return;
  }
  const bool accepts = accepts_encoded_content_hook ? accepts_encoded_content_hook(conn) : true;
  if (accepts) return;
  conn->flags |= CONN_DECODE;
  h.accept_encoding = "gzip, deflate";
  putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
}

// Routes tried for one request when parents cannot be reached.
constexpr int ROUTE_ROUNDS_MAX = 8;

// Whether some handler serves the request's scheme along the chosen route.
bool scheme_served(const CONNECTION_T &c) {
  const HEADER &h = *c.header;
  if (h.type == HEADER_CONNECT || via_http_parent(c)) return true;
  for (const Protocol &p : protocols.entries())
    if (p.name == h.proto) return true;
  if (iequals(h.proto, "http")) return true;
  return iequals(h.proto, "ftp") && protocol_ftp_hook;
}

// Step 32: the route chosen and the server connection made. The scheme is checked once the
// route is known and before any connection is attempted.
// False when the forward section forbids going direct and no parent is usable.
bool choose_route(CONNECTION_T *conn) {
  conn->flags &= ~static_cast<uint32_t>(CONN_POOLED);
  route_clear(conn);
  return !forward_section || forward_section->forward_do(conn) != FORWARD_NO_PARENT;
}

bool refuse_no_parent(CONNECTION_T *conn) {
  RefusalDetail d;
  d.template_name = "noconnect";
  request_refuse(conn, REFUSE_CONNECTION_FAILED, d);
  return false;
}

bool connect_server(CONNECTION_T *conn) {
  const bool need_server = !conn->server && !cached_copy_suffices(*conn);
  if (need_server && !choose_route(conn)) return refuse_no_parent(conn);
  if (!scheme_served(*conn)) {
    request_refuse(conn, REFUSE_SCHEME);
    return false;
  }
  if (!need_server) return true;
  // A connection's first request would otherwise wait with the built-in times, not the
  // configured ones (they are refreshed after each request).
  if (conn->requests == 0 && general_section) {
    general_section->ctimeout_get(conn);
    general_section->timeout_get(conn);
  }
  bool parent_down = false;
  int r = protocol_start(conn, &parent_down);
  // A parent that cannot be reached is left out for a while and the route chosen again; each
  // round leaves one more out, so this ends.
  for (int round = 0; r < 0 && parent_down && forward_section && round < ROUTE_ROUNDS_MAX;
       ++round) {
    forward_section->parent_failed(*conn);
    if (!choose_route(conn)) return refuse_no_parent(conn);
    if (!scheme_served(*conn)) {
      request_refuse(conn, REFUSE_SCHEME);
      return false;
    }
    r = protocol_start(conn, &parent_down);
  }
  if (r >= 0) return true;
  if (conn->cache) {
    conn->flags &= ~static_cast<uint32_t>(CONN_VALIDATE);
    putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
    return true;
  }
  RefusalDetail d;
  d.template_name = error_to_template(r);
  request_refuse(conn, REFUSE_CONNECTION_FAILED, d);
  return false;
}

int run_http(CONNECTION_T *conn) {
  if (!protocol_http_hook) {
    request_refuse(conn, REFUSE_BAD_RESPONSE);
    return 1;
  }
  return protocol_http_hook(conn);
}

// A handler returned -1: the client gets an answer unless it already has one, and the request
// gets its record.
void handler_failed(CONNECTION_T *conn, uint64_t written_before) {
  const bool answered = conn->client && conn->client->bytes_written() > written_before;
  if (!answered && conn->over_upload_limit(conn->uploaded)) {
    refuse_upload(conn, conn->uploaded);  // a streamed chunked body went over the limit
    return;
  }
  if (!answered) {
    request_refuse(conn, REFUSE_BAD_RESPONSE);
    return;
  }
  conn->keepalive_client = 0;
  conn->keepalive_server = 0;
  request_log_write(conn);
}

// Step 35.
void run_protocol_handler(CONNECTION_T *conn) {
  conn->flags |= CONN_PROCESS;
  const uint64_t written_before = conn->client ? conn->client->bytes_written() : 0;
  const std::string &proto = conn->header->proto;
  int r;
  if (via_http_parent(*conn) || cached_copy_suffices(*conn)) {
    r = run_http(conn);
  } else if ((r = protocols.Execute(proto, conn)) != -1) {
    return;
  } else if (iequals(proto, "http")) {
    r = run_http(conn);
  } else if (iequals(proto, "ftp") && protocol_ftp_hook) {
    r = protocol_ftp_hook(conn);
  } else {
    request_refuse(conn, REFUSE_SCHEME);
    return;
  }
  if (r == -1) handler_failed(conn, written_before);
}

}  // namespace

RequestOutcome handle_request(CONNECTION_T *conn) {
  QM_ASSERT(conn && conn->client, MODULE);
  request_begin(conn);
  std::string raw;
  if (auto ended = read_request_head(conn, &raw)) return *ended;
  keepalive_check(conn);
  if (interface_health_answer(conn)) return REQUEST_SERVED;
  if (!extract_url_commands(conn)) return REQUEST_SERVED;
  assign_profiles(conn);
  if (!run_header_processors(conn, raw)) return REQUEST_SERVED;
  if (!extract_url_commands(conn)) return REQUEST_SERVED;
  set_request_variables(conn);
  if (limits_refused(conn)) return REQUEST_SERVED;
  if (!authenticate(conn)) return REQUEST_SERVED;
  drop_forbidden_url_commands(conn);
  if (!read_request_body(conn)) return REQUEST_SERVED;
  if (!process_request_body(conn)) return REQUEST_SERVED;
  profiles_update(conn);
  if (limits_refused(conn)) return REQUEST_SERVED;
  bypass_check(conn);
  if (show_page(conn, "limits", url_command_pages.limits)) return REQUEST_SERVED;
  if (redirected(conn)) return REQUEST_SERVED;
  apply_https_command(conn);
  record_thread_request(conn);
  filter_request_header(conn);
  if (!admit_request_form(conn)) return REQUEST_SERVED;
  record_accepted_request(conn);
  if (answer_url_commands(conn)) return REQUEST_SERVED;
  if (request_checks_refused(conn)) return REQUEST_SERVED;
  ask_whole_object(conn);
  // Held while this request fetches the URL for others waiting for it.
  Coalescer::Lead fetch_lead;
  if (!look_up_cache(conn, &fetch_lead)) return REQUEST_SERVED;
  negotiate_encoding(conn);
  if (is_connect(*conn)) make_private(conn, __LINE__);
  if (!connect_server(conn)) return REQUEST_SERVED;
  if (is_connect(*conn)) {
    protocol_connect(conn);
    return REQUEST_SERVED;
  }
  if (show_page(conn, "proxytest", url_command_pages.proxytest)) return REQUEST_SERVED;
  run_protocol_handler(conn);
  return REQUEST_SERVED;
}

// ---- after a request -------------------------------------------------------------------

namespace {

void release_server(CONNECTION_T *conn) {
  if (!conn->server) return;
  if (conn->keepalive_server == 1 && !conn->server->error && conn->header && server_pool) {
    ServerPoolKey key = serverpool_key(*conn);
    if (!key.proto.empty() && !key.host.empty()) {
      server_pool->Add(std::move(conn->server), std::move(key));
      return;
    }
  }
  conn->server.reset();
}

}  // namespace

void request_reset(CONNECTION_T *conn) {
  url_command_free(conn->url_commands);
  conn->postbody.reset();
  conn->html_stream.reset();
  conn->rheader.reset();
  release_server(conn);
  if (conn->cache && cache_section) cache_section->cache_close(conn->cache, false);
  conn->cache = nullptr;
  conn->variables.clear();
  conn->variables_pending.clear();
  conn->profiles.clear();
  conn->groups.clear();
  conn->categories.fill(-1);
  conn->tunnel_owner = -1;
  conn->access_flags = 0;
  conn->bypass = 0;
  conn->keepalive_server = -1;
  route_clear(conn);
  conn->proxy_authorization.clear();
  conn->downloaded = 0;
  conn->uploaded = 0;
  conn->download_limit = NO_LIMIT;
  conn->upload_limit = NO_LIMIT;
  conn->buffer_timeout = 0;
  conn->flags &= CONN_CLIENT_GONE;
  conn->header.reset();
}

namespace {

// Steps 5 and 6 of process_entry.
void finish_request(CONNECTION_T *conn) {
  if (!(conn->flags & CONN_CLIENT_GONE)) {
    if (general_section) {
      general_section->ctimeout_get(conn);
      general_section->timeout_get(conn);
      general_section->keeptimeout_get(conn);
    }
    if (conn->client)
      putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d  request: %d read: %zu  written: %zu in %d msecs",
             "process_entry", __LINE__, conn->requests,
             static_cast<std::size_t>(conn->client->bytes_read()),
             static_cast<std::size_t>(conn->client->bytes_written()),
             static_cast<int>(conn->client->Get_delay()));
    if (request_counters.request_completed) request_counters.request_completed();
    if ((conn->flags & CONN_FAILED) && conn->download_limit == 0)
      putlog(LOG_LIMITS,
             "[IP:%s] process: transfer prematurely terminated due to transfer limit restrictions",
             ip_of(*conn));
  }
  // Also when the client left while the download went on: the request ended all the same.
  if (limit_section) limit_section->update(conn);
  if (conn->flags & CONN_FAILED) {
    putlog(LOG_WARNING, "[IP:%s] process: transfer failed", ip_of(*conn));
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    // Only the writer's failure spoils an object; a reader that failed leaves it in place.
    if (conn->cache && cache_section) {
      if (conn->flags & CONN_CACHING) cache_section->invalidate(conn->cache);
      else cache_section->cache_close(conn->cache, false);
    }
    conn->cache = nullptr;
  } else if (conn->cache && cache_section) {
    const bool complete = conn->flags & CONN_CACHING;
    if (complete) cache_section->flag_unset(conn->cache, CACHE_BUFFERWAIT);
    cache_section->cache_close(conn->cache, complete);
    conn->cache = nullptr;
  }
}

// The silent peer of a socket the client pool gave back marked closed is still there: the
// pool gave up waiting for it.
bool idle_expired(const Socket &s) { return net_poll(s.fd(), POLLIN | POLLRDHUP, 0) == 0; }

// Step 2: a connection handed back with nothing to read is finished (closed here). A
// kept-alive one that the pool gave up on gets its "keepalive timeout" record.
bool finished_while_idle(ConnectionPtr &conn) {
  Socket &client = *conn->client;
  if (client.InputPending() > 0) return false;
  if (conn->requests == 0) {
    if (!client.error) return false;
    if (idle_expired(client))
      putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s waiting for header", ip_of(*conn),
             "header timeout");
    net_close(std::move(conn));
    return true;
  }
  std::size_t unread = 0;
  if (!client.error && net_get_unread(client.fd(), &unread) > 0 && unread > 0) return false;
  if (client.error && idle_expired(client)) {
    conn->log_entry.Reset();
    conn->log_entry.client = conn->ip;
    request_refuse(conn.get(), REFUSE_KEEPALIVE_TIMEOUT);
  }
  client.error = true;
  net_close(std::move(conn));
  return true;
}

// Seconds a request thread in slot i waits for the next request before parking the client:
// (MAXTHREADS - i) / (MAXTHREADS + i * overload_factor), so 0 for every request thread.
int idle_wait_seconds(int slot) {
  const long factor = std::max(overload_factor, 1);
  const long denominator = static_cast<long>(MAXTHREADS) + static_cast<long>(slot) * factor;
  if (denominator <= 0 || slot >= MAXTHREADS) return 0;
  return static_cast<int>((static_cast<long>(MAXTHREADS) - slot) / denominator);
}

// Step 8: true when the next request is already there and is served by this thread; otherwise
// the connection is parked in the client pool or closed (conn is then empty).
bool next_request_here(ConnectionPtr &conn) {
  Socket &client = *conn->client;
  client.Flush();
  // A reset from the client shows in the read below: no probe of its own.
  if (conn->keepalive_client == 0 || client.error) {
    net_close(std::move(conn));
    return false;
  }
  conn->keepalive_client = 0;
  const int wait = idle_wait_seconds(conn->thread_index);
  if (client.InputPending() > 0) {
    putlog(LOG_NETWORK, "[IP:%s] pipelining demanded", ip_of(*conn));
    return true;
  }
  // A client that keeps its connection busy sends the next request within moments of the
  // answer: waiting that long here saves two thread hand-offs through the client pool, and
  // waiting in the receive itself saves a poll.
  const ssize_t n =
      wait == 0 ? client.FillWithin(SOCK_RECV_GRACE) : client.Read(nullptr, SOCK_FILL, wait);
  if (n > 0) {
    putlog(LOG_NETWORK, "[IP:%s] quick response demanded", ip_of(*conn));
    return true;
  }
  if (n == 0 || (n == SOCK_ERROR && errno != ETIMEDOUT)) client.error = true;
  conn->keeptimeout -= wait;
  if (client.error || conn->keeptimeout < 1 || !client_pool) {
    client.error = true;
    net_close(std::move(conn));
    return false;
  }
  putlog(LOG_DEBUG | LOG_NETWORK, "[IP:%s] connection added to client pool", ip_of(*conn));
  client_pool->Add(conn.release());
  return false;
}

// Steps 2 to 8 for every request of the connection, until it is parked or closed.
void serve_connection(ConnectionPtr conn) {
  for (;;) {
    thread_set_clientid(conn->client_id);
    slot_update(conn.get(), [&](ThreadSlot &s) {
      s.state = THREAD_SERVING;
      s.requests = conn->requests;
      s.ip = conn->ip;
    });
    if (!conn->client) {
      net_close(std::move(conn));
      return;
    }
    if (finished_while_idle(conn)) return;
    conn->client->Set_start();
    const RequestOutcome outcome = handle_request(conn.get());
    if (outcome == REQUEST_SERVED) {
      if (conn->requests == 0 && request_counters.connection_handled)
        request_counters.connection_handled(conn->client_id);
      finish_request(conn.get());
    }
    const bool gone = conn->flags & CONN_CLIENT_GONE;
    request_reset(conn.get());
    if (gone || outcome == REQUEST_CLOSED || !conn->client) {
      net_close(std::move(conn));
      return;
    }
    if (outcome == REQUEST_SERVED) conn->requests++;
    if (!next_request_here(conn)) return;
  }
}

// Step 9: the next connection the client pool hands to this thread, or null when none came
// within THREAD_TIMEOUT seconds (the thread's slot is then free).
ConnectionPtr next_connection(int slot) {
  if (threads && slot >= 0 && slot < thread_slots) {
    std::lock_guard g(threadlistlock);
    ThreadSlot &s = threads[static_cast<std::size_t>(slot)];
    s.ip.clear();
    s.url.clear();
    s.method.clear();
    s.requests = 0;
  }
  void *next = thread_wait_for_connection(THREAD_TIMEOUT);
  if (!next) {
    rusage_update();
    return nullptr;
  }
  return ConnectionPtr(static_cast<CONNECTION_T *>(next));
}

}  // namespace

void *process_entry(void *connection) {
  ConnectionPtr conn(static_cast<CONNECTION_T *>(connection));
  while (conn) {
    const int slot = thread_find();
    conn->thread_index = slot;
    serve_connection(std::move(conn));
    conn = next_connection(slot);
  }
  return nullptr;
}
