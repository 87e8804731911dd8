// The one interface through which every embedding model family is used, the
// record its forward pass answers with, and the pooling strategies a family
// names as its default.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>

namespace LMEmbedders {

// How the pooling layer reduces the token positions of a row to one vector.
enum class PoolingStrategy { mean, cls, first, last, max, none };

struct EmbeddingModelOutput {
  // The last layer's per-token states [batch, tokens, width].
  std::optional<arrays::Array> hiddenStates;
  // One vector per sequence [batch, width], where the family computes one.
  std::optional<arrays::Array> pooledOutput;
};

// A model is a module tree (the loader installs weights into it by dotted
// key paths) and a base language model (its sanitize renames checkpoint keys).
class EmbeddingModel : public LMCommon::BaseLanguageModel, public arrays::nn::Module {
 public:
  // Rows of the token-embedding table.
  virtual std::int64_t vocabularySize() const = 0;
  // The family's default pooling; none means the family has no default.
  virtual std::optional<PoolingStrategy> poolingStrategy() const { return std::nullopt; }
  // The longest accepted token sequence; none when the family sets no limit.
  virtual std::optional<std::int64_t> maxPositionEmbeddings() const { return std::nullopt; }

  // Token ids [batch, tokens]; the optional arrays have the same shape; the
  // attention mask is 1 for real tokens and 0 for padding.
  virtual EmbeddingModelOutput callAsFunction(const arrays::Array& inputs,
                                              const std::optional<arrays::Array>& positionIds = std::nullopt,
                                              const std::optional<arrays::Array>& tokenTypeIds = std::nullopt,
                                              const std::optional<arrays::Array>& attentionMask = std::nullopt) = 0;
};

// x / max(‖x‖₂ along `axis`, eps), the norm's axis kept: an all-zero row
// stays zero.
arrays::Array l2Normalized(const arrays::Array& x, int axis, float eps);

}  // namespace LMEmbedders
