// The planned cache status through the container's serial access.
#include <LMCommon/models/ModelContainer.hpp>

namespace LMCommon {

conc::Task<KVCacheStatus> ModelContainer::cacheStatus(std::optional<GenerateParameters> parameters) {
  return perform([parameters = std::move(parameters)](LanguageModel& model, const Tokenizer&) {
    return model.cacheStatus(parameters ? &*parameters : nullptr);
  });
}

}  // namespace LMCommon
