/*
 * Holds the keys and values of one round beside a shared rotating cache, so that rejected
 * positions never reach its ring. update() only extends the staged arrays and returns them behind
 * the live window; commit() then writes the accepted prefix through the live cache's update() and
 * empties the stage. Both staged arrays are set and cleared together, and their length is added to
 * the live offset.
 */
#include <LMCommon/cache/RotatingStagedKVCache.hpp>

#include <arrays/Layout.hpp>

#include <algorithm>

namespace LMCommon {

RotatingStagedKVCache::RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live) : live_(std::move(live)) {
  if (!live_) stopOnCacheMisuse("RotatingStagedKVCache needs a live rotating cache");
}

void RotatingStagedKVCache::clearStaged() {
  stagedKeys_.reset();
  stagedValues_.reset();
}

void RotatingStagedKVCache::commit(std::int64_t retaining) {
  if (!stagedKeys_ || !stagedValues_) {
    clearStaged();
    return;
  }
  // Limits the request to what is staged: with 4 staged, 9 keeps 4, 2 keeps the first 2, and -1
  // keeps none and leaves the live cache untouched.
  const std::int64_t kept = std::min(stagedPositionCount(), std::max<std::int64_t>(retaining, 0));
  if (kept == 0) {
    clearStaged();
    return;
  }
  auto keys = arrays::sliceAxis(*stagedKeys_, 2, 0, kept);
  auto values = arrays::sliceAxis(*stagedValues_, 2, 0, kept);
  // The live cache's own update pins its wrapped flag, then writes one
  // position in place or appends several in time order.
  live_->update(keys, values);
  clearStaged();
}

std::pair<arrays::Array, arrays::Array> RotatingStagedKVCache::attentionView(const arrays::Array& keys,
                                                                             const arrays::Array& values) const {
  // One position less than the capacity, the same history updateConcat() keeps ahead of a chunk.
  // With a capacity of 8, a long-filled live cache, no keep prefix and 3 staged positions,
  // attention gets 7 + 3 = 10.
  const std::int64_t capacity = *live_->maxSize();
  std::int64_t window = 0;
  if (__builtin_sub_overflow(capacity, std::int64_t{1}, &window))
    stopOnCacheMisuse("RotatingStagedKVCache: window length overflows");
  window = std::min(window, live_->offset());
  // Reached with an empty live cache or a capacity of 1, where no history fits beside the new
  // position.
  if (window < 1) return {keys, values};
  auto recent = live_->recentWindow(window);
  if (!recent) return {keys, values};
  return {arrays::concatenate({recent->first, keys}, 2), arrays::concatenate({recent->second, values}, 2)};
}

std::vector<arrays::Array> RotatingStagedKVCache::innerState() const {
  auto out = live_->innerState();
  if (stagedKeys_) out.push_back(*stagedKeys_);
  if (stagedValues_) out.push_back(*stagedValues_);
  return out;
}

std::int64_t RotatingStagedKVCache::offset() const {
  std::int64_t total = 0;
  if (__builtin_add_overflow(live_->offset(), stagedPositionCount(), &total))
    stopOnCacheMisuse("RotatingStagedKVCache: offset overflows");
  return total;
}

// Returns the view over all positions staged in this round, not just the ones passed in, so
// repeated calls see each other's positions.
std::pair<arrays::Array, arrays::Array> RotatingStagedKVCache::update(const arrays::Array& keys,
                                                                      const arrays::Array& values) {
  stagedKeys_ = stagedKeys_ ? arrays::concatenate({*stagedKeys_, keys}, 2) : keys;
  stagedValues_ = stagedValues_ ? arrays::concatenate({*stagedValues_, values}, 2) : values;
  return attentionView(*stagedKeys_, *stagedValues_);
}

void RotatingStagedKVCache::setState(std::vector<arrays::Array> state) {
  const std::string message = "RotatingStagedKVCache is round-scoped and cannot be restored from state (" +
                              std::to_string(state.size()) + " arrays)";
  stopOnCacheMisuse(message.c_str());
}

void RotatingStagedKVCache::setMetaState(std::vector<std::string> metaState) {
  const std::string message = "RotatingStagedKVCache is round-scoped and cannot be restored from metaState (" +
                              std::to_string(metaState.size()) + " values)";
  stopOnCacheMisuse(message.c_str());
}

std::shared_ptr<KVCache> RotatingStagedKVCache::copy() const {
  stopOnCacheMisuse("RotatingStagedKVCache is round-scoped and cannot be copied");
}

}  // namespace LMCommon
