// The Gemma 3n text model: tiny folders (three AltUp streams, Laurel,
// sparsity on one layer, two KV-shared layers of each kind) in float32,
// bfloat16 and 4-bit against the independent forward pass, with cached
// decoding through the shared layers and chunked prompts; the published
// layout with vision and audio tensors; the configuration, its construction
// messages, the cache mapping and the per-layer vocabulary.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/gemma/Gemma3nText.hpp>

#include <LMCommon/cache/KVCacheSimple.hpp>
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

// The seed fixes the random weights, so two folders built with the same format and seed can be
// compared with each other. Eight layers leave room for four that own a cache and four that borrow
// one, which the forward test checks by counting caches.
TinyModelOptions gemma3nOptions(WeightFormat format, std::uint64_t seed) {
  TinyModelOptions options;
  options.family = Family::gemma3n;
  options.format = format;
  options.seed = seed;
  options.layers = 8;
  return options;
}

// Returns the largest absolute difference over the length both vectors share, so a caller that
// cares about length compares the sizes first. *largest only ever grows, from the expected side
// alone, and must be set by the caller before the call; tolerances are scaled by it.
double gemma3nWorst(const std::vector<float>& actual, const std::vector<float>& expected, double* largest) {
  double worst = 0;
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::abs(actual[i] - expected[i])));
    *largest = std::max(*largest, static_cast<double>(std::abs(expected[i])));
  }
  return worst;
}

// Twelve tokens: long enough to run well past the sliding window of 4, and a multiple of three,
// which the chunk loop relies on.
const std::vector<std::int32_t> gemma3nPrompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};

class Gemma3nForwardPass : public testing::TestWithParam<WeightFormat> {};

}  // namespace

// The reference reads the borrowed keys in the shared layers as a cached run
// does; rotating the shared layers' queries at the borrowed cache's offset
// (one step past the step's own positions) fails the comparison.
TEST_P(Gemma3nForwardPass, LogitsEqualTheReferenceThroughTheSharedLayersStepByStepAndInChunks) {
  const WeightFormat format = GetParam();
  // The folder has to outlive every load below, because the reference and the widened model read
  // the same files again.
  TinyModelFolder folder(gemma3nOptions(format, 7));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = *context.model;

  auto caches = model.newCache(nullptr);
  // Only the layers that compute their own keys and values get a cache; the four shared ones read
  // from these, so eight layers give four entries.
  ASSERT_EQ(caches.size(), 4u);
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(gemma3nPrompt), &caches));
  const auto expected = referenceLogits(folder.path(), gemma3nPrompt);
  // The reference returns one row per token. Laid end to end, the rows have the order of the
  // model's [1, tokens, vocabulary] output, so index i means the same logit on both sides.
  std::vector<float> flat;
  for (const auto& row : expected) flat.insert(flat.end(), row.begin(), row.end());
  ASSERT_EQ(full.size(), flat.size());
  double largest = 0;
  const double worst = gemma3nWorst(full, flat, &largest);
  // Eight layers of three streams computed in bfloat16 drift further from
  // the double-precision pass than the shallower families do; the same
  // bfloat16 weights computed in float32 (below) agree tightly.
  const double allowed = format == WeightFormat::float32    ? 1e-4 * std::max(1.0, largest)
                         : format == WeightFormat::bfloat16 ? 0.08 * largest
                                                            : 0.15 * largest;
  // For float32 the limit is absolute while the logits stay below 1 and relative above that; the
  // other two formats use a purely relative limit.
  EXPECT_LE(worst, allowed) << "largest " << largest;
  // If all logits were close to zero, the comparison above would pass without proving much, so the
  // reference must produce at least one of visible size.
  EXPECT_GT(largest, 0.1);
  EXPECT_LE(*std::max_element(full.begin(), full.end()), 8.0f);
  EXPECT_GE(*std::min_element(full.begin(), full.end()), -8.0f);

  // Widening bfloat16 to float32 loses nothing, so this run uses the same weight values as the
  // reference and differs from it only in arithmetic. A tight match here shows that the wide
  // bfloat16 tolerance covers rounding and not a wrong formula.
  if (format == WeightFormat::bfloat16) {
    TextModelFactory widened;
    auto wide = widened.load(folder.path());
    // The cast is to a reference, so a model that is not a Module ends the test with std::bad_cast
    // instead of a null pointer.
    auto& module = dynamic_cast<arrays::nn::Module&>(*wide.model);
    std::map<std::string, arrays::Array> asFloat;
    for (const auto& [key, value] : module.flattenedParameters())
      asFloat[key] = arrays::astype(value, arrays::Dtype::Float32);
    // The parameters are replaced before the caches are made and the model is called, so the whole
    // run sees float32 weights.
    module.update(asFloat);
    auto wideCaches = wide.model->newCache(nullptr);
    double wideLargest = 0;
    EXPECT_LE(gemma3nWorst(logitValues(wide.model->callAsFunction(tokenArray(gemma3nPrompt), &wideCaches)), flat,
                           &wideLargest),
              1e-4 * std::max(1.0, wideLargest));
  }

  // Two tokens, then one at a time, past the window of 4.
  const double stepAllowance = format == WeightFormat::float32 ? 1e-3 : 0.03 * largest;
  // New caches are needed because the ones above already hold the full prompt. The first call
  // covers positions 0 and 1, then ten calls add one position each, and each call must continue at
  // the offset the caches have reached.
  auto stepping = model.newCache(nullptr);
  std::vector<arrays::Array> steps;
  steps.push_back(model.callAsFunction(tokenArray({gemma3nPrompt[0], gemma3nPrompt[1]}), &stepping));
  for (std::size_t i = 2; i < gemma3nPrompt.size(); ++i)
    steps.push_back(model.callAsFunction(tokenArray({gemma3nPrompt[i]}), &stepping));
  double ignored = 0;
  // Joining the eleven outputs on the token axis gives back twelve positions. They are compared
  // with this model's own single pass, not with the reference, so the allowance covers only what
  // caching changes.
  EXPECT_LE(gemma3nWorst(logitValues(arrays::concatenate(steps, 1)), full, &ignored), stepAllowance);

  // Chunks of three.
  auto chunking = model.newCache(nullptr);
  // Chunks put several new tokens on top of a filled cache, which neither run above does. The
  // second chunk, for example, holds positions 3 to 5 and so crosses the window of 4.
  std::vector<arrays::Array> chunks;
  // The end iterator is at + 3 with no clamp: at takes the values 0, 3, 6 and 9, and the last
  // chunk ends exactly at 12. A prompt whose length is not a multiple of three would read past the
  // end.
  for (std::size_t at = 0; at < gemma3nPrompt.size(); at += 3)
    chunks.push_back(model.callAsFunction(
        tokenArray(std::vector<std::int32_t>(gemma3nPrompt.begin() + static_cast<std::ptrdiff_t>(at),
                                             gemma3nPrompt.begin() + static_cast<std::ptrdiff_t>(at + 3))),
        &chunking));
  EXPECT_LE(gemma3nWorst(logitValues(arrays::concatenate(chunks, 1)), full, &ignored), stepAllowance);
}

INSTANTIATE_TEST_SUITE_P(Formats, Gemma3nForwardPass,
                         testing::Values(WeightFormat::float32, WeightFormat::bfloat16, WeightFormat::affine4),
                         [](const testing::TestParamInfo<WeightFormat>& info) {
                           // Names each instance after its weight format, so a failure shows which
                           // format broke.
                           return tinymodel::formatName(info.param);
                         });

// Published folders name the text weights "model.language_model." and carry
// the vision and audio towers and their embedders.
TEST(Gemma3nTextModel, APublishedFolderWithTowersLoadsAndEqualsItsTextOnlyForm) {
  // Both folders come from the same options and seed, so they differ only in what the block below
  // rewrites.
  TinyModelFolder textOnly(gemma3nOptions(WeightFormat::float32, 5));
  TinyModelFolder published(gemma3nOptions(WeightFormat::float32, 5));
  {
    // The inner scope releases the loaded and renamed arrays before either folder is opened by the
    // factory.
    auto contents = arrays::loadSafetensors(published.path() / "model.safetensors");
    std::map<std::string, arrays::Array> renamed;
    for (auto& [name, value] : contents.arrays) renamed.emplace("model." + name, value);
    // The 4 by 4 zeros stand in for tower weights and fit no text parameter, so loading works only
    // if these names are dropped. The last name lacks the "model." prefix, which covers the bare
    // form too.
    for (const char* tower : {"model.vision_tower.timm_model.blocks.0.weight", "model.audio_tower.conformer.0.weight",
                              "model.embed_vision.embedding.weight", "model.embed_audio.embedding_projection.weight",
                              "vision_tower.extra.weight"})
      renamed.emplace(tower, arrays::zeros({4, 4}));
    arrays::saveSafetensors(published.path() / "model.safetensors", renamed, {{"format", "mlx"}});
  }
  TextModelFactory f;
  auto plain = f.load(textOnly.path());
  auto full = f.load(published.path());
  auto plainCaches = plain.model->newCache(nullptr);
  auto fullCaches = full.model->newCache(nullptr);
  const auto a = logitValues(plain.model->callAsFunction(tokenArray(gemma3nPrompt), &plainCaches));
  const auto b = logitValues(full.model->callAsFunction(tokenArray(gemma3nPrompt), &fullCaches));
  // Exact equality is right here: the same weights go through the same operations, so any
  // difference would mean a tensor was mapped wrongly.
  EXPECT_EQ(a, b);
}

namespace {

// 30 layers: four sliding layers then a full one, the last 10 KV-shared.
std::string gemma3nConfig() {
  // Full layers fall on indices 4, 9, 14, 19, 24 and 29, so each kind occurs both among the 20
  // layers with a cache and among the 10 shared ones.
  std::string types;
  for (int i = 0; i < 30; ++i)
    types += std::string(i ? "," : "") + (i % 5 == 4 ? "\"full_attention\"" : "\"sliding_attention\"");
  // The per-layer vocabulary (32) is smaller than the main one (40), so ids 32 to 39 are valid
  // tokens without a row of their own in the per-layer table.
  return R"({"model_type": "gemma3n", "hidden_size": 8, "num_hidden_layers": 30, "intermediate_size": 16,
    "num_attention_heads": 2, "head_dim": 4, "rms_norm_eps": 1e-6, "vocab_size": 40, "num_key_value_heads": 1,
    "num_kv_shared_layers": 10, "vocab_size_per_layer_input": 32, "sliding_window": 8,
    "max_position_embeddings": 512, "rope_local_base_freq": 10000, "rope_theta": 1000000,
    "final_logit_softcapping": 30, "layer_types": [)" +
         types + R"(], "hidden_size_per_layer_input": 2, "altup_num_inputs": 2, "altup_correct_scale": true,
    "altup_active_idx": 0, "laurel_rank": 2})";
}

// Gives the text of whatever construction throws. "no error" contains none of the expected
// messages, so a configuration that is wrongly accepted fails the search as well.
std::string gemma3nCreationError(const LMCommon::PlainValue& config) {
  try {
    createModel("gemma3n", config);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace

TEST(Gemma3nTextModel, SharedLayersReadTheLastEarlierCacheOfTheirKind) {
  const auto model = std::dynamic_pointer_cast<LMText::Gemma3nTextModel>(
      createModel("gemma3n", LMCommon::PlainValue::parse(gemma3nConfig())));
  ASSERT_NE(model, nullptr);
  const auto caches = model->newCache(nullptr);
  // 30 layers less 10 shared ones.
  ASSERT_EQ(caches.size(), 20u);
  for (std::size_t i = 0; i < caches.size(); ++i) {
    // Below index 20 the cache index equals the layer index, so the layer pattern also tells the
    // cache kind: plain for full layers, rotating for sliding ones.
    const bool full = i % 5 == 4;
    EXPECT_EQ(dynamic_cast<const LMCommon::KVCacheSimple*>(caches[i].get()) != nullptr, full) << i;
    EXPECT_EQ(dynamic_cast<const LMCommon::RotatingKVCache*>(caches[i].get()) != nullptr, !full) << i;
  }
  const auto& language = dynamic_cast<const LMText::Gemma3nLanguageModel&>(*model->child("language_model"));
  const auto& mapping = language.layerIdxToCacheIdx();
  ASSERT_EQ(mapping.size(), 30u);
  // Layers 0 to 19 map to themselves. After that a layer borrows from the last owner of its kind:
  // layer 23 is sliding and reads cache 18, layer 24 is full and reads cache 19.
  for (std::int64_t i = 0; i < 30; ++i)
    EXPECT_EQ(mapping[static_cast<std::size_t>(i)], i < 20 ? i : (i % 5 == 4 ? 19 : 18)) << i;
  EXPECT_EQ(language.firstSlidingIdx(), 0);
  EXPECT_EQ(language.firstFullIdx(), 4);

  // Ids at or past the per-layer vocabulary (32) read row 0.
  language.child("embed_tokens_per_layer")
      ->setParameter("weight", arrays::random::normal({32, 60}, arrays::Dtype::Float32, 0, 1, arrays::random::key(3)));
  // The table set above has 32 rows of 60 numbers, 2 for each of the 30 layers. Ids 32 and 39 are
  // the first and last ones outside it.
  const arrays::Array high = language.perLayerInputs(arrays::Array(std::vector<std::int32_t>{32, 39}, {1, 2}));
  const arrays::Array zero = language.perLayerInputs(arrays::Array(std::vector<std::int32_t>{0, 0}, {1, 2}));
  // The axes are batch, tokens, layers and values per layer.
  EXPECT_EQ(high.shape(), (arrays::Shape{1, 2, 30, 2}));
  EXPECT_EQ(high.toVector<float>(), zero.toVector<float>());
  // Id 31 is the last one with its own row. It must differ from row 0, which places the limit at
  // 32 and shows that the equality above does not come from identical rows.
  EXPECT_NE(language.perLayerInputs(arrays::Array(std::vector<std::int32_t>{31}, {1, 1})).toVector<float>(),
            language.perLayerInputs(arrays::Array(std::vector<std::int32_t>{0}, {1, 1})).toVector<float>());

  // The sparsity multiplier is a constant, not a weight.
  const auto sparse =
      createModel("gemma3n", withMembers(gemma3nConfig(), R"({"activation_sparsity_pattern": [0.95,0,0,0,0,0,0,0,0,0,
        0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})"));
  const auto shapes = parameterShapes(dynamic_cast<const arrays::nn::Module&>(*sparse));
  for (const auto& [key, shape] : shapes) EXPECT_EQ(key.find("std"), std::string::npos) << key;
  const auto& mlp = dynamic_cast<const LMText::Gemma3nMLP&>(
      *dynamic_cast<const arrays::nn::Module&>(*sparse).child("language_model")->children("layers")[0]->child("mlp"));
  ASSERT_TRUE(mlp.stdMultiplier().has_value());
  // For a sparsity of 0.95 the multiplier is the point below which 95% of a standard normal
  // distribution lies, about 1.6449.
  EXPECT_NEAR(mlp.stdMultiplier()->item<float>(), 1.6449f, 1e-3f);

  // A long prompt is left whole to the first step.
  const LMCommon::LMInput input(arrays::Array(std::vector<std::int32_t>(700, 3)));
  auto cachesForPrompt = model->newCache(nullptr);
  const auto prepared = model->prepare(input, cachesForPrompt, std::nullopt, LMCommon::PrefillParameters{});
  // std::get throws if prepare returned the other alternative, so this line checks both that
  // tokens are left over and that all 700 are.
  EXPECT_EQ(std::get<LMCommon::LMInput::Text>(prepared.value).tokens.dim(-1), 700);
}

TEST(Gemma3nTextConfiguration, DecodingAndTheConstructionMessages) {
  // "layer_types" must be present; withMembers removes a member set to null.
  EXPECT_THROW(LMText::Gemma3nTextConfiguration::decode(withMembers(gemma3nConfig(), R"({"layer_types": null})")),
               LMCommon::DecodingError);
  // Assigning null keeps the member in the object, which withMembers cannot do. A missing member
  // is an error, while an explicit null decodes to an empty optional.
  auto withNullTypes = LMCommon::PlainValue::parse(gemma3nConfig());
  withNullTypes["layer_types"] = nullptr;
  const auto decoded = LMText::Gemma3nTextConfiguration::decode(withNullTypes);
  EXPECT_FALSE(decoded.layerTypes.has_value());
  EXPECT_EQ(decoded.resolvedLayerTypes().front(), "global_attention");
  EXPECT_FALSE(decoded.encode().contains("layer_types"));
  EXPECT_THROW(
      LMText::Gemma3nTextConfiguration::decode(withMembers(gemma3nConfig(), R"({"rope_scaling": {"factor": 8}})")),
      LMCommon::DecodingError);
  const auto listed =
      LMText::Gemma3nTextConfiguration::decode(withMembers(gemma3nConfig(), R"({"rope_scaling": {"type": "linear"}})"));
  // The dumps are compared as text, so a field lost or changed on the way through encode and
  // decode shows up.
  EXPECT_EQ(LMText::Gemma3nTextConfiguration::decode(listed.encode()).encode().dump(), listed.encode().dump());

  std::string allSliding;
  for (int i = 0; i < 30; ++i) allSliding += std::string(i ? "," : "") + "\"sliding_attention\"";
  struct Case {
    LMCommon::PlainValue config;
    const char* expected;
  };
  auto patched = [](const std::string& members) { return withMembers(gemma3nConfig(), members); };
  // Only layer 29 has the unknown kind. It lies in the shared range, and both known kinds occur
  // before it, so the checks for a missing kind pass and the unknown name itself must be reported.
  std::string sharedGlobal;
  for (int i = 0; i < 30; ++i)
    sharedGlobal += std::string(i ? "," : "") + (i == 29      ? "\"global_attention\""
                                                 : i % 5 == 4 ? "\"full_attention\""
                                                              : "\"sliding_attention\"");
  // Each case spoils one member of a valid configuration. In the last, 4611686018427387904 is
  // 2^62, so multiplying it by even two layers exceeds a signed 64-bit integer.
  const Case cases[] = {
      {withNullTypes, "Layer type 'sliding_attention' not found in layer_types"},
      {patched(R"({"layer_types": [)" + allSliding + "]}"), "Layer type 'full_attention' not found in layer_types"},
      {patched(R"({"layer_types": [)" + sharedGlobal + "]}"), "Unknown layer type: global_attention"},
      {patched(R"({"num_key_value_heads": 0})"), "num_key_value_heads must be positive"},
      {patched(R"({"layer_types": ["sliding_attention", "full_attention"]})"), "layer_types has fewer entries"},
      {patched(R"({"intermediate_size": [16, 16]})"), "intermediate_size has fewer entries"},
      {patched(R"({"activation_sparsity_pattern": [0.5]})"), "activation_sparsity_pattern has fewer entries"},
      {patched(R"({"altup_num_inputs": 0})"), "altup_num_inputs must be at least 1"},
      {patched(R"({"vocab_size": 0})"), "vocab_size must be positive"},
      {patched(R"({"num_kv_shared_layers": 31})"), "num_kv_shared_layers must lie"},
      {patched(R"({"hidden_size_per_layer_input": 4611686018427387904})"), "layer sizes overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A substring search lets a message carry further detail after the part listed here.
    EXPECT_NE(gemma3nCreationError(c.config).find(c.expected), std::string::npos) << gemma3nCreationError(c.config);
  }

  // A layer run without its per-layer input fails with the fixed text.
  const auto config = LMText::Gemma3nTextConfiguration::decode(LMCommon::PlainValue::parse(gemma3nConfig()));
  // The layer is built alone because the full model supplies per-layer inputs itself. The input's
  // axes are 2 streams, batch 1, 1 token and hidden size 8, so the missing per-layer input is the
  // only thing wrong with the call.
  const LMText::Gemma3nDecoderLayer layer(config, 0);
  try {
    layer(arrays::zeros({2, 1, 1, 8}), LMCommon::AttentionMaskMode::none(), nullptr, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(),
                 "per_layer_input is required but was nil. This should never happen in normal operation.");
  }
}
