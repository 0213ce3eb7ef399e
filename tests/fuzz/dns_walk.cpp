// DNS answers of the category service (MX records) and names asked of blacklists: the name
// expander and the answer walker over raw bytes, and a walk of a well-formed answer built
// from the input, which must give back exactly the records that were put in. The scores the
// records give, the score-file form of them, and the blacklist query name follow.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "net/dnsquery.h"
#include "policy/dnsbl.h"
#include "policy/orvex.h"

namespace {

void put16(std::vector<uint8_t> &out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

// A name of up to three labels (1 to 20 bytes each, no dots) taken from the input.
std::string name_from(FuzzInput &in, std::vector<uint8_t> &wire) {
  std::string name;
  const int labels = in.byte() % 4;
  for (int i = 0; i < labels; ++i) {
    std::string label(in.take(1 + in.byte() % 20));
    for (char &c : label)
      if (c == '.') c = '-';
    if (label.empty()) break;
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    if (!name.empty()) name += '.';
    name += label;
  }
  wire.push_back(0);
  return name;
}

void check_walk(std::span<const uint8_t> message) {
  std::optional<std::vector<DnsMx>> records = dnsquery_mx_walk(message);
  if (records) {
    for (const DnsMx &mx : *records) FUZZ_CHECK(mx.exchange.size() <= DNSQUERY_NAME_MAX, "bounded name");
    OrvexScores scores{};
    const int n = orvex_scores_from_mx(*records, &scores);
    FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) <= records->size(), "category records counted");
  }
  for (std::size_t offset = 0; offset < message.size() && offset < 64; ++offset) {
    std::size_t at = offset;
    if (const std::optional<std::string> name = dnsquery_name_expand(message, &at)) {
      FUZZ_CHECK(name->size() <= DNSQUERY_NAME_MAX, "bounded name");
      FUZZ_CHECK(at > offset && at <= message.size(), "the offset moves forward inside");
    } else {
      FUZZ_CHECK(at == offset, "offset unchanged on failure");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  check_walk(std::span<const uint8_t>(data, size));

  // A well-formed answer: one question, then MX records whose owner points at it.
  FuzzInput in(data, size);
  std::vector<uint8_t> wire = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> question;
  (void)name_from(in, question);
  wire.insert(wire.end(), question.begin(), question.end());
  put16(wire, DNSQUERY_TYPE_MX);
  put16(wire, DNSQUERY_CLASS_IN);
  std::vector<DnsMx> expected;
  const int count = in.byte() % 5;
  for (int i = 0; i < count; ++i) {
    DnsMx mx;
    mx.preference = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    std::vector<uint8_t> exchange;
    mx.exchange = name_from(in, exchange);
    const bool other_type = in.byte() & 1;
    wire.push_back(0xc0);  // owner: the question's name
    wire.push_back(12);
    put16(wire, other_type ? DNSQUERY_TYPE_A : DNSQUERY_TYPE_MX);
    put16(wire, DNSQUERY_CLASS_IN);
    put16(wire, 0);
    put16(wire, 300);
    put16(wire, static_cast<unsigned>(2 + exchange.size()));
    put16(wire, mx.preference);
    wire.insert(wire.end(), exchange.begin(), exchange.end());
    if (!other_type) expected.push_back(mx);
  }
  wire[7] = static_cast<uint8_t>(count);
  const std::optional<std::vector<DnsMx>> walked = dnsquery_mx_walk(wire);
  FUZZ_CHECK(walked.has_value(), "a well-formed answer is walked");
  FUZZ_CHECK(walked->size() == expected.size(), "every MX record is found");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK((*walked)[i].preference == expected[i].preference, "preference kept");
    FUZZ_CHECK((*walked)[i].exchange == expected[i].exchange, "exchange kept");
  }

  // Score-file records read back from their written form.
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  if (const auto record = orvex_record_parse(text.substr(0, text.find('\n')))) {
    const auto again = orvex_record_parse(orvex_record_text(record->first, record->second));
    FUZZ_CHECK(again && again->first == record->first && again->second == record->second,
               "a score record reads back");
  }
  const std::size_t cut = text.find('\0');
  const std::string query = dnsbl_query_name(text.substr(0, cut),
                                             cut == std::string_view::npos ? "bl.test" : text.substr(cut + 1));
  FUZZ_CHECK(query.size() <= DNSBL_QUERY_MAX, "bounded blacklist query");
  return 0;
}
