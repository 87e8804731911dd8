// Streaming generation over a cache that is quantised midway through,
// against the same generation at full precision, with a tiny Llama whose
// attention heads are wide enough (32) for affine cache quantisation.
#include "DenseModelTestSupport.hpp"
#include "LogitRecorder.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;

namespace {

struct GenerationRun {
  std::vector<std::int64_t> tokens;
  std::vector<std::vector<float>> logits;
  // After each returned token: whether every layer cache was quantised.
  std::vector<bool> quantised;
};

GenerationRun generate(const std::shared_ptr<LMCommon::LanguageModel>& model, const std::vector<std::int64_t>& prompt,
                       LMCommon::GenerateParameters parameters) {
  auto rows = std::make_shared<std::vector<std::vector<float>>>();
  const auto components = LMCommon::GenerationComponents{}.appendingLogitProcessor(
      [rows] { return std::make_unique<LogitRecorder>(rows); });
  LMCommon::TokenIterator iterator(arrays::Array(prompt), model, std::nullopt, parameters, components);
  GenerationRun run;
  while (const auto token = iterator.next()) {
    run.tokens.push_back(*token);
    const auto& caches = iterator.cache();
    run.quantised.push_back(std::all_of(caches.begin(), caches.end(), [](const auto& cache) {
      return dynamic_cast<const LMCommon::QuantizedKVCache*>(cache.get()) != nullptr;
    }));
  }
  run.logits = *rows;
  return run;
}

// The gap between the best and the second best logit.
float margin(std::vector<float> row) {
  std::partial_sort(row.begin(), row.begin() + 2, row.end(), std::greater<>());
  return row[0] - row[1];
}

}  // namespace

// An 8-bit cache request starting past position 11 runs at full precision
// (identical logits) until the caches hold 12 positions, then converts and
// stays within the quantisation error of the full-precision run; greedy
// tokens agree wherever the full-precision choice is not a near tie.
TEST(QuantizedCacheGeneration, AnEightBitCacheFollowsTheFullPrecisionRun) {
  tinymodel::TinyModelOptions options;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  TinyModelFolder folder(options);
  TextModelFactory factory;
  auto context = factory.load(folder.path());

  const std::vector<std::int64_t> prompt{5, 17, 42, 8, 99, 23, 61, 7};
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 16;
  parameters.setPrefillStepSize(3);
  const GenerationRun fullPrecision = generate(context.model, prompt, parameters);
  parameters.kvBits = 8;
  parameters.quantizedKVStart = 11;
  const GenerationRun converted = generate(context.model, prompt, parameters);

  ASSERT_EQ(fullPrecision.tokens.size(), 16u);
  ASSERT_EQ(converted.tokens.size(), 16u);
  // After k tokens the caches hold 8 + k positions: converted from k = 4.
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(converted.quantised[k], k + 1 >= 4) << "token " << k + 1;
  EXPECT_FALSE(std::any_of(fullPrecision.quantised.begin(), fullPrecision.quantised.end(), [](bool q) { return q; }));

  // Rows 0..4 come from the prompt and from model calls that saw only
  // full-precision caches (the conversion follows the fourth step's call).
  for (std::size_t row = 0; row <= 4; ++row)
    EXPECT_EQ(converted.logits[row], fullPrecision.logits[row]) << "row " << row;

  // An 8-bit step is 1/255 of a group's range; through attention the logits
  // move by well under 1% of their largest magnitude (about 0.4% here).
  std::size_t compared = 0;
  for (std::size_t step = 0; step < fullPrecision.tokens.size(); ++step) {
    const float tolerance = 0.01f * largestMagnitude(fullPrecision.logits[step]);
    ASSERT_LE(largestDifference(converted.logits[step], fullPrecision.logits[step]), tolerance) << "row " << step;
    if (converted.tokens[step] != fullPrecision.tokens[step]) {
      // Only a near tie may flip; after that the runs see different inputs.
      EXPECT_LT(margin(fullPrecision.logits[step]), 2 * tolerance) << "step " << step;
      break;
    }
    ++compared;
  }
  EXPECT_GE(compared, 8u);
}
