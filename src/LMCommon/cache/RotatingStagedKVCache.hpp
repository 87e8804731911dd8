// Stands in for a sliding-window layer's rotating cache during one
// speculative round. The round's new keys and values are kept apart from the
// ring buffer, attention sees the live window followed by them, and the
// round's end writes only the accepted prefix into the ring, which cannot
// give positions back once it has wrapped. Never saved, copied or trimmed.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

class RotatingStagedKVCache : public KVCache {
 public:
  // Nothing staged over `live`, which is shared, not copied.
  explicit RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live);

  const std::shared_ptr<RotatingKVCache>& live() const { return live_; }
  const std::optional<arrays::Array>& stagedKeys() const { return stagedKeys_; }
  const std::optional<arrays::Array>& stagedValues() const { return stagedValues_; }
  // Positions staged in this round (0 when none).
  std::int64_t stagedPositionCount() const { return stagedKeys_ ? stagedKeys_->dim(2) : 0; }

  // Writes the first min(max(retaining, 0), staged) staged positions into
  // `live` through its own update paths and empties the staged arrays.
  void commit(std::int64_t retaining);
  // The live window (at most maxCacheSize - 1 recent positions plus the keep
  // prefix, oldest first) followed by the given staged arrays; the staged
  // arrays alone when `live` holds nothing.
  std::pair<arrays::Array, arrays::Array> attentionView(const arrays::Array& keys, const arrays::Array& values) const;

  // live's inner state, then the staged arrays where present.
  std::vector<arrays::Array> innerState() const override;
  // live's offset plus the staged positions.
  std::int64_t offset() const override;
  RoPEOffset positionOffset() const override { return RoPEOffset::scalar(offset()); }
  std::optional<std::int64_t> maxSize() const override { return live_->maxSize(); }
  // Adds the positions to the staged arrays and returns attentionView() of
  // everything staged so far; `live` is not written.
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  std::vector<arrays::Array> state() const override { return live_->state(); }
  // Stops the process: a round-scoped cache is never restored.
  void setState(std::vector<arrays::Array> state) override;
  std::vector<std::string> metaState() const override { return live_->metaState(); }
  // Stops the process.
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return false; }
  bool canTrim(std::int64_t) const override { return false; }
  // Removes nothing.
  std::int64_t trim(std::int64_t) override { return 0; }
  AttentionMaskMode makeMask(std::int64_t n, std::optional<std::int64_t> windowSize, bool returnArray) const override {
    return live_->makeMask(n, windowSize, returnArray);
  }
  // Stops the process.
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<std::int64_t>>& lengths) override { live_->prepare(lengths); }
  void prepareLengthsArray(const std::optional<arrays::Array>& lengths) override {
    live_->prepareLengthsArray(lengths);
  }
  void finalize() override { live_->finalize(); }

 private:
  void clearStaged();

  std::shared_ptr<RotatingKVCache> live_;
  std::optional<arrays::Array> stagedKeys_;
  std::optional<arrays::Array> stagedValues_;
};

}  // namespace LMCommon
