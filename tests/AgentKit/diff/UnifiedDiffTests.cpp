/*
 * Checks the line diff from end to end: the exact text with its headers and hunks, the counts of
 * added and removed lines, and the edit script beneath them. An absent old text stands for a new
 * file and an absent new text for a deletion. The last test feeds in an input too large for a full
 * search and checks that the counts still add up.
 */
#include <AgentKit/diff/UnifiedDiff.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace AgentKit;

namespace {

// Lines are numbered from 1, so the default of 0 for changed replaces none of them.
std::string numberedLines(int count, int changed = 0, const std::string& replacement = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i == changed ? replacement : "line " + std::to_string(i)) + "\n";
  return text;
}

}  // namespace

TEST(UnifiedDiff, Goldens) {
  struct Case {
    const char* name;
    std::optional<std::string> oldText, newText;
    std::string expected;
  };
  std::string twenty = numberedLines(20);
  // Removing l2 and l8 leaves five unchanged lines between the changes, while l2 and l9 leave six.
  // With three lines of context on each side, five overlap and give one hunk; six just fit as 3 +
  // 3 and give two that touch.
  std::string withGap5, withGap5Edited, withGap6, withGap6Edited;
  for (int i = 1; i <= 9; ++i) withGap5 += "l" + std::to_string(i) + "\n";
  for (int i = 1; i <= 9; ++i)
    if (i != 2 && i != 8) withGap5Edited += "l" + std::to_string(i) + "\n";
  for (int i = 1; i <= 10; ++i) withGap6 += "l" + std::to_string(i) + "\n";
  for (int i = 1; i <= 10; ++i)
    if (i != 2 && i != 9) withGap6Edited += "l" + std::to_string(i) + "\n";
  // Texts that differ only in the final line feed, or in how an accented letter is composed, give
  // the two header lines and no hunk. In the second hunk of the six-line case the new side starts
  // at 5, not 6, because the first hunk removed a line.
  const Case cases[] = {
      {"equal", "a\nb\n", "a\nb\n", "--- a/f.txt\n+++ b/f.txt\n"},
      {"final line feed only", "a\nb", "a\nb\n", "--- a/f.txt\n+++ b/f.txt\n"},
      {"new file", std::nullopt, "a\nb\n", "--- /dev/null\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"deletion", "a\nb\n", std::nullopt, "--- a/f.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"line 10 of 20", twenty, numberedLines(20, 10, "ten"),
       "--- a/f.txt\n+++ b/f.txt\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+ten\n line 11\n line "
       "12\n line 13\n"},
      {"first line", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n"},
      {"last line", "a\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -2,4 +2,4 @@\n b\n c\n d\n-e\n+E\n"},
      {"five between: one hunk", withGap5, withGap5Edited,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,9 +1,7 @@\n l1\n-l2\n l3\n l4\n l5\n l6\n l7\n-l8\n l9\n"},
      {"six between: two hunks", withGap6, withGap6Edited,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,5 +1,4 @@\n l1\n-l2\n l3\n l4\n l5\n@@ -6,5 +5,4 @@\n l6\n l7\n l8\n-l9\n "
       "l10\n"},
      {"insert into empty middle", "a\nz\n", "a\nb\nz\n", "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,3 @@\n a\n+b\n z\n"},
      {"canonically equivalent lines are equal", "caf\xC3\xA9\n", "cafe\xCC\x81\n", "--- a/f.txt\n+++ b/f.txt\n"},
  };
  for (const auto& c : cases) {
    // The views point into the strings of the case, which outlive the diff built from them.
    std::optional<std::string_view> a, b;
    if (c.oldText) a = *c.oldText;
    if (c.newText) b = *c.newText;
    UnifiedDiff diff("f.txt", a, b);
    EXPECT_EQ(diff.text(), c.expected) << c.name;
    EXPECT_EQ(diff.isNewFile, !c.oldText) << c.name;
    EXPECT_EQ(diff.isDeletion, !c.newText) << c.name;
  }
}

TEST(UnifiedDiff, LinesAndCounts) {
  EXPECT_TRUE(UnifiedDiff::lines("").empty());
  // A line feed ends a line rather than starting another, so a lone one is a single empty line and
  // empty text has none.
  EXPECT_EQ(UnifiedDiff::lines("\n"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(UnifiedDiff::lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  UnifiedDiff diff("f", "keep\nx\ny\nkeep2\n", "keep\np\nq\nr\nkeep2\n");
  EXPECT_EQ(diff.addedCount(), 3u);
  EXPECT_EQ(diff.removedCount(), 2u);
  // Deletions come before the insertions that replace them.
  ASSERT_EQ(diff.hunks.size(), 1u);
  EXPECT_EQ(diff.hunks[0].lines[1].kind, UnifiedDiff::Line::Kind::removed);
  EXPECT_EQ(diff.hunks[0].lines.back().kind, UnifiedDiff::Line::Kind::context);
  EXPECT_TRUE(UnifiedDiff("f", "a", "a\n").isEmpty());
}

TEST(UnifiedDiff, ScriptIsShortestOnInterleavedChanges) {
  // Replays the script over both inputs. Each equal step must pair matching lines, and both
  // positions must finish at the end, which shows that the script turns a into b completely.
  std::vector<std::string_view> a{"a", "b", "c", "a", "b", "b", "a"}, b{"c", "b", "a", "b", "a", "c"};
  auto script = UnifiedDiff::shortestEdits(a, b);
  std::size_t edits = 0, ai = 0, bi = 0;
  for (auto op : script) {
    if (op == UnifiedDiff::Op::equal) {
      EXPECT_EQ(a[ai], b[bi]);
      ++ai, ++bi;
    } else if (op == UnifiedDiff::Op::remove) {
      ++edits, ++ai;
    } else {
      ++edits, ++bi;
    }
  }
  EXPECT_EQ(ai, a.size());
  EXPECT_EQ(bi, b.size());
  // Four lines can be kept, so 7 - 4 = 3 removals and 6 - 4 = 2 insertions remain.
  EXPECT_EQ(edits, 5u);  // the classic example: D = 5
}

// A million one-character lines rewritten whole: the search gives up at its
// budget and the middle becomes deletions then insertions, quickly and with
// the right counts.
TEST(UnifiedDiff, PathologicalInputFallsBackWithRightCounts) {
  // The old text alternates b and a, and the new one has an a on every third line and c elsewhere.
  // Only the a's can match, scattered over the whole length.
  std::string before, after;
  for (int i = 0; i < 1'000'000; ++i) {
    before += (i % 2 ? "a\n" : "b\n");
    after += (i % 3 ? "c\n" : "a\n");
  }
  auto started = std::chrono::steady_clock::now();
  UnifiedDiff diff("big.txt", before, after);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Each side's lines are accounted for: removed + context = old, added + context = new.
  std::size_t context = 0;
  for (const auto& h : diff.hunks)
    for (const auto& l : h.lines) context += l.kind == UnifiedDiff::Line::Kind::context;
  // Context is counted inside hunks only, so the sum reaches a million only if no unchanged line
  // lies outside a hunk.
  EXPECT_EQ(diff.removedCount() + context, 1'000'000u);
  EXPECT_EQ(diff.addedCount() + context, 1'000'000u);
  EXPECT_LT(seconds, 60.0) << "a guard against a hang, not a speed target";
}
