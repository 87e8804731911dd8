// Streaming generation whose caches turn into TurboQuant caches midway
// through, against the same generation at full precision, with a tiny Llama
// of head dimension 32.
#include "DenseModelTestSupport.hpp"
#include "LogitRecorder.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;

namespace {

struct TurboGenerationRun {
  std::vector<std::int64_t> tokens;
  std::vector<std::vector<float>> logits;
  // After each returned token: how many layer caches are TurboQuant caches,
  // and how many of those are compressed.
  std::vector<std::pair<int, int>> turbo;
};

TurboGenerationRun generateTurbo(const std::shared_ptr<LMCommon::LanguageModel>& model,
                                 const std::vector<std::int64_t>& prompt, LMCommon::GenerateParameters parameters) {
  auto rows = std::make_shared<std::vector<std::vector<float>>>();
  const auto components = LMCommon::GenerationComponents{}.appendingLogitProcessor(
      [rows] { return std::make_unique<LogitRecorder>(rows); });
  LMCommon::TokenIterator iterator(arrays::Array(prompt), model, std::nullopt, parameters, components);
  TurboGenerationRun run;
  while (const auto token = iterator.next()) {
    run.tokens.push_back(*token);
    std::pair<int, int> counts{0, 0};
    for (const auto& cache : iterator.cache())
      if (const auto* turbo = dynamic_cast<const LMCommon::TurboQuantKVCache*>(cache.get())) {
        ++counts.first;
        counts.second += turbo->isCompressed();
      }
    run.turbo.push_back(counts);
  }
  run.logits = *rows;
  return run;
}

float turboLargestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// ‖a − b‖ / ‖b‖.
float relativeDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double difference = 0, size = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference += double(a[i] - b[i]) * (a[i] - b[i]);
    size += double(b[i]) * b[i];
  }
  return static_cast<float>(std::sqrt(difference / size));
}

}  // namespace

TEST(TurboQuantCacheGeneration, LayersConvertPastTheStartThenDecodeOverCodedStores) {
  tinymodel::TinyModelOptions options;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  TinyModelFolder folder(options);
  TextModelFactory factory;
  auto context = factory.load(folder.path());

  const std::vector<std::int64_t> prompt{5, 17, 42, 8, 99, 23, 61, 7};
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 12;
  parameters.setPrefillStepSize(3);
  const TurboGenerationRun fullPrecision = generateTurbo(context.model, prompt, parameters);
  parameters.kvScheme = "turbo8v4";  // no boundary layers kept affine
  parameters.quantizedKVStart = 11;
  const TurboGenerationRun converted = generateTurbo(context.model, prompt, parameters);
  ASSERT_EQ(converted.tokens.size(), 12u);
  const int layers = static_cast<int>(options.layers);
  // After k tokens the caches hold 8 + k positions: converted (still raw)
  // after the fourth step, coded from the fifth step's attention on.
  for (std::size_t k = 0; k < 12; ++k) {
    const int expectedTurbo = k + 1 >= 4 ? layers : 0, expectedCompressed = k + 1 >= 5 ? layers : 0;
    EXPECT_EQ(converted.turbo[k], std::make_pair(expectedTurbo, expectedCompressed)) << "token " << k + 1;
  }
  // Model calls before any coding see exactly the full-precision caches.
  for (std::size_t row = 0; row <= 4; ++row)
    EXPECT_EQ(converted.logits[row], fullPrecision.logits[row]) << "row " << row;
  // Coded values (4 bits) move the logits by about a tenth of their size
  // here, a little more than a 4-bit affine cache does.
  for (std::size_t row = 5; row < converted.logits.size() && converted.tokens[row - 1] == fullPrecision.tokens[row - 1];
       ++row) {
    EXPECT_GT(turboLargestDifference(converted.logits[row], fullPrecision.logits[row]), 0.0f) << "row " << row;
    EXPECT_LE(relativeDifference(converted.logits[row], fullPrecision.logits[row]), 0.25f) << "row " << row;
  }
}
