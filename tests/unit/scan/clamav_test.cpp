// ClamAV client: the answers clamd gives and what each means, the INSTREAM framing, and the
// sessions kept between scans, against a clamd stand-in on a UNIX socket or a TCP port.
#include "scan/clamav.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "av_peer.h"
#include "testutil.h"

namespace {

// ---- the answers ------------------------------------------------------------------------------

TEST(ClamavAnswer, EveryShapeOfAnswer) {
  struct Case {
    const char *answer;
    unsigned session;
    AvVerdict verdict;
    const char *name;
  };
  const Case cases[] = {
      {"stream: OK", 0, AvVerdict::CLEAN, ""},
      {"stream: Eicar-Test-Signature FOUND", 0, AvVerdict::INFECTED, "Eicar-Test-Signature"},
      {"stream: Win.Test.EICAR_HDB-1.UNOFFICIAL FOUND", 0, AvVerdict::INFECTED,
       "Win.Test.EICAR_HDB-1.UNOFFICIAL"},
      {"1: stream: OK", 1, AvVerdict::CLEAN, ""},
      {"12: stream: Deep.Sig FOUND", 12, AvVerdict::INFECTED, "Deep.Sig"},
      // The answer of another command of the session, or none of a session at all.
      {"2: stream: OK", 1, AvVerdict::FAILED, ""},
      {"1: stream: OK", 11, AvVerdict::FAILED, ""},
      {"stream: OK", 1, AvVerdict::FAILED, ""},
      {"1: stream: OK", 0, AvVerdict::FAILED, ""},
      {"1:stream: OK", 1, AvVerdict::FAILED, ""},
      // Errors and everything else clamd or something else may say.
      {"INSTREAM size limit exceeded. ERROR", 0, AvVerdict::FAILED, ""},
      {"3: INSTREAM size limit exceeded. ERROR", 3, AvVerdict::FAILED, ""},
      {"stream: Can't allocate memory ERROR", 0, AvVerdict::FAILED, ""},
      {"UNKNOWN COMMAND", 0, AvVerdict::FAILED, ""},
      {"COMMAND READ TIMED OUT", 0, AvVerdict::FAILED, ""},
      {"PONG", 0, AvVerdict::FAILED, ""},
      {"", 0, AvVerdict::FAILED, ""},
      {"stream: OK ", 0, AvVerdict::FAILED, ""},
      {"stream: OK\n", 0, AvVerdict::FAILED, ""},
      {"stream: ok", 0, AvVerdict::FAILED, ""},
      {"stream: FOUND", 0, AvVerdict::FAILED, ""},
      {"stream:  FOUND", 0, AvVerdict::FAILED, ""},
      {"stream: Name FOUND ", 0, AvVerdict::FAILED, ""},
      {"Eicar FOUND", 0, AvVerdict::FAILED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    const AvResult r = clamav_parse_answer(c.answer, c.session);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.name, c.name);
    if (c.verdict == AvVerdict::FAILED) {
      EXPECT_FALSE(r.why.empty());
    }
  }
}

TEST(ClamavAnswer, ChunkLengthIsFourBytesBigEndian) {
  EXPECT_EQ(clamav_chunk_length(0), std::string(4, '\0'));
  EXPECT_EQ(clamav_chunk_length(0x01020304u), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(clamav_chunk_length(0xfffffffeu), std::string("\xff\xff\xff\xfe", 4));
}

// ---- a clamd stand-in -------------------------------------------------------------------------

// What the stand-in does with one INSTREAM command.
struct Step {
  enum Kind {
    ANSWER,        // reads the body and answers `text` (numbered in a session)
    CLOSE,         // reads the body and closes without an answer
    CLOSE_AT_ONCE, // closes as soon as the command arrived
    EARLY,         // answers `text` before reading the body, then closes
    SILENT,        // reads the body and never answers
  };
  Kind kind = ANSWER;
  std::string text = "stream: OK";
  bool close_after = false;  // close once the answer is sent
  bool raw = false;          // `text` goes without the session's number
};

struct Received {
  int connection;
  bool session;
  std::string body;
  std::vector<std::uint32_t> chunks;  // lengths as framed, the final zero included
};

class FakeClamd {
 public:
  using Script = std::function<Step(int connection, int command, const std::string &body)>;

  // A stand-in answering every body "stream: OK", or a detection for a body holding "EICAR".
  static Step by_body(int, int, const std::string &body) {
    Step s;
    if (body.find("EICAR") != std::string::npos) s.text = "stream: Eicar-Test FOUND";
    return s;
  }

  explicit FakeClamd(Script script, std::string unix_path = "")
      : script_(std::move(script)),
        peer_([this](int fd, int index) { serve(fd, index); }, std::move(unix_path)) {}
  // The sessions the client parked end first, so that the stand-in's threads see them end.
  ~FakeClamd() { clamav_sessions_clear(); }

  AvDaemon daemon() const {
    AvDaemon d;
    if (peer_.path().empty()) {
      d.server = "127.0.0.1";
      d.port = peer_.port();
    } else {
      d.server = peer_.path();
    }
    return d;
  }
  int connections() const { return peer_.connections(); }
  std::vector<Received> received() {
    std::lock_guard g(lock_);
    return received_;
  }

 private:
  static std::uint32_t length_of(const std::string &b) {
    const auto u = [&](int i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
    };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  }

  void serve(int fd, int index) {
    std::string word;
    if (!read_exact(fd, 10, &word)) return;
    bool session = false;
    if (word == std::string("zIDSESSIO", 9) + "N") {
      std::string rest;
      if (!read_exact(fd, 1, &rest) || rest != std::string(1, '\0')) return;
      session = true;
      if (!read_exact(fd, 10, &word)) return;
    }
    for (int command = 1;; ++command) {
      if (command > 1 && !read_exact(fd, 10, &word)) return;
      if (word != std::string("zINSTREAM\0", 10)) return;
      // Asked first without the body: only the steps that act before it matter then.
      const Step step = script_(index, command, std::string());
      const std::string number = session && !step.raw ? std::to_string(command) + ": " : "";
      if (step.kind == Step::CLOSE_AT_ONCE) return;
      if (step.kind == Step::EARLY) {
        send_all(fd, number + step.text + std::string(1, '\0'));
        return;
      }
      Received r{index, session, {}, {}};
      for (;;) {
        std::string length, data;
        if (!read_exact(fd, 4, &length)) return;
        const std::uint32_t n = length_of(length);
        r.chunks.push_back(n);
        if (n == 0) break;
        if (!read_exact(fd, n, &data)) return;
        r.body += data;
      }
      {
        std::lock_guard g(lock_);
        received_.push_back(r);
      }
      // The step is decided again now that the body is known.
      const Step final_step = script_(index, command, r.body);
      if (final_step.kind == Step::CLOSE) return;
      if (final_step.kind == Step::SILENT) {
        while (!peer_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      send_all(fd, number + final_step.text + std::string(1, '\0'));
      if (!session || final_step.close_after) return;
    }
  }

  Script script_;
  std::mutex lock_;
  std::vector<Received> received_;
  AvPeer peer_;
};

constexpr AvTimeouts QUICK = {2, 2};

class ClamavScan : public testing::Test {
 protected:
  void SetUp() override { clamav_sessions_clear(); }
  void TearDown() override { clamav_sessions_clear(); }
  std::string socket_path() const { return dir.path() + "/clamd.sock"; }
  TempDir dir;
};

// ---- framing ----------------------------------------------------------------------------------

TEST_F(ClamavScan, BodiesGoAsLengthPrefixedChunksEndedByAZeroLength) {
  FakeClamd clamd(FakeClamd::by_body, socket_path());
  std::string big;
  for (std::size_t i = 0; big.size() < 3 * CLAMAV_CHUNK_MAX + 17; ++i)
    big += static_cast<char>('a' + i % 26);
  big[CLAMAV_CHUNK_MAX] = '\0';  // bytes are bytes: a NUL inside changes nothing
  const std::string bodies[] = {std::string(), std::string("x"), std::string(CLAMAV_CHUNK_MAX, 'y'),
                                std::string(CLAMAV_CHUNK_MAX + 1, 'z'), big};
  for (const std::string &body : bodies) {
    SCOPED_TRACE(body.size());
    EXPECT_EQ(clamav_scan(clamd.daemon(), body, QUICK).verdict, AvVerdict::CLEAN);
    const Received r = clamd.received().back();
    EXPECT_EQ(r.body, body);
    ASSERT_FALSE(r.chunks.empty());
    EXPECT_EQ(r.chunks.back(), 0u);
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < r.chunks.size(); ++i) {
      EXPECT_GT(r.chunks[i], 0u);
      EXPECT_LE(r.chunks[i], CLAMAV_CHUNK_MAX);
      total += r.chunks[i];
    }
    EXPECT_EQ(total, body.size());
  }
  // One connection, opened as a session, carried every scan.
  EXPECT_EQ(clamd.connections(), 1);
  for (const Received &r : clamd.received()) EXPECT_TRUE(r.session);
}

// ---- sessions ---------------------------------------------------------------------------------

TEST_F(ClamavScan, ASessionCarriesScanAfterScanOverTcpToo) {
  FakeClamd clamd(FakeClamd::by_body);  // TCP
  EXPECT_EQ(clamav_scan(clamd.daemon(), "clean one", QUICK).verdict, AvVerdict::CLEAN);
  const AvResult found = clamav_scan(clamd.daemon(), "has EICAR in it", QUICK);
  EXPECT_EQ(found.verdict, AvVerdict::INFECTED);
  EXPECT_EQ(found.name, "Eicar-Test");
  EXPECT_EQ(clamav_scan(clamd.daemon(), "clean two", QUICK).verdict, AvVerdict::CLEAN);
  EXPECT_EQ(clamd.connections(), 1);
  EXPECT_EQ(clamav_sessions_idle(clamd.daemon()), 1u);
}

TEST_F(ClamavScan, ASessionDroppedWhileParkedIsReplacedNeverTakenForAVerdict) {
  struct Case {
    const char *what;
    Step::Kind second;       // what the parked session does with the second command
    bool close_after_first;  // the session ends after its first answer (an idle time-out)
  };
  const Case cases[] = {
      {"closed while parked", Step::ANSWER, true},
      {"closed once the command arrived", Step::CLOSE_AT_ONCE, false},
      {"closed after the body, without an answer", Step::CLOSE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clamav_sessions_clear();
    FakeClamd clamd(
        [&c](int connection, int command, const std::string &body) {
          Step s = FakeClamd::by_body(connection, command, body);
          if (connection == 0 && command == 1) s.close_after = c.close_after_first;
          if (connection == 0 && command == 2) s.kind = c.second;
          return s;
        },
        socket_path());
    EXPECT_EQ(clamav_scan(clamd.daemon(), "first", QUICK).verdict, AvVerdict::CLEAN);
    // Give the stand-in time to close what it closes while the session is parked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const AvResult r = clamav_scan(clamd.daemon(), "second EICAR", QUICK);
    EXPECT_EQ(r.verdict, AvVerdict::INFECTED);
    EXPECT_EQ(clamd.connections(), 2);
    const std::vector<Received> got = clamd.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().connection, 1);
    EXPECT_EQ(got.back().body, "second EICAR");
  }
}

TEST_F(ClamavScan, AFreshSessionThatClosesWithoutAnAnswerIsAFailure) {
  // Replaced once, not twice: the replacement closing too fails the scan.
  FakeClamd clamd(
      [](int connection, int command, const std::string &body) {
        Step s = FakeClamd::by_body(connection, command, body);
        if (connection == 0 && command == 2) s.kind = Step::CLOSE_AT_ONCE;
        if (connection > 0) s.kind = Step::CLOSE;
        return s;
      },
      socket_path());
  EXPECT_EQ(clamav_scan(clamd.daemon(), "first", QUICK).verdict, AvVerdict::CLEAN);
  const AvResult r = clamav_scan(clamd.daemon(), "second", QUICK);
  EXPECT_EQ(r.verdict, AvVerdict::FAILED);
  EXPECT_EQ(clamd.connections(), 2);
  EXPECT_EQ(clamav_sessions_idle(clamd.daemon()), 0u);
}

// ---- failures ---------------------------------------------------------------------------------

TEST_F(ClamavScan, EveryFailureIsAFailureAndLeavesNoSessionParked) {
  std::string large(4u << 20, 'L');  // more than the socket buffers take unread
  struct Case {
    const char *what;
    Step step;
    const std::string *body;
  };
  const std::string small = "small body";
  const Case cases[] = {
      {"size limit", {Step::ANSWER, "INSTREAM size limit exceeded. ERROR"}, &small},
      {"size limit before the body is read", {Step::EARLY, "INSTREAM size limit exceeded. ERROR"},
       &large},
      // An answer about part of a body says nothing of the rest.
      {"clean before the body was taken", {Step::EARLY, "stream: OK"}, &large},
      {"closed without an answer", {Step::CLOSE}, &small},
      {"closed at once", {Step::CLOSE_AT_ONCE}, &small},
      {"no answer in time", {Step::SILENT}, &small},
      {"unknown answer", {Step::ANSWER, "UNKNOWN COMMAND"}, &small},
      {"answer without its number", {Step::ANSWER, "stream: OK", false, true}, &small},
      {"answer of another command", {Step::ANSWER, "7: stream: OK", false, true}, &small},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clamav_sessions_clear();
    FakeClamd clamd([&c](int, int, const std::string &) { return c.step; }, socket_path());
    LogCapture log;
    const AvResult r = clamav_scan(clamd.daemon(), *c.body, {2, 1});
    EXPECT_EQ(r.verdict, AvVerdict::FAILED);
    EXPECT_FALSE(r.why.empty());
    EXPECT_TRUE(log.has("ClamAV: failed to check file for viruses"));
    EXPECT_EQ(clamav_sessions_idle(clamd.daemon()), 0u);
  }
}

TEST_F(ClamavScan, AnEarlyDetectionStillBlocks) {
  FakeClamd clamd(
      [](int, int, const std::string &) { return Step{Step::EARLY, "stream: X FOUND"}; },
      socket_path());
  const AvResult r = clamav_scan(clamd.daemon(), std::string(4u << 20, 'L'), QUICK);
  EXPECT_EQ(r.verdict, AvVerdict::INFECTED);
  EXPECT_EQ(r.name, "X");
}

TEST_F(ClamavScan, NoDaemonIsAFailureNamingWhereItWasLookedFor) {
  AvDaemon missing;
  missing.server = socket_path();
  LogCapture log;
  EXPECT_EQ(clamav_scan(missing, "body", QUICK).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("ClamAV: Please Verify that ClamAV is listening on " + socket_path()));

  AvDaemon closed;
  closed.server = "127.0.0.1";
  closed.port = 1;
  EXPECT_EQ(clamav_scan(closed, "body", QUICK).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:1"));
}

}  // namespace
