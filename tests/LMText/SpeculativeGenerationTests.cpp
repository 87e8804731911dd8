// Speculative decoding over tiny random-weight transformers: with greedy
// sampling the tokens equal plain greedy decoding of the main model, whether
// the draft model is the main model itself (every proposal agrees) or a
// smaller one (proposals are rejected and trimmed off both caches).
#include "DenseModelTestSupport.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <gtest/gtest.h>

using namespace LMTextTesting;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// An untied head with the successor term, so greedy choices are no near
// ties that the different shapes of one-token and several-token calls could
// flip.
TinyModelOptions tinySpeculative(WeightFormat format, std::int64_t layers) {
  TinyModelOptions options;
  options.seed = 5;
  options.format = format;
  options.layers = layers;
  options.tieWordEmbeddings = false;
  options.successorHead = 6.0f;
  return options;
}

std::vector<std::int64_t> drainTokens(LMCommon::TokenIteratorProtocol& iterator) {
  std::vector<std::int64_t> out;
  for (auto token : iterator) out.push_back(token);
  return out;
}

}  // namespace

TEST(SpeculativeGeneration, GreedyTokensOfTinyModelsEqualPlainGreedy) {
  const std::vector<std::int64_t> prompt{5, 77, 130, 9, 250, 31, 64, 200};
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 24;
  parameters.setPrefillStepSize(3);

  for (WeightFormat format : {WeightFormat::float32, WeightFormat::affine4}) {
    SCOPED_TRACE(tinymodel::formatName(format));
    TinyModelFolder mainFolder(tinySpeculative(format, 3));
    TinyModelFolder draftFolder(tinySpeculative(format, 1));
    TextModelFactory factory;
    auto main = factory.load(mainFolder.path()).model;
    auto smaller = factory.load(draftFolder.path()).model;

    LMCommon::TokenIterator plain(LMCommon::LMInput(arrays::Array(prompt)), main, std::nullopt, std::nullopt,
                                  parameters);
    const auto expected = drainTokens(plain);
    ASSERT_EQ(expected.size(), 24u);

    struct Case {
      const char* name;
      std::shared_ptr<LMCommon::LanguageModel> draft;
      std::int64_t numDraftTokens;
    } cases[] = {{"draft is the main model", main, 4}, {"smaller draft", smaller, 3}, {"smaller draft", smaller, 6}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << c.numDraftTokens << " drafts");
      LMCommon::SpeculativeTokenIterator iterator(LMCommon::LMInput(arrays::Array(prompt)), main, c.draft, std::nullopt,
                                                  std::nullopt, std::nullopt, parameters, c.numDraftTokens);
      EXPECT_EQ(drainTokens(iterator), expected);
      const auto& telemetry = iterator.telemetry();
      if (c.draft == main) {
        EXPECT_EQ(telemetry.acceptedDraftTokenCount, telemetry.draftTokenCount);
      } else {
        EXPECT_LT(telemetry.acceptedDraftTokenCount, telemetry.draftTokenCount);
      }
      // Rounds hand out between one and N + 1 tokens each.
      EXPECT_LE(telemetry.roundCount, 24);
      EXPECT_GE(telemetry.roundCount * (c.numDraftTokens + 1), 24);
    }
  }
}
