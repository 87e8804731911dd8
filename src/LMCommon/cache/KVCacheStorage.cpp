/*
 * Couples a list of layer caches with a count of processed positions and moves the two together. A
 * request goes from validation to applying the plan, then through due conversions until the
 * terminal flag is set. Speculative decoding opens a round with one strategy per cache; its commit
 * advances the count by the accepted positions and may leave restore points. Rewinding prefers
 * those points and falls back to plain trimming. Replacing the list, converting, advancing or
 * trimming drops the points, because they describe the caches as the last round left them.
 */
#include <LMCommon/cache/KVCacheStorage.hpp>

#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/PromptCacheRewind.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <algorithm>

namespace LMCommon {
namespace {

void require(bool condition) {
  if (!condition) stopOnCacheMisuse("KVCacheStorage: precondition failed");
}

}  // namespace

KVCacheStorage::KVCacheStorage(KVCacheList cache, KVCachePlan plan, std::optional<std::int64_t> processedTokenCount)
    : cache_(std::move(cache)), plan_(std::move(plan)) {
  // Reads cache_ and not the parameter, which has already been moved from.
  processedTokenCount_ = processedTokenCount ? *processedTokenCount : kvCacheProcessedTokenCount(cache_);
}

void KVCacheStorage::setCache(KVCacheList cache) {
  require(!openRound_);
  cache_ = std::move(cache);
  lastRound_.reset();
  isApplicationTerminal_ = false;
}

void KVCacheStorage::modifyCache(const std::function<void(KVCacheList&)>& change) {
  require(!openRound_);
  change(cache_);
  lastRound_.reset();
  isApplicationTerminal_ = false;
}

void KVCacheStorage::requireIdleWithPlan(const KVCachePlan& plan) const {
  require(plan == plan_);
  require(!openRound_);
}

KVCacheStorage& KVCacheStorage::beginRequest(const KVCachePlan& plan) {
  requireIdleWithPlan(plan);
  // Validation comes before the resets, so a plan that throws leaves the last round and the
  // terminal flag as they were.
  validateKVCachePlan(plan_, cache_);
  lastRound_.reset();
  isApplicationTerminal_ = false;
  return *this;
}

std::optional<KVCacheApplicationResult> KVCacheStorage::applyConfiguration(const KVCachePlan& plan) {
  requireIdleWithPlan(plan);
  if (isApplicationTerminal_) return std::nullopt;
  if (!plan_.configuration) {
    isApplicationTerminal_ = true;
    return std::nullopt;
  }
  // An incomplete result leaves the flag false, so later calls to applyDueConversions() carry on
  // with the remaining layers.
  auto [result, complete] = applyKVCacheConfiguration(*plan_.configuration, cache_);
  lastRound_.reset();
  isApplicationTerminal_ = complete;
  return result;
}

void KVCacheStorage::applyDueConversions(const KVCachePlan& plan) {
  requireIdleWithPlan(plan);
  if (isApplicationTerminal_) return;
  if (!plan_.configuration) {
    isApplicationTerminal_ = true;
    return;
  }
  const bool complete = applyDueKVCacheConversions(*plan_.configuration, cache_);
  lastRound_.reset();
  isApplicationTerminal_ = complete;
}

void KVCacheStorage::advance(std::int64_t n) {
  require(n >= 0);
  processedTokenCount_ += n;
  lastRound_.reset();
}

std::int64_t KVCacheStorage::trim(std::int64_t n) {
  require(n >= 0);
  require(!openRound_);
  const std::int64_t removed = trimPromptCache(cache_, n);
  // Keeps the count from dropping below zero when the caches hold more positions than were
  // counted.
  require(removed <= processedTokenCount_);
  processedTokenCount_ -= removed;
  lastRound_.reset();
  return removed;
}

std::int64_t KVCacheStorage::rewind(std::int64_t n) {
  require(n >= 0);
  require(!openRound_);
  if (n == 0) return 0;
  if (!lastRound_) return trim(n);
  const std::int64_t committed = lastRound_->committedPositions;
  if (committed < 1) return 0;
  // With 3 committed positions and n = 5, undone is 3 and restore() below gets 0, the round's
  // start. The return value tells the caller that only 3 were undone.
  const std::int64_t undone = std::min(committed, n);

  // Every leaf is checked before the first one is changed, so the fallback to trim() starts from
  // untouched caches.
  for (const auto& leaf : lastRound_->leaves) {
    const bool usable = leaf.slot < cache_.size() &&
                        (leaf.point ? leaf.point->canRestore(*cache_[leaf.slot]) : cache_[leaf.slot]->isTrimmable());
    if (!usable) return trim(n);
  }
  for (const auto& leaf : lastRound_->leaves) {
    auto& cache = *cache_[leaf.slot];
    if (leaf.point)
      leaf.point->restore(cache, committed - undone);
    else
      require(cache.trim(undone) == undone);
  }
  processedTokenCount_ -= undone;
  lastRound_.reset();
  return undone;
}

std::int64_t KVCacheStorage::rewindSpeculativePosition(std::int64_t n) {
  require(n >= 0);
  const std::int64_t rolledBack = rewindPromptCache(cache_, n);
  processedTokenCount_ -= rolledBack;
  return rolledBack;
}

std::shared_ptr<KVCacheRound> KVCacheStorage::beginRound(std::int64_t maximumPositions) {
  require(!openRound_);
  const auto leaves = kvCacheLeaves(cache_);
  // A differing count or a path longer than one means nested caches, while a strategy addresses
  // its cache by a single slot in this list.
  if (leaves.size() != cache_.size()) return nullptr;
  std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies;
  for (const auto& leaf : leaves) {
    if (leaf.path.size() != 1) return nullptr;
    const std::size_t slot = leaf.path[0];
    switch (leaf.cacheKind()) {
      case KVCacheLeafKind::stateSpace: return nullptr;
      case KVCacheLeafKind::rotating:
        strategies.push_back(
            std::make_shared<RotatingRoundStrategy>(slot, std::static_pointer_cast<RotatingKVCache>(leaf.cache)));
        break;
      default:
        // Asked for the whole round in advance, since a commit may reject every staged position.
        if (!leaf.cache->canTrim(maximumPositions)) return nullptr;
        strategies.push_back(std::make_shared<AppendOnlyRoundStrategy>(slot, leaf.cache));
        break;
    }
  }
  lastRound_.reset();
  openRound_ = std::make_shared<KVCacheRound>(std::move(strategies), maximumPositions);
  return openRound_;
}

KVCacheRoundCommit KVCacheStorage::commit(const std::shared_ptr<KVCacheRound>& round, std::int64_t acceptedPositions) {
  require(round && round == openRound_);
  const auto& strategies = round->strategies();
  // The first strategy's staged count stands for all of them; a round over an empty list has
  // staged 0.
  const std::int64_t staged = strategies.empty() ? 0 : strategies.front()->stagedPositionCount();
  require(acceptedPositions >= 0 && acceptedPositions <= staged);

  std::vector<LeafRewind> rewinds;
  bool anyPoint = false;
  for (const auto& strategy : strategies) {
    // The restore point has to be requested before the strategy commits, while the positions are
    // still only staged.
    auto point = strategy->restorePoint(acceptedPositions);
    anyPoint = anyPoint || point != nullptr;
    rewinds.push_back({strategy->slot(), std::move(point)});
    strategy->commit(acceptedPositions);
  }
  processedTokenCount_ += acceptedPositions;
  openRound_.reset();
  // With no restore point at all, rewind() can go straight to trim(), so no round is kept. In a
  // kept round, a null point marks a leaf that is rewound by trimming.
  if (anyPoint)
    lastRound_ = CompletedRound{acceptedPositions, std::move(rewinds)};
  else
    lastRound_.reset();

  KVCacheRoundCommit result{acceptedPositions, staged - acceptedPositions, {}};
  for (const auto& strategy : strategies) {
    // Read after the commits, so the offset includes the accepted positions. An offset of 300 with
    // a limit of 256 is reported as 256.
    const auto limit = strategy->maxSize();
    result.emittedLengths.push_back(limit ? std::min(strategy->offset(), *limit) : strategy->offset());
  }
  return result;
}

std::int64_t KVCacheStorage::visiblePositionCount(std::size_t layer) const {
  // A layer index past the end of the list is treated like a layer without a limit.
  if (layer < cache_.size())
    if (auto limit = cache_[layer]->maxSize()) return std::min(processedTokenCount_, *limit);
  return processedTokenCount_;
}

bool KVCacheStorage::isPositionConsistent() const {
  // State-space leaves are not compared, so a list holding nothing else counts as consistent.
  for (const auto& leaf : kvCacheLeaves(cache_))
    if (leaf.cacheKind() != KVCacheLeafKind::stateSpace && leaf.cache->offset() != processedTokenCount_) return false;
  return true;
}

std::unique_ptr<KVCacheStorage> KVCacheStorage::copy() const {
  require(!openRound_);
  KVCacheList copies;
  copies.reserve(cache_.size());
  for (const auto& cache : cache_) copies.push_back(cache->copy());
  auto result = std::make_unique<KVCacheStorage>(std::move(copies), plan_, processedTokenCount_);
  // The constructor starts the flag at false, so it is carried over here; otherwise the copy would
  // treat a finished plan as pending.
  result->isApplicationTerminal_ = isApplicationTerminal_;
  return result;
}

}  // namespace LMCommon
