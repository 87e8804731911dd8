/*
 * Tests the ranking of file names for a typed query and the cached list of project paths behind
 * it. Ranking is a plain function over a given list. The list itself comes from a folder walk that
 * leaves out node_modules and .git, is cut to a limit and then sorted; it stays as it is until the
 * next refresh.
 */
#include <AgentKit/files/FileIndex.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

TEST(FileIndex, RanksNameHitsBeforePathHits) {
  const std::vector<std::string> paths{"docs/readme.md", "README.md", "src/reader.c", "src/thread.c"};
  // Spaces around the query and letter case are ignored. "thread.c" has the match inside its name
  // and ranks after the names that begin with it.
  EXPECT_EQ(FileIndex::matches(" READ ", paths, 25),
            (std::vector<std::string>{"README.md", "src/reader.c", "docs/readme.md", "src/thread.c"}));
  // The letters need to appear in order but not side by side: r, d and m in "readme".
  EXPECT_EQ(FileIndex::matches("rdm", paths, 25), (std::vector<std::string>{"README.md", "docs/readme.md"}));
  EXPECT_EQ(FileIndex::matches("readme.md", paths, 1), (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(FileIndex::matches("docs", paths, 25), (std::vector<std::string>{"docs/readme.md"}));
  // A blank query keeps the given order and just applies the limit.
  EXPECT_EQ(FileIndex::matches("  ", paths, 2), (std::vector<std::string>{"docs/readme.md", "README.md"}));
}

TEST(FileIndex, RefreshKeepsTheFirstFilesInWalkOrderThenSorts) {
  TestSupport::TempDirectory temp;
  const fs::path root = temp.path();
  auto put = [&](const fs::path& relative) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << "x";
  };
  // "a" would come before "d0" in the walk, so an unskipped node_modules would take one of the 500
  // places.
  put("a/node_modules/dep.js");
  put(".git/HEAD");
  for (int folder = 0; folder < 30; ++folder)
    for (int file = 0; file < 1000; ++file) put("d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt");
  FileIndex index{ProjectRoot(root)};
  EXPECT_FALSE(index.lastIndexed());
  auto paths = index.refresh(500);
  ASSERT_EQ(paths.size(), 500u);
  // Walk order takes d0's files 0 to 499 (file manager order); then code point order.
  EXPECT_EQ(paths[0], "d0/f0.txt");
  EXPECT_EQ(paths[1], "d0/f1.txt");
  // '.' sorts before '0', so f1.txt precedes f10.txt, and f2.txt comes much later.
  EXPECT_EQ(paths[2], "d0/f10.txt");
  EXPECT_EQ(paths.back(), "d0/f99.txt");
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const auto& p : paths) EXPECT_TRUE(p.starts_with("d0/f")) << p;
  EXPECT_TRUE(index.lastIndexed());
  EXPECT_EQ(index.paths(), paths);
}

TEST(FileIndex, FirstReadWalksOnceThenServesTheCache) {
  TestSupport::TempDirectory temp;
  std::ofstream(temp.path() / "B.txt") << "x";
  std::ofstream(temp.path() / "a.txt") << "x";
  FileIndex index{ProjectRoot(temp.path())};
  // Uppercase letters have lower code points, so B precedes a.
  EXPECT_EQ(index.paths(), (std::vector<std::string>{"B.txt", "a.txt"}));
  std::ofstream(temp.path() / "c.txt") << "x";
  EXPECT_EQ(index.paths().size(), 2u);
  EXPECT_EQ(index.refresh(20000).size(), 3u);

  TestSupport::TempDirectory empty;
  FileIndex none{ProjectRoot(empty.path())};
  EXPECT_TRUE(none.paths().empty());
  std::ofstream(empty.path() / "late.txt") << "x";
  EXPECT_TRUE(none.paths().empty());  // refreshed once, found nothing: no second walk
}
