// Sophie client: the answers and what each means, and scans over a UNIX socket (the daemon
// reads a temporary file) and over TCP (the body goes over the connection) against stand-ins.
#include "scan/sophie.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "av_peer.h"
#include "core/settings.h"
#include "testutil.h"

namespace {

// Only the exact answers "0", "1" and "1:name" are verdicts, so "0 ", "01" and "10" are FAILED.
// "1" and "1:" name the virus "unknown", and "-1", with or without text, is FAILED.
TEST(SophieAnswer, OnlyTheDocumentedAnswersAreVerdicts) {
  struct Case {
    const char *answer;
    AvVerdict verdict;
    const char *name;
  };
  const Case cases[] = {
      {"0", AvVerdict::CLEAN, ""},
      {"1:EICAR-AV-Test", AvVerdict::INFECTED, "EICAR-AV-Test"},
      {"1", AvVerdict::INFECTED, "unknown"},
      {"1:", AvVerdict::INFECTED, "unknown"},
      {"-1", AvVerdict::FAILED, ""},
      {"-1:could not open file", AvVerdict::FAILED, ""},
      {"", AvVerdict::FAILED, ""},
      {"2", AvVerdict::FAILED, ""},
      {"0 ", AvVerdict::FAILED, ""},
      {"01", AvVerdict::FAILED, ""},
      {"10", AvVerdict::FAILED, ""},
      {"OK", AvVerdict::FAILED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    const AvResult r = sophie_parse_answer(c.answer);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.name, c.name);
  }
}

class SophieScan : public testing::Test {
 protected:
  void SetUp() override {
    // The loglevel is saved and raised as in the Kaspersky fixture, and TearDown puts it back.
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
  }
  void TearDown() override { loglevel = saved_loglevel; }
  TempDir dir;
  std::mutex lock;
  int saved_loglevel = 0;
};

TEST_F(SophieScan, OverTheSocketTheDaemonReadsAPrivateFileThatIsGoneAfterwards) {
  struct Case {
    const char *answer;
    AvVerdict verdict;
  };
  const Case cases[] = {{"1:EICAR\n", AvVerdict::INFECTED},
                        {"0\n", AvVerdict::CLEAN},
                        {"0", AvVerdict::CLEAN},  // closed after the answer
                        {"-1:error\n", AvVerdict::FAILED},
                        {"", AvVerdict::FAILED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    std::string path, text;
    int mode = -1;
    auto d = std::make_unique<AvPeer>(
        [&](int fd, int) {
          std::string line;
          if (!read_through(fd, '\n', &line)) return;
          std::lock_guard g(lock);
          // Drops the '\n' that read_through keeps at the end of the line.
          path = line.substr(0, line.size() - 1);
          text = file_text(path);
          mode = file_mode(path);
          send_all(fd, c.answer);
        },
        dir.path() + "/sophie.sock");
    AvDaemon daemon;
    // Only `server` is set, so the scan goes over the UNIX socket.
    daemon.server = d->path();
    const AvResult r = sophie_scan(daemon, "the body", {2, 2});
    EXPECT_EQ(r.verdict, c.verdict);
    d.reset();
    EXPECT_EQ(text, "the body");
    EXPECT_EQ(mode, 0600);
    // The file is gone afterwards, FAILED answers included.
    EXPECT_EQ(file_mode(path), -1);
  }
}

TEST_F(SophieScan, OverTcpTheBodyFollowsItsNameAndSize) {
  struct Case {
    const char *ok, *answer;
    AvVerdict verdict;
  };
  const Case cases[] = {{"OK\n", "1:EICAR\n", AvVerdict::INFECTED},
                        {"OK\n", "0\n", AvVerdict::CLEAN},
                        {"OK\n", "-1\n", AvVerdict::FAILED},
                        {"NO\n", "0\n", AvVerdict::FAILED}};
  const std::string body(70000, 'b');
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ok) + c.answer);
    std::string announce, got;
    AvPeer d([&](int fd, int) {
      std::string line, data;
      if (!read_through(fd, '\n', &line)) return;
      {
        std::lock_guard g(lock);
        announce = line;
      }
      send_all(fd, c.ok);
      // For example, "ss.../70000\n" gives n = 70000: stoul parses the digits after the '/' and
      // stops at the newline.
      const std::size_t n = std::stoul(line.substr(line.find('/') + 1));
      // After "NO" no body is read, so `got` stays empty and is not checked.
      if (std::string(c.ok) == "OK\n" && !read_exact(fd, n, &data)) return;
      {
        std::lock_guard g(lock);
        got = data;
      }
      send_all(fd, c.answer);
    });
    AvDaemon daemon;
    daemon.host = "127.0.0.1";
    daemon.port = d.port();
    EXPECT_EQ(sophie_scan(daemon, body, {2, 2}).verdict, c.verdict);
    std::lock_guard g(lock);
    EXPECT_TRUE(announce.starts_with("ss")) << announce;
    EXPECT_TRUE(announce.ends_with("/70000\n")) << announce;
    if (std::string(c.ok) == "OK\n") {
      EXPECT_EQ(got, body);
    }
  }
}

TEST_F(SophieScan, AnAnswerBeforeTheWholeBodyIsNeverClean) {
  // The body is larger than the socket buffers take while the stand-in reads none of it.
  AvPeer d([&](int fd, int) {
    std::string line;
    if (read_through(fd, '\n', &line)) send_all(fd, "OK\n0\n");
  });
  AvDaemon daemon;
  daemon.host = "127.0.0.1";
  daemon.port = d.port();
  // 16u << 20 is 16777216 bytes. A "0" that arrives before the client has sent all of it must not
  // become CLEAN.
  EXPECT_EQ(sophie_scan(daemon, std::string(16u << 20, 'b'), {2, 2}).verdict, AvVerdict::FAILED);
}

// Three failures: a relative socket path, a socket file that does not exist (logged as the daemon
// connection failing), and a TCP connection to loopback port 1 that the test expects to be refused
// (logged as the Sophie connection failing).
TEST_F(SophieScan, NoDaemonOrAnUnusableSocketPathIsAFailure) {
  LogCapture log;
  AvDaemon relative;
  relative.server = "var/run/sophie";
  EXPECT_EQ(sophie_scan(relative, "x", {1, 1}).verdict, AvVerdict::FAILED);
  AvDaemon missing;
  missing.server = dir.path() + "/none.sock";
  EXPECT_EQ(sophie_scan(missing, "x", {1, 1}).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("connection to Sophie daemon failed"));
  AvDaemon closed;
  closed.host = "127.0.0.1";
  closed.port = 1;
  EXPECT_EQ(sophie_scan(closed, "x", {1, 1}).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("connection to Sophie failed"));
}

}  // namespace
