#include <LMCommon/models/LastPositionLogits.hpp>

namespace LMCommon {

LMOutput callForLastPosition(LanguageModel& model, const LMInput::Text& input, LanguageModel::Caches* cache,
                             const std::optional<LMOutput::State>& state) {
  if (auto* provider = dynamic_cast<LastPositionLogitsProviding*>(&model))
    return provider->callForLastPosition(input, cache, state);
  return model.callAsFunction(input, cache, state);
}

}  // namespace LMCommon
