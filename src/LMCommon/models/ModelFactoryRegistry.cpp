/*
 * Tries the known factories one after another until one of them loads the model. The loading
 * functions wrap their arguments in a small callable, which firstSuccess runs against a list of
 * factories taken from the shared registry. The registry builds that list by calling its
 * trampolines, and the built-in ones ask the table of registered trampoline classes by name. The
 * registry's lock covers the building of the list and not the loading, so a long download does not
 * block other callers.
 */
#include <LMCommon/models/ModelFactoryRegistry.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryTrampoline.hpp>

namespace LMCommon {

namespace {

// Holds the name and looks it up at every call, so a class registered after the registry was made
// is still found, and one removed later gives null.
ModelFactoryRegistry::Trampoline lookingUp(std::string className) {
  return [className = std::move(className)]() -> std::shared_ptr<ModelFactory> {
    auto trampoline = modelFactoryTrampoline(className);
    return trampoline ? trampoline->modelFactory() : nullptr;
  };
}

// `attempt` turns a factory into the task of one load.
template <class Result, class Attempt>
conc::Task<Result> firstSuccess(Attempt attempt) {
  // The list shares ownership of its factories while this coroutine runs, so the reference handed
  // to an attempt stays valid across suspensions; trampolines added meanwhile are not seen.
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  // The loop below relies on at least one entry, as it reads factories[0] unchecked.
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  for (std::size_t i = 0;; ++i) {
    try {
      co_return co_await attempt(*factories[i]);
    } catch (...) {
      // With two factories, a failure at i = 0 moves on (1 is not 2), while one at i = 1 rethrows,
      // so the loop ends by returning or by throwing.
      if (i + 1 == factories.size()) throw;
    }
  }
}

}  // namespace

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry registry;
  return registry;
}

ModelFactoryRegistry::ModelFactoryRegistry()
    : trampolines_{lookingUp(visionTrampolineName), lookingUp(textTrampolineName)} {}

std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<ModelFactory>> factories;
  // Null results are dropped here, which lets firstSuccess dereference each entry without a check.
  for (const auto& trampoline : trampolines_)
    if (auto factory = trampoline()) factories.push_back(std::move(factory));
  return factories;
}

void ModelFactoryRegistry::addTrampoline(Trampoline trampoline) {
  std::lock_guard guard(lock_);
  trampolines_.push_back(std::move(trampoline));
}

conc::Task<ModelContext> loadModel(std::shared_ptr<Downloader> downloader,
                                   std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                   ModelConfiguration configuration, bool useLatest, ProgressHandler progressHandler) {
  // The arguments are passed on without being moved, because a later factory may need them again.
  // Capturing by reference works since this coroutine's frame keeps them until firstSuccess has
  // finished.
  co_return co_await firstSuccess<ModelContext>([&](ModelFactory& factory) {
    return factory.load(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

conc::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::shared_ptr<Downloader> downloader,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                                               ModelConfiguration configuration, bool useLatest,
                                                               ProgressHandler progressHandler) {
  co_return co_await firstSuccess<std::shared_ptr<ModelContainer>>([&](ModelFactory& factory) {
    return factory.loadContainer(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

conc::Task<ModelContext> loadModel(std::shared_ptr<Downloader> downloader,
                                   std::shared_ptr<const TokenizerLoader> tokenizerLoader, std::string id,
                                   std::string revision, bool useLatest, ProgressHandler progressHandler) {
  // Moving is fine here: the arguments are handed on once, and the overload called does the
  // retrying.
  co_return co_await loadModel(std::move(downloader), std::move(tokenizerLoader),
                               ModelConfiguration(std::move(id), std::move(revision)), useLatest,
                               std::move(progressHandler));
}

conc::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::shared_ptr<Downloader> downloader,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader,
                                                               std::string id, std::string revision, bool useLatest,
                                                               ProgressHandler progressHandler) {
  co_return co_await loadModelContainer(std::move(downloader), std::move(tokenizerLoader),
                                        ModelConfiguration(std::move(id), std::move(revision)), useLatest,
                                        std::move(progressHandler));
}

conc::Task<ModelContext> loadModel(std::filesystem::path directory,
                                   std::shared_ptr<const TokenizerLoader> tokenizerLoader) {
  co_return co_await firstSuccess<ModelContext>(
      [&](ModelFactory& factory) { return factory.load(directory, tokenizerLoader); });
}

conc::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::filesystem::path directory,
                                                               std::shared_ptr<const TokenizerLoader> tokenizerLoader) {
  co_return co_await firstSuccess<std::shared_ptr<ModelContainer>>(
      [&](ModelFactory& factory) { return factory.loadContainer(directory, tokenizerLoader); });
}

}  // namespace LMCommon
