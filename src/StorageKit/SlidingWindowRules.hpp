// How a GGUF model's key/value cache is spread over its layers: full-attention,
// sliding-window, recurrent and cache-sharing layers, worked out from the
// header metadata with per-architecture conventions; also parameter counts
// (total and mixture-of-experts active) from the tensor directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <FitKit/KVLayout.hpp>
#include <StorageKit/GGUFReader.hpp>

namespace StorageKit {

using GGUFMetadata = std::unordered_map<std::string, GGUFValue>;

// The KV layout of a GGUF model; the fields feed the GGUF model facts.
struct GGUFKVLayout {
  std::optional<std::int64_t> kvLayers;  // absent when every layer keeps a cache
  std::int64_t recurrentLayers = 0;
  std::uint64_t recurrentStateBytes = 0;  // one recurrent layer's state
  std::optional<std::int64_t> kvHeads;    // full-attention layers, from a per-layer list
  std::optional<std::int64_t> swaKVHeads;
  std::optional<std::int64_t> swaHeadDim;
  std::optional<FitKit::SlidingWindow> slidingWindow;
  bool operator==(const GGUFKVLayout&) const = default;
};

class SlidingWindowRules {
 public:
  // The sliding-window convention of one architecture.
  struct Rule {
    std::int64_t pattern;  // one full-attention layer per run of this many; <= 0: all windowed
    bool denseFirst;       // the full-attention layer opens each run (else closes it)
    std::optional<std::int64_t> defaultWindow;
    std::optional<std::int64_t> forcedWindow;
    std::optional<std::int64_t> onlyForLayerCount;
  };

  // Layer counts above this come only from damaged files; they get no
  // per-layer layout rather than a per-layer allocation of that size.
  static constexpr std::int64_t maxLayerCount = 1'000'000;

  static const std::unordered_map<std::string, Rule>& rules();
  static const std::unordered_map<std::string, std::optional<std::int64_t>>& hybridAttentionIntervals();
  static const std::unordered_map<std::string, std::int64_t>& kvLayersFromStart();

  static GGUFKVLayout kvLayout(const std::string& architecture, std::int64_t layerCount, const GGUFMetadata& metadata);
  static std::optional<FitKit::SlidingWindow> slidingWindow(const std::string& architecture,
                                                            std::optional<std::int64_t> layerCount,
                                                            std::optional<std::int64_t> kvLayerLimit,
                                                            const GGUFMetadata& metadata);
  // Per-layer flags, true for a sliding-window layer; absent for an
  // architecture without a rule or no layers.
  static std::optional<std::vector<bool>> swaLayers(const std::string& architecture, std::int64_t layerCount,
                                                    const GGUFMetadata& metadata);
  static std::vector<bool> swaFlags(std::int64_t layerCount, std::int64_t pattern, bool denseFirst);
  static std::int64_t swaLayerCount(std::int64_t layerCount, std::int64_t pattern, bool denseFirst);
  static std::int64_t recurrentStateBytes(const std::string& architecture, const GGUFMetadata& metadata);

  // The value under "<architecture>.<key>".
  static const GGUFValue* archValue(const std::string& key, const std::string& architecture,
                                    const GGUFMetadata& metadata);
  // Its integer reading; 0 when missing, not an integer or negative.
  static std::int64_t archCount(const std::string& key, const std::string& architecture, const GGUFMetadata& metadata);

  // (total, active) parameters.
  static std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> parameterCounts(
      const std::vector<GGUFTensorInfo>& tensors, std::optional<std::int64_t> expertCount,
      std::optional<std::int64_t> expertUsedCount);
};

}  // namespace StorageKit
