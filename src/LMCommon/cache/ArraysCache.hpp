// Caches of recurrent and state-space layers: a fixed set of numbered state
// slots that each step overwrites, with the per-row padding batched
// generation masks by. MambaCache is the two-slot form (convolution state,
// recurrent state) with one speculative checkpoint to wind back to.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class ArraysCache : public BaseKVCache {
 public:
  explicit ArraysCache(std::int64_t size, const std::optional<std::vector<std::int64_t>>& leftPadding = std::nullopt);

  std::int64_t slotCount() const { return static_cast<std::int64_t>(slots_.size()); }
  // Slot i; an invalid array while the layer has not written it.
  const arrays::Array& slot(std::int64_t i) const { return slots_.at(static_cast<std::size_t>(i)); }
  void setSlot(std::int64_t i, arrays::Array value) { slots_.at(static_cast<std::size_t>(i)) = std::move(value); }
  std::vector<std::int64_t> occupiedSlots() const;

  const std::optional<arrays::Array>& leftPadding() const { return leftPadding_; }
  const std::optional<arrays::Array>& lengths() const { return lengths_; }

  // Takes over the other cache's slots (same data, empty slots stay empty),
  // offset and padding.
  void copyContents(const ArraysCache& other);
  // Rows of the first occupied slot; else of leftPadding, else of lengths;
  // else 1.
  std::int64_t batchSize() const;
  // Keeps the given batch rows, in that order, everywhere.
  void filter(const arrays::Array& batchIndices);
  // Appends the other cache's batch rows after this cache's rows, with zero
  // rows where one side has nothing.
  void extend(const ArraysCache& other);
  // Subtracts n from every entry of lengths and leftPadding.
  void advance(std::int64_t n);
  // [B, n] boolean padding mask: k >= leftPadding[r], else k < lengths[r];
  // nothing without either.
  std::optional<arrays::Array> makeMask(std::int64_t n) const;
  using BaseKVCache::makeMask;
  // Rebuilds the sparse slots and the padding from a saved state; metadata
  // that does not parse falls back to a dense slot list.
  void restore(std::vector<arrays::Array> state, const std::vector<std::string>& metaState);

  std::vector<arrays::Array> innerState() const override { return state(); }
  // The occupied slots in slot order.
  std::vector<arrays::Array> state() const override;
  // The slot list becomes exactly these arrays.
  void setState(std::vector<arrays::Array> state) override;
  // Slot count, occupied indices, then leftPadding and lengths when present.
  std::vector<std::string> metaState() const override;
  // Ignored: metadata applies only through restore().
  void setMetaState(std::vector<std::string>) override {}
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<std::int64_t>>& lengths) override;
  void prepareLengthsArray(const std::optional<arrays::Array>& lengths) override;
  void finalize() override;

 protected:
  std::vector<arrays::Array> slots_;
  std::optional<arrays::Array> leftPadding_;
  std::optional<arrays::Array> lengths_;
};

class MambaCache : public ArraysCache {
 public:
  explicit MambaCache(const std::optional<std::vector<std::int64_t>>& leftPadding = std::nullopt)
      : ArraysCache(2, leftPadding) {}

  // Replaces any earlier checkpoint with slots [a, b], the current offset and
  // the padding reduced by n; the live slots are unchanged.
  void saveSpeculativeCheckpoint(const arrays::Array& a, const arrays::Array& b, std::int64_t advance);
  bool hasSpeculativeCheckpoint() const { return checkpoint_.has_value(); }
  // Returns to the checkpoint and clears it; false when there is none.
  bool restoreSpeculativeCheckpoint();
  void discardSpeculativeCheckpoint() { checkpoint_.reset(); }

  // The checkpoint is never copied.
  std::shared_ptr<KVCache> copy() const override;

 private:
  struct SpeculativeCheckpoint {
    std::vector<arrays::Array> state;
    std::int64_t offset;
    std::optional<arrays::Array> leftPadding;
    std::optional<arrays::Array> lengths;
  };
  std::optional<SpeculativeCheckpoint> checkpoint_;
};

// The arrays cache's padding mask for the n = h.dim(1) new positions, or
// nothing without a cache.
std::optional<arrays::Array> createPaddingMask(const arrays::Array& h, const ArraysCache* cache);

}  // namespace LMCommon
