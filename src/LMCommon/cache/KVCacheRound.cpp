/*
 * Ends a speculative round by keeping the accepted positions, and captures what is needed to undo
 * that later. An append-only cache already holds the staged positions, so commit trims the surplus
 * from it. For a rotating cache the restore point must be taken before the commit, because it
 * copies out the ring's state as it stands then.
 */
#include <LMCommon/cache/KVCacheRound.hpp>

#include <arrays/Layout.hpp>

#include <algorithm>

namespace LMCommon {

bool RotatingRestorePoint::canRestore(const KVCache& cache) const {
  return dynamic_cast<const RotatingKVCache*>(&cache) != nullptr;
}

bool RotatingRestorePoint::restore(KVCache& cache, std::int64_t keeping) const {
  auto* rotating = dynamic_cast<RotatingKVCache*>(&cache);
  if (!rotating) return false;
  rotating->setState(state);
  rotating->setMetaState(metaState);
  // With nothing kept, or no staged arrays captured, the cache stays at its state from before the
  // round.
  if (keeping > 0 && replay) {
    // The rotating cache's update pins its wrapped flag first, then writes
    // one position in place or several in time order, as the commit did.
    rotating->update(arrays::sliceAxis(replay->first, 2, 0, keeping), arrays::sliceAxis(replay->second, 2, 0, keeping));
  }
  return true;
}

void AppendOnlyRoundStrategy::commit(std::int64_t acceptedPositions) {
  const std::int64_t staged = stagedPositionCount();
  // The accepted count is clamped to 0..staged: with 5 staged, accepting 3 trims 2, accepting -1
  // trims 5 and accepting 9 trims none.
  const std::int64_t excess = staged - std::min(std::max<std::int64_t>(acceptedPositions, 0), staged);
  if (excess > 0) live_->trim(excess);
}

std::shared_ptr<const KVCacheLeafRestorePoint> RotatingRoundStrategy::restorePoint(
    std::int64_t acceptedPositions) const {
  // With a maxSize of 1024 and an offset of 1000, accepting 23 yields no restore point, while
  // accepting 24 does.
  if (live_->offset() + acceptedPositions < *live_->maxSize()) return nullptr;
  auto state = live_->state();
  if (state.size() != 2) return nullptr;
  std::optional<std::pair<arrays::Array, arrays::Array>> replay;
  if (staged_->stagedKeys() && staged_->stagedValues())
    replay = std::make_pair(*staged_->stagedKeys(), *staged_->stagedValues());
  return std::make_shared<RotatingRestorePoint>(std::move(state), live_->metaState(), std::move(replay));
}

KVCacheRound::KVCacheRound(std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies, std::int64_t maximumPositions)
    : strategies_(std::move(strategies)), maximumPositions_(maximumPositions) {
  caches_.reserve(strategies_.size());
  for (const auto& strategy : strategies_) caches_.push_back(strategy->roundCache());
}

}  // namespace LMCommon
