// Internal HTTP client: fetches a document on the proxy's own account (the configuration
// document named by a URL, answers of scanners that speak HTTP) with the machinery of client
// requests: the forward section's parent routing, the server pool, the outgoing interface
// rules.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"
#include "http/header.h"

// Seconds the whole answer, head and body, may take once the request has been sent.
constexpr int FETCH_READ_TIMEOUT = 60;
// Largest body fetched. A configuration document with thousands of rules is a few hundred
// kilobytes; a larger body is refused whole rather than cut, and is never held in memory.
constexpr std::size_t FETCH_BODY_MAX = 16u << 20;
// Routes tried in turn when parent proxies cannot be reached, within the connect timeout.
constexpr int FETCH_ROUTE_ROUNDS_MAX = 4;

struct FetchLimits {
  // Seconds for connecting, every route tried together; 0 or less: the general section's
  // connect timeout (60 before a configuration is loaded).
  int connect_timeout = 0;
  // Seconds for the answer (0 or less: FETCH_READ_TIMEOUT). A head must be whole by then; a
  // body must keep arriving, each wait for more bounded by what is left of this time, and the
  // first bytes that arrive after it end the fetch.
  int read_timeout = FETCH_READ_TIMEOUT;
  std::size_t body_max = FETCH_BODY_MAX;
};

// A complete answer; owned by the caller.
struct HttpResponse {
  std::unique_ptr<HEADER> head;   // the final response head (never an interim 1xx); never null
  std::unique_ptr<Filebuf> body;  // the whole body, empty when there was none; never null
};

// GETs an "http" URL and reads the whole answer, whatever its status. The request goes in
// origin form to the server, or in absolute form to an HTTP parent the forward section
// chooses (a parent's 407 is answered with the route's credentials), with the lines of
// `headers` (null: a User-Agent of the proxy's own). The URL's user name and password
// (percent-escapes decoded) become a Basic Authorization line and appear nowhere else: not in
// the request line, the pool key or any log line. A pooled connection is reused when the pool
// has one; one that the server closed before answering is replaced once by a new connection.
// A connection the answer leaves reusable goes back to the pool.
// Null when there is no complete answer: another scheme, no connection within the connect
// timeout, no valid head or an HTTP/0.9 one, more than HTTP_INTERIM_MAX interim heads, a body
// that broke off or was not whole within the read timeout, or one larger than body_max.
// The reason is logged.
std::unique_ptr<HttpResponse> http_fetch(const URL &url, const HeaderLines *headers = nullptr,
                                         const FetchLimits &limits = {});

// The configuration loader's fetcher (ConfigUrlFetch of config/xml.h): parses `url`
// (credentials included) and fetches it without extra lines; true with the body when the
// answer had status 200, false (the status logged) otherwise.
bool fetch_document(const std::string &url, std::string *body);
