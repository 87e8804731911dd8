/*
 * Checks a decoder family in which chosen layers skip rotary positions. A config is a shared JSON
 * base plus overrides; decoding it yields a per-layer list, either given or derived from an
 * interval, and the model turns that list into a rotating or a non-rotating object for each layer.
 * The tests follow this path from the list to the objects, then cover parameter shapes, weight
 * sanitizing and refused sizes. No weights are loaded.
 */
#include "FamilyTestSupport.hpp"

#include <LMText/families/dense/SmolLM3.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;

namespace {

// The key/value head count is left out, so it falls back to the 4 attention heads. Eight layers
// cover two full rounds of the default interval of 4.
constexpr const char* smolBase = R"({"hidden_size": 64, "num_hidden_layers": 8, "intermediate_size": 32,
  "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": 320})";

SmolLM3Configuration smolDecoded(const std::string& extra) {
  return SmolLM3Configuration::decode(withMembers(smolBase, extra));
}

// The casts are unchecked and the layer index is not tested, so it must be below the layer count.
// The reference belongs to the model.
const DenseAttention& attention(const SmolLM3Model& model, std::size_t layer) {
  return static_cast<const DenseAttention&>(
      *static_cast<const DenseModelInner&>(*model.child("model")).layers()[layer]->child("self_attn"));
}

// Which layers of the model skip rotation.
std::vector<std::size_t> unrotatedLayers(const SmolLM3Model& model) {
  // Goes by the type of the object each layer holds, not by the configured list, so it shows what
  // the model really built.
  std::vector<std::size_t> out;
  const std::size_t count = static_cast<const DenseModelInner&>(*model.child("model")).layers().size();
  for (std::size_t i = 0; i < count; ++i)
    if (dynamic_cast<const NoPE*>(&attention(model, i).rope())) out.push_back(i);
  return out;
}

}  // namespace

TEST(SmolLM3Configuration, DefaultsAndTheDerivedLayerList) {
  const SmolLM3Configuration c = smolDecoded("{}");
  EXPECT_EQ(c.modelType, "smollm3");
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FALSE(c.headDimensions || c.maxPositionEmbeddings || c.ropeScaling);
  EXPECT_EQ(c.resolvedHeadDimensions(), 16);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.ropeTraditional || c.attentionBias || c.mlpBias);
  EXPECT_EQ(c.noRopeLayerInterval, 4);
  // 0 marks a layer without rotation. Layer i gets it when i + 1 is a multiple of the interval, so
  // an interval of 4 picks layers 3 and 7, an interval of 1 picks all eight, and 9 lies beyond the
  // last layer and picks none.
  EXPECT_EQ(c.noRopeLayers, (std::vector<std::int64_t>{1, 1, 1, 0, 1, 1, 1, 0}));

  EXPECT_EQ(smolDecoded(R"({"no_rope_layer_interval": 1})").noRopeLayers, std::vector<std::int64_t>(8, 0));
  EXPECT_EQ(smolDecoded(R"({"no_rope_layer_interval": 9})").noRopeLayers, std::vector<std::int64_t>(8, 1));
  // A given list is kept at its own length, without padding to the eight layers.
  EXPECT_EQ(smolDecoded(R"({"no_rope_layers": [1, 0, 1]})").noRopeLayers, (std::vector<std::int64_t>{1, 0, 1}));
  // An interval of 0 is refused only when the list has to be derived.
  EXPECT_THROW(smolDecoded(R"({"no_rope_layer_interval": 0})"), ModelFactoryError);
  EXPECT_NO_THROW(smolDecoded(R"({"no_rope_layer_interval": 0, "no_rope_layers": [1]})"));
  // With zero layers there is nothing to derive, so the interval of 0 does no harm.
  EXPECT_NO_THROW(smolDecoded(R"({"no_rope_layer_interval": 0, "num_hidden_layers": 0})"));

  for (const char* key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "rms_norm_eps", "vocab_size"}) {
    try {
      // Builds an override such as {"hidden_size": null}. A null required key must be reported as
      // missing, under its own name.
      smolDecoded(std::string(R"({")") + key + R"(": null})");
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining keys.
      ADD_FAILURE() << "decoded without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.missingKey(), key);
    }
  }
  // One element of the wrong type refuses the whole list.
  EXPECT_THROW(smolDecoded(R"({"no_rope_layers": [1, "0"]})"), DecodingError);
}

TEST(SmolLM3Model, NoPELayersFollowTheListAndShareOneInstance) {
  struct Case {
    const char* extra;
    std::vector<std::size_t> unrotated;
  };
  const Case cases[] = {
      {"{}", {3, 7}},
      {R"({"no_rope_layer_interval": 1})", {0, 1, 2, 3, 4, 5, 6, 7}},
      {R"({"no_rope_layer_interval": 9})", {}},
      // Layers past the end of a shorter list rotate; 2 and -1 count as
      // rotary; entries past the last layer are ignored.
      {R"({"num_hidden_layers": 4, "no_rope_layers": [1, 0, 1]})", {1}},
      {R"({"num_hidden_layers": 4, "no_rope_layers": [2, -1, 0, 1]})", {2}},
      {R"({"num_hidden_layers": 2, "no_rope_layers": [1, 0, 0, 0]})", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const SmolLM3Model model(smolDecoded(c.extra));
    EXPECT_EQ(unrotatedLayers(model), c.unrotated);
  }
  const SmolLM3Model model(smolDecoded("{}"));
  // Compares addresses, not values: both layers must hold the very same object.
  EXPECT_EQ(&attention(model, 3).rope(), &attention(model, 7).rope());
  const auto* rope = dynamic_cast<const LMCommon::RoPE*>(&attention(model, 0).rope());
  ASSERT_NE(rope, nullptr);
  EXPECT_EQ(rope->dimensions(), 16);

  // The unrotated layer returns its input itself, at any offset.
  const arrays::Array x = arrays::ones({1, 4, 3, 16});
  // Both call forms are tried, with a plain integer offset and with an array of offsets. A real
  // rotation at these nonzero offsets would change a tensor of ones.
  const NoPE nope;
  EXPECT_EQ(nope(x, 17).toVector<float>(), x.toVector<float>());
  EXPECT_EQ(nope(x, arrays::Array(std::vector<std::int32_t>{5}, {1})).toVector<float>(), x.toVector<float>());
}

TEST(SmolLM3Model, HeadSizeBiasesScalingAndSanitizing) {
  const SmolLM3Model plain(smolDecoded("{}"));
  auto s = parameterShapes(plain);
  EXPECT_EQ(s.at("model.layers.0.self_attn.q_proj.weight"), (arrays::Shape{64, 64}));
  for (const auto& [key, shape] : s) EXPECT_FALSE(key.ends_with(".bias")) << key;
  EXPECT_FALSE(s.count("lm_head.weight"));
  EXPECT_EQ(plain.kvHeads(), std::vector<std::int64_t>(8, 4));

  // Sets every option away from its default at once. Queries become 4 * 32 = 128 wide, and keys
  // and values 2 * 32 = 64.
  const SmolLM3Model wide(smolDecoded(R"({"head_dim": 32, "num_key_value_heads": 2, "attention_bias": true,
                                     "mlp_bias": true, "tie_word_embeddings": false, "num_hidden_layers": 1,
                                     "rope_scaling": {"type": "linear", "factor": 4.0}, "rope_theta": 5000})"));
  s = parameterShapes(wide);
  const std::string p = "model.layers.0.";
  EXPECT_EQ(s.at(p + "self_attn.q_proj.weight"), (arrays::Shape{128, 64}));
  EXPECT_EQ(s.at(p + "self_attn.q_proj.bias"), (arrays::Shape{128}));
  EXPECT_EQ(s.at(p + "self_attn.k_proj.bias"), (arrays::Shape{64}));
  EXPECT_EQ(s.at(p + "self_attn.o_proj.bias"), (arrays::Shape{64}));
  // The gate and up projections output the intermediate size of 32, while the down projection
  // returns to the hidden size of 64, and each bias matches its output.
  EXPECT_EQ(s.at(p + "mlp.gate_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(s.at(p + "mlp.up_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(s.at(p + "mlp.down_proj.bias"), (arrays::Shape{64}));
  EXPECT_EQ(s.at("lm_head.weight"), (arrays::Shape{320, 64}));
  EXPECT_FLOAT_EQ(attention(wide, 0).scale(), 1.0f / std::sqrt(32.0f));
  // The rope scaling is kept but never applied.
  const auto& rope = dynamic_cast<const LMCommon::RoPE&>(attention(wide, 0).rope());
  // Had the factor of 4 been applied, the scale would be 0.25.
  EXPECT_FLOAT_EQ(rope.scale(), 1.0f);
  EXPECT_FLOAT_EQ(rope.base(), 5000.0f);
  EXPECT_EQ(rope.dimensions(), 32);

  const arrays::Array x = arrays::zeros({1});
  const LMCommon::WeightMap weights = {
      {"model.layers.0.self_attn.rotary_emb.inv_freq", x}, {"lm_head.weight", x}, {"model.norm.weight", x}};
  // Rotary frequencies go in both models, whereas the head's weight goes only in the tied one.
  EXPECT_EQ(weightKeys(plain.sanitize(weights)), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(weightKeys(wide.sanitize(weights)), (std::vector<std::string>{"lm_head.weight", "model.norm.weight"}));

  for (const char* extra : {R"({"vocab_size": 0})", R"({"num_attention_heads": 0})"}) {
    SCOPED_TRACE(extra);
    EXPECT_THROW(createModel("smollm3", withMembers(smolBase, extra)), ModelFactoryError);
  }
}
