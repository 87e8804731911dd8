// The tile codec of the variance-normalised cache: rotation, the Sinkhorn
// balancing and the affine quantisation of whole tiles, and the way back.
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>

#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Hadamard.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/Transforms.hpp>

#include <algorithm>
#include <string>

namespace LMCommon {
namespace {

using arrays::Array;
using arrays::Dtype;

// n & (n - 1) clears the lowest set bit, so only a power of two gives 0: 64 & 63 is 0, 96 & 95 is
// 64.
bool isPowerOfTwoWidth(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// float16 after clipping to its finite range.
Array toFloat16(const Array& x) { return arrays::clip(x, Array(-65504.0f), Array(65504.0f)).astype(Dtype::Float16); }

}  // namespace

Array rotateHeadDimension(const Array& array) {
  if (array.size() == 0 || array.ndim() == 0 || !isPowerOfTwoWidth(array.dim(-1))) return array;
  return arrays::hadamardTransform(array);
}

// The lower bound keeps the logarithm in sinkhornNormalize finite: a constant row or column has
// deviation 0 and comes out as 0.001.
Array clampedStd(const Array& x, int axis) {
  auto deviation = arrays::std(x, axis, /*keepdims=*/true, /*ddof=*/1);
  return arrays::clip(arrays::maximum(deviation, Array(1e-8f)), Array(0.001f), Array(1000.0f));
}

// Lower is more even: equal column spreads and equal row spreads give 1 + 1 = 2. The deviations
// are not clipped as in clampedStd, so one constant column among varied ones makes the ratio very
// large.
Array sinkhornImbalance(const Array& x) {
  auto columns = arrays::std(x, -2, true, 1);
  auto rows = arrays::std(x, -1, true, 1);
  auto columnSpread =
      arrays::divide(arrays::max(columns, -1, true), arrays::maximum(arrays::min(columns, -1, true), Array(1e-8f)));
  auto rowSpread =
      arrays::divide(arrays::max(rows, -2, true), arrays::maximum(arrays::min(rows, -2, true), Array(1e-8f)));
  return arrays::add(columnSpread, rowSpread);
}

std::tuple<Array, Array, Array> affineQuantize(const Array& x, std::int64_t groupSize, std::int64_t bits) {
  auto [weight, scales, biases] = arrays::quantize(x, static_cast<int>(groupSize), static_cast<int>(bits));
  // A tile record needs eight real arrays, and the row scales are multiplied into the biases
  // later, so absent biases become zeros.
  if (!biases.valid()) biases = arrays::zerosLike(scales);
  return {weight, scales, biases};
}

std::int64_t valueGroupSize(std::int64_t d) {
  // The wish is d itself, held within 32 to 128: d = 64 asks for 64, d = 256 for 128 and d = 16
  // for 32.
  const std::int64_t preferred = std::min<std::int64_t>(std::max<std::int64_t>(d, 32), 128);
  if (auto size = resolveQuantizationGroupSize(preferred, d, d)) return *size;
  const std::string message = "VarianceNormalizedKVCache requires value head dimension " + std::to_string(d) +
                              " to be compatible with MLX quantization group sizes 32, 64, or 128.";
  stopOnCacheMisuse(message.c_str());
}

// Scales accumulate as logarithms and are always applied to the original x, so x equals normalized
// × columnScales × rowScales up to rounding. The search starts from unit scales and their
// imbalance, so a matrix that no iteration improves is returned unscaled.
SinkhornNormalized VarianceNormalizedKVCache::sinkhornNormalize(const Array& m) const {
  const Array x = m.astype(Dtype::Float32);
  arrays::Shape columnShape = x.shape(), rowShape = x.shape();
  columnShape[columnShape.size() - 2] = 1;
  rowShape[rowShape.size() - 1] = 1;
  Array logC = arrays::zeros(columnShape), logR = arrays::zeros(rowShape);
  Array bestC = arrays::exp(logC), bestR = arrays::exp(logR);
  Array bestI = sinkhornImbalance(x);
  Array previousR = bestR;
  Array u = x;
  // Bounds on the logarithms, so scales lie between about 0.74 and 22026. A first column deviation
  // of 0.5 has logarithm -0.69 and is held at -0.3, which divides by 0.74 rather than 0.5.
  const Array low(-0.3f), high(10.0f);
  for (std::int64_t k = 0; k < sinkhornIterations_; ++k) {
    // u already has the previous scales divided out, so its remaining column spread is a
    // correction added to the running logarithm.
    logC = arrays::clip(arrays::add(logC, arrays::log(clampedStd(u, -2))), low, high);
    const Array ck = arrays::exp(logC);
    // Rows are measured after the new column scales but with the previous row scales, because logR
    // still holds those and the result is added to it.
    logR = arrays::clip(
        arrays::add(logR, arrays::log(clampedStd(arrays::divide(arrays::divide(x, ck), previousR), -1))), low, high);
    const Array rk = arrays::exp(logR);
    u = arrays::divide(arrays::divide(x, ck), rk);
    const Array imbalance = sinkhornImbalance(u);
    // An equal imbalance keeps the newer iterate.
    const Array keep = arrays::lessEqual(imbalance, bestI);
    // The imbalance has one entry per matrix and broadcasts over the scales, so each head and tile
    // keeps its own best iterate.
    bestC = arrays::where(keep, ck, bestC);
    bestR = arrays::where(keep, rk, bestR);
    bestI = arrays::where(keep, imbalance, bestI);
    previousR = rk;
  }
  // Computed again from x because u holds the last iterate, which need not be the best one.
  return {arrays::divide(arrays::divide(x, bestC), bestR), bestC, bestR};
}

VarianceNormalizedKVTile VarianceNormalizedKVCache::quantizeHeadGroup(const Array& keys, const Array& values) const {
  const std::int64_t t = keys.dim(2);
  // The reshapes below need a whole number of tiles: with tileSize 128, 256 positions make n = 2,
  // while 100 or 200 stop the process.
  if (tileSize_ <= 0 || t < tileSize_ || t % tileSize_ != 0 || values.dim(2) != t)
    stopOnCacheMisuse("VarianceNormalizedKVCache: tiles must be quantised in whole tiles");
  const std::int64_t b = keys.dim(0), h = keys.dim(1), n = t / tileSize_;
  const std::int64_t dk = keys.dim(3), dv = values.dim(3);

  // Keys: channels as rows, the tile's positions as columns.
  const Array keyTiles = keys.reshape({b, h, n, tileSize_, dk}).transpose({0, 1, 2, 4, 3});
  const auto normalizedKeys = sinkhornNormalize(keyTiles);
  // With positions on the last axis and a group as long as the tile, each channel gets a single
  // scale and bias per tile.
  auto [wk, sk, bk] = affineQuantize(normalizedKeys.normalized, tileSize_, keyBits_);

  // Values: positions as rows, channels as columns, groups of channels.
  const Array valueTiles = values.reshape({b, h, n, tileSize_, dv});
  const std::int64_t groupSize = valueGroupSize(dv);
  const auto normalizedValues = sinkhornNormalize(valueTiles);
  auto [wv, sv, bv] = affineQuantize(normalizedValues.normalized, groupSize, valueBits_);

  // Decoding is (q × scale + bias) × row × column. A quantisation group never crosses a row, so
  // the row factor can be multiplied into scale and bias; the column factor differs inside a group
  // and is stored apart.
  return {wk,
          toFloat16(arrays::multiply(sk, normalizedKeys.rowScales)),
          toFloat16(arrays::multiply(bk, normalizedKeys.rowScales)),
          toFloat16(normalizedKeys.columnScales),
          wv,
          toFloat16(arrays::multiply(sv, normalizedValues.rowScales)),
          toFloat16(arrays::multiply(bv, normalizedValues.rowScales)),
          toFloat16(normalizedValues.columnScales)};
}

// Ten heads are processed as 4, 4 and 2. Heads are balanced and quantised independently, so
// grouping does not change what is computed for each.
VarianceNormalizedKVTile VarianceNormalizedKVCache::quantizeTiles(const Array& keys, const Array& values) const {
  const std::int64_t heads = keys.dim(1);
  if (values.dim(1) != heads) stopOnCacheMisuse("VarianceNormalizedKVCache: keys and values differ in head count");
  if (heads < 5) return quantizeHeadGroup(keys, values);
  std::vector<VarianceNormalizedKVTile> groups;
  for (std::int64_t first = 0; first < heads; first += 4) {
    const std::int64_t last = std::min(first + 4, heads);
    auto group = quantizeHeadGroup(arrays::sliceAxis(keys, 1, first, last), arrays::sliceAxis(values, 1, first, last));
    // Computes this group before the next is built, so the intermediate arrays of all heads need
    // not be held together.
    arrays::eval(group.arrays());
    groups.push_back(std::move(group));
  }
  // Entry i collects the i-th array of every group in record order, which is what fromArrays
  // expects; the groups are then joined on the head axis.
  std::vector<std::vector<Array>> columns(8);
  for (const auto& group : groups) {
    auto eight = group.arrays();
    for (std::size_t i = 0; i < 8; ++i) columns[i].push_back(eight[i]);
  }
  std::vector<Array> joined;
  for (auto& column : columns) joined.push_back(arrays::contiguous(arrays::concatenate(column, 1)));
  return VarianceNormalizedKVTile::fromArrays(joined);
}

// Takes a single tile without a tile axis, as the four-axis transpose shows. The row scales are
// already inside scales and biases, so only the column scales are multiplied back.
std::pair<Array, Array> VarianceNormalizedKVCache::dequantizeTile(const VarianceNormalizedKVTile& tile) const {
  const auto f32 = [](const Array& a) { return a.astype(Dtype::Float32); };
  auto keys = arrays::dequantize(tile.keyWeight, f32(tile.keyScales), f32(tile.keyBiases), static_cast<int>(tileSize_),
                                 static_cast<int>(keyBits_));
  keys = arrays::multiply(keys, f32(tile.keyColumnScales)).transpose({0, 1, 3, 2});
  // Derived from the value dimension again, as in quantizeHeadGroup; both must use the same rule
  // or the packed weights would be split into wrong groups.
  const std::int64_t groupSize = valueGroupSize(tile.valueColumnScales.dim(-1));
  auto values = arrays::dequantize(tile.valueWeight, f32(tile.valueScales), f32(tile.valueBiases),
                                   static_cast<int>(groupSize), static_cast<int>(valueBits_));
  values = arrays::multiply(values, f32(tile.valueColumnScales));
  return {keys.astype(keyDType_.value_or(Dtype::Float32)), values.astype(valueDType_.value_or(Dtype::Float32))};
}

}  // namespace LMCommon
