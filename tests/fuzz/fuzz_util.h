// Shared pieces of the libFuzzer harnesses: a failed check that really aborts (so libFuzzer
// keeps the input), a reader over the input bytes, and a socket that delivers chosen bytes
// to the code under test and then end of file.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/settings.h"

// Aborts with a message when a round-trip or invariant check fails: NDEBUG must not remove it.
#define FUZZ_CHECK(cond, what)                                                        \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, \
                   what, #cond);                                                      \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// Hands out the input in pieces: a byte to choose a mode or a size, then the rest.
class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, std::size_t size)
      : text_(reinterpret_cast<const char *>(data), size) {}
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // The next byte, 0 when none is left.
  uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<uint8_t>(text_[0]);
    text_.remove_prefix(1);
    return b;
  }
  // Up to n bytes.
  std::string_view take(std::size_t n) {
    std::string_view piece = text_.substr(0, n);
    text_.remove_prefix(piece.size());
    return piece;
  }
  // The text up to the next NUL (dropped), or the rest.
  std::string_view until_nul() {
    const std::size_t end = text_.find('\0');
    std::string_view piece = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return piece;
  }
  std::string_view rest() {
    std::string_view piece = text_;
    text_ = {};
    return piece;
  }

 private:
  std::string_view text_;
};

// Largest input a socket harness sends: it must fit the socket buffer, since nothing reads
// the other end while the code under test runs.
constexpr std::size_t FUZZ_SOCKET_BYTES_MAX = 65536;

// A connected socket pair: the code under test owns `ours` (handed to a Socket), which reads
// `bytes` and then end of file; what it writes lands in the peer's buffer, unread. The peer
// stays open until the pair is destroyed, so writes neither fail nor raise SIGPIPE.
class FuzzPeer {
 public:
  explicit FuzzPeer(std::string_view bytes) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int size = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ours_ = fds[0];
    peer_ = fds[1];
    bytes = bytes.substr(0, FUZZ_SOCKET_BYTES_MAX);
    while (!bytes.empty()) {
      const ssize_t n = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(peer_, SHUT_WR);
  }
  ~FuzzPeer() {
    if (ours_ >= 0) ::close(ours_);
    ::close(peer_);
  }
  FuzzPeer(const FuzzPeer &) = delete;
  FuzzPeer &operator=(const FuzzPeer &) = delete;

  // The descriptor to read from; the caller takes ownership.
  int release() {
    const int fd = ours_;
    ours_ = -1;
    return fd;
  }

 private:
  int ours_ = -1;
  int peer_ = -1;
};

// Silences the diagnostic log: a harness runs its parsers millions of times.
// QM_FUZZ_VERBOSE in the environment keeps it, to see why an input is refused.
inline void fuzz_quiet() {
  const bool verbose = std::getenv("QM_FUZZ_VERBOSE") != nullptr;
  loglevel = verbose ? ~0 : 0;
  daemonize = verbose ? 0 : 1;
}

// What url_decode gives back for s after url_encode: every NUL as the "%00" it was encoded
// to, since the decoder never produces a NUL.
inline std::string nul_as_written(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\0') out += "%00";
    else out += c;
  }
  return out;
}
