// The Gemma 4 text model and its wrapper: tiny folders (eight layers, a
// pattern of four, the last three layers reading earlier keys and values,
// per-layer inputs; one with keys as values and fewer full-layer key/value
// heads, one with the expert block) against the independent forward pass,
// full, cached step by step past the window, without caches and over an
// 8-bit cache; the configuration and its refusals; the checkpoint
// sanitising; every layer cached when no layer is shared by count; the
// wrapper's names, configuration and folders.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "Gemma4Reference.hpp"

#include <LMText/families/gemma/Gemma4.hpp>
#include <LMText/families/gemma/Gemma4Text.hpp>

#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Safetensors.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Selects how gemma4Options lays out the tiny folder. keysAsValues and experts each switch on one
// structural option, bfloat16 changes the stored weight format alone, and plain changes nothing.
// The values exclude each other, so no folder built here combines keys as values with experts.
enum class Gemma4Variant { plain, keysAsValues, experts, bfloat16 };

// Fixes the eight-layer shape that the tests below count on: five layers with caches of their own,
// then three that read the states of layers 3 and 4. Changing the layer count here breaks the
// cache counts and layer indices written out in those tests. The seed can be chosen so that a test
// can avoid a near tie in the expert routing.
TinyModelOptions gemma4Options(Gemma4Variant variant = Gemma4Variant::plain, std::uint64_t seed = 11) {
  TinyModelOptions options;
  options.family = Family::gemma4;
  options.seed = seed;
  options.layers = 8;
  // The expert counts are the same for each variant; the flag set from the variant further down is
  // what asks for the expert block.
  options.experts = 4;
  options.expertsPerToken = 2;
  options.gemma4KeysAsValues = variant == Gemma4Variant::keysAsValues;
  options.gemma4Experts = variant == Gemma4Variant::experts;
  if (variant == Gemma4Variant::bfloat16) options.format = WeightFormat::bfloat16;
  return options;
}

// Twelve ids, three times the sliding window of 4, so that decoding runs well past the point where
// the sliding caches start to discard positions. The largest id, 301, needs a folder vocabulary of
// at least 302 entries.
const std::vector<std::int32_t> gemma4Prompt = {2, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};

// Lays the rows end to end, so the value for token t and vocabulary id v lands at t * vocab + v,
// the order in which logitValues yields the model's output. The doubles narrow to float here, far
// below the tolerances used.
std::vector<float> flatten(const std::vector<std::vector<double>>& rows) {
  std::vector<float> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

// Two tokens, then one at a time, over fresh caches.
std::vector<float> stepByStep(LMCommon::LanguageModel& model, const std::vector<std::int32_t>& prompt,
                              LMCommon::LanguageModel::Caches caches) {
  // Holds the logits of each call until the end, since a call returns just the positions it was
  // fed.
  std::vector<arrays::Array> steps;
  // Reads two ids without checking the length, so the prompt must hold at least two. The caches
  // arrive by value and are advanced by every call in here; the calls must therefore run in prompt
  // order.
  steps.push_back(model.callAsFunction(tokenArray({prompt[0], prompt[1]}), &caches));
  for (std::size_t i = 2; i < prompt.size(); ++i)
    steps.push_back(model.callAsFunction(tokenArray({prompt[i]}), &caches));
  // Axis 1 is the token axis. For twelve ids, one call of two positions and ten calls of one join
  // to twelve positions, which line up with a single full pass.
  return logitValues(arrays::concatenate(steps, 1));
}

// Has no state of its own and exists to carry the variant to the test body.
class Gemma4ForwardPass : public testing::TestWithParam<Gemma4Variant> {};

// Supplies the last part of each test's name. GoogleTest requires these names to be unique and
// made of letters, digits and underscores, so a new variant needs its own case here.
std::string variantName(const testing::TestParamInfo<Gemma4Variant>& info) {
  switch (info.param) {
    case Gemma4Variant::plain: return "Plain";
    case Gemma4Variant::keysAsValues: return "KeysAsValues";
    case Gemma4Variant::experts: return "Experts";
    case Gemma4Variant::bfloat16: return "BFloat16";
  }
  // Reached just for a value outside the enumerators; it gives the function a result on every
  // path.
  return "Unknown";
}

}  // namespace

// The reference computes every position at once and lets the shared layers
// read layers 4 (sliding) and 3 (full); cached decoding past the window of
// 4 must read the same keys and values from the caches.
TEST_P(Gemma4ForwardPass, LogitsEqualTheReferenceFullyCachedStepByStepInChunksAndWithoutCaches) {
  const Gemma4Variant variant = GetParam();
  TinyModelFolder folder(gemma4Options(variant));
  TextModelFactory factory;
  auto context = factory.load(folder.path());
  auto& model = *context.model;

  // Eight layers less three shared ones leave five caches. The full pass below fills them with
  // twelve positions, which is why each later comparison asks the model for new ones.
  auto caches = model.newCache(nullptr);
  ASSERT_EQ(caches.size(), 5u);
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(gemma4Prompt), &caches));
  // Reads the very folder the model was loaded from, so both passes start from the same stored
  // weights and a difference can come from the computation alone.
  const std::vector<float> expected = flatten(gemma4ReferenceLogits(folder.path(), gemma4Prompt));
  // The tolerances scale with the largest expected logit: at 2.0, the tight bound is 0.0002 and
  // the bfloat16 bound 0.3. The two range checks keep that scale meaningful, because near-zero
  // logits would let a broken model look close to the reference.
  const double largest = largestMagnitude(expected);
  EXPECT_GT(largest, 0.5);
  EXPECT_LT(largest, 8.0);
  const bool wide = variant == Gemma4Variant::bfloat16;
  // Eight layers computed in bfloat16 drift from the double-precision pass;
  // the same weights computed in float32 agree tightly.
  EXPECT_LE(largestDifference(full, expected), wide ? 0.15 * largest : 1e-4 * largest);
  if (wide) {
    // A second load keeps the first model in bfloat16, which the comparisons after this block
    // still need.
    TextModelFactory widened;
    auto float32 = widened.load(folder.path());
    // The cast is to a reference, so a model that is not a module throws here instead of yielding
    // null.
    auto& module = dynamic_cast<arrays::nn::Module&>(*float32.model);
    std::map<std::string, arrays::Array> asFloat;
    // The converted arrays are gathered under their flattened names first and handed over in one
    // update after the loop, so the parameters are not replaced while they are being walked.
    for (const auto& [key, value] : module.flattenedParameters())
      asFloat[key] = arrays::astype(value, arrays::Dtype::Float32);
    module.update(asFloat);
    auto wideCaches = float32.model->newCache(nullptr);
    EXPECT_LE(
        largestDifference(logitValues(float32.model->callAsFunction(tokenArray(gemma4Prompt), &wideCaches)), expected),
        1e-4 * largest);
  }

  // From here on the model is compared with its own full pass. Both sides then compute in the same
  // precision, so bfloat16 gets 3 percent here against the 15 percent allowed towards the
  // double-precision reference.
  const double allowance = wide ? 0.03 * largest : 1e-4 * largest;
  EXPECT_LE(largestDifference(stepByStep(model, gemma4Prompt, model.newCache(nullptr)), full), allowance);
  // With no caches at all the shared layers must still receive the keys and values of their source
  // layers within the one call.
  EXPECT_LE(largestDifference(logitValues(model.callAsFunction(tokenArray(gemma4Prompt), nullptr)), full), allowance);
  // Chunks wider than the window: the sliding caches hand on more positions
  // than they keep.
  auto chunking = model.newCache(nullptr);
  std::vector<arrays::Array> chunks;
  // Twelve ids split into positions 0 to 4, 5 to 9 and 10 to 11. The first two chunks are wider
  // than the window of 4, and the second also starts with caches that are already full.
  for (std::size_t at = 0; at < gemma4Prompt.size(); at += 5) {
    // Clips the last chunk, which would otherwise end at 15 and run past the prompt.
    const auto end = std::min(at + 5, gemma4Prompt.size());
    chunks.push_back(model.callAsFunction(
        tokenArray(std::vector<std::int32_t>(gemma4Prompt.begin() + static_cast<std::ptrdiff_t>(at),
                                             gemma4Prompt.begin() + static_cast<std::ptrdiff_t>(end))),
        &chunking));
  }
  EXPECT_LE(largestDifference(logitValues(arrays::concatenate(chunks, 1)), full), allowance);
}

// A new enumerator must be listed here as well as in variantName, or the test will not run for it.
INSTANTIATE_TEST_SUITE_P(Folders, Gemma4ForwardPass,
                         testing::Values(Gemma4Variant::plain, Gemma4Variant::keysAsValues, Gemma4Variant::experts,
                                         Gemma4Variant::bfloat16),
                         variantName);

// The full layers' caches quantised after the prompt: layer 3 hands its
// quantised keys and values to layer 7, and decoding stays close to the
// full-precision run.
TEST(Gemma4TextModel, AnEightBitCacheHandsQuantisedStatesToTheSharedLayers) {
  TinyModelFolder folder(gemma4Options());
  TextModelFactory factory;
  auto context = factory.load(folder.path());
  auto& model = *context.model;
  // Six ids fill the caches before the conversion and the other six are decoded after it, so
  // quantised states are both converted from existing entries and extended by new ones.
  const std::vector<std::int32_t> prompt(gemma4Prompt.begin(), gemma4Prompt.begin() + 6);
  const std::vector<std::int32_t> rest(gemma4Prompt.begin() + 6, gemma4Prompt.end());

  // Both sets of caches see the same prompt in full precision, which leaves the later conversion
  // as the sole difference between the two runs.
  auto plain = model.newCache(nullptr);
  auto quantised = model.newCache(nullptr);
  (void)model.callAsFunction(tokenArray(prompt), &plain);
  (void)model.callAsFunction(tokenArray(prompt), &quantised);
  // The bit width comes first in this call but second in the QuantizedKVCache constructor used
  // further down. Of the five caches, the one at index 3 belongs to a full layer and is replaced;
  // the four sliding ones keep their type, as the loop below checks.
  LMCommon::maybeQuantizeKVCache(quantised, 8, 64, 0);
  for (std::size_t i = 0; i < quantised.size(); ++i)
    EXPECT_EQ(dynamic_cast<const LMCommon::QuantizedKVCache*>(quantised[i].get()) != nullptr, i == 3) << i;

  // Both runs are fed the same given ids, not their own predictions, so a small difference in one
  // step cannot send them down different texts.
  for (std::int32_t token : rest) {
    const auto a = logitValues(model.callAsFunction(tokenArray({token}), &plain));
    const auto b = logitValues(model.callAsFunction(tokenArray({token}), &quantised));
    // The upper bound demands closeness, while the check after it demands that the results are not
    // identical. Equal logits would mean that the quantised states had never been used.
    EXPECT_LE(largestDifference(a, b), 0.02 * largestMagnitude(a));
    EXPECT_GT(largestDifference(a, b), 0.0);
  }

  // At the layer: the full layer's state is quantised, and the shared full
  // layer attending with it matches it attending with the plain state.
  const auto& inner = dynamic_cast<const LMText::Gemma4TextModel&>(*context.model).inner();
  // The static casts rely on every entry being a Gemma4DecoderLayer. Layer 3 is the last full
  // layer with its own keys and values, and layer 7 is the shared full layer that reads them.
  const auto& source = static_cast<const LMText::Gemma4DecoderLayer&>(*inner.layers()[3]).attention();
  const auto& sharing = static_cast<const LMText::Gemma4DecoderLayer&>(*inner.layers()[7]).attention();
  // One sequence of five positions; the last dimension must equal the folder's hidden size. The
  // fixed random key makes the input the same on each run.
  const arrays::Array x = arrays::random::normal({1, 5, 64}, arrays::Dtype::Float32, 0, 1, arrays::random::key(4));
  // Both caches start empty, so the two source calls below see the same positions and differ just
  // in how they store their states.
  LMCommon::QuantizedKVCache eightBit(64, 8);
  LMCommon::KVCacheSimple simple;
  const auto fromQuantised = source(x, LMCommon::AttentionMaskMode::causal(), &eightBit, nullptr, std::nullopt);
  const auto fromPlain = source(x, LMCommon::AttentionMaskMode::causal(), &simple, nullptr, std::nullopt);
  // Checked before the states are handed on: if both were plain, the closing comparison would hold
  // without testing the quantised path.
  ASSERT_TRUE(fromQuantised.kv.isQuantized());
  ASSERT_FALSE(fromPlain.kv.isQuantized());
  EXPECT_EQ(fromQuantised.kv.sequenceLength(), 5);
  // The sharing layer gets no cache. It takes the keys and values from the source's result, along
  // with the offset that came with them, and still computes its own queries from x.
  const auto a = logitValues(
      sharing(x, LMCommon::AttentionMaskMode::causal(), nullptr, &fromQuantised.kv, fromQuantised.offset).output);
  const auto b =
      logitValues(sharing(x, LMCommon::AttentionMaskMode::causal(), nullptr, &fromPlain.kv, fromPlain.offset).output);
  EXPECT_LE(largestDifference(a, b), 0.02 * largestMagnitude(b));
}

// With num_kv_shared_layers equal to the layer count no layer is shared, so
// every layer needs its own cache; without them token-by-token decoding
// would attend only to the current token.
TEST(Gemma4TextModel, EveryLayerIsCachedWhenAllLayersAreSharedByCount) {
  // Starts from the plain layout and raises the shared count from three to all eight layers.
  TinyModelOptions options = gemma4Options();
  options.gemma4KvSharedLayers = 8;
  TinyModelFolder folder(options);
  TextModelFactory factory;
  auto context = factory.load(folder.path());
  auto& model = *context.model;
  auto caches = model.newCache(nullptr);
  // Taken literally, eight layers less eight shared would leave no caches at all, whereas the
  // usual layout has five.
  ASSERT_EQ(caches.size(), 8u);
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(gemma4Prompt), &caches));
  const double largest = largestMagnitude(full);
  EXPECT_LE(largestDifference(full, flatten(gemma4ReferenceLogits(folder.path(), gemma4Prompt))), 1e-4 * largest);
  // Single-token steps would expose a missing cache, since earlier positions reach a step through
  // the caches alone. The full pass above would not, as it sees the whole prompt at once.
  EXPECT_LE(largestDifference(stepByStep(model, gemma4Prompt, model.newCache(nullptr)), full), 1e-4 * largest);
}

// A 4-bit folder: the projections and both embeddings load quantised, and
// cached decoding follows the full pass.
TEST(Gemma4TextModel, AFourBitFolderLoadsQuantisedAndDecodesLikeItsFullPass) {
  // (Seed 11 puts one token's router at a near tie that the prompt and the
  // single-token pass resolve differently.)
  TinyModelOptions options = gemma4Options(Gemma4Variant::experts, 12);
  // Replaces the format after the options are built, because no variant stands for 4-bit weights.
  options.format = WeightFormat::affine4;
  TinyModelFolder folder(options);
  TextModelFactory factory;
  auto context = factory.load(folder.path());
  auto& model = *context.model;
  const auto& inner = dynamic_cast<const LMText::Gemma4TextModel&>(model).inner();
  // A pointer cast yields null for a plain embedding, so these checks fail if the folder's
  // quantisation was not applied when loading. Without them the decoding check below could pass on
  // an unquantised model.
  EXPECT_NE(dynamic_cast<const arrays::nn::QuantizedEmbedding*>(inner.child("embed_tokens").get()), nullptr);
  EXPECT_NE(dynamic_cast<const arrays::nn::QuantizedEmbedding*>(inner.child("embed_tokens_per_layer").get()), nullptr);
  EXPECT_NE(
      dynamic_cast<const arrays::nn::QuantizedLinear*>(inner.layers()[0]->child("self_attn")->child("q_proj").get()),
      nullptr);
  auto caches = model.newCache(nullptr);
  // The reference reads float folders, so the model's own full pass serves as the yardstick for
  // the quantised weights.
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(gemma4Prompt), &caches));
  const auto stepped = stepByStep(model, gemma4Prompt, model.newCache(nullptr));
  EXPECT_LE(largestDifference(stepped, full), 1e-3 * largestMagnitude(full));
}

namespace {

// The default layout (35 layers, full every fifth, 20 shared) at tiny sizes.
std::string gemma4SmallDefaults() {
  // The layer count, shared count and layer pattern are left out on purpose so that the decoder's
  // defaults apply. Full layers get a head size of 8 against 4 for sliding ones, which makes the
  // two kinds tell apart by their weight shapes.
  return R"({"model_type": "gemma4_text", "hidden_size": 8, "intermediate_size": 8, "num_attention_heads": 2,
    "head_dim": 4, "global_head_dim": 8, "vocab_size": 16, "vocab_size_per_layer_input": 16,
    "hidden_size_per_layer_input": 2, "sliding_window": 4})";
}

// Lays the members of the JSON object in extra over the small defaults and builds through the
// factory. The result is null if the factory returns another type; a refused configuration throws
// instead.
std::shared_ptr<LMText::Gemma4TextModel> smallModel(const std::string& extra = "{}") {
  return std::dynamic_pointer_cast<LMText::Gemma4TextModel>(
      createModel("gemma4_text", withMembers(gemma4SmallDefaults(), extra)));
}

// Turns a refusal into its message so that tests can compare text; a model that builds is thrown
// away and gives "no error". Exceptions not derived from std::exception pass through.
std::string creationError(const std::string& type, const LMCommon::PlainValue& config) {
  try {
    createModel(type, config);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace

TEST(Gemma4TextConfiguration, DefaultsPatternAndRotaryParameters) {
  // An empty object must decode, so every setting has a default. The first shared layer follows
  // from two of them: 35 layers less 20 shared gives index 15.
  const auto empty = LMText::Gemma4TextConfiguration::decode(LMCommon::PlainValue::object());
  EXPECT_EQ(empty.modelType, "gemma4_text");
  EXPECT_EQ(empty.numHiddenLayers, 35);
  EXPECT_EQ(empty.numKvSharedLayers, 20);
  EXPECT_EQ(empty.firstKvSharedLayerIdx(), 15);
  EXPECT_TRUE(empty.tieWordEmbeddings);
  EXPECT_TRUE(empty.useDoubleWideMlp);
  EXPECT_FALSE(empty.attentionKeqV);
  EXPECT_FALSE(empty.numGlobalKeyValueHeads.has_value());
  const auto types = empty.resolvedLayerTypes();
  ASSERT_EQ(types.size(), 35u);
  for (std::size_t i = 0; i < types.size(); ++i)
    EXPECT_EQ(types[i], i % 5 == 4 ? "full_attention" : "sliding_attention") << i;
  EXPECT_EQ(empty.slidingRopeTheta, 10000.0f);
  EXPECT_EQ(empty.fullRopeTheta, 1000000.0f);
  EXPECT_EQ(empty.fullPartialRotaryFactor, 1.0f);

  // A pattern of 1 puts a full layer at every position, the opposite extreme to the default's one
  // in five.
  const auto allFull =
      LMText::Gemma4TextConfiguration::decode(LMCommon::PlainValue::parse(R"({"sliding_window_pattern": 1})"));
  for (const auto& type : allFull.resolvedLayerTypes()) EXPECT_EQ(type, "full_attention");

  // The rope text is inserted as the value of rope_parameters; the three floats are the values
  // expected after decoding.
  struct Case {
    const char* rope;
    float sliding, full, factor;
  };
  // Inside the two nested objects a missing value or one of the wrong type falls back to its
  // default without an error: the quoted "20000" gives 10000, and the list and the boolean give
  // 1000000 and 1. Each value falls back by itself, so the third row keeps its sliding theta of
  // 20000.
  const Case cases[] = {
      {R"({"sliding_attention": {"rope_theta": 20000}, "full_attention": {"rope_theta": 500000.0,
          "partial_rotary_factor": 0.25, "rope_type": "proportional"}})",
       20000.0f, 500000.0f, 0.25f},
      {R"({"sliding_attention": {"rope_theta": "20000"}})", 10000.0f, 1000000.0f, 1.0f},
      {R"({"sliding_attention": {"rope_theta": 20000}})", 20000.0f, 1000000.0f, 1.0f},
      {R"({"full_attention": {"rope_theta": [7], "partial_rotary_factor": true}})", 10000.0f, 1000000.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rope);
    const auto decoded = LMText::Gemma4TextConfiguration::decode(
        LMCommon::PlainValue::parse(std::string(R"({"rope_parameters": )") + c.rope + "}"));
    EXPECT_EQ(decoded.slidingRopeTheta, c.sliding);
    EXPECT_EQ(decoded.fullRopeTheta, c.full);
    EXPECT_EQ(decoded.fullPartialRotaryFactor, c.factor);
  }
  // Stricter than the nested rope values above: a wrong type for a top-level setting, or a
  // rope_parameters that is not an object, is refused.
  EXPECT_THROW(LMText::Gemma4TextConfiguration::decode(LMCommon::PlainValue::parse(R"({"hidden_size": "wide"})")),
               LMCommon::DecodingError);
  EXPECT_THROW(LMText::Gemma4TextConfiguration::decode(LMCommon::PlainValue::parse(R"({"rope_parameters": 3})")),
               LMCommon::DecodingError);
}

// The default layout's sharing plan and caches, at sizes small enough to
// build.
TEST(Gemma4TextModel, TheDefaultLayoutSharesLayers13And14AndCachesTheFirst15) {
  const auto model = smallModel();
  ASSERT_NE(model, nullptr);
  // Entry i names the layer whose keys and values layer i attends with; a layer that computes its
  // own names itself.
  const auto& plan = model->inner().previousKvs();
  ASSERT_EQ(plan.size(), 35u);
  // Layers 19, 24, 29 and 34 are full and read layer 14, the last full layer before index 15. The
  // other shared layers are sliding and read layer 13.
  for (std::int64_t i = 0; i < 35; ++i) EXPECT_EQ(plan[i], i < 15 ? i : (i % 5 == 4 ? 14 : 13)) << i;
  const auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 15u);
  // Cache i belongs to layer i, because the layers with caches are the first fifteen without gaps.
  // Both casts are checked for each one, so a full layer must have the simple cache and a sliding
  // layer the rotating one.
  for (std::size_t i = 0; i < caches.size(); ++i) {
    const bool full = i % 5 == 4;
    EXPECT_EQ(dynamic_cast<const LMCommon::KVCacheSimple*>(caches[i].get()) != nullptr, full) << i;
    EXPECT_EQ(dynamic_cast<const LMCommon::RotatingKVCache*>(caches[i].get()) != nullptr, !full) << i;
  }
  // Lists one entry per layer, shared layers included, so it is longer than the list of caches.
  EXPECT_EQ(model->kvHeads(), std::vector<std::int64_t>(35, 1));
  EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::gemma4);

  // Shared layers hold no key or value weights; their feed-forward is twice
  // as wide.
  const auto shapes = parameterShapes(*model);
  // Layers 14 and 15 sit on either side of the sharing boundary, so an index that is off by one
  // fails here.
  EXPECT_TRUE(shapes.count("model.layers.14.self_attn.k_proj.weight"));
  EXPECT_FALSE(shapes.count("model.layers.15.self_attn.k_proj.weight"));
  EXPECT_FALSE(shapes.count("model.layers.15.self_attn.v_proj.weight"));
  EXPECT_FALSE(shapes.count("model.layers.15.self_attn.k_norm.weight"));
  // Weight shapes are output by input: the feed-forward goes from 8 to 8 before the boundary and
  // from 8 to 16 after it.
  EXPECT_EQ(shapes.at("model.layers.14.mlp.gate_proj.weight"), (arrays::Shape{8, 8}));
  EXPECT_EQ(shapes.at("model.layers.15.mlp.gate_proj.weight"), (arrays::Shape{16, 8}));
  // Layer 4 is full, so its two heads of size 8 give 16 outputs; a sliding layer's heads of size 4
  // would give 8.
  EXPECT_EQ(shapes.at("model.layers.4.self_attn.q_proj.weight"), (arrays::Shape{16, 8}));
  EXPECT_FALSE(shapes.count("lm_head.weight"));
}

TEST(Gemma4TextConfiguration, ConfigurationsThatCannotBeBuiltAreRefusedAtCreation) {
  // Builds a list of 35 layer types whose single full layer is the last. Layer 34 lies in the
  // shared range, yet no earlier full layer exists to read from, so it would need key and value
  // weights that shared layers do not have.
  std::string lateFull;
  for (int i = 0; i < 35; ++i)
    lateFull += std::string(i ? "," : "") + (i == 34 ? "\"full_attention\"" : "\"sliding_attention\"");
  // The members are laid over the small defaults, and expected needs to be just a part of the
  // message.
  struct Case {
    std::string members;
    std::string expected;
  };
  // Most rows break one rule against the 35-layer defaults, for example 36 shared layers or 2
  // layer types. The two expert rows each leave out one setting, so that the router and the
  // experts report their own.
  const Case cases[] = {
      {R"({"rms_norm_eps": 1e-5})", "rms_norm_eps must be 1e-06"},
      {R"({"enable_moe_block": true, "num_experts": 4, "moe_intermediate_size": 8})",
       "Gemma4 MoE router requires numExperts and topKExperts in config"},
      {R"({"enable_moe_block": true, "num_experts": 4, "top_k_experts": 2})",
       "Gemma4 MoE experts require numExperts and moeIntermediateSize in config"},
      {R"({"layer_types": ["sliding_attention", "full_attention"]})", "layer_types has fewer entries (2)"},
      {R"({"sliding_window_pattern": 0})", "sliding_window_pattern must be at least 1"},
      {R"({"num_kv_shared_layers": 36})", "num_kv_shared_layers must lie between 0 and num_hidden_layers"},
      {R"({"layer_types": [)" + lateFull + "]}",
       "Gemma4Attention layer 34 computed its own K/V but has no k_proj/k_norm; KV-shared layers must be passed "
       "`sharedKV`."},
      {R"({"sliding_window": 0})", "sliding_window must be positive, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The wrapper type is given the same flat settings without a text_config, and must refuse them
    // with the same message as the text model.
    for (const char* type : {"gemma4_text", "gemma4"}) {
      const std::string text = creationError(type, withMembers(gemma4SmallDefaults(), c.members));
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
  // The expert messages stand alone after the factory's lead.
  EXPECT_EQ(creationError("gemma4_text", withMembers(gemma4SmallDefaults(), cases[1].members)),
            "Invalid model configuration: Gemma4 MoE router requires numExperts and topKExperts in config");
  // 1e-6 written with another spelling is the same 32-bit float.
  EXPECT_EQ(creationError("gemma4_text", withMembers(gemma4SmallDefaults(), R"({"rms_norm_eps": 0.000001})")),
            "no error");
}

TEST(Gemma4TextModel, SanitisingDropsWhatNoModuleHoldsAndSplitsTheExperts) {
  const auto model = smallModel();
  LMCommon::WeightMap weights;
  // Adds a placeholder array, since for these entries the test looks at names alone.
  auto put = [&](const std::string& name) { weights.emplace(name, arrays::zeros({2})); };
  // The names straddle the rules. The tied head, the rotary frequencies, the input and output
  // limits and the key and value parts of layers 15 and 20 must go; the same parts of layers 3 and
  // 14, the query weights of layer 20 and the norm must stay.
  for (const char* name :
       {"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq", "model.layers.0.mlp.gate_proj.input_max",
        "model.layers.0.mlp.gate_proj.output_min", "model.layers.20.self_attn.k_proj.weight",
        "model.layers.20.self_attn.v_proj.weight", "model.layers.15.self_attn.k_norm.weight",
        "model.layers.3.self_attn.k_proj.weight", "model.layers.14.self_attn.v_proj.weight",
        "model.layers.20.self_attn.q_proj.weight", "model.norm.weight"})
    put(name);
  // Counts from 0 to 47, so the value at [expert, row, column] is 24 * expert + 4 * row + column
  // and shows where each element ends up after the split along the middle axis.
  const arrays::Array gateUp = arrays::reshape(arrays::arange(0.0, 48.0, 1.0, arrays::Dtype::Float32), {2, 6, 4});
  weights.emplace("model.layers.0.experts.gate_up_proj", gateUp);
  weights.emplace("model.layers.0.experts.down_proj", arrays::zeros({2, 4, 3}));

  const auto sanitized = model->sanitize(weights);
  // The expected names are in text order, which puts layer 14 and layer 20 before layer 3.
  EXPECT_EQ(
      weightKeys(sanitized),
      (std::vector<std::string>{
          "model.layers.0.experts.switch_glu.down_proj.weight", "model.layers.0.experts.switch_glu.gate_proj.weight",
          "model.layers.0.experts.switch_glu.up_proj.weight", "model.layers.14.self_attn.v_proj.weight",
          "model.layers.20.self_attn.q_proj.weight", "model.layers.3.self_attn.k_proj.weight", "model.norm.weight"}));
  const auto gate = sanitized.at("model.layers.0.experts.switch_glu.gate_proj.weight");
  const auto up = sanitized.at("model.layers.0.experts.switch_glu.up_proj.weight");
  EXPECT_EQ(gate.shape(), (arrays::Shape{2, 3, 4}));
  EXPECT_EQ(up.shape(), (arrays::Shape{2, 3, 4}));
  // The gate takes rows 0 to 2 of each expert and the up projection rows 3 to 5, so the latter
  // begins at 4 * 3 = 12. Flat index 12 of the gate is the first element of the second expert,
  // hence 24; a split along another axis would give other numbers.
  EXPECT_EQ(gate.toVector<float>()[0], 0.0f);
  EXPECT_EQ(up.toVector<float>()[0], 12.0f);
  EXPECT_EQ(gate.toVector<float>()[12], 24.0f);

  // An untied model keeps its head.
  const auto untied = smallModel(R"({"tie_word_embeddings": false})");
  EXPECT_TRUE(untied->sanitize({{"lm_head.weight", arrays::zeros({2})}}).count("lm_head.weight"));
}

TEST(Gemma4Model, TheWrapperRenamesItsWeightsAndReadsItsConfiguration) {
  // The outer vocab_size is needed because the top level's value replaces the nested one. Without
  // it the model would be built with the default of 262144 entries instead of 16.
  const auto wrapper = std::dynamic_pointer_cast<LMText::Gemma4Model>(
      createModel("gemma4_unified", LMCommon::PlainValue::parse(std::string(R"({"text_config": )") +
                                                                gemma4SmallDefaults() + R"(, "vocab_size": 16})")));
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->toolCallFormat(), LMCommon::ToolCallFormat::gemma4);
  EXPECT_EQ(wrapper->newCache(nullptr).size(), 15u);
  // Pairs a stored name with the name expected after sanitising; a null second part means that the
  // weight is dropped. A name already in the wrapper's own form passes unchanged.
  const std::pair<const char*, const char*> renamed[] = {
      {"model.language_model.layers.0.mlp.gate_proj.weight", "language_model.model.layers.0.mlp.gate_proj.weight"},
      {"model.language_model.embed_tokens.weight", "language_model.model.embed_tokens.weight"},
      {"model.vision_tower.encoder.weight", nullptr},
      {"embed_vision.embedding_projection.weight", nullptr},
      {"model.multi_modal_projector.weight", nullptr},
      {"audio_tower.layers.0.weight", nullptr},
      {"model.embed_audio.weight", nullptr},
      {"vision_embedder.weight", nullptr},
      {"language_model.model.norm.weight", "language_model.model.norm.weight"},
      {"model.layers.3.mlp.up_proj.weight", "layers.3.mlp.up_proj.weight"},
      // Tied by default: the text model drops the head.
      {"model.language_model.lm_head.weight", nullptr},
  };
  // Each name goes through sanitize alone, so a wrong result points to one rule and no other entry
  // can hide it.
  for (const auto& [from, to] : renamed) {
    SCOPED_TRACE(from);
    const auto out = wrapper->sanitize({{from, arrays::zeros({2})}});
    if (to)
      EXPECT_EQ(weightKeys(out), std::vector<std::string>{to});
    else
      EXPECT_TRUE(out.empty());
  }

  const auto empty = LMText::Gemma4Configuration::decode(LMCommon::PlainValue::object());
  EXPECT_EQ(empty.modelType, "gemma4");
  EXPECT_EQ(empty.vocabSize, 262144);
  EXPECT_EQ(empty.textConfig.modelType, "gemma4_text");
  EXPECT_EQ(empty.textConfig.numHiddenLayers, 35);
  EXPECT_EQ(empty.textConfig.hiddenSize, 1536);
  EXPECT_EQ(empty.textConfig.vocabSize, 262144);
  EXPECT_EQ(empty.textConfig.resolvedLayerTypes(), LMText::Gemma4TextConfiguration{}.resolvedLayerTypes());

  // The nested vocabulary gives way to the top level's (or its default).
  const auto nested =
      LMText::Gemma4Configuration::decode(LMCommon::PlainValue::parse(R"({"text_config": {"vocab_size": 100}})"));
  EXPECT_EQ(nested.textConfig.vocabSize, 262144);
  // Without a text_config the whole object is read as the text settings, which is why model_type
  // also carries over to the text configuration in place of its default.
  const auto flat = LMText::Gemma4Configuration::decode(
      LMCommon::PlainValue::parse(R"({"model_type": "gemma4_unified", "hidden_size": 64, "vocab_size": 320})"));
  EXPECT_EQ(flat.textConfig.modelType, "gemma4_unified");
  EXPECT_EQ(flat.textConfig.hiddenSize, 64);
  EXPECT_EQ(flat.textConfig.vocabSize, 320);
  // A wrong type inside text_config must surface as an error and not fall back to a default.
  EXPECT_THROW(
      LMText::Gemma4Configuration::decode(LMCommon::PlainValue::parse(R"({"text_config": {"head_dim": true}})")),
      LMCommon::DecodingError);
}

// A vision-language folder: settings under "text_config", the text weights
// under "model.language_model.", vision and audio weights beside them.
TEST(Gemma4Model, AVisionLanguageFolderLoadsAsItsTextModel) {
  // Both folders are made from the same options and seed and differ just in layout, which the
  // exact comparison of logits below depends on.
  TinyModelFolder text(gemma4Options());
  TinyModelOptions options = gemma4Options();
  options.gemma4VisionLanguageLayout = true;
  TinyModelFolder wrapped(options);
  TextModelFactory factory;
  auto plain = factory.load(text.path());
  auto full = factory.load(wrapped.path());
  // Confirms that the factory chose the wrapper; otherwise the comparison could hold without going
  // through the renaming of weights.
  ASSERT_NE(dynamic_cast<const LMText::Gemma4Model*>(full.model.get()), nullptr);
  auto plainCaches = plain.model->newCache(nullptr);
  auto fullCaches = full.model->newCache(nullptr);
  // Compared without a tolerance, because equal weights through the same text model must give the
  // same floats.
  EXPECT_EQ(logitValues(plain.model->callAsFunction(tokenArray(gemma4Prompt), &plainCaches)),
            logitValues(full.model->callAsFunction(tokenArray(gemma4Prompt), &fullCaches)));
  // The reference reads the wrapped folder itself, so its handling of the nested settings and
  // prefixed names is exercised too. The bound is absolute here, not scaled by the largest logit.
  EXPECT_LE(largestDifference(logitValues(full.model->callAsFunction(tokenArray(gemma4Prompt), nullptr)),
                              flatten(gemma4ReferenceLogits(wrapped.path(), gemma4Prompt))),
            1e-3);
}
