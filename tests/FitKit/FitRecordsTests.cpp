/*
 * Pins down the value records of FitKit: label thresholds, vision family lookup, figures derived
 * from a memory profile, the exchange of layouts between profiles, JSON rules and byte sums that
 * neither wrap nor go below zero. Several tests build one record and keep changing it, so an
 * expectation depends on the assignments above it and the order of lines matters. JSON decoding
 * comes in two kinds: strict keys make the whole record throw, while lenient ones are dropped as
 * if they had not been written.
 */
#include <FitKit/FitLabel.hpp>
#include <FitKit/FitResult.hpp>
#include <FitKit/ModelMemoryProfile.hpp>
#include <FitKit/VisionFamily.hpp>

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace FitKit;
using nlohmann::json;

TEST(FitLabel, ThresholdsTitlesAndOrder) {
  // Each bound belongs to the better label: 0.7 is still runsGreat, 0.9 runsOK and 1.0 tight. NaN
  // compares false with everything, so tooBig has to be the outcome when no bound matches.
  const std::pair<double, FitLabel> cases[] = {
      {0, FitLabel::runsGreat},
      {0.7, FitLabel::runsGreat},
      {0.70001, FitLabel::runsOK},
      {0.9, FitLabel::runsOK},
      {1.0, FitLabel::tight},
      {1.0001, FitLabel::tooBig},
      {std::numeric_limits<double>::infinity(), FitLabel::tooBig},
      {std::numeric_limits<double>::quiet_NaN(), FitLabel::tooBig},
  };
  for (auto [ratio, label] : cases) EXPECT_EQ(fitLabel(ratio), label) << ratio;
  EXPECT_EQ(title(FitLabel::runsGreat), "Runs great");
  EXPECT_EQ(title(FitLabel::runsOK), "Runs OK");
  EXPECT_EQ(title(FitLabel::tight), "Tight");
  EXPECT_EQ(title(FitLabel::tooBig), "Too big");
  // strict() has no middle ground at the limit: tight becomes tooBig, while runsOK passes through
  // unchanged.
  EXPECT_EQ(strict(FitLabel::tight), FitLabel::tooBig);
  EXPECT_EQ(strict(FitLabel::runsOK), FitLabel::runsOK);
  // Labels compare by severity, and their JSON form is the position in that order, so reordering
  // the enumerators would change both the comparisons and the meaning of stored numbers.
  EXPECT_LT(FitLabel::runsGreat, FitLabel::runsOK);
  EXPECT_LT(FitLabel::tight, FitLabel::tooBig);
  EXPECT_EQ(json(FitLabel::tight).dump(), "2");
  EXPECT_EQ(json(3).get<FitLabel>(), FitLabel::tooBig);
  // 4 is one past the last label. It must throw, because a plain cast would yield a value that
  // names no label.
  EXPECT_THROW(json(4).get<FitLabel>(), json::exception);
  EXPECT_THROW(json("tight").get<FitLabel>(), json::exception);
}

TEST(VisionFamily, RawValuesAndNames) {
  EXPECT_EQ(visionFamily("Qwen2_5_VL"), VisionFamily::qwenVL);
  EXPECT_EQ(visionFamily("PaliGemma"), VisionFamily::gemma3);
  // The free-form lookup knows the underscore spelling but not the one with dot and hyphen.
  // Unrecognised or absent text gives other and does not throw.
  EXPECT_EQ(visionFamily("qwen2.5-vl"), VisionFamily::other);
  EXPECT_EQ(visionFamily(std::nullopt), VisionFamily::other);
  for (auto f : allVisionFamilies) EXPECT_EQ(json(f).get<VisionFamily>(), f);
  EXPECT_EQ(json(VisionFamily::qwenVL).dump(), R"("qwenVL")");
  // Decoding JSON is stricter than the lookup above: it wants the exact enumerator name, case
  // included, and throws instead of answering other.
  EXPECT_THROW(json("qwenvl").get<VisionFamily>(), json::exception);
}

TEST(ModelMemoryProfile, DerivedValues) {
  ModelMemoryProfile p;
  p.layers = 48;
  // With no parameter counts set the profile counts as dense, and its expert fraction is 0.
  EXPECT_FALSE(p.isMoE());
  EXPECT_EQ(p.expertFraction(), 0);
  p.totalParamsB = 30;
  p.moeActiveParamsB = 3;
  EXPECT_TRUE(p.isMoE());
  // With 3 of 30 active and no explicit fraction the answer is 0.95, which is not the inactive
  // share, 1 − 3/30 = 0.9.
  EXPECT_DOUBLE_EQ(p.expertFraction(), 0.95);
  // An explicit fraction takes over but is clamped to 0 … 1, so 1.4 gives 1 and -0.2 gives 0.
  p.moeExpertFraction = 1.4;
  EXPECT_EQ(p.expertFraction(), 1);
  p.moeExpertFraction = -0.2;
  EXPECT_EQ(p.expertFraction(), 0);
  p.moeExpertFraction = 0.5;
  EXPECT_EQ(p.expertFraction(), 0.5);
  // Once all parameters are active the profile is dense again, and the explicit 0.5 still set
  // above no longer counts.
  p.moeActiveParamsB = 30;
  EXPECT_FALSE(p.isMoE());
  EXPECT_EQ(p.expertFraction(), 0);

  EXPECT_EQ(p.attentionLayers(), 48);
  // Without kvLayers the attention layers are what the recurrent ones leave: 48 − 36 = 12. With 60
  // recurrent layers the difference would be −12 and is held at 0.
  p.recurrentLayers = 36;
  EXPECT_EQ(p.attentionLayers(), 12);
  p.recurrentLayers = 60;
  EXPECT_EQ(p.attentionLayers(), 0);
  // kvLayers wins over the subtraction, although recurrentLayers is still 60, and is capped at the
  // layer count: 100 becomes 48. A negative layer count yields 0 even then.
  p.kvLayers = 100;
  EXPECT_EQ(p.attentionLayers(), 48);
  p.layers = -3;
  EXPECT_EQ(p.attentionLayers(), 0);

  EXPECT_FALSE(p.hasVision());
  p.hasVisionProjector = true;
  EXPECT_TRUE(p.hasVision());
  // Either sign is enough: the projector flag alone, or a named vision family with the flag off.
  p.hasVisionProjector = false;
  p.visionFamily = VisionFamily::llava;
  EXPECT_TRUE(p.hasVision());
}

TEST(ModelMemoryProfile, KVLayoutReadAndWrite) {
  ModelMemoryProfile p;
  p.kvHeads = 8;
  p.kvLayers = 20;
  auto layout = p.kvLayout();
  // A recurrent count or size of 0 in the profile reads back as absent in the layout.
  EXPECT_EQ(layout.recurrentLayers, std::nullopt);
  EXPECT_EQ(layout.recurrentStateBytes, std::nullopt);
  ModelMemoryProfile q;
  q.recurrentLayers = 5;
  q.recurrentStateBytes = 77;
  // Writing a layout replaces rather than merges: its absent recurrent fields reset the 5 and 77
  // set above to 0.
  q.setKVLayout(layout);
  EXPECT_EQ(q.recurrentLayers, 0);
  EXPECT_EQ(q.recurrentStateBytes, 0u);
  EXPECT_EQ(q.kvLayers, 20);
  EXPECT_EQ(q.kvHeads, 0);  // not part of the layout

  // The recurrent values must be non-zero for a lossless round trip, since zeros would come back
  // as absent.
  KVLayout full{12, 36, 2'195'456, 4, 64, SlidingWindow{512, 6}};
  q.setKVLayout(full);
  EXPECT_EQ(q.kvLayout(), full);
}

TEST(ModelMemoryProfile, JSONRoundTripAndLenientKeys) {
  ModelMemoryProfile p;
  p.weightsBytes = 9'000'000'000;
  p.layers = 48;
  p.kvHeads = 4;
  p.headDim = 128;
  p.totalParamsB = 30.5;
  p.moeActiveParamsB = 3.3;
  p.hasVisionProjector = true;
  p.mmprojBytes = 600'000'000;
  p.maxContext = 262144;
  p.slidingWindow = SlidingWindow{1024, 40};
  p.visionFamily = VisionFamily::qwenVL;
  p.moeExpertFraction = 0.9;
  p.kvLayers = 12;
  p.recurrentLayers = 36;
  p.recurrentStateBytes = 2'195'456;
  p.swaKVHeads = 8;
  p.swaHeadDim = 256;
  EXPECT_EQ(json(p).get<ModelMemoryProfile>(), p);
  // Equal profiles must hash alike, or lookups in unordered containers would miss them.
  EXPECT_EQ(std::hash<ModelMemoryProfile>{}(json(p).get<ModelMemoryProfile>()), std::hash<ModelMemoryProfile>{}(p));

  ModelMemoryProfile bare;
  bare.weightsBytes = 1;
  bare.layers = 2;
  bare.kvHeads = 3;
  bare.headDim = 4;
  // Unset optional fields are left out, while plain counters are written even at 0. Keys come out
  // alphabetically because nlohmann's default object is a sorted map.
  EXPECT_EQ(json(bare).dump(), R"({"hasVisionProjector":false,"headDim":4,"kvHeads":3,"layers":2,"mmprojBytes":0,)"
                               R"("recurrentLayers":0,"recurrentStateBytes":0,"weightsBytes":1})");
  EXPECT_EQ(json(bare).get<ModelMemoryProfile>(), bare);

  auto read = [](const char* text) { return json::parse(text).get<ModelMemoryProfile>(); };
  // Missing defaults, and lenient keys that cannot be read.
  auto lenient = read(R"({"weightsBytes":1,"layers":2,"kvHeads":3,"headDim":4,"visionFamily":"pixtral",
      "kvLayers":"twelve","slidingWindow":{"tokens":512},"recurrentLayers":"x","recurrentStateBytes":-1,
      "swaKVHeads":1.5,"swaHeadDim":null})");
  // Equality with bare shows that each unreadable key was dropped whole: 1.5 is not truncated to
  // 1, and a window lacking its layers is not half filled.
  EXPECT_EQ(lenient, bare);
  // Mistyped strict keys fail the whole profile; so does a missing required one.
  EXPECT_THROW(read(R"({"weightsBytes":1,"layers":2,"kvHeads":3,"headDim":4,"moeExpertFraction":"most"})"),
               json::exception);
  // The number 1 is not taken as true.
  EXPECT_THROW(read(R"({"weightsBytes":1,"layers":2,"kvHeads":3,"headDim":4,"hasVisionProjector":1})"),
               json::exception);
  // A negative byte count must throw, since converting it to an unsigned type would wrap to a huge
  // size.
  EXPECT_THROW(read(R"({"weightsBytes":1,"layers":2,"kvHeads":3,"headDim":4,"mmprojBytes":-5})"), json::exception);
  EXPECT_THROW(read(R"({"weightsBytes":1,"kvHeads":3,"headDim":4})"), json::exception);
  EXPECT_THROW(read(R"({"weightsBytes":-1,"layers":2,"kvHeads":3,"headDim":4})"), json::exception);
  EXPECT_THROW(read("[]"), json::exception);
}

TEST(KVLayout, StoredTextWithAMistypedKey) {
  auto l = json::parse(R"({"swaHeadDim":"wide","kvLayers":20})").get<KVLayout>();
  EXPECT_EQ(l.kvLayers, 20);
  EXPECT_EQ(l.swaHeadDim, std::nullopt);
}

TEST(FitBreakdown, SumsAndJSON) {
  FitBreakdown b{1000, 200, 300, 40, 5, 6, 7, 8, 9, 60, 100, 3};
  // The sums build on each other: 1000 + 200 = 1200 for the model, then 1200 + 300 + 105 − 100 =
  // 1505 on the GPU, where the 100 is the expert share held by the CPU.
  EXPECT_EQ(b.modelBytes(), 1200u);
  EXPECT_EQ(b.overheadBytes(), 105u);
  EXPECT_EQ(b.gpuBytes(), 1505u);
  // 5000 exceeds the 1605 it is taken from, so the unsigned difference has to stop at 0.
  b.cpuExpertBytes = 5000;
  EXPECT_EQ(b.gpuBytes(), 0u);
  // Adding 200 to the largest value would wrap to 199; the sum stays at the maximum instead.
  b.weightsBytes = UINT64_MAX;
  EXPECT_EQ(b.modelBytes(), UINT64_MAX);

  // The weights are still UINT64_MAX here, so the round trip also proves that the largest byte
  // count survives JSON exactly.
  EXPECT_EQ(json(b).get<FitBreakdown>(), b);
  auto j = json(b);
  // Unlike a layout, a breakdown needs its keys: one that is absent or negative fails the whole
  // record.
  j.erase("cpuMoELayers");
  EXPECT_THROW(j.get<FitBreakdown>(), json::exception);
  j = json(b);
  j["kvBytes"] = -1;
  EXPECT_THROW(j.get<FitBreakdown>(), json::exception);

  MultiFit m{false, FitLabel::tooBig, 1.5, 10, 8, 12};
  // 10 + 8 − 12 = 6 over. With a budget of 100 the difference would be negative, and 0 is
  // reported.
  EXPECT_EQ(m.overBudgetBytes(), 6u);
  m.budgetBytes = 100;
  EXPECT_EQ(m.overBudgetBytes(), 0u);
}
