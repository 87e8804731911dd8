/*
 * Runs one attention step for whichever kind of key/value cache is passed, and builds masks for
 * bidirectional attention. The cache's kind is found by dynamic casts, and their order settles the
 * route of a cache that matches more than one type. Routes that end in the fast kernel convert the
 * mask first; the others receive it in its original form.
 */
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>

#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/kernels/StageClock.hpp>

#include <cstdint>
#include <limits>

namespace LMCommon {

arrays::fast::AttentionMask fastAttentionMask(const AttentionMaskMode& mask) {
  if (mask.isCausal()) return arrays::fast::AttentionMask::causal();
  if (const auto* one = mask.arrayValue()) return arrays::fast::AttentionMask::array(*one);
  if (const auto* list = mask.arraysValue()) return arrays::fast::AttentionMask::arraysOf(*list);
  // Reached when the mask is not causal and holds neither an array nor a list.
  return arrays::fast::AttentionMask::none();
}

arrays::Array attentionWithCacheUpdate(const arrays::Array& queries, const arrays::Array& keys,
                                       const arrays::Array& values, KVCache* cache, float scale,
                                       const AttentionMaskMode& mask) {
  // Named so that it lives until the function returns; an unnamed temporary would end at once and
  // cover none of the work.
  const arrays::kernels::StageScope stage(arrays::kernels::Stage::attention);
  if (!cache) return arrays::fast::scaledDotProductAttention(queries, keys, values, scale, fastAttentionMask(mask));
  if (auto* turbo = dynamic_cast<TurboQuantKVCache*>(cache)) {
    // Prompt chunks of a cache still in its raw phase are stored raw; single
    // steps and everything after compression go through the coded stores.
    if (queries.dim(2) < 2 || turbo->isCompressed())
      return turbo->compressedAttention(queries, keys, values, mask, scale);
    auto [rawKeys, rawValues] = turbo->update(keys, values);
    return arrays::fast::scaledDotProductAttention(queries, rawKeys, rawValues, scale, fastAttentionMask(mask));
  }
  // Tested before the quantized protocol, so a cache offering both computes its own attention.
  if (auto* attending = dynamic_cast<KVCacheAttentionProtocol*>(cache))
    return attending->attention(queries, keys, values, mask, scale);
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    // The group size, bits and mode passed below come from the same cache that produced these keys
    // and values, so they must describe the same packing.
    auto [quantizedKeys, quantizedValues] = quantized->updateQuantized(keys, values);
    return quantizedScaledDotProductAttention(queries, quantizedKeys, quantizedValues, scale, mask,
                                              quantized->groupSize(), quantized->bits(), quantized->mode());
  }
  // Attention runs over what update returns, not over the incoming keys, so an array mask has to
  // fit the returned key length.
  auto [cachedKeys, cachedValues] = cache->update(keys, values);
  return arrays::fast::scaledDotProductAttention(queries, cachedKeys, cachedValues, scale, fastAttentionMask(mask));
}

// Tests for the quantized protocol alone: a cache that merely computes its own attention still
// gives true.
bool usesPlainAttentionCacheRoute(const KVCache& cache) {
  return dynamic_cast<const QuantizedKVCacheProtocol*>(&cache) == nullptr;
}

// The mask is added to the attention scores, so zeros let every query see every key.
arrays::Array createBidirectionalMask(std::int64_t queryLen, std::int64_t kvLen, arrays::Dtype dtype) {
  return arrays::zeros({queryLen, kvLen}, dtype);
}

arrays::Array createBidirectionalSlidingWindowMask(std::int64_t queryLen, std::int64_t kvLen, std::int64_t windowSize,
                                                   arrays::Dtype dtype) {
  // A window at least as long as the keys hides nothing. Returning here also means that the range
  // checks below apply to shorter windows only.
  if (windowSize >= kvLen) return createBidirectionalMask(queryLen, kvLen, dtype);
  // The positions are built as Int32, so the key length has to fit before arange is called.
  if (kvLen < 0 || kvLen > std::numeric_limits<std::int32_t>::max())
    stopOnCacheMisuse("bidirectional sliding-window mask: key length out of the 32-bit range");
  // The lower bound is enough: windowSize is below kvLen here, and kvLen has just been shown to
  // fit.
  if (windowSize < std::numeric_limits<std::int32_t>::min())
    stopOnCacheMisuse("bidirectional sliding-window mask: window size out of the 32-bit range");
  auto positions = arrays::arange(std::int64_t{0}, kvLen, 1, arrays::Dtype::Int32);
  auto window = arrays::Array::scalar(static_cast<double>(windowSize), arrays::Dtype::Int32);
  auto row = arrays::where(arrays::less(positions, window), arrays::Array::scalar(0.0, arrays::Dtype::Float32),
                           arrays::Array::scalar(-std::numeric_limits<double>::infinity(), arrays::Dtype::Float32));
  return arrays::broadcastTo(row.reshape({1, kvLen}), {queryLen, kvLen}).astype(dtype);
}

}  // namespace LMCommon
