/*
 * Fills a table of model creators at construction, then looks creators up by model type and runs
 * the first one that accepts the configuration, with a mutex around each lookup.
 */
#include <LMText/TextModelTypeRegistry.hpp>

#include <LMCommon/ModelFactoryError.hpp>

namespace LMText {

TextModelTypeRegistry::TextModelTypeRegistry(const std::map<std::string, ModelCreator>& creators) {
  for (const auto& [key, creator] : creators)
    creators_[key] = {CreatorEntry{[](std::string_view) { return true; }, creator}};
}

std::shared_ptr<LMCommon::LanguageModel> TextModelTypeRegistry::createModel(std::string_view configuration,
                                                                            const std::string& modelType) {
  // Held while the creator runs, so a creator must not call back into this registry: std::mutex is
  // not recursive.
  std::lock_guard lock(mutex_);
  auto it = creators_.find(modelType);
  if (it != creators_.end())
    for (const auto& entry : it->second)
      if (entry.matches(configuration)) return entry.create(configuration);
  throw LMCommon::ModelFactoryError::unsupportedModelType(modelType);
}

bool TextModelTypeRegistry::contains(const std::string& modelType) {
  std::lock_guard lock(mutex_);
  return creators_.count(modelType) != 0;
}

}  // namespace LMText
