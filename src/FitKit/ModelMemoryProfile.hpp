// What the memory estimate needs to know of a model: weight bytes, the
// figures that size its KV cache (heads, head size, which layers keep a
// cache, sliding windows, recurrent state) and its vision projector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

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
  // Takes a stored layout back: absent recurrent figures become 0; the
  // head counts, weights and the rest stay.
  void setKVLayout(const KVLayout& layout);

  // Layers that keep a cache growing with the context: `kvLayers`, else the
  // layers that are not recurrent, never more than `layers`, never below 0.
  std::int64_t attentionLayers() const;
  // A mixture of experts: fewer parameters active per token than in total.
  bool isMoE() const;
  // Share of the weights that are routed experts, 0 … 1; 0 for dense models.
  // Without a stated fraction, all but half of the active parameters.
  double expertFraction() const;
  bool hasVision() const { return visionFamily.has_value() || hasVisionProjector; }
};

// Every field under its name, optional ones only when present. Reading:
// "weightsBytes", "layers", "kvHeads" and "headDim" are required; the
// parameter counts, "maxContext", "moeExpertFraction", "hasVisionProjector"
// (false) and "mmprojBytes" (0) may be missing but fail the whole profile
// when mistyped; the cache-layout keys and "visionFamily" are lenient, an
// unreadable value counting as missing (stored profiles outlive format
// changes of those fields).
void to_json(nlohmann::json& j, const ModelMemoryProfile& p);
void from_json(const nlohmann::json& j, ModelMemoryProfile& p);

}  // namespace FitKit

template <>
struct std::hash<FitKit::ModelMemoryProfile> {
  std::size_t operator()(const FitKit::ModelMemoryProfile& p) const noexcept;
};
