/*
 * Stores one layer's keys and values in arrays with spare room along axis 2, the position axis,
 * and uses the offset to mark how much of them is valid. An update grows the arrays when needed,
 * writes at the offset and returns the valid prefix. State, copies and quantized conversions are
 * all cut to that offset, so spare or trimmed positions do not leak into them.
 */
#include <LMCommon/cache/KVCacheSimple.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace LMCommon {

namespace {
arrays::Array cut(const arrays::Array& a, std::int64_t n) { return arrays::sliceAxis(a, 2, 0, n); }
}  // namespace

std::string describeShape(const arrays::Array& array) {
  if (!array.valid() && !array.isPlaceholder()) return "-";
  std::string out = "[";
  for (std::size_t i = 0; i < array.shape().size(); ++i) out += (i ? ", " : "") + std::to_string(array.shape()[i]);
  return out + "]";
}

// Returns the arrays at full capacity, spare positions included, unlike state().
std::vector<arrays::Array> KVCacheSimple::innerState() const {
  if (!keys_.valid()) return {};
  return {keys_, values_};
}

std::pair<arrays::Array, arrays::Array> KVCacheSimple::update(const arrays::Array& keys, const arrays::Array& values) {
  const std::int64_t previous = offset_;
  const std::int64_t n = keys.dim(2);
  if (!keys_.valid() || capacity() < previous + n) {
    // Growth is rounded up to whole steps: with a step of 256, 300 new positions need (256 + 300 -
    // 1) / 256 = 2 blocks, or 512 slots.
    const std::int64_t blocks = (step_ + n - 1) / step_;
    const std::int64_t grow = blocks * step_;
    auto keyBlock = arrays::zeros({keys.dim(0), keys.dim(1), grow, keys.dim(3)}, keys.dtype());
    // The first two dimensions come from the keys, so values must share them; only the last
    // dimension and the dtype may differ.
    auto valueBlock = arrays::zeros({keys.dim(0), keys.dim(1), grow, values.dim(3)}, values.dtype());
    if (keys_.valid()) {
      // The unused tail is dropped before the new block is appended. At offset 300 with capacity
      // 512, adding 300 more cuts to 300 and appends 512, giving 812.
      if (previous % step_ != 0) {
        keys_ = cut(keys_, previous);
        values_ = cut(values_, previous);
      }
      keys_ = arrays::concatenate({keys_, keyBlock}, 2);
      values_ = arrays::concatenate({values_, valueBlock}, 2);
    } else {
      keys_ = std::move(keyBlock);
      values_ = std::move(valueBlock);
    }
  }
  offset_ = previous + n;
  // Writing starts at the old offset, so positions left behind by an earlier trim are overwritten.
  keys_ = arrays::sliceUpdateAxis(std::move(keys_), keys, 2, previous, offset_);
  values_ = arrays::sliceUpdateAxis(std::move(values_), values, 2, previous, offset_);
  return {cut(keys_, offset_), cut(values_, offset_)};
}

std::vector<arrays::Array> KVCacheSimple::state() const {
  if (!keys_.valid()) return {};
  return {cut(keys_, offset_), cut(values_, offset_)};
}

void KVCacheSimple::setState(std::vector<arrays::Array> state) {
  if (state.size() != 2) stopOnCacheMisuse("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  keys_ = std::move(state[0]);
  values_ = std::move(state[1]);
  // Capacity now equals the offset, so the next update that adds positions has to grow the arrays
  // first.
  offset_ = keys_.dim(2);
}

std::int64_t KVCacheSimple::trim(std::int64_t n) {
  // Trimming more than is stored removes only what is there: at offset 10, trim(15) returns 10.
  // The arrays keep their size, and the freed slots are reused by later updates.
  const std::int64_t removed = std::min(n, offset_);
  offset_ -= removed;
  return removed;
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
  auto result = std::make_shared<KVCacheSimple>();
  result->step_ = step_;
  auto contents = state();
  if (!contents.empty()) result->setState({arrays::copy(contents[0]), arrays::copy(contents[1])});
  return result;
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(std::int64_t groupSize, std::int64_t bits) const {
  // An empty cache has no head dimensions to resolve a group size against, so the requested one is
  // passed on unchanged.
  if (!keys_.valid()) {
    auto result = std::make_shared<QuantizedKVCache>(groupSize, bits);
    result->setOffset(offset_);
    return result;
  }
  auto k = cut(keys_, offset_);
  auto v = cut(values_, offset_);
  auto group = resolveQuantizationGroupSize(groupSize, k.dim(3), v.dim(3));
  if (!group)
    throw KVCacheError(
        "KV cache quantization requires head dimensions divisible by one of the supported group sizes (32, 64, 128). "
        "Requested group size: " +
        std::to_string(groupSize) + ". Key head dim: " + std::to_string(k.dim(3)) +
        ". Value head dim: " + std::to_string(v.dim(3)) + ".");
  checkAffineBits(bits);
  // The resolved group size, not the requested one, must go to both the new cache and the quantize
  // calls, so that the cache describes its data correctly.
  auto result = std::make_shared<QuantizedKVCache>(*group, bits);
  result->setOffset(offset_);
  auto [kq, ks, kb] = arrays::quantize(k, static_cast<int>(*group), static_cast<int>(bits));
  auto [vq, vs, vb] = arrays::quantize(v, static_cast<int>(*group), static_cast<int>(bits));
  // The three key arrays come before the three value arrays.
  result->setState({kq, ks, kb, vq, vs, vb});
  return result;
}

std::string KVCacheSimple::debugDescription() const {
  char address[32];
  std::snprintf(address, sizeof address, "0x%016" PRIxPTR, reinterpret_cast<std::uintptr_t>(this));
  return "KVCacheSimple " + std::string(address) + ", offset: " + std::to_string(offset_) +
         ", step: " + std::to_string(step_) + ", keys: " + describeShape(keys_) + ", values: " + describeShape(values_);
}

}  // namespace LMCommon
