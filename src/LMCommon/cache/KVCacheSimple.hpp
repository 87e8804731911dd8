// The plain, unbounded key/value cache of one attention layer: two arrays
// that grow in blocks of `step` positions, so token-by-token decoding
// reallocates once every `step` tokens. Trimming only moves the offset.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LMCommon {

class QuantizedKVCache;

class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;

  std::int64_t step() const { return step_; }
  void setStep(std::int64_t step) { step_ = step; }

  // The stored arrays in full (capacity, not offset); invalid when empty.
  const arrays::Array& keys() const { return keys_; }
  const arrays::Array& values() const { return values_; }
  // Positions the arrays can hold before the next growth (0 when empty).
  std::int64_t capacity() const { return keys_.valid() ? keys_.dim(2) : 0; }

  std::vector<arrays::Array> innerState() const override;
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  // [keys, values] cut to offset(), or empty.
  std::vector<arrays::Array> state() const override;
  // Exactly two arrays; offset() becomes their length.
  void setState(std::vector<arrays::Array> state) override;
  bool isTrimmable() const override { return true; }
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

  // A quantised cache with the same contents; throws KVCacheError when the
  // head dimensions admit no supported group size. This cache is unchanged.
  virtual std::shared_ptr<QuantizedKVCache> toQuantized(std::int64_t groupSize, std::int64_t bits) const;

  // "KVCacheSimple 0x..., offset: n, step: s, keys: [..], values: [..]".
  std::string debugDescription() const;

 protected:
  arrays::Array keys_;
  arrays::Array values_;
  std::int64_t step_ = 256;
};

// A shape as "[1, 8, 256, 64]"; an absent array as "-".
std::string describeShape(const arrays::Array& array);

}  // namespace LMCommon
