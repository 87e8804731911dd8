// The passes that turn a rotation-quantised checkpoint's source tensors into
// the model's keys and layouts, checked against bit-by-bit loops and the
// dequantisation the converted layers will perform.
#include <LMCommon/paroquant/ParoQuantConversion.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;

namespace {

// Entry k is the nibble slot, counted from the low end of a 32-bit word, that holds column k of a
// group of eight. Column 1, for example, sits in slot 4 (bits 16 to 19) and column 2 in slot 1
// (bits 4 to 7).
constexpr int awqSlots[8] = {0, 4, 1, 5, 2, 6, 3, 7};

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same words on
// every platform and a failure can be repeated.
std::vector<std::uint32_t> randomWords(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> words(count);
  for (auto& w : words) w = static_cast<std::uint32_t>(random());
  return words;
}

// Values [rows, columns] (0..15) packed the AutoAWQ way: column 8j + k of a
// row goes to nibble slot awqSlots[k] of word j.
Array packAWQ(const std::vector<int>& values, std::int64_t rows, std::int64_t columns) {
  // Eight values share one word, so columns must be a multiple of 8; the words start at zero
  // because the loop only ORs bits in.
  std::vector<std::int32_t> words(static_cast<std::size_t>(rows * columns / 8), 0);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c) {
      auto& word = words[static_cast<std::size_t>(r * columns / 8 + c / 8)];
      const std::uint32_t v = static_cast<std::uint32_t>(values[static_cast<std::size_t>(r * columns + c)]);
      // The shift and the OR work on unsigned values because slot 7 reaches the top bit: 15
      // shifted by 28 does not fit a signed 32-bit integer.
      word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) | (v << (4 * awqSlots[c % 8])));
    }
  return Array(words, {rows, columns / 8});
}

std::vector<int> randomNibbles(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<int> v(count);
  for (int& x : v) x = static_cast<int>(random() % 16);
  return v;
}

}  // namespace

TEST(ParoQuantConversion, NibbleRoutinesMatchABitByBitLoop) {
  // Six rows of five words unpack to 5 * 8 = 40 columns, one byte for each nibble.
  const std::vector<std::uint32_t> words = randomWords(6 * 5, 3);
  const Array unpacked = unpackAWQNibbles(Array(words, {6, 5}));
  ASSERT_EQ(unpacked.shape(), (arrays::Shape{6, 40}));
  ASSERT_EQ(unpacked.dtype(), Dtype::UInt8);
  const auto u = unpacked.toVector<std::uint8_t>();
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 8; ++k) {
        unsigned expected = 0;
        // The nibble is rebuilt one bit at a time from the slot table, so the expectation does not
        // depend on the masks or reordering used by the routine under test.
        for (int bit = 0; bit < 4; ++bit) expected |= ((words[i * 5 + j] >> (4 * awqSlots[k] + bit)) & 1u) << bit;
        EXPECT_EQ(u[i * 40 + 8 * j + k], expected) << i << "," << j << "," << k;
      }

  const std::vector<int> values = randomNibbles(3 * 16, 4);
  // Packing uses the plain order, not the AutoAWQ one: column k goes to bits 4k to 4k + 3, so
  // column 1 lands in bits 4 to 7 here. Sixteen columns fill two words.
  const Array packed = packNibbles(Array(values, {3, 16}));
  ASSERT_EQ(packed.shape(), (arrays::Shape{3, 2}));
  ASSERT_EQ(packed.dtype(), Dtype::UInt32);
  const auto p = packed.toVector<std::uint32_t>();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 8; ++k)
        for (int bit = 0; bit < 4; ++bit)
          EXPECT_EQ((p[i * 2 + j] >> (4 * k + bit)) & 1u,
                    (static_cast<unsigned>(values[i * 16 + 8 * j + k]) >> bit) & 1u);
  // Six columns do not fill a word of eight nibbles, and packing refuses them instead of padding.
  EXPECT_THROW(packNibbles(Array(std::vector<int>(12, 1), {2, 6})), std::invalid_argument);
}

// Builds a layer from known quants, zeros and scales, stores it in the AutoAWQ layout, converts it
// and compares the dequantised weight with (q - zero) * scale. With q 9, zero 5 and scale 0.05 the
// weight is 0.2.
TEST(ParoQuantConversion, AnAutoAWQLayerDequantisesToQuantsMinusZerosTimesScales) {
  constexpr std::int64_t out = 16, in = 256, group = 32, groups = in / group;
  const std::vector<int> q = randomNibbles(out * in, 1);         // [out, in]
  const std::vector<int> zero = randomNibbles(out * groups, 2);  // [out, groups]
  std::mt19937 random(5);
  std::uniform_real_distribution<float> u(0.01f, 0.1f);
  std::vector<float> scale(out * groups);
  for (float& s : scale) s = u(random);

  // The stored weight runs the other way round from the converted one, so the conversion has to
  // transpose as well as reorder nibbles. Sizes 16 and 256 differ, so a forgotten transposition
  // would show in the shape.
  std::vector<int> qByInput(in * out);  // the AutoAWQ weight is stored [in, out]
  for (std::int64_t o = 0; o < out; ++o)
    for (std::int64_t i = 0; i < in; ++i) qByInput[i * out + o] = q[o * in + i];

  WeightMap weights;
  // Packed by input this is [256, 2]; after conversion the same values are [16, 32], since 256 / 8
  // = 32.
  weights["layer.qweight"] = packAWQ(qByInput, in, out);
  // The zeros are already stored by output, [16, 8] values in [16, 1] words, so unlike the weight
  // they need no transposition.
  weights["layer.qzeros"] = packAWQ(zero, out, groups);
  weights["layer.scales"] = Array(scale, {out, groups}).astype(Dtype::Float16);
  weights["layer.theta"] = arrays::zeros({2, in / 2}, Dtype::Float32);
  weights["layer.channel_scales"] = arrays::ones({in}, Dtype::Float32);
  // This key has scales but no qweight beside it, which marks it as a layer the conversion must
  // leave alone, type included.
  weights["other.scales"] = arrays::ones({2, 2}, Dtype::Float16);
  convertAutoAWQWeights(weights);

  EXPECT_FALSE(weights.count("layer.qweight"));
  EXPECT_FALSE(weights.count("layer.qzeros"));
  EXPECT_EQ(weights.at("layer.weight").shape(), (arrays::Shape{out, in / 8}));
  // The half-precision scales were widened because the rotation parameters of this checkpoint are
  // Float32; the biases follow the same type.
  EXPECT_EQ(weights.at("layer.scales").dtype(), Dtype::Float32);
  EXPECT_EQ(weights.at("layer.biases").dtype(), Dtype::Float32);
  EXPECT_EQ(weights.at("layer.channel_scales").shape(), (arrays::Shape{1, in}));
  EXPECT_EQ(weights.at("other.scales").dtype(), Dtype::Float16);  // not a converted layer

  const auto w =
      arrays::dequantize(weights.at("layer.weight"), weights.at("layer.scales"), weights.at("layer.biases"), group, 4)
          .astype(Dtype::Float32)
          .toVector<float>();
  // The expectation starts from scales that went through Float16 too. Comparing with the original
  // floats would mix the rounding of storage into the tolerance.
  const auto storedScale = Array(scale, {out, groups}).astype(Dtype::Float16).astype(Dtype::Float32).toVector<float>();
  for (std::int64_t o = 0; o < out; ++o)
    for (std::int64_t i = 0; i < in; ++i) {
      // One scale and one zero cover 32 neighbouring inputs: input 40 uses group 1.
      const double s = storedScale[o * groups + i / group];
      const double expected = (q[o * in + i] - zero[o * groups + i / group]) * s;
      ASSERT_NEAR(w[o * in + i], expected, 1e-5) << o << "," << i;
    }
}

TEST(ParoQuantConversion, ZerosWithoutScalesAndUnrepackableWeightsLeaveNoBiases) {
  WeightMap weights;
  // Eight input rows of two words hold 16 outputs, so the repacked weight is 16 rows of 8 / 8 = 1
  // word.
  weights["a.qweight"] = Array(randomWords(8 * 2, 1), {8, 2});
  // A bias needs both a zero and a scale. With no scales the zeros are dropped and no biases
  // appear.
  weights["a.qzeros"] = Array(randomWords(2, 2), {1, 2});
  // After the transposition the 6 rows would be 6 columns, less than a full word, so the tensor
  // keeps its source key and unconvertedAWQWeight reports it.
  weights["b.qweight"] = Array(randomWords(6 * 2, 3), {6, 2});  // 6 rows cannot be repacked
  convertAutoAWQWeights(weights);
  EXPECT_FALSE(weights.count("a.qzeros"));
  EXPECT_FALSE(weights.count("a.biases"));
  EXPECT_EQ(weights.at("a.weight").shape(), (arrays::Shape{16, 1}));
  EXPECT_EQ(unconvertedAWQWeight(weights), "b.qweight");

  // With no qweight anywhere the pass changes nothing, and the BFloat16 scales keep their type.
  WeightMap plain;
  plain["a.weight"] = arrays::zeros({4, 4});
  plain["a.scales"] = arrays::ones({4, 1}, Dtype::BFloat16);
  convertAutoAWQWeights(plain);
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain.at("a.scales").dtype(), Dtype::BFloat16);
  EXPECT_EQ(unconvertedAWQWeight(plain), std::nullopt);
}

TEST(ParoQuantConversion, ConvertedScalesTakeTheRotationParametersFloatingType) {
  struct Case {
    std::vector<std::pair<std::string, Dtype>> tensors;
    Dtype expected;
  };
  // A floating theta decides, even when the channel scales have another type. An integer theta
  // passes the choice to the channel scales, and with no floating rotation parameter left the
  // result is Float16.
  const Case cases[] = {
      {{{"l.theta", Dtype::BFloat16}, {"l.channel_scales", Dtype::Float32}}, Dtype::BFloat16},
      {{{"l.theta", Dtype::Int32}, {"l.channel_scales", Dtype::Float32}}, Dtype::Float32},
      {{{"l.theta", Dtype::Int32}, {"l.channel_scales", Dtype::Int32}}, Dtype::Float16},
      {{{"l.weight", Dtype::Float32}}, Dtype::Float16},
  };
  for (const Case& c : cases) {
    WeightMap weights;
    for (const auto& [key, type] : c.tensors) weights[key] = arrays::ones({2, 2}, type);
    // Asked before the quantised tensors are added, so only the rotation parameters of the row can
    // influence the answer.
    EXPECT_EQ(rotationParameterDType(weights), c.expected);
    weights["l.qweight"] = Array(randomWords(8, 1), {8, 1});
    weights["l.scales"] = arrays::ones({8, 1}, Dtype::Float32);
    convertAutoAWQWeights(weights);
    // The scales go in as Float32 each time, so the rows expecting BFloat16 or Float16 prove a
    // real conversion.
    EXPECT_EQ(weights.at("l.scales").dtype(), c.expected);
  }
}

TEST(ParoQuantConversion, FusedProjectionsSplitTheirRowsUnlessAlreadySplit) {
  // An odd row count shows where the extra row goes: 6 splits into 3 and 3, 7 into 3 for b and 4
  // for a.
  for (std::int64_t rows : {6, 7}) {
    WeightMap weights;
    std::vector<float> values(static_cast<std::size_t>(rows * 4));
    // Each element holds its own flat index, so the first value of a part tells which source row
    // it starts at. For both row counts part a starts at 3 * 4 = 12.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    weights["m.linear_attn.in_proj_ba.weight"] = Array(values, {rows, 4});
    weights["m.linear_attn.in_proj_ba.scales"] = arrays::ones({rows, 1});
    weights["m.linear_attn.in_proj_ba.bias"] = arrays::ones({rows});
    splitInProjBA(weights);
    EXPECT_FALSE(weights.count("m.linear_attn.in_proj_ba.weight"));
    EXPECT_FALSE(weights.count("m.linear_attn.in_proj_ba.scales"));
    const Array b = weights.at("m.linear_attn.in_proj_b.weight"), a = weights.at("m.linear_attn.in_proj_a.weight");
    EXPECT_EQ(b.dim(0), rows / 2);
    EXPECT_EQ(a.dim(0), rows - rows / 2);
    EXPECT_EQ(b.toVector<float>()[0], 0.0f);
    EXPECT_EQ(a.toVector<float>()[0], static_cast<float>(rows / 2 * 4));
    EXPECT_EQ(weights.at("m.linear_attn.in_proj_a.scales").dim(0), rows - rows / 2);
    // A one-dimensional bias is split along its only axis just like the rows of the matrices.
    EXPECT_EQ(weights.at("m.linear_attn.in_proj_b.bias").shape(), (arrays::Shape{rows / 2}));
  }
  WeightMap split;
  split["m.in_proj_ba.weight"] = arrays::ones({4, 2});
  // A part that already exists stops the split: the fused weight stays, and no in_proj_a is made
  // beside it.
  split["m.in_proj_b.weight"] = arrays::zeros({1, 2});
  splitInProjBA(split);
  EXPECT_TRUE(split.count("m.in_proj_ba.weight"));
  EXPECT_FALSE(split.count("m.in_proj_a.weight"));
}

// One map holds a complete set, a set with a gap, a parameter that is already stacked and two
// malformed keys, so the pass must decide for each projection and parameter separately.
TEST(ParoQuantConversion, ExpertsStackOnlyWhenEveryExpertIsThereAndNoStackedKeyIs) {
  auto expert = [](float value) { return arrays::full({2, 3}, Array(value)); };
  WeightMap weights;
  for (int e : {0, 1, 2}) {
    // Weights and scales carry the expert number (e and 10 + e), which lets the checks below
    // confirm the stacking order.
    weights["l.mlp.experts." + std::to_string(e) + ".gate_proj.weight"] = expert(static_cast<float>(e));
    weights["l.mlp.experts." + std::to_string(e) + ".gate_proj.scales"] = expert(10.0f + e);
  }
  // Three experts are present but their numbers are 0, 1 and 3; counting tensors alone would not
  // notice the gap.
  for (int e : {0, 1, 3}) weights["l.mlp.experts." + std::to_string(e) + ".up_proj.weight"] = expert(1);
  weights["l.mlp.switch_mlp.down_proj.weight"] = expert(7);
  for (int e : {0, 1}) weights["l.mlp.experts." + std::to_string(e) + ".down_proj.weight"] = expert(1);
  for (int e : {0, 1}) weights["l.mlp.experts." + std::to_string(e) + ".down_proj.scales"] = expert(2);
  // The next two keys resemble expert tensors, but one has a letter for the index and the other an
  // extra component before the parameter name.
  weights["l.mlp.experts.x.gate_proj.weight"] = expert(0);
  weights["l.mlp.experts.0.gate_proj.extra.weight"] = expert(0);
  stackExpertWeights(weights);

  const Array stacked = weights.at("l.mlp.switch_mlp.gate_proj.weight");
  EXPECT_EQ(stacked.shape(), (arrays::Shape{3, 2, 3}));
  // Every expert holds 2 * 3 = 6 values, so flat index 12 is the first value of expert 2.
  EXPECT_EQ(stacked.toVector<float>()[6 * 2], 2.0f);
  // Flat index 6 is the start of expert 1, whose scales were filled with 10 + 1.
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.gate_proj.scales").toVector<float>()[6], 11.0f);
  EXPECT_FALSE(weights.count("l.mlp.experts.1.gate_proj.weight"));
  // Expert 2 missing: the up projections stay one by one.
  EXPECT_FALSE(weights.count("l.mlp.switch_mlp.up_proj.weight"));
  EXPECT_TRUE(weights.count("l.mlp.experts.3.up_proj.weight"));
  // An existing stacked weight stops that parameter only.
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.down_proj.weight").toVector<float>()[0], 7.0f);
  EXPECT_TRUE(weights.count("l.mlp.experts.0.down_proj.weight"));
  // The existing down_proj weight does not hold back its scales: these two are stacked, giving a
  // first dimension of 2.
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.down_proj.scales").dim(0), 2);
  // Keys that are not expert index, projection and parameter are left alone.
  EXPECT_TRUE(weights.count("l.mlp.experts.x.gate_proj.weight"));
  EXPECT_TRUE(weights.count("l.mlp.experts.0.gate_proj.extra.weight"));
}

TEST(ParoQuantConversion, ExpertRotationsMoveToTheSwitchBlockKeys) {
  WeightMap weights;
  // The parameter is cut from the end of the old name and becomes its own component:
  // gate_up_weight_theta turns into gate_up_rot.theta under switch_mlp.
  weights["l.mlp.experts.gate_up_weight_theta"] = arrays::zeros({2, 4});
  weights["l.mlp.experts.down_weight_pairs"] = arrays::zeros({2, 8}, Dtype::Int16);
  // Flat channel scales gain a leading axis, [8] to [1, 8], while the ones below that already have
  // it keep their shape.
  weights["l.mlp.experts.down_weight_channel_scales"] = arrays::ones({8});
  weights["l.mlp.experts.gate_up_weight_channel_scales"] = arrays::ones({1, 8});
  renameExpertRotations(weights);
  // Four keys in and four out: the tensors are moved, with no copy left under the old names.
  EXPECT_EQ(weights.size(), 4u);
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.gate_up_rot.theta").shape(), (arrays::Shape{2, 4}));
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.down_rot.pairs").dtype(), Dtype::Int16);
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.down_rot.channel_scales").shape(), (arrays::Shape{1, 8}));
  EXPECT_EQ(weights.at("l.mlp.switch_mlp.gate_up_rot.channel_scales").shape(), (arrays::Shape{1, 8}));
}
