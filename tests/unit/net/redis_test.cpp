// Redis client: the server address forms the `redis` setting accepts, and a server that does
// not answer costing one call its timeout, not every call.
#include "net/redis.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(RedisAddress, ParsesHostAndPortForms) {
  const struct {
    const char *text;
    bool ok;
    const char *host;
    int port;
    const char *name;  // as log lines show the server
  } cases[] = {
      {"127.0.0.1:6380", true, "127.0.0.1", 6380, "127.0.0.1:6380"},
      {"redis.example", true, "redis.example", 6379, "redis.example:6379"},
      {"[::1]:7000", true, "::1", 7000, "[::1]:7000"},
      {"[::1]", true, "::1", 6379, "[::1]:6379"},
      {"::1", false, "", 0, ""},  // several colons: brackets needed
      {"host:", false, "", 0, ""},
      {":6379", false, "", 0, ""},
      {"host:0", false, "", 0, ""},
      {"host:65536", false, "", 0, ""},
      {"host:12x", false, "", 0, ""},
      {"[::1]7000", false, "", 0, ""},
      {"[::1", false, "", 0, ""},
      {"[]:6379", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto &c : cases) {
    std::string host = "unchanged";
    int port = -1;
    EXPECT_EQ(redis_address_parse(c.text, &host, &port), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(host, "unchanged") << c.text;
      continue;
    }
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(redis_name(host, port), c.name) << c.text;
  }
}

// A loopback listener that never accepts: connects succeed (the kernel completes them) and
// no command is ever answered.
class Mute {
 public:
  Mute() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Mute() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
};

template <typename F>
std::chrono::milliseconds timed(F f) {
  const auto began = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

TEST(RedisClient, AServerThatDoesNotAnswerIsLeftAloneForTheRetryInterval) {
  Mute mute;
  RedisClient client("127.0.0.1", mute.port(), 300ms, 1000ms);
  EXPECT_EQ(client.name(), "127.0.0.1:" + std::to_string(mute.port()));
  // The first call waits for the timeout, and no longer.
  const auto first = timed([&] { EXPECT_FALSE(client.redis_exchange({{"PING"}})); });
  EXPECT_GE(first, 250ms);
  EXPECT_LT(first, 2000ms);
  // Within the retry interval nothing is tried.
  const auto second = timed([&] { EXPECT_FALSE(client.redis_exchange({{"PING"}})); });
  EXPECT_LT(second, 100ms);
  // Then one call tries again.
  std::this_thread::sleep_for(1100ms);
  const auto third = timed([&] { EXPECT_FALSE(client.redis_exchange({{"INCR", "k"}})); });
  EXPECT_GE(third, 250ms);
  EXPECT_TRUE(client.redis_exchange({})) << "nothing to send is no failure";
}

}  // namespace
