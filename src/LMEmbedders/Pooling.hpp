// Turns a model's per-token output into one vector per input row: a strategy
// picks or combines positions, then optional layer normalisation, truncation
// to a width and scaling to unit length. The sentence-pooling file of a
// model folder ("1_Pooling/config.json") selects the strategy and width.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace LMEmbedders {

struct PoolingConfiguration {
  std::int64_t dimension = 0;
  bool poolingModeClsToken = false;
  bool poolingModeMeanTokens = false;
  bool poolingModeMaxTokens = false;
  bool poolingModeLastToken = false;

  // "word_embedding_dimension" is required; the flags default to false.
  // Throws LMCommon::DecodingError.
  static PoolingConfiguration decode(const LMCommon::PlainValue& json);
  // All five keys.
  LMCommon::PlainValue encode() const;
};

class Pooling : public arrays::nn::Module {
 public:
  using Strategy = PoolingStrategy;

  explicit Pooling(Strategy strategy, std::optional<std::int64_t> dimension = std::nullopt)
      : strategy(strategy), dimension(dimension) {}
  // The first true flag of cls, mean, max, last; `first` when none is set.
  explicit Pooling(const PoolingConfiguration& configuration);
  std::string typeName() const override { return "Pooling"; }

  // [batch, features] for every strategy but `none` (which passes the pooled
  // output, else the hidden states, on). `mask` is [batch, sequence] of any
  // numeric dtype, 1 for real tokens. The caller supplies hidden states
  // whenever the strategy needs them.
  arrays::Array operator()(const EmbeddingModelOutput& output, const std::optional<arrays::Array>& mask = std::nullopt,
                           bool normalize = false, bool applyLayerNorm = false) const;

  Strategy strategy;
  std::optional<std::int64_t> dimension;
};

// The folder's "1_Pooling/config.json" when it exists and decodes (JSON5
// allowed); otherwise the model's default strategy (or `none`) without a
// width. Never fails.
std::shared_ptr<Pooling> loadPooling(const std::filesystem::path& directory, const EmbeddingModel& model);

}  // namespace LMEmbedders
