// Redis client: short pipelined exchanges with one server over a small pool of connections.
//
// A request thread takes a connection from the pool (or opens one), talks to the server with
// no lock held, and gives the connection back. After a failure the server counts as down: the
// pool is emptied and, for the retry interval, calls fail at once instead of each paying for
// a connect attempt; then one caller probes the server again while the others still fail at
// once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

// Bytes of a string reply kept; a longer one fails the exchange (callers read counters).
inline constexpr std::size_t REDIS_MAX_TEXT = 512;
// Connections kept open between exchanges; more are closed when given back.
inline constexpr std::size_t REDIS_MAX_IDLE = 16;

// One reply of an exchange, reduced to what callers read.
struct REDIS_REPLY {
  enum Kind { NIL, INTEGER, STRING, STATUS, ERROR, OTHER };
  Kind kind = NIL;
  long long integer = 0;
  std::string text;  // STRING, STATUS, ERROR
};

using RedisCommand = std::vector<std::string>;

// "host:port", "[v6 address]:port" or "host" (port 6379): false when malformed.
bool redis_address_parse(std::string_view text, std::string *host, int *port);
// "host:port" ("[host]:port" for an IPv6 address), as log lines name a server.
std::string redis_name(const std::string &host, int port);

class RedisClient {
 public:
  // `timeout` bounds each call, its connect included; `retry` is the time a failed server is
  // left alone.
  RedisClient(std::string host, int port, std::chrono::milliseconds timeout,
              std::chrono::milliseconds retry);
  ~RedisClient();
  RedisClient(const RedisClient &) = delete;
  RedisClient &operator=(const RedisClient &) = delete;

  // Sends `commands` in one round trip and returns one reply per command, in order; nullopt
  // when the server is down, could not be reached, or broke the exchange. An error reply is a
  // reply (kind ERROR), not a failure.
  std::optional<std::vector<REDIS_REPLY>> redis_exchange(const std::vector<RedisCommand> &commands);

  // "host:port", for log lines.
  const std::string &name() const { return name_; }

 private:
  struct ContextFree {
    void operator()(redisContext *c) const;
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;

  // An idle connection (`*pooled` set) or, when there is none or `fresh`, a new one; null
  // while the server is left alone or when the connect failed.
  Context take(bool *pooled, bool fresh, std::chrono::milliseconds connect_timeout);
  void give_back(Context c);
  void drop_idle();
  void failed();
  static int64_t now_ms();

  const std::string host_;
  const int port_;
  const std::string name_;
  const std::chrono::milliseconds timeout_, retry_;

  std::mutex idle_lock_;  // held only to take or give back a connection, never across I/O
  std::vector<Context> idle_;
  std::atomic<bool> down_{false};
  std::atomic<int64_t> retry_at_ms_{0};  // steady clock: no connect before it while down
};
