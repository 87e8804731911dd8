/*
 * Supplies the default behaviour of a cache, the causal mask builder and small helpers for cache
 * contents and saved scalars. The createAttentionMask() overloads choose between no mask, the
 * symbolic causal mode and an explicit boolean array. With a single cache the choice is left to
 * its makeMask(); with a cache list it is made here from the first cache's offset and capacity.
 * Explicit masks come from createCausalMask().
 */
#include <LMCommon/cache/KVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace LMCommon {

void stopOnCacheMisuse(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::abort();
}

std::vector<arrays::Array> cacheStateArrays(const KVCacheList& caches) {
  std::vector<arrays::Array> all;
  // innerState() returns a fresh vector by value, so moving its arrays out leaves the cache's own
  // members alone.
  for (const auto& cache : caches)
    for (auto& array : cache->innerState()) all.push_back(std::move(array));
  return all;
}

std::optional<std::int64_t> parseMetaStateInteger(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // A lone sign or an empty text has no digits and is refused.
  if (i == text.size()) return std::nullopt;
  // Each character is checked first because strtoll would accept leading spaces and silently stop
  // at trailing text such as "12x".
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // strtoll sets errno only on failure, so an older ERANGE must be cleared to tell overflow from
  // success.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::pair<arrays::Array, arrays::Array> BaseKVCache::update(const arrays::Array&, const arrays::Array&) {
  stopOnCacheMisuse("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(std::vector<arrays::Array> state) {
  if (!state.empty()) stopOnCacheMisuse("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(std::vector<std::string> metaState) {
  // An empty list is refused too: the size must be exactly one.
  if (metaState.size() != 1 || !metaState[0].empty())
    stopOnCacheMisuse("This cache has no meta_state but a meta_state was set.");
}

std::shared_ptr<KVCache> BaseKVCache::copy() const { stopOnCacheMisuse("copy() must be implemented by subclass"); }

AttentionMaskMode BaseKVCache::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize,
                                        bool returnArray) const {
  // A single new position gets no mask even when returnArray is set.
  if (n == 1) return AttentionMaskMode::none();
  if (returnArray || (windowSize && *windowSize < n))
    return AttentionMaskMode::array(createCausalMask(n, offset(), windowSize));
  return AttentionMaskMode::causal();
}

arrays::Array createCausalMask(std::int64_t n, std::int64_t offset, std::optional<std::int64_t> windowSize,
                               const std::optional<arrays::Array>& lengths) {
  // With n = 2 and offset = 3, total is 5, the queries are 3 and 4, and the keys are 0 to 4. Query
  // 3 then sees keys 0 to 3. A window of 2 also demands query < key + 2, which leaves it keys 2
  // and 3.
  const std::int64_t total = offset + n;
  auto keys = arrays::arange(std::int64_t{0}, total, 1, arrays::Dtype::Int32);
  auto queries = offset == 0 ? keys : arrays::arange(offset, total, 1, arrays::Dtype::Int32);
  auto column = queries.reshape({n, 1});
  auto row = keys.reshape({1, total});
  auto mask = arrays::greaterEqual(column, row);
  if (windowSize) {
    auto window = arrays::Array::scalar(static_cast<double>(*windowSize), arrays::Dtype::Int32);
    mask = arrays::logicalAnd(mask, arrays::less(column, arrays::add(row, window)));
  }
  if (lengths) {
    // The three size-1 axes let each row's length broadcast over queries and keys; a length of 4
    // hides key 4 and later.
    auto perRow = lengths->reshape({lengths->size(), 1, 1, 1});
    mask = arrays::logicalAnd(mask, arrays::less(row, perRow));
  }
  return mask;
}

AttentionMaskMode createAttentionMask(const arrays::Array& h, const KVCache* cache,
                                      std::optional<std::int64_t> windowSize, bool returnArray) {
  return createAttentionMask(h.dim(1), cache, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(std::int64_t n, const KVCache* cache, std::optional<std::int64_t> windowSize,
                                      bool returnArray) {
  if (cache) return cache->makeMask(n, windowSize, returnArray);
  return BaseKVCache().makeMask(n, windowSize, returnArray);
}

namespace {
std::int64_t firstOffset(const KVCacheList* caches) {
  return caches && !caches->empty() && caches->front() ? caches->front()->offset() : 0;
}
}  // namespace

std::optional<arrays::Array> createAttentionMaskArray(const arrays::Array& h, const KVCacheList* caches) {
  const std::int64_t n = h.dim(1);
  if (n < 2) return std::nullopt;
  return createCausalMask(n, firstOffset(caches));
}

AttentionMaskMode createAttentionMask(const arrays::Array& h, const KVCacheList* caches, bool returnArray) {
  const std::int64_t n = h.dim(1);
  if (n < 2) return AttentionMaskMode::none();
  const std::int64_t offset = firstOffset(caches);
  std::optional<std::int64_t> maxSize;
  if (caches && !caches->empty() && caches->front()) maxSize = caches->front()->maxSize();
  if (maxSize) {
    // The capped offset keeps the mask at no more than maxSize - 1 + n key columns, however long
    // the cache has run. With maxSize 8 and n = 4, offset 2 gives 8 >= 6 and stays causal; offset
    // 20 is capped to 7, and 8 >= 11 fails, so a 4 by 11 windowed mask is built.
    const std::int64_t o = std::min(offset, *maxSize - 1);
    if (!returnArray && *maxSize >= n + o) return AttentionMaskMode::causal();
    return AttentionMaskMode::array(createCausalMask(n, o, maxSize));
  }
  if (returnArray) return AttentionMaskMode::array(createCausalMask(n, offset));
  return AttentionMaskMode::causal();
}

}  // namespace LMCommon
