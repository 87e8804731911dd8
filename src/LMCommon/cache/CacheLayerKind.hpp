// What shape of cache a layer holds: a plain or rotating key/value cache, a
// recurrent state, or a list of such caches. Status records and the leaf
// rules describe every layer by its kind; `layerKind` reads it off a cache.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace LMCommon {

struct CacheLayerKind {
  // A key/value cache that does not rotate; maxSize absent when unbounded.
  struct Attention {
    std::optional<std::int64_t> maxSize;
    friend bool operator==(const Attention&, const Attention&) = default;
  };
  // A sliding window of maxSize positions whose first `keep` stay.
  struct RotatingAttention {
    std::int64_t maxSize = 0;
    std::int64_t keep = 0;
    friend bool operator==(const RotatingAttention&, const RotatingAttention&) = default;
  };
  struct StateSpace {
    friend bool operator==(const StateSpace&, const StateSpace&) = default;
  };
  // The kinds of a cache list's children, in child order.
  struct Composite {
    std::vector<CacheLayerKind> children;
    friend bool operator==(const Composite&, const Composite&) = default;
  };

  std::variant<Attention, RotatingAttention, StateSpace, Composite> value;

  static CacheLayerKind attention(std::optional<std::int64_t> maxSize = std::nullopt) { return {Attention{maxSize}}; }
  static CacheLayerKind rotatingAttention(std::int64_t maxSize, std::int64_t keep) {
    return {RotatingAttention{maxSize, keep}};
  }
  static CacheLayerKind stateSpace() { return {StateSpace{}}; }
  static CacheLayerKind composite(std::vector<CacheLayerKind> children) { return {Composite{std::move(children)}}; }

  bool containsAttention() const;
  bool containsStateSpace() const;
  bool isBounded() const;
  // The largest capacity of a bounded kind (among a composite's children).
  std::optional<std::int64_t> tokenCapacity() const;

  friend bool operator==(const CacheLayerKind&, const CacheLayerKind&) = default;
  std::size_t hash() const;
};

// The kind of an existing cache: rotating, Mamba, cache list, arrays, and
// every other cache as attention with its own maxSize.
CacheLayerKind layerKind(const KVCache& cache);

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::CacheLayerKind> {
  std::size_t operator()(const LMCommon::CacheLayerKind& v) const { return v.hash(); }
};
