// The facts of a GGUF model gathered from its header, its sibling files (the
// other shards of a split model, a vision projector) and the KV-layout rules:
// what the library registers, shows and hands to the memory estimate.
// Projector and adapter files are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <FitKit/KVLayout.hpp>
#include <FitKit/ModelMemoryProfile.hpp>
#include <StorageKit/GGUFReader.hpp>
#include <StorageKit/SlidingWindowRules.hpp>

namespace StorageKit {

struct GGUFModelInfo {
  std::filesystem::path url;  // the first shard
  std::optional<std::string> architecture;
  std::optional<std::string> name;
  std::optional<std::int64_t> blockCount;
  std::optional<std::int64_t> headCount;
  std::optional<std::int64_t> headCountKV;
  std::optional<std::int64_t> embeddingLength;
  std::optional<std::int64_t> keyLength;
  std::optional<std::int64_t> contextLength;
  bool hasChatTemplate = false;
  bool templateSupportsTools = false;
  std::optional<std::int64_t> fileType;
  std::uint64_t weightsBytes = 0;  // all shards
  std::int64_t shardCount = 1;
  std::optional<std::filesystem::path> mmprojURL;
  std::uint64_t mmprojBytes = 0;
  std::optional<FitKit::SlidingWindow> slidingWindow;
  std::optional<std::uint64_t> totalParams;
  std::optional<std::uint64_t> activeParams;
  bool templateHasThinkingToggle = false;
  std::optional<std::int64_t> poolingType;
  std::optional<std::int64_t> kvLayers;
  std::int64_t recurrentLayers = 0;
  std::uint64_t recurrentStateBytes = 0;
  std::optional<std::int64_t> swaKVHeads;
  std::optional<std::int64_t> swaHeadDim;

  bool operator==(const GGUFModelInfo&) const = default;

  bool isRerankerModel() const;
  bool isEmbeddingModel() const;  // never for a reranker
  bool isSpeechModel() const;
  // From the file type, else from the file name.
  std::optional<std::string> quantLabel() const;
  std::optional<std::int64_t> headDim() const;
  // "<general name> <quant>", else the file name without its extension.
  std::string displayName() const;
  // Nothing unless layers, KV heads and a head size are known.
  std::optional<FitKit::ModelMemoryProfile> memoryProfile() const;
};

struct GGUFFileType {
  // "general.file_type" numbers and their names.
  static const std::vector<std::pair<std::int64_t, std::string>>& names();
  static std::optional<std::string> name(std::int64_t fileType);
};

struct GGUFInspector {
  // Projector quantisations chosen first, in this order.
  static const std::vector<std::string>& preferredProjectorQuants();

  // `file` may be any shard of a split model. Throws GGUFError or
  // std::system_error when the first shard's header cannot be read, and
  // OrvaneCore::UserFacingError (modelFileUnreadable) for a projector or
  // an adapter file.
  static GGUFModelInfo inspect(const std::filesystem::path& file);

  // The shard files of a split model that exist, in shard order; else
  // just `file`. Never empty.
  static std::vector<std::filesystem::path> shardURLs(const std::filesystem::path& file);
  // Size after symbolic links are resolved; 0 when it cannot be read.
  static std::uint64_t fileSize(const std::filesystem::path& file);
  // The vision projector beside a model file, if any.
  static std::optional<std::filesystem::path> projectorURL(const std::filesystem::path& modelFile);
  // The integer reading of "<architecture>.<key>" (largest element of a
  // per-layer list).
  static std::optional<std::int64_t> archInteger(const std::string& key, const std::optional<std::string>& architecture,
                                                 const GGUFMetadata& metadata);
};

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::GGUFModelInfo> {
  std::size_t operator()(const StorageKit::GGUFModelInfo& info) const noexcept;
};
