#include "auth/ntlm_talk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

uint32_t le32(const std::string &m, std::size_t at) {
  auto b = [&](std::size_t i) { return uint32_t(static_cast<unsigned char>(m[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
uint16_t le16(const std::string &m, std::size_t at) {
  return uint16_t(static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8);
}

void put16(std::string &m, std::size_t at, uint16_t v) {
  m[at] = char(v & 0xff);
  m[at + 1] = char(v >> 8);
}
void put32(std::string &m, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = char((v >> (8 * i)) & 0xff);
}

// A type 2 message as a parent sends it: 48 fixed bytes, then the target name.
std::string challenge_message(const std::string &target) {
  std::string m(48, '\0');
  m.replace(0, 8, std::string("NTLMSSP\0", 8));
  put32(m, 8, 2);
  put16(m, 12, uint16_t(target.size()));
  put16(m, 14, uint16_t(target.size()));
  put32(m, 16, 48);
  put32(m, 20, 0x00008201);  // unicode, NTLM, OEM
  m.replace(24, 8, "\x01\x23\x45\x67\x89\xab\xcd\xef");
  return m + target;
}

// The string a type 3 message points to through the security buffer at `at`.
std::string field(const std::string &m, std::size_t at) {
  const uint16_t length = le16(m, at);
  const uint32_t offset = le32(m, at + 4);
  if (offset > m.size() || length > m.size() - offset) return "<outside>";
  return m.substr(offset, length);
}

std::string utf16(const std::string &ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(NtlmTalk, NegotiateMessageCarriesUserDomain) {
  auto m = ntlm_negotiate_message("alice", "OFFICE");
  ASSERT_TRUE(m);
  ASSERT_GE(m->size(), 32u);
  EXPECT_EQ(m->substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(le32(*m, 8), 1u);
  EXPECT_NE(m->find("OFFICE"), std::string::npos);
}

TEST(NtlmTalk, AuthenticateAnswersAWellFormedChallenge) {
  auto m = ntlm_authenticate_message(challenge_message(utf16("DOM")), "alice", "secret");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(le32(*m, 8), 3u);
  EXPECT_EQ(field(*m, 12).size(), 24u);  // LM response
  EXPECT_EQ(field(*m, 20).size(), 24u);  // NT response
  EXPECT_EQ(field(*m, 36), utf16("alice"));
  // The answer depends on the password: a guessable constant would let anyone in.
  auto other = ntlm_authenticate_message(challenge_message(utf16("DOM")), "alice", "other");
  ASSERT_TRUE(other);
  EXPECT_NE(field(*m, 20), field(*other, 20));
}

TEST(NtlmTalk, MalformedChallengesAreRefused) {
  const std::string good = challenge_message(utf16("DOM"));
  struct Case {
    const char *name;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"shorter than its challenge data", good.substr(0, 31)},
      {"wrong signature", "NTLMSSX" + good.substr(7)},
      {"type 3 instead of 2", [&] { std::string m = good; put32(m, 8, 3); return m; }()},
      {"larger than any message", good + std::string(70000, 'x')},
  };
  for (const Case &c : cases)
    EXPECT_FALSE(ntlm_authenticate_message(c.message, "alice", "secret")) << c.name;
  // A target name pointing outside the message is never read: the answer goes without it.
  std::string far_offset = good, long_name = good;
  put32(far_offset, 16, 0xaaaaaaae);
  put16(long_name, 12, 200);
  for (const std::string &broken : {far_offset, long_name}) {
    auto m = ntlm_authenticate_message(broken, "alice", "secret");
    ASSERT_TRUE(m);
    EXPECT_EQ(field(*m, 36), utf16("alice"));
  }
  // The shortest legal message: fixed fields up to the challenge data, no target.
  std::string shortest = good.substr(0, 32);
  put16(shortest, 12, 0);
  EXPECT_TRUE(ntlm_authenticate_message(shortest, "alice", "secret"));
}

TEST(NtlmTalk, NamesTheMessageCannotHoldAreRefused) {
  const std::string huge(5000, 'u');
  EXPECT_FALSE(ntlm_negotiate_message(huge, "D"));
  EXPECT_FALSE(ntlm_authenticate_message(challenge_message(""), "alice", huge));
  EXPECT_FALSE(ntlm_negotiate_message(std::string("a\0b", 3), "D"));
}

}  // namespace
