// Kaspersky client: the numbered answer lines and what each sequence means, and a scan against
// a stand-in on a UNIX socket that checks the SCAN command and the temporary file it names.
#include "scan/kaspersky.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "av_peer.h"
#include "core/settings.h"
#include "testutil.h"

namespace {

// Each case feeds its lines in order to a fresh KasperskyAnswer, then checks complete() and the
// verdict and name. The cases show the following: 201, 321 and 325 lines are passed over; a 322
// line takes its first word as the name, and the last 322 wins; 230 with no 322 gives "unknown";
// anything but a three-digit 220 or 230 ends the answer as FAILED and drops any name already seen.
TEST(KasperskyAnswer, EverySequenceOfLines) {
  struct Case {
    const char *what;
    std::vector<std::string> lines;
    bool complete;
    AvVerdict verdict;
    std::string name;
  };
  // Two examples: the long-name case cuts 300 'n' characters to KASPERSKY_NAME_MAX, and "ended
  // before the verdict" is incomplete and FAILED without a code ever going wrong.
  const Case cases[] = {
      {"clean", {"220 File is clean"}, true, AvVerdict::CLEAN, ""},
      {"progress lines passed over", {"201 ready", "321 x", "325 y", "220 clean\r"}, true,
       AvVerdict::CLEAN, ""},
      {"the name comes before the verdict",
       {"322 EICAR-Test-File /tmp/ssAb12Cd", "230 infected"}, true, AvVerdict::INFECTED,
       "EICAR-Test-File"},
      {"the last name given counts", {"322 First", "322 Second x", "230"}, true,
       AvVerdict::INFECTED, "Second"},
      {"infected without a name", {"230 File is infected"}, true, AvVerdict::INFECTED, "unknown"},
      {"a long name is cut", {"322 " + std::string(300, 'n'), "230"}, true, AvVerdict::INFECTED,
       std::string(KASPERSKY_NAME_MAX, 'n')},
      {"an unknown code", {"500 internal error"}, true, AvVerdict::FAILED, ""},
      {"a name, then an unknown code", {"322 EICAR", "501"}, true, AvVerdict::FAILED, ""},
      {"no code", {"hello"}, true, AvVerdict::FAILED, ""},
      {"a four-digit code", {"2200 clean"}, true, AvVerdict::FAILED, ""},
      {"a short code", {"22"}, true, AvVerdict::FAILED, ""},
      {"an empty line", {""}, true, AvVerdict::FAILED, ""},
      {"ended before the verdict", {"201 ready", "322 EICAR"}, false, AvVerdict::FAILED, ""},
      {"nothing at all", {}, false, AvVerdict::FAILED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KasperskyAnswer a;
    // The value feed() returns is ignored here; complete() is what reports that a verdict line
    // arrived.
    for (const std::string &line : c.lines) a.feed(line);
    EXPECT_EQ(a.complete(), c.complete);
    const AvResult r = a.result();
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.name, c.name);
  }
}

// After 220 has completed the answer, feed() still returns true for a later 230, but the verdict
// stays CLEAN.
TEST(KasperskyAnswer, LinesAfterTheVerdictChangeNothing) {
  KasperskyAnswer a;
  EXPECT_TRUE(a.feed("220 clean"));
  EXPECT_TRUE(a.feed("230 infected"));
  EXPECT_EQ(a.result().verdict, AvVerdict::CLEAN);
}

class KasperskyScan : public testing::Test {
 protected:
  void SetUp() override {
    // The global loglevel is replaced for the test so its log lines reach LogCapture; TearDown
    // puts the saved value back so later tests start with the level they expect.
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
  }
  void TearDown() override { loglevel = saved_loglevel; }

  // A daemon answering `lines` to a SCAN command; it records the command, what the file held
  // and its mode, and whether QUIT followed.
  struct Seen {
    std::string command, text;
    int mode = -1;
    bool quit = false;
  };
  // Serves one connection on dir/kav.sock: it reads one line, records it with the file's content
  // and mode, sends each of `lines` ending in "\r\n", then waits up to 2000 for QUIT unless
  // `close` is set.
  std::unique_ptr<AvPeer> daemon(std::vector<std::string> lines, bool close = false) {
    return std::make_unique<AvPeer>(
        [this, lines, close](int fd, int) {
          std::string command;
          if (!read_through(fd, '\n', &command)) return;
          // The prefix is 24 characters, and the path is whatever follows it after the line end is
          // stripped; the tests rely on this length in substr(24, ...).
          const std::string prefix = "SCAN xmQPRSTUWabcdefghi ";
          std::string path = command.substr(prefix.size());
          while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
          {
            // The file is read while the client still waits for the answer, so it must exist with
            // its content and mode at this point. The lock is needed because the test thread reads
            // `seen`.
            std::lock_guard g(lock);
            seen.command = command;
            seen.text = file_text(path);
            seen.mode = file_mode(path);
          }
          std::string out;
          for (const std::string &l : lines) out += l + "\r\n";
          send_all(fd, out);
          // With `close`, the connection ends right after the lines, so the client sees no verdict
          // or sees it cut short.
          if (close) return;
          std::string quit;
          // Only an exact "QUIT\r\n" line counts as a quit.
          const bool got = read_through(fd, '\n', &quit, 2000) && quit == "QUIT\r\n";
          std::lock_guard g(lock);
          seen.quit = got;
        },
        dir.path() + "/kav.sock");
  }

  TempDir dir;
  std::mutex lock;
  Seen seen;
  int saved_loglevel = 0;
};

TEST_F(KasperskyScan, TheDaemonGetsAPrivateFileByNameAndItIsGoneAfterwards) {
  // The general section is absent: the files go to /tmp.
  const std::string body("virus\0body", 10);
  std::unique_ptr<AvPeer> d = daemon({"201 ready", "322 EICAR-Test-File /x", "230 infected"});
  LogCapture log;
  const AvResult r = kaspersky_scan(d->path(), body, {2, 2});
  EXPECT_EQ(r.verdict, AvVerdict::INFECTED);
  EXPECT_EQ(r.name, "EICAR-Test-File");
  d.reset();  // the stand-in has finished
  EXPECT_EQ(seen.command.rfind("SCAN xmQPRSTUWabcdefghi /tmp/ss", 0), 0u) << seen.command;
  EXPECT_TRUE(seen.command.ends_with("\r\n"));
  EXPECT_EQ(seen.text, body);
  EXPECT_EQ(seen.mode, 0600);
  EXPECT_TRUE(seen.quit);
  // 24 is the prefix and 26 is the prefix plus the trailing "\r\n", leaving the path; by now the
  // file must not exist.
  const std::string path = seen.command.substr(24, seen.command.size() - 26);
  EXPECT_EQ(file_mode(path), -1) << path;
}

TEST_F(KasperskyScan, FailuresAreNeverClean) {
  struct Case {
    const char *what;
    std::vector<std::string> lines;
    bool close;
    const char *logged;
  };
  const Case cases[] = {
      {"an unknown code", {"201 ready", "599 license expired"}, false,
       "unknown response from Kaspersky daemon: 599 license expired"},
      {"closed before the verdict", {"201 ready"}, true, "error checking file for viruses"},
      {"closed at once", {}, true, "error checking file for viruses"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<AvPeer> d = daemon(c.lines, c.close);
    LogCapture log;
    EXPECT_EQ(kaspersky_scan(d->path(), "body", {2, 2}).verdict, AvVerdict::FAILED);
    EXPECT_TRUE(log.has(c.logged));
    d.reset();
    const std::string path = seen.command.substr(24, seen.command.size() - 26);
    EXPECT_EQ(file_mode(path), -1) << path;
  }
  LogCapture log;
  // No one listens at this path, so the scan fails at the connection and logs that failure.
  EXPECT_EQ(kaspersky_scan(dir.path() + "/none.sock", "body", {1, 1}).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("connection to Kaspersky daemon failed"));
}

}  // namespace
