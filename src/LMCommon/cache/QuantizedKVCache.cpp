/*
 * Keeps keys and values quantised in buffers that grow by whole steps along the token axis.
 * offset_ counts the positions in use, and the buffers may be longer: updates and state reads cut
 * to it, while a trim only lowers it and the next update writes over what lies beyond. Each update
 * quantises just its new tokens and leaves the stored ones as they are. A restore needs both
 * setState for the arrays and setMetaState for the offset, group size and bits that give them
 * meaning.
 */
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>

#include <algorithm>
#include <cstdlib>

namespace LMCommon {

namespace {

// Tokens lie on the second-to-last axis of data, scales and biases alike, so the same cut fits all
// three.
arrays::Array cutTokens(const arrays::Array& a, std::int64_t n) { return arrays::sliceAxis(a, -2, 0, n); }

QuantizedArray cutTokens(const QuantizedArray& q, std::int64_t n) {
  QuantizedArray out{cutTokens(q.data, n), cutTokens(q.scales, n), std::nullopt};
  if (q.biases) out.biases = cutTokens(*q.biases, n);
  return out;
}

// Cut to n only when n is below the capacity, as the state is read.
arrays::Array cutBelowCapacity(const arrays::Array& a, std::int64_t n) { return n < a.dim(-2) ? cutTokens(a, n) : a; }

// Appends zeroed positions; `positions` is the number added, not the new length.
arrays::Array grown(const arrays::Array& a, std::int64_t positions) {
  arrays::Shape shape = a.shape();
  shape[shape.size() - 2] = positions;
  return arrays::concatenate({a, arrays::zeros(shape, a.dtype())}, -2);
}

QuantizedArray grown(const QuantizedArray& q, std::int64_t positions) {
  QuantizedArray out{grown(q.data, positions), grown(q.scales, positions), std::nullopt};
  if (q.biases) out.biases = grown(*q.biases, positions);
  return out;
}

// Replaces the positions from start up to, but not including, stop. Callers move their buffer in
// and store the result back.
arrays::Array written(arrays::Array target, const arrays::Array& update, std::int64_t start, std::int64_t stop) {
  return arrays::sliceUpdateAxis(std::move(target), update, -2, start, stop);
}

arrays::QuantizationMode arrayMode(QuantizationMode mode) {
  return *arrays::quantizationModeFromName(quantizationModeName(mode));
}

}  // namespace

// Picks the supported group size nearest to the request that divides both head dimensions, or
// nothing when none does. With both dimensions 96, a request of 64 gives 32, the only candidate
// that divides 96. With both at 128, a request of 96 is equally far from 64 and 128 and gives 64.
std::optional<std::int64_t> resolveQuantizationGroupSize(std::int64_t requested, std::int64_t keyHeadDim,
                                                         std::int64_t valueHeadDim) {
  const std::int64_t target = std::max<std::int64_t>(requested, 1);
  std::optional<std::int64_t> best;
  for (std::int64_t candidate : {32, 64, 128}) {
    if (keyHeadDim % candidate != 0 || valueHeadDim % candidate != 0) continue;
    // Candidates rise, so a strictly smaller distance is needed to replace
    // the current one: ties keep the smaller group.
    if (!best || std::llabs(candidate - target) < std::llabs(*best - target)) best = candidate;
  }
  return best;
}

void checkAffineBits(std::int64_t bits) {
  for (std::int64_t allowed : {2, 3, 4, 5, 6, 8})
    if (bits == allowed) return;
  throw KVCacheError("KV cache quantization supports 2, 3, 4, 5, 6 or 8 bits; received " + std::to_string(bits) + ".");
}

QuantizedKVCache::QuantizedKVCache(std::int64_t groupSize, std::int64_t bits, QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

// Quantises a block of zeros, so the shapes and dtypes of the buffers come from the same routine
// that produces the updates written into them later.
QuantizedArray QuantizedKVCache::initQuantized(std::int64_t dim, const arrays::Shape& prefix,
                                               arrays::Dtype dtype) const {
  arrays::Shape shape = prefix;
  shape.push_back(dim);
  auto [data, scales, biases] =
      arrays::quantize(arrays::zeros(shape, dtype), static_cast<int>(groupSize_), static_cast<int>(bits_));
  return {data, scales, biases};
}

// Appends n tokens and returns everything stored so far. Batch, head and token counts are read
// from the keys alone, so the values must agree with them. The checks come before any change to
// the buffers or the offset, so a rejected update leaves the stored tokens intact.
std::pair<QuantizedArray, QuantizedArray> QuantizedKVCache::updateQuantized(const arrays::Array& keys,
                                                                            const arrays::Array& values) {
  const std::int64_t batch = keys.dim(0), heads = keys.dim(1), n = keys.dim(2);
  const std::int64_t keyDim = keys.dim(3), valueDim = values.dim(3);
  const std::int64_t previous = offset_;

  // A cache created directly (not converted from a simple cache, which
  // checks first) can meet head dimensions or settings it cannot store.
  auto group = resolveQuantizationGroupSize(groupSize_, keyDim, valueDim);
  if (!group)
    throw KVCacheError(
        "KV cache quantization requires head dimensions divisible by one of the supported group sizes (32, 64, 128). "
        "Requested group size: " +
        std::to_string(groupSize_) + ". Key head dim: " + std::to_string(keyDim) +
        ". Value head dim: " + std::to_string(valueDim) + ".");
  if (mode_ != QuantizationMode::affine)
    throw KVCacheError("KV cache quantization supports only the affine mode; this cache was created with " +
                       std::string(quantizationModeName(mode_)) + ".");
  checkAffineBits(bits_);
  // Only a cache without buffers may switch to the resolved size, because stored data is already
  // packed in groups of the old one. A cache trimmed to zero still has its buffers and keeps its
  // size.
  if (!keys_ && offset_ == 0 && *group != groupSize_) groupSize_ = *group;
  // A cache holding data keeps its group size; new data must fit it.
  if (keyDim % groupSize_ != 0 || valueDim % groupSize_ != 0)
    throw KVCacheError("KV cache quantization group size " + std::to_string(groupSize_) +
                       " does not divide the head dimensions (key " + std::to_string(keyDim) + ", value " +
                       std::to_string(valueDim) + ").");

  if (!keys_ || capacity() < previous + n) {
    // Rounds n up to whole steps: with a step_ of 256, 300 new tokens give (256 + 299) / 256 = 2
    // steps, so 512 positions.
    const std::int64_t grow = ((step_ + n - 1) / step_) * step_;
    if (keys_) {
      // Spare positions are dropped before growing. With a step_ of 256, 300 tokens in a buffer of
      // 512 and 250 more to add, the buffer is cut to 300 and grows by 256 to 556, enough for the
      // 550 needed. The result always fits, since grow is at least n.
      if (previous % step_ != 0) {
        keys_ = cutTokens(*keys_, previous);
        values_ = cutTokens(*values_, previous);
      }
      keys_ = grown(*keys_, grow);
      values_ = grown(*values_, grow);
    } else {
      keys_ = initQuantized(keyDim, {batch, heads, grow}, keys.dtype());
      values_ = initQuantized(valueDim, {batch, heads, grow}, values.dtype());
    }
  }

  // Moved before the writes, which use the new offset as the end of their range.
  offset_ = previous + n;
  const int g = static_cast<int>(groupSize_), b = static_cast<int>(bits_);
  auto [kq, ks, kb] = arrays::quantize(keys, g, b);
  auto [vq, vs, vb] = arrays::quantize(values, g, b);
  auto write = [&](QuantizedArray& target, arrays::Array& data, arrays::Array& scales, arrays::Array& biases) {
    target.data = written(std::move(target.data), data, previous, offset_);
    target.scales = written(std::move(target.scales), scales, previous, offset_);
    // Biases are written only when both the buffer and the new data have them.
    if (target.biases && biases.valid()) target.biases = written(std::move(*target.biases), biases, previous, offset_);
  };
  write(*keys_, kq, ks, kb);
  write(*values_, vq, vs, vb);
  return {cutTokens(*keys_, offset_), cutTokens(*values_, offset_)};
}

// Empty until buffers exist. After a trim to zero it still returns arrays, with no positions in
// them.
std::optional<std::pair<QuantizedArray, QuantizedArray>> QuantizedKVCache::getQuantizedState() const {
  if (!keys_ || !values_) return std::nullopt;
  return std::make_pair(cutTokens(*keys_, offset_), cutTokens(*values_, offset_));
}

// Dequantises only the positions in use; without buffers, the simple cache receives just the
// offset.
std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->setOffset(offset_);
  if (auto stored = getQuantizedState()) {
    auto dequantized = [&](const QuantizedArray& q) {
      return arrays::dequantize(q.data, q.scales, q.biases ? *q.biases : arrays::Array(), static_cast<int>(groupSize_),
                                static_cast<int>(bits_), arrayMode(mode_));
    };
    simple->setState({dequantized(stored->first), dequantized(stored->second)});
  }
  return simple;
}

// Returns the whole buffers, spare positions included, unlike state(), which cuts them to the
// offset.
std::vector<arrays::Array> QuantizedKVCache::innerState() const {
  std::vector<arrays::Array> out;
  for (const auto* q : {&keys_, &values_}) {
    if (!*q) continue;
    out.push_back((*q)->data);
    out.push_back((*q)->scales);
    if ((*q)->biases) out.push_back(*(*q)->biases);
  }
  return out;
}

std::pair<arrays::Array, arrays::Array> QuantizedKVCache::update(const arrays::Array&, const arrays::Array&) {
  stopOnCacheMisuse("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Lists data, scales and any biases, keys before values, which is the order setState reads back. A
// cache without buffers gives an empty list, which setState does not accept.
std::vector<arrays::Array> QuantizedKVCache::state() const {
  if (!keys_ || !values_) return {};
  std::vector<arrays::Array> out;
  for (const auto* q : {&*keys_, &*values_}) {
    out.push_back(cutBelowCapacity(q->data, offset_));
    out.push_back(cutBelowCapacity(q->scales, offset_));
    if (q->biases) out.push_back(cutBelowCapacity(*q->biases, offset_));
  }
  return out;
}

// The array count alone tells whether biases are present. The offset is not derived from the
// arrays, so setMetaState has to supply it.
void QuantizedKVCache::setState(std::vector<arrays::Array> state) {
  if (state.size() == 6) {
    keys_ = QuantizedArray{state[0], state[1], state[2]};
    values_ = QuantizedArray{state[3], state[4], state[5]};
  } else if (state.size() == 4) {
    keys_ = QuantizedArray{state[0], state[1], std::nullopt};
    values_ = QuantizedArray{state[2], state[3], std::nullopt};
  } else {
    stopOnCacheMisuse("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step_), std::to_string(offset_), std::to_string(groupSize_), std::to_string(bits_)};
}

// Uses the order metaState() writes. The values are parsed before the first assignment, so a
// malformed one changes nothing.
void QuantizedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 4) stopOnCacheMisuse("QuantizedKVCache metaState must have exactly 4 values");
  auto offset = parseMetaStateInteger(metaState[1]);
  auto groupSize = parseMetaStateInteger(metaState[2]);
  auto bits = parseMetaStateInteger(metaState[3]);
  if (!offset || !groupSize || !bits)
    stopOnCacheMisuse("Failed to convert QuantizedKVCache metaState values to integers");
  offset_ = *offset;
  groupSize_ = *groupSize;
  bits_ = *bits;
}

// Leaves the buffers alone and never goes below zero: trimming 10 positions at offset 4 removes 4
// and returns 4.
std::int64_t QuantizedKVCache::trim(std::int64_t n) {
  const std::int64_t removed = std::min(n, offset_);
  offset_ -= removed;
  return removed;
}

// The copied arrays end at the offset, so spare capacity is not carried over and the copy grows on
// its next tokens.
std::shared_ptr<KVCache> QuantizedKVCache::copy() const {
  auto result = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
  auto contents = state();
  if (!contents.empty()) {
    for (auto& a : contents) a = arrays::copy(a);
    result->setState(std::move(contents));
  }
  // Needed even without arrays, as it is what brings the offset over.
  result->setMetaState(metaState());
  return result;
}

}  // namespace LMCommon
