// The factories of language models that the program offers, found through
// their trampolines (vision-language first, then text), and the loading
// functions for callers that do not know a model's family: they try every
// factory in that order and return the first success.
#pragma once

#include <LMCommon/models/ModelFactory.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class ModelFactoryRegistry {
 public:
  using Trampoline = std::function<std::shared_ptr<ModelFactory>()>;

  static constexpr const char* visionTrampolineName = "LMVision.TrampolineModelFactory";
  static constexpr const char* textTrampolineName = "LMText.TrampolineModelFactory";

  // Made on first use; lives until the process ends.
  static ModelFactoryRegistry& shared();

  // Starts with the two trampolines that look up the vision-language and
  // then the text class; a class that is not registered gives no factory.
  ModelFactoryRegistry();
  ModelFactoryRegistry(const ModelFactoryRegistry&) = delete;
  ModelFactoryRegistry& operator=(const ModelFactoryRegistry&) = delete;

  // Runs every trampoline anew, in order, keeping the factories they give.
  // Trampolines run under the registry's lock: one must not call back into
  // the registry.
  std::vector<std::shared_ptr<ModelFactory>> modelFactories() const;
  void addTrampoline(Trampoline trampoline);

 private:
  mutable std::mutex lock_;
  std::vector<Trampoline> trampolines_;
};

// Each tries the shared registry's factories in order with the factory
// operation of the same form; the first success is the result. With no
// factory: ModelFactoryError::noModelFactoryAvailable. When every factory
// fails, the last one's error is thrown (earlier errors are dropped). Each
// attempt starts afresh, downloads included.
conc::Task<ModelContext> loadModel(std::shared_ptr<Downloader> downloader,
                                   std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                   ModelConfiguration configuration, bool useLatest = false,
                                   ProgressHandler progressHandler = {});
conc::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::shared_ptr<Downloader> downloader,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                                               ModelConfiguration configuration, bool useLatest = false,
                                                               ProgressHandler progressHandler = {});
// A repository configuration for `id` at `revision` with every other field at
// its default.
conc::Task<ModelContext> loadModel(std::shared_ptr<Downloader> downloader,
                                   std::shared_ptr<const TokenizerLoader> tokenizerLoader, std::string id,
                                   std::string revision, bool useLatest = false, ProgressHandler progressHandler = {});
conc::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::shared_ptr<Downloader> downloader,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                                               std::string id, std::string revision,
                                                               bool useLatest = false,
                                                               ProgressHandler progressHandler = {});
conc::Task<ModelContext> loadModel(std::filesystem::path directory,
                                   std::shared_ptr<const TokenizerLoader> tokenizerLoader);
conc::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::filesystem::path directory,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader);

}  // namespace LMCommon
