#include "policy/policy.h"

#include "config/section.h"
#include "core/filebuf.h"
#include "core/misc.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/page.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string policy_host_text(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string policy_path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Each byte is appended, then an escape the output ends with is decoded when it gives an
  // unreserved character. A decoded character can complete an escape with what precedes it
  // (in "%%341", "%34" gives the "4" of "%41"): that one is decoded too, so the result holds
  // no decodable escape and normalising it again changes nothing.
  for (const char c : path) {
    out.push_back(c);
    while (out.size() >= 3 && out[out.size() - 3] == '%') {
      const int hi = hex_value(out[out.size() - 2]), lo = hex_value(out[out.size() - 1]);
      if (hi < 0 || lo < 0) break;
      const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
      if (!unreserved(decoded)) break;
      out.resize(out.size() - 3);
      out.push_back(static_cast<char>(decoded));
    }
  }
  return out;
}

std::string policy_shown_target(const CONNECTION_T &conn) {
  return conn.header ? conn.header->host + conn.header->file : std::string();
}

std::string policy_refusal_page(const std::string &rule_template,
                                const std::string &section_template) {
  if (!rule_template.empty()) return rule_template;
  return section_template.empty() ? "blocked" : section_template;
}

std::string policy_check_rows(const Item *item, bool default_rule) {
  std::string rows;
  if (item) item->display(&rows, false);
  else rows = std::string("<tr><td colspan=\"2\">") + (default_rule ? "Global Policy" : "None") +
              "</td></tr>\n";
  return rows;
}

void policy_check_page(CONNECTION_T *conn, const std::string &title, const std::string &rows) {
  const std::string shown = string_to_html(title);
  interface_send_page(conn, shown,
                      "<table class=\"dialog\" align=\"center\">\n<tr class=\"listhead\">"
                      "<td colspan=\"2\">" + shown + "</td></tr>\n" + rows + "</table>\n");
}
