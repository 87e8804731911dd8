/*
 * Checks how log text arriving in chunks becomes a bounded list of lines. Text after the last
 * newline waits in partial until a later chunk completes it, and snapshot() shows it after the
 * finished lines.
 */
#include <EngineKit/LogRing.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace EngineKit {
namespace {

using Lines = std::vector<std::string>;

TEST(LogRing, JoinsALineSplitAcrossChunks) {
  LogRing ring(200);
  ring.append("one\ntw");
  EXPECT_EQ(ring.lines, Lines{"one"});
  EXPECT_EQ(ring.partial, "tw");
  EXPECT_EQ(ring.snapshot(), (Lines{"one", "tw"}));
  ring.append("o\n");
  EXPECT_EQ(ring.lines, (Lines{"one", "two"}));
  EXPECT_EQ(ring.partial, "");
  EXPECT_EQ(ring.snapshot(), (Lines{"one", "two"}));
}

// Three newlines give three lines; both carriage returns stay in the text.
TEST(LogRing, OnlyNewlineEndsALineAndEmptyLinesCount) {
  LogRing ring(10);
  ring.append("a\r\n\nb\rc\n");
  EXPECT_EQ(ring.lines, (Lines{"a\r", "", "b\rc"}));
}

TEST(LogRing, HoldsAtMostCapacityLines) {
  LogRing ring(200);
  for (int i = 1; i <= 250; ++i) ring.append(std::to_string(i) + "\n");
  ASSERT_EQ(ring.lines.size(), 200u);
  // Of 250 lines, 250 - 200 = 50 were pushed out, so the oldest left is 51.
  EXPECT_EQ(ring.lines.front(), "51");
  EXPECT_EQ(ring.lines.back(), "250");

  LogRing small(2);
  small.append("x\ny\nz\nunfinished");  // many lines in one chunk
  EXPECT_EQ(small.lines, (Lines{"y", "z"}));
  // Unfinished text takes one of the two places in a snapshot, so "y" is left out although lines
  // still holds it.
  EXPECT_EQ(small.snapshot(), (Lines{"z", "unfinished"}));
}

TEST(LogRing, InvalidAndCutUTF8BecomesReplacementCharacters) {
  LogRing ring;
  // The first byte is replaced before its partner arrives, so the two never join into one
  // character.
  ring.append("caf\xC3");  // é cut between two chunks
  ring.append("\xA9\n");
  ASSERT_EQ(ring.lines.size(), 1u);
  EXPECT_EQ(ring.lines[0].rfind("caf\xEF\xBF\xBD", 0), 0u);
  EXPECT_EQ(ring.lines[0].find("\xC3\xA9"), std::string::npos);
}

}  // namespace
}  // namespace EngineKit
