// One speculative round over a model's cache list: per top-level cache a
// strategy that says which cache the model runs on during the round, how
// many positions were staged, how an accepted prefix is kept, and how the
// committed round can later be undone (restore points for rotating caches,
// which can no longer trim once they are full).
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/cache/RotatingStagedKVCache.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

// What is needed to put one leaf cache back to how it was before a round.
class KVCacheLeafRestorePoint {
 public:
  virtual ~KVCacheLeafRestorePoint() = default;
  virtual bool canRestore(const KVCache& cache) const = 0;
  // Restores the cache, then replays the first `keeping` positions of the
  // round; false (cache unchanged) for a cache of another kind.
  virtual bool restore(KVCache& cache, std::int64_t keeping) const = 0;
};

// A rotating cache's state and metadata from before a round, with the
// round's staged keys and values to replay the part that stays.
struct RotatingRestorePoint : KVCacheLeafRestorePoint {
  std::vector<arrays::Array> state;
  std::vector<std::string> metaState;
  std::optional<std::pair<arrays::Array, arrays::Array>> replay;

  RotatingRestorePoint(std::vector<arrays::Array> state, std::vector<std::string> metaState,
                       std::optional<std::pair<arrays::Array, arrays::Array>> replay)
      : state(std::move(state)), metaState(std::move(metaState)), replay(std::move(replay)) {}

  bool canRestore(const KVCache& cache) const override;
  bool restore(KVCache& cache, std::int64_t keeping) const override;
};

class KVCacheRoundStrategy {
 public:
  virtual ~KVCacheRoundStrategy() = default;
  // Index of the top-level cache this strategy stands for.
  virtual std::size_t slot() const = 0;
  // The cache the model runs on during the round.
  virtual std::shared_ptr<KVCache> roundCache() const = 0;
  // Positions written in this round.
  virtual std::int64_t stagedPositionCount() const = 0;
  virtual std::int64_t offset() const = 0;
  virtual std::optional<std::int64_t> maxSize() const = 0;
  virtual void commit(std::int64_t acceptedPositions) = 0;
  // Captured before commit(); nothing when a plain trim can undo the round.
  virtual std::shared_ptr<const KVCacheLeafRestorePoint> restorePoint(std::int64_t acceptedPositions) const = 0;
};

// A cache that can take the round's positions directly and trim the rejected
// ones afterwards.
class AppendOnlyRoundStrategy : public KVCacheRoundStrategy {
 public:
  AppendOnlyRoundStrategy(std::size_t slot, std::shared_ptr<KVCache> live)
      : slot_(slot), live_(std::move(live)), startOffset_(live_->offset()) {}

  const std::shared_ptr<KVCache>& live() const { return live_; }
  std::int64_t startOffset() const { return startOffset_; }

  std::size_t slot() const override { return slot_; }
  std::shared_ptr<KVCache> roundCache() const override { return live_; }
  std::int64_t stagedPositionCount() const override { return live_->offset() - startOffset_; }
  std::int64_t offset() const override { return live_->offset(); }
  std::optional<std::int64_t> maxSize() const override { return live_->maxSize(); }
  // Trims the staged positions beyond the accepted ones.
  void commit(std::int64_t acceptedPositions) override;
  std::shared_ptr<const KVCacheLeafRestorePoint> restorePoint(std::int64_t) const override { return nullptr; }

 private:
  std::size_t slot_;
  std::shared_ptr<KVCache> live_;
  std::int64_t startOffset_;
};

// A rotating cache: the model runs on a staged view and only the accepted
// prefix reaches the ring.
class RotatingRoundStrategy : public KVCacheRoundStrategy {
 public:
  RotatingRoundStrategy(std::size_t slot, std::shared_ptr<RotatingKVCache> live)
      : slot_(slot), live_(live), staged_(std::make_shared<RotatingStagedKVCache>(std::move(live))) {}

  const std::shared_ptr<RotatingKVCache>& live() const { return live_; }
  const std::shared_ptr<RotatingStagedKVCache>& staged() const { return staged_; }

  std::size_t slot() const override { return slot_; }
  std::shared_ptr<KVCache> roundCache() const override { return staged_; }
  std::int64_t stagedPositionCount() const override { return staged_->stagedPositionCount(); }
  std::int64_t offset() const override { return live_->offset(); }
  std::optional<std::int64_t> maxSize() const override { return live_->maxSize(); }
  void commit(std::int64_t acceptedPositions) override { staged_->commit(acceptedPositions); }
  // Only when keeping the accepted positions fills the ring, after which it
  // can no longer trim.
  std::shared_ptr<const KVCacheLeafRestorePoint> restorePoint(std::int64_t acceptedPositions) const override;

 private:
  std::size_t slot_;
  std::shared_ptr<RotatingKVCache> live_;
  std::shared_ptr<RotatingStagedKVCache> staged_;
};

// A round in progress; the storage recognises its own open round by identity.
class KVCacheRound {
 public:
  KVCacheRound(std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies, std::int64_t maximumPositions);

  const std::vector<std::shared_ptr<KVCacheRoundStrategy>>& strategies() const { return strategies_; }
  // The caches the model runs on during the round, one per strategy.
  const KVCacheList& caches() const { return caches_; }
  std::int64_t maximumPositions() const { return maximumPositions_; }

 private:
  std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies_;
  KVCacheList caches_;
  std::int64_t maximumPositions_;
};

struct KVCacheRoundCommit {
  std::int64_t committedPositions = 0;
  std::int64_t discardedPositions = 0;
  // Per strategy after its commit: its offset, limited to its maxSize.
  std::vector<std::int64_t> emittedLengths;
  friend bool operator==(const KVCacheRoundCommit&, const KVCacheRoundCommit&) = default;
};

}  // namespace LMCommon
