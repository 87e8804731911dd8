// The Gemma 4 vision-language configuration: the regular and unified default
// sets, the layer kinds derived from the pattern, the vocabulary rules at the
// top level and in "text_config", and the folders refused at creation.
#include "VisionTestSupport.hpp"

#include <LMVision/families/gemma4/Gemma4Configuration.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <gtest/gtest.h>

using LMVision::Gemma4Configuration;

namespace {

// Decodes the text without building a model, so the full-size defaults can be checked without
// allocating any weights.
Gemma4Configuration gemma4Decoded(const std::string& text) {
  return Gemma4Configuration::decode(LMCommon::JSON5Reader::parse(text));
}

// Turns the resolved kinds into the positions of the full-attention layers, which are few and
// easier to compare than the whole list.
std::vector<std::int64_t> gemma4FullLayers(const LMText::Gemma4TextConfiguration& c) {
  std::vector<std::int64_t> full;
  const auto types = c.resolvedLayerTypes();
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i] == "full_attention") full.push_back(static_cast<std::int64_t>(i));
  return full;
}

}  // namespace

// Empty objects leave each value to the defaults, so these numbers pin down what a sparse
// config.json is read as.
TEST(Gemma4Configuration, RegularAndUnifiedDefaults) {
  const auto regular = gemma4Decoded(R"({"text_config": {}, "vision_config": {}})");
  const auto& t = regular.textConfiguration;
  EXPECT_EQ(t.numHiddenLayers, 35);
  EXPECT_EQ(t.hiddenSize, 1536);
  // Every fifth layer is a full one, at indices 4, 9 and so on up to 34, seven in 35 layers.
  EXPECT_EQ(gemma4FullLayers(t), (std::vector<std::int64_t>{4, 9, 14, 19, 24, 29, 34}));
  // Layers 15 to 34, the last twenty, reuse keys and values computed by earlier layers.
  EXPECT_EQ(t.firstKvSharedLayerIdx(), 15);
  EXPECT_FALSE(t.attentionKeqV);
  EXPECT_FLOAT_EQ(t.finalLogitSoftcapping, 30.0f);
  EXPECT_TRUE(t.tieWordEmbeddings && regular.tieWordEmbeddings);
  EXPECT_EQ(t.vocabSizePerLayerInput, 262144);
  EXPECT_FALSE(t.useBidirectionalAttention);
  EXPECT_FLOAT_EQ(t.fullPartialRotaryFactor, 1.0f);
  EXPECT_EQ(regular.modelType, "gemma4");
  EXPECT_EQ(regular.imageTokenId, 258880);
  EXPECT_EQ(regular.boiTokenId, 255999);
  // These ids have no default and stay empty, unlike the image ids above.
  EXPECT_FALSE(regular.videoTokenId || regular.eoiTokenId || regular.audioTokenId);
  EXPECT_EQ(regular.visionSoftTokensPerImage, 280);
  EXPECT_EQ(regular.visionSoftTokensPerVideoFrame, 70);
  const auto& v = regular.visionConfiguration;
  EXPECT_EQ(std::make_tuple(v.hiddenLayers, v.hiddenSize, v.attentionHeads, v.keyValueHeads, v.headDim, v.patchSize,
                            v.poolingKernelSize, v.positionEmbeddingSize, v.defaultOutputLength),
            std::make_tuple(16, 768, 12, 12, 64, 16, 3, 10240, 280));
  EXPECT_FLOAT_EQ(v.ropeTheta, 100.0f);
  EXPECT_FALSE(v.useClippedLinears || v.standardize);

  // The unified set is picked by the model type inside "text_config" alone, as the top level names
  // none here.
  const auto unified = gemma4Decoded(R"({"text_config": {"model_type": "gemma4_unified"}, "vision_config": {}})");
  const auto& u = unified.textConfiguration;
  EXPECT_EQ(u.numHiddenLayers, 48);
  EXPECT_EQ(u.hiddenSize, 3840);
  EXPECT_EQ(u.intermediateSize, 15360);
  // The unified pattern has a period of six: the first full layer is index 5, the last is 47, and
  // 48 / 6 gives eight of them.
  EXPECT_EQ(gemma4FullLayers(u).front(), 5);
  EXPECT_EQ(gemma4FullLayers(u).size(), 8u);
  EXPECT_EQ(u.numKvSharedLayers, 0);
  EXPECT_EQ(u.hiddenSizePerLayerInput, 0);
  EXPECT_TRUE(u.attentionKeqV);
  EXPECT_EQ(u.numGlobalKeyValueHeads, 1);
  EXPECT_EQ(u.useBidirectionalAttention, "vision");
  EXPECT_FLOAT_EQ(u.fullPartialRotaryFactor, 0.25f);
  // Explicit keys win over both sets.
  const auto explicitKeys =
      gemma4Decoded(R"({"text_config": {"model_type": "gemma4_unified_text", "num_hidden_layers": 6,
                         "attention_k_eq_v": false, "final_logit_softcapping": null}, "vision_config": {}})");
  EXPECT_EQ(explicitKeys.textConfiguration.numHiddenLayers, 6);
  EXPECT_FALSE(explicitKeys.textConfiguration.attentionKeqV);
  // A key that is not given still comes from the unified set, so overriding the layer count does
  // not switch back to the regular sizes.
  EXPECT_EQ(explicitKeys.textConfiguration.hiddenSize, 3840);
  // An explicit null counts as a missing key and gives the default of 30. It does not turn the
  // capping off.
  EXPECT_FLOAT_EQ(explicitKeys.textConfiguration.finalLogitSoftcapping, 30.0f);
}

TEST(Gemma4Configuration, LayerKindsFromThePatternAndVocabularyRules) {
  const auto seven = gemma4Decoded(
      R"({"text_config": {"num_hidden_layers": 7, "sliding_window_pattern": 5, "num_kv_shared_layers": 0},
          "vision_config": {"num_attention_heads": 16}})");
  const std::string s = "sliding_attention", f = "full_attention";
  // With seven layers and a period of five only index 4 is full. Layers 5 and 6 begin a second
  // period that never reaches its full layer.
  EXPECT_EQ(seven.textConfiguration.resolvedLayerTypes(), (std::vector<std::string>{s, s, s, s, f, s, s}));
  // Key-value heads follow the given attention heads when they are not named themselves, so the
  // result is 16 and not the default 12.
  EXPECT_EQ(seven.visionConfiguration.keyValueHeads, 16);

  // The three expected sizes are the one vocabularySize() reports, the text table's and the
  // per-layer input table's.
  struct Case {
    const char* json;
    std::int64_t top, text, perLayer;
  };
  // A size missing at the top level or for the per-layer inputs is taken from the text vocabulary.
  // Nothing flows the other way: a top-level 5000 with an empty "text_config" leaves both text
  // sizes at 262144.
  const Case cases[] = {
      {R"({"text_config": {"vocab_size": 1000}, "vision_config": {}})", 1000, 1000, 1000},
      {R"({"text_config": {"vocab_size": 1000, "vocab_size_per_layer_input": 300}, "vision_config": {}})", 1000, 1000,
       300},
      // The top level names the whole model's vocabulary, not the text
      // table's.
      {R"({"vocab_size": 5000, "text_config": {"vocab_size": 1000}, "vision_config": {}})", 5000, 1000, 1000},
      {R"({"vocab_size": 5000, "text_config": {}, "vision_config": {}})", 5000, 262144, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto decoded = gemma4Decoded(c.json);
    EXPECT_EQ(decoded.vocabularySize(), c.top);
    EXPECT_EQ(decoded.textConfiguration.vocabSize, c.text);
    EXPECT_EQ(decoded.textConfiguration.vocabSizePerLayerInput, c.perLayer);
  }

  const auto top = gemma4Decoded(
      R"({"text_config": {"tie_word_embeddings": false}, "vision_config": {"default_output_length": 70}})");
  // The picture's token count comes from the tower's "default_output_length", so 70 there replaces
  // the usual 280.
  EXPECT_EQ(top.visionSoftTokensPerImage, 70);
  EXPECT_FALSE(top.tieWordEmbeddings);
}

// Each case starts from settings that are accepted and spoils one thing, and the last check builds
// the unspoiled folder. Without it, a mistake in the shared settings could make the cases fail for
// the wrong reason.
TEST(Gemma4Configuration, FoldersTheModelCannotServeAreRefusedAtCreation) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // The number of shared layers is left out because the cases set it themselves. The text ends
  // without a comma, so each added piece has to begin with one.
  const std::string small = R"("num_hidden_layers": 2, "hidden_size": 16, "intermediate_size": 32,
      "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 8, "global_head_dim": 8, "vocab_size": 64,
      "hidden_size_per_layer_input": 0, "sliding_window_pattern": 2, "sliding_window": 4)";
  // The case with head size 6 appends its value after this 8, so that object names "head_dim"
  // twice with 6 last.
  const std::string vision = R"("num_hidden_layers": 1, "hidden_size": 16, "intermediate_size": 32,
      "num_attention_heads": 2, "head_dim": 8, "position_embedding_size": 8)";
  auto folder = [&](const std::string& text, const std::string& tower) {
    return "{\"text_config\": {" + small + text + "}, \"vision_config\": {" + vision + tower + "}}";
  };
  // The last column is a part of the error that names the offending key or value. The case without
  // a tower writes its JSON by hand, since the helper always adds a "vision_config".
  const Case cases[] = {
      {"more shared layers than layers", folder(R"(, "num_kv_shared_layers": 3)", ""), "num_kv_shared_layers (3)"},
      {"patch size 0", folder(R"(, "num_kv_shared_layers": 0)", R"(, "patch_size": 0)"), "patch_size"},
      {"pooling kernel 0", folder(R"(, "num_kv_shared_layers": 0)", R"(, "pooling_kernel_size": 0)"),
       "pooling_kernel_size"},
      {"head size 6", folder(R"(, "num_kv_shared_layers": 0)", R"(, "head_dim": 6)"), "head_dim"},
      {"another layer kind",
       folder(R"(, "num_kv_shared_layers": 0, "layer_types": ["sliding_attention", "chunked_attention"])", ""),
       "chunked_attention"},
      {"no vision_config", "{\"text_config\": {" + small + ", \"num_kv_shared_layers\": 0}}", "vision_config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in place if creation succeeds, so the search below fails and prints this text.
    std::string message = "no error";
    try {
      (void)VisionTesting::run(LMVision::VLMTypeRegistry::shared().createModel(c.json, "gemma4"));
    } catch (const LMCommon::DecodingError& e) {
      // The last element of the coding path is added because the key may be named there and not in
      // the description. The path can be empty, in which case back() must not be called.
      message = e.description() + " at " + (e.codingPath().empty() ? "" : e.codingPath().back());
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  // The same folder with a sound tower is built.
  EXPECT_NO_THROW(VisionTesting::run(
      LMVision::VLMTypeRegistry::shared().createModel(folder(R"(, "num_kv_shared_layers": 0)", ""), "gemma4")));
}
