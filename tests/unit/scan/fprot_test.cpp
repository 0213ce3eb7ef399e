// F-Prot client: the option text of a rule, the request, the XML answers and what each means,
// and a scan against a loopback HTTP stand-in that checks the temporary file it is given.
#include "scan/fprot.h"

#include <gtest/gtest.h>

#include <string>

#include "av_peer.h"
#include "core/misc.h"
#include "core/settings.h"
#include "scripted_server.h"
#include "testutil.h"

namespace {

// Each case pairs an option mask and an archive depth with the exact text expected. Every set bit
// adds its own fragment ended by "%20", an encoded blank. The fragments come out in one fixed
// order (archive, packed, ai, noheur, nomacro, onlymacro), whatever order the bits were combined
// in. The depth shows only inside "-archive=": with a zero mask, depth 5 adds nothing, and 0x3f
// yields all six fragments with "-archive=2".
TEST(FprotOptions, EachBitAddsItsTextInOrder) {
  struct Case {
    int options, depth;
    const char *text;
  };
  const Case cases[] = {
      {0, 5, ""},
      {FPROT_OPT_ARCHIVE | FPROT_OPT_NOHEUR, 5, "-archive=5%20-noheur%20"},
      {FPROT_OPT_ARCHIVE, 0, "-archive=0%20"},
      {FPROT_OPT_PACKED | FPROT_OPT_AI, 5, "-packed%20-ai%20"},
      {0x3f, 2, "-archive=2%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20"},
      {FPROT_OPT_ONLYMACRO | FPROT_OPT_NOMACRO, 9, "-nomacro%20-onlymacro%20"},
  };
  // Streaming the mask into the failure message names the failing case, since this loop has no
  // SCOPED_TRACE.
  for (const Case &c : cases)
    EXPECT_EQ(fprot_options_text(c.options, c.depth), c.text) << c.options;
}

// fprot_url puts the path after the loopback host and port, then a '?', then the rule's options,
// then "-remote-dtd%20" last in every case here, so the separator is there even with no options.
// Blanks, '?' and '#' in the path are percent-encoded, as with "/var/my tmp/ss?x#", so the only
// raw '?' is the separator.
TEST(FprotRequest, AlwaysAQuestionMarkBeforeTheOptions) {
  struct Case {
    const char *path, *options, *url;
  };
  const Case cases[] = {
      {"/tmp/ssAb12Cd", "", "http://127.0.0.1:10200/tmp/ssAb12Cd?-remote-dtd%20"},
      {"/tmp/ssAb12Cd", "-archive=5%20",
       "http://127.0.0.1:10200/tmp/ssAb12Cd?-archive=5%20-remote-dtd%20"},
      {"/var/my tmp/ss?x#", "", "http://127.0.0.1:10200/var/my%20tmp/ss%3Fx%23?-remote-dtd%20"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = fprot_url(10200, c.path, c.options);
    EXPECT_EQ(url, c.url);
    // What the internal client will ask for.
    const std::optional<URL> parsed = url_parse(url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->port, 10200);
    // Prefixing the parsed file with scheme, host and port rebuilds the whole URL, so the parser
    // keeps both the encoded path and the query in file.
    EXPECT_EQ("http://127.0.0.1:10200" + parsed->file, c.url);
  }
}

// An XML prolog with an internal DTD subset, put in front of well-formed answers so that the
// parser is tested on documents carrying a DOCTYPE; the "without a DTD" case shows it is not
// required.
const char *const DOCTYPE =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<!DOCTYPE fprot-results [\n"
    "<!ELEMENT fprot-results (header, filename, detected*, summary, error?)>\n"
    "<!ATTLIST summary code CDATA #REQUIRED>\n"
    "]>\n";

// Wraps the given elements, usually detected and summary, in the results root after a fixed header
// and filename, so each case writes only what differs.
std::string answer(const std::string &inner) {
  return std::string(DOCTYPE) + "<fprot-results><header><version>4.6.7</version></header>"
                                "<filename>/tmp/ssAb12Cd</filename>" + inner + "</fprot-results>";
}

// The verdict comes from the text of the summary child of the results root, trimmed and compared
// without case: "clean" gives CLEAN, and "infected" gives INFECTED, named from detected/name or
// "unknown". The code attribute does not decide: code 2 with "suspicious" fails, and a summary
// with no code can still be clean. Other text, a missing or misplaced summary, a body that is not
// whole XML, and the 500 and 404 statuses give FAILED with an empty name.
TEST(FprotAnswer, OnlyTheDocumentedSummariesAreVerdicts) {
  struct Case {
    const char *what;
    int status;
    std::string body;
    AvVerdict verdict;
    const char *name;
  };
  const Case cases[] = {
      {"clean", 200, answer("<summary code=\"0\">clean</summary>"), AvVerdict::CLEAN, ""},
      {"clean, any case and blanks", 200, answer("<summary code=\"0\"> Clean\n</summary>"),
       AvVerdict::CLEAN, ""},
      {"infected", 200,
       answer("<detected><file>/tmp/ssAb12Cd</file><name>EICAR_Test_File (exact)</name>"
              "</detected><summary code=\"1\">infected</summary>"),
       AvVerdict::INFECTED, "EICAR_Test_File (exact)"},
      {"infected without a name", 200, answer("<summary code=\"1\">INFECTED</summary>"),
       AvVerdict::INFECTED, "unknown"},
      {"without a DTD", 200,
       "<fprot-results><summary>clean</summary></fprot-results>", AvVerdict::CLEAN, ""},
      {"another summary", 200, answer("<summary code=\"2\">suspicious</summary>"),
       AvVerdict::FAILED, ""},
      {"an error", 200, answer("<summary code=\"9\">error</summary><error>cannot open</error>"),
       AvVerdict::FAILED, ""},
      {"an empty summary", 200, answer("<summary/>"), AvVerdict::FAILED, ""},
      {"no summary", 200, answer(""), AvVerdict::FAILED, ""},
      {"summary elsewhere", 200, "<other><summary>clean</summary></other>", AvVerdict::FAILED, ""},
      {"not XML", 200, "clean", AvVerdict::FAILED, ""},
      {"cut short", 200, answer("<summary>clean</summary>").substr(0, 200), AvVerdict::FAILED, ""},
      {"empty", 200, "", AvVerdict::FAILED, ""},
      {"an error status", 500, answer("<summary>clean</summary>"), AvVerdict::FAILED, ""},
      {"not found", 404, "", AvVerdict::FAILED, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const AvResult r = fprot_parse_answer(c.status, c.body);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.name, c.name);
  }
}

// The fixture saves the global loglevel and sets its own value for each test; TearDown puts the
// saved one back, so tests that run later keep their setting.
class FprotScan : public testing::Test {
 protected:
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
  }
  void TearDown() override { loglevel = saved_loglevel; }
  int saved_loglevel = 0;
};

TEST_F(FprotScan, TheDaemonReadsAPrivateFileThatIsGoneAfterwards) {
  // The length argument keeps the embedded NUL, so the thirteen bytes check that the file is
  // written as binary; the C-string constructor would stop after "scanned".
  const std::string body("scanned\0bytes", 13);
  std::string path, seen_text;
  int seen_mode = -1;
  // The handler may run on another thread than the test body, so the mutex guards path and the
  // seen values that both of them touch.
  std::mutex lock;
  ScriptedServer daemon([&](int, int) {
    const std::string head = daemon.heads().back().second;
    // "GET <path>?<options>-remote-dtd%20 HTTP/1.1"
    const std::size_t from = head.find(' ') + 1, q = head.find('?');
    std::lock_guard g(lock);
    path = head.substr(from, q - from);
    seen_mode = file_mode(path);
    seen_text = file_text(path);
    const std::string xml = answer("<summary code=\"0\">clean</summary>");
    // Content-Length matches the XML, so the client reads exactly the whole answer.
    return Step{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size()) +
                    "\r\nConnection: close\r\n\r\n" + xml,
                true};
  });
  const AvResult r =
      fprot_scan(body, "-archive=5%20", {2, 2}, daemon.port(), daemon.port());
  EXPECT_EQ(r.verdict, AvVerdict::CLEAN) << r.why;
  std::lock_guard g(lock);
  ASSERT_FALSE(path.empty());
  // The rule's options reach the daemon unchanged, followed by "-remote-dtd%20" just as fprot_url
  // builds them.
  EXPECT_NE(daemon.heads().back().second.find("?-archive=5%20-remote-dtd%20 HTTP/1.1"),
            std::string::npos);
  // While it was being scanned, the file was readable and writable by its owner only.
  EXPECT_EQ(seen_mode, 0600);
  EXPECT_EQ(seen_text, body);
  // file_mode gives -1 here because the file was removed once the scan finished.
  EXPECT_EQ(file_mode(path), -1);
}

// Both failure paths, no listener at all and an HTTP answer whose body is not XML, return FAILED
// with their own log line. The second also checks that its temporary file was deleted.
TEST_F(FprotScan, NoDaemonOrAnUnreadableAnswerIsAFailureAndTheFileIsGone) {
  TempDir dir;
  LogCapture log;
  // Nothing listens on port 1.
  EXPECT_EQ(fprot_scan("x", "", {1, 1}, 1, 1).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("connection to F-Prot daemon scanner failed"));

  // The status and length are valid, so the failure can only come from parsing "hello" as the
  // result XML.
  ScriptedServer broken([](int, int) {
    return Step{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true};
  });
  EXPECT_EQ(fprot_scan("x", "", {1, 1}, broken.port(), broken.port()).verdict, AvVerdict::FAILED);
  EXPECT_TRUE(log.has("error parsing F-Prot result XML"));
  const std::string head = broken.heads().back().second;
  // The path is cut from the request line as in the previous test, between the first blank and the
  // '?'.
  const std::size_t from = head.find(' ') + 1;
  EXPECT_EQ(file_mode(head.substr(from, head.find('?') - from)), -1);
}

}  // namespace
