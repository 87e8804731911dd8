/*
 * Checks how a reply is cut into Markdown, math, diagram, artifact and chart segments, and the
 * smaller functions that deal with fence lines, math addresses and artifact kinds. Fixed cases
 * compare whole segment lists, first with rich blocks off and then with them on. A last test feeds
 * random mixes of delimiters through both modes and checks rules that hold whatever the text is.
 */
#include <OrvaneCore/richtext/ArtifactPage.hpp>
#include <OrvaneCore/richtext/RichText.hpp>

#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

namespace OrvaneCore {
namespace {

using Segments = std::vector<RichTextSegment>;

RichTextSegment mdSegment(std::string text) { return RichTextSegment::markdown(std::move(text)); }
RichTextSegment mathSegment(std::string latex) { return RichTextSegment::math(std::move(latex)); }

// Writes a segment as its kind number, its text and, if there is one, its code, so that a failed
// comparison shows where the cuts fell.
std::string describeSegments(const Segments& list) {
  std::string out;
  for (const auto& s : list)
    out += "[" + std::to_string(static_cast<int>(s.kind)) + ":" + s.text + (s.code.empty() ? "" : "|" + s.code) + "]";
  return out;
}

// The expected list is the result with rich blocks off, so it holds just Markdown and math
// segments.
struct SegmentCase {
  std::string text;
  Segments expected;
};

// Inline math does not split the text: "The area is $x^2$." stays one Markdown segment in which
// the formula is an image link. The address holds the LaTeX bytes in URL-safe Base64 (x^2 gives
// eF4y) after an i for inline or a d for display math. A pair of single dollars stays text if a
// space stands before the closing one, a digit follows it or a line feed lies between them; a
// blank line inside does the same to display math.
TEST(RichText, SegmentsChatReplies) {
  const std::vector<SegmentCase> cases{
      {"", {}},
      {"Hello", {mdSegment("Hello")}},
      {"   ", {mdSegment("   ")}},
      // Dollars that are not math.
      {"Price: $5 and $6", {mdSegment("Price: $5 and $6")}},
      {"US$5", {mdSegment("US$5")}},
      {"$x$5", {mdSegment("$x$5")}},
      {"$x $", {mdSegment("$x $")}},
      {"$$", {mdSegment("$$")}},
      {"$$ $$", {mdSegment("$$ $$")}},
      {"\\(x", {mdSegment("\\(x")}},
      {"a\\$b$", {mdSegment("a\\$b$")}},
      {"$a\nb$", {mdSegment("$a\nb$")}},
      {"$$a\n\nb$$", {mdSegment("$$a\n\nb$$")}},
      {"\\[a\n \t\nb\\]", {mdSegment("\\[a\n \t\nb\\]")}},
      // Inline math becomes an image link with its exact address.
      {"The area is $x^2$.", {mdSegment("The area is ![math](orvane-math:i/eF4y).")}},
      {"see $$a$$ here", {mdSegment("see ![math](orvane-math:d/YQ) here")}},
      {"a \\(x\\) b", {mdSegment("a ![math](orvane-math:i/eA) b")}},
      {"text \\[x\\] more", {mdSegment("text ![math](orvane-math:d/eA) more")}},
      {"$\\$$ $", {mdSegment("![math](orvane-math:i/XCQ) $")}},
      // Display math alone on its lines is a segment of its own.
      {"Intro\n$$\nE=mc^2\n$$\nEnd", {mdSegment("Intro\n"), mathSegment("E=mc^2"), mdSegment("\nEnd")}},
      {"  \\[ x \\] \nnext", {mdSegment("  "), mathSegment("x"), mdSegment(" \nnext")}},
      {"$$x$$.", {mathSegment("x"), mdSegment(".")}},
      {"$$a$$\n$$b$$", {mathSegment("a"), mdSegment("\n"), mathSegment("b")}},
      // Code spans keep their dollars.
      {"`$x$` and ``a ` $y$`` $z$", {mdSegment("`$x$` and ``a ` $y$`` ![math](orvane-math:i/eg)")}},
      {"``$x$", {mdSegment("``![math](orvane-math:i/eA)")}},
      // Fenced blocks stay verbatim; the Markdown around them still has its math.
      {"$a$\n```\n$x$\n```\nafter $y$",
       {mdSegment("![math](orvane-math:i/YQ)\n```\n$x$\n```\nafter ![math](orvane-math:i/eQ)")}},
      {"~~~json\n{}\n~~~\nafter $y$", {mdSegment("~~~json\n{}\n~~~\nafter ![math](orvane-math:i/eQ)")}},
      {"~~~\n$x$\n```\n~~~\n$y$", {mdSegment("~~~\n$x$\n```\n~~~\n![math](orvane-math:i/eQ)")}},
      {"````\n$x$\n```\n$y$", {mdSegment("````\n$x$\n```\n$y$")}},
      {"    ```\n$x$\n```", {mdSegment("    ```\n![math](orvane-math:i/eA)\n```")}},
      {"``` a`b\n$x$\n```", {mdSegment("``` a`b\n![math](orvane-math:i/eA)\n```")}},
      {"```python\nx = $a$", {mdSegment("```python\nx = $a$")}},
      {"   ~~~ Mermaid extra\n$x$\n   ~~~  \t\r \n$y$",
       {mdSegment("   ~~~ Mermaid extra\n$x$\n   ~~~  \t\r \n![math](orvane-math:i/eQ)")}},
      // Chart, diagram and artifact fences are code in the chat.
      {"~~~mermaid\ngraph TD\n~~~", {mdSegment("~~~mermaid\ngraph TD\n~~~")}},
      {"```html\n<div>\n</div>\n```", {mdSegment("```html\n<div>\n</div>\n```")}},
  };
  for (const auto& c : cases) {
    const auto got = RichText::segments(c.text, false);
    EXPECT_EQ(got, c.expected) << c.text << " gave " << describeSegments(got);
  }
}

// A fence becomes a block of its own if it is closed and its body is usable. An unclosed Mermaid
// fence, an empty one or a chart that is not JSON stays Markdown, joined with the text around it
// into one segment.
TEST(RichText, RichBlocksWhenAskedFor) {
  EXPECT_EQ(RichText::segments("~~~mermaid\ngraph TD\n~~~", true), Segments{RichTextSegment::mermaid("graph TD")});
  EXPECT_EQ(RichText::segments("~~~mermaid\ngraph TD\n", true), Segments{mdSegment("~~~mermaid\ngraph TD\n")});
  EXPECT_EQ(RichText::segments("a $x$\n```mermaid\n\n```\nb", true),
            Segments{mdSegment("a ![math](orvane-math:i/eA)\n```mermaid\n\n```\nb")});
  // The fast path searches its markers case-sensitively.
  EXPECT_EQ(RichText::segments("~~~Mermaid\ngraph TD\n~~~", true), Segments{mdSegment("~~~Mermaid\ngraph TD\n~~~")});
  // The line feed after the closing fence goes with the block, so the last segment is "end".
  // Display math differs: there the text after it keeps its leading line feed.
  EXPECT_EQ(RichText::segments("intro\n```html\n<div>\n</div>\n```\nend", true),
            (Segments{mdSegment("intro\n"),
                      RichTextSegment::artifact(ArtifactKind::html, "<div>\n</div>", "```html\n<div>\n</div>\n```"),
                      mdSegment("end")}));
  EXPECT_EQ(RichText::segments("```vega-lite\nnot json <\n```", true),
            Segments{mdSegment("```vega-lite\nnot json <\n```")});
  // A five-line chart fence: the three inner lines are the chart and what Copy
  // copies; the code view shows all five.
  const std::string inner =
      "{\"mark\": \"bar\",\n\"data\": {\"values\": [{\"k\": \"a\", \"v\": 1}]},\n"
      "\"encoding\": {\"x\": {\"field\": \"k\"}, \"y\": {\"field\": \"v\"}}}";
  const std::string fence = "```vega-lite\n" + inner + "\n```";
  // The expected chart comes from ChartSpec::parse itself, so this checks that the block carries
  // the parse of the inner lines, not what the parser makes of them.
  EXPECT_EQ(RichText::segments("see\n" + fence, true),
            (Segments{mdSegment("see\n"), RichTextSegment::chartBlock(ChartSpec::parse(inner), inner, fence)}));
}

// The content counts as well as the language tag. An svg tag needs an svg element in the source,
// xml gives an image if one follows the declaration, and html that opens with an svg element is an
// image too. A web page needs a line break: one line of HTML stays code. Case does not matter in
// the tag or the element name.
TEST(RichText, ArtifactKindDetection) {
  EXPECT_EQ(ArtifactPage::kind("SVG", " <svg></svg>"), ArtifactKind::svg);
  EXPECT_EQ(ArtifactPage::kind("svg", "<g/>"), std::nullopt);
  EXPECT_EQ(ArtifactPage::kind("xml", "<?xml version='1.0'?>\n<svg/>"), ArtifactKind::svg);
  EXPECT_EQ(ArtifactPage::kind("xml", "<?xml version='1.0'?>\n<doc/>"), std::nullopt);
  EXPECT_EQ(ArtifactPage::kind("html", "<p>one line</p>"), std::nullopt);
  EXPECT_EQ(ArtifactPage::kind("htm", "<p>\n</p>"), ArtifactKind::html);
  EXPECT_EQ(ArtifactPage::kind("html", "<SVG>\n</svg>"), ArtifactKind::svg);
  EXPECT_EQ(ArtifactPage::kind("", "<p>\n</p>"), std::nullopt);
  EXPECT_EQ(ArtifactPage::kind("html", " \n "), std::nullopt);
  // The opening tag and line feed add four bytes, so this source is four over the limit.
  EXPECT_EQ(ArtifactPage::kind("html", "<p>\n" + std::string(ArtifactPage::maxSourceBytes, 'x')), std::nullopt);
}

TEST(RichText, MathAddressesRoundTripAndRefuseOthers) {
  for (const std::string latex : {"x", "E=mc^2", "\\frac{a}{b}?\?>>", "\u2211_{i} \u03b1 + \U0001F600", ""}) {
    for (bool display : {false, true}) {
      const auto address = RichText::mathURL(latex, display);
      // The search starts behind the prefix because that has a slash of its own; the d prefix is
      // just as long. What follows must be free of the two characters that URL-safe Base64
      // replaces, and of padding.
      EXPECT_EQ(address.find_first_of("+/=", std::string("orvane-math:i/").size()), std::string::npos) << address;
      EXPECT_EQ(RichText::parseMathURL(address), (RichText::MathAddress{latex, display})) << address;
    }
  }
  EXPECT_EQ(RichText::mathURL("x", false), "orvane-math:i/eA");
  // The last six bits of these three bytes are 62, a plus sign in ordinary Base64 and a minus
  // here.
  EXPECT_EQ(RichText::mathURL("?\?>", true), "orvane-math:d/Pz8-");
  // A lone e carries six bits, too few for a byte, and _w decodes to the byte 0xFF, which is not
  // UTF-8. The others have a wrong scheme, a missing or unknown i or d part, or a character
  // outside the alphabet.
  for (const char* refused : {"orvane-math:x/eA", "orvane-math:eA", "https://example.com/i/eA", "orvane-math:i/e",
                              "orvane-math:i/e!A", "orvane-math:i/_w", "orvane-maths:i/eA", "eA"})
    EXPECT_EQ(RichText::parseMathURL(refused), std::nullopt) << refused;
}

// The language is the first word after the fence in lower case, and empty if there is none. Up to
// three spaces may come first; a fourth or a tab makes the line no fence. Backticks in the rest of
// the line rule out a backtick fence but not a tilde one. A closing line needs the same character,
// at least the opening length and nothing but white space after it.
TEST(RichText, FenceLines) {
  using RichText::Fence;
  EXPECT_EQ(RichText::openingFence("   ```Python title=x"), (Fence{'`', 3, "python"}));
  EXPECT_EQ(RichText::openingFence("~~~~\t"), (Fence{'~', 4, ""}));
  EXPECT_EQ(RichText::openingFence("~~~ a`b"), (Fence{'~', 3, "a`b"}));
  for (const char* notFence : {"    ```", "``", "\t```", "``` a`b", "-```", ""})
    EXPECT_EQ(RichText::openingFence(notFence), std::nullopt) << notFence;
  EXPECT_TRUE(RichText::isClosingFence("   ````  \r", '`', 3));
  EXPECT_TRUE(RichText::isClosingFence("~~~", '~', 3));
  EXPECT_FALSE(RichText::isClosingFence("```", '`', 4));
  EXPECT_FALSE(RichText::isClosingFence("``` js", '`', 3));
  EXPECT_FALSE(RichText::isClosingFence("    ```", '`', 3));
  EXPECT_FALSE(RichText::isClosingFence("```", '~', 3));
}

TEST(RichText, RandomTextsKeepTheSegmentInvariants) {
  const std::vector<std::string> pieces{"$",    "$$",      "\\",   "(", ")",    "[",   "]",  "`",      "```",
                                        "~~~",  "\n",      "\n\n", " ", "\t",   "a",   "1",  "\u00e9", ".",
                                        "\r\n", "mermaid", "vega", "<", "html", "svg", "{}", "x^2",    "    "};
  // The seed is fixed and the standard defines the numbers of mt19937, so a failing text comes up
  // again on the next run. The remainder gives 0 to 39 pieces, so empty texts occur too.
  std::mt19937 random(164);
  std::unordered_set<RichTextSegment> seen;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    for (bool richBlocks : {false, true}) {
      const auto list = RichText::segments(text, richBlocks);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const bool isMarkdown = list[i].kind == RichTextSegment::Kind::markdown;
        if (isMarkdown) {
          EXPECT_FALSE(list[i].text.empty()) << text;
        }
        // Neighbouring Markdown must have been merged, so two Markdown segments never follow each
        // other.
        if (isMarkdown && i > 0) {
          EXPECT_NE(list[i - 1].kind, RichTextSegment::Kind::markdown) << text;
        }
        if (!richBlocks) {
          EXPECT_TRUE(isMarkdown || list[i].kind == RichTextSegment::Kind::math) << text;
        }
        seen.insert(list[i]);
      }
      // Without math delimiters and rich blocks the Markdown is the text itself.
      if (!richBlocks && text.find('$') == std::string::npos && text.find('\\') == std::string::npos) {
        std::string back;
        for (const auto& s : list) back += s.text;
        EXPECT_EQ(back, text);
      }
    }
  }
  // Two segments built separately from the same text must hash alike, or the set above could hold
  // equal segments twice.
  EXPECT_EQ(std::hash<RichTextSegment>{}(mdSegment("a")), std::hash<RichTextSegment>{}(mdSegment("a")));
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace OrvaneCore
