// From the "model_type" of a config.json to the code that builds the network
// from that file. A serialised object: its operations run one at a time on
// its own executor (creators included), and callers await them.
#pragma once

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Random.hpp>

#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

template <class Model>
class ModelTypeRegistry {
 public:
  // Both receive the complete bytes of config.json.
  using Creator = std::function<std::shared_ptr<Model>(const std::string& configuration)>;
  using Matcher = std::function<bool(const std::string& configuration)>;

  ModelTypeRegistry() = default;
  // One entry per type, each matching every configuration.
  explicit ModelTypeRegistry(const std::map<std::string, Creator>& creators) {
    for (const auto& [type, creator] : creators) creators_[type] = {CreatorEntry{matchesEverything, creator}};
  }
  ModelTypeRegistry(const ModelTypeRegistry&) = delete;
  ModelTypeRegistry& operator=(const ModelTypeRegistry&) = delete;

  // The type's entries become this one creator, matching everything.
  conc::Task<void> registerModelType(std::string modelType, Creator creator) {
    co_await conc::hopTo(executor_);
    creators_[modelType] = {CreatorEntry{matchesEverything, std::move(creator)}};
  }

  // Appended after the type's earlier entries.
  conc::Task<void> registerModelType(std::string modelType, Matcher matches, Creator creator) {
    co_await conc::hopTo(executor_);
    creators_[modelType].push_back(CreatorEntry{std::move(matches), std::move(creator)});
  }

  // The first entry of the type that matches builds the model; its failure
  // is the result and later entries are not tried. An unknown type, or one
  // whose entries all decline, is ModelFactoryError::unsupportedModelType.
  // The model is built to load a checkpoint into: parameters with a start
  // value hold only their shape and dtype, which the weights then fill.
  conc::Task<std::shared_ptr<Model>> createModel(std::string configuration, std::string modelType) {
    co_await conc::hopTo(executor_);
    std::shared_ptr<Model> model;
    {
      // Installed on this thread only while nothing is awaited.
      arrays::nn::CheckpointBuild checkpointBuild;
      model = create(configuration, modelType);
    }
    co_return model;
  }

  // The adapter summary of the model a config.json describes (JSON5 allowed),
  // or none when that model takes no adapters. The model is built with
  // shape-only parameters under a random state seeded with 0, so every call
  // gives the same model and the caller's random state is neither read nor
  // advanced; no weights are read. Decoding and creation
  // errors pass out unchanged.
  conc::Task<std::optional<LoRAModelMetadata>> loraMetadata(std::string configurationData) {
    co_await conc::hopTo(executor_);
    std::optional<LoRAModelMetadata> metadata;
    {
      // Installed on this thread only while nothing is awaited. Only the
      // model's structure is read, so its parameters need no values either.
      arrays::random::ScopedRandomState randomState(std::make_shared<arrays::random::RandomState>(0));
      arrays::nn::CheckpointBuild shapesOnly;
      const BaseConfiguration base = BaseConfiguration::decode(JSON5Reader::parse(configurationData));
      std::shared_ptr<Model> model = create(configurationData, base.modelType);
      if (const auto* lora = dynamic_cast<const LoRAModel*>(model.get())) metadata = lora->loraMetadata();
    }
    co_return metadata;
  }

  conc::Task<bool> contains(std::string modelType) {
    co_await conc::hopTo(executor_);
    co_return creators_.count(modelType) > 0;
  }

 private:
  struct CreatorEntry {
    Matcher matches;
    Creator create;
  };
  static bool matchesEverything(const std::string&) { return true; }

  // Runs on the executor.
  std::shared_ptr<Model> create(const std::string& configuration, const std::string& modelType) const {
    auto it = creators_.find(modelType);
    if (it != creators_.end())
      for (const auto& entry : it->second)
        if (entry.matches(configuration)) return entry.create(configuration);
    throw ModelFactoryError::unsupportedModelType(modelType);
  }

  std::map<std::string, std::vector<CreatorEntry>> creators_;
  conc::SerialExecutor executor_;
};

}  // namespace LMCommon
