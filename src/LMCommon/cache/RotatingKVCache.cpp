/*
 * Keeps a layer's keys and values in two parallel buffers, positions on axis 2, where idx_ is the
 * next slot to write and offset_ counts the positions taken in less those trimmed. update()
 * settles the wrapped flag, then hands one position to updateInPlace(), which grows the buffers in
 * blocks and later overwrites ring slots, and a longer chunk to updateConcat(), which unrolls the
 * ring and appends. The slot order therefore differs from the time order once wrapped, and
 * temporalOrder() undoes this for the methods that cut by age. makeMask() describes the buffers as
 * the next update() will leave them, so it has to be called before it.
 */
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>

#include <algorithm>

namespace LMCommon {

namespace {
arrays::Array part(const arrays::Array& a, std::int64_t start, std::int64_t stop) {
  return arrays::sliceAxis(a, 2, start, stop);
}
}  // namespace

std::string_view RotatingKVCache::capacityOriginName(CapacityOrigin origin) {
  return origin == CapacityOrigin::requested ? "requested" : "modelNative";
}

RotatingKVCache::RotatingKVCache(std::int64_t maxSize, std::int64_t keep, std::int64_t step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {}

// A flag that is set wins over the inference, because the inference can mislead: after evictions
// and a trim, a regrown buffer of 8 with idx_ 6 and offset_ 18 looks wrapped although slots 6 and
// 7 are only zero padding.
bool RotatingKVCache::wrapped() const {
  if (wrappedFlag_) return *wrappedFlag_;
  return idx_ < bufferLength() && idx_ < offset_;
}

// The buffer must already be in time order for the dropped positions to be the oldest ones after
// the prefix. With keep_ 2 and t 3, slots 0-1 and 5 onwards remain.
arrays::Array RotatingKVCache::trimmedBuffer(std::int64_t t, const arrays::Array& buffer,
                                             const std::optional<arrays::Array>& append) const {
  std::vector<arrays::Array> parts;
  if (t < 1) {
    parts.push_back(buffer);
  } else {
    parts.push_back(part(buffer, 0, keep_));
    parts.push_back(part(buffer, keep_ + t, buffer.dim(2)));
  }
  if (append) parts.push_back(*append);
  return parts.size() == 1 ? parts[0] : arrays::concatenate(parts, 2);
}

arrays::Array RotatingKVCache::temporalOrder(const arrays::Array& buffer) const {
  // A write position at the very end means the slots already run in time order, wrapped or not.
  if (idx_ == buffer.dim(2)) return buffer;
  // After wrapping, the oldest ring entry sits at idx_ and the newest just before it. With 8
  // slots, keep_ 2 and idx_ 5 the order is 0-1, 5-7, 2-4.
  if (wrapped())
    return arrays::concatenate({part(buffer, 0, keep_), part(buffer, idx_, buffer.dim(2)), part(buffer, keep_, idx_)},
                               2);
  // Slots from idx_ on are unused padding while the ring has not wrapped, so they are cut off.
  return part(buffer, 0, idx_);
}

std::optional<std::pair<arrays::Array, arrays::Array>> RotatingKVCache::recentWindow(std::int64_t length) const {
  if (!keys_.valid()) return std::nullopt;
  auto k = temporalOrder(keys_), v = temporalOrder(values_);
  const std::int64_t held = k.dim(2);
  const std::int64_t wanted = length <= 0 ? 0 : std::min(length, held);
  // The keep prefix counts towards the requested length. With 8 held, keep_ 2 and length 3, five
  // positions are dropped and 0, 1 and 7 remain; a length below keep_ still returns the whole
  // prefix.
  const std::int64_t count = std::max(std::min(held, keep_), wanted);
  const std::int64_t drop = held - count;
  if (drop > 0) {
    if (keep_ == 0) {
      k = part(k, drop, held);
      v = part(v, drop, held);
    } else {
      k = trimmedBuffer(drop, k);
      v = trimmedBuffer(drop, v);
    }
  }
  return std::make_pair(k, v);
}

std::pair<arrays::Array, arrays::Array> RotatingKVCache::update(const arrays::Array& keys,
                                                                const arrays::Array& values) {
  // The flag is fixed before any write, since the writes move idx_ and offset_, from which a cache
  // restored without a flag infers it.
  wrappedFlag_ = wrapped();
  if (keys.dim(2) == 1) return updateInPlace(keys, values);
  return updateConcat(keys, values);
}

std::pair<arrays::Array, arrays::Array> RotatingKVCache::updateConcat(const arrays::Array& keys,
                                                                      const arrays::Array& values) {
  if (keys_.valid()) {
    keys_ = temporalOrder(keys_);
    values_ = temporalOrder(values_);
    idx_ = keys_.dim(2);
    // The old contents are cut to maxCacheSize_ - 1 positions, so the first new position sees a
    // full window including itself. The chunk itself is never cut: with a capacity of 8, 8 held
    // and 5 new, t is 1 and the buffer becomes 12 long until the next single-position update.
    const std::int64_t t = idx_ - maxCacheSize_ + 1;
    keys_ = trimmedBuffer(t, keys_, keys);
    values_ = trimmedBuffer(t, values_, values);
  } else {
    keys_ = keys;
    values_ = values;
  }
  offset_ += keys.dim(2);
  idx_ = keys_.dim(2);
  wrappedFlag_ = false;
  return {keys_, values_};
}

std::pair<arrays::Array, arrays::Array> RotatingKVCache::updateInPlace(const arrays::Array& keys,
                                                                       const arrays::Array& values) {
  const std::int64_t previous = bufferLength();
  // Grows only while the filled part has reached the end of a buffer that is still below capacity.
  // With step_ 256 and a capacity of 600 the lengths are 256, 512 and 600.
  if (!keys_.valid() || (!wrapped() && idx_ >= previous && previous < maxCacheSize_)) {
    const std::int64_t size = std::min(step_, maxCacheSize_ - previous);
    auto keyBlock = arrays::zeros({keys.dim(0), keys.dim(1), size, keys.dim(3)}, keys.dtype());
    auto valueBlock = arrays::zeros({keys.dim(0), keys.dim(1), size, values.dim(3)}, values.dtype());
    if (keys_.valid()) {
      keys_ = arrays::concatenate({keys_, keyBlock}, 2);
      values_ = arrays::concatenate({values_, valueBlock}, 2);
    } else {
      keys_ = std::move(keyBlock);
      values_ = std::move(valueBlock);
    }
  }

  // A preceding chunk can leave the buffer too long. It is in time order then, so dropping the
  // excess after the prefix removes the oldest positions, and slot keep_ becomes the oldest one
  // left and the next to overwrite.
  const std::int64_t excess = keys_.dim(2) - maxCacheSize_;
  if (excess > 0) {
    keys_ = trimmedBuffer(excess, keys_);
    values_ = trimmedBuffer(excess, values_);
    idx_ = keep_;
    wrappedFlag_ = true;
  } else if (idx_ == maxCacheSize_) {
    idx_ = keep_;
    wrappedFlag_ = true;
  }

  const std::int64_t n = keys.dim(2);
  keys_ = arrays::sliceUpdateAxis(std::move(keys_), keys, 2, idx_, idx_ + n);
  values_ = arrays::sliceUpdateAxis(std::move(values_), values, 2, idx_, idx_ + n);
  offset_ += n;
  idx_ += n;

  // Before wrapping, the zero padding must stay out of attention; afterwards every slot is live
  // and the result comes back in ring order.
  if (!wrapped() && idx_ < keys_.dim(2)) return {part(keys_, 0, idx_), part(values_, 0, idx_)};
  return {keys_, values_};
}

std::vector<arrays::Array> RotatingKVCache::innerState() const {
  if (!keys_.valid()) return {};
  return {keys_, values_};
}

std::vector<arrays::Array> RotatingKVCache::state() const {
  if (!keys_.valid()) return {};
  // The padding is not saved, so for an unwrapped cache idx_ equals the length of the returned
  // arrays and the next single write after a restore grows them again.
  if (!wrapped() && idx_ < keys_.dim(2)) return {part(keys_, 0, idx_), part(values_, 0, idx_)};
  return {keys_, values_};
}

// Replaces the arrays only; idx_, offset_ and the flag stay stale until setMetaState() supplies
// the matching values.
void RotatingKVCache::setState(std::vector<arrays::Array> state) {
  if (state.size() != 2) stopOnCacheMisuse("RotatingKVCache state must have exactly 2 arrays");
  keys_ = std::move(state[0]);
  values_ = std::move(state[1]);
}

// Writes the result of wrapped(), not the raw flag, so a cache restored without a flag is saved
// with a definite one.
std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_),       std::to_string(maxCacheSize_), std::to_string(step_),
          std::to_string(offset_),     std::to_string(idx_),          std::string(capacityOriginName(capacityOrigin_)),
          wrapped() ? "true" : "false"};
}

// Every value is parsed and checked before the first member is assigned. Five values leave the
// origin at modelNative, and fewer than seven leave the flag unset, which makes wrapped() infer
// it.
void RotatingKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() < 5 || metaState.size() > 7)
    stopOnCacheMisuse("RotatingKVCache metaState must have 5 to 7 values");
  auto keep = parseMetaStateInteger(metaState[0]);
  auto step = parseMetaStateInteger(metaState[2]);
  auto offset = parseMetaStateInteger(metaState[3]);
  auto idx = parseMetaStateInteger(metaState[4]);
  if (!keep || !step || !offset || !idx) stopOnCacheMisuse("Failed to convert metaState values to integers");
  if (metaState[1] == "None")
    stopOnCacheMisuse("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  auto maxSize = parseMetaStateInteger(metaState[1]);
  if (!maxSize) stopOnCacheMisuse(("Failed to convert maxCacheSize '" + metaState[1] + "' to integer").c_str());

  std::optional<CapacityOrigin> origin = CapacityOrigin::modelNative;
  if (metaState.size() >= 6) {
    if (metaState[5] == "modelNative")
      origin = CapacityOrigin::modelNative;
    else if (metaState[5] == "requested")
      origin = CapacityOrigin::requested;
    else
      stopOnCacheMisuse(("Invalid RotatingKVCache capacity origin '" + metaState[5] + "'").c_str());
  }
  std::optional<bool> wrappedFlag;
  if (metaState.size() == 7) {
    if (metaState[6] == "true")
      wrappedFlag = true;
    else if (metaState[6] == "false")
      wrappedFlag = false;
    else
      stopOnCacheMisuse(("Invalid RotatingKVCache wrapped flag '" + metaState[6] + "'").c_str());
  }
  keep_ = *keep;
  maxCacheSize_ = *maxSize;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
  capacityOrigin_ = *origin;
  wrappedFlag_ = wrappedFlag;
}

std::int64_t RotatingKVCache::trim(std::int64_t n) {
  if (n <= 0 || !keys_.valid()) return 0;
  wrappedFlag_ = wrapped();
  const std::int64_t capacity = keys_.dim(2);
  const std::int64_t held = *wrappedFlag_ ? capacity : idx_;
  // Fewer positions held than offset_ means some were evicted, and then the keep prefix may not be
  // removed. With 8 held, offset_ 20 and keep_ 2, at most 6 can go; without evictions the cache
  // can be trimmed to nothing.
  const std::int64_t protectedCount = held < offset_ ? std::min(held, keep_) : 0;
  const std::int64_t trimmable = held - protectedCount;
  if (trimmable <= 0) return 0;
  const std::int64_t removed = std::min(trimmable, n);
  const std::int64_t newLength = held - removed;
  // A wrapped ring must be unrolled before its newest positions can be cut from the end. An
  // overlong buffer is cut too, or the next single write would count the removed slots as excess
  // and drop old positions in their place. Otherwise lowering idx_ is enough and the slots are
  // reused.
  if (*wrappedFlag_ || capacity > maxCacheSize_) {
    keys_ = part(temporalOrder(keys_), 0, newLength);
    values_ = part(temporalOrder(values_), 0, newLength);
  }
  idx_ = newLength;
  offset_ -= removed;
  wrappedFlag_ = false;
  return removed;
}

AttentionMaskMode RotatingKVCache::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize,
                                            bool returnArray) const {
  const bool isWrapped = wrapped();
  if (n >= 2) {
    const std::int64_t window = windowSize.value_or(maxCacheSize_);
    // Matches updateConcat(), which keeps at most maxCacheSize_ - 1 old positions ahead of a
    // chunk. With a capacity of 8 and idx_ 3, a chunk of 4 fits the window and needs no array,
    // while one of 6 does.
    const std::int64_t old = std::min(isWrapped ? maxCacheSize_ : idx_, maxCacheSize_ - 1);
    if (window < n + old || returnArray) return AttentionMaskMode::array(createCausalMask(n, old, window));
    return AttentionMaskMode::causal();
  }
  if (!windowSize) return AttentionMaskMode::none();
  const std::int64_t window = *windowSize;
  // No mask is needed when everything the buffer can hold lies inside the window.
  if (offset_ < window || window >= maxCacheSize_) return AttentionMaskMode::none();
  // Counts the slots as they will be after the coming write, hence idx_ + 1 while the buffer is
  // still filling.
  const std::int64_t slots = isWrapped ? maxCacheSize_ : (idx_ < maxCacheSize_ ? idx_ + 1 : maxCacheSize_);
  // Moves the newest mask entry onto the slot about to be written. With 8 slots, idx_ 5 and a
  // window of 3, shift is 6 and entries 5, 6 and 7 land on slots 3, 4 and 5.
  const std::int64_t shift = (idx_ < maxCacheSize_ ? idx_ : 0) + 1;
  std::vector<bool> mask(static_cast<std::size_t>(slots));
  // Slot i of the unrolled mask (true for the last `window`) lands at
  // (i + shift) mod slots.
  for (std::int64_t i = 0; i < slots; ++i) mask[static_cast<std::size_t>((i + shift) % slots)] = i >= slots - window;
  return AttentionMaskMode::array(arrays::Array(mask, {slots}));
}

// An empty cache copies only its counters. The metadata also carries the capacity origin and the
// flag, which the constructor does not take.
std::shared_ptr<KVCache> RotatingKVCache::copy() const {
  auto result = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_);
  auto contents = state();
  if (!contents.empty()) result->setState({arrays::copy(contents[0]), arrays::copy(contents[1])});
  result->setMetaState(metaState());
  return result;
}

// Throws, unlike the misuse checks above, so a caller can catch it and keep the cache unquantised.
std::shared_ptr<QuantizedKVCache> RotatingKVCache::toQuantized(std::int64_t, std::int64_t) const {
  throw KVCacheError(
      "RotatingKVCache quantization is not implemented because its temporal ordering requires dedicated handling.");
}

std::string RotatingKVCache::debugDescription() const {
  return "RotatingKVCache offset: " + std::to_string(offset_) + ", maxSize: " + std::to_string(maxCacheSize_) +
         ", keep: " + std::to_string(keep_) + ", idx: " + std::to_string(idx_) +
         ", wrapped: " + (wrapped() ? "true" : "false");
}

}  // namespace LMCommon
