// A key/value cache bounded to `maxCacheSize` positions: the first `keep`
// positions stay forever, the rest is a ring that new positions overwrite
// once full. Used for sliding-window layers and for requested capacities.
// Single-position updates write in place; prompt chunks rebuild the buffer in
// time order (briefly longer than the capacity: the window plus the chunk).
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

class QuantizedKVCache;

class RotatingKVCache : public BaseKVCache {
 public:
  // Where the bound comes from: the model's sliding window or the request.
  enum class CapacityOrigin { modelNative, requested };
  static std::string_view capacityOriginName(CapacityOrigin origin);

  RotatingKVCache(std::int64_t maxSize, std::int64_t keep = 0, std::int64_t step = 256);

  // The stored flag, or for caches restored without one: idx < C and
  // idx < offset.
  bool wrapped() const;
  CapacityOrigin capacityOrigin() const { return capacityOrigin_; }
  void setCapacityOrigin(CapacityOrigin origin) { capacityOrigin_ = origin; }
  std::int64_t keep() const { return keep_; }
  std::int64_t step() const { return step_; }
  std::int64_t idx() const { return idx_; }
  // Length of the buffers (0 when empty).
  std::int64_t bufferLength() const { return keys_.valid() ? keys_.dim(2) : 0; }

  // `buffer` without the t positions right after the keep prefix (when
  // t >= 1), with `append` added at the end.
  arrays::Array trimmedBuffer(std::int64_t t, const arrays::Array& buffer,
                              const std::optional<arrays::Array>& append = std::nullopt) const;
  // The buffer's positions in time order.
  arrays::Array temporalOrder(const arrays::Array& buffer) const;
  // Keys and values in time order, at most max(keep, length) positions: the
  // keep prefix and the most recent ones. Nothing when empty; the cache is
  // unchanged.
  std::optional<std::pair<arrays::Array, arrays::Array>> recentWindow(std::int64_t length) const;
  std::pair<arrays::Array, arrays::Array> updateConcat(const arrays::Array& keys, const arrays::Array& values);
  std::pair<arrays::Array, arrays::Array> updateInPlace(const arrays::Array& keys, const arrays::Array& values);

  std::optional<std::int64_t> maxSize() const override { return maxCacheSize_; }
  std::vector<arrays::Array> innerState() const override;
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  std::vector<arrays::Array> state() const override;
  void setState(std::vector<arrays::Array> state) override;
  // keep, maxCacheSize, step, offset, idx, capacity origin, wrapped.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  // Only while nothing has been evicted.
  bool isTrimmable() const override { return offset_ < maxCacheSize_; }
  bool canTrim(std::int64_t afterAppending) const override { return offset_ + afterAppending < maxCacheSize_; }
  std::int64_t trim(std::int64_t n) override;
  AttentionMaskMode makeMask(std::int64_t n, std::optional<std::int64_t> windowSize, bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;

  // Always throws KVCacheError: the ring order has no quantised form yet.
  std::shared_ptr<QuantizedKVCache> toQuantized(std::int64_t groupSize, std::int64_t bits) const;

  // "RotatingKVCache offset: n, maxSize: m, keep: k, idx: i, wrapped: b".
  std::string debugDescription() const;

 private:
  std::int64_t keep_;
  arrays::Array keys_;
  arrays::Array values_;
  std::int64_t maxCacheSize_;
  std::int64_t step_;
  std::int64_t idx_ = 0;
  std::optional<bool> wrappedFlag_ = false;
  CapacityOrigin capacityOrigin_ = CapacityOrigin::modelNative;
};

}  // namespace LMCommon
