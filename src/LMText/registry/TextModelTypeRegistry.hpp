// A table from the "model_type" of a config.json to the creator that decodes
// the family's configuration record and builds its model, and the generic
// creator every family uses.
#pragma once

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

namespace LMText {

// The table from "model_type" to creator is the runtime's model type
// registry over language models: lookups run one at a time on its own queue,
// and an unknown key throws ModelFactoryError::unsupportedModelType.
using TextModelTypeRegistry = LMCommon::ModelTypeRegistry<LMCommon::LanguageModel>;
// Takes the complete bytes of config.json and returns a new model, or
// throws (a DecodingError or a ModelFactoryError).
using ModelCreator = TextModelTypeRegistry::Creator;

// A configuration record that checks itself after decoding.
template <class Configuration>
concept ModelConfigurationValidating = requires(const Configuration& configuration) {
  configuration.validate();
};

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
  return [](const std::string& bytes) -> std::shared_ptr<LMCommon::LanguageModel> {
    const Configuration configuration = decodeConfiguration<Configuration>(bytes);
    if constexpr (ModelConfigurationValidating<Configuration>) configuration.validate();
    return std::make_shared<Model>(configuration);
  };
}

}  // namespace LMText
