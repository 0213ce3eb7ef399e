#include "gateway/fetch.h"

#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/compat.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/proto_http.h"
#include "http/serverpool.h"
#include "http/transfer.h"
#include "net/socket.h"
#include "parents/forward.h"
#include "parents/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *FETCH_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";
// The fetch has no client; outgoing rules see it as coming from the proxy's own host.
constexpr const char *FETCH_ADDRESS = "127.0.0.1";

// Whole seconds left until the deadline, rounded up; 0 once it has passed.
int seconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Lines the request writer produces itself, or that would change how the connection is
// framed: a caller's copy of them would make the connection, which may go back to the shared
// pool, carry something other than one GET and its answer.
bool writer_owned(std::string_view name, bool credentials) {
  static constexpr std::string_view OWNED[] = {
      "Host", "Content-Length", "Transfer-Encoding", "Connection", "Proxy-Connection",
      "Proxy-Authorization", "Expect", "Upgrade"};
  auto is = [name](std::string_view n) {
    return name.size() == n.size() && ::strncasecmp(name.data(), n.data(), n.size()) == 0;
  };
  return std::any_of(std::begin(OWNED), std::end(OWNED), is) ||
         (credentials && is("Authorization"));
}

std::unique_ptr<HEADER> request_head(const URL &url, const HeaderLines *headers) {
  auto h = header_new();
  h->type = HEADER_PROXY;
  h->version = 2;
  h->method = "GET";
  h->proto = url.proto;
  h->host = url.host;
  h->file = url.file;
  h->port = url.port;
  h->host_header =
      url.port == protocol_port(url.proto) ? url.host : url.host + ":" + std::to_string(url.port);
  header_complete(h.get());
  // The credentials stay out of username and password: those would put them in the request
  // line to a parent and in the pool key.
  const bool credentials = url.username && url.password;
  if (credentials)
    h->authorization = "Basic " + base64_encode(header_percent_decode(*url.username) + ":" +
                                                header_percent_decode(*url.password));
  if (!headers) {
    h->user_agent = FETCH_USER_AGENT;
    return h;
  }
  for (const HTTP_HEADER &line : *headers)
    if (!writer_owned(line.name, credentials)) h->headers.push_back({true, line.name, line.value});
  return h;
}

void route_clear(CONNECTION_T *c) {
  c->proxy_type = PROXY_DIRECT;
  c->proxy_host.clear();
  c->proxy_port = 0;
  c->proxy_user.clear();
  c->proxy_password.clear();
  c->proxy_domain.clear();
  c->flags &= ~static_cast<uint32_t>(CONN_POOLED | CONN_PARENT);
}

bool via_http_parent(const CONNECTION_T &c) {
  return c.proxy_type == PROXY_HTTP && !c.proxy_host.empty();
}

// A server connection along the route the forward section chooses; a parent that cannot be
// reached is left out and the route chosen again, all within `budget` seconds.
bool connect_route(CONNECTION_T *c, int budget, const std::string &shown) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(budget);
  for (int round = 1;; ++round) {
    route_clear(c);
    if (forward_section && forward_section->forward_do(c) == FORWARD_NO_PARENT) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: no parent available", shown.c_str());
      return false;
    }
    c->ctimeout = std::max(1, seconds_until(deadline));
    bool parent_down = false;
    const int r = protocol_start(c, &parent_down);
    if (r >= 0) return true;
    if (!parent_down || !forward_section || round >= FETCH_ROUTE_ROUNDS_MAX ||
        seconds_until(deadline) == 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: no connection (%d)", shown.c_str(), r);
      return false;
    }
    forward_section->parent_failed(*c);
  }
}

bool send_request(CONNECTION_T *c) {
  return header_send(c->header.get(), c, 1,
                     via_http_parent(*c) ? HEADER_SEND_PARENT : HEADER_SEND_SERVER) >= 0;
}

enum class HeadRead {
  OK,      // conn->rheader holds the final head
  STALE,   // a reused connection ended before any byte of an answer
  FAILED,  // logged
};

// Reads heads until a final one, all of it before the deadline.
HeadRead read_head(CONNECTION_T *c, Clock::time_point deadline, const std::string &shown) {
  c->rheader.reset();
  for (int interim = 0;; ++interim) {
    const int wait = seconds_until(deadline);
    if (wait == 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: no answer in time", shown.c_str());
      return HeadRead::FAILED;
    }
    std::string text;
    const HeaderResult r = header_get(c, 1, wait, &text);
    if (r != HEADER_OK) {
      if (r == HEADER_CLOSED && interim == 0 && (c->flags & CONN_POOLED)) return HeadRead::STALE;
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: %s", shown.c_str(),
             r == HEADER_CLOSED ? "connection closed without an answer" : header_result_text(r));
      return HeadRead::FAILED;
    }
    c->rheader = http_header_parse_response(text);
    // Bytes that are no status line are no answer to a request of ours.
    if (!c->rheader || c->rheader->version == 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: no valid response head", shown.c_str());
      c->rheader.reset();
      return HeadRead::FAILED;
    }
    const int code = c->rheader->code;
    if (code < 100 || code > 199) return HeadRead::OK;
    // 101 would hand the connection over to another protocol that was never asked for.
    if (code == 101 || interim >= HTTP_INTERIM_MAX) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: unexpected interim answer %d", shown.c_str(),
             code);
      c->rheader.reset();
      return HeadRead::FAILED;
    }
  }
}

// Sends the request and reads the final head, on a new connection once more when the pooled
// one turns out stale.
bool exchange_head(CONNECTION_T *c, int connect_timeout, int read_timeout,
                   Clock::time_point *deadline, const std::string &shown) {
  *deadline = Clock::now() + std::chrono::seconds(read_timeout);
  HeadRead r = send_request(c) ? read_head(c, *deadline, shown) : HeadRead::STALE;
  if (r == HeadRead::STALE) {
    if (!(c->flags & CONN_POOLED)) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: request not sent", shown.c_str());
      return false;
    }
    // GET is safe to repeat, and a pooled connection closing before any answer means the
    // server dropped it while idle.
    putlog(LOG_DEBUG | LOG_NETWORK, "fetch %s: pooled connection was closed, trying a new one",
           shown.c_str());
    c->flags &= ~static_cast<uint32_t>(CONN_POOLED | CONN_FAILED);
    c->ctimeout = connect_timeout;
    if (protocol_reconnect(c) < 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: no connection", shown.c_str());
      return false;
    }
    *deadline = Clock::now() + std::chrono::seconds(read_timeout);
    if (!send_request(c)) {
      putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: request not sent", shown.c_str());
      return false;
    }
    r = read_head(c, *deadline, shown);
  }
  if (r != HeadRead::OK) return false;
  // A parent asking for credentials gets the route's, once; proxy_authenticate sends the
  // request again.
  if (c->rheader->code == 407 && via_http_parent(*c) && !c->proxy_user.empty()) {
    if (proxy_authenticate(c)) {
      c->flags |= CONN_PROXYAUTH;
      return read_head(c, *deadline, shown) == HeadRead::OK;
    }
    // The refusal stays the answer; what is left of it on the connection is unknown.
    c->rheader->flags |= HDR_NOREUSE;
  }
  return true;
}

// Watches the bytes of the body as the socket delivers them.
struct BodyWatch {
  std::size_t max;
  Clock::time_point deadline;
  std::size_t seen = 0;
  bool too_large = false;
  bool too_late = false;
};

int body_watch(void *arg, ssize_t len, const char *) {
  auto *w = static_cast<BodyWatch *>(arg);
  if (len <= 0) return 0;
  w->seen += static_cast<std::size_t>(len);
  w->too_large = w->seen > w->max;
  w->too_late = Clock::now() > w->deadline;
  return w->too_large || w->too_late ? -1 : 0;
}

std::unique_ptr<Filebuf> read_body(CONNECTION_T *c, std::size_t max, Clock::time_point deadline,
                                   const std::string &shown) {
  const HEADER &r = *c->rheader;
  if (http_body_framing(c, &r, TRANSFER_FROM_SERVER) == BodyFraming::LENGTH &&
      r.content_length > max) {
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: body of %llu bytes is larger than %zu",
           shown.c_str(), static_cast<unsigned long long>(r.content_length), max);
    return nullptr;
  }
  const int left = seconds_until(deadline);
  if (left == 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: no answer in time", shown.c_str());
    return nullptr;
  }
  // The transfer engine waits this long for each block.
  c->ctimeout = c->timeout = left;
  BodyWatch watch{max, deadline};
  Socket *server = c->server.get();
  const int id = server->CallBackAdd(body_watch, &watch, SOCK_EVENT_READ);
  std::unique_ptr<Filebuf> body = http_transfer_filebuf(c, TRANSFER_FROM_SERVER);
  if (c->server.get() == server) server->CallBackRemove(id);
  if (!(c->flags & CONN_FAILED)) return body;
  if (watch.too_large)
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: body larger than %zu bytes", shown.c_str(), max);
  else if (watch.too_late)
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: body not whole in time", shown.c_str());
  else
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: body broke off", shown.c_str());
  return nullptr;
}

}  // namespace

std::unique_ptr<HttpResponse> http_fetch(const URL &url, const HeaderLines *headers,
                                         const FetchLimits &limits) {
  // Credentials are never written by url_create.
  const std::string shown = url_create(url);
  if (url.proto != "http" || url.port <= 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: only http URLs are fetched", shown.c_str());
    return nullptr;
  }
  ConnectionPtr conn = connection_new();
  CONNECTION_T *c = conn.get();
  // No client: nothing is sent to one, and the body reader counts no download, caches
  // nothing and feeds no HTML stream.
  c->flags = CONN_CLIENT_GONE | CONN_ICAP_BODY;
  c->ip = c->interface = FETCH_ADDRESS;
  c->header = request_head(url, headers);

  int connect_timeout = limits.connect_timeout;
  if (connect_timeout <= 0)
    connect_timeout = general_section ? general_section->ctimeout_get(c) : GENERAL_DEFAULT_TIMEOUT;
  if (connect_timeout <= 0) connect_timeout = GENERAL_DEFAULT_TIMEOUT;
  const int read_timeout = limits.read_timeout > 0 ? limits.read_timeout : FETCH_READ_TIMEOUT;
  // A new connection's writes wait at most this long.
  c->timeout = read_timeout;

  if (!connect_route(c, connect_timeout, shown)) return nullptr;
  // A pooled connection keeps the write wait of whoever used it last.
  c->server->Set_io_timeout(std::chrono::seconds(read_timeout));
  Clock::time_point deadline;
  std::unique_ptr<Filebuf> body;
  if (exchange_head(c, connect_timeout, read_timeout, &deadline, shown))
    body = read_body(c, limits.body_max, deadline, shown);
  if (!body) {
    c->server.reset();
    return nullptr;
  }
  keepalive_check_server(c);
  if (c->keepalive_server == 1 && server_pool && c->server)
    server_pool->Add(std::move(c->server), serverpool_key(*c));
  c->server.reset();

  auto response = std::make_unique<HttpResponse>();
  response->head = std::move(c->rheader);
  response->body = std::move(body);
  return response;
}

bool fetch_document(const std::string &text, std::string *body) {
  const std::optional<URL> url = url_parse(text);
  if (!url) {
    // The text may hold a password: it is not repeated.
    putlog(LOG_ERROR | LOG_NETWORK, "fetch: not a URL");
    return false;
  }
  const std::unique_ptr<HttpResponse> response = http_fetch(*url);
  if (!response) return false;
  if (response->head->code != 200) {
    putlog(LOG_ERROR | LOG_NETWORK, "fetch %s: answered %d", url_create(*url).c_str(),
           response->head->code);
    return false;
  }
  body->assign(response->body->view());
  return true;
}
