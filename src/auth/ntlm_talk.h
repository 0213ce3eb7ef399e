// NTLM messages towards parent proxies, built by libntlm. The library keeps no state of its own
// between calls, but every call is serialised: it is not documented as thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The negotiate message (type 1) for user and domain, as raw bytes; nothing when the names do
// not fit the message.
std::optional<std::string> ntlm_negotiate_message(const std::string &user, const std::string &domain);

// The authenticate message (type 3) answering the raw challenge message (type 2); nothing when
// the challenge is not a well-formed type 2 message or the names do not fit.
std::optional<std::string> ntlm_authenticate_message(std::string_view challenge,
                                                     const std::string &user,
                                                     const std::string &password);
