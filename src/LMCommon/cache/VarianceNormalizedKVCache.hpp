// A compressed per-layer key/value cache. Positions arrive raw in a tail;
// every complete run of `tileSize` positions becomes a quantised tile: keys
// and values are rotated along the head dimension (Walsh-Hadamard), balanced
// row- and column-wise by a Sinkhorn-style normalisation and quantised with
// affine quantisation. Closed tiles are grouped into slabs (counts 4 × 8^k,
// merged by eights) so attention over a long history needs few quantised
// products. The cache computes attention itself over its tiles and tail.
//
// Order of positions: slab tiles (list order, tile-axis order inside a slab),
// then the pending tiles (0 to 3), then the tail (< tileSize positions).
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace LMCommon {

// The quantised form of one tile, or of n tiles stacked on axis 2. Single
// tile shapes (gs the value group size): keyWeight [B, H, Dk, ts·keyBits/32]
// (keys transposed, one quantisation group of ts per channel), keyScales and
// keyBiases [B, H, Dk, 1], keyColumnScales [B, H, 1, ts], valueWeight
// [B, H, ts, Dv·valueBits/32], valueScales and valueBiases [B, H, ts, Dv/gs],
// valueColumnScales [B, H, 1, Dv]. Scales, biases and column scales are
// float16; the row scales of the normalisation are folded into scales and
// biases.
struct VarianceNormalizedKVTile {
  arrays::Array keyWeight;
  arrays::Array keyScales;
  arrays::Array keyBiases;
  arrays::Array keyColumnScales;
  arrays::Array valueWeight;
  arrays::Array valueScales;
  arrays::Array valueBiases;
  arrays::Array valueColumnScales;

  // The eight arrays in record order, and back.
  std::vector<arrays::Array> arrays() const;
  static VarianceNormalizedKVTile fromArrays(const std::vector<arrays::Array>& eight);
  // Applies `f` to each of the eight arrays.
  template <class F>
  VarianceNormalizedKVTile map(F&& f) const {
    return {f(keyWeight),   f(keyScales),   f(keyBiases),   f(keyColumnScales),
            f(valueWeight), f(valueScales), f(valueBiases), f(valueColumnScales)};
  }
};

// `count` tiles stacked on the tile axis of `records`.
struct VarianceNormalizedKVSlab {
  VarianceNormalizedKVTile records;
  std::int64_t count = 0;
};

// The settings a scheme name stands for ("varn", "varn4v2t64", ... ten exact,
// case-sensitive names); nothing for any other text or no text.
std::optional<VarianceNormalizedScheme> resolveVarianceNormalizedScheme(const std::optional<std::string>& name);

// Whether a layer with these head dimensions can use the cache: tile size 32,
// 64 or 128, both dimensions positive powers of two, and a value group size.
bool canVarianceNormalize(std::int64_t keyDimension, std::int64_t valueDimension, std::int64_t tileSize);

// ---- tile codec helpers ----------------------------------------------------

// The orthonormal Walsh-Hadamard transform along the last axis when the array
// has elements and that axis is a positive power of two; otherwise the array
// unchanged. Its own inverse.
arrays::Array rotateHeadDimension(const arrays::Array& array);
// Sample standard deviation (ddof 1) along `axis`, kept, at least 1e-8 and
// clipped to [0.001, 1000].
arrays::Array clampedStd(const arrays::Array& x, int axis);
// max(σc)/max(min(σc), 1e-8) + max(σr)/max(min(σr), 1e-8) of every matrix of
// x [..., R, C] (σc per column, σr per row), as [..., 1, 1].
arrays::Array sinkhornImbalance(const arrays::Array& x);
// Affine quantisation along the last axis: (weight, scales, biases).
std::tuple<arrays::Array, arrays::Array, arrays::Array> affineQuantize(const arrays::Array& x, std::int64_t groupSize,
                                                                       std::int64_t bits);
// The quantisation group size of a value head dimension: of 32, 64 and 128
// those dividing d, nearest min(max(d, 32), 128), the smaller on a tie. Stops
// the process when none divides d.
std::int64_t valueGroupSize(std::int64_t d);

struct SinkhornNormalized {
  arrays::Array normalized;    // [..., R, C] float32
  arrays::Array columnScales;  // [..., 1, C]
  arrays::Array rowScales;     // [..., R, 1]
};

class VarianceNormalizedKVCache : public BaseKVCache, public KVCacheAttentionProtocol {
 public:
  // Stops the process unless both bit counts are 2, 3, 4, 5, 6 or 8, the
  // tile size 32, 64 or 128 and the iterations positive.
  VarianceNormalizedKVCache(std::int64_t tileSize, std::int64_t keyBits, std::int64_t valueBits,
                            std::int64_t sinkhornIterations);

  std::int64_t tileSize() const { return tileSize_; }
  std::int64_t keyBits() const { return keyBits_; }
  std::int64_t valueBits() const { return valueBits_; }
  std::int64_t sinkhornIterations() const { return sinkhornIterations_; }
  const std::vector<VarianceNormalizedKVSlab>& tileSlabs() const { return tileSlabs_; }
  const std::vector<VarianceNormalizedKVTile>& pendingTiles() const { return pendingTiles_; }
  // Newest positions not yet in a tile, rotated, in the input dtype.
  const std::optional<arrays::Array>& tailKeys() const { return tailKeys_; }
  const std::optional<arrays::Array>& tailValues() const { return tailValues_; }
  std::optional<arrays::Dtype> keyDType() const { return keyDType_; }
  std::optional<arrays::Dtype> valueDType() const { return valueDType_; }
  // Pending tiles plus the counts of all slabs.
  std::int64_t tileCount() const;
  std::int64_t tailLength() const { return tailKeys_ ? tailKeys_->dim(2) : 0; }

  // ---- codec (the cache's parameters and dtypes) ----
  // Balances m [..., R, C]: alternately divides out column and row spreads
  // (log domain, clipped), keeping the most even iterate.
  SinkhornNormalized sinkhornNormalize(const arrays::Array& m) const;
  // Whole tiles of keys [B, H, n·ts, Dk] and values [B, H, n·ts, Dv] (rotated)
  // to a record of n tiles.
  VarianceNormalizedKVTile quantizeHeadGroup(const arrays::Array& keys, const arrays::Array& values) const;
  // The same, at most four heads at a time.
  VarianceNormalizedKVTile quantizeTiles(const arrays::Array& keys, const arrays::Array& values) const;
  // One tile back to keys [B, H, ts, Dk] and values [B, H, ts, Dv], still
  // rotated, in the stored dtypes (float32 where none is known).
  std::pair<arrays::Array, arrays::Array> dequantizeTile(const VarianceNormalizedKVTile& tile) const;

  // ---- tiles and slabs ----
  void appendSlab(const VarianceNormalizedKVTile& records, std::int64_t count);
  void appendTiles(const VarianceNormalizedKVTile& batch, std::int64_t count);
  std::vector<VarianceNormalizedKVTile> allTiles() const;
  void rebuildTiles(const std::vector<VarianceNormalizedKVTile>& tiles);
  // Every tile then the tail, unrotated: (keys, values) per block.
  std::vector<std::pair<arrays::Array, arrays::Array>> dequantizedBlocks() const;
  // All positions unrotated, [B, H, offset, D]; nothing when empty.
  std::optional<std::pair<arrays::Array, arrays::Array>> dequantizedKeysValues() const;

  // ---- attention over the quantised blocks ----
  arrays::Array tileScores(const arrays::Array& queries, const VarianceNormalizedKVTile& tile, float scale) const;
  arrays::Array tileOutput(const arrays::Array& weights, const VarianceNormalizedKVTile& tile,
                           std::int64_t queryHeads) const;
  arrays::Array slabScores(const arrays::Array& queries, const VarianceNormalizedKVTile& slab, std::int64_t count,
                           float scale) const;
  arrays::Array slabOutput(const arrays::Array& weights, const VarianceNormalizedKVTile& slab, std::int64_t count,
                           std::int64_t queryHeads) const;
  // Attention of queries [B, Hq, L, Dk] over everything held.
  arrays::Array attend(const arrays::Array& queries, float scale, const AttentionMaskMode& mask) const;
  // appendToTail, then attend; the output [B, Hq, L, Dv] in the queries' dtype.
  arrays::Array updateAndAttend(const arrays::Array& queries, const arrays::Array& keys, const arrays::Array& values,
                                float scale, const AttentionMaskMode& mask);
  arrays::Array attention(const arrays::Array& queries, const arrays::Array& keys, const arrays::Array& values,
                          const AttentionMaskMode& mask, float scale) override;

  // ---- appending ----
  void compressTail();
  // Keys and values must be float16, float32 or bfloat16 and match the dtypes
  // of earlier appends; otherwise the process stops.
  void appendToTail(const arrays::Array& keys, const arrays::Array& values);

  // "VarianceNormalizedKVCache offset: 300, tileSize: 128, keyBits: 4, ..."
  std::string debugDescription() const;

  // ---- KVCache ----
  std::vector<arrays::Array> innerState() const override { return state(); }
  // Appends, then returns every position dequantised and unrotated.
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  // Eight arrays per tile in position order, then the tail pair when present.
  std::vector<arrays::Array> state() const override;
  // Rebuilds tiles and tail from the counts the last setMetaState announced
  // (without them: size / 8 tiles, no tail). Ten arrays per tile (separate
  // row scales) are also read.
  void setState(std::vector<arrays::Array> state) override;
  // tileSize, offset, keyBits, valueBits, iterations, tile count, tail
  // length, version "1", key dtype, value dtype ("none" when unknown).
  std::vector<std::string> metaState() const override;
  // Reads offset, tile count, tail length and (10 entries) the dtypes; 7
  // entries (no version, no dtypes) are also read.
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  // True when n more positions would not close a tile.
  bool canTrim(std::int64_t n) const override;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

 private:
  std::vector<VarianceNormalizedKVSlab> tileSlabs_;
  std::vector<VarianceNormalizedKVTile> pendingTiles_;
  std::optional<arrays::Array> tailKeys_;
  std::optional<arrays::Array> tailValues_;
  std::optional<arrays::Dtype> keyDType_;
  std::optional<arrays::Dtype> valueDType_;
  std::optional<std::int64_t> restoredTileCount_;
  std::optional<std::int64_t> restoredTailLength_;
  std::int64_t tileSize_;
  std::int64_t keyBits_;
  std::int64_t valueBits_;
  std::int64_t sinkhornIterations_;
};

}  // namespace LMCommon
