/*
 * Builds the status of a whole cache and derives figures from its per-leaf statuses. The leaf
 * statuses are computed first; the capacity result is then judged from them together with the
 * requested capacity and the request's source, which decides how strict the judgement is. The
 * layer counts, the hybrid test and the capacity list are recomputed from the layers on each call,
 * while the capacity disposition and its counts are stored when the status is made.
 */
#include <LMCommon/cache/KVCacheStatus.hpp>

#include <LMCommon/cache/KVCacheLeaf.hpp>

#include <algorithm>
#include <functional>

namespace LMCommon {
namespace {

// Mixes one hash into the running seed. The shifted seed makes the result depend on order, so the
// same parts combined in another sequence generally hash differently.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

template <class E>
std::size_t optionalEnum(const std::optional<E>& e) {
  // Shifts enumerators up by one so that an absent value, 0, stays distinct from the first
  // enumerator.
  return e ? static_cast<std::size_t>(*e) + 1 : 0;
}

template <class Predicate>
std::int64_t countLayers(const std::vector<KVCacheLayerStatus>& layers, Predicate predicate) {
  return static_cast<std::int64_t>(std::count_if(layers.begin(), layers.end(), predicate));
}

}  // namespace

// Folds in the same six fields that the defaulted equality compares; a field added to the struct
// should be added here as well.
std::size_t KVCacheLayerStatus::hash() const {
  std::size_t seed = 0;
  for (auto i : path) combine(seed, i);
  combine(seed, kind.hash());
  combine(seed, optionalEnum(capacitySource));
  combine(seed, static_cast<std::size_t>(state));
  combine(seed, resolvedStrategy ? std::hash<std::string>()(resolvedStrategy->rawValue) : 0);
  combine(seed, optionalEnum(reason));
  return seed;
}

std::int64_t compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return countLayers(layers, [](const KVCacheLayerStatus& l) {
    // Pending layers are left out even if a compressing strategy was requested for them, since
    // only active ones count. An active layer with an empty resolvedStrategy does count, because
    // an empty optional differs from any value.
    return l.state == KVCacheLayerStatus::State::active &&
           l.resolvedStrategy != KVCacheStrategyIdentifier::fullPrecision();
  });
}

std::int64_t pendingLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return countLayers(layers, [](const KVCacheLayerStatus& l) { return l.state == KVCacheLayerStatus::State::pending; });
}

std::int64_t skippedLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  return countLayers(layers, [](const KVCacheLayerStatus& l) { return l.state == KVCacheLayerStatus::State::skipped; });
}

CapacityRealization capacityRealization(const std::vector<KVCacheLayerStatus>& layers,
                                        const std::optional<KVCacheConfiguration::Capacity>& capacity,
                                        std::optional<KVCacheRequestSource> source) {
  using Disposition = KVCacheStatus::CapacityDisposition;
  if (!capacity) return {Disposition::notRequested, 0, 0};
  std::int64_t applied = 0, unapplied = 0;
  for (const auto& layer : layers) {
    // Layers without attention count neither for nor against the capacity.
    if (!layer.kind.containsAttention()) continue;
    bool realises = false;
    if (source == KVCacheRequestSource::typed) {
      // Under a typed request, a limit set by the model itself is left out of both counts. A cache
      // made up only of such layers therefore ends as unsupported, not ignored.
      if (layer.capacitySource == KVCacheLayerStatus::CapacitySource::modelDefined) continue;
      const auto* rotating = std::get_if<CacheLayerKind::RotatingAttention>(&layer.kind.value);
      // A typed request is met only by a rotating layer that was created for it and matches both
      // the size and the kept prefix exactly.
      realises = rotating && layer.capacitySource == KVCacheLayerStatus::CapacitySource::requested &&
                 rotating->maxSize == capacity->maxTokens() && rotating->keep == capacity->preservedPrefixTokens();
    } else {
      auto tokens = layer.kind.tokenCapacity();
      // For any other source, a layer counts as applied once its own limit is no larger than the
      // request: asking for 4096 is met by a window of 1024, but not by one of 8192 or by a layer
      // without a limit.
      realises = tokens && capacity->maxTokens() >= *tokens;
    }
    // The conditional selects one of the two counters itself, and that counter is incremented.
    ++(realises ? applied : unapplied);
  }
  // Three applied and one unapplied give partiallyApplied with 3 and 1; none of either means no
  // layer was eligible.
  if (applied + unapplied == 0) return {Disposition::unsupported, 0, 0};
  if (unapplied == 0) return {Disposition::fullyApplied, applied, 0};
  if (applied == 0) return {Disposition::ignored, 0, unapplied};
  return {Disposition::partiallyApplied, applied, unapplied};
}

KVCacheStatus KVCacheStatus::make(const KVCacheList& caches, Phase phase, const KVCachePlan& plan,
                                  std::optional<std::int64_t> processedTokenCount) {
  KVCacheStatus status;
  status.phase = phase;
  status.requestedConfiguration = plan.configuration;
  status.requestSource = plan.requestSource;
  status.layers = kvCacheLayerStatuses(caches, plan);
  status.processedTokenCount = processedTokenCount;
  // Reads status.layers, so the layers must be filled in before this call.
  auto realization = capacityRealization(
      status.layers, plan.configuration ? plan.configuration->capacity : std::nullopt, plan.requestSource);
  status.capacityDisposition = realization.disposition;
  status.capacityAppliedLayerCount = realization.applied;
  status.capacityUnappliedLayerCount = realization.unapplied;
  return status;
}

KVCacheStatus KVCacheStatus::make(const KVCacheList& caches, Phase phase,
                                  const std::optional<KVCacheConfiguration>& configuration,
                                  std::optional<std::int64_t> processedTokenCount) {
  // Marking a bare configuration as typed also selects the exact matching in capacityRealization.
  KVCachePlan plan{configuration, configuration ? std::optional(KVCacheRequestSource::typed) : std::nullopt};
  return make(caches, phase, plan, processedTokenCount);
}

bool KVCacheStatus::isHybrid() const {
  // The two kinds may sit in different layers or together in one layer whose kind contains both.
  auto attention = std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.kind.containsAttention(); });
  auto stateSpace =
      std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.kind.containsStateSpace(); });
  return attention && stateSpace;
}

std::vector<std::optional<std::int64_t>> KVCacheStatus::layerTokenCapacities() const {
  std::vector<std::optional<std::int64_t>> out;
  // Layers without a limit keep an empty entry, so indices line up with layers.
  for (const auto& layer : layers) out.push_back(layer.kind.tokenCapacity());
  return out;
}

std::optional<KVCacheStrategyIdentifier> KVCacheStatus::requestedStrategy() const {
  if (!requestedConfiguration) return std::nullopt;
  return requestedConfiguration->strategy.identifier();
}

std::size_t KVCacheStatus::hash() const {
  std::size_t seed = static_cast<std::size_t>(phase);
  combine(seed, requestedConfiguration ? requestedConfiguration->hash() : 0);
  combine(seed, optionalEnum(requestSource));
  for (const auto& layer : layers) combine(seed, layer.hash());
  // An absent count is hashed as a fixed constant. A present count may hash to the same value,
  // which is harmless because equality still tells them apart.
  combine(seed, processedTokenCount ? std::hash<std::int64_t>()(*processedTokenCount) : 0x7u);
  combine(seed, static_cast<std::size_t>(capacityDisposition));
  combine(seed, std::hash<std::int64_t>()(capacityAppliedLayerCount));
  combine(seed, std::hash<std::int64_t>()(capacityUnappliedLayerCount));
  return seed;
}

}  // namespace LMCommon
