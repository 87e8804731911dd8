// Decides before a generation whether the main model, the draft model and
// some extra bytes fit under a byte limit, and what to do when they do not:
// draft anyway, generate without the draft model, or fail.
#pragma once

#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace LMCommon {

enum class SpeculativeDecodingMemoryAction { allow, fallbackToDefault, fail };

struct SpeculativeDecodingMemoryEvaluation {
  std::int64_t mainModelBytes = 0;
  std::int64_t draftModelBytes = 0;
  std::int64_t additionalBytes = 0;
  std::optional<std::int64_t> limitBytes;
  SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

  friend bool operator==(const SpeculativeDecodingMemoryEvaluation&,
                         const SpeculativeDecodingMemoryEvaluation&) = default;

  std::int64_t estimatedBytes() const { return mainModelBytes + draftModelBytes + additionalBytes; }
  bool isWithinBudget() const { return !limitBytes || estimatedBytes() <= *limitBytes; }
  bool shouldUseSpeculativeDecoding() const {
    return isWithinBudget() || action == SpeculativeDecodingMemoryAction::allow;
  }
};

struct SpeculativeDecodingMemoryPolicy {
  SpeculativeDecodingMemoryPolicy(
      std::optional<std::int64_t> limitBytes = std::nullopt, std::int64_t additionalBytes = 0,
      SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault);

  std::optional<std::int64_t> limitBytes;
  std::int64_t additionalBytes = 0;
  SpeculativeDecodingMemoryAction action;

  friend bool operator==(const SpeculativeDecodingMemoryPolicy&, const SpeculativeDecodingMemoryPolicy&) = default;

  // A limit of the device's recommended working set (none when it reports
  // 0; values beyond int64 are clamped), no extra bytes, falling back.
  static SpeculativeDecodingMemoryPolicy recommendedWorkingSet(std::uint64_t deviceRecommendedBytes);
  // The CPU array layer reports no recommended working set, so no limit.
  static SpeculativeDecodingMemoryPolicy recommendedWorkingSet();

  // The byte size of every parameter array of a model.
  static std::int64_t modelWeightBytes(const arrays::nn::Module& model);

  SpeculativeDecodingMemoryEvaluation evaluate(std::int64_t mainModelBytes, std::int64_t draftModelBytes) const;
  SpeculativeDecodingMemoryEvaluation evaluate(const arrays::nn::Module& mainModel,
                                               const arrays::nn::Module& draftModel) const;
};

// Raised by the caller when the policy's action is `fail` and the models do
// not fit; carries the failed evaluation and no message of its own.
struct SpeculativeDecodingMemoryError : std::exception {
  explicit SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation evaluation) : evaluation(evaluation) {}
  const char* what() const noexcept override { return "SpeculativeDecodingMemoryError"; }
  SpeculativeDecodingMemoryEvaluation evaluation;
};

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::SpeculativeDecodingMemoryPolicy> {
  std::size_t operator()(const LMCommon::SpeculativeDecodingMemoryPolicy& p) const noexcept {
    std::size_t h = p.limitBytes ? std::hash<std::int64_t>{}(*p.limitBytes) : 0x9e3779b97f4a7c15ULL;
    h = h * 31 + std::hash<std::int64_t>{}(p.additionalBytes);
    return h * 31 + static_cast<std::size_t>(p.action);
  }
};
