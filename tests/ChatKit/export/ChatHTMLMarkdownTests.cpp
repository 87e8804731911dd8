/*
 * Pins how chat Markdown turns into HTML, first for blocks and then inside a line. The tables of
 * cases go through expectAll, which renders each text whole and compares the exact HTML, while a
 * few direct calls look at list markers, table cells and single lines. The last three tests feed
 * very large inputs, where nesting or emphasis is given up but the text must still come out
 * complete and escaped.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/export/ChatHTML.hpp>

namespace ChatHTML = ChatKit::ChatHTML;

namespace ChatKitTests {
namespace {

// `name` is printed when a case fails, which is the only way to tell the rows of a table apart.
struct Case {
  const char* name;
  std::string markdown;
  std::string html;
};

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(ChatHTML::markdown(c.markdown), c.html) << c.name;
}

// A fence closes on a run at least as long as its opener: four backticks close three, but three do
// not close four. An unclosed block runs to the end of the text and keeps its last newline. The
// class takes the first word of the info string, and is left out when that starts with a symbol.
TEST(ChatHTMLMarkdown, Fences) {
  expectAll({
      {"language", "```swift\n  let a = 1\n    b < c\n````",
       "<pre><code class=\"language-swift\">  let a = 1\n    b &lt; c</code></pre>"},
      {"four not closed by three", "````\n```\nx\n````", "<pre><code>```\nx</code></pre>"},
      {"unclosed at the end", "~~~python\nprint(1)\n", "<pre><code>print(1)\n</code></pre>"},
      {"info with plus signs", "```c++ and more\nx\n```", "<pre><code class=\"language-c++\">x</code></pre>"},
      {"info starting with a symbol", "```{python}\nx\n```", "<pre><code>x</code></pre>"},
      {"closes a paragraph", "text\n```\ncode\n```\nafter", "<p>text</p><pre><code>code</code></pre><p>after</p>"},
  });
}

// A heading needs one to six hashes and then a space. A combining mark joins the character before
// it, so `>` or the space after `-` no longer counts as part of a marker. Rules are tried before
// lists: `* * *` is a rule, but `- -` is too short for one and becomes an item holding a hyphen.
TEST(ChatHTMLMarkdown, ParagraphsHeadingsAndRules) {
  expectAll({
      {"empty", "", ""},
      {"two lines", "one\r\ntwo", "<p>one<br>two</p>"},
      {"blank line", "one\n\ntwo", "<p>one</p><p>two</p>"},
      {"heading", "# Title #", "<h1>Title #</h1>"},
      {"heading six", "###### Six", "<h6>Six</h6>"},
      {"no space", "#Title", "<p>#Title</p>"},
      {"seven hashes", "####### Seven", "<p>####### Seven</p>"},
      {"marker with a combining mark", ">\u0338 x\n- \u0301y", "<p>&gt;\u0338 x<br>- \u0301y</p>"},
      {"rules", "* * *\n---\n___", "<hr><hr><hr>"},
      {"two hyphens", "--", "<p>--</p>"},
      {"hyphen space hyphen", "- -", "<ul><li>-</li></ul>"},
  });
}

// Deeper indentation opens a nested list, and a change between numbered and bulleted closes one
// list and starts another. Numbers may have up to nine digits and are not kept in the output. One
// leading space is enough to continue an item after a line break.
TEST(ChatHTMLMarkdown, Lists) {
  expectAll({
      {"nesting", "- a\n  - b\n- c", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>"},
      {"siblings", "* a\n+ b", "<ul><li>a</li><li>b</li></ul>"},
      {"kind change", "1. a\n- b", "<ol><li>a</li></ol><ul><li>b</li></ul>"},
      {"tab indent", "- a\n\t- b", "<ul><li>a<ul><li>b</li></ul></li></ul>"},
      {"ten digits", "1234567890. x", "<p>1234567890. x</p>"},
      {"nine digits", "123456789. x", "<ol><li>x</li></ol>"},
      {"parenthesis", "7) x", "<ol><li>x</li></ol>"},
      {"blank line inside", "- a\n\n- b", "<ul><li>a</li><li>b</li></ul>"},
      {"blank then text", "- a\n\ntext", "<ul><li>a</li></ul><p>text</p>"},
      {"continuation", "- a\n continued", "<ul><li>a<br>continued</li></ul>"},
      {"unindented after item", "- a\ntext", "<ul><li>a</li></ul><p>text</p>"},
  });
  // The tab counts as four columns and the space as one, which gives the indent of 5.
  EXPECT_EQ(ChatHTML::listItem("\t 3. x"), (ChatHTML::ListItem{5, "ol", "x"}));
  EXPECT_EQ(ChatHTML::listItem("-x"), std::nullopt);
}

// The first row is the header even without an alignment row, and rows are not padded to equal
// length. A backslash is dropped only before a bar, so `c\d` keeps its own.
TEST(ChatHTMLMarkdown, TablesAndQuotes) {
  expectAll({
      {"alignment row", "| a | b |\n|:--|--:|\n| 1 | 2 |",
       "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>"},
      {"escaped bar", "| a \\| b | c\\d |", "<table><tr><th>a | b</th><th>c\\d</th></tr></table>"},
      {"own cell count", "| a |\n| b | c |", "<table><tr><th>a</th></tr><tr><td>b</td><td>c</td></tr></table>"},
      {"nested quote", "> outer\n>> inner",
       "<blockquote><p>outer</p><blockquote><p>inner</p></blockquote></blockquote>"},
      {"quote holds a list", "> - a\n> - b\nafter",
       "<blockquote><ul><li>a</li><li>b</li></ul></blockquote><p>after</p>"},
  });
  EXPECT_EQ(ChatHTML::tableCells("||"), std::vector<std::string>{""});
}

// Code spans shield their content from emphasis. A backtick run without a partner of equal length
// ends the search for code, so the later `y` stays plain too. Underscores inside a word, accented
// letters included, are no markers. Links with a `javascript:` target stay as text, and pictures
// shrink to their alt text.
TEST(ChatHTMLMarkdown, Inline) {
  expectAll({
      {"code span", "use `a<b` here", "<p>use <code>a&lt;b</code> here</p>"},
      {"double backticks", "``a ` b``", "<p><code>a ` b</code></p>"},
      {"lone backtick", "a ` b", "<p>a ` b</p>"},
      {"unmatched run stops the search", "``x `y`", "<p>``x `y`</p>"},
      {"code keeps markers", "`**x**` **y**", "<p><code>**x**</code> <b>y</b></p>"},
      {"emphasis", "**b** __c__ *i* _j_ ~~s~~", "<p><b>b</b> <b>c</b> <i>i</i> <i>j</i> <s>s</s></p>"},
      {"identifier", "snake_case_name", "<p>snake_case_name</p>"},
      {"product", "2 * 3 * 4", "<p>2 * 3 * 4</p>"},
      {"web link", "[a & b](https://x.test/?q=1&r=\"2\")",
       "<p><a href=\"https://x.test/?q=1&amp;r=&quot;2&quot;\">a &amp; b</a></p>"},
      {"mail link with emphasis", "[**me**](mailto:me@x.test)", "<p><a href=\"mailto:me@x.test\"><b>me</b></a></p>"},
      {"other scheme", "[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"},
      {"picture", "![a cat](https://x.test/cat.png)", "<p>a cat</p>"},
      {"script", "<script>alert(\"x\")</script>", "<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</p>"},
      {"unicode word", "é_x_é *ü*", "<p>é_x_é <i>ü</i></p>"},
  });
}

// Each `>` opens one quote until the bound is reached; the marks left over, 100,000 minus the
// bound, become text of the innermost paragraph.
TEST(ChatHTMLMarkdown, DeepQuotesStopAtTheBoundAsOneEscapedParagraph) {
  const std::string deep(100'000, '>');
  const std::string html = ChatHTML::markdown(deep + " <x>");
  std::string expected;
  for (int i = 0; i < ChatHTML::maxQuoteDepth; ++i) expected += "<blockquote>";
  std::string rest;
  for (int i = 0; i < 100'000 - ChatHTML::maxQuoteDepth; ++i) rest += "&gt;";
  expected += "<p>" + rest + " &lt;x&gt;</p>";
  for (int i = 0; i < ChatHTML::maxQuoteDepth; ++i) expected += "</blockquote>";
  EXPECT_EQ(html, expected);
}

TEST(ChatHTMLMarkdown, PathologicalLineIsWrittenEscapedWithoutEmphasis) {
  std::string line;
  while (line.size() < 1'000'000) line += " *a";
  // In a short line this would turn bold; here it must stay as typed, because the unclosed stars
  // before it use up the work allowed for emphasis. The `<` shows that escaping still happens.
  line += " **ok** <";
  EXPECT_EQ(ChatHTML::inlineHTML(line), ChatHTML::escape(line));
}

// Each star follows a space and so cannot close emphasis, which makes the expected text simply the
// escaped lines.
TEST(ChatHTMLMarkdown, ManyPathologicalLinesShareOneBudget) {
  std::string line;
  while (line.size() < 20'000) line += " *a";
  std::string text, expected = "<p>";
  for (int i = 0; i < 100; ++i) {
    text += line + "\n";
    // The leading space is cut because the paragraph drops it from each line, and breaks go only
    // between lines.
    expected += (i ? "<br>" : "") + ChatHTML::escape(std::string(line.substr(1)));
  }
  EXPECT_EQ(ChatHTML::markdown(text), expected + "</p>");
}

}  // namespace
}  // namespace ChatKitTests
