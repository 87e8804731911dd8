// The Helium, Granite, InternLM2, Cohere, ERNIE 4.5, GLM-4, Hunyuan, Apertus,
// EXAONE 4, BitNet, Lille-130m and Baichuan-M1 models, loaded from tiny folders through the text model factory,
// against an independent forward pass of each architecture (plain loops in
// double precision), and their cached decoding against one full pass.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"

#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

struct FolderCase {
  const char* name;
  Family family;
  WeightFormat format;
  bool tied;
  // Merged over the maker's config.json before loading.
  const char* configPatch;
  std::int64_t headDimensions;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

TinyModelOptions optionsOf(const FolderCase& c, std::uint64_t seed) {
  TinyModelOptions options;
  options.family = c.family;
  options.format = c.format;
  options.seed = seed;
  options.tieWordEmbeddings = c.tied;
  options.headDimensions = c.headDimensions;
  return options;
}

// Every quirk the maker switches on is in the f32 cases; the InternLM2 cases
// also grow the rotary base past a trained length of 8 positions and scale
// positions linearly. The quantised cases check a tied GLM-4 folder (its
// head comes from the quantised embedding) and 4-bit Apertus.
const FolderCase referenceCases[] = {
    {"helium", Family::helium, WeightFormat::float32, false, "", 0},
    {"granite", Family::granite, WeightFormat::float32, false, "", 0},
    {"internlm2", Family::internlm2, WeightFormat::float32, false, "", 0},
    {"internlm2_dynamic_beyond_trained_length", Family::internlm2, WeightFormat::float32, true,
     R"({"max_position_embeddings": 8})", 0},
    {"internlm2_linear", Family::internlm2, WeightFormat::float32, false,
     R"({"rope_scaling": {"type": "linear", "factor": 2.0}, "rope_traditional": true})", 0},
    {"cohere", Family::cohere, WeightFormat::float32, true, R"({"rope_traditional": false})", 0},
    {"ernie45_head_dim_32", Family::ernie45, WeightFormat::float32, true, "", 32},
    {"glm4", Family::glm4, WeightFormat::float32, false, "", 0},
    {"glm4_tied_q8", Family::glm4, WeightFormat::affine8, true, "", 0},
    {"hunyuan", Family::hunyuan, WeightFormat::float32, false, "", 0},
    {"apertus", Family::apertus, WeightFormat::float32, true, "", 0},
    {"apertus_untied_q4", Family::apertus, WeightFormat::affine4, false, "", 0},
    // One local layer (window 4, shorter than the prompts) and one global
    // layer; then every layer rotating without a pattern, and a lower-case
    // pattern that makes every layer global and unrotated.
    {"exaone4", Family::exaone4, WeightFormat::float32, false, "", 0},
    {"exaone4_without_pattern", Family::exaone4, WeightFormat::float32, true, R"({"sliding_window_pattern": null})", 0},
    {"exaone4_lower_case_pattern", Family::exaone4, WeightFormat::float32, true, R"({"sliding_window_pattern": "lg"})",
     0},
    {"exaone4_tied_q8", Family::exaone4, WeightFormat::affine8, true, "", 0},
    // Ternary projections with attention biases, tied and untied.
    {"bitnet", Family::bitnet, WeightFormat::float32, true, "", 0},
    {"bitnet_untied", Family::bitnet, WeightFormat::float32, false, "", 0},
    {"lille130m", Family::lille130m, WeightFormat::float32, true, "", 0},
    {"lille130m_q4", Family::lille130m, WeightFormat::affine4, true, "", 0},
    // Every odd layer slides with its own head counts; the untied head is
    // normalised row by row unless it is quantised.
    {"baichuan_m1", Family::baichuanM1, WeightFormat::float32, false, "", 0},
    {"baichuan_m1_tied_bf16", Family::baichuanM1, WeightFormat::bfloat16, true, "", 0},
    {"baichuan_m1_untied_q4", Family::baichuanM1, WeightFormat::affine4, false, "", 0},
};

class FamilyForwardPass : public testing::TestWithParam<FolderCase> {};
class FamilyCachedDecoding : public testing::TestWithParam<FolderCase> {};

// Past the trained length InternLM2's dynamic rule rotates cached keys with
// the base of their own step, so only a full pass gives the one-pass result:
// cached decoding is compared within the trained length.
std::vector<FolderCase> cachedCases() {
  std::vector<FolderCase> cases;
  for (const FolderCase& c : referenceCases)
    if (std::string(c.configPatch).find("max_position_embeddings") == std::string::npos) cases.push_back(c);
  return cases;
}

std::string caseName(const testing::TestParamInfo<FolderCase>& info) { return info.param.name; }

// The cache that attends: the layer cache itself, or the attention child of
// a layer that keeps a cache list.
const LMCommon::KVCache& attentionCache(const LMCommon::KVCache& cache) {
  if (const auto* list = dynamic_cast<const LMCommon::CacheList*>(&cache)) return *(*list)[1];
  return cache;
}

}  // namespace

TEST_P(FamilyForwardPass, LogitsEqualAnIndependentForwardPass) {
  const FolderCase& c = GetParam();
  TinyModelFolder folder(optionsOf(c, 7));
  mergeIntoConfig(folder.path(), c.configPatch);
  TextModelFactory f;
  auto context = f.load(folder.path());

  const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};
  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  const auto expected = referenceLogits(folder.path(), prompt);
  ASSERT_EQ(expected.size(), prompt.size());
  const std::size_t vocabulary = expected[0].size();
  ASSERT_EQ(logits.size(), prompt.size() * vocabulary);

  const auto [worst, largest] = logitGap(logits, expected);
  // Float32 differs from the reference by summation order only; quantised
  // folders compute in bfloat16, and the 4-bit products of a few rows round
  // activations to 8 bits per group, so they get a share of the largest logit.
  const double allowed = c.format == WeightFormat::float32   ? 1e-4 * std::max(1.0, largest)
                         : c.format == WeightFormat::affine8 ? 0.02 * largest
                                                             : 0.08 * largest;
  EXPECT_LE(worst, allowed) << "largest logit " << largest;
  EXPECT_GT(largest, 0.1);
}

TEST_P(FamilyCachedDecoding, TokenByTokenWithTheCacheEqualsOneFullPass) {
  const FolderCase& c = GetParam();
  TinyModelFolder folder(optionsOf(c, 11));
  mergeIntoConfig(folder.path(), c.configPatch);
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> tokens = {5, 77, 130, 9, 250, 31, 64, 200, 18, 3};

  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(tokens), nullptr));
  auto caches = context.model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 2u);
  std::vector<arrays::Array> steps;
  // Two tokens, then one at a time: a prefill and single-position steps.
  steps.push_back(context.model->callAsFunction(tokenArray({tokens[0], tokens[1]}), &caches));
  for (std::size_t i = 2; i < tokens.size(); ++i)
    steps.push_back(context.model->callAsFunction(tokenArray({tokens[i]}), &caches));
  EXPECT_EQ(attentionCache(*caches[0]).offset(), static_cast<std::int64_t>(tokens.size()));
  const std::vector<float> stepped = logitValues(arrays::concatenate(steps, 1));
  ASSERT_EQ(stepped.size(), full.size());
  const auto [worst, largest] = logitGap(stepped, full);
  EXPECT_LE(worst, c.format == WeightFormat::float32 ? 1e-3f : 0.02f * largest);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyForwardPass, testing::ValuesIn(referenceCases), caseName);
INSTANTIATE_TEST_SUITE_P(Families, FamilyCachedDecoding, testing::ValuesIn(cachedCases()), caseName);

// Apertus attends through the shared attention routine, so a cache the
// storage converts to 8-bit affine form keeps serving it.
TEST(ApertusCompressedCache, GenerationGoesOnAfterTheCacheIsQuantised) {
  TinyModelOptions options;
  options.family = Family::apertus;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 8;
  parameters.kvBits = 8;
  parameters.quantizedKVStart = 4;
  LMCommon::TokenIterator iterator(arrays::Array(std::vector<std::int64_t>{5, 17, 42, 8, 99, 23}), context.model,
                                   std::nullopt, parameters);
  std::size_t produced = 0;
  while (iterator.next()) ++produced;
  EXPECT_EQ(produced, 8u);
  for (const auto& cache : iterator.cache())
    EXPECT_NE(dynamic_cast<const LMCommon::QuantizedKVCache*>(cache.get()), nullptr);
}
