// The MuseGlimmer vision tower and adapter: the window plan (the 40 × 40
// grid with s = 32, a grid inside one window), the resampling weights (the
// identity at the table's own size), the merge order, the whole tower on
// two small pictures against an independent double-precision pass (windows
// and frames worked out per patch, not from the plan), and the refusals.
#include <LMVision/VLMError.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerVision.hpp>

#include "MuseGlimmerReference.hpp"

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using arrays::Array;
using LMCommon::PlainValue;
using LMCommon::THW;
using LMTextTesting::reference::Matrix;
using LMTextTesting::reference::Vector;
namespace Vision = LMVision::MuseGlimmerVision;

namespace MuseGlimmerVisionTesting {

THW grid(std::int64_t t, std::int64_t h, std::int64_t w) { return THW(t, h, w); }

TEST(MuseGlimmerWindows, FortyByFortyMakesFourWindows) {
  const Vision::WindowPlan plan = Vision::windowIndex({grid(1, 40, 40)}, 32);
  EXPECT_EQ(plan.boundaries, (std::vector<std::int64_t>{0, 1024, 1280, 1536, 1600}));
  ASSERT_EQ(plan.permutation.size(), 1600u);
  EXPECT_EQ(plan.permutation[0], 0);
  EXPECT_EQ(plan.permutation[31], 31);
  EXPECT_EQ(plan.permutation[32], 40);      // second row of the first window
  EXPECT_EQ(plan.permutation[1024], 32);    // the first window to its right
  EXPECT_EQ(plan.permutation[1280], 1280);  // row 32, column 0
  EXPECT_EQ(plan.permutation[1599], 1599);

  const Vision::WindowPlan small = Vision::windowIndex({grid(1, 20, 32)}, 32);
  EXPECT_EQ(small.boundaries, (std::vector<std::int64_t>{0, 640}));
  EXPECT_TRUE(small.permutation.empty());
  EXPECT_EQ(Vision::frameBoundaries({grid(2, 2, 4), grid(1, 4, 4)}), (std::vector<std::int64_t>{0, 8, 16, 32}));
}

TEST(MuseGlimmerWindows, ResamplingAtTheTablesOwnSizeIsTheIdentity) {
  for (const Vision::AxisSample& s : Vision::bilinearAxisSamples(32, 32)) {
    EXPECT_EQ(s.fraction, 0.0f);
    EXPECT_TRUE(s.firstInside);
  }
  const auto samples = Vision::bilinearAxisSamples(32, 32);
  for (std::int64_t i = 0; i < 32; ++i) EXPECT_EQ(samples[i].first, i);
  // Halving: the first sample sits a quarter step before entry 0.
  const auto wide = Vision::bilinearAxisSamples(8, 4);
  EXPECT_FALSE(wide[0].firstInside);
  EXPECT_FLOAT_EQ(wide[0].fraction, 0.75f);
  EXPECT_FALSE(wide[7].secondInside);
}

TEST(MuseGlimmerWindows, MergeOrdersChannelThenRowThenColumn) {
  // Four patches of a 2 × 2 grid, two channels: patch p channel c = 10p + c.
  const Array h(std::vector<float>{0, 1, 10, 11, 20, 21, 30, 31}, {4, 2});
  const auto merged = Vision::mergePatches(h, {grid(1, 2, 2)}, 2);
  ASSERT_EQ(merged.shape(), (arrays::Shape{1, 8}));
  EXPECT_EQ(merged.toVector<float>(), (std::vector<float>{0, 10, 20, 30, 1, 11, 21, 31}));
}

LMVision::MuseGlimmerVisionConfiguration visionOf(const char* json) {
  return LMVision::MuseGlimmerVisionConfiguration::decode(PlainValue::parse(json));
}

TEST(MuseGlimmerVisionConfiguration, DefaultsAndRefusals) {
  const auto defaults = visionOf("{}");
  ASSERT_EQ(defaults.layerTypes.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i)
    EXPECT_EQ(defaults.layerTypes[i], i % 4 == 3 || i == 49 ? "full_attention" : "window_attention") << i;
  EXPECT_EQ(defaults.ropeTheta(), 10000.0f);
  EXPECT_NO_THROW(defaults.validate());
  // A hostile layer count is refused without first listing its default
  // layer kinds; widths are bounded before they multiply.
  for (const char* bad :
       {R"({"pos_emb_height": 32, "pos_emb_width": 16})", R"({"merge_size": 0})",
        R"({"num_hidden_layers": 2, "layer_types": ["full_attention"]})", R"({"num_hidden_layers": 1000000000000})",
        R"({"merge_size": 4294967296})", R"({"hidden_size": 1099511627776, "num_attention_heads": 1})"})
    EXPECT_THROW(visionOf(bad).validate(), LMCommon::ModelFactoryError) << bad;
}

LMVision::MuseGlimmerVisionConfiguration tinyVision() {
  return visionOf(R"({"hidden_size": 16, "intermediate_size": 20, "num_attention_heads": 2, "num_hidden_layers": 2,
      "patch_size": 2, "patch_temporal": 1, "merge_size": 2, "pos_emb_height": 4, "pos_emb_width": 4,
      "layer_types": ["window_attention", "full_attention"], "rope_parameters": {"rope_theta": 100}})");
}

std::map<std::string, Vector> museFillRandomly(arrays::nn::Module& model, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.5f);
  std::map<std::string, Array> flat;
  std::map<std::string, Vector> values;
  for (const auto& [key, value] : model.flattenedParameters()) {
    std::vector<float> v(static_cast<std::size_t>(value.size()));
    for (float& x : v) x = normal(rng);
    flat.emplace(key, Array(v, value.shape()));
    values.emplace(key, Vector(v.begin(), v.end()));
  }
  model.update(flat);
  return values;
}

using MuseGlimmerReference::exactGelu;
using MuseGlimmerReference::referenceTower;
using MuseGlimmerReference::rowsOf;

TEST(MuseGlimmerVisionModel, TheTowerOnTwoPicturesEqualsTheReference) {
  const auto config = tinyVision();
  Vision::VisionModel tower(config);
  const auto values = museFillRandomly(tower, 11);
  // A 4 × 6 grid (two windows of the 4 × 4 table side, so rows are
  // reordered) and a 2 × 2 one.
  const std::vector<THW> grids{grid(1, 4, 6), grid(1, 2, 2)};
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> flat(28 * 12);
  for (float& x : flat) x = uniform(rng);
  Matrix pixels = rowsOf(Vector(flat.begin(), flat.end()), 28);
  const Matrix want = referenceTower(config, values, pixels, grids);
  const Array got = tower(Array(flat, {28, 12}), grids);
  ASSERT_EQ(got.shape(), (arrays::Shape{7, 64}));
  const std::vector<float> values32 = got.toVector<float>();
  for (std::size_t t = 0; t < want.size(); ++t)
    for (std::size_t i = 0; i < want[t].size(); ++i)
      ASSERT_NEAR(values32[t * 64 + i], want[t][i], 2e-3) << t << "," << i;

  Vision::VisionAdapter adapter(64, 8);
  const auto adapterValues = museFillRandomly(adapter, 4);
  const std::vector<float> adapted = adapter(got).toVector<float>();
  const Matrix fc1 = rowsOf(adapterValues.at("fc1.weight"), 8), fc2 = rowsOf(adapterValues.at("fc2.weight"), 8);
  for (std::size_t t = 0; t < want.size(); ++t) {
    Vector x = LMTextTesting::reference::linear(want[t], fc1);
    for (double& e : x) e = exactGelu(e);
    x = LMTextTesting::reference::linear(x, fc2);
    for (std::size_t i = 0; i < 8; ++i) ASSERT_NEAR(adapted[t * 8 + i], exactGelu(x[i]), 5e-3);
  }
}

TEST(MuseGlimmerVisionModel, GridsItCannotMergeAndMissingGridsAreRefused) {
  Vision::VisionModel tower(tinyVision());
  museFillRandomly(tower, 1);
  const Array pixels = arrays::zeros({6, 12}, arrays::Dtype::Float32);
  EXPECT_THROW(tower(pixels, {grid(1, 2, 3)}), LMVision::VLMError);
  EXPECT_THROW(tower(pixels, {}), LMVision::VLMError);
  EXPECT_THROW(tower(pixels, {grid(1, 2, 2)}), LMVision::VLMError);  // 4 patches for 6 rows
}

}  // namespace MuseGlimmerVisionTesting
