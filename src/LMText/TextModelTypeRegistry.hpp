// A table from the "model_type" of a config.json to the creator that decodes
// the family's configuration record and builds its model, and the generic
// creator every family uses. Lookups run one at a time.
#pragma once

#include <LMCommon/JSON5Reader.hpp>
#include <LMCommon/LanguageModel.hpp>
#include <LMCommon/PlainValue.hpp>

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace LMText {

// Takes the complete bytes of config.json and returns a new model, or
// throws (a DecodingError or a ModelFactoryError).
using ModelCreator = std::function<std::shared_ptr<LMCommon::LanguageModel>(std::string_view configuration)>;

class TextModelTypeRegistry {
 public:
  struct CreatorEntry {
    std::function<bool(std::string_view configuration)> matches;
    ModelCreator create;
  };

  // Each creator becomes the single entry of its key, accepting every
  // configuration.
  explicit TextModelTypeRegistry(const std::map<std::string, ModelCreator>& creators);

  // Runs the first entry of `modelType` (matched exactly) that accepts the
  // bytes. Its failure passes out unchanged; an unknown key, or one whose
  // entries all decline, throws ModelFactoryError::unsupportedModelType.
  std::shared_ptr<LMCommon::LanguageModel> createModel(std::string_view configuration, const std::string& modelType);
  // Whether the key is in the table; builds nothing.
  bool contains(const std::string& modelType);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<CreatorEntry>> creators_;
};

// A configuration record that checks itself after decoding.
template <class Configuration>
concept ModelConfigurationValidating = requires(const Configuration& configuration) { configuration.validate(); };

// A configuration record read from the whole config.json document.
template <class Configuration>
concept DecodableConfiguration = requires(const LMCommon::PlainValue& json) {
  { Configuration::decode(json) } -> std::convertible_to<Configuration>;
};

// Reads config.json bytes (JSON5 syntax allowed) into the record; syntax
// and decoding errors pass out unchanged.
template <DecodableConfiguration Configuration>
Configuration decodeConfiguration(std::string_view configuration) {
  return Configuration::decode(LMCommon::JSON5Reader::parse(configuration));
}

// The creator of a family: decode the record, validate it when the record
// validates itself, build the model from it.
template <DecodableConfiguration Configuration, class Model>
  requires std::derived_from<Model, LMCommon::LanguageModel> && std::constructible_from<Model, const Configuration&>
ModelCreator makeModelCreator() {
  return [](std::string_view bytes) -> std::shared_ptr<LMCommon::LanguageModel> {
    const Configuration configuration = decodeConfiguration<Configuration>(bytes);
    if constexpr (ModelConfigurationValidating<Configuration>) configuration.validate();
    return std::make_shared<Model>(configuration);
  };
}

}  // namespace LMText
