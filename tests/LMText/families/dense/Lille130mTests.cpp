// Lille-130m's configuration keys, feed-forward width and sanitising (its
// forward pass is checked against the reference with the other families).
#include "FamilyTestSupport.hpp"

#include <LMText/families/dense/Lille130m.hpp>

#include <LMCommon/json/DecodingError.hpp>

#include <gtest/gtest.h>

using namespace LMTextTesting;
using LMText::Lille130mConfiguration;

namespace {

// The epsilon 0.25 has an exact binary form, so it survives the encode round trip even if held in
// single precision.
const char* const lilleConfig = R"({"model_type": "lille-130m", "block_size": 512, "layer_norm_eps": 0.25,
  "n_embd": 64, "n_head": 4, "n_kv_heads": 2, "n_layer": 2, "rope_theta": 10000.0, "vocab_size": 64})";

}  // namespace

TEST(Lille130mConfiguration, EveryKeyIsRequiredAndTheWidthFollowsTheEmbedding) {
  for (const char* key : {"model_type", "block_size", "layer_norm_eps", "n_embd", "n_head", "n_kv_heads", "n_layer",
                          "rope_theta", "vocab_size"}) {
    SCOPED_TRACE(key);
    // The override gives one key as null and leaves the other eight as they were, so a failure
    // points at a single key.
    EXPECT_THROW(Lille130mConfiguration::decode(withMembers(lilleConfig, std::string(R"({")") + key + R"(": null})")),
                 LMCommon::DecodingError);
  }
  const auto config = Lille130mConfiguration::decode(LMCommon::PlainValue::parse(lilleConfig));
  EXPECT_EQ(config.encode().dump(), LMCommon::PlainValue::parse(lilleConfig).dump());

  // The expected widths fit 8/3 of the hidden size rounded to the nearest multiple of 256: 640
  // gives 1706.7, which goes to 1792. For 32 the value 85.3 would round to 0, and the width is
  // held at 1.
  const std::pair<std::int64_t, std::int64_t> widths[] = {{576, 1536}, {640, 1792}, {64, 256}, {32, 1}};
  for (const auto& [hidden, width] : widths) {
    Lille130mConfiguration c = config;
    c.hiddenSize = hidden;
    EXPECT_EQ(c.mlpWidth(), width) << hidden;
  }
}

TEST(Lille130mModel, TreeUnderTransformerAndSanitizing) {
  const auto model = createModel("lille-130m", LMCommon::PlainValue::parse(lilleConfig));
  const auto shapes = parameterShapes(dynamic_cast<const arrays::nn::Module&>(*model));
  // One projection yields queries, keys and values. Heads are 64 / 4 = 16 wide, so it has 4 * 16 +
  // 2 * 16 + 2 * 16 = 128 rows.
  EXPECT_EQ(shapes.at("transformer.layers.1.attention.qkv_proj.weight"), (arrays::Shape{128, 64}));
  EXPECT_EQ(shapes.at("transformer.layers.1.attention.out_proj.weight"), (arrays::Shape{64, 64}));
  EXPECT_EQ(shapes.at("transformer.layers.1.feed_forward.gate_proj.weight"), (arrays::Shape{256, 64}));
  EXPECT_EQ(shapes.at("transformer.layers.1.feed_forward.norm.weight"), (arrays::Shape{64}));
  EXPECT_EQ(shapes.count("lm_head.weight"), 0u);

  LMCommon::WeightMap weights;
  weights.emplace("lm_head.weight", arrays::zeros({64, 64}));
  weights.emplace("transformer.layers.0.attention.rotary_emb.cos_cached", arrays::zeros({4}));
  weights.emplace("transformer.norm.weight", arrays::zeros({64}));
  // The tree has no lm_head.weight, so a head found in a checkpoint is dropped, as are cached
  // rotary tables.
  EXPECT_EQ(weightKeys(model->sanitize(weights)), std::vector<std::string>{"transformer.norm.weight"});
}
