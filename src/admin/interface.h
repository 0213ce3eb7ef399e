// The web administration interface: pages the proxy serves itself at the reserved host name
// "quillmoss.cfg" (or, for transparent clients, below the path "/quillmoss.cfg" of the
// proxy's own host name). Routing, the login session and its anti-forgery token, form
// arguments, the page frame and menu, and the table of pages.
//
// Adding a page: write `void my_page(InterfaceRequest &req)` that appends HTML to req.page
// (every text that came from a client, a server or the configuration through
// interface_escape), and register it at start-up with interface_page_add("/path", my_page).
// Its menu link appears when the path is one of the menu's entries. A page that changes
// state does so only when req.may_change() is true, and every form it writes carries
// req.token_field() and uses method="post".
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/cgimap.h"
#include "http/page.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// ---- escaping --------------------------------------------------------------------------------

// The one escape of every text shown on an interface page: & < > " ' become entities, so
// the result is safe in element content and in quoted attribute values.
std::string interface_escape(std::string_view text);

// ---- login sessions ------------------------------------------------------------------------

// Server-side login sessions. A session is bound to the interface credentials it was made
// for: once the access rule's user name or password change it is no longer accepted. The id
// and the anti-forgery token are random, never derived from the credentials. Thread-safe.
class InterfaceSessions {
 public:
  static constexpr time_t LIFETIME = 3600;     // sliding: every accepted use renews it
  static constexpr std::size_t CAPACITY = 1024;
  static constexpr std::size_t ID_BYTES = 32;  // random bytes of an id and of a token

  struct Session {
    std::string id;     // hexadecimal, 2 * ID_BYTES characters
    std::string token;  // anti-forgery token of the forms, hexadecimal
  };

  InterfaceSessions();

  // A new session for these credentials. When full, the session nearest its expiry goes.
  Session create(std::string_view user, std::string_view password, time_t now);
  // The session with this id when it is live and bound to these credentials; its expiry is
  // then renewed. An expired or foreign-bound session is removed.
  std::optional<Session> use(std::string_view id, std::string_view user,
                             std::string_view password, time_t now);
  void remove(std::string_view id);
  std::size_t size() const;

 private:
  struct Entry {
    std::string token;
    std::string binding;  // digest of the credentials under this store's salt
    time_t expires = 0;
  };
  std::string binding(std::string_view user, std::string_view password) const;
  void purge_locked(time_t now);

  std::string salt_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> sessions_;
};

// The sessions of this process (they do not survive a restart).
InterfaceSessions &interface_sessions();

// Equality of two secrets in time independent of where they differ (and of their length).
bool interface_secret_equal(std::string_view a, std::string_view b);

// `n` random bytes from the kernel as lower-case hexadecimal. Aborts when no randomness can
// be had: a predictable session id would be worse than none.
std::string interface_random_hex(std::size_t n);

// ---- one request of a page -----------------------------------------------------------------

// What a page handler works with.
struct InterfaceRequest {
  CONNECTION_T *conn = nullptr;
  Filebuf *page = nullptr;
  CGIMap args;
  bool post = false;        // the arguments came from a POST body
  bool referer_ok = false;  // the Referer points into the interface
  std::string path;         // page path, query included
  std::string session_id;   // "" without a session
  std::string token;        // the session's anti-forgery token

  // Whether an action that changes state may run: a POST from an interface page carrying
  // the session's token.
  bool may_change() const;
  // The hidden form field holding the token.
  std::string token_field() const;
  void add(std::string_view html) const;
};

using InterfaceHandler = void (*)(InterfaceRequest &req);

struct InterfacePage {
  const char *path;
  InterfaceHandler handler;
};

// Adds a page to the table (start-up only, before the listeners open; not locked).
void interface_page_add(const char *path, InterfaceHandler handler);

// ---- the request pipeline's entry points ---------------------------------------------------

inline constexpr std::string_view INTERFACE_NAME = "quillmoss.cfg";

// The proxy's own host name: -H when given, else the general section's host name (at most
// 255 characters); "" when there is neither.
std::string interface_proxy_host();

// Whether the request is for the interface: a proxy-form request for "quillmoss.cfg"; an
// origin-form request whose Host is "quillmoss.cfg" (it becomes proxy-form), or whose path
// starts with "/quillmoss.cfg" and whose Host is that name, the proxy's own host name or
// absent. Case is ignored; a Host's port is not compared.
bool interface_request(CONNECTION_T *conn);

// The page path of an interface request: for the "/quillmoss.cfg" origin form what follows
// those 14 characters, otherwise the request's path.
std::string interface_page_path(const HEADER &h);

// 1 when the Referer starts with "http://" and the interface name or the proxy's host name,
// followed by ":" or "/"; else 0 (logged as a security event).
int interface_check_referer(CONNECTION_T *conn);

// Answers one interface request completely, access-log record included.
void interface_handle_request(CONNECTION_T *conn);

// Interface pages every client the access rules admit may fetch, without the interface
// permission: the template images and style sheets (refusal pages show them), the proxy
// auto-configuration files and a user's own statistics.
bool interface_public_page(const HEADER &h);

// The health check of load balancers in front of an array: a GET or HEAD of "/healthz" at
// the interface name is answered 200 "OK" at once, before any access rule or login, and
// leaves no access-log record (checks every second would drown the real requests). False,
// and nothing sent, for any other request.
bool interface_health_answer(CONNECTION_T *conn);

// The proxy auto-configuration script of the array: this proxy (host:port of the listener
// the request came in on) and the members of the enabled forward rules, each host sent to
// one member chosen by a hash of the host, the next members as its fall-backs. Never
// "DIRECT": clients must not go around the array's policy.
std::string interface_pac_text(const std::string &own_member,
                               const std::vector<std::string> &members);

// The statistics counters in the Prometheus text format (version 0.0.4).
std::string interface_metrics_text();
