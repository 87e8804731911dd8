/*
 * Holds the rules that settle how embeddings are pooled, padded and cut to length. Each function
 * works from its arguments alone and ends in a fallback, so a model folder with missing or
 * unusable settings still yields a complete plan.
 */
#include <MLXHelperEngine/EmbeddingPlan.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace MLXHelperEngine {

using Choice = EmbeddingPlan::PoolingChoice;
using LMEmbedders::PoolingStrategy;

std::string_view poolingChoiceName(Choice choice) {
  switch (choice) {
    case Choice::mean: return "mean";
    case Choice::first: return "first";
    case Choice::last: return "last";
    case Choice::max: return "max";
  }
  return "mean";
}

PoolingStrategy poolingStrategy(Choice choice) {
  switch (choice) {
    case Choice::mean: return PoolingStrategy::mean;
    case Choice::first: return PoolingStrategy::first;
    case Choice::last: return PoolingStrategy::last;
    case Choice::max: return PoolingStrategy::max;
  }
  return PoolingStrategy::mean;
}

Choice choosePooling(PoolingStrategy strategy, std::string_view namesHint) {
  switch (strategy) {
    case PoolingStrategy::mean: return Choice::mean;
    case PoolingStrategy::cls:
    case PoolingStrategy::first: return Choice::first;
    case PoolingStrategy::last: return Choice::last;
    case PoolingStrategy::max: return Choice::max;
    // Only a model without a strategy of its own goes on to the name search below.
    case PoolingStrategy::none: break;
  }
  std::string lowered(namesHint);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered.find("bge") != std::string::npos) return Choice::first;
  if (lowered.find("arctic-embed") != std::string::npos) return Choice::first;
  return Choice::mean;
}

std::int64_t choosePadTokenID(const nlohmann::json& config, const LMCommon::Tokenizer& tokenizer) {
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  if (config.is_object()) {
    auto found = config.find("pad_token_id");
    if (found != config.end() && found->is_number()) {
      if (found->is_number_integer()) {
        // Read through the signed or unsigned form so that a huge
        // value is not wrapped into range.
        if (found->is_number_unsigned()) {
          auto value = found->get<std::uint64_t>();
          // For example, 4294967296 is above 2147483647 and falls through to the tokenizer,
          // whereas cutting it to 32 bits would give 0.
          if (value <= static_cast<std::uint64_t>(highest)) return static_cast<std::int64_t>(value);
        } else {
          auto value = found->get<std::int64_t>();
          if (value >= lowest && value <= highest) return value;
        }
      } else {
        // A fraction is dropped toward zero, so 3.7 gives 3. Range and finiteness are tested
        // before the cast, which is undefined for values that do not fit.
        double value = std::trunc(found->get<double>());
        if (std::isfinite(value) && value >= lowest && value <= highest) return static_cast<std::int64_t>(value);
      }
    }
  }
  for (const char* token : {"[PAD]", "<pad>"})
    if (auto id = tokenizer.convertTokenToId(token)) return *id;
  if (auto id = tokenizer.eosTokenId()) return *id;
  return 0;
}

// A context of 8192 with 512 positions gives 512; a position count of 0 or less is ignored, and a
// context of 0 gives 2.
std::int64_t embeddingTokenLimit(std::int64_t contextLength, std::optional<std::int64_t> maxPositions) {
  std::int64_t limit = contextLength;
  if (maxPositions && *maxPositions > 0 && *maxPositions < limit) limit = *maxPositions;
  return std::max<std::int64_t>(limit, 2);
}

// With limit 3, the ids 101, 7, 8, 9, 102 become 101, 7, 102. A limit of 1 keeps just the last id,
// and a limit below 1 returns the list uncut.
std::vector<std::int64_t> truncatedTokens(std::vector<std::int64_t> tokens, std::int64_t limit) {
  if (limit < 1 || static_cast<std::int64_t>(tokens.size()) <= limit) return tokens;
  // Copied before the resize, which removes it from the list.
  const std::int64_t last = tokens.back();
  tokens.resize(static_cast<std::size_t>(limit - 1));
  tokens.push_back(last);
  return tokens;
}

}  // namespace MLXHelperEngine
