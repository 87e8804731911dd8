// The key/value cache of one attention layer in group-wise affine quantised
// form (packed words plus a scale and a bias per group), usually made from a
// simple cache once it passes a compression start. Attention reads it through
// updateQuantized() and quantised products; the plain update() is refused.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class KVCacheSimple;

// The supported group size (32, 64 or 128) that divides both head
// dimensions and lies nearest the request (the smaller on a tie), or nothing.
std::optional<std::int64_t> resolveQuantizationGroupSize(std::int64_t requested, std::int64_t keyHeadDim,
                                                         std::int64_t valueHeadDim);

// Throws KVCacheError unless bits is one the affine quantiser packs (2, 3,
// 4, 5, 6 or 8).
void checkAffineBits(std::int64_t bits);

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  QuantizedKVCache(std::int64_t groupSize = 64, std::int64_t bits = 8,
                   QuantizationMode mode = QuantizationMode::affine);

  std::int64_t groupSize() const override { return groupSize_; }
  std::int64_t bits() const override { return bits_; }
  QuantizationMode mode() const override { return mode_; }
  std::int64_t step() const { return step_; }
  // Positions the stored arrays can hold (0 when empty).
  std::int64_t capacity() const { return keys_ ? keys_->data.dim(2) : 0; }

  // The quantised form of a zero array of shape prefix + [dim].
  QuantizedArray initQuantized(std::int64_t dim, const arrays::Shape& prefix, arrays::Dtype dtype) const;

  // Stores unquantised keys [B, kvHeads, n, Dk] and values [B, kvHeads, n,
  // Dv] and returns everything stored, cut to the new offset. Throws
  // KVCacheError when the head dimensions admit no supported group size,
  // the bits cannot be packed or the mode is not affine; nothing is stored
  // then.
  std::pair<QuantizedArray, QuantizedArray> updateQuantized(const arrays::Array& keys,
                                                            const arrays::Array& values) override;
  std::optional<std::pair<QuantizedArray, QuantizedArray>> getQuantizedState() const override;
  // A simple cache holding the dequantised contents; this cache is unchanged.
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

  std::vector<arrays::Array> innerState() const override;
  // Stops the process: this kind is updated through updateQuantized().
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  // Key data, scales, biases, then the same for values (four arrays without
  // biases), each cut to offset().
  std::vector<arrays::Array> state() const override;
  void setState(std::vector<arrays::Array> state) override;
  // step, offset, groupSize, bits.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

 private:
  std::optional<QuantizedArray> keys_;
  std::optional<QuantizedArray> values_;
  std::int64_t step_ = 256;
  std::int64_t groupSize_;
  std::int64_t bits_;
  QuantizationMode mode_;
};

}  // namespace LMCommon
