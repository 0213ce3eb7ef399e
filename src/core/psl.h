// Registered domains under the Public Suffix List (libpsl, with the system's list when it has
// one): "www.shop.co.uk" belongs to "shop.co.uk", not to "co.uk", so that policy keyed on a
// site never covers a whole public suffix.
#pragma once

#include <string>
#include <string_view>

// The host as lists compare it: lower-cased, without a trailing dot.
std::string psl_host_normalise(std::string_view host);

// The registered domain of host (normalised first): the public suffix and one label more.
// "" for a host that is itself a public suffix, an address literal, or empty.
std::string psl_registered_domain(std::string_view host);

// Whether host (normalised first) is itself a public suffix ("com", "co.uk").
bool psl_is_public_suffix(std::string_view host);
