#include "auth/ntlm_talk.h"

#include <ntlm.h>

#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

std::mutex ntlm_mutex;

// Room libntlm gives each message for its strings; longer names would be cut by the library.
constexpr std::size_t NTLM_NAME_MAX = NTLM_MSG_BUFSIZE / 4;

constexpr char NTLM_SIGNATURE[] = "NTLMSSP";  // with its NUL: 8 bytes
constexpr std::size_t CHALLENGE_FIXED = offsetof(tSmbNtlmAuthChallenge, buffer);
// The shortest type 2 message ends with its challenge data; what follows is optional.
constexpr std::size_t CHALLENGE_MIN = offsetof(tSmbNtlmAuthChallenge, reserved);

bool fits(const std::string &s) { return s.size() <= NTLM_NAME_MAX && s.find('\0') == std::string::npos; }

template <class Message>
std::string bytes_of(const Message &m) {
  return std::string(reinterpret_cast<const char *>(&m), SmbLength(&m));
}

uint32_t le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::optional<std::string> ntlm_negotiate_message(const std::string &user, const std::string &domain) {
  if (!fits(user) || !fits(domain)) return std::nullopt;
  tSmbNtlmAuthRequest request{};
  std::lock_guard lock(ntlm_mutex);
  buildSmbNtlmAuthRequest(&request, user.c_str(), domain.empty() ? nullptr : domain.c_str());
  if (request.bufIndex > sizeof request.buffer) return std::nullopt;
  return bytes_of(request);
}

std::optional<std::string> ntlm_authenticate_message(std::string_view challenge,
                                                     const std::string &user,
                                                     const std::string &password) {
  if (!fits(user) || !fits(password)) return std::nullopt;
  // The challenge comes from the network: its signature, type and the target name it points
  // to must all lie inside what arrived before the library reads it.
  if (challenge.size() < CHALLENGE_MIN || challenge.size() > CHALLENGE_FIXED + NTLM_MSG_BUFSIZE)
    return std::nullopt;
  const auto *raw = reinterpret_cast<const unsigned char *>(challenge.data());
  if (std::memcmp(raw, NTLM_SIGNATURE, sizeof NTLM_SIGNATURE) != 0 || le32(raw + 8) != 2)
    return std::nullopt;
  tSmbNtlmAuthChallenge parsed{};
  std::memcpy(&parsed, challenge.data(), challenge.size());
  const uint32_t name_length = uint32_t(raw[12]) | uint32_t(raw[13]) << 8;
  const uint32_t name_offset = le32(raw + 16);
  if (name_length > 0 &&
      (name_offset < CHALLENGE_FIXED || name_offset > challenge.size() ||
       name_length > challenge.size() - name_offset)) {
    // Some servers send a target name that points nowhere; the answer does not need it, so
    // it is dropped rather than read.
    parsed.uDomain = tSmbStrHeader{};
  }
  parsed.bufIndex = static_cast<uint32>(challenge.size() > CHALLENGE_FIXED
                                            ? challenge.size() - CHALLENGE_FIXED : 0);

  tSmbNtlmAuthResponse response{};
  std::lock_guard lock(ntlm_mutex);
  buildSmbNtlmAuthResponse(&parsed, &response, user.c_str(), password.c_str());
  if (response.bufIndex > sizeof response.buffer) return std::nullopt;
  return bytes_of(response);
}
