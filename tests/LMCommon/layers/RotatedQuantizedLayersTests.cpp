/*
 * Checks the rotated quantised linear and expert layers against slower reference computations and
 * against their unrotated counterparts. The tests follow two patterns: a freshly built layer must
 * give exactly the unrotated layer's output, and a layer given random angles, pairs and scales
 * must match the rotation worked out in plain loops followed by an ordinary product. For the
 * second pattern the order is fixed: install the weights, fill the rotation parameters, prepare
 * the derived state, and only then call the layer. Fixed seeds make the inputs and weights
 * repeatable.
 */
#include "layers/ExpertReference.hpp"
#include "layers/RotationFixtures.hpp"
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/RotatedQuantizedLayers.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

// The tolerance is absolute near zero and relative for large values: with tol 0.001, a wanted 0
// allows 0.001 and a wanted 9 allows 0.01.
void expectRotatedNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << i;
}

// The quantised product meets activations quantised per group (int8 on
// the CPU kernels), so it matches the float product to a small fraction of
// the outputs' size, not to float rounding.
void expectRotatedNearToScale(const std::vector<float>& got, const std::vector<float>& want, float fraction) {
  // A failed ASSERT leaves only this helper, not the calling test, but it does keep the loop below
  // from indexing past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  // One bound serves all the elements, so small outputs get the same slack as the largest one:
  // fraction 0.02 with a largest value of 50 allows 1.0 everywhere. If every wanted value is zero
  // the bound is zero too and the match must be exact.
  float largest = 0;
  for (float w : want) largest = std::max(largest, std::fabs(w));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], fraction * largest) << i;
}

// A quantised random weight [out, in] with its tensors, and the layer's
// bias when asked for.
struct RotatedLinearTensors {
  // The bias stays a default Array when none was asked for, and its valid() is what tells the two
  // cases apart later.
  Array weight, scales, biases, bias;
};

// The bias draws from seed + 1, so it doesn't repeat the first numbers of the weight.
RotatedLinearTensors rotatedLinearTensors(std::int64_t in, std::int64_t out, int groupSize, bool bias, unsigned seed) {
  auto [wq, scales, biases] =
      arrays::quantize(RotationFixtures::randomRows({out, in}, seed, Dtype::Float32), groupSize, 4);
  return {wq, scales, biases, bias ? RotationFixtures::randomRows({out}, seed + 1, Dtype::Float32) : Array()};
}

// Takes the base Module so that the same tensors can go into a rotated and a plain layer, which
// makes their outputs comparable.
void installRotatedLinearTensors(arrays::nn::Module& layer, const RotatedLinearTensors& t) {
  layer.setParameter("weight", t.weight);
  layer.setParameter("scales", t.scales);
  layer.setParameter("biases", t.biases);
  // Skipped for a layer built without a bias, so no empty array is installed as a parameter.
  if (t.bias.valid()) layer.setParameter("bias", t.bias);
}

TEST(RotateQuantizedLinear, InTheIdentityStateEqualsAPlainQuantizedLinear) {
  for (bool bias : {false, true}) {
    const RotatedLinearTensors t = rotatedLinearTensors(128, 48, 64, bias, 3);
    // The last argument is the number of rotation rounds. No angles are filled in here, so all 8
    // rounds must leave the input as it is.
    RotateQuantizedLinear rotated(128, 48, bias, 64, 4, 8);
    arrays::nn::QuantizedLinear plain(128, 48, bias, {64, 4});
    installRotatedLinearTensors(rotated, t);
    installRotatedLinearTensors(plain, t);
    // One, two and three dimensions check that the leading dimensions pass through and only the
    // last changes, from 128 to 48.
    for (const Shape& shape : {Shape{128}, Shape{5, 128}, Shape{2, 3, 128}}) {
      const Array x = RotationFixtures::randomRows(shape, 4, Dtype::Float32);
      const Array y = rotated(x);
      Shape want = shape;
      want.back() = 48;
      EXPECT_EQ(y.shape(), want);
      // Compared exactly, not within a tolerance: an unfilled rotation may not add even rounding
      // error.
      EXPECT_EQ(TestArrays::floatsOf(y), TestArrays::floatsOf(plain(x))) << "bias " << bias;
    }
  }
}

TEST(RotateQuantizedLinear, StartsWithItsShapesAndTrainableParameters) {
  RotateQuantizedLinear layer(256, 32, true, 128, 4, 2);
  // The 4-bit weights are packed into 32-bit words, so a row of 256 inputs takes 256 * 4 / 32 = 32
  // words. The second 32 is thus not the input width, and the first is the output count.
  EXPECT_EQ(layer.parameter("weight").shape(), (Shape{32, 32}));
  EXPECT_EQ(layer.parameter("weight").dtype(), Dtype::UInt32);
  // One scale and one bias per quantisation group: 256 / 128 = 2 for each of the 32 outputs.
  EXPECT_EQ(layer.parameter("scales").shape(), (Shape{32, 2}));
  EXPECT_EQ(layer.parameter("biases").shape(), (Shape{32, 2}));
  EXPECT_EQ(layer.parameter("bias").shape(), (Shape{32}));
  // Two rounds with one angle per pair, 256 / 2 = 128. The pairs below hold both channel indices
  // of each pair, hence 256 per round.
  EXPECT_EQ(layer.theta().shape(), (Shape{2, 128}));
  EXPECT_EQ(layer.pairs().shape(), (Shape{2, 256}));
  EXPECT_EQ(layer.channelScales().shape(), (Shape{1, 256}));
  // The four tensors of the quantised linear layer plus theta, pairs and channel_scales.
  EXPECT_EQ(layer.trainableParameters().size(), 7u);  // not frozen, unlike PairwiseRotation
  EXPECT_EQ(layer.settings().mode, arrays::QuantizationMode::affine);
  // 200 channels don't divide into groups of 128, and the next line asks for zero rounds; both
  // must be refused on construction.
  EXPECT_THROW(RotateQuantizedLinear(200, 32, false, 128, 4, 2), RotationGeometryError);
  EXPECT_THROW(RotateQuantizedLinear(256, 32, false, 128, 4, 0), RotationGeometryError);
}

// With a prepared random rotation: rotate (the plain definition), then the
// dequantised weight's product, plus the bias.
TEST(RotateQuantizedLinear, RotatesThenMultipliesByTheDequantisedWeight) {
  for (bool bias : {false, true}) {
    const RotatedLinearTensors t = rotatedLinearTensors(256, 24, 128, bias, 7);
    RotateQuantizedLinear layer(256, 24, bias, 128, 4, 8);
    installRotatedLinearTensors(layer, t);
    // The group size is passed by hand because this layer isn't a PairwiseRotation. It must equal
    // the layer's own 128, since the pair indices are drawn within a group.
    RotationFixtures::fillRandomRotation(layer, 128, 11);
    // Has to follow the fill, because the derived state is computed from the parameters just set.
    EXPECT_EQ(layer.prepareDerivedRotationState().size(), 4u);
    const Array x = RotationFixtures::randomRows({3, 2, 256}, 12, Dtype::Float32);
    // The reference returns a flat vector, so the 3 * 2 leading positions become 6 rows for the
    // matrix product. Row-major order is kept, so the values still line up with the output of
    // shape {3, 2, 24}.
    const Array rotated(RotationFixtures::referenceRotation(layer, 128, x), Shape{6, 256});
    // The weight is stored as [out, in], so it is transposed to {256, 24} before multiplying the
    // {6, 256} rows.
    Array want = arrays::matmul(rotated, arrays::transpose(arrays::dequantize(t.weight, t.scales, t.biases, 128, 4)));
    if (bias) want = arrays::add(want, t.bias);
    const Array y = layer(x);
    EXPECT_EQ(y.shape(), (Shape{3, 2, 24}));
    expectRotatedNearToScale(TestArrays::floatsOf(y), TestArrays::floatsOf(want), 0.02f);
    // Without the rotation the product is far from it.
    arrays::nn::QuantizedLinear plain(256, 24, bias, {128, 4});
    installRotatedLinearTensors(plain, t);
    // Guards against a test that would pass with the rotation left out: at least one output must
    // differ by more than 1.
    float apart = 0;
    const auto unrotated = TestArrays::floatsOf(plain(x)), rotatedY = TestArrays::floatsOf(y);
    for (std::size_t i = 0; i < unrotated.size(); ++i) apart = std::max(apart, std::fabs(unrotated[i] - rotatedY[i]));
    EXPECT_GT(apart, 1.0f);
  }
}

TEST(RotateQuantizedLinear, RotatesWithinTheQuantisationGroups) {
  // An identity weight quantised in groups of 64 (exactly: 0 and 1 per
  // group) lets the output show the rotated input.
  std::vector<float> eye(128 * 128, 0.0f);
  for (std::size_t i = 0; i < 128; ++i) eye[i * 128 + i] = 1;
  auto [wq, scales, biases] = arrays::quantize(Array(eye, Shape{128, 128}), 64, 4);
  RotateQuantizedLinear layer(128, 128, false, 64, 4, 4);
  installRotatedLinearTensors(layer, {wq, scales, biases, Array()});
  RotationFixtures::fillRandomRotation(layer, 64, 5);
  layer.prepareDerivedRotationState();
  const Array x = RotationFixtures::randomRows({1, 128}, 6, Dtype::Float32);
  expectRotatedNearToScale(TestArrays::floatsOf(layer(x)), RotationFixtures::referenceRotation(layer, 64, x), 0.02f);
  // A change of channel 5 moves outputs of the first group of 64 only.
  auto bumped = TestArrays::floatsOf(x);
  // Channel 5 lies in group 0, which covers channels 0 to 63. Pairs never cross groups, so outputs
  // 64 to 127 must stay identical to the bit.
  bumped[5] += 1;
  const auto a = TestArrays::floatsOf(layer(x)), b = TestArrays::floatsOf(layer(Array(bumped, Shape{1, 128})));
  float inside = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    if (i < 64)
      inside = std::max(inside, std::fabs(a[i] - b[i]));
    else
      EXPECT_EQ(a[i], b[i]) << i;
  }
  // Without this the test would also pass if the change had no effect at all.
  EXPECT_GT(inside, 0.1f);
}

// Experts: 64 channels in, 32 hidden, 16 experts, rotation groups of 32.
constexpr std::int64_t kRotIn = 64, kRotHidden = 32, kRotExperts = 16, kRotGroup = 32;

Array rotatedExpertIds(std::int64_t tokens, std::int64_t k, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> ids;
  // Ids fall in 0 to 15 and may repeat within a row, so one token can name the same expert twice.
  for (std::int64_t i = 0; i < tokens * k; ++i) ids.push_back(random() % kRotExperts);
  return Array(ids, Shape{tokens, k});
}

// The plain expert block with the two rotations by their definition: the
// input rows before the gate and up projections, the product before down.
Array referenceRotatedExperts(const RotateSwitchGLU& layer, const Array& x, const Array& indices) {
  // The inner lambda holds a reference to the rotation module, so the layer must outlive the call
  // that uses it. The flat result takes back the shape of the rows, which lets it stand in for
  // them in the reference block.
  auto rotatedBy = [](const PairwiseRotation& r) {
    return [&r](const Array& rows) { return Array(RotationFixtures::referenceRotation(r, rows), rows.shape()); };
  };
  return ExpertReference::naiveSwitchGLU(layer, x, indices, rotatedBy(*layer.gateUpRot()), rotatedBy(*layer.downRot()));
}

std::shared_ptr<RotateSwitchGLU> quantizedRotateSwitchGLU(bool prepared) {
  // Seeds the library's global generator before construction, so the layer's initial weights are
  // the same on each call.
  arrays::random::seed(23);
  auto layer = std::make_shared<RotateSwitchGLU>(kRotIn, kRotHidden, kRotExperts, kRotGroup, 3);
  // Only the expert projections are quantised; returning nullopt leaves every other module, the
  // rotations included, as it was.
  arrays::nn::quantize(*layer, [](const std::string&, const arrays::nn::Module& m) {
    return m.typeName() == "SwitchLinear"
               ? std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{32, 4})
               : std::nullopt;
  });
  if (prepared) {
    // Different seeds give the two rotations different parameters. Both are filled before the loop
    // below prepares the leaves.
    RotationFixtures::fillRandomRotation(*layer->gateUpRot(), 31);
    RotationFixtures::fillRandomRotation(*layer->downRot(), 32);
    // Leaves that don't implement RotationStatePreparing give a null cast and are skipped.
    for (auto& [path, leaf] : layer->leafModules())
      if (auto* r = dynamic_cast<RotationStatePreparing*>(leaf)) r->prepareDerivedRotationState();
  }
  return layer;
}

TEST(RotateSwitchGLU, HoldsTwoFrozenRotationsBesideTheProjections) {
  RotateSwitchGLU layer(kRotIn, kRotHidden, kRotExperts, kRotGroup, 3, true);
  EXPECT_EQ(layer.gateUpRot()->channelScales().size(), kRotIn);
  EXPECT_EQ(layer.downRot()->channelScales().size(), kRotHidden);
  EXPECT_EQ(layer.downRot()->groupSize(), kRotGroup);
  EXPECT_TRUE(layer.activationProduct().has_value());
  EXPECT_TRUE(layer.downProj()->hasBias());
  std::vector<std::string> keys;
  for (const auto& [key, value] : layer.flattenedParameters()) keys.push_back(key);
  EXPECT_THAT(keys, testing::IsSupersetOf({"gate_up_rot.theta", "gate_up_rot.pairs", "gate_up_rot.channel_scales",
                                           "down_rot.theta", "down_rot.pairs", "down_rot.channel_scales",
                                           "gate_proj.weight", "down_proj.bias"}));
  // Freezing shows in the key names: both rotations have "rot" in their path, and no trainable key
  // may contain it.
  for (const auto& [key, value] : layer.trainableParameters())
    EXPECT_THAT(key, testing::Not(testing::HasSubstr("rot")));
  // A hidden size of 48 is not a multiple of the group size 32, so the rotation of the product
  // can't be built.
  EXPECT_THROW(RotateSwitchGLU(kRotIn, 48, kRotExperts, kRotGroup, 3), RotationGeometryError);
}

TEST(RotateSwitchGLU, InTheIdentityStateEqualsSwitchGLU) {
  const auto rotated = quantizedRotateSwitchGLU(false);
  SwitchGLU plain(kRotIn, kRotHidden, kRotExperts);
  arrays::nn::quantize(plain, [](const std::string&, const arrays::nn::Module&) {
    return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{32, 4});
  });
  // Both layers now use the same three projections, so any difference in output could come only
  // from the rotations.
  plain.setGateProj(rotated->gateProj());
  plain.setUpProj(rotated->upProj());
  plain.setDownProj(rotated->downProj());
  // With 8 experts per token this makes 8 and 96 assignments, one on each side of the sorting
  // threshold.
  for (std::int64_t tokens : {1, 12}) {  // unsorted, sorted
    const Array x = RotationFixtures::randomRows({tokens, kRotIn}, 3, Dtype::Float32);
    const Array idx = rotatedExpertIds(tokens, 8, 4);
    EXPECT_EQ(TestArrays::floatsOf((*rotated)(x, idx)), TestArrays::floatsOf(plain(x, idx))) << tokens;
  }
}

// Every path of SwitchGLU runs through both rotations: unsorted (few
// assignments), sorted (64 and more) and the direct weighted reduction
// (bfloat16, top 8).
TEST(RotateSwitchGLU, EveryPathRotatesTheInputAndTheProduct) {
  const auto layer = quantizedRotateSwitchGLU(true);
  struct PathCase {
    const char* name;
    std::int64_t tokens, k;
  };
  for (const PathCase& c : {PathCase{"unsorted", 3, 4}, PathCase{"sorted", 10, 8}}) {
    const Array x = RotationFixtures::randomRows({c.tokens, kRotIn}, 5, Dtype::Float32);
    const Array idx = rotatedExpertIds(c.tokens, c.k, 6);
    // Ties each case to the path it is named after: 3 * 4 = 12 stays below the threshold and 10 *
    // 8 = 80 reaches it. If the threshold moves, this fails instead of quietly testing one path
    // twice.
    ASSERT_EQ(c.tokens * c.k >= switchSortThreshold, std::string(c.name) == "sorted");
    expectRotatedNear(TestArrays::floatsOf((*layer)(x, idx)),
                      TestArrays::floatsOf(referenceRotatedExperts(*layer, x, idx)), 1e-3f);
  }

  const Array x = RotationFixtures::randomRows({8, kRotIn}, 7, Dtype::BFloat16);
  const Array idx = rotatedExpertIds(8, 8, 8);
  // The softmax runs in float32, so each token's 8 weights sum to 1 before they are rounded to
  // bfloat16.
  const Array weights =
      arrays::softmax(RotationFixtures::randomRows({8, 8}, 9, Dtype::Float32), -1).astype(Dtype::BFloat16);
  // Stops the test here if the inputs don't qualify for the direct path, since the call below
  // relies on it.
  ASSERT_TRUE(layer->supportsDirectWeightedReduction(x, idx, weights));
  const Array direct = layer->callAndWeightedReduce(x, idx, weights, true);
  // The reference works from float32 rotations and weights and reduces in a separate step, so it
  // doesn't share the direct path's bfloat16 rounding.
  const Array want = weightedExpertSum(referenceRotatedExperts(*layer, x, idx), weights.astype(Dtype::Float32));
  EXPECT_EQ(direct.dtype(), Dtype::BFloat16);
  const auto got = TestArrays::floatsOf(direct), expected = TestArrays::floatsOf(want);
  ASSERT_EQ(got.size(), expected.size());
  // Looser than the float32 cases because of bfloat16's short significand: an expected 2 allows
  // 0.05 + 0.06 = 0.11.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 0.05f + 0.03f * std::fabs(expected[i]));
}

}  // namespace
