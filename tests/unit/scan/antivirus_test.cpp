// What the scanner sections share: temporary files, the text a daemon's name may put into the
// logs, the daemon connection's bounds, and the section's behaviour around a scan (which
// requests are scanned, the virus page and its record, the failure policy, the hooks), shown
// with the ClamAV section against a clamd stand-in.
#include "scan/antivirus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "av_peer.h"
#include "config/xml.h"
#include "core/filebuf.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/registry.h"
#include "http/templates.h"
#include "http/urlcommand.h"
#include "logs/accesslog.h"
#include "net/socket.h"
#include "scan/clamav.h"
#include "testutil.h"

namespace {

// ---- pure helpers -----------------------------------------------------------------------------

TEST(AvLogText, ANameCanNeitherSplitALineNorAField) {
  struct Case {
    std::string name, expected;
  };
  // Each case shows one rule of av_log_text: blanks become '_', a double quote becomes a single
  // quote, control bytes (DEL included) become '?', and anything past AV_NAME_MAX is cut. The
  // fourth name is built with an explicit length of 19 so that its embedded NUL is kept and
  // tested.
  const Case cases[] = {
      {"Eicar-Test-Signature", "Eicar-Test-Signature"},
      {"Two words", "Two_words"},
      {"tab\there", "tab_here"},
      {"quote\"d", "quote'd"},
      {std::string("line\nbreak\rand\0nul\x7f", 19), "line?break?and?nul?"},
      {std::string(AV_NAME_MAX + 50, 'n'), std::string(AV_NAME_MAX, 'n')},
  };
  for (const Case &c : cases) EXPECT_EQ(av_log_text(c.name), c.expected) << c.name;
}

// ---- temporary files --------------------------------------------------------------------------

TEST(AvTempFile, CreatedPrivateWithTheBodyAndRemovedWithItsOwner) {
  TempDir dir;
  // With a umask of 0, a file created with a looser mode would keep it, so seeing 0600 shows the
  // mode is set by the creating code rather than masked off.
  const mode_t saved = ::umask(0);  // the mode does not depend on the umask
  std::string path;
  {
    std::string why;
    // The 15-byte body holds a NUL, so file_text matching it shows the body is written byte for
    // byte and not as a C string.
    const std::string body("body\0with a NUL", 15);
    std::unique_ptr<AvTempFile> f = AvTempFile::create_in(dir.path() + "/", body, 1023, &why);
    ASSERT_NE(f, nullptr) << why;
    path = f->path();
    // The name is the prefix "ss" plus six more characters: with the folder and its '/', the path
    // is the folder's length plus 9.
    EXPECT_EQ(path.rfind(dir.path() + "/ss", 0), 0u) << path;
    EXPECT_EQ(path.size(), dir.path().size() + 9);
    EXPECT_EQ(f->base_name(), path.substr(dir.path().size() + 1));
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_EQ(file_text(path), body);
  }
  ::umask(saved);
  // The umask is restored first; then the owner has left scope, so stat fails (-1) and the folder
  // is empty again.
  EXPECT_EQ(file_mode(path), -1);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(AvTempFile, FailuresLeaveNothingBehind) {
  TempDir dir;
  std::string why;
  // A path longer than the daemon takes: refused before anything is created.
  EXPECT_EQ(AvTempFile::create_in(dir.path(), "x", dir.path().size() + 8, &why), nullptr);
  // The bound is checked before anything is created, so the refused call leaves the folder empty.
  EXPECT_NE(why.find("longer than"), std::string::npos) << why;
  EXPECT_TRUE(dir.entries().empty());
  // One more byte of bound is accepted, so the limit is reached exactly at the created path's
  // length. The returned temporary dies at the end of the statement and removes its file, which is
  // why the folder is still empty at the next check.
  EXPECT_NE(AvTempFile::create_in(dir.path(), "x", dir.path().size() + 9, &why), nullptr);
  // A folder that does not exist.
  why.clear();
  EXPECT_EQ(AvTempFile::create_in(dir.path() + "/missing", "x", 1023, &why), nullptr);
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(dir.entries().empty());
}

// ---- connections ------------------------------------------------------------------------------

TEST(AvConnection, ReadsAreBoundedAndTellHowTheyEnded) {
  struct Case {
    const char *what;
    std::string sent;
    bool close;
    AvRead expected;
    const char *text;
  };
  // Reads use a bound of 32 bytes and a time-out of 1. The text comes back without the '\n', and
  // bytes after it ("rest") are not returned. Forty bytes with no newline exceed the bound, giving
  // TOOLONG with no text; a partial line followed by the end gives CUT with what arrived.
  const Case cases[] = {
      {"a line", "220 clean\nrest", false, AvRead::OK, "220 clean"},
      {"nothing, then the end", "", true, AvRead::CLOSED, ""},
      {"part of a line, then the end", "22", true, AvRead::CUT, "22"},
      {"nothing in time", "", false, AvRead::TIMEOUT, ""},
      {"longer than the bound", std::string(40, 'x'), false, AvRead::TOOLONG, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    AvConnection conn(fds[0]);
    send_all(fds[1], c.sent);
    // Only the cases about the end close the peer before reading; the others keep it open until
    // after the read, so that the read has to wait, time out, or stop at the bound.
    if (c.close) ::close(fds[1]);
    std::string got;
    EXPECT_EQ(conn.read_until('\n', 32, 1, &got), c.expected);
    EXPECT_EQ(got, c.text);
    if (!c.close) ::close(fds[1]);
  }
}

TEST(AvConnection, WhatTheDaemonSentUnaskedMakesAParkedConnectionStale) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  AvConnection conn(fds[0]);
  // Nothing is waiting on the socket, so the parked connection counts as usable.
  EXPECT_FALSE(conn.stale());
  send_all(fds[1], "x");
  // One unread byte that was never asked for is enough to make the connection stale, and it stays
  // stale once the peer has closed.
  EXPECT_TRUE(conn.stale());
  ::close(fds[1]);
  EXPECT_TRUE(conn.stale());
  // A connection built without a socket is always reported stale.
  AvConnection none;
  EXPECT_TRUE(none.stale());
}

// ---- the section, with ClamAV -----------------------------------------------------------------

// A clamd of the simplest kind: one INSTREAM per connection, no session; answers `answer` (a
// detection of a name when the body holds "EICAR").
void serve_clamd(int fd, const std::string &answer) {
  std::string word;
  // The first 10 bytes are the command. After "zIDSESSION" come a NUL and a second 10-byte
  // command, which is read but not checked.
  if (!read_exact(fd, 10, &word)) return;
  const bool session = word == "zIDSESSION";
  if (session && (!read_exact(fd, 1, &word) || !read_exact(fd, 10, &word))) return;
  std::string body, part;
  for (;;) {
    if (!read_exact(fd, 4, &part)) return;
    // Each chunk length is four bytes, big-endian: 00 00 01 00 gives 256. A zero length ends the
    // body.
    const std::uint32_t n = static_cast<unsigned char>(part[0]) << 24 |
                            static_cast<unsigned char>(part[1]) << 16 |
                            static_cast<unsigned char>(part[2]) << 8 |
                            static_cast<unsigned char>(part[3]);
    if (n == 0) break;
    if (!read_exact(fd, n, &part)) return;
    body += part;
  }
  const std::string text = body.find("EICAR") != std::string::npos ? answer : "stream: OK";
  send_all(fd, (session ? "1: " : "") + text + std::string(1, '\0'));
}

class AvSectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The schema is loaded once for the whole suite; each xml_load in load() validates against it.
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
  }
  void SetUp() override {
    saved_loglevel = loglevel;
    loglevel = 0x1fffffff;
    // Sessions parked by an earlier test are dropped, so that no test can reuse another's
    // connection.
    clamav_sessions_clear();
    section = std::make_unique<ClamAVSection>();
    clamav_section = section.get();
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    fresh();
  }
  // The globals are set to null before their owners are reset, so neither global is left pointing
  // at a freed section.
  void TearDown() override {
    close_peer();
    conn.reset();
    template_section = nullptr;
    templates.reset();
    clamav_section = nullptr;
    section.reset();
    clamav_sessions_clear();
    loglevel = saved_loglevel;
  }
  // Port 0 means the server is a UNIX socket path. The default rules hold one empty field set, so
  // there is one rule, enabled by default, and a rule's own fields override that default
  // ("enabled" to "false" turns it off).
  void load(const std::string &server, bool failopen = false,
            const std::vector<XmlFields> &rules = {{}}, bool enabled = true) {
    std::string xml = "<quillmoss><clamav><enabled>";
    xml += enabled ? "true" : "false";
    xml += "</enabled><server>" + server + "</server><port>0</port><template/><failopen>";
    xml += failopen ? "true" : "false";
    xml += "</failopen>";
    for (const XmlFields &r : rules)
      xml += xml_element("clamav", CLAMAV_RULE_FIELDS, {{"enabled", "true"}}, r);
    xml += "</clamav></quillmoss>";
    ASSERT_TRUE(xml_load(*section, xml));
  }
  // The client side is one end of a socketpair. Whatever the section sends the client can
  // therefore be read from `peer`.
  void fresh() {
    close_peer();
    conn = connection_new();
    conn->ip = "10.0.0.9";
    conn->header = http_header_parse_request("GET http://www.example/file.exe HTTP/1.1\r\n\r\n");
    conn->rheader = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\n\r\n");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn->client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
  }
  std::string answer() {
    // The client socket is closed first, so reading the peer reaches the end instead of waiting
    // for more.
    conn->client.reset();
    return read_all(peer, 2000);
  }
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  bool refused(std::string_view text) {
    Filebuf body;
    body.Add(text);
    // respcheck returning 1 means the response was refused.
    return clamav_respcheck(conn.get(), &body) == 1;
  }

  TempDir dir;
  std::unique_ptr<ClamAVSection> section;
  std::unique_ptr<TemplateSection> templates;
  ConnectionPtr conn;
  int peer = -1;
  int saved_loglevel = 0;
};

TEST_F(AvSectionTest, RegisteredAsAResponseCheckABufferCheckAndTwoHooks) {
  int kinds = 0;
  for (const Processor &p : processors.entries()) {
    // Bits from respcheck go to the low byte and bits from buffcheck are shifted by 8. The single
    // equality below shows each function is registered under exactly the expected kind.
    if (p.function == clamav_respcheck) kinds |= 1 << p.kind;
    if (p.function == clamav_buffcheck) kinds |= 1 << (8 + p.kind);
  }
  EXPECT_EQ(kinds, 1 << PROC_RESPONSE_CHECK | 1 << (8 + PROC_BUFFER_CHECK));
  int hook_kinds = 0;
  for (const Hook &h : hooks.entries()) {
    if (h.function == clamav_unscanned) hook_kinds |= 1 << h.kind;
    if (h.function == clamav_whole_body) hook_kinds |= 1 << (8 + h.kind);
  }
  EXPECT_EQ(hook_kinds, 1 << HOOK_UNSCANNED_RESPONSE | 1 << (8 + HOOK_WHOLE_BODY));
}

TEST_F(AvSectionTest, WhichRequestsAreScanned) {
  struct Case {
    const char *what;
    bool enabled;
    XmlFields rule;
    uint32_t bypass;
    StringList groups, profiles;
    const char *url;
    bool scanned;
  };
  const Case cases[] = {
      {"every request", true, {}, 0, {}, {}, "http://www.example/f", true},
      {"section off", false, {}, 0, {}, {}, "http://www.example/f", false},
      {"rule off", true, {{"enabled", "false"}}, 0, {}, {}, "http://www.example/f", false},
      {"antivirus bypassed", true, {}, BYPASS_ANTIVIRUS, {}, {}, "http://www.example/f", false},
      {"other bypass bits", true, {}, BYPASS_ALL & ~BYPASS_ANTIVIRUS, {}, {},
       "http://www.example/f", true},
      {"profile matches", true, {{"profiles", "staff"}}, 0, {}, {"staff"}, "http://www.example/f",
       true},
      {"profile does not", true, {{"profiles", "staff"}}, 0, {}, {"guest"},
       "http://www.example/f", false},
      {"group matches", true, {{"groups", "admins"}}, 0, {"admins"}, {}, "http://www.example/f",
       true},
      {"group does not", true, {{"groups", "admins"}}, 0, {"users"}, {}, "http://www.example/f",
       false},
      {"the proxy's own interface", true, {}, 0, {}, {}, "http://quillmoss.cfg/", false},
  };
  // No daemon at all: a request that is scanned is refused, one that is not passes.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // No daemon listens on none.sock and the section does not fail open, so every scan that is
    // attempted fails and is refused. Each return value therefore shows whether a scan was
    // attempted.
    load(dir.path() + "/none.sock", false, {c.rule}, c.enabled);
    fresh();
    conn->header = http_header_parse_request(std::string("GET ") + c.url + " HTTP/1.1\r\n\r\n");
    conn->bypass = c.bypass;
    conn->groups = c.groups;
    conn->profiles = c.profiles;
    EXPECT_EQ(clamav_buffcheck(conn.get(), nullptr), c.scanned ? 1 : 0);
    EXPECT_EQ(clamav_whole_body(conn.get(), nullptr), c.scanned ? 1 : 0);
    EXPECT_EQ(refused("body"), c.scanned);
  }
}

TEST_F(AvSectionTest, ADetectionSendsTheVirusPageAndRecordsTheRefusal) {
  const std::string raw_name = "Evil <b>\"Name\"\nX";
  AvPeer clamd([&](int fd, int) { serve_clamd(fd, "stream: " + raw_name + " FOUND"); },
               dir.path() + "/clamd.sock");
  load(clamd.path());
  LogCapture log;
  EXPECT_FALSE(refused("harmless"));
  EXPECT_TRUE(answer().empty());
  EXPECT_EQ(conn->variables.count("VIRUSNAME"), 0u);

  // answer() closed the client socket, so a new connection is needed for the second scan.
  fresh();
  EXPECT_TRUE(refused("EICAR inside"));
  const std::string page = answer();
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
  EXPECT_NE(page.find("X-Template: virus"), std::string::npos) << page;
  // Escaped where the page shows it.
  EXPECT_NE(page.find("Evil &lt;b&gt;&quot;Name&quot;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>\"Name"), std::string::npos) << page;
  EXPECT_EQ(conn->variables["AVSCANNER"], "ClamAV");
  // The variable keeps the name unchanged; escaping happens only where the page shows it.
  EXPECT_EQ(conn->variables["VIRUSNAME"], raw_name);
  EXPECT_EQ(conn->variables["FILTER"], "Antivirus");
  const LogEntry &e = conn->log_entry;
  EXPECT_EQ(e.status, AV_DETECTION_STATUS);
  EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
  EXPECT_EQ(e.filter, "ClamAV");
  // Safe in the log: no blank, quote or line break left.
  EXPECT_EQ(e.reason, "Evil_<b>'Name'?X");
  EXPECT_TRUE(log.has("ClamAV: detected Evil_<b>'Name'?X virus"));
}

TEST_F(AvSectionTest, AScanThatFailsIsRefusedUnlessTheSectionFailsOpen) {
  for (const bool failopen : {false, true}) {
    SCOPED_TRACE(failopen);
    load(dir.path() + "/none.sock", failopen);
    fresh();
    LogCapture log;
    EXPECT_EQ(refused("anything"), !failopen);
    const std::string wire = answer();
    const LogEntry &e = conn->log_entry;
    EXPECT_EQ(e.filter, "ClamAV");
    if (failopen) {
      EXPECT_TRUE(wire.empty());
      EXPECT_EQ(e.reason, "passed unscanned");
      EXPECT_TRUE(log.has("passed unscanned (fail open)"));
    } else {
      EXPECT_NE(wire.find("HTTP/1.1 503"), std::string::npos) << wire;
      EXPECT_NE(wire.find("X-Template: unknown"), std::string::npos) << wire;
      EXPECT_EQ(e.status, AV_FAILURE_STATUS);
      EXPECT_EQ(e.cachecode(), CACHECODE_TCP_DENIED);
      EXPECT_EQ(e.reason, "ClamAV scanning failed");
      EXPECT_EQ(conn->variables.count("VIRUSNAME"), 0u);
      // The log names the host and path without the scheme.
      EXPECT_TRUE(log.has("ClamAV: www.example/file.exe refused: no connection to clamd"));
    }
  }
}

TEST_F(AvSectionTest, ABodyThatCannotBeGivenWholeMeetsTheSamePolicy) {
  const char *why = "the response body is larger than the download buffer";
  for (const bool failopen : {false, true}) {
    SCOPED_TRACE(failopen);
    load(dir.path() + "/none.sock", failopen);
    fresh();
    LogCapture log;
    // The hook takes a non-const char *, hence the cast. It returns 1 only when it refused the
    // response.
    EXPECT_EQ(clamav_unscanned(conn.get(), const_cast<char *>(why)), failopen ? 0 : 1);
    EXPECT_EQ(answer().find("HTTP/1.1 503") != std::string::npos, !failopen);
    EXPECT_TRUE(log.has(why));
  }
  // No rule applies: nothing to say.
  load(dir.path() + "/none.sock", false, {{{"enabled", "false"}}});
  fresh();
  EXPECT_EQ(clamav_unscanned(conn.get(), const_cast<char *>(why)), 0);
  EXPECT_TRUE(answer().empty());
}

}  // namespace
