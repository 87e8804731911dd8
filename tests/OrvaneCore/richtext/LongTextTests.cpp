#include <OrvaneCore/richtext/ArtifactKind.hpp>
#include <OrvaneCore/richtext/LongText.hpp>
#include <OrvaneCore/richtext/SyntaxTokenizer.hpp>

#include <gtest/gtest.h>

namespace OrvaneCore {
namespace {

using Texts = std::vector<std::string>;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

TEST(LongText, ThresholdAndPublishInterval) {
  EXPECT_FALSE(LongText::isLong(std::string(6000, 'a')));
  EXPECT_TRUE(LongText::isLong(std::string(6001, 'a')));
  const std::vector<std::pair<std::int64_t, std::int64_t>> intervals{{0, 40},        {1999, 40},     {2000, 41},
                                                                     {219'999, 149}, {220'000, 150}, {10'000'000, 150}};
  for (auto [bytes, ms] : intervals) EXPECT_EQ(LongText::publishInterval(bytes), ms) << bytes;
}

TEST(LongText, TailStartsAfterALineFeedOrSpaceNearTheCut) {
  using Result = std::pair<std::string, bool>;
  EXPECT_EQ(LongText::tail("one two three", 9), (Result{"three", true}));
  EXPECT_EQ(LongText::tail("one two three", 13), (Result{"one two three", false}));
  EXPECT_EQ(LongText::tail("one two three", 0), (Result{"", true}));
  EXPECT_EQ(LongText::tail("", 0), (Result{"", false}));
  EXPECT_EQ(LongText::tail("abcdef", 3), (Result{"def", true}));
  EXPECT_EQ(LongText::tail("x a\nbc", 5), (Result{"bc", true}));  // the line feed wins over the earlier space
  EXPECT_EQ(LongText::tail("xxxx ", 1), (Result{"", true}));
  // Characters, not bytes: a decomposed é stays whole.
  EXPECT_EQ(LongText::tail("abe\u0301", 1), (Result{"e\u0301", true}));

  // A line feed beyond the first 200 characters of the tail is not looked at.
  std::string text = "head x " + std::string(250, 'a') + "\nend";
  auto [shown, cut] = LongText::tail(text, 2 + 250 + 1 + 3);
  EXPECT_TRUE(cut);
  EXPECT_EQ(shown, std::string(250, 'a') + "\nend");
  auto noBreak = LongText::tail(std::string(300, 'z'), 250);
  EXPECT_EQ(noBreak.first, std::string(250, 'z'));
}

TEST(LongText, MarkdownChunksSplitAtBlankLinesOutsideFences) {
  EXPECT_EQ(LongText::markdownChunks("\n\nshort\n\n", 100), Texts{"\n\nshort\n\n"});
  EXPECT_TRUE(LongText::markdownChunks("", 0).empty());

  EXPECT_EQ(LongText::markdownChunks(joined({"", "aaaa", "", "bbbb", "", "", "cccc", ""}), 4),
            (Texts{"aaaa", "bbbb", "cccc"}));
  // No split before a line that starts with white space; the blank line stays.
  EXPECT_EQ(LongText::markdownChunks(joined({"aaaa", "", "  indented", "", "bbbb"}), 4),
            (Texts{"aaaa\n\n  indented", "bbbb"}));
  EXPECT_EQ(LongText::markdownChunks(joined({"aaaa", "", "\tx"}), 4), (Texts{"aaaa\n\n\tx"}));
  // The target is not reached yet: no split.
  EXPECT_EQ(LongText::markdownChunks(joined({"aa", "", "bb", "", "cccccccc"}), 6), (Texts{"aa\n\nbb", "cccccccc"}));

  // A fenced block with blank lines is never split; a longer fence needs a longer close.
  const std::string fenced = joined({"````", "code", "", "```", "", "more", "````", "", "after"});
  EXPECT_EQ(LongText::markdownChunks(fenced, 2),
            (Texts{joined({"````", "code", "", "```", "", "more", "````"}), "after"}));
  EXPECT_EQ(LongText::markdownChunks(joined({"```", "x", "", "``` trailing", "", "y", "```", "", "z"}), 1),
            (Texts{joined({"```", "x", "", "``` trailing", "", "y", "```"}), "z"}));
  // Indented by four spaces: no fence, so the blank line splits.
  EXPECT_EQ(LongText::markdownChunks(joined({"    ```", "x", "", "y"}), 1), (Texts{"    ```\nx", "y"}));
  EXPECT_EQ(LongText::markdownChunks(joined({"~~~", "x", "", "~~~  ", "", "y"}), 1), (Texts{"~~~\nx\n\n~~~  ", "y"}));

  EXPECT_TRUE(LongText::markdownChunks("\n \n\t\n", 1).empty());
  EXPECT_EQ(LongText::markdownChunks(std::string(50, 'q'), 10), Texts{std::string(50, 'q')});
  EXPECT_EQ(LongText::markdownChunks("aaaa\r\n\r\nbbbb", 2), Texts{"aaaa\r\n\r\nbbbb"});
}

TEST(LongText, PlainChunksFollowLinesAndCutLongOnesAfterASpace) {
  EXPECT_EQ(LongText::plainChunks("aaaa\nbbbb\ncccc", 5), (Texts{"aaaa\nbbbb", "cccc"}));
  EXPECT_EQ(LongText::plainChunks("abc defghijk", 5), (Texts{"abc ", "defghijk"}));
  EXPECT_EQ(LongText::plainChunks("short", 5), Texts{"short"});
  EXPECT_TRUE(LongText::plainChunks("", 5).empty());
  EXPECT_EQ(LongText::plainChunks("a\n\nb\ncd", 4), (Texts{"a\n\nb", "cd"}));
  EXPECT_EQ(LongText::plainChunks("ab\n\ncd\nefghij", 3), (Texts{"ab\n", "cd\n", "efg", "hij"}));
  EXPECT_EQ(LongText::plainChunks("\nabcdef", 4), (Texts{"abcdef"}));
  EXPECT_EQ(LongText::plainChunks("abcd\n\nef", 4), (Texts{"abcd", "ef"}));
  EXPECT_EQ(LongText::plainChunks(" abcdefg", 4), (Texts{" ", "abcdefg"}));
  EXPECT_EQ(LongText::plainChunks(std::string(10, 'x'), 3), (Texts{"xxx", "xxx", "xxxx"}));
  // Carriage return and line feed is no line feed: only the length rule cuts.
  EXPECT_EQ(LongText::plainChunks("aa\r\nbb\r\ncc", 4), (Texts{"aa\r\nb", "b\r\ncc"}));
  EXPECT_EQ(LongText::plainChunks("aa\r\nbb", 4), (Texts{"aa\r\nbb"}));
  // The cut counts characters: four two-byte characters in a piece.
  EXPECT_EQ(LongText::plainChunks("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4),
            (Texts{"\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9"}));
}

TEST(LongText, PlainChunksOfALongTextWithoutLineBreaksTakeLinearWork) {
  // 4 MB in one line, cut after spaces: a cut that re-reads the rest of the
  // line each time would take minutes.
  std::string text;
  while (text.size() < 4'000'000) text += "lorem ipsum dolor sit amet, \u00e9t\u00e9 ";
  auto chunks = LongText::plainChunks(text, 4000);
  std::string back;
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 8000u);
    back += c;
  }
  EXPECT_EQ(back, text);
  EXPECT_GT(chunks.size(), 900u);
}

// The sizes the reply views pass: tails of 2000 characters, Markdown chunks
// of at least 3000 bytes, plain chunks of 2000 bytes.
TEST(LongText, ViewSizesCutAtLineOrWordStarts) {
  using Result = std::pair<std::string, bool>;
  const std::string short1500(1500, 'r');
  EXPECT_EQ(LongText::tail(short1500, 2000), (Result{short1500, false}));
  const std::string exact2000(2000, 'r');
  EXPECT_EQ(LongText::tail(exact2000, 2000), (Result{exact2000, false}));
  // 2001 characters: the last 2000 lose everything up to the first line feed
  // among their first 200 characters (a space before it does not count).
  const std::string long2001 = "x" + std::string(50, 'a') + " b\n" + std::string(1947, 'c');
  ASSERT_EQ(long2001.size(), 2001u);
  EXPECT_EQ(LongText::tail(long2001, 2000), (Result{std::string(1947, 'c'), true}));
  // No line feed in the window: cut after the first space; neither: whole.
  const std::string spaced = std::string(1000, 'd') + std::string(100, 'e') + " " + std::string(1899, 'f');
  EXPECT_EQ(LongText::tail(spaced, 2000), (Result{std::string(1899, 'f'), true}));
  const std::string late = std::string(1000, 'g') + std::string(300, 'h') + " " + std::string(1699, 'i');
  EXPECT_EQ(LongText::tail(late, 2000).first, late.substr(late.size() - 2000));

  // One line of 5000 letters in chunks of 2000 bytes: 2000 and the remaining
  // 3000, which is under twice the size.
  auto chunks = LongText::plainChunks(std::string(5000, 'q'), 2000);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 2000u);
  EXPECT_EQ(chunks[1].size(), 3000u);

  // Markdown over 3000 bytes: cut at a blank line before a paragraph, never
  // inside a fence nor before an indented line or the end.
  const std::string para(3100, 'p');
  EXPECT_EQ(LongText::markdownChunks(para + "\n\nnext", 3000), (Texts{para, "next"}));
  EXPECT_EQ(LongText::markdownChunks(para + "\n\n    code", 3000), (Texts{para + "\n\n    code"}));
  EXPECT_EQ(LongText::markdownChunks(para + "\n\n", 3000), (Texts{para}));
  const std::string fence = "```\n" + para + "\n\nstill code\n```";
  EXPECT_EQ(LongText::markdownChunks(fence + "\n\nafter", 3000), (Texts{fence, "after"}));
  EXPECT_EQ(LongText::markdownChunks(std::string(3000, 'p'), 3000), (Texts{std::string(3000, 'p')}));
  EXPECT_EQ(LongText::joinTrimmingTrailingBlankLines({"a", "", "b", " ", ""}), "a\n\nb");
}

TEST(ArtifactKind, TextValuesAndLabels) {
  EXPECT_EQ(fromRawValue<ArtifactKind>("html"), ArtifactKind::html);
  EXPECT_EQ(fromRawValue<ArtifactKind>("svg"), ArtifactKind::svg);
  for (const char* bad : {"HTML", "svg ", ""}) EXPECT_EQ(fromRawValue<ArtifactKind>(bad), std::nullopt) << bad;
  EXPECT_EQ(label(ArtifactKind::html), "Web page");
  EXPECT_EQ(label(ArtifactKind::svg), "Image");
}

TEST(SyntaxTokenizer, SplitsLanguageTags) {
  using Pieces = std::vector<std::string_view>;
  using SyntaxTokenizer::splitLanguageTag;
  EXPECT_EQ(splitLanguageTag("ts {1,3}", -1, true), (Pieces{"ts", "1", "3}"}));
  EXPECT_EQ(splitLanguageTag("ts {1,3}", -1, false), (Pieces{"ts", "", "1", "3}"}));
  EXPECT_EQ(splitLanguageTag("a:b:c", 1, true), (Pieces{"a", "b:c"}));
  EXPECT_EQ(splitLanguageTag(",", -1, true), Pieces{});
  EXPECT_EQ(splitLanguageTag(",", -1, false), (Pieces{"", ""}));
  EXPECT_EQ(splitLanguageTag("", -1, true), Pieces{});
  EXPECT_EQ(splitLanguageTag("", -1, false), Pieces{""});
  EXPECT_EQ(splitLanguageTag("a b,c", 0, true), Pieces{"a b,c"});
  EXPECT_EQ(splitLanguageTag("python", -1, true), Pieces{"python"});
  // A space joined by a combining mark is one character and no separator.
  EXPECT_EQ(splitLanguageTag("a \u0301b", -1, true), Pieces{"a \u0301b"});
}

}  // namespace
}  // namespace OrvaneCore
