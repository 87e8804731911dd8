/*
 * Checks how a pooling configuration is decoded, how each strategy reduces hidden states to
 * vectors, and how a model folder selects its pooling. Most reduction tests use one small
 * integer-valued tensor, so expected results can be worked out by hand and compared exactly.
 * Optional layer norm, truncation and unit length are checked in the order they must run. The last
 * test loads folders with missing, undecodable and valid files against stub models with and
 * without a default strategy.
 */
#include "EmbedderTestSupport.hpp"

#include <LMEmbedders/Pooling.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace EmbedderTesting;
using arrays::Array;
using LMEmbedders::EmbeddingModelOutput;
using LMEmbedders::Pooling;
using LMEmbedders::PoolingConfiguration;
using LMEmbedders::PoolingStrategy;

namespace {

// Two rows of five positions with two features; position p of row r holds
// (10 r + p, -(10 r + p) - 1), so every second feature is negative everywhere.
Array hiddenStates() {
  // Values are laid out by row, then position, then feature. Position 3 of row 1, for example,
  // holds (13, -14).
  std::vector<float> values;
  for (int r = 0; r < 2; ++r)
    for (int p = 0; p < 5; ++p) {
      values.push_back(float(10 * r + p));
      values.push_back(-float(10 * r + p) - 1.0f);
    }
  return Array(values, {2, 5, 2});
}

Array mask(const std::vector<std::vector<int>>& rows) { return intArray(rows); }

// Converts to float32 and flattens the result, so with two features row 1 starts at index 2 of the
// returned vector.
std::vector<float> pooled(const Pooling& pooling, const EmbeddingModelOutput& output, const std::optional<Array>& m,
                          bool normalize = false, bool layerNorm = false) {
  return pooling(output, m, normalize, layerNorm).astype(arrays::Dtype::Float32).toVector<float>();
}

TEST(PoolingConfiguration, TheFirstTrueFlagChoosesTheStrategyAndTheWidthIsKept) {
  // Each file sets the flags so that one strategy must win: cls before mean, max before last
  // token, mean before last token. With no true flag the result is first, and the unknown key
  // "other" is ignored.
  struct Case {
    const char* json;
    PoolingStrategy strategy;
  } cases[] = {
      {R"({"word_embedding_dimension": 8, "pooling_mode_cls_token": true, "pooling_mode_mean_tokens": true})",
       PoolingStrategy::cls},
      {R"({"word_embedding_dimension": 8, "pooling_mode_max_tokens": true, "pooling_mode_lasttoken": true})",
       PoolingStrategy::max},
      {R"({"word_embedding_dimension": 8, "pooling_mode_mean_tokens": true, "pooling_mode_lasttoken": true})",
       PoolingStrategy::mean},
      {R"({"word_embedding_dimension": 8, "pooling_mode_lasttoken": true})", PoolingStrategy::last},
      {R"({"word_embedding_dimension": 8, "pooling_mode_cls_token": false, "other": 1})", PoolingStrategy::first},
  };
  for (const auto& c : cases) {
    const Pooling pooling(PoolingConfiguration::decode(LMCommon::JSON5Reader::parse(c.json)));
    EXPECT_EQ(pooling.strategy, c.strategy) << c.json;
    EXPECT_EQ(pooling.dimension, std::optional<std::int64_t>(8)) << c.json;
  }
  // The width is required even when a flag is present, and a flag must be a real boolean: the
  // number 1 is rejected, not read as true.
  EXPECT_THROW(PoolingConfiguration::decode(LMCommon::JSON5Reader::parse(R"({"pooling_mode_cls_token": true})")),
               LMCommon::DecodingError);
  EXPECT_THROW(PoolingConfiguration::decode(
                   LMCommon::JSON5Reader::parse(R"({"word_embedding_dimension": 8, "pooling_mode_cls_token": 1})")),
               LMCommon::DecodingError);

  // Encoding writes the false flags as well, in a fixed key order, since the comparison is on the
  // exact text.
  PoolingConfiguration written;
  written.dimension = 4;
  written.poolingModeMaxTokens = true;
  EXPECT_EQ(written.encode().dump(), R"({"word_embedding_dimension":4,"pooling_mode_cls_token":false,)"
                                     R"("pooling_mode_mean_tokens":false,"pooling_mode_max_tokens":true,)"
                                     R"("pooling_mode_lasttoken":false})");
}

TEST(Pooling, StrategiesReduceTheRowsAsTheMaskSays) {
  const EmbeddingModelOutput output{hiddenStates(), std::nullopt};
  // Row 0 has three real tokens padded at the end; row 1 is padded at the
  // start, so its "last" position (count - 1 = 2) is not its last token.
  const Array padded = mask({{1, 1, 1, 0, 0}, {0, 0, 1, 1, 1}});
  // Row 1 of the padded mask keeps positions 2 to 4, so its mean is (12 + 13 + 14) / 3 = 13. Last
  // takes index count - 1 = 2 and gives 12, and without a mask it takes position 4. First and cls
  // ignore the mask and return position 0 even where it is padding.
  struct Case {
    PoolingStrategy strategy;
    std::optional<Array> mask;
    std::vector<float> expected;
  } cases[] = {
      {PoolingStrategy::mean, padded, {1, -2, 13, -14}},
      {PoolingStrategy::last, padded, {2, -3, 12, -13}},
      {PoolingStrategy::last, std::nullopt, {4, -5, 14, -15}},
      // Padded positions take part with 0, so an all-negative feature gives 0.
      {PoolingStrategy::max, padded, {2, 0, 14, 0}},
      {PoolingStrategy::first, padded, {0, -1, 10, -11}},
      {PoolingStrategy::cls, padded, {0, -1, 10, -11}},
      {PoolingStrategy::mean, std::nullopt, {2, -3, 12, -13}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pooled(Pooling(c.strategy), output, c.mask), c.expected) << static_cast<int>(c.strategy);

  // With neither a strategy nor a pooled output there is nothing to reduce, so the hidden states
  // keep their full shape.
  EXPECT_EQ(Pooling(PoolingStrategy::none)(output, padded).shape(), (arrays::Shape{2, 5, 2}));
}

TEST(Pooling, APresentPooledOutputServesClsAndNoneButNotFirst) {
  // The pairs (7, 8) and (9, 10) match no position of the hidden states, so the result shows which
  // source was used.
  const EmbeddingModelOutput output{hiddenStates(), Array(std::vector<float>{7, 8, 9, 10}, {2, 2})};
  const Array all = mask({{1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}});
  EXPECT_EQ(pooled(Pooling(PoolingStrategy::cls), output, all), (std::vector<float>{7, 8, 9, 10}));
  EXPECT_EQ(pooled(Pooling(PoolingStrategy::none), output, all), (std::vector<float>{7, 8, 9, 10}));
  EXPECT_EQ(pooled(Pooling(PoolingStrategy::first), output, all), (std::vector<float>{0, -1, 10, -11}));
}

TEST(Pooling, AnEmptyRowPoolsLastAtZeroAndMeanToNonFiniteValues) {
  const EmbeddingModelOutput output{hiddenStates(), std::nullopt};
  // Row 0 has a count of 0, so count - 1 would be -1, and the expected result is position 0. Its
  // mean divides zero by zero. Row 1 must be unaffected: its mean is (10 + 11 + 12 + 13 + 14) / 5
  // = 12.
  const Array empty = mask({{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}});
  EXPECT_EQ(pooled(Pooling(PoolingStrategy::last), output, empty), (std::vector<float>{0, -1, 14, -15}));
  const auto mean = pooled(Pooling(PoolingStrategy::mean), output, empty);
  EXPECT_FALSE(std::isfinite(mean[0]));
  EXPECT_FLOAT_EQ(mean[2], 12.0f);
}

TEST(Pooling, LayerNormThenTruncationThenUnitLength) {
  // One row of eight features at position 0.
  const std::vector<float> row = {3, -1, 4, 1, -5, 9, 2, -6};
  const EmbeddingModelOutput output{Array(row, {1, 1, 8}), std::nullopt};
  const auto result = pooled(Pooling(PoolingStrategy::first, 4), output, std::nullopt, true, true);

  // Mean and variance cover all eight features: 7 / 8 = 0.875 and about 20.86. Truncating first
  // would give a mean of 7 / 4 = 1.75 and other results. Unit length comes last, over the four
  // kept features.
  double mean = 0, var = 0;
  for (float v : row) mean += v / 8.0;
  for (float v : row) var += (v - mean) * (v - mean) / 8.0;
  std::vector<float> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(float((row[i] - mean) / std::sqrt(var + 1e-5)));
  expectNear(result, l2normalize(expected, 1e-12), 1e-5f, "normalised row");

  // A zero vector has no direction, so normalising it must return zeros and not the NaN of a plain
  // division by its length.
  const EmbeddingModelOutput zeros{arrays::zeros({1, 1, 3}, arrays::Dtype::Float32), std::nullopt};
  EXPECT_EQ(pooled(Pooling(PoolingStrategy::first), zeros, std::nullopt, true), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(LMEmbedders::l2Normalized(arrays::zeros({2, 3}, arrays::Dtype::Float32), -1, 1e-6f).toVector<float>(),
            std::vector<float>(6, 0.0f));
}

class DefaultPoolingModel : public LMEmbedders::EmbeddingModel {
 public:
  explicit DefaultPoolingModel(std::optional<PoolingStrategy> strategy) : strategy_(strategy) {}
  std::int64_t vocabularySize() const override { return 1; }
  std::optional<PoolingStrategy> poolingStrategy() const override { return strategy_; }
  EmbeddingModelOutput callAsFunction(const Array&, const std::optional<Array>&, const std::optional<Array>&,
                                      const std::optional<Array>&) override {
    return {};
  }

 private:
  std::optional<PoolingStrategy> strategy_;
};

TEST(LoadPooling, AFileThatDoesNotDecodeFallsBackToTheModelsDefault) {
  const DefaultPoolingModel lastByDefault(PoolingStrategy::last), noDefault(std::nullopt);
  // A missing folder, a file without the width and a truncated file all lead to the model's
  // default, or to none if it has no default. The valid file overrides both models, and only then
  // is a dimension set.
  struct Case {
    const char* file;  // null: no pooling folder
    PoolingStrategy withDefault;
    PoolingStrategy withoutDefault;
    std::optional<std::int64_t> dimension;
  } cases[] = {
      {nullptr, PoolingStrategy::last, PoolingStrategy::none, std::nullopt},
      {R"({"pooling_mode_mean_tokens": true})", PoolingStrategy::last, PoolingStrategy::none, std::nullopt},
      {R"({"word_embedding_dimension": 8, )", PoolingStrategy::last, PoolingStrategy::none, std::nullopt},
      {R"({"word_embedding_dimension": 8, "pooling_mode_max_tokens": true})", PoolingStrategy::max,
       PoolingStrategy::max, 8},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    if (c.file) folder.write("1_Pooling/config.json", c.file);
    const auto a = LMEmbedders::loadPooling(folder.path(), lastByDefault);
    const auto b = LMEmbedders::loadPooling(folder.path(), noDefault);
    EXPECT_EQ(a->strategy, c.withDefault) << (c.file ? c.file : "no file");
    EXPECT_EQ(b->strategy, c.withoutDefault) << (c.file ? c.file : "no file");
    EXPECT_EQ(a->dimension, c.dimension) << (c.file ? c.file : "no file");
  }
}

}  // namespace
