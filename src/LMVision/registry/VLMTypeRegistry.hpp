// The two process-wide tables of the vision side: from the "model_type" of a
// config.json to the creator of the model, and from the "processor_class" of a
// processor configuration to the creator of the input processor; and the one
// creator shape every row uses (decode the record with JSON5 accepted,
// validate it when it can, build). Each family adds its rows to rows() in
// VLMTypeRegistry.cpp; hosts may add or replace keys at run time.
#pragma once

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>
#include <LMCommon/models/ProcessorTypeRegistry.hpp>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace LMVision {

using VLMModelTypeRegistry = LMCommon::ModelTypeRegistry<LMCommon::LanguageModel>;
// Takes the complete bytes of config.json; returns a new model or throws.
using ModelCreator = VLMModelTypeRegistry::Creator;
// Takes the processor configuration bytes and the tokenizer.
using ProcessorCreator = LMCommon::ProcessorTypeRegistry::Creator;

struct VLMTypeRegistry {
  // Built from rows() on first use (once, also under concurrent first use) and
  // kept until the process ends. Keys are compared exactly.
  static VLMModelTypeRegistry& shared();
  // The model-type table in its order.
  static std::vector<std::pair<std::string, ModelCreator>> rows();
};

struct VLMProcessorTypeRegistry {
  static LMCommon::ProcessorTypeRegistry& shared();
  // The processor-class table in its order.
  static std::vector<std::pair<std::string, ProcessorCreator>> rows();
};

// A configuration record read from a whole JSON document.
template <class Configuration>
concept DecodableVLMConfiguration = requires(const LMCommon::PlainValue& json) {
  { Configuration::decode(json) } -> std::convertible_to<Configuration>;
};

// Bytes to record, JSON5 syntax accepted; decoding errors pass unchanged.
template <DecodableVLMConfiguration Configuration>
Configuration decodeVLMConfiguration(std::string_view bytes) {
  return Configuration::decode(LMCommon::JSON5Reader::parse(bytes));
}

// Runs the record's own check when it offers one.
template <class Configuration>
void validateIfOffered(const Configuration& configuration) {
  if constexpr (std::derived_from<Configuration, LMCommon::ModelConfigurationValidating>)
    configuration.validateModelConfiguration();
  else if constexpr (requires { configuration.validate(); })
    configuration.validate();
}

template <DecodableVLMConfiguration Configuration, class Model>
requires std::derived_from<Model, LMCommon::LanguageModel> && std::constructible_from<Model, const Configuration&>
    ModelCreator makeVLMModelCreator() {
  return [](const std::string& bytes) -> std::shared_ptr<LMCommon::LanguageModel> {
    const auto configuration = decodeVLMConfiguration<Configuration>(bytes);
    validateIfOffered(configuration);
    return std::make_shared<Model>(configuration);
  };
}

template <DecodableVLMConfiguration Configuration, class Processor>
requires std::derived_from<Processor, LMCommon::UserInputProcessor> &&
    std::constructible_from<Processor, const Configuration&, std::shared_ptr<LMCommon::Tokenizer>>
        ProcessorCreator makeVLMProcessorCreator() {
  return [](const std::string& bytes,
            std::shared_ptr<LMCommon::Tokenizer> tokenizer) -> std::shared_ptr<LMCommon::UserInputProcessor> {
    const auto configuration = decodeVLMConfiguration<Configuration>(bytes);
    validateIfOffered(configuration);
    return std::make_shared<Processor>(configuration, std::move(tokenizer));
  };
}

}  // namespace LMVision
