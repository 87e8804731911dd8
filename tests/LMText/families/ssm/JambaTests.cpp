// Jamba beyond the shared state-space folder tests: per-expert and stacked
// checkpoints, the configuration's derived values and layer list, what
// decides each layer's blocks, the checkpoint adaptation, and the
// configurations no model is built from.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/ssm/Jamba.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Safetensors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using testing::HasSubstr;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Builds four-layer Jamba models from one set of options, either as whole folders with weights or
// from the configuration text with a few members replaced. The folder test compares two storage
// layouts of the same experts by their logits, while the others read structure from parameter
// names, shapes and cache types without running the model. `stacked` selects only the layout; the
// fixed seed keeps the remaining options equal between the two folders, which the logit comparison
// depends on. The expected sizes and refusal messages further down also rest on these values, such
// as 4 experts with 2 per token, so changing them here means changing those too.
TinyModelOptions jambaOptions(bool stacked) {
  TinyModelOptions o;
  o.family = Family::jamba;
  o.seed = 41;
  o.layers = 4;
  o.experts = 4;
  o.expertsPerToken = 2;
  o.stackedExperts = stacked;
  return o;
}

// The refusal text of creating the model (decoding or construction), or
// "no error".
std::string jambaCreationError(const LMCommon::PlainValue& config) {
  // The created model is thrown away, so what gets tested is decoding and construction alone, with
  // no weights loaded.
  return errorText<std::runtime_error>([&] { createModel("jamba", config); });
}

}  // namespace

TEST(JambaModel, PerExpertAndStackedCheckpointsGiveTheSameLogits) {
  const arrays::Array prompt = tokenArray({3, 80, 160, 240, 7, 9, 11, 13, 200, 5});
  std::vector<std::vector<float>> logits;
  for (bool stacked : {false, true}) {
    TinyModelFolder folder(jambaOptions(stacked));
    const auto weights = arrays::loadSafetensors(folder.path() / "model.safetensors").arrays;
    // Confirms that the two folders really differ on disk, by looking for the last of the four
    // experts, index 3, and for the stacked key. Without this, two identical layouts would make
    // the comparison below pass for nothing.
    EXPECT_EQ(weights.count("model.layers.0.feed_forward.experts.3.down_proj.weight"), stacked ? 0u : 1u);
    EXPECT_EQ(weights.count("model.layers.0.feed_forward.switch_mlp.down_proj.weight"), stacked ? 1u : 0u);
    TextModelFactory f;
    auto context = f.load(folder.path());
    logits.push_back(logitValues(context.model->callAsFunction(prompt, nullptr)));
  }
  ASSERT_EQ(logits[0].size(), logits[1].size());
  // Exact equality, with no allowance: stacking the experts may change how they are stored but not
  // a single bit of the result.
  EXPECT_EQ(logits[0], logits[1]);
}

TEST(JambaConfiguration, DerivedValuesAndTheLayersEachListBuilds) {
  const std::string base = tinymodel::configJSON(jambaOptions(false));
  // The step rank is the hidden size divided by 16, rounded up: 4096 gives 256 exactly, while 4100
  // gives 256.25 and so 257. Each pair holds one exact and one rounded case.
  const struct { std::int64_t hidden, rank; } ranks[] = {{4096, 256}, {4100, 257}, {2560, 160}, {2561, 161}};
  for (const auto& r : ranks) {
    const auto c =
        LMText::JambaConfiguration::decode(withMembers(base, R"({"hidden_size": )" + std::to_string(r.hidden) + "}"));
    EXPECT_EQ(c.mambaDtRank, r.rank) << r.hidden;
  }
  // An explicit null has to act like a missing member and take the default: true for the
  // convolution bias and the tied embedding, false for the projection bias.
  const auto defaults = LMText::JambaConfiguration::decode(
      withMembers(base, R"({"mamba_conv_bias": null, "mamba_proj_bias": null, "tie_word_embeddings": null,
                            "num_hidden_layers": 8})"));
  EXPECT_TRUE(defaults.mambaConvBias && defaults.tieWordEmbeddings);
  EXPECT_FALSE(defaults.mambaProjBias);
  EXPECT_EQ(defaults.blockTypes(), (std::vector<std::string>{"mamba", "attention", "mamba", "attention", "mamba",
                                                             "attention", "mamba", "attention"}));

  // Without an explicit list, layer i is an attention layer when i modulo the period equals the
  // offset. Period 8 with offset 4 over 16 layers therefore picks layers 4 and 12. `sparse` tells
  // whether the feed-forward blocks hold experts or a plain MLP.
  const struct {
    const char* members;
    std::vector<const char*> kinds;  // "A" attention, "M" mixer, per layer
    bool sparse;
  } layouts[] = {
      {R"({"num_hidden_layers": 16, "attn_layer_period": 8, "attn_layer_offset": 4})",
       {"M", "M", "M", "M", "A", "M", "M", "M", "M", "M", "M", "M", "A", "M", "M", "M"},
       true},
      // An explicit list is used as it stands, whatever its length; only
      // "attention" exactly makes an attention layer.
      {R"({"layers_block_type": ["attention", "Attention", "mamba"]})", {"A", "M", "M"}, true},
      // The expert period never shapes the stack: one expert is an MLP
      // everywhere.
      {R"({"num_experts": 1, "num_experts_per_tok": 1, "expert_layer_period": 1})", {"M", "A", "M", "A"}, false},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.members);
    auto model = createModel("jamba", withMembers(base, l.members));
    const auto shapes = parameterShapes(dynamic_cast<arrays::nn::Module&>(*model));
    const auto caches = model->newCache(nullptr);
    // There is one cache per built layer, so this also checks the stack's length: the three-entry
    // list gives three layers although the base options ask for four. It must hold before the loop
    // indexes `caches`.
    ASSERT_EQ(caches.size(), l.kinds.size());
    std::size_t attention = 0;
    for (std::size_t i = 0; i < l.kinds.size(); ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      const bool isAttention = std::string(l.kinds[i]) == "A";
      attention += isAttention;
      EXPECT_EQ(shapes.count(p + "self_attn.q_proj.weight"), isAttention ? 1u : 0u) << i;
      EXPECT_EQ(shapes.count(p + "mamba.A_log"), isAttention ? 0u : 1u) << i;
      // Both sides are booleans: a mixer layer must have a `MambaCache`, and an attention layer
      // must have some other kind.
      EXPECT_EQ(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[i]) == nullptr, isAttention) << i;
      EXPECT_EQ(shapes.count(p + "feed_forward.switch_mlp.gate_proj.weight"), l.sparse ? 1u : 0u) << i;
      EXPECT_EQ(shapes.count(p + "feed_forward.gate_proj.weight"), l.sparse ? 0u : 1u) << i;
    }
    auto& jamba = dynamic_cast<LMText::JambaModel&>(*model);
    // Only attention layers are offered for LoRA, so the count is that of the "A" entries and not
    // of the layers.
    EXPECT_EQ(jamba.loraLayers().size(), attention);
    // The expected length comes from the model's configuration, not from `kinds`.
    EXPECT_EQ(jamba.kvHeads(),
              std::vector<std::int64_t>(static_cast<std::size_t>(jamba.configuration().numHiddenLayers), 2));
  }
  // The mixer's own sizes: inner width 2 × 64, step rank 4, state 32.
  const auto shapes =
      parameterShapes(dynamic_cast<arrays::nn::Module&>(*createModel("jamba", withMembers(base, "{}"))));
  // The state matrix has one row per inner channel and one column per state, 128 by 32.
  EXPECT_EQ(shapes.at("model.layers.0.mamba.A_log"), (arrays::Shape{128, 32}));
  EXPECT_EQ(shapes.at("model.layers.0.mamba.conv1d.weight"), (arrays::Shape{128, 4, 1}));
  // The 68 outputs are the step rank plus two state-sized parts: 4 + 2 × 32.
  EXPECT_EQ(shapes.at("model.layers.0.mamba.x_proj.weight"), (arrays::Shape{68, 128}));
  EXPECT_EQ(shapes.at("model.layers.0.mamba.dt_proj.weight"), (arrays::Shape{128, 4}));
  EXPECT_FALSE(shapes.count("lm_head.weight"));
}

TEST(JambaModel, SanitizeTurnsConvolutionsAndDropsATiedHead) {
  auto model = createModel("jamba", LMCommon::PlainValue::parse(tinymodel::configJSON(jambaOptions(true))));
  // Layer 0 brings its kernel as {128, 1, 4} and must have the last two axes swapped; layer 2
  // already has {128, 4, 1} and must come through unchanged. Having both in one map shows that the
  // decision is made per weight.
  const LMCommon::WeightMap out = model->sanitize({{"lm_head.weight", arrays::zeros({320, 64})},
                                                   {"model.layers.0.mamba.conv1d.weight", arrays::zeros({128, 1, 4})},
                                                   {"model.layers.2.mamba.conv1d.weight", arrays::zeros({128, 4, 1})}});
  EXPECT_EQ(weightKeys(out),
            (std::vector<std::string>{"model.layers.0.mamba.conv1d.weight", "model.layers.2.mamba.conv1d.weight"}));
  EXPECT_EQ(out.at("model.layers.0.mamba.conv1d.weight").shape(), (arrays::Shape{128, 4, 1}));
  EXPECT_EQ(out.at("model.layers.2.mamba.conv1d.weight").shape(), (arrays::Shape{128, 4, 1}));
}

TEST(JambaModel, RefusesConfigurationsNoModelCanBeBuiltFrom) {
  const std::string base = tinymodel::configJSON(jambaOptions(false));
  // The unchanged configuration has to build first; otherwise a refusal below could come from the
  // base and not from the change under test.
  ASSERT_EQ(jambaCreationError(LMCommon::PlainValue::parse(base)), "no error");
  // The changes are merged into the base one at a time. The expansion value is 2^62, so
  // multiplying it by the hidden size 64 leaves the 64-bit range. The step rank lies 7 below the
  // 64-bit maximum, so adding twice the state size no longer fits. An offset of 7 matches none of
  // the four layers, which leaves no attention layer.
  const struct {
    const char* change;
    const char* message;
  } cases[] = {
      {R"({"attn_layer_period": 0})", "attn_layer_period must not be 0 when layers_block_type is not given"},
      {R"({"num_hidden_layers": -1})", "num_hidden_layers must not be negative (got -1)"},
      {R"({"mamba_d_state": 0})", "mamba_d_state must be positive (got 0)"},
      {R"({"mamba_d_conv": 1})", "mamba_d_conv must be at least 2 (got 1)"},
      {R"({"mamba_expand": 4611686018427387904})", "hidden_size × mamba_expand overflows"},
      {R"({"mamba_dt_rank": 9223372036854775800})", "overflows"},
      {R"({"num_attention_heads": 0})", "num_attention_heads must be positive (got 0)"},
      {R"({"num_key_value_heads": 3})", "num_attention_heads (4) must be a multiple of num_key_value_heads (3)"},
      {R"({"vocab_size": 0})", "vocab_size must be at least 1 (got 0)"},
      {R"({"num_experts_per_tok": 5})", "num_experts_per_tok must lie between 1 and num_experts (4), got 5"},
      {R"({"num_experts": -2})", "num_experts must not be negative (got -2)"},
      {R"({"layers_block_type": ["mamba", "mamba"]})", "the layers hold no \"attention\" layer"},
      {R"({"attn_layer_offset": 7})", "the layers hold no \"attention\" layer"},
      {R"({"layers_block_type": ["attention"]})", "the layers hold no Mamba layer"},
      {R"({"max_position_embeddings": null})", "max_position_embeddings"},
      {R"({"model_type": null})", "model_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // A substring is enough, so text around the message may vary; for the two null members only
    // the member's name is required.
    EXPECT_THAT(jambaCreationError(withMembers(base, c.change)), HasSubstr(c.message));
  }
  // A cache list shorter than the layers.
  auto model = createModel("jamba", LMCommon::PlainValue::parse(base));
  auto caches = model->newCache(nullptr);
  // Leaves three caches for four layers; the call has to throw `std::invalid_argument` instead of
  // reading past the end of the list.
  caches.pop_back();
  EXPECT_THROW(model->callAsFunction(tokenArray({1, 2}), &caches), std::invalid_argument);
}
