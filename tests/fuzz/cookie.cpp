// Cookie and Set-Cookie values: parsed into pairs, attributes and flags, and written back in
// the normal form. The normal form must parse to itself, and so must every field of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "policy/cookies.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const CookieHeader first(in.rest());
  const std::string built = first.Build();
  if (first.pairs.empty()) FUZZ_CHECK(built.empty(), "no pair gives no text");

  const CookieHeader second(built);
  const std::string rebuilt = second.Build();
  if (rebuilt != built) {
    std::fprintf(stderr, "built:   [%s]\nrebuilt: [%s]\n", built.c_str(), rebuilt.c_str());
    FUZZ_CHECK(false, "the normal form parses to itself");
  }
  if (!built.empty()) {
    FUZZ_CHECK(second.pairs == first.pairs, "pairs kept");
    FUZZ_CHECK(second.domain == first.domain, "domain kept");
    FUZZ_CHECK(second.path == first.path, "path kept");
    FUZZ_CHECK(second.version == first.version, "version kept");
    FUZZ_CHECK(second.has_expiry == first.has_expiry, "expiry kept");
    if (first.has_expiry)
      FUZZ_CHECK(cookie_expiry_text(second.expiry) == cookie_expiry_text(first.expiry),
                 "expiry date kept");
  }
  return 0;
}
