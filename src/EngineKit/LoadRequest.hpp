// What to load and how: the model, its format, context and cache settings and
// the optional llama.cpp tuning. The engine command lines are built from it;
// nothing here is validated beyond the tuning's own clamping.
#pragma once

#include "OrvaneCore/ids/KVQuant.hpp"
#include "OrvaneCore/ids/ModelFormat.hpp"
#include "OrvaneCore/ids/OrvaneModelID.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace EngineKit {

struct LlamaTuning {
  static constexpr int minThreads = 1;
  static constexpr int maxThreads = 64;  // LlamaTuning.threadsRange is 1...64
  static constexpr std::array<std::int64_t, 5> batchSizes{256, 512, 1024, 2048, 4096};

  std::optional<std::int64_t> threads;    // within 1...64 when set
  std::optional<std::int64_t> batchSize;  // one of batchSizes when set
  bool lockMemory = false;
  bool cpuOnly = false;

  LlamaTuning() = default;
  // Threads are clamped into range; a batch size that is not one of the
  // allowed sizes is dropped rather than rounded.
  LlamaTuning(std::optional<std::int64_t> threads, std::optional<std::int64_t> batchSize, bool lockMemory,
              bool cpuOnly);

  // Nothing when every field is at its default: such a tuning means "use the
  // engine's own defaults".
  std::optional<LlamaTuning> nonDefault() const;

  bool operator==(const LlamaTuning&) const = default;
};

struct LoadRequest {
  OrvaneCore::OrvaneModelID modelID;
  std::filesystem::path modelURL;  // a GGUF file or an MLX model folder
  OrvaneCore::ModelFormat format = OrvaneCore::ModelFormat::gguf;
  std::optional<std::filesystem::path> mmprojURL;
  std::int64_t contextLength = 0;  // per slot
  OrvaneCore::KVQuant kvQuant = OrvaneCore::KVQuant::f16;
  std::int64_t gpuLayers = 99;
  std::int64_t parallelSlots = 1;
  bool flashAttention = true;
  bool embeddingsOnly = false;
  std::optional<std::string> pooling;
  bool reranking = false;
  std::optional<std::int64_t> cacheReuse;  // off unless above 0
  std::optional<std::filesystem::path> draftModelURL;
  std::optional<std::int64_t> cpuMoELayers;  // none unless above 0
  std::optional<std::filesystem::path> promptCacheDirectory;
  std::optional<LlamaTuning> tuning;

  LoadRequest() = default;
  // The first fifteen fields; promptCacheDirectory and tuning start absent
  // and are set by whoever finishes the request.
  LoadRequest(OrvaneCore::OrvaneModelID modelID, std::filesystem::path modelURL, OrvaneCore::ModelFormat format,
              std::optional<std::filesystem::path> mmprojURL, std::int64_t contextLength, OrvaneCore::KVQuant kvQuant,
              std::int64_t gpuLayers, std::int64_t parallelSlots, bool flashAttention, bool embeddingsOnly,
              std::optional<std::string> pooling, bool reranking, std::optional<std::int64_t> cacheReuse,
              std::optional<std::filesystem::path> draftModelURL, std::optional<std::int64_t> cpuMoELayers);

  bool isEmbeddingOrRerank() const { return embeddingsOnly || reranking; }

  bool operator==(const LoadRequest&) const = default;
};

}  // namespace EngineKit
