// Query strings and form bodies of the web interface and the FTP gateway's forms. Each
// argument the parser gives, URL-encoded and parsed back alone, must give the same name and
// value, and a "number" argument reads without overflow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/misc.h"
#include "fuzz_util.h"
#include "http/cgimap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const CGIMap args(in.rest());
  FUZZ_CHECK(args.size() <= CGIMap::PIECES_MAX, "bounded number of arguments");
  for (const auto &[name, value] : args.all()) {
    (void)xatoi(value);
    const CGIMap again(url_encode(name) + "=" + url_encode(value));
    const std::string expected_name = nul_as_written(name);
    FUZZ_CHECK(again.size() == 1 && again.has(expected_name), "encoded name reads back");
    FUZZ_CHECK(again.get(expected_name) == nul_as_written(value), "encoded value reads back");
  }
  return 0;
}
