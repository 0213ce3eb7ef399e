/*
 * Builds the "/urlbl" page: a form for searching the URL blacklist by category, domain pattern and
 * file pattern, and, once the form has been submitted with "show" set to "true", a table of
 * matching category, host and path rows. urlblpage_register adds page_urlbl, which passes the
 * database and the request arguments to urlblpage_html. That function writes the form first, then
 * walks the hosts of each chosen category and stops adding rows at URLBLPAGE_ROWS_MAX.
 */
#include "admin/urlblpage.h"

#include <initializer_list>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "admin/interface.h"
#include "core/regexp.h"
#include "http/cgimap.h"
#include "policy/urlblacklist.h"

namespace {

constexpr std::size_t CHECKS_PER_ROW = 8;

std::string list_head(std::initializer_list<const char *> columns) {
  std::string html = "<tr class=\"listhead\">";
  for (const char *c : columns) html += std::string("<td>") + c + "</td>";
  return html + "</tr>\n";
}

std::string cell(std::string_view html) { return "<td>" + std::string(html) + "</td>"; }

// Data rows alternate between the two classes, the first one even.
class Rows {
 public:
  const char *next() {
    const char *c = even_ ? "listeven" : "listodd";
    even_ = !even_;
    return c;
  }

 private:
  bool even_ = true;
};

// The database in force is read through the page's own reference: a reload meanwhile
// neither waits for the page nor changes what it lists.
void page_urlbl(InterfaceRequest &req) {
  if (urlbl_section) req.add(urlblpage_html(*urlbl_section->database(), req.args));
}

}  // namespace

void urlblpage_register() { interface_page_add("/urlbl", page_urlbl); }

std::string urlblpage_html(const UrlblDatabase &db, const CGIMap &args) {
  const std::vector<UrlblDatabase::Category> &categories = db.categories();
  const bool show = args.get("show") == "true";
  const std::string &domain = args.get("domain");
  const std::string &file = args.get("file");
  // Before a submission every category counts as chosen, so every box starts checked. After one,
  // only categories whose checkbox came back with a non-empty value are chosen.
  const auto chosen = [&](const std::string &name) { return !show || !args.get(name).empty(); };

  std::string html =
      "<form method=\"post\" action=\"urlbl\"><input type=\"hidden\" name=\"show\" "
      "value=\"true\"><table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">"
      "Search URL blacklist</td></tr>\n<tr><td colspan=\"2\"><table class=\"checklist\">\n";
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const std::string name = interface_escape(categories[i].name);
    // Opens a row every CHECKS_PER_ROW boxes. With 10 categories, rows open at indices 0 and 8,
    // and the first row closes after index 7.
    if (i % CHECKS_PER_ROW == 0) html += "<tr>";
    html += "<td><input type=\"checkbox\" name=\"" + name + "\"" +
            (chosen(categories[i].name) ? " checked" : "") + "> " + name + "</td>";
    if (i % CHECKS_PER_ROW == CHECKS_PER_ROW - 1) html += "</tr>\n";
  }
  // Closes a last row left short. With 10 categories, 10 % 8 = 2, so the row opened at index 8 is
  // closed here. With 16 categories the loop already closed it.
  if (categories.size() % CHECKS_PER_ROW != 0) html += "</tr>\n";
  html += "</table></td></tr>\n<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" "
          "size=\"80\" value=\"" + interface_escape(domain) + "\"></td></tr>\n<tr><td>File</td>"
          "<td><input type=\"text\" name=\"file\" size=\"80\" value=\"" +
          interface_escape(file) + "\"></td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"2\" "
          "align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>\n"
          "<br>\n";
  if (!show) return html;
  std::unique_ptr<Regex> domain_re, file_re;
  // An empty pattern leaves its pointer null, and occurs treats null as matching every text.
  if (!domain.empty()) domain_re = reg_compile(domain, REG_OPT_CASELESS);
  if (!file.empty()) file_re = reg_compile(file, REG_OPT_CASELESS);
  const auto occurs = [](const std::unique_ptr<Regex> &re, std::string_view text) {
    return !re || reg_exec(*re, text) == RegResult::Match;
  };
  html += "<table class=\"list\">\n" + list_head({"Category", "Domain", "Path"});
  Rows rows;
  std::size_t listed = 0;
  bool more = false;
  for (std::size_t i = 0; i < categories.size() && !more; ++i) {
    if (!chosen(categories[i].name)) continue;
    const std::string category = interface_escape(categories[i].name);
    const auto row = [&](std::string_view host, std::string_view path) {
      // Reaching the limit adds no row, sets `more` to end the category loop, and returns false to
      // the host walk.
      if (listed == URLBLPAGE_ROWS_MAX) {
        more = true;
        return false;
      }
      ++listed;
      html += std::string("<tr class=\"") + rows.next() + "\">" + cell(category) +
              cell(interface_escape(host)) + cell(interface_escape(path)) + "</tr>\n";
      return true;
    };
    db.for_each_host(i, [&](std::string_view host, const std::vector<std::string_view> &paths) {
      if (!occurs(domain_re, host)) return true;
      // A host without paths is listed once with the path "/", and only if the file pattern
      // matches "/". The value returned tells the walk whether to continue.
      if (paths.empty()) return !occurs(file_re, "/") || row(host, "/");
      for (std::string_view p : paths)
        if (occurs(file_re, p) && !row(host, p)) return false;
      return true;
    });
  }
  // `more` is set only when a match beyond the limit was found, so exactly URLBLPAGE_ROWS_MAX
  // matches show no note.
  if (more)
    html += "<tr class=\"listhead\"><td colspan=\"3\">Only the first " +
            std::to_string(URLBLPAGE_ROWS_MAX) + " matches are shown</td></tr>\n";
  return html + "</table>\n";
}
