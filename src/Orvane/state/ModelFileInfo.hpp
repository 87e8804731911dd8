// The facts of a model on disk, read once from a GGUF file or an MLX model
// folder: format, names, weight size, trained context length, chat-template
// flag, memory profile, vision projector and whether it embeds or reranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <FitKit/ModelMemoryProfile.hpp>
#include <OrvaneCore/ids/ModelFormat.hpp>
#include <conc/Task.hpp>

namespace StorageKit {
struct GGUFModelInfo;
struct MLXModelInfo;
}  // namespace StorageKit

namespace Orvane {

struct ModelFileInfo {
  std::filesystem::path url;  // the GGUF file, or the MLX model folder
  OrvaneCore::ModelFormat format = OrvaneCore::ModelFormat::gguf;
  std::string displayName;
  std::optional<std::string> architecture;  // GGUF architecture or MLX model type
  std::optional<std::string> quantLabel;    // "Q4_K_M", "F16", "4bit", "BF16" ...
  std::uint64_t weightsBytes = 0;
  std::optional<std::int64_t> contextLength;
  bool hasChatTemplate = false;
  std::optional<FitKit::ModelMemoryProfile> memoryProfile;
  // The projector a load will use, and the one found beside the model when
  // it was inspected; they differ only after a load option chose another.
  std::optional<std::filesystem::path> mmprojURL;
  std::optional<std::filesystem::path> pairedProjectorURL;
  std::uint64_t pairedProjectorBytes = 0;
  bool isRerankModel = false;
  bool isEmbedder = false;

  bool operator==(const ModelFileInfo&) const = default;

  static ModelFileInfo fromGGUF(const StorageKit::GGUFModelInfo& gguf);
  static ModelFileInfo fromMLX(const StorageKit::MLXModelInfo& mlx);

  // Reads a file or folder on the shared thread pool. With no format, a
  // folder holding "config.json" and a ".safetensors" entry is read as MLX
  // and anything else as GGUF. The inspectors' errors pass through.
  static conc::Task<ModelFileInfo> inspect(std::filesystem::path url,
                                           std::optional<OrvaneCore::ModelFormat> format = std::nullopt);
  // The same, on the calling thread.
  static ModelFileInfo read(const std::filesystem::path& url, std::optional<OrvaneCore::ModelFormat> format);

  // A copy that loads with the projector a load option names: empty is the
  // paired projector, "off" none, any other text a file path. The memory
  // profile follows (a chosen file counts its size on disk, 0 when it cannot
  // be read). MLX models have no projector and come back unchanged.
  ModelFileInfo withProjector(std::string_view projector) const;
};

}  // namespace Orvane

template <>
struct std::hash<Orvane::ModelFileInfo> {
  std::size_t operator()(const Orvane::ModelFileInfo& info) const noexcept;
};
