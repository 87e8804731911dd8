// Qwen3-Next: configuration decoding and the configurations that are refused,
// the layer rule, tiny random folders (float32, bfloat16, 4-bit, tied)
// against an independent double-precision pass and against their own cached
// runs, the compiled single-token decoding against the ordinary forward, and
// the checkpoint adaptation (per-expert against stacked folders).
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "HybridTestSupport.hpp"

#include <LMText/families/hybrid/Qwen3Next.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using arrays::Array;
using arrays::Dtype;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

TinyModelOptions qwen3NextOptions(WeightFormat format, std::uint64_t seed) {
  return hybridTinyOptions(Family::qwen3Next, format, seed);
}

// Every required key, small sizes.
const char* const qwen3NextBase = R"({
  "hidden_size": 32, "num_hidden_layers": 8, "intermediate_size": 64, "num_attention_heads": 2,
  "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 8, "linear_value_head_dim": 8,
  "linear_conv_kernel_dim": 4, "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1,
  "shared_expert_intermediate_size": 16, "moe_intermediate_size": 16, "rms_norm_eps": 1e-6, "vocab_size": 64,
  "num_key_value_heads": 1})";

// The cast is to a reference, so a factory that returned some other model type would throw
// std::bad_cast here and fail the test instead of handing back a null pointer.
LMText::Qwen3NextModel& qwen3Next(LMCommon::LanguageModel& model) {
  return dynamic_cast<LMText::Qwen3NextModel&>(model);
}

// Names the type of one child of a decoder layer, or gives an empty string when the layer has no
// child under that key. The layer tests rely on the empty result to assert that a mixer is absent.
std::string childType(const LMText::Qwen3NextModel& model, std::size_t layer, const std::string& key) {
  const auto& layers = model.inner().children("layers");
  const auto& block = *layers.at(layer);
  // Looking up a missing child throws ArrayError, and that is the expected answer for half of the
  // mixer lookups, so it is turned into a value. Other exceptions, such as the out_of_range of a
  // bad layer index, still escape.
  try {
    return block.child(key)->typeName();
  } catch (const arrays::ArrayError&) {
    return "";
  }
}

// Every floating parameter of the model cast to float16.
void castToFloat16(arrays::nn::Module& model) {
  // Only Float32 arrays are converted. Arrays of other dtypes go into the map unchanged, so update
  // receives a complete set of parameters.
  std::map<std::string, Array> values;
  for (const auto& [key, array] : model.flattenedParameters())
    values[key] = array.dtype() == Dtype::Float32 ? arrays::astype(array, Dtype::Float16) : array;
  model.update(values);
}

}  // namespace

// MARK: - Configuration

TEST(Qwen3NextConfiguration, DecodesRequiredKeysAndDefaultsAndEncodesBack) {
  const LMText::Qwen3NextConfiguration c =
      LMText::Qwen3NextConfiguration::decode(LMCommon::PlainValue::parse(qwen3NextBase));
  EXPECT_EQ(c.modelType, "qwen3_next");
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_EQ(c.partialRotaryFactor, 1.0f);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(c.normTopkProb);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias);
  EXPECT_EQ(c.fullAttentionInterval, 4);
  EXPECT_TRUE(c.mlpOnlyLayers.empty());
  EXPECT_FALSE(c.headDim);
  EXPECT_FALSE(c.ropeScaling);
  // With head_dim absent the size is derived from the other keys: hidden_size 32 over
  // num_attention_heads 2 gives 16.
  EXPECT_EQ(c.resolvedHeadDim(), 16);

  // Absent optional keys stay out of the encoding; present ones come back.
  const LMCommon::PlainValue encoded = c.encode();
  EXPECT_FALSE(encoded.contains("head_dim"));
  EXPECT_FALSE(encoded.contains("rope_scaling"));
  // Comparing encodings checks the round trip without needing an equality operator on the
  // configuration itself.
  EXPECT_EQ(LMText::Qwen3NextConfiguration::decode(encoded).encode(), encoded);
  // The overrides replace defaults with different values, so a key that was dropped on encoding
  // and silently defaulted again would show up in the comparisons below.
  const auto full = LMText::Qwen3NextConfiguration::decode(withMembers(
      qwen3NextBase, R"({"head_dim": 24, "rope_scaling": {"type": "linear", "factor": 2.0}, "mlp_only_layers": [1, 5],
                         "model_type": "custom", "norm_topk_prob": true, "full_attention_interval": 2})"));
  EXPECT_EQ(full.encode()["head_dim"], 24);
  EXPECT_EQ(full.encode()["mlp_only_layers"], LMCommon::PlainValue::parse("[1, 5]"));
  EXPECT_EQ(LMText::Qwen3NextConfiguration::decode(full.encode()).encode(), full.encode());

  // The first missing required key, in table order, names the failure.
  const char* const required[] = {"hidden_size",
                                  "num_hidden_layers",
                                  "intermediate_size",
                                  "num_attention_heads",
                                  "linear_num_value_heads",
                                  "linear_num_key_heads",
                                  "linear_key_head_dim",
                                  "linear_value_head_dim",
                                  "linear_conv_kernel_dim",
                                  "num_experts",
                                  "num_experts_per_tok",
                                  "decoder_sparse_step",
                                  "shared_expert_intermediate_size",
                                  "moe_intermediate_size",
                                  "rms_norm_eps",
                                  "vocab_size",
                                  "num_key_value_heads"};
  // Each round nulls a required key together with its successor in the table, and the error must
  // name the earlier of the two. This pins the order of the checks as well as their presence; the
  // last key has no successor and is nulled alone.
  for (std::size_t i = 0; i < std::size(required); ++i) {
    SCOPED_TRACE(required[i]);
    // For i = 0 the pieces join to {"hidden_size": null, "num_hidden_layers": null}.
    std::string removal = std::string(R"({")") + required[i] + R"(": null)";
    if (i + 1 < std::size(required)) removal += std::string(R"(, ")") + required[i + 1] + R"(": null)";
    removal += "}";
    const std::string text = errorText<LMCommon::DecodingError>(
        [&] { LMText::Qwen3NextConfiguration::decode(withMembers(qwen3NextBase, removal)); });
    // The name is searched with its quotes. Without them, a message about "num_experts_per_tok"
    // would also satisfy the search for num_experts, which is the key just before it in the table.
    EXPECT_NE(text.find(std::string("\"") + required[i] + "\""), std::string::npos) << text;
  }
}

// These configurations decode as JSON of the right shape or fail on a nested value, and creation
// through the factory must report each as a ModelFactoryError. Each case changes a single key of
// the base, so the expected text can only come from that change. The final check shows that some
// limits depend on others: decoder_sparse_step 0 is refused with the base's 4 experts but accepted
// once num_experts is 0.
TEST(Qwen3NextConfiguration, TheRegistryRefusesWhatCannotBeBuiltNamingTheKeys) {
  struct Case {
    const char* change;
    const char* expected;
  } cases[] = {
      {R"({"linear_num_value_heads": 3})", "linear_num_value_heads (3) must be a multiple of linear_num_key_heads (2)"},
      {R"({"linear_num_key_heads": 0})", "linear_num_key_heads must be positive"},
      {R"({"full_attention_interval": 0})", "full_attention_interval must be at least 1"},
      {R"({"decoder_sparse_step": 0})", "decoder_sparse_step must be at least 1 with experts"},
      {R"({"num_attention_heads": 0})", "num_attention_heads is 0 and head_dim is absent"},
      {R"({"linear_conv_kernel_dim": 0})", "linear_conv_kernel_dim must be positive"},
      {R"({"vocab_size": 0})", "vocab_size must be at least 1"},
      {R"({"num_experts_per_tok": 5})", "num_experts_per_tok must lie between 1 and num_experts"},
      {R"({"partial_rotary_factor": 0})", "partial_rotary_factor must lie in (0, 1]"},
      {R"({"hidden_size": 4611686018427387904})", "layer sizes overflow"},
      {R"({"num_hidden_layers": 1099511627776})", "num_hidden_layers must be at most 65536"},
      {R"({"rope_scaling": {"type": "linear", "factor": "two"}})",
       "Qwen3NextConfiguration.rope_scaling: factor must be numeric"},
  };
  // A substring search leaves the factory free to add context around the expected text, while the
  // offending key and, where given, its value must still appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string text = errorText<LMCommon::ModelFactoryError>(
        [&] { createModel("qwen3_next", withMembers(qwen3NextBase, c.change)); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
  // Without experts the dense sizes alone are needed.
  EXPECT_NO_THROW(createModel("qwen3_next", withMembers(qwen3NextBase, R"({"num_experts": 0, "decoder_sparse_step": 0,
                                                                          "moe_intermediate_size": 0})")));
}

// MARK: - Layers

TEST(Qwen3NextLayers, TheLayerRuleChoosesMixersFeedForwardsRotaryWidthAndCaches) {
  // The expected strings spell out a rule that counts layers from 1. With an interval of 4,
  // attention falls on layers 3 and 7. With a sparse step of 2, experts fall on layers 1, 3, 5 and
  // 7, and listing 3 in mlp_only_layers makes that one dense, giving "dedddede".
  struct Case {
    const char* change;
    const char* mixers;        // per layer: l delta-net, a attention
    const char* feedForwards;  // per layer: e experts, d dense
  } cases[] = {
      {"{}", "lllallla", "eeeeeeee"},
      {R"({"full_attention_interval": 1})", "aaaaaaaa", "eeeeeeee"},
      {R"({"decoder_sparse_step": 2, "mlp_only_layers": [3]})", "lllallla", "dedddede"},
      {R"({"mlp_only_layers": [0, 6]})", "lllallla", "deeeeede"},
      {R"({"num_experts": 0})", "lllallla", "dddddddd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    auto model = createModel("qwen3_next", withMembers(qwen3NextBase, c.change));
    const auto& next = qwen3Next(*model);
    const std::string mixers = c.mixers, feedForwards = c.feedForwards;
    // The bound is num_hidden_layers from the base configuration; every mixers and feedForwards
    // string must have exactly that many characters, as they are indexed without a check.
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const bool attention = mixers[i] == 'a';
      // Both keys are checked on every layer, so a block that built both mixers, or neither, would
      // fail.
      EXPECT_EQ(childType(next, i, "linear_attn"), attention ? "" : "Qwen3NextGatedDeltaNet");
      EXPECT_EQ(childType(next, i, "self_attn"), attention ? "Qwen35Attention" : "");
      // Unlike the mixers, both kinds of feed-forward sit under the same key, so only the type
      // name tells them apart.
      EXPECT_EQ(childType(next, i, "mlp"), feedForwards[i] == 'e' ? "Qwen35SparseMoeBlock" : "Qwen3NextMLP");
    }
  }

  // Rotary width: the integer part of factor × head size, at least 1.
  for (const auto& [change, dimensions] : std::vector<std::pair<std::string, int>>{
           {R"({"head_dim": 256, "partial_rotary_factor": 0.25})", 64}, {R"({"partial_rotary_factor": 0.01})", 1}}) {
    // The first case gives 256 × 0.25 = 64. In the second the head size is 16, so 16 × 0.01 = 0.16
    // has the integer part 0 and is raised to 1.
    SCOPED_TRACE(change);
    auto model = createModel("qwen3_next", withMembers(qwen3NextBase, change));
    // Index 3 is the first attention layer under the default interval of 4. The static_cast is
    // unchecked, so it depends on the list holding nothing but decoder layers.
    const auto& layer =
        static_cast<const LMText::Qwen3NextDecoderLayer&>(*qwen3Next(*model).inner().children("layers")[3]);
    // Neither case sets rope_scaling, so the plain RoPE type is expected; any other rotary class
    // makes this cast throw.
    EXPECT_EQ(dynamic_cast<const LMCommon::RoPE&>(layer.attention().rope()).dimensions(), dimensions);
  }

  // Caches: three delta-net states, then an attention cache, in turn.
  auto model = createModel("qwen3_next", LMCommon::PlainValue::parse(qwen3NextBase));
  const auto caches = model->newCache(nullptr);
  // An assertion rather than an expectation, because the loop below indexes all eight entries.
  ASSERT_EQ(caches.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[i])), i % 4 != 3) << i;
  // One entry is reported per layer, delta-net layers included, each equal to num_key_value_heads,
  // which is 1 in the base.
  EXPECT_EQ(dynamic_cast<const LMCommon::KVCacheDimensionProvider&>(*model).kvHeads(), std::vector<std::int64_t>(8, 1));
  EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::xmlFunction);
  // The next line dereferences the result, so the test must stop here if there is none.
  ASSERT_TRUE(model->reasoningConfig());
  EXPECT_EQ(model->reasoningConfig()->startDelimiter, "<think>");
}

// MARK: - Tiny folders

namespace {

// One parameter set for the folder tests. The name becomes part of the test name, so it must be
// unique and hold only letters, digits and underscores.
struct Qwen3NextFolderCase {
  const char* name;
  WeightFormat format;
  bool tied;
  // Keeps every token's second and third router logits apart by more than
  // the format's rounding.
  std::uint64_t seed;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// failures; otherwise it would dump the struct's bytes.
void PrintTo(const Qwen3NextFolderCase& c, std::ostream* os) { *os << c.name; }

const Qwen3NextFolderCase qwen3NextCases[] = {
    {"f32", WeightFormat::float32, false, 9},
    {"f32_tied", WeightFormat::float32, true, 9},
    {"bf16", WeightFormat::bfloat16, false, 9},
    {"q4", WeightFormat::affine4, false, 9},
};

// The fixture holds no state: each test writes and loads its own folder from the parameter, so the
// cases cannot affect one another.
class Qwen3NextFolder : public testing::TestWithParam<Qwen3NextFolderCase> {};

// Both folder tests build their options here, so they run on the same weights for a given case.
TinyModelOptions folderOptions(const Qwen3NextFolderCase& c) {
  TinyModelOptions o = qwen3NextOptions(c.format, c.seed);
  o.tieWordEmbeddings = c.tied;
  return o;
}

}  // namespace

TEST_P(Qwen3NextFolder, LogitsEqualAnIndependentDoublePrecisionPass) {
  const Qwen3NextFolderCase& c = GetParam();
  TinyModelFolder folder(folderOptions(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  EXPECT_EQ(qwen3Next(*context.model).vocabularySize(), 320);
  // A tied model must not own a separate output head, so the parameter is absent there and present
  // exactly once otherwise.
  EXPECT_EQ(parameterShapes(qwen3Next(*context.model)).count("lm_head.weight"), c.tied ? 0u : 1u);
  // The reference pass is given the folder path as well as the loaded model, so the folder object
  // has to stay alive until this call returns.
  EXPECT_GT(expectLogitsMatchTheReferencePass(*context.model, folder.path(), c.format), 0.05);
}

// Running the prompt in pieces through caches must give what one pass over all of it gives. This
// exercises both the attention caches and the delta-net states across piece boundaries.
TEST_P(Qwen3NextFolder, TokenByTokenAndWindowedRunsEqualOneFullPass) {
  const Qwen3NextFolderCase& c = GetParam();
  TinyModelFolder folder(folderOptions(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  expectWindowedRunsMatchOneFullPass(*context.model, c.format, {1, 3, 512});
  // None of these runs is float16, so none took the compiled segments.
  EXPECT_EQ(qwen3Next(*context.model).inner().compiledSegments().compiledCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Qwen3Next, Qwen3NextFolder, testing::ValuesIn(qwen3NextCases),
                         [](const testing::TestParamInfo<Qwen3NextFolderCase>& info) { return info.param.name; });

// MARK: - Compiled decoding

TEST(Qwen3NextCompiledDecoding, Float16StepsRunTheSegmentsAndEqualTheOrdinaryForward) {
  // The folder is written and loaded as float32 and cast afterwards, which is what makes the
  // single-token steps below eligible for the compiled segments.
  TinyModelOptions o = qwen3NextOptions(WeightFormat::float32, 3);
  o.layers = 6;  // segments (-; 0; 1), (1; 2; 3), (3; 4; 5), (5; -; -)
  o.headDimensions = 32;
  TinyModelFolder folder(o);
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = qwen3Next(*context.model);
  // The cast has to come before the first forward call, so that every result compared below is
  // computed at the same precision.
  castToFloat16(model);
  auto& inner = model.inner();
  // An attention layer ends one segment and begins the next, so the three attention layers 1, 3
  // and 5 give 3 + 1 = 4 segments.
  ASSERT_EQ(inner.decodeSegments().size(), 4u);

  std::vector<std::int32_t> tokens;
  // The sequence begins 11, 64, 117, 170. As 53 and 300 share no factor, the sixteen tokens are
  // all different, and they stay below the vocabulary size of 320.
  for (int i = 0; i < 16; ++i) tokens.push_back((53 * i + 11) % 300);
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(tokens), nullptr));
  EXPECT_EQ(inner.compiledSegments().compiledCount(), 0) << "a prompt of several tokens takes the ordinary path";

  // Token by token: the first step finds empty delta-net states and runs the
  // ordinary forward; every later one runs the segments.
  auto caches = model.newCache(nullptr);
  std::vector<Array> pieces;
  // The same cache list is passed on every call, so each step continues from the state the
  // previous one left.
  for (std::int32_t token : tokens) pieces.push_back(model.callAsFunction(tokenArray({token}), &caches));
  // Fifteen steps run the segments, yet the count is 4: each segment is compiled once and reused,
  // and a higher count would mean retracing between steps.
  EXPECT_EQ(inner.compiledSegments().compiledCount(), 4);
  // The pieces are joined along the sequence axis to line up with the full pass. The bound is
  // relative, 3% of the largest logit, because float16 rounding differs between the two routes and
  // carries on through the caches.
  EXPECT_LE(largestDifference(logitValues(arrays::concatenate(pieces, 1)), full), 0.03f * largestMagnitude(full));
  // The offset must advance on delta-net caches as well as attention caches, whichever route a
  // step took.
  for (std::size_t i = 0; i < caches.size(); ++i) EXPECT_EQ(caches[i]->offset(), 16) << i;

  // One step both ways from equal caches: the same hidden state and the
  // same cache contents.
  const std::vector<std::int32_t> prompt(tokens.begin(), tokens.begin() + 9);
  auto compiled = model.newCache(nullptr), ordinary = model.newCache(nullptr);
  // The nine-token prompt takes the ordinary path for both lists, so they start equal and also
  // hold the non-empty states that the segments need.
  model.callAsFunction(tokenArray(prompt), &compiled);
  model.callAsFunction(tokenArray(prompt), &ordinary);
  // The last argument is the only difference between the two calls: true permits the segments and
  // false forces the layer-by-layer forward.
  const Array viaSegments = inner(tokenArray({77}), &compiled, true);
  const Array viaLayers = inner(tokenArray({77}), &ordinary, false);
  EXPECT_EQ(viaSegments.dtype(), Dtype::Float16);
  const std::vector<float> expected = logitValues(viaLayers);
  // The max keeps the bound from shrinking towards zero for small values: a largest magnitude of
  // 0.2 allows 0.001, and one of 50 allows 0.05.
  EXPECT_LE(largestDifference(logitValues(viaSegments), expected), 1e-3f * std::max(1.0f, largestMagnitude(expected)));
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    SCOPED_TRACE(i);
    // Nine prompt tokens and one step make 10 on both routes.
    EXPECT_EQ(compiled[i]->offset(), 10);
    EXPECT_EQ(ordinary[i]->offset(), 10);
    // The state arrays are compared directly, since a wrong cache update would not show in this
    // step's output but would spoil the next one.
    const std::vector<Array> a = compiled[i]->state(), b = ordinary[i]->state();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t s = 0; s < a.size(); ++s) {
      ASSERT_EQ(a[s].shape(), b[s].shape());
      const std::vector<float> want = logitValues(b[s]);
      EXPECT_LE(largestDifference(logitValues(a[s]), want), 1e-3f * std::max(1.0f, largestMagnitude(want)));
    }
  }

  // Dropping the traces (as conversions and adapter changes do) reaches the
  // segments through the model tree.
  LMCommon::invalidateCompiledTraces(model);
  // The count falls from 4 to 0. The checks that follow depend on this reset, as a count still at
  // 0 afterwards then proves that no step compiled anything.
  EXPECT_EQ(inner.compiledSegments().compiledCount(), 0);

  // Delta-net caches that record left padding ask for a mask, so the step
  // keeps to the ordinary forward.
  auto padded = model.newCache(nullptr);
  // Layers 0, 2 and 4 are the delta-net ones here. The recorded padding is zero, which shows that
  // having a padding record is enough to leave the compiled route, whatever its amount.
  for (std::size_t i : {0u, 2u, 4u}) padded[i] = std::make_shared<LMCommon::MambaCache>(std::vector<std::int64_t>{0});
  model.callAsFunction(tokenArray(prompt), &padded);
  // The prompt has already filled the states, so this single float16 token would run the segments
  // if the caches were ordinary.
  model.callAsFunction(tokenArray({5}), &padded);
  EXPECT_EQ(inner.compiledSegments().compiledCount(), 0);

  // Quantised attention caches keep to the ordinary forward.
  auto quantised = model.newCache(nullptr);
  // The prompt runs first so that the attention caches have contents to quantise. Layers 1, 3 and
  // 5 are then replaced, while the delta-net caches stay as they are.
  model.callAsFunction(tokenArray(prompt), &quantised);
  for (std::size_t i : {1u, 3u, 5u})
    quantised[i] = dynamic_cast<const LMCommon::KVCacheSimple&>(*quantised[i]).toQuantized(32, 8);
  // Confirms the precondition of the test: if the quantised cache still counted as plain, the zero
  // count below would not be testing the intended refusal.
  ASSERT_FALSE(LMCommon::usesPlainAttentionCacheRoute(*quantised[1]));
  for (int step = 0; step < 3; ++step)
    model.callAsFunction(tokenArray({static_cast<std::int32_t>(5 + step)}), &quantised);
  EXPECT_EQ(inner.compiledSegments().compiledCount(), 0);
}

// MARK: - Adaptation

TEST(Qwen3NextAdaptation, PerExpertAndStackedFoldersLoadAlike) {
  // The six token ids are all below the vocabulary size of 320.
  const Array prompt = tokenArray({3, 80, 160, 240, 7, 99});
  for (WeightFormat format : {WeightFormat::float32, WeightFormat::affine4}) {
    SCOPED_TRACE(tinymodel::formatName(format));
    std::vector<std::vector<float>> results;
    // The order fixes the meaning of the results: index 0 is the per-expert folder and index 1 the
    // stacked one.
    for (bool converted : {false, true}) {
      TinyModelOptions o = qwen3NextOptions(format, 9);
      o.convertedCheckpoint = converted;
      TinyModelFolder folder(o);
      TextModelFactory f;
      auto context = f.load(folder.path());
      results.push_back(logitValues(context.model->callAsFunction(prompt, nullptr)));
    }
    // The comparison is exact, with no tolerance. Format and seed are the same for both folders,
    // so only the layout of the checkpoint differs, and adapting it must not alter a single value.
    EXPECT_EQ(results[1], results[0]);
  }
}

TEST(Qwen3NextAdaptation, SanitizeStacksShiftsAndTransposesOnlyPublishedCheckpoints) {
  const TinyModelOptions o = qwen3NextOptions(WeightFormat::float32, 9);
  const auto model = createModel("qwen3_next", LMCommon::PlainValue::parse(tinymodel::configJSON(o)));
  const auto& next = qwen3Next(*model);
  LMCommon::WeightMap published = tinymodel::makeWeights(o);
  // The two extra tensors show that "mtp." is matched anywhere in the key: once as a path
  // component of its own, and once as the end of a longer one.
  published["model.layers.1.mtp.extra.weight"] = arrays::zeros({2});
  published["prefix_mtp.other"] = arrays::zeros({2});
  // One convolution already in the converted [C, K, 1] form.
  const Array convertedConv = arrays::swapaxes(published.at("model.layers.2.linear_attn.conv1d.weight"), 1, 2);
  published["model.layers.2.linear_attn.conv1d.weight"] = convertedConv;

  const LMCommon::WeightMap once = next.sanitize(published);
  for (const auto& [key, value] : once) {
    EXPECT_EQ(key.find("mtp."), std::string::npos) << key;
    EXPECT_EQ(key.find(".experts."), std::string::npos) << key;
  }
  // The leading 4 is the number of experts, stacked on a new first axis.
  EXPECT_EQ(once.at("model.layers.0.mlp.switch_mlp.up_proj.weight").shape(), (arrays::Shape{4, 64, 64}));
  EXPECT_EQ(once.at("model.layers.0.mlp.switch_mlp.down_proj.weight").shape(), (arrays::Shape{4, 64, 64}));
  // Shapes alone would not reveal experts stacked in the wrong order, so the values are compared
  // with a stack in index order 0 to 3.
  EXPECT_EQ(once.at("model.layers.3.mlp.switch_mlp.gate_proj.weight").toVector<float>(),
            arrays::stack({published.at("model.layers.3.mlp.experts.0.gate_proj.weight"),
                           published.at("model.layers.3.mlp.experts.1.gate_proj.weight"),
                           published.at("model.layers.3.mlp.experts.2.gate_proj.weight"),
                           published.at("model.layers.3.mlp.experts.3.gate_proj.weight")},
                          0)
                .toVector<float>());
  EXPECT_EQ(once.at("model.layers.0.linear_attn.conv1d.weight").toVector<float>(),
            arrays::swapaxes(published.at("model.layers.0.linear_attn.conv1d.weight"), 1, 2).toVector<float>());
  // The layer that was already converted must come through untouched, whereas layer 0 above has
  // its last two axes swapped.
  EXPECT_EQ(once.at("model.layers.2.linear_attn.conv1d.weight").toVector<float>(), convertedConv.toVector<float>());
  for (const char* key :
       {"model.layers.0.input_layernorm.weight", "model.layers.1.post_attention_layernorm.weight", "model.norm.weight",
        "model.layers.1.self_attn.q_norm.weight", "model.layers.3.self_attn.k_norm.weight"}) {
    SCOPED_TRACE(key);
    // These norm weights are stored as offsets from one, so a stored 0.25 must load as 1.25.
    const std::vector<float> before = published.at(key).toVector<float>(), after = once.at(key).toVector<float>();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] + 1.0f);
  }
  // The delta-net's own norm is the exception: its key also ends in norm.weight, but its values
  // must not be shifted. A rule that matched every norm key would break this.
  EXPECT_EQ(once.at("model.layers.0.linear_attn.norm.weight").toVector<float>(),
            published.at("model.layers.0.linear_attn.norm.weight").toVector<float>());

  // A converted checkpoint (no per-expert tensors at layer 0) is left as it
  // is, apart from the dropped prediction-head tensors.
  const LMCommon::WeightMap twice = next.sanitize(once);
  // The key sets are compared first, so that the lookups in the next loop cannot miss.
  ASSERT_EQ(weightKeys(twice), weightKeys(once));
  for (const auto& [key, value] : once) EXPECT_EQ(twice.at(key).toVector<float>(), value.toVector<float>()) << key;

  // An incomplete expert set is refused, naming the missing tensor.
  LMCommon::WeightMap incomplete = tinymodel::makeWeights(o);
  // The gap is at layer 1, so layer 0 still has its experts and the checkpoint is still recognised
  // as per-expert.
  incomplete.erase("model.layers.1.mlp.experts.2.up_proj.weight");
  EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] {
              next.sanitize(incomplete);
            }).find("model.layers.1.mlp.experts.2.up_proj.weight"),
            std::string::npos);

  // A tied checkpoint's head is dropped.
  TinyModelOptions tied = o;
  tied.tieWordEmbeddings = true;
  LMCommon::WeightMap withHead = tinymodel::makeWeights(tied);
  // The head is put in by hand with the 320-token vocabulary as its first dimension, so that there
  // is certainly one to drop.
  withHead["lm_head.weight"] = arrays::zeros({320, 64});
  const auto tiedModel = createModel("qwen3_next", LMCommon::PlainValue::parse(tinymodel::configJSON(tied)));
  // The model built from the tied configuration makes this decision; the weights themselves look
  // like those of an untied checkpoint.
  EXPECT_FALSE(qwen3Next(*tiedModel).sanitize(withHead).count("lm_head.weight"));
}
