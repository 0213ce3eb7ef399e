/*
 * Refuses a request when a DNS blacklist lists its host's registered domain. update() turns the
 * globals into a DnsblSettings and the active_ flag, and check_and_block copies those settings
 * under the read lock, then builds the query name, resolves it without the lock and compares the
 * answer with the configured ranges. On a hit it fills the page variables, sends the template with
 * status 403 and marks the log record refused.
 */
#include "policy/dnsbl.h"

#include <arpa/inet.h>

#include <memory>

#include "core/log.h"
#include "core/psl.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/refusal.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "net/dns.h"

DnsblSection *dnsbl_section = nullptr;

namespace {

constexpr const char *DEFAULT_TEMPLATE = "blocked";
constexpr const char *LOG_SECTION = "DNSBL";

}  // namespace

DnsblSection::DnsblSection() : Section(DNSBL_SPEC) {
  processors.Add(dnsbl_reqcheck, PROC_REQUEST_CHECK);
}

DnsblSection::~DnsblSection() { processors.Remove(dnsbl_reqcheck); }

void DnsblSection::update() {
  const bool enabled = globals[DNSBL_ENABLED].int_value != 0;
  settings_.templ = globals[DNSBL_TEMPLATE].text;
  if (settings_.templ.empty()) settings_.templ = DEFAULT_TEMPLATE;
  std::string zone = psl_host_normalise(globals[DNSBL_ZONE].text);
  // Leading dots are stripped after normalising, so "..bl.test" becomes "bl.test" and no empty
  // label sits between domain and zone.
  zone.erase(0, zone.find_first_not_of('.'));
  settings_.zone = std::move(zone);
  settings_.answers = globals[DNSBL_ANSWERS].ip_ranges;
  active_ = enabled && !settings_.zone.empty() && !settings_.answers.empty();
}

std::optional<DnsblSettings> DnsblSection::settings() const {
  SectionReadLock guard(*this);
  // Tested again under the lock, since update() may have turned the check off after the unlocked
  // load in check_and_block.
  if (!active_.load(std::memory_order_relaxed)) return std::nullopt;
  return settings_;
}

int DnsblSection::check_and_block(CONNECTION_T *conn) {
  if (!active_.load(std::memory_order_relaxed) || (conn->bypass & BYPASS_DNSBL) || !conn->header ||
      conn->header->host.empty())
    return 0;
  const std::optional<DnsblSettings> s = settings();
  if (!s) return 0;
  const std::string name = dnsbl_query_name(conn->header->host, s->zone);
  if (name.empty()) return 0;
  // No section lock from here on: the answer may take as long as the resolver allows.
  const std::unique_ptr<HOSTENT> answer = net_dns(name.c_str());
  // A failed lookup, or an answer outside every range, lets the request pass; the address is put
  // in host order before the range test.
  if (!answer || !s->answers.has(static_cast<uint32_t>(ntohl(answer->addr.s_addr)))) return 0;
  const std::string address = inet_text(answer->addr);
  // Both names are cleared first so that no value set by an earlier filter remains beside these.
  conn->variables.erase("FILTER");
  conn->variables.erase("REASON");
  conn->variables["FILTER"] = "DNS BlackList";
  conn->variables["DNSBL_IP"] = address;
  // As every refusal: the page carries the status of the record, never a 2xx a client would
  // take for the object.
  if (template_section) template_section->send(s->templ, conn, 403);
  conn->log_entry.refused(403, LOG_SECTION, address);
  putlog(LOG_DNSBL, "domain %s is blacklisted", conn->header->host.c_str());
  return 1;
}

std::string dnsbl_query_name(std::string_view host, std::string_view zone) {
  const std::string domain = psl_registered_domain(host);
  if (domain.empty() || zone.empty()) return "";
  std::string name = domain + "." + std::string(zone);
  // Example: a 1000-character domain under a 30-character zone gives 1031 characters, over 1023,
  // so no query is made.
  if (name.size() > DNSBL_QUERY_MAX) return "";
  return name;
}

int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *) {
  // Web interface requests are never checked.
  if (isthis_interface_request(conn) || !dnsbl_section) return 0;
  return dnsbl_section->check_and_block(conn);
}
