/*
 * Checks glob patterns against whole paths and against single names. Path matching works on
 * components, so slashes at the ends or doubled in pattern or text do not count, while name
 * matching takes the text as one piece. Both ignore letter case and compare accented letters in
 * composed or decomposed form alike. The last test guards the cost of matching rather than its
 * rules.
 */
#include <OrvaneCore/text/Glob.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(Glob, MatchesPathsComponentByComponent) {
  const std::vector<Case> cases{
      {"src/**", "src", true},
      {"src/**", "src/a", true},
      {"src/**", "src/a/b", true},
      {"src/**", "lib/a", false},
      {"src/**/plan.txt", "src/plan.txt", true},
      {"src/**/plan.txt", "src/x/y/plan.txt", true},
      {"src/**/plan.txt", "src/x/y/plan.md", false},
      {"**/*.md", "a/b/README.MD", true},
      {"**", "", true},
      {"src/*.txt", "src/a/notes.txt", false},
      {"src/*.txt", "src//notes.txt", true},
      {"/src//*.txt/", "src//notes.txt", true},
      {"src/*.txt", "/src/notes.txt/", true},
      {"a**b/c", "axyzb/c", true},
      {"a**b", "a/b", false},
      {"", "", true},
      {"///", "//", true},
      {"", "a", false},
      {"src/É*", "SRC/e\u0301cole", true},
      {"*.TXT", "dir/Notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern).matchesPath(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// A leading ] or an edge dash in a class is literal, and so are an unclosed [ and a final
// backslash. Both ! and ^ negate a class.
TEST(Glob, SegmentsWithStarsClassesAndEscapes) {
  const std::vector<Case> cases{
      {"*.TXT", "Notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"?ote*", "notes", true},
      {"?", "é", true},  // one character, two code points
      {"?", "e\u0301", true},
      {"??", "e\u0301", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[a-]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[-a]", "-", true},
      {"[abc", "[abc", true},
      {"[abc", "a", false},
      {"[", "[", true},
      {"[!", "[!", true},
      {"x[0-9][0-9]", "x42", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\", "a\\", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a", "aaaa", true},
      {"a*", "a/b", true},  // a name is not split
      {"***", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern).matchesName(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(Glob, PartsEqualityAndNamePatterns) {
  Glob messy("/src//*.txt/");
  Glob clean("src/*.txt");
  EXPECT_EQ(messy.parts(), clean.parts());
  EXPECT_NE(messy, clean);
  EXPECT_EQ(Glob("src/*.txt"), clean);
  // Equality and hashing follow the pattern as written, so messy and clean stay two entries
  // although their parts are equal; the repeated pattern collapses.
  std::unordered_set<Glob> set{messy, clean, Glob("src/*.txt")};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_TRUE(Glob("*.txt").isNamePattern());
  EXPECT_FALSE(clean.isNamePattern());
  EXPECT_FALSE(clean.matchesName("src/a.txt"));  // two parts never match a name
  EXPECT_FALSE(Glob("").matchesName(""));
  EXPECT_FALSE(Glob("//").matchesName("x"));
  EXPECT_EQ(Glob::normalize("E\u0301COLE"), "\u00e9cole");
}

TEST(Glob, ManyDoubleStarsAgainstADeepPathTakePolynomialWork) {
  // Twenty "**/a" parts against sixty folders: a matcher that tries every
  // way to share out the folders among the "**" parts would never finish.
  std::string pattern;
  // The path ending in y is the costly one, since every split fails only at the last component.
  // Placing 20 parts on 60 folders allows about 4.2e15 ways.
  for (int i = 0; i < 20; ++i) pattern += "**/a/";
  pattern += "z";
  std::string path;
  for (int i = 0; i < 60; ++i) path += "a/";
  EXPECT_FALSE(Glob(pattern).matchesPath(path + "y"));
  EXPECT_TRUE(Glob(pattern).matchesPath(path + "z"));
  // Two folders cannot satisfy twenty "a" parts, since only the ** parts may match nothing.
  EXPECT_FALSE(Glob(pattern).matchesPath("a/a/z"));
}

}  // namespace
}  // namespace OrvaneCore
