// Attention computed directly on the variance-normalised cache's quantised
// tiles: queries are rotated like the stored keys, scores of every block
// (slabs, pending tiles, raw tail) go through one softmax, and the weighted
// sums of the values are added block by block and rotated back.
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>

#include <LMCommon/cache/AttentionScores.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>

namespace LMCommon {
namespace {

using arrays::Array;

}  // namespace

// Key tiles hold head coordinates as rows and positions as columns, so the product needs no
// transpose and yields tileSize_ scores per query. With group size tileSize_, each row is one
// quantisation group. The column scales belong to positions, so multiplying the finished scores by
// them equals rescaling the key columns first, without dequantising the tile.
Array VarianceNormalizedKVCache::tileScores(const Array& queries, const VarianceNormalizedKVTile& tile,
                                            float scale) const {
  const std::int64_t b = queries.dim(0), hq = queries.dim(1), l = queries.dim(2), dk = queries.dim(3);
  // Query heads must be a multiple of the stored heads, with those sharing a stored head adjacent.
  // With 32 query heads over 8 stored heads, repeats is 4 and query heads 0 to 3 read stored head
  // 0.
  const std::int64_t h = tile.keyWeight.dim(1), repeats = hq / h;
  const auto product = [&](const Array& q, const Array& w, const Array& s, const Array& bias, const Array& columns) {
    auto scores =
        arrays::quantizedMatmul(q, w, s, bias, false, static_cast<int>(tileSize_), static_cast<int>(keyBits_));
    return arrays::multiply(arrays::multiply(scores, columns), Array(scale));
  };
  if (repeats < 2) return product(queries, tile.keyWeight, tile.keyScales, tile.keyBiases, tile.keyColumnScales);
  // The new axis of length 1 in the tile arrays broadcasts over the repeats, so shared heads are
  // not copied.
  auto grouped =
      product(queries.reshape({b, h, repeats, l, dk}), tile.keyWeight.expandDims(-3), tile.keyScales.expandDims(-3),
              tile.keyBiases.expandDims(-3), tile.keyColumnScales.expandDims(-3));
  return grouped.reshape({b, hq, l, tileSize_});
}

// Values lie the other way round from keys, with positions as rows and head coordinates as
// columns. Multiplying by the weights therefore sums over the tile's positions, and the column
// scales apply per output coordinate. The group size must come from valueGroupSize, since it
// divides the value head dimension and not the tile.
Array VarianceNormalizedKVCache::tileOutput(const Array& weights, const VarianceNormalizedKVTile& tile,
                                            std::int64_t queryHeads) const {
  const std::int64_t b = weights.dim(0), l = weights.dim(2);
  const std::int64_t h = tile.valueWeight.dim(1), repeats = queryHeads / h;
  const std::int64_t dv = tile.valueColumnScales.dim(-1);
  const int groupSize = static_cast<int>(valueGroupSize(dv));
  const auto product = [&](const Array& x, const Array& w, const Array& s, const Array& bias, const Array& columns) {
    return arrays::multiply(arrays::quantizedMatmul(x, w, s, bias, false, groupSize, static_cast<int>(valueBits_)),
                            columns);
  };
  if (repeats < 2)
    return product(weights, tile.valueWeight, tile.valueScales, tile.valueBiases, tile.valueColumnScales);
  auto grouped =
      product(weights.reshape({b, h, repeats, l, tileSize_}), tile.valueWeight.expandDims(-3),
              tile.valueScales.expandDims(-3), tile.valueBiases.expandDims(-3), tile.valueColumnScales.expandDims(-3));
  return grouped.reshape({b, queryHeads, l, dv});
}

// Does the work of tileScores for count tiles in one product. The slab arrays carry the tiles on
// axis 2, and the queries get a matching axis of length 1 that broadcasts over them.
Array VarianceNormalizedKVCache::slabScores(const Array& queries, const VarianceNormalizedKVTile& slab,
                                            std::int64_t count, float scale) const {
  const std::int64_t b = queries.dim(0), hq = queries.dim(1), l = queries.dim(2), dk = queries.dim(3);
  const std::int64_t h = slab.keyWeight.dim(1), repeats = hq / h;
  const auto product = [&](const Array& q, const Array& w, const Array& s, const Array& bias, const Array& columns) {
    auto scores =
        arrays::quantizedMatmul(q, w, s, bias, false, static_cast<int>(tileSize_), static_cast<int>(keyBits_));
    return arrays::multiply(arrays::multiply(scores, columns), Array(scale));
  };
  if (repeats < 2) {
    // [B, H, n, L, ts] -> [B, H, L, n, ts]
    auto scores = product(queries.expandDims(2), slab.keyWeight, slab.keyScales, slab.keyBiases, slab.keyColumnScales);
    // The tile axis must sit next to the position axis before the two are flattened, or scores of
    // different queries would mix. With tiles of 64, position 5 of tile 2 lands in column 2 * 64 +
    // 5 = 133.
    return scores.transpose({0, 1, 3, 2, 4}).reshape({b, hq, l, count * tileSize_});
  }
  // [B, H, n, repeats, L, ts] -> [B, H, repeats, L, n, ts]
  auto scores = product(queries.reshape({b, h, repeats, l, dk}).expandDims(2), slab.keyWeight.expandDims(3),
                        slab.keyScales.expandDims(3), slab.keyBiases.expandDims(3), slab.keyColumnScales.expandDims(3));
  return scores.transpose({0, 1, 3, 4, 2, 5}).reshape({b, hq, l, count * tileSize_});
}

// Takes the weights of the whole slab, count * tileSize_ columns in position order, and undoes the
// flattening of slabScores so that each tile meets its own weights.
Array VarianceNormalizedKVCache::slabOutput(const Array& weights, const VarianceNormalizedKVTile& slab,
                                            std::int64_t count, std::int64_t queryHeads) const {
  const std::int64_t b = weights.dim(0), l = weights.dim(2);
  const std::int64_t h = slab.valueWeight.dim(1), repeats = queryHeads / h;
  const std::int64_t dv = slab.valueColumnScales.dim(-1);
  const int groupSize = static_cast<int>(valueGroupSize(dv));
  const auto product = [&](const Array& x, const Array& w, const Array& s, const Array& bias, const Array& columns) {
    return arrays::multiply(arrays::quantizedMatmul(x, w, s, bias, false, groupSize, static_cast<int>(valueBits_)),
                            columns);
  };
  if (repeats < 2) {
    auto perTile = weights.reshape({b, queryHeads, l, count, tileSize_}).transpose({0, 1, 3, 2, 4});
    auto out = product(perTile, slab.valueWeight, slab.valueScales, slab.valueBiases, slab.valueColumnScales);
    // The softmax ran over all positions together, so each tile yields only a partial sum and the
    // tiles are added, not averaged.
    return arrays::sum(out, 2);
  }
  // Becomes [B, H, n, repeats, L, ts]; the value arrays get their axis of length 1 at index 3,
  // where the repeats are.
  auto perTile = weights.reshape({b, h, repeats, l, count, tileSize_}).transpose({0, 1, 4, 2, 3, 5});
  auto out = product(perTile, slab.valueWeight.expandDims(3), slab.valueScales.expandDims(3),
                     slab.valueBiases.expandDims(3), slab.valueColumnScales.expandDims(3));
  return arrays::sum(out, 2).reshape({b, queryHeads, l, dv});
}

// Needs at least one stored block, which updateAndAttend provides by appending first. Nothing
// stored is changed here.
Array VarianceNormalizedKVCache::attend(const Array& queries, float scale, const AttentionMaskMode& mask) const {
  // Stored keys are in the rotated basis, so the queries must enter it too before dot products are
  // taken.
  const Array rotated = rotateHeadDimension(queries);
  const std::int64_t queryHeads = queries.dim(1);
  // Scores in position order; float32 so that blocks of mixed dtypes join.
  std::vector<Array> blocks;
  for (const auto& slab : tileSlabs_) blocks.push_back(slabScores(rotated, slab.records, slab.count, scale));
  for (const auto& tile : pendingTiles_) blocks.push_back(tileScores(rotated, tile, scale));
  if (tailKeys_) blocks.push_back(groupedAttentionScores(rotated, *tailKeys_, scale));
  for (auto& block : blocks) block = block.astype(arrays::Dtype::Float32);
  // The blocks are joined before masking and softmax so that the weights are normalised over the
  // whole history; a softmax per block would give each block a total weight of one.
  const Array scores = applyAttentionMaskMode(arrays::concatenate(blocks, -1), mask);
  const Array weights = arrays::softmax(scores, -1, /*precise=*/true);

  // Start of the next block in the weights. The calls to take below must follow the order in which
  // the scores were pushed. With tiles of 64, a slab of 4, one pending tile and a tail of 10 take
  // columns 0 to 255, 256 to 319 and 320 to 329.
  std::int64_t position = 0;
  Array sum;
  const auto add = [&sum](const Array& part) { sum = sum.valid() ? arrays::add(sum, part) : part; };
  const auto take = [&](std::int64_t length) {
    auto part = arrays::sliceAxis(weights, -1, position, position + length);
    position += length;
    return part;
  };
  for (const auto& slab : tileSlabs_)
    add(slabOutput(take(slab.count * tileSize_), slab.records, slab.count, queryHeads));
  for (const auto& tile : pendingTiles_) add(tileOutput(take(tileSize_), tile, queryHeads));
  if (tailValues_) add(groupedAttentionOutput(take(tailLength()), *tailValues_, queryHeads));
  // Values are stored rotated as well, and the same rotation applied again brings the sum back.
  // The cast undoes the float32 widening of the scores.
  return rotateHeadDimension(sum).astype(queries.dtype());
}

// Appending comes first so that the queries can attend to their own step's positions. If the
// append fills a tile, those positions are already read in quantised form.
Array VarianceNormalizedKVCache::updateAndAttend(const Array& queries, const Array& keys, const Array& values,
                                                 float scale, const AttentionMaskMode& mask) {
  appendToTail(keys, values);
  return attend(queries, scale, mask);
}

Array VarianceNormalizedKVCache::attention(const Array& queries, const Array& keys, const Array& values,
                                           const AttentionMaskMode& mask, float scale) {
  return updateAndAttend(queries, keys, values, scale, mask);
}

}  // namespace LMCommon
