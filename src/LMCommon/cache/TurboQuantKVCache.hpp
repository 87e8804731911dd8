// The key/value cache of one full-attention layer under the TurboQuant
// strategy. It starts raw, storing keys and values like the simple cache;
// its first compressed attention call codes everything it holds and from then
// on every step is stored coded and attended to over the coded stores.
// Values are always codebook-coded (TurboQuantCodec.hpp); keys stay raw (key
// bits 0), take 8-bit group-wise affine form (key bits 8) or are coded like
// the values (2, 3 or 4 bits).
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/TurboQuantCodec.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

class TurboQuantKVCache : public BaseKVCache {
 public:
  // keyBits and valueBits default to bits. keyGroupSize is the requested
  // affine key group (resolved against the head dimension when keys arrive).
  TurboQuantKVCache(std::int64_t bits, std::optional<std::int64_t> keyBits, std::optional<std::int64_t> valueBits,
                    std::uint64_t seed, std::int64_t keyGroupSize = 64);

  std::int64_t bits() const { return bits_; }
  std::int64_t keyBits() const { return keyBits_; }
  std::int64_t valueBits() const { return valueBits_; }
  std::uint64_t seed() const { return seed_; }
  bool affineKeyMode() const { return affineKeyMode_; }
  bool rawKeyMode() const { return rawKeyMode_; }
  std::int64_t keyGroupSize() const { return keyGroupSize_; }
  std::int64_t step() const { return step_; }
  bool isCompressed() const { return isCompressed_; }
  std::int64_t rawAllocSteps() const { return rawAllocSteps_; }
  std::int64_t compressedAllocSteps() const { return compressedAllocSteps_; }
  // Stores in full (capacity, not offset); invalid when absent.
  const arrays::Array& rawKeys() const { return rawKeys_; }
  const arrays::Array& rawValues() const { return rawValues_; }
  const arrays::Array& affKeyW() const { return affKeyW_; }
  const arrays::Array& affKeyScales() const { return affKeyScales_; }
  const arrays::Array& affKeyBiases() const { return affKeyBiases_; }
  const arrays::Array& keyPackedMSE() const { return keyPackedMSE_; }
  const arrays::Array& keyNorms() const { return keyNorms_; }
  const arrays::Array& valPackedMSE() const { return valPackedMSE_; }
  const arrays::Array& valNorms() const { return valNorms_; }
  const std::optional<arrays::Array>& keyCalibScale() const { return keyCalibScale_; }
  const std::shared_ptr<const MSECodec>& keyMSECodec() const { return keyCodec_; }
  const std::shared_ptr<const MSECodec>& valueMSECodec() const { return valueCodec_; }

  // Raw phase: appends like the simple cache (blocks of 256 positions) and
  // returns every stored raw key and value. Throws KVCacheError once the
  // cache is compressed.
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  // Raw: [rawKeys, rawValues]. Compressed: affine keys [words, scales,
  // biases, value indices, value norms]; raw keys [rawKeys, value indices,
  // value norms]; coded keys [key indices, key norms, value indices, value
  // norms] plus the calibration scale when there is one. Cut to offset().
  std::vector<arrays::Array> state() const override;
  // 2 arrays: raw phase; 3, 4 or 5: compressed phase (by mode); any other
  // count is ignored.
  void setState(std::vector<arrays::Array> state) override;
  // [offset, bits, keyBits, valueBits, seed]; only the offset is read back,
  // from five or more strings.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  // Moves the offset; trimming everything drops every store and returns
  // the cache to an empty raw phase.
  std::int64_t trim(std::int64_t n) override;
  // Duplicates every store and shares the codecs.
  std::shared_ptr<KVCache> copy() const override;

  // Resolves the affine key group for head dimension D; throws KVCacheError
  // when no supported group size divides it.
  void resolveAffineKeyGroupSize(std::int64_t headDim);
  // Takes the shared codecs for head dimension D once.
  void ensureCodecs(std::int64_t headDim);
  // Codes the raw store and enters the compressed phase (raw keys stay in
  // raw-key mode).
  void compressRawStore();
  void compressInitial(const arrays::Array& keys, const arrays::Array& values, std::int64_t headDim);
  void appendCompressed(const arrays::Array& keys, const arrays::Array& values);

  // Stores keys and values [B, kvHeads, L, D] in compressed form (coding the
  // raw store first) and returns the attention of queries [B, heads, L, D]
  // over everything stored, in the queries' element type. Throws KVCacheError
  // for keys that cannot be stored (see resolveAffineKeyGroupSize, and value
  // head dimensions other than the key head dimension).
  arrays::Array compressedAttention(const arrays::Array& queries, const arrays::Array& keys,
                                    const arrays::Array& values, const AttentionMaskMode& mask, float scale);

  // Bytes held by the present stores (1 byte per element for 8-bit types, 2
  // for 16-bit, 4 for every other type).
  std::int64_t storageByteCount() const;

 private:
  std::pair<arrays::Array, arrays::Array> encodeKeysCodebook(const arrays::Array& keys, std::int64_t headDim) const;
  std::pair<arrays::Array, arrays::Array> encodeValues(const arrays::Array& values, std::int64_t headDim) const;
  void dropStores();
  // Throws KVCacheError when a store (restored from a file) or a codec was
  // made for another head dimension, batch or head count than these keys.
  void checkStoresFit(const arrays::Array& keys) const;

  std::int64_t bits_;
  std::int64_t keyBits_;
  std::int64_t valueBits_;
  std::uint64_t seed_;
  bool affineKeyMode_;
  std::int64_t keyGroupSize_;
  arrays::Array affKeyW_, affKeyScales_, affKeyBiases_;
  bool rawKeyMode_;
  std::shared_ptr<const MSECodec> keyCodec_, valueCodec_;
  arrays::Array rawKeys_, rawValues_;
  std::int64_t rawAllocSteps_ = 0;
  arrays::Array keyPackedMSE_, keyNorms_, valPackedMSE_, valNorms_;
  std::int64_t compressedAllocSteps_ = 0;
  std::optional<arrays::Array> keyCalibScale_;
  bool isCompressed_ = false;
  std::int64_t step_ = 256;
};

// (key bits, value bits) of a TurboQuant scheme name such as "turbo4" or
// "turbo8v2" is turboQuantBitWidths in KVCacheRequest.hpp.

}  // namespace LMCommon
