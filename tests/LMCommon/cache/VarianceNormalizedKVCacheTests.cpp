/*
 * Checks a key/value cache that keeps raw rotated positions in a tail and quantises them tile by
 * tile. Appending fills the tail; a full tail closes into a tile, four pending tiles form a slab
 * and eight slabs of one size merge into a larger one, with position order kept. The tests go from
 * the codec through appending, reading back and trimming to attention, which is compared with
 * plain attention over the decoded data. The rest covers the flat state and its metadata, the
 * prompt-cache reader, which throws on bad files where direct misuse stops the process, and
 * conversion from other caches.
 */
#include "AttentionReference.hpp"

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>

#include "support/TempDirectory.hpp"
#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using attention_reference::maxAbsDiff;
using attention_reference::randomArray;

namespace {

using Cache = VarianceNormalizedKVCache;

// Keys and values of n positions with a few loud channels, like real keys.
std::pair<Array, Array> positions(std::int64_t heads, std::int64_t n, std::int64_t dim, std::uint64_t seed,
                                  Dtype dtype = Dtype::Float32) {
  // Channels 0, 7, 14 and so on are six times louder than the rest; with 32 channels these are 0,
  // 7, 14, 21 and 28.
  auto loud =
      arrays::where(arrays::equal(arrays::remainder(arrays::arange(std::int64_t{0}, dim, 1), Array(7)), Array(0)),
                    Array(6.0f), Array(1.0f));
  auto keys = arrays::multiply(randomArray({1, heads, n, dim}, seed), loud);
  auto values = randomArray({1, heads, n, dim}, seed + 1000);
  return {keys.astype(dtype), values.astype(dtype)};
}

// Tiles per slab, oldest slab first; pending tiles and the tail are not counted.
std::vector<std::int64_t> slabCounts(const Cache& cache) {
  std::vector<std::int64_t> counts;
  for (const auto& slab : cache.tileSlabs()) counts.push_back(slab.count);
  return counts;
}

// ‖a − b‖ / ‖b‖.
double relativeError(const Array& a, const Array& b) {
  auto x = a.toVector<float>(), y = b.toVector<float>();
  // Summed in double so that many small float squares are not lost. b must not be all zero, or the
  // quotient is infinite or NaN.
  double diff = 0, norm = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    diff += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
    norm += double(y[i]) * y[i];
  }
  return std::sqrt(diff / norm);
}

// Positions from up to but not including to; axis 2 is the position axis of [1, heads, positions,
// dim].
Array positionsOf(const Array& a, std::int64_t from, std::int64_t to) { return arrays::sliceAxis(a, 2, from, to); }

}  // namespace

// ---- scheme names, layout checks, group sizes ------------------------------

TEST(VarianceNormalizedScheme, NamesLayoutsAndGroupSizes) {
  // Settings are key bits, value bits, tile size and Sinkhorn iterations. An absent entry means
  // the name must be refused: matching is exact, so capitals and unlisted tile sizes fail.
  struct Name {
    std::optional<std::string> name;
    std::optional<std::array<std::int64_t, 4>> settings;
  };
  for (const auto& c : std::vector<Name>{{"varn", {{4, 2, 128, 8}}},
                                         {"varn2v2", {{2, 2, 128, 8}}},
                                         {"varn4", {{4, 4, 128, 8}}},
                                         {"varn4v2t32", {{4, 2, 32, 8}}},
                                         {"varn4v4t32", {{4, 4, 32, 8}}},
                                         {"VARN", std::nullopt},
                                         {"varn4v4t64", std::nullopt},
                                         {"varn8", std::nullopt},
                                         {"", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name.value_or("<absent>"));
    auto resolved = resolveVarianceNormalizedScheme(c.name);
    ASSERT_EQ(resolved.has_value(), c.settings.has_value());
    if (resolved) {
      EXPECT_EQ((std::array<std::int64_t, 4>{resolved->keyBits, resolved->valueBits, resolved->tileSize,
                                             resolved->sinkhornIterations}),
                *c.settings);
    }
  }

  EXPECT_TRUE(canVarianceNormalize(128, 128, 128));
  EXPECT_FALSE(canVarianceNormalize(128, 16, 64));
  EXPECT_FALSE(canVarianceNormalize(96, 128, 64));
  EXPECT_FALSE(canVarianceNormalize(128, 128, 256));

  // The group size is the largest of 128, 64 and 32 that divides the dimension: 96 leaves a
  // remainder with 64 and falls to 32, 192 takes 64, 256 takes 128.
  for (auto [d, size] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {32, 32}, {64, 64}, {96, 32}, {128, 128}, {192, 64}, {256, 128}})
    EXPECT_EQ(valueGroupSize(d), size) << d;
}

// ---- tile codec ------------------------------------------------------------

TEST(VarianceNormalizedCodec, RotationIsItsOwnInverseAndSkipsOtherWidths) {
  auto x = randomArray({1, 2, 5, 64}, 1);
  // Applying the rotation twice must give the input back, which lets the same function undo it
  // when history is read.
  EXPECT_LT(maxAbsDiff(rotateHeadDimension(rotateHeadDimension(x)), x), 1e-5);
  // Guards against a rotation that does nothing, which would pass the line above.
  EXPECT_GT(maxAbsDiff(rotateHeadDimension(x), x), 0.1);
  auto odd = randomArray({1, 2, 5, 96}, 2);
  // Compared exactly: a width of 96 must come back untouched, not merely close.
  EXPECT_EQ(rotateHeadDimension(odd).toVector<float>(), odd.toVector<float>());
  EXPECT_EQ(rotateHeadDimension(arrays::zeros({1, 2, 0, 64})).shape(), (arrays::Shape{1, 2, 0, 64}));
}

TEST(VarianceNormalizedCodec, SinkhornBalancesAndItsScalesReproduceTheInput) {
  Cache cache(32, 4, 4, 8);
  // Rows and columns of very different spread.
  auto rowSpread = arrays::exp(arrays::multiply(randomArray({3, 32, 1}, 4), Array(1.5f)));
  auto columnSpread = arrays::exp(arrays::multiply(randomArray({3, 1, 32}, 5), Array(1.5f)));
  auto m = arrays::multiply(arrays::multiply(randomArray({3, 32, 32}, 3), rowSpread), columnSpread);
  // The input is bfloat16 while the result and its scales are float32, so the factors keep more
  // precision than the input had.
  auto result = cache.sinkhornNormalize(m.astype(Dtype::BFloat16));
  EXPECT_EQ(result.normalized.dtype(), Dtype::Float32);
  EXPECT_EQ(result.columnScales.shape(), (arrays::Shape{3, 1, 32}));
  EXPECT_EQ(result.rowScales.shape(), (arrays::Shape{3, 32, 1}));
  // The scales broadcast, one per column as [3, 1, 32] and one per row as [3, 32, 1], so entry (r,
  // c) is normalized × column scale c × row scale r.
  auto rebuilt = arrays::multiply(arrays::multiply(result.normalized, result.columnScales), result.rowScales);
  // Compared with m after its bfloat16 rounding, since that is what was normalised; against m
  // itself the rounding alone would exceed 1e-5.
  EXPECT_LT(relativeError(rebuilt, m.astype(Dtype::BFloat16).astype(Dtype::Float32)), 1e-5);
  auto before = sinkhornImbalance(m).toVector<float>();
  auto after = sinkhornImbalance(result.normalized).toVector<float>();
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_LT(after[i], before[i] / 2) << i;
  // Every scale lies within the clip bounds of its accumulated logarithm.
  EXPECT_GE(arrays::min(result.columnScales).item<float>(), std::exp(-0.3f) * 0.999f);
  EXPECT_LE(arrays::max(result.rowScales).item<float>(), std::exp(10.0f) * 1.001f);
}

TEST(VarianceNormalizedCodec, TileRoundTripStaysWithinTheQuantisationBounds) {
  // Relative error of the decoded tile against the rotated input, per bits.
  struct Case {
    std::int64_t tileSize, keyBits, valueBits;
    double keyBound, valueBound;
  };
  // The bounds follow the bits: 0.01 at 8 bits, 0.15 at 4 and 0.6 at 2. Key and value bits differ
  // in two cases, so a swap would show.
  for (const auto& c : {Case{64, 8, 8, 0.01, 0.01}, Case{32, 4, 4, 0.15, 0.15}, Case{128, 4, 2, 0.15, 0.6},
                        Case{32, 3, 6, 0.3, 0.05}}) {
    SCOPED_TRACE(std::to_string(c.tileSize) + " " + std::to_string(c.keyBits) + "/" + std::to_string(c.valueBits));
    Cache cache(c.tileSize, c.keyBits, c.valueBits, 8);
    auto [keys, values] = positions(2, 2 * c.tileSize, 128, 11);
    auto rk = rotateHeadDimension(keys), rv = rotateHeadDimension(values);
    auto batch = cache.quantizeTiles(rk, rv);
    // A key tile of tile size ts and Dk 128: one group of ts per channel.
    EXPECT_EQ(batch.keyWeight.shape(), (arrays::Shape{1, 2, 2, 128, c.tileSize * c.keyBits / 32}));
    EXPECT_EQ(batch.keyScales.shape(), (arrays::Shape{1, 2, 2, 128, 1}));
    // Key tiles are stored channel by channel, so their columns are positions and there is one
    // column scale for each position.
    EXPECT_EQ(batch.keyColumnScales.shape(), (arrays::Shape{1, 2, 2, 1, c.tileSize}));
    // Values are stored position by position and grouped over channels: 128 channels at 2 bits
    // take 256 bits, 8 words of 32 bits.
    EXPECT_EQ(batch.valueWeight.shape(), (arrays::Shape{1, 2, 2, c.tileSize, 128 * c.valueBits / 32}));
    EXPECT_EQ(batch.valueScales.shape(), (arrays::Shape{1, 2, 2, c.tileSize, 1}));
    EXPECT_EQ(batch.valueScales.dtype(), Dtype::Float16);
    // Cuts tile t out of the batch's arrays and drops the tile axis, which gives the form
    // dequantizeTile takes.
    for (std::int64_t t = 0; t < 2; ++t) {
      VarianceNormalizedKVTile tile =
          batch.map([t](const Array& a) { return arrays::sliceAxis(a, 2, t, t + 1).squeeze(2); });
      auto [dk, dv] = cache.dequantizeTile(tile);
      EXPECT_EQ(dk.dtype(), Dtype::Float32);  // no dtype known yet
      // Decoding gives rotated data, so the comparison is with the rotated input, not the keys as
      // generated.
      EXPECT_LT(relativeError(dk, positionsOf(rk, t * c.tileSize, (t + 1) * c.tileSize)), c.keyBound);
      EXPECT_LT(relativeError(dv, positionsOf(rv, t * c.tileSize, (t + 1) * c.tileSize)), c.valueBound);
    }
  }
}

TEST(VarianceNormalizedCodec, HeadGroupsOfFourGiveTheSameTilesAsAllHeadsAtOnce) {
  // 4 heads fill one group, 6 split into 4 + 2 and 8 into 4 + 4, so a partial last group is
  // covered too.
  for (std::int64_t heads : {4, 6, 8}) {
    SCOPED_TRACE(heads);
    Cache cache(32, 4, 2, 8);
    auto [keys, values] = positions(heads, 64, 32, 21);
    auto grouped = cache.quantizeTiles(keys, values).arrays();
    auto whole = cache.quantizeHeadGroup(keys, values).arrays();
    // Four arrays for the keys and four for the values: weights, scales, biases and column scales.
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(grouped[i].shape(), whole[i].shape()) << i;
      // Joined groups must be contiguous; with four heads there is nothing to join, so no demand
      // is made.
      EXPECT_TRUE(grouped[i].isContiguous() || heads < 5) << i;
      EXPECT_EQ(maxAbsDiff(grouped[i].astype(Dtype::Float32), whole[i].astype(Dtype::Float32)), 0.0f) << i;
    }
  }
}

// ---- appending, slabs, reading back ----------------------------------------

TEST(VarianceNormalizedKVCache, ClosedTilesFormSlabsMergedByEights) {
  struct Case {
    std::int64_t tiles, extra;
    std::vector<std::int64_t> slabs;
    std::size_t pending;
  };
  // Four tiles make a slab and eight equal slabs merge: 32 tiles are 8 × 4, and 260 are 8 × 32 +
  // 4. 37 tiles plus 5 positions give slabs of 32 and 4, one pending tile and a tail of 5.
  for (const auto& c : {Case{1, 0, {}, 1}, Case{4, 0, {4}, 0}, Case{32, 0, {32}, 0}, Case{36, 0, {32, 4}, 0},
                        Case{37, 5, {32, 4}, 1}, Case{260, 0, {256, 4}, 0}}) {
    SCOPED_TRACE(c.tiles);
    Cache cache(32, 4, 2, 1);
    auto [keys, values] = positions(1, c.tiles * 32 + c.extra, 32, 31);
    cache.appendToTail(keys, values);
    EXPECT_EQ(slabCounts(cache), c.slabs);
    EXPECT_EQ(cache.pendingTiles().size(), c.pending);
    EXPECT_EQ(cache.tileCount(), c.tiles);
    EXPECT_EQ(cache.tailLength(), c.extra);
    EXPECT_EQ(cache.tailKeys().has_value(), c.extra > 0);
    EXPECT_EQ(cache.offset(), c.tiles * 32 + c.extra);
  }

  // Appending piece by piece files tiles through the pending list into the
  // same slabs, in the same position order.
  Cache whole(32, 4, 2, 2), pieces(32, 4, 2, 2);
  auto [keys, values] = positions(1, 5 * 32 + 3, 32, 41);
  whole.appendToTail(keys, values);
  // The tail carries over between calls: 40 positions close one tile and leave 8, one more makes
  // 9, 59 more make 68, two tiles and 4 left, and 63 more make 67, two tiles and 3 left. The five
  // tiles become one slab and one pending tile.
  for (auto [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 40}, {40, 41}, {41, 100}, {100, 163}})
    pieces.appendToTail(positionsOf(keys, from, to), positionsOf(values, from, to));
  EXPECT_EQ(slabCounts(pieces), std::vector<std::int64_t>{4});
  EXPECT_EQ(pieces.pendingTiles().size(), 1u);
  EXPECT_EQ(pieces.tailLength(), 3);
  auto a = whole.dequantizedKeysValues(), b = pieces.dequantizedKeysValues();
  ASSERT_TRUE(a && b);
  // A tile is quantised from its own 32 positions, so how they arrived must not change the decoded
  // values at all.
  EXPECT_EQ(maxAbsDiff(a->first, b->first), 0.0f);
  EXPECT_EQ(maxAbsDiff(a->second, b->second), 0.0f);
}

TEST(VarianceNormalizedKVCache, DescriptionAndUpdateReturnTheUnrotatedHistory) {
  Cache cache(128, 4, 2, 8);
  EXPECT_EQ(cache.debugDescription(),
            "VarianceNormalizedKVCache offset: 0, tileSize: 128, keyBits: 4, valueBits: 2, tiles: 0, slabs: 0, "
            "pending: 0, tail: -");
  auto [keys, values] = positions(8, 300, 128, 51, Dtype::BFloat16);
  auto [k1, v1] = cache.update(positionsOf(keys, 0, 128), positionsOf(values, 0, 128));
  EXPECT_FALSE(cache.tailKeys().has_value());  // exactly one tile: no tail
  EXPECT_EQ(cache.pendingTiles().size(), 1u);
  EXPECT_EQ(k1.shape(), (arrays::Shape{1, 8, 128, 128}));

  // 172 more positions close the second tile and leave 300 − 2 × 128 = 44 in the tail. Two tiles
  // are fewer than the four a slab needs, so both stay pending.
  auto [k, v] = cache.update(positionsOf(keys, 128, 300), positionsOf(values, 128, 300));
  EXPECT_EQ(cache.debugDescription(),
            "VarianceNormalizedKVCache offset: 300, tileSize: 128, keyBits: 4, valueBits: 2, tiles: 2, slabs: 0, "
            "pending: 2, tail: [1, 8, 44, 128]");
  ASSERT_EQ(k.shape(), (arrays::Shape{1, 8, 300, 128}));
  EXPECT_EQ(k.dtype(), Dtype::BFloat16);
  EXPECT_EQ(v.dtype(), Dtype::BFloat16);
  // The raw tail comes back as given (up to bfloat16 rounding of the two
  // rotations); tiles within their quantisation error.
  EXPECT_LT(relativeError(positionsOf(k, 256, 300), positionsOf(keys, 256, 300)), 0.01);
  EXPECT_LT(relativeError(positionsOf(v, 256, 300), positionsOf(values, 256, 300)), 0.01);
  EXPECT_LT(relativeError(positionsOf(k, 0, 256), positionsOf(keys, 0, 256)), 0.15);
  EXPECT_LT(relativeError(positionsOf(v, 0, 256), positionsOf(values, 0, 256)), 0.6);
}

TEST(VarianceNormalizedKVCache, TrimMovesTheEndIntoTheTailOrBackIntoATile) {
  // 300 positions in tiles of 128 are two tiles and a tail of 44.
  auto [keys, values] = positions(1, 300, 32, 61);
  // Gives each block below a fresh cache, as a trim cannot be undone.
  auto filled = [&] {
    Cache cache(128, 4, 4, 8);
    cache.appendToTail(keys, values);
    return cache;
  };
  {
    auto cache = filled();
    // canTrim is stricter than trim: it refuses 84 here, yet trim(200) below still takes 200
    // positions away.
    EXPECT_FALSE(cache.canTrim(-1));
    EXPECT_TRUE(cache.canTrim(83));
    EXPECT_FALSE(cache.canTrim(84));
    EXPECT_EQ(cache.trim(0), 0);
    EXPECT_EQ(cache.trim(-3), 0);
    EXPECT_EQ(cache.trim(40), 40);
    EXPECT_EQ(cache.tailLength(), 4);
    // The tail is kept rotated but unquantised, so a second rotation gives the keys back nearly
    // exactly.
    EXPECT_LT(maxAbsDiff(rotateHeadDimension(*cache.tailKeys()), positionsOf(keys, 256, 260)), 1e-5);
  }
  {
    auto cache = filled();
    // Trimming exactly the tail ends on a tile border, so no tile has to be opened.
    EXPECT_EQ(cache.trim(44), 44);
    EXPECT_EQ(cache.offset(), 256);
    EXPECT_FALSE(cache.tailKeys().has_value());
    EXPECT_EQ(cache.tileCount(), 2);
  }
  {
    auto cache = filled();
    const auto firstTile = cache.dequantizeTile(cache.allTiles()[0]);
    // The new end, 100, lies inside the first tile. The second tile goes, the first is decoded and
    // its positions 0 to 99 become the tail, still rotated and with their quantisation error.
    EXPECT_EQ(cache.trim(200), 200);
    EXPECT_EQ(cache.offset(), 100);
    EXPECT_EQ(cache.tileCount(), 0);
    ASSERT_EQ(cache.tailLength(), 100);
    EXPECT_EQ(maxAbsDiff(*cache.tailKeys(), positionsOf(firstTile.first, 0, 100)), 0.0f);
    EXPECT_EQ(maxAbsDiff(*cache.tailValues(), positionsOf(firstTile.second, 0, 100)), 0.0f);
    // Appending goes on from the new end.
    cache.appendToTail(positionsOf(keys, 100, 160), positionsOf(values, 100, 160));
    EXPECT_EQ(cache.offset(), 160);
    // 100 + 60 = 160: 28 positions fill the tile again and 32 stay in the tail. The first 100 are
    // quantised a second time.
    EXPECT_EQ(cache.tileCount(), 1);
    EXPECT_EQ(cache.tailLength(), 32);
  }
  {
    auto cache = filled();
    EXPECT_EQ(cache.trim(1000), 300);
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_EQ(cache.tileCount(), 0);
    // An empty cache has no arrays to return, so the result is absent.
    EXPECT_FALSE(cache.dequantizedKeysValues().has_value());
  }
}

// ---- attention over the tiles ----------------------------------------------

TEST(VarianceNormalizedAttention, EqualsAttentionOverTheDecodedData) {
  struct Case {
    const char* name;
    std::int64_t kvHeads, queryHeads, history, queries;
    enum { none, causal, array } mask;
    Dtype dtype;
  };
  // 32-position tiles; the lengths mix slabs (1100 + 24 positions: a slab
  // of 32, 3 pending tiles and a 4-position tail), pending tiles and tails.
  for (const auto& c : {Case{"decode, one head each", 2, 2, 299, 1, Case::none, Dtype::Float32},
                        Case{"decode, grouped heads", 2, 8, 299, 1, Case::none, Dtype::Float32},
                        Case{"prefill, causal", 2, 2, 200, 40, Case::causal, Dtype::Float32},
                        Case{"prefill, causal, grouped", 1, 4, 1100, 24, Case::causal, Dtype::Float32},
                        Case{"array mask, grouped", 2, 4, 150, 3, Case::array, Dtype::Float32},
                        Case{"tail only", 2, 4, 10, 5, Case::causal, Dtype::Float32},
                        Case{"one slab, no tail", 2, 2, 120, 8, Case::causal, Dtype::Float32},
                        Case{"float16 queries", 2, 4, 170, 1, Case::none, Dtype::Float16}}) {
    SCOPED_TRACE(c.name);
    Cache cache(32, 4, 2, 8);
    const std::int64_t d = 64, total = c.history + c.queries;
    auto [keys, values] = positions(c.kvHeads, total, d, 71, c.dtype);
    if (c.history > 0) cache.appendToTail(positionsOf(keys, 0, c.history), positionsOf(values, 0, c.history));
    auto queries = randomArray({1, c.queryHeads, c.queries, d}, 72).astype(c.dtype);
    const float scale = 1.0f / std::sqrt(float(d));
    AttentionMaskMode mask = AttentionMaskMode::none();
    attention_reference::Visibility visible = attention_reference::all();
    if (c.mask == Case::causal) {
      mask = AttentionMaskMode::causal();
      visible = attention_reference::causal(c.queries, total);
    } else if (c.mask == Case::array) {
      // Every query sees every third position and the newest one.
      std::vector<bool> seen;
      for (std::int64_t l = 0; l < c.queries; ++l)
        for (std::int64_t s = 0; s < total; ++s) seen.push_back(s % 3 == 0 || s == total - 1);
      // vector<bool> packs its entries as bits, while the array is built from one byte each.
      std::vector<std::uint8_t> bytes(seen.begin(), seen.end());
      mask = AttentionMaskMode::array(Array(bytes, {c.queries, total}).astype(Dtype::Bool));
      visible = [total](std::int64_t, std::int64_t, std::int64_t, std::int64_t s) {
        return s % 3 == 0 || s == total - 1;
      };
    }
    // Through the layers' entry point, which finds the cache's own attention.
    auto out = attentionWithCacheUpdate(queries, positionsOf(keys, c.history, total),
                                        positionsOf(values, c.history, total), &cache, scale, mask);
    EXPECT_EQ(out.dtype(), c.dtype);
    ASSERT_EQ(out.shape(), (arrays::Shape{1, c.queryHeads, c.queries, d}));
    // Read after the call, because the new positions may have closed a tile: 120 + 8 make four
    // full tiles, and those eight positions are then compared in quantised form.
    auto decoded = cache.dequantizedKeysValues();
    ASSERT_TRUE(decoded);
    auto expected = attention_reference::attend(queries.astype(Dtype::Float32), decoded->first.astype(Dtype::Float32),
                                                decoded->second.astype(Dtype::Float32), scale, visible);
    // float16: the decoded data and the output are rounded to float16.
    EXPECT_LT(maxAbsDiff(out.astype(Dtype::Float32), expected), c.dtype == Dtype::Float16 ? 6e-3 : 2e-4);
  }
}

// ---- state, metadata, prompt-cache files ------------------------------------

TEST(VarianceNormalizedState, SavedAndRestoredThroughAPromptCacheFile) {
  TestSupport::TempDirectory folder;
  const auto file = folder.path() / "cache.safetensors";
  auto cache = std::make_shared<Cache>(32, 4, 2, 8);
  // 1205 positions: 37 tiles of 32 are 1184, 20 go to the tail and the last one is kept back for
  // the step at the end.
  auto [keys, values] = positions(2, 37 * 32 + 21, 32, 81, Dtype::BFloat16);
  cache->appendToTail(positionsOf(keys, 0, 37 * 32 + 20), positionsOf(values, 0, 37 * 32 + 20));
  auto empty = std::make_shared<Cache>(64, 2, 3, 5);

  // Slabs are written as separate tiles: 37 × 8 arrays plus two for the tail make 298.
  EXPECT_EQ(cache->state().size(), 298u);
  auto meta = cache->metaState();
  // Tile size, offset, key bits, value bits, iterations, tiles, tail length, version and the two
  // dtypes. An empty cache writes "none" for dtypes it has not seen.
  EXPECT_EQ(meta, (std::vector<std::string>{"32", "1204", "4", "2", "8", "37", "20", "1", "bfloat16", "bfloat16"}));
  EXPECT_TRUE(empty->state().empty());
  EXPECT_EQ(empty->metaState(), (std::vector<std::string>{"64", "0", "2", "3", "5", "0", "0", "1", "none", "none"}));

  // The third entry puts a cache inside a list; it is a copy, so the layers share no cache object.
  savePromptCache(file, {cache, empty, std::make_shared<CacheList>(KVCacheList{cache->copy()})});
  auto restored = loadPromptCacheSnapshot(file).cache;
  ASSERT_EQ(restored.size(), 3u);
  auto back = std::dynamic_pointer_cast<Cache>(restored[0]);
  ASSERT_TRUE(back);
  // The state holds no slab sizes; the tiles are grouped anew on reading and must reach the same
  // layout.
  EXPECT_EQ(slabCounts(*back), (std::vector<std::int64_t>{32, 4}));
  EXPECT_EQ(back->pendingTiles().size(), 1u);
  EXPECT_EQ(back->tailLength(), 20);
  EXPECT_EQ(back->offset(), 1204);
  EXPECT_EQ(back->keyDType(), Dtype::BFloat16);
  EXPECT_EQ(back->metaState(), meta);
  auto restoredEmpty = std::dynamic_pointer_cast<Cache>(restored[1]);
  ASSERT_TRUE(restoredEmpty);
  EXPECT_EQ(restoredEmpty->metaState(), empty->metaState());
  auto inList = std::dynamic_pointer_cast<CacheList>(restored[2]);
  ASSERT_TRUE(inList);
  ASSERT_TRUE(std::dynamic_pointer_cast<Cache>((*inList)[0]));

  // The restored cache and its copy attend exactly like the original.
  auto copy = std::static_pointer_cast<Cache>(back->copy());
  auto queries = randomArray({1, 4, 1, 32}, 82).astype(Dtype::BFloat16);
  const auto nextKeys = positionsOf(keys, 1204, 1205), nextValues = positionsOf(values, 1204, 1205);
  auto original = cache->updateAndAttend(queries, nextKeys, nextValues, 0.2f, AttentionMaskMode::none());
  EXPECT_EQ(maxAbsDiff(back->updateAndAttend(queries, nextKeys, nextValues, 0.2f, AttentionMaskMode::none()), original),
            0.0f);
  EXPECT_EQ(maxAbsDiff(copy->updateAndAttend(queries, nextKeys, nextValues, 0.2f, AttentionMaskMode::none()), original),
            0.0f);
}

TEST(VarianceNormalizedState, OlderLayoutsAreRead) {
  Cache source(32, 4, 4, 8);
  auto [keys, values] = positions(1, 2 * 32 + 5, 32, 91);
  source.appendToTail(keys, values);
  auto tiles = source.allTiles();

  // Ten arrays per tile: row scales stored apart are folded into the scales
  // and biases.
  auto rowScale = [](const Array& like) { return arrays::full(like.shape(), Array(2.0f), Dtype::Float16); };
  std::vector<Array> legacy;
  // This order puts the separate row scales fifth in each half, after the column scales.
  for (const auto& t : tiles) {
    legacy.insert(legacy.end(),
                  {t.keyWeight, t.keyScales, t.keyBiases, t.keyColumnScales, rowScale(t.keyScales), t.valueWeight,
                   t.valueScales, t.valueBiases, t.valueColumnScales, rowScale(t.valueScales)});
  }
  legacy.push_back(*source.tailKeys());
  legacy.push_back(*source.tailValues());
  // Seven metadata values: no version, no dtypes.
  auto cache = restorePromptCacheLayer("VarianceNormalizedKVCache", legacy, {"32", "69", "4", "4", "8", "2", "5"});
  auto restored = std::dynamic_pointer_cast<Cache>(cache);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->pendingTiles().size(), 2u);
  const auto& tile = restored->pendingTiles()[1];
  // Folding rests on (s · q + b) · r = (s · r) · q + b · r: with row scales of 2 the scales and
  // biases double and the codes stay as they are.
  EXPECT_EQ(maxAbsDiff(tile.keyScales, arrays::multiply(tiles[1].keyScales, Array(2.0f))), 0.0f);
  EXPECT_EQ(maxAbsDiff(tile.valueBiases, arrays::multiply(tiles[1].valueBiases, Array(2.0f))), 0.0f);
  EXPECT_EQ(maxAbsDiff(tile.keyWeight, tiles[1].keyWeight), 0.0f);
  // The tail sets the dtypes.
  EXPECT_EQ(restored->keyDType(), Dtype::Float32);

  // Without a tail, seven values leave the dtypes unknown: float32 output.
  Cache noTail(32, 4, 4, 8);
  auto [k16, v16] = positions(1, 64, 32, 92, Dtype::Float16);
  noTail.appendToTail(k16, v16);
  Cache reread(32, 4, 4, 8);
  auto meta = noTail.metaState();
  // The metadata goes in first here, as setState uses the announced tile and tail counts to split
  // the flat list.
  reread.setMetaState({meta.begin(), meta.begin() + 7});
  reread.setState(noTail.state());
  EXPECT_FALSE(reread.keyDType().has_value());
  EXPECT_EQ(reread.dequantizedKeysValues()->first.dtype(), Dtype::Float32);

  // After a trim the announced counts are gone: the array count decides.
  Cache trimmed(32, 4, 4, 8);
  trimmed.setMetaState(source.metaState());
  EXPECT_EQ(trimmed.trim(5), 5);
  // The metadata announced two tiles and a tail of 5. After the trim those counts no longer apply,
  // so eight arrays are read as one tile without a tail.
  trimmed.setState({tiles[0].arrays()});
  EXPECT_EQ(trimmed.tileCount(), 1);
  EXPECT_FALSE(trimmed.tailKeys().has_value());
}

TEST(VarianceNormalizedState, TheReaderRefusesInconsistentFiles) {
  Cache source(32, 4, 4, 8);
  auto [keys, values] = positions(1, 32 + 5, 32, 101);
  source.appendToTail(keys, values);
  const auto state = source.state();  // 8 tile arrays + 2 tail arrays
  const std::vector<std::string> meta = source.metaState();
  const std::string metadataError = "Corrupt prompt cache: invalid VarianceNormalizedKVCache metadata.";
  const std::string stateError = "Corrupt prompt cache: invalid VarianceNormalizedKVCache state.";
  // Gives the valid metadata with entry i replaced, so that a case breaks one thing at a time.
  auto with = [&meta](std::size_t i, std::string value) {
    auto changed = meta;
    changed[i] = std::move(value);
    return changed;
  };
  struct Case {
    const char* what;
    std::vector<Array> state;
    std::vector<std::string> meta;
    std::string message;
  };
  // An invalid metadata value gives the metadata error; an offset or a list of arrays that does
  // not add up gives the state error.
  const std::vector<Case> cases{
      {"eight values",
       state,
       {meta.begin(), meta.begin() + 8},
       "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values."},
      {"text for a number", state, with(4, "eight"), metadataError},
      {"7 bits", state, with(2, "7"), metadataError},
      {"tile size 48", state, with(0, "48"), metadataError},
      {"no iterations", state, with(4, "0"), metadataError},
      {"negative tile count", state, with(5, "-1"), metadataError},
      {"tail as long as a tile", state, with(6, "32"), metadataError},
      {"version 2", state, with(7, "2"), metadataError},
      {"int8 keys", state, with(8, "int8"), metadataError},
      {"offset off by one", state, with(1, "38"), stateError},
      {"tail arrays missing", {state.begin(), state.begin() + 8}, meta, stateError},
      {"nine arrays per tile",
       [&] {
         auto s = state;
         // Eleven arrays less two for the tail leave nine for one tile, which is neither 8 nor the
         // legacy 10.
         s.insert(s.begin(), state[0]);
         return s;
       }(),
       meta, stateError},
      {"arrays without a tile", state, with(1, "5"), stateError},
      {"three-dimensional tail",
       [&] {
         auto s = state;
         // Entry 9 holds the tail's values; losing the batch axis leaves three dimensions.
         s[9] = s[9].squeeze(0);
         return s;
       }(),
       meta, stateError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto meta5 = c.meta;
    // The helper changes one entry at a time, so the tile count is set here. Offset 5 then agrees
    // with zero tiles and a tail of 5, and just the eight leftover arrays are wrong.
    if (std::string(c.what) == "arrays without a tile") meta5[5] = "0";
    try {
      restorePromptCacheLayer("VarianceNormalizedKVCache", c.state, meta5);
      ADD_FAILURE() << "accepted";
    } catch (const KVCacheError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(VarianceNormalizedKVCacheDeathTest, MisuseStops) {
  // The threadsafe style runs each death test in a freshly started process rather than a bare
  // fork, which matters if other threads are already running.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto [keys, values] = positions(1, 4, 32, 111);
  EXPECT_DEATH(Cache(32, 7, 4, 8), testing::HasSubstr("VarianceNormalizedKVCache"));
  EXPECT_DEATH(
      {
        Cache cache(32, 4, 4, 8);
        cache.appendToTail(keys, values);
        cache.appendToTail(keys.astype(Dtype::Float16), values);
      },
      testing::HasSubstr("dtype of earlier appends"));
  EXPECT_DEATH(Cache(32, 4, 4, 8).appendToTail(keys.astype(Dtype::Int8), values),
               testing::HasSubstr("float16, float32 or bfloat16"));
  EXPECT_DEATH(valueGroupSize(48),
               testing::HasSubstr("VarianceNormalizedKVCache requires value head dimension 48 to be compatible with "
                                  "MLX quantization group sizes 32, 64, or 128."));
  EXPECT_DEATH(valueGroupSize(80), testing::HasSubstr("value head dimension 80 "));
  const std::vector<std::string> good{"32", "0", "4", "4", "8", "0", "0", "1", "none", "none"};
  auto with = [&good](std::size_t i, std::string value) {
    auto changed = good;
    changed[i] = std::move(value);
    return changed;
  };
  EXPECT_DEATH(Cache(32, 4, 4, 8).setMetaState({"32", "0"}),
               testing::HasSubstr("VarianceNormalizedKVCache metaState must have 7 or 10 values"));
  EXPECT_DEATH(Cache(32, 4, 4, 8).setMetaState(with(1, "1.5")),
               testing::HasSubstr("Failed to parse VarianceNormalizedKVCache metaState"));
  EXPECT_DEATH(Cache(32, 4, 4, 8).setMetaState(with(7, "2")),
               testing::HasSubstr("Unsupported VarianceNormalizedKVCache metadata version"));
  EXPECT_DEATH(Cache(32, 4, 4, 8).setMetaState(with(8, "int8")),
               testing::HasSubstr("Invalid VarianceNormalizedKVCache dtype metadata"));
  // Two announced tiles need 16 arrays; eight are given.
  EXPECT_DEATH(
      {
        Cache cache(32, 4, 4, 8);
        cache.setMetaState(with(5, "2"));
        cache.setState(std::vector<Array>(8, arrays::zeros({1, 1, 1, 1})));
      },
      testing::HasSubstr("VarianceNormalizedKVCache state is missing tile arrays"));
}

// ---- conversion and status -------------------------------------------------

TEST(VarianceNormalizedConversion, ConvertsTheValidPrefixInOneAppend) {
  auto simple = std::make_shared<KVCacheSimple>();
  auto [keys, values] = positions(2, 300, 64, 121);
  simple->update(keys, values);
  // The store has room beyond the 300 positions, and that spare part must not be converted. 300 =
  // 9 × 32 + 12 gives the counts checked below.
  ASSERT_GT(simple->capacity(), 300);
  auto nested = std::make_shared<KVCacheSimple>();
  nested->update(positionsOf(keys, 0, 5), positionsOf(values, 0, 5));
  // A list within a list, to show that the conversion goes down more than one level.
  auto inner = std::make_shared<CacheList>(KVCacheList{nested});
  auto list = std::make_shared<CacheList>(KVCacheList{inner});
  auto chunked = std::make_shared<ChunkedKVCache>(16);
  chunked->update(positionsOf(keys, 0, 40), positionsOf(values, 0, 40));
  // Drops positions from the front, so the stored arrays no longer start at position 0.
  chunked->maybeTrimFront();
  ASSERT_GT(chunked->startPosition(), 0);
  auto empty = std::make_shared<KVCacheSimple>();
  empty->setOffset(3);

  KVCacheList caches{simple, list, chunked, empty};
  // Replaces entries of caches in place; list and chunked are kept as handles for checking which
  // objects survive.
  EXPECT_TRUE(maybeVarianceNormalizeKVCache(caches, 4, 2, 32, 8, 2));
  auto converted = std::dynamic_pointer_cast<Cache>(caches[0]);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->offset(), 300);
  EXPECT_EQ(converted->tileCount(), 9);
  EXPECT_EQ(converted->tailLength(), 12);
  EXPECT_LT(maxAbsDiff(rotateHeadDimension(*converted->tailKeys()), positionsOf(keys, 288, 300)), 1e-5);
  // The list object stays the same; the entry of its inner list is swapped.
  EXPECT_EQ(caches[1], list);
  EXPECT_TRUE(std::dynamic_pointer_cast<Cache>((*inner)[0]));
  EXPECT_EQ(caches[2], chunked);  // dropped its front: stays full precision
  auto offsetOnly = std::dynamic_pointer_cast<Cache>(caches[3]);
  ASSERT_TRUE(offsetOnly);
  EXPECT_EQ(offsetOnly->offset(), 3);

  // The layer status reads the converted layer as active under its own
  // strategy and as a different strategy under another.
  using Config = KVCacheConfiguration;
  const Config varn{std::nullopt,
                    Config::Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(4, 2, 32, 8, 2)),
                    Config::CompatibilityPolicy::allowPartial};
  const Config affine{std::nullopt, Config::Strategy::affine(AffineKVCacheConfiguration(8, 64, 0)),
                      Config::CompatibilityPolicy::allowPartial};
  auto own = kvCacheLayerStatuses({converted}, KVCachePlan{varn, KVCacheRequestSource::typed});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].state, KVCacheLayerStatus::State::active);
  EXPECT_FALSE(own[0].reason.has_value());
  EXPECT_EQ(own[0].resolvedStrategy, KVCacheStrategyIdentifier::varianceNormalized());
  auto other = kvCacheLayerStatuses({converted}, KVCachePlan{affine, KVCacheRequestSource::typed});
  // The layer is skipped under the affine plan, yet it still reports the strategy it really uses.
  EXPECT_EQ(other[0].state, KVCacheLayerStatus::State::skipped);
  EXPECT_EQ(other[0].reason, KVCacheLayerStatus::Reason::differentStrategy);
  EXPECT_EQ(other[0].resolvedStrategy, KVCacheStrategyIdentifier::varianceNormalized());
  EXPECT_EQ(cacheClassName(*converted), "VarianceNormalizedKVCache");
}
