// EXAONE 4: which layers are local, rotate and get a sliding-window cache;
// a long prompt prefilled in chunks against the windowed reference; the
// configuration's required keys and the tied head.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/Exaone4.hpp>
#include <LMText/SmolLM3.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace LMTextTesting;
using LMText::Exaone4Configuration;
using LMText::Exaone4Model;

namespace {

// Shared base for the tests below, which change it through withMembers. Eight layers let a
// four-letter pattern repeat twice, and four heads of head_dim 8 make up the hidden size of 32. It
// sets no window and no pattern, so each case adds its own.
const char* const exaoneConfig = R"({
  "model_type": "exaone4", "hidden_size": 32, "num_hidden_layers": 8, "intermediate_size": 64,
  "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 64, "num_key_value_heads": 2,
  "max_position_embeddings": 2048, "rope_theta": 10000.0, "head_dim": 8, "tie_word_embeddings": true})";

// Character i stands for layer i, so {true, true, true, false} gives "1110" and a failed
// comparison shows at once which layers differ.
std::string flags(const std::vector<bool>& values) {
  std::string out;
  for (bool v : values) out += v ? '1' : '0';
  return out;
}

}  // namespace

TEST(Exaone4Model, PatternChoosesLocalLayersTheirRotationAndTheirCaches) {
  struct Case {
    const char* name;
    const char* members;
    const char* rotating;  // per layer
    const char* windowed;  // per layer: a sliding-window cache
  };
  // Rotation and windowed caches are decided separately. "LLLG" repeats over the eight layers, so
  // layers 3 and 7 are the global ones. The match is case-sensitive: lower-case letters make no
  // layer local. Without a pattern every layer rotates but none gets a window, and a pattern
  // without a window size still decides rotation while all caches stay unwindowed.
  const Case cases[] = {
      {"LLLG", R"({"sliding_window_pattern": "LLLG", "sliding_window": 4})", "11101110", "11101110"},
      {"lower case", R"({"sliding_window_pattern": "lllg", "sliding_window": 4})", "00000000", "00000000"},
      {"no pattern", R"({"sliding_window": 4})", "11111111", "00000000"},
      {"no window", R"({"sliding_window_pattern": "LLLG"})", "11101110", "00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model =
        std::dynamic_pointer_cast<Exaone4Model>(createModel("exaone4", withMembers(exaoneConfig, c.members)));
    ASSERT_NE(model, nullptr);
    std::vector<bool> rotating, windowed;
    for (const auto& block : model->child("model")->children("layers")) {
      const auto& attention = dynamic_cast<const LMText::FamilyAttention&>(*block->child("self_attn"));
      // A layer that does not rotate holds a NoPE object in place of a rotary embedding, so the
      // object's type gives the answer.
      rotating.push_back(dynamic_cast<const LMText::NoPE*>(&attention.rope()) == nullptr);
    }
    const auto shapes = parameterShapes(*model);
    // The layers normalize after the feed-forward step and have no input norm. The key norm has 8
    // entries, the width of one head, not the full 32.
    EXPECT_EQ(shapes.count("model.layers.0.input_layernorm.weight"), 0u);
    EXPECT_EQ(shapes.at("model.layers.7.post_feedforward_layernorm.weight"), (arrays::Shape{32}));
    EXPECT_EQ(shapes.at("model.layers.7.self_attn.k_norm.weight"), (arrays::Shape{8}));
    auto caches = model->newCache(nullptr);
    ASSERT_EQ(caches.size(), 8u);
    for (const auto& cache : caches) {
      const auto* rotatingCache = dynamic_cast<const LMCommon::RotatingKVCache*>(cache.get());
      windowed.push_back(rotatingCache != nullptr);
      if (rotatingCache) {
        EXPECT_EQ(rotatingCache->maxSize(), 4);
      }
    }
    EXPECT_EQ(flags(rotating), c.rotating);
    EXPECT_EQ(flags(windowed), c.windowed);
  }

  // A window of 0 is refused when the model is created, before any cache could be built with it.
  EXPECT_THROW(
      createModel("exaone4", withMembers(exaoneConfig, R"({"sliding_window_pattern": "LG", "sliding_window": 0})")),
      LMCommon::ModelFactoryError);
}

// Three layers, two of them local with a window of 4, and a 21-token prompt
// prefilled four tokens at a time: the local layers must see only the last
// four positions and the global layer every earlier position, in the
// rotating caches as in the reference.
TEST(Exaone4Model, ALongPromptPrefilledInChunksEqualsTheWindowedReference) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::exaone4;
  options.layers = 3;
  options.seed = 5;
  TinyModelFolder folder(options);
  {
    // The pattern must be on disk before the model and the reference read the folder. Each stream
    // is a temporary that closes at the end of its statement, so reading has ended before the file
    // is truncated. With three layers, "LLG" makes layers 0 and 1 local and layer 2 global.
    nlohmann::ordered_json config;
    std::ifstream(folder.path() / "config.json") >> config;
    config["sliding_window_pattern"] = "LLG";
    std::ofstream(folder.path() / "config.json", std::ios::trunc) << config.dump(1);
  }
  TextModelFactory f;
  auto context = f.load(folder.path());

  // The ids run 11, 48, 85 and so on, wrapping at 300 (i = 8 gives 307 % 300 = 7). As 37 and 300
  // share no factor, all 21 differ, so attending to a wrong position is likely to change the
  // logits.
  std::vector<std::int32_t> prompt;
  for (int i = 0; i < 21; ++i) prompt.push_back((i * 37 + 11) % 300);
  const auto expected = referenceLogits(folder.path(), prompt);

  auto caches = context.model->newCache(nullptr);
  std::vector<arrays::Array> chunks;
  // Makes five chunks of four tokens and a last one of a single token, which std::min keeps inside
  // the prompt. The chunks must run in order on the same caches, since each call continues from
  // the positions stored before it.
  for (std::size_t at = 0; at < prompt.size(); at += 4) {
    const std::vector<std::int32_t> chunk(prompt.begin() + at, prompt.begin() + std::min(at + 4, prompt.size()));
    chunks.push_back(context.model->callAsFunction(tokenArray(chunk), &caches));
  }
  const std::vector<float> chunked = logitValues(arrays::concatenate(chunks, 1));
  // Without caches the window can come only from the attention mask, so comparing both runs with
  // the reference separates a masking error from a cache error.
  const std::vector<float> whole = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  const std::size_t vocabulary = expected[0].size();
  ASSERT_EQ(chunked.size(), prompt.size() * vocabulary);
  double worstChunked = 0, worstWhole = 0, largest = 0;
  for (std::size_t t = 0; t < prompt.size(); ++t)
    for (std::size_t v = 0; v < vocabulary; ++v) {
      worstChunked = std::max(worstChunked, std::abs(chunked[t * vocabulary + v] - expected[t][v]));
      worstWhole = std::max(worstWhole, std::abs(whole[t * vocabulary + v] - expected[t][v]));
      largest = std::max(largest, std::abs(expected[t][v]));
    }
  // The tolerance grows with the logits but never drops below 1e-4: a largest value of 20 allows
  // 2e-3, one of 0.5 still 1e-4.
  EXPECT_LE(worstChunked, 1e-4 * std::max(1.0, largest));
  EXPECT_LE(worstWhole, 1e-4 * std::max(1.0, largest));
}

TEST(Exaone4Configuration, RequiredKeysPatternTypeAndEncoding) {
  for (const char* key : {"head_dim", "max_position_embeddings", "tie_word_embeddings", "rope_theta"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(Exaone4Configuration::decode(withMembers(exaoneConfig, std::string(R"({")") + key + R"(": null})")),
                 LMCommon::DecodingError);
  }
  EXPECT_THROW(Exaone4Configuration::decode(withMembers(exaoneConfig, R"({"sliding_window_pattern": 4})")),
               LMCommon::DecodingError);

  const Exaone4Configuration plain = Exaone4Configuration::decode(LMCommon::PlainValue::parse(exaoneConfig));
  EXPECT_FALSE(plain.slidingWindow || plain.slidingWindowPattern || plain.ropeScaling);
  // An unset optional member is left out of the encoding altogether, not written as null.
  EXPECT_FALSE(plain.encode().contains("sliding_window"));
  const auto patterned = withMembers(exaoneConfig, R"({"sliding_window_pattern": "LLLG", "sliding_window": 128})");
  const auto encoded = Exaone4Configuration::decode(patterned).encode();
  EXPECT_EQ(encoded["sliding_window_pattern"], "LLLG");
  EXPECT_EQ(encoded["sliding_window"], 128);
  // Encoding again after a decode must give the same text, so a member lost or altered on the way
  // shows up here.
  EXPECT_EQ(Exaone4Configuration::decode(encoded).encode().dump(), encoded.dump());
}

TEST(Exaone4Model, TiedModelsDropAStoredHeadAndUntiedOnesKeepIt) {
  LMCommon::WeightMap weights;
  weights.emplace("lm_head.weight", arrays::zeros({64, 32}));
  weights.emplace("model.norm.weight", arrays::zeros({32}));
  const auto tied = createModel("exaone4", LMCommon::PlainValue::parse(exaoneConfig));
  // A tied model reuses the embedding matrix as its output head, so a stored head has no parameter
  // to go to. The same map is passed to the untied model below, whose count of two needs the head
  // entry to be still there after this call.
  EXPECT_EQ(weightKeys(tied->sanitize(weights)), std::vector<std::string>{"model.norm.weight"});
  const auto untied = createModel("exaone4", withMembers(exaoneConfig, R"({"tie_word_embeddings": false})"));
  EXPECT_EQ(weightKeys(untied->sanitize(weights)).size(), 2u);
  // The untied model has a head parameter of its own, vocabulary by hidden size, matching the
  // stored weight.
  EXPECT_EQ(parameterShapes(dynamic_cast<const arrays::nn::Module&>(*untied)).at("lm_head.weight"),
            (arrays::Shape{64, 32}));
}
