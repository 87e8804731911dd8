/*
 * Flattens nested cache lists into leaves, classifies each by its dynamic type, and from that
 * judges whether a configuration fits, reports the state of each layer and counts processed
 * tokens. A leaf's path holds its index in the top list followed by its index in each nested list,
 * and it is the key that ties the leaf to the set of protected paths. That set depends on a leaf's
 * position among the others, so it is computed from the full leaf list before single leaves are
 * judged. Validation and status reports share the same compatibility test, and nothing here
 * converts a cache.
 */
#include <LMCommon/cache/KVCacheLeaf.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheLayerKind.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <algorithm>
#include <limits>

namespace LMCommon {
namespace {

using Strategy = KVCacheConfiguration::Strategy;
using Status = KVCacheLayerStatus;

// Walks depth first with one shared path: each index is pushed before the descent and popped after
// it, and a leaf stores a copy. A list in slot 2 with two plain children gives the paths 2,0 and
// 2,1; an empty list gives no leaf.
void collectLeaves(const std::shared_ptr<KVCache>& cache, KVCacheLeafPath& path, std::vector<KVCacheLeaf>& out) {
  if (const auto* list = dynamic_cast<const CacheList*>(cache.get())) {
    for (std::size_t j = 0; j < list->size(); ++j) {
      path.push_back(j);
      collectLeaves((*list)[j], path, out);
      path.pop_back();
    }
    return;
  }
  out.push_back({path, cache});
}

// Head dimensions (last axis) of the stored keys and values, when both exist.
std::optional<std::pair<std::int64_t, std::int64_t>> headDimensions(const KVCache& cache) {
  // Takes the first two state arrays as keys and values. The rank test comes before dim(-1)
  // because a scalar has no last axis.
  auto inner = cache.innerState();
  if (inner.size() < 2 || !inner[0].valid() || !inner[1].valid() || inner[0].ndim() == 0 || inner[1].ndim() == 0)
    return std::nullopt;
  return std::make_pair(inner[0].dim(-1), inner[1].dim(-1));
}

// Tells whether a simple leaf could be converted under the strategy, judged by head dimensions
// alone. How many positions the leaf holds is left to the caller.
bool simpleShapeFits(const KVCache& cache, const Strategy& strategy, bool isProtected) {
  auto dims = headDimensions(cache);
  // Nothing is stored yet, so there is no shape to object to. Returning false here would make the
  // strict policies reject a cache that has not been filled.
  if (!dims) return true;
  const auto [keyDim, valueDim] = *dims;
  if (const auto* affine = std::get_if<AffineKVCacheConfiguration>(&strategy.storage))
    return resolveQuantizationGroupSize(affine->groupSize(), keyDim, valueDim).has_value();
  if (const auto* turbo = std::get_if<TurboQuantKVCacheConfiguration>(&strategy.storage)) {
    // Coded values use a codec made for the key head dimension.
    if (!isProtected && keyDim != valueDim) return false;
    // Affine storage comes into play for 8-bit keys or for a protected leaf, and only then must a
    // group size be found, starting from 64. With other key widths an unprotected leaf has already
    // passed on equal dimensions.
    if (!isProtected && turbo->keyPrecision().bitWidth() != 8) return true;
    return resolveQuantizationGroupSize(64, keyDim, valueDim).has_value();
  }
  if (const auto* varn = std::get_if<VarianceNormalizedKVCacheConfiguration>(&strategy.storage))
    return varianceNormalizedLayoutFits(keyDim, valueDim, varn->tileSize());
  return true;
}

bool isFullPrecision(const Strategy& strategy) {
  return std::holds_alternative<Strategy::FullPrecision>(strategy.storage);
}
bool isTurboQuant(const Strategy& strategy) {
  return std::holds_alternative<TurboQuantKVCacheConfiguration>(strategy.storage);
}

std::set<KVCacheLeafPath> protectedPathsFor(const std::vector<KVCacheLeaf>& leaves, const Strategy& strategy) {
  const auto* turbo = std::get_if<TurboQuantKVCacheConfiguration>(&strategy.storage);
  if (!turbo) return {};
  return boundaryProtectedLeafPaths(leaves, turbo->keyPrecision().bitWidth(), turbo->valuePrecision().bitWidth());
}

// Rotating caches are tested before maxSize because they record whether their limit was requested
// or set by the model. Other caches that report a limit count as implementationDefined, and
// state-space leaves have no capacity source.
std::optional<Status::CapacitySource> capacitySource(const KVCacheLeaf& leaf, KVCacheLeafKind kind) {
  if (kind == KVCacheLeafKind::stateSpace) return std::nullopt;
  if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(leaf.cache.get()))
    return rotating->capacityOrigin() == RotatingKVCache::CapacityOrigin::requested
               ? Status::CapacitySource::requested
               : Status::CapacitySource::modelDefined;
  return leaf.cache->maxSize() ? Status::CapacitySource::implementationDefined : Status::CapacitySource::unbounded;
}

// Reports what a leaf is now against what the strategy asks for. The resolved strategy names the
// storage currently in use, so a simple leaf waiting for compression still reports full precision.
KVCacheLayerStatus layerStatus(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                               const std::set<KVCacheLeafPath>& protectedPaths) {
  const auto kind = leaf.cacheKind();
  const auto& strategy = configuration.strategy;
  const auto fullPrecision = KVCacheStrategyIdentifier::fullPrecision();
  const auto affine = KVCacheStrategyIdentifier::affine();
  Status status{leaf.path,   layerKind(*leaf.cache), capacitySource(leaf, kind), Status::State::active, std::nullopt,
                std::nullopt};
  auto set = [&status](Status::State state, std::optional<Status::Reason> reason,
                       std::optional<KVCacheStrategyIdentifier> resolved) {
    status.state = state;
    status.reason = reason;
    status.resolvedStrategy = std::move(resolved);
  };
  switch (kind) {
    case KVCacheLeafKind::stateSpace:
      set(Status::State::notApplicable, Status::Reason::nonAttentionState, std::nullopt);
      break;
    // Conversions touch only simple leaves, so a rotating window stays at full precision under a
    // compressed strategy and is reported as skipped, not pending.
    case KVCacheLeafKind::rotating:
      if (isFullPrecision(strategy))
        set(Status::State::active, std::nullopt, fullPrecision);
      else
        set(Status::State::skipped, Status::Reason::slidingWindow, fullPrecision);
      break;
    // Shape is tested before offset, so a leaf that cannot be converted is never reported as
    // pending. With a start of 100, a fitting leaf at offset 100 is pending. One still simple at
    // 101 is past its due point and is reported as skipped.
    case KVCacheLeafKind::simple:
      if (isFullPrecision(strategy))
        set(Status::State::active, std::nullopt, fullPrecision);
      else if (!leaf.isCompatible(configuration, protectedPaths).value_or(false))
        set(Status::State::skipped, Status::Reason::unsupportedShape, fullPrecision);
      else if (leaf.cache->offset() <= strategy.compressionStart())
        set(Status::State::pending, Status::Reason::awaitingCompressionStart, fullPrecision);
      else
        set(Status::State::skipped, Status::Reason::unsupportedShape, fullPrecision);
      break;
    // An affine leaf under the codebook strategy is active only at a protected path. Elsewhere it
    // was made for another strategy and is reported as skipped.
    case KVCacheLeafKind::quantized:
      if (std::holds_alternative<AffineKVCacheConfiguration>(strategy.storage))
        set(Status::State::active, std::nullopt, affine);
      else if (isTurboQuant(strategy) && protectedPaths.count(leaf.path))
        set(Status::State::active, Status::Reason::boundaryProtection, affine);
      else
        set(Status::State::skipped, Status::Reason::differentStrategy, affine);
      break;
    // This cache kind can exist before its contents are compressed, so the type alone does not
    // prove the strategy is active; isCompressed decides between active and pending.
    case KVCacheLeafKind::turboQuant:
      if (!isTurboQuant(strategy))
        set(Status::State::skipped, Status::Reason::differentStrategy, KVCacheStrategyIdentifier::turboQuant());
      else if (static_cast<const TurboQuantKVCache&>(*leaf.cache).isCompressed())
        set(Status::State::active, std::nullopt, KVCacheStrategyIdentifier::turboQuant());
      else
        set(Status::State::pending, Status::Reason::awaitingCompressionStart, KVCacheStrategyIdentifier::turboQuant());
      break;
    case KVCacheLeafKind::varianceNormalized:
      if (std::holds_alternative<VarianceNormalizedKVCacheConfiguration>(strategy.storage))
        set(Status::State::active, std::nullopt, KVCacheStrategyIdentifier::varianceNormalized());
      else
        set(Status::State::skipped, Status::Reason::differentStrategy, KVCacheStrategyIdentifier::varianceNormalized());
      break;
    case KVCacheLeafKind::other: set(Status::State::skipped, Status::Reason::unsupportedShape, std::nullopt); break;
  }
  return status;
}

}  // namespace

// A dynamic_cast also matches derived classes, so the first test that succeeds decides. A new
// cache type derived from one of these needs its own test above that of its base, or it will be
// classified as the base.
KVCacheLeafKind KVCacheLeaf::cacheKind() const {
  const KVCache* c = cache.get();
  if (dynamic_cast<const ArraysCache*>(c)) return KVCacheLeafKind::stateSpace;  // MambaCache included
  if (dynamic_cast<const RotatingKVCache*>(c)) return KVCacheLeafKind::rotating;
  if (dynamic_cast<const VarianceNormalizedKVCache*>(c)) return KVCacheLeafKind::varianceNormalized;
  if (dynamic_cast<const TurboQuantKVCache*>(c)) return KVCacheLeafKind::turboQuant;
  if (dynamic_cast<const QuantizedKVCache*>(c)) return KVCacheLeafKind::quantized;
  if (dynamic_cast<const KVCacheSimple*>(c)) return KVCacheLeafKind::simple;  // ChunkedKVCache included
  return KVCacheLeafKind::other;
}

// The result has three values: true, false, and empty for state-space leaves, to which a storage
// strategy does not apply. Callers must not read empty as a misfit.
std::optional<bool> KVCacheLeaf::isCompatible(const KVCacheConfiguration& configuration,
                                              const std::set<KVCacheLeafPath>& protectedPaths) const {
  const auto& strategy = configuration.strategy;
  const bool full = isFullPrecision(strategy);
  const bool isProtected = protectedPaths.count(path) > 0;
  switch (cacheKind()) {
    case KVCacheLeafKind::stateSpace: return std::nullopt;
    case KVCacheLeafKind::rotating:
    case KVCacheLeafKind::other: return full;
    case KVCacheLeafKind::simple: return full || simpleShapeFits(*cache, strategy, isProtected);
    case KVCacheLeafKind::quantized:
      if (std::holds_alternative<AffineKVCacheConfiguration>(strategy.storage)) return true;
      // The codebook strategy stores its protected leaves in affine form, so an affine leaf fits
      // there and nowhere else under that strategy.
      return isTurboQuant(strategy) && isProtected;
    case KVCacheLeafKind::turboQuant: return isTurboQuant(strategy);
    case KVCacheLeafKind::varianceNormalized:
      return std::holds_alternative<VarianceNormalizedKVCacheConfiguration>(strategy.storage);
  }
  return false;
}

std::vector<KVCacheLeaf> kvCacheLeaves(const KVCacheList& caches) {
  std::vector<KVCacheLeaf> leaves;
  KVCacheLeafPath path;
  for (std::size_t i = 0; i < caches.size(); ++i) {
    // Resets the path to a single index for each top-level cache before the walk extends it.
    path.assign(1, i);
    collectLeaves(caches[i], path, leaves);
  }
  return leaves;
}

std::set<KVCacheLeafPath> boundaryProtectedLeafPaths(const std::vector<KVCacheLeaf>& leaves, std::int64_t keyPrecision,
                                                     std::int64_t valuePrecision) {
  // Widths 0 and 8 do not count as codebook keys. Together with values wider than 2 bits they need
  // no protection, as with keys 8 and values 3.
  const bool codebookKeys = keyPrecision >= 1 && keyPrecision <= 7;
  if (!codebookKeys && valuePrecision > 2) return {};
  std::vector<const KVCacheLeaf*> candidates;
  for (const auto& leaf : leaves) {
    auto kind = leaf.cacheKind();
    // All three kinds are counted so that a leaf keeps its place in the order when it changes from
    // simple to a compressed form. Otherwise the protected set would shift during a generation.
    if (kind == KVCacheLeafKind::turboQuant || kind == KVCacheLeafKind::quantized || kind == KVCacheLeafKind::simple)
      candidates.push_back(&leaf);
  }
  // A lone candidate would be first and last at once, so it is not protected. The return also
  // keeps the indexing below in range when there are no candidates.
  if (candidates.size() < 2) return {};
  // Number of leaves protected at each end. With six candidates it is 2, which picks indices 0, 5,
  // 1 and 4 and leaves 2 and 3 to the codebook; with three it is 1, which leaves only the middle
  // one.
  const std::size_t c = candidates.size() > 3 ? 2 : 1;
  std::set<KVCacheLeafPath> paths;
  for (std::size_t i = 0; i < c; ++i) {
    paths.insert(candidates[i]->path);
    paths.insert(candidates[candidates.size() - 1 - i]->path);
  }
  return paths;
}

// Checks capacity first and strategy second, and throws at the first part that fails. The caches
// are only read, so a failed check leaves them as they were.
void validateKVCacheConfiguration(const KVCacheList& caches, const KVCacheConfiguration& configuration) {
  const auto leaves = kvCacheLeaves(caches);
  if (const auto& capacity = configuration.capacity) {
    std::int64_t mismatches = 0;
    for (const auto& leaf : leaves) {
      const auto kind = leaf.cacheKind();
      if (kind == KVCacheLeafKind::stateSpace) continue;
      const auto* rotating = dynamic_cast<const RotatingKVCache*>(leaf.cache.get());
      // A requested capacity needs a rotating cache in every leaf that is not state-space.
      // Rotating leaves whose size the model defined are accepted whatever that size is; only
      // those built from a request must match both numbers.
      if (!rotating) {
        ++mismatches;
      } else if (rotating->capacityOrigin() == RotatingKVCache::CapacityOrigin::requested &&
                 (rotating->maxSize() != capacity->maxTokens() ||
                  rotating->keep() != capacity->preservedPrefixTokens())) {
        ++mismatches;
      }
    }
    if (mismatches > 0) throw KVCacheConfigurationError::incompatibleCapacity(capacity->maxTokens(), mismatches);
  }

  const auto& strategy = configuration.strategy;
  const auto identifier = strategy.identifier().rawValue;
  // Compressed leaves are never converted back, so full precision cannot be met once one exists.
  // This fails under each compatibility policy, including allowPartial.
  if (isFullPrecision(strategy)) {
    std::int64_t compressed = 0;
    for (const auto& leaf : leaves) {
      auto kind = leaf.cacheKind();
      if (kind == KVCacheLeafKind::quantized || kind == KVCacheLeafKind::turboQuant ||
          kind == KVCacheLeafKind::varianceNormalized)
        ++compressed;
    }
    if (compressed > 0) throw KVCacheConfigurationError::incompatibleLayers(identifier, compressed);
    return;
  }

  const auto protectedPaths = protectedPathsFor(leaves, strategy);
  std::int64_t compatible = 0, incompatible = 0;
  for (const auto& leaf : leaves) {
    auto fits = leaf.isCompatible(configuration, protectedPaths);
    // An empty answer is left out of both counts, so state-space layers neither satisfy nor break
    // a policy.
    if (!fits) continue;
    ++(*fits ? compatible : incompatible);
  }
  using Policy = KVCacheConfiguration::CompatibilityPolicy;
  switch (configuration.compatibility) {
    case Policy::allowPartial: return;
    case Policy::requireAtLeastOneLayer:
      if (compatible == 0) throw KVCacheConfigurationError::noCompatibleLayers(identifier);
      return;
    case Policy::requireAllLayers:
      // Tested before the misfit count, so a cache with no fitting leaf gets the same error under
      // both strict policies. A list made up only of state-space leaves also ends here.
      if (compatible == 0) throw KVCacheConfigurationError::noCompatibleLayers(identifier);
      if (incompatible > 0) throw KVCacheConfigurationError::incompatibleLayers(identifier, incompatible);
      return;
  }
}

std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(const KVCacheList& caches, const KVCachePlan& plan) {
  // Without a configuration the default applies, which is full precision. Any compressed leaf is
  // then reported as skipped with differentStrategy.
  const KVCacheConfiguration configuration = plan.configuration.value_or(KVCacheConfiguration{});
  const auto leaves = kvCacheLeaves(caches);
  const auto protectedPaths = protectedPathsFor(leaves, configuration.strategy);
  std::vector<KVCacheLayerStatus> statuses;
  statuses.reserve(leaves.size());
  for (const auto& leaf : leaves) statuses.push_back(layerStatus(leaf, configuration, protectedPaths));
  return statuses;
}

// Takes the smallest offset, so the count never exceeds what any counted leaf has processed. With
// attention leaves at 12 and 10 and a state-space leaf at 0 the result is 10.
std::int64_t kvCacheProcessedTokenCount(const KVCacheList& caches) {
  const auto leaves = kvCacheLeaves(caches);
  if (leaves.empty()) return 0;
  std::optional<std::int64_t> attention, all;
  for (const auto& leaf : leaves) {
    const auto offset = leaf.cache->offset();
    // value_or(offset) starts the minimum from the first leaf, so no artificial starting value is
    // needed.
    all = std::min(all.value_or(offset), offset);
    if (leaf.cacheKind() != KVCacheLeafKind::stateSpace) attention = std::min(attention.value_or(offset), offset);
  }
  // State-space offsets decide only when there is no other leaf. Reading all is valid because the
  // early return has ruled out an empty list.
  return attention ? *attention : *all;
}

}  // namespace LMCommon
