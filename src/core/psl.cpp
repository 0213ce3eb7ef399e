#include "core/psl.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstring>

namespace {

// Loaded once; libpsl contexts are read-only afterwards and safe to share between threads.
const psl_ctx_t *context() {
  static const psl_ctx_t *ctx = [] {
    // The system's list is newer than the one built into the library.
    const psl_ctx_t *latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

bool address_literal(const std::string &host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1 ||
         (host.size() > 2 && host.front() == '[' && host.back() == ']');
}

}  // namespace

std::string psl_host_normalise(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string psl_registered_domain(std::string_view host) {
  const std::string h = psl_host_normalise(host);
  // A NUL would end the name early for libpsl: such a host has no registered domain.
  if (h.empty() || h.find('\0') != std::string::npos || address_literal(h)) return "";
  const psl_ctx_t *ctx = context();
  if (!ctx) return "";
  const char *domain = psl_registrable_domain(ctx, h.c_str());
  return domain ? std::string(domain) : std::string();
}

bool psl_is_public_suffix(std::string_view host) {
  const std::string h = psl_host_normalise(host);
  if (h.empty() || h.find('\0') != std::string::npos) return false;
  const psl_ctx_t *ctx = context();
  return ctx && psl_is_public_suffix2(ctx, h.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}
