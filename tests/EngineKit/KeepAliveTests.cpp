/*
 * Checks how a keep-alive time is built from seconds or text and how two of them compare and hash.
 * Expected values come from ms, which wraps a plain duration, or from forever(), the separate
 * value that a negative input turns into.
 */
#include "EngineKit/KeepAlive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using EngineKit::KeepAlive;
using std::chrono::milliseconds;

namespace {
KeepAlive ms(std::int64_t n) { return KeepAlive::ofDuration(milliseconds(n)); }
}  // namespace

// A number below zero means forever, while -0.0 does not compare below zero and gives an empty
// duration. The cap is 7 * 86400 s = 604800000 ms, so both 604800.9 s and ten days end there.
TEST(KeepAlive, FromSecondsCapsAtSevenDaysAndCutsToWholeMilliseconds) {
  EXPECT_EQ(KeepAlive::fromSeconds(-1), KeepAlive::forever());
  EXPECT_EQ(KeepAlive::fromSeconds(-0.0), ms(0));
  EXPECT_EQ(KeepAlive::fromSeconds(0), ms(0));
  EXPECT_EQ(KeepAlive::fromSeconds(1.5), ms(1500));
  EXPECT_EQ(KeepAlive::fromSeconds(0.0004), ms(0));
  EXPECT_EQ(KeepAlive::fromSeconds(604800.9), ms(604800000));
  EXPECT_EQ(KeepAlive::fromSeconds(10 * 86400), ms(604800000));
}

// Plain numbers count as seconds, and the unit may be in either case. The seven-day cap holds for
// text too: 200h would be 720000000 ms and comes out as 604800000.
TEST(KeepAlive, ParsesNumbersAndDurationTexts) {
  struct Case {
    const char* text;
    KeepAlive expected;
  };
  for (const auto& c : {
           Case{"300", ms(300000)},
           Case{"  300\t", ms(300000)},
           Case{"0", ms(0)},
           Case{"-1", KeepAlive::forever()},
           Case{"-0", ms(0)},
           Case{"2.5", ms(2500)},
           Case{"5m", ms(300000)},
           Case{"5M", ms(300000)},
           Case{"1h30m", ms(5400000)},
           Case{"1.5h", ms(5400000)},
           Case{"250ms", ms(250)},
           Case{"-5m", KeepAlive::forever()},
           Case{"200h", ms(604800000)},
           Case{"1000000", ms(604800000)},
       }) {
    auto parsed = KeepAlive::parse(c.text);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(KeepAlive, UnreadableTextsGiveNothing) {
  for (const char* text : {"", "   ", "-", "5 m", "5m 30s", "5d", "m", "inf", "-inf", "nan", "5", "+5m", "1:30",
                           "1.2.3s", ".s", "300\n"}) {
    // "5" alone reads as a number; everything else here must be refused.
    if (std::string_view(text) == "5") {
      EXPECT_EQ(KeepAlive::parse(text), ms(5000));
      continue;
    }
    EXPECT_EQ(KeepAlive::parse(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(KeepAlive, EqualityAndHashingSeparateForeverFromDurations) {
  EXPECT_NE(KeepAlive::forever(), ms(0));
  EXPECT_EQ(KeepAlive::minimumIdle, std::chrono::seconds(2));
  std::unordered_set<KeepAlive> set{KeepAlive::forever(), ms(0), ms(0), ms(1000), KeepAlive::forever()};
  EXPECT_EQ(set.size(), 3u);
}
