/*
 * Checks the JSON form of KVLayout and SlidingWindow. A layout writes just the fields that are set
 * and drops unreadable ones when read, whereas a window is accepted whole or not at all.
 */
#include <FitKit/KVLayout.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace FitKit;
using nlohmann::json;

TEST(KVLayout, EncodesOnlyPresentFields) {
  EXPECT_EQ(json(KVLayout{}).dump(), "{}");
  KVLayout l;
  // The largest 64-bit value must be written as an integer; passing through a double would round
  // it.
  l.recurrentStateBytes = ~0ull;
  l.slidingWindow = SlidingWindow{4096, 21};
  EXPECT_EQ(json(l).dump(),
            R"({"recurrentStateBytes":18446744073709551615,"slidingWindow":{"layers":21,"tokens":4096}})");
  EXPECT_EQ(json(l).get<KVLayout>(), l);
}

TEST(KVLayout, DecodingIsLenientPerKey) {
  auto l = json::parse(R"({"kvLayers":20,"swaHeadDim":"wide","recurrentLayers":1.5,"recurrentStateBytes":-1,
                            "swaKVHeads":null,"slidingWindow":{"tokens":512},"unknown":true})")
               .get<KVLayout>();
  KVLayout expected;
  expected.kvLayers = 20;
  EXPECT_EQ(l, expected);
  // Leniency covers single keys only: a root that is no object still throws.
  EXPECT_THROW(json::array().get<KVLayout>(), json::exception);
}

TEST(SlidingWindow, NeedsBothKeys) {
  EXPECT_EQ(json::parse(R"({"tokens":1024,"layers":5})").get<SlidingWindow>(), (SlidingWindow{1024, 5}));
  EXPECT_THROW(json::parse(R"({"tokens":1024})").get<SlidingWindow>(), json::exception);
  EXPECT_THROW(json::parse(R"({"tokens":"x","layers":5})").get<SlidingWindow>(), json::exception);
}
