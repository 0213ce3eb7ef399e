#include "http/templates.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/misc.h"
#include "core/settings.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

TemplateSection *template_section = nullptr;

namespace {

// The web interface's own host name; pages resolve their links and images against it.
constexpr const char *INTERFACE_HOST = "quillmoss.cfg";
constexpr const char *MIME_HTML = "text/html";
constexpr const char *MIME_TEXT = "text/plain";
constexpr const char *MIME_GIF = "image/gif";

// ---- images -----------------------------------------------------------------------------
// Small GIF89a pictures (a 1x1 transparent pixel, the logo in two sizes, a background
// checker, the sort arrows) and a one-frame blank movie.

constexpr unsigned char TINYGIF[] = {
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
  0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
  0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
};  // 43 bytes
constexpr unsigned char LOGO1[] = {
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x40, 0x00, 0x40, 0x00, 0x91, 0x00, 0x00, 0xff, 0xff, 0xff,
  0x3b, 0x6e, 0x2a, 0x8f, 0xbf, 0x5a, 0x28, 0x3c, 0x1e, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00,
  0x40, 0x00, 0x00, 0x02, 0xff, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0xb4, 0xda, 0x8b,
  0xb3, 0xde, 0xbc, 0xeb, 0x00, 0x86, 0xa2, 0xc7, 0x89, 0xe6, 0x19, 0x92, 0x15, 0xca, 0xa2, 0x2a,
  0xd4, 0xc6, 0xee, 0xab, 0xc8, 0xf6, 0x4c, 0x03, 0xf7, 0x6e, 0xe6, 0xfc, 0x9f, 0x22, 0x01, 0x87,
  0xc1, 0x0d, 0xf1, 0x18, 0x28, 0x21, 0x87, 0x46, 0x9e, 0xe3, 0x97, 0xd9, 0x51, 0xa4, 0x16, 0xea,
  0xf4, 0x56, 0x95, 0x7d, 0xb4, 0xd7, 0x98, 0xd2, 0x3b, 0xe1, 0x7e, 0x59, 0x61, 0xb0, 0x47, 0xfc,
  0x40, 0x8f, 0x71, 0x4f, 0xb3, 0xd0, 0xcd, 0x80, 0xbf, 0xc9, 0xe9, 0x56, 0x4e, 0x67, 0xaf, 0xd3,
  0x69, 0xf2, 0x44, 0x7f, 0xce, 0x56, 0x93, 0x77, 0xf7, 0x67, 0x50, 0xd8, 0x71, 0x78, 0xb8, 0xd6,
  0xd3, 0xa0, 0xd8, 0xb4, 0xb7, 0xe0, 0xa8, 0x21, 0x40, 0x59, 0x69, 0xd9, 0x06, 0x49, 0x63, 0xb9,
  0x29, 0x80, 0x19, 0xf8, 0xc2, 0x79, 0xd9, 0x38, 0x98, 0x13, 0x5a, 0xe9, 0x79, 0x72, 0x67, 0x60,
  0x4a, 0xa9, 0xf7, 0x89, 0x31, 0x90, 0xc0, 0xda, 0xe9, 0x9a, 0xca, 0x31, 0x80, 0x8b, 0x30, 0x0b,
  0x43, 0x0a, 0x8b, 0x9b, 0xbb, 0xca, 0xca, 0xdb, 0x5b, 0xf1, 0x6b, 0x0c, 0x30, 0x4b, 0x5b, 0x6b,
  0x6b, 0x61, 0xec, 0xbc, 0x1b, 0xa1, 0x26, 0xe1, 0x4c, 0x2d, 0x2c, 0x21, 0x1d, 0x41, 0xfd, 0xcc,
  0xd9, 0x45, 0x9c, 0xad, 0xfd, 0xcb, 0xdd, 0x9d, 0x39, 0x0d, 0x8e, 0x2b, 0x3a, 0xee, 0xfd, 0x60,
  0x7e, 0xde, 0x9a, 0x65, 0x43, 0x41, 0xc9, 0x3e, 0xa0, 0xfc, 0x8e, 0xd5, 0xc0, 0x39, 0xbf, 0x35,
  0x94, 0x2c, 0xa0, 0x8f, 0x71, 0xa4, 0x9f, 0x3f, 0x76, 0x51, 0xf8, 0x09, 0xfc, 0x07, 0xf0, 0x87,
  0x40, 0x79, 0x04, 0x0b, 0xee, 0x58, 0xc8, 0xd0, 0xdc, 0x3e, 0x1b, 0x10, 0x0d, 0x20, 0x4c, 0x28,
  0x43, 0x60, 0x82, 0x8b, 0x22, 0x18, 0x59, 0x24, 0x63, 0xc0, 0xb1, 0xa3, 0x09, 0x6b, 0x0d, 0x42,
  0x4e, 0x0c, 0xb0, 0x89, 0x42, 0x43, 0x55, 0xbe, 0xa8, 0xb1, 0xdc, 0xe0, 0xf2, 0x25, 0xcc, 0x5f,
  0x32, 0x3b, 0x00, 0xab, 0x49, 0xa3, 0x00, 0x00, 0x3b,
};  // 329 bytes
constexpr unsigned char LOGO[] = {
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x28, 0x00, 0x28, 0x00, 0x91, 0x00, 0x00, 0xff, 0xff, 0xff,
  0x3b, 0x6e, 0x2a, 0x8f, 0xbf, 0x5a, 0x28, 0x3c, 0x1e, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00,
  0x28, 0x00, 0x00, 0x02, 0xa6, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0x14, 0x84, 0x8b,
  0xab, 0xc4, 0xbc, 0x6b, 0xd6, 0x85, 0xde, 0x67, 0x88, 0xe6, 0x58, 0x9d, 0x6a, 0x46, 0xad, 0x6e,
  0x30, 0xa9, 0x8a, 0x0c, 0x9d, 0x8e, 0xfd, 0x88, 0x5b, 0x98, 0xf3, 0xb1, 0x0f, 0x42, 0xfd, 0x38,
  0x0d, 0x5d, 0x0a, 0x98, 0x40, 0xb6, 0x84, 0x08, 0xe5, 0x90, 0x95, 0x64, 0x1e, 0x89, 0x51, 0x2a,
  0xc9, 0xe9, 0x5c, 0x5a, 0x0f, 0xd9, 0x89, 0xe0, 0x0b, 0x9e, 0x49, 0x29, 0xe0, 0x70, 0x15, 0xfa,
  0x29, 0x7f, 0x17, 0x5d, 0xc6, 0xe0, 0xa0, 0x16, 0x04, 0xb7, 0x8f, 0x81, 0xdd, 0x10, 0x9f, 0xd3,
  0xdd, 0x76, 0x7b, 0x5c, 0xae, 0x77, 0x01, 0xd1, 0x47, 0xa8, 0x76, 0xd3, 0x76, 0x40, 0xd8, 0x57,
  0xd6, 0x33, 0x96, 0xa0, 0xe8, 0x07, 0x78, 0x68, 0xc4, 0x20, 0x00, 0x39, 0x20, 0x39, 0x49, 0x09,
  0x07, 0x76, 0xb9, 0xa3, 0xf2, 0x67, 0x09, 0xf9, 0x69, 0x12, 0x2a, 0xaa, 0x48, 0x1a, 0x62, 0x7a,
  0x4a, 0xf8, 0xc4, 0x11, 0x9a, 0x38, 0xea, 0x1a, 0x90, 0xf7, 0x28, 0xab, 0x65, 0xc6, 0x87, 0x4a,
  0x12, 0xb1, 0xcb, 0xdb, 0x7b, 0xf7, 0x3b, 0xf1, 0x66, 0x50, 0x00, 0x00, 0x3b,
};  // 205 bytes
constexpr unsigned char CHECKEREDGIF[] = {
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x08, 0x00, 0x08, 0x00, 0x91, 0x00, 0x00, 0xff, 0xff, 0xff,
  0xdd, 0xdd, 0xdd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00,
  0x08, 0x00, 0x00, 0x02, 0x0d, 0x04, 0x12, 0x86, 0x9a, 0x87, 0xbd, 0x1c, 0x33, 0x53, 0xda, 0x07,
  0x73, 0x2d, 0x00, 0x3b,
};  // 52 bytes
constexpr unsigned char UPARROW[] = {
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x09, 0x00, 0x05, 0x00, 0x91, 0x00, 0x00, 0xff, 0xff, 0xff,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00,
  0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0x02, 0x0b, 0x84, 0x11, 0xa7,
  0xc1, 0x8a, 0xdc, 0x0c, 0x9c, 0x6f, 0xc2, 0x02, 0x00, 0x3b,
};  // 58 bytes
constexpr unsigned char DOWNARROW[] = {
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x09, 0x00, 0x05, 0x00, 0x91, 0x00, 0x00, 0xff, 0xff, 0xff,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00,
  0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0x02, 0x0a, 0x8c, 0x7f, 0x80,
  0x09, 0x8a, 0x0d, 0x19, 0x6c, 0x61, 0x16, 0x00, 0x3b,
};  // 57 bytes
constexpr unsigned char TINYSWF[] = {
  0x46, 0x57, 0x53, 0x06, 0x19, 0x00, 0x00, 0x00, 0x30, 0x0a, 0x00, 0xa0, 0x00, 0x0c, 0x01, 0x00,
  0x43, 0x02, 0xff, 0xff, 0xff, 0x40, 0x00, 0x00, 0x00,
};  // 25 bytes

template <std::size_t N>
std::string bytes(const unsigned char (&data)[N]) {
  return std::string(reinterpret_cast<const char *>(data), N);
}

// ---- texts ------------------------------------------------------------------------------

// A literal for a parsed template: HTML-escaped, with every "@" doubled so that
// substitution gives it back.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : string_to_html(text)) {
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}

std::string html_header_text() {
  return std::string("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                     "<html><head>\n"
                     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
                     "<base href=\"http://") +
         INTERFACE_HOST + "/\">\n";
}

std::string header_bar() {
  return "<table class=\"header\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\"><tr>"
         "<td align=\"left\"><img src=\"/template/logo\" alt=\"\" border=\"0\"></td>"
         "<td align=\"right\">" +
         literal(EDITION_LABEL) + " " + literal(VERSION_STRING) +
         "</td></tr></table>\n";
}

const char *const STYLE_SHEET =
    "<style type=\"text/css\">\n"
    "body { font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 10pt; color: #222222;"
    " background: #ffffff url(/template/checkeredgif); margin: 0; }\n"
    "a { color: #2d5520; }\n"
    "table.header { width: 100%; background: #3b6e2a; color: #ffffff; }\n"
    "table.header td { padding: 4px 8px; font-size: 9pt; }\n"
    "table.centerdialog, table.dialog { background: #ffffff; border: 1px solid #3b6e2a; }\n"
    "table.centerdialog td, table.dialog td { padding: 12px; }\n"
    "tr.listhead, tr.dialoghead { background: #8fbf5a; font-weight: bold; }\n"
    "table.list td { padding: 2px 6px; }\n"
    "tr.entryfieldeven { background: #f2f7ec; }\n"
    "tr.entryfieldodd { background: #ffffff; }\n"
    ".subsectionheader { margin: 8px 0; border: 1px solid #8fbf5a; }\n"
    ".entrydialog { margin: 4px 0 4px 16px; border: 1px dotted #8fbf5a; }\n"
    "table.checklist td { padding: 0 4px; }\n"
    "#ToolTip { position: absolute; visibility: hidden; z-index: 10; background: #ffffe0;"
    " border: 1px solid #3b6e2a; padding: 4px; max-width: 320px; font-size: 8pt; }\n"
    "</style>\n";

// EnterContent fills the tip, Activate shows it by the pointer, deActivate hides it; the
// body calls overhere on every mouse move.
const char *const TOOLTIP_SCRIPT =
    "<script type=\"text/javascript\">\n"
    "var qmTipShown = false, qmTipX = 0, qmTipY = 0;\n"
    "function EnterContent(title, text) {\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  if (tip) tip.innerHTML = \"<b>\" + title + \"</b><br>\" + text;\n"
    "}\n"
    "function Activate() { qmTipShown = true; overhere(); }\n"
    "function deActivate() {\n"
    "  qmTipShown = false;\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  if (tip) tip.style.visibility = \"hidden\";\n"
    "}\n"
    "function overhere(e) {\n"
    "  e = e || window.event;\n"
    "  if (e) { qmTipX = e.pageX || e.clientX; qmTipY = e.pageY || e.clientY; }\n"
    "  var tip = document.getElementById(\"ToolTip\");\n"
    "  if (!tip || !qmTipShown) return;\n"
    "  tip.style.left = (qmTipX + 12) + \"px\";\n"
    "  tip.style.top = (qmTipY + 12) + \"px\";\n"
    "  tip.style.visibility = \"visible\";\n"
    "}\n"
    "</script>\n";

const char *const PROXY_PAC =
    "function FindProxyForURL(url, host) {\n   return \"PROXY @INTERFACE@:@PORT@;DIRECT\"\n}\n";

// The page's own part, after the common head and the style sheet.
std::string html_page(std::string_view title, std::string_view message,
                      std::string_view head = {}) {
  std::string page(head);
  page += "<title>";
  page += title;
  page += "</title></head><BODY>\n";
  page += header_bar();
  page += "<br><br><br>\n"
          "<table class=\"centerdialog\" width=\"60%\" align=\"center\"><tr>"
          "<td align=\"center\"><font size=\"2\">";
  page += message;
  page += "</font></td></tr></table>\n</body></html>\n";
  return page;
}

// The login form for FTP sites that refuse a login. The script builds
// scheme://user:password@host:port/path; "@@" survives substitution as one "@".
const char *const BADAUTH_FORM =
    "<form name=\"ftplogin\" action=\"\" onsubmit=\"return ftp_login(this);\">\n"
    "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"
    "<input type=\"hidden\" name=\"host\" value=\"@HTTP_HOST@\">\n"
    "<input type=\"hidden\" name=\"port\" value=\"@HTTP_PORT@\">\n"
    "<input type=\"hidden\" name=\"file\" value=\"@HTTP_FILE@\">\n"
    "<table>\n"
    "<tr><td>User name:</td><td><input type=\"text\" name=\"user\" size=\"24\"></td></tr>\n"
    "<tr><td>Password:</td><td><input type=\"password\" name=\"password\" size=\"24\"></td></tr>\n"
    "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
    "value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\"></td></tr>\n"
    "</table>\n"
    "</form>\n"
    "<p>The user name and password will not be stored on the proxy's servers.</p>\n"
    "<script type=\"text/javascript\">\n"
    "function ftp_login(form) {\n"
    "  var url = form.proto.value + \"://\" + encodeURIComponent(form.user.value) + \":\" +\n"
    "            encodeURIComponent(form.password.value) + \"@@\" + form.host.value + \":\" +\n"
    "            form.port.value + form.file.value;\n"
    "  window.location.href = url;\n"
    "  return false;\n"
    "}\n"
    "</script>\n";

std::vector<BuiltinTemplate> pages_build() {
  struct Dialog {
    const char *name;
    const char *title;
    const char *message;
    const char *head;
  };
  static const Dialog dialogs[] = {
      {"unknown", "Error", "Error", ""},
      {"badrequest", "Bad Request", "Bad Request", ""},
      {"badresponse", "Bad Response", "Bad Response", ""},
      {"nodns", "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed", ""},
      {"nofile", "File not found", "@HTTP_FILE@ not found", ""},
      {"nocache", "Cache file not found", "@URL@ not found", ""},
      {"noconnect", "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed", ""},
      {"blocked", "Page Blocked", "@URL@ is blocked", ""},
      {"blacklisted", "Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category", ""},
      {"virus", "Virus",
       "@AVSCANNER@ detected: <font color=\"red\">@VIRUSNAME@</font><br>in<br>@URL@", ""},
      {"badprotocol", "Protocol not implemented", "Protocol not implemented", ""},
      {"noaccess", "Access denied", "Access denied", ""},
      {"password", "Password cache",
       "@PASSCOUNT@ records for user @USERNAME@ flushed from the password cache", ""},
      {"badauth",
       "Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@",
       BADAUTH_FORM, ""},
      {"downloadlimit", "Download transfer limit exceeded",
       "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes", ""},
      {"uploadlimit", "Upload transfer limit exceeded",
       "You have exceeded your upload limit of @UPLOADLIMIT@ bytes", ""},
      {"maxrequests", "Request limit exceeded", "Request limit exceeded", ""},
      {"imgfilter", "Possible pornographic image",
       "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@", ""},
      {"downloading", "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes",
       "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n"},
  };

  std::vector<BuiltinTemplate> pages;
  for (const Dialog &d : dialogs)
    pages.push_back({d.name, html_page(d.title, d.message, d.head), MIME_HTML, true, true});
  pages.push_back({"proxy.pac", PROXY_PAC, "application/x-ns-proxy-autoconfig", true, false});
  pages.push_back({"htmlheader", html_header_text(), MIME_TEXT, true, true});
  pages.push_back({"interfacehead", header_bar(), MIME_TEXT, true, true});
  pages.push_back({"interface.css", STYLE_SHEET, MIME_TEXT, false, false});
  pages.push_back({"tooltip", TOOLTIP_SCRIPT, MIME_TEXT, false, false});
  pages.push_back({"tinygif", bytes(TINYGIF), MIME_GIF, false, false});
  pages.push_back({"logo1", bytes(LOGO1), MIME_GIF, false, false});
  pages.push_back({"logo", bytes(LOGO), MIME_GIF, false, false});
  pages.push_back({"checkeredgif", bytes(CHECKEREDGIF), MIME_GIF, false, false});
  pages.push_back({"uparrow", bytes(UPARROW), MIME_GIF, false, false});
  pages.push_back({"downarrow", bytes(DOWNARROW), MIME_GIF, false, false});
  pages.push_back({"tinyswf", bytes(TINYSWF), "application/x-shockwave", false, false});
  pages.push_back({"empty", "", MIME_TEXT, false, false});
  return pages;
}

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && s_strcasestr(a, b) == 0;
}


// A name from a request may hold anything; keep log lines on one line and short.
std::string loggable(std::string_view name) {
  std::string out(name.substr(0, 128));
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Header values written by send come from the configuration; no line break may reach the
// client's head.
std::string header_value(std::string_view value) {
  std::string out;
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

// The status line and head lines of a template response, from its HEADER record.
std::string template_head_text(const HEADER &h, bool keepalive) {
  std::string text = "HTTP/1.1 " + std::to_string(h.code) + " " + code_to_error(h.code) + "\r\n";
  text += "Content-Type: " + header_value(h.content_type) + "\r\n";
  text += "Content-Length: " + std::to_string(h.content_length) + "\r\n";
  text += "Cache-Control: " + h.cache_control + "\r\n";
  for (const HTTP_HEADER &line : h.headers)
    if (line.pass) text += line.name + ": " + header_value(line.value) + "\r\n";
  if (!keepalive) text += "Connection: close\r\n";
  text += "\r\n";
  return text;
}

Template rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Template t;
  t.enabled = f[TEMPLATE_RULE_ENABLED].int_value != 0;
  t.comment = f[TEMPLATE_RULE_COMMENT].text;
  t.groups = f[TEMPLATE_RULE_GROUPS].string_list;
  t.profiles = f[TEMPLATE_RULE_PROFILES].string_list;
  t.name = f[TEMPLATE_RULE_NAME].text;
  t.file = f[TEMPLATE_RULE_FILE].text;
  t.mimetype = f[TEMPLATE_RULE_MIMETYPE].text;
  t.code = f[TEMPLATE_RULE_CODE].int_value;
  t.suppress = f[TEMPLATE_RULE_SUPPRESS].int_value != 0;
  t.parse = f[TEMPLATE_RULE_PARSE].int_value != 0;
  return t;
}

}  // namespace

const std::vector<BuiltinTemplate> PAGES = pages_build();

const BuiltinTemplate *template_builtin_find(std::string_view name) {
  // Positions by name length, in table order: most lookups (a status code for every
  // response) find no name of their length at all.
  static const std::vector<std::vector<std::size_t>> by_length = [] {
    std::vector<std::vector<std::size_t>> v;
    for (std::size_t i = 0; i < PAGES.size(); i++) {
      const std::size_t length = std::string_view(PAGES[i].name).size();
      if (v.size() <= length) v.resize(length + 1);
      v[length].push_back(i);
    }
    return v;
  }();
  if (name.size() >= by_length.size()) return nullptr;
  for (const std::size_t i : by_length[name.size()])
    if (equals_ci(PAGES[i].name, name)) return &PAGES[i];
  return nullptr;
}

void variables_parse(TemplateVariables &variables, Filebuf &buffer, bool html_escape) {
  const std::string_view in = buffer.view();
  std::string out;
  out.reserve(in.size());
  std::string value;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t at = in.find('@', i);
    if (at == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, at - i));
    if (at + 1 < in.size() && in[at + 1] == '@') {
      out += '@';
      i = at + 2;
      continue;
    }
    const std::size_t close = in.substr(at + 1, TEMPLATE_REFERENCE_WINDOW).find('@');
    if (close == std::string_view::npos) {
      out += '@';
      i = at + 1;
      continue;
    }
    const std::string &raw = variables[std::string(in.substr(at + 1, close))];
    value.clear();
    if (html_escape)
      html_escape_append(value, raw);
    else
      value = raw;
    if (out.size() + value.size() <= TEMPLATE_PAGE_MAX) out += value;
    i = at + 1 + close + 1;
  }
  buffer.Resize(0);
  buffer.Add(out);
}

const char *error_to_template(int code) {
  switch (code) {
    case -4: return "badauth";
    case -3: return "nodns";
    case -2: return "noconnect";
    default: return "unknown";
  }
}

TemplateSection::TemplateSection() : Section(TEMPLATES_SPEC) {}

void TemplateSection::update() {
  std::vector<Template> rules;
  const Subsection &sub = subsections[TEMPLATES_SUB_TEMPLATE];
  rules.reserve(sub.items.size());
  for (const Item &item : sub.items) rules.push_back(rule_build(item));
  rules_ = std::move(rules);
  rules_idle_.store(std::none_of(rules_.begin(), rules_.end(),
                                 [](const Template &t) { return t.enabled && !t.name.empty(); }),
                    std::memory_order_release);
}

TemplateSection::Lookup TemplateSection::build(CONNECTION_T *conn, std::string_view name,
                                               int *status,
                                               std::optional<TemplatePage> *page) const {
  TemplateVariables scratch;
  // Only a page that is substituted reads the variables: the header lines wait till then.
  auto variables = [&]() -> TemplateVariables & {
    if (!conn) return scratch;
    header_variables_complete(conn);
    return conn->variables;
  };

  if (const BuiltinTemplate *t = template_builtin_find(name)) {
    TemplatePage p{t->name, t->mime_type, Filebuf()};
    if (std::string_view(t->mime_type) == MIME_HTML) {
      p.body.Add(template_builtin_find("htmlheader")->text);
      p.body.Add(template_builtin_find("interface.css")->text);
    }
    p.body.Add(t->text);
    if (t->parse) variables_parse(variables(), p.body, t->html);
    *page = std::move(p);
    return Lookup::PAGE;
  }

  // A reload racing with this read counts as coming after the lookup.
  if (rules_idle_.load(std::memory_order_acquire)) return Lookup::NONE;
  // The rule and the directory are copied under the lock; the file is read without it.
  std::optional<Template> rule;
  std::string directory;
  {
    SectionReadLock guard(*this);
    static const StringList none;
    const StringList &groups = conn ? conn->groups : none;
    const StringList &profiles = conn ? conn->profiles : none;
    for (const Template &t : rules_) {
      if (t.enabled && !t.name.empty() && equals_ci(t.name, name) &&
          profile_find(groups, t.groups) && profile_find(profiles, t.profiles)) {
        rule = t;
        break;
      }
    }
    if (rule) directory = globals[TEMPLATES_PATH].text;
  }
  if (!rule) return Lookup::NONE;
  if (rule->suppress) {
    if (status) *status = rule->code;
    *page = TemplatePage{rule->name, MIME_TEXT, Filebuf()};
    return Lookup::SUPPRESSED;
  }

  std::string path;
  if (!rule->file.empty() && rule->file.front() == '/')
    path = rule->file;
  else if (!directory.empty())
    path = directory + "/" + rule->file;
  else
    path = rule->file;

  TemplatePage p{rule->name, rule->mimetype.empty() ? MIME_TEXT : rule->mimetype, Filebuf()};
  if (p.body.Read(path.c_str(), TEMPLATE_FILE_MAX) < 0) {
    putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: cannot read %s (missing, or over %zu bytes)",
           loggable(rule->name).c_str(), loggable(path).c_str(), TEMPLATE_FILE_MAX);
    return Lookup::NONE;
  }
  if (rule->parse)
    variables_parse(variables(), p.body, s_strcasestr(p.mime_type, "html") != std::string::npos);
  if (status) *status = rule->code;
  *page = std::move(p);
  return Lookup::PAGE;
}

std::optional<TemplatePage> TemplateSection::get(CONNECTION_T *conn, std::string_view name,
                                                 int *status) const {
  std::optional<TemplatePage> page;
  if (build(conn, name, status, &page) != Lookup::PAGE) return std::nullopt;
  return page;
}

bool TemplateSection::insert(CONNECTION_T *conn, Filebuf *buffer, std::string_view name) const {
  std::optional<TemplatePage> page;
  if (build(conn, name, nullptr, &page) != Lookup::PAGE) return false;
  if (buffer) buffer->Add(page->body.view());
  return true;
}

std::unique_ptr<HEADER> TemplateSection::response(std::string_view name, CONNECTION_T *conn,
                                                  int status, Filebuf *body) const {
  int code = -1;
  std::optional<TemplatePage> page;
  Lookup found = build(conn, name, &code, &page);
  if (found == Lookup::NONE) {
    putlog(LOG_WARNING | LOG_TEMPLATE, "[IP:%s] no template %s, sending unknown",
           conn ? conn->ip.c_str() : "", loggable(name).c_str());
    code = -1;
    found = build(conn, "unknown", &code, &page);
    QM_ASSERT(found == Lookup::PAGE, "src/templates");
  }
  // A suppressed page still gets an empty answer: a client left without one would wait.
  if (code == -1) code = status;
  if (code < 100 || code > 599) code = 500;

  auto head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 1;
  head->code = code;
  head->content_length = page->body.length();
  head->flags |= HDR_LENGTH;
  head->content_type = page->mime_type;
  head->cache_control = "no-cache";
  head->headers.push_back({true, "X-Template", page->name});
  body->Swap(&page->body);
  return head;
}

bool TemplateSection::send(std::string_view name, CONNECTION_T *conn, int status) const {
  if (conn == nullptr || (conn->flags & CONN_CLIENT_GONE) || !conn->client ||
      conn->client->error)
    return false;

  Filebuf body;
  auto head = response(name, conn, status, &body);
  const std::string sent_name = head->headers.back().value;

  // The template's head stands in for the response head while it is written.
  std::swap(conn->rheader, head);
  const std::string text = template_head_text(*conn->rheader, conn->keepalive_client != 0);
  std::swap(conn->rheader, head);

  Socket &client = *conn->client;
  bool ok = client.Write(text.data(), static_cast<ssize_t>(text.size())) != SOCK_ERROR;
  if (ok && !body.empty() && !(conn->flags & CONN_HEAD))
    ok = client.Write(body.data(), static_cast<ssize_t>(body.length())) != SOCK_ERROR;
  ok = ok && client.Flush();
  if (!ok) return false;
  putlog(LOG_TEMPLATE, "[IP:%s] sent %s", conn->ip.c_str(), sent_name.c_str());
  return true;
}
