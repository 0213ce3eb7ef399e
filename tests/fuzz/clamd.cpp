// clamd's answers to INSTREAM: the answer parser, alone and inside a whole scan against a
// stand-in clamd on a UNIX socket that sends the input as its answer. A session number in
// front of an answer must not change its verdict, a reported name is bounded, and a scan
// is never clean unless the answer is exactly a clean one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "scan/antivirus.h"
#include "scan/clamav.h"

namespace {

std::string socket_path() {
  return "/tmp/qm-fuzz-clamd-" + std::to_string(::getpid()) + ".sock";
}

int listener() {
  static int fd = [] {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = socket_path();
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 4) != 0)
      std::abort();
    std::atexit([] { ::unlink(socket_path().c_str()); });
    return s;
  }();
  return fd;
}

// One connection: the answer goes out at once, then everything sent is read to its end.
void stand_in(std::string answer) {
  pollfd p{listener(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return;
  const int c = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::string_view rest = answer;
  while (!rest.empty()) {
    const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(c, SHUT_WR);
  char buf[4096];
  while (::read(c, buf, sizeof buf) > 0) {
  }
  ::close(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const std::string_view answer = in.rest().substr(0, 4096);

  const AvResult plain = clamav_parse_answer(answer, 0);
  const unsigned id = 1 + mode % 16;
  const AvResult numbered = clamav_parse_answer(std::to_string(id) + ": " + std::string(answer), id);
  FUZZ_CHECK(plain.verdict == numbered.verdict && plain.name == numbered.name,
             "the session number does not change the verdict");
  const AvResult wrong = clamav_parse_answer(std::to_string(id + 1) + ": " + std::string(answer), id);
  FUZZ_CHECK(wrong.verdict == AvVerdict::FAILED, "another command's answer is a failure");
  if (plain.verdict == AvVerdict::INFECTED)
    FUZZ_CHECK(!plain.name.empty() && plain.name.size() <= AV_NAME_MAX, "bounded name");
  if (plain.verdict == AvVerdict::CLEAN) FUZZ_CHECK(answer == "stream: OK", "clean only when OK");

  if (!(mode & 0x80)) return 0;
  // The whole scan: the stand-in answers session command 1.
  std::thread peer(stand_in, std::string(answer));
  AvDaemon daemon;
  daemon.server = socket_path();
  AvTimeouts timeouts;
  timeouts.connect = 1;
  timeouts.answer = 1;
  const AvResult r = clamav_scan(daemon, "body of the response", timeouts);
  clamav_sessions_clear();
  peer.join();
  if (r.verdict == AvVerdict::CLEAN) {
    const std::string_view first = answer.substr(0, answer.find('\0'));
    FUZZ_CHECK(first == "1: stream: OK", "a scan is clean only on a clean answer");
  }
  return 0;
}
