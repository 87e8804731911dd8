// The KV-cache layout of a model described by a Hugging Face style
// configuration: which layers keep a cache, which are recurrent (linear
// attention, state-space, convolution) and which use a sliding window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <FitKit/KVLayout.hpp>

namespace FitKit {

struct ConfigKVLayout {
  struct Input {
    std::int64_t layers = 0;
    std::int64_t kvHeads = 0;
    std::int64_t headDim = 0;
    std::optional<std::vector<std::string>> layerTypes{};
    std::optional<std::int64_t> fullAttentionInterval{};
    std::optional<std::int64_t> numKVSharedLayers{};
    std::optional<std::int64_t> globalHeadDim{};
    std::optional<std::int64_t> numGlobalKVHeads{};
    std::optional<std::int64_t> slidingWindow{};
    std::optional<std::int64_t> slidingWindowPattern{};
    std::optional<bool> useSlidingWindow{};
    std::optional<std::int64_t> linearConvKernel{};
    std::optional<std::int64_t> linearKeyHeads{};
    std::optional<std::int64_t> linearValueHeads{};
    std::optional<std::int64_t> linearKeyHeadDim{};
    std::optional<std::int64_t> linearValueHeadDim{};

    Input() = default;
    Input(std::int64_t layers, std::int64_t kvHeads, std::int64_t headDim)
        : layers(layers), kvHeads(kvHeads), headDim(headDim) {}
    bool operator==(const Input&) const = default;
  };

  // Layer counts above this come only from damaged files: such a model
  // gets no per-layer features (no recurrent or windowed layers) instead
  // of a walk over that many layers.
  static constexpr std::int64_t maxLayerCount = 1'000'000;

  std::optional<std::int64_t> kvLayers{};
  std::int64_t recurrentLayers = 0;
  std::uint64_t recurrentStateBytes = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDim = 0;
  std::optional<std::int64_t> swaKVHeads{};
  std::optional<std::int64_t> swaHeadDim{};
  std::optional<SlidingWindow> slidingWindow{};

  ConfigKVLayout() = default;
  explicit ConfigKVLayout(const Input& input);
  bool operator==(const ConfigKVLayout&) const = default;
};

}  // namespace FitKit
