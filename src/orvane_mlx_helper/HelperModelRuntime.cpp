/*
 * Bridges the blocking ModelRuntime interface to loaders written as coroutines: the loads and the
 * model type query are spawned on the global executor while the calling thread waits in get(). The
 * constructor registers the model factories and the drafters, so it has to finish before the first
 * load. Version facts are copied out of SupportedModels.
 */
#include "orvane_mlx_helper/HelperModelRuntime.hpp"

#include <LMText/families/hybrid/Qwen35MTP.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <LMVision/registry/VLMDrafterRegistrations.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/MLXEmbedder.hpp>
#include <MLXHelperEngine/SupportedModels.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

namespace orvane_mlx_helper {

namespace SupportedModels = MLXHelperEngine::SupportedModels;

namespace {

// Awaits the three registrations one after another, so they do not run at the same time.
conc::Task<void> registerDrafters() {
  co_await LMText::Qwen35TextMTPRegistration::registerDrafters();
  co_await LMVision::Qwen35VLMMTPRegistration::registerDrafters();
  co_await LMVision::Gemma4AssistantRegistration::registerDrafters();
}

}  // namespace

// The constructor waits for the drafter registration instead of leaving it running, so a finished
// object can be used for loading at once.
HelperModelRuntime::HelperModelRuntime() {
  LMText::registerTrampolineModelFactory();
  LMVision::registerTrampolineModelFactory();
  // The text and vision drafters join the drafter registry once, before any
  // draft model is resolved.
  conc::spawn(conc::globalExecutor(), registerDrafters()).get();
}

std::string HelperModelRuntime::helperVersion() const { return std::string(SupportedModels::helperVersion); }

std::string HelperModelRuntime::runtimeVersion() const { return std::string(SupportedModels::runtimeVersion); }

std::vector<std::string> HelperModelRuntime::capabilities() const {
  return {SupportedModels::capabilities.begin(), SupportedModels::capabilities.end()};
}

std::vector<std::string> HelperModelRuntime::modelTypes() const {
  return conc::spawn(conc::globalExecutor(), SupportedModels::modelTypes(MLXHelperEngine::ModelFamilies::installed()))
      .get();
}

void HelperModelRuntime::configureMemory(std::uint64_t physicalMemory) {
  MLXHelperEngine::applyBufferCacheLimit(physicalMemory);
}

// The token is handed to the spawned task, so another thread can cancel a load while this one is
// still waiting for it.
std::shared_ptr<MLXHelperCore::GenerationBackend> HelperModelRuntime::loadBackend(
    const MLXHelperCore::ModelLoadRequest& request, const conc::CancellationToken& token) {
  return conc::spawn(conc::globalExecutor(),
                     MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed()), token)
      .get();
}

MLXHelperCore::LoadedEmbedder HelperModelRuntime::loadEmbedder(const std::filesystem::path& modelDirectory,
                                                               std::int64_t contextLength,
                                                               const conc::CancellationToken& token) {
  auto embedder =
      conc::spawn(conc::globalExecutor(), MLXHelperEngine::MLXEmbedder::load(modelDirectory, contextLength), token)
          .get();
  // Pooling and token limit are read from the plan before the embedder is moved into the result;
  // after the move the local pointer no longer leads to it.
  MLXHelperCore::LoadedEmbedder loaded;
  loaded.pooling = std::string(MLXHelperEngine::poolingChoiceName(embedder->plan().pooling));
  loaded.tokenLimit = embedder->plan().tokenLimit;
  loaded.embedder = std::move(embedder);
  return loaded;
}

}  // namespace orvane_mlx_helper
