/*
 * Unit tests of the configuration editor, built on a schema text, a section spec and an
 * EditSection made from both. Before each test the fixture loads the schema and builds the section
 * with three rule items named a, b and c, plus one default item in the disabled subsection. Tests
 * drive editor_action with CGI arguments, render forms with editor_form_rows and read them back
 * through a regex imitation of a browser's submission, and call page handlers through an
 * InterfaceRequest that writes into a Filebuf. EditSection counts calls to update, so each test
 * can tell how many actions reached the commit step. EditorFilesTest adds a temporary directory
 * for the save and load pages.
 */
#include "admin/editor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admin/interface.h"
#include "core/filebuf.h"
#include "testutil.h"
#include "config/xml.h"

namespace {

// One section with a global form and two subsections, the second hidden from the editor.
const std::string EDIT_SCHEMA = R"(<section><edtest>
<comment>Edit test</comment><desc>Editor fixture</desc>
<select><days><mon><comment>Monday</comment></mon><tue/><wed><value>true</value></wed></days></select>
<global>
 <limit n="0"><comment>Limit</comment><value>5</value><type>INT</type><desc>a 'quoted' tip</desc></limit>
 <on n="1"><comment>On</comment><value>true</value><type>BOOL</type><desc/></on>
 <proxy n="2"><comment>Proxy</comment><value>old</value><type>STRING</type><desc/><optional>true</optional></proxy>
</global>
<template><ruletpl>
 <name n="0"><comment>Name</comment><value/><type>STRING</type><desc/></name>
 <port n="1"><comment>Port</comment><value>80</value><type>INT</type><desc/></port>
 <days n="2"><comment>Days</comment><value>days</value><type>STRING_SELECT_MANY</type><desc/></days>
 <note n="3"><comment>Note</comment><value/><type>MULTILINE_STRING</type><desc/></note>
 <span n="4"><comment>Span</comment><value>1,10</value><type>INT_RANGE</type><desc/></span>
 <first n="5"><comment>First</comment><value>days</value><type>STRING_SELECT_ONE</type><desc/></first>
 <hidden n="6"><comment>Hidden</comment><value>x</value><type>STRING</type><desc/><enabled>false</enabled></hidden>
</ruletpl></template>
<subsection>
 <rule><comment>Rules</comment><template>ruletpl</template><desc>the rules</desc></rule>
 <locked><comment>Locked</comment><template>ruletpl</template><desc>off</desc><enabled>false</enabled></locked>
</subsection>
</edtest></section>)";

// Index k in this array is the field whose form input is named F<k>: F0 is limit, F1 is on, F2 is
// proxy, as GlobalSettings uses them.
constexpr FieldSpec EDIT_GLOBAL[] = {{"limit", FT_INT}, {"on", FT_BOOL}, {"proxy", FT_STRING}};
// Positions follow the n attributes of ruletpl in the schema. The last field, hidden, is disabled
// there, so the form has no F6 row.
constexpr FieldSpec RULE_FIELDS[] = {{"name", FT_STRING}, {"port", FT_INT},
                                     {"days", FT_STRING_SELECT_MANY}, {"note", FT_MULTILINE_STRING},
                                     {"span", FT_INT_RANGE}, {"first", FT_STRING_SELECT_ONE},
                                     {"hidden", FT_STRING}};
// Both subsections use the same rule template. locked is disabled in the schema, and the tests
// expect actions and dialogs aimed at it to do nothing.
constexpr SubsectionSpec EDIT_SUBSECTIONS[] = {{"rule", RULE_FIELDS}, {"locked", RULE_FIELDS}};
constexpr SectionSpec EDIT_SPEC = {"edtest", EDIT_GLOBAL, EDIT_SUBSECTIONS};

// update only counts its calls. Tests read updates to see whether an action ran the commit step,
// which happens for a refused add as well (AddAppendsOrReportsEveryBadField expects 2 after one
// good and one bad add).
class EditSection : public Section {
 public:
  EditSection() : Section(EDIT_SPEC) {}
  void update() override { ++updates; }
  int updates = 0;
};

using Args = std::map<std::string, std::string>;

// Entries are made through operator[], so a key given with an empty value is still present in the
// map, as the empty id in MissingIdChangesNothing needs.
CGIMap cgi(const Args &values) {
  CGIMap m;
  for (const auto &[k, v] : values) m[k] = v;
  return m;
}

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure here skips the test body, and the section is built only after the schema
    // text has loaded.
    ASSERT_TRUE(schema_load_text(EDIT_SCHEMA, &error)) << error;
    section = std::make_unique<EditSection>();
    // Field 0 is the name, so the rules read a, b, c in order. names() and ids() return them in
    // that order, and most expectations are written against it.
    for (const char *name : {"a", "b", "c"}) {
      Item item(rules());
      item.fields[0].parse(name);
      rules().items.push_back(std::move(item));
    }
    // Gives the disabled subsection a real id, so a delete aimed at it has a target.
    locked().items.push_back(Item(locked()));
  }

  // Indexes follow the order of EDIT_SUBSECTIONS: 0 is rule, 1 is locked.
  Subsection &rules() { return section->subsections[0]; }
  Subsection &locked() { return section->subsections[1]; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Item &i : section->subsections[0].items) out.push_back(i.fields[0].text);
    return out;
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const Item &i : section->subsections[0].items) out.push_back(i.id);
    return out;
  }
  // Reads the id at call time. After an action reorders the items, the same k may name a different
  // item.
  std::string id_of(int k) { return std::to_string(rules().items[k].id); }

  // emplace never replaces an existing key, so a test that passes its own section keeps it;
  // otherwise the section is edtest. The result is the error list from editor_action, which is
  // empty both on success and when the action is ignored.
  StringList act(Args args) {
    args.emplace("section", "edtest");
    return editor_action(*section, cgi(args));
  }

  // A page request as the interface hands it over: a POST from its own page carrying the
  // session's token, unless told otherwise.
  std::string page(void (*handler)(InterfaceRequest &), Args args, bool post = true,
                   bool with_token = true) {
    // The page is written into this local buffer and copied into a string before the buffer goes
    // out of scope.
    Filebuf buffer;
    InterfaceRequest req;
    req.page = &buffer;
    req.post = post;
    // referer_ok is always true here, so only the POST flag and the token vary between calls.
    req.referer_ok = true;
    req.token = "t0ken";
    // With with_token false the helper adds nothing, so a test can pass its own wrong token or
    // none at all.
    if (with_token) args.emplace("token", "t0ken");
    req.args = cgi(args);
    handler(req);
    return std::string(buffer.view());
  }

  std::unique_ptr<EditSection> section;
};

// ---- field names and the form ------------------------------------------------------------

TEST(EditorNames, FieldNamesHaveNoLengthLimit) {
  struct Case {
    std::size_t k;
    const char *suffix;
    const char *expected;
  };
  // The name is "F" followed by the index, and "_" plus the suffix when the suffix is non-empty;
  // for example 12 and "2" give F12_2. The last case shows that no digit limit applies.
  for (const Case &c : std::vector<Case>{{0, "", "F0"},
                                         {7, "active", "F7_active"},
                                         {12, "2", "F12_2"},
                                         {1000, "mon", "F1000_mon"},
                                         {123456789, "", "F123456789"}}) {
    EXPECT_EQ(editor_field_name(c.k, c.suffix), c.expected);
  }
}

TEST(EditorNames, Ids) {
  // Only plain decimal digits are accepted. An empty text, a sign, letters, a leading space and a
  // value too large for an int all give nullopt.
  const std::vector<std::pair<const char *, std::optional<int>>> cases = {
      {"", std::nullopt},    {"0", 0},           {"42", 42},
      {"abc", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {"4x", std::nullopt},  {" 4", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto &[text, expected] : cases) EXPECT_EQ(editor_id(text), expected) << text;
}

// Reverses the five entities the pages write, scanning left to right. "&amp;lt;" becomes "&lt;"
// rather than "<", because the scan moves past each entity it replaces.
std::string unescaped(const std::string &text) {
  static const std::vector<std::pair<std::string, char>> entities = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto &[entity, c] : entities) {
      if (text.compare(at, entity.size(), entity) == 0) {
        out += c;
        at += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

// What a browser submits for a form: text inputs and text areas as they are, the ticked
// radio buttons and check boxes, the selected option of each list.
CGIMap submitted(const std::string &html) {
  CGIMap m;
  // Matches the exact attribute order the form rows are written in: type, name, optional size,
  // optional value, optional checked.
  const std::regex input(R"re(<input type="(text|radio|checkbox|hidden)" name="([^"]+)"( size="\d+")?( value="([^"]*)")?( checked)?>)re");
  for (std::sregex_iterator i(html.begin(), html.end(), input), e; i != e; ++i) {
    const std::string kind = (*i)[1];
    // Group 6 is " checked". Unticked radio buttons and check boxes submit nothing, and a ticked
    // check box submits "on" whatever value it carries.
    if ((kind == "radio" || kind == "checkbox") && !(*i)[6].matched) continue;
    m[(*i)[2]] = kind == "checkbox" ? "on" : unescaped((*i)[5]);
  }
  const std::regex area(R"re(<textarea name="([^"]+)"[^>]*>([^<]*)</textarea>)re");
  for (std::sregex_iterator i(html.begin(), html.end(), area), e; i != e; ++i)
    m[(*i)[1]] = unescaped((*i)[2]);
  // Without the multiline flag, '.' does not match a newline, so this matches only a select
  // written on one line.
  const std::regex select(R"re(<select name="([^"]+)">(.*?)</select>)re");
  const std::regex chosen(R"re(<option value="([^"]*)" selected>)re");
  for (std::sregex_iterator i(html.begin(), html.end(), select), e; i != e; ++i) {
    const std::string options = (*i)[2];
    std::smatch s;
    // Only the first option marked selected is taken. A select with no selected option adds no
    // entry.
    if (std::regex_search(options, s, chosen)) m[(*i)[1]] = unescaped(s[1]);
  }
  return m;
}

TEST_F(EditorTest, FormRowsReadBackIntoTheSameValues) {
  Item &item = rules().items[1];
  // Stands in for request arguments: any name missing from the table reads as empty. F2_mon and
  // F2_wed tick two days of the many-select, and F4 with F4_2 are the two ends of the range.
  StringList errors = item.read([](const std::string &name) -> std::string {
    const Args values = {{"F0", "b&<\"'"}, {"F1", "8080"}, {"F2_mon", "on"}, {"F2_wed", "on"},
                         {"F3", "line one\nline two"}, {"F4", "3"}, {"F4_2", "7"}, {"F5", "tue"}};
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  });
  ASSERT_TRUE(errors.empty()) << errors.join('|');

  // The values go from text to form, back to text through submitted(), and into a fresh copy of
  // the template fields. Both text and int_value must match what was read the first time.
  const std::string html = editor_form_rows(item.fields);
  EXPECT_EQ(html.find("Hidden"), std::string::npos) << "a disabled field has no row";
  EXPECT_NE(html.find("entryfieldodd"), std::string::npos);
  const CGIMap form = submitted(html);
  EXPECT_FALSE(form.has("F6"));

  // A copy of the subsection's template fields, so reading into it leaves item 1 untouched.
  FieldVector fresh = rules().fields;
  errors = fresh.read([&](const std::string &name) { return form.get(name); });
  ASSERT_TRUE(errors.empty()) << errors.join('|');
  // Stops before field 6, the disabled one, which has no row to read back.
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(fresh[k].text, item.fields[k].text) << item.fields[k].name;
    EXPECT_EQ(fresh[k].int_value, item.fields[k].int_value) << item.fields[k].name;
  }
  EXPECT_EQ(fresh[0].text, "b&<\"'");
}

TEST_F(EditorTest, OptionalFieldAndTooltipInTheGlobalForm) {
  // Making the optional proxy field active is what makes its box render checked.
  section->globals[2].active = true;
  const std::string html = editor_form_rows(section->globals);
  // The expected text shows the quote written as &#39; and that ampersand then escaped again to
  // &amp;.
  EXPECT_NE(html.find("name=\"F2_active\" checked>active"), std::string::npos) << html;
  // The quote of the description cannot end the script string of the tool tip.
  EXPECT_NE(html.find("EnterContent('Limit','a &amp;#39;quoted&amp;#39; tip')"), std::string::npos)
      << html;
  EXPECT_EQ(html.find("a 'quoted"), std::string::npos);
}

// ---- actions -----------------------------------------------------------------------------

TEST_F(EditorTest, AddAppendsOrReportsEveryBadField) {
  // A fully valid add appends at the end and runs update once.
  EXPECT_TRUE(act({{"action", "add"}, {"subsection", "rule"}, {"F0", "d"}, {"F1", "81"},
                   {"F4", "1"}, {"F4_2", "2"}}).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(rules().items[3].fields[1].int_value, 81);
  EXPECT_EQ(section->updates, 1);

  // Every bad field is reported, in field order, not just the first. F4 of 0 is below the range
  // 1,10 given in the schema.
  const StringList errors = act({{"action", "add"}, {"subsection", "rule"}, {"F0", "e"},
                                 {"F1", "abc"}, {"F4", "0"}, {"F4_2", "2"}});
  EXPECT_EQ(errors, (StringList{"Port must be an integer",
                                "Span must be a couple of integers between 1 and 10 inclusive"}));
  EXPECT_EQ(rules().items.size(), 4u);
  EXPECT_EQ(section->updates, 2) << "update runs after a refused change too";
}

// For both a disabled and an unknown subsection, add and delete return no errors, leave both lists
// alone and never call update, unlike a refused add in the visible subsection.
TEST_F(EditorTest, HiddenOrUnknownSubsectionChangesNothing) {
  for (const char *sub : {"locked", "nosuch"}) {
    EXPECT_TRUE(act({{"action", "add"}, {"subsection", sub}, {"F0", "x"}}).empty());
    EXPECT_TRUE(act({{"action", "delete"}, {"subsection", sub},
                     {"id", std::to_string(locked().items[0].id)}}).empty());
  }
  EXPECT_EQ(locked().items.size(), 1u);
  EXPECT_EQ(rules().items.size(), 3u);
  EXPECT_EQ(section->updates, 0);
}

// Edit changes the item in place and keeps its id. When any field fails, no field is taken, which
// is why the name stays B.
TEST_F(EditorTest, EditKeepsTheIdAndRefusesBadValuesWhole) {
  const int id = rules().items[1].id;
  EXPECT_TRUE(act({{"action", "edit"}, {"id", id_of(1)}, {"F0", "B"}, {"F1", "99"},
                   {"F4", "2"}, {"F4_2", "3"}}).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(rules().items[1].id, id);
  EXPECT_EQ(rules().items[1].fields[1].int_value, 99);

  EXPECT_EQ(act({{"action", "edit"}, {"id", id_of(1)}, {"F0", "changed"}, {"F1", "x"},
                 {"F4", "2"}, {"F4_2", "3"}}),
            StringList{"Port must be an integer"});
  EXPECT_EQ(rules().items[1].fields[0].text, "B") << "the good field is not taken either";
}

// The clone goes right after its original with a new id, and the original keeps its id. before[1]
// is b's id, so deleting by it removes b even though b is now at index 2. Two actions give two
// updates.
TEST_F(EditorTest, DeleteAndClone) {
  const std::vector<int> before = ids();
  EXPECT_TRUE(act({{"action", "clone"}, {"id", id_of(0)}}).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(rules().items[0].id, before[0]);
  EXPECT_NE(rules().items[1].id, before[0]);
  EXPECT_TRUE(act({{"action", "delete"}, {"id", std::to_string(before[1])}}).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "a", "c"}));
  EXPECT_EQ(section->updates, 2);
}

// Moving past an edge leaves the order as it was but still costs one update. Up and down swap
// neighbours and keep the id, while a top or bottom that really moves the item gives it a new id.
// An unknown direction changes nothing but still runs update once.
TEST_F(EditorTest, Shift) {
  struct Case {
    const char *direction;
    int index;
    std::vector<std::string> order;
    bool new_id;  // the moved item is a copy
  };
  const std::vector<Case> cases = {
      {"up", 0, {"a", "b", "c"}, false},     {"up", 1, {"b", "a", "c"}, false},
      {"down", 2, {"a", "b", "c"}, false},   {"down", 0, {"b", "a", "c"}, false},
      {"top", 1, {"b", "a", "c"}, true},     {"top", 0, {"a", "b", "c"}, false},
      {"bottom", 0, {"b", "c", "a"}, true},  {"bottom", 2, {"a", "b", "c"}, false},
      {"sideways", 1, {"a", "b", "c"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.index));
    // Rebuilds the section for each case, so every case starts from a, b, c with updates at 0.
    SetUp();
    const std::string moved = rules().items[c.index].fields[0].text;
    const int id = rules().items[c.index].id;
    EXPECT_TRUE(act({{"action", "shift"}, {"direction", c.direction}, {"id", id_of(c.index)}}).empty());
    EXPECT_EQ(names(), c.order);
    // The moved item is found by name, because its index may have changed; a, b and c are unique.
    for (const Item &i : rules().items) {
      if (i.fields[0].text == moved) {
        EXPECT_EQ(i.id != id, c.new_id);
      }
    }
    EXPECT_EQ(section->updates, 1);
  }
}

TEST_F(EditorTest, MissingIdChangesNothing) {
  // For each of the four id-based actions, an empty, a non-numeric and an unknown id give the same
  // single message. The direction and F1 arguments are there so shift and edit have their other
  // inputs.
  for (const char *id : {"", "abc", "999999"}) {
    for (const char *action : {"edit", "delete", "clone", "shift"}) {
      EXPECT_EQ(act({{"action", action}, {"id", id}, {"direction", "top"}, {"F1", "1"}}),
                StringList{"Entry ID doesn't exist"})
          << action << " " << id;
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(section->globals[0].int_value, 5) << "no id is no reason to write the globals";
  EXPECT_EQ(section->updates, 0);
}

TEST_F(EditorTest, GlobalSettings) {
  // An empty or unknown action is ignored without an update, even though it carries a global
  // value.
  EXPECT_TRUE(act({{"action", ""}, {"F0", "1"}}).empty());
  EXPECT_TRUE(act({{"action", "bogus"}, {"F0", "1"}}).empty());
  EXPECT_EQ(section->globals[0].int_value, 5);
  EXPECT_EQ(section->updates, 0);

  section->globals[2].active = true;
  // Every global field is read. Only the exact text "true" sets the boolean, so TRUE gives 0. The
  // missing F2_active switches proxy off, and its text stays "old" although F2 was sent.
  EXPECT_TRUE(act({{"action", "global"}, {"F0", "12"}, {"F1", "TRUE"}, {"F2", "new"}}).empty());
  EXPECT_EQ(section->globals[0].int_value, 12);
  EXPECT_EQ(section->globals[1].int_value, 0) << "only the exact radio value is true";
  EXPECT_FALSE(section->globals[2].active) << "an unticked box switches the field off";
  EXPECT_EQ(section->globals[2].text, "old");

  // The refused change takes neither limit nor the valid on. It still runs update, which brings
  // the count to 2.
  EXPECT_EQ(act({{"action", "global"}, {"F0", "x"}, {"F1", "true"}}),
            StringList{"Limit must be an integer"});
  EXPECT_EQ(section->globals[0].int_value, 12);
  EXPECT_EQ(section->globals[1].int_value, 0);
  EXPECT_EQ(section->updates, 2);
}

// ---- the pages ---------------------------------------------------------------------------

TEST_F(EditorTest, ChangesOnlyByPostWithTheToken) {
  const Args del = {{"section", "edtest"}, {"action", "delete"}, {"id", id_of(0)}};
  // Three rejected requests: a GET, a POST without a token, and a POST whose token "other" differs
  // from the session's t0ken.
  page(editor_page_config, del, /*post=*/false);
  page(editor_page_config, del, true, /*with_token=*/false);
  Args wrong = del;
  wrong["token"] = "other";
  page(editor_page_config, wrong, true, false);
  EXPECT_EQ(rules().items.size(), 3u);
  // Only the POST that carries the right token deletes a, and the page rendered afterwards must
  // offer its own actions as token-carrying forms.
  const std::string html = page(editor_page_config, del);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
  EXPECT_NE(html.find("edtest section"), std::string::npos);
  // Every change offered on the page is a form carrying the token.
  EXPECT_EQ(html.find("action=delete"), std::string::npos);
  EXPECT_NE(html.find("<input type=\"hidden\" name=\"action\" value=\"delete\">"),
            std::string::npos);
  EXPECT_NE(html.find("name=\"token\" value=\"t0ken\""), std::string::npos);
}

TEST_F(EditorTest, PageTextsAreEscaped) {
  // A name with markup and a newline is shown escaped, with the newline turned into <br>. The
  // search text is echoed back inside the input value, also escaped.
  rules().items[0].fields[0].parse("<script>alert(1)</script>\nnext");
  const std::string html =
      page(editor_page_config, {{"section", "edtest"}, {"matchvalue", "script|'\"><i>"}});
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;<br>next"), std::string::npos);
  EXPECT_NE(html.find("value=\"script|&#39;&quot;&gt;&lt;i&gt;\""), std::string::npos);
}

TEST_F(EditorTest, Search) {
  // Only b's port is 8080, so a port search can find only b.
  rules().items[1].fields[1].parse("8080");
  struct Case {
    Args args;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{{"matchvalue", "^B$"}}, {"b"}},                    // case ignored
      {{{"matchname", "^port$"}, {"matchvalue", "8080"}}, {"b"}},
      {{{"matchname", "^name$"}, {"matchvalue", "8080"}}, {}},  // one field must match both
      {{{"matchname", "^nosuch$"}}, {}},
      {{{"matchname", "(unclosed"}}, {}},
  };
  for (const Case &c : cases) {
    // An empty section searches all sections, and the results must be the same as a search of
    // edtest alone.
    for (const char *where : {"edtest", ""}) {  // one section, or all of them
      Args args = c.args;
      args["section"] = where;
      const std::string html = page(editor_page_config, args);
      SCOPED_TRACE(html);
      for (const char *name : {"a", "b", "c"}) {
        // A rule counts as shown when its name appears as a whole table cell.
        const bool expected = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
        EXPECT_EQ(html.find("<td>" + std::string(name) + "</td>") != std::string::npos, expected)
            << name;
      }
      EXPECT_EQ(html.find("value=\"global\""), std::string::npos) << "no global form in a search";
    }
  }
}

TEST_F(EditorTest, ItemDialogs) {
  // Without an id the dialog is an add form filled with template defaults, such as port 80.
  std::string html = page(editor_page_config,
                          {{"section", "edtest"}, {"subsection", "rule"}, {"dialog", "show"}});
  EXPECT_NE(html.find("name=\"action\" value=\"add\""), std::string::npos);
  EXPECT_NE(html.find("name=\"F1\" size=\"20\" value=\"80\""), std::string::npos) << "defaults";

  // With an id it is an edit form carrying that id as a hidden field and the item's current
  // values.
  html = page(editor_page_config, {{"section", "edtest"}, {"subsection", "rule"},
                                   {"dialog", "show"}, {"id", id_of(2)}});
  EXPECT_NE(html.find("name=\"action\" value=\"edit\""), std::string::npos);
  EXPECT_NE(html.find("name=\"id\" value=\"" + id_of(2) + "\""), std::string::npos);
  EXPECT_NE(html.find("value=\"c\""), std::string::npos);

  // Collects log lines while it is alive, so the Bad Request line from the unknown id can be
  // checked.
  LogCapture log;
  html = page(editor_page_config, {{"section", "edtest"}, {"subsection", "rule"},
                                   {"dialog", "show"}, {"id", "999999"}});
  EXPECT_TRUE(log.has("interface: Bad Request"));
  EXPECT_EQ(html.find("entryeditdialog"), std::string::npos);

  html = page(editor_page_config, {{"section", "edtest"}, {"subsection", "locked"},
                                   {"dialog", "show"}});
  EXPECT_EQ(html.find("entryeditdialog"), std::string::npos) << "hidden subsection";

  // A refused add shows the messages instead of the form.
  html = page(editor_page_config, {{"section", "edtest"}, {"subsection", "rule"},
                                   {"action", "add"}, {"F1", "<b>"}});
  EXPECT_NE(html.find("<li>Port must be an integer</li>"), std::string::npos);
  EXPECT_EQ(html.find("value=\"add\""), std::string::npos);
  EXPECT_EQ(rules().items.size(), 3u);
}

// ---- load and save -----------------------------------------------------------------------

class EditorFilesTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array; on
    // success it holds the directory's name.
    char pattern[] = "/tmp/editor_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // Removes only these names. missing.xml and a:b.xml are never created, and rmdir fails if
    // anything else is left in the directory.
    for (const char *name : {"/saved.xml", "/good.xml", "/flawed.xml", "/broken.xml"})
      std::remove((dir + name).c_str());
    rmdir(dir.c_str());
  }
  void write(const std::string &name, const std::string &text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next step reads it.
    std::ofstream(dir + name) << text;
  }
  std::string dir;
};

TEST_F(EditorFilesTest, SaveThenLoad) {
  // A GET only shows the form and writes no file. A POST saves the three rules, and saving into a
  // folder that does not exist reports failure.
  std::string html = page(editor_page_save, {{"filename", dir + "/saved.xml"}}, false);
  EXPECT_NE(html.find("Save settings"), std::string::npos);
  EXPECT_EQ(access((dir + "/saved.xml").c_str(), F_OK), -1) << "a GET writes nothing";

  html = page(editor_page_save, {{"filename", dir + "/saved.xml"}});
  EXPECT_NE(html.find("File saved"), std::string::npos);
  std::stringstream saved;
  saved << std::ifstream(dir + "/saved.xml").rdbuf();
  EXPECT_NE(saved.str().find("<name>b</name>"), std::string::npos) << saved.str();

  html = page(editor_page_save, {{"filename", dir + "/no/such/folder/x.xml"}});
  EXPECT_NE(html.find("Saved failed"), std::string::npos);

  rules().items.clear();
  // Loading with overwrite replaces the emptied list with a, b, c. Loading without overwrite
  // appends the file's three items to them, giving 6.
  html = page(editor_page_load, {{"filename", dir + "/saved.xml"}, {"overwrite", "yes"}});
  EXPECT_NE(html.find("File loaded"), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  html = page(editor_page_load, {{"filename", dir + "/saved.xml"}, {"overwrite", "no"}});
  EXPECT_EQ(rules().items.size(), 6u) << "without overwrite the items are appended";
}

TEST_F(EditorFilesTest, FlawedDocumentsChangeNothing) {
  // One bad integer fails the whole load, and nothing else in the document is taken, not even the
  // valid on value or the rule z. A truncated document, a missing file and a name containing a
  // colon also fail, and update never runs.
  write("/flawed.xml",
        "<quillmoss><edtest><limit>notanumber</limit><on>true</on><rule><name>z</name></rule>"
        "</edtest></quillmoss>");
  write("/broken.xml", "<quillmoss><edtest>");
  for (const std::string &path : {dir + "/flawed.xml", dir + "/broken.xml",
                                  dir + "/missing.xml", dir + "/a:b.xml"}) {
    const std::string html = page(editor_page_load, {{"filename", path}, {"overwrite", "yes"}});
    EXPECT_NE(html.find("Load failed"), std::string::npos) << path;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(section->globals[0].int_value, 5);
  EXPECT_EQ(section->updates, 0);

  // A GET with a file name only shows the form, pre-filled with the configuration file.
  configfile = "/etc/quillmoss/<x>.xml";
  const std::string html = page(editor_page_load, {{"filename", dir + "/flawed.xml"}}, false);
  EXPECT_NE(html.find("value=\"/etc/quillmoss/&lt;x&gt;.xml\""), std::string::npos);
  configfile.clear();
}

}  // namespace
