// The model runtime of this build: the helper's version facts and memory
// setting are real, but no model family is built in yet, so loading any
// folder fails with an error that says so.
#pragma once

#include "MLXHelperCore/ModelRuntime.hpp"

namespace orvane_mlx_helper {

class UnbuiltModelRuntime : public MLXHelperCore::ModelRuntime {
public:
    std::string helperVersion() const override { return "3.32.3+9"; }
    std::string runtimeVersion() const override { return "3.32.3"; }
    std::vector<std::string> capabilities() const override;
    std::vector<std::string> modelTypes() const override { return {}; }
    void configureMemory(std::uint64_t physicalMemory) override;

    std::shared_ptr<MLXHelperCore::GenerationBackend> loadBackend(const MLXHelperCore::ModelLoadRequest& request,
                                                                  const conc::CancellationToken& token) override;
    MLXHelperCore::LoadedEmbedder loadEmbedder(const std::filesystem::path& modelDirectory,
                                               std::int64_t contextLength,
                                               const conc::CancellationToken& token) override;
};

}  // namespace orvane_mlx_helper
