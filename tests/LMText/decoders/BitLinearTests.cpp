// The ternary layer: its product against the dense product of the unpacked
// weights, the bit layout of one byte, the scale's direction and dtype, and
// the shapes it keeps; the BitNet configuration built on it.
#include "FamilyTestSupport.hpp"

#include <LMText/decoders/BitLinear.hpp>
#include <LMText/families/dense/Bitnet.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using arrays::Array;
using LMText::BitLinear;

namespace {

// Packs dense ternary rows [O][K] (values -1, 0, 1) into [O / 4, K] bytes.
std::vector<std::uint8_t> pack(const std::vector<std::vector<int>>& dense) {
  // The number of rows must be a multiple of 4, since each byte serves four of them. With 12 rows
  // Q is 3, so row 7 goes to byte row 7 % 3 = 1, in bit pair 7 / 3 = 2, which is bits 4 and 5.
  const std::size_t O = dense.size(), K = dense[0].size(), Q = O / 4;
  // The bytes must start at zero because the codes of four rows are merged into each one with OR.
  std::vector<std::uint8_t> bytes(Q * K, 0);
  for (std::size_t o = 0; o < O; ++o)
    for (std::size_t k = 0; k < K; ++k)
      bytes[(o % Q) * K + k] |= static_cast<std::uint8_t>((dense[o][k] + 1) << (2 * (o / Q)));
  return bytes;
}

}  // namespace

TEST(BitLinear, ProductEqualsTheDenseProductOfTheUnpackedWeights) {
  const std::int64_t O = 12, K = 10;
  // A fixed seed gives the same weights, inputs and bias on each run.
  std::mt19937 random(3);
  std::vector<std::vector<int>> dense(O, std::vector<int>(K));
  for (auto& row : dense)
    for (int& w : row) w = static_cast<int>(random() % 3) - 1;
  // The input holds 2 * 3 = 6 vectors of K values, which the check below walks as flat rows.
  std::vector<float> x(2 * 3 * K), bias(O);
  std::normal_distribution<float> normal;
  for (float& v : x) v = normal(random);
  for (float& v : bias) v = normal(random);

  // The scale is 2, so the plain layer doubles the product and the inverted one halves it.
  for (bool invert : {false, true}) {
    SCOPED_TRACE(invert);
    BitLinear layer(K, O, true, invert);
    layer.setParameter("weight", Array(pack(dense), {O / 4, K}));
    layer.setParameter("weight_scale", Array(std::vector<float>{2.0f}, {1}));
    layer.setParameter("bias", Array(bias, {O}));
    const Array out = layer(Array(x, {2, 3, K}));
    ASSERT_EQ(out.shape(), (arrays::Shape{2, 3, O}));
    const std::vector<float> values = out.toVector<float>();
    for (std::int64_t row = 0; row < 6; ++row)
      for (std::int64_t o = 0; o < O; ++o) {
        double sum = 0;
        for (std::int64_t k = 0; k < K; ++k) sum += x[row * K + k] * dense[o][k];
        // The bias is added after scaling and is not scaled itself. The tolerance leaves room for
        // float rounding against a sum kept in double.
        EXPECT_NEAR(values[row * O + o], sum * (invert ? 0.5 : 2.0) + bias[o], 1e-5) << row << ", " << o;
      }
  }
}

TEST(BitLinear, OneByteFeedsFourOutputRowsLowBitsFirst) {
  // 0x92: codes 2, 0, 1, 2 from the low bits up, weights +1, -1, 0, +1 for
  // rows r, r + Q, r + 2Q, r + 3Q (Q = 2 here; byte row 1 is zero codes,
  // that is all -1).
  BitLinear layer(1, 8, false, false);
  // No scale is set here, so the expected values of 3 and -3 for an input of 3 also pin the
  // default scale to one.
  layer.setParameter("weight", Array(std::vector<std::uint8_t>{0x92, 0x00}, {2, 1}));
  const Array out = layer(Array(std::vector<float>{3.0f}, {1, 1}));
  EXPECT_EQ(out.shape(), (arrays::Shape{1, 8}));
  // Byte row 0 feeds outputs 0, 2, 4 and 6, giving 3, -3, 0 and 3; the odd outputs come from byte
  // row 1 and are all -3.
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{3, -3, -3, -3, 0, -3, 3, -3}));
}

TEST(BitLinear, OutputFollowsTheScalesDtypeAndOneTokenKeepsItsShape) {
  BitLinear layer(4, 4, false, false);
  // 0xAA is code 2 in all four bit pairs, so every weight is +1 and each output is (1 + 2 + 3 + 4)
  // * 0.5 = 5.
  layer.setParameter("weight", Array(std::vector<std::uint8_t>{0xAA, 0xAA, 0xAA, 0xAA}, {1, 4}));
  layer.setParameter("weight_scale", arrays::astype(Array(std::vector<float>{0.5f}, {1}), arrays::Dtype::Float16));
  const Array out = layer(Array(std::vector<float>{1, 2, 3, 4}, {1, 1, 4}));
  EXPECT_EQ(out.shape(), (arrays::Shape{1, 1, 4}));
  // The input is float32, so a float16 result can only have taken its dtype from the scale.
  EXPECT_EQ(out.dtype(), arrays::Dtype::Float16);
  EXPECT_EQ(out.toVector<float>(), (std::vector<float>{5, 5, 5, 5}));
  // Six output rows cannot be divided among bytes of four codes each.
  EXPECT_THROW(BitLinear(4, 6, false, false), std::invalid_argument);
}

// BitNet's configuration and module tree (its forward pass is checked
// against the reference with the other families).
TEST(BitnetConfiguration, DefaultsTreeAndRefusedSettings) {
  using LMTextTesting::createModel;
  using LMTextTesting::withMembers;
  // The key/value head count, head size and embedding tying are left out, so the expectations
  // below check what decoding fills in. The head size resolves to 32 / 4 = 8.
  const char* base = R"({"model_type": "bitnet", "hidden_size": 32, "num_hidden_layers": 2,
    "intermediate_size": 48, "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 64})";
  const auto config = LMText::BitnetConfiguration::decode(LMCommon::PlainValue::parse(base));
  EXPECT_EQ(config.kvHeads, 4);
  EXPECT_TRUE(config.tieWordEmbeddings);
  EXPECT_FALSE(config.headDimensions || config.maxPositionEmbeddings || config.ropeScaling);
  EXPECT_EQ(config.modelType, "bitnet");
  EXPECT_EQ(config.resolvedHeadDimensions(), 8);

  const auto model = createModel("bitnet", withMembers(base, R"({"attention_bias": true})"));
  EXPECT_EQ(dynamic_cast<const LMText::BitnetModel&>(*model).kvHeads(), (std::vector<std::int64_t>{4, 4}));
  const auto shapes = LMTextTesting::parameterShapes(dynamic_cast<const arrays::nn::Module&>(*model));
  EXPECT_EQ(shapes.count("lm_head.weight"), 0u);
  // Packing shows in the shape: 32 outputs take 32 / 4 = 8 byte rows.
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.q_proj.weight"), (arrays::Shape{8, 32}));
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.o_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.attn_sub_norm.weight"), (arrays::Shape{32}));
  // This norm has the MLP's intermediate width of 48, not the hidden size.
  EXPECT_EQ(shapes.at("model.layers.1.mlp.ffn_sub_norm.weight"), (arrays::Shape{48}));
  EXPECT_EQ(shapes.at("model.layers.1.mlp.down_proj.weight_scale"), (arrays::Shape{1}));
  // The attention_bias setting adds biases to the attention projections only.
  EXPECT_EQ(shapes.count("model.layers.1.mlp.down_proj.bias"), 0u);

  LMCommon::WeightMap weights;
  weights.emplace("lm_head.weight", arrays::zeros({64, 32}));
  weights.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", arrays::zeros({4}));
  weights.emplace("model.norm.weight", arrays::zeros({32}));
  // Tied embeddings leave no place for a separate head, and the rotary frequencies are no
  // parameter, so sanitizing must drop both and keep the norm.
  EXPECT_EQ(LMTextTesting::weightKeys(model->sanitize(weights)), std::vector<std::string>{"model.norm.weight"});

  // The attention sub-norm has hidden_size weights; an unknown rotary kind
  // is named at load.
  EXPECT_THROW(createModel("bitnet", withMembers(base, R"({"head_dim": 16})")), LMCommon::ModelFactoryError);
  EXPECT_NE(LMTextTesting::errorText<LMCommon::ModelFactoryError>([&] {
              createModel("bitnet", withMembers(base, R"({"rope_scaling": {"type": "wobbly", "factor": 2.0}})"));
            }).find("wobbly"),
            std::string::npos);
}
