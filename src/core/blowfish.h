// Blowfish-based password digest used for the web interface's login token, and the
// reversible stored form of the directory service password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr int BF_ROUNDS = 16;
// Bytes of key material the schedule can take in; longer keys cycle within this many.
constexpr std::size_t BF_MAX_KEY = 4 * (BF_ROUNDS + 2);
// Characters written per enciphered 8-byte block.
constexpr std::size_t BF_BLOCK_TEXT = 12;

struct BlowfishSchedule {
  std::array<std::uint32_t, BF_ROUNDS + 2> p;
  std::array<std::array<std::uint32_t, 256>, 4> s;
};

// Key schedule of the published cipher. The empty key is taken as one zero byte, so that
// every key has a defined schedule.
BlowfishSchedule blowfish_key_schedule(std::string_view key);

// Enciphers one block in place, given as its two big-endian 32-bit halves.
void blowfish_encipher(const BlowfishSchedule &schedule, std::uint32_t &left, std::uint32_t &right);
// The inverse of blowfish_encipher.
void blowfish_decipher(const BlowfishSchedule &schedule, std::uint32_t &left, std::uint32_t &right);

// The text, padded with zero bytes to a multiple of 8, enciphered block by block with
// key; each block is written as 12 characters of "./0-9a-zA-Z" (6 for the right half,
// then 6 for the left, 6 bits each from the least significant end). The empty text gives
// the empty string. Schedules of the last three keys are cached; safe to call from any
// thread. An allocation failure is printed on standard error and gives the empty string.
std::string blowfish_encrypt(std::string_view key, std::string_view text);

// The inverse of blowfish_encrypt: the text read back 12 characters per block, deciphered
// with key, and the zero bytes at its end (the padding) dropped; a text that itself ended
// in zero bytes loses them too. Nothing when the text is not of the form blowfish_encrypt
// writes: a length that is not a multiple of 12, a character outside the alphabet, or a
// 6-character half whose value does not fit in 32 bits. The empty text gives "".
std::optional<std::string> blowfish_decrypt(std::string_view key, std::string_view text);

// Stored form of the directory service password (the ldap section's `bindpassword`):
// BINDPASSWORD_PREFIX followed by blowfish_encrypt(BINDPASSWORD_KEY, password). The key is
// built into the program so that every proxy sharing one configuration can read the
// password back. It keeps the password from a casual reader of the configuration file; it
// is no protection against anyone who has the program.
inline constexpr std::string_view BINDPASSWORD_PREFIX = "{BF}";
inline constexpr std::string_view BINDPASSWORD_KEY = "quillmoss bindpassword obfuscation key 1";

std::string blowfish_bindpassword_seal(std::string_view password);

// The password of a stored form. Nothing when the text does not start with
// BINDPASSWORD_PREFIX, when the rest is malformed (blowfish_decrypt), or when the password
// read back holds a zero byte (no password does: the text was altered or made with another
// key).
std::optional<std::string> blowfish_bindpassword_open(std::string_view stored);
