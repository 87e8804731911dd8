#include "orvane_mlx_helper/HelperModelRuntime.hpp"

#include <stdexcept>

#include <LMText/LLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFolderChecks.hpp>
#include <MLXHelperEngine/SupportedModels.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

namespace orvane_mlx_helper {

namespace SupportedModels = MLXHelperEngine::SupportedModels;

HelperModelRuntime::HelperModelRuntime() { LMText::registerTrampolineModelFactory(); }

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

std::shared_ptr<MLXHelperCore::GenerationBackend> HelperModelRuntime::loadBackend(
    const MLXHelperCore::ModelLoadRequest& request, const conc::CancellationToken& token) {
    return conc::spawn(conc::globalExecutor(),
                       MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed()), token)
        .get();
}

MLXHelperCore::LoadedEmbedder HelperModelRuntime::loadEmbedder(const std::filesystem::path& modelDirectory,
                                                               std::int64_t, const conc::CancellationToken&) {
    MLXHelperEngine::validateModelDirectory(modelDirectory);
    throw std::runtime_error("cannot load " + modelDirectory.string() +
                             ": this build of orvane-mlx-helper cannot serve embedding models yet");
}

}  // namespace orvane_mlx_helper
