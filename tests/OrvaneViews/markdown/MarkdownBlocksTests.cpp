/*
 * Feeds Markdown samples through the block builder and compares the resulting blocks, their rich
 * text and colours with written-out values, mostly without any view. The highlighter, the copy
 * state and the reply picture reader are then called directly. Both themes are constants shared by
 * the tests, so an expected colour or size holds only for the theme passed in. The copy test also
 * needs the clipboard and a clock moved by hand, and the picture test writes its files under the
 * home folder of its fixture.
 */
#include <Orvane/Views/markdown/CodeHighlighter.hpp>
#include <Orvane/Views/markdown/MarkdownBlocks.hpp>
#include <Orvane/Views/markdown/ReplyImages.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>

#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include <QClipboard>
#include <QGuiApplication>

#include <conc/Clock.hpp>
#include <support/PictureFiles.hpp>
#include <textcoding/Base64.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneViews::MarkdownBlock;
using BlockKind = OrvaneViews::MarkdownBlock::Kind;
using TokenKind = OrvaneCore::SyntaxTokenizer::Kind;

const OrvaneViews::MarkdownTheme lightTheme =
    OrvaneViews::MarkdownTheme::make(OrvaneCore::ThemePalette::standard, false, OrvaneCore::AccentChoice::yellow);
const OrvaneViews::MarkdownTheme darkTheme =
    OrvaneViews::MarkdownTheme::make(OrvaneCore::ThemePalette::standard, true, OrvaneCore::AccentChoice::yellow);

// Uses the real tokenizer but passes no test for typeset formulas, so a formula parsed through
// here comes out as its source text.
std::vector<MarkdownBlock> parseMarkdown(std::string_view text, const OrvaneViews::MarkdownTheme& theme = lightTheme) {
  return OrvaneViews::markdownBlocks(text, theme, [](const std::string& code, const std::string& info) {
    return OrvaneViews::CodeHighlighter::tokens(code, info);
  });
}

bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(MarkdownBlocks, BuildsTheBlockModel) {
  // Nine blocks in order: heading 0, paragraph 1, quote 2, numbered list 3, task list 4, fenced
  // code 5, indented code 6, table 7, rule 8. The count is asserted first because the indexing
  // below would otherwise run past the end.
  const auto blocks = parseMarkdown(
      "# Title *it*\n\nPara **b** ~~s~~ `c<d>` [web](https://a.example/x)\n\n> quoted\n> more\n\n"
      "1. one\n2. two\n\n- [ ] open\n- [x] done\n\n```Swift extra\nlet x = 1\n```\n\n    indented\n\n"
      "| h1 | h2 |\n|----|----|\n| a | b |\n\n---\n");
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_EQ(blocks[0].kind, BlockKind::heading);
  EXPECT_EQ(blocks[0].level, 1);
  EXPECT_EQ(blocks[0].html, "Title <i>it</i>");

  EXPECT_EQ(blocks[1].kind, BlockKind::paragraph);
  EXPECT_TRUE(holds(blocks[1].html, "<b>b</b> <s>s</s>")) << blocks[1].html;
  EXPECT_TRUE(holds(blocks[1].html, "c&lt;d&gt;</span>")) << blocks[1].html;
  EXPECT_TRUE(holds(blocks[1].html, "background-color:rgba(252,207,40,35%)")) << blocks[1].html;
  EXPECT_TRUE(holds(blocks[1].html, "<a href=\"https://a.example/x\">web</a>")) << blocks[1].html;

  EXPECT_EQ(blocks[2].kind, BlockKind::quote);
  ASSERT_EQ(blocks[2].children.size(), 1u);
  // The line break inside the quoted paragraph becomes a space.
  EXPECT_EQ(blocks[2].children[0].html, "quoted more");

  // A list holds items and an item holds blocks, so the marker sits on the item and the text one
  // level further down.
  ASSERT_EQ(blocks[3].kind, BlockKind::list);
  ASSERT_EQ(blocks[3].children.size(), 2u);
  EXPECT_EQ(blocks[3].children[1].marker, "2.");
  EXPECT_EQ(blocks[3].children[1].children.at(0).html, "two");

  ASSERT_EQ(blocks[4].kind, BlockKind::list);
  EXPECT_EQ(blocks[4].children.at(0).checked, false);
  EXPECT_EQ(blocks[4].children.at(1).checked, true);
  EXPECT_EQ(blocks[4].children.at(1).children.at(0).html, "done");

  EXPECT_EQ(blocks[5].kind, BlockKind::code);
  // Of the info string "Swift extra" the first word is kept, capital included. That capital does
  // not stop the highlighter from colouring "let" below.
  EXPECT_EQ(blocks[5].language, "Swift");
  EXPECT_EQ(blocks[5].code, "let x = 1\n");
  EXPECT_TRUE(holds(blocks[5].html, "<span style=\"color:#a3148f\">let</span>&nbsp;x&nbsp;=&nbsp;")) << blocks[5].html;
  EXPECT_EQ(blocks[6].kind, BlockKind::code);
  EXPECT_EQ(blocks[6].language, "");
  EXPECT_EQ(blocks[6].html, "indented");

  ASSERT_EQ(blocks[7].kind, BlockKind::table);
  // The header is row 0 of the rows; the dashes line leaves no row.
  EXPECT_EQ(blocks[7].rows, (std::vector<std::vector<std::string>>{{"h1", "h2"}, {"a", "b"}}));
  EXPECT_EQ(blocks[8].kind, BlockKind::rule);
}

// Reply text is untrusted: it can neither add markup nor make Qt load
// anything, and only web and mail links are links.
TEST(MarkdownBlocks, UntrustedMarkupStaysText) {
  const auto blocks = parseMarkdown(
      "A <b>x</b> & <img src=\"http://127.0.0.1:9/a.png\"> \"q\"\n\n<div onclick=\"x()\">\n<img src=x>\n</div>\n\n"
      "[f](file:///etc/passwd) [j](javascript:alert(1)) [m](mailto:a@b.example) [h](HTTP://h.example)\n\n"
      "x ![pic](http://127.0.0.1:9/a.png) y\n\n![alone](http://127.0.0.1:9/a.png)\n\n![local](file:///tmp/a.png)\n\n"
      "![](data:image/png;base64,AAAA)\n\n![rel](pic.png)\n\n![m](orvane-math:i/eA)");
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_EQ(blocks[0].html,
            "A &lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=&quot;http://127.0.0.1:9/a.png&quot;&gt; &quot;q&quot;");
  EXPECT_EQ(blocks[1].kind, BlockKind::paragraph);
  // An HTML block becomes one paragraph of escaped text. Unlike the inline case above, its spaces
  // turn into &nbsp; and its line ends into <br>, which keeps its layout.
  EXPECT_EQ(blocks[1].html, "&lt;div&nbsp;onclick=&quot;x()&quot;&gt;<br>&lt;img&nbsp;src=x&gt;<br>&lt;/div&gt;");
  // A refused link keeps its words and loses its anchor. The scheme is matched in either case,
  // while the address stays as written.
  EXPECT_EQ(blocks[2].html, "f j <a href=\"mailto:a@b.example\">m</a> <a href=\"HTTP://h.example\">h</a>");
  // No <img> is ever written but for formulas from the math image provider.
  for (const auto& block : blocks) {
    // Visits each "<img" in turn and compares the 35 characters of the permitted beginning.
    // Escaped markup starts with "&lt;" and is not found.
    for (auto at = block.html.find("<img"); at != std::string::npos; at = block.html.find("<img", at + 1))
      EXPECT_EQ(block.html.compare(at, 35, "<img src=\"image://orvane-math/i/15/"), 0) << block.html;
  }
  // A picture amid words is replaced by a note within the paragraph; one alone in its paragraph
  // becomes an image block.
  EXPECT_TRUE(holds(blocks[3].html, "Web image not loaded (127.0.0.1)")) << blocks[3].html;
  EXPECT_EQ(blocks[4].kind, BlockKind::image);
  EXPECT_TRUE(blocks[4].placeholder);
  EXPECT_EQ(blocks[5].kind, BlockKind::image);
  // The flag follows from the address, not from reading the picture: /tmp/a.png need not exist for
  // this to pass.
  EXPECT_FALSE(blocks[5].placeholder);
  EXPECT_EQ(blocks[5].source, "file:///tmp/a.png");
  EXPECT_FALSE(blocks[6].placeholder);
  EXPECT_TRUE(blocks[7].placeholder);
  EXPECT_EQ(blocks[8].kind, BlockKind::paragraph);
  // A formula not typeset yet shows its source in monospace, between "$".
  EXPECT_EQ(blocks[8].html, "<span style=\"font-family:monospace;font-size:9.90pt\">$x$</span>");
  // A typeset one is its picture from the math provider, in text style and
  // the text colour even when its address says display.
  const auto typeset = OrvaneViews::markdownBlocks(
      "a ![m](orvane-math:d/eA) b", lightTheme,
      [](const std::string&, const std::string&) { return std::vector<OrvaneCore::SyntaxTokenizer::Token>(); },
      [](std::string_view latex) { return latex == "x"; });
  // The "d" of the address becomes "i" in the result, followed by the text size 15 and the text
  // colour. The last argument above decides which formulas count as typeset.
  EXPECT_EQ(typeset.at(0).html,
            "a <img src=\"image://orvane-math/i/15/120f0b/eA\" alt=\"x\" style=\"vertical-align: middle\"> b");

  EXPECT_TRUE(OrvaneViews::mayOpenLink("https://x.example"));
  EXPECT_TRUE(OrvaneViews::mayOpenLink("MailTo:a@b"));
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "//x.example", "x", ""})
    EXPECT_FALSE(OrvaneViews::mayOpenLink(refused)) << refused;
  // The note names the host alone, leaving out user, port, path and query. An address without a
  // host gets the shorter note.
  EXPECT_EQ(OrvaneViews::imagePlaceholderText("https://user@Host.example:8080/p?q"),
            "Web image not loaded (Host.example)");
  EXPECT_EQ(OrvaneViews::imagePlaceholderText("pic.png"), "Web image not loaded");
}

TEST(MarkdownBlocks, ThemeSizesFollowTheTextSize) {
  const std::vector<std::tuple<double, double, double>> sizes{
      {15.0, 22.5, 13.2}, {18.0, 27.0, 15.84}, {20.0, 30.0, 17.6}};
  // For a text size of 15, heading 1 is 15 x 1.5 = 22.5 and inline code 15 x 0.88 = 13.2. The
  // latter is compared with a tolerance because of rounding.
  for (auto [size, heading1, inlineCode] : sizes) {
    const auto theme = OrvaneViews::MarkdownTheme::make(OrvaneCore::ThemePalette::standard, false,
                                                        OrvaneCore::AccentChoice::yellow, size);
    EXPECT_DOUBLE_EQ(theme.headingSize(1), heading1);
    EXPECT_DOUBLE_EQ(theme.headingSize(2), size * 1.3);
    EXPECT_DOUBLE_EQ(theme.headingSize(3), size * 1.15);
    EXPECT_NEAR(theme.inlineCodeSize(), inlineCode, 1e-9);
    EXPECT_DOUBLE_EQ(theme.codeBlockSize(), size * 0.85);
  }
}

TEST(CodeHighlighter, ColoursTokensByKind) {
  using OrvaneViews::StyledRun;
  // Empty code gives no runs at all, whereas a missing or unknown language gives one run without a
  // colour.
  EXPECT_TRUE(OrvaneViews::CodeHighlighter::highlight("", "swift", darkTheme).empty());
  for (std::optional<std::string_view> language :
       std::vector<std::optional<std::string_view>>{std::nullopt, "cobol", "plain"})
    EXPECT_EQ(OrvaneViews::CodeHighlighter::highlight("let x", language, darkTheme),
              (std::vector<StyledRun>{{"let x", std::nullopt}}));
  EXPECT_EQ(OrvaneViews::CodeHighlighter::highlight("let x", "swift", darkTheme),
            (std::vector<StyledRun>{{"let", 0xFF9DEA}, {" x", std::nullopt}}));
  // The tokens do not depend on the appearance: the same ones recoloured.
  const auto tokens = OrvaneViews::CodeHighlighter::tokens("let x", "swift");
  // Tokens carry kinds and not colours, so one tokenizing serves both themes.
  EXPECT_EQ(OrvaneViews::CodeHighlighter::styledRuns(tokens, lightTheme).front().colour, 0xA3148Fu);
  const auto diff = OrvaneViews::CodeHighlighter::highlight("--- a\n+b\n-c\n@@ x @@\n", "diff", lightTheme);
  // One run per line here. "--- a" is muted although it starts with a minus, so the file header
  // must be recognised before a removed line.
  ASSERT_EQ(diff.size(), 4u);
  EXPECT_EQ(diff[0].colour, lightTheme.mutedForeground);
  EXPECT_EQ(diff[1].colour, lightTheme.success);
  EXPECT_EQ(diff[2].colour, lightTheme.danger);
  EXPECT_EQ(diff[3].colour, 0x8A5A00u);
  EXPECT_EQ(darkTheme.syntaxColour(TokenKind::heading), darkTheme.link);
  // Spaces become &nbsp;, a tab four of them and a line feed <br>, since rich text would otherwise
  // collapse them.
  EXPECT_EQ(OrvaneViews::CodeHighlighter::richText({{"a <b>", 0x112233}, {"\tc\n", std::nullopt}}),
            "<span style=\"color:#112233\">a&nbsp;&lt;b&gt;</span>&nbsp;&nbsp;&nbsp;&nbsp;c<br>");
}

class CopyCodeTest : public ViewsTest::FreshHome {};

TEST_F(CopyCodeTest, CopiesWithoutOneFinalLineFeedAndShowsCopiedForOneAndAHalfSeconds) {
  EXPECT_EQ(OrvaneViews::CopyCodeState::copiedText("a\n"), "a");
  EXPECT_EQ(OrvaneViews::CopyCodeState::copiedText("a\n\n"), "a\n");
  EXPECT_EQ(OrvaneViews::CopyCodeState::copiedText("a"), "a");

  // Declared before the state, so the clock outlives the object that was given it.
  conc::ManualClock clock;
  OrvaneViews::CopyCodeState state;
  state.setClock(clock);
  state.copy("let x\n");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "let x");
  EXPECT_TRUE(state.copied());
  // The second copy comes at 1000 ms. The word must still show at 1499 ms and go at 1500 ms,
  // counted from the first click.
  clock.advance(std::chrono::milliseconds(1000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(state.copied());
  // A second click copies again but does not lengthen the 1.5 seconds.
  state.copy("second\n\n");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "second\n");
  clock.advance(std::chrono::milliseconds(499));
  QCoreApplication::processEvents();
  EXPECT_TRUE(state.copied());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(processEventsUntil([&] { return !state.copied(); }));
  // The second click must not have left a timer of its own behind.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

class ReplyImageTest : public ViewsTest::FreshHome {};

TEST_F(ReplyImageTest, ReadsOnlyBoundedLocalPictures) {
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // its address is returned.
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(home() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return "file://" + (home() / name).string();
  };
  const auto picture = OrvaneViews::readReplyImage(write("small.png", TestSupport::pngFile(3, 2)));
  ASSERT_TRUE(std::holds_alternative<images::Bitmap>(picture)) << std::get<std::string>(picture);
  EXPECT_EQ(std::get<images::Bitmap>(picture).width, 3);

  // Opening a FIFO for reading normally waits for a writer, and there is none; a reader that did
  // not check the file type would hang here.
  const auto fifo = home() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Beyond the FIFO, these cover a decompression bomb, a file one byte over the limit, an endless
  // device, a missing file, a foreign host, a web address and invalid base64. Each must come back
  // as a message instead of a bitmap.
  const std::vector<std::string> refused{
      "file://" + fifo.string(),
      write("bomb.png", TestSupport::pngBomb()),
      write("big.png", std::vector<std::uint8_t>(OrvaneViews::maxReplyImageBytes + 1, 0)),
      "file:///dev/zero",
      "file://" + (home() / "missing.png").string(),
      "file://other.host/tmp/a.png",
      "http://127.0.0.1:9/a.png",
      "data:image/png;base64,@@@",
  };
  for (const auto& address : refused)
    EXPECT_TRUE(std::holds_alternative<std::string>(OrvaneViews::readReplyImage(address))) << address;

  const auto png = TestSupport::pngFile(2, 2);
  const auto data =
      "data:image/png;base64," + textcoding::base64Encode(std::span<const std::uint8_t>(png.data(), png.size()));
  EXPECT_TRUE(std::holds_alternative<images::Bitmap>(OrvaneViews::readReplyImage(data)));
  // The round trip must return the address unchanged: the space stays a space, %C3%A9 stays
  // encoded and the question mark does not start a query.
  const std::string address = "file:///a b/%C3%A9?.png";
  EXPECT_EQ(OrvaneViews::replyImageAddress(OrvaneViews::replyImageID(address)), address);
}

}  // namespace
