// The per-layer key/value cache every attention layer keeps: the interface
// that all cache kinds offer, the base class with each operation's default,
// and the causal mask rule. Keys and values are [batch, kvHeads, positions,
// headDim]; `state` and `metaState` describe a cache completely, so a fresh
// cache of the same kind given both behaves exactly like the original.
#pragma once

#include <LMCommon/models/QuantizationMode.hpp>
#include <arrays/Array.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace LMCommon {

// Where the new positions start, for rotary embeddings: one offset for all
// rows, or one per batch row.
struct RoPEOffset {
  std::variant<std::int64_t, arrays::Array> value;

  static RoPEOffset scalar(std::int64_t offset) { return {offset}; }
  static RoPEOffset batch(arrays::Array offsets) { return {std::move(offsets)}; }
  const std::int64_t* scalarValue() const { return std::get_if<std::int64_t>(&value); }
  const arrays::Array* batchValue() const { return std::get_if<arrays::Array>(&value); }
};

// The mask argument of scaled dot-product attention. An explicit mask is
// boolean: true where the query position may attend to the key position.
struct AttentionMaskMode {
  struct None {};
  struct Causal {};
  std::variant<None, Causal, arrays::Array, std::vector<arrays::Array>> value;

  static AttentionMaskMode none() { return {None{}}; }
  static AttentionMaskMode causal() { return {Causal{}}; }
  static AttentionMaskMode array(arrays::Array mask) { return {std::move(mask)}; }
  static AttentionMaskMode arrays(std::vector<arrays::Array> masks) { return {std::move(masks)}; }

  bool isNone() const { return std::holds_alternative<None>(value); }
  bool isCausal() const { return std::holds_alternative<Causal>(value); }
  const arrays::Array* arrayValue() const { return std::get_if<arrays::Array>(&value); }
  const std::vector<arrays::Array>* arraysValue() const { return std::get_if<std::vector<arrays::Array>>(&value); }
};

class KVCache {
 public:
  virtual ~KVCache() = default;

  // The arrays that hold the contents in full, for evaluation.
  virtual std::vector<arrays::Array> innerState() const = 0;

  // Positions processed (positions dropped from a window still count).
  virtual std::int64_t offset() const = 0;
  virtual RoPEOffset positionOffset() const = 0;
  // Capacity in positions when bounded.
  virtual std::optional<std::int64_t> maxSize() const = 0;
  // Appends n positions ([B, kvHeads, n, D]) and returns the keys and values
  // attention must use for this step.
  virtual std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) = 0;
  virtual std::vector<arrays::Array> state() const = 0;
  virtual void setState(std::vector<arrays::Array> state) = 0;
  // Scalars as texts: integers in decimal, enumerations by raw value,
  // booleans as "true"/"false".
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(std::vector<std::string> metaState) = 0;
  virtual bool isTrimmable() const = 0;
  virtual bool canTrim(std::int64_t afterAppending) const = 0;
  // Removes up to n of the most recent positions; returns how many.
  virtual std::int64_t trim(std::int64_t n) = 0;
  virtual AttentionMaskMode makeMask(std::int64_t n, std::optional<std::int64_t> windowSize,
                                     bool returnArray) const = 0;
  virtual std::shared_ptr<KVCache> copy() const = 0;
  // The real prompt length of each batch row before a batched prompt pass;
  // finalize() ends that phase.
  virtual void prepare(const std::optional<std::vector<std::int64_t>>& lengths) = 0;
  virtual void prepareLengthsArray(const std::optional<arrays::Array>& lengths) = 0;
  virtual void finalize() = 0;
};

// The root of every cache kind: a stored offset and the default of each
// operation. Defaults that a kind must override stop the process.
class BaseKVCache : public KVCache {
 public:
  BaseKVCache() = default;

  std::int64_t offset() const override { return offset_; }
  virtual void setOffset(std::int64_t offset) { offset_ = offset; }
  std::optional<std::int64_t> maxSize() const override { return std::nullopt; }
  RoPEOffset positionOffset() const override { return RoPEOffset::scalar(offset()); }
  std::vector<arrays::Array> innerState() const override { return {}; }
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  // Empty; only an empty list may be written back.
  std::vector<arrays::Array> state() const override { return {}; }
  void setState(std::vector<arrays::Array> state) override;
  // One empty text, the placeholder; only that may be written back.
  std::vector<std::string> metaState() const override { return {""}; }
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return false; }
  bool canTrim(std::int64_t) const override { return isTrimmable(); }
  std::int64_t trim(std::int64_t) override { return 0; }
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<std::int64_t>>&) override {}
  void prepareLengthsArray(const std::optional<arrays::Array>&) override {}
  void finalize() override {}
  // n == 1: none; an explicit array on request or for a window smaller than
  // n; otherwise causal.
  AttentionMaskMode makeMask(std::int64_t n, std::optional<std::int64_t> windowSize, bool returnArray) const override;

 protected:
  std::int64_t offset_ = 0;
};

// Packed data, scales and (for affine quantisation) biases of one quantised
// array.
struct QuantizedArray {
  arrays::Array data;
  arrays::Array scales;
  std::optional<arrays::Array> biases;
};

// Adopted, next to KVCache, by caches that keep keys and values quantised;
// the attention routine finds it with dynamic_cast. On such a cache the plain
// update() is a programming error.
class QuantizedKVCacheProtocol {
 public:
  virtual ~QuantizedKVCacheProtocol() = default;
  virtual std::int64_t groupSize() const = 0;
  virtual std::int64_t bits() const = 0;
  virtual QuantizationMode mode() const = 0;
  // Takes unquantised keys and values like update(); returns the quantised
  // keys and values to attend over.
  virtual std::pair<QuantizedArray, QuantizedArray> updateQuantized(const arrays::Array& keys,
                                                                    const arrays::Array& values) = 0;
  // The stored keys and values cut to offset(); nothing when empty.
  virtual std::optional<std::pair<QuantizedArray, QuantizedArray>> getQuantizedState() const = 0;
};

// Adopted, next to KVCache, by caches that compute attention over their own
// storage: they store the new keys and values and return the attention output
// [B, heads, n, Dv] for queries [B, heads, n, D].
class KVCacheAttentionProtocol {
 public:
  virtual ~KVCacheAttentionProtocol() = default;
  virtual arrays::Array attention(const arrays::Array& queries, const arrays::Array& keys, const arrays::Array& values,
                                  const AttentionMaskMode& mask, float scale) = 0;
};

// [n, offset + n] boolean mask in which each new position sees every earlier
// position and itself (only the last `windowSize` with a window). With
// per-row lengths ([B]) the result is [B, 1, n, offset + n] and hides every
// key position at or beyond a row's length.
arrays::Array createCausalMask(std::int64_t n, std::int64_t offset,
                               std::optional<std::int64_t> windowSize = std::nullopt,
                               const std::optional<arrays::Array>& lengths = std::nullopt);

// The caches of a model, one per layer in layer order.
using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

// The mask for the new positions of h ([B, n, hidden]): the cache's own rule,
// or without a cache the base rule at offset 0. Model families call it once
// per forward pass with the first layer's cache.
AttentionMaskMode createAttentionMask(const arrays::Array& h, const KVCache* cache,
                                      std::optional<std::int64_t> windowSize, bool returnArray);
// The same with the number of new positions given directly.
AttentionMaskMode createAttentionMask(std::int64_t n, const KVCache* cache, std::optional<std::int64_t> windowSize,
                                      bool returnArray);
// An explicit causal mask at the first cache's offset, or nothing for a
// single position.
std::optional<arrays::Array> createAttentionMaskArray(const arrays::Array& h, const KVCacheList* caches);
// The mask with the window taken from the first cache's maxSize: causal
// while a bounded cache's window still covers every new position, else an
// explicit windowed mask.
AttentionMaskMode createAttentionMask(const arrays::Array& h, const KVCacheList* caches, bool returnArray);

// Runs `body` between prepare(lengths) and finalize() on every cache (in list
// order; finalize() also when the body throws). Without lengths or caches
// only the body runs.
template <class Body>
auto preparingCachesForLengths(const KVCacheList& caches, const std::optional<std::vector<std::int64_t>>& lengths,
                               Body&& body) -> decltype(body()) {
  if (!lengths || caches.empty()) return body();
  for (const auto& cache : caches) cache->prepare(lengths);
  struct Finalizer {
    const KVCacheList& caches;
    ~Finalizer() {
      for (const auto& cache : caches) cache->finalize();
    }
  } finalizer{caches};
  return body();
}

// Every array the caches hold, in list order: what a prefill evaluates after
// each chunk.
std::vector<arrays::Array> cacheStateArrays(const KVCacheList& caches);

// A metaState integer: decimal digits with an optional sign, nothing else.
std::optional<std::int64_t> parseMetaStateInteger(const std::string& text);

// Ends the process with `message`: the programming errors of cache kinds.
[[noreturn]] void stopOnCacheMisuse(const char* message);

}  // namespace LMCommon
