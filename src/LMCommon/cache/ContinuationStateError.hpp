// The error a model throws when it is asked to continue a warm prompt cache
// (one that already holds tokens) without the piece of model state it needs
// beside the cache, and the check such a model runs before it prefills.
#pragma once

#include <LMCommon/models/LMOutput.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace LMCommon {

class ContinuationStateError : public std::runtime_error {
 public:
  enum class Kind { missingState, unsupportedBatchContinuation };

  // `model` is the model's display name, `key` the state key it lacks.
  static ContinuationStateError missingState(const std::string& model, const std::string& key);
  static ContinuationStateError unsupportedBatchContinuation(const std::string& model);

  Kind kind() const { return kind_; }
  const std::string& model() const { return model_; }
  // Empty for unsupportedBatchContinuation.
  const std::string& key() const { return key_; }
  std::string errorDescription() const { return what(); }

  friend bool operator==(const ContinuationStateError& a, const ContinuationStateError& b) {
    return a.kind_ == b.kind_ && a.model_ == b.model_ && a.key_ == b.key_;
  }

 private:
  ContinuationStateError(Kind kind, std::string model, std::string key);
  Kind kind_;
  std::string model_;
  std::string key_;
};

// The state array a model needs to continue a warm cache. A cold start
// (cacheOffset 0) needs nothing and answers nothing; a warm one throws
// unsupportedBatchContinuation for more than one batch row, else
// missingState when the state is absent or lacks the key.
std::optional<arrays::Array> warmContinuationState(const std::string& model, const LMOutput::Key<arrays::Array>& key,
                                                   std::int64_t batchRows, std::int64_t cacheOffset,
                                                   const std::optional<LMOutput::State>& state);

}  // namespace LMCommon
