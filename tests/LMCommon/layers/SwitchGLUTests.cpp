/*
 * Tests the layers that send each token through k chosen experts and return one output per token
 * and slot. Forward results are compared with a naive loop over tokens, for sorted and unsorted
 * routing and for float and quantised experts. The weighted reduction that folds the k outputs
 * into one is compared bit for bit with a bfloat16 reference when it is eligible, and with the
 * plain sum when it is not. Further tests cover initial weights, shape-only construction for a
 * checkpoint, the joint gate and up projection, and the conversion to quantised experts. Seeds and
 * keys are fixed, so the inputs repeat from run to run.
 */
#include "layers/ExpertReference.hpp"
#include "shared/TestArrays.hpp"
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/layers/SwitchLinear.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/InitialValues.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::Shape;

namespace {

// The shape assertion guards the loop, which indexes both vectors by the length of the first. A
// failed ASSERT leaves this helper only; the calling test goes on.
void expectNear(const Array& got, const Array& want, float tol) {
  ASSERT_EQ(got.shape(), want.shape());
  const auto g = TestArrays::floatsOf(got), w = TestArrays::floatsOf(want);
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], w[i], tol) << "at " << i;
}

// Draws expert ids with a linear congruential step, whose unsigned overflow is a wanted
// wrap-around, so the same seed gives the same routing everywhere. Nothing keeps the ids of a
// token distinct: one expert may fill several of its slots.
Array expertIds(std::int64_t tokens, std::int64_t k, std::int64_t experts, std::uint32_t seed) {
  std::vector<std::uint32_t> ids;
  std::uint32_t state = seed;
  for (std::int64_t i = 0; i < tokens * k; ++i) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    ids.push_back((state >> 8) % static_cast<std::uint32_t>(experts));
  }
  return Array(ids, Shape{tokens, k});
}

// Weights are laid out as [experts, outputs, inputs], so the down projection has the last two
// sizes swapped.
TEST(SwitchGLU, InitialisesProjectionsWithinTheirRange) {
  for (bool bias : {false, true}) {
    const SwitchGLU layer(8, 16, 4, bias);
    EXPECT_EQ(layer.gateProj()->weight().shape(), (Shape{4, 16, 8}));
    EXPECT_EQ(layer.upProj()->weight().shape(), (Shape{4, 16, 8}));
    EXPECT_EQ(layer.downProj()->weight().shape(), (Shape{4, 8, 16}));
    EXPECT_TRUE(layer.activationProduct().has_value());
    // The bound is sqrt(1 / inputs): about 0.354 for the 8 inputs of gate and up, and sqrt(1/16) =
    // 0.25 for the 16 inputs of down.
    const std::vector<std::pair<std::shared_ptr<SwitchLinear>, float>> limits{
        {layer.gateProj(), std::sqrt(1.0f / 8)}, {layer.upProj(), std::sqrt(1.0f / 8)}, {layer.downProj(), 0.25f}};
    for (const auto& [p, limit] : limits) {
      for (float v : TestArrays::floatsOf(p->weight())) EXPECT_LE(std::fabs(v), limit);
      EXPECT_EQ(p->hasBias(), bias);
      if (bias) {
        EXPECT_EQ(p->bias().shape(), (Shape{4, p->outputDims()}));
        for (float v : TestArrays::floatsOf(p->bias())) EXPECT_EQ(v, 0.0f);
      }
    }
  }
}

// Built for a checkpoint, the same layer holds only shapes and dtypes, and
// its quantised form stays shape-only too.
TEST(SwitchGLU, BuiltForACheckpointHoldsPlaceholders) {
  // Held in an optional because the layer must be constructed while the guard below is alive and
  // yet be used after the guard is gone.
  std::optional<SwitchGLU> layer;
  {
    // Switches on checkpoint construction for this scope; the check after the block shows that
    // leaving it switches the mode off again.
    const arrays::nn::CheckpointBuild checkpointBuild;
    layer.emplace(64, 32, 16, true);
  }
  EXPECT_FALSE(arrays::nn::CheckpointBuild::active());
  for (const auto& [key, value] : layer->flattenedParameters()) {
    EXPECT_TRUE(value.isPlaceholder()) << key;
    EXPECT_EQ(value.dtype(), Dtype::Float32) << key;
  }
  EXPECT_EQ(layer->upProj()->weight().shape(), (Shape{16, 32, 64}));
  EXPECT_EQ(layer->downProj()->bias().shape(), (Shape{16, 64}));
  // The callback gives the same settings for whatever module it is asked about: groups of 32
  // inputs and 4 bits per weight.
  arrays::nn::quantize(*layer, [](const std::string&, const arrays::nn::Module&) {
    return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{32, 4});
  });
  ASSERT_EQ(layer->gateProj()->typeName(), "QuantizedSwitchLinear");
  for (const auto& [key, value] : layer->flattenedParameters()) EXPECT_TRUE(value.isPlaceholder()) << key;
}

// The product tokens * k decides whether the layer sorts its assignments, so each row is chosen by
// that product as well as by its flags.
struct ForwardCase {
  const char* name;
  std::int64_t tokens, k;
  bool bias, quantized;
};

class SwitchGLUForward : public testing::TestWithParam<ForwardCase> {};

// The layer equals the per-token loop whether it sorts (64 assignments and
// more) or not, with biases and with quantised experts.
TEST_P(SwitchGLUForward, MatchesNaivePerTokenLoop) {
  const ForwardCase c = GetParam();
  // Comes before the constructor, which draws the initial weights, so that they are repeatable.
  arrays::random::seed(11);
  SwitchGLU layer(64, 32, 16, c.bias);
  // A new layer has zero biases, and with those a bias that is lost or sent to the wrong expert
  // would go unnoticed. Random ones are set before quantisation, so the quantised experts have to
  // carry them over.
  if (c.bias)
    for (auto p : {layer.gateProj(), layer.upProj(), layer.downProj()})
      p->setBias(arrays::random::normal({16, p->outputDims()}, Dtype::Float32, 0, 1, arrays::random::key(3)));
  if (c.quantized) {
    arrays::nn::quantize(layer, [](const std::string&, const arrays::nn::Module&) {
      return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{32, 4});
    });
    // Without these assertions a conversion that did nothing would still pass, since the float
    // layer also equals the loop.
    ASSERT_EQ(layer.gateProj()->typeName(), "QuantizedSwitchLinear");
    ASSERT_EQ(layer.downProj()->hasBias(), c.bias);
  }
  const Array x = arrays::random::normal({c.tokens, 64}, Dtype::Float32, 0, 1, arrays::random::key(4));
  const Array idx = expertIds(c.tokens, c.k, 16, 5);
  const Array y = layer(x, idx);
  ASSERT_EQ(y.shape(), (Shape{c.tokens, c.k, 64}));
  // The loop runs on the same layer object, quantised or not, so the tolerance covers a different
  // order of arithmetic and not the loss from quantisation.
  expectNear(y, ExpertReference::naiveSwitchGLU(layer, x, idx), 1e-3f);

  // Sorted routing equals running each token alone (unsorted).
  if (c.tokens * c.k >= switchSortThreshold)
    for (std::int64_t t = 0; t < c.tokens; ++t)
      expectNear(arrays::sliceAxis(y, 0, t, t + 1),
                 layer(arrays::sliceAxis(x, 0, t, t + 1), arrays::sliceAxis(idx, 0, t, t + 1)), 1e-4f);
}

// The assignments per row are 8, 64, 72, 6, 64 and 16, so PrefillSorted and QuantizedSorted sit
// exactly on the sorting threshold.
INSTANTIATE_TEST_SUITE_P(Routing, SwitchGLUForward,
                         testing::Values(ForwardCase{"DecodeUnsorted", 1, 8, false, false},
                                         ForwardCase{"PrefillSorted", 8, 8, false, false},
                                         ForwardCase{"SortedWithBias", 9, 8, true, false},
                                         ForwardCase{"UnsortedWithBias", 3, 2, true, false},
                                         ForwardCase{"QuantizedSorted", 16, 4, false, true},
                                         ForwardCase{"QuantizedUnsortedBias", 2, 8, true, true}),
                         [](const auto& info) { return info.param.name; });

// The default layer multiplies SiLU(gate) by up in one product, while a layer given its own
// activation has no such product; both must agree.
TEST(SwitchGLU, ExplicitActivationMatchesFusedSiluProduct) {
  arrays::random::seed(21);
  SwitchGLU fused(16, 8, 3);
  SwitchGLU plain(16, 8, 3, SwitchActivation([](const Array& a) { return arrays::silu(a); }));
  EXPECT_FALSE(plain.activationProduct().has_value());
  // The two constructors draw different weights. Taking over the parameters of the first leaves
  // the activation path as the one difference.
  plain.update(fused.parameters());
  const Array x = arrays::random::normal({4, 16}, Dtype::Float32, 0, 1, arrays::random::key(1));
  const Array idx = expertIds(4, 2, 3, 9);
  expectNear(plain(x, idx), fused(x, idx), 1e-6f);

  // Another activation is applied to the gate only.
  SwitchGLU relu(16, 8, 3, SwitchActivation([](const Array& a) { return arrays::maximum(a, Array(0.0f)); }));
  relu.update(fused.parameters());
  // With equal weights, a maximum difference above 1e-4 shows that the supplied activation is
  // really used and not replaced by the default.
  EXPECT_GT(arrays::max(arrays::abs(arrays::subtract(relu(x, idx), fused(x, idx)))).item<float>(), 1e-4f);
}

// Reference of the fused reduction: un-sort, each product rounded to
// bfloat16, the 8 products of a token added in slot order with rounding.
Array bf16WeightedSum(const Array& perExpert, const Array& weights) {
  // The outputs are flat [tokens, k, width], so feature f of slot s of token t lies at (t * k + s)
  // * d + f, and its weight at t * k + s.
  const std::int64_t tokens = perExpert.dim(0), k = perExpert.dim(1), d = perExpert.dim(2);
  const auto y = TestArrays::floatsOf(perExpert), w = TestArrays::floatsOf(weights);
  auto bf = [](float f) { return arrays::bfloat16ToFloat(arrays::floatToBfloat16(f)); };
  std::vector<float> out(static_cast<std::size_t>(tokens * d));
  for (std::int64_t t = 0; t < tokens; ++t)
    for (std::int64_t f = 0; f < d; ++f) {
      // Rounding makes addition depend on order, so the accumulator starts at zero and takes the
      // slots from 0 upwards, as the exact comparison requires.
      float acc = 0.0f;
      for (std::int64_t s = 0; s < k; ++s)
        acc = bf(acc + bf(y[static_cast<std::size_t>((t * k + s) * d + f)] * w[static_cast<std::size_t>(t * k + s)]));
      out[static_cast<std::size_t>(t * d + f)] = acc;
    }
  return Array(out, Shape{tokens, d}).astype(Dtype::BFloat16);
}

// Holds a call that qualifies for the direct reduction: quantised experts without bias, bfloat16
// input and weights, and 8 tokens with 8 slots, which makes 64 assignments. The tests change one
// property at a time or pass it on as it is. GoogleTest builds a fresh fixture for each test.
class WeightedReduce : public testing::Test {
 protected:
  void SetUp() override {
    arrays::random::seed(31);
    layer = std::make_shared<SwitchGLU>(64, 32, 16);
    arrays::nn::quantize(*layer, [](const std::string&, const arrays::nn::Module&) {
      return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{32, 4});
    });
    x = arrays::random::normal({8, 64}, Dtype::BFloat16, 0, 1, arrays::random::key(2));
    idx = expertIds(8, 8, 16, 7);
    // The softmax runs in float32 and is cast afterwards, so the weights of a token add up to 1
    // except for rounding.
    weights = arrays::softmax(arrays::random::normal({8, 8}, Dtype::Float32, 0, 1, arrays::random::key(3)), -1)
                  .astype(Dtype::BFloat16);
  }
  std::shared_ptr<SwitchGLU> layer;
  Array x, idx, weights;
};

TEST_F(WeightedReduce, FusedPassRoundsLikeBFloat16Arithmetic) {
  // If the call were not eligible it would fall back to the plain sum and the exact comparison
  // below would test the wrong path.
  ASSERT_TRUE(layer->supportsDirectWeightedReduction(x, idx, weights));
  const Array fused = layer->callAndWeightedReduce(x, idx, weights, true);
  ASSERT_EQ(fused.shape(), (Shape{8, 64}));
  EXPECT_EQ(fused.dtype(), Dtype::BFloat16);
  const Array perExpert = (*layer)(x, idx);
  // Compared without a tolerance: a different addition order or a wider accumulator could change
  // the last bit.
  EXPECT_EQ(TestArrays::floatsOf(fused), TestArrays::floatsOf(bf16WeightedSum(perExpert, weights)));
  // The plain sum rounds differently, so here closeness is enough.
  expectNear(fused, layer->callAndWeightedReduce(x, idx, weights, false), 0.05f);
}

TEST_F(WeightedReduce, IneligibleCallsFallBackToThePlainSum) {
  // Keeps the first four slots, which leaves 8 * 4 = 32 assignments.
  const Array k4 = arrays::sliceAxis(idx, 1, 0, 4);
  const Array w4 = arrays::sliceAxis(weights, 1, 0, 4);
  EXPECT_FALSE(layer->supportsDirectWeightedReduction(x, k4, w4));
  const Array xh = x.astype(Dtype::Float16);
  EXPECT_FALSE(layer->supportsDirectWeightedReduction(xh, idx, weights));
  // A single token has 8 assignments, too few for the sorted routing that the reduction builds on.
  EXPECT_FALSE(layer->supportsDirectWeightedReduction(arrays::sliceAxis(x, 0, 0, 1), arrays::sliceAxis(idx, 0, 0, 1),
                                                      arrays::sliceAxis(weights, 0, 0, 1)));
  // The last argument only requests the direct reduction. For an ineligible call both settings
  // must give identical numbers, not merely close ones.
  EXPECT_EQ(TestArrays::floatsOf(layer->callAndWeightedReduce(x, k4, w4, true)),
            TestArrays::floatsOf(layer->callAndWeightedReduce(x, k4, w4, false)));
  EXPECT_EQ(TestArrays::floatsOf(layer->callAndWeightedReduce(xh, idx, weights, true)),
            TestArrays::floatsOf(layer->callAndWeightedReduce(xh, idx, weights, false)));

  // Float experts, and quantised experts with a bias, are not eligible.
  SwitchGLU dense(64, 32, 16);
  EXPECT_FALSE(dense.supportsDirectWeightedReduction(x, idx, weights));
  SwitchGLU biased(64, 32, 16, true);
  arrays::nn::quantize(biased, [](const std::string&, const arrays::nn::Module&) {
    return std::optional<arrays::nn::QuantizationSettings>(arrays::nn::QuantizationSettings{32, 4});
  });
  EXPECT_FALSE(biased.supportsDirectWeightedReduction(x, idx, weights));
  SwitchGLU narrow(96, 32, 16);
  EXPECT_FALSE(narrow.supportsDirectWeightedReduction(arrays::zeros({8, 96}, Dtype::BFloat16), idx, weights));
}

// The first weights have 16 * 4 = 64 entries, as many as there are sorted rows, so the count alone
// is not accepted. The second call has fitting weights, so that the check on the width 48 is the
// one reached.
TEST(WeightedExpertUnsortDeathTest, RefusesWrongShapes) {
  const Array sorted = arrays::zeros({64, 64}, Dtype::BFloat16);
  // The identity permutation is a valid inverse order, which leaves the shapes as the one thing to
  // refuse.
  const Array inv = arrays::arange(64, Dtype::UInt32);
  EXPECT_DEATH(weightedExpertUnsort(sorted, inv, arrays::zeros({16, 4}, Dtype::BFloat16)),
               testing::HasSubstr("weights must be"));
  EXPECT_DEATH(
      weightedExpertUnsort(arrays::zeros({64, 48}, Dtype::BFloat16), inv, arrays::zeros({8, 8}, Dtype::BFloat16)),
      testing::HasSubstr("multiple of 64"));
}

// The joint projection has 2 * 4 = 8 outputs per expert. Copying outputs 0 to 3 into gate and 4 to
// 7 into up must reproduce the layer; the halves are not interchangeable, as the activation is
// applied to the gate alone.
TEST(FusedGateUpSwitchGLU, SplitsTheFusedProjectionIntoGateThenUp) {
  arrays::random::seed(41);
  FusedGateUpSwitchGLU fused(8, 4, 3);
  EXPECT_EQ(fused.gateUpProj()->weight().shape(), (Shape{3, 8, 8}));
  SwitchGLU split(8, 4, 3);
  const Array gu = fused.gateUpProj()->weight();
  split.gateProj()->setWeight(arrays::sliceAxis(gu, 1, 0, 4));
  split.upProj()->setWeight(arrays::sliceAxis(gu, 1, 4, 8));
  split.downProj()->setWeight(fused.downProj()->weight());
  // With k = 4 these make 8 and 64 assignments.
  for (std::int64_t tokens : {2, 16}) {  // unsorted and sorted
    const Array x = arrays::random::normal({tokens, 8}, Dtype::Float32, 0, 1, arrays::random::key(5));
    const Array idx = expertIds(tokens, 4, 3, 13);
    expectNear(fused(x, idx), split(x, idx), 1e-5f);
  }
}

TEST(SwitchLinear, QuantiseWalkKeepsPlaceholdersAndRefusesUnfitWidths) {
  SwitchLinear placeholder(64, 16, 4, Array::placeholder({4, 16, 64}, Dtype::BFloat16), Array());
  auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(placeholder.toQuantized({64, 4}));
  // The cast gives null if the conversion was refused or returned another type, and the lines
  // below dereference it.
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->weight().isPlaceholder());
  // 64 inputs of 4 bits fill 256 bits, that is eight 32-bit words; one group of 64 needs one scale
  // and one bias per output.
  EXPECT_EQ(q->weight().shape(), (Shape{4, 16, 8}));
  EXPECT_EQ(q->scales().shape(), (Shape{4, 16, 1}));
  EXPECT_EQ(q->biases().shape(), (Shape{4, 16, 1}));
  // 100 inputs do not divide into groups of 64, which is answered with null and not with an error.
  // A layer that is already quantised gives null too.
  EXPECT_EQ(SwitchLinear(100, 16, 4, false).toQuantized({64, 4}), nullptr);
  EXPECT_EQ(q->toQuantized({64, 4}), nullptr);
}

}  // namespace
