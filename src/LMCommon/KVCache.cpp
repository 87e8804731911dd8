/*
 * Supplies the base cache's defaults and builds causal masks. update and copy abort unless a
 * subclass overrides them, and the state setters accept only an empty state. makeMask picks no
 * mask, a symbolic causal one or an array from createCausalMask.
 */
#include <LMCommon/KVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon {

// Must not return: update and copy have no return statement after calling it.
void stopOnCacheMisuse(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::abort();
}

std::pair<arrays::Array, arrays::Array> BaseKVCache::update(const arrays::Array&, const arrays::Array&) {
  stopOnCacheMisuse("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(std::vector<arrays::Array> state) {
  if (!state.empty()) stopOnCacheMisuse("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(std::vector<std::string> metaState) {
  // Exactly one empty entry passes; an empty list aborts as well.
  if (metaState.size() != 1 || !metaState[0].empty())
    stopOnCacheMisuse("This cache has no meta_state but a meta_state was set.");
}

std::shared_ptr<KVCache> BaseKVCache::copy() const { stopOnCacheMisuse("copy() must be implemented by subclass"); }

AttentionMaskMode BaseKVCache::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize,
                                        bool returnArray) const {
  // Tested first, so a single new token gets no mask even with a window or returnArray.
  if (n == 1) return AttentionMaskMode::none();
  // A window of 4 needs an array for n = 6 but not for n = 3, whatever the offset.
  if (returnArray || (windowSize && *windowSize < n))
    return AttentionMaskMode::array(createCausalMask(n, offset(), windowSize));
  return AttentionMaskMode::causal();
}

arrays::Array createCausalMask(std::int64_t n, std::int64_t offset, std::optional<std::int64_t> windowSize,
                               const std::optional<arrays::Array>& lengths) {
  const std::int64_t total = offset + n;
  auto keys = arrays::arange(std::int64_t{0}, total, 1, arrays::Dtype::Int32);
  auto queries = offset == 0 ? keys : arrays::arange(offset, total, 1, arrays::Dtype::Int32);
  auto column = queries.reshape({n, 1});
  auto row = keys.reshape({1, total});
  // With offset 2 and n = 2, position 2 sees keys 0 to 2 and position 3 sees keys 0 to 3.
  auto mask = arrays::greaterEqual(column, row);
  if (windowSize) {
    auto window = arrays::Array::scalar(static_cast<double>(*windowSize), arrays::Dtype::Int32);
    // The window counts the position itself: with a window of 2, position 3 sees keys 2 and 3.
    mask = arrays::logicalAnd(mask, arrays::less(column, arrays::add(row, window)));
  }
  if (lengths) {
    // One length per batch row broadcasts the mask to [batch, 1, n, total] and hides keys at or
    // past that length.
    auto perRow = lengths->reshape({lengths->size(), 1, 1, 1});
    mask = arrays::logicalAnd(mask, arrays::less(row, perRow));
  }
  return mask;
}

}  // namespace LMCommon
