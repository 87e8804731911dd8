/*
 * Checks the scanner that finds separators and brackets in text while stepping over quoted
 * strings. The tests share two fixed scanners that differ in what delimits a string, and cover
 * splitting, matching a closer, searching for a character and the raw walk with its depths.
 * Positions are byte offsets, so a character after "é" is found at 2.
 */
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

const StructuredTextScanner python({U'\'', U'"'});
const StructuredTextScanner marked({U'"'}, std::string("<|\"|>"));

// Copies the pieces, which are views, into strings that compare directly with the expected lists.
std::vector<std::string> strings(const std::vector<std::string_view>& pieces) { return {pieces.begin(), pieces.end()}; }

TEST(StructuredTextScanner, SplitsAtTopLevelSeparatorsOnly) {
  struct Case {
    const StructuredTextScanner* scanner;
    std::string text;
    std::vector<std::string> expected;
  };
  // An empty piece between two separators is kept, but nothing is added after a last separator
  // when blanks alone follow: "a,,b" gives three pieces and "a, b," two. Pieces keep their
  // surrounding spaces.
  std::vector<Case> cases = {
      {&python, R"(a=1, b=[2, 3], c="x, y")", {"a=1", " b=[2, 3]", R"( c="x, y")"}},
      {&python, R"(a="say \", then", b=2)", {R"(a="say \", then")", " b=2"}},
      {&python, R"(a='it"s, ok', b={"k": (1, 2)})", {R"(a='it"s, ok')", R"( b={"k": (1, 2)})"}},
      {&python, "a, b,", {"a", " b"}},
      {&python, "a, b,  \n", {"a", " b"}},
      {&python, "a,,b", {"a", "", "b"}},
      {&python, "", {}},
      {&python, "a) , b", {"a) ", " b"}},  // a stray closer keeps the depth at 0
      {&marked, "k:<|\"|>a, (b<|\"|>, m:2", {"k:<|\"|>a, (b<|\"|>", " m:2"}},
      // The walk stops at a marker that is never closed: the rest is one piece.
      {&marked, "a, k:<|\"|>never closed, m:2", {"a", " k:<|\"|>never closed, m:2"}},
      {&python, "é=1, ü=[「,」]", {"é=1", " ü=[「,」]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings(c.scanner->split(c.text, U',')), c.expected) << c.text;
}

TEST(StructuredTextScanner, FindsTheMatchingCloser) {
  struct Case {
    std::string text;
    std::size_t openingAt;
    std::optional<std::size_t> expected;
  };
  std::vector<Case> cases = {
      {"f(a, (b), [c]) tail", 1, 13},
      {"(\")\" ')' x)", 0, 10},
      {"(a]", 0, std::nullopt},  // the first closer at depth 0 is not the partner
      {"(a[b))", 0, 5},          // inner brackets are only counted, not paired
      {"{[}}", 0, 3},
      {"{[}]", 0, std::nullopt},
      {"(a, (b)", 0, std::nullopt},
      {"abc", 1, std::nullopt},  // not an opening bracket
      {"()", 5, std::nullopt},   // past the end
  };
  for (const auto& c : cases) EXPECT_EQ(python.indexOfMatchingClose(c.text, c.openingAt), c.expected) << c.text;
  // The braces at 8 and 9 lie between two markers and so inside a string; the one at 15 is the
  // partner.
  EXPECT_EQ(marked.indexOfMatchingClose("{a:<|\"|>}{<|\"|>}", 0), 15u);
  EXPECT_EQ(marked.indexOfMatchingClose("{a:<|\"|>}", 0), std::nullopt);
}

TEST(StructuredTextScanner, FindsTheFirstTopLevelCharacter) {
  struct Case {
    char32_t target;
    std::string text;
    std::optional<std::size_t> expected;
  };
  // An opener is seen at the depth outside it, and a closer after the depth has dropped. That is
  // why ')' in "(a)b)" is found at 2, where it closes the group, and not at 4.
  std::vector<Case> cases = {
      {U'(', "call(a(b))", 4}, {U'=', "x[\"=\"]=(=)", 6}, {U'=', "'a=b'", std::nullopt},
      {U':', ")) k: v", 4},    {U')', "(a)b)", 2},        {U'|', "é|", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(python.firstTopLevelIndex(c.target, c.text), c.expected) << c.text;
  // At any depth, but still outside strings.
  EXPECT_EQ(python.firstUnquotedIndex(U'=', "f('=', [a=1])"), 9u);
}

TEST(StructuredTextScanner, WalksTopLevelCharactersWithTheirDepth) {
  std::string seen;
  std::vector<int> depths;
  // Despite its name, the walk also reports characters inside brackets, such as b at depth 1.
  // Quotes and what they enclose are skipped, and the stray ']' leaves the depth at 0.
  python.forEachTopLevelCharacter("a(b'x')]c", [&](std::size_t, char32_t c, int depth) {
    seen.push_back(static_cast<char>(c));
    depths.push_back(depth);
    return c == 'c';
  });
  EXPECT_EQ(seen, "a(b)]c");
  EXPECT_EQ(depths, (std::vector<int>{0, 0, 1, 0, 0, 0}));
}

}  // namespace
