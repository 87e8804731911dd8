// The facts of an MLX model folder (a "config.json" in the Hugging Face
// layout, ".safetensors" weights, a tokenizer and a chat template), read
// without loading any weights: sizes, quantisation, template features, roles
// and the KV-cache layout. Folders that are no usable model are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <FitKit/ConfigKVLayout.hpp>
#include <FitKit/ModelMemoryProfile.hpp>

namespace StorageKit {

struct MLXModelInfo {
  std::filesystem::path directory;  // standardized
  std::optional<std::string> modelType;
  std::optional<std::int64_t> layers;
  std::optional<std::int64_t> headCount;
  std::optional<std::int64_t> headCountKV;
  std::optional<std::int64_t> hiddenSize;
  std::optional<std::int64_t> explicitHeadDim;
  std::optional<std::int64_t> maxPositions;
  std::optional<FitKit::SlidingWindow> slidingWindow;
  std::optional<std::int64_t> quantBits;
  std::optional<std::int64_t> quantGroupSize;
  std::optional<std::string> dtype;
  std::vector<std::string> weightFiles;  // relative to the folder, sorted
  std::uint64_t weightsBytes = 0;
  bool hasTokenizer = true;
  bool hasChatTemplate = false;
  bool templateSupportsTools = false;
  bool isVision = false;
  bool isEmbedder = false;
  bool templateHasThinkingToggle = false;
  std::optional<FitKit::ConfigKVLayout> layout;

  bool operator==(const MLXModelInfo&) const = default;

  // "4bit" with quantisation, else a short dtype name ("bf16", "f16", "f32").
  std::optional<std::string> quantLabel() const;
  std::optional<std::int64_t> headDim() const;
  std::optional<FitKit::ModelMemoryProfile> memoryProfile() const;
};

struct MLXModelInspector {
  static const std::set<std::string>& embeddingModelTypes();
  static const std::set<std::string>& embeddingCapableModelTypes();

  // Throws OrvaneCore::UserFacingError (modelFileUnreadable) for a folder
  // without a readable configuration, weights or tokenizer.
  static MLXModelInfo inspect(const std::filesystem::path& folder);

  // A "config.json" and at least one ".safetensors" file.
  static bool isModelFolder(const std::filesystem::path& folder);
  // From the index's weight map when it has one, else the folder listing.
  static std::vector<std::string> weightFiles(const std::filesystem::path& folder);
  static bool hasChatTemplate(const std::filesystem::path& folder);
  // Every template the folder carries, joined by line feeds.
  static std::optional<std::string> chatTemplateText(const std::filesystem::path& folder);

  // Configuration lookups: the text configuration first, then the top
  // level; JSON null counts as missing.
  static const nlohmann::json* value(const std::string& key, const nlohmann::json& textConfig,
                                     const nlohmann::json& config);
  static std::optional<std::int64_t> integer(const std::string& key, const nlohmann::json& textConfig,
                                             const nlohmann::json& config);
  static std::optional<FitKit::SlidingWindow> slidingWindow(std::optional<std::int64_t> layers,
                                                            const nlohmann::json& textConfig,
                                                            const nlohmann::json& config);
  static bool isEmbedder(const std::optional<std::string>& modelType, const std::vector<std::string>& architectures,
                         const std::vector<std::string>& names);
};

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::MLXModelInfo> {
  std::size_t operator()(const StorageKit::MLXModelInfo& info) const noexcept;
};
