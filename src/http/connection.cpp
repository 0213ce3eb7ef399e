/*
 * Builds, accepts and releases client connection records, opens the configured listeners, and
 * picks the local address for outgoing connections. net_accept wraps what net_accept_client hands
 * back in a record from connection_new. net_close counts and logs the disconnect, closes the
 * client socket, and passes the record to connection_free; resetting the pointer there runs
 * ConnectionDelete, which first has the tunnel hook close any private server connection, then
 * deletes the record. NetworkSection::update rebuilds the typed listen and interface lists. The
 * getters copy those lists under the read lock, and check works from such a copy.
 */
#include "http/connection.h"

#include <arpa/inet.h>

#include "core/log.h"
#include "core/settings.h"

NetworkSection *network_section = nullptr;
// Stays null until the server pool installs it; the deleter then skips the tunnel step.
void (*connection_close_tunnel_hook)(unsigned client_id) = nullptr;

// ---- connection records ------------------------------------------------------------------

void ConnectionDelete::operator()(CONNECTION_T *conn) const {
  // The request loop resets tunnel_owner after each request, so a private server
  // connection kept for this client is looked up by its id, not by that field.
  if (auto hook = connection_close_tunnel_hook; hook && conn->client_id != 0)
    hook(conn->client_id);
  delete conn;
}

ConnectionPtr connection_new() { return ConnectionPtr(new CONNECTION_T); }

void connection_free(ConnectionPtr conn) { conn.reset(); }

void net_close(ConnectionPtr conn) {
  // Counted before the null test, so a null record is still counted as a closed connection.
  net_perf(PERF_CONNECTION_CLOSED);
  if (!conn) return;
  putlog(LOG_NETWORK, "%s disconnected after making %d requests", conn->ip.c_str(),
         conn->requests);
  // The client socket closes here, before the deleter calls the tunnel hook and deletes the rest
  // of the record.
  conn->client.reset();
  connection_free(std::move(conn));
}

// ---- accepting ---------------------------------------------------------------------------

ConnectionPtr net_accept(int timeout) {
  std::optional<AcceptedClient> accepted = net_accept_client(timeout);
  if (!accepted) return nullptr;
  ConnectionPtr conn = connection_new();
  conn->client = std::move(accepted->client);
  conn->port = accepted->port;
  conn->ip = std::move(accepted->ip);
  // The access-log entry names the client by its IP address text.
  conn->log_entry.client = conn->ip;
  conn->interface = std::move(accepted->interface);
  conn->address_slot = std::move(accepted->address_slot);
  return conn;
}

void net_listen_configured() {
  // The command-line listener is opened only when both an address and a positive port are given.
  if (!listenip.empty() && listenport > 0) net_listen(listenport, listenip.c_str());
  if (network_section) network_section->check();
}

void net_listen_reopen() {
  net_listen_closeall();
  net_listen_configured();
}

// ---- network section ---------------------------------------------------------------------

NetworkSection::NetworkSection() : Section(NETWORK_SPEC) {}

void NetworkSection::update() {
  // Rebuilt from scratch on each update, so removed items disappear and the order follows the
  // document.
  listens_.clear();
  for (const Item &item : subsections[NETWORK_SUB_LISTEN].items) {
    const FieldVector &f = item.fields;
    listens_.push_back({f[LISTEN_ENABLED].int_value != 0, f[LISTEN_COMMENT].text,
                        f[LISTEN_PORT].int_value, f[LISTEN_ADDRESS].text});
  }
  interfaces_.clear();
  for (const Item &item : subsections[NETWORK_SUB_INTERFACE].items) {
    const FieldVector &f = item.fields;
    interfaces_.push_back({f[IFACE_ENABLED].int_value != 0, f[IFACE_COMMENT].text,
                           f[IFACE_GROUPS].string_list, f[IFACE_PROFILES].string_list,
                           f[IFACE_ADDRESS].text, dotted_to_addr(f[IFACE_ADDRESS].text)});
  }
}

std::vector<NetworkSection::Listen> NetworkSection::listen_get() const {
  SectionReadLock guard(*this);
  return listens_;
}

std::vector<NetworkSection::Interface> NetworkSection::interface_get() const {
  SectionReadLock guard(*this);
  return interfaces_;
}

void NetworkSection::check() {
  // Opened from a copy: the listen table has its own lock, never taken inside this one.
  for (const Listen &l : listen_get()) {
    if (!l.enabled || l.port == -1) continue;
    // An empty address passes null, which listens on every address.
    net_listen(l.port, l.address.empty() ? nullptr : l.address.c_str());
  }
}

in_addr NetworkSection::interface_select(const CONNECTION_T &conn) {
  SectionReadLock guard(*this);
  for (const Interface &rule : interfaces_) {
    // Rules whose address did not parse to IPv4 are passed over, even when their groups and
    // profiles match.
    if (!rule.enabled || !rule.local) continue;
    if (!profile_find(conn.groups, rule.groups) || !profile_find(conn.profiles, rule.profiles))
      continue;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", rule.address.c_str());
    return *rule.local;
  }
  in_addr any;
  any.s_addr = htonl(INADDR_ANY);
  return any;
}
