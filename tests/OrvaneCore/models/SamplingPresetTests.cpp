/*
 * Checks how sampling presets are brought into range, picked per thinking mode and coded as JSON,
 * and how a reasoning level maps to its texts and to thinking on or off. Decoding keeps numbers
 * just as they stand in the JSON; it is cleaned that clamps them, and ModelSampling::preset hands
 * out a cleaned copy. Code that reads the fields straight after decoding can therefore meet values
 * out of range.
 */
#include <OrvaneCore/models/ReasoningLevel.hpp>
#include <OrvaneCore/models/SamplingPreset.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace OrvaneCore {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so a NaN left in a cleaned preset could not match an expected
// row.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

TEST(SamplingPreset, CleaningClampsEachFieldAndDropsNonFiniteValues) {
  struct Case {
    SamplingPreset in;
    SamplingPreset out;
  };
  // The order is temperature, topP, topK, minP, presencePenalty, repeatPenalty. In the first row
  // 3.5 comes down to 2.0, -0.2 rises to 0.0 and a repeat penalty of 0.0 rises to 0.01. Infinity
  // is dropped, not clamped to the nearest bound, and topK has a floor of 0 while 500 passes
  // unchanged.
  const std::vector<Case> cases{
      {{3.5, -0.2, {}, {}, {}, 0.0}, {2.0, 0.0, {}, {}, {}, 0.01}},
      {{infinity, notANumber, -5, 0.05, -7.0, 2.5}, {{}, {}, 0, 0.05, -2.0, 2.0}},
      {{-infinity, 1.5, 500, -1.0, 7.0, notANumber}, {{}, 1.0, 500, 0.0, 2.0, {}}},
      {{-0.5, 0.9, 0, 1.0, 0.0, 0.01}, {0.0, 0.9, 0, 1.0, 0.0, 0.01}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.cleaned(), c.out) << JSONEncoder{}.encode(c.in.cleaned());
}

TEST(ModelSampling, PresetFallsBackToTheOtherModeAndIsCleaned) {
  const SamplingPreset hot{3.0, {}, {}, {}, {}, {}};
  const SamplingPreset cool{0.6, {}, {}, {}, {}, {}};
  ModelSampling onlyNonThinking{std::nullopt, hot};
  // The thinking mode is empty, so the other preset is used, and its 3.0 is clamped to 2.0 on the
  // way out.
  EXPECT_EQ(onlyNonThinking.preset(true), (SamplingPreset{2.0, {}, {}, {}, {}, {}}));
  EXPECT_EQ(onlyNonThinking.preset(false), (SamplingPreset{2.0, {}, {}, {}, {}, {}}));
  ModelSampling both{cool, hot};
  // With both presets present, the mode's own one wins.
  EXPECT_EQ(both.preset(true), cool);
  EXPECT_EQ(ModelSampling{}.preset(true), std::nullopt);
  EXPECT_EQ(ModelSampling{}.preset(false), std::nullopt);
}

TEST(SamplingPreset, JSONLeavesAbsentFieldsOutAndReadsWithoutCleaning) {
  const JSONEncoder encoder;
  // Absent fields are left out, whereas the 0.0 values in the next case are written, since zero is
  // a real setting.
  EXPECT_EQ(encoder.encode(SamplingPreset{0.7, {}, {}, {}, {}, {}}), R"({"temperature":0.7})");
  EXPECT_EQ(encoder.encode(SamplingPreset{1.0, 0.95, 20, 0.0, 1.5, 1.1}),
            R"({"temperature":1.0,"topP":0.95,"topK":20,"minP":0.0,"presencePenalty":1.5,"repeatPenalty":1.1})");

  const JSONDecoder decoder;
  EXPECT_EQ(decoder.decode<SamplingPreset>(R"({"temperature":3.5,"topK":null,"unknown":"x"})"),
            (SamplingPreset{3.5, {}, {}, {}, {}, {}}));
  // topK takes whole numbers only, so 2.5 is refused, as is 20 in quotes.
  for (const char* bad : {R"({"topK":"20"})", R"({"topK":2.5})", R"({"temperature":"hot"})", "[]"})
    EXPECT_THROW((void)decoder.decode<SamplingPreset>(bad), DecodingError) << bad;
}

TEST(ModelSampling, SnakeCaseCoderConvertsEveryTwoWordKey) {
  const char* catalogue = R"({"thinking":{"temperature":0.6,"top_p":0.95,"top_k":20,"min_p":0},)"
                          R"("non_thinking":{"presence_penalty":1.5,"repeat_penalty":1.05}})";
  auto sampling = makeSnakeCaseJSONDecoder().decode<ModelSampling>(catalogue);
  EXPECT_EQ(sampling.thinking, (SamplingPreset{0.6, 0.95, 20, 0.0, {}, {}}));
  EXPECT_EQ(sampling.nonThinking, (SamplingPreset{{}, {}, {}, {}, 1.5, 1.05}));
  EXPECT_EQ(makeSnakeCaseJSONDecoder().decode<ModelSampling>(makeSnakeCaseJSONEncoder().encode(sampling)), sampling);

  // A preset with no fields still counts as present and is written as an empty object, while the
  // absent mode gets no key.
  EXPECT_EQ(JSONEncoder{}.encode(ModelSampling{std::nullopt, SamplingPreset{}}), R"({"nonThinking":{}})");
  EXPECT_EQ(JSONDecoder{}.decode<ModelSampling>(R"({"thinking":null})"), ModelSampling{});
}

TEST(SamplingPreset, EqualPresetsHashAlike) {
  std::unordered_set<SamplingPreset> set{
      {0.7, {}, {}, {}, {}, {}}, {0.7, {}, {}, {}, {}, {}}, {{}, 0.7, {}, {}, {}, {}}, {}};
  // The first two entries are equal; the third has the same 0.7 in topP, which makes it a
  // different preset.
  EXPECT_EQ(set.size(), 3u);
}

TEST(ReasoningLevel, TitlesThinkingSwitchAndEffort) {
  EXPECT_EQ(fromRawValue<ReasoningLevel>("Medium"), std::nullopt);
  ASSERT_EQ(fromRawValue<ReasoningLevel>("medium"), ReasoningLevel::medium);
  EXPECT_EQ(effort(ReasoningLevel::medium), "medium");
  EXPECT_EQ(displayTitle(ReasoningLevel::medium), "Medium");
  EXPECT_FALSE(thinks(ReasoningLevel::off));
  // Off has no effort text, so a caller must handle the empty result; the other levels give their
  // raw text.
  EXPECT_EQ(effort(ReasoningLevel::off), std::nullopt);
  EXPECT_EQ(displayTitle(ReasoningLevel::off), "Off");
  for (auto level : {ReasoningLevel::low, ReasoningLevel::high}) {
    EXPECT_TRUE(thinks(level));
    EXPECT_EQ(effort(level), rawValue(level));
  }
  // Order matters here: the list runs from off to high.
  EXPECT_EQ(allReasoningLevels.front(), ReasoningLevel::off);
  EXPECT_EQ(allReasoningLevels.back(), ReasoningLevel::high);

  EXPECT_EQ(JSON(ReasoningLevel::high).dump(), R"("high")");
  EXPECT_EQ(JSONDecoder{}.decode<ReasoningLevel>(R"("low")"), ReasoningLevel::low);
  EXPECT_THROW((void)JSONDecoder{}.decode<ReasoningLevel>(R"("max")"), DecodingError);
}

}  // namespace
}  // namespace OrvaneCore
