/*
 * Checks how a typed query is matched against file paths, chat threads and projects. Exact scores
 * come from fileScore. Order and limits are read from rankFiles, and results puts the three lists
 * together. The helpers build threads and projects in memory with random ids.
 */
#include <Orvane/quickopen/QuickOpenSearch.hpp>

#include <gtest/gtest.h>

using namespace Orvane;

namespace {

// With session set, the thread gets a random id as its last argument, and ThreadSymbols relies on
// that to get the second symbol.
ChatKit::ChatThread qoThread(const std::string& title, bool session = false) {
  return ChatKit::ChatThread(OrvaneCore::UUID::random(), title, std::chrono::system_clock::now(), std::nullopt,
                             std::nullopt, std::nullopt, false, false,
                             session ? std::optional(OrvaneCore::UUID::random()) : std::nullopt);
}

ChatKit::StoredProject qoProject(const std::string& name) {
  return ChatKit::StoredProject(OrvaneCore::UUID::random(), name, "/p/" + name, std::chrono::system_clock::now());
}

}  // namespace

TEST(QuickOpenSearch, ScoresOfTheReadme) {
  const std::string path = "docs/readme.md";
  // From best to worst: the whole file name, its start, text inside it, text found only in the
  // full path, then characters merely in order. "rdmd" picks r, d, m, d out of "readme.md" and
  // gets 20; "zz" gets no score at all.
  struct Case {
    const char* query;
    std::optional<int> score;
  } cases[] = {{"readme.md", 100}, {"readme", 80}, {"eadm", 60}, {"docs/r", 40}, {"rdmd", 20}, {"zz", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(QuickOpen::fileScore(path, QuickOpen::normalizedQuery(c.query)), c.score) << c.query;
  // The raw query goes in with blanks, capitals and a newline, so rankFiles has to normalise it.
  // "a/b.txt" has no match and is left out.
  EXPECT_EQ(QuickOpen::rankFiles({"a/b.txt", path}, "  README.md \n"), std::vector<std::string>{path});
}

TEST(QuickOpenSearch, RankingOrderAndLimits) {
  // Equal scores: shorter first, then the given order.
  EXPECT_EQ(QuickOpen::rankFiles({"abc/x.txt", "a/x.txt", "b/x.txt"}, "x.txt"),
            (std::vector<std::string>{"a/x.txt", "b/x.txt", "abc/x.txt"}));
  std::vector<std::string> many;
  // Each path is one character longer than the one before, so ranking by length keeps index order
  // and the cut falls after many[11].
  for (int i = 0; i < 20; ++i) many.push_back(std::string(static_cast<std::size_t>(i + 1), 'd') + "/x.txt");
  const auto top = QuickOpen::rankFiles(many, "x");
  ASSERT_EQ(top.size(), 12u);
  EXPECT_EQ(top.back(), many[11]);  // the longer paths dropped out
  // Only spaces: the first paths unranked.
  EXPECT_EQ(QuickOpen::rankFiles(many, "   "), std::vector<std::string>(many.begin(), many.begin() + 12));

  std::vector<ChatKit::ChatThread> threads;
  for (int i = 0; i < 10; ++i) threads.push_back(qoThread("Thread " + std::to_string(i)));
  std::vector<ChatKit::StoredProject> projects;
  for (int i = 0; i < 7; ++i) projects.push_back(qoProject("proj" + std::to_string(i)));
  std::vector<std::string> files(many.begin(), many.end());
  // A blank query still applies the limits: 12 of 20 files, 8 of 10 threads and 5 of 7 projects.
  auto all = QuickOpen::results(" ", files, true, threads, projects);
  EXPECT_EQ(all.files.size(), 12u);
  EXPECT_EQ(all.threads.size(), 8u);
  EXPECT_EQ(all.threads[0], threads[0]);
  EXPECT_EQ(all.projects.size(), 5u);
  // No active agent: no files, whatever the query.
  EXPECT_TRUE(QuickOpen::results("x", files, false, threads, projects).files.empty());
  EXPECT_TRUE(QuickOpen::results("", std::nullopt, true, threads, projects).files.empty());
  // "ead 3" lies inside "Thread 3" and in no other title or project name.
  auto some = QuickOpen::results("ead 3", files, true, threads, projects);
  ASSERT_EQ(some.threads.size(), 1u);
  EXPECT_EQ(some.threads[0].title, "Thread 3");
  EXPECT_TRUE(some.projects.empty());
}

TEST(QuickOpenSearch, AccentsAreNotFoldedButCompositionIs) {
  // One name is composed and the other decomposed. The plain query "cafe" must miss both, although
  // the second name's bytes begin with "Cafe".
  const std::vector<ChatKit::StoredProject> projects{qoProject("Caf\u00e9"), qoProject("Cafe\u0301 bis")};
  EXPECT_TRUE(QuickOpen::results("cafe", std::nullopt, false, {}, projects).projects.empty());
  EXPECT_EQ(QuickOpen::results("CAF\u00c9", std::nullopt, false, {}, projects).projects.size(), 2u);
  // The path comes back in its own decomposed spelling, not in the form used for comparing.
  EXPECT_EQ(QuickOpen::rankFiles({"x/cafe\u0301.txt"}, "caf\u00e9"), std::vector<std::string>{"x/cafe\u0301.txt"});
  // The in-order rule compares whole characters: "e" is not in "é".
  EXPECT_EQ(QuickOpen::fileScore("x/cafe\u0301", "cfe"), std::nullopt);
}

TEST(QuickOpenSearch, ThreadSymbols) {
  EXPECT_EQ(QuickOpen::threadSymbol(qoThread("chat")), "bubble.left");
  EXPECT_EQ(QuickOpen::threadSymbol(qoThread("session", true)), "chevron.left.forwardslash.chevron.right");
}
