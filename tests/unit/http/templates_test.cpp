// Templates: variable substitution, the built-in pages, rules over the real schema, and
// complete responses read back from a socket pair.
#include "http/templates.h"

#include <gtest/gtest.h>

#include "testutil.h"
#include <strings.h>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/xml.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

namespace fs = std::filesystem;

namespace {

// Copies the text into a Filebuf, substitutes in place and returns the result. The variables are
// passed by reference because lookups add the names they do not know.
std::string parsed(TemplateVariables &variables, std::string_view text, bool html) {
  Filebuf buffer;
  buffer.Add(text);
  variables_parse(variables, buffer, html);
  return std::string(buffer.view());
}

// ---- variables_parse --------------------------------------------------------------------

TEST(VariablesParse, Substitution) {
  // A 62-byte name is replaced, while a 63-byte name is left as plain text.
  const std::string name62(62, 'N');
  const std::string name63(63, 'N');
  struct Case {
    const char *what;
    std::string text;
    bool html;
    std::string expected;
  };
  // "@@" gives one "@". Unknown names give an empty string. Values are not scanned again. A lone
  // "@" stays as it is, and scanning resumes after it even 70 bytes later. NUL and high bytes pass
  // through: the 9 input bytes become 7, with "@PORT@" replaced by "8080".
  const Case cases[] = {
      {"plain text", "no references here", true, "no references here"},
      {"double @", "a@@b", true, "a@b"},
      {"only @@", "@@", true, "@"},
      {"reference", "[@HOST@]", true, "[example.org]"},
      {"adjacent references", "@HOST@@PORT@", true, "example.org8080"},
      {"reference then @@", "@PORT@@@", true, "8080@"},
      {"html escaping", "<p>@EVIL@</p>", true,
       "<p>&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;</p>"},
      {"no escaping outside html", "@EVIL@", false, "<script>alert(\"x\" & 'y')</script>"},
      {"values are not scanned again", "@NESTED@", true, "@HOST@"},
      {"empty value", "(@EMPTY@)", true, "()"},
      {"unknown name", "(@MISSING@)", true, "()"},
      {"lone @ in text", "mail me@home now", true, "mail me@home now"},
      {"lone @ at the end", "trailing @", true, "trailing @"},
      {"lone @ alone", "@", true, "@"},
      {"lone @ then a reference beyond the window",
       "@" + std::string(70, 'a') + "@HOST@", true, "@" + std::string(70, 'a') + "example.org"},
      {"longest name that fits the window", "<@" + name62 + "@>", true, "<long>"},
      {"name one byte too long", "<@" + name63 + "@>", true, "<@" + name63 + "@>"},
      {"bytes around references survive", std::string("a\0@PORT@\xff", 9), true,
       std::string("a\0008080\xff", 7)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for every case because a lookup of an unknown name adds it.
    TemplateVariables v = {{"HOST", "example.org"},
                           {"PORT", "8080"},
                           {"EVIL", "<script>alert(\"x\" & 'y')</script>"},
                           {"NESTED", "@HOST@"},
                           {"EMPTY", ""},
                           {name62, "long"}};
    EXPECT_EQ(parsed(v, c.text, c.html), c.expected);
  }
}

TEST(VariablesParse, LookupAddsUnknownNamesOnly) {
  TemplateVariables v = {{"HOST", "h"}};
  // URL is unknown and yields nothing; "@@" becomes "@"; "me@home" is not a reference.
  EXPECT_EQ(parsed(v, "@URL@ @HOST@ @@ me@home", true), " h @ me@home");
  EXPECT_EQ(v, (TemplateVariables{{"HOST", "h"}, {"URL", ""}}))
      << "an unset reference exists afterwards with an empty value; lone @ and @@ add nothing";
}

// Values come from requests and may be large; a page never grows past TEMPLATE_PAGE_MAX.
TEST(VariablesParse, OutputIsBounded) {
  // The static_assert keeps the limit a whole number of MiB. The text then holds four more 1 MiB
  // values than fit, so the page must be cut at exactly TEMPLATE_PAGE_MAX and contain only 'v'.
  const std::size_t mib = 1u << 20;
  static_assert(TEMPLATE_PAGE_MAX % (1u << 20) == 0);
  TemplateVariables v = {{"V", std::string(mib, 'v')}};
  std::string text;
  for (std::size_t k = 0; k < TEMPLATE_PAGE_MAX / mib + 4; ++k) text += "@V@";
  const std::string page = parsed(v, text, true);
  EXPECT_EQ(page.size(), TEMPLATE_PAGE_MAX);
  EXPECT_EQ(page.find_first_not_of('v'), std::string::npos);
}

TEST(TemplateCodes, ErrorToTemplate) {
  // Only -4 to -1 have pages of their own; every other code maps to "unknown".
  const std::pair<int, const char *> cases[] = {
      {-4, "badauth"}, {-3, "nodns"}, {-2, "noconnect"}, {-1, "unknown"},
      {-5, "unknown"}, {0, "unknown"}, {1, "unknown"},
  };
  for (const auto &[code, name] : cases) EXPECT_STREQ(error_to_template(code), name) << code;
}

TEST(TemplateCodes, CodeToError) {
  // Statuses not in the table, such as 201 or -1, give "Unknown".
  const std::pair<int, const char *> cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Document Moved"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {500, "Internal Error"},
      {501, "Not Implemented"},
      {502, "Service Temporarily Unavailable"},
      {503, "Connection Failed"},
      {530, "Login incorrect"},
      {201, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto &[status, phrase] : cases) EXPECT_STREQ(code_to_error(status), phrase) << status;
}

// ---- built-in pages ---------------------------------------------------------------------

struct Dialog {
  const char *name;
  const char *title;
  std::set<std::string> variables;
};
// The expected title and the exact set of variable names referenced by each built-in dialog.
// Titles are given as they read with no variables set: badauth's "://:" is its scheme, host and
// port references expanding to nothing.
const Dialog DIALOGS[] = {
    {"unknown", "Error", {}},
    {"badrequest", "Bad Request", {}},
    {"badresponse", "Bad Response", {}},
    {"nodns", "DNS Lookup failed", {"HTTP_HOST"}},
    {"nofile", "File not found", {"HTTP_FILE"}},
    {"nocache", "Cache file not found", {"URL"}},
    {"noconnect", "Connection failed", {"HTTP_HOST", "HTTP_PORT"}},
    {"blocked", "Page Blocked", {"URL"}},
    {"blacklisted", "Page blacklisted", {"URL", "CATEGORY"}},
    {"virus", "Virus", {"AVSCANNER", "VIRUSNAME", "URL"}},
    {"badprotocol", "Protocol not implemented", {}},
    {"noaccess", "Access denied", {}},
    {"password", "Password cache", {"PASSCOUNT", "USERNAME"}},
    {"badauth", "Authentication Required for ://:",
     {"HTTP_PROTO", "HTTP_HOST", "HTTP_PORT", "HTTP_FILE"}},
    {"downloadlimit", "Download transfer limit exceeded", {"DOWNLOADLIMIT"}},
    {"uploadlimit", "Upload transfer limit exceeded", {"UPLOADLIMIT"}},
    {"maxrequests", "Request limit exceeded", {}},
    {"imgfilter", "Possible pornographic image", {"IMAGESCORE", "IMAGETHRESHOLD"}},
    {"downloading", "Download in progress", {"URL", "TRANSFERRED", "SIZE"}},
};

// Every reference of a dialog names a variable the pipeline sets for it, and nothing else:
// a misspelt name would leave a hole in the page.
TEST(BuiltinPages, DialogsReferenceTheirVariables) {
  for (const Dialog &d : DIALOGS) {
    SCOPED_TRACE(d.name);
    const BuiltinTemplate *t = template_builtin_find(d.name);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->mime_type, "text/html");
    EXPECT_TRUE(t->parse);
    EXPECT_TRUE(t->html);
    // Starts empty; every referenced name is added during parsing, so afterwards the map lists
    // exactly the names the page uses.
    TemplateVariables v;
    const std::string page = parsed(v, t->text, true);
    std::set<std::string> used;
    for (const auto &[name, value] : v) used.insert(name);
    EXPECT_EQ(used, d.variables);
    EXPECT_NE(page.find(std::string("<title>") + d.title + "</title></head><BODY>"),
              std::string::npos);
    EXPECT_NE(page.find("class=\"header\""), std::string::npos);
    EXPECT_NE(page.find("/template/logo"), std::string::npos);
    EXPECT_NE(page.find("class=\"centerdialog\""), std::string::npos);
    EXPECT_NE(page.find("</body></html>"), std::string::npos);
  }
}

TEST(BuiltinPages, BadauthBuildsTheLoginUrl) {
  TemplateVariables v;
  const std::string page = parsed(v, template_builtin_find("badauth")->text, true);
  // The message says why: "@@" in the script must leave one "@".
  EXPECT_NE(page.find("+ \"@\" + form.host.value"), std::string::npos)
      << "\"@@\" in the script must leave one \"@\" between password and host";
  EXPECT_NE(page.find("will not be stored on the proxy's servers"), std::string::npos);
  EXPECT_NE(page.find("value=\"Connect to ://:\""), std::string::npos);
}

TEST(BuiltinPages, OtherTemplates) {
  struct Other {
    const char *name;
    const char *mime_type;
    bool parse;
  };
  const Other others[] = {
      {"proxy.pac", "application/x-ns-proxy-autoconfig", true},
      {"htmlheader", "text/plain", true},
      {"interfacehead", "text/plain", true},
      {"interface.css", "text/plain", false},
      {"tooltip", "text/plain", false},
      {"tinygif", "image/gif", false},
      {"logo1", "image/gif", false},
      {"logo", "image/gif", false},
      {"checkeredgif", "image/gif", false},
      {"uparrow", "image/gif", false},
      {"downarrow", "image/gif", false},
      {"tinyswf", "application/x-shockwave", false},
      {"empty", "text/plain", false},
  };
  for (const Other &o : others) {
    SCOPED_TRACE(o.name);
    const BuiltinTemplate *t = template_builtin_find(o.name);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->mime_type, o.mime_type);
    EXPECT_EQ(t->parse, o.parse);
  }
  // The two tables together must cover every built-in, so a new page must be listed here.
  EXPECT_EQ(std::size(DIALOGS) + std::size(others), PAGES.size()) << "an unlisted built-in";

  TemplateVariables v = {{"INTERFACE", "10.0.0.1"}, {"PORT", "3128"}};
  // Parsed without HTML escaping, the address and port go straight into the PAC function.
  EXPECT_EQ(parsed(v, template_builtin_find("proxy.pac")->text, false),
            "function FindProxyForURL(url, host) {\n   return \"PROXY 10.0.0.1:3128;DIRECT\"\n}\n");
  const std::string head = template_builtin_find("htmlheader")->text;
  EXPECT_EQ(head.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", 0), 0u);
  EXPECT_NE(head.find("charset=utf-8"), std::string::npos);
  EXPECT_NE(head.find("<base href=\"http://quillmoss.cfg/\">"), std::string::npos);
  EXPECT_TRUE(template_builtin_find("empty")->text.empty());
  EXPECT_NE(template_builtin_find("tooltip")->text.find("function EnterContent("), std::string::npos);
  // Lookup ignores case.
  EXPECT_EQ(template_builtin_find("NoAccess"), template_builtin_find("noaccess"));
  EXPECT_EQ(template_builtin_find("no-such-page"), nullptr);
}

// A GIF decoder: the header, the colour table, every block and the LZW stream of the first
// image, which must yield exactly width x height pixels. Returns an explanation on failure.
std::string gif_check(const std::string &gif, int *width, int *height) {
  // Uses at(), so a truncated image throws instead of reading past the end. u16 reads
  // little-endian.
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(gif.at(i)); };
  auto u16 = [&](std::size_t i) { return u8(i) | (u8(i + 1) << 8); };
  if (gif.compare(0, 6, "GIF89a") != 0 && gif.compare(0, 6, "GIF87a") != 0) return "signature";
  *width = u16(6);
  *height = u16(8);
  // Skips the 6-byte signature and the 7-byte screen descriptor.
  std::size_t pos = 13;
  // When bit 0x80 is set, a global colour table follows with 2^(n+1) three-byte entries, n being
  // the low 3 bits; n=1 gives 12 bytes.
  if (u8(10) & 0x80) pos += 3u * (2u << (u8(10) & 7));
  while (u8(pos) == 0x21) {  // extensions
    // Skips the introducer and label, then sub-blocks, each prefixed by its length, until a
    // zero-length block.
    pos += 2;
    while (u8(pos) != 0) pos += 1 + u8(pos);
    ++pos;
  }
  if (u8(pos) != 0x2c) return "no image descriptor";
  // The frame must sit at 0,0 and match the screen size.
  const int w = u16(pos + 5), h = u16(pos + 7);
  if (u16(pos + 1) != 0 || u16(pos + 3) != 0 || w != *width || h != *height) return "frame size";
  const int flags = u8(pos + 9);
  pos += 10;
  // A local colour table is skipped the same way as the global one.
  if (flags & 0x80) pos += 3u * (2u << (flags & 7));
  const int min_code = u8(pos++);
  // The minimum code size must be between 2 and 8 bits.
  if (min_code < 2 || min_code > 8) return "code size";
  std::string data;
  // Joins the data sub-blocks into one LZW stream.
  while (u8(pos) != 0) {
    data += gif.substr(pos + 1, u8(pos));
    pos += 1 + u8(pos);
  }
  ++pos;
  // After the block terminator exactly one byte is left, and it must be the trailer 0x3b.
  if (pos != gif.size() - 1 || u8(pos) != 0x3b) return "trailer";

  // With a minimum of 2, clear is 4, end is 5, and codes start at 3 bits.
  const int clear = 1 << min_code, end = clear + 1;
  std::vector<std::string> table;
  auto reset = [&] {
    table.clear();
    // Single-byte entries for every colour plus the two control codes, so new entries start at
    // index clear+2.
    for (int i = 0; i < clear + 2; ++i) table.push_back(std::string(1, char(i)));
  };
  reset();
  int size = min_code + 1;
  std::size_t bitpos = 0, pixels = 0;
  std::string prev;
  bool have_prev = false;
  for (;;) {
    // Running out of bits before the end code counts as failure.
    if (bitpos + size > data.size() * 8) return "stream ends without end code";
    int code = 0;
    for (int b = 0; b < size; ++b, ++bitpos)
      code |= ((static_cast<unsigned char>(data[bitpos / 8]) >> (bitpos % 8)) & 1) << b;
    if (code == clear) {
      reset();
      size = min_code + 1;
      have_prev = false;
      continue;
    }
    if (code == end) break;
    std::string entry;
    if (!have_prev) {
      // After a clear, the first code must be a literal colour.
      if (code >= clear) return "first code is not a colour";
      entry = table[code];
    } else if (code < static_cast<int>(table.size())) {
      entry = table[code];
      // A known code adds the previous string plus its first byte, while the table has room below
      // 4096.
      if (table.size() < 4096) table.push_back(prev + entry[0]);
    } else if (code == static_cast<int>(table.size())) {
      // A code one past the table is the entry being defined right now: the previous string plus
      // its own first byte.
      entry = prev + prev[0];
      table.push_back(entry);
    } else {
      return "code beyond the table";
    }
    pixels += entry.size();
    prev = entry;
    have_prev = true;
    // The code width grows when the table fills the current width, up to 12 bits.
    if (static_cast<int>(table.size()) == (1 << size) && size < 12) ++size;
  }
  // The decoded length must equal width times height.
  if (pixels != static_cast<std::size_t>(w) * h) return "pixel count";
  return "";
}

TEST(BuiltinPages, ImagesDecode) {
  const char *const gifs[] = {"tinygif", "logo1", "logo", "checkeredgif", "uparrow", "downarrow"};
  for (const char *name : gifs) {
    SCOPED_TRACE(name);
    int w = 0, h = 0;
    EXPECT_EQ(gif_check(template_builtin_find(name)->text, &w, &h), "");
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
  }
  // The 43-byte tinygif holds exactly one pixel.
  EXPECT_EQ(template_builtin_find("tinygif")->text.size(), 43u);
  int w = 0, h = 0;
  gif_check(template_builtin_find("tinygif")->text, &w, &h);
  EXPECT_EQ(w * h, 1);

  const std::string swf = template_builtin_find("tinyswf")->text;
  ASSERT_GE(swf.size(), 8u);
  EXPECT_EQ(swf.substr(0, 3), "FWS");
  // Bytes 4 to 7 hold the SWF length little-endian. The top byte is widened to 32 bits before the
  // shift so it cannot land in an int's sign bit.
  const std::uint32_t length = static_cast<unsigned char>(swf[4]) |
                               static_cast<unsigned char>(swf[5]) << 8 |
                               static_cast<unsigned char>(swf[6]) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(swf[7])) << 24;
  EXPECT_EQ(length, swf.size());
  EXPECT_EQ(swf.substr(swf.size() - 2), std::string("\0\0", 2)) << "ends with the End tag";
}

// Every built-in is found by its name in any case, the first of its name; nothing else is.
TEST(BuiltinPages, FoundByNameIgnoringCase) {
  for (std::size_t i = 0; i < PAGES.size(); ++i) {
    std::string name = PAGES[i].name;
    SCOPED_TRACE(name);
    std::size_t first = 0;  // an earlier page of the same name wins
    while (strcasecmp(PAGES[first].name, name.c_str()) != 0) ++first;
    EXPECT_EQ(template_builtin_find(name), &PAGES[first]);
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(template_builtin_find(name), &PAGES[first]);
    // One byte more or one byte fewer must miss, so lookup matches whole names only.
    EXPECT_EQ(template_builtin_find(name + "x"), nullptr);
    EXPECT_EQ(template_builtin_find(name.substr(1)), nullptr);
  }
  for (const char *absent : {"", "200", "404", "blocke", "blockedd", "a-name-longer-than-any-built-in-page"})
    EXPECT_EQ(template_builtin_find(absent), nullptr) << absent;
}

// ---- the section ------------------------------------------------------------------------


struct Rule {
  // Defaults make an enabled, parsed HTML rule with code 200 and no profile; each test overrides
  // single fields.
  std::string name, file;
  std::string profiles = "";
  std::string mimetype = "text/html";
  int code = 200;
  bool enabled = true, suppress = false, parse = true;
};

// Values are inserted unescaped, so names and paths used in tests must not contain XML markup
// characters.
std::string templates_document(const std::string &path, const std::vector<Rule> &rules) {
  std::string xml = "<quillmoss><templates><path>" + path + "</path>";
  for (const Rule &r : rules) {
    xml += "<template><enabled>" + std::string(r.enabled ? "true" : "false") +
           "</enabled><comment/><groups/><profiles>" + r.profiles + "</profiles><name>" +
           r.name + "</name><file>" + r.file + "</file><mimetype>" + r.mimetype +
           "</mimetype><code>" + std::to_string(r.code) + "</code><suppress>" +
           (r.suppress ? "true" : "false") + "</suppress><parse>" +
           (r.parse ? "true" : "false") + "</parse></template>";
  }
  return xml + "</templates></quillmoss>";
}

// One response as the client reads it.
struct Response {
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

class TemplateSectionTest : public testing::Test {
 protected:
  // The real schema is loaded so section->load validates the generated XML. The proxy side of a
  // socket pair becomes the client Socket, and the raw peer is kept to read what was sent.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(schema_load(schema_path(), &error)) << error;
    section = std::make_unique<TemplateSection>();
    char folder[] = "/tmp/qm-templates-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
    conn.ip = "192.0.2.7";
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    fs::remove_all(dir);
  }

  // Loading into the same section again replaces its rules; the reload test relies on this.
  void load(const std::string &path, const std::vector<Rule> &rules) {
    tinyxml2::XMLDocument doc;
    const std::string text = templates_document(path, rules);
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    std::string error;
    ASSERT_TRUE(section->load(doc, 1, &error)) << error;
  }

  std::string write_file(const std::string &name, const std::string &content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string page_text(std::string_view name, int *status = nullptr) {
    std::optional<TemplatePage> page = section->get(&conn, name, status);
    return page ? std::string(page->body.view()) : "<none>";
  }

  // Closes the proxy's end and reads everything the client received.
  std::string received() {
    // Resetting the client closes the proxy's end, so the read loop ends at EOF instead of
    // blocking.
    conn.client.reset();
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(peer, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  static Response split(const std::string &raw) {
    Response r;
    const std::size_t end = raw.find("\r\n\r\n");
    // Without a blank line the answer is not a whole response, and an empty Response is returned.
    if (end == std::string::npos) return r;
    std::size_t pos = raw.find("\r\n");
    r.status_line = raw.substr(0, pos);
    // Each step takes the line between this CRLF and the next. The loop stops when pos reaches the
    // blank line, and a repeated header keeps its last value.
    while (pos < end) {
      const std::size_t next = raw.find("\r\n", pos + 2);
      const std::string line = raw.substr(pos + 2, next - pos - 2);
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
      pos = next;
    }
    r.body = raw.substr(end + 4);
    return r;
  }

  std::unique_ptr<TemplateSection> section;
  std::string dir;
  CONNECTION_T conn;
  int peer = -1;
};

TEST_F(TemplateSectionTest, BuiltinHtmlPageIsWholeAndEscaped) {
  load("", {});
  conn.variables["URL"] = "http://x/<b>\"q\"";
  int status = 404;
  std::optional<TemplatePage> page = section->get(&conn, "blocked", &status);
  ASSERT_TRUE(page.has_value());
  // The status given in stays untouched.
  EXPECT_EQ(status, 404) << "a built-in page stores no status";
  EXPECT_EQ(page->name, "blocked");
  EXPECT_EQ(page->mime_type, "text/html");
  const std::string body(page->body.view());
  EXPECT_EQ(body.rfind("<!DOCTYPE HTML PUBLIC", 0), 0u);
  const std::size_t style = body.find("<style type=\"text/css\">");
  const std::size_t title = body.find("<title>Page Blocked</title>");
  ASSERT_NE(style, std::string::npos);
  ASSERT_NE(title, std::string::npos);
  // Built-in HTML pages get the common head and style sheet before their own markup.
  EXPECT_LT(style, title) << "head, then style sheet, then the page";
  EXPECT_NE(body.find("http://x/&lt;b&gt;&quot;q&quot; is blocked"), std::string::npos);
  EXPECT_EQ(body.find("<b>\"q\""), std::string::npos);

  page = section->get(&conn, "tinygif", &status);
  ASSERT_TRUE(page.has_value());
  // Images are sent as stored, with no head added.
  EXPECT_EQ(page->body.view(), template_builtin_find("tinygif")->text) << "images come alone";
}

TEST_F(TemplateSectionTest, RulesChooseFilesButNeverReplaceBuiltins) {
  write_file("a.html", "staff page for @URL@");
  write_file("b.html", "everyone's page for @URL@");
  write_file("raw.txt", "kept @URL@ <as is>");
  write_file("plain.txt", "plain @URL@");
  write_file("own-noaccess.html", "not the built-in");
  // Disabled rules are skipped. The first enabled rule whose profiles fit wins, and rule names
  // match ignoring case. An absolute file is read as given, and a relative one under the path.
  // parse=false keeps the text raw. An empty MIME type gives text/plain. A rule named like a
  // built-in changes neither its page nor its status.
  load(dir, {
                {.name = "custom", .file = "disabled.html", .enabled = false},
                {.name = "custom", .file = "a.html", .profiles = "staff", .code = 403},
                {.name = "CUSTOM", .file = "b.html", .code = 451},
                {.name = "raw", .file = dir + "/raw.txt", .parse = false},
                {.name = "plain", .file = "plain.txt", .mimetype = ""},
                {.name = "noaccess", .file = "own-noaccess.html"},
            });
  conn.variables["URL"] = "<u>";

  // -1 is overwritten only by a rule's code.
  int status = -1;
  EXPECT_EQ(page_text("custom", &status), "everyone's page for &lt;u&gt;");
  EXPECT_EQ(status, 451) << "the first rule needs profile staff; the disabled one is skipped";
  conn.profiles = {"staff"};
  EXPECT_EQ(page_text("Custom", &status), "staff page for &lt;u&gt;");
  EXPECT_EQ(status, 403);

  EXPECT_EQ(page_text("raw"), "kept @URL@ <as is>") << "absolute file, no substitution";
  std::optional<TemplatePage> plain = section->get(&conn, "plain", nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->mime_type, "text/plain");
  EXPECT_EQ(plain->body.view(), "plain <u>") << "no HTML escaping outside HTML";

  status = 200;
  const std::string noaccess = page_text("noaccess", &status);
  EXPECT_NE(noaccess.find("<title>Access denied</title>"), std::string::npos);
  EXPECT_EQ(noaccess.find("not the built-in"), std::string::npos);
  EXPECT_EQ(status, 200);
}

// Status codes are looked up on every response; a reload that adds, disables or removes the
// rule for one must show at the next lookup.
TEST_F(TemplateSectionTest, AReloadShowsAtTheNextLookup) {
  write_file("teapot.html", "short and stout");
  struct Step {
    const char *what;
    std::vector<Rule> rules;
    const char *page;
  };
  // Every step reloads the same section. A rule with an empty name does not answer "418", and a
  // disabled rule before an enabled one does not hide it.
  const Step steps[] = {
      {"no rules", {}, "<none>"},
      {"a rule for the code", {{.name = "418", .file = "teapot.html"}}, "short and stout"},
      {"disabled", {{.name = "418", .file = "teapot.html", .enabled = false}}, "<none>"},
      {"a rule without a name", {{.name = "", .file = "teapot.html"}}, "<none>"},
      {"after a disabled one",
       {{.name = "418", .file = "missing.html", .enabled = false}, {.name = "418", .file = "teapot.html"}},
       "short and stout"},
      {"removed", {}, "<none>"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    load(dir, step.rules);
    EXPECT_EQ(page_text("418"), step.page);
  }
}

TEST_F(TemplateSectionTest, HeaderVariablesReachThePage) {
  write_file("ua.txt", "agent @CLIENT[user-agent]@, server @SERVER[server]@");
  load(dir, {{.name = "ua", .file = "ua.txt", .mimetype = "text/plain"}});
  auto request = http_header_parse_request(
      "GET http://e.com/ HTTP/1.1\r\nUser-Agent: Agent/1\r\n\r\n");
  auto reply = http_header_parse_response("HTTP/1.1 200 OK\r\nServer: origin/2\r\n\r\n");
  ASSERT_NE(request, nullptr);
  ASSERT_NE(reply, nullptr);
  // Each header becomes a variable named by the prefix and the lower-case header name in brackets,
  // as "CLIENT[user-agent]".
  header_variables(&conn, "CLIENT", request->headers);
  header_variables(&conn, "SERVER", reply->headers);
  EXPECT_EQ(page_text("ua"), "agent Agent/1, server origin/2");
}

TEST_F(TemplateSectionTest, RelativeFileWithoutPathIsReadFromTheWorkingDirectory) {
  write_file("here.txt", "from the working directory");
  // With an empty path, a relative file name is resolved against the process's working directory.
  load("", {{.name = "here", .file = "here.txt", .mimetype = "text/plain"}});
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  const std::string text = page_text("here");
  // The directory is put back before checking, so a failed check cannot leave the process inside
  // the temporary folder.
  fs::current_path(before);
  EXPECT_EQ(text, "from the working directory");
}

TEST_F(TemplateSectionTest, UnreadableFilesGiveNoPage) {
  write_file("limit.txt", std::string(TEMPLATE_FILE_MAX, 'x'));
  write_file("big.txt", std::string(TEMPLATE_FILE_MAX + 1, 'x'));
  // A file of exactly TEMPLATE_FILE_MAX bytes loads, and one byte more gives no page. A missing
  // file gives no page and no status. A suppressing rule gives no page but sets its code.
  load(dir, {{.name = "missing", .file = "nothere.html"},
             {.name = "big", .file = "big.txt"},
             {.name = "limit", .file = "limit.txt", .parse = false},
             {.name = "gone", .file = "x.html", .suppress = true}});
  // 7 is a marker showing whether get wrote a status.
  int status = 7;
  EXPECT_EQ(page_text("missing", &status), "<none>");
  EXPECT_EQ(status, 7) << "no page, no status";
  EXPECT_EQ(page_text("big"), "<none>");
  EXPECT_EQ(page_text("limit").size(), TEMPLATE_FILE_MAX);
  EXPECT_EQ(page_text("gone", &status), "<none>");
  EXPECT_EQ(status, 200) << "the suppressing rule's code";
  EXPECT_EQ(page_text("neither-built-in-nor-configured"), "<none>");
  Filebuf out;
  // insert fails when no page is found, and otherwise appends the page, here the raw built-in
  // style sheet.
  EXPECT_FALSE(section->insert(&conn, &out, "missing"));
  EXPECT_TRUE(section->insert(&conn, &out, "interface.css"));
  EXPECT_EQ(out.view(), template_builtin_find("interface.css")->text);
}

// ---- send ---------------------------------------------------------------------------------

TEST_F(TemplateSectionTest, SendWritesAWholeResponse) {
  load("", {});
  conn.variables["UPLOADLIMIT"] = "12345";
  auto previous = header_new();
  HEADER *previous_ptr = previous.get();
  conn.rheader = std::move(previous);

  // The status passed in is the one sent, because the built-in page has none of its own.
  ASSERT_TRUE(section->send("uploadlimit", &conn, 200));
  // send gives back the response head it found on the connection.
  EXPECT_EQ(conn.rheader.get(), previous_ptr) << "the response head is given back";
  Response r = split(received());
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.headers.at("X-Template"), "uploadlimit");
  EXPECT_EQ(r.headers.at("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers.at("Content-Type"), "text/html");
  EXPECT_EQ(r.headers.at("Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("You have exceeded your upload limit of 12345 bytes"), std::string::npos);
  EXPECT_EQ(r.body.rfind("<!DOCTYPE", 0), 0u);
}

TEST_F(TemplateSectionTest, SendStatusAndFallbacks) {
  write_file("teapot.html", "short and stout");
  load(dir, {{.name = "teapot", .file = "teapot.html", .code = 418},
             {.name = "broken", .file = "missing.html", .code = 299},
             {.name = "quiet", .file = "x", .code = 403, .suppress = true},
             {.name = "badcode", .file = "teapot.html", .code = 42}});
  struct Case {
    const char *name;
    int status;
    const char *status_line;
    const char *x_template;
    const char *body_has;  // null: empty body
  };
  // A rule's code replaces the status passed in, and 418 gets the phrase "Unknown". A missing
  // template or file falls back to the "unknown" page with the status given. A suppressing rule
  // sends an empty body with its code. Codes 42 and 0 become 500.
  const Case cases[] = {
      {"teapot", 200, "HTTP/1.1 418 Unknown", "teapot", "short and stout"},
      {"no-such-template", 403, "HTTP/1.1 403 Forbidden", "unknown", "<title>Error</title>"},
      {"broken", 503, "HTTP/1.1 503 Connection Failed", "unknown", "<title>Error</title>"},
      {"quiet", 200, "HTTP/1.1 403 Forbidden", "quiet", nullptr},
      {"badcode", 200, "HTTP/1.1 500 Internal Error", "badcode", "short and stout"},
      {"nofile", 0, "HTTP/1.1 500 Internal Error", "nofile", "not found"},
      {"tinygif", 200, "HTTP/1.1 200 OK", "tinygif", "GIF89a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Each case needs a new pair because received() closes the client; the old peer is closed
    // first.
    close(peer);
    conn.client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
    ASSERT_TRUE(section->send(c.name, &conn, c.status));
    Response r = split(received());
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.headers["X-Template"], c.x_template);
    EXPECT_EQ(r.headers["Cache-Control"], "no-cache");
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(r.body.size()));
    if (c.body_has)
      EXPECT_NE(r.body.find(c.body_has), std::string::npos);
    else
      EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(TemplateSectionTest, SendHeadAndConnectionClose) {
  load("", {});
  conn.flags |= CONN_HEAD;
  conn.keepalive_client = 0;
  ASSERT_TRUE(section->send("tinygif", &conn, 200));
  Response r = split(received());
  EXPECT_EQ(r.headers["Content-Type"], "image/gif");
  // A HEAD response still carries the full length of the page, with no body behind it.
  EXPECT_EQ(r.headers["Content-Length"], "43") << "the length of the page a GET would get";
  // keepalive_client set to 0 makes send add "Connection: close".
  EXPECT_EQ(r.headers["Connection"], "close");
  EXPECT_TRUE(r.body.empty()) << "a HEAD request gets no body";
}

TEST_F(TemplateSectionTest, SendNothingToAGoneClient) {
  load("", {});
  // A client flagged as gone, or a socket in error, gets nothing and send returns false.
  conn.flags |= CONN_CLIENT_GONE;
  EXPECT_FALSE(section->send("blocked", &conn, 200));
  conn.flags = 0;
  conn.client->error = true;
  EXPECT_FALSE(section->send("blocked", &conn, 200));
  // Nothing reached the peer; this call also drops the client socket for the next check.
  EXPECT_EQ(received(), "");
  EXPECT_FALSE(section->send("blocked", &conn, 200)) << "no client socket";
  EXPECT_FALSE(section->send("blocked", nullptr, 200));
}

}  // namespace
