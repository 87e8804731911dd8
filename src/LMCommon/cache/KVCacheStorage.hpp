// The owner of one generation's cache list. It keeps the list tied to the
// plan the generation started with, applies the plan's storage strategy once
// and then step by step as layers pass their compression start, counts the
// positions the model has processed, and runs speculative decoding in
// rounds: a round stages drafted positions, its commit keeps an accepted
// prefix, and the last committed round can be rewound even over rotating
// caches that can no longer trim. Misuse (see each operation) stops the
// process.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheRound.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace LMCommon {

class KVCacheStorage {
 public:
  // The count defaults to the caches' processed-token count.
  KVCacheStorage(KVCacheList cache, KVCachePlan plan, std::optional<std::int64_t> processedTokenCount = std::nullopt);

  const KVCacheList& cache() const { return cache_; }
  // Replaces or changes the list; requires no open round, forgets the last
  // round and makes the plan's application pending again.
  void setCache(KVCacheList cache);
  void modifyCache(const std::function<void(KVCacheList&)>& change);

  const KVCachePlan& plan() const { return plan_; }
  bool isApplicationTerminal() const { return isApplicationTerminal_; }
  std::int64_t processedTokenCount() const { return processedTokenCount_; }
  const std::shared_ptr<KVCacheRound>& openRound() const { return openRound_; }
  bool hasOpenRound() const { return openRound_ != nullptr; }
  // Whether the last committed round can be undone from restore points.
  bool hasLastRound() const { return lastRound_.has_value(); }

  // Each requires `plan` to equal the stored plan and no open round.
  // Validates the plan against the caches (throws KVCacheConfigurationError,
  // nothing changed), forgets the last round and resets the application.
  KVCacheStorage& beginRequest(const KVCachePlan& plan);
  // Applies the plan once; nothing when already terminal or unconfigured
  // (which makes it terminal). Throws like beginRequest().
  std::optional<KVCacheApplicationResult> applyConfiguration(const KVCachePlan& plan);
  // Runs the strategy's conversion for layers that have passed their
  // compression start; called as generation proceeds.
  void applyDueConversions(const KVCachePlan& plan);

  // n >= 0: n more positions were processed.
  void advance(std::int64_t n);
  // Trims n positions off every cache when all can trim (else none);
  // requires n >= 0 and no open round. Returns the positions removed.
  std::int64_t trim(std::int64_t n);
  // Undoes up to n positions, through the last round's restore points when
  // there are any (never further back than that round's start), else by
  // trim(). Requires n >= 0 and no open round.
  std::int64_t rewind(std::int64_t n);
  // Rolls every cache back one rejected position (only n = 1 can succeed);
  // returns 1 or 0. Allowed during a round.
  std::int64_t rewindSpeculativePosition(std::int64_t n);

  // Opens a round that can take up to maximumPositions new positions, or
  // returns null (nothing changed) when the caches cannot be staged: nested
  // cache lists, state-space layers, or caches that could not trim back.
  std::shared_ptr<KVCacheRound> beginRound(std::int64_t maximumPositions);
  // Keeps the first acceptedPositions staged positions of the open round and
  // drops the rest; requires `round` to be the open round and
  // 0 <= acceptedPositions <= staged.
  KVCacheRoundCommit commit(const std::shared_ptr<KVCacheRound>& round, std::int64_t acceptedPositions);
  // Commits nothing.
  KVCacheRoundCommit cancel(const std::shared_ptr<KVCacheRound>& round) { return commit(round, 0); }

  // The positions a layer's attention sees: the processed count, limited to
  // the layer's capacity when it has one.
  std::int64_t visiblePositionCount(std::size_t layer) const;
  // Every attention leaf's offset equals the processed count.
  bool isPositionConsistent() const;
  // A storage over copies of the caches with the same plan, count and
  // application state, without rounds. Requires no open round.
  std::unique_ptr<KVCacheStorage> copy() const;

 private:
  struct LeafRewind {
    std::size_t slot;
    std::shared_ptr<const KVCacheLeafRestorePoint> point;
  };
  struct CompletedRound {
    std::int64_t committedPositions;
    std::vector<LeafRewind> leaves;
  };

  void requireIdleWithPlan(const KVCachePlan& plan) const;

  KVCacheList cache_;
  KVCachePlan plan_;
  bool isApplicationTerminal_ = false;
  std::shared_ptr<KVCacheRound> openRound_;
  std::optional<CompletedRound> lastRound_;
  std::int64_t processedTokenCount_ = 0;
};

}  // namespace LMCommon
