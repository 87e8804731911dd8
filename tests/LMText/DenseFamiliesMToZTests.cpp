// Configuration decoding, module trees, weight sanitising, refusals and chat
// conventions of the MiMo, MiniCPM, Mistral3, Nanbeige and NanoChat
// families, and the reading of F8_E4M3 checkpoint tensors with their
// inverse scales.
#include "DenseModelTestSupport.hpp"

#include <LMText/LLMTypeRegistry.hpp>
#include <LMText/MiMo.hpp>
#include <LMText/MiniCPM.hpp>
#include <LMText/Mistral3.hpp>
#include <LMText/Nanbeige.hpp>
#include <LMText/NanoChat.hpp>

#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/loading/ConcurrentSafetensorsLoading.hpp>
#include <LMCommon/loading/ScaledWeights.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/kernels/Microscaling.hpp>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::DecodingError;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// Each family's required keys only: hidden 64, 4 heads of 16, 2 key/value
// heads where the family requires them.
const std::map<std::string, std::string> mzRequired = {
    {"mimo", R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320, "num_key_value_heads": 2})"},
    {"minicpm", R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320, "max_position_embeddings": 2048})"},
    {"mistral3", R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320})"},
    {"nanbeige", R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 320, "num_key_value_heads": 2})"},
    {"nanochat", R"({"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "vocab_size": 320,
      "max_position_embeddings": 2048, "intermediate_size": 128})"},
};

// A null in the patch removes the key and any other value replaces it. Only top-level keys are
// merged: a nested object such as rope_parameters is replaced as a whole.
PlainValue mzConfig(const std::string& family, const std::string& patch = "{}") {
  PlainValue json = PlainValue::parse(mzRequired.at(family));
  // Held in a named object so that it outlives the loop over its items.
  const PlainValue changes = PlainValue::parse(patch);
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null())
      json.erase(key);
    else
      json[key] = value;
  }
  return json;
}

// Goes through the registry with the record as text, so decoding and the factory's checks both
// run. No weights are read from a file.
std::shared_ptr<LMCommon::LanguageModel> mzCreate(const std::string& family, const std::string& patch = "{}") {
  return LLMTypeRegistry::creators().at(family)(mzConfig(family, patch).dump());
}

// The cast throws if the created model is not also a module tree.
std::map<std::string, arrays::Shape> mzShapes(const LMCommon::LanguageModel& model) {
  return parameterShapes(dynamic_cast<const arrays::nn::Module&>(model));
}

// Reduces a weight map to its key names, for tests that are about which entries survive and not
// about their contents.
std::set<std::string> mzKeys(const LMCommon::WeightMap& weights) {
  std::set<std::string> keys;
  for (const auto& [key, value] : weights) keys.insert(key);
  return keys;
}

arrays::Array mzOnes(arrays::Shape shape) { return arrays::ones(shape, arrays::Dtype::Float32); }

// A tiny folder of `family` with `patch` merged over its config.json.
std::unique_ptr<TinyModelFolder> mzFolder(tinymodel::Family family, const std::string& patch = "{}") {
  tinymodel::TinyModelOptions options;
  options.family = family;
  // A fixed seed gives two folders of one family the same weights, so a difference in their logits
  // comes from the patch.
  options.seed = 3;
  auto folder = std::make_unique<TinyModelFolder>(options);
  // Applied after the folder is written: the patch changes the settings and leaves the stored
  // weights as they are.
  mergeIntoConfig(folder->path(), patch);
  return folder;
}

}  // namespace

// A null erases the key in mzConfig, so the inner loop tests missing keys; the checks after it
// test values of the wrong type.
TEST(MToZConfigurations, MissingOrMistypedRequiredKeysFailTheDecoding) {
  for (const auto& [family, text] : mzRequired) {
    SCOPED_TRACE(family);
    // The unpatched record must build, otherwise the failures below would say nothing about the
    // removed key.
    ASSERT_NE(mzCreate(family), nullptr);
    const PlainValue required = PlainValue::parse(text);
    for (const auto& [key, value] : required.items()) {
      SCOPED_TRACE(key);
      EXPECT_THROW(mzCreate(family, "{\"" + key + "\": null}"), DecodingError);
    }
    EXPECT_THROW(mzCreate(family, R"({"hidden_size": "64"})"), DecodingError);
    // An optional key may be left out, but when it is present with the wrong type it does not fall
    // back to its default.
    EXPECT_THROW(mzCreate(family, R"({"rope_theta": "big"})"), DecodingError);
  }
  // A single string is not accepted in place of a list of layer types.
  EXPECT_THROW(mzCreate("mistral3", R"({"layer_types": "full_attention"})"), DecodingError);
  // One bad element fails the whole list, even after a valid one.
  EXPECT_THROW(mzCreate("nanbeige", R"({"loop_loss_weights": [0.5, "x"]})"), DecodingError);
  // The number 1 is not taken for true.
  EXPECT_THROW(mzCreate("nanbeige", R"({"skip_loop_final_norm": 1})"), DecodingError);
}

// Some defaults are constants, while others are derived from the required keys, such as the
// key/value head count from the attention heads.
TEST(MToZConfigurations, AFileWithOnlyTheRequiredKeysTakesTheDefaults) {
  const auto mimo = MiMoConfiguration::decode(mzConfig("mimo"));
  EXPECT_EQ(mimo.maxPositionEmbeddings, 32768);
  EXPECT_EQ(mimo.ropeTheta, 10000.0f);
  EXPECT_FALSE(mimo.ropeTraditional);
  EXPECT_FALSE(mimo.ropeScaling.has_value());
  EXPECT_FALSE(mimo.tieWordEmbeddings);
  EXPECT_EQ(mimo.numNextnPredictLayers, 2);

  const auto minicpm = MiniCPMConfiguration::decode(mzConfig("minicpm"));
  // The record has no key/value head count, so it follows the 4 attention heads.
  EXPECT_EQ(minicpm.kvHeads, 4);
  // Falls back to the hidden size, which makes the ratio of the two 1 and so removes the division
  // of the logits checked below.
  EXPECT_EQ(minicpm.dimModelBase, 64);
  EXPECT_EQ(minicpm.scaleDepth, 1.0f);
  EXPECT_EQ(minicpm.scaleEmb, 1.0f);
  EXPECT_EQ(minicpm.modelType, "minicpm");
  // The residual scale is 1 / sqrt(layers), not 1, and the final division
  // is by 1 (none).
  EXPECT_FLOAT_EQ(minicpm.residualScale(), 1.0f / std::sqrt(2.0f));
  // Multiplying or dividing by 1 is expressed as an absent value, so the layout asks for no such
  // step.
  EXPECT_FALSE(minicpm.layout().logitsDivisor.has_value());
  EXPECT_FALSE(minicpm.layout().embeddingMultiplier.has_value());

  const auto mistral = Mistral3TextConfiguration::decode(mzConfig("mistral3"));
  // The default type name is "ministral3", not the registry name "mistral3".
  EXPECT_EQ(mistral.modelType, "ministral3");
  EXPECT_EQ(mistral.kvHeads, 4);
  // Without layer_types one full attention entry is made for each of the 2 layers.
  EXPECT_EQ(mistral.layerTypes, (std::vector<std::string>{"full_attention", "full_attention"}));
  EXPECT_FALSE(mistral.tieWordEmbeddings);
  // Not stored in the record but derived: 64 / 4 = 16.
  EXPECT_EQ(mistral.headDim(), 16);
  EXPECT_FALSE(mistral.slidingWindow.has_value());
  // The direct constructor, here with 3 layers, fills in the derived values as decoding does.
  const auto made = Mistral3TextConfiguration::make(64, 3, 128, 4, 1e-5f, 320);
  EXPECT_EQ(made.layerTypes.size(), 3u);
  EXPECT_EQ(made.kvHeads, 4);

  const auto nanbeige = NanbeigeConfiguration::decode(mzConfig("nanbeige"));
  EXPECT_EQ(nanbeige.numLoops, 1);
  EXPECT_FALSE(nanbeige.attentionBias || nanbeige.mlpBias || nanbeige.skipLoopFinalNorm);
  // Two loss weights give 3 passes although num_loops is 2. In the next check an empty list has no
  // say, and num_loops stands.
  EXPECT_EQ(NanbeigeConfiguration::decode(mzConfig("nanbeige", R"({"num_loops": 2, "loop_loss_weights": [0.5, 1.0]})"))
                .effectiveLoops(),
            3);
  EXPECT_EQ(NanbeigeConfiguration::decode(mzConfig("nanbeige", R"({"num_loops": 2, "loop_loss_weights": []})"))
                .effectiveLoops(),
            2);

  // Key/value heads follow the attention heads here too, and the logits have a cap of 15 unless
  // the record sets another.
  const auto nanochat = NanoChatConfiguration::decode(mzConfig("nanochat"));
  EXPECT_EQ(nanochat.kvHeads, 4);
  EXPECT_EQ(nanochat.ropeTheta, 10000.0f);
  EXPECT_EQ(nanochat.rmsNormEps, 1e-5f);
  EXPECT_EQ(nanochat.logitsSoftcap, 15.0f);
}

TEST(MToZConfigurations, EncodingWritesTheSameKeysOptionalOnesOnlyWhenPresent) {
  // Encodes, decodes and encodes again. Comparing the two encoded records catches a key that is
  // written but not read back, or read under another name.
  auto roundTrip = [](const auto& decoded) {
    using Record = std::decay_t<decltype(decoded)>;
    EXPECT_EQ(Record::decode(decoded.encode()).encode(), decoded.encode());
    return decoded.encode();
  };
  EXPECT_FALSE(roundTrip(MiMoConfiguration::decode(mzConfig("mimo"))).contains("rope_scaling"));
  // With rope_scaling present the record has 13 keys; the check before shows that without it the
  // key is left out.
  EXPECT_EQ(roundTrip(MiMoConfiguration::decode(mzConfig("mimo", R"({"rope_scaling": {"type": "linear",
    "factor": 2.0}})")))
                .size(),
            13u);
  EXPECT_EQ(roundTrip(MiniCPMConfiguration::decode(mzConfig("minicpm"))).size(), 14u);
  // The four optional settings are absent, but layer_types is written with the two entries that
  // decoding filled in.
  const PlainValue mistral = roundTrip(Mistral3TextConfiguration::decode(mzConfig("mistral3")));
  EXPECT_FALSE(mistral.contains("head_dim") || mistral.contains("sliding_window") ||
               mistral.contains("rope_parameters") || mistral.contains("max_position_embeddings"));
  EXPECT_EQ(mistral.at("layer_types").size(), 2u);
  // The same four optional keys, now given, bring the record to 15.
  EXPECT_EQ(roundTrip(Mistral3TextConfiguration::decode(mzConfig("mistral3", R"({"head_dim": 32, "sliding_window": 8,
    "max_position_embeddings": 4096, "rope_parameters": {"rope_theta": 1e6}})")))
                .size(),
            15u);
  EXPECT_FALSE(roundTrip(NanbeigeConfiguration::decode(mzConfig("nanbeige"))).contains("loop_loss_weights"));
  // Four optional keys are given here as well: head_dim, max_position_embeddings, rope_scaling and
  // loop_loss_weights.
  EXPECT_EQ(roundTrip(NanbeigeConfiguration::decode(mzConfig("nanbeige", R"({"head_dim": 16,
    "max_position_embeddings": 4096, "rope_scaling": {"type": "linear", "factor": 2.0},
    "loop_loss_weights": [0.5]})")))
                .size(),
            20u);
  EXPECT_EQ(roundTrip(NanoChatConfiguration::decode(mzConfig("nanochat"))).size(), 11u);
}

// When text_config exists it is the source of the settings; the tie flag alone may come from the
// level above.
TEST(MToZConfigurations, Mistral3ReadsTextConfigAndFallsBackToTheTopLevelTieFlag) {
  PlainValue vision = PlainValue::object();
  // Three layer types against the base record's 2 layers: the list is kept as given.
  vision["text_config"] = mzConfig("mistral3", R"({"hidden_size": 128, "sliding_window": 4,
    "layer_types": ["sliding_attention", "full_attention", "sliding_attention"]})");
  vision["tie_word_embeddings"] = true;
  // A decoy. Were the top level read for the hidden size, the result would be 9 instead of 128.
  vision["hidden_size"] = 9;
  const auto c = Mistral3TextConfiguration::decode(vision);
  EXPECT_EQ(c.hiddenSize, 128);
  // The nested record has no tie flag, so the outer true applies.
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.layerTypes.size(), 3u);
  // The nested flag wins over the top level.
  vision["text_config"]["tie_word_embeddings"] = false;
  EXPECT_FALSE(Mistral3TextConfiguration::decode(vision).tieWordEmbeddings);
  // Required keys are read from text_config only.
  vision["text_config"].erase("vocab_size");
  // The key now exists at the top level only, and decoding must still fail.
  vision["vocab_size"] = 320;
  EXPECT_THROW(Mistral3TextConfiguration::decode(vision), DecodingError);
}

// Queries, keys and values have a bias in this family, the output projection and the feed-forward
// layers do not.
TEST(MToZModuleTrees, MiMoCarriesBiasedQueryKeyValueProjections) {
  const auto shapes = mzShapes(*mzCreate("mimo"));
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.q_proj.bias"), (arrays::Shape{64}));
  // Two key/value heads of 16 give 32, half of the query's 4 * 16.
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.k_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.v_proj.bias"), (arrays::Shape{32}));
  EXPECT_EQ(shapes.count("model.layers.0.self_attn.o_proj.bias"), 0u);
  EXPECT_EQ(shapes.count("model.layers.1.mlp.gate_proj.bias"), 0u);
  EXPECT_EQ(shapes.at("lm_head.weight"), (arrays::Shape{320, 64}));
  EXPECT_EQ(mzShapes(*mzCreate("mimo", R"({"tie_word_embeddings": true})")).count("lm_head.weight"), 0u);

  // Heads of 4096 / 32 = 128, so 8 key/value heads need 1024 outputs. The small vocabulary,
  // feed-forward size and layer count keep the model cheap to build.
  const auto wide = mzCreate("mimo", R"({"hidden_size": 4096, "num_attention_heads": 32, "num_key_value_heads": 8,
    "num_hidden_layers": 1, "intermediate_size": 8, "vocab_size": 8})");
  const auto wideShapes = mzShapes(*wide);
  EXPECT_EQ(wideShapes.at("model.layers.0.self_attn.k_proj.weight"), (arrays::Shape{1024, 4096}));
  EXPECT_EQ(wideShapes.at("model.layers.0.self_attn.v_proj.weight"), (arrays::Shape{1024, 4096}));
  const auto& attention = static_cast<const DenseAttention&>(
      *dynamic_cast<const arrays::nn::Module&>(*wide).child("model")->children("layers")[0]->child("self_attn"));
  // One over the square root of the head size, 128, and not of the hidden size.
  EXPECT_EQ(attention.scale(), std::pow(128.0f, -0.5f));
}

TEST(MToZModuleTrees, MiniCPMScalesFollowItsSettings) {
  // The logits are divided by 2304 / 256 = 9, and the residual branches are multiplied by 1.4 /
  // sqrt(40), about 0.221.
  const auto wide = MiniCPMConfiguration::decode(
      mzConfig("minicpm", R"({"hidden_size": 2304, "dim_model_base": 256, "num_hidden_layers": 40,
        "scale_depth": 1.4, "num_attention_heads": 36})"));
  EXPECT_EQ(wide.layout().logitsDivisor, 9.0f);
  EXPECT_FLOAT_EQ(wide.residualScale(), 1.4f / std::sqrt(40.0f));
  // The blocks get the very value that residualScale() returns, so the two cannot drift apart.
  EXPECT_EQ(wide.layout().block.residualMultiplier, wide.residualScale());
  // A scale other than 1 does appear in the layout; the default of 1 left it out.
  const auto scaled = MiniCPMConfiguration::decode(mzConfig("minicpm", R"({"scale_emb": 12})"));
  EXPECT_EQ(scaled.layout().embeddingMultiplier, 12.0f);
  // Tied: no head, and "lm_head" weights leave the checkpoint.
  const auto tied = mzCreate("minicpm", R"({"tie_word_embeddings": true})");
  EXPECT_EQ(mzShapes(*tied).count("lm_head.weight"), 0u);
  // The norm entry stands beside the head to show that sanitising a tied model removes the head
  // and nothing else here.
  LMCommon::WeightMap weights = {{"lm_head.weight", mzOnes({320, 64})}, {"model.norm.weight", mzOnes({64})}};
  EXPECT_EQ(mzKeys(tied->sanitize(weights)), (std::set<std::string>{"model.norm.weight"}));
}

TEST(MToZModuleTrees, Mistral3BuildsOneLayerPerLayerTypeAndFindsTheFirstOfEachKind) {
  // Five layers are configured but the list names three. The blocks and caches follow the list,
  // while kvHeads() follows the configured count.
  const auto three = mzCreate("mistral3", R"({"num_hidden_layers": 5, "sliding_window": 4,
    "layer_types": ["sliding_attention", "sliding_attention", "full_attention"]})");
  const auto& model = dynamic_cast<const Mistral3TextModel&>(*three);
  EXPECT_EQ(model.child("model")->children("layers").size(), 3u);
  EXPECT_EQ(model.kvHeads(), (std::vector<std::int64_t>(5, 4)));
  // The indices of the first full layer, 2, and of the first sliding layer, 0. They refer to
  // positions in the layer list.
  EXPECT_EQ(model.faIdx(), 2u);
  EXPECT_EQ(model.swaIdx(), std::optional<std::size_t>(0));
  // The const is cast away because newCache is not a const method.
  const auto caches = const_cast<Mistral3TextModel&>(model).newCache(nullptr);
  ASSERT_EQ(caches.size(), 3u);
  // Sliding layers get a rotating cache; the full layer at index 2 gets some other kind.
  EXPECT_NE(dynamic_cast<const LMCommon::RotatingKVCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<const LMCommon::RotatingKVCache*>(caches[2].get()), nullptr);

  const auto plainModel = mzCreate("mistral3");
  const auto& plain = dynamic_cast<const Mistral3TextModel&>(*plainModel);
  // With full layers alone the first one is index 0, and the sliding index is absent instead of
  // being a made-up number.
  EXPECT_EQ(plain.faIdx(), 0u);
  EXPECT_FALSE(plain.swaIdx().has_value());
  // Four key/value heads by default, so 4 * 16 = 64 outputs.
  EXPECT_EQ(mzShapes(plain).at("model.layers.1.self_attn.k_proj.weight"), (arrays::Shape{64, 64}));
}

// The query scale exists when both the beta and an integer original length are given. Otherwise it
// is left off without an error.
TEST(MToZModuleTrees, Mistral3QueryScaleNeedsBothSettingsAndAnIntegerLength) {
  const auto scaled = Mistral3TextConfiguration::decode(mzConfig("mistral3", R"({"rope_parameters":
    {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8192, "rope_theta": 500000.0}})"));
  ASSERT_TRUE(scaled.queryScaling().has_value());
  EXPECT_EQ(scaled.queryScaling()->second, 8192);
  // The rotary base is taken from rope_parameters too, alongside the scaling settings.
  EXPECT_EQ(scaled.ropeBase(), 500000.0f);
  // 8192.0 does not convert to an integer: no scaling, as if beta were absent.
  EXPECT_FALSE(Mistral3TextConfiguration::decode(mzConfig("mistral3", R"({"rope_parameters":
    {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8192.0}})"))
                   .queryScaling()
                   .has_value());
  // Beta alone does not switch the scaling on.
  EXPECT_FALSE(Mistral3TextConfiguration::decode(mzConfig("mistral3", R"({"rope_parameters":
    {"llama_4_scaling_beta": 0.1}})"))
                   .queryScaling()
                   .has_value());
}

TEST(MToZModuleTrees, Mistral3QueriesPastTheOriginalLengthAreScaled) {
  // The same weights with and without the query scale over M = 4
  // positions: the first four positions agree, the later ones do not.
  const auto scaled = mzFolder(tinymodel::Family::mistral3);
  // Erases the beta's effect by a null, while the seed in mzFolder keeps the weights identical to
  // those of the other folder.
  const auto plain = mzFolder(tinymodel::Family::mistral3, R"({"rope_parameters": {"llama_4_scaling_beta": null}})");
  TextModelFactory f;
  // Seven tokens: four positions within the original length and three beyond it.
  const arrays::Array tokens = tokenArray({3, 9, 27, 81, 5, 60, 7});
  const auto a = logitValues(f.load(plain->path()).model->callAsFunction(tokens, nullptr));
  const auto b = logitValues(f.load(scaled->path()).model->callAsFunction(tokens, nullptr));
  // The logits form one flat vector, so position p covers the entries from p * V up to (p + 1) *
  // V.
  const std::size_t V = 320;
  for (std::size_t v = 0; v < 4 * V; ++v) ASSERT_NEAR(a[v], b[v], 1e-4f) << v;
  float later = 0;
  // The largest difference over positions 4 to 6. It must exceed ten times the tolerance used for
  // the first four, so rounding cannot pass for the scaling.
  for (std::size_t v = 4 * V; v < 7 * V; ++v) later = std::max(later, std::abs(a[v] - b[v]));
  EXPECT_GT(later, 1e-3f);
}

// The two bias flags act independently of each other, and the attention flag covers the output
// projection as well.
TEST(MToZModuleTrees, NanbeigeBiasesFollowTheirFlagsAndEachPassHasItsOwnCaches) {
  const auto shapes = mzShapes(*mzCreate("nanbeige", R"({"attention_bias": true, "mlp_bias": false})"));
  for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"})
    EXPECT_EQ(shapes.count(std::string("model.layers.0.self_attn.") + p + ".bias"), 1u) << p;
  for (const char* p : {"gate_proj", "up_proj", "down_proj"})
    EXPECT_EQ(shapes.count(std::string("model.layers.0.mlp.") + p + ".bias"), 0u) << p;
  EXPECT_EQ(mzShapes(*mzCreate("nanbeige", R"({"mlp_bias": true})")).at("model.layers.1.mlp.down_proj.bias"),
            (arrays::Shape{64}));

  // The loops run the same 24 blocks twice. The weights exist once, but each pass needs its own
  // history, which gives 24 * 2 = 48 caches.
  const auto looped = mzCreate("nanbeige", R"({"num_loops": 2, "num_hidden_layers": 24, "hidden_size": 16,
    "num_attention_heads": 2, "num_key_value_heads": 1, "intermediate_size": 16})");
  EXPECT_EQ(dynamic_cast<const NanbeigeModel&>(*looped).child("model")->children("layers").size(), 24u);
  EXPECT_EQ(looped->newCache(nullptr).size(), 48u);
}

TEST(MToZModuleTrees, NanbeigeSecondPassUsesItsOwnCaches) {
  const auto folder = mzFolder(tinymodel::Family::nanbeige);
  TextModelFactory f;
  auto context = f.load(folder->path());
  auto caches = context.model->newCache(nullptr);
  // The folder's blocks times its two passes, with the caches of the first pass ahead of those of
  // the second.
  ASSERT_EQ(caches.size(), 4u);
  context.model->callAsFunction(tokenArray({4, 8, 15}), &caches);
  // Each cache advanced by the three tokens once. A cache used by both passes would stand at 6,
  // and an unused one at 0.
  for (const auto& cache : caches) EXPECT_EQ(cache->offset(), 3);
  // Block 0 of the second pass (cache 2) holds other keys than the first
  // pass's (cache 0): it ran on the first pass's output.
  const auto x = logitValues(caches[0]->state().at(0)), y = logitValues(caches[2]->state().at(0));
  ASSERT_EQ(x.size(), y.size());
  float difference = 0;
  for (std::size_t i = 0; i < x.size(); ++i) difference = std::max(difference, std::abs(x[i] - y[i]));
  // Equal keys would mean that the second pass had started again from the embeddings.
  EXPECT_GT(difference, 1e-3f);
}

// The norms of this family have no weights, so no parameter name may contain "norm".
TEST(MToZModuleTrees, NanoChatHasNoNormWeightsAnUntiedHeadAndNegativeFrequencies) {
  const auto model = mzCreate("nanochat");
  const auto shapes = mzShapes(*model);
  for (const auto& [key, shape] : shapes) EXPECT_EQ(key.find("norm"), std::string::npos) << key;
  EXPECT_EQ(shapes.at("transformer.wte.weight"), (arrays::Shape{320, 64}));
  EXPECT_EQ(shapes.at("transformer.h.1.attn.c_k.weight"), (arrays::Shape{64, 64}));
  EXPECT_EQ(shapes.at("transformer.h.1.mlp.c_fc.weight"), (arrays::Shape{128, 64}));
  EXPECT_EQ(shapes.at("lm_head.weight"), (arrays::Shape{320, 64}));
  // One embedding, six weights in each of the 2 blocks, and the head: 14 in all. A stray bias
  // would raise the count.
  EXPECT_EQ(shapes.size(), 1u + 2u * 6u + 1u);

  // 128 dimensions turn in pairs, so there are 64 frequencies. Entry i is minus 10000 raised to i
  // / 64.
  const NanoChatRoPE rope(128, 10000.0f);
  const std::vector<float> freqs = rope.freqs().toVector<float>();
  ASSERT_EQ(freqs.size(), 64u);
  EXPECT_EQ(freqs.front(), -1.0f);
  // About -8660, too large for a fixed tolerance, so a relative one of a thousandth is used.
  EXPECT_NEAR(freqs.back(), -std::pow(10000.0, 63.0 / 64.0), 1e-3 * std::pow(10000.0, 63.0 / 64.0));
  for (float f : freqs) EXPECT_LT(f, 0.0f);
  // The rotation turns by minus the usual angle: the inverse of the usual
  // rotation at the same position.
  const arrays::Array x = arrays::reshape(arrays::arange(0.0, 128.0, 1.0), {1, 1, 1, 128});
  // Rotates at position 5. At position 0 the angle is zero, and the direction of the turn would go
  // unnoticed.
  const arrays::Array there = rope(x, 5);
  // The ordinary rotation at the same position undoes the first one only if the angles are exact
  // opposites.
  const arrays::Array back = LMCommon::RoPE(128, false, 10000.0f)(there, 5);
  const auto restored = back.toVector<float>(), original = x.toVector<float>();
  for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(restored[i], original[i], 1e-3f) << i;
}

TEST(MToZModuleTrees, NanoChatSoftCapAndZeroEmbeddingRows) {
  // The cap is applied as cap * tanh(x / cap): 30 with a cap of 15 becomes 15 * tanh(2), about
  // 14.46.
  EXPECT_NEAR(NanoChatModel::softcapped(arrays::Array(30.0f), 15.0f).item<float>(), 15.0f * std::tanh(2.0f), 1e-5f);
  // A cap of 0 switches the step off; used as a divisor it would give no usable number.
  EXPECT_EQ(NanoChatModel::softcapped(arrays::Array(30.0f), 0.0f).item<float>(), 30.0f);
  // The length of a zero row is 0, and without the epsilon the division would be 0 / 0. The result
  // has to be zeros, not NaN.
  const auto normed = parameterFreeRMSNorm(arrays::zeros({1, 64}, arrays::Dtype::Float32), 1e-5f).toVector<float>();
  for (float v : normed) EXPECT_EQ(v, 0.0f);
  // Through the whole model, with a head scaled up a thousandfold: no logit
  // leaves [-15, 15].
  const auto folder = mzFolder(tinymodel::Family::nanochat);
  TextModelFactory f;
  auto context = f.load(folder->path());
  // The model is reached as a module tree here because the parameters are replaced after loading.
  auto& tree = dynamic_cast<arrays::nn::Module&>(*context.model);
  std::map<std::string, arrays::Array> parameters;
  for (const auto& [key, value] : tree.flattenedParameters())
    if (key == "lm_head.weight") parameters.emplace(key, arrays::multiply(value, arrays::Array(1000.0f)));
  // The map holds the scaled head alone, and the other parameters keep their loaded values.
  tree.update(parameters, false);
  float largest = 0;
  for (float v : logitValues(context.model->callAsFunction(tokenArray({1, 2, 3}), nullptr)))
    largest = std::max(largest, std::abs(v));
  EXPECT_LE(largest, 15.0f);
  // The lower bound shows that the logits really ran into the cap. Without it, small logits would
  // meet the upper bound with no cap at work.
  EXPECT_GT(largest, 14.0f);
}

TEST(MToZSanitising, EachFamilyKeepsAndDropsItsOwnKeys) {
  // One mixed checkpoint for several families: a head, a bias, a rotary table and an extra
  // prediction layer, each of which some family drops.
  LMCommon::WeightMap checkpoint = {
      {"model.embed_tokens.weight", mzOnes({320, 64})},
      {"lm_head.weight", mzOnes({320, 64})},
      {"model.layers.0.self_attn.q_proj.bias", mzOnes({64})},
      {"model.layers.0.self_attn.rotary_emb.inv_freq", mzOnes({8})},
      {"model.mtp_layers.0.proj.weight", mzOnes({64, 128})},
  };
  // With tied embeddings MiMo drops the head, and it also drops the rotary table and the mtp
  // layer.
  EXPECT_EQ(mzKeys(mzCreate("mimo", R"({"tie_word_embeddings": true})")->sanitize(checkpoint)),
            (std::set<std::string>{"model.embed_tokens.weight", "model.layers.0.self_attn.q_proj.bias"}));
  // Untied, the head stays; the other two still go.
  EXPECT_EQ(
      mzKeys(mzCreate("mimo")->sanitize(checkpoint)),
      (std::set<std::string>{"model.embed_tokens.weight", "lm_head.weight", "model.layers.0.self_attn.q_proj.bias"}));
  // Nanbeige has no rule for the mtp layer, so that entry passes through.
  EXPECT_EQ(mzKeys(mzCreate("nanbeige", R"({"tie_word_embeddings": true})")->sanitize(checkpoint)),
            (std::set<std::string>{"model.embed_tokens.weight", "model.layers.0.self_attn.q_proj.bias",
                                   "model.mtp_layers.0.proj.weight"}));
  // NanoChat drops nothing, not even a head equal to the embedding.
  const LMCommon::WeightMap nano = {{"transformer.wte.weight", mzOnes({320, 64})},
                                    {"lm_head.weight", mzOnes({320, 64})}};
  EXPECT_EQ(mzKeys(mzCreate("nanochat")->sanitize(nano)), mzKeys(nano));
}

TEST(MToZSanitising, Mistral3KeepsTheLanguageModelAndResolvesScaledWeights) {
  const auto model = mzCreate("mistral3");
  // Stored weight values with an inverse scale of 0.5, so the resolved numbers are the halves: 1
  // becomes 0.5 and -3 becomes -1.5.
  const arrays::Array codes = arrays::Array(std::vector<float>{1, 2, -3, 4}, {2, 2});
  const arrays::Array inverse = arrays::Array(std::vector<float>{0.5f}, {1});
  // The k_proj scale has no weight beside it, and it must vanish without leaving an entry behind.
  const LMCommon::WeightMap vision = {
      {"language_model.model.layers.0.self_attn.q_proj.weight", codes},
      {"language_model.model.layers.0.self_attn.q_proj.weight_scale_inv", inverse},
      {"language_model.model.layers.0.self_attn.q_proj.activation_scale", inverse},
      {"language_model.model.layers.0.self_attn.k_proj.weight_scale_inv", inverse},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", inverse},
      {"language_model.model.norm.weight", mzOnes({64})},
      {"vision_tower.patch_conv.weight", mzOnes({4})},
      {"multi_modal_projector.linear_1.weight", mzOnes({4})},
  };
  const LMCommon::WeightMap out = model->sanitize(vision);
  // The "language_model." prefix is gone from the two survivors. The vision parts, the scales and
  // the rotary table are dropped.
  EXPECT_EQ(mzKeys(out), (std::set<std::string>{"model.layers.0.self_attn.q_proj.weight", "model.norm.weight"}));
  const arrays::Array product = out.at("model.layers.0.self_attn.q_proj.weight");
  // The product is stored as BFloat16. The four values are exactly representable in it, so they
  // can be compared without a tolerance.
  EXPECT_EQ(product.dtype(), arrays::Dtype::BFloat16);
  EXPECT_EQ(logitValues(product), (std::vector<float>{0.5f, 1.0f, -1.5f, 2.0f}));

  // A set with nothing left after resolving comes back as it was.
  const LMCommon::WeightMap scalesOnly = {{"model.layers.0.mlp.up_proj.activation_scale", inverse}};
  EXPECT_EQ(mzKeys(model->sanitize(scalesOnly)), mzKeys(scalesOnly));
  // The product wins over the raw copy whichever entry the visit meets first.
  const LMCommon::WeightMap reversed = {{"a.weight_scale_inv", inverse}, {"a.weight", codes}, {"a.weightx", codes}};
  // Called directly, without a model. The key "a.weight" must end up with the product and not with
  // the stored values.
  const auto resolved = LMCommon::resolveScaledWeights(reversed);
  EXPECT_EQ(logitValues(resolved.at("a.weight")), (std::vector<float>{0.5f, 1.0f, -1.5f, 2.0f}));
  // The scale is consumed, and "a.weightx" is left alone: sharing the first letters with a scaled
  // weight does not make it one.
  EXPECT_EQ(mzKeys(resolved), (std::set<std::string>{"a.weight", "a.weightx"}));
}

// A checkpoint file holding one F8_E4M3 weight and its inverse scale, read
// by the concurrent loader: the codes arrive as the numbers they stand for.
TEST(MToZSanitising, F8E4M3CodesAreDecodedOnLoadBeforeTheScaleIsApplied) {
  ScratchFolder folder;
  // Every number is exact in this 8-bit format, and 448 is its largest finite value, so the
  // decoded result can be compared for equality.
  const std::vector<float> numbers = {1.0f, -2.0f, 0.5f, 448.0f, 0.0f, -0.125f};
  std::string data;
  // One byte per number, which gives the six bytes that the header declares for the weight.
  for (float v : numbers) data.push_back(static_cast<char>(arrays::kernels::floatToE4m3(v)));
  const float scale = 0.25f;
  std::string scaleBytes(4, '\0');
  std::memcpy(scaleBytes.data(), &scale, 4);
  // Offsets count from the end of the header. The weight takes bytes 0 to 6, and the scale starts
  // at 8, not 6, so that its four bytes lie on a multiple of 4.
  nlohmann::json header = {
      {"w.weight", {{"dtype", "F8_E4M3"}, {"shape", {2, 3}}, {"data_offsets", {0, 6}}}},
      {"w.weight_scale_inv", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {8, 12}}}},
  };
  // Spaces are added until the length is a multiple of 8. They are legal after the JSON, and they
  // keep the data that follows aligned.
  std::string text = header.dump();
  while (text.size() % 8) text.push_back(' ');
  // Taken after the padding, because the reader finds the data by this length.
  const std::uint64_t length = text.size();
  const auto path = folder.path() / "model.safetensors";
  {
    // The inner block closes the file, and so flushes it, before the loader opens it.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(&length), 8);
    // The two zero bytes fill the gap between offsets 6 and 8 that the header leaves.
    file << text << data << std::string(2, '\0') << scaleBytes;
  }
  const auto loaded = LMCommon::loadSafetensorsConcurrently({path}, 1);
  ASSERT_EQ(loaded.weights.count("w.weight"), 1u);
  // The loader has turned the codes into numbers but has not scaled them.
  EXPECT_EQ(logitValues(loaded.weights.at("w.weight")), numbers);
  // Scaling is a separate step after loading: with 0.25, 448 becomes 112 and -2 becomes -0.5.
  // Scaling the raw codes instead would give unrelated numbers.
  const auto resolved = LMCommon::resolveScaledWeights(loaded.weights);
  EXPECT_EQ(logitValues(resolved.at("w.weight")), (std::vector<float>{0.25f, -0.5f, 0.125f, 112.0f, 0.0f, -0.03125f}));
  EXPECT_EQ(resolved.count("w.weight_scale_inv"), 0u);
}

// Each size is refused while the model is made, so a bad record does not surface later as a
// strange shape or a division by zero.
TEST(MToZRefusals, DegenerateSizesFailAtCreationNamingTheKey) {
  struct Case {
    const char* family;
    const char* patch;
    // Text that the message must contain. For some cases this is not a key but a phrase, such as
    // "head dimension" or "overflow".
    const char* key;
  };
  // The head dimension cases end on odd sizes: 60 / 4 = 15, 36 / 4 = 9 and a plain 15, none of
  // which splits into pairs for the rotation. MiniCPM also refuses 0 layers, for which 1 /
  // sqrt(layers) has no finite value.
  const Case cases[] = {
      {"mimo", R"({"vocab_size": 0})", "vocab_size"},
      {"mimo", R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"mimo", R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {"mimo", R"({"num_key_value_heads": 3})", "num_key_value_heads"},
      {"mimo", R"({"hidden_size": 60, "num_attention_heads": 4})", "head dimension"},
      {"mimo", R"({"vocab_size": 4611686018427387904})", "overflow"},
      {"minicpm", R"({"vocab_size": -5})", "vocab_size"},
      {"minicpm", R"({"num_hidden_layers": 0})", "num_hidden_layers"},
      {"minicpm", R"({"dim_model_base": 0})", "dim_model_base"},
      {"minicpm", R"({"dim_model_base": -64})", "dim_model_base"},
      {"mistral3", R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"mistral3", R"({"head_dim": 15})", "head dimension"},
      {"mistral3", R"({"vocab_size": 0})", "vocab_size"},
      {"nanbeige", R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"nanbeige", R"({"num_loops": -1})", "num_loops"},
      {"nanbeige", R"({"num_hidden_layers": -2})", "num_hidden_layers"},
      {"nanochat", R"({"hidden_size": 36, "num_attention_heads": 4})", "head dimension"},
      {"nanochat", R"({"vocab_size": 0})", "vocab_size"},
      {"nanochat", R"({"num_attention_heads": 0})", "num_attention_heads"},
  };
  for (const Case& c : cases) {
    // The family is part of the trace because the same patch occurs for more than one of them.
    SCOPED_TRACE(std::string(c.family) + " " + c.patch);
    EXPECT_THAT(errorText<ModelFactoryError>([&] { mzCreate(c.family, c.patch); }), HasSubstr(c.key));
  }
}

TEST(MToZRefusals, NanbeigeUnsupportedLoopVariantsAreRefusedWithTheirMessage) {
  // One flag at a time is enough for the refusal, and the message lists the three of them
  // whichever was set.
  for (const char* key : {"enable_double_loop_split", "loop_share_kv", "enable_depth_attention"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(errorText<ModelFactoryError>([&] { mzCreate("nanbeige", std::string("{\"") + key + "\": true}"); }),
              "Invalid model configuration: NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and "
              "enable_depth_attention are not yet supported.");
  }
  // A factor given as text is reported as a configuration error that names the record and the
  // field, not as a decoding error.
  EXPECT_THAT(errorText<ModelFactoryError>(
                  [&] { mzCreate("nanbeige", R"({"rope_scaling": {"type": "linear", "factor": "2"}})"); }),
              HasSubstr("Invalid model configuration: NanbeigeConfiguration.rope_scaling: "));
}

// The number of caches is compared with what the model needs before they are used, since a short
// list would be indexed past its end.
TEST(MToZRefusals, ShortOrEmptyCacheListsFailWithACacheError) {
  // Two blocks and two passes need 4 caches; taking one away leaves the 3 named in the message.
  const auto nanbeige = mzCreate("nanbeige", R"({"num_loops": 2})");
  auto some = nanbeige->newCache(nullptr);
  some.pop_back();
  const std::string message = errorText<LMCommon::KVCacheError>([&] {
    nanbeige->callAsFunction(tokenArray({1, 2}), &some);
  });
  EXPECT_THAT(message, HasSubstr("3 caches"));
  EXPECT_THAT(message, HasSubstr("(4)"));

  const auto mistral = mzCreate("mistral3");
  // An empty list is not the same as a null pointer: null means running without caches, while an
  // empty list is a wrong one.
  LMCommon::LanguageModel::Caches none;
  EXPECT_THAT(errorText<LMCommon::KVCacheError>([&] {
                mistral->callAsFunction(tokenArray({1, 2}), &none);
              }),
              HasSubstr("holds 0 caches for 2 layers"));

  // A window of no positions for sliding layers is refused when the model
  // is made; without sliding layers it is never looked at.
  EXPECT_THAT(errorText<ModelFactoryError>([&] {
                mzCreate("mistral3", R"({"sliding_window": 0,
                  "layer_types": ["sliding_attention", "full_attention"]})");
              }),
              HasSubstr("sliding_window must be positive, got 0"));
  // With full layers alone, both making the model and making its caches must succeed despite the
  // window of 0.
  EXPECT_NO_THROW(mzCreate("mistral3", R"({"sliding_window": 0,
    "layer_types": ["full_attention", "full_attention"]})")
                      ->newCache(nullptr));
}

// These settings belong to the model class, so freshly made models without loaded weights are
// enough to check them.
TEST(MToZChatConventions, ToolCallFormatsAndReasoning) {
  EXPECT_EQ(mzCreate("mistral3")->toolCallFormat(), LMCommon::ToolCallFormat::mistral);
  EXPECT_FALSE(mzCreate("mistral3")->reasoningConfig().has_value());
  const auto nanbeige = mzCreate("nanbeige");
  EXPECT_EQ(nanbeige->toolCallFormat(), LMCommon::ToolCallFormat::xmlFunction);
  const auto reasoning = nanbeige->reasoningConfig();
  ASSERT_TRUE(reasoning.has_value());
  EXPECT_EQ(reasoning->startDelimiter, "<think>");
  EXPECT_EQ(reasoning->endDelimiter, "</think>");
  // A tool call that starts inside the reasoning also ends it, even when the closing tag was not
  // written.
  EXPECT_EQ(reasoning->implicitEndDelimiters, (std::vector<std::string>{"<tool_call>"}));
  EXPECT_FALSE(reasoning->budgetTransition.has_value());
  EXPECT_TRUE(reasoning->isSpecialToken);
  // With no context from the caller, the prompt strategy supplies enable_thinking as true.
  EXPECT_EQ(reasoning->promptStrategy.additionalContext(std::nullopt)->at("enable_thinking"), true);
  // These families declare neither convention, and the values are absent instead of holding a
  // default format.
  for (const char* family : {"mimo", "minicpm", "nanochat"}) {
    EXPECT_FALSE(mzCreate(family)->toolCallFormat().has_value()) << family;
    EXPECT_FALSE(mzCreate(family)->reasoningConfig().has_value()) << family;
  }
}
