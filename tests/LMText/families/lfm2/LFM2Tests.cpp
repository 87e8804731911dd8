// LFM2 and LFM2 MoE on tiny random folders (float32, bfloat16, 4-bit):
// logits against an independent double-precision pass, token-by-token and
// windowed runs (the convolution state included) against one full pass;
// then the feed-forward sizing, the layer kinds each configuration gives,
// the rotary base, the expert routing, padded convolution rows, the
// checkpoint adaptation and the configurations no model is built from.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "LFM2Reference.hpp"

#include <LMText/families/lfm2/LFM2.hpp>
#include <LMText/families/lfm2/LFM2MoE.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Random.hpp>
#include <arrays/Safetensors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using arrays::Array;
using testing::HasSubstr;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// The shared starting point of the tests here: four layers, of which the tiny folder makes 0 and 2
// convolutions and 1 and 3 attention layers. The state checks below step through the even layers
// and the padded test rewrites 1 and 3, so a change to the layer count or their order reaches
// both. The expert counts matter to the MoE family, where two of four experts leave a real choice
// for each token.
TinyModelOptions lfm2Options(Family family, WeightFormat format, std::uint64_t seed) {
  TinyModelOptions o;
  o.family = family;
  o.format = format;
  o.seed = seed;
  o.layers = 4;
  o.experts = 4;
  o.expertsPerToken = 2;
  return o;
}

// One folder to generate and load. The name doubles as the suffix of the test name, so it must be
// unique and hold just letters, digits and underscores, as GoogleTest demands.
struct LFM2FolderCase {
  const char* name;
  Family family;
  WeightFormat format;
  std::uint64_t seed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct; without it a failure would print the raw bytes of the case.
void PrintTo(const LFM2FolderCase& c, std::ostream* os) { *os << c.name; }

// The MoE seed is tied to the prompt of the logits test, which checks the margin again. Changing
// that prompt or the options above can bring two experts close together and calls for a new seed.
const LFM2FolderCase lfm2Cases[] = {
    {"lfm2_f32", Family::lfm2, WeightFormat::float32, 3},
    {"lfm2_bf16", Family::lfm2, WeightFormat::bfloat16, 3},
    {"lfm2_q4", Family::lfm2, WeightFormat::affine4, 3},
    // Experts one by one under the published names, stacked in 4-bit; the
    // seed keeps every token's k-th and (k+1)-th choice apart by more than
    // the formats' rounding.
    {"lfm2_moe_f32", Family::lfm2Moe, WeightFormat::float32, 54},
    {"lfm2_moe_bf16", Family::lfm2Moe, WeightFormat::bfloat16, 54},
    {"lfm2_moe_q4", Family::lfm2Moe, WeightFormat::affine4, 54},
};

// The largest gap allowed for logits of the given magnitude. For float32 the bound has a floor: a
// largest logit of 0.5 still allows 2e-4, while 3 allows 6e-4. The other two formats scale without
// a floor, so a largest logit of 2 allows 0.1 in bfloat16 and 0.3 in 4-bit.
float lfm2Allowance(WeightFormat format, float largest) {
  return format == WeightFormat::float32    ? 2e-4f * std::max(1.0f, largest)
         : format == WeightFormat::bfloat16 ? 0.05f * largest
                                            : 0.15f * largest;
}

// Gives 5, 42, 79 and so on, wrapping from 264 to 1 at the ninth token. As 37 and 300 share no
// factor, the first 300 tokens are distinct, and staying below 300 keeps them inside the tiny
// vocabulary of 320.
std::vector<std::int32_t> lfm2Prompt(std::size_t n) {
  std::vector<std::int32_t> tokens;
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(static_cast<std::int32_t>((37 * i + 5) % 300));
  return tokens;
}

class LFM2Folder : public testing::TestWithParam<LFM2FolderCase> {};

}  // namespace

// Both sides read the same folder, so a gap points at the network code or the loading and not at
// differing weights. The model runs without caches here, as the reference does.
TEST_P(LFM2Folder, LogitsEqualAnIndependentDoublePrecisionPass) {
  const LFM2FolderCase& c = GetParam();
  TinyModelFolder folder(lfm2Options(c.family, c.format, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};
  const LFM2ReferencePass expected = lfm2ReferencePass(folder.path(), prompt);
  // Near a tie, rounding in the narrower formats could choose another expert, and the logits would
  // then differ by far more than the allowance without any error in the network. The dense family
  // has no routing to guard.
  if (c.family == Family::lfm2Moe) EXPECT_GT(expected.smallestRouterMargin, 0.02);
  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  // The model's logits come back flat, one vocabulary row after another for the single batch row.
  // The sizes must agree before the values are paired, hence the assertion that stops the test.
  ASSERT_EQ(logits.size(), prompt.size() * expected.logits[0].size());
  const auto [worst, largest] = logitGap(logits, expected.logits);
  EXPECT_LE(worst, lfm2Allowance(c.format, static_cast<float>(largest))) << "largest logit " << largest;
  // Guards the comparison itself: logits close to zero on both sides would satisfy the allowance
  // while showing nothing.
  EXPECT_GT(largest, 0.1);
}

// The model is compared with its own uncached run, so this covers the handover of state between
// calls and leaves the correctness of the network to the test above.
TEST_P(LFM2Folder, TokenByTokenAndWindowedRunsEqualOneFullPass) {
  const LFM2FolderCase& c = GetParam();
  TinyModelFolder folder(lfm2Options(c.family, c.format, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> tokens = lfm2Prompt(14);
  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(tokens), nullptr));
  // Float32 gets five times the allowance of the reference comparison, since splitting the run
  // changes the order of the operations and so the rounding. The other formats keep their usual
  // bound.
  const float allowance = c.format == WeightFormat::float32 ? 1e-3f * std::max(1.0f, largestMagnitude(full))
                                                            : lfm2Allowance(c.format, largestMagnitude(full));
  // With 14 tokens these windows give fourteen calls, seven calls, three calls of 5, 5 and 4
  // tokens, and a single cached call. A window of 1 is shorter than the two earlier inputs the
  // kernel looks back on, so the state has to be built up over several calls.
  for (std::size_t window : {1u, 2u, 5u, 512u}) {
    SCOPED_TRACE(window);
    // Fresh caches for each window size; within one size the same caches pass through all the
    // calls, which must come in token order.
    auto caches = context.model->newCache(nullptr);
    std::vector<Array> pieces;
    for (std::size_t start = 0; start < tokens.size(); start += window) {
      const auto begin = tokens.begin() + static_cast<std::ptrdiff_t>(start);
      // The last window may be short: with a window of 5 the third one starts at 10 and ends at
      // 14, not 15.
      const auto end = tokens.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.size(), start + window));
      pieces.push_back(context.model->callAsFunction(tokenArray(std::vector<std::int32_t>(begin, end)), &caches));
    }
    // Axis 1 is the token axis, so joining the pieces there restores the layout of the full pass.
    EXPECT_LE(largestDifference(logitValues(arrays::concatenate(pieces, 1)), full), allowance);
    // Each convolution layer holds the last two gated inputs, whatever the
    // windows.
    for (std::size_t i = 0; i < caches.size(); i += 2) {
      // The even layers are the convolutions of the tiny folder. A failed cast ends the test
      // before the pointer is used.
      const auto* mamba = dynamic_cast<const LMCommon::MambaCache*>(caches[i].get());
      ASSERT_NE(mamba, nullptr) << i;
      // One batch row, two inputs, 64 channels: a kernel of three taps needs the current input and
      // the two before it. The second slot of the cache stays unset because the convolution has a
      // single state to keep.
      EXPECT_EQ(mamba->slot(0).shape(), (arrays::Shape{1, 2, 64}));
      EXPECT_FALSE(mamba->slot(1).valid());
    }
  }
}

// Runs both parameterised tests over the six folders, twelve tests in all, with names that end in
// the case name, such as lfm2_q4.
INSTANTIATE_TEST_SUITE_P(LFM2, LFM2Folder, testing::ValuesIn(lfm2Cases),
                         [](const testing::TestParamInfo<LFM2FolderCase>& info) { return info.param.name; });

// Checks the sizing rule on decoded configurations first, then on a built model, and last the
// sources of the rotary base for both families.
TEST(LFM2Configuration, FeedForwardWidthsAndRotaryBase) {
  // With the adjustment on, the width is two thirds of the base, times the multiplier if there is
  // one, rounded up to the multiple. For 8192 that is 5461 and a fraction, and the next multiple
  // of 256 is 22 * 256 = 5632. A base of 12288 gives exactly 8192 and stays there. A hidden size
  // of 1024 standing in as base gives 682 and a fraction, hence 768. With the adjustment off the
  // base is taken as it is.
  const struct {
    const char* members;
    std::int64_t width;
  } widths[] = {
      {R"({"block_ff_dim": 8192, "block_multiple_of": 256})", 5632},
      {R"({"block_ff_dim": 6656, "block_multiple_of": 256})", 4608},
      {R"({"block_ff_dim": 8192, "block_auto_adjust_ff_dim": false})", 8192},
      {R"({"hidden_size": 2048, "block_ff_dim": 12288, "block_multiple_of": 256})", 8192},
      {R"({"hidden_size": 2048, "block_ff_dim": 12288, "block_auto_adjust_ff_dim": false})", 12288},
      {R"({"block_ff_dim": 8192, "block_multiple_of": 256, "block_ffn_dim_multiplier": 1.5})", 8192},
      // Without block_ff_dim the base is the hidden size; without
      // block_multiple_of the multiple is 256.
      {R"({"hidden_size": 1024, "block_ff_dim": null, "block_multiple_of": null})", 768},
  };
  const std::string base = tinymodel::configJSON(lfm2Options(Family::lfm2, WeightFormat::float32, 1));
  for (const auto& w : widths) {
    SCOPED_TRACE(w.members);
    EXPECT_EQ(LMText::LFM2Configuration::decode(withMembers(base, w.members)).feedForwardWidth(), w.width);
  }
  // The tiny folder's own width is what its w1 is built with.
  const auto shapes =
      parameterShapes(dynamic_cast<arrays::nn::Module&>(*createModel("lfm2", LMCommon::PlainValue::parse(base))));
  // The weight is laid out as outputs by inputs, so 128 is the feed-forward width and 64 the
  // hidden size.
  EXPECT_EQ(shapes.at("model.layers.0.feed_forward.w1.weight"), (arrays::Shape{128, 64}));

  // The base inside rope_parameters wins over the one at the top level. A nested value that is not
  // a number falls back to the top-level 10000 instead of failing, and with the top-level value
  // null the base becomes one million.
  const struct {
    const char* members;
    float theta;
  } bases[] = {
      {R"({"rope_theta": 10000, "rope_parameters": {"rope_theta": 5000000}})", 5e6f},
      {R"({"rope_theta": 10000, "rope_parameters": {"rope_theta": "high"}})", 1e4f},
      {R"({"rope_theta": null})", 1e6f},
  };
  // Both families must resolve the base alike, so each row is decoded twice, over the LFM2 and
  // over the MoE configuration.
  for (const auto& b : bases) {
    SCOPED_TRACE(b.members);
    EXPECT_EQ(LMText::LFM2Configuration::decode(withMembers(base, b.members)).ropeTheta, b.theta);
    EXPECT_EQ(LMText::LFM2MoEConfiguration::decode(
                  withMembers(tinymodel::configJSON(lfm2Options(Family::lfm2Moe, WeightFormat::float32, 1)), b.members))
                  .ropeTheta,
              b.theta);
  }
}

// Each case is seen from several sides: the parameters a layer owns, the type of its cache and the
// head counts the model reports. These must agree, because a layer and its cache are paired by
// position.
TEST(LFM2Configuration, LayerKindsFromTheIndexListOrTheLayerTypes) {
  // The expected kind of each of the four layers, true for attention. The second MoE row also
  // shows that the comparison of type names is case-sensitive: "Full_attention" gives a
  // convolution.
  const struct {
    const char* type;
    const char* members;
    std::vector<bool> attention;
  } cases[] = {
      // No list: every layer attends in LFM2, none in LFM2 MoE.
      {"lfm2", R"({"layer_types": null})", {true, true, true, true}},
      {"lfm2_moe", R"({"layer_types": null})", {false, false, false, false}},
      {"lfm2", R"({"layer_types": ["conv", "conv", "full_attention", "conv"]})", {false, false, true, false}},
      {"lfm2_moe",
       R"({"layer_types": ["conv", "conv", "full_attention", "Full_attention"]})",
       {false, false, true, false}},
      {"lfm2", R"({"full_attn_idxs": []})", {false, false, false, false}},
      // The index list wins over the layer types; an index past the layers
      // names none.
      {"lfm2", R"({"full_attn_idxs": [0, 3, 9]})", {true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.members);
    const Family family = std::string(c.type) == "lfm2" ? Family::lfm2 : Family::lfm2Moe;
    auto model = createModel(
        c.type, withMembers(tinymodel::configJSON(lfm2Options(family, WeightFormat::float32, 1)), c.members));
    const auto shapes = parameterShapes(dynamic_cast<arrays::nn::Module&>(*model));
    auto caches = model->newCache(nullptr);
    ASSERT_EQ(caches.size(), 4u);
    std::vector<std::int64_t> heads;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      // The query norm marks an attention layer and the kernel a convolution. Testing for both
      // shows that a layer holds one kind and no leftovers of the other.
      EXPECT_EQ(shapes.count(p + "self_attn.q_layernorm.weight"), c.attention[i] ? 1u : 0u) << i;
      EXPECT_EQ(shapes.count(p + "conv.conv.weight"), c.attention[i] ? 0u : 1u) << i;
      EXPECT_EQ(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[i]) == nullptr, c.attention[i]) << i;
      // A convolution layer reports zero key/value heads, so the list keeps one entry per layer;
      // an attention layer reports the two of the tiny configuration.
      heads.push_back(c.attention[i] ? 2 : 0);
    }
    EXPECT_EQ(dynamic_cast<LMCommon::KVCacheDimensionProvider&>(*model).kvHeads(), heads);
    // Every kind of stack runs a prompt and a step through its caches.
    auto& module = dynamic_cast<arrays::nn::Module&>(*model);
    // The model was built without a checkpoint, so its parameters are filled here. One key serves
    // for all tensors, which makes equal shapes hold equal numbers; that is enough because the
    // checks below look at shapes alone.
    std::map<std::string, Array> filled;
    for (const auto& [key, value] : module.flattenedParameters())
      filled[key] = arrays::random::normal(value.shape(), arrays::Dtype::Float32, 0.0f, 0.2f, arrays::random::key(7));
    module.update(filled);
    // The first call fills the caches with three tokens and the next continues from them with one,
    // so the order of the two calls matters.
    const Array logits = model->callAsFunction(tokenArray({5, 6, 7}), &caches);
    EXPECT_EQ(logits.shape(), (arrays::Shape{1, 3, 320}));
    EXPECT_EQ(model->callAsFunction(tokenArray({8}), &caches).shape(), (arrays::Shape{1, 1, 320}));
  }
}

// Calls the routing step directly on a block of three experts with a single input of 1, so the
// gate weights are themselves the router logits and the results can be worked out by hand.
TEST(LFM2MoE, TheBiasChoosesExpertsButNeverWeightsThem) {
  // The inverse of the sigmoid: logit(0.9) is ln 9, about 2.197, and the sigmoid in the block
  // turns it back into 0.9.
  const auto logit = [](double p) { return static_cast<float>(std::log(p / (1 - p))); };
  // The scores are 0.9, 0.8 and 0.1, and the bias lifts the last to a choice value of 1.1. One
  // choice therefore takes expert 2, two choices take 2 and 0, and expert 1 loses although its
  // score is 0.8. The weights remain the scores without the bias, 0.9 and 0.1. Renormalising
  // divides by their sum plus 1e-6, and the scaling of 2 comes on top, giving about 1.8 and 0.2.
  const struct {
    bool normalise;
    float scaling;
    std::int64_t k;
    std::vector<std::int32_t> experts;
    std::vector<float> weights;
  } cases[] = {
      {false, 1.0f, 1, {2}, {0.1f}},
      {false, 1.0f, 2, {0, 2}, {0.9f, 0.1f}},
      {true, 1.0f, 2, {0, 2}, {0.9f / 1.000001f, 0.1f / 1.000001f}},
      {true, 2.0f, 2, {0, 2}, {1.8f / 1.000001f, 0.2f / 1.000001f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    LMText::LFM2MoEConfiguration configuration;
    configuration.hiddenSize = 1;
    configuration.numExperts = 3;
    configuration.numExpertsPerToken = c.k;
    configuration.moeIntermediateSize = 1;
    configuration.useExpertBias = true;
    configuration.normTopkProb = c.normalise;
    configuration.routedScalingFactor = c.scaling;
    LMText::Lfm2MoeSparseMoeBlock block(configuration);
    // Just the gate and the bias are supplied, as the weights of the experts themselves have no
    // part in what is compared.
    block.update(std::map<std::string, Array>{{"gate.weight",
                                               Array(std::vector<float>{logit(0.9), logit(0.8), logit(0.1)}, {3, 1})},
                                              {"expert_bias", Array(std::vector<float>{0.0f, 0.0f, 1.0f}, {3})}},
                 false);
    const auto routing = block.route(Array(std::vector<float>{1.0f}, {1, 1, 1}));
    std::vector<std::int32_t> experts =
        arrays::astype(arrays::reshape(routing.indices, {-1}), arrays::Dtype::Int32).toVector<std::int32_t>();
    std::vector<float> weights = arrays::reshape(routing.weights, {-1}).toVector<float>();
    // The order within the chosen experts is not part of the contract, so the pair is sorted by
    // index. The weights must be swapped along with the experts or they would be checked against
    // the wrong one.
    if (experts.size() == 2 && experts[0] > experts[1]) {
      std::swap(experts[0], experts[1]);
      std::swap(weights[0], weights[1]);
    }
    EXPECT_EQ(experts, c.experts);
    ASSERT_EQ(weights.size(), c.weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_NEAR(weights[i], c.weights[i], 1e-5) << i;
  }
}

// Compares one row of a padded batch with the same tokens run alone, first for the prompt and then
// for a step that depends on the state left behind.
TEST(LFM2MoE, PaddedRowsOfAConvolutionBatchContributeNothing) {
  // Every layer a convolution (no index list): row 0 carries two padding
  // tokens in front of the three that row 1 holds alone.
  TinyModelOptions o = lfm2Options(Family::lfm2Moe, WeightFormat::float32, 54);
  TinyModelFolder folder(o);
  // Removing the layer types turns the MoE stack into convolutions throughout, as the layer kind
  // test shows, so no attention mask or rotary offset takes part in the comparison.
  mergeIntoConfig(folder.path(), R"({"layer_types": null})");
  auto weights = arrays::loadSafetensors(folder.path() / "model.safetensors");
  for (std::int64_t i : {1, 3}) {
    // The attention layers become convolutions: lend them layer 0's.
    for (const char* name : {"conv.conv.weight", "conv.in_proj.weight", "conv.out_proj.weight"})
      weights.arrays["model.layers." + std::to_string(i) + "." + name] =
          weights.arrays.at(std::string("model.layers.0.") + name);
    // Erasing returns the next valid iterator, so the loop advances itself in both branches. It
    // leaves the folder with just the tensors that a convolution layer has.
    for (auto it = weights.arrays.begin(); it != weights.arrays.end();)
      it = it->first.starts_with("model.layers." + std::to_string(i) + ".self_attn.") ? weights.arrays.erase(it)
                                                                                      : std::next(it);
  }
  // The changed tensors must be on disk before the factory loads the folder.
  arrays::saveSafetensors(folder.path() / "model.safetensors", weights);
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = *context.model;

  // The yardstick: the three tokens and the following step, run as a single row without padding.
  auto alone = model.newCache(nullptr);
  const std::vector<float> expected = logitValues(model.callAsFunction(tokenArray({40, 41, 42}), &alone));
  const std::vector<float> expectedStep = logitValues(model.callAsFunction(tokenArray({43}), &alone));

  LMCommon::LanguageModel::Caches padded;
  // One cache per layer, told how many padding tokens stand in front of each row: two in row 0,
  // none in row 1.
  for (int i = 0; i < 4; ++i) padded.push_back(std::make_shared<LMCommon::MambaCache>(std::vector<std::int64_t>{2, 0}));
  // Row 0 is 250, 251, 40, 41, 42 and row 1 is 40, 41, 42, 7, 8. The padding uses ordinary token
  // ids with embeddings of their own, so any leak into the convolution would show in the logits.
  const Array batch(std::vector<std::int32_t>{250, 251, 40, 41, 42, 40, 41, 42, 7, 8}, {2, 5});
  const Array logits = model.callAsFunction(batch, &padded);
  // Takes row 0 and its positions 2 to 4, the three real tokens, and leaves out the logits of the
  // padding.
  const std::vector<float> row0 = logitValues(arrays::sliceAxis(arrays::sliceAxis(logits, 0, 0, 1), 1, 2, 5));
  EXPECT_LE(largestDifference(row0, expected), 1e-4f * std::max(1.0f, largestMagnitude(expected)));
  // The next step of row 0 continues as if the padding never was.
  const Array step = model.callAsFunction(Array(std::vector<std::int32_t>{43, 9}, {2, 1}), &padded);
  EXPECT_LE(largestDifference(logitValues(arrays::sliceAxis(step, 0, 0, 1)), expectedStep),
            1e-4f * std::max(1.0f, largestMagnitude(expectedStep)));
}

// Feeds weight maps straight to the adaptation step, without a folder: first the kernels of the
// dense family, then the renaming and stacking of the MoE family.
TEST(LFM2Model, SanitizeTurnsConvolutionKernelsAndStacksExperts) {
  auto lfm2 = createModel(
      "lfm2", LMCommon::PlainValue::parse(tinymodel::configJSON(lfm2Options(Family::lfm2, WeightFormat::float32, 1))));
  // A kernel with its taps on the last axis is turned to channels, taps, 1, and one already in
  // that layout stays as it is. The projection has a similar shape but is left alone, so the key
  // decides and not the shape.
  const LMCommon::WeightMap out = lfm2->sanitize({{"model.layers.0.conv.conv.weight", arrays::zeros({64, 1, 3})},
                                                  {"model.layers.2.conv.conv.weight", arrays::zeros({64, 3, 1})},
                                                  {"model.layers.0.conv.in_proj.weight", arrays::zeros({192, 1, 3})}});
  EXPECT_EQ(out.at("model.layers.0.conv.conv.weight").shape(), (arrays::Shape{64, 3, 1}));
  EXPECT_EQ(out.at("model.layers.2.conv.conv.weight").shape(), (arrays::Shape{64, 3, 1}));
  EXPECT_EQ(out.at("model.layers.0.conv.in_proj.weight").shape(), (arrays::Shape{192, 1, 3}));
  EXPECT_THAT(errorText<LMCommon::ModelFactoryError>([&] {
                lfm2->sanitize({{"model.layers.0.conv.conv.weight", arrays::zeros({64})}});
              }),
              HasSubstr("\"model.layers.0.conv.conv.weight\" must have at least 2 axes (got 1)"));

  const TinyModelOptions o = lfm2Options(Family::lfm2Moe, WeightFormat::float32, 1);
  auto moe = createModel("lfm2_moe", LMCommon::PlainValue::parse(tinymodel::configJSON(o)));
  const LMCommon::WeightMap published = tinymodel::makeWeights(o);
  const LMCommon::WeightMap adapted = moe->sanitize(published);
  // Layer 0 of the MoE folder has a plain feed-forward block, whose w2 is renamed to down_proj
  // with the old key removed.
  EXPECT_TRUE(adapted.count("model.layers.0.feed_forward.down_proj.weight"));
  EXPECT_FALSE(adapted.count("model.layers.0.feed_forward.w2.weight"));
  const Array stacked = adapted.at("model.layers.3.feed_forward.switch_mlp.gate_proj.weight");
  EXPECT_EQ(stacked.shape(), (arrays::Shape{4, 64, 64}));
  // Slot 3 of the stack must hold the w1 of expert 3, which checks both the name mapping and the
  // order. With the experts out of order the router would send tokens to the wrong one. The slice
  // keeps an axis of length one, removed before comparing.
  EXPECT_EQ(arrays::squeeze(arrays::sliceAxis(stacked, 0, 3, 4), 0).toVector<float>(),
            published.at("model.layers.3.feed_forward.experts.3.w1.weight").toVector<float>());
  for (const auto& key : weightKeys(adapted)) EXPECT_EQ(key.find(".experts."), std::string::npos) << key;
  // The stacked form passes through unchanged.
  EXPECT_EQ(weightKeys(moe->sanitize(adapted)), weightKeys(adapted));
  // A missing expert is named.
  LMCommon::WeightMap missing = published;
  // The removed w3 is reported as up_proj, the name it has after renaming.
  missing.erase("model.layers.2.feed_forward.experts.2.w3.weight");
  EXPECT_THAT(errorText<LMCommon::ModelFactoryError>([&] { moe->sanitize(missing); }),
              HasSubstr("model.layers.2.feed_forward.experts.2.up_proj.weight"));
}

// Each row changes one or two members of a valid configuration, so the refusal can be traced to
// that change. Matching the message as well as the exception shows which rule stopped it.
TEST(LFM2Model, RefusesConfigurationsNoModelCanBeBuiltFrom) {
  // The expert counts 5 and 0 lie just outside both ends of the range 1 to 4. Zero attention heads
  // must give their own message and not reach the division of the hidden size. The huge
  // block_ff_dim is the largest 64-bit signed integer, with the adjustment off so that it arrives
  // at the size computation unchanged.
  const struct {
    const char* type;
    const char* change;
    const char* message;
  } cases[] = {
      {"lfm2", R"({"num_attention_heads": 3})", "num_attention_heads (3) must divide hidden_size (64)"},
      {"lfm2", R"({"num_key_value_heads": 3})", "must be a multiple of num_key_value_heads (3)"},
      {"lfm2", R"({"num_attention_heads": 0})", "num_attention_heads must be at least 1 (got 0)"},
      {"lfm2", R"({"vocab_size": 0})", "vocab_size must be at least 1 (got 0)"},
      {"lfm2", R"({"num_hidden_layers": -1})", "num_hidden_layers must not be negative (got -1)"},
      {"lfm2", R"({"full_attn_idxs": [-1, 1]})", "the first full_attn_idxs entry must not be negative (got -1)"},
      {"lfm2", R"({"block_multiple_of": 0})", "block_multiple_of must be at least 1 (got 0)"},
      {"lfm2", R"({"block_ff_dim": 9223372036854775807, "block_auto_adjust_ff_dim": false})", "overflow"},
      {"lfm2", R"({"conv_L_cache": 0})", "conv_L_cache must be at least 1 (got 0)"},
      {"lfm2", R"({"norm_eps": null})", "norm_eps"},
      {"lfm2_moe", R"({"num_experts_per_tok": 5})",
       "num_experts_per_tok must lie between 1 and num_experts (4), got 5"},
      {"lfm2_moe", R"({"num_experts_per_tok": 0})",
       "num_experts_per_tok must lie between 1 and num_experts (4), got 0"},
      {"lfm2_moe", R"({"num_attention_heads": 6})", "num_attention_heads (6) must divide hidden_size (64)"},
      {"lfm2_moe", R"({"full_attn_idxs": [-2]})", "the first full_attn_idxs entry must not be negative (got -2)"},
      {"lfm2_moe", R"({"use_expert_bias": null})", "use_expert_bias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.change);
    const Family family = std::string(c.type) == "lfm2" ? Family::lfm2 : Family::lfm2Moe;
    const std::string base = tinymodel::configJSON(lfm2Options(family, WeightFormat::float32, 1));
    EXPECT_THAT(errorText<std::runtime_error>([&] { createModel(c.type, withMembers(base, c.change)); }),
                HasSubstr(c.message));
  }
  auto model = createModel(
      "lfm2", LMCommon::PlainValue::parse(tinymodel::configJSON(lfm2Options(Family::lfm2, WeightFormat::float32, 1))));
  auto caches = model->newCache(nullptr);
  // Three caches for four layers: the call must refuse the mismatch, as layers and caches are
  // matched by position.
  caches.pop_back();
  EXPECT_THROW(model->callAsFunction(tokenArray({1, 2}), &caches), std::invalid_argument);
}

// The smallest kernel the configuration accepts: one tap sees just the current input, so nothing
// has to be carried between calls. Layer 1 attends and still depends on its cache, so the steps do
// exercise stored state.
TEST(LFM2Model, AOneTapConvolutionKeepsAnEmptyStateAndStepsLikeOnePass) {
  auto model =
      createModel("lfm2", withMembers(tinymodel::configJSON(lfm2Options(Family::lfm2, WeightFormat::float32, 1)),
                                      R"({"conv_L_cache": 1, "full_attn_idxs": [1]})"));
  auto& module = dynamic_cast<arrays::nn::Module&>(*model);
  std::map<std::string, Array> filled;
  for (const auto& [key, value] : module.flattenedParameters())
    filled[key] = arrays::random::normal(value.shape(), arrays::Dtype::Float32, 0.0f, 0.2f, arrays::random::key(3));
  module.update(filled);
  // The uncached pass over four tokens is what the four single steps below have to reproduce.
  const std::vector<float> full = logitValues(model->callAsFunction(tokenArray({5, 6, 7, 8}), nullptr));
  auto caches = model->newCache(nullptr);
  std::vector<Array> steps;
  for (std::int32_t token : {5, 6, 7, 8}) steps.push_back(model->callAsFunction(tokenArray({token}), &caches));
  EXPECT_LE(largestDifference(logitValues(arrays::concatenate(steps, 1)), full),
            1e-4f * std::max(1.0f, largestMagnitude(full)));
  // The state holds one input fewer than the kernel has taps: two for three taps, none here. It is
  // still present with its batch and channel axes, so the length of 0 can be checked like any
  // other.
  EXPECT_EQ(dynamic_cast<const LMCommon::MambaCache&>(*caches[0]).slot(0).shape(), (arrays::Shape{1, 0, 64}));
}
