/*
 * Builds the admin pages for editing, loading and saving the configuration, and applies the
 * changes those pages post. editor_page_config draws the section chooser and search form, then
 * either an add/edit dialog, or, after editor_action has applied a posted change under the
 * section's write lock, the section view with each item and its buttons. The views read sections
 * under a read lock. Every change form carries req.token_field(), and a change runs only when
 * req.may_change() allows it. Form inputs are named by editor_field_name from the field's
 * position. editor_pages_register binds the three pages to their paths.
 */
#include "admin/editor.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/interface.h"
#include "config/xml.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "core/settings.h"

namespace {

// Returned as the only message when an item action names no existing item; editor_page_config then
// shows it in the item dialog.
constexpr const char *ENTRY_MISSING = "Entry ID doesn't exist";
// Longer search patterns match nothing rather than cost a large compile per request.
constexpr std::size_t PATTERN_MAX = 1024;
// Longest file name the load and save pages take.
constexpr std::size_t PATH_MAX_TEXT = 4096;

std::string esc(std::string_view text) { return interface_escape(text); }

// Escaped text with its line breaks shown.
std::string esc_lines(std::string_view text) {
  std::string out;
  // Escaping comes first so that the inserted <br> tags stay markup and are not escaped
  // themselves.
  for (char c : esc(text)) {
    if (c == '\n') out += "<br>";
    else out += c;
  }
  return out;
}

// A text placed inside a single-quoted script string within a double-quoted attribute. The
// tooltip puts the string into the page as HTML, so it is escaped for HTML first; that
// leaves no quote, and backslashes and line breaks are made harmless for the script; the
// attribute escape comes last because the browser undoes it before running the script.
std::string script_arg(std::string_view text) {
  std::string js;
  for (char c : esc(text)) {
    // Backslashes are doubled before anything else is added, so the "\n" and "\r" written below
    // are not doubled again.
    if (c == '\\') js += "\\\\";
    else if (c == '\n') js += "\\n";
    else if (c == '\r') js += "\\r";
    else js += c;
  }
  return esc(js);
}

std::string tooltip(std::string_view title, std::string_view text) {
  return " onmouseover=\"EnterContent('" + script_arg(title) + "','" + script_arg(text) +
         "'); Activate();\" onmouseout=\"deActivate();\"";
}

std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + esc(name) + "\" value=\"" + esc(value) + "\">";
}

std::string checked(bool on) { return on ? " checked" : ""; }

std::string error_list(const StringList &errors) {
  std::string out = "<tr><td colspan=\"2\"><font color=\"darkred\"><ul>\n";
  for (const std::string &e : errors) out += "<li>" + esc(e) + "</li>\n";
  return out + "</ul></font></td></tr>\n";
}

std::string option_select(const std::string &name, const StringSelectVector &options,
                          int chosen) {
  // A chosen index outside 0..size-1, such as -1, selects no option.
  std::string out = "<select name=\"" + esc(name) + "\">";
  for (std::size_t k = 0; k < options.size(); ++k) {
    out += "<option value=\"" + esc(options[k].name) + "\"" +
           (static_cast<int>(k) == chosen ? " selected" : "") + ">" + esc(options[k].comment) +
           "</option>";
  }
  return out + "</select>";
}

std::string text_input(const std::string &name, int width, std::string_view value) {
  return "<input type=\"text\" name=\"" + esc(name) + "\" size=\"" + std::to_string(width) +
         "\" value=\"" + esc(value) + "\">";
}

// The value cell of one form row.
std::string field_input(const Field &f, std::size_t k) {
  // Inputs are named "F<k>", with suffixes "active", "2" or an option's name for the extra inputs.
  const std::string name = editor_field_name(k);
  std::string out;
  if (f.optional) {
    out += "<input type=\"checkbox\" name=\"" + esc(editor_field_name(k, "active")) + "\"" +
           checked(f.active) + ">active&nbsp;&nbsp;&nbsp;";
  }
  switch (f.type) {
    case FT_BOOL:
      // Only the exact text "true" checks Yes; any other text, including an empty one, checks No.
      out += "Yes: <input type=\"radio\" name=\"" + esc(name) + "\" value=\"true\"" +
             checked(f.text == "true") + "> No: <input type=\"radio\" name=\"" + esc(name) +
             "\" value=\"false\"" + checked(f.text != "true") + ">";
      break;
    case FT_STRING_SELECT_ONE:
      for (const StringSelect &o : f.options) {
        out += "<span" + tooltip(o.comment, o.desc) + ">" + esc(o.comment) + ": </span>" +
               "<input type=\"radio\" name=\"" + esc(name) + "\" value=\"" + esc(o.name) + "\"" +
               checked(o.selected) + "> ";
      }
      break;
    case FT_STRING_SELECT_MANY:
      out += "<table class=\"checklist\">";
      for (const StringSelect &o : f.options) {
        out += "<tr><td" + tooltip(o.comment, o.desc) + ">" + esc(o.comment) +
               "</td><td><input type=\"checkbox\" name=\"" + esc(editor_field_name(k, o.name)) +
               "\"" + checked(o.selected) + "></td></tr>";
      }
      out += "</table>";
      break;
    case FT_STRING_RANGE:
      // A range is drawn as two inputs, the second named with suffix "2" and showing int_value2.
      out += option_select(name, f.options, f.int_value) + "&nbsp;to " +
             option_select(editor_field_name(k, "2"), f.options2, f.int_value2);
      break;
    case FT_INT_RANGE:
      out += text_input(name, f.width, std::to_string(f.int_value)) + " to " +
             text_input(editor_field_name(k, "2"), f.width, std::to_string(f.int_value2));
      break;
    case FT_MULTILINE_STRING:
      out += "<textarea name=\"" + esc(name) + "\" cols=\"80\" rows=\"8\" wrap=\"soft\">" +
             esc(f.text) + "</textarea>";
      break;
    default:
      out += text_input(name, f.width, f.text);
  }
  return out;
}

std::string rows_of(const FieldVector &fields) {
  std::string out;
  bool even = true;
  // k counts disabled fields too, so an input's name keeps the field's position even when earlier
  // rows are skipped; only the stripe colour follows the shown rows.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Field &f = fields[k];
    if (!f.enabled) continue;
    out += even ? "<tr class=\"entryfieldeven\">" : "<tr class=\"entryfieldodd\">";
    out += "<td width=\"20%\"" + tooltip(f.comment, f.desc) + ">" + esc(f.comment) + "</td><td>" +
           field_input(f, k) + "</td></tr>\n";
    even = !even;
  }
  return out;
}

// A one-button form for a change to one item.
std::string item_button(const InterfaceRequest &req, const Item &item, std::string_view action,
                        std::string_view direction, std::string_view label) {
  // Each button is a separate POST form carrying the token, section, subsection, action and id,
  // plus a direction for "shift".
  std::string out = "<form method=\"post\" action=\"config\" style=\"display:inline\">" +
                    req.token_field() + hidden("section", item.section) +
                    hidden("subsection", item.subsection) + hidden("action", action) +
                    hidden("id", std::to_string(item.id));
  if (!direction.empty()) out += hidden("direction", direction);
  return out + "<input type=\"submit\" value=\"" + esc(label) + "\"></form> ";
}

// Read-only view of one rule: its fields with a value, then the edit link and the buttons
// of the changes (forms, since a change needs a POST with the token).
std::string item_view(const InterfaceRequest &req, const Item &item) {
  std::string out = "<table width=\"100%\">\n"
                    "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
  bool even = true;
  for (const Field &f : item.fields) {
    // Skips disabled fields, fields with empty text, and optional fields that are not active.
    if (!f.enabled || f.text.empty() || (f.optional && !f.active)) continue;
    out += even ? "<tr class=\"entryfieldeven\">" : "<tr class=\"entryfieldodd\">";
    out += "<td width=\"20%\">" + esc(f.comment) + "</td><td>" + esc_lines(f.text) + "</td></tr>\n";
    even = !even;
  }
  // The Edit link is a plain GET with dialog=show. Names are URL-encoded for the query and then
  // HTML-escaped for the attribute.
  out += "<tr class=\"entrydialogfoot\"><td colspan=\"2\"><a href=\"config?section=" +
         esc(url_encode(item.section)) + "&amp;subsection=" +
         esc(url_encode(item.subsection)) + "&amp;dialog=show&amp;id=" +
         std::to_string(item.id) + "\">Edit</a> ";
  out += item_button(req, item, "delete", "", "Delete");
  out += item_button(req, item, "clone", "", "Clone");
  out += item_button(req, item, "shift", "up", "Up");
  out += item_button(req, item, "shift", "down", "Down");
  out += item_button(req, item, "shift", "top", "Top");
  out += item_button(req, item, "shift", "bottom", "Bottom");
  return out + "</td></tr>\n</table>\n";
}

using Pattern = std::unique_ptr<Regex>;

// An empty text is an absent pattern; one that does not compile, or is too long, matches
// nothing.
Item::TextMatch matcher(const std::string &text, std::vector<Pattern> *keep) {
  // An empty text returns an empty TextMatch, i.e. no filter on that side.
  if (text.empty()) return {};
  Pattern p = text.size() <= PATTERN_MAX ? reg_compile(text, REG_OPT_CASELESS) : nullptr;
  // A pattern that is too long or fails to compile never matches, so the search shows nothing
  // rather than everything.
  if (!p) return [](const std::string &) { return false; };
  const Regex *r = p.get();
  // keep owns the compiled regex; the lambda holds only a raw pointer, so it may be called only
  // while keep lives, as it does in section_view.
  keep->push_back(std::move(p));
  return [r](const std::string &s) { return reg_exec(*r, s) == RegResult::Match; };
}

// The section view: description, global form (not while searching), and every enabled
// subsection with the items the search lets through.
std::string section_view(const InterfaceRequest &req, const Section &s, const StringList &errors) {
  const std::string &matchname = req.args.get("matchname");
  const std::string &matchvalue = req.args.get("matchvalue");
  const bool searching = !matchname.empty() || !matchvalue.empty();
  std::vector<Pattern> patterns;
  const Item::TextMatch by_name = matcher(matchname, &patterns);
  const Item::TextMatch by_value = matcher(matchvalue, &patterns);

  // Held while the section is read; the patterns were compiled before it was taken, so compiling
  // is done outside the lock.
  SectionReadLock lock(s);
  std::string out = "<table width=\"100%\"><tr><td class=\"sectiondesc\"><b>" + esc(s.name) +
                    " section</b><br>" + esc(s.desc) + "</td></tr>\n";
  // The globals form is left out of search results, which show only matching items.
  if (!s.globals.empty() && !searching) {
    out += "<tr><td><form method=\"post\" action=\"config\">" + req.token_field() +
           hidden("section", s.name) + hidden("action", "global") +
           "<table class=\"entryeditdialog\" width=\"100%\">\n"
           "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n";
    if (!errors.empty()) out += error_list(errors);
    out += rows_of(s.globals);
    out += "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\">"
           "</td></tr>\n</table></form></td></tr>\n";
  }
  for (const Subsection &sub : s.subsections) {
    if (!sub.enabled) continue;
    out += "<tr><td><table class=\"subsectionheader\" width=\"100%\"><tr class=\"listhead\"><td"
           + tooltip(sub.comment, sub.desc) + "><b>" + esc(sub.comment) +
           "</b></td><td align=\"right\"><a href=\"config?section=" + esc(url_encode(s.name)) +
           "&amp;subsection=" + esc(url_encode(sub.name)) +
           "&amp;dialog=show\">Add</a></td></tr></table>\n";
    for (const Item &item : sub.items) {
      // An item is shown only when item.match accepts it with both matchers.
      if (searching && !item.match(by_name, by_value)) continue;
      out += "<div class=\"entrydialog\">" + item_view(req, item) + "</div>\n";
    }
    out += "</td></tr>\n";
  }
  return out + "</table>\n";
}

// The add or edit form of one item, or the messages of a failed change.
std::string item_dialog(const InterfaceRequest &req, const Section &s, const StringList &errors) {
  const std::string &sub_name = req.args.get("subsection");
  const std::string &id_text = req.args.get("id");
  const std::optional<int> id = editor_id(id_text);
  SectionReadLock lock(s);
  const Subsection *sub = const_cast<Section &>(s).subsection_get(sub_name);
  if (!sub || !sub->enabled) return "";
  const FieldVector *fields = &sub->fields;
  // Messages need no item: "Entry ID doesn't exist" is one of them.
  if (!id_text.empty() && errors.empty()) {
    try {
      if (!id) throw ConfigError();
      fields = &const_cast<Section &>(s).item_get(*id).fields;
    } catch (const ConfigError &) {
      putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request");
      return "";
    }
  }
  std::string out;
  if (errors.empty()) {
    out += "<form method=\"post\" action=\"config\">" + req.token_field() +
           hidden("section", s.name) + hidden("subsection", sub->name);
    // With a parsed id the form posts "edit" and the id, otherwise "add".
    out += id ? hidden("action", "edit") + hidden("id", std::to_string(*id)) : hidden("action", "add");
  }
  out += "<table class=\"entryeditdialog\">\n"
         "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n";
  // After a failed change only the messages are shown, with no form.
  if (!errors.empty()) return out + error_list(errors) + "</table>\n";
  out += rows_of(*fields);
  return out + "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\">"
               "</td></tr>\n</table></form>\n";
}

std::string choose_dialogs(const InterfaceRequest &req) {
  const std::string &current = req.args.get("section");
  std::string out =
      "<table width=\"100%\"><tr><td valign=\"top\">"
      "<table class=\"bigdialog\"><tr><td class=\"listhead\">Select a Section to Configure</td></tr>"
      "<tr><td><form method=\"post\" action=\"config\">" + req.token_field() +
      "<select name=\"section\"><option value=\"\">Select a section</option>";
  // Lists every section of Section::map; the one named by the request is preselected.
  for (const auto &[name, s] : Section::map) {
    out += "<option value=\"" + esc(name) + "\"" + (name == current ? " selected" : "") + ">" +
           esc(s->comment) + "</option>";
  }
  out += "</select> <input type=\"submit\" value=\"Submit\"></form></td></tr></table>"
         "</td><td valign=\"top\">"
         "<table class=\"bigdialog\"><tr><td class=\"listhead\">Search entries</td></tr>"
         "<tr><td><form method=\"post\" action=\"config\">" + req.token_field() +
         hidden("section", current) + "Option: " +
         text_input("matchname", 20, req.args.get("matchname")) + " Value: " +
         text_input("matchvalue", 20, req.args.get("matchvalue")) +
         " <input type=\"submit\" value=\"Submit\"></form></td></tr></table>"
         "</td></tr>\n";
  return out;
}

void result_box(InterfaceRequest &req, std::string_view head, std::string_view text) {
  req.add("<table class=\"bigdialog\"><tr><td class=\"listhead\">" + esc(head) +
          "</td></tr><tr><td>" + esc(text) + "</td></tr></table>\n");
}

// What the load form offers: the start-up document, with the password of a URL
// masked, since a page never shows one.
std::string offered_path() { return config_url_loggable(configfile); }

bool load_path(std::string path, int clear) {
  // Longer paths fail at once, without calling config_load.
  if (path.size() > PATH_MAX_TEXT) return false;
  // The offer sent back unchanged names the start-up document.
  if (path == offered_path()) path = configfile;
  // Success only when config_load returns 1; clear is 1 when the overwrite radio says "yes".
  return config_load(clear, path) == 1;
}

}  // namespace

std::string editor_field_name(std::size_t k, std::string_view suffix) {
  // E.g. k 3 with suffix "active" gives "F3_active"; an empty suffix gives "F3".
  std::string name = "F" + std::to_string(k);
  if (!suffix.empty()) {
    name += '_';
    name += suffix;
  }
  return name;
}

std::optional<int> editor_id(std::string_view text) {
  // A leading digit is required, so "-1", "+1" and " 1" are refused. from_chars must then use the
  // whole text, so "12a" is refused, and a value too large for int fails as out of range.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

StringList editor_action(Section &section, const CGIMap &args) {
  const std::string &action = args.get("action");
  const bool item_action = action == "edit" || action == "delete" || action == "clone" ||
                           action == "shift";
  // An unknown action changes nothing, returns no errors and skips section.update.
  if (action != "global" && action != "add" && !item_action) return {};
  const std::string &sub_name = args.get("subsection");
  const std::optional<int> id = editor_id(args.get("id"));
  const FormValues form = [&args](const std::string &name) { return args.get(name); };

  // The write lock is held for the whole change and the update that follows it.
  SectionWriteLock lock(section);
  Subsection *sub = sub_name.empty() ? nullptr : section.subsection_get(sub_name);
  // A named subsection that is missing or disabled makes the request a no-op.
  if (!sub_name.empty() && (!sub || !sub->enabled)) return {};
  StringList errors;
  if (action == "global") {
    // The form is read into a copy, which replaces the globals only when there are no errors, so a
    // rejected form leaves the settings as they were.
    FieldVector globals = section.globals;
    errors = globals.read(form);
    if (errors.empty()) section.globals = std::move(globals);
  } else if (action == "add") {
    if (sub) {
      Item item(*sub);
      errors = item.read(form);
      if (errors.empty()) sub->items.push_back(item);
    }
  } else {
    // An id that is missing or unknown returns ENTRY_MISSING before any change and without calling
    // update.
    Section::ItemPosition at{};
    try {
      if (!id) throw ConfigError();
      at = section.item_iterator_get(*id);
    } catch (const ConfigError &) {
      return {ENTRY_MISSING};
    }
    std::vector<Item> &items = at.subsection->items;
    // The index is taken now because the erase and insert calls below invalidate the iterator.
    const std::size_t i = static_cast<std::size_t>(at.item - items.begin());
    const std::string &direction = args.get("direction");
    if (action == "delete") {
      items.erase(at.item);
    } else if (action == "edit") {
      FieldVector fields = items[i].fields;
      errors = fields.read(form);
      if (errors.empty()) items[i].fields = std::move(fields);
    } else if (action == "clone") {
      // The copy is made before inserting, since the insert can reallocate and leave items[i]
      // dangling; the clone lands directly after the original.
      Item copy(items[i]);
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(copy));
    } else if (direction == "up" && i > 0) {
      std::swap(items[i], items[i - 1]);
    } else if (direction == "down" && i + 1 < items.size()) {
      std::swap(items[i], items[i + 1]);
    } else if (direction == "top" && i > 0) {
      // E.g. [a,b,c] with i 2 becomes [c,a,b]; "bottom" below does the same towards the end.
      Item copy(items[i]);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      items.insert(items.begin(), std::move(copy));
    } else if (direction == "bottom" && i + 1 < items.size()) {
      Item copy(items[i]);
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      items.push_back(std::move(copy));
    }
  }
  // Runs after every recognised action that got this far, even one with errors or one that changed
  // nothing.
  section.update();
  return errors;
}

std::string editor_form_rows(const FieldVector &fields) { return rows_of(fields); }

void editor_page_config(InterfaceRequest &req) {
  const CGIMap &args = req.args;
  std::string out = choose_dialogs(req);
  out += "<tr><td colspan=\"2\" align=\"center\">\n";
  Section *section = section_find(args.get("section"));
  // A dialog request only shows the form; no action is applied to it.
  if (!args.get("dialog").empty()) {
    if (section) out += item_dialog(req, *section, {});
  } else if (section) {
    StringList errors;
    // A change from anything but the interface's own form is ignored, not reported: the
    // page then shows the section as it is.
    if (!args.get("action").empty() && req.may_change()) errors = editor_action(*section, args);
    // Errors from an item form are shown in the item dialog. Errors from the globals form, which
    // has no subsection, are shown inside that form in the section view.
    if (!errors.empty() && !args.get("subsection").empty())
      out += item_dialog(req, *section, errors);
    else
      out += section_view(req, *section, errors);
  } else if (args.get("section").empty() &&
             (!args.get("matchname").empty() || !args.get("matchvalue").empty())) {
    for (const auto &[name, s] : Section::map) out += section_view(req, *s, {});
  }
  out += "</td></tr></table>\n";
  req.add(out);
}

void editor_page_load(InterfaceRequest &req) {
  const std::string &filename = req.args.get("filename");
  // Loads only when a filename is given and a change is allowed; otherwise the form is drawn
  // again.
  if (!filename.empty() && req.may_change()) {
    const bool loaded = load_path(filename, req.args.get("overwrite") == "yes" ? 1 : 0);
    result_box(req, "Load settings", loaded ? "File loaded" : "Load failed");
    return;
  }
  req.add("<form method=\"post\" action=\"load\">" + req.token_field() +
          "<table class=\"bigdialog\"><tr><td class=\"listhead\" colspan=\"2\">Load settings"
          "</td></tr>\n<tr><td>Filename</td><td>" + text_input("filename", 80, offered_path()) +
          "</td></tr>\n<tr><td>Overwrite</td><td>Yes: <input type=\"radio\" name=\"overwrite\" "
          "value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" value=\"no\">"
          "</td></tr>\n<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
          "value=\"Submit\"></td></tr>\n</table></form>\n");
}

void editor_page_save(InterfaceRequest &req) {
  const std::string &filename = req.args.get("filename");
  if (!filename.empty() && req.may_change()) {
    // A URL is no place to save to; it would be taken for a local path of that name.
    const bool saved = filename.size() <= PATH_MAX_TEXT && !config_path_is_url(filename) &&
                       config_save(filename);
    result_box(req, "Save settings", saved ? "File saved" : "Saved failed");
    return;
  }
  req.add("<form method=\"post\" action=\"save\">" + req.token_field() +
          "<table class=\"bigdialog\"><tr><td class=\"listhead\" colspan=\"2\">Save settings"
          "</td></tr>\n<tr><td>Filename</td><td>" +
          text_input("filename", 80, config_path_is_url(configfile) ? "" : configfile) +
          "</td></tr>\n<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
          "value=\"Submit\"></td></tr>\n</table></form>\n");
}

void editor_pages_register() {
  interface_page_add("/config", editor_page_config);
  interface_page_add("/load", editor_page_load);
  interface_page_add("/save", editor_page_save);
}
