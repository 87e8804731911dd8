#include <random>

#include <gtest/gtest.h>

#include "MLXHelperCore/StopMatcher.hpp"

using namespace MLXHelperCore;

namespace {

struct MatchRun {
  std::vector<std::string> returned;  // one per piece, then finalize
  bool stopped;
};

MatchRun run(const std::vector<std::string>& stops, const std::vector<std::string>& pieces) {
  StopMatcher m(stops);
  MatchRun r;
  for (const auto& p : pieces) r.returned.push_back(m.process(p));
  r.returned.push_back(m.finalize());
  r.stopped = m.stopped();
  return r;
}

// Cut before the earliest occurrence of any stop, by plain byte search.
std::string reference(const std::string& text, const std::vector<std::string>& stops) {
  std::size_t cut = text.size();
  for (const auto& s : stops)
    if (!s.empty()) cut = std::min(cut, text.find(s));
  return text.substr(0, cut);
}

}  // namespace

TEST(StopMatcherTest, HoldsBackPossibleStartsAndCutsBeforeTheEarliestStop) {
  struct Case {
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::vector<std::string> returned;
    bool stopped;
  };
  const Case cases[] = {
      // The worked example: "END" split over pieces, then more text.
      {{"END"}, {"Hello E", "N", "Dless", "more"}, {"Hello ", "", "", "", ""}, true},
      {{"END"}, {"Hello E", "N", "Ds"}, {"Hello ", "", "", ""}, true},
      {{"END"}, {"Hello E", "N", "x"}, {"Hello ", "", "ENx", ""}, false},
      {{"END"}, {"abcENDdef"}, {"abc", ""}, true},
      {{"END"}, {"ENDx"}, {"", ""}, true},
      {{"END"}, {"E", "N", "D"}, {"", "", "", ""}, true},
      {{"END"}, {"E", "x"}, {"", "Ex", ""}, false},
      {{"END"}, {"Hello E"}, {"Hello ", "E"}, false},
      {{"world", "lo w"}, {"hello world"}, {"hel", ""}, true},
      {{"ab", "abcd"}, {"xab"}, {"x", ""}, true},
      {{"abcd"}, {"xab"}, {"x", "ab"}, false},
      // A longer stop that starts earlier wins over a shorter one that ends first.
      {{"bc", "abcd"}, {"a", "bcd"}, {"", "", ""}, true},
      {{"aab"}, {"aa", "a", "b"}, {"", "a", "", ""}, true},
      {{}, {"a", "b"}, {"a", "b", ""}, false},
      {{"", ""}, {"a"}, {"a", ""}, false},
  };
  for (const auto& c : cases) {
    MatchRun r = run(c.stops, c.pieces);
    EXPECT_EQ(r.returned, c.returned) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(r.stopped, c.stopped) << ::testing::PrintToString(c.pieces);
  }
}

TEST(StopMatcherTest, ComparesUserPerceivedCharacters) {
  struct Case {
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::vector<std::string> returned;
    bool stopped;
  };
  const Case cases[] = {
      // Precomposed stop, decomposed text (canonical equivalence).
      {{"caf\xC3\xA9"}, {"le cafe\xCC\x81!"}, {"le ", ""}, true},
      // Multi-byte stop split inside a code point.
      {{"\xE2\x9C\x93 done"}, {"ok \xE2\x9C", "\x93 do", "ne"}, {"ok ", "", "", ""}, true},
      // A combining mark in the next piece makes the held "e" an "é": no match.
      {{"ne"}, {"ton", "e\xCC\x81"}, {"to", "ne\xCC\x81", ""}, false},
      // Cut-off bytes at the end are returned by finalize.
      {{"zz"}, {"a\xE2\x9C"}, {"a", "\xE2\x9C"}, false},
  };
  for (const auto& c : cases) {
    MatchRun r = run(c.stops, c.pieces);
    EXPECT_EQ(r.returned, c.returned) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(r.stopped, c.stopped) << ::testing::PrintToString(c.pieces);
  }
}

TEST(StopMatcherTest, AnySplitOfTheTextGivesTheSameCut) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> inputs = {
      {"the answer is 42. END of story END", {"END"}},
      {"aaaaaaab", {"aaab", "ab"}},
      {"ababababc", {"ababc", "babc"}},
      {"no stop \xE2\x9C\x93 here \xF0\x9F\x98\x80 at all", {"STOP", "\xF0\x9F\x98\x81"}},
      {"x\xF0\x9F\x98\x80y<|im_end|>z", {"<|im_end|>", "\xF0\x9F\x98\x80y<"}},
  };
  std::mt19937 rng(7);
  for (const auto& [text, stops] : inputs) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<std::string> pieces;
      std::size_t i = 0;
      while (i < text.size()) {
        std::size_t n = 1 + rng() % 5;
        pieces.push_back(text.substr(i, n));
        i += n;
      }
      StopMatcher m(stops);
      std::string out;
      for (const auto& p : pieces) out += m.process(p);
      out += m.finalize();
      EXPECT_EQ(out, reference(text, stops)) << ::testing::PrintToString(pieces);
    }
  }
}

TEST(StopMatcherTest, LongStopStringsStayLinear) {
  // A huge stop string whose beginning the reply keeps repeating: the
  // held-back text grows with it, but each piece costs only its own length.
  const std::size_t n = 100000;
  StopMatcher m({std::string(n, 'a') + "!"});
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += m.process("a");
  EXPECT_TRUE(out.empty());
  out += m.process("b");
  EXPECT_EQ(out.size(), n + 1);
  EXPECT_FALSE(m.stopped());
}
