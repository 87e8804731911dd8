/*
 * Checks the adapter layers one by one against formulas written out in the tests: plain and
 * quantised, with and without magnitudes. A typical test wraps a base layer, gives the adapter
 * matrices non-zero values, and compares the forward pass, the fused layer and the reverted layer
 * with a reference. Setting the matrices matters because a new adapter computes the same as its
 * base. Further tests cover freezing, dropout and switching adapters on and off across a model.
 */
#include "AdapterTestModel.hpp"

#include <LMCommon/adapters/DoRALinear.hpp>
#include <LMCommon/adapters/LoRALinear.hpp>

#include <gtest/gtest.h>

using namespace AdapterTesting;
using namespace LMCommon;

namespace {

// Sets A and B of an adapter layer to fixed non-zero values.
void train(Module& layer, std::int64_t in, std::int64_t out, std::int64_t rank, std::uint64_t seed,
           float spread = 0.3f) {
  // The B matrix of a new adapter is zero, so without this step the low-rank product would vanish
  // and a wrong formula could pass. A takes the given seed and B the next one, which keeps the two
  // different.
  layer.setParameter("lora_a", scaledRandomArray({in, rank}, seed, spread));
  layer.setParameter("lora_b", scaledRandomArray({rank, out}, seed + 1, spread));
}

std::vector<std::string> trainableKeys(const Module& m) {
  std::vector<std::string> keys;
  for (auto& [k, a] : m.trainableParameters()) keys.push_back(k);
  return keys;
}

// Weights are stored as outputs by inputs, so summing over axis 1 gives one norm per output: a
// {32, 64} weight yields 32 values.
Array rowNorms(const Array& w) { return arrays::sqrt(arrays::sum(arrays::square(w), 1)); }

}  // namespace

TEST(LoRALayers, NewAdaptersComputeWhatTheirBaseComputes) {
  auto base = linear(width, 32, true, 1);
  auto q = quantized(*base);
  const Array x = scaledRandomArray({3, width}, 2, 1.0f);
  // Every adapter is paired with the layer it was made from. The quantised ones must be compared
  // with the quantised layer, whose output already differs from that of the float layer.
  struct Case {
    const char* name;
    std::shared_ptr<Module> adapter;
    std::shared_ptr<Module> base;
    std::vector<std::string> trainable;
  };
  std::vector<Case> cases{
      {"LoRALinear", std::make_shared<LoRALinear>(width, 32, 4, 2.0f, *base), base, {"lora_a", "lora_b"}},
      {"QLoRALinear", std::make_shared<QLoRALinear>(width, 32, 4, 2.0f, *q), q, {"lora_a", "lora_b"}},
      {"DoRALinear", std::make_shared<DoRALinear>(*base, 4, 2.0f), base, {"lora_a", "lora_b", "m"}},
      {"QDoRALinear", std::make_shared<QDoRALinear>(*q, 4, 2.0f), q, {"lora_a", "lora_b", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectClose(apply(*c.adapter, x), apply(*c.base, x), 1e-4f);
    // The weight and bias of the base are missing from the list, so construction alone already
    // freezes them.
    EXPECT_EQ(trainableKeys(*c.adapter), c.trainable);
    EXPECT_TRUE(c.adapter->isTraining());
    EXPECT_EQ(c.adapter->parameter("lora_a").shape(), (arrays::Shape{width, 4}));
    EXPECT_EQ(c.adapter->parameter("lora_b").shape(), (arrays::Shape{4, 32}));
    EXPECT_TRUE(allEqual(c.adapter->parameter("lora_b"), arrays::zeros({4, 32})));
    // With 64 inputs, 1/8 equals 1/sqrt(64). A is random within this bound while B is zero, so
    // training can start from the unchanged base function.
    const float bound = 1.0f / 8.0f;
    for (float v : c.adapter->parameter("lora_a").toVector<float>()) EXPECT_LE(std::abs(v), bound);
  }
}

TEST(LoRALayers, LoRALinearAddsTheScaledLowRankProductAndFusesToTheSameFunction) {
  auto base = linear(width, 32, true, 3);
  LoRALinear layer(width, 32, 4, 0.5f, *base);
  train(layer, width, 32, 4, 4);
  // The extra leading dimension checks that the product acts on the last axis only.
  const Array x = scaledRandomArray({2, 5, width}, 5, 1.0f);
  Array expected =
      lowRankReference(x, base->parameter("weight"), base->parameter("bias"), layer.loraA(), layer.loraB(), 0.5f);
  expectClose(layer(x), expected);

  layer.setLoRAEnabled(false);
  // With the switch off the low-rank part must be skipped entirely, so the result is compared
  // exactly.
  EXPECT_TRUE(allEqual(layer(x), (*base)(x)));

  // Fusing ignores the switch and gives a plain Linear with the same bias.
  auto fused = std::dynamic_pointer_cast<Linear>(layer.fused());
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->typeName(), "Linear");
  expectClose((*fused)(x), expected);
  EXPECT_TRUE(allEqual(fused->parameter("bias"), base->parameter("bias")));

  auto reverted = std::dynamic_pointer_cast<Linear>(layer.reverted());
  ASSERT_TRUE(reverted);
  EXPECT_EQ(reverted->typeName(), "Linear");
  // Only the parameters of a plain layer are left; the adapter matrices must not travel along.
  EXPECT_EQ(reverted->parameterNames(), (std::vector<std::string>{"weight", "bias"}));
  EXPECT_TRUE(allEqual((*reverted)(x), (*base)(x)));
}

TEST(LoRALayers, QuantizedAdaptersKeepTheQuantisationAndTheirPackedBase) {
  auto base = linear(width, 32, true, 6);
  // 4-bit: 8 packed columns hold 64 inputs.
  auto q4 = quantized(*base, 4);
  ASSERT_EQ(q4->parameter("weight").dim(1), 8);
  auto made4 = LoRALinear::from(*q4, 4, 1.5f);
  ASSERT_NE(dynamic_cast<QLoRALinear*>(made4.get()), nullptr);
  // The input size cannot be read directly from a packed weight. Here 8 columns of 32 bits at 4
  // bits per value hold 8 * 32 / 4 = 64 inputs, and A needs 64 rows, not 8.
  EXPECT_EQ(dynamic_cast<QLoRALinear&>(*made4).loraA().shape(), (arrays::Shape{width, 4}));

  // 8-bit, so that the fused layer's fresh quantisation stays close.
  auto q = quantized(*base, 8);
  auto made = LoRALinear::from(*q, 4, 1.5f);
  auto* layer = dynamic_cast<QLoRALinear*>(made.get());
  ASSERT_NE(layer, nullptr);
  train(*layer, width, 32, 4, 7, 0.1f);
  const Array x = scaledRandomArray({3, width}, 8, 1.0f);
  // Unpacking the weight with the same group size and bits gives the float matrix that the
  // quantised layer stands for, so the reference already contains the quantisation error of the
  // base.
  Array dequantized = arrays::dequantize(q->parameter("weight"), q->parameter("scales"), q->parameter("biases"), 32, 8);
  Array expected = lowRankReference(x, dequantized, base->parameter("bias"), layer->loraA(), layer->loraB(), 1.5f);
  // The quantised product may round the activations.
  expectClose((*layer)(x), expected, 1e-2f);

  auto fused = std::dynamic_pointer_cast<QuantizedLinear>(layer->fused());
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->settings().groupSize, 32);
  EXPECT_EQ(fused->settings().bits, 8);
  EXPECT_TRUE(fused->hasParameter("bias"));
  // Quantised afresh: equal up to 8-bit rounding of the fused weight.
  expectClose((*fused)(x), expected, 5e-2f);

  auto reverted = std::dynamic_pointer_cast<QuantizedLinear>(layer->reverted());
  ASSERT_TRUE(reverted);
  EXPECT_EQ(reverted->typeName(), "QuantizedLinear");
  // The names biases and bias are different things: the first holds the offsets of the
  // quantisation groups, the second the bias of the layer. Exact equality shows that the packed
  // data was kept and not quantised anew.
  for (const char* name : {"weight", "scales", "biases", "bias"})
    EXPECT_TRUE(allEqual(reverted->parameter(name), q->parameter(name))) << name;
}

TEST(LoRALayers, DoRARescalesEveryRowToItsMagnitudeBeforeTheBias) {
  for (bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "with bias" : "without bias");
    auto base = linear(width, 32, bias, 9);
    DoRALinear layer(*base, 4, 0.75f);
    // The magnitudes start as the row norms of the base weight. With B at zero the rescaling
    // factor is then 1, and the new layer computes what its base does.
    EXPECT_TRUE(allEqual(layer.magnitude(), rowNorms(base->parameter("weight"))));
    train(layer, width, 32, 4, 10);
    // Moving the magnitudes away from the initial norms makes sure that the stored values are used
    // and not norms taken from the base again.
    layer.setParameter("m", arrays::add(layer.magnitude(), Array(0.5f)));
    const Array x = scaledRandomArray({3, width}, 11, 1.0f);

    const Array& w = base->parameter("weight");
    Array update = arrays::matmul(arrays::matmul(x, layer.loraA()), layer.loraB());
    Array out = arrays::add(arrays::matmul(x, arrays::transpose(w)), arrays::multiply(Array(0.75f), update));
    // This is the scaled product A B transposed into the weight's layout: {32, 4} by {4, 64} gives
    // {32, 64}, which can be added to w.
    Array adapted = arrays::add(w, arrays::matmul(arrays::multiply(Array(0.75f), arrays::transpose(layer.loraB())),
                                                  arrays::transpose(layer.loraA())));
    // One factor per output is broadcast over the rows of the result. The norms are those of the
    // adapted weight, not of the base weight.
    Array expected = arrays::multiply(out, arrays::divide(layer.magnitude(), rowNorms(adapted)));
    // The bias is added after the rescaling; adding it before would multiply it by the factor too.
    if (bias) expected = arrays::add(expected, base->parameter("bias"));
    expectClose(layer(x), expected);
    expectClose(apply(*layer.fused(), x), expected);

    layer.setLoRAEnabled(false);
    EXPECT_TRUE(allEqual(layer(x), (*base)(x)));
  }

  auto q = quantized(*linear(width, 32, true, 12));
  QDoRALinear qlayer(*q, 4, 0.75f);
  train(qlayer, width, 32, 4, 13);
  const Array x = scaledRandomArray({2, width}, 14, 1.0f);
  auto fused = std::dynamic_pointer_cast<QuantizedLinear>(qlayer.fused());
  ASSERT_TRUE(fused);
  // Fusing quantises the merged weight again, so the two outputs agree only up to that rounding.
  expectClose((*fused)(x), qlayer(x), 0.15f);
  qlayer.setLoRAEnabled(false);
  EXPECT_TRUE(allEqual(qlayer(x), (*q)(x)));
}

TEST(LoRALayers, FreezingNeverFreezesTheAdapterMatrices) {
  auto base = linear(width, 32, true, 15);
  LoRALinear lora(width, 32, 2, 1.0f, *base);
  // Everything is made trainable first, so that the following freeze has a visible effect on the
  // base parameters.
  lora.unfreeze();
  lora.freeze(true, std::vector<std::string>{"lora_a", "weight"});
  // Of the two names passed, only weight is frozen. The request for lora_a is ignored, and bias
  // stays trainable because it was not named.
  EXPECT_EQ(trainableKeys(lora), (std::vector<std::string>{"bias", "lora_a", "lora_b"}));

  DoRALinear dora(*base, 2, 1.0f);
  dora.unfreeze();
  dora.freeze(true, std::vector<std::string>{"m", "weight", "bias"});
  // The magnitudes are protected in the same way as the matrices, while both base parameters that
  // were named are frozen.
  EXPECT_EQ(trainableKeys(dora), (std::vector<std::string>{"lora_a", "lora_b", "m"}));
}

TEST(LoRALayers, FactoriesTakeTheBaseTrainingModeSoDropoutOnlyActsInTraining) {
  auto base = linear(width, 32, false, 16);
  const Array x = scaledRandomArray({4, width}, 17, 1.0f);
  base->setTraining(false);
  for (auto made : {LoRALinear::from(*base, 4, 1.0f, 0.5f), DoRALinear::from(*base, 4, 1.0f, 0.5f)}) {
    auto& layer = dynamic_cast<Module&>(*made);
    EXPECT_FALSE(layer.isTraining());
    // Dropout can only show in the output through the low-rank part, so B must not be zero here.
    train(layer, width, 32, 4, 18);
    Array first = apply(layer, x);
    EXPECT_TRUE(allEqual(first, apply(layer, x)));  // no dropout in evaluation mode
    layer.setTraining(true);
    EXPECT_FALSE(allEqual(first, apply(layer, x)));
  }
  EXPECT_NE(dynamic_cast<DoRALinear*>(DoRALinear::from(*base, 4, 1.0f).get()), nullptr);
  EXPECT_NE(dynamic_cast<QDoRALinear*>(DoRALinear::from(*quantized(*base), 4, 1.0f).get()), nullptr);
  // A module that is not a linear layer has no weight to adapt and is refused with an exception.
  EXPECT_THROW(LoRALinear::from(Module(), 4, 1.0f), std::invalid_argument);
}

TEST(LoRALayers, SetLoRAEnabledSwitchesEveryAdapterInATree) {
  AdapterModel model(2);
  for (int i = 0; i < 2; ++i)
    model.children("layers")[i]
        ->child("self_attn")
        ->replaceModule("q_proj", std::dynamic_pointer_cast<Module>(
                                      LoRALinear::from(model.projection(i, "self_attn.q_proj"), 2, 1.0f)));
  // The switch has to descend through the whole tree: the adapters sit below layers and self_attn,
  // not directly under the model.
  setLoRAEnabled(model, false);
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(dynamic_cast<LoRALayer&>(model.projection(i, "self_attn.q_proj")).loraEnabled());
  setLoRAEnabled(model, true);
  EXPECT_TRUE(dynamic_cast<LoRALayer&>(model.projection(1, "self_attn.q_proj")).loraEnabled());
}
