/*
 * Tests the Blowfish helpers: the raw block cipher against a table of known vectors, and the text
 * form written by blowfish_encrypt (12 characters per 8-byte block, zero padding). It checks that
 * blowfish_decrypt reads that form back and rejects text that encrypt could not have produced. It
 * covers the "{BF}"-prefixed stored service password, sealed with BINDPASSWORD_KEY. Finally it
 * runs encrypt from several threads, checking that cached key schedules never give one key another
 * key's output.
 */
#include "core/blowfish.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped, because the loop
// needs two characters left.
std::string from_hex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads eight hex digits starting at the offset as one 32-bit value; the vectors give each block
// as two such halves, left at 0 and right at 8.
std::uint32_t word(const std::string &hex, std::size_t at) {
  return static_cast<std::uint32_t>(std::stoul(hex.substr(at, 8), nullptr, 16));
}

struct Vector {
  const char *key, *plain, *cipher;
};

// Published test vectors of the cipher; the last rows take growing prefixes of one key,
// which exercises the cycling of short keys over the P-array.
const Vector VECTORS[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

TEST(Blowfish, BlockCipherMatchesPublishedVectors) {
  for (const Vector &v : VECTORS) {
    // The key schedule depends only on the key bytes, so it is built once per row and reused for
    // the single block.
    const BlowfishSchedule k = blowfish_key_schedule(from_hex(v.key));
    std::uint32_t l = word(v.plain, 0), r = word(v.plain, 8);
    blowfish_encipher(k, l, r);
    EXPECT_EQ(l, word(v.cipher, 0)) << v.key;
    EXPECT_EQ(r, word(v.cipher, 8)) << v.key;
  }
}

TEST(Blowfish, DecipherUndoesThePublishedVectors) {
  for (const Vector &v : VECTORS) {
    const BlowfishSchedule k = blowfish_key_schedule(from_hex(v.key));
    std::uint32_t l = word(v.cipher, 0), r = word(v.cipher, 8);
    blowfish_decipher(k, l, r);
    EXPECT_EQ(l, word(v.plain, 0)) << v.key;
    EXPECT_EQ(r, word(v.plain, 8)) << v.key;
  }
}

TEST(Blowfish, EncryptWritesTwelveCharactersPerBlock) {
  struct Row {
    const char *key, *plain, *text;
  };
  // Right half first, six bits at a time from the least significant end.
  // 0x6198DD78 -> 56 53 13 38 33 1 -> "SPbAv/"; 0x4EF99745 -> "3rnYc/"
  // 0xB85ECB8A -> 10 46 44 23 56 2 -> "8IGlS0"; 0x51866FD5 -> "jZAvf/"
  // 0x2281B096 -> 22 2 27 32 34 0 -> "k0puw."; 0x61F9C380 -> ".cqYv/"
  const Row rows[] = {
      {"0000000000000000", "0000000000000000", "SPbAv/3rnYc/"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "8IGlS0jZAvf/"},
      {"0123456789ABCDEF", "1111111111111111", "k0puw..cqYv/"},
  };
  // Each key and plaintext is one 8-byte block, so every expected text is exactly 12 characters.
  for (const Row &r : rows)
    EXPECT_EQ(blowfish_encrypt(from_hex(r.key), from_hex(r.plain)), r.text) << r.key;
}

TEST(Blowfish, TextIsPaddedWithZeroBytes) {
  const std::string key = "user:secret";
  EXPECT_EQ(blowfish_encrypt(key, ""), "");
  for (std::size_t n = 1; n <= 17; ++n) {
    const std::string text(n, 'p');
    // Pads to the next multiple of eight: for n = 5, (8 - 5) % 8 = 3 zero bytes, and for n = 8 the
    // outer % 8 turns 8 into 0, so a full block gets no padding.
    const std::string padded = text + std::string((8 - n % 8) % 8, '\0');
    const std::string out = blowfish_encrypt(key, text);
    // Each started block of 8 bytes yields 12 characters: n = 9 gives (9 + 7) / 8 = 2 blocks, so
    // 24 characters.
    EXPECT_EQ(out.size(), (n + 7) / 8 * 12) << n;
    EXPECT_EQ(out, blowfish_encrypt(key, padded)) << n;
    // Every output character must come from the 64-character alphabet of letters, digits, '.' and
    // '/'.
    for (char c : out)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/');
  }
  // Blocks are enciphered one by one.
  EXPECT_EQ(blowfish_encrypt(key, "abcdefgh12345678"),
            blowfish_encrypt(key, "abcdefgh") + blowfish_encrypt(key, "12345678"));
}

TEST(Blowfish, EmptyKeyActsAsOneZeroByte) {
  // An empty key must behave like a key of one zero byte, not like no key at all, while a real
  // one-character key must differ.
  EXPECT_EQ(blowfish_encrypt("", "password"), blowfish_encrypt(std::string(1, '\0'), "password"));
  EXPECT_NE(blowfish_encrypt("", "password"), blowfish_encrypt("a", "password"));
}

TEST(Blowfish, DecryptReadsBackWhatEncryptWrote) {
  const std::string texts[] = {
      "a", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef",
      std::string(56, 'Z'), "S3rviceSecret", std::string("\x01\xff\x80 x", 5),
  };
  // Keys both shorter and longer than the texts, plus the empty key, are each paired with every
  // text.
  for (const std::string key : {"k", "a longer key than the text itself", ""}) {
    for (const std::string &text : texts) {
      const std::string stored = blowfish_encrypt(key, text);
      EXPECT_EQ(blowfish_decrypt(key, stored), text) << key << " " << text;
      // The key matters: another one reads something else.
      EXPECT_NE(blowfish_decrypt(key + "x", stored), text) << key << " " << text;
    }
  }
  // Empty stored text decrypts to an empty, present result rather than a refusal.
  EXPECT_EQ(blowfish_decrypt("k", ""), "");
  // Zero bytes at the end cannot be told from the padding.
  EXPECT_EQ(blowfish_decrypt("k", blowfish_encrypt("k", std::string("ab\0\0", 4))), "ab");
  // A zero byte followed by a nonzero byte is kept, because only zero bytes at the very end are
  // stripped as padding.
  EXPECT_EQ(blowfish_decrypt("k", blowfish_encrypt("k", std::string("a\0b", 3))),
            std::string("a\0b", 3));
}

TEST(Blowfish, DecryptRefusesTextEncryptCannotWrite) {
  // Two full blocks, 24 characters, so positions 12 to 23 belong to the second block.
  const std::string good = blowfish_encrypt("k", "password") + blowfish_encrypt("k", "second!!");
  ASSERT_EQ(good.size(), 24u);
  // Returns a copy of the valid text with one character replaced, so each bad row differs from an
  // accepted text in exactly one place.
  auto with = [&](std::size_t at, char c) {
    std::string t = good;
    t[at] = c;
    return t;
  };
  // The sixth character of a half carries bits 30 to 35: '1' (3) still fits in 32 bits,
  // '2' (4) does not.
  EXPECT_TRUE(blowfish_decrypt("k", with(5, '1')).has_value());
  EXPECT_TRUE(blowfish_decrypt("k", with(23, '1')).has_value());
  // Bad texts cover lengths that are not a multiple of 12, a sixth character whose value needs
  // more than 32 bits, characters outside the alphabet, and a non-ASCII byte.
  const std::string bad[] = {
      good.substr(0, 11), good.substr(0, 13), good + "a", "a",
      with(5, '2'), with(11, 'Z'), with(17, '2'), with(23, 'z'),
      with(0, '!'), with(7, '-'), with(12, '='), with(20, ' '), with(3, '\0'),
      with(9, static_cast<char>(0xc3)),
  };
  for (const std::string &t : bad) EXPECT_EQ(blowfish_decrypt("k", t), std::nullopt) << t;
}

TEST(Blowfish, StoredServicePassword) {
  for (const std::string password : {"a", "Svc4", "abcdefgh", "abcdefghi", "0123456789abcdef",
                                     "x1234567890123456789012345678901234567890123456789012345"}) {
    // The seal must add the prefix, keep the 12-characters-per-block size and never contain the
    // password in clear.
    const std::string stored = blowfish_bindpassword_seal(password);
    EXPECT_EQ(stored.substr(0, 4), "{BF}");
    EXPECT_EQ(stored.size(), 4 + (password.size() + 7) / 8 * 12) << password;
    EXPECT_EQ(stored.find(password), std::string::npos) << password;
    EXPECT_EQ(blowfish_bindpassword_open(stored), password);
    // The built-in key, nothing else: every proxy reads the same stored form.
    EXPECT_EQ(stored.substr(4), blowfish_encrypt(BINDPASSWORD_KEY, password));
  }
  // A bare prefix opens to an empty password, not to a refusal.
  EXPECT_EQ(blowfish_bindpassword_open("{BF}"), "");
  // Refused forms: no prefix, wrong case, leading space, a truncated body, and a body that
  // decrypts with a zero byte inside.
  const std::string refused[] = {
      "",
      "Svc4",                                                   // no prefix: not a stored form
      "{bf}" + blowfish_encrypt(BINDPASSWORD_KEY, "Svc4"),      // the prefix's case counts
      " {BF}" + blowfish_encrypt(BINDPASSWORD_KEY, "Svc4"),
      "{BF}" + blowfish_encrypt(BINDPASSWORD_KEY, "Svc4").substr(1),
      "{BF}" + blowfish_encrypt(BINDPASSWORD_KEY, std::string("a\0b", 3)),  // a zero byte inside
  };
  for (const std::string &t : refused) EXPECT_EQ(blowfish_bindpassword_open(t), std::nullopt) << t;
}

TEST(Blowfish, CacheNeverMixesUpKeysAcrossThreads) {
  // More keys than cache slots, so slots are replaced while other threads read them.
  std::vector<std::string> keys;
  // Seven keys plus one extra exceed the number of cache slots, so entries must be replaced while
  // other threads use them.
  for (int i = 0; i < 7; ++i) keys.push_back("user" + std::to_string(i) + ":pw");
  keys.push_back("user0:p");  // a prefix of another key is a different key

  std::vector<std::string> expected;
  for (const auto &k : keys) {
    // Computed straight from the block cipher, bypassing the cache.
    const BlowfishSchedule s = blowfish_key_schedule(k);
    // Pads the key, used here as the plaintext too, with zero bytes to whole blocks, as encrypt
    // does.
    const std::string text = k + std::string((8 - k.size() % 8) % 8, '\0');
    std::string direct;
    for (std::size_t at = 0; at < text.size(); at += 8) {
      // Packs four bytes big-endian, the first byte in the top eight bits of the word.
      auto be = [&](std::size_t i) {
        std::uint32_t w = 0;
        for (std::size_t b = 0; b < 4; ++b) w = (w << 8) | static_cast<unsigned char>(text[i + b]);
        return w;
      };
      std::uint32_t l = be(at), r = be(at + 4);
      blowfish_encipher(s, l, r);
      // The character at index i stands for the six-bit value i, so '.' is 0 and 'Z' is 63.
      static const char alphabet[] =
          "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
      // The right half is written first, each half as six groups of six bits starting from the
      // least significant.
      for (std::uint32_t half : {r, l})
        for (int i = 0; i < 6; ++i) direct.push_back(alphabet[(half >> (6 * i)) & 63]);
    }
    expected.push_back(direct);
  }

  // Each thread counts mismatches only in its own slot, so no counter is shared between threads.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Different strides per thread (t + 1) with an offset t make the threads ask for different
        // keys at the same time; for t = 1, i = 3 gives 7 % 8 = 7.
        const std::size_t k = static_cast<std::size_t>(i * (t + 1) + t) % keys.size();
        if (blowfish_encrypt(keys[k], keys[k]) != expected[k]) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // Repeated keys hit the cache and still agree.
  for (std::size_t k = 0; k < keys.size(); ++k)
    for (int rep = 0; rep < 2; ++rep) EXPECT_EQ(blowfish_encrypt(keys[k], keys[k]), expected[k]);
}

}  // namespace
