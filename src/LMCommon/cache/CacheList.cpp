/*
 * Makes a group of caches act as one by passing each operation to the children in order and
 * joining or reducing their answers. State leaves as one flat array list without boundaries;
 * setState finds the boundaries again from what the children hold at that moment, while metaState
 * writes the counts out. The type-to-name mapping used there also lives here. Nested lists need
 * little special handling, because the forwarded calls recurse through the common interface.
 */
#include <LMCommon/cache/CacheList.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

namespace LMCommon {

// The strings end up in saved metadata, so changing one makes new files differ from those already
// written.
std::string cacheClassName(const KVCache& cache) {
  // Subclasses before their bases.
  if (dynamic_cast<const ChunkedKVCache*>(&cache)) return "ChunkedKVCache";
  if (dynamic_cast<const MambaCache*>(&cache)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(&cache)) return "ArraysCache";
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return "RotatingKVCache";
  if (dynamic_cast<const VarianceNormalizedKVCache*>(&cache)) return "VarianceNormalizedKVCache";
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return "QuantizedKVCache";
  if (dynamic_cast<const TurboQuantKVCache*>(&cache)) return "TurboQuantKVCache";
  if (dynamic_cast<const CacheList*>(&cache)) return "CacheList";
  return "KVCache";
}

// Nested lists are changed in place and keep their identity, while leaf pointers are replaced. The
// transform must not return null, because the forwarding methods dereference the children
// unchecked.
void CacheList::transformLeaves(
    const std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>& transform) {
  for (auto& child : caches_) {
    if (auto* nested = dynamic_cast<CacheList*>(child.get()))
      nested->transformLeaves(transform);
    else
      child = transform(child);
  }
}

void CacheList::transformLeaves(
    const std::vector<std::size_t>& prefix,
    const std::function<std::shared_ptr<KVCache>(const std::vector<std::size_t>&, const std::shared_ptr<KVCache>&)>&
        transform) {
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    // Each child starts from a fresh copy of the prefix, so sibling indices do not pile up. With
    // prefix {3}, child 0 of a nested list at index 1 gets {3, 1, 0}.
    auto path = prefix;
    path.push_back(i);
    if (auto* nested = dynamic_cast<CacheList*>(caches_[i].get()))
      nested->transformLeaves(path, transform);
    else
      caches_[i] = transform(path, caches_[i]);
  }
}

std::vector<arrays::Array> CacheList::innerState() const {
  std::vector<arrays::Array> out;
  for (const auto& child : caches_) {
    auto inner = child->innerState();
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

std::pair<arrays::Array, arrays::Array> CacheList::update(const arrays::Array&, const arrays::Array&) {
  stopOnCacheMisuse("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<arrays::Array> CacheList::state() const {
  std::vector<arrays::Array> out;
  for (const auto& child : caches_) {
    auto state = child->state();
    out.insert(out.end(), state.begin(), state.end());
  }
  return out;
}

void CacheList::setState(std::vector<arrays::Array> state) {
  // The counts are taken before any child is written. Children must already hold as many arrays as
  // when the state was saved: a child that is still empty takes none, and arrays beyond the total
  // are ignored.
  std::vector<std::size_t> counts;
  for (const auto& child : caches_) counts.push_back(child->state().size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    // A list shorter than the children's current total is a caller error;
    // each child then gets what is left, possibly less than it held.
    const std::size_t begin = std::min(next, state.size());
    // Both ends are clamped because next can run past the list. With counts 2, 2, 2 and three
    // arrays, the children get two, one and none.
    const std::size_t end = std::min(next + counts[i], state.size());
    caches_[i]->setState(std::vector<arrays::Array>(state.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    state.begin() + static_cast<std::ptrdiff_t>(end)));
    next += counts[i];
  }
}

// The two counts let a reader step over entries of varying length, including a nested list's own
// metaState. A list with one filled ChunkedKVCache of chunk size 512 and nothing dropped gives
// "1", "ChunkedKVCache", "2", "2", "512", "0".
std::vector<std::string> CacheList::metaState() const {
  std::vector<std::string> out{std::to_string(caches_.size())};
  for (const auto& child : caches_) {
    auto meta = child->metaState();
    out.push_back(cacheClassName(*child));
    out.push_back(std::to_string(child->state().size()));
    out.push_back(std::to_string(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
  }
  return out;
}

// One refusing child blocks the whole list, since trimming only some would leave the children at
// different positions. An empty list answers true.
bool CacheList::canTrim(std::int64_t afterAppending) const {
  for (const auto& child : caches_)
    if (!child->canTrim(afterAppending)) return false;
  return true;
}

// The children trim independently and their counts are not compared, so the result speaks for the
// last child only. It is 0 for an empty list.
std::int64_t CacheList::trim(std::int64_t n) {
  std::int64_t last = 0;
  for (const auto& child : caches_) last = child->trim(n);
  return last;
}

// Each child decides what its copy carries; a MambaCache, for instance, leaves its speculative
// checkpoint behind.
std::shared_ptr<KVCache> CacheList::copy() const {
  KVCacheList copies;
  for (const auto& child : caches_) copies.push_back(child->copy());
  return std::make_shared<CacheList>(std::move(copies));
}

// All children receive the same row lengths, and nested lists hand them further down.
void CacheList::prepare(const std::optional<std::vector<std::int64_t>>& lengths) {
  for (const auto& child : caches_) child->prepare(lengths);
}

void CacheList::prepareLengthsArray(const std::optional<arrays::Array>& lengths) {
  for (const auto& child : caches_) child->prepareLengthsArray(lengths);
}

void CacheList::finalize() {
  for (const auto& child : caches_) child->finalize();
}

}  // namespace LMCommon
