/*
 * Pins how a model configuration is decoded from JSON and how its effective values are worked out.
 * Each test decodes a literal document with HFModelConfig::decode, then reads the effective layer,
 * head and context values or the combined kvLayout. Two sources feed those values, the top level
 * and a nested text_config, and the nested one wins where both hold a value. The tests also fix
 * which malformed keys throw DecodingError and which are only left empty.
 */
#include <CatalogKit/HFModelConfig.hpp>

#include <gtest/gtest.h>

using namespace CatalogKit;
using OrvaneCore::DecodingError;

TEST(HFModelConfig, NestedTextConfigResolves) {
  // The quoted sliding_window sits inside text_config, where a wrong type costs only that field.
  // The same string at the top level makes decode throw, as StrictAndLenientKeys checks. The empty
  // vision_config object is enough for hasVision, whereas a null one is not.
  auto c = HFModelConfig::decode(R"({"model_type": "gemma3", "vision_config": {},
      "text_config": {"num_hidden_layers": 34, "num_attention_heads": 8, "num_key_value_heads": 4,
                      "head_dim": 256, "max_position_embeddings": 131072, "sliding_window": "4096"},
      "extra": {"ignored": true}})");
  EXPECT_EQ(c.modelType, "gemma3");
  EXPECT_EQ(c.effectiveLayers(), 34);
  EXPECT_EQ(c.effectiveKVHeads(), 4);
  EXPECT_EQ(c.effectiveHeadDim(), 256);
  EXPECT_EQ(c.effectiveContextLength(), 131072);
  EXPECT_TRUE(c.hasVision());
  EXPECT_EQ(c.textConfig->layout->slidingWindow, std::nullopt);  // a nested text is only left empty
  auto layout = c.kvLayout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->kvHeads, 4);
  EXPECT_EQ(layout->headDim, 256);
}

TEST(HFModelConfig, ResolutionTable) {
  struct Case {
    const char* json;
    // Empty means no head count could be found, which differs from a count of 0 that the document
    // states itself.
    std::optional<std::int64_t> kvHeads;
    std::optional<std::int64_t> headDim;
    bool hasLayout;
  };
  // Without num_key_value_heads the attention head count stands in for it, and without head_dim
  // the size is hidden_size / num_attention_heads in whole numbers: 4096 / 32 = 128, 2000 / 3 =
  // 666. Zero heads leave the head size empty instead of dividing by zero, while a stated head_dim
  // of 0 is kept. In the text_config row only the 8 comes from the nested object; 4096 / 32 still
  // uses the top level. The last two rows lack a layer count or a head count, so no layout
  // results.
  const Case cases[] = {
      {R"({"num_hidden_layers": 32, "num_attention_heads": 32, "hidden_size": 4096})", 32, 128, true},
      {R"({"num_hidden_layers": 32, "num_attention_heads": 20, "hidden_size": 2560})", 20, 128, true},
      {R"({"num_hidden_layers": 32, "num_attention_heads": 3, "hidden_size": 2000})", 3, 666, true},
      {R"({"num_hidden_layers": 32, "num_attention_heads": 0, "hidden_size": 4096})", 0, std::nullopt, false},
      {R"({"num_hidden_layers": 32, "num_attention_heads": 32, "hidden_size": 4096, "head_dim": 0})", 32, 0, true},
      {R"({"num_hidden_layers": 32, "num_attention_heads": 32, "hidden_size": 4096,
           "text_config": {"num_key_value_heads": 8}})",
       8, 128, true},
      {R"({"numHiddenLayers": 2, "numAttentionHeads": 4, "headDim": 64})", 4, 64, true},
      {R"({"num_attention_heads": 4, "head_dim": 64})", 4, 64, false},
      {R"({"num_hidden_layers": 2, "head_dim": 64})", std::nullopt, 64, false},
  };
  for (const auto& c : cases) {
    auto config = HFModelConfig::decode(c.json);
    EXPECT_EQ(config.effectiveKVHeads(), c.kvHeads) << c.json;
    EXPECT_EQ(config.effectiveHeadDim(), c.headDim) << c.json;
    EXPECT_EQ(config.kvLayout().has_value(), c.hasLayout) << c.json;
  }
}

TEST(HFModelConfig, StrictAndLenientKeys) {
  // These keys are strict: a present value of the wrong type fails the whole decode. So do a root
  // that is not an object and text that is not JSON, both reported as the same DecodingError.
  const char* failing[] = {
      R"({"sliding_window": "4096"})",
      R"({"num_hidden_layers": 1.5})",
      R"({"model_type": 3})",
      R"({"quantization": 4})",
      R"({"quantization": {"bits": "4"}})",
      R"({"text_config": []})",
      R"([])",
      R"(not json)",
  };
  for (const char* json : failing) EXPECT_THROW(HFModelConfig::decode(json), DecodingError) << json;

  // Here use_sliding_window and layer_types have wrong types, yet decoding succeeds and leaves
  // both empty. One bad element, the 3, discards the whole layer_types list, not just that entry.
  auto c = HFModelConfig::decode(R"({"use_sliding_window": "yes", "layer_types": ["full", 3],
      "quantization": {"group_size": 64, "bits": 4}, "sliding_window": 512, "vision_config": null})");
  EXPECT_EQ(c.layout->useSlidingWindow, std::nullopt);
  EXPECT_EQ(c.layout->layerTypes, std::nullopt);
  EXPECT_EQ(c.layout->slidingWindow, 512);  // read twice: strictly and into the layout
  EXPECT_EQ(c.slidingWindow, 512);
  EXPECT_EQ(c.quantization, (HFModelConfig::Quantization{4, 64}));
  EXPECT_FALSE(c.hasVision());
  // Unlike a malformed quantization object, this one does not throw; the field simply stays empty.
  EXPECT_EQ(HFModelConfig::decode(R"({"quantization_config": {"bits": 4}})").quantization, std::nullopt);
}

TEST(HFModelConfig, LayoutKeysMergeWithTheTextModelWinning) {
  auto c = HFModelConfig::decode(R"({"num_hidden_layers": 12, "num_key_value_heads": 2, "head_dim": 64,
      "sliding_window": 512, "layer_types": ["full_attention"],
      "text_config": {"sliding_window_pattern": 6, "layer_types": ["sliding_attention", "sliding_attention",
        "sliding_attention", "sliding_attention", "sliding_attention", "full_attention",
        "sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention",
        "full_attention"]}})");
  // The receiver's values take precedence and the argument fills only what it lacks, so the text
  // model must be the one merged is called on.
  auto merged = c.textConfig->layout->merged(c.layout);
  EXPECT_EQ(merged.slidingWindowPattern, 6);
  EXPECT_EQ(merged.slidingWindow, 512);       // the top level fills the gap
  EXPECT_EQ(merged.layerTypes->size(), 12u);  // the nested list whole
  auto layout = c.kvLayout();
  ASSERT_TRUE(layout);
  // The nested list has 12 entries, two of them full_attention, which leaves 10 sliding layers.
  // The pattern of 6 gives the same count: 12 - 12 / 6 = 10.
  EXPECT_EQ(layout->slidingWindow, (FitKit::SlidingWindow{512, 10}));
  EXPECT_EQ(c.layout->merged(std::nullopt), *c.layout);

  // A hybrid model from the top level alone: three linear layers per full one.
  auto hybrid = HFModelConfig::decode(R"({"num_hidden_layers": 48, "num_key_value_heads": 2, "head_dim": 256,
      "full_attention_interval": 4, "linear_num_key_heads": 16, "linear_key_head_dim": 128,
      "linear_num_value_heads": 32, "linear_value_head_dim": 128})");
  // With an interval of 4, 48 / 4 = 12 layers use full attention and hold a KV cache; the other 48
  // - 12 = 36 are recurrent.
  EXPECT_EQ(hybrid.kvLayout()->recurrentLayers, 36);
  EXPECT_EQ(hybrid.kvLayout()->kvLayers, 12);
  EXPECT_EQ(hybrid.kvLayout()->recurrentStateBytes, 2'195'456u);
}
