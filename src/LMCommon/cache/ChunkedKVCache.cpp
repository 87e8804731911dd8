/*
 * Stores keys and values in a buffer that grows in steps and can lose its front, while offset_
 * goes on counting absolute positions. Slot p holds position startPosition_ + p, and offset_ -
 * startPosition_ is the number of valid slots; slots after those are spare. Updating, trimming and
 * saving all convert through that difference, so the two fields must move consistently.
 */
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheError.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>

#include <algorithm>

namespace LMCommon {

std::shared_ptr<QuantizedKVCache> ChunkedKVCache::toQuantized(std::int64_t groupSize, std::int64_t bits) const {
  if (startPosition_ > 0)
    throw KVCacheError("ChunkedKVCache quantization is not implemented once its oldest positions have been dropped.");
  return KVCacheSimple::toQuantized(groupSize, bits);
}

void ChunkedKVCache::maybeTrimFront() {
  if (!keys_.valid() || !chunkSize_) return;
  const std::int64_t length = keys_.dim(2);
  if (length < *chunkSize_) return;
  // With a chunk smaller than the unused tail the plain cut would pass the
  // last valid position; it stops there instead.
  const std::int64_t drop = std::min(length - *chunkSize_, offset_ - startPosition_);
  if (drop <= 0) return;
  // offset_ stays as it is, so advancing the start by the dropped amount keeps each remaining slot
  // at its absolute position.
  startPosition_ += drop;
  keys_ = arrays::sliceAxis(keys_, 2, drop, length);
  if (values_.valid()) values_ = arrays::sliceAxis(values_, 2, drop, values_.dim(2));
}

std::pair<arrays::Array, arrays::Array> ChunkedKVCache::update(const arrays::Array& keys, const arrays::Array& values) {
  const std::int64_t first = offset_ - startPosition_;
  const std::int64_t n = keys.dim(2);
  if (!keys_.valid() || first + n > keys_.dim(2)) {
    // Rounds the new positions up to whole steps: with a step of 256, 300 positions reserve 512
    // slots.
    const std::int64_t grow = ((step_ + n - 1) / step_) * step_;
    auto keyBlock = arrays::zeros({keys.dim(0), keys.dim(1), grow, keys.dim(3)}, keys.dtype());
    auto valueBlock = arrays::zeros({keys.dim(0), keys.dim(1), grow, values.dim(3)}, values.dtype());
    if (keys_.valid() && values_.valid()) {
      // Spare slots are cut so that the new block follows the last valid one. With step 4, 6 of 8
      // slots valid and 3 new positions, the buffer becomes 6 + 4 = 10 slots, and slots 6 to 8 are
      // written.
      if (first % step_ != 0) {
        keys_ = arrays::sliceAxis(keys_, 2, 0, first);
        values_ = arrays::sliceAxis(values_, 2, 0, first);
      }
      keys_ = arrays::concatenate({keys_, keyBlock}, 2);
      values_ = arrays::concatenate({values_, valueBlock}, 2);
    } else {
      keys_ = std::move(keyBlock);
      values_ = std::move(valueBlock);
    }
  }
  offset_ += n;
  const std::int64_t end = offset_ - startPosition_;
  keys_ = arrays::sliceUpdateAxis(std::move(keys_), keys, 2, first, end);
  values_ = arrays::sliceUpdateAxis(std::move(values_), values, 2, first, end);
  return {arrays::sliceAxis(keys_, 2, 0, end), arrays::sliceAxis(values_, 2, 0, end)};
}

std::int64_t ChunkedKVCache::trim(std::int64_t n) {
  // Positions dropped from the front cannot be taken back. With offset 10 and start 4, trimming 8
  // removes 6. The buffer is untouched, and the next update overwrites the freed slots.
  const std::int64_t removed = std::min(n, offset_ - startPosition_);
  offset_ -= removed;
  return removed;
}

std::shared_ptr<KVCache> ChunkedKVCache::copy() const {
  auto result = std::make_shared<ChunkedKVCache>(chunkSize_);
  // The step is not part of metaState, so it is carried over separately.
  result->step_ = step_;
  auto contents = state();
  if (!contents.empty()) result->setState({arrays::copy(contents[0]), arrays::copy(contents[1])});
  // Must follow setState, which starts counting at 0. Six valid slots with start 4 first give
  // offset 6, then 10 once the start is applied.
  result->setMetaState(metaState());
  return result;
}

std::vector<arrays::Array> ChunkedKVCache::state() const {
  if (!keys_.valid()) return {};
  const std::int64_t valid = offset_ - startPosition_;
  return {arrays::sliceAxis(keys_, 2, 0, valid), arrays::sliceAxis(values_, 2, 0, valid)};
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize_ ? std::to_string(*chunkSize_) : "None", std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 2) stopOnCacheMisuse("ChunkedKVCache metaState must have exactly 2 values");
  chunkSize_ = metaState[0] == "None" ? std::nullopt : parseMetaStateInteger(metaState[0]);
  // Has to be read before startPosition_ changes, or the valid count would be lost. A start that
  // does not parse becomes 0, and the offset then equals the valid count.
  const std::int64_t valid = offset_ - startPosition_;
  startPosition_ = parseMetaStateInteger(metaState[1]).value_or(0);
  offset_ = startPosition_ + valid;
}

}  // namespace LMCommon
