// The process-wide table of text model types: which "model_type" values the
// helper can load and how each one's model is built. Each model family adds
// its row to the table in LLMTypeRegistry.cpp.
#pragma once

#include <LMText/registry/ArchitectureConfiguration.hpp>
#include <LMText/registry/TextModelTypeRegistry.hpp>

#include <map>
#include <string>

namespace LMText {

class LLMTypeRegistry {
 public:
  LLMTypeRegistry() = delete;

  // Built from creators() on first use (once, also when several threads ask
  // at the same time) and kept until the process ends.
  static TextModelTypeRegistry& shared();

  // The table: model type to creator. Keys are matched exactly (case, "-"
  // and "_" and blanks all count).
  static std::map<std::string, ModelCreator> creators();
};

// The creator of "qwen3": one configuration record serves two model
// classes, and the "architectures" list chooses. The record is validated
// before the list is looked at, so a bad record fails for either class.
template <DecodableConfiguration Configuration, class Model, class RankingModel>
ModelCreator makeQwen3Creator() {
  return [](const std::string& bytes) -> std::shared_ptr<LMCommon::LanguageModel> {
    const auto architectures = decodeConfiguration<ArchitectureConfiguration>(bytes);
    const Configuration configuration = decodeConfiguration<Configuration>(bytes);
    if constexpr (ModelConfigurationValidating<Configuration>) configuration.validate();
    if (architectures.has("JinaForRanking")) return std::make_shared<RankingModel>(configuration);
    return std::make_shared<Model>(configuration);
  };
}

}  // namespace LMText
