// The AfMoE, BailingMoe, GLM4 MoE, MiniMax and MiMoV2Flash models on tiny
// random folders loaded through the text model factory: logits against an
// independent double-precision forward pass (float32 and 4-bit folders),
// cached decoding against one full pass (past the sliding window where the
// family slides, with plain and quantised caches), per-expert against
// stacked checkpoints, 8-bit block-scaled checkpoints against their
// bfloat16 form, the sink rule of MiMoV2Flash, and the configurations each
// family refuses.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "RoutedMoEFixtures.hpp"
#include "RoutedMoEReference.hpp"

#include <LMText/families/moe/GLM4MoE.hpp>
#include <LMText/families/moe/MiMoV2Flash.hpp>

#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <arrays/kernels/Microscaling.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;

namespace {

// The families that the checkpoint, last-position and missing-key tests loop over; the
// forward-pass tests take theirs from routedCases.
const char* const routedTypes[] = {"afmoe", "bailing_moe", "glm4_moe", "minimax", "mimo_v2_flash"};

struct RoutedCase {
  const char* type;
  RoutedFormat format;
  // 4-bit products quantise their activations too, which moves router
  // choice values by about a hundredth; these seeds keep every token's
  // routing clear of that, as a double-precision pass shows.
  std::uint64_t seed;
};

// GoogleTest needs unique names made of letters, digits and underscores, which the type strings
// already satisfy. Any format other than affine4 is labelled _f32.
std::string routedCaseName(const testing::TestParamInfo<RoutedCase>& info) {
  return std::string(info.param.type) + (info.param.format == RoutedFormat::affine4 ? "_q4" : "_f32");
}

const RoutedCase routedCases[] = {
    {"afmoe", RoutedFormat::float32, 5},         {"afmoe", RoutedFormat::affine4, 27},
    {"bailing_moe", RoutedFormat::float32, 5},   {"bailing_moe", RoutedFormat::affine4, 26},
    {"glm4_moe", RoutedFormat::float32, 5},      {"glm4_moe", RoutedFormat::affine4, 20},
    {"minimax", RoutedFormat::float32, 5},       {"minimax", RoutedFormat::affine4, 34},
    {"mimo_v2_flash", RoutedFormat::float32, 5}, {"mimo_v2_flash", RoutedFormat::affine4, 26},
};

// The worst absolute error is kept beside the largest expected magnitude, so a test can scale its
// tolerance to the size of the logits.
struct Difference {
  double worst = 0, largest = 0;
};

// Walks the length of want, so got must have at least as many elements. Swapping the arguments
// changes largest, which is taken from want alone.
Difference compare(const std::vector<float>& got, const std::vector<float>& want) {
  Difference d;
  for (std::size_t i = 0; i < want.size(); ++i) {
    d.worst = std::max(d.worst, static_cast<double>(std::abs(got[i] - want[i])));
    d.largest = std::max(d.largest, static_cast<double>(std::abs(want[i])));
  }
  return d;
}

// Twelve tokens, enough to run well past the sliding window of 4 during cached decoding.
const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};

class RoutedForwardPass : public testing::TestWithParam<RoutedCase> {};

}  // namespace

// The model and the reference read the same folder, so a mismatch points to the computation or the
// loading, not to differing weights.
TEST_P(RoutedForwardPass, LogitsEqualAnIndependentForwardPass) {
  const RoutedCase& c = GetParam();
  ScratchFolder folder;
  writeRoutedFolder(folder.path(), {.modelType = c.type, .format = c.format, .seed = c.seed});
  TextModelFactory f;
  auto context = f.load(folder.path());
  // The margin check must precede the comparison: a near tie could send a token to another expert
  // and change its logits by far more than rounding does. The 4-bit threshold is a hundred times
  // larger.
  const RoutedReferencePass expected = routedReferencePass(folder.path(), prompt);
  // The routing stays clear of ties, so rounding cannot change a choice.
  ASSERT_GT(expected.smallestRouterMargin, c.format == RoutedFormat::float32 ? 1e-4 : 1e-2);

  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  std::vector<float> want;
  // Flattens [token][vocab] row by row and narrows to float, matching the order of the model's
  // output.
  for (const auto& row : expected.logits) want.insert(want.end(), row.begin(), row.end());
  ASSERT_EQ(logits.size(), want.size());
  const Difference d = compare(logits, want);
  // The tolerance is relative only once logits exceed 1: at a largest logit of 5 the float32 bound
  // is 0.001, at 0.5 it stays 0.0002.
  EXPECT_LE(d.worst, (c.format == RoutedFormat::float32 ? 2e-4 : 0.08) * std::max(1.0, d.largest))
      << "largest logit " << d.largest;
  // Logits close to zero everywhere would pass the absolute bound above without showing anything.
  EXPECT_GT(d.largest, 0.1);
}

// The uncached pass over the whole prompt is the baseline; the cached runs must reproduce each of
// its rows, not only the last.
TEST_P(RoutedForwardPass, CachedDecodingEqualsOneFullPass) {
  const RoutedCase& c = GetParam();
  ScratchFolder folder;
  // MiMoV2Flash's full-attention layers read sinks here too, so that the
  // quantised caches below serve layers with sinks.
  const bool float32 = c.format == RoutedFormat::float32;
  // The patch applies to float32 only, because the quantised-cache round is skipped for 4-bit
  // folders.
  const std::string patch =
      float32 && std::string(c.type) == "mimo_v2_flash" ? R"({"add_full_attention_sink_bias": true})" : "";
  writeRoutedFolder(folder.path(), {.modelType = c.type, .format = c.format, .seed = c.seed, .configPatch = patch});
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  // Plain caches (rotating ones bounded by the window of 4 on sliding
  // layers), then 8-bit quantised caches on the full-attention layers.
  for (bool quantized : {false, true}) {
    if (quantized && !float32) continue;
    SCOPED_TRACE(quantized ? "quantised caches" : "plain caches");
    // Caches hold the keys and values seen so far, so each round needs a fresh set.
    auto caches = context.model->newCache(nullptr);
    std::size_t rotating = 0;
    // Only the caches that do not rotate are replaced; the sliding layers keep their bounded ones
    // in both rounds.
    for (auto& cache : caches) {
      if (dynamic_cast<LMCommon::RotatingKVCache*>(cache.get()))
        ++rotating;
      else if (quantized)
        cache = std::make_shared<LMCommon::QuantizedKVCache>(32, 8);
    }
    const bool slides = std::string(c.type) == "afmoe" || std::string(c.type) == "mimo_v2_flash";
    // Without this count a family whose sliding layers received unbounded caches could go
    // unnoticed.
    EXPECT_EQ(rotating, slides ? 2u : 0u);
    std::vector<arrays::Array> steps;
    // A step of three tokens followed by nine single ones covers both a multi-token prefill and
    // step-by-step decoding.
    steps.push_back(context.model->callAsFunction(tokenArray({prompt[0], prompt[1], prompt[2]}), &caches));
    for (std::size_t i = 3; i < prompt.size(); ++i)
      steps.push_back(context.model->callAsFunction(tokenArray({prompt[i]}), &caches));
    // Axis 1 is the token axis, so joining the steps restores the [token][vocab] order of the full
    // pass.
    const Difference d = compare(logitValues(arrays::concatenate(steps, 1)), full);
    // Only float32 weights with plain caches get the tight bound. Quantised weights or caches add
    // errors of their own, which can differ between one-token steps and a whole pass.
    const double allowed = float32 && !quantized ? 1e-3 : 0.03;
    EXPECT_LE(d.worst, allowed * std::max(1.0, d.largest));
  }
}

// Each entry of routedCases runs both tests of the suite, ten cases in all.
INSTANTIATE_TEST_SUITE_P(Families, RoutedForwardPass, testing::ValuesIn(routedCases), routedCaseName);

// The same options and seed are used for both layouts, so the stored form of the experts is the
// only intended difference.
TEST(RoutedCheckpoints, PerExpertAndStackedCheckpointsGiveTheSameLogits) {
  for (const char* type : routedTypes)
    for (RoutedFormat format : {RoutedFormat::float32, RoutedFormat::affine4}) {
      SCOPED_TRACE(std::string(type) + (format == RoutedFormat::affine4 ? " q4" : " f32"));
      std::vector<std::vector<float>> results;
      for (bool perExpert : {false, true}) {
        ScratchFolder folder;
        const RoutedFolderOptions options{.modelType = type, .format = format, .perExpert = perExpert, .seed = 9};
        const auto weights = routedWeights(options);
        // Confirms that the fixture really wrote the requested layout; otherwise two stacked
        // folders could be compared and the test would pass without testing anything.
        bool anyPerExpert = false;
        for (const auto& [key, value] : weights)
          anyPerExpert = anyPerExpert || key.find(".experts.0.") != std::string::npos;
        ASSERT_EQ(anyPerExpert, perExpert);
        writeRoutedFolder(folder.path(), options, weights);
        TextModelFactory f;
        auto context = f.load(folder.path());
        results.push_back(logitValues(context.model->callAsFunction(tokenArray({3, 80, 160, 240}), nullptr)));
      }
      // Exact equality is asked for, since the layout may change how weights are gathered but not
      // their values.
      EXPECT_EQ(results[0], results[1]);
    }
}

// The output head over the last position only gives the last row of a whole
// pass bit for bit (4-bit weights, so the head meets the quantised product
// on one row and on the whole prompt).
TEST(RoutedLastPosition, GivesTheLastLogitsOfAWholePass) {
  for (const char* type : routedTypes) {
    SCOPED_TRACE(type);
    ScratchFolder folder;
    writeRoutedFolder(folder.path(), {.modelType = type, .format = RoutedFormat::affine4, .seed = 3});
    TextModelFactory f;
    auto model = f.load(folder.path()).model;
    // Checked first, so that a model without the interface fails here and not in the comparison
    // below.
    ASSERT_NE(dynamic_cast<LMCommon::LastPositionLogitsProviding*>(model.get()), nullptr);
    auto wholeCaches = model->newCache(nullptr);
    const arrays::Array whole = model->callAsFunction(tokenArray(prompt), &wholeCaches);
    const std::int64_t L = whole.dim(1);
    // The second pass needs its own caches: the first set already holds the whole prompt and would
    // shift every position.
    auto caches = model->newCache(nullptr);
    const auto last =
        LMCommon::callForLastPosition(*model, LMCommon::LMInput::Text(tokenArray(prompt)), &caches, std::nullopt);
    // One row must come back; the comparison then takes row L - 1 of the whole pass as a slice of
    // length 1.
    ASSERT_EQ(last.logits.dim(1), 1);
    EXPECT_EQ(logitValues(last.logits), logitValues(arrays::sliceAxis(whole, 1, L - 1, L)));
  }
}

// Removes one of the three matrices of a single expert. The message has to contain the full key,
// so that a user can tell which tensor a broken checkpoint lacks.
TEST(RoutedCheckpoints, AnIncompleteExpertSetIsRefusedNamingTheMissingTensor) {
  const RoutedFolderOptions options{.modelType = "minimax", .perExpert = true};
  auto weights = routedWeights(options);
  weights.erase("model.layers.1.block_sparse_moe.experts.5.w2.weight");
  ScratchFolder folder;
  writeRoutedFolder(folder.path(), options, weights);
  TextModelFactory f;
  const std::string error = errorText<std::exception>([&] { f.load(folder.path()); });
  EXPECT_NE(error.find("model.layers.1.block_sparse_moe.experts.5.w2.weight"), std::string::npos) << error;
}

// Weights stored as e4m3 codes with one inverse scale per 128 × 128 block
// load to the logits of the values those codes and scales stand for, stored
// as bfloat16.
TEST(RoutedCheckpoints, BlockScaledFP8CheckpointsLoadLikeTheirBFloat16Form) {
  for (const char* type : {"minimax", "mimo_v2_flash"}) {
    SCOPED_TRACE(type);
    const RoutedFolderOptions options{
        .modelType = type, .format = RoutedFormat::bfloat16, .perExpert = true, .seed = 5};
    const auto original = routedWeights(options);
    std::map<std::string, arrays::Array> decoded = original;
    // Gathers the encoded checkpoint: unconverted arrays and scales go into arrays, the codes into
    // raw. The map decoded starts as a copy of the original and has the converted matrices
    // replaced.
    arrays::SafetensorsContents fp8;
    for (const auto& [key, value] : original) {
      // Only two-dimensional weights are converted. Embeddings and router gates stay as they are,
      // and the last condition requires the key to end in ".weight".
      const bool matrix = value.ndim() == 2 && key.find("embed") == std::string::npos &&
                          key.find(".gate.weight") == std::string::npos && key.rfind(".weight") == key.size() - 7;
      if (!matrix) {
        fp8.arrays[key] = value;
        continue;
      }
      // Rounds up so that a partial block at an edge still gets a scale: 300 rows need (300 + 127)
      // / 128 = 3 block rows.
      const std::int64_t m = value.dim(0), n = value.dim(1), rows = (m + 127) / 128, columns = (n + 127) / 128;
      const std::vector<float> w = arrays::astype(value, arrays::Dtype::Float32).toVector<float>();
      std::vector<float> scales(static_cast<std::size_t>(rows * columns), 0.0f);
      for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t c = 0; c < n; ++c) {
          float& s = scales[(r / 128) * columns + c / 128];
          // The largest finite e4m3 value is 448, so the entry with the greatest magnitude in a
          // block is stored as exactly that. A block peaking at 0.896 gets scale 0.002, and 0.448
          // in it is encoded as 224.
          s = std::max(s, std::abs(w[r * n + c]) / 448.0f);
        }
      std::vector<std::uint8_t> codes(w.size());
      std::vector<float> values(w.size());
      for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t c = 0; c < n; ++c) {
          const float s = scales[(r / 128) * columns + c / 128];
          // Encoding divides by the block's scale and decoding multiplies by it, so values holds
          // what the rounded codes stand for, not the original weight.
          codes[r * n + c] = arrays::kernels::floatToE4m3(w[r * n + c] / s);
          values[r * n + c] = arrays::kernels::e4m3ToFloat(codes[r * n + c]) * s;
        }
      fp8.raw[key] = arrays::RawTensor{"F8_E4M3", {m, n}, arrays::Array(codes, {m * n})};
      // The factor stored under _scale_inv is the one the codes are multiplied by on loading.
      fp8.arrays[key + "_scale_inv"] = arrays::Array(scales, {rows, columns});
      // Rounding the products to bfloat16 loses a little more precision, one reason the two sets
      // of logits are compared with a tolerance.
      decoded[key] = arrays::astype(arrays::Array(values, {m, n}), arrays::Dtype::BFloat16);
    }
    // Guards against a key filter that matches nothing, which would leave the test comparing
    // unconverted weights.
    ASSERT_FALSE(fp8.raw.empty());
    ScratchFolder fp8Folder, decodedFolder, originalFolder;
    // The folder is written first and model.safetensors saved afterwards, so the encoded file is
    // the one that the load finds.
    writeRoutedFolder(fp8Folder.path(), options, {});
    fp8.metadata = {{"format", "pt"}};
    arrays::saveSafetensors(fp8Folder.path() / "model.safetensors", fp8);
    writeRoutedFolder(decodedFolder.path(), options, decoded);
    writeRoutedFolder(originalFolder.path(), options, original);
    std::vector<std::vector<float>> logits;
    // The order fixes the indices used below: 0 is encoded, 1 decoded, 2 original.
    for (const auto* folder : {&fp8Folder, &decodedFolder, &originalFolder}) {
      TextModelFactory f;
      auto context = f.load(folder->path());
      logits.push_back(logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr)));
    }
    // The bound is purely relative to the largest logit, unlike the forward-pass tests, which
    // never go below an absolute floor.
    const Difference same = compare(logits[0], logits[1]);
    EXPECT_LE(same.worst, 0.02 * same.largest);
    // The codes stand for other values than the weights they were made from.
    EXPECT_NE(logits[0], logits[2]);
  }
}

TEST(MiMoV2FlashSinks, OnlyLayersThatReadSinksNeedThem) {
  // Layers 1 and 2 slide and read sinks; 0 and 3 attend fully without.
  const RoutedFolderOptions options{.modelType = "mimo_v2_flash", .seed = 5};
  const auto weights = routedWeights(options);
  // Pins down what the fixture writes, since the rest of the test depends on layer 0 lacking the
  // parameter and layer 1 having it.
  ASSERT_EQ(weights.count("model.layers.0.self_attn.attention_sink_bias"), 0u);
  ASSERT_EQ(weights.count("model.layers.1.self_attn.attention_sink_bias"), 1u);
  // Each call writes and loads a folder of its own, so the compared runs share no state.
  auto logitsOf = [&](const std::map<std::string, arrays::Array>& w) {
    ScratchFolder folder;
    writeRoutedFolder(folder.path(), options, w);
    TextModelFactory f;
    auto context = f.load(folder.path());
    return logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  };
  // Sink-off layers load with or without the parameter, and never read it.
  auto everyLayer = weights;
  // The value 5 is far from zero on purpose: if a full-attention layer did read it, the logits
  // would shift and the exact comparison would fail.
  for (int layer : {0, 3})
    everyLayer["model.layers." + std::to_string(layer) + ".self_attn.attention_sink_bias"] =
        arrays::full({4}, arrays::Array(5.0f));  // the full-attention layers' query heads
  EXPECT_EQ(logitsOf(weights), logitsOf(everyLayer));

  // A layer that reads sinks cannot do without them.
  auto missing = weights;
  missing.erase("model.layers.2.self_attn.attention_sink_bias");
  ScratchFolder folder;
  writeRoutedFolder(folder.path(), options, missing);
  TextModelFactory f;
  const std::string error = errorText<std::exception>([&] { f.load(folder.path()); });
  // The message must name the layer whose parameter is gone, not merely the parameter.
  EXPECT_NE(error.find("model.layers.2.self_attn.attention_sink_bias"), std::string::npos) << error;
}

TEST(GLM4MoE, NextTokenLayersAreDroppedAndToolCallsUseTheGLM4Format) {
  const RoutedFolderOptions options{.modelType = "glm4_moe", .seed = 5};
  auto weights = routedWeights(options);
  // Builds the model from the configuration alone; no folder is loaded, so sanitize is tested by
  // itself.
  const auto model = createModel("glm4_moe", LMCommon::PlainValue::parse(routedConfigJSON(options)));
  auto extra = weights;
  // Two keys beyond the configured layers. Index 30 makes sure that a filter tied to
  // "model.layers.3." alone would fail.
  extra["model.layers.3.eh_proj.weight"] = arrays::zeros({4, 4});
  extra["model.layers.30.mlp.gate.weight"] = arrays::zeros({4, 4});
  const LMCommon::WeightMap sanitized = model->sanitize(extra);
  EXPECT_EQ(sanitized.count("model.layers.3.eh_proj.weight"), 0u);
  EXPECT_EQ(sanitized.count("model.layers.30.mlp.gate.weight"), 0u);
  // With both extras gone, an equal size shows that no regular tensor was dropped along with them.
  EXPECT_EQ(sanitized.size(), weights.size());
  // A cast to a reference throws std::bad_cast for any other model class, which fails the test.
  const auto& glm = dynamic_cast<const LMText::GLM4MoEModel&>(*model);
  EXPECT_EQ(glm.toolCallFormat(), LMCommon::ToolCallFormat::glm4);
}

TEST(RoutedConfigurations, ImpossibleConfigurationsAreRefusedNamingTheKey) {
  // The patch changes the fixture's otherwise valid configuration, and expected is a part of the
  // message that must appear.
  struct Case {
    const char* type;
    const char* patch;
    const char* expected;
  };
  const Case cases[] = {
      {"glm4_moe", R"({"n_group": 3})", "n_routed_experts (8) must be divisible by n_group (3)"},
      {"glm4_moe", R"({"topk_group": 5})", "topk_group must lie between 1 and n_group (4), got 5"},
      {"glm4_moe", R"({"num_experts_per_tok": 9})", "num_experts_per_tok must lie between 1 and n_routed_experts"},
      {"glm4_moe", R"({"n_group": 8, "topk_group": 2})", "fewer than two experts per group"},
      {"glm4_moe", R"({"topk_method": "greedy"})", "topk_method must be \"noaux_tc\""},
      {"glm4_moe", R"({"vocab_size": 0})", "GLM4MoEConfiguration"},
      {"mimo_v2_flash", R"({"hybrid_layer_pattern": [0, 1, 1]})", "hybrid_layer_pattern has 3 entries for 4 layers"},
      {"mimo_v2_flash", R"({"moe_layer_freq": [0, 1]})", "moe_layer_freq has 2 entries for 4 layers"},
      {"mimo_v2_flash", R"({"n_routed_experts": null})",
       "MiMoV2FlashMoEGate requires nRoutedExperts. (n_routed_experts is missing"},
      {"mimo_v2_flash", R"({"topk_method": "greedy"})", "topk_method must be \"noaux_tc\""},
      {"mimo_v2_flash", R"({"num_experts_per_tok": 9})", "num_experts_per_tok must lie between"},
      {"afmoe", R"({"layer_types": ["sliding_attention"]})", "layer_types has 1 entries for 4 layers"},
      {"afmoe", R"({"num_experts": 9})", "num_experts (9) must be divisible by n_group (2)"},
      {"bailing_moe", R"({"topk_group": 3})", "topk_group must lie between 1 and n_group (2), got 3"},
      {"minimax", R"({"num_experts_per_tok": 9})", "num_experts_per_tok must lie between 1 and num_local_experts"},
      {"minimax", R"({"vocab_size": 0})", "MiniMaxConfiguration"},
  };
  // No weights are involved: the refusal has to come from creating the model, as a
  // ModelFactoryError. The trace names the type and patch, since the cases share one assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.patch);
    const std::string error = errorText<LMCommon::ModelFactoryError>([&] {
      createModel(c.type, LMCommon::PlainValue::parse(routedConfigJSON({.modelType = c.type, .configPatch = c.patch})));
    });
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // Without routed experts every GLM4 MoE layer is dense; a dropped layer
  // list or a missing key is the decoder's error.
  EXPECT_NO_THROW(createModel(
      "glm4_moe", LMCommon::PlainValue::parse(routedConfigJSON(
                      {.modelType = "glm4_moe", .configPatch = R"({"n_routed_experts": null, "topk_method": "x"})"}))));
  // Here any std::exception will do, as the decoder reports these errors. AfMoE is tested through
  // layer_types, the other families through num_attention_heads.
  for (const char* type : routedTypes)
    EXPECT_THROW(
        createModel(type, LMCommon::PlainValue::parse(routedConfigJSON(
                              {.modelType = type,
                               .configPatch = std::string(type) == "afmoe" ? R"({"layer_types": null})"
                                                                           : R"({"num_attention_heads": null})"}))),
        std::exception)
        << type;
}
