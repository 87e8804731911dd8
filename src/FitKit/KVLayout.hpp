// The shape of a model's key/value cache as the model library stores it:
// cache-owning layers, recurrent layers with their state size, and the
// sliding-window layers with their own head figures. Every field is optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace FitKit {

// A sliding attention window: its length in tokens and how many layers use it.
struct SlidingWindow {
  std::int64_t tokens = 0;
  std::int64_t layers = 0;
  bool operator==(const SlidingWindow&) const = default;
};

struct KVLayout {
  std::optional<std::int64_t> kvLayers{};
  std::optional<std::int64_t> recurrentLayers{};
  std::optional<std::uint64_t> recurrentStateBytes{};
  std::optional<std::int64_t> swaKVHeads{};
  std::optional<std::int64_t> swaHeadDim{};
  std::optional<SlidingWindow> slidingWindow{};
  bool operator==(const KVLayout&) const = default;
};

// JSON under the field names; absent fields are left out.
void to_json(nlohmann::json& j, const SlidingWindow& w);
// Throws nlohmann::json::exception unless both keys hold integers.
void from_json(const nlohmann::json& j, SlidingWindow& w);
void to_json(nlohmann::json& j, const KVLayout& l);
// Lenient: a missing or unreadable key leaves its field absent. Throws only
// when `j` is not an object.
void from_json(const nlohmann::json& j, KVLayout& l);

}  // namespace FitKit

template <>
struct std::hash<FitKit::SlidingWindow> {
  std::size_t operator()(const FitKit::SlidingWindow& w) const noexcept;
};
template <>
struct std::hash<FitKit::KVLayout> {
  std::size_t operator()(const FitKit::KVLayout& l) const noexcept;
};
