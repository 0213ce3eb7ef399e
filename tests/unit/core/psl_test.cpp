// Registered domains: the public suffix and one label more, never a bare suffix.
#include "core/psl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Psl, RegisteredDomains) {
  struct Case {
    const char *host, *domain;
  };
  const Case cases[] = {
      {"www.shop.co.uk", "shop.co.uk"},
      {"shop.co.uk", "shop.co.uk"},
      {"co.uk", ""},          // a bare suffix is nobody's domain
      {"uk", ""},
      {"a.b.c.example.com", "example.com"},
      {"WWW.Example.COM.", "example.com"},  // case and the trailing dot do not matter
      {"example.com..", "example.com"},
      {"localhost", ""},
      {"127.0.0.1", ""},       // addresses have no domain
      {"[::1]", ""},
      {"::1", ""},
      {"", ""},
      {".", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(psl_registered_domain(c.host), c.domain) << c.host;
  EXPECT_EQ(psl_registered_domain(std::string("a.b\0.com", 8)), "");
}

TEST(Psl, PublicSuffixes) {
  EXPECT_TRUE(psl_is_public_suffix("com"));
  EXPECT_TRUE(psl_is_public_suffix("CO.UK."));
  EXPECT_FALSE(psl_is_public_suffix("example.com"));
  EXPECT_FALSE(psl_is_public_suffix(""));
  EXPECT_EQ(psl_host_normalise("Ads.Example."), "ads.example");
}

}  // namespace
