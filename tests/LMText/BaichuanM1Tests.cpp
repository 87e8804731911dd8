// Baichuan-M1: its configuration record, the two-tap convolution of keys and
// values with its carried state, the per-layer cache lists, what a cache
// that is not a list does, weight sanitising, and generation once the
// attention caches are quantised. Its logits against the independent
// forward pass and its cached decoding are in DenseFamilyForwardTests.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/BaichuanM1.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// Two layers, the second sliding (window 8) with its own head counts.
const std::string baseConfig = R"({"vocab_size": 320, "hidden_size": 64, "intermediate_size": 128,
  "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "rope_theta": 10000.0,
  "sliding_window": 8, "sliding_window_layers": [1], "conv_window": 2, "rms_norm_eps": 1.52587890625e-05,
  "num_swa_attention_heads": 2, "num_swa_key_value_heads": 1, "tie_word_embeddings": false})";

// Builds through the type name, as a loaded folder would, with `extra` merged over the base
// record. The result is null if the name were to produce another model class.
std::shared_ptr<BaichuanM1Model> makeModel(const std::string& extra = "{}") {
  return std::dynamic_pointer_cast<BaichuanM1Model>(createModel("baichuan_m1", withMembers(baseConfig, extra)));
}

// Converts to Float32 first, so that results in another float type can be compared with plain
// float vectors.
std::vector<float> values(const arrays::Array& a) {
  return arrays::astype(a, arrays::Dtype::Float32).toVector<float>();
}

}  // namespace

// Decoding is strict about the required keys, and the two sliding head counts are the ones that
// may be missing.
TEST(BaichuanM1Configuration, RequiredKeysOptionalHeadCountsAndEncoding) {
  for (const char* key : {"vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                          "num_key_value_heads", "rope_theta", "sliding_window", "sliding_window_layers", "conv_window",
                          "rms_norm_eps", "tie_word_embeddings"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(BaichuanM1Configuration::decode(withMembers(baseConfig, std::string(R"({")") + key + R"(": null})")),
                 DecodingError);
  }
  // A fractional layer index is refused, not rounded.
  EXPECT_THROW(BaichuanM1Configuration::decode(withMembers(baseConfig, R"({"sliding_window_layers": [1.5]})")),
               DecodingError);

  // A null counts as absent, and an absent count is left out when encoding instead of being
  // written as null.
  const auto plain = BaichuanM1Configuration::decode(
      withMembers(baseConfig, R"({"num_swa_attention_heads": null, "num_swa_key_value_heads": null})"));
  EXPECT_FALSE(plain.swaAttentionHeads);
  EXPECT_FALSE(plain.swaKvHeads);
  EXPECT_EQ(plain.encode().count("num_swa_attention_heads"), 0u);

  const PlainValue full = BaichuanM1Configuration::decode(PlainValue::parse(baseConfig)).encode();
  // Collected into a vector, so the comparison covers the order in which the keys are written as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                      "num_key_value_heads", "rope_theta", "sliding_window", "sliding_window_layers", "conv_window",
                      "rms_norm_eps", "num_swa_attention_heads", "num_swa_key_value_heads", "tie_word_embeddings"}));
  EXPECT_EQ(full, PlainValue::parse(baseConfig));
}

// Each patch breaks one rule on its own, and the error must come from making the model, before any
// call.
TEST(BaichuanM1Configuration, UnbuildableSettingsAreRefusedBeforeAnythingIsBuilt) {
  // A few of the numbers: 3 key/value heads do not divide the sliding layer's 2 heads; 64 is not a
  // multiple of 5; and a vocabulary of 2^62 times a width of 64 exceeds a 64-bit count. The
  // sliding head count is reported under the plain name num_attention_heads.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"num_hidden_layers": -1})", "num_hidden_layers must not be negative"},
      {R"({"num_attention_heads": 0})", "num_attention_heads must be positive"},
      {R"({"num_swa_attention_heads": 0})", "num_attention_heads must be positive"},
      {R"({"num_swa_key_value_heads": 3})", "num_attention_heads must be a multiple of num_key_value_heads"},
      {R"({"num_attention_heads": 5, "num_key_value_heads": 5})", "hidden_size must be a multiple"},
      {R"({"conv_window": 1})", "conv_window must be at least 2"},
      {R"({"vocab_size": 4611686018427387904})", "layer sizes overflow"},
  };
  for (const auto& [patch, text] : cases) {
    SCOPED_TRACE(patch);
    EXPECT_THAT(errorText<ModelFactoryError>([&] { makeModel(patch); }), HasSubstr(text));
  }
  // Sliding-window head counts matter only when some layer slides.
  EXPECT_NO_THROW(makeModel(R"({"sliding_window_layers": [7], "num_swa_key_value_heads": 3})"));
}

// The packed projection yields queries, keys and values in one row, so its output size is the
// hidden size plus twice the key/value width.
TEST(BaichuanM1Model, SlidingLayersHaveTheirOwnHeadsAndFallBackToTheOthers) {
  const auto shapes = parameterShapes(*makeModel());
  // Full layer: 4 heads of 16, 2 key/value heads; sliding layer: 2 heads of
  // 32, 1 key/value head.
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.W_pack.weight"), (arrays::Shape{64 + 2 * 2 * 16, 64}));
  // This is 64 + 64 = 128, the same as layer 0's 64 + 2 * 32. The shape alone does not show which
  // head counts were used; the convolution weights below do.
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.W_pack.weight"), (arrays::Shape{64 + 2 * 1 * 32, 64}));
  // The third axis counts the key/value heads and the last one the taps, so each head has its own
  // pair of taps.
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.conv_k"), (arrays::Shape{1, 1, 2, 1, 2}));
  // The sliding layer has a single key/value head, which is where its shape departs from layer
  // 0's.
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.conv_v"), (arrays::Shape{1, 1, 1, 1, 2}));
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.o_proj.weight"), (arrays::Shape{64, 64}));
  EXPECT_EQ(shapes.at("lm_head.weight"), (arrays::Shape{320, 64}));
  for (const char* key : {"model.embed_tokens.weight", "model.norm.weight", "model.layers.1.mlp.gate_proj.weight",
                          "model.layers.1.input_layernorm.weight", "model.layers.1.post_attention_layernorm.weight"})
    EXPECT_EQ(shapes.count(key), 1u) << key;

  // With both sliding counts null, layer 1 must take the configuration's 4 and 2 heads while it
  // goes on sliding.
  auto fallback = makeModel(R"({"num_swa_attention_heads": null, "num_swa_key_value_heads": null,
                                "tie_word_embeddings": true})");
  // The casts are unchecked: they hold as long as the layer's "self_attn" child is the Baichuan
  // attention.
  const auto& attention =
      static_cast<const BaichuanM1Attention&>(*fallback->child("model")->children("layers")[1]->child("self_attn"));
  EXPECT_TRUE(attention.isSWA());
  EXPECT_EQ(attention.numHeads(), 4);
  EXPECT_EQ(attention.numKVHeads(), 2);
  EXPECT_EQ(parameterShapes(*fallback).count("lm_head.weight"), 0u);
  // One entry per layer, the configuration's count also for sliding layers.
  EXPECT_EQ(makeModel()->kvHeads(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_FALSE(fallback->toolCallFormat());
  EXPECT_FALSE(fallback->reasoningConfig());
  // One entry per layer, sliding or not.
  EXPECT_EQ(fallback->loraLayers().size(), 2u);
}

// Each output row is 2 times the current row plus 0.5 times the row before it. Only the first row
// depends on what came before the call.
TEST(BaichuanM1Convolution, ShiftsInTheStateOrZerosAndUsesTwoTaps) {
  // One head, D = 2; taps 0.5 and 2 (a third tap that must not count).
  const arrays::Array w(std::vector<float>{0.5f, 2.0f, 100.0f}, {1, 1, 1, 1, 3});
  // Three positions with the rows (1, 2), (3, 4) and (5, 6). The second output is therefore 2 * 3
  // + 0.5 * 1 = 6.5 and 2 * 4 + 0.5 * 2 = 9.
  const arrays::Array u(std::vector<float>{1, 2, 3, 4, 5, 6}, {1, 1, 3, 2});
  // Prefill without a state: a zero row is shifted in.
  EXPECT_EQ(values(baichuanCustomConvolution(u, w, std::nullopt)),
            (std::vector<float>{2, 4, 6 + 0.5f, 8 + 1, 10 + 1.5f, 12 + 2}));
  // With a state it leads the shifted input.
  const arrays::Array state(std::vector<float>{10, 20}, {1, 1, 1, 2});
  // Only the first row changes against the call without a state: 0.5 * 10 and 0.5 * 20 are added
  // to it. The last row of `u` does not reach any other output.
  EXPECT_EQ(values(baichuanCustomConvolution(u, w, state)),
            (std::vector<float>{2 + 5, 4 + 10, 6 + 0.5f, 8 + 1, 10 + 1.5f, 12 + 2}));
  // One position: the state alone is the shifted input.
  const arrays::Array one(std::vector<float>{7, 8}, {1, 1, 1, 2});
  // The shape of a decoding step: 2 * 7 + 0.5 * 10 = 19 and 2 * 8 + 0.5 * 20 = 26. If the state
  // were dropped, decoding token by token would drift from a whole pass.
  EXPECT_EQ(values(baichuanCustomConvolution(one, w, state)), (std::vector<float>{14 + 5, 16 + 10}));
}

// The order inside the list matters: the convolution state is entry 0 and the attention cache is
// entry 1, and other tests here index them that way.
TEST(BaichuanM1Model, EachLayerGetsAStateCacheBesideItsAttentionCache) {
  // The middle layer slides, so there is a full layer on both sides of it to show that the choice
  // is made per layer.
  auto model = makeModel(R"({"num_hidden_layers": 3, "sliding_window_layers": [1]})");
  const auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 3u);
  for (std::size_t i = 0; i < caches.size(); ++i) {
    const auto* list = dynamic_cast<const LMCommon::CacheList*>(caches[i].get());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_NE(dynamic_cast<const LMCommon::MambaCache*>((*list)[0].get()), nullptr);
    // Null for a full layer; the branch below decides which outcome is right for this index.
    const auto* rotating = dynamic_cast<const LMCommon::RotatingKVCache*>((*list)[1].get());
    if (i == 1) {
      ASSERT_NE(rotating, nullptr);
      // The rotating cache is bounded by sliding_window from the base record.
      EXPECT_EQ(rotating->maxSize(), 8);
    } else {
      EXPECT_NE(dynamic_cast<const LMCommon::KVCacheSimple*>((*list)[1].get()), nullptr);
    }
  }
  // Layer 1 still slides here, so a window of no positions is refused when the model is made,
  // without waiting for newCache.
  EXPECT_THROW(makeModel(R"({"sliding_window": 0})"), LMCommon::ModelFactoryError);
  // Without a sliding layer the window is never looked at.
  EXPECT_NO_THROW(makeModel(R"({"sliding_window": 0, "sliding_window_layers": []})")->newCache(nullptr));
}

// The state must hold the raw projection. If the convolved rows were kept, the next call would
// apply the taps to them a second time.
TEST(BaichuanM1Model, StatesHoldTheLastKeyAndValueFromBeforeTheConvolution) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::baichuanM1;
  // With one layer the input of the attention is just the normed embedding, so the expected state
  // can be worked out from the weights.
  options.layers = 1;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = dynamic_cast<BaichuanM1Model&>(*context.model);
  auto caches = model.newCache(nullptr);
  // Token 9 comes last, so only its embedding is needed for the comparison below.
  const std::vector<std::int32_t> tokens = {5, 77, 130, 9};
  model.callAsFunction(tokenArray(tokens), &caches);

  // Layer 0's packed projection of the normed embedding, read at the last
  // position: keys are columns 64..95, values 96..127 (2 heads of 16).
  const auto& layer = *model.child("model")->children("layers")[0];
  // Takes the embedding row of token 9. The earlier tokens play no part, since the projection
  // works on each position alone.
  const arrays::Array embedded =
      arrays::take(model.child("model")->child("embed_tokens")->parameter("weight"), arrays::Array(9), 0);
  const arrays::Array normed =
      static_cast<const RMSNorm&>(*layer.child("input_layernorm"))(arrays::reshape(embedded, {1, 1, 64}));
  // The weight is stored as outputs by inputs, so it is transposed to multiply a row vector from
  // the left.
  const std::vector<float> packed =
      values(arrays::matmul(normed, arrays::transpose(layer.child("self_attn")->child("W_pack")->parameter("weight"))));
  // Entry 0 of the layer's list; the dynamic cast throws if the state cache is not there.
  const auto& states =
      dynamic_cast<const LMCommon::MambaCache&>(*static_cast<const LMCommon::CacheList&>(*caches[0])[0]);
  // Four tokens went in, but the third axis is 1: a single position is carried over, as the first
  // tap reaches back by one.
  ASSERT_EQ(states.slot(0).shape(), (arrays::Shape{1, 2, 1, 16}));
  ASSERT_EQ(states.slot(1).shape(), (arrays::Shape{1, 2, 1, 16}));
  const std::vector<float> keys = values(states.slot(0)), stored = values(states.slot(1));
  // The 32 values are 2 heads of 16, in the same order as in the packed row. Columns 0 to 63 are
  // the queries and have no counterpart in the state.
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(keys[i], packed[64 + i], 1e-4f) << i;
    EXPECT_NEAR(stored[i], packed[96 + i], 1e-4f) << i;
  }
}

// A cache that is not a list is ignored for reading, for writing and for the position offset.
TEST(BaichuanM1Model, ACacheThatIsNotAListIsLeftAloneAndAddsNoOffset) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::baichuanM1;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  // The reference result, computed with no caches at all.
  const std::vector<float> plain = logitValues(context.model->callAsFunction(tokenArray({3, 4, 5}), nullptr));
  // Plain attention caches where the model expects a pair per layer; one of them is filled below
  // and the other stays empty.
  LMCommon::LanguageModel::Caches simple = {std::make_shared<LMCommon::KVCacheSimple>(),
                                            std::make_shared<LMCommon::KVCacheSimple>()};
  // The caches already claim earlier positions; they are not read.
  simple[0]->update(arrays::ones({1, 2, 5, 16}), arrays::ones({1, 2, 5, 16}));
  // If the five claimed positions entered the attention, the filled layer would attend to rows of
  // ones and the logits would move.
  const std::vector<float> withSimple = logitValues(context.model->callAsFunction(tokenArray({3, 4, 5}), &simple));
  ASSERT_EQ(withSimple.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(withSimple[i], plain[i], 1e-5f) << i;
  // Still the 5 from the manual update: the call appended none of its three tokens. The second
  // cache stays at 0 for the same reason.
  EXPECT_EQ(simple[0]->offset(), 5);
  EXPECT_EQ(simple[1]->offset(), 0);
}

// A head stored without quantisation is brought to rows of unit length once, while the weights are
// sanitised.
TEST(BaichuanM1Model, SanitizeNormalisesAPlainHeadToFloatRows) {
  auto untied = makeModel();
  // The rows are (3, 4, 0) and (0, 0, 2), with lengths 5 and 2. Float16 input makes the change of
  // type visible.
  const arrays::Array head =
      arrays::astype(arrays::Array(std::vector<float>{3, 4, 0, 0, 0, 2}, {2, 3}), arrays::Dtype::Float16);
  const auto sanitized = untied->sanitize(LMCommon::WeightMap{{"lm_head.weight", head}});
  const arrays::Array& out = sanitized.at("lm_head.weight");
  EXPECT_EQ(out.dtype(), arrays::Dtype::Float32);
  const std::vector<float> rows = values(out);
  // The small term is added to the length before dividing, which also keeps a row of zeros from
  // becoming a division by zero.
  const std::vector<float> expected = {3 / (5 + 1e-7f), 4 / (5 + 1e-7f), 0, 0, 0, 2 / (2 + 1e-7f)};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_FLOAT_EQ(rows[i], expected[i]) << i;

  // A quantised head is left as it is stored.
  const LMCommon::WeightMap quantised = {{"lm_head.weight", head}, {"lm_head.scales", arrays::ones({2, 1})}};
  // The scales entry beside the weight marks it as quantised. Its stored numbers are then not
  // plain rows, so normalising them would spoil the head; the unchanged Float16 type shows it was
  // skipped.
  EXPECT_EQ(untied->sanitize(quantised).at("lm_head.weight").dtype(), arrays::Dtype::Float16);
  // A tied model drops the head.
  EXPECT_EQ(
      makeModel(R"({"tie_word_embeddings": true})")->sanitize(LMCommon::WeightMap{{"lm_head.weight", head}}).size(),
      0u);
}

// The attention child goes through the shared attention routine, so once the
// storage quantises it (inside the cache lists) generation goes on. Heads of
// 32 (a group size fits them); the sliding layer's rotating cache stays.
TEST(BaichuanM1Model, GenerationGoesOnAfterTheAttentionCachesAreQuantised) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::baichuanM1;
  options.attentionHeads = 2;
  options.kvHeads = 2;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 8;
  // Eight-bit quantisation, due once a cache has passed the start set on the next line. The
  // prompt's 6 tokens are already beyond 4, so part of the generation runs on the quantised cache.
  parameters.kvBits = 8;
  parameters.quantizedKVStart = 4;
  LMCommon::TokenIterator iterator(arrays::Array(std::vector<std::int64_t>{5, 17, 42, 8, 99, 23}), context.model,
                                   std::nullopt, parameters);
  // Counts tokens until the iterator ends. A failure after the switch would throw or stop short of
  // maxTokens.
  std::size_t produced = 0;
  while (iterator.next()) ++produced;
  EXPECT_EQ(produced, 8u);
  // Layer 0 is the full layer. Its attention cache has been replaced inside the list, at the same
  // index.
  const auto& first = dynamic_cast<const LMCommon::CacheList&>(*iterator.cache()[0]);
  EXPECT_NE(dynamic_cast<const LMCommon::QuantizedKVCache*>(first[1].get()), nullptr);
  // The convolution state beside it keeps its type, since it holds no attention history to
  // quantise.
  EXPECT_NE(dynamic_cast<const LMCommon::MambaCache*>(first[0].get()), nullptr);
}

// One token at a time, larger chunks and no cache at all must give the same logits, though each of
// them enforces the window differently.
TEST(BaichuanM1Model, SlidingLayersSeeOnlyTheirWindowHoweverThePromptIsFed) {
  // The tiny folder's sliding layer has a window of 16; the prompt is longer.
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::baichuanM1;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = dynamic_cast<BaichuanM1Model&>(*context.model);
  std::vector<std::int32_t> tokens;
  // A fixed pattern of 40 ids below 300, without repeats because 37 shares no factor with 300. It
  // starts 11, 48, 85.
  for (std::int32_t i = 0; i < 40; ++i) tokens.push_back((i * 37 + 11) % 300);

  // Logits at every position, feeding the prompt in chunks of `chunk` tokens.
  auto logitsInChunks = [&](std::size_t chunk) {
    // Fresh caches for each run; positions left over from an earlier chunk size would shift the
    // whole comparison.
    auto caches = model.newCache(nullptr);
    std::vector<float> out;
    for (std::size_t at = 0; at < tokens.size(); at += chunk) {
      // The last piece is clipped to what remains: chunks of 17 give 17, 17 and 6 tokens.
      std::vector<std::int32_t> piece(tokens.begin() + at, tokens.begin() + std::min(tokens.size(), at + chunk));
      const auto v = logitValues(model.callAsFunction(tokenArray(piece), &caches));
      // The logits of each piece are appended, so the result covers all 40 positions whatever the
      // chunk size.
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  };
  // The reference: with one token per call the rotating cache alone limits what a sliding layer
  // sees.
  const std::vector<float> stepwise = logitsInChunks(1);
  // Here no cache can drop old positions, so the window has to come from the attention mask.
  const std::vector<float> uncached = logitValues(model.callAsFunction(tokenArray(tokens), nullptr));
  // Sizes below the window of 16, equal to it, one above it, and the whole prompt at once. Above
  // the window, a single call carries tokens that its own last position must not see.
  for (std::size_t chunk : {2u, 5u, 16u, 17u, 40u}) {
    SCOPED_TRACE(chunk);
    const std::vector<float> chunked = logitsInChunks(chunk);
    // Stops the test on a mismatch, because the loop below indexes both vectors with the same
    // counter.
    ASSERT_EQ(chunked.size(), stepwise.size());
    float worst = 0;
    // Keeps the largest difference, so a deviation is reported once per chunk size instead of once
    // per logit.
    for (std::size_t i = 0; i < chunked.size(); ++i) worst = std::max(worst, std::abs(chunked[i] - stepwise[i]));
    EXPECT_LT(worst, 1e-3f);
  }
  ASSERT_EQ(uncached.size(), stepwise.size());
  float worst = 0;
  for (std::size_t i = 0; i < uncached.size(); ++i) worst = std::max(worst, std::abs(uncached[i] - stepwise[i]));
  EXPECT_LT(worst, 1e-3f);
}
