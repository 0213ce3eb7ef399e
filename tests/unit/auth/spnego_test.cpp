#include "auth/spnego.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string OID_SPNEGO("\x2b\x06\x01\x05\x05\x02", 6);
const std::string OID_KRB5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
const std::string OID_KRB5_MS("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9);
const std::string OID_NTLM("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10);

std::string der(unsigned char tag, const std::string &content) {
  std::string out(1, char(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += char(n);
  } else {
    out += "\x82";
    out += char(n >> 8);
    out += char(n & 0xff);
  }
  return out + content;
}

std::string mech_list(const std::vector<std::string> &oids) {
  std::string list;
  for (const auto &oid : oids) list += der(0x06, oid);
  return der(0xa0, der(0x30, list));
}

// The GSS-API framing around a NegTokenInit whose fields are given already encoded.
std::string init_token(const std::string &fields) {
  return der(0x60, der(0x06, OID_SPNEGO) + der(0xa0, der(0x30, fields)));
}

std::string mech_token(const std::string &bytes) { return der(0xa2, der(0x04, bytes)); }

const std::string KRB_TOKEN = "\x60\x05\x06\x03\x2a\x86\x48 kerberos AP-REQ";

TEST(Spnego, UnwrapsTheKerberosTokenOfAUsableInit) {
  struct Case {
    const char *name;
    std::string token;
  };
  const std::string flags = der(0xa1, der(0x03, std::string("\x00\x06", 2)));
  const std::string mic = der(0xa3, der(0x04, "mic"));
  const Case cases[] = {
      {"kerberos first", init_token(mech_list({OID_KRB5, OID_NTLM}) + mech_token(KRB_TOKEN))},
      {"microsoft kerberos identifier", init_token(mech_list({OID_KRB5_MS}) + mech_token(KRB_TOKEN))},
      {"all optional fields", init_token(mech_list({OID_KRB5}) + flags + mech_token(KRB_TOKEN) + mic)},
      {"long-form lengths", init_token(mech_list({OID_KRB5}) + mech_token(KRB_TOKEN + std::string(400, 'x')))},
  };
  for (const auto &c : cases) {
    std::string_view inner;
    EXPECT_EQ(parseNegTokenInit(c.token, inner), SPNEGO_OK) << c.name;
    EXPECT_EQ(inner.substr(0, KRB_TOKEN.size()), KRB_TOKEN) << c.name;
  }
}

TEST(Spnego, TellsForeignTokensFromUnusableOnes) {
  struct Case {
    const char *name;
    std::string token;
    int expected;
  };
  const Case cases[] = {
      {"empty", "", SPNEGO_NOT_GSS},
      {"raw NTLM message", std::string("NTLMSSP\0\x01\0\0\0", 12), SPNEGO_NOT_GSS},
      {"raw kerberos token", der(0x60, der(0x06, OID_KRB5) + "\x01\x00 ticket"), SPNEGO_OTHER_MECH},
      {"later SPNEGO message", der(0xa1, der(0x30, "")), SPNEGO_NOT_INIT},
      {"NTLM offered first", init_token(mech_list({OID_NTLM, OID_KRB5}) + mech_token(KRB_TOKEN)),
       SPNEGO_NOT_KERBEROS},
      {"no mechanism token", init_token(mech_list({OID_KRB5})), SPNEGO_NO_MECH_TOKEN},
      {"empty mechanism token", init_token(mech_list({OID_KRB5}) + mech_token("")), SPNEGO_NO_MECH_TOKEN},
  };
  for (const auto &c : cases) {
    std::string_view inner = "left over";
    EXPECT_EQ(parseNegTokenInit(c.token, inner), c.expected) << c.name;
    EXPECT_TRUE(inner.empty()) << c.name;
  }
}

TEST(Spnego, RefusesEveryLengthThatDoesNotFitTheData) {
  const std::string good = init_token(mech_list({OID_KRB5}) + mech_token(KRB_TOKEN));
  auto with = [&](std::size_t at, const std::string &bytes) {
    std::string t = good;
    t.replace(at, 1, bytes);
    return t;
  };
  struct Case {
    const char *name;
    std::string token;
  };
  const Case cases[] = {
      {"outer length one too long", with(1, std::string(1, char(good[1] + 1)))},
      {"outer length one too short", with(1, std::string(1, char(good[1] - 1)))},
      {"indefinite length", with(1, "\x80")},
      {"five length bytes", with(1, "\x85\x00\x00\x00\x00\x30")},
      {"four length bytes past the end", with(1, "\x84\xff\xff\xff\xff")},
      {"length bytes cut off", std::string("\x60\x82\x01", 3)},
      {"trailing bytes", good + "x"},
      {"mechanism token longer than its field",
       init_token(mech_list({OID_KRB5}) + der(0xa2, std::string("\x04\x7f", 2) + KRB_TOKEN))},
      {"bytes after the mechanism token's octet string",
       init_token(mech_list({OID_KRB5}) + der(0xa2, der(0x04, KRB_TOKEN) + "z"))},
      {"empty mechanism list", init_token(der(0xa0, der(0x30, "")) + mech_token(KRB_TOKEN))},
      {"mechanism list holding no identifier", init_token(der(0xa0, der(0x30, der(0x04, "x"))) + mech_token(KRB_TOKEN))},
      {"fields out of order", init_token(mech_list({OID_KRB5}) + mech_token(KRB_TOKEN) + der(0xa1, der(0x03, "\x00")))},
      {"mechanism token twice", init_token(mech_list({OID_KRB5}) + mech_token(KRB_TOKEN) + mech_token("other"))},
      {"unknown field", init_token(mech_list({OID_KRB5}) + der(0xa7, "x"))},
      {"multi-byte tag", init_token(mech_list({OID_KRB5}) + std::string("\xbf\x81\x01\x00", 4))},
      {"missing SPNEGO body", der(0x60, der(0x06, OID_SPNEGO))},
  };
  for (const auto &c : cases) {
    std::string_view inner;
    EXPECT_GE(parseNegTokenInit(c.token, inner), SPNEGO_MALFORMED) << c.name;
    EXPECT_TRUE(inner.empty()) << c.name;
  }
}

TEST(Spnego, NoPrefixOfAGoodTokenIsTakenOrReadPast) {
  const std::string good = init_token(mech_list({OID_KRB5}) + mech_token(KRB_TOKEN));
  for (std::size_t n = 1; n < good.size(); ++n) {
    // A copy of exactly n bytes: a read past them shows under the sanitizers.
    const std::vector<char> cut(good.begin(), good.begin() + n);
    std::string_view inner;
    EXPECT_GE(parseNegTokenInit(std::string_view(cut.data(), cut.size()), inner), SPNEGO_MALFORMED) << n;
  }
}

TEST(Spnego, WrapsAnswersInACompletedNegTokenTarg) {
  std::string out;
  ASSERT_EQ(makeNegTokenTarg("AB", out), 0);
  const std::string fields = der(0xa0, der(0x0a, std::string(1, '\0'))) + der(0xa1, der(0x06, OID_KRB5_MS)) +
                             der(0xa2, der(0x04, "AB"));
  EXPECT_EQ(out, der(0xa1, der(0x30, fields)));
  EXPECT_EQ(out.substr(0, 9), std::string("\xa1\x1a\x30\x18\xa0\x03\x0a\x01\x00", 9));

  const std::string big(300, 'k');
  ASSERT_EQ(makeNegTokenTarg(big, out), 0);
  const std::string wrapped = der(0xa1, der(0x30, der(0xa0, der(0x0a, std::string(1, '\0'))) +
                                                       der(0xa1, der(0x06, OID_KRB5_MS)) +
                                                       der(0xa2, der(0x04, big))));
  EXPECT_EQ(out, wrapped);
}

}  // namespace
