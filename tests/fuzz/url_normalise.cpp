// The texts URL filters see: host and path normalisation must be idempotent (normalising a
// normal form changes nothing), and a parsed URL written back must parse to the same URL and
// write the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/misc.h"
#include "core/psl.h"
#include "fuzz_util.h"
#include "policy/policy.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string_view text = in.rest();

  const std::string host = policy_host_text(text);
  FUZZ_CHECK(policy_host_text(host) == host, "host normalisation is idempotent");
  const std::string path = policy_path_text(text);
  if (policy_path_text(path) != path) {
    std::fprintf(stderr, "once:  [%s]\ntwice: [%s]\n", path.c_str(), policy_path_text(path).c_str());
    FUZZ_CHECK(false, "path normalisation is idempotent");
  }
  const std::string listed = psl_host_normalise(text);
  FUZZ_CHECK(psl_host_normalise(listed) == listed, "list host normalisation is idempotent");
  const std::string fixed = url_path_fix(text);
  FUZZ_CHECK(url_path_fix(fixed) == fixed, "path fix is idempotent");

  if (const std::optional<URL> url = url_parse(text)) {
    FUZZ_CHECK(!url->host.empty() && url->file.starts_with("/"), "host and path present");
    const std::string written = url_create(*url);
    const std::optional<URL> again = url_parse(written);
    if (!again) {
      std::fprintf(stderr, "written: [%s]\n", written.c_str());
      FUZZ_CHECK(false, "a written URL parses");
    }
    FUZZ_CHECK(again->proto == url->proto && again->host == url->host &&
                   again->port == url->port && again->file == url->file,
               "a written URL reads back the same");
    FUZZ_CHECK(url_create(*again) == written, "writing is idempotent");
  }
  return 0;
}
