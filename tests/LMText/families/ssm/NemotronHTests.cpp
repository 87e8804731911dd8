// NemotronH beyond the shared state-space folder tests: the block pattern
// (each kind, unknown characters, the cache list it lays out, a pattern given
// as pieces), the step-size bounds of the configuration, the checkpoint
// adaptation and the configurations no model is built from.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/ssm/NemotronH.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMTextTesting;
using testing::HasSubstr;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// The four layers and eight experts are relied on below: layer 5 lies outside the model, and nine
// experts per token is one too many. Embeddings start untied, so a test that needs a tied head has
// to ask for it.
std::string nemotronBase() {
  TinyModelOptions o;
  o.family = Family::nemotronH;
  o.layers = 4;
  o.experts = 8;
  o.tieWordEmbeddings = false;
  return tinymodel::configJSON(o);
}

// The refusal text of creating the model (decoding or construction), or
// "no error".
std::string nemotronCreationError(const LMCommon::PlainValue& config) {
  // std::runtime_error is named as the common base, so a case passes whether decoding or the
  // model's constructor refuses it; callers compare only the text.
  return errorText<std::runtime_error>([&] { createModel("nemotron_h", config); });
}

}  // namespace

// Only M and * layers own a cache, so cache indices and layer indices drift apart. The pieces
// "M-M" and "*-E" join to M, -, M, *, -, E: six layers but three caches {0, 0, 2}, and the first
// attention cache is index 2 although its layer is index 3.
TEST(NemotronHPattern, EachCharacterIsOneLayerAndTheCachesFollowItsOrder) {
  const struct {
    const char* pattern;  // the JSON value
    std::size_t layers;
    // One entry per cache, not per layer: 0 stands for a Mamba layer, the key-value head count for
    // an attention layer.
    std::vector<std::int64_t> kvHeads;  // num_key_value_heads is 2
    // Positions in the cache list, empty when the pattern has no layer of that kind.
    std::optional<std::size_t> firstAttention, firstMamba;
  } cases[] = {
      {R"("M*-E*")", 5, {0, 2, 2}, 1, 0},
      {R"("*M-")", 3, {2, 0}, 0, 1},
      {R"("--EE")", 4, {}, std::nullopt, std::nullopt},
      {R"("MM-M")", 4, {0, 0, 0}, std::nullopt, 0},
      // Pieces joined without a separator.
      {R"(["M-M", "*-E"])", 6, {0, 0, 2}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The pattern is spliced in as raw JSON, which lets the same code pass strings, arrays,
    // numbers and null. The base is made for four layers, yet the model must follow the length of
    // the pattern.
    const LMCommon::PlainValue config =
        withMembers(nemotronBase(), std::string(R"({"hybrid_override_pattern": )") + c.pattern + "}");
    const auto configuration = LMText::NemotronHConfiguration::decode(config);
    EXPECT_EQ(configuration.firstAttentionCacheIndex(), c.firstAttention);
    EXPECT_EQ(configuration.firstMambaCacheIndex(), c.firstMamba);
    auto model = createModel("nemotron_h", config);
    // The cast is to a reference, so a factory that returned another model type would throw here
    // instead of leaving a null pointer to use.
    auto& nemotron = dynamic_cast<LMText::NemotronHModel&>(*model);
    // Counts every layer, including the - and E layers that have no cache.
    EXPECT_EQ(nemotron.loraLayers().size(), c.layers);
    EXPECT_EQ(nemotron.kvHeads(), c.kvHeads);
    // One cache per Mamba or attention layer, of its kind, in layer order.
    const auto caches = model->newCache(nullptr);
    // Must stop the test on a mismatch, because the loop below indexes kvHeads by cache position.
    ASSERT_EQ(caches.size(), c.kvHeads.size());
    for (std::size_t j = 0; j < caches.size(); ++j)
      EXPECT_EQ(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[j]) != nullptr, c.kvHeads[j] == 0) << j;
  }

  // Matching is case-sensitive and blanks are not skipped. The message ends with the offending
  // character itself, so for a blank the expected text ends in two spaces: the separator and the
  // character.
  const struct {
    const char* pattern;
    const char* error;
  } refused[] = {
      {R"("M M")", "Unknown NemotronH block type:  "},
      {R"("M*m")", "Unknown NemotronH block type: m"},
      {R"("e")", "Unknown NemotronH block type: e"},
      {R"(" M*-E")", "Unknown NemotronH block type:  "},
      {R"(["M-", "x"])", "Unknown NemotronH block type: x"},
      {"42", "hybrid_override_pattern must be string or array of strings"},
      {R"(["M", 3])", "hybrid_override_pattern must be string or array of strings"},
      {"null", "hybrid_override_pattern must be string or array of strings"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.pattern);
    EXPECT_THAT(nemotronCreationError(
                    withMembers(nemotronBase(), std::string(R"({"hybrid_override_pattern": )") + r.pattern + "}")),
                HasSubstr(r.error));
  }
}

// The bounds come from time_step_limit_min alone when it is a list: its first two numbers are low
// and high, and a single number serves as both. [0.001, 0.1, 5.0] with a maximum of 9.0 gives
// 0.001 and 0.1. Only a scalar minimum pairs with time_step_limit_max, which is infinite if
// absent.
TEST(NemotronHConfiguration, DefaultsAndStepSizeBounds) {
  // Nulls the optional keys the tiny configuration may set, so decoding has to supply the
  // defaults. It is dumped back to text because the cases below merge their own members into it.
  const std::string base = withMembers(nemotronBase(), R"({"time_step_limit_min": null, "time_step_limit_max": null,
      "use_conv_bias": null, "norm_topk_prob": null, "attention_bias": null, "mamba_proj_bias": null, "mlp_bias": null,
      "tie_word_embeddings": null, "n_shared_experts": null, "head_dim": null})")
                               .dump();
  const auto defaults = LMText::NemotronHConfiguration::decode(LMCommon::PlainValue::parse(base));
  EXPECT_TRUE(defaults.useConvBias && defaults.normTopkProb);
  EXPECT_FALSE(defaults.attentionBias || defaults.mambaProjBias || defaults.mlpBias || defaults.tieWordEmbeddings);
  EXPECT_FALSE(defaults.nSharedExperts || defaults.headDim || defaults.hasSharedExperts());
  // Without head_dim the width is the hidden size split over the attention heads, 64 / 4 = 16.
  EXPECT_EQ(defaults.attentionHeadDim(), 16);

  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* members;
    float low, high;
  } bounds[] = {
      {"{}", 0.0f, inf},
      {R"({"time_step_limit_min": [0.001, 100.0]})", 0.001f, 100.0f},
      {R"({"time_step_limit_min": [0.01]})", 0.01f, 0.01f},
      {R"({"time_step_limit_min": [0.001, 0.1, 5.0], "time_step_limit_max": 9.0})", 0.001f, 0.1f},
      {R"({"time_step_limit_min": 0.01})", 0.01f, inf},
      {R"({"time_step_limit_min": 0.01, "time_step_limit_max": 10.0})", 0.01f, 10.0f},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.members);
    const auto c = LMText::NemotronHConfiguration::decode(withMembers(base, b.members));
    // Exact comparison works because the expected bounds are float literals and no arithmetic is
    // done on them.
    EXPECT_EQ(c.timeStepLimit().low, b.low);
    EXPECT_EQ(c.timeStepLimit().high, b.high);
  }
  // An empty list names no bound.
  EXPECT_THAT(nemotronCreationError(withMembers(base, R"({"time_step_limit_min": []})")),
              HasSubstr("time_step_limit_min must hold at least one number"));
  // A value of the wrong type must be refused with its key named, not treated as absent.
  EXPECT_THAT(nemotronCreationError(withMembers(base, R"({"time_step_limit_max": "big"})")),
              HasSubstr("time_step_limit_max"));
}

// Stacking turns the per-expert up_proj and down_proj weights into switch_mlp.fc1 and fc2 with a
// leading expert axis. Whatever cannot be stacked must pass through under its old key rather than
// be lost.
TEST(NemotronHModel, SanitizeStacksTheExpertsOfTheConfiguredLayersOnly) {
  // Tying is switched on so that the lm_head weight added below has to be dropped.
  auto model = createModel("nemotron_h", withMembers(nemotronBase(), R"({"tie_word_embeddings": true})"));
  LMCommon::WeightMap weights;
  auto expert = [&](int layer, int e, const char* name) {
    return "backbone.layers." + std::to_string(layer) + ".mixer.experts." + std::to_string(e) + "." + name + ".weight";
  };
  // Each expert's weights are filled with its own number, which makes the stacking order visible
  // afterwards.
  for (int e = 0; e < 8; ++e) {
    weights[expert(3, e, "up_proj")] =
        arrays::full({64, 64}, arrays::Array::scalar(static_cast<double>(e), arrays::Dtype::Float32));
    weights[expert(3, e, "down_proj")] =
        arrays::full({64, 64}, arrays::Array::scalar(static_cast<double>(e), arrays::Dtype::Float32));
    // Beyond num_hidden_layers (4).
    weights[expert(5, e, "up_proj")] = arrays::zeros({64, 64});
    // Layer 1 has no expert 0 for down_proj.
    if (e > 0) weights[expert(1, e, "down_proj")] = arrays::zeros({64, 64});
  }
  weights["lm_head.weight"] = arrays::zeros({320, 64});
  // Layer 0 has the convolution axes still to be swapped, layer 2 has them swapped already. Both
  // must come out as {192, 4, 1}, so adapting must not swap a second time.
  weights["backbone.layers.0.mixer.conv1d.weight"] = arrays::zeros({192, 1, 4});
  weights["backbone.layers.2.mixer.conv1d.weight"] = arrays::zeros({192, 4, 1});
  const LMCommon::WeightMap out = model->sanitize(weights);

  const arrays::Array& fc1 = out.at("backbone.layers.3.mixer.switch_mlp.fc1.weight");
  EXPECT_EQ(fc1.shape(), (arrays::Shape{8, 64, 64}));
  // Slice 5 of the expert axis must hold expert 5's fill value; stacking in another order would
  // keep the shape but change this number.
  EXPECT_EQ(arrays::sliceAxis(fc1, 0, 5, 6).toVector<float>()[0], 5.0f);
  EXPECT_TRUE(out.count("backbone.layers.3.mixer.switch_mlp.fc2.weight"));
  // The separate keys vanish only where a stack replaced them.
  for (int e = 0; e < 8; ++e) {
    EXPECT_FALSE(out.count(expert(3, e, "up_proj")));
    EXPECT_TRUE(out.count(expert(5, e, "up_proj")));
    if (e > 0) EXPECT_TRUE(out.count(expert(1, e, "down_proj")));
  }
  // Experts 1 to 7 are present, but without expert 0 no stack is made for the layer.
  EXPECT_FALSE(out.count("backbone.layers.1.mixer.switch_mlp.fc2.weight"));
  EXPECT_FALSE(out.count("lm_head.weight"));
  EXPECT_EQ(out.at("backbone.layers.0.mixer.conv1d.weight").shape(), (arrays::Shape{192, 4, 1}));
  EXPECT_EQ(out.at("backbone.layers.2.mixer.conv1d.weight").shape(), (arrays::Shape{192, 4, 1}));
}

TEST(NemotronHModel, RefusesConfigurationsNoModelCanBeBuiltFrom) {
  const std::string base = nemotronBase();
  // The unchanged base must build first; otherwise a refusal below could come from the base and
  // not from the one change under test.
  ASSERT_EQ(nemotronCreationError(LMCommon::PlainValue::parse(base)), "no error");
  // The hidden size in the overflow case is 2^62: it fits a signed 64-bit integer, but already
  // twice that does not. With n_group 0 the message must name n_group itself, although no
  // topk_group could lie between 1 and 0 either.
  const struct {
    const char* change;
    const char* message;
  } cases[] = {
      {R"({"vocab_size": 0})", "vocab_size must be at least 1 (got 0)"},
      {R"({"hidden_size": 0})", "hidden_size must be positive (got 0)"},
      {R"({"n_groups": 0})", "n_groups must be positive (got 0)"},
      {R"({"n_groups": 3})", "mamba_num_heads (4) must be a multiple of n_groups (3)"},
      {R"({"mamba_num_heads": 0})", "mamba_num_heads must be positive (got 0)"},
      {R"({"ssm_state_size": 0})", "ssm_state_size must be positive (got 0)"},
      {R"({"num_attention_heads": 0})", "num_attention_heads must be positive (got 0)"},
      {R"({"num_key_value_heads": 3})", "num_attention_heads (4) must be a multiple of num_key_value_heads (3)"},
      {R"({"head_dim": 0})", "head_dim must be positive (got 0)"},
      {R"({"topk_group": 5})", "topk_group must lie between 1 and n_group (4), got 5"},
      {R"({"num_experts_per_tok": 9})", "num_experts_per_tok must lie between 1 and n_routed_experts (8), got 9"},
      {R"({"n_group": 0})", "n_group must be at least 1, got 0"},
      {R"({"intermediate_size": 0})", "intermediate_size must be positive (got 0)"},
      {R"({"moe_intermediate_size": -1})", "moe_intermediate_size must be positive (got -1)"},
      {R"({"hidden_size": 4611686018427387904, "num_attention_heads": 1, "num_key_value_heads": 1})",
       "vocab_size × hidden_size overflows"},
      {R"({"time_step_limit_min": 2.0, "time_step_limit_max": 1.0})",
       "time_step_limit_min must not exceed time_step_limit_max"},
      // Required whatever the pattern holds.
      {R"({"hybrid_override_pattern": "M*", "moe_intermediate_size": null})", "moe_intermediate_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // A substring match leaves room for whatever text the error type puts around the message.
    EXPECT_THAT(nemotronCreationError(withMembers(base, c.change)), HasSubstr(c.message));
  }
  // Sizes of kinds the pattern does not hold are not read.
  EXPECT_EQ(nemotronCreationError(withMembers(base, R"({"hybrid_override_pattern": "M-M", "num_attention_heads": 0,
                                              "n_routed_experts": 0})")),
            "no error");
}
