/*
 * Decodes small Starcoder2 configurations, builds models from them and inspects the result without
 * running a forward pass. One base record holds just the five required sizes, and a JSON patch
 * laid over it sets up each case. The decoded record is checked directly first; the model built
 * from it is then checked through its parameter shapes, its child modules and the weight keys its
 * sanitising keeps. Refused sizes go through the factory instead, because the expected error type
 * belongs to it.
 */
#include "FamilyTestSupport.hpp"

#include <LMText/decoders/LayerNorm.hpp>
#include <LMText/families/dense/Starcoder2.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;

namespace {

// Four heads over width 64 give a head size of 16, and two key-value heads make the key and value
// projections 32 wide. The shapes below depend on these numbers.
constexpr const char* starcoderBase = R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
  "num_attention_heads": 4, "num_key_value_heads": 2})";

}  // namespace

TEST(Starcoder2Configuration, DefaultsAndTheRequiredKeyValueHeads) {
  const Starcoder2Configuration c = Starcoder2Configuration::decode(withMembers(starcoderBase, "{}"));
  EXPECT_EQ(c.vocabularySize, 49152);
  EXPECT_FLOAT_EQ(c.ropeTheta, 100000.0f);
  EXPECT_FLOAT_EQ(c.normEpsilon, 1e-5f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.normType, "layer_norm");
  EXPECT_EQ(c.maxPositionEmbeddings, 16384);
  EXPECT_FALSE(c.headDimensions || c.ropeScaling || c.attentionBias);

  for (const char* key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "num_key_value_heads"}) {
    // A decode that succeeds records a failure without ending the loop, so the remaining keys are
    // still tried. An exception of another type is not caught here and fails the test.
    try {
      Starcoder2Configuration::decode(withMembers(starcoderBase, std::string(R"({")") + key + R"(": null})"));
      ADD_FAILURE() << "decoded without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.missingKey(), key);
    }
  }
}

TEST(Starcoder2Model, BiasesEverywhereLayerNormsWhateverTheNormTypeAndATiedHead) {
  const Starcoder2Model model(
      Starcoder2Configuration::decode(withMembers(starcoderBase, R"({"vocab_size": 320, "norm_type": "rms_norm"})")));
  const auto s = parameterShapes(model);
  const std::string p = "model.layers.1.";
  EXPECT_EQ(s.at(p + "self_attn.q_proj.weight"), (arrays::Shape{64, 64}));
  EXPECT_EQ(s.at(p + "self_attn.q_proj.bias"), (arrays::Shape{64}));
  // Weights are stored as output by input: 2 key-value heads times 16 gives 32 rows, against 64
  // for the queries.
  EXPECT_EQ(s.at(p + "self_attn.k_proj.weight"), (arrays::Shape{32, 64}));
  EXPECT_EQ(s.at(p + "self_attn.k_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(s.at(p + "self_attn.v_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(s.at(p + "self_attn.o_proj.bias"), (arrays::Shape{64}));
  EXPECT_EQ(s.at(p + "mlp.c_fc.weight"), (arrays::Shape{96, 64}));
  EXPECT_EQ(s.at(p + "mlp.c_fc.bias"), (arrays::Shape{96}));
  EXPECT_EQ(s.at(p + "mlp.c_proj.bias"), (arrays::Shape{64}));
  for (const char* norm : {"model.layers.1.input_layernorm", "model.layers.1.post_attention_layernorm", "model.norm"})
    EXPECT_EQ(s.at(std::string(norm) + ".bias"), (arrays::Shape{64})) << norm;
  // A bias alone does not prove the class of a norm, so the modules themselves are cast.
  const auto inner = model.child("model");
  const auto block = inner->children("layers")[1];
  for (const auto& norm :
       {inner->child("norm"), block->child("input_layernorm"), block->child("post_attention_layernorm")})
    EXPECT_TRUE(std::dynamic_pointer_cast<const LayerNorm>(norm));
  EXPECT_FALSE(s.count("lm_head.weight"));
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2}));

  const auto& attention =
      static_cast<const DenseAttention&>(*model.child("model")->children("layers")[0]->child("self_attn"));
  // The reference cast throws if the rotary embedding is of another class, so the checks below
  // cannot run on the wrong type.
  const auto& rope = dynamic_cast<const LMCommon::RoPE&>(attention.rope());
  EXPECT_EQ(rope.dimensions(), 16);
  EXPECT_FLOAT_EQ(rope.base(), 100000.0f);
  EXPECT_FALSE(rope.traditional());

  const arrays::Array x = arrays::zeros({1});
  const LMCommon::WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", x}, {"lm_head.weight", x}};
  // With a tied head the output weight is dropped, while the rotary frequencies pass through.
  EXPECT_EQ(weightKeys(model.sanitize(weights)),
            (std::vector<std::string>{"model.layers.0.self_attn.rotary_emb.inv_freq"}));
  const Starcoder2Model untied(Starcoder2Configuration::decode(
      withMembers(starcoderBase, R"({"vocab_size": 320, "tie_word_embeddings": false})")));
  EXPECT_EQ(parameterShapes(untied).at("lm_head.weight"), (arrays::Shape{320, 64}));
  EXPECT_FALSE(parameterShapes(untied).count("lm_head.bias"));
  // The same input keeps both keys once the head has a weight of its own.
  EXPECT_EQ(weightKeys(untied.sanitize(weights)), weightKeys(weights));

  for (const char* extra : {R"({"vocab_size": 0})", R"({"num_attention_heads": 0})"}) {
    SCOPED_TRACE(extra);
    EXPECT_THROW(createModel("starcoder2", withMembers(starcoderBase, extra)), ModelFactoryError);
  }
}
