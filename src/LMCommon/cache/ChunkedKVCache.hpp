// A simple cache that can drop its oldest slots down to one chunk on
// request, for chunked-attention layers: the absolute position keeps
// counting while slot 0 moves to `startPosition`.
#pragma once

#include <LMCommon/cache/KVCacheSimple.hpp>

#include <optional>

namespace LMCommon {

class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<std::int64_t> chunkSize = std::nullopt) : chunkSize_(chunkSize) {}

  std::optional<std::int64_t> chunkSize() const { return chunkSize_; }
  // Absolute position held by slot 0.
  std::int64_t startPosition() const { return startPosition_; }

  // Keeps only the last chunkSize allocated slots once the buffer holds at
  // least that many; never drops a slot past the valid ones. Update does not
  // call it.
  void maybeTrimFront();

  // Appends and returns the stored positions startPosition..<offset.
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  // [keys, values] cut to the valid slots (offset - startPosition).
  std::vector<arrays::Array> state() const override;
  // chunkSize (or "None"), startPosition. Setting it keeps the number of
  // valid slots, so state then metaState restores the absolute offset.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  // A quantised cache holds positions from 0, so only a cache that has not
  // dropped its front converts; otherwise this throws KVCacheError and the
  // cache stays as it is.
  std::shared_ptr<QuantizedKVCache> toQuantized(std::int64_t groupSize, std::int64_t bits) const override;

 private:
  std::optional<std::int64_t> chunkSize_;
  std::int64_t startPosition_ = 0;
};

}  // namespace LMCommon
