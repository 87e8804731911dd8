// The Qwen3.5 text models: configuration decoding and the configurations
// that are refused, the gated norm, the gated delta-net layer (convolution
// paths, masks, checkpoints), tiny random folders (dense and with experts,
// float32, bfloat16 and 4-bit) against an independent double-precision pass
// and against their own cached and windowed runs, the fused input
// projections, the checkpoint adaptation and the drafter's model state.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "HybridTestSupport.hpp"

#include <LMText/families/hybrid/Qwen35.hpp>
#include <LMText/families/hybrid/Qwen3NextLayers.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace LMTextTesting;
using arrays::Array;
using arrays::Dtype;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

TinyModelOptions qwen35Options(Family family, WeightFormat format, std::uint64_t seed) {
  return hybridTinyOptions(family, format, seed);
}

// Accepts the text model itself or the model that wraps it. The pointer cast yields null on a
// mismatch and so allows the second attempt; the reference cast throws std::bad_cast if the model
// is neither.
LMText::Qwen35TextModel& qwen35Text(LMCommon::LanguageModel& model) {
  if (auto* text = dynamic_cast<LMText::Qwen35TextModel*>(&model)) return *text;
  return dynamic_cast<LMText::Qwen35Model&>(model).languageModel();
}

// A small text configuration for layer-level tests.
LMText::Qwen35TextConfiguration qwen35SmallConfiguration() {
  // Two value heads share one key head here, which exercises the head grouping. The convolution
  // runs over 2 * 32 + 2 * 8 = 80 channels, and a kernel of 4 needs a history of 3 inputs.
  return LMText::Qwen35TextConfiguration::decode(LMCommon::PlainValue::parse(R"({
    "hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 64, "num_attention_heads": 2,
    "num_key_value_heads": 1, "head_dim": 16, "linear_num_key_heads": 1, "linear_num_value_heads": 2,
    "linear_key_head_dim": 32, "linear_value_head_dim": 8, "linear_conv_kernel_dim": 4,
    "full_attention_interval": 2, "vocab_size": 64, "rms_norm_eps": 1e-6})"));
}

// The flags are listed row by row for a {batch, length} shape; 1 marks a real position and 0 a
// masked one.
Array qwen35Mask(const std::vector<std::uint8_t>& flags, const arrays::Shape& shape) {
  return arrays::astype(Array(flags, shape), Dtype::Bool);
}

// Every parameter of the module replaced by random values (A_log kept
// small so the decay stays in a useful range).
void qwen35Randomize(arrays::nn::Module& module, std::uint64_t seed) {
  // The new values are gathered first and handed over in one update, so the module is not changed
  // while its parameters are being walked. The seed grows by one per parameter, which gives each
  // its own random stream and still repeats from run to run.
  std::map<std::string, Array> values;
  for (const auto& [key, array] : module.flattenedParameters())
    values[key] =
        arrays::multiply(arrays::random::normal(array.shape(), Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed++)),
                         Array(key.find("norm") != std::string::npos ? 0.1f : 0.4f));
  // Norm weights end up near 1 with a spread of 0.1, so they scale the signal without wiping it
  // out or flipping its sign; the other parameters stay centred on 0.
  for (auto& [key, array] : values)
    if (key.find("norm") != std::string::npos) array = arrays::add(array, Array(1.0f));
  module.update(values);
}

}  // namespace

// MARK: - Configuration

TEST(Qwen35Configuration, DecodesDefaultsRopeParametersAndTheNestedForm) {
  using LMText::Qwen35TextConfiguration;
  // Each text setting has a default, so an empty object decodes. The outer configuration tested
  // further down is stricter and refuses the same input.
  const auto empty = Qwen35TextConfiguration::decode(LMCommon::PlainValue::parse("{}"));
  EXPECT_EQ(empty.hiddenSize, 4096);
  EXPECT_EQ(empty.headDim, 128);
  EXPECT_EQ(empty.fullAttentionInterval, 4);
  EXPECT_TRUE(empty.normTopkProb);
  EXPECT_EQ(empty.ropeScaling, Qwen35TextConfiguration::defaultRopeScaling());
  EXPECT_FLOAT_EQ(empty.ropeTheta, 100000.0f);

  // "rope_parameters" wins over every top-level rotary key; "rope_type" is
  // copied to "type"; an integer theta is accepted.
  const auto parameters = Qwen35TextConfiguration::decode(LMCommon::PlainValue::parse(R"({
    "rope_theta": 5, "partial_rotary_factor": 0.9, "rope_scaling": {"type": "linear", "factor": 2},
    "rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.5},
    "norm_topk_prob": false, "hidden_size": 96, "num_attention_heads": 4})"));
  EXPECT_FLOAT_EQ(parameters.ropeTheta, 1e7f);
  EXPECT_FLOAT_EQ(parameters.partialRotaryFactor, 0.5f);
  ASSERT_TRUE(parameters.ropeScaling);
  EXPECT_EQ(*parameters.ropeScaling->at("type").stringValue(), "default");
  // The missing "factor" shows that "rope_parameters" replaces "rope_scaling" as a whole; merging
  // the two would have kept the 2.
  EXPECT_FALSE(parameters.ropeScaling->count("factor"));
  EXPECT_FALSE(parameters.normTopkProb);
  // No head size is given, so it follows from 96 / 4 = 24, and half of that is rotated, which
  // gives the 12 expected next.
  EXPECT_EQ(parameters.headDim, 24);
  EXPECT_EQ(parameters.rotaryDimensions(), 12);
  // Without "rope_parameters" the top-level keys apply.
  const auto topLevel = Qwen35TextConfiguration::decode(
      LMCommon::PlainValue::parse(R"({"rope_theta": 5, "rope_scaling": {"type": "linear", "factor": 2}})"));
  EXPECT_FLOAT_EQ(topLevel.ropeTheta, 5.0f);
  EXPECT_EQ(*topLevel.ropeScaling->at("type").stringValue(), "linear");

  // Nested under "text_config" or at top level: the same text settings; the
  // vision section is ignored; encoding writes the two keys only.
  const std::string text = R"({"hidden_size": 96, "num_hidden_layers": 3, "full_attention_interval": 3})";
  const auto nested = LMText::Qwen35Configuration::decode(LMCommon::PlainValue::parse(
      R"({"model_type": "qwen3_5", "vision_config": {"depth": 2}, "text_config": )" + text + "}"));
  const auto flat = LMText::Qwen35Configuration::decode(
      withMembers(text, R"({"model_type": "qwen3_5", "vision_config": {"depth": 2}})"));
  // The flat form carries the model type among the text settings while the nested form keeps it
  // outside, so it is removed before comparing. The argument is taken by value, which leaves the
  // encoded original alone.
  auto withoutType = [](LMCommon::PlainValue json) {
    json.erase("model_type");
    return json;
  };
  EXPECT_EQ(withoutType(nested.textConfig.encode()), withoutType(flat.textConfig.encode()));
  EXPECT_EQ(nested.encode().size(), 2u);
  // The rotary settings are written back under the top-level keys, and the next check makes sure
  // that decoding this output and encoding it again loses nothing.
  EXPECT_FALSE(nested.textConfig.encode().contains("rope_parameters"));
  EXPECT_EQ(Qwen35TextConfiguration::decode(nested.textConfig.encode()).encode(), nested.textConfig.encode());
  // Without any settings the outer form is an error, although the text settings alone accept an
  // empty object.
  EXPECT_THROW(LMText::Qwen35Configuration::decode(LMCommon::PlainValue::parse("{}")), LMCommon::DecodingError);
  EXPECT_THROW(Qwen35TextConfiguration::decode(LMCommon::PlainValue::parse(R"({"hidden_size": "wide"})")),
               LMCommon::DecodingError);
  // Layer kinds.
  EXPECT_TRUE(nested.textConfig.isFullAttentionLayer(2));
  EXPECT_FALSE(nested.textConfig.isFullAttentionLayer(1));
}

TEST(Qwen35Configuration, CreatorsRefuseWhatCannotBeBuiltNamingTheKeys) {
  const std::string base = tinymodel::configJSON(qwen35Options(Family::qwen35, WeightFormat::float32, 1));
  const LMCommon::PlainValue root = LMCommon::PlainValue::parse(base);
  const std::string text = root.at("text_config").dump();
  // Each change is laid over the valid tiny text settings, so the named key is the reason for the
  // refusal. The expected text only has to occur somewhere in the message.
  struct Case {
    const char* change;
    const char* expected;
  } cases[] = {
      {R"({"linear_num_value_heads": 3})", "linear_num_value_heads (3) must be a multiple of linear_num_key_heads (2)"},
      {R"({"linear_num_key_heads": 0})", "linear_num_key_heads must be positive"},
      {R"({"full_attention_interval": 0})", "full_attention_interval must be positive"},
      {R"({"num_attention_heads": 0, "head_dim": null})", "num_attention_heads is 0 and head_dim is absent"},
      {R"({"vocab_size": 0})", "vocab_size must be at least 1"},
      {R"({"hidden_size": 4611686018427387904})", "layer sizes overflow"},
      {R"({"num_hidden_layers": 1099511627776})", "num_hidden_layers must be at most 65536"},
      {R"({"num_experts": 4, "num_experts_per_tok": 5, "moe_intermediate_size": 8,
           "shared_expert_intermediate_size": 8})",
       "num_experts_per_tok must lie between 1 and num_experts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    LMCommon::PlainValue nested = root;
    nested["text_config"] = withMembers(text, c.change);
    // Both wrapped model types have to refuse the nested form with the same message, as does the
    // text-only type further down, which takes the settings at top level.
    for (const char* type : {"qwen3_5", "qwen3_5_moe"})
      EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] { createModel(type, nested); }).find(c.expected),
                std::string::npos);
    LMCommon::PlainValue flat = withMembers(text, c.change);
    flat["model_type"] = "qwen3_5_text";
    EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] { createModel("qwen3_5_text", flat); }).find(c.expected),
              std::string::npos);
  }
  // The tiny configuration itself builds, with one cache kind per layer.
  auto model = createModel("qwen3_5", root);
  const auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  // Layer 0 is a delta-net layer with a recurrent cache; layer 1 attends and must get another
  // kind, since its cache holds keys and values.
  EXPECT_TRUE(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[0]));
  EXPECT_FALSE(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[1]));
  EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::qwen35);
  ASSERT_TRUE(model->reasoningConfig());
  EXPECT_EQ(model->reasoningConfig()->startDelimiter, "<think>");
}

// MARK: - Layers

TEST(Qwen35Layers, GatedNormMultipliesAfterNormalisingInFloat32) {
  LMText::Qwen3NextRMSNormGated norm(8, 1e-6f);
  // Weights spread around 1 make the comparison sensitive to the weight; with all ones, a norm
  // that ignored it would pass too.
  norm.setParameter("weight", arrays::random::normal({8}, Dtype::Float32, 1.0f, 0.2f, arrays::random::key(3)));
  const Array x = arrays::random::normal({2, 3, 8}, Dtype::Float32, 0.0f, 2.0f, arrays::random::key(4));
  const Array gate = arrays::random::normal({2, 3, 8}, Dtype::Float32, 0.0f, 2.0f, arrays::random::key(5));
  const std::vector<float> plain = norm(x).toVector<float>();
  // Without a gate the result must match the library's RMS norm bit for bit, so no tolerance is
  // allowed.
  EXPECT_EQ(plain, arrays::fast::rmsNorm(x, norm.parameter("weight"), 1e-6f).toVector<float>());
  // SiLU of 0 is 0, so a zero gate has to wipe out the output exactly.
  EXPECT_EQ(largestMagnitude(norm(x, arrays::zerosLike(gate)).toVector<float>()), 0.0f);
  const std::vector<float> gated = norm(x, gate).toVector<float>();
  const std::vector<float> g = gate.toVector<float>();
  // The factor g / (1 + exp(-g)) is SiLU written out: a gate of 2 multiplies the normalised value
  // by about 1.76.
  for (std::size_t i = 0; i < gated.size(); ++i) EXPECT_NEAR(gated[i], plain[i] * g[i] / (1 + std::exp(-g[i])), 1e-5f);
  // Half-precision input must give half-precision output, yet stay close to the float32 result.
  // The tolerance is relative to the largest value because bfloat16 keeps just 8 significant bits.
  const Array half = norm(arrays::astype(x, Dtype::BFloat16), arrays::astype(gate, Dtype::BFloat16));
  EXPECT_EQ(half.dtype(), Dtype::BFloat16);
  EXPECT_LE(largestDifference(arrays::astype(half, Dtype::Float32).toVector<float>(), gated),
            0.05f * largestMagnitude(gated));
}

TEST(Qwen35DeltaNet, SingleTokenConvolutionMasksAndCheckpointSplits) {
  const auto configuration = qwen35SmallConfiguration();
  LMText::Qwen35GatedDeltaNet layer(configuration);
  qwen35Randomize(layer, 11);
  layer.setTraining(false);
  const std::int64_t L = 6, C = layer.convDim();
  const Array x = arrays::random::normal({2, L, 32}, Dtype::Float32, 0.0f, 1.0f, arrays::random::key(21));
  const auto [conv0, state0] = layer.makeInitialStates(2, Dtype::Float32);
  // The convolution state holds the 3 inputs before the current one, as the kernel covers 4. The
  // recurrent state is laid out as batch, value heads, value size, key size, here 2, 2, 8 and 32.
  EXPECT_EQ(conv0.shape(), (arrays::Shape{2, 3, C}));
  EXPECT_EQ(state0.shape(), (arrays::Shape{2, 2, 8, 32}));
  // This unsplit, unmasked run is the yardstick for the splits below, and its final recurrent
  // state later seeds the bfloat16 comparison.
  const auto whole = layer.step(x, conv0, Array(), std::nullopt, std::nullopt);
  EXPECT_FALSE(whole.checkpointConvState);

  // A checkpoint at 0, at L or beyond, or absent: no split; at 1 ≤ A < L
  // the same outputs and states, and the checkpoint equals a separate run
  // over the first A tokens.
  for (std::int64_t A : {0L, L, L + 2})
    EXPECT_FALSE(layer.step(x, conv0, Array(), std::nullopt, A).checkpointRecurrentState) << A;
  // Covers every inner split point, from a first part of a single token to a second part of a
  // single token.
  for (std::int64_t A = 1; A < L; ++A) {
    SCOPED_TRACE(A);
    const auto split = layer.step(x, conv0, Array(), std::nullopt, A);
    // An independent run over the first A tokens from the same start; its end states are what a
    // checkpoint at A has to contain.
    const auto first = layer.step(arrays::sliceAxis(x, 1, 0, A), conv0, Array(), std::nullopt, std::nullopt);
    ASSERT_TRUE(split.checkpointConvState && split.checkpointRecurrentState);
    EXPECT_LE(largestDifference(split.output.toVector<float>(), whole.output.toVector<float>()), 1e-5f);
    EXPECT_LE(largestDifference(split.recurrentState.toVector<float>(), whole.recurrentState.toVector<float>()), 1e-5f);
    // The convolution window must agree exactly, whereas the recurrent state below is the result
    // of accumulated arithmetic and gets a small tolerance.
    EXPECT_EQ(split.checkpointConvState->toVector<float>(), first.convState.toVector<float>());
    EXPECT_LE(
        largestDifference(split.checkpointRecurrentState->toVector<float>(), first.recurrentState.toVector<float>()),
        1e-6f);
  }

  // Masked (left-padding) positions give zero output, leave the recurrent
  // state alone and enter the convolution window as zeros.
  const Array mask = qwen35Mask({0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, {2, L});
  const auto masked = layer.step(x, conv0, Array(), mask, std::nullopt);
  const std::vector<float> out = masked.output.toVector<float>();
  // Positions count through the flattened batch: 0 and 1 are the start of row 0, and 2 * 6 - 1 =
  // 11 is the last position of row 1. The comparison is exact, as masked outputs must be true
  // zeros.
  for (std::int64_t t : {0L, 1L, 2L * L - 1})
    for (std::int64_t i = 0; i < 32; ++i) EXPECT_EQ(out[static_cast<std::size_t>(t * 32 + i)], 0.0f);
  // Row 0 without its two hidden tokens, started afresh. Equal results mean that leading padding
  // leaves no trace in the state or in the later outputs.
  const auto unpadded = layer.step(arrays::sliceAxis(arrays::sliceAxis(x, 0, 0, 1), 1, 2, L),
                                   arrays::sliceAxis(conv0, 0, 0, 1), Array(), std::nullopt, std::nullopt);
  EXPECT_LE(largestDifference(arrays::sliceAxis(masked.recurrentState, 0, 0, 1).toVector<float>(),
                              unpadded.recurrentState.toVector<float>()),
            1e-5f);
  EXPECT_LE(largestDifference(arrays::sliceAxis(arrays::sliceAxis(masked.output, 0, 0, 1), 1, 2, L).toVector<float>(),
                              unpadded.output.toVector<float>()),
            1e-5f);
  // Row 1 without its hidden last token: the recurrent state after the mask must be the one
  // reached a step earlier.
  const auto row1 = layer.step(arrays::sliceAxis(arrays::sliceAxis(x, 0, 1, 2), 1, 0, L - 1),
                               arrays::sliceAxis(conv0, 0, 1, 2), Array(), std::nullopt, std::nullopt);
  EXPECT_LE(largestDifference(arrays::sliceAxis(masked.recurrentState, 0, 1, 2).toVector<float>(),
                              row1.recurrentState.toVector<float>()),
            1e-5f);
  // The window of row 1 ends with the masked position, so its last C values have to be zero and
  // not the input that was hidden.
  const std::vector<float> window = arrays::sliceAxis(masked.convState, 0, 1, 2).toVector<float>();
  EXPECT_EQ(largestMagnitude(std::vector<float>(window.end() - C, window.end())), 0.0f);

  // One bfloat16 token: the taps summed in float32 equal the convolution of
  // the general path (taken when a mask is given).
  arrays::nn::Module& module = layer;
  // From here on the layer itself holds bfloat16 weights, so every float32 comparison has to be
  // finished above this point.
  std::map<std::string, Array> half;
  for (const auto& [key, value] : module.flattenedParameters()) half[key] = arrays::astype(value, Dtype::BFloat16);
  module.update(half);
  const Array token = arrays::astype(arrays::sliceAxis(x, 1, 0, 1), Dtype::BFloat16);
  // A random history makes all four taps count; with zeros only the newest tap would be tested.
  const Array history = arrays::astype(
      arrays::random::normal({2, 3, C}, Dtype::Float32, 0.0f, 1.0f, arrays::random::key(8)), Dtype::BFloat16);
  const auto fast = layer.step(token, history, whole.recurrentState, std::nullopt, std::nullopt);
  // This mask hides nothing, so it changes the path taken but must not change the result.
  const auto general = layer.step(token, history, whole.recurrentState, qwen35Mask({1, 1}, {2, 1}), std::nullopt);
  EXPECT_EQ(fast.convState.toVector<float>(), general.convState.toVector<float>());
  const std::vector<float> a = arrays::astype(fast.output, Dtype::Float32).toVector<float>();
  // The two paths may round differently in half precision, so a gap of 2 percent of the largest
  // output is accepted.
  EXPECT_LE(largestDifference(a, arrays::astype(general.output, Dtype::Float32).toVector<float>()),
            0.02f * largestMagnitude(a));
}

// MARK: - Tiny folders

namespace {

// One tiny folder to build: the name becomes part of the test name, and family, format and seed
// decide the weights.
struct Qwen35FolderCase {
  const char* name;
  Family family;
  WeightFormat format;
  // Keeps every token's second and third router logits apart by more than
  // the format's rounding.
  std::uint64_t seed;
};

// GoogleTest finds this overload by argument lookup and prints the name in its messages, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const Qwen35FolderCase& c, std::ostream* os) { *os << c.name; }

const Qwen35FolderCase qwen35Cases[] = {
    {"dense_f32", Family::qwen35, WeightFormat::float32, 3},
    {"dense_bf16", Family::qwen35, WeightFormat::bfloat16, 3},
    {"dense_q4", Family::qwen35, WeightFormat::affine4, 3},
    {"moe_f32", Family::qwen35Moe, WeightFormat::float32, 15},
    {"moe_bf16", Family::qwen35Moe, WeightFormat::bfloat16, 15},
    {"moe_q4", Family::qwen35Moe, WeightFormat::affine4, 15},
};

// The fixture keeps no state of its own: each test builds its folder and loads its model anew.
class Qwen35Folder : public testing::TestWithParam<Qwen35FolderCase> {};

}  // namespace

TEST_P(Qwen35Folder, LogitsEqualAnIndependentDoublePrecisionPass) {
  const Qwen35FolderCase& c = GetParam();
  // The folder object has to outlive the comparison, because the reference pass reads the same
  // files again after the model was loaded.
  TinyModelFolder folder(qwen35Options(c.family, c.format, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const double margin = expectLogitsMatchTheReferencePass(*context.model, folder.path(), c.format);
  // If two routers' scores nearly tied at the cut, float and double arithmetic could pick
  // different experts and the logits would differ without any error. A margin above 0.05 rules
  // that out for the chosen seed.
  if (c.family == Family::qwen35Moe) EXPECT_GT(margin, 0.05);
}

TEST_P(Qwen35Folder, TokenByTokenAndWindowedRunsEqualOneFullPass) {
  const Qwen35FolderCase& c = GetParam();
  TinyModelFolder folder(qwen35Options(c.family, c.format, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  // Feeding the prompt in pieces works only if the caches carry the convolution inputs, the
  // recurrent state and the attention keys across the cuts; size 1 is the token-by-token case.
  expectWindowedRunsMatchOneFullPass(*context.model, c.format, {1, 3, 7, 512});
}

// Both tests above run once per case, twelve in all. GoogleTest requires these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Qwen35, Qwen35Folder, testing::ValuesIn(qwen35Cases),
                         [](const testing::TestParamInfo<Qwen35FolderCase>& info) { return info.param.name; });

TEST(Qwen35FusedProjections, FusedAndUnfusedAgreeAndNewWeightsInvalidateTheFusion) {
  TinyModelFolder folder(qwen35Options(Family::qwen35, WeightFormat::affine4, 3));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& text = qwen35Text(*context.model);
  const auto layers = text.linearLayers();
  // Two of the tiny model's four layers use the delta rule, and these are the ones with fusable
  // input projections.
  ASSERT_EQ(layers.size(), 2u);
  using State = LMCommon::FusedQuantizedLinearProjectionCache::State;
  // The switch comes from the environment of the test run, so a run that turned the fusion off
  // skips this test instead of failing it.
  if (!layers[0]->fusedInputProjectionEnabled()) GTEST_SKIP() << "MLX_QWEN_FOUR_GDN switches the fusion off";
  // Loading alone must leave the fusion ready; no explicit prepare() was called yet.
  for (auto* layer : layers) EXPECT_EQ(layer->fusedInputProjection().state(), State::ready);
  const Array prompt = tokenArray({3, 80, 160, 240, 7, 9});
  const std::vector<float> fused = logitValues(context.model->callAsFunction(prompt, nullptr));
  // Dropping the fusion sends the same prompt through the separate projections, which must give
  // the same logits up to rounding.
  for (auto* layer : layers) layer->invalidateFusedInputProjection();
  const std::vector<float> unfused = logitValues(context.model->callAsFunction(prompt, nullptr));
  EXPECT_LE(largestDifference(fused, unfused), 1e-3f * largestMagnitude(fused));

  // New weights for one input projection, loaded through the model tree
  // after prepare(): the fusion is dropped and the new weights serve.
  context.model->prepare();
  // The fusions were dropped just above, so they have to be ready again here; otherwise the later
  // unprepared state would prove nothing.
  ASSERT_EQ(layers[0]->fusedInputProjection().state(), State::ready);
  auto& tree = dynamic_cast<arrays::nn::Module&>(*context.model);
  const std::string prefix = "language_model.model.layers.0.linear_attn.in_proj_z.";
  std::map<std::string, Array> update;
  // Scaling just the scales by 1.5 alters what the quantised projection computes while the other
  // tensors are handed back unchanged.
  for (const auto& [key, value] : tree.flattenedParameters())
    if (key.rfind(prefix, 0) == 0) update[key] = key.ends_with("scales") ? arrays::multiply(value, Array(1.5f)) : value;
  // The count guards the prefix: a renamed key would otherwise leave the update empty and the
  // weights as they were.
  ASSERT_EQ(update.size(), 3u);
  tree.update(update, false);
  const std::vector<float> changed = logitValues(context.model->callAsFunction(prompt, nullptr));
  // The update went through the model tree and not through the layer's own method, so the state is
  // checked after a forward pass has run.
  EXPECT_EQ(layers[0]->fusedInputProjection().state(), State::unprepared);
  // Logits equal to the old ones would mean that a stale fusion was still serving.
  EXPECT_GT(largestDifference(changed, unfused), 1e-3f);
  context.model->prepare();
  EXPECT_EQ(layers[0]->fusedInputProjection().state(), State::ready);
  // Fusing again must pick up the new weights, so the logits agree with the unfused run on them.
  EXPECT_LE(largestDifference(logitValues(context.model->callAsFunction(prompt, nullptr)), changed),
            1e-3f * largestMagnitude(changed));
  // The layer's own update and module swap drop the fusion at once.
  layers[1]->updateParameters({}, false);
  // An empty update replaces nothing and therefore must not cost the fusion.
  EXPECT_EQ(layers[1]->fusedInputProjection().state(), State::ready);
  // The very same values are put back, yet the fusion is dropped: replacing a parameter is enough,
  // whether or not its content differs.
  layers[1]->updateParameters({{"in_proj_a.scales", layers[1]->child("in_proj_a")->parameter("scales")}}, false);
  EXPECT_EQ(layers[1]->fusedInputProjection().state(), State::unprepared);
  EXPECT_TRUE(layers[1]->prepareFusedInputProjection());
  // Swapping in the same child module counts as a change as well. The fusion was rebuilt on the
  // line before so that this drop can be seen.
  layers[1]->updateModule("in_proj_b", layers[1]->child("in_proj_b"));
  EXPECT_EQ(layers[1]->fusedInputProjection().state(), State::unprepared);
}

// Run in a child process by the test below, so that the switch is read with
// the variable set; skipped otherwise.
TEST(Qwen35FusedProjections, ChildLoadsUnderTheSwitch) {
  if (!std::getenv("ORVANE_QWEN35_SWITCH_CHILD")) GTEST_SKIP() << "run by TheSwitchSetToOffLeavesThemUnfused";
  TinyModelFolder folder(qwen35Options(Family::qwen35, WeightFormat::affine4, 3));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const auto layers = qwen35Text(*context.model).linearLayers();
  ASSERT_EQ(layers.size(), 2u);
  for (auto* layer : layers) {
    EXPECT_FALSE(layer->fusedInputProjectionEnabled());
    EXPECT_FALSE(layer->fusedInputProjection().isPrepared());
    // With the switch off, even an explicit request must be declined and not merely the automatic
    // preparation on load.
    EXPECT_FALSE(layer->prepareFusedInputProjection());
  }
}

TEST(Qwen35FusedProjections, TheSwitchSetToOffLeavesThemUnfused) {
  // The blanks and the capital letter in the value check that the switch is read without regard to
  // either. The path is quoted for the shell, and 2>&1 is needed because popen captures standard
  // output alone.
  const std::string command = "ORVANE_QWEN35_SWITCH_CHILD=1 MLX_QWEN_FOUR_GDN=' Off ' '" +
                              std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=Qwen35FusedProjections.ChildLoadsUnderTheSwitch 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output is read to its end before closing, so the child cannot block on a full pipe; pclose
  // then returns 0 only for a clean exit.
  EXPECT_EQ(pclose(pipe), 0) << output;
  // A filter that matches no test also exits with 0, so the summary must show that one test really
  // passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // A skipped test exits with 0 too, which would hide a child that did not see its variable.
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// MARK: - Adaptation and model state

TEST(Qwen35Adaptation, PublishedConvertedTextOnlyAndFusedExpertFoldersGiveTheSameModel) {
  for (Family family : {Family::qwen35, Family::qwen35Moe}) {
    SCOPED_TRACE(tinymodel::familyName(family));
    const Array prompt = tokenArray({3, 80, 160, 240, 7});
    std::vector<std::vector<float>> results;
    // Form 0 is the published layout, 1 the converted one, 2 the text-only model type and 3 the
    // stacked experts. The family with experts leaves out form 2 and so yields three results
    // instead of four.
    for (int form = 0; form < 4; ++form) {
      TinyModelOptions o = qwen35Options(family, WeightFormat::float32, 9);
      o.convertedCheckpoint = form == 1;
      if (form == 2) o.modelType = "qwen3_5_text";
      o.stackedExperts = form == 3;
      if (form == 2 && family == Family::qwen35Moe) continue;
      TinyModelFolder folder(o);
      TextModelFactory f;
      auto context = f.load(folder.path());
      results.push_back(logitValues(context.model->callAsFunction(prompt, nullptr)));
    }
    // The seed is the same for all forms, so the adapted weights must be identical and the logits
    // are compared without a tolerance.
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << i;
  }

  // The key rules, and a second adaptation changes nothing.
  const TinyModelOptions o = qwen35Options(Family::qwen35Moe, WeightFormat::float32, 9);
  // The model is built from its settings alone; no weights are loaded, since only its key
  // adaptation is under test.
  const auto model = createModel("qwen3_5_moe", LMCommon::PlainValue::parse(tinymodel::configJSON(o)));
  const auto& moe = dynamic_cast<const LMText::Qwen35MoEModel&>(*model);
  LMCommon::WeightMap weights = tinymodel::makeWeights(o);
  // An odd row count shows how the split rounds: the gate gets 129 / 2 = 64 rows and the up
  // projection the remaining 65.
  weights["model.language_model.layers.1.mlp.experts.gate_up_proj"] = arrays::zeros({4, 129, 64});
  const LMCommon::WeightMap once = moe.sanitize(weights);
  EXPECT_EQ(once.at("language_model.model.layers.1.mlp.switch_mlp.gate_proj.weight").shape(),
            (arrays::Shape{4, 64, 64}));
  EXPECT_EQ(once.at("language_model.model.layers.1.mlp.switch_mlp.up_proj.weight").shape(), (arrays::Shape{4, 65, 64}));
  EXPECT_EQ(once.at("language_model.model.layers.0.mlp.switch_mlp.down_proj.weight").shape(),
            (arrays::Shape{4, 64, 64}));
  // The convolution changes from channels, 1, kernel to channels, kernel, 1, here 192 channels
  // with 4 taps.
  EXPECT_EQ(once.at("language_model.model.layers.0.linear_attn.conv1d.weight").shape(), (arrays::Shape{192, 4, 1}));
  EXPECT_TRUE(once.count("language_model.lm_head.weight"));
  // Whatever remains must sit under one prefix, with the drafter and vision tensors gone and no
  // expert left under its checkpoint name.
  for (const auto& [key, value] : once) {
    EXPECT_EQ(key.rfind("language_model.", 0), 0u) << key;
    EXPECT_EQ(key.find("mtp."), std::string::npos) << key;
    EXPECT_EQ(key.find("visual"), std::string::npos) << key;
    EXPECT_EQ(key.find("vision_tower"), std::string::npos) << key;
    EXPECT_EQ(key.find(".experts."), std::string::npos) << key;
  }
  // Adapting must be repeatable, since a converted checkpoint passes through it again; transposing
  // the convolution or shifting the norm weights a second time would corrupt the model.
  const LMCommon::WeightMap twice = moe.sanitize(once);
  // The key lists must match before the values are compared, because at() would throw on a missing
  // key.
  ASSERT_EQ(weightKeys(twice), weightKeys(once));
  for (const auto& [key, value] : once) EXPECT_EQ(twice.at(key).toVector<float>(), value.toVector<float>()) << key;
  // A down projection without a fused gate/up tensor is handed on as it is.
  LMCommon::WeightMap lone = {{"model.language_model.layers.0.mlp.experts.down_proj", arrays::zeros({4, 64, 64})}};
  // Only the prefix is rewritten; the expert part of the name stays, as there is no fused partner
  // to trigger the renaming.
  EXPECT_EQ(weightKeys(moe.sanitize(lone)),
            std::vector<std::string>{"language_model.model.layers.0.mlp.experts.down_proj"});
}

TEST(Qwen35ModelState, EmitsDrafterEntriesAndCheckpointsOnRequest) {
  TinyModelFolder folder(qwen35Options(Family::qwen35, WeightFormat::float32, 3));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = *context.model;
  const std::vector<std::int32_t> tokens = {3, 80, 160, 240, 7, 9};
  auto caches = model.newCache(nullptr);
  // With an empty request the model must not hand back any state.
  EXPECT_FALSE(
      model.callAsFunction(LMCommon::LMInput::Text(tokenArray(tokens)), &caches, LMCommon::LMOutput::State()).state);

  // The first call has advanced its caches by six tokens, so the second run needs new ones to
  // start from position 0.
  auto fresh = model.newCache(nullptr);
  LMCommon::LMOutput::State ask;
  ask.set(LMCommon::mtpEmitFlagKey, std::optional<bool>(true));
  // The checkpoint falls after four of the six tokens, which leaves two to be replayed below.
  ask.set(LMCommon::mtpCacheCheckpointIndexKey, std::optional<std::int64_t>(4));
  const auto output = model.callAsFunction(LMCommon::LMInput::Text(tokenArray(tokens)), &fresh, ask);
  ASSERT_TRUE(output.state);
  const auto hidden = output.state->get(LMCommon::mtpLastHiddenStatesKey);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->shape(), (arrays::Shape{1, 6, 64}));
  const auto shared = output.state->get(LMCommon::mtpSharedKVStatesKey);
  ASSERT_TRUE(shared && shared->count("full_attention"));
  // Axis 2 of the keys is the token axis, so it has the length of the prompt.
  EXPECT_EQ(shared->at("full_attention").first.dim(2), 6);
  EXPECT_EQ(output.state->get(LMCommon::mtpSharedKVOffsetsKey)->at("full_attention"), 6);
  EXPECT_EQ(output.state->get(LMCommon::mtpSharedKVSourceIndicesKey)->at("full_attention"), 1);
  // Asking for the extra state must not alter the logits, which are compared here with a run
  // without caches or request.
  EXPECT_LE(
      largestDifference(logitValues(output.logits), logitValues(model.callAsFunction(tokenArray(tokens), nullptr))),
      1e-4f);

  // Restoring the checkpoint returns each delta-net cache to the first four
  // tokens: running the last two again gives the same logits.
  auto& state = dynamic_cast<LMCommon::MambaCache&>(*fresh[0]);
  ASSERT_TRUE(state.hasSpeculativeCheckpoint());
  // Layers 0 and 2 hold recurrent state, which cannot be shortened by cutting off tokens, so they
  // go back by way of the checkpoint.
  for (std::size_t i : {0u, 2u})
    ASSERT_TRUE(dynamic_cast<LMCommon::MambaCache&>(*fresh[i]).restoreSpeculativeCheckpoint());
  EXPECT_EQ(state.offset(), 4);
  // The attention caches keep one entry per token and simply drop the last two. All four caches
  // must stand at position 4 before the next call.
  for (std::size_t i : {1u, 3u}) fresh[i]->trim(2);
  const auto again = model.callAsFunction(tokenArray({7, 9}), &fresh);
  const std::vector<float> all = logitValues(output.logits);
  // The vocabulary has 320 entries, so the last 2 * 320 values are the logits of the two replayed
  // tokens.
  EXPECT_LE(largestDifference(logitValues(again), std::vector<float>(all.end() - 2 * 320, all.end())), 1e-4f);
}
