// Recognising an adapter folder by the "fine_tune_type" of its
// "adapter_config.json": a registry from fine-tune type to the code that
// reads such a folder, and the factory that fetches the folder first when
// the configuration names a repository.
#pragma once

#include <LMCommon/loading/Downloader.hpp>
#include <LMCommon/adapters/ModelAdapter.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>

#include <conc/Task.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace LMCommon {

class ModelAdapterTypeRegistry {
 public:
  // Reads an adapter folder; may be called from any thread.
  using Creator = std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path& directory)>;

  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  // Replaces any earlier creator of the type (matched exactly).
  void registerAdapterType(const std::string& type, Creator creator);
  // Runs the type's creator outside the lock; an unknown type throws
  // ModelAdapterError::unsupportedAdapterType with the type.
  std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& directory,
                                              const std::string& adapterType) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Creator> creators_;
};

class ModelAdapterFactory {
 public:
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry) : registry_(std::move(registry)) {}

  // Its registry reads "lora" and "dora" folders as LoRAContainer. Made once,
  // on first use, and kept until the process ends.
  static ModelAdapterFactory& shared();

  ModelAdapterTypeRegistry& registry() const { return *registry_; }

  // The configuration's folder, or the repository it names fetched through
  // `downloader` (with the model file patterns); then the adapter its
  // "fine_tune_type" names. Read, decoding and download errors pass out
  // unchanged.
  conc::Task<std::shared_ptr<ModelAdapter>> load(Downloader& downloader, ModelConfiguration configuration,
                                                 bool useLatest = false, ProgressHandler progressHandler = {}) const;

 private:
  std::shared_ptr<ModelAdapterTypeRegistry> registry_;
};

}  // namespace LMCommon
