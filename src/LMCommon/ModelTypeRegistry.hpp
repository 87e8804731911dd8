// From the "model_type" of a config.json to the code that builds the network
// from that file. A serialised object: its operations run one at a time on
// its own executor (creators included), and callers await them.
#pragma once

#include <LMCommon/ModelFactoryError.hpp>

#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include <functional>
#include <map>
#include <memory>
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
  conc::Task<std::shared_ptr<Model>> createModel(std::string configuration, std::string modelType) {
    co_await conc::hopTo(executor_);
    auto it = creators_.find(modelType);
    if (it != creators_.end())
      for (const auto& entry : it->second)
        if (entry.matches(configuration)) co_return entry.create(configuration);
    throw ModelFactoryError::unsupportedModelType(modelType);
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

  std::map<std::string, std::vector<CreatorEntry>> creators_;
  conc::SerialExecutor executor_;
};

}  // namespace LMCommon
