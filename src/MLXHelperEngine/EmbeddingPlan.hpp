// What the embeddings backend settles once at load: how a model's per-token
// outputs become one vector, which id pads the shorter inputs of a batch and
// how many tokens of one input are embedded at most; and the rules that pick
// these from the model folder.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMCommon/loading/Tokenizer.hpp>

#include <MLXHelperCore/Hashing.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperEngine {

struct EmbeddingPlan {
  enum class PoolingChoice { mean, first, last, max };

  PoolingChoice pooling = PoolingChoice::mean;
  // Always within the 32-bit signed range: batches are built from 32-bit ids.
  std::int64_t padTokenID = 0;
  // At least 2.
  std::int64_t tokenLimit = 2;

  bool operator==(const EmbeddingPlan&) const = default;
  std::size_t hash() const { return MLXHelperCore::hashValues(static_cast<int>(pooling), padTokenID, tokenLimit); }
};

// "mean", "first", "last" or "max".
std::string_view poolingChoiceName(EmbeddingPlan::PoolingChoice choice);
// The runtime's pooling strategy of the same name.
LMEmbedders::PoolingStrategy poolingStrategy(EmbeddingPlan::PoolingChoice choice);

// The model's own strategy, cls read as first; a model without one pools the
// first token when the names hint (folder name and "_name_or_path") names a
// BGE or Arctic Embed model in any case, otherwise the mean.
EmbeddingPlan::PoolingChoice choosePooling(LMEmbedders::PoolingStrategy strategy, std::string_view namesHint);

// The first of: a numeric "pad_token_id" of config.json within the 32-bit
// signed range, the tokenizer's "[PAD]", its "<pad>", its end-of-sequence id,
// and 0. A pad id outside that range falls through to the tokenizer.
std::int64_t choosePadTokenID(const nlohmann::json& config, const LMCommon::Tokenizer& tokenizer);

// The context length, lowered to the model's positions when those are known
// and fewer, and never below 2.
std::int64_t embeddingTokenLimit(std::int64_t contextLength, std::optional<std::int64_t> maxPositions);

// A list longer than `limit` keeps its first `limit` - 1 ids and its last id,
// so a closing special token survives.
std::vector<std::int64_t> truncatedTokens(std::vector<std::int64_t> tokens, std::int64_t limit);

}  // namespace MLXHelperEngine

MLXHELPERCORE_STD_HASH(MLXHelperEngine::EmbeddingPlan);
