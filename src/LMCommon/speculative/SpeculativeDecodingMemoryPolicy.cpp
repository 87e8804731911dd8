/*
 * Adds up the byte sizes of the models and packs them with a limit into an evaluation. Evaluating
 * two loaded models first sums their parameter arrays and then goes through the overload that
 * takes plain numbers. The comparison with the limit is left to the evaluation's own methods, so
 * an excess throws nothing here.
 */
#include <LMCommon/speculative/SpeculativeDecodingMemoryPolicy.hpp>

#include <algorithm>
#include <limits>

namespace LMCommon {

SpeculativeDecodingMemoryPolicy::SpeculativeDecodingMemoryPolicy(std::optional<std::int64_t> limit,
                                                                 std::int64_t additional,
                                                                 SpeculativeDecodingMemoryAction a)
    : limitBytes(limit), additionalBytes(std::max<std::int64_t>(0, additional)), action(a) {}

SpeculativeDecodingMemoryPolicy SpeculativeDecodingMemoryPolicy::recommendedWorkingSet(std::uint64_t reported) {
  std::optional<std::int64_t> limit;
  if (reported > 0) {
    // Casting a larger value directly would give a negative limit that no estimate could meet; a
    // reported 2^63 becomes 2^63 - 1 instead.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    limit = static_cast<std::int64_t>(std::min(reported, largest));
  }
  return SpeculativeDecodingMemoryPolicy(limit, 0, SpeculativeDecodingMemoryAction::fallbackToDefault);
}

SpeculativeDecodingMemoryPolicy SpeculativeDecodingMemoryPolicy::recommendedWorkingSet() {
  return recommendedWorkingSet(0);
}

std::int64_t SpeculativeDecodingMemoryPolicy::modelWeightBytes(const arrays::nn::Module& model) {
  std::int64_t total = 0;
  for (const auto& [name, array] : model.flattenedParameters()) total += static_cast<std::int64_t>(array.nbytes());
  return total;
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(std::int64_t mainModelBytes,
                                                                              std::int64_t draftModelBytes) const {
  // A negative size counts as 0, so it cannot offset the other model: sizes -5 and 100 with 20
  // additional bytes estimate 120.
  return {std::max<std::int64_t>(0, mainModelBytes), std::max<std::int64_t>(0, draftModelBytes), additionalBytes,
          limitBytes, action};
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(
    const arrays::nn::Module& mainModel, const arrays::nn::Module& draftModel) const {
  return evaluate(modelWeightBytes(mainModel), modelWeightBytes(draftModel));
}

}  // namespace LMCommon
