/*
 * Tests HTMLStream, an incremental parser that keeps its input and builds a tree of tag and text
 * nodes. The nodes are linked through parent, child, next and previous pointers. Input arrives
 * through Add, and Add(nullptr, 0) marks the end so held-back trailing text is flushed. The
 * helpers shape and check_links walk the tree without recursion, so 100000-node trees cannot
 * overflow the stack. The tests cover the tag parser, the tree grammar, independence from how
 * input is split, and the caps on attributes, names, nesting and nodes. They also cover the
 * escaped diagnostic table and page built from the tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hstream.h"
#include "core/log.h"

namespace {

// Compact form of a tree: tag names, texts in double quotes, "?" for markup without a name,
// children in brackets.
std::string shape(const HTMLStream &s) {
  // This is a pre-order walk. Going down to a child opens a bracket, climbing to a parent closes
  // one, and climbing past a top-level node ends the walk. For "<b><i>x</b></i>y" it gives b[i
  // "x"] "y".
  std::string out;
  const htmlstream_node *n = s.root();
  while (n) {
    // Siblings are separated by one space, except directly after an opening bracket.
    if (!out.empty() && out.back() != '[') out += ' ';
    if (n->tag) out += n->tag->name;
    else if (n->text) out += '"' + *n->text + '"';
    else out += '?';
    if (n->child) {
      out += '[';
      n = n->child;
      continue;
    }
    while (n && !n->next) {
      n = n->parent;
      // A bracket closes only when a real parent is reached, so leaving the last top-level node
      // adds none.
      if (n) out += ']';
    }
    if (n) n = n->next;
  }
  return out;
}

// Checks that every link agrees with its reverse and that the walk reaches every node;
// returns the deepest level, or -1 when a link is broken.
int check_links(const HTMLStream &s) {
  // Beyond the link checks, each node's depth must lie in 0..HTMLSTREAM_NESTING_LIMIT. Counting
  // visited nodes against node_count catches nodes the links cannot reach.
  const htmlstream_node *n = s.root();
  // The root must have no parent and no previous sibling.
  if (n && (n->parent || n->previous)) return -1;
  std::size_t seen = 0;
  int level = 0, deepest = 0;
  while (n) {
    ++seen;
    deepest = std::max(deepest, level);
    if (n->depth < 0 || n->depth > HTMLSTREAM_NESTING_LIMIT) return -1;
    // A next sibling must point back to this node and share its parent.
    if (n->next && (n->next->previous != n || n->next->parent != n->parent)) return -1;
    // A first child must point up to this node and have no previous sibling.
    if (n->child && (n->child->parent != n || n->child->previous)) return -1;
    if (n->child) {
      n = n->child;
      ++level;
      continue;
    }
    while (n && !n->next) {
      n = n->parent;
      --level;
    }
    if (n) n = n->next;
  }
  // level counts from 0 at the top, so a flat list of siblings returns 0.
  return seen == s.node_count() ? deepest : -1;
}

std::string parse_whole(const std::string &html) {
  HTMLStream s;
  // Add returns the total number of bytes held so far. The end marker adds none, so both calls
  // report the whole length.
  EXPECT_EQ(s.Add(html.data(), html.size()), html.size());
  EXPECT_EQ(s.Add(nullptr, 0), html.size());
  EXPECT_GE(check_links(s), 0) << html;
  return shape(s);
}

class HtmlStreamLog : public ::testing::Test {
 protected:
  // Log lines go to this test's buffer only while it runs. TearDown detaches it so no later putlog
  // writes into a destroyed buffer.
  void SetUp() override { log_buffer = &lines_; }
  void TearDown() override { log_buffer = nullptr; }
  // Counts the lines containing the fragment, so a message repeated on every capped node would
  // count more than once.
  int count_logged(const std::string &fragment) const {
    int n = 0;
    for (const auto &l : lines_.lines()) n += l.find(fragment) != std::string::npos;
    return n;
  }
  LogBuffer lines_{50};
};

// ---- tag parsing --------------------------------------------------------------------------

struct TagCase {
  std::string text;
  // For a null name the parser must return no tag at all.
  const char *name;  // null: no tag
  std::vector<std::pair<std::string, std::string>> attributes;
};

TEST(HtmlTagParse, NamesAndAttributes) {
  // These cases cover quoted and bare values, attributes without values, and case kept as written.
  // They also show that '>' inside quotes does not end the tag, that an unclosed quote runs to the
  // end, that a name-less attribute is dropped, that a trailing "/" is not part of the name, and
  // that a tag still forms without '>'.
  const TagCase cases[] = {
      {"<a href=\"x y\" target=_blank>", "a", {{"href", "x y"}, {"target", "_blank"}}},
      {"<input disabled name=x>", "input", {{"disabled", ""}, {"name", "x"}}},
      {"<img src='a b.png' alt = \"t\">", "img", {{"src", "a b.png"}, {"alt", "t"}}},
      {"<P CLASS=\"A\">", "P", {{"CLASS", "A"}}},
      {"<a\n\thref=\"x\"\r\nid=y>", "a", {{"href", "x"}, {"id", "y"}}},
      {"<a title=\"x=y>z\">", "a", {{"title", "x=y>z"}}},
      {"<a title=\"open>", "a", {{"title", "open"}}},
      {"<a href=>", "a", {{"href", ""}}},
      {"<a =x b>", "a", {{"b", ""}}},
      {"<br/>", "br", {}},
      {"<br />", "br", {}},
      {"<a href=/x/>", "a", {{"href", "/x/"}}},
      {"<!DOCTYPE html>", "!DOCTYPE", {{"html", ""}}},
      {"<a", "a", {}},
      {"<>", nullptr, {}},
      {"< >", nullptr, {}},
      {"<", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const auto &c : cases) {
    auto tag = htmlstream_tag_parse(c.text);
    if (!c.name) {
      EXPECT_EQ(tag, nullptr) << c.text;
      continue;
    }
    ASSERT_TRUE(tag) << c.text;
    EXPECT_EQ(tag->name, c.name) << c.text;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &a : tag->attributes) got.emplace_back(a.name, a.value);
    EXPECT_EQ(got, c.attributes) << c.text;
  }
}

TEST(HtmlTagParse, SizesAreBounded) {
  std::string many = "<a";
  // 200 attributes, far more than the cap, to show which ones survive.
  for (int i = 0; i < 200; ++i) many += " k" + std::to_string(i) + "=v";
  many += ">";
  auto tag = htmlstream_tag_parse(many);
  ASSERT_TRUE(tag);
  ASSERT_EQ(tag->attributes.size(), HTMLSTREAM_ATTRS_MAX);
  // The survivors are the first ones in order, k0 through k(MAX-1).
  EXPECT_EQ(tag->attributes.back().name, "k" + std::to_string(HTMLSTREAM_ATTRS_MAX - 1));

  const std::string long_name(HTMLSTREAM_NAME_MAX * 4, 'n');
  tag = htmlstream_tag_parse("<" + long_name + " " + long_name + "=1>");
  ASSERT_TRUE(tag);
  // Over-long tag and attribute names are cut to HTMLSTREAM_NAME_MAX rather than rejected.
  EXPECT_EQ(tag->name.size(), HTMLSTREAM_NAME_MAX);
  ASSERT_EQ(tag->attributes.size(), 1u);
  EXPECT_EQ(tag->attributes[0].name.size(), HTMLSTREAM_NAME_MAX);

  // Only the first HTMLSTREAM_TAG_MAX bytes of an element are read.
  const std::string huge = "<a v=\"" + std::string(HTMLSTREAM_TAG_MAX * 3, 'x') + "\" late=1>";
  tag = htmlstream_tag_parse(huge);
  ASSERT_TRUE(tag);
  // late=1 lies past the bytes read, so only the cut value of v remains.
  ASSERT_EQ(tag->attributes.size(), 1u);
  EXPECT_LT(tag->attributes[0].value.size(), HTMLSTREAM_TAG_MAX);
}

// ---- incremental parsing ----------------------------------------------------------------

struct TreeCase {
  std::string html;
  std::string expected;
};

const TreeCase TREE_CASES[] = {
    {"<html><body><p class=\"x\">Hello <b>world</b></p><!-- note > -- --> tail</body></html>",
     "html[body[p[\"Hello \" b[\"world\"]] \"<!-- note > -- --> tail\"]]"},
    {"<ul>\n  <li>a\n  <li>b\n</ul>\n", "ul[li \"a\n  \" li \"b\n\"]"},
    {"<p>  \n\t </p>", "p"},                      // white space alone makes no node
    {"text <a href", "\"text <a href\""},         // unfinished markup at the end is text
    {"a</zzz>b", "\"ab\""},                       // an unmatched closing tag changes nothing
    {"</p>stray", "\"stray\""},
    {"<DIV>x</div>", "DIV[\"x\"]"},               // names compare ignoring case
    {"<b>x<br>y</b>", "b[\"x\" br \"y\"]"},       // "</b>" closes b, not br
    {"<div><div></div>x</div>", "div[div \"x\"]"},  // an element closes once
    {"<b><i>x</b></i>y", "b[i \"x\"] \"y\""},     // misnested: the stray "</i>" is ignored
    {"a < b and c > d", "\"a < b and c > d\""},   // "<" before a space is text
    {"<a <b>c</b>", "\"<a \" b[\"c\"]"},
    {"<>x<p>", "\"<>x\" p"},                    // so is "<" before ">"
    {"x<!-- <p> -->y", "\"x<!-- <p> -->y\""},
    {"<!-- a-><p> --><i>", "\"<!-- a-><p> -->\" i"},  // only "-->" ends a comment
    {"<!--><i>", "\"<!-->\" i"},
    {"a<!-- b", "\"a<!-- b\""},
    {"<!DOCTYPE html><title>T</title>", "!DOCTYPE title[\"T\"]"},
    {"", ""},
};

TEST(HtmlStream, BuildsTheTree) {
  for (const auto &c : TREE_CASES) EXPECT_EQ(parse_whole(c.html), c.expected) << c.html;
}

TEST(HtmlStream, SameTreeWhateverTheSplit) {
  for (const auto &c : TREE_CASES) {
    // Each cut point splits the input into two Adds, so every possible chunk boundary must leave
    // the tree unchanged.
    for (std::size_t cut = 1; cut < c.html.size(); ++cut) {
      HTMLStream s;
      s.Add(c.html.data(), cut);
      s.Add(c.html.data() + cut, c.html.size() - cut);
      s.Add(nullptr, 0);
      EXPECT_EQ(shape(s), c.expected) << c.html << " cut at " << cut;
    }
    HTMLStream bytes;
    // Feeding one byte per call is the finest split. The final Add still reports the full length.
    for (char ch : c.html) bytes.Add(&ch, 1);
    EXPECT_EQ(bytes.Add(nullptr, 0), c.html.size());
    EXPECT_EQ(shape(bytes), c.expected) << c.html << " byte by byte";
    EXPECT_GE(check_links(bytes), 0) << c.html;
  }
}

TEST(HtmlStream, WaitsForTheEndBeforeTheLastText) {
  HTMLStream s;
  // "tail" is not yet a node, since more text may follow before the end.
  s.Add("<p>tail", 7);
  EXPECT_EQ(shape(s), "p");
  // A lone "<" keeps the text pending as well.
  s.Add("<", 1);  // could still become "<!--"
  EXPECT_EQ(shape(s), "p");
  s.Add(nullptr, 0);
  // The end marker flushes the pending text, and the "<" that never became markup becomes part of
  // it.
  EXPECT_EQ(shape(s), "p \"tail<\"");
}

TEST_F(HtmlStreamLog, DeepNestingIsBounded) {
  constexpr int N = 100000;
  std::string html;
  for (int i = 0; i < N; ++i) html += "<div>";
  for (int i = 0; i < N; ++i) html += "</div>";
  HTMLStream s;
  s.Add(html.data(), html.size());
  s.Add(nullptr, 0);
  // Every one of the 100000 divs still becomes a node. Only the depth is capped.
  EXPECT_EQ(s.node_count(), static_cast<std::size_t>(N));
  // The deepest level equals the limit exactly, so divs past it sit at the limit depth instead of
  // being dropped.
  EXPECT_EQ(check_links(s), HTMLSTREAM_NESTING_LIMIT);
  // The limit is logged once, not once per div past it.
  EXPECT_EQ(count_logged("HTML nesting limit 64 reached"), 1);

  const std::string rows = htmlstream_tree_text(s);
  std::size_t count = 0;
  // Each node gives one table row, so counting "<tr>" counts the nodes the page lists.
  for (std::size_t at = rows.find("<tr>"); at != std::string::npos; at = rows.find("<tr>", at + 1))
    ++count;
  EXPECT_EQ(count, static_cast<std::size_t>(N));
  // Indentation is 36 pixels per level, so the deepest rows have 36 * limit pixels and none go
  // further.
  EXPECT_NE(rows.find("padding-left:" + std::to_string(36 * HTMLSTREAM_NESTING_LIMIT) + "px"),
            std::string::npos);
  EXPECT_EQ(rows.find("padding-left:" + std::to_string(36 * (HTMLSTREAM_NESTING_LIMIT + 1)) + "px"),
            std::string::npos);
}

TEST(HtmlStream, UnclosedTagsStayFlat) {
  constexpr int N = 100000;
  std::string html;
  for (int i = 0; i < N; ++i) html += "<div>";
  // "</x>" matches no open div. An element gets children only when its closing tag arrives, so the
  // unclosed divs stay siblings at level 0.
  for (int i = 0; i < N; ++i) html += "</x>";
  HTMLStream s;
  s.Add(html.data(), html.size());
  s.Add(nullptr, 0);
  EXPECT_EQ(s.node_count(), static_cast<std::size_t>(N));
  EXPECT_EQ(check_links(s), 0);
}

TEST_F(HtmlStreamLog, NodeCountIsBounded) {
  std::string html;
  // Each "<i>x" can give two nodes, so the input offers far more than the cap.
  for (std::size_t i = 0; i < HTMLSTREAM_NODES_MAX + 5000; ++i) html += "<i>x";
  HTMLStream s;
  // Splitting the input in half checks that the cap holds across Add calls.
  s.Add(html.data(), html.size() / 2);
  s.Add(html.data() + html.size() / 2, html.size() - html.size() / 2);
  s.Add(nullptr, 0);
  EXPECT_EQ(s.node_count(), HTMLSTREAM_NODES_MAX);
  // The stream keeps every input byte even after it stops making nodes.
  EXPECT_EQ(s.data().size(), html.size());
  // Exactly one log line for the limit, even with two Adds past it.
  EXPECT_EQ(count_logged("HTML node limit " + std::to_string(HTMLSTREAM_NODES_MAX) + " reached"), 1);
  EXPECT_GE(check_links(s), 0);
}

// ---- diagnostic page ----------------------------------------------------------------------

TEST(HtmlTree, RowsAreIndentedAndEscaped) {
  const std::string html = "<a href=\"?a=1&b=2\" title='\"hi\"'>Fish & \"chips\"</a>1 &lt; 2";
  HTMLStream s;
  s.Add(html.data(), html.size());
  s.Add(nullptr, 0);
  // Attributes come back double-quoted whatever quoting they had, each followed by a space. '&'
  // and '"' are escaped, and the existing "&lt;" is escaped again, so text is shown as written.
  EXPECT_EQ(htmlstream_tree_text(s),
            "<table class=\"list\">\n"
            "<tr><td style=\"padding-left:0px\">a href=\"?a=1&amp;b=2\" "
            "title=\"&quot;hi&quot;\" </td></tr>\n"
            "<tr><td style=\"padding-left:36px\">\"Fish &amp; &quot;chips&quot;\"</td></tr>\n"
            "<tr><td style=\"padding-left:0px\">\"1 &amp;lt; 2\"</td></tr>\n"
            "</table>\n");

  // The host and path join into the title after escaping, and the style argument is placed before
  // the table.
  const std::string page = htmlstream_tree_page(s, "ex<ample>.com", "/i.html", "<style></style>");
  // rfind at position 0 checks that the page starts with the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n", 0),
            0u);
  EXPECT_NE(page.find("<title>HTML tree for ex&lt;ample&gt;.com/i.html</title>"),
            std::string::npos);
  EXPECT_LT(page.find("<style></style>"), page.find("<table class=\"list\">"));
  EXPECT_NE(page.find("</body></html>"), std::string::npos);
}

}  // namespace
