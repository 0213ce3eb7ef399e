// DNS blacklist: refuses requests whose registered domain a DNS blacklist zone lists.
#pragma once

#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "config/section.h"

class Filebuf;
struct CONNECTION_T;

enum DnsblGlobal : int { DNSBL_ENABLED = 0, DNSBL_TEMPLATE, DNSBL_ZONE, DNSBL_ANSWERS };

inline constexpr FieldSpec DNSBL_GLOBALS[] = {
  {"enabled", FT_BOOL}, {"template", FT_STRING}, {"zone", FT_STRING},
  {"answers", FT_IP_RANGE_LIST} };
inline constexpr SectionSpec DNSBL_SPEC = { "dnsbl", DNSBL_GLOBALS, {} };

static_assert(std::size(DNSBL_GLOBALS) == DNSBL_ANSWERS + 1);

// Longest query name built ("domain.zone"); a longer one is not asked.
constexpr std::size_t DNSBL_QUERY_MAX = 1023;

// What one check needs, copied under the read lock so that the lookup runs without it.
struct DnsblSettings {
  std::string templ;   // page of a refusal: the setting, or "blocked"
  std::string zone;    // lower case, without leading or trailing dots
  IpRangeList answers;
};

class DnsblSection : public Section {
 public:
  // Registers dnsbl_reqcheck as a request check.
  DnsblSection();
  ~DnsblSection() override;
  void update() override;

  // The settings when the check is on (enabled, a zone and some answers), else nothing.
  std::optional<DnsblSettings> settings() const;
  // 1 when the request was refused (page sent, record filled for the caller to write),
  // 0 otherwise. The lookup runs without the section lock.
  int check_and_block(CONNECTION_T *conn);

 private:
  DnsblSettings settings_;
  // enabled, a zone and some answers: when not, a request costs one load.
  std::atomic<bool> active_{false};
};
extern DnsblSection *dnsbl_section;

// The name asked for a request to `host`: its registered domain under the Public Suffix
// List, a dot and `zone` ("www.shop.co.uk", "bl.test" -> "shop.co.uk.bl.test"). "" when the
// host has no registered domain (empty, an address, itself a public suffix) or the name would
// be longer than DNSBL_QUERY_MAX.
std::string dnsbl_query_name(std::string_view host, std::string_view zone);

// The request-check processor: 0 for a web interface request, else check_and_block.
int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *unused);
