// The state-space families Mamba2, FalconH1, GraniteMoeHybrid, NemotronH and Jamba on tiny
// random folders (float32, bfloat16, 4-bit): logits against an independent
// double-precision pass, token-by-token and windowed runs against one full
// pass, and a speculative checkpoint of the mixer states against
// recomputing from the prefix. Then what each family adds: FalconH1's
// folded multipliers and its marker, GraniteMoeHybrid's construction
// refusals in order, and the configurations every family refuses.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "SSMReference.hpp"

#include <LMText/families/ssm/FalconH1.hpp>
#include <LMText/families/ssm/GraniteMoeHybrid.hpp>
#include <LMText/families/ssm/Mamba2.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/PromptCacheRewind.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/loading/WeightLoading.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Safetensors.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using arrays::Array;
using arrays::Dtype;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

TinyModelOptions ssmOptions(Family family, WeightFormat format, std::uint64_t seed) {
  TinyModelOptions o;
  o.family = family;
  o.format = format;
  o.seed = seed;
  o.layers = 4;
  o.hiddenSize = 64;
  o.attentionHeads = 4;
  o.kvHeads = 2;
  o.intermediateSize = 128;
  o.experts = family == Family::graniteMoeHybrid || family == Family::jamba ? 4 : family == Family::nemotronH ? 8 : 0;
  o.expertsPerToken = 2;
  o.tieWordEmbeddings = false;
  return o;
}

struct SSMFolderCase {
  const char* name;
  Family family;
  WeightFormat format;
  std::uint64_t seed;
  std::int64_t experts = -1;  // -1: the family's default
};

void PrintTo(const SSMFolderCase& c, std::ostream* os) { *os << c.name; }

const SSMFolderCase ssmCases[] = {
    {"mamba2_f32", Family::mamba2, WeightFormat::float32, 3},
    {"mamba2_bf16", Family::mamba2, WeightFormat::bfloat16, 3},
    {"mamba2_q4", Family::mamba2, WeightFormat::affine4, 3},
    {"falcon_h1_f32", Family::falconH1, WeightFormat::float32, 5},
    {"falcon_h1_bf16", Family::falconH1, WeightFormat::bfloat16, 5},
    {"falcon_h1_q4", Family::falconH1, WeightFormat::affine4, 5},
    // Keeps every token's second and third router logits apart by more than
    // the formats' rounding.
    {"granite_f32", Family::graniteMoeHybrid, WeightFormat::float32, 54},
    {"granite_bf16", Family::graniteMoeHybrid, WeightFormat::bfloat16, 54},
    {"granite_q4", Family::graniteMoeHybrid, WeightFormat::affine4, 54},
    {"granite_dense_f32", Family::graniteMoeHybrid, WeightFormat::float32, 7, 0},
    // All four block kinds ("M*-E"), experts one by one as published and
    // stacked in 4-bit.
    {"nemotron_h_f32", Family::nemotronH, WeightFormat::float32, 1134},
    {"nemotron_h_bf16", Family::nemotronH, WeightFormat::bfloat16, 1134},
    {"nemotron_h_q4", Family::nemotronH, WeightFormat::affine4, 1134},
    // Mamba, attention and expert layers; experts one by one as published
    // and stacked in 4-bit.
    {"jamba_f32", Family::jamba, WeightFormat::float32, 41},
    {"jamba_bf16", Family::jamba, WeightFormat::bfloat16, 41},
    {"jamba_q4", Family::jamba, WeightFormat::affine4, 41},
};

TinyModelOptions caseOptions(const SSMFolderCase& c) {
  TinyModelOptions o = ssmOptions(c.family, c.format, c.seed);
  if (c.experts >= 0) o.experts = c.experts;
  return o;
}

// float32 differs from the reference by summation order; bfloat16 rounds
// activations and, without an incoming state, keeps the prompt's state in
// bfloat16; 4-bit rounds its bfloat16 products differently for few and
// many rows.
float ssmAllowance(WeightFormat format, float largest) {
  return format == WeightFormat::float32    ? 2e-4f * std::max(1.0f, largest)
         : format == WeightFormat::bfloat16 ? 0.05f * largest
                                            : 0.15f * largest;
}

class SSMFolder : public testing::TestWithParam<SSMFolderCase> {};

std::vector<std::int32_t> ssmPrompt(std::size_t n) {
  std::vector<std::int32_t> tokens;
  for (std::size_t i = 0; i < n; ++i) tokens.push_back(static_cast<std::int32_t>((37 * i + 5) % 300));
  return tokens;
}

// Runs `tokens` through fresh caches in windows of `window`.
std::vector<float> windowed(LMCommon::LanguageModel& model, const std::vector<std::int32_t>& tokens, std::size_t window,
                            LMCommon::LanguageModel::Caches& caches) {
  std::vector<Array> pieces;
  for (std::size_t start = 0; start < tokens.size(); start += window) {
    const std::size_t end = std::min(tokens.size(), start + window);
    pieces.push_back(
        model.callAsFunction(tokenArray(std::vector<std::int32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                                                  tokens.begin() + static_cast<std::ptrdiff_t>(end))),
                             &caches));
  }
  return logitValues(arrays::concatenate(pieces, 1));
}

// The positions a layer's cache has seen; both caches of a FalconH1 list
// must agree.
std::int64_t ssmOffset(const LMCommon::KVCache& cache) {
  const auto* list = dynamic_cast<const LMCommon::CacheList*>(&cache);
  if (!list) return cache.offset();
  const std::int64_t first = (*list)[0]->offset();
  return first == (*list)[1]->offset() ? first : -1;
}

}  // namespace

TEST_P(SSMFolder, LogitsEqualAnIndependentDoublePrecisionPass) {
  const SSMFolderCase& c = GetParam();
  TinyModelFolder folder(caseOptions(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};
  const SSMReferencePass expected = ssmReferencePass(folder.path(), prompt);
  if (c.family != Family::falconH1 && c.family != Family::mamba2 && caseOptions(c).experts > 0) {
    // NemotronH chooses by sigmoid scores (plus a bias), a narrower range
    // than the other routers' logits.
    EXPECT_GT(expected.smallestRouterMargin, c.family == Family::nemotronH ? 0.015 : 0.03);
  }
  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  const std::size_t vocabulary = expected.logits[0].size();
  ASSERT_EQ(logits.size(), prompt.size() * vocabulary);
  const auto [worst, largest] = logitGap(logits, expected.logits);
  EXPECT_LE(worst, ssmAllowance(c.format, static_cast<float>(largest))) << "largest logit " << largest;
  EXPECT_GT(largest, 0.1);
}

TEST_P(SSMFolder, TokenByTokenAndWindowedRunsEqualOneFullPass) {
  const SSMFolderCase& c = GetParam();
  TinyModelFolder folder(caseOptions(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> tokens = ssmPrompt(20);
  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(tokens), nullptr));
  const float allowance = c.format == WeightFormat::float32 ? 1e-3f * std::max(1.0f, largestMagnitude(full))
                                                            : ssmAllowance(c.format, largestMagnitude(full));
  for (std::size_t window : {1u, 3u, 7u, 512u}) {
    SCOPED_TRACE(window);
    auto caches = context.model->newCache(nullptr);
    EXPECT_LE(largestDifference(windowed(*context.model, tokens, window, caches), full), allowance);
    for (const auto& cache : caches) EXPECT_EQ(ssmOffset(*cache), static_cast<std::int64_t>(tokens.size()));
  }
}

TEST_P(SSMFolder, RewindingACheckpointOfTheMixerStatesEqualsRecomputingFromThePrefix) {
  const SSMFolderCase& c = GetParam();
  TinyModelFolder folder(caseOptions(c));
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& model = *context.model;
  const std::vector<std::int32_t> tokens = ssmPrompt(9);

  // Seven tokens, then the last two in one pass that checkpoints the mixer
  // states after the first of them.
  auto caches = model.newCache(nullptr);
  model.callAsFunction(tokenArray(std::vector<std::int32_t>(tokens.begin(), tokens.end() - 2)), &caches);
  LMCommon::LMOutput::State ask;
  ask.set(LMCommon::mtpCacheCheckpointIndexKey, std::optional<std::int64_t>(1));
  model.callAsFunction(LMCommon::LMInput::Text(tokenArray({tokens[7], tokens[8]})), &caches, ask);

  // Wind every layer back one position: the mixers to their checkpoint, the
  // attention caches by trimming.
  if (c.family == Family::falconH1) {
    for (const auto& entry : caches) {
      auto& list = dynamic_cast<LMCommon::CacheList&>(*entry);
      ASSERT_TRUE(dynamic_cast<LMCommon::MambaCache&>(*list[0]).restoreSpeculativeCheckpoint());
      ASSERT_EQ(list[1]->trim(1), 1);
    }
  } else if (c.family == Family::jamba) {
    // Jamba's mixer keeps no checkpoint: its caches refuse to be wound back
    // rather than keep a state that saw the dropped position.
    EXPECT_EQ(LMCommon::rewindPromptCache(caches, 1), 0);
    for (const auto& cache : caches) EXPECT_EQ(ssmOffset(*cache), 9);
    return;
  } else {
    ASSERT_EQ(LMCommon::rewindPromptCache(caches, 1), 1);
  }
  for (const auto& cache : caches) EXPECT_EQ(ssmOffset(*cache), 8);

  // The rewound caches continue as caches that saw only the prefix, run in
  // the same pieces.
  auto fresh = model.newCache(nullptr);
  model.callAsFunction(tokenArray(std::vector<std::int32_t>(tokens.begin(), tokens.end() - 2)), &fresh);
  model.callAsFunction(tokenArray({tokens[7]}), &fresh);
  const std::vector<float> rewound = logitValues(model.callAsFunction(tokenArray({tokens[8]}), &caches));
  const std::vector<float> recomputed = logitValues(model.callAsFunction(tokenArray({tokens[8]}), &fresh));
  // The checkpoint's piece was computed inside a two-position pass, whose
  // products may round differently in bfloat16 and 4-bit.
  const float allowance = c.format == WeightFormat::float32 ? 1e-5f : 0.01f;
  EXPECT_LE(largestDifference(rewound, recomputed), allowance * std::max(1.0f, largestMagnitude(recomputed)));
}

INSTANTIATE_TEST_SUITE_P(SSM, SSMFolder, testing::ValuesIn(ssmCases),
                         [](const testing::TestParamInfo<SSMFolderCase>& info) { return info.param.name; });

// Greedy generation through the engine's token iterator (the prompt
// prefilled in windows of 4) picks the tokens of a plain cached loop; one
// format per family is enough for the engine's wiring.
TEST(SSMGeneration, TheTokenIteratorGeneratesWhatACachedLoopDoes) {
  for (const SSMFolderCase& c : ssmCases) {
    if (c.format != WeightFormat::float32) continue;
    SCOPED_TRACE(c.name);
    TinyModelFolder folder(caseOptions(c));
    TextModelFactory f;
    auto context = f.load(folder.path());
    const std::vector<std::int32_t> prompt = ssmPrompt(11);
    const std::vector<std::int32_t> expected = greedy(*context.model, prompt, 6);
    LMCommon::GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 6;
    parameters.setPrefillStepSize(4);
    LMCommon::TokenIterator iterator(arrays::Array(std::vector<std::int64_t>(prompt.begin(), prompt.end())),
                                     context.model, std::nullopt, parameters);
    std::vector<std::int32_t> generated;
    while (const auto token = iterator.next()) generated.push_back(static_cast<std::int32_t>(*token));
    EXPECT_EQ(generated, expected);
  }
}

// MARK: - FalconH1

TEST(FalconH1, ConvertedAndUnconvertedCheckpointsGiveEqualLogitsAndFoldOnce) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    const Array prompt = tokenArray({3, 80, 160, 240, 7, 9, 11, 13, 200, 5});
    std::vector<std::vector<float>> results;
    for (bool converted : {false, true}) {
      TinyModelOptions o = ssmOptions(Family::falconH1, WeightFormat::float32, 9);
      o.tieWordEmbeddings = tied;
      o.convertedCheckpoint = converted;
      TinyModelFolder folder(o);
      TextModelFactory f;
      auto context = f.load(folder.path());
      results.push_back(logitValues(context.model->callAsFunction(prompt, nullptr)));
      // Against the reference, which folds the published form itself.
      const SSMReferencePass expected = ssmReferencePass(folder.path(), {3, 80, 160, 240, 7, 9, 11, 13, 200, 5});
      std::vector<float> flat;
      for (const auto& row : expected.logits) flat.insert(flat.end(), row.begin(), row.end());
      EXPECT_LE(largestDifference(results.back(), flat), 2e-4f * std::max(1.0f, largestMagnitude(flat)));
    }
    EXPECT_LE(largestDifference(results[0], results[1]), 1e-5f * largestMagnitude(results[0]));
  }

  // Adapting a converted checkpoint again changes nothing, with the marker
  // in the metadata or without it.
  TinyModelOptions o = ssmOptions(Family::falconH1, WeightFormat::float32, 9);
  const auto model = createModel("falcon_h1", LMCommon::PlainValue::parse(tinymodel::configJSON(o)));
  const auto& falcon = dynamic_cast<const LMText::FalconH1Model&>(*model);
  const LMCommon::WeightMap published = tinymodel::makeWeights(o);
  const LMCommon::WeightMap once = falcon.sanitize(published);
  EXPECT_EQ(once.at("model.layers.0.mamba.conv1d.weight").shape(), (arrays::Shape{128, 4, 1}));
  EXPECT_NE(once.at("model.embed_tokens.weight").toVector<float>(),
            published.at("model.embed_tokens.weight").toVector<float>());
  for (const auto& metadata : {falcon.modelConversionMetadata(), std::map<std::string, std::string>{}}) {
    const LMCommon::WeightMap again = falcon.sanitize(once, metadata);
    ASSERT_EQ(weightKeys(again), weightKeys(once));
    for (const auto& [key, value] : once) EXPECT_EQ(again.at(key).toVector<float>(), value.toVector<float>()) << key;
  }
  // With the marker even a published-looking layout is left alone.
  const LMCommon::WeightMap marked = falcon.sanitize(published, falcon.modelConversionMetadata());
  EXPECT_EQ(marked.at("model.layers.0.mamba.conv1d.weight").shape(), (arrays::Shape{128, 1, 4}));
  // Without the probe weight the layout cannot be told.
  LMCommon::WeightMap missing = published;
  missing.erase("model.layers.0.mamba.conv1d.weight");
  EXPECT_NE(
      errorText<arrays::nn::UpdateError>([&] { falcon.sanitize(missing); }).find("model.layers.0.mamba.conv1d.weight"),
      std::string::npos);
}

namespace {

// FalconH1 that records the metadata the loader hands it.
class MetadataRecordingFalconH1 : public LMText::FalconH1Model {
 public:
  using FalconH1Model::FalconH1Model;
  mutable std::map<std::string, std::string> seen;
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights,
                               const std::map<std::string, std::string>& metadata) const override {
    seen = metadata;
    return FalconH1Model::sanitize(std::move(weights), metadata);
  }
  using FalconH1Model::sanitize;
};

}  // namespace

TEST(FalconH1, TheLoaderHandsTheCheckpointMetadataToSanitize) {
  TinyModelOptions o = ssmOptions(Family::falconH1, WeightFormat::float32, 9);
  o.convertedCheckpoint = true;
  TinyModelFolder folder(o);
  MetadataRecordingFalconH1 model(
      LMText::FalconH1Configuration::decode(LMCommon::PlainValue::parse(tinymodel::configJSON(o))));
  LMCommon::loadWeights(folder.path(), model, std::nullopt, std::nullopt, LMCommon::WeightFileSelection::automatic);
  EXPECT_EQ(model.seen[LMText::falconH1ScalingMetadataKey], LMText::falconH1ScalingMetadataValue);
}

TEST(FalconH1, ConfigurationDefaultsAndRefusals) {
  const auto defaults =
      LMText::FalconH1Configuration::decode(LMCommon::PlainValue::parse(R"({"model_type": "falcon_h1"})"));
  EXPECT_EQ(defaults.mlpWidth(), 4 * 4096);
  EXPECT_EQ(defaults.ssmMultipliers.size(), 5u);
  EXPECT_FALSE(defaults.ropeScaling);
  EXPECT_EQ(*LMText::FalconH1Configuration::decode(LMCommon::PlainValue::parse(R"({"rope_scaling": 2.0})")).ropeScaling,
            2.0f);
  EXPECT_FALSE(
      LMText::FalconH1Configuration::decode(LMCommon::PlainValue::parse(R"({"rope_scaling": null})")).ropeScaling);
  EXPECT_THROW(LMText::FalconH1Configuration::decode(LMCommon::PlainValue::parse(R"({"rope_scaling": {"factor": 2}})")),
               LMCommon::DecodingError);

  const std::string base = tinymodel::configJSON(ssmOptions(Family::falconH1, WeightFormat::float32, 1));
  const struct {
    const char* change;
    const char* named;
  } cases[] = {
      {R"({"mlp_multipliers": [1.0]})", "mlp_multipliers"},
      {R"({"ssm_multipliers": [1.0, 1.0, 1.0, 1.0]})", "ssm_multipliers"},
      {R"({"mamba_chunk_size": 0})", "mamba_chunk_size"},
      {R"({"mamba_n_groups": 0})", "mamba_n_groups"},
      {R"({"mamba_n_groups": 3})", "mamba_n_groups"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"mamba_d_ssm": 96})", "mamba_d_ssm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] {
                createModel("falcon_h1", withMembers(base, c.change));
              }).find(c.named),
              std::string::npos);
  }
  // Each layer's cache lists the state-space cache, then the attention cache.
  const auto caches = createModel("falcon_h1", LMCommon::PlainValue::parse(base))->newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  const auto& list = dynamic_cast<const LMCommon::CacheList&>(*caches[0]);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<LMCommon::MambaCache>(list[0]));
  EXPECT_FALSE(std::dynamic_pointer_cast<LMCommon::MambaCache>(list[1]));
}

TEST(FalconH1, TheGenerationForwardKeepsTheLastPositionsAndTheMixerNormIsOptional) {
  TinyModelOptions o = ssmOptions(Family::falconH1, WeightFormat::float32, 5);
  TinyModelFolder folder(o);
  TextModelFactory f;
  auto context = f.load(folder.path());
  const Array prompt = tokenArray(ssmPrompt(10));
  const Array all = context.model->callAsFunction(prompt, nullptr);
  const LMCommon::LMOutput last = context.model->callAsFunction(LMCommon::LMInput::Text(prompt), nullptr, std::nullopt);
  ASSERT_EQ(all.dim(1), 10);
  ASSERT_EQ(last.logits.dim(1), 1);
  EXPECT_FALSE(last.state);
  EXPECT_LE(largestDifference(logitValues(last.logits), logitValues(arrays::sliceAxis(all, 1, 9, 10))), 1e-5f);

  // Without the mixer norm the checkpoint has no norm weight, and the model
  // matches the reference's y · silu(z).
  mergeIntoConfig(folder.path(), R"({"mamba_rms_norm": false})");
  auto weights = arrays::loadSafetensors(folder.path() / "model.safetensors");
  for (auto it = weights.arrays.begin(); it != weights.arrays.end();)
    it = it->first.ends_with("mamba.norm.weight") ? weights.arrays.erase(it) : std::next(it);
  arrays::saveSafetensors(folder.path() / "model.safetensors", weights);
  auto plain = f.load(folder.path());
  const std::vector<std::int32_t> tokens = ssmPrompt(10);
  const SSMReferencePass expected = ssmReferencePass(folder.path(), tokens);
  std::vector<float> flat;
  for (const auto& row : expected.logits) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_LE(largestDifference(logitValues(plain.model->callAsFunction(prompt, nullptr)), flat),
            2e-4f * largestMagnitude(flat));
}

// MARK: - GraniteMoeHybrid

TEST(GraniteMoeHybrid, ConstructionRefusalsKeepTheirMessagesAndOrder) {
  const std::string base = tinymodel::configJSON(ssmOptions(Family::graniteMoeHybrid, WeightFormat::float32, 1));
  ASSERT_EQ(errorText<LMCommon::ModelFactoryError>(
                [&] { createModel("granitemoehybrid", LMCommon::PlainValue::parse(base)); }),
            "no error");
  const struct {
    const char* change;
    const char* message;
  } cases[] = {
      // Every fault at once: the first layer's kind wins.
      {R"({"layer_types": ["Mamba", "attention"], "mamba_n_heads": null, "num_experts_per_tok": null,
           "shared_intermediate_size": null})",
       "Unknown layer type: Mamba"},
      {R"({"mamba_n_heads": null, "num_experts_per_tok": null, "shared_intermediate_size": null})",
       "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
      {R"({"num_experts_per_tok": null, "shared_intermediate_size": null})",
       "GraniteMoeHybridMoE requires MoE parameters in the configuration"},
      {R"({"shared_intermediate_size": null})",
       "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
      // The Mamba keys are read only where a Mamba layer is built, the
      // expert keys only with experts.
      {R"({"layer_types": ["attention"], "mamba_n_heads": null, "shared_intermediate_size": null})",
       "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
      {R"({"num_local_experts": 0, "num_experts_per_tok": null, "shared_intermediate_size": null})", "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ(
        errorText<LMCommon::ModelFactoryError>([&] { createModel("granitemoehybrid", withMembers(base, c.change)); }),
        c.message == std::string("no error")
            ? "no error"
            : LMCommon::ModelFactoryError::invalidConfiguration(c.message).errorDescription());
  }
}

TEST(GraniteMoeHybrid, RefusesSizesNoModelCanBeBuiltFromAndShortCacheLists) {
  const std::string base = tinymodel::configJSON(ssmOptions(Family::graniteMoeHybrid, WeightFormat::float32, 1));
  const struct {
    const char* change;
    const char* named;
  } cases[] = {
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"num_attention_heads": 0})", "num_attention_heads"},
      {R"({"num_experts_per_tok": 5})", "num_experts_per_tok"},
      {R"({"num_experts_per_tok": 0})", "num_experts_per_tok"},
      {R"({"mamba_n_groups": 0})", "mamba_n_groups"},
      {R"({"mamba_n_groups": 3})", "mamba_n_groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] {
                createModel("granitemoehybrid", withMembers(base, c.change));
              }).find(c.named),
              std::string::npos);
  }
  // Zero heads are fine without attention layers.
  EXPECT_EQ(errorText<LMCommon::ModelFactoryError>([&] {
              createModel("granitemoehybrid",
                          withMembers(base, R"({"num_attention_heads": 0, "layer_types": ["mamba", "mamba"]})"));
            }),
            "no error");
  EXPECT_THROW(LMText::GraniteMoeHybridConfiguration::decode(withMembers(base, R"({"logits_scaling": null})")),
               LMCommon::DecodingError);

  // Kinds of cache per layer, and a list shorter than the layers.
  auto model = createModel("granitemoehybrid", LMCommon::PlainValue::parse(base));
  auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  EXPECT_TRUE(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[0]));
  EXPECT_FALSE(std::dynamic_pointer_cast<LMCommon::MambaCache>(caches[1]));
  EXPECT_EQ(dynamic_cast<LMText::GraniteMoeHybridModel&>(*model).kvHeads(), (std::vector<std::int64_t>{0, 2, 0, 2}));
  caches.pop_back();
  EXPECT_THROW(model->callAsFunction(tokenArray({1, 2}), &caches), std::invalid_argument);
}

// MARK: - Mamba2

TEST(Mamba2, ConfigurationDefaultsAndRefusals) {
  const std::string base = tinymodel::configJSON(ssmOptions(Family::mamba2, WeightFormat::float32, 1));
  const auto c = LMText::Mamba2Configuration::decode(
      withMembers(base, R"({"time_step_limit": null, "ssm_state_size": null, "state_size": 48})"));
  EXPECT_EQ(c.ssmStateSize, 48);
  EXPECT_EQ(c.timeStepLimitPair().low, 0.0f);
  EXPECT_TRUE(std::isinf(c.timeStepLimitPair().high));
  EXPECT_EQ(LMText::Mamba2Configuration::decode(withMembers(base, R"({"time_step_limit": [0.001]})"))
                .timeStepLimitPair()
                .high,
            INFINITY);
  // Published configurations write the open end as Infinity.
  std::string infinite = withMembers(base, R"({"time_step_limit": null})").dump();
  infinite.insert(1, R"("time_step_limit": [0.0, Infinity], )");
  const auto open = LMText::Mamba2Configuration::decode(LMCommon::JSON5Reader::parse(infinite));
  EXPECT_TRUE(std::isinf(open.timeStepLimitPair().high));
  EXPECT_THROW(LMText::Mamba2Configuration::decode(withMembers(base, R"({"conv_kernel": null})")),
               LMCommon::DecodingError);

  const struct {
    const char* change;
    const char* named;
  } cases[] = {
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"n_groups": 0})", "n_groups"},
      {R"({"n_groups": 3})", "n_groups"},
      {R"({"time_step_limit": [2.0, 1.0]})", "time_step_limit"},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.change);
    EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] {
                createModel("mamba2", withMembers(base, r.change));
              }).find(r.named),
              std::string::npos);
  }
  // A tied model has no head and drops one a checkpoint carries.
  auto tied = createModel("mamba2", withMembers(base, R"({"tie_word_embeddings": true})"));
  EXPECT_FALSE(parameterShapes(dynamic_cast<arrays::nn::Module&>(*tied)).count("lm_head.weight"));
  const LMCommon::WeightMap kept =
      tied->sanitize({{"lm_head.weight", arrays::zeros({2, 2})}, {"x.conv1d.weight", arrays::zeros({6, 1, 4})}});
  EXPECT_EQ(weightKeys(kept), std::vector<std::string>{"x.conv1d.weight"});
  EXPECT_EQ(kept.at("x.conv1d.weight").shape(), (arrays::Shape{6, 4, 1}));
}
