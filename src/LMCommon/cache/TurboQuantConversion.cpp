// Conversion of simple layer caches to TurboQuant caches once a layer holds
// more positions than the compression start. The first and last attention
// layers keep an 8-bit affine cache instead when the bit widths are low
// (they carry most of the error), and sliding-window layers are left alone,
// with a notice printed once per process.
#include <LMCommon/cache/TurboQuantConversion.hpp>

#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <arrays/Layout.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace LMCommon {
namespace {

constexpr std::uint64_t kConversionSeed = 42;

std::string pathText(const KVCacheLeafPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + std::to_string(path[i]);
  return out;
}

}  // namespace

std::string turboQuantRotatingLayersNotice(const std::vector<KVCacheLeafPath>& paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? ", " : "") + pathText(paths[i]);
  return "[TurboQuant] KV compression was requested, but layer(s) at index " + joined + " " +
         "use RotatingKVCache (sliding-window) and will stay fp16. TurboQuant only " +
         "compresses non-rotating (global) KV cache layers.";
}

void warnRotatingLayersOnce(const std::vector<KVCacheLeaf>& leaves) {
  std::vector<KVCacheLeafPath> paths;
  for (const auto& leaf : leaves)
    if (leaf.cacheKind() == KVCacheLeafKind::rotating) paths.push_back(leaf.path);
  if (paths.empty()) return;
  static std::mutex mutex;
  static bool shown = false;
  std::lock_guard lock(mutex);
  if (shown) return;
  shown = true;
  std::printf("%s\n", turboQuantRotatingLayersNotice(paths).c_str());
  std::fflush(stdout);
}

std::shared_ptr<KVCache> turboQuantizeLeaf(const std::shared_ptr<KVCache>& leaf, const KVCacheLeafPath& path,
                                           std::int64_t compressionStart, bool& waiting,
                                           const std::set<KVCacheLeafPath>& protectedPaths, std::int64_t keyBits,
                                           std::int64_t valueBits) {
  if (KVCacheLeaf{path, leaf}.cacheKind() != KVCacheLeafKind::simple) return leaf;
  const auto& simple = static_cast<const KVCacheSimple&>(*leaf);
  if (simple.offset() <= compressionStart) {
    waiting = true;
    return leaf;
  }
  const bool stored = simple.keys().valid() && simple.values().valid();
  const std::int64_t keyDim = stored ? simple.keys().dim(3) : 0, valueDim = stored ? simple.values().dim(3) : 0;
  if (protectedPaths.count(path)) {
    try {
      return simple.toQuantized(64, 8);
    } catch (const KVCacheError&) {
      return leaf;  // stays full precision; not waiting
    }
  }
  // Both codecs are built for the key head dimension, so a layer whose
  // values are shaped differently cannot be coded: it stays full precision.
  if (stored && keyDim != valueDim) return leaf;
  std::int64_t groupSize = 64;
  if (keyBits == 8) {
    auto group = stored ? resolveQuantizationGroupSize(64, keyDim, valueDim) : std::nullopt;
    if (!group) return leaf;
    groupSize = *group;
  }
  auto converted =
      std::make_shared<TurboQuantKVCache>(std::max(keyBits, valueBits), keyBits, valueBits, kConversionSeed, groupSize);
  if (stored && simple.offset() >= 1)
    converted->update(arrays::sliceAxis(simple.keys(), 2, 0, simple.offset()),
                      arrays::sliceAxis(simple.values(), 2, 0, simple.offset()));
  return converted;
}

bool maybeTurboQuantizeKVCache(KVCacheList& caches, std::int64_t keyBits, std::int64_t valueBits,
                               std::int64_t compressionStart) {
  const auto leaves = kvCacheLeaves(caches);
  warnRotatingLayersOnce(leaves);
  const auto protectedPaths = boundaryProtectedLeafPaths(leaves, keyBits, valueBits);
  bool waiting = false;
  auto convert = [&](const KVCacheLeafPath& path, const std::shared_ptr<KVCache>& leaf) {
    return turboQuantizeLeaf(leaf, path, compressionStart, waiting, protectedPaths, keyBits, valueBits);
  };
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (auto* list = dynamic_cast<CacheList*>(caches[i].get()))
      list->transformLeaves({i}, convert);
    else
      caches[i] = convert({i}, caches[i]);
  }
  return !waiting;
}

}  // namespace LMCommon
