// The Qwen3-VL vision tower: the bilinear position table, tiny random towers
// against the independent double-precision pass (pictures, a three-frame
// clip, deepstack rows), the refusals at creation and the weight sanitiser.
#include "Qwen3VLFixtures.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/qwenvl/Qwen3VLVision.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;
using LMCommon::THW;
using VisionTesting::Qwen3Grid;
using VisionTesting::qwen3RandomRows;
using VisionTesting::qwen3Rows;
using VisionTesting::Qwen3Weights;
using VisionTesting::randomQwen3Weights;
using VisionTesting::referenceWeightsOf;
using VisionTesting::Rows;
using VisionTesting::tinyQwen3VLConfig;
using VisionTesting::worstDifference;

namespace {

// Returns a new value on each call, so a test can edit its copy without changing what the others
// build from.
Qwen3VLConfiguration::VisionConfiguration tinyQwen3Vision() {
  return Qwen3VLConfiguration::decode(tinyQwen3VLConfig()).visionConfiguration;
}

// The model together with its own weights in double precision, so that the reference pass computes
// from the same numbers.
struct Qwen3Tower {
  std::shared_ptr<Qwen3VLVision::VisionModel> model;
  Qwen3Weights weights;
};

Qwen3Tower makeQwen3Tower(std::uint32_t seed) {
  // The order matters: the random weights are made for an existing model, and the reference copy
  // is read back only after the update. Read earlier, it would hold the values from before the
  // update.
  Qwen3Tower t{std::make_shared<Qwen3VLVision::VisionModel>(tinyQwen3Vision()), {}};
  t.model->update(randomQwen3Weights(*t.model, seed));
  t.weights = referenceWeightsOf(*t.model);
  return t;
}

}  // namespace

TEST(Qwen3VLVision, ThePositionTableIsReadBilinearly) {
  const Qwen3Tower tower = makeQwen3Tower(3);
  // Row r * 4 + c of the table belongs to row r and column c of its 4 x 4 grid.
  const Rows table = qwen3Rows(tower.model->child("pos_embed")->parameter("weight"));
  // At the table's own grid every patch takes one row with weight 1, in
  // merge order.
  const Rows own = qwen3Rows(tower.model->interpolatedPositionEmbedding({THW(1, 4, 4)}));
  ASSERT_EQ(own.size(), 16u);
  // Patches come in 2 x 2 merge blocks, so the first four are table rows 0, 1, 4 and 5: grid rows
  // 0 and 1 at columns 0 and 1. The comparison is exact because a weight of 1 blends nothing in.
  const int mergeOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(own[i], table[mergeOrder[i]]) << i;

  // A single row or column reads table row (or column) 0 of that axis: its
  // weight 1 stays on the floor corner.
  const auto column = Qwen3VLVision::positionCorners({THW(1, 3, 1)}, 4, 1);
  const auto row = Qwen3VLVision::positionCorners({THW(1, 1, 3)}, 4, 1);
  ASSERT_EQ(column.indices.size(), 12u);
  // Rows 0, 1.5, 3 of the table at column 0: the middle one halfway
  // between rows 1 and 2.
  EXPECT_EQ(std::vector<std::int32_t>(column.indices.begin() + 4, column.indices.begin() + 8),
            (std::vector<std::int32_t>{4, 5, 8, 9}));
  EXPECT_EQ(std::vector<float>(column.weights.begin() + 4, column.weights.begin() + 8),
            (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f}));
  // The last patch falls on column 3, the table's edge, so its next column is held at 3 instead of
  // running over into 4. The next row is still listed, as 7, but carries weight 0.
  EXPECT_EQ(std::vector<std::int32_t>(row.indices.begin() + 8, row.indices.end()),
            (std::vector<std::int32_t>{3, 3, 7, 7}));
  EXPECT_EQ(std::vector<float>(row.weights.begin() + 8, row.weights.end()), (std::vector<float>{1, 0, 0, 0}));
  // Frames repeat the same corners.
  EXPECT_EQ(Qwen3VLVision::positionCorners({THW(3, 2, 2)}, 4, 2).indices.size(), 3u * 4 * 4);
}

TEST(Qwen3VLVision, FeaturesEqualTheIndependentComputation) {
  const Qwen3Tower tower = makeQwen3Tower(11);
  // The requests cover one picture, two pictures of different size, a clip of three temporal
  // patches, and a picture followed by a clip. With several grids, attention or positions leaking
  // from one grid into the next would show up as a difference.
  const std::vector<std::vector<THW>> requests = {
      {THW(1, 4, 4)}, {THW(1, 6, 4), THW(1, 2, 2)}, {THW(3, 4, 4)}, {THW(1, 2, 8), THW(2, 4, 2)}};
  std::uint32_t seed = 5;
  for (const auto& grids : requests) {
    std::int64_t N = 0;
    std::vector<Qwen3Grid> reference;
    for (const THW& g : grids) {
      // N counts patches before merging, over all grids: the second request has 24 + 4 = 28. The
      // reference grids are kept in the same order, since the rows of all grids lie one after
      // another in a single array.
      N += g.product();
      reference.push_back({g.t, g.h, g.w});
    }
    // A row is one flattened patch: 3 channels * 2 frames * 4 * 4 pixels = 96 values. The seed
    // moves on so that each request sees different input.
    const Array rows = qwen3RandomRows(N, 96, seed++);
    const auto out = (*tower.model)(rows, grids);
    const auto expected = VisionTesting::qwen3ReferenceTower(VisionTesting::tinyQwen3TowerShape(), tower.weights,
                                                             qwen3Rows(rows), reference);
    // Each 2 x 2 block of patches becomes one output row, so 28 patches leave 7 rows.
    ASSERT_EQ(out.hiddenStates.shape(), (arrays::Shape{N / 4, 32}));
    auto [worst, largest] = worstDifference(qwen3Rows(out.hiddenStates), expected.hidden);
    // The bound is relative to the largest value, but never drops below 1e-4, so outputs close to
    // zero don't demand more precision than the model's arithmetic gives.
    EXPECT_LT(worst, 1e-4 * std::max(1.0, largest)) << grids.size() << " grids, first t " << grids[0].t;
    ASSERT_EQ(out.deepstackFeatures.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      std::tie(worst, largest) = worstDifference(qwen3Rows(out.deepstackFeatures[i]), expected.deepstack[i]);
      EXPECT_LT(worst, 1e-4 * std::max(1.0, largest)) << "deepstack " << i;
    }
  }
}

TEST(Qwen3VLVision, TheDeepstackListPicksTheBlocks) {
  auto vision = tinyQwen3Vision();
  // The list is set but empty, which must give a tower with no deepstack mergers and no deepstack
  // output.
  vision._deepstackVisualIndexes = std::vector<std::int64_t>{};
  Qwen3VLVision::VisionModel none(vision);
  none.update(randomQwen3Weights(none, 2));
  EXPECT_TRUE(none(qwen3RandomRows(16, 96, 1), {THW(1, 4, 4)}).deepstackFeatures.empty());
  EXPECT_TRUE(none.children("deepstack_merger_list").empty());

  // An index past the last block is never reached.
  vision._deepstackVisualIndexes = std::vector<std::int64_t>{1, 7};
  Qwen3VLVision::VisionModel one(vision);
  one.update(randomQwen3Weights(one, 2));
  EXPECT_EQ(one(qwen3RandomRows(16, 96, 1), {THW(1, 4, 4)}).deepstackFeatures.size(), 1u);
  // Mergers are created per listed index, so there are two, while outputs come only from blocks
  // that run: index 1 yields one and index 7 none.
  EXPECT_EQ(one.children("deepstack_merger_list").size(), 2u);
}

TEST(Qwen3VLVision, RefusalsAndTheWeightSanitiser) {
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and could not share one list.
  for (auto edit : {+[](Qwen3VLConfiguration::VisionConfiguration& c) { c.numHeads = 0; },
                    +[](Qwen3VLConfiguration::VisionConfiguration& c) { c.numPositionEmbeddings = -4; },
                    +[](Qwen3VLConfiguration::VisionConfiguration& c) { c.hiddenSize = 20; }}) {
    auto c = tinyQwen3Vision();
    edit(c);
    // The refusal has to come from the constructor, before any weights are loaded.
    EXPECT_THROW(Qwen3VLVision::VisionModel{c}, LMCommon::ModelFactoryError);
  }
  const Qwen3Tower tower = makeQwen3Tower(1);
  // The grid asks for 1 * 4 * 4 = 16 patches and gets 15 rows, which is refused at the call with a
  // different error type from the one at creation.
  EXPECT_THROW((void)(*tower.model)(qwen3RandomRows(15, 96, 1), {THW(1, 4, 4)}), VLMError);

  LMCommon::WeightMap weights;
  weights.emplace("vision_tower.patch_embed.proj.weight", arrays::zeros({32, 3, 2, 4, 4}));
  weights.emplace("vision_tower.position_ids", arrays::zeros({4}));
  weights.emplace("vision_tower.blocks.0.attn.qkv.weight", arrays::zeros({96, 32}));
  auto clean = Qwen3VLVision::sanitizeWeights(std::move(weights), tinyQwen3Vision());
  // Of the three entries only position_ids is dropped. The patch kernel moves its channel axis
  // from second to last place, from [32, 3, 2, 4, 4] to [32, 2, 4, 4, 3].
  EXPECT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean.at("vision_tower.patch_embed.proj.weight").shape(), (arrays::Shape{32, 2, 4, 4, 3}));
  // Already channels last: kept as it is.
  auto again = Qwen3VLVision::sanitizeWeights(std::move(clean), tinyQwen3Vision());
  EXPECT_EQ(again.at("vision_tower.patch_embed.proj.weight").shape(), (arrays::Shape{32, 2, 4, 4, 3}));
}
