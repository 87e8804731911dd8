// Configuration decoding, module trees, rotary settings and weight sanitising
// of the Helium, Granite, InternLM2, Cohere, ERNIE 4.5, GLM-4, Hunyuan and
// Apertus families, built through the text model type table.
#include "DenseModelTestSupport.hpp"

#include <LMText/families/dense/Apertus.hpp>
#include <LMText/families/dense/Cohere.hpp>
#include <LMText/families/dense/Ernie45.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/families/dense/GLM4.hpp>
#include <LMText/families/dense/Granite.hpp>
#include <LMText/families/dense/Helium.hpp>
#include <LMText/families/dense/Hunyuan.hpp>
#include <LMText/families/dense/InternLM2.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/layers/DynamicNTKAlphaRoPE.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Fast.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// Each family's required keys, small sizes (hidden 64, 4 heads of 16, 2
// key/value heads), nothing optional.
const std::map<std::string, std::string> requiredConfigs = {
    {"helium", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320})"},
    {"granite", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320, "logits_scaling": 8.0, "attention_multiplier": 0.5,
      "embedding_multiplier": 12.0, "residual_multiplier": 0.22, "max_position_embeddings": 2048,
      "num_key_value_heads": 2, "attention_bias": false, "mlp_bias": false, "tie_word_embeddings": true})"},
    {"internlm2", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320, "max_position_embeddings": 2048})"},
    {"cohere", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128, "num_attention_heads": 4,
      "layer_norm_eps": 1e-5, "vocab_size": 320, "num_key_value_heads": 2, "logit_scale": 0.0625})"},
    {"ernie4_5", R"({"hidden_size": 64, "intermediate_size": 128, "max_position_embeddings": 2048,
      "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "num_hidden_layers": 1,
      "rms_norm_eps": 1e-5, "vocab_size": 320, "rope_theta": 500000.0, "use_bias": false,
      "tie_word_embeddings": true})"},
    {"glm4", R"({"model_type": "glm4", "hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128,
      "num_attention_heads": 4, "attention_bias": false, "head_dim": 16, "rms_norm_eps": 1e-5, "vocab_size": 320,
      "num_key_value_heads": 2, "partial_rotary_factor": 0.5})"},
    {"hunyuan_v1_dense", R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 128,
      "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 320})"},
    {"apertus", R"({"hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 1, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320})"},
};

// The patch replaces whole top-level values: a patched "rope_scaling" map takes the place of the
// old one and is not merged into it. A family missing from `requiredConfigs` throws from `at`.
PlainValue configOf(const std::string& family, const std::string& patch = "{}") {
  PlainValue json = PlainValue::parse(requiredConfigs.at(family));
  const PlainValue additions = PlainValue::parse(patch);
  for (const auto& [key, value] : additions.items()) json[key] = value;
  return json;
}

// Goes through the registry with serialised JSON, so type lookup, decoding, checks and
// construction all run. Errors from any of these stages reach the caller, which the refusal tests
// rely on.
std::shared_ptr<LMCommon::LanguageModel> create(const std::string& family, const std::string& patch = "{}") {
  return LLMTypeRegistry::creators().at(family)(configOf(family, patch).dump());
}

// The names are copied into the set, so the result stays valid after a temporary model is gone.
std::set<std::string> parameterKeys(const LMCommon::LanguageModel& model) {
  std::set<std::string> keys;
  for (const auto& [key, array] : dynamic_cast<const arrays::nn::Module&>(model).flattenedParameters())
    keys.insert(key);
  return keys;
}

// Walks model, first layer, attention, and returns a reference to a layer the model owns: the
// caller must keep the model alive while using it. The attention child is "attention" for
// InternLM2 and "self_attn" elsewhere.
const LMCommon::RoPELayer& firstRope(const LMCommon::LanguageModel& model) {
  const auto& tree = dynamic_cast<const arrays::nn::Module&>(model);
  const auto block = tree.child("model")->children("layers").front();
  for (const char* key : {"self_attn", "attention"}) {
    std::shared_ptr<arrays::nn::Module> attention;
    // `child` throws for an unknown name, which here just means that the other spelling should be
    // tried.
    try {
      attention = block->child(key);
    } catch (const arrays::ArrayError&) {
      continue;
    }
    // Two attention classes are in use and each has its own `rope()`. The reference cast on the
    // next line throws `std::bad_cast` for a third kind, so the test fails there instead of
    // reading the wrong type.
    if (const auto* dense = dynamic_cast<const DenseAttention*>(attention.get())) return dense->rope();
    return dynamic_cast<const FamilyAttention&>(*attention).rope();
  }
  throw std::runtime_error("no attention");
}

// Turns an expected exception into its message so that it can be matched as text. Only `E` and
// types derived from it are caught: another exception leaves the function and fails the test.
// Callers compare with "no error" to require success.
template <class E, class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

arrays::Shape shapeOf(const LMCommon::LanguageModel& model, const std::string& key) {
  for (const auto& [name, array] : dynamic_cast<const arrays::nn::Module&>(model).flattenedParameters())
    if (name == key) return array.shape();
  // An absent key gives an empty shape, so the comparison in the test fails with a readable
  // difference instead of an exception.
  return {};
}

float maxDifference(const arrays::Array& a, const arrays::Array& b) {
  // Both sides are converted to float32 first, so arrays of different types can be compared value
  // by value.
  const auto x = arrays::astype(a, arrays::Dtype::Float32).toVector<float>();
  const auto y = arrays::astype(b, arrays::Dtype::Float32).toVector<float>();
  // Element counts are compared, not shapes. A mismatch returns infinity, which fails every upper
  // bound used below.
  if (x.size() != y.size()) return INFINITY;
  float worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
  return worst;
}

// Keeps the order in which the map is walked, so expected lists have to be written in that same
// order.
std::vector<std::string> keysOf(const LMCommon::WeightMap& weights) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : weights) keys.push_back(key);
  return keys;
}

}  // namespace

TEST(DenseFamilyConfigurations, EveryRequiredKeyIsRefusedWhenMissing) {
  for (const auto& [family, text] : requiredConfigs) {
    SCOPED_TRACE(family);
    // The unpatched configuration must build first; otherwise a failure after removing a key would
    // say nothing about that key.
    ASSERT_NE(create(family), nullptr);
    const PlainValue required = PlainValue::parse(text);
    for (const auto& [key, value] : required.items()) {
      SCOPED_TRACE(key);
      // Starts from a complete configuration each time, so exactly one key is missing when the
      // creator runs.
      PlainValue config = configOf(family);
      config.erase(key);
      EXPECT_THROW(LLMTypeRegistry::creators().at(family)(config.dump()), DecodingError);
    }
    // A required key of the wrong type fails the same way.
    EXPECT_THROW(create(family, R"({"hidden_size": "64"})"), DecodingError);
  }
}

TEST(DenseFamilyConfigurations, AbsentOptionalKeysTakeEachFamilysDefaults) {
  const auto helium = HeliumConfiguration::decode(configOf("helium"));
  EXPECT_EQ(helium.ropeTheta, 100000.0f);
  // With "num_key_value_heads" absent the count follows the 4 attention heads, giving one
  // key/value head per query head.
  EXPECT_EQ(helium.kvHeads, 4);
  EXPECT_FALSE(helium.tieWordEmbeddings);
  EXPECT_FALSE(helium.headDimensions.has_value());

  EXPECT_EQ(GraniteConfiguration::decode(configOf("granite")).ropeTheta, 10000000.0f);

  const auto internlm = InternLM2Configuration::decode(configOf("internlm2"));
  EXPECT_EQ(internlm.ropeTheta, 10000.0f);
  EXPECT_EQ(internlm.kvHeads, 4);
  EXPECT_TRUE(internlm.bias);
  EXPECT_FALSE(internlm.tieWordEmbeddings);

  EXPECT_EQ(CohereConfiguration::decode(configOf("cohere")).ropeTheta, 8000000.0f);

  const auto glm = GLM4Configuration::decode(configOf("glm4"));
  EXPECT_EQ(glm.ropeTheta, 10000.0f);
  EXPECT_TRUE(glm.ropeTraditional);
  EXPECT_FALSE(glm.tieWordEmbeddings);
  EXPECT_EQ(glm.maxPositionEmbeddings, 32768);

  const auto hunyuan = HunyuanConfiguration::decode(configOf("hunyuan_v1_dense"));
  // No head size is given, so it is derived as 64 / 4 = 16.
  EXPECT_EQ(hunyuan.resolvedHeadDimensions(), 16);
  EXPECT_EQ(hunyuan.ropeTheta, 10000.0f);
  EXPECT_TRUE(hunyuan.useQkNorm);
  EXPECT_FALSE(hunyuan.attentionBias);
  EXPECT_EQ(hunyuan.maxPositionEmbeddings, 32768);

  const auto apertus = ApertusConfiguration::decode(configOf("apertus"));
  EXPECT_EQ(apertus.kvHeads, 4);
  EXPECT_TRUE(apertus.tieWordEmbeddings);
  EXPECT_EQ(apertus.ropeTheta, 1000000.0f);
  EXPECT_FALSE(apertus.maxPositionEmbeddings.has_value());
  // One entry per layer: the configuration has a single layer, and its 4 key/value heads are again
  // taken from the attention heads.
  EXPECT_EQ(dynamic_cast<const LMCommon::KVCacheDimensionProvider&>(*create("apertus")).kvHeads(),
            (std::vector<std::int64_t>{4}));
}

TEST(DenseFamilyConfigurations, FamiliesKeepTheKeysTheyReadAndIgnoreTheOthers) {
  const auto granite = GraniteConfiguration::decode(configOf("granite", R"({"rope_scaling": {"type": "linear",
    "factor": 2.0}, "head_dim": 8, "rope_traditional": true})"));
  ASSERT_TRUE(granite.ropeScaling);
  EXPECT_EQ(granite.ropeScaling->size(), 2u);
  // The "head_dim" of 8 in the patch has no effect: the size stays 64 / 4 = 16. The
  // "rope_traditional" key is ignored in the same way.
  EXPECT_EQ(granite.resolvedHeadDimensions(), granite.hiddenSize / granite.attentionHeads);
  EXPECT_FALSE(granite.ropeTraditional);
  const auto glm = GLM4Configuration::decode(configOf("glm4", R"({"mlp_bias": true})"));
  EXPECT_EQ(glm.modelType, "glm4");
  EXPECT_TRUE(glm.ropeTraditional);
  EXPECT_FALSE(glm.mlpBias || glm.tieWordEmbeddings);
  EXPECT_EQ(glm.maxPositionEmbeddings, 32768);
  const auto cohere = CohereConfiguration::decode(configOf("cohere", R"({"rope_traditional": false})"));
  // Encoding writes true although the file said false, so a configuration that is decoded and
  // written back does not preserve the file's value.
  EXPECT_EQ(cohere.encode().at("rope_traditional"), true);
}

TEST(DenseFamilyConfigurations, RopeScalingIsCheckedWhileDecoding) {
  struct Case {
    const char* family;
    const char* scaling;
    const char* message;  // empty: decodes
  };
  const Case cases[] = {
      {"internlm2", R"({"type": "dynamic"})", R"(rope_scaling must contain keys ["factor", "type"])"},
      {"internlm2", R"({"factor": 2.0})", R"(rope_scaling must contain keys ["factor", "type"])"},
      {"internlm2", R"({"type": "yarn", "factor": 2.0})",
       "rope_scaling 'type' currently only supports 'linear' or 'dynamic', got 'yarn'"},
      {"internlm2", R"({"type": 1, "factor": 2.0})",
       "rope_scaling 'type' currently only supports 'linear' or 'dynamic', got a non-string"},
      {"internlm2", R"({"type": "dynamic", "factor": 2.0})", ""},
      {"apertus", R"({"factor": 2, "rope_type": "llama3"})", ""},
      {"apertus", R"({"factor": 2, "type": "yarn"})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3', got 'yarn'"},
      {"apertus", R"({"type": "linear"})", "rope_scaling must contain 'factor'"},
      {"apertus", R"({"factor": 2})", "rope_scaling must contain either 'type' or 'rope_type'"},
      {"apertus", R"({"factor": 2, "type": 3})", ""},
      // Granite and Hunyuan hand the map on unchecked; Cohere keeps it unused.
      {"granite", R"({"anything": "goes"})", ""},
      {"hunyuan_v1_dense", R"({"alpha": "1000"})", ""},
      {"cohere", R"({"type": "yarn"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.scaling);
    PlainValue config = configOf(c.family);
    config["rope_scaling"] = PlainValue::parse(c.scaling);
    const std::string bytes = config.dump();
    // Calls the decoders directly instead of `create`, so the result concerns decoding alone.
    // Granite's {"anything": "goes"} passes here, which says nothing about whether a model could
    // be built from it.
    const std::string decoding = failure<DecodingError>([&] {
      if (std::string(c.family) == "internlm2")
        InternLM2Configuration::decode(config);
      else if (std::string(c.family) == "apertus")
        ApertusConfiguration::decode(config);
      else if (std::string(c.family) == "granite")
        GraniteConfiguration::decode(config);
      else if (std::string(c.family) == "cohere")
        CohereConfiguration::decode(config);
      else
        HunyuanConfiguration::decode(config);
    });
    // An empty message needs its own branch: every string contains the empty string, so
    // `HasSubstr("")` would also accept a refusal.
    if (*c.message)
      EXPECT_THAT(decoding, HasSubstr(c.message));
    else
      EXPECT_EQ(decoding, "no error");
  }
}

// These values have the right JSON types and so get past decoding; the refusal is a
// `ModelFactoryError`, not a `DecodingError`. Since `failure` catches just that type, a
// `DecodingError` here would fail the test.
TEST(DenseFamilyConfigurations, UnbuildableSettingsAreRefusedBeforeAnythingIsBuilt) {
  struct Case {
    const char* family;
    const char* patch;
    const char* message;
  };
  // How the less obvious rows break: InternLM2 with hidden size 8 and 4 heads has heads of 2, and
  // its rotary exponent d / (d - 2) would divide by zero. GLM-4 with factor 0.5625 would rotate 9
  // of 16 dimensions, an odd number, and with 2.0 it would rotate 32 of 16. Cohere's 4 heads
  // cannot be shared among 3 key/value heads. Apertus's hidden size is 2^62, so products with it
  // leave the 64-bit range.
  const Case cases[] = {
      {"helium", R"({"vocab_size": 0})", "vocab_size"},
      {"granite", R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"granite", R"({"logits_scaling": 0.0})", "logits_scaling"},
      {"granite", R"({"rope_scaling": {"type": "unknown_kind", "factor": 2.0}})", "unknown_kind"},
      {"internlm2", R"({"hidden_size": 8})", "head dimension must not be 2"},
      {"internlm2", R"({"rope_scaling": {"type": "linear", "factor": "two"}})", "ropeScaling.factor must be a float"},
      {"cohere", R"({"num_key_value_heads": 3})", "num_key_value_heads"},
      {"cohere", R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {"ernie4_5", R"({"head_dim": 0})", "head dimension"},
      {"glm4", R"({"partial_rotary_factor": 0.5625})", "partial_rotary_factor"},
      {"glm4", R"({"partial_rotary_factor": 2.0})", "partial_rotary_factor"},
      {"hunyuan_v1_dense", R"({"head_dim": 15})", "even"},
      {"hunyuan_v1_dense", R"({"head_dim": 2})", "must not be 2"},
      {"apertus", R"({"rope_scaling": {"type": "dynamic", "factor": 2.0}})", "dynamic"},
      {"apertus", R"({"hidden_size": 4611686018427387904})", "overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.patch);
    // Each expected text is a fragment, usually the offending key or value, so the wording around
    // it can change without breaking the test.
    EXPECT_THAT(failure<ModelFactoryError>([&] { create(c.family, c.patch); }), HasSubstr(c.message));
  }
}

TEST(DenseFamilyModels, ModuleTreesCarryTheCheckpointKeys) {
  struct Case {
    const char* family;
    const char* patch;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The small configurations have one layer, so index 0 covers every layer there is.
  const std::string l = "model.layers.0.";
  // Listing absent keys matters as much as present ones: a parameter the model declares beyond
  // what the checkpoint stores, or an unexpected tied head, would not show up in the `present`
  // lists.
  const Case cases[] = {
      // Helium: o_proj never has a bias; untied by default.
      {"helium",
       R"({"attention_bias": true, "mlp_bias": true, "head_dim": 256})",
       {l + "self_attn.q_proj.bias", l + "self_attn.v_proj.bias", l + "mlp.down_proj.bias", "lm_head.weight"},
       {l + "self_attn.o_proj.bias"}},
      {"granite", R"({"attention_bias": true})", {l + "self_attn.o_proj.bias"}, {"lm_head.weight"}},
      {"internlm2",
       "{}",
       {"model.tok_embeddings.weight", l + "attention.wqkv.weight", l + "attention.wqkv.bias", l + "attention.wo.bias",
        l + "feed_forward.w1.weight", l + "feed_forward.w2.weight", l + "feed_forward.w3.weight",
        l + "attention_norm.weight", l + "ffn_norm.weight", "output.weight"},
       {l + "feed_forward.w1.bias", "lm_head.weight"}},
      {"cohere",
       "{}",
       {l + "input_layernorm.bias", "model.norm.bias"},
       {l + "post_attention_layernorm.weight", "lm_head.weight"}},
      {"ernie4_5",
       R"({"use_bias": true, "tie_word_embeddings": false})",
       {l + "self_attn.o_proj.bias", l + "mlp.gate_proj.bias", l + "mlp.up_proj.bias", l + "mlp.down_proj.bias",
        "lm_head.weight"},
       {"lm_head.bias"}},
      // GLM-4 keeps its head even when tied.
      {"glm4",
       R"({"attention_bias": true, "tie_word_embeddings": true})",
       {l + "self_attn.k_proj.bias", l + "mlp.gate_up_proj.weight", l + "post_self_attn_layernorm.weight",
        l + "post_mlp_layernorm.weight", "lm_head.weight"},
       {l + "self_attn.o_proj.bias", l + "mlp.gate_proj.weight"}},
      {"hunyuan_v1_dense",
       R"({"attention_bias": true})",
       {l + "self_attn.o_proj.bias", l + "self_attn.query_layernorm.weight", l + "self_attn.key_layernorm.weight"},
       {l + "mlp.up_proj.bias"}},
      {"hunyuan_v1_dense",
       R"({"use_qk_norm": false, "tie_word_embeddings": true})",
       {},
       {l + "self_attn.query_layernorm.weight", "lm_head.weight"}},
      {"apertus",
       "{}",
       {l + "self_attn.q_norm.weight", l + "mlp.act_fn.alpha_p", l + "mlp.act_fn.beta", l + "mlp.act_fn.eps",
        l + "attention_layernorm.weight", l + "feedforward_layernorm.weight"},
       {l + "mlp.gate_proj.weight", l + "input_layernorm.weight", "lm_head.weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.patch);
    const auto keys = parameterKeys(*create(c.family, c.patch));
    for (const auto& key : c.present) EXPECT_TRUE(keys.count(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(keys.count(key)) << key;
  }
  // Helium ignores "head_dim": queries stay 64 wide.
  EXPECT_EQ(shapeOf(*create("helium", R"({"head_dim": 256})"), l + "self_attn.q_proj.weight"), (arrays::Shape{64, 64}));
  // ERNIE honours it: 4 heads of 32 map back to 64.
  EXPECT_EQ(shapeOf(*create("ernie4_5", R"({"head_dim": 32})"), l + "self_attn.o_proj.weight"),
            (arrays::Shape{64, 128}));
}

TEST(DenseFamilyModels, RotaryLayersFollowEachFamilysRules) {
  struct Case {
    const char* family;
    const char* patch;
    int dimensions;
    bool traditional;
    float base;
    float scale;
  };
  // `dimensions` is the rotated part of a head: the whole 16 for most rows, 16 * 0.5 = 8 for the
  // first GLM-4 row, and 128 * 0.3 = 38.4 cut down to 38 for the second. A linear factor of 2
  // becomes a position scale of 1 / 2 = 0.5, whereas Helium and Cohere ignore their factor of 4
  // and stay at 1.
  const Case cases[] = {
      // Helium and Cohere rotate interleaved pairs whatever the file says.
      {"helium", R"({"rope_traditional": false, "rope_scaling": {"type": "linear", "factor": 4.0}})", 16, true,
       100000.0f, 1.0f},
      {"cohere", R"({"rope_traditional": false, "rope_scaling": {"type": "linear", "factor": 4.0}})", 16, true,
       8000000.0f, 1.0f},
      {"ernie4_5", "{}", 16, true, 500000.0f, 1.0f},
      // Granite hands its scaling to the factory unchecked.
      {"granite", R"({"rope_scaling": {"type": "linear", "factor": 2.0}})", 16, false, 10000000.0f, 0.5f},
      // GLM-4 rotates only the first part of each head.
      {"glm4", R"({"partial_rotary_factor": 0.5})", 8, true, 10000.0f, 1.0f},
      {"glm4", R"({"head_dim": 128, "partial_rotary_factor": 0.3, "rope_traditional": false})", 38, false, 10000.0f,
       1.0f},
      {"apertus", R"({"rope_traditional": true})", 16, true, 1000000.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.patch);
    // Held in a local because `firstRope` returns a reference into the model.
    const auto model = create(c.family, c.patch);
    // The reference cast doubles as a check: it throws if the family built some other kind of
    // rotary layer.
    const auto& rope = dynamic_cast<const LMCommon::RoPE&>(firstRope(*model));
    EXPECT_EQ(rope.dimensions(), c.dimensions);
    EXPECT_EQ(rope.traditional(), c.traditional);
    EXPECT_FLOAT_EQ(rope.base(), c.base);
    EXPECT_FLOAT_EQ(rope.scale(), c.scale);
  }
  // "head_dim": 0 falls back to hidden_size / heads.
  EXPECT_EQ(GLM4Configuration::decode(configOf("glm4", R"({"head_dim": 0})")).resolvedHeadDim(), 16);
}

TEST(DenseFamilyModels, InternLM2BaseGrowsOnlyPastTheTrainedLength) {
  // The arguments are head dimensions, trained length, traditional flag, base and position scale.
  const Internlm2DynamicNTKScalingRoPE plain(128, 32768, false, 10000.0f, 1.0f);
  EXPECT_EQ(plain.base(10), 10000.0f);
  // Exactly at the trained length the base is still unchanged; growth starts with the next
  // position.
  EXPECT_EQ(plain.base(32768), 10000.0f);
  // The base is multiplied by (length / trained length) raised to d / (d - 2). For 32770 positions
  // and d = 128 that is 1.000061 to the power 1.0159, so the base becomes about 10000.62.
  EXPECT_NEAR(plain.base(32770), 10000.0 * std::pow(32770.0 / 32768.0, 128.0 / 126.0), 1e-2);
  const Internlm2DynamicNTKScalingRoPE halved(128, 32768, false, 10000.0f, 0.5f);
  // With scale s the growth term is s * length / trained - (s - 1). At twice the trained length
  // and s = 0.5 this is 0.5 * 2 + 0.5 = 1.5, which gives a base of about 15097.
  EXPECT_NEAR(halved.base(65536), 10000.0 * std::pow(0.5 * 2.0 + 0.5, 128.0 / 126.0), 1e-1);

  // Ten positions at offset 32760 rotate like the plain layer at the grown
  // base; the per-row form uses the largest offset of the batch.
  const arrays::Array x = arrays::ones({2, 1, 10, 128});
  // Length counts the offset and the new positions together: 32760 + 10 = 32770, just past the
  // trained 32768. The expected rotation is computed with that grown base passed in directly.
  const arrays::Array grown = arrays::fast::rope(x, 128, false, plain.base(32770), 1.0f, 32760);
  EXPECT_LT(maxDifference(plain(x, 32760), grown), 1e-5f);
  // Shows that the change of base is large enough to measure here; without it the check above
  // could pass even if the base had never grown.
  EXPECT_GT(maxDifference(plain(x, 32760), arrays::fast::rope(x, 128, false, 10000.0f, 1.0f, 32760)), 1e-3f);
  // The first row starts at 0 and would not need a larger base by itself, yet it is expected to
  // use the one that the second row's offset calls for.
  const arrays::Array offsets(std::vector<std::int32_t>{0, 32760}, {2});
  EXPECT_LT(maxDifference(plain(x, offsets), arrays::fast::rope(x, 128, false, plain.base(32770), 1.0f, offsets)),
            1e-5f);

  // Builds the JSON around a given scaling map and returns the position scale derived from it.
  // Linear scaling uses 1 / factor, whether the factor is written as an integer or a float; for
  // the dynamic type the factor leaves the scale at 1.
  const auto configured = [](const char* scaling) {
    return InternLM2Configuration::decode(configOf("internlm2", std::string(R"({"rope_scaling": )") + scaling + "}"))
        .ropeScale();
  };
  EXPECT_EQ(configured(R"({"type": "linear", "factor": 2.0})"), 0.5f);
  EXPECT_EQ(configured(R"({"type": "linear", "factor": 4})"), 0.25f);
  EXPECT_EQ(configured(R"({"type": "dynamic", "factor": 2.0})"), 1.0f);
}

TEST(DenseFamilyModels, HunyuanAlphaAndHeadSizeFallbacks) {
  struct Case {
    const char* patch;
    float alpha;
  };
  // Numbers are accepted as integer or float, and a list supplies its first element. The string
  // "1000" is not parsed: like a missing alpha it falls back to 1 without an error.
  const Case alphas[] = {
      {R"({"rope_scaling": {"alpha": 1000.0, "type": "dynamic", "factor": 1.0}})", 1000.0f},
      {R"({"rope_scaling": {"alpha": 50}})", 50.0f},
      {R"({"rope_scaling": {"alpha": [4]}})", 4.0f},
      {R"({"rope_scaling": {"alpha": "1000"}})", 1.0f},
      {R"({"rope_scaling": {}})", 1.0f},
      {"{}", 1.0f},
  };
  for (const Case& c : alphas) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(HunyuanConfiguration::decode(configOf("hunyuan_v1_dense", c.patch)).ropeAlpha(), c.alpha);
  }
  // The layer is the alpha-scaled rotation over the whole head.
  const auto model = create("hunyuan_v1_dense", R"({"rope_scaling": {"alpha": 1000.0}})");
  // The cast throws unless the family built the alpha-scaled layer, so it checks the type before
  // the settings are read.
  const auto& rope = dynamic_cast<const LMCommon::DynamicNTKAlphaRoPE&>(firstRope(*model));
  EXPECT_EQ(rope.dimensions(), 16);
  EXPECT_FALSE(rope.traditional());

  // The order of precedence is "head_dim", then "attention_head_dim", then hidden size over heads
  // (64 / 4 = 16).
  const auto headOf = [](const char* patch) {
    return HunyuanConfiguration::decode(configOf("hunyuan_v1_dense", patch)).resolvedHeadDimensions();
  };
  EXPECT_EQ(headOf(R"({"attention_head_dim": 128})"), 128);
  EXPECT_EQ(headOf(R"({"attention_head_dim": 128, "head_dim": 32})"), 32);
  EXPECT_EQ(headOf("{}"), 16);
}

TEST(DenseFamilyModels, SanitizeKeepsAndDropsWhatEachFamilySays) {
  // One array serves for all the weights, because this test looks at which names survive and not
  // at their values.
  const arrays::Array x = arrays::zeros({1});
  // The same five names go to every family, including names that belong to others. This also shows
  // what a family leaves alone: Granite, for example, keeps both frequency tables.
  const LMCommon::WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", x},
                                       {"model.layers.0.attention.rope.inv_freq", x},
                                       {"lm_head.weight", x},
                                       {"output.weight", x},
                                       {"model.embed_tokens.weight", x}};
  const std::string frequencies = "model.layers.0.self_attn.rotary_emb.inv_freq";
  const std::string packedFrequencies = "model.layers.0.attention.rope.inv_freq";
  struct Case {
    const char* family;
    const char* patch;
    std::vector<std::string> dropped;
  };
  // `dropped` lists names to be removed; the rest must come through. Tying does not decide alone:
  // Granite and ERNIE drop the head in their tied base configurations, while tied InternLM2 drops
  // its packed frequencies and keeps "output.weight", and Cohere and GLM-4 drop nothing.
  const Case cases[] = {
      // Helium keeps a tied checkpoint's head for the loader to judge.
      {"helium", R"({"tie_word_embeddings": true})", {frequencies}},
      {"granite", "{}", {"lm_head.weight"}},
      {"granite", R"({"tie_word_embeddings": false})", {}},
      {"internlm2", R"({"tie_word_embeddings": true})", {packedFrequencies}},
      {"cohere", "{}", {}},
      {"ernie4_5", "{}", {"lm_head.weight"}},
      {"glm4", R"({"tie_word_embeddings": true})", {}},
      {"hunyuan_v1_dense", R"({"tie_word_embeddings": true})", {"lm_head.weight"}},
      {"hunyuan_v1_dense", "{}", {}},
      {"apertus", "{}", {frequencies, "lm_head.weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.patch);
    // The expected list is built by walking `weights` itself, so it has the order that `keysOf`
    // reports for the sanitised map.
    std::vector<std::string> expected;
    for (const auto& [key, value] : weights)
      if (std::find(c.dropped.begin(), c.dropped.end(), key) == c.dropped.end()) expected.push_back(key);
    EXPECT_EQ(keysOf(create(c.family, c.patch)->sanitize(weights)), expected);
  }
}

// A tied GLM-4 checkpoint stores no head, yet the model always reads its
// logits through "lm_head": the embedding (plain or quantised) serves as it.
TEST(DenseFamilyModels, TiedGLM4CheckpointsKeepAnOutputHead) {
  const auto tied = create("glm4", R"({"tie_word_embeddings": true})");
  // 320 by 64 is vocabulary by hidden size. The fill values differ, 0.5 here and 0.25 for the
  // scales, so copying the wrong array to the head would be noticed.
  const arrays::Array embedding = arrays::full({320, 64}, 0.5f);
  const arrays::Array scales = arrays::full({320, 1}, 0.25f);
  const LMCommon::WeightMap quantised = {{"model.embed_tokens.weight", embedding},
                                         {"model.embed_tokens.scales", scales},
                                         {"model.embed_tokens.biases", scales}};
  const auto sanitized = tied->sanitize(quantised);
  // All three parts of the quantised embedding have to appear under "lm_head": weights without
  // their scales and biases could not be decoded. The embedding's own entries stay in place.
  EXPECT_EQ(keysOf(sanitized),
            (std::vector<std::string>{"lm_head.biases", "lm_head.scales", "lm_head.weight", "model.embed_tokens.biases",
                                      "model.embed_tokens.scales", "model.embed_tokens.weight"}));
  EXPECT_EQ(maxDifference(sanitized.at("lm_head.weight"), embedding), 0.0f);
  EXPECT_EQ(maxDifference(sanitized.at("lm_head.scales"), scales), 0.0f);

  // A head the checkpoint does store is kept as it is, tied or not.
  const LMCommon::WeightMap withHead = {{"model.embed_tokens.weight", embedding}, {"lm_head.weight", scales}};
  EXPECT_EQ(maxDifference(tied->sanitize(withHead).at("lm_head.weight"), scales), 0.0f);
  // Without tying, no head is invented: a checkpoint that lacks one passes through unchanged.
  EXPECT_EQ(keysOf(create("glm4")->sanitize({{"model.embed_tokens.weight", embedding}})),
            (std::vector<std::string>{"model.embed_tokens.weight"}));
}

// GLM-4 always names the glm4 tool-call format; only Apertus probes whether
// the chat template takes a system message.
TEST(DenseFamilyModels, ChatConventions) {
  ScratchFolder folder;
  folder.write("tokenizer.json", tinyTokenizerJSON());
  // The template raises an error on any system message, which gives a probing family a reason to
  // pick the generator without system messages.
  folder.write("tokenizer_config.json", PlainValue{{"chat_template",
                                                    "{% for m in messages %}{% if m.role == 'system' %}"
                                                    "{{ raise_exception('no system role') }}{% endif %}{{ m.content }}"
                                                    "{% endfor %}"}}
                                            .dump());
  const FolderTokenizer refusesSystemMessages(folder.path());
  for (const auto& [family, text] : requiredConfigs) {
    SCOPED_TRACE(family);
    const auto model = create(family);
    EXPECT_FALSE(model->reasoningConfig().has_value());
    if (family == "glm4")
      EXPECT_EQ(model->toolCallFormat(), LMCommon::ToolCallFormat::glm4);
    else
      EXPECT_FALSE(model->toolCallFormat().has_value());
    // All families get the same refusing tokenizer. The cast yields a non-null pointer just for a
    // generator of the no-system kind, and comparing that with the family name checks both
    // directions: Apertus must choose it and the others must not.
    const auto generator = dynamic_cast<const LLMModel&>(*model).messageGenerator(refusesSystemMessages);
    EXPECT_EQ(std::dynamic_pointer_cast<const LMCommon::NoSystemMessageGenerator>(generator) != nullptr,
              family == "apertus");
  }
}

// XIELU at its initial parameters (alpha_p = alpha_n = 0.55, beta = 0.5,
// eps = -1e-6): zero takes the negative branch, and the exponent never
// exceeds eps.
TEST(XIELU, BranchesAndTheCappedExponent) {
  const XIELU act;
  // This is softplus(0.55), about 1.0055, the factor of the squared term on the positive side.
  // Adding beta gives about 1.5055 for the negative side.
  const double softplus = std::log1p(std::exp(0.55));
  const double negativeScale = 0.5 + softplus;
  // The inputs cover zero, an ordinary value on each side, and a positive value so small that it
  // would be easy to send down the wrong branch.
  const std::vector<float> x = {0.0f, 2.0f, -3.0f, 1e-7f};
  const std::vector<float> y = act(arrays::Array(x, {4})).toVector<float>();
  auto negative = [&](double v) {
    // Written in double precision as the yardstick for the negative branch. At zero the exponent
    // is capped at -1e-6, so the result is about 1.5055 * -1e-6 = -1.5e-6 and not 0. At -3 it is
    // about 1.586.
    return negativeScale * (std::exp(std::min(v, -1e-6)) - 1) - negativeScale * v + 0.5 * v;
  };
  // exp then minus one in single precision: within a few steps of 1.0
  // (6e-8) of the exact value, and never exactly 0.
  EXPECT_NEAR(y[0], negative(0.0), 2e-7 * negativeScale);
  // The tolerance above is about 3e-7, smaller than the expected 1.5e-6, so the sign is well
  // determined; a positive or zero result would mean that the cap was not applied.
  EXPECT_LT(y[0], 0.0f);
  // Positive branch: alpha * x^2 + beta * x = 1.0055 * 4 + 0.5 * 2, about 5.022.
  EXPECT_NEAR(y[1], softplus * 4 + 1.0, 1e-5);
  EXPECT_NEAR(y[2], negative(-3.0), 1e-5);
  // The positive branch gives about 5e-8 here, while the negative one would give roughly -1.6e-6,
  // far outside the tolerance of 1e-9. This fixes the switch between branches right above zero.
  EXPECT_NEAR(y[3], softplus * 1e-14 + 0.5e-7, 1e-9);
}
