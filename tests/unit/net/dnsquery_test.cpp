// The walk of DNS answers: names with and without compression, and answers a hostile server
// could send (wrong counts, pointer loops, lengths past the end, truncation, cut messages).
#include "net/dnsquery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes *m, unsigned v) {
  m->push_back(static_cast<uint8_t>(v >> 8));
  m->push_back(static_cast<uint8_t>(v));
}

// Labels of a dotted name, then the root.
void put_name(Bytes *m, const std::string &dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    m->push_back(static_cast<uint8_t>(dot - start));
    m->insert(m->end(), dotted.begin() + static_cast<long>(start),
              dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m->push_back(0);
}

void put_pointer(Bytes *m, unsigned offset) { put16(m, 0xc000 | offset); }

// A response head: flags 0x8180 (response, recursion), then the four counts.
Bytes head(unsigned qd, unsigned an, unsigned flags = 0x8180) {
  Bytes m;
  put16(&m, 0x1234);
  put16(&m, flags);
  put16(&m, qd);
  put16(&m, an);
  put16(&m, 0);
  put16(&m, 0);
  return m;
}

constexpr unsigned QNAME_AT = 12;  // the question's name starts right after the head
// In good_answer: the low byte of the first record's data length (head 12, question 19 + 4,
// owner 2, type, class and TTL 8, then the length's high byte).
constexpr std::size_t FIRST_RDLENGTH = 46;

// Question for `name`, type MX.
void put_question(Bytes *m, const std::string &name) {
  put_name(m, name);
  put16(m, DNSQUERY_TYPE_MX);
  put16(m, DNSQUERY_CLASS_IN);
}

// A record owned by the question's name (a pointer to it) with the given type, class and data.
void put_record(Bytes *m, unsigned type, unsigned cls, const Bytes &data) {
  put_pointer(m, QNAME_AT);
  put16(m, type);
  put16(m, cls);
  put16(m, 0);
  put16(m, 60);  // TTL
  put16(m, static_cast<unsigned>(data.size()));
  m->insert(m->end(), data.begin(), data.end());
}

Bytes mx_data(unsigned preference, const std::string &exchange) {
  Bytes d;
  put16(&d, preference);
  put_name(&d, exchange);
  return d;
}

// What a categorisation service answers for www.shop.cat.test: porn 80 and chat 5.
Bytes good_answer() {
  Bytes m = head(1, 2);
  put_question(&m, "www.shop.cat.test");
  put_record(&m, DNSQUERY_TYPE_MX, DNSQUERY_CLASS_IN, mx_data(80, "porn"));
  put_record(&m, DNSQUERY_TYPE_MX, DNSQUERY_CLASS_IN, mx_data(5, "chat"));
  return m;
}

std::string shown(const std::optional<std::vector<DnsMx>> &records) {
  if (!records) return "(none)";
  std::string s;
  for (const DnsMx &mx : *records)
    s += (s.empty() ? "" : " ") + mx.exchange + "/" + std::to_string(mx.preference);
  return s;
}

TEST(DnsQueryNames, ExpandWithinBoundsOrNotAtAll) {
  struct Case {
    const char *what;
    Bytes message;
    std::size_t offset;
    std::optional<std::string> name;  // nothing: no name
    std::size_t after;
  };
  Bytes plain;
  put_name(&plain, "www.example.com");
  Bytes compressed = plain;                      // 0..16: www.example.com
  compressed.push_back(3);                       // 17: "mx" label then a pointer to "example"
  compressed.insert(compressed.end(), {'m', 'x', '1'});
  put_pointer(&compressed, 4);                   // 21
  put_pointer(&compressed, 17);                  // 23: a pointer to a name that ends in one
  const Bytes self_loop = {0xc0, 0x00};
  const Bytes two_loop = {0xc0, 0x02, 0xc0, 0x00};
  const Bytes label_loop = {1, 'a', 0xc0, 0x00};  // a label, then back to itself
  const Bytes past_end = {0xc0, 0x40};
  const Bytes half_pointer = {1, 'a', 0xc0};
  const Bytes long_label = {5, 'a', 'b'};
  const Bytes no_root = {1, 'a'};
  const Bytes reserved40 = {0x41, 'a', 0};
  const Bytes reserved80 = {0x81, 'a', 0};
  Bytes too_long;  // 5 labels of 63 bytes: 319 characters
  for (int i = 0; i < 5; ++i) {
    too_long.push_back(63);
    too_long.insert(too_long.end(), 63, 'x');
  }
  too_long.push_back(0);
  Bytes longest;  // 3 labels of 63 and one of 61: 253 characters
  for (int len : {63, 63, 63, 61}) {
    longest.push_back(static_cast<uint8_t>(len));
    longest.insert(longest.end(), static_cast<std::size_t>(len), 'y');
  }
  longest.push_back(0);
  const std::string y63(63, 'y');
  const std::string longest_name = y63 + "." + y63 + "." + y63 + "." + std::string(61, 'y');
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"plain", plain, 0, "www.example.com", 17},
      {"root", Bytes{0}, 0, "", 1},
      {"label then pointer", compressed, 17, "mx1.example.com", 23},
      {"pointer to a pointer", compressed, 23, "mx1.example.com", 25},
      {"pointer to itself", self_loop, 0, none, 0},
      {"two pointers in a ring", two_loop, 0, none, 0},
      {"label and pointer in a ring", label_loop, 0, none, 0},
      {"pointer past the end", past_end, 0, none, 0},
      {"pointer cut in half", half_pointer, 0, none, 0},
      {"label longer than the rest", long_label, 0, none, 0},
      {"no root label", no_root, 0, none, 0},
      {"reserved label type 0x40", reserved40, 0, none, 0},
      {"reserved label type 0x80", reserved80, 0, none, 0},
      {"longer than a name can be", too_long, 0, none, 0},
      {"longest name", longest, 0, longest_name, longest.size()},
      {"offset at the end", plain, plain.size(), none, 0},
      {"offset past the end", plain, plain.size() + 5, none, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t offset = c.offset;
    const std::optional<std::string> name = dnsquery_name_expand(c.message, &offset);
    if (c.name) {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, *c.name);
      EXPECT_EQ(offset, c.after);
    } else {
      EXPECT_FALSE(name) << *name;
      EXPECT_EQ(offset, c.offset) << "a failed expansion moves nothing";
    }
  }
}

TEST(DnsQueryMx, WalksOnlyWellFormedAnswers) {
  Bytes good = good_answer();
  auto with = [&](auto change) {
    Bytes m = good_answer();
    change(m);
    return m;
  };
  // An A record and a CHAOS-class MX among the answers.
  Bytes mixed = head(1, 3);
  put_question(&mixed, "www.shop.cat.test");
  put_record(&mixed, DNSQUERY_TYPE_A, DNSQUERY_CLASS_IN, {127, 0, 0, 2});
  put_record(&mixed, DNSQUERY_TYPE_MX, 3, mx_data(1, "ads"));
  put_record(&mixed, DNSQUERY_TYPE_MX, DNSQUERY_CLASS_IN, mx_data(7, "news"));
  // The exchange compressed into a pointer to the question's "shop" label.
  Bytes pointed = head(1, 1);
  put_question(&pointed, "www.shop.cat.test");
  Bytes data;
  put16(&data, 9);
  put_pointer(&data, QNAME_AT + 4);
  put_record(&pointed, DNSQUERY_TYPE_MX, DNSQUERY_CLASS_IN, data);
  // The exchange's pointer loops.
  Bytes looping = head(1, 1);
  put_question(&looping, "a.test");
  Bytes loop_data;
  put16(&loop_data, 9);
  // The record's data follows its owner (2) and fixed part (10).
  const unsigned data_at = static_cast<unsigned>(looping.size()) + 12;
  put_pointer(&loop_data, data_at + 2);  // points at itself
  put_record(&looping, DNSQUERY_TYPE_MX, DNSQUERY_CLASS_IN, loop_data);
  // A question whose name loops.
  Bytes looping_question = head(1, 0);
  put_pointer(&looping_question, QNAME_AT);
  put16(&looping_question, DNSQUERY_TYPE_MX);
  put16(&looping_question, DNSQUERY_CLASS_IN);
  // More bytes than any buffer keeps: everything after the counted records is never read.
  Bytes oversized = good_answer();
  oversized.resize(65535, 0xc0);

  struct Case {
    const char *what;
    Bytes message;
    const char *records;
  };
  const Case cases[] = {
      {"porn 80, chat 5", good, "porn/80 chat/5"},
      {"other types and classes passed over", mixed, "news/7"},
      {"compressed exchange", pointed, "shop.cat.test/9"},
      {"trailing bytes ignored", oversized, "porn/80 chat/5"},
      {"fewer answers counted than sent", with([](Bytes &m) { m[7] = 1; }), "porn/80"},
      {"no answer counted", with([](Bytes &m) { m[7] = 0; }), ""},
      {"more answers counted than sent", with([](Bytes &m) { m[7] = 3; }), "(none)"},
      {"answer count 65535", with([](Bytes &m) { m[6] = m[7] = 0xff; }), "(none)"},
      {"more questions counted than sent", with([](Bytes &m) { m[5] = 2; }), "(none)"},
      {"truncated (TC)", with([](Bytes &m) { m[2] |= 0x02; }), "(none)"},
      {"no such name", with([](Bytes &m) { m[3] |= 3; }), "(none)"},
      {"a query, not a response", with([](Bytes &m) { m[2] &= 0x7f; }), "(none)"},
      {"record data longer than sent", with([](Bytes &m) { m[m.size() - 9] = 0x20; }), "(none)"},
      {"record data longer than the exchange", with([](Bytes &m) { m[FIRST_RDLENGTH] += 1; }), "(none)"},
      {"record data shorter than the exchange", with([](Bytes &m) { m[FIRST_RDLENGTH] -= 1; }), "(none)"},
      {"record data too short for a preference", with([](Bytes &m) { m[m.size() - 9] = 1; }), "(none)"},
      {"exchange pointer loops", looping, "(none)"},
      {"question name loops", looping_question, "(none)"},
      {"shorter than a head", Bytes(11, 0), "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(dnsquery_mx_walk(c.message)), c.records);
  }
}

TEST(DnsQueryMx, EveryCutOfAnAnswerIsRefused) {
  // What a resolver keeps of a longer answer: each cut short of the last record's end must be
  // refused, never walked into the bytes that were not received.
  const Bytes good = good_answer();
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(dnsquery_mx_walk(cut));
  }
  EXPECT_EQ(shown(dnsquery_mx_walk(good)), "porn/80 chat/5");
}

TEST(DnsQueryMx, RandomDamageStaysWithinTheMessage) {
  // Bytes flipped anywhere: the walk ends, and whatever it accepts is a name of bounded size
  // built from the message (under the sanitizer build, any read past the end fails here).
  const Bytes good = good_answer();
  std::mt19937 random(20240917);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes m = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) m[random() % m.size()] = static_cast<uint8_t>(random());
    m.resize(m.size() - random() % 3);
    const std::optional<std::vector<DnsMx>> records = dnsquery_mx_walk(m);
    if (!records) continue;
    ++accepted;
    for (const DnsMx &mx : *records) EXPECT_LE(mx.exchange.size(), DNSQUERY_NAME_MAX);
  }
  // Damage to the TTLs or the names' letters leaves a valid answer: some must pass.
  EXPECT_GT(accepted, 0);
}

}  // namespace
