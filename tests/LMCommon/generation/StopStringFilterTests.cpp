/*
 * Checks that streamed text is released up to the first stop string, however the text is cut into
 * pieces. A feed returns the text that can no longer belong to a stop string, plus a stopped flag,
 * and holds back a tail that might still grow into one. Flush comes after the last feed and hands
 * out that tail, or nothing once a stop string was found.
 */
#include <LMCommon/generation/StopStringFilter.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

namespace {
std::string run(StopStringFilter& f, const std::vector<std::string>& pieces, bool& stopped) {
  std::string out;
  for (const auto& p : pieces) {
    auto [text, s] = f.feed(p);
    if (text) out += *text;
    // Overwriting is enough, because a stopped filter keeps reporting true on later feeds.
    stopped = s;
  }
  if (auto tail = f.flush()) out += *tail;
  return out;
}
}  // namespace

TEST(StopStringFilter, ExamplesFeedByFeed) {
  StopStringFilter f({"END"});
  auto [a, s1] = f.feed("abcE");
  EXPECT_EQ(a, "abc");
  EXPECT_FALSE(s1);
  EXPECT_EQ(f.buffer(), "E");
  auto [b, s2] = f.feed("NDtail");
  EXPECT_FALSE(b);
  EXPECT_TRUE(s2);
  EXPECT_FALSE(f.flush());
  EXPECT_EQ(f.feed("more"), std::make_pair(std::optional<std::string>(), true));

  StopStringFilter g({"END"});
  // The x rules out END, so the held EN is released with it.
  EXPECT_EQ(g.feed("ENx").first, "ENx");
  EXPECT_FALSE(g.feed("EN").first);
  EXPECT_EQ(g.flush(), "EN");

  StopStringFilter h({"ab", "b"});
  // Both stop strings end at the same character; the earlier start wins, giving x and not xa.
  EXPECT_EQ(h.feed("xab"), std::make_pair(std::optional<std::string>("x"), true));

  StopStringFilter k({"abc", "bcd"});
  // The tail ab may begin abc and b may begin bcd, so the longer candidate is held.
  EXPECT_EQ(k.feed("zab").first, "z");
  EXPECT_EQ(k.buffer(), "ab");

  StopStringFilter none({});
  EXPECT_EQ(none.feed("text").first, "text");
  EXPECT_FALSE(none.feed("").first);
  EXPECT_FALSE(none.flush());
}

TEST(StopStringFilter, CountsCharactersAndComparesCanonically) {
  // "é" precomposed in the stop string, decomposed in the text.
  StopStringFilter f({"caf\xC3\xA9!"});
  bool stopped = false;
  // The first piece ends in four of the stop string's five characters, but spells them in 6 bytes
  // instead of 5. Holding back by the stop string's byte length less one would let the c out.
  EXPECT_EQ(run(f, {"un cafe\xCC\x81", "!x"}, stopped), "un ");
  EXPECT_TRUE(stopped);
}

// Whatever way a text is cut into pieces, the output is exactly the text up
// to the first stop string, and nothing of the stop string ever comes out.
TEST(StopStringFilter, NoSplitLeaksAStopString) {
  struct Case {
    std::vector<std::string> stops;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {{"END"}, "abENxENDyz", "abENx"},
      {{"END"}, "abENENDEND", "abEN"},
      {{"<|im_end|>", "</s>"}, "hi</<|im_e</s>x", "hi</<|im_e"},
      {{"aab"}, "aaaab!", "aa"},
      {{"abc", "bcd"}, "zabxbcd", "zabx"},
      {{"stop"}, "no match here st", "no match here st"},
      {{"\xE2\x9C\x93ok"}, "x\xE2\x9C\x93o\xE2\x9C\x93ok", "x\xE2\x9C\x93o"},
  };
  for (const auto& c : cases) {
    // Cut points at code-point starts.
    std::vector<std::size_t> starts;
    for (std::size_t i = 1; i < c.text.size(); ++i)
      if ((static_cast<unsigned char>(c.text[i]) & 0xC0) != 0x80) starts.push_back(i);
    ASSERT_LT(starts.size(), 20u);
    // Bit b of the mask cuts at starts[b], so mask 0 feeds the text whole and 9 cut points give
    // 512 splits.
    for (std::uint32_t mask = 0; mask < (1u << starts.size()); ++mask) {
      std::vector<std::string> pieces;
      std::size_t from = 0;
      for (std::size_t b = 0; b < starts.size(); ++b)
        if (mask & (1u << b)) {
          pieces.push_back(c.text.substr(from, starts[b] - from));
          from = starts[b];
        }
      pieces.push_back(c.text.substr(from));

      StopStringFilter f(c.stops);
      std::string out;
      bool stopped = false;
      for (const auto& p : pieces) {
        auto [text, s] = f.feed(p);
        if (text) out += *text;
        stopped = s;
        // Checked after each feed, since released text cannot be taken back; output longer than
        // expected fails too.
        ASSERT_EQ(c.expected.compare(0, out.size(), out), 0) << c.text << " leaked: " << out;
      }
      if (auto tail = f.flush()) out += *tail;
      ASSERT_EQ(out, c.expected) << c.text << " mask " << mask;
      ASSERT_EQ(stopped, c.expected != c.text) << c.text;
    }
  }
}
