// The runaway guard: when it checks, what it reports for blank and repeating
// ends, how it bounds its tail, and what trimming leaves of a text.
#include <gtest/gtest.h>

#include <ChatKit/turn/RunawayGuard.hpp>

namespace ChatKitTests {
namespace {

using ChatKit::RunawayGuard;
using GuardKind = RunawayGuard::Kind;

// Tests the guard that watches streamed text for a model stuck on blanks or on one repeating
// stretch. Feeding collects bytes in a tail and checks it from time to time, detect judges such a
// tail, and trimmed cuts the run off the finished text. Lengths and periods count bytes, not
// characters, which is why the helpers build inputs of an exact byte length.
std::vector<std::uint8_t> guardBytes(const std::string& s) { return {s.begin(), s.end()}; }

// The last copy may be partial: "abc" to 1300 bytes ends in a lone "a". The stretch must not be
// empty, or the loop would not end.
std::string repeatedStretch(const std::string& stretch, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += stretch;
  out.resize(bytes);
  return out;
}

// Letters that repeat no short stretch: a plain linear congruential sequence.
std::string guardNoise(std::size_t bytes, std::uint32_t seed = 7) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Unsigned arithmetic wraps, so a seed gives the same text everywhere. The letter comes from
    // the top bits, as the low bits of such a sequence repeat soon.
    seed = seed * 1664525u + 1013904223u;
    out += static_cast<char>('a' + (seed >> 24) % 26);
  }
  return out;
}

TEST(RunawayGuardFeed, ChecksOnceThirtyTwoNewBytesHaveArrivedAndThenCountsAgain) {
  RunawayGuard guard;
  // Filling the tail directly leaves the count of unchecked bytes at zero, so the pieces fed below
  // decide when the check runs.
  guard.tail = guardBytes(std::string(600, ' '));
  EXPECT_FALSE(guard.feed(std::string(31, ' ')));  // blank already, but not checked
  EXPECT_EQ(guard.unchecked, 31);
  EXPECT_TRUE(guard.feed(" "));
  EXPECT_EQ(guard.found, GuardKind::blank());
  EXPECT_EQ(guard.unchecked, 0);

  RunawayGuard pieces;
  pieces.tail = guardBytes(std::string(600, ' '));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pieces.feed("          "));
  EXPECT_TRUE(pieces.feed("          "));  // 40 bytes

  RunawayGuard quiet;
  EXPECT_FALSE(quiet.feed(guardNoise(40)));
  // The count restarts at 0, not at the 8 bytes beyond 32.
  EXPECT_EQ(quiet.unchecked, 0);  // checked, found nothing, counts again
  EXPECT_FALSE(quiet.found);
}

TEST(RunawayGuardFeed, AfterAReportEveryPieceIsRefusedAndTheTailStops) {
  RunawayGuard guard;
  EXPECT_TRUE(guard.feed(std::string(600, '\n')));
  const auto size = guard.tail.size();
  EXPECT_TRUE(guard.feed("more text that would not loop"));
  EXPECT_EQ(guard.tail.size(), size);
  EXPECT_EQ(guard.found, GuardKind::blank());
}

TEST(RunawayGuardFeed, TheTailKeepsItsLast4096BytesOnceItPasses8192) {
  const std::string text = guardNoise(10'000);
  RunawayGuard guard;
  bool dropped = false;
  for (std::size_t at = 0; at < text.size(); at += 100) {
    EXPECT_FALSE(guard.feed(text.substr(at, 100)));
    ASSERT_LE(guard.tail.size(), RunawayGuard::tailLimit);
    // First true at 8100, when 8200 bytes have been fed; the tail is then bytes 4104 to 8199. The
    // remaining 1800 bytes bring it to 5896, too few for a second cut.
    if (!dropped && at + 100 > 8192) {
      dropped = true;
      EXPECT_EQ(guard.tail, guardBytes(text.substr(at + 100 - 4096, 4096)));
    }
  }
  EXPECT_TRUE(dropped);
}

TEST(RunawayGuardDetect, BlankRunsAndTheSmallestRepeatingPeriod) {
  std::string nbsp;
  // Each one is two bytes in UTF-8, so detect sees 1400 bytes with period 2 and does not count
  // them as blank.
  for (int i = 0; i < 700; ++i) nbsp += "\u00a0";
  const std::string period201 = guardNoise(201, 11);
  struct Case {
    const char* name;
    std::string text;
    std::optional<GuardKind> expected;
  };
  // Blank needs 512 blank bytes at the very end. A repeat needs 1200 bytes that each equal the
  // byte one period earlier, so period 2 starts at 1202 bytes and period 200 at 1400. Periods
  // above 200 are not reported, and a run of "z", which also fits period 2 or 3, is reported as 1.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"600 spaces", "x" + std::string(600, ' '), GuardKind::blank()},
      {"512 mixed blanks", "x" + repeatedStretch(" \t\r\n", 512), GuardKind::blank()},
      {"511 blanks", "x" + std::string(511, ' '), std::nullopt},
      {"a letter in the last 512", std::string(600, ' ') + "x" + std::string(511, ' '), std::nullopt},
      {"blank wins over period 1", std::string(1300, ' '), GuardKind::blank()},
      {"700 non-breaking spaces", nbsp, GuardKind::repeated(2)},
      {"1200 alternating bytes", repeatedStretch("ab", 1200), std::nullopt},
      {"1201 alternating bytes", repeatedStretch("ab", 1201), std::nullopt},
      {"1202 alternating bytes", repeatedStretch("ab", 1202), GuardKind::repeated(2)},
      {"period 1", guardNoise(50) + std::string(1250, 'z'), GuardKind::repeated(1)},
      {"three letters", guardNoise(50) + repeatedStretch("abc", 1300), GuardKind::repeated(3)},
      {"period 200", repeatedStretch(guardNoise(200, 3), 1400), GuardKind::repeated(200)},
      {"period 201", repeatedStretch(period201, 3000), std::nullopt},
      {"prose", guardNoise(3000), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RunawayGuard::detect(guardBytes(c.text)), c.expected) << c.name;
}

TEST(RunawayGuardTrimmed, CutsTheWholeRunAndTrimsWhatIsLeft) {
  struct Case {
    const char* name;
    std::string text;
    GuardKind kind;
    std::string expected;
  };
  // The cut goes back from the end for as long as bytes match the one a period earlier. If the
  // last byte already breaks the pattern, one period is cut: "abcabcabcX" loses "bcX". A period as
  // long as the text or longer cuts nothing, and half a character left by the cut becomes the
  // replacement character.
  const Case cases[] = {
      {"a stretch after a sentence", "Hello there.\n" + repeatedStretch("ab", 1400), GuardKind::repeated(2),
       "Hello there."},
      {"a stretch after a sentence, ending in the run", "It is so. " + repeatedStretch("so ", 1500),
       GuardKind::repeated(3), "It is so."},
      {"only the last period's bytes go when the end breaks it", "Hello there.\n" + repeatedStretch("ab", 1400) + " \n",
       GuardKind::repeated(2), "Hello there.\n" + repeatedStretch("ab", 1400)},
      {"blank only trims", "  Hi there \n\n   \t", GuardKind::blank(), "Hi there"},
      {"period longer than the text", "  abc ", GuardKind::repeated(10), "abc"},
      {"period as long as the text", "abcd", GuardKind::repeated(4), "abcd"},
      {"last byte breaks the period", "abcabcabcX", GuardKind::repeated(3), "abcabca"},
      {"cut inside a character", "Hello \u00e9", GuardKind::repeated(1), "Hello \ufffd"},
      {"unicode spaces trimmed", "\u00a0Hi\u3000", GuardKind::blank(), "Hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunawayGuard::trimmed(c.text, c.kind), c.expected) << c.name;
}

}  // namespace
}  // namespace ChatKitTests
