// The model runtime of the helper program: its version record, the buffer
// cache setting, and model folders loaded into the model backend with the
// model frameworks that this build links in.
#pragma once

#include "MLXHelperCore/ModelRuntime.hpp"

namespace orvane_mlx_helper {

class HelperModelRuntime : public MLXHelperCore::ModelRuntime {
 public:
  // Registers the text-model framework's factory so that loads find it.
  HelperModelRuntime();

  std::string helperVersion() const override;
  std::string runtimeVersion() const override;
  std::vector<std::string> capabilities() const override;
  std::vector<std::string> modelTypes() const override;
  void configureMemory(std::uint64_t physicalMemory) override;

  std::shared_ptr<MLXHelperCore::GenerationBackend> loadBackend(const MLXHelperCore::ModelLoadRequest& request,
                                                                const conc::CancellationToken& token) override;
  // The folder is checked as any model folder; embedding models themselves
  // cannot be loaded by this build yet.
  MLXHelperCore::LoadedEmbedder loadEmbedder(const std::filesystem::path& modelDirectory, std::int64_t contextLength,
                                             const conc::CancellationToken& token) override;
};

}  // namespace orvane_mlx_helper
