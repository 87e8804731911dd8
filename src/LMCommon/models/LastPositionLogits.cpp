/*
 * Narrows a forward pass to its last position, by slicing hidden states or by choosing the model's
 * own shortcut.
 */
#include <LMCommon/models/LastPositionLogits.hpp>

#include <arrays/Arrays.hpp>

namespace LMCommon {

arrays::Array lastPosition(const arrays::Array& hidden) {
  const std::int64_t L = hidden.dim(1);
  // The slice keeps the axis: with L = 5 it takes [4, 5), of length 1. A length of 1 or 0 returns
  // the input as it is.
  return L > 1 ? arrays::sliceAxis(hidden, 1, L - 1, L) : hidden;
}

LMOutput callForLastPosition(LanguageModel& model, const LMInput::Text& input, LanguageModel::Caches* cache,
                             const std::optional<LMOutput::State>& state) {
  if (auto* provider = dynamic_cast<LastPositionLogitsProviding*>(&model))
    return provider->callForLastPosition(input, cache, state);
  return model.callAsFunction(input, cache, state);
}

}  // namespace LMCommon
