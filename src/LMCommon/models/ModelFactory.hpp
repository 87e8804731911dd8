// The factory interface that every model family framework implements (text,
// vision-language, embedding, drafter), and the loading operations shared by
// all of them: resolve the model and tokenizer folders (downloading when the
// configuration names a repository), load, and optionally wrap in a container.
#pragma once

#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/loading/Downloader.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/models/ModelContext.hpp>
#include <LMCommon/models/ResolvedModelConfiguration.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <conc/Task.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace LMCommon {

// The model folder (downloaded with the model patterns and the caller's
// handler when `id` names a repository), then the tokenizer folder (the
// model folder, a given folder, or a second download with the tokenizer
// patterns and a handler that ignores reports), in that order. A download
// error passes through; nothing downloaded is removed.
conc::Task<ResolvedModelConfiguration> resolve(ModelConfiguration configuration, std::shared_ptr<Downloader> downloader,
                                               bool useLatest = false, ProgressHandler progressHandler = {});

template <class ContextType, class ContainerType>
class GenericModelFactory {
 public:
  using Context = ContextType;
  using Container = ContainerType;

  virtual ~GenericModelFactory() = default;

  // The factory's known configurations.
  virtual const AbstractModelRegistry& modelRegistry() const = 0;
  // Loads a model whose folders are known. Reports its failures as
  // ModelFactoryError where they are the factory's own.
  virtual conc::Task<ContextType> _load(ResolvedModelConfiguration configuration,
                                        std::shared_ptr<const TokenizerLoader> tokenizerLoader) = 0;
  // A container over its own copy of the context.
  virtual std::shared_ptr<ContainerType> _wrap(const ContextType& context) const = 0;

  ModelConfiguration configuration(const std::string& id) const { return modelRegistry().configuration(id); }
  bool contains(const std::string& id) const { return modelRegistry().contains(id); }

  conc::Task<ContextType> load(std::shared_ptr<Downloader> downloader,
                               std::shared_ptr<const TokenizerLoader> tokenizerLoader, ModelConfiguration configuration,
                               bool useLatest = false, ProgressHandler progressHandler = {}) {
    auto resolved =
        co_await resolve(std::move(configuration), std::move(downloader), useLatest, std::move(progressHandler));
    co_return co_await _load(std::move(resolved), std::move(tokenizerLoader));
  }

  conc::Task<std::shared_ptr<ContainerType>> loadContainer(std::shared_ptr<Downloader> downloader,
                                                           std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                                           ModelConfiguration configuration, bool useLatest = false,
                                                           ProgressHandler progressHandler = {}) {
    auto context = co_await load(std::move(downloader), std::move(tokenizerLoader), std::move(configuration), useLatest,
                                 std::move(progressHandler));
    co_return _wrap(context);
  }

  // A local folder: both folders are it, named "parent/folder", with every
  // convention left for _load to fill in from the folder's files.
  conc::Task<ContextType> load(std::filesystem::path directory,
                               std::shared_ptr<const TokenizerLoader> tokenizerLoader) {
    co_return co_await _load(ResolvedModelConfiguration(directory), std::move(tokenizerLoader));
  }

  conc::Task<std::shared_ptr<ContainerType>> loadContainer(std::filesystem::path directory,
                                                           std::shared_ptr<const TokenizerLoader> tokenizerLoader) {
    auto context = co_await load(std::move(directory), std::move(tokenizerLoader));
    co_return _wrap(context);
  }
};

// A factory of language models: what the text and vision-language frameworks
// provide and the model-factory registry lists.
using ModelFactory = GenericModelFactory<ModelContext, ModelContainer>;

// The shared wrapping of such factories: a new ModelContainer (with a fresh
// lock) over a copy of the context.
class ModelContainerFactory : public ModelFactory {
 public:
  std::shared_ptr<ModelContainer> _wrap(const ModelContext& context) const override {
    return std::make_shared<ModelContainer>(context);
  }
};

}  // namespace LMCommon
