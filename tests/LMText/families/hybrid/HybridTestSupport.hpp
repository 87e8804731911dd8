// What the Qwen3.5 and Qwen3-Next folder tests share: the tiny folder sizes,
// the logits of a loaded folder against the independent double-precision
// pass, and cached runs in windows against one full pass.
#pragma once

#include "DenseModelTestSupport.hpp"
#include "Qwen35Reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

// Four layers (three delta-net, one attention), four experts of which two
// are chosen, an untied head.
inline tinymodel::TinyModelOptions hybridTinyOptions(tinymodel::Family family, tinymodel::WeightFormat format,
                                                     std::uint64_t seed) {
  tinymodel::TinyModelOptions o;
  o.family = family;
  o.format = format;
  o.seed = seed;
  o.layers = 4;
  o.hiddenSize = 64;
  o.attentionHeads = 4;
  o.kvHeads = 2;
  o.intermediateSize = 128;
  o.experts = 4;
  o.expertsPerToken = 2;
  o.tieWordEmbeddings = false;
  return o;
}

// float32 differs from the reference by summation order; bfloat16 rounds
// activations; 4-bit products of a few rows and of many rows round their
// bfloat16 outputs differently (about one unit in the last place per
// projection), which these small random networks amplify.
inline double hybridReferenceAllowance(tinymodel::WeightFormat format, double largest) {
  return format == tinymodel::WeightFormat::float32    ? 2e-4 * std::max(1.0, largest)
         : format == tinymodel::WeightFormat::bfloat16 ? 0.04 * largest
                                                       : 0.15 * largest;
}

// The model's logits for a fixed prompt against the reference pass over the
// folder; the reference's router margin is returned for the caller to judge.
inline double expectLogitsMatchTheReferencePass(LMCommon::LanguageModel& model, const std::filesystem::path& folder,
                                                tinymodel::WeightFormat format) {
  const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};
  const Qwen35ReferencePass expected = qwen35ReferencePass(folder, prompt);
  const std::vector<float> logits = logitValues(model.callAsFunction(tokenArray(prompt), nullptr));
  const std::size_t vocabulary = expected.logits[0].size();
  EXPECT_EQ(logits.size(), prompt.size() * vocabulary);
  if (logits.size() != prompt.size() * vocabulary) return expected.smallestRouterMargin;
  const auto [worst, largest] = logitGap(logits, expected.logits);
  EXPECT_LE(worst, hybridReferenceAllowance(format, largest)) << "largest logit " << largest;
  EXPECT_GT(largest, 0.1);
  return expected.smallestRouterMargin;
}

// Twenty tokens fed in windows of each size through one set of caches give
// the logits of one uncached pass, and both caches count every token.
inline void expectWindowedRunsMatchOneFullPass(LMCommon::LanguageModel& model, tinymodel::WeightFormat format,
                                               const std::vector<std::size_t>& windows) {
  std::vector<std::int32_t> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back((37 * i + 5) % 300);
  const std::vector<float> full = logitValues(model.callAsFunction(tokenArray(tokens), nullptr));
  const float allowance = format == tinymodel::WeightFormat::float32    ? 1e-3f
                          : format == tinymodel::WeightFormat::bfloat16 ? 0.03f * largestMagnitude(full)
                                                                        : 0.15f * largestMagnitude(full);
  for (std::size_t window : windows) {
    SCOPED_TRACE(window);
    auto caches = model.newCache(nullptr);
    std::vector<arrays::Array> pieces;
    for (std::size_t start = 0; start < tokens.size(); start += window) {
      const std::size_t end = std::min(tokens.size(), start + window);
      pieces.push_back(
          model.callAsFunction(tokenArray(std::vector<std::int32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                                                    tokens.begin() + static_cast<std::ptrdiff_t>(end))),
                               &caches));
    }
    EXPECT_LE(largestDifference(logitValues(arrays::concatenate(pieces, 1)), full), allowance);
    EXPECT_EQ(caches[0]->offset(), static_cast<std::int64_t>(tokens.size()));
    EXPECT_EQ(caches[1]->offset(), static_cast<std::int64_t>(tokens.size()));
  }
}

}  // namespace LMTextTesting
