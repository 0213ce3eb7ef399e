/*
 * Implements RedisClient's pool, its down-state timing and its pipelined exchange, plus parsing
 * and naming of server addresses. redis_exchange sets one deadline, gets a connection from take
 * (an idle one, or a new connect gated by down_ and retry_at_ms_), and runs exchange_on, which
 * queues every command before reading the replies and reduces each with reply_reduce. A pooled
 * connection found closed before any reply is replaced once by a fresh one. Any other failure
 * calls failed(), which marks the server down and empties the pool; success hands the connection
 * to give_back, which clears down_.
 */
#include "net/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

namespace {

constexpr int REDIS_DEFAULT_PORT = 6379;

// Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000 us; callers
// pass only positive values.
struct timeval to_timeval(std::chrono::milliseconds ms) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

struct ReplyFree {
  void operator()(redisReply *r) const { freeReplyObject(r); }
};

}  // namespace

// Examples: "[::1]:7000" gives "::1" and 7000, "[::1]" and "cache" get 6379, "cache:6380" gives
// port 6380. "::1", "host:", "[]" and "12a" as a port are refused. On false, *host and *port are
// left untouched.
bool redis_address_parse(std::string_view text, std::string *host, int *port) {
  std::string_view h = text, p;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    h = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      if (p.empty()) return false;
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // A bare IPv6 address has several colons and no port.
    if (text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (p.empty()) return false;
  }
  if (h.empty()) return false;
  int value = REDIS_DEFAULT_PORT;
  if (!p.empty()) {
    // The whole port text must be digits in 1..65535; "80x" stops from_chars early and fails the
    // end check.
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value < 1 || value > 65535)
      return false;
  }
  *host = std::string(h);
  *port = value;
  return true;
}

// A colon in host marks an IPv6 address, so ("::1", 6379) becomes "[::1]:6379" and the port stays
// separable.
std::string redis_name(const std::string &host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void RedisClient::ContextFree::operator()(redisContext *c) const { redisFree(c); }

RedisClient::RedisClient(std::string host, int port, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds retry)
    : host_(std::move(host)),
      port_(port),
      name_(redis_name(host_, port)),
      timeout_(timeout),
      retry_(retry) {}

RedisClient::~RedisClient() = default;

// The steady clock keeps retry times from moving when the wall clock is set.
int64_t RedisClient::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RedisClient::drop_idle() {
  // Declared before the guard, so it is destroyed after the unlock and the connections close
  // outside the lock.
  std::vector<Context> dropped;  // closed once the lock is released
  std::lock_guard g(idle_lock_);
  dropped.swap(idle_);
}

void RedisClient::failed() {
  // The retry time is stored before down_ is set, so a taker that sees down_ reads the new time.
  retry_at_ms_.store(now_ms() + retry_.count());
  down_.store(true);
  drop_idle();  // they lead to a server that just failed
}

RedisClient::Context RedisClient::take(bool *pooled, bool fresh,
                                       std::chrono::milliseconds connect_timeout) {
  if (!fresh) {
    std::lock_guard g(idle_lock_);
    if (!idle_.empty()) {
      Context c = std::move(idle_.back());
      idle_.pop_back();
      *pooled = true;
      return c;
    }
  }
  if (down_.load()) {
    // One caller per interval probes the server; the others fail at once meanwhile.
    int64_t at = retry_at_ms_.load();
    const int64_t now = now_ms();
    // Only the caller whose compare-exchange wins probes, and it pushes the next probe a full
    // interval on. Example: with retry 5000 ms, retry_at 1000 and now 6000, one caller stores
    // 11000 and connects, and the rest return null. down_ stays set until give_back.
    if (now < at || !retry_at_ms_.compare_exchange_strong(at, now + retry_.count()))
      return nullptr;
  }
  Context c(redisConnectWithTimeout(host_.c_str(), port_, to_timeval(connect_timeout)));
  if (!c || c->err) {
    failed();
    return nullptr;
  }
  return c;
}

void RedisClient::give_back(Context c) {
  down_.store(false);
  // Like dropped in drop_idle, a connection beyond REDIS_MAX_IDLE is freed after the unlock.
  Context extra;  // closed once the lock is released
  std::lock_guard g(idle_lock_);
  if (idle_.size() < REDIS_MAX_IDLE)
    idle_.push_back(std::move(c));
  else
    extra = std::move(c);
}

namespace {

enum class Outcome { DONE, FAILED, CLOSED };

REDIS_REPLY reply_reduce(const redisReply &r) {
  REDIS_REPLY reply;
  switch (r.type) {
    case REDIS_REPLY_NIL: reply.kind = REDIS_REPLY::NIL; break;
    case REDIS_REPLY_INTEGER:
      reply.kind = REDIS_REPLY::INTEGER;
      reply.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      // A text longer than REDIS_MAX_TEXT becomes OTHER with no text. Arrays and other types also
      // become OTHER.
      if (r.str && r.len > REDIS_MAX_TEXT) {
        reply.kind = REDIS_REPLY::OTHER;
        break;
      }
      reply.kind = r.type == REDIS_REPLY_STRING   ? REDIS_REPLY::STRING
                   : r.type == REDIS_REPLY_STATUS ? REDIS_REPLY::STATUS
                                                  : REDIS_REPLY::ERROR;
      if (r.str) reply.text.assign(r.str, r.len);
      break;
    default: reply.kind = REDIS_REPLY::OTHER; break;
  }
  return reply;
}

// One pipelined exchange on `c`. CLOSED: the peer had closed the connection (a pooled one
// outlived a restart of the server); FAILED: anything else, a timeout included.
Outcome exchange_on(redisContext *c, const std::vector<RedisCommand> &commands,
                    std::vector<REDIS_REPLY> *out) {
  std::vector<const char *> argv;
  std::vector<size_t> argvlen;
  for (const RedisCommand &cmd : commands) {
    // Argument counts must fit the int that hiredis takes.
    if (cmd.empty() || cmd.size() > INT_MAX) return Outcome::FAILED;
    argv.clear();
    argvlen.clear();
    for (const std::string &a : cmd) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    // Commands are only queued here; the first redisGetReply sends them all, giving one round
    // trip.
    if (redisAppendCommandArgv(c, static_cast<int>(cmd.size()), argv.data(), argvlen.data()) !=
        REDIS_OK)
      return Outcome::FAILED;
  }
  out->clear();
  for (std::size_t k = 0; k < commands.size(); ++k) {
    void *raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || !raw) {
      // errno is saved at once, before any later call can overwrite it.
      const int error = errno;
      const bool closed = c->err == REDIS_ERR_EOF ||
                          (c->err == REDIS_ERR_IO && (error == ECONNRESET || error == EPIPE));
      // Only before any reply: a broken exchange half answered is not sent again.
      return closed && k == 0 ? Outcome::CLOSED : Outcome::FAILED;
    }
    std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply *>(raw));
    out->push_back(reply_reduce(*r));
  }
  return Outcome::DONE;
}

}  // namespace

std::optional<std::vector<REDIS_REPLY>> RedisClient::redis_exchange(
    const std::vector<RedisCommand> &commands) {
  std::vector<REDIS_REPLY> out;
  // An empty batch returns at once, without a connection, even while the server is down.
  if (commands.empty()) return out;
  // One time-out for the whole call, connects included.
  const int64_t deadline = now_ms() + timeout_.count();
  const auto remaining = [&] { return std::chrono::milliseconds(deadline - now_ms()); };
  bool pooled = false;
  Context c = take(&pooled, false, timeout_);
  if (!c) return std::nullopt;
  Outcome o = Outcome::FAILED;
  // The socket timeout is set to what is left of the single deadline, so a slow connect shortens
  // the exchange.
  if (remaining().count() > 0 && redisSetTimeout(c.get(), to_timeval(remaining())) == REDIS_OK)
    o = exchange_on(c.get(), commands, &out);
  // Only a pooled connection gets this retry; a freshly opened one that closes is a plain failure.
  if (o == Outcome::CLOSED && pooled && remaining().count() > 0) {
    // The server went away since this connection was last used, and may be back: one fresh
    // connection is worth a try before the server counts as down. The other idle ones are as
    // stale as this one.
    drop_idle();
    c = take(&pooled, true, remaining());
    if (!c) return std::nullopt;
    o = Outcome::FAILED;
    if (remaining().count() > 0 && redisSetTimeout(c.get(), to_timeval(remaining())) == REDIS_OK)
      o = exchange_on(c.get(), commands, &out);
  }
  // On failure c is closed as it leaves scope and is never pooled.
  if (o != Outcome::DONE) {
    failed();
    return std::nullopt;
  }
  give_back(std::move(c));
  return out;
}
