// What the memory estimate needs to know of a model: weight bytes, the
// figures that size its KV cache (heads, head size, which layers keep a
// cache, sliding windows, recurrent state) and its vision projector.
#pragma once

#include <cstdint>
#include <optional>

#include <FitKit/ConfigKVLayout.hpp>
#include <FitKit/KVLayout.hpp>
#include <FitKit/VisionFamily.hpp>

namespace FitKit {

struct ModelMemoryProfile {
  std::uint64_t weightsBytes = 0;
  std::int64_t layers = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDim = 0;
  std::optional<double> totalParamsB{};
  std::optional<double> moeActiveParamsB{};
  bool hasVisionProjector = false;
  std::uint64_t mmprojBytes = 0;
  std::optional<std::int64_t> maxContext{};
  std::optional<SlidingWindow> slidingWindow{};
  std::optional<VisionFamily> visionFamily{};
  std::optional<double> moeExpertFraction{};
  std::optional<std::int64_t> kvLayers{};
  std::int64_t recurrentLayers = 0;
  std::uint64_t recurrentStateBytes = 0;
  std::optional<std::int64_t> swaKVHeads{};
  std::optional<std::int64_t> swaHeadDim{};

  bool operator==(const ModelMemoryProfile&) const = default;

  // Takes the cache figures of a layout computed from the configuration;
  // the other fields stay.
  void apply(const ConfigKVLayout& layout);
  // The part of the profile that the library stores with a model.
  KVLayout kvLayout() const;
};

}  // namespace FitKit
