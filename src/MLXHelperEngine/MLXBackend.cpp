/*
 * Loads a model folder into a ready backend and answers a few direct questions about it, such as
 * tokenizing text and memory in use. `load` runs in a fixed order: folder checks, main model, disk
 * cache, optional draft model, then the backend's fields. A failure in the checks or the main
 * model ends the load with an error, whereas a prompt-cache directory that cannot be created or an
 * unsuitable draft is logged and left out. The log callback is shared by these steps and moves
 * into the backend last.
 */
#include <MLXHelperEngine/MLXBackend.hpp>

#include <MLXHelperEngine/LoadError.hpp>
#include <MLXHelperEngine/ModelFolderChecks.hpp>
#include <MLXHelperEngine/TransformersTokenizerLoader.hpp>

#include <MLXHelperCore/HelperLog.hpp>
#include <MLXHelperCore/HelperRouter.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/MappedMemory.hpp>
#include <arrays/Memory.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace MLXHelperEngine {

namespace fs = std::filesystem;
using LMCommon::ModelContainer;
using LMCommon::ModelFactoryError;

namespace {

// A factory failure of the factory's own kind becomes a LoadError with its
// text; any other error passes unchanged.
conc::Task<std::shared_ptr<ModelContainer>> loadContainer(std::shared_ptr<LMCommon::ModelFactory> factory,
                                                          fs::path folder,
                                                          std::shared_ptr<const LMCommon::TokenizerLoader> loader) {
  std::optional<std::string> failure;
  try {
    // Thrown inside the try block so that a missing factory takes the same path as a factory's own
    // failure and reaches the caller as a LoadError.
    if (!factory) throw ModelFactoryError::noModelFactoryAvailable();
    co_return co_await factory->loadContainer(folder, loader);
  } catch (const ModelFactoryError& error) {
    // Falls back to `what()` so that the LoadError still carries a text when the description is
    // empty.
    failure = error.errorDescription().empty() ? std::string(error.what()) : error.errorDescription();
  }
  throw LoadError(*failure);
}

// The store is optional to the load: when its directory cannot be created, the result is empty and
// the model runs without a disk cache. Pruning comes only after the directory is known to exist.
std::optional<MLXHelperCore::PromptCacheStore> prepareDiskCache(std::optional<MLXHelperCore::PromptCacheStore> store,
                                                                const LoadLog& log) {
  if (!store) return std::nullopt;
  try {
    store->createDirectory();
  } catch (const fs::filesystem_error& error) {
    log("prompt cache disabled: cannot create " + store->directory().string() + ": " + error.code().message());
    return std::nullopt;
  }
  store->prune(MLXHelperCore::Clock::now());
  return store;
}

// Output longer than 1023 characters is cut, and the result stays terminated. The values go
// straight to `snprintf`, so their types must match the format: strings as `c_str()`, integers
// cast to the type the format names.
std::string formatted(const char* format, auto... values) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// Requires `request.draftModel` to be set, since it is dereferenced at once. The checks go from
// cheap to costly: the folders are compared before any draft weights are loaded, and the
// tokenizers are probed once both models are there. An empty result means the main model works
// alone.
conc::Task<std::optional<DraftModel>> loadDraft(const MLXHelperCore::ModelLoadRequest& request, bool mainReadsImages,
                                                const ModelFamilies& families, std::shared_ptr<ModelContainer> main,
                                                std::shared_ptr<const LMCommon::TokenizerLoader> loader,
                                                const LoadLog& log) {
  const fs::path draftFolder = *request.draftModel;
  if (auto reason = checkDraftCompatibility(request.modelDirectory, draftFolder, mainReadsImages)) {
    log("draft model not used: " + *reason);
    co_return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<ModelContainer> draft;
  std::optional<std::string> failure;
  try {
    // Speculative decoding is for text models: never the vision factory.
    draft = co_await loadContainer(families.textFactory, draftFolder, loader);
  } catch (const conc::CancellationError&) {
    // Needs its own handler ahead of the catch-all, which would turn a cancelled load into a
    // logged draft failure and let the load carry on.
    throw;
  } catch (...) {
    failure = MLXHelperCore::describe(std::current_exception());
  }
  if (failure) {
    log("draft model not used: " + *failure);
    co_return std::nullopt;
  }
  // The draft proposes token ids that the main model judges, so both must give the same ids to the
  // same text.
  if (!co_await probeDraftTokenizer(main, draft)) {
    log("draft model not used: its tokenizer splits text differently from the main model's");
    co_return std::nullopt;
  }
  auto model = co_await draft->perform([](LMCommon::ModelContext& context) { return context.model; });
  // The time covers the load, the tokenizer probe and fetching the model, but not the
  // compatibility check before them.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log(formatted("draft model loaded in %.1f s: %s (%d tokens a round)", seconds,
                draftFolder.filename().string().c_str(), static_cast<int>(request.draftTokens)));
  co_return DraftModel{std::move(model), request.draftTokens};
}

}  // namespace

conc::Task<std::shared_ptr<MLXBackend>> MLXBackend::load(MLXHelperCore::ModelLoadRequest request,
                                                         ModelFamilies families, LoadLog log) {
  // Set before the first step that logs, because the helpers call `log` without testing it.
  if (!log) log = [](std::string_view line) { MLXHelperCore::log(line); };
  // Refers into `request`, which lives as long as this coroutine. Later only the prompt-cache
  // store is moved out of the request, so the folder stays valid for the cache key below.
  const fs::path& folder = request.modelDirectory;

  // These checks come before the main model is loaded, so a folder they refuse costs no load.
  validateModelDirectory(folder);
  validateContextRoom(folder);
  const bool readsImages = co_await isVisionModelFolder(folder, families.visionTypes);

  auto tokenizerLoader = std::make_shared<const TransformersTokenizerLoader>();
  auto container =
      co_await loadContainer(readsImages ? families.visionFactory : families.textFactory, folder, tokenizerLoader);
  auto configuration = co_await container->configuration();

  // The main model is loaded before any folder is made, and the disk cache
  // is ready before the draft is considered.
  auto diskCache = prepareDiskCache(std::move(request.promptCacheStore), log);
  std::optional<DraftModel> draft;
  if (request.draftModel) draft = co_await loadDraft(request, readsImages, families, container, tokenizerLoader, log);

  std::shared_ptr<MLXBackend> backend(new MLXBackend());
  backend->container_ = std::move(container);
  backend->contextLength_ = request.contextLength;
  backend->reasoningConfig_ = configuration.reasoningConfig;
  backend->supportsImages_ = readsImages;
  if (readsImages) {
    backend->pictureDecoding_.targetPixels =
        co_await backend->container_->perform([](LMCommon::ModelContext& context) -> std::optional<std::int64_t> {
          // A context without a processor gives no pixel target, the same result as a processor
          // that sets no budget.
          return context.processor ? context.processor->picturePixelBudget() : std::nullopt;
        });
    backend->pictureDecoding_.budget = std::make_shared<PictureBudget>(defaultPictureBudgetBytes());
  }
  backend->diskCache_ = std::move(diskCache);
  // Joins three parts with bars. For the id `m` and the folder `/models/a/` the key starts with
  // `m|/models/a|` and ends with the weights' fingerprint, so a different fingerprint gives a
  // different key for the same folder.
  backend->cacheModelKey_ = makeCacheModelKey(request.modelID, folder) + "|" + weightsFingerprint(folder);
  backend->draft_ = std::move(draft);
  backend->log_ = std::move(log);
  co_return backend;
}

std::string MLXBackend::makeCacheModelKey(const std::string& alias, const fs::path& folder) {
  // Works on the text of the path alone, without following symbolic links: `/models/x/../a/`
  // becomes `/models/a/` and then `/models/a`. The size test in the loop keeps the root `/` from
  // becoming empty.
  auto standardised = folder.lexically_normal().string();
  while (standardised.size() > 1 && standardised.ends_with('/')) standardised.pop_back();
  return alias + "|" + standardised;
}

std::vector<std::int64_t> MLXBackend::tokenize(const std::string& text, bool addSpecial) {
  auto encode = [text, addSpecial](LMCommon::LanguageModel&, const LMCommon::Tokenizer& tokenizer) {
    return tokenizer.encode(text, addSpecial);
  };
  // Runs the asynchronous container access on the global executor and blocks the calling thread
  // until the ids are ready, which gives this function its synchronous form.
  return conc::spawn(conc::globalExecutor(), container_->perform(encode)).get();
}

std::optional<std::int64_t> MLXBackend::memoryBytes() const {
  // Adds resident mapped memory to the active array memory: 2 GB active and 3 GB mapped report as
  // 5 GB. This backend gives a figure on each call, never an empty result.
  return static_cast<std::int64_t>(arrays::getActiveMemory() + arrays::getResidentMappedMemory());
}

void applyBufferCacheLimit(std::uint64_t physicalMemory) {
  arrays::setCacheLimit(static_cast<std::size_t>(MLXHelperCore::memoryCacheLimit(physicalMemory)));
}

}  // namespace MLXHelperEngine
