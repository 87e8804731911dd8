// Ignore rules read from real ignore files in a fixture project.
#include <AgentKit/project/IgnoreRules.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDirectory.hpp"

namespace fs = std::filesystem;
using AgentKit::IgnoreRules;

namespace {

// Binary mode puts the CRLF endings, the byte-order mark and the stray byte on disk exactly as the
// tests spell them.
void writeIgnoreFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The rules a walker would hold for `folder`: the root's files, then each
// folder's on the way down.
IgnoreRules rulesFor(const fs::path& root, const std::string& folder) {
  // The constructor reads the root's own ignore files. For an empty folder the loop below does not
  // run, so these and the built-in patterns are the only rules.
  IgnoreRules rules(root);
  std::string relative;
  std::size_t start = 0;
  while (start < folder.size()) {
    auto slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    // Takes the path from the root down to this level, not just one component: "a/b" gives "a" and
    // then "a/b". Going downwards matters because later rules win over earlier ones.
    relative = folder.substr(0, slash);
    rules.addIgnoreFiles(relative, root);
    // Steps over the slash. After the last component this is one past the end, which stops the
    // loop.
    start = slash + 1;
  }
  return rules;
}

struct Case {
  std::string path;
  // Needed because a pattern that ends in a slash matches folders only.
  bool isDirectory;
  bool ignored;
};

void expectAll(const IgnoreRules& rules, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(rules.matches(c.path, c.isDirectory), c.ignored) << c.path << (c.isDirectory ? "/" : "");
}

}  // namespace

TEST(IgnoreRules, BuiltInPatternsHideToolFoldersAtAnyDepth) {
  // Without a root no files are read, so only the built-in patterns apply.
  IgnoreRules rules;
  // node_modules is hidden as a folder but not as a file, while .DS_Store is hidden as either. The
  // empty path is the root itself and does not match.
  expectAll(rules, {{".git", true, true},
                    {"a/node_modules", true, true},
                    {"node_modules", false, false},
                    {"x/.build", true, true},
                    {"DerivedData", true, true},
                    {"src/__pycache__", true, true},
                    {".venv", true, true},
                    {".swiftpm", true, true},
                    {".DS_Store", false, true},
                    {"deep/.DS_Store", true, true},
                    {"", true, false},
                    {"src", true, false}});
}

TEST(IgnoreRules, ReadsTheProjectsFilesInOrder) {
  TestSupport::TempDirectory temp;
  const fs::path root = temp.path();
  // CRLF endings and a byte-order mark are read like plain lines.
  writeIgnoreFile(
      root / ".gitignore",
      "\xEF\xBB\xBF# comment\r\n*.log\r\n/build\r\nout/\r\ndocs/*.md\r\n!node_modules/\r\nfoo/**\r\n**/a/b\r\n"
      "\\#notes\r\n\\!x\r\nreadme.md\r\ntrail   \r\nsp\\ \r\n[ab].txt\r\n[!ab].y\r\n[a-c]x\r\n[.txt\r\n\\*\r\n"
      "caf\u00e9\r\n/\r\n!/\r\n");
  // This file is read after .gitignore, so its "!keep.log" overrides "*.log" there.
  writeIgnoreFile(root / ".orvaneignore", "!keep.log\n");
  writeIgnoreFile(root / "sub/.gitignore", "*.md\n/a.md\n");
  writeIgnoreFile(root / "sub/.orvaneignore", "/only.txt\n");
  // A file that is not UTF-8 is skipped whole.
  writeIgnoreFile(root / "bad/.gitignore", "*.c\n\xFF\n");

  auto rules = rulesFor(root, "");
  expectAll(rules, {
                       {"x.log", false, true},
                       {"keep.log", false, false},
                       {"build", true, true},
                       {"src/build", true, false},
                       {"out", true, true},
                       {"out", false, false},
                       {"docs/a.md", false, true},
                       {"docs/x/a.md", false, false},
                       {"node_modules", true, false},
                       {"foo", true, true},
                       {"foo/bar/baz.c", false, true},
                       {"a/b", true, true},
                       {"x/a/b", false, true},
                       {"x/y/a/b", false, true},
                       {"#notes", false, true},
                       {"!x", false, true},
                       {"README.MD", false, true},
                       {"trail", false, true},
                       {"trail   ", false, false},
                       {"sp ", false, true},
                       {"sp", false, false},
                       {"a.txt", false, true},
                       {"B.txt", false, true},
                       {"c.txt", false, false},
                       {"c.y", false, true},
                       {"a.y", false, false},
                       {"bx", false, true},
                       {"dx", false, false},
                       {"[.txt", false, true},
                       {"*", false, true},
                       {"z", false, false},
                       {"cafe\u0301", false, true},
                   });
  // .gitignore gives 18 rules and .orvaneignore one. The comment line, "/" and "!/" give none.
  EXPECT_EQ(rules.rules().size(), IgnoreRules::builtInPatterns.size() + 19);

  auto sub = rulesFor(root, "sub");
  // Rules from sub apply below sub only: its "*.md" reaches sub/x/a.md but not a.md in the root.
  // "/only.txt" is tied to sub itself, so sub/x/only.txt stays visible.
  expectAll(sub, {{"sub/a.md", false, true},
                  {"sub/x/a.md", false, true},
                  {"a.md", false, false},
                  {"sub/only.txt", false, true},
                  {"sub/x/only.txt", false, false},
                  {"sub", true, false}});
  auto bad = rulesFor(root, "bad");
  // The line "*.c" is valid by itself, but the bad byte after it discards the whole file.
  EXPECT_FALSE(bad.matches("bad/x.c", false));

  // Swapping the two files' lines hides keep.log again.
  writeIgnoreFile(root / ".gitignore", "!keep.log\n");
  writeIgnoreFile(root / ".orvaneignore", "*.log\n");
  // Both lines match keep.log and the last match wins. "*.log" now stands in the file that is read
  // second.
  EXPECT_TRUE(IgnoreRules(root).matches("keep.log", false));
}

TEST(IgnoreRules, AFolderIgnoredAboveCannotBeReIncludedBelow) {
  IgnoreRules rules;
  rules.add("logs/\n!logs/keep.txt\n", "");
  // matches judges the path by itself, where the last rule re-includes it. isIgnored also looks at
  // the folders above, and the ignored logs/ decides.
  EXPECT_FALSE(rules.matches("logs/keep.txt", false));
  EXPECT_TRUE(rules.isIgnored("logs/keep.txt", false));
  EXPECT_FALSE(rules.isIgnored("", false));
  EXPECT_FALSE(rules.isIgnored("src/main.c", false));
  EXPECT_TRUE(rules.isIgnored("src/node_modules/x/y.js", false));
}

TEST(IgnoreRules, LineBreaksOfEveryKindSplitLines) {
  IgnoreRules rules;
  // Seven patterns with six different line breaks between them. If one break did not split, the
  // names on both sides of it would merge into one pattern and neither would match.
  rules.add("a\vb\fc\rd\u0085e\u2028f\u2029g", "");
  for (auto name : {"a", "b", "c", "d", "e", "f", "g"}) EXPECT_TRUE(rules.matches(name, false)) << name;
}

TEST(IgnoreRules, IgnoreFilesThatAreLinksOrFifosAreSkipped) {
  TestSupport::TempDirectory temp;
  writeIgnoreFile(temp.path() / "elsewhere", "*.c\n");
  fs::create_directories(temp.path() / "proj/sub");
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "proj/.gitignore");
  // A plain open for reading would wait here for a writer that does not exist.
  ASSERT_EQ(::mkfifo((temp.path() / "proj/sub/.gitignore").c_str(), 0600), 0);
  auto rules = rulesFor(temp.path() / "proj", "sub");
  // Following the link would have added the "*.c" rule, so a count equal to the built-in patterns
  // shows that neither file was used.
  EXPECT_EQ(rules.rules().size(), IgnoreRules::builtInPatterns.size());
}

TEST(IgnoreRules, PatternsWithManyDoubleStarsOnDeepPathsFinish) {
  // Without remembering failed positions this takes exponential time.
  IgnoreRules rules;
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**/a/";
  rules.addLine(pattern + "x", "");
  std::string line;
  // Here the sheer number of segments is the test: 100,000 double stars in one line, which a
  // matcher going one call deeper for each would feel.
  for (int i = 0; i < 100000; ++i) line += "**/";
  rules.addLine(line + "y/z", "");
  std::string path;
  for (int i = 0; i < 60; ++i) path += "a/";
  EXPECT_FALSE(rules.matches(path + "z", false));
  EXPECT_TRUE(rules.matches(path + "x", false));
  // The double stars take in the sixty folders, then y/z matches at the end. The path ending in z
  // alone fails above because no y comes before it.
  EXPECT_TRUE(rules.matches(path + "y/z", false));
}
