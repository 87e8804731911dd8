/*
 * Decodes small JSON configurations for Phi and Phi-3 and builds models from them, then checks
 * parameter shapes, rotary layers, kept weights and refusals. Most tests merge a patch over a
 * constant base, where a null stands for a missing key. A value that cannot be read gives a
 * DecodingError, while one that reads but cannot be built gives a ModelFactoryError. One test
 * loads model folders in two weight formats and compares their logits, and the last asks the
 * factory for four families and checks their shared conventions.
 */
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/dense/Phi.hpp>
#include <LMText/families/dense/Phi3.hpp>
#include <LMText/families/dense/SmolLM3.hpp>
#include <LMText/families/dense/Starcoder2.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/SuScaledRoPE.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;

namespace {

// Phi-2's head shape (D = 80, 40% rotated = 32 features) at two heads.
constexpr const char* phiBase = R"({"max_position_embeddings": 2048, "vocab_size": 320, "hidden_size": 160,
  "num_attention_heads": 2, "num_hidden_layers": 2, "partial_rotary_factor": 0.4, "intermediate_size": 96,
  "layer_norm_eps": 1e-5})";

// Phi-3-mini's head shape (D = 96) at four query and two key/value heads.
constexpr const char* phi3Base = R"({"hidden_size": 384, "num_hidden_layers": 1, "intermediate_size": 128,
  "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 320,
  "max_position_embeddings": 131072, "original_max_position_embeddings": 4096})";

// The cast is unchecked and the result borrows from the model, so the model must live as long as
// the reference is used. The layer index must exist; the base configuration has two layers.
const PhiAttention& phiAttention(const PhiModel& model, std::size_t layer = 0) {
  return static_cast<const PhiAttention&>(*model.child("model")->children("layers")[layer]->child("self_attn"));
}

// Looks at layer 0 only, the single layer of the Phi-3 base. The reference is valid as long as the
// model is.
const Phi3Attention& phi3Attention(const Phi3Model& model) {
  return static_cast<const Phi3Attention&>(*model.child("model")->children("layers")[0]->child("self_attn"));
}

}  // namespace

TEST(PhiConfiguration, RequiredKeysAndDefaults) {
  const PhiConfiguration c = PhiConfiguration::decode(withMembers(phiBase, "{}"));
  // The base has no "num_key_value_heads", so the count follows the 2 query heads.
  EXPECT_EQ(c.kvHeads, 2);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  // 160 / 2 = 80 features per head, of which 0.4 x 80 = 32 are rotated.
  EXPECT_EQ(c.resolvedHeadDimensions(), 80);
  EXPECT_EQ(c.rotaryDimensions(), 32);
  EXPECT_EQ(c.maxPositionEmbeddings, 2048);
  EXPECT_FALSE(c.headDimensions || c.ropeScaling);

  for (const char* key : {"max_position_embeddings", "vocab_size", "hidden_size", "num_attention_heads",
                          "num_hidden_layers", "partial_rotary_factor", "intermediate_size", "layer_norm_eps"}) {
    SCOPED_TRACE(key);
    // A try block is used since the exception itself is inspected: it must carry the missing key,
    // not just be thrown. Decoding that succeeds is recorded as a failure and the loop goes on.
    try {
      PhiConfiguration::decode(withMembers(phiBase, std::string(R"({")") + key + R"(": null})"));
      ADD_FAILURE() << "decoded without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.missingKey(), key);
    }
  }
  // A number written as a string is refused, not converted.
  EXPECT_THROW(PhiConfiguration::decode(withMembers(phiBase, R"({"partial_rotary_factor": "0.4"})")), DecodingError);
}

TEST(PhiModel, BuildsBiasedProjectionsLayerNormsAndAHeadWithABias) {
  const PhiModel model(PhiConfiguration::decode(withMembers(phiBase, "{}")));
  const auto s = parameterShapes(model);
  // Looks at the last of the two layers.
  const std::string p = "model.layers.1.";
  // Without "num_key_value_heads" every query head has its own key/value head.
  for (const char* projection : {"q_proj", "k_proj", "v_proj", "dense"}) {
    EXPECT_EQ(s.at(p + "self_attn." + projection + ".weight"), (arrays::Shape{160, 160})) << projection;
    EXPECT_EQ(s.at(p + "self_attn." + projection + ".bias"), (arrays::Shape{160})) << projection;
  }
  // Shapes are output by input: 160 features go to 96 and back to 160.
  EXPECT_EQ(s.at(p + "mlp.fc1.weight"), (arrays::Shape{96, 160}));
  EXPECT_EQ(s.at(p + "mlp.fc1.bias"), (arrays::Shape{96}));
  EXPECT_EQ(s.at(p + "mlp.fc2.bias"), (arrays::Shape{160}));
  for (const char* norm : {"model.layers.1.input_layernorm", "model.final_layernorm"}) {
    EXPECT_EQ(s.at(std::string(norm) + ".weight"), (arrays::Shape{160})) << norm;
    EXPECT_EQ(s.at(std::string(norm) + ".bias"), (arrays::Shape{160})) << norm;
  }
  // A layer has a single norm, counted once in the total below.
  EXPECT_FALSE(s.count(p + "post_attention_layernorm.weight"));
  EXPECT_EQ(s.at("lm_head.weight"), (arrays::Shape{320, 160}));
  // The head has a bias, one value for each of the 320 tokens.
  EXPECT_EQ(s.at("lm_head.bias"), (arrays::Shape{320}));
  // Per layer four biased projections, the norm and two biased MLP layers;
  // then the embedding, the final norm and the head.
  EXPECT_EQ(s.size(), 2u * 14u + 5u);
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2, 2}));

  const LMCommon::RoPE& rope = phiAttention(model).rope();
  EXPECT_EQ(rope.dimensions(), 32);
  EXPECT_FALSE(rope.traditional());
  EXPECT_FLOAT_EQ(rope.base(), 10000.0f);
  // With factor 1.0 the whole head of 80 rotates. The temporary model lives until the end of this
  // statement, which is long enough for the borrowed reference.
  EXPECT_EQ(phiAttention(PhiModel(PhiConfiguration::decode(withMembers(phiBase, R"({"partial_rotary_factor": 1.0})"))))
                .rope()
                .dimensions(),
            80);

  EXPECT_EQ(model.loraLayers().size(), 2u);
  // The keys are relative to a layer and name its six linear projections; the norm is left out.
  EXPECT_THAT(model.loraDefaultKeys(),
              testing::UnorderedElementsAre("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                            "self_attn.dense", "mlp.fc1", "mlp.fc2"));
  // Nothing is dropped, the head included.
  const arrays::Array x = arrays::zeros({1});
  // The weights share one small array because only the names are compared. The rotary buffer must
  // survive as well.
  const LMCommon::WeightMap weights = {{"lm_head.weight", x}, {"lm_head.bias", x}, {"model.x.rotary_emb.inv_freq", x}};
  EXPECT_EQ(weightKeys(model.sanitize(weights)), weightKeys(weights));
}

TEST(PhiModel, RefusesConfigurationsItCannotBuild) {
  struct Case {
    const char* extra;
    const char* failure;
  };
  // 160 does not divide by 3. Four heads do divide it, so that case gets as far as the key/value
  // check, where 4 is no multiple of 3. The last two ask for 120 rotated features out of 80, and
  // for none.
  const Case cases[] = {
      {R"({"num_attention_heads": 3})", "Invalid model configuration: hidden_size must be divisible by num_heads"},
      {R"({"num_attention_heads": 0})", "num_attention_heads must be positive"},
      {R"({"num_hidden_layers": -1})", "num_hidden_layers must not be negative"},
      {R"({"num_key_value_heads": 3, "num_attention_heads": 4})", "must be a multiple of num_key_value_heads"},
      {R"({"partial_rotary_factor": 1.5})", "rotary dimensions"},
      {R"({"partial_rotary_factor": 0.0})", "rotary dimensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_THAT(errorText<ModelFactoryError>([&] { createModel("phi", withMembers(phiBase, c.extra)); }),
                testing::HasSubstr(c.failure));
  }
}

// With bfloat16 weights the scores are computed from float32 queries and the
// attention output returns to bfloat16 before "dense", so the whole pass
// stays in the weights' type; it agrees with the float32 folder of the same
// weights up to bfloat16 rounding.
TEST(PhiModel, HalfPrecisionWeightsKeepTheirTypeThroughFloatAttention) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::phi;
  options.seed = 3;
  TextModelFactory f;
  TinyModelFolder floatFolder(options);
  // Changed only after the first folder has been written, so the two differ in the stored format
  // and not in the seed.
  options.format = tinymodel::WeightFormat::bfloat16;
  TinyModelFolder halfFolder(options);
  auto full = f.load(floatFolder.path());
  auto half = f.load(halfFolder.path());
  const arrays::Array tokens = tokenArray({1, 40, 90, 7, 300});
  const arrays::Array halfLogits = half.model->callAsFunction(tokens, nullptr);
  // A stray float32 step after attention would widen the result, and this check would catch it.
  EXPECT_EQ(halfLogits.dtype(), arrays::Dtype::BFloat16);
  const std::vector<float> a = logitValues(halfLogits), b = logitValues(full.model->callAsFunction(tokens, nullptr));
  // The bound is relative to the largest logit. One bfloat16 rounding costs up to about 0.4%, and
  // several add up over the pass, so 3% leaves room for them.
  const auto [worst, largest] = logitGap(a, b);
  EXPECT_LT(worst, 0.03f * largest);
}

TEST(RopeScalingWithFactorArrays, KeepsOnlyThePresentKeys) {
  // The integer 2 is accepted for a float field, and "unknown" is ignored: the encoded form has
  // the six known keys only.
  const auto full = RopeScalingWithFactorArrays::decode(PlainValue::parse(
      R"({"type": "longrope", "factor": 2, "long_factor": [1, 2.5], "short_factor": [1], "long_mscale": 1.2,
          "short_mscale": 0.9, "unknown": true})"));
  EXPECT_EQ(full.type, "longrope");
  EXPECT_EQ(full.longFactor, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(full.shortFactor, (std::vector<float>{1.0f}));
  EXPECT_EQ(full.factor, 2.0f);
  EXPECT_EQ(full.longMScale, 1.2f);
  EXPECT_EQ(full.shortMScale, 0.9f);
  // Encoding and decoding again must give an equal record.
  EXPECT_EQ(RopeScalingWithFactorArrays::decode(full.encode()), full);
  EXPECT_EQ(full.encode().size(), 6u);

  const auto sparse = RopeScalingWithFactorArrays::decode(PlainValue::parse(R"({"factor": 4})"));
  // Absent keys stay empty optionals and are not given defaults, so encoding writes back just the
  // one key that was present.
  EXPECT_FALSE(sparse.type || sparse.longFactor || sparse.shortFactor || sparse.longMScale || sparse.shortMScale);
  EXPECT_EQ(sparse.encode(), PlainValue::parse(R"({"factor": 4.0})"));

  // A number for a string, a single number for a list, text inside a list, and text for a number
  // are each refused.
  for (const char* bad : {R"({"type": 1})", R"({"long_factor": 2})", R"({"long_factor": ["a"]})", R"({"factor": "2"})"})
    EXPECT_THROW(RopeScalingWithFactorArrays::decode(PlainValue::parse(bad)), DecodingError) << bad;
}

TEST(Phi3Configuration, BothPositionMaximaAreRequiredAndOtherKeysDefault) {
  // Unlike Phi, this family has no fallback for "num_key_value_heads"; leaving it out is an error.
  for (const char* key : {"max_position_embeddings", "original_max_position_embeddings", "num_key_value_heads"}) {
    SCOPED_TRACE(key);
    try {
      Phi3Configuration::decode(withMembers(phi3Base, std::string(R"({")") + key + R"(": null})"));
      ADD_FAILURE() << "decoded without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.missingKey(), key);
    }
  }
  const Phi3Configuration c = Phi3Configuration::decode(withMembers(phi3Base, "{}"));
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional || c.tieWordEmbeddings || c.ropeScaling);
  EXPECT_FLOAT_EQ(c.partialRotaryFactor, 1.0f);
  // Thirteen keys without "rope_scaling", which is left out when absent; with it there are
  // fourteen.
  EXPECT_EQ(c.encode().size(), 13u);
  const PlainValue scaled =
      Phi3Configuration::decode(withMembers(phi3Base, R"({"rope_scaling": {"type": "linear", "factor": 2}})")).encode();
  EXPECT_EQ(scaled.size(), 14u);
  // Decoding the encoded form and encoding it again changes nothing, the nested scaling settings
  // included.
  EXPECT_EQ(Phi3Configuration::decode(scaled).encode(), scaled);
}

TEST(Phi3Model, ChoosesItsRotaryLayerFromTheScalingSettings) {
  // 48 long factors: one per rotated pair of a whole 96-feature head.
  std::string factors = "[";
  // Factor j is 1 + 0.25j, so the list starts 1, 1.25, 1.5. These values survive the six decimals
  // of to_string exactly.
  for (int j = 0; j < 48; ++j) factors += (j ? ", " : "") + std::to_string(1.0 + j * 0.25);
  factors += "]";
  // The scale is sqrt(1 + ln(131072 / 4096) / ln 4096). The ratio is 32 = 2^5 and 4096 = 2^12, so
  // this is sqrt(1 + 5 / 12) = sqrt(17 / 12).
  const float suScale = std::sqrt(17.0f / 12.0f);
  struct Case {
    std::string extra;
    bool scaled;  // SuScaledRoPE, else the plain layer
    float scale;
    int dimensions;
  };
  // "longrope" and "su" with both factor lists select the scaled layer, and "long_mscale" does not
  // alter its scale. Without "short_factor" the plain layer with scale 1 is used. Linear scaling
  // by 2 gives 0.5, but the same factor without a type has no effect. A partial factor of 0.5
  // rotates 48 of the 96 features.
  const Case cases[] = {
      {"{}", false, 1.0f, 96},
      {R"({"rope_scaling": {"type": "longrope", "long_factor": )" + factors + R"(, "short_factor": [1]}})", true,
       suScale, 96},
      {R"({"rope_scaling": {"type": "su", "long_factor": )" + factors + R"(, "short_factor": [1]}})", true, suScale,
       96},
      {R"({"rope_scaling": {"type": "longrope", "long_factor": )" + factors +
           R"(, "short_factor": [1], "long_mscale": 3.0}})",
       true, suScale, 96},
      {R"({"rope_scaling": {"type": "longrope", "long_factor": )" + factors + "}}", false, 1.0f, 96},
      {R"({"rope_scaling": {"type": "linear", "factor": 2.0}})", false, 0.5f, 96},
      {R"({"rope_scaling": {"factor": 2.0}})", false, 1.0f, 96},
      {R"({"partial_rotary_factor": 0.5})", false, 1.0f, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto model = createModel("phi3", withMembers(phi3Base, c.extra));
    // The reference points into the model held above, which stays alive for the rest of this
    // round.
    const LMCommon::RoPELayer& rope = phi3Attention(dynamic_cast<const Phi3Model&>(*model)).rope();
    if (c.scaled) {
      const auto* su = dynamic_cast<const LMCommon::SuScaledRoPE*>(&rope);
      ASSERT_NE(su, nullptr);
      EXPECT_NEAR(su->scale(), c.scale, 1e-5f);
      EXPECT_EQ(su->dimensions(), c.dimensions);
      // Pair j turns by p / (long_factor[j] * base^(2j / R)).
      const std::vector<float> freqs = su->freqs().toVector<float>();
      ASSERT_EQ(freqs.size(), 48u);
      // Pair 10 has the long factor 1 + 10 x 0.25 = 3.5 and the exponent 20 / 96, so the stored
      // value is about 23.8. The layer keeps the divisors of the position, not their inverses.
      EXPECT_NEAR(freqs[10], 3.5f * std::pow(10000.0f, 20.0f / 96.0f), 1e-2f);
    } else {
      // A scaled layer chosen by mistake would make this null, and the assertion stops the test
      // before the pointer is used.
      const auto* plain = dynamic_cast<const LMCommon::RoPE*>(&rope);
      ASSERT_NE(plain, nullptr);
      EXPECT_FLOAT_EQ(plain->scale(), c.scale);
      EXPECT_EQ(plain->dimensions(), c.dimensions);
      EXPECT_FALSE(plain->traditional());
    }
  }
}

TEST(Phi3Model, FusedProjectionsTiedHeadAndRefusals) {
  const Phi3Model model(Phi3Configuration::decode(withMembers(phi3Base, "{}")));
  const auto s = parameterShapes(model);
  // Four query heads plus two key and two value heads of 96 features share one projection of 768
  // rows.
  EXPECT_EQ(s.at("model.layers.0.self_attn.qkv_proj.weight"), (arrays::Shape{(4 + 2 * 2) * 96, 384}));
  EXPECT_EQ(s.at("model.layers.0.self_attn.o_proj.weight"), (arrays::Shape{384, 384}));
  // Gate and up projection are fused as well: 2 x 128 = 256 rows.
  EXPECT_EQ(s.at("model.layers.0.mlp.gate_up_proj.weight"), (arrays::Shape{256, 384}));
  EXPECT_EQ(s.at("model.layers.0.mlp.down_proj.weight"), (arrays::Shape{384, 128}));
  EXPECT_EQ(s.at("lm_head.weight"), (arrays::Shape{320, 384}));
  for (const auto& [key, shape] : s) EXPECT_FALSE(key.ends_with(".bias")) << key;
  // Attention scores are scaled by the head size of 96, not by the hidden size of 384.
  EXPECT_FLOAT_EQ(phi3Attention(model).scale(), 1.0f / std::sqrt(96.0f));
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>{2}));
  EXPECT_THAT(model.loraDefaultKeys(), testing::UnorderedElementsAre("self_attn.qkv_proj", "self_attn.o_proj",
                                                                     "mlp.gate_up_proj", "mlp.down_proj"));

  const arrays::Array x = arrays::zeros({1});
  const LMCommon::WeightMap weights = {{"lm_head.weight", x}, {"model.norm.weight", x}};
  EXPECT_EQ(weightKeys(model.sanitize(weights)), weightKeys(weights));
  // Tying removes the head twice over: the module is not built, and sanitising drops its weight so
  // that none is left without a place to go.
  const Phi3Model tied(Phi3Configuration::decode(withMembers(phi3Base, R"({"tie_word_embeddings": true})")));
  EXPECT_FALSE(parameterShapes(tied).count("lm_head.weight"));
  EXPECT_EQ(weightKeys(tied.sanitize(weights)), (std::vector<std::string>{"model.norm.weight"}));

  // The last case gives 3 long factors where a head of 96 features needs 48.
  for (const char* extra : {R"({"num_attention_heads": 0})", R"({"vocab_size": 0})", R"({"num_hidden_layers": -1})",
                            // 45 rotated features cannot form pairs.
                            R"({"partial_rotary_factor": 0.47, "rope_scaling": {"type": "su", "long_factor": [1],
                                "short_factor": [1]}})",
                            R"({"rope_scaling": {"type": "su", "long_factor": [1, 2, 3], "short_factor": [1]}})"}) {
    SCOPED_TRACE(extra);
    EXPECT_THROW(createModel("phi3", withMembers(phi3Base, extra)), ModelFactoryError);
  }
}

TEST(TextFamilyRegistry, PhiPhi3SmolLM3AndStarcoder2KeepTheDefaultConventions) {
  struct Case {
    const char* modelType;
    const char* config;
  };
  const Case cases[] = {
      {"phi", phiBase},
      {"phi3", phi3Base},
      {"smollm3", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 32, "num_attention_heads": 4,
                     "rms_norm_eps": 1e-6, "vocab_size": 320})"},
      {"starcoder2", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 32,
                        "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 320})"},
  };
  ScratchFolder folder;
  folder.write("tokenizer.json", tinyTokenizerJSON());
  // The chat template raises an error about the system role. The families must keep the default
  // message generator even with such a tokenizer.
  folder.write("tokenizer_config.json",
               PlainValue{{"chat_template", "{{ raise_exception('no system role') }}"}}.dump());
  const FolderTokenizer tokenizer(folder.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modelType);
    auto model = createModel(c.modelType, PlainValue::parse(c.config));
    auto* text = dynamic_cast<LLMModel*>(model.get());
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->toolCallFormat());
    EXPECT_FALSE(text->reasoningConfig());
    auto generator = text->messageGenerator(tokenizer);
    EXPECT_TRUE(std::dynamic_pointer_cast<const LMCommon::DefaultMessageGenerator>(generator));
    // The positive check alone would also pass for a no-system generator if that type derived from
    // the default one, so it is ruled out separately.
    EXPECT_FALSE(std::dynamic_pointer_cast<const LMCommon::NoSystemMessageGenerator>(generator));
  }
  // Each type name must create its own class. The pointer from get() is tested within the
  // statement, while the temporary owner still lives.
  EXPECT_TRUE(dynamic_cast<PhiModel*>(createModel("phi", PlainValue::parse(phiBase)).get()));
  EXPECT_TRUE(dynamic_cast<Phi3Model*>(createModel("phi3", PlainValue::parse(phi3Base)).get()));
  // These two entries are picked by position, so reordering the table above would hand them
  // another family's configuration.
  EXPECT_TRUE(dynamic_cast<SmolLM3Model*>(createModel("smollm3", PlainValue::parse(cases[2].config)).get()));
  EXPECT_TRUE(dynamic_cast<Starcoder2Model*>(createModel("starcoder2", PlainValue::parse(cases[3].config)).get()));
}
