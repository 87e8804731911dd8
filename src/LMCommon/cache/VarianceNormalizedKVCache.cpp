/*
 * Stores keys and values in a rotated basis and quantises them in tiles of tileSize_ positions.
 * New positions enter a raw tail; full tiles leave its front, wait in a pending list until there
 * are four, and are then stacked into slabs, which merge as they accumulate. Position order is
 * therefore slabs, pending tiles, tail, and attention, trimming and dequantising all depend on it.
 * Readers that return keys and values rotate them back first, while trimming moves rotated data
 * straight into the tail.
 */
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>

#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Transforms.hpp>

#include <algorithm>
#include <numeric>

namespace LMCommon {
namespace {

using arrays::Array;
using arrays::Dtype;

bool isPackableCacheBitWidth(std::int64_t bits) { return bits >= 2 && bits <= 8 && bits != 7; }
bool isTileSize(std::int64_t n) { return n == 32 || n == 64 || n == 128; }
bool isFloatingInput(Dtype d) { return d == Dtype::Float16 || d == Dtype::Float32 || d == Dtype::BFloat16; }

// Each array stacked over the tiles on a new axis 2.
VarianceNormalizedKVTile stackTiles(const std::vector<VarianceNormalizedKVTile>& tiles) {
  std::vector<std::vector<Array>> columns(8);
  for (const auto& tile : tiles) {
    auto eight = tile.arrays();
    for (std::size_t i = 0; i < 8; ++i) columns[i].push_back(eight[i]);
  }
  std::vector<Array> stacked;
  for (auto& column : columns) stacked.push_back(arrays::stack(column, 2));
  return VarianceNormalizedKVTile::fromArrays(stacked);
}

// Tile j of a record of several tiles.
VarianceNormalizedKVTile tileRecord(const VarianceNormalizedKVTile& records, std::int64_t j) {
  // Slicing keeps axis 2 with length 1; the squeeze removes it, giving the single-tile layout that
  // tileScores and tileOutput expect.
  return records.map([j](const Array& a) { return arrays::sliceAxis(a, 2, j, j + 1).squeeze(2); });
}

// Tiles i ..< j of a record, each array made contiguous.
VarianceNormalizedKVTile tileRange(const VarianceNormalizedKVTile& records, std::int64_t i, std::int64_t j) {
  return records.map([i, j](const Array& a) { return arrays::contiguous(arrays::sliceAxis(a, 2, i, j)); });
}

void evalTile(const VarianceNormalizedKVTile& tile) { arrays::eval(tile.arrays()); }

}  // namespace

// This order is a contract: fromArrays reads it back by index, and stackTiles and appendSlab pair
// arrays of different tiles by the same index.
std::vector<Array> VarianceNormalizedKVTile::arrays() const {
  return {keyWeight, keyScales, keyBiases, keyColumnScales, valueWeight, valueScales, valueBiases, valueColumnScales};
}

// Fewer than eight arrays throw through at(); further ones are ignored.
VarianceNormalizedKVTile VarianceNormalizedKVTile::fromArrays(const std::vector<Array>& eight) {
  return {eight.at(0), eight.at(1), eight.at(2), eight.at(3), eight.at(4), eight.at(5), eight.at(6), eight.at(7)};
}

std::optional<VarianceNormalizedScheme> resolveVarianceNormalizedScheme(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return varianceNormalizedScheme(*name);
}

bool canVarianceNormalize(std::int64_t keyDimension, std::int64_t valueDimension, std::int64_t tileSize) {
  return varianceNormalizedLayoutFits(keyDimension, valueDimension, tileSize);
}

VarianceNormalizedKVCache::VarianceNormalizedKVCache(std::int64_t tileSize, std::int64_t keyBits,
                                                     std::int64_t valueBits, std::int64_t sinkhornIterations)
    : tileSize_(tileSize), keyBits_(keyBits), valueBits_(valueBits), sinkhornIterations_(sinkhornIterations) {
  if (!isTileSize(tileSize) || !isPackableCacheBitWidth(keyBits) || !isPackableCacheBitWidth(valueBits) ||
      sinkhornIterations < 1)
    stopOnCacheMisuse("VarianceNormalizedKVCache: tile size, bit widths or iterations outside their sets");
}

// The sum starts from the pending tiles: slabs of 32 and 4 with 2 pending give 38. Tail positions
// are not counted.
std::int64_t VarianceNormalizedKVCache::tileCount() const {
  return std::accumulate(tileSlabs_.begin(), tileSlabs_.end(), static_cast<std::int64_t>(pendingTiles_.size()),
                         [](std::int64_t sum, const VarianceNormalizedKVSlab& slab) { return sum + slab.count; });
}

// The entry point for new positions. It rotates them, extends the tail and at once quantises what
// fills whole tiles, so afterwards the tail is shorter than one tile.
void VarianceNormalizedKVCache::appendToTail(const Array& keys, const Array& values) {
  if (!isFloatingInput(keys.dtype()) || !isFloatingInput(values.dtype()))
    stopOnCacheMisuse("VarianceNormalizedKVCache: keys and values must be float16, float32 or bfloat16");
  if (keyDType_ && *keyDType_ != keys.dtype())
    stopOnCacheMisuse("VarianceNormalizedKVCache: keys must keep the dtype of earlier appends");
  if (valueDType_ && *valueDType_ != values.dtype())
    stopOnCacheMisuse("VarianceNormalizedKVCache: values must keep the dtype of earlier appends");
  // Kept outside the tail because the tail may vanish when a tile fills, and the next append must
  // still be checked against the earlier dtype.
  keyDType_ = keys.dtype();
  valueDType_ = values.dtype();
  Array rotatedKeys = rotateHeadDimension(keys), rotatedValues = rotateHeadDimension(values);
  if (tailKeys_ && tailValues_) {
    tailKeys_ = arrays::concatenate({*tailKeys_, rotatedKeys}, 2);
    tailValues_ = arrays::concatenate({*tailValues_, rotatedValues}, 2);
  } else {
    tailKeys_ = std::move(rotatedKeys);
    tailValues_ = std::move(rotatedValues);
  }
  // Counts positions in whatever form they are held; compressTail only moves them and leaves the
  // offset alone.
  offset_ += keys.dim(2);
  compressTail();
}

// Quantises whole tiles from the front of the tail, at most 32 per pass, which bounds the size of
// one batch. With tiles of 64 and a tail of 2200, the first pass takes 2048 positions, the second
// takes 128, and 24 stay raw.
void VarianceNormalizedKVCache::compressTail() {
  while (tailKeys_ && tailValues_ && tailKeys_->dim(2) >= tileSize_) {
    const std::int64_t length = tailKeys_->dim(2);
    const std::int64_t count = std::min<std::int64_t>(length / tileSize_, 32);
    const std::int64_t positions = count * tileSize_;
    auto batch =
        quantizeTiles(arrays::sliceAxis(*tailKeys_, 2, 0, positions), arrays::sliceAxis(*tailValues_, 2, 0, positions));
    appendTiles(batch, count);
    // An exhausted tail is reset and not kept with length zero, because attend and the
    // dequantising code test for presence.
    if (positions == length) {
      tailKeys_.reset();
      tailValues_.reset();
    } else {
      tailKeys_ = arrays::sliceAxis(*tailKeys_, 2, positions, length);
      tailValues_ = arrays::sliceAxis(*tailValues_, 2, positions, length);
    }
  }
}

// Files a batch, tiles on axis 2, behind everything already stored. Pending tiles are older and
// are completed first. With 3 pending and a batch of 6, tile 0 completes a slab, tiles 1 to 4 form
// another and tile 5 becomes pending.
void VarianceNormalizedKVCache::appendTiles(const VarianceNormalizedKVTile& batch, std::int64_t count) {
  if (count <= 0 || batch.keyWeight.dim(2) != count)
    stopOnCacheMisuse("VarianceNormalizedKVCache: filed tile count does not match the batch");
  std::int64_t i = 0;
  if (!pendingTiles_.empty()) {
    while (pendingTiles_.size() < 4 && i < count) pendingTiles_.push_back(tileRecord(batch, i++));
    if (pendingTiles_.size() == 4) {
      auto stacked = stackTiles(pendingTiles_);
      evalTile(stacked);
      pendingTiles_.clear();
      appendSlab(stacked, 4);
    }
  }
  for (; i + 4 <= count; i += 4) {
    auto slab = tileRange(batch, i, i + 4);
    evalTile(slab);
    appendSlab(slab, 4);
  }
  // Reached only with the pending list empty, since an unfilled list would have taken the whole
  // batch. One to three tiles remain.
  if (i < count) {
    auto rest = tileRange(batch, i, count);
    evalTile(rest);
    for (std::int64_t j = 0; j < count - i; ++j) pendingTiles_.push_back(tileRecord(rest, j));
  }
}

// Merges the last eight slabs while they have equal counts, and repeats because the result may
// complete another eight. Eight slabs of 4 become one of 32, and eight of those one of 256. This
// keeps the number of products per attention call low without recopying old slabs at every append.
void VarianceNormalizedKVCache::appendSlab(const VarianceNormalizedKVTile& records, std::int64_t count) {
  tileSlabs_.push_back({records, count});
  while (tileSlabs_.size() >= 8) {
    const auto first = tileSlabs_.end() - 8;
    const std::int64_t c = first->count;
    // Only neighbours at the end are merged, which preserves position order. The break is also
    // what ends the loop when eight or more slabs of unequal size remain.
    if (!std::all_of(first, tileSlabs_.end(), [c](const VarianceNormalizedKVSlab& s) { return s.count == c; })) break;
    std::vector<std::vector<Array>> columns(8);
    for (auto it = first; it != tileSlabs_.end(); ++it) {
      auto eight = it->records.arrays();
      for (std::size_t i = 0; i < 8; ++i) columns[i].push_back(eight[i]);
    }
    std::vector<Array> merged;
    for (auto& column : columns) merged.push_back(arrays::contiguous(arrays::concatenate(column, 2)));
    auto record = VarianceNormalizedKVTile::fromArrays(merged);
    evalTile(record);
    tileSlabs_.erase(first, tileSlabs_.end());
    tileSlabs_.push_back({std::move(record), 8 * c});
  }
}

// Flattens slabs and then pending tiles, so index j holds positions j * tileSize_ up to (j + 1) *
// tileSize_.
std::vector<VarianceNormalizedKVTile> VarianceNormalizedKVCache::allTiles() const {
  std::vector<VarianceNormalizedKVTile> tiles;
  for (const auto& slab : tileSlabs_)
    for (std::int64_t j = 0; j < slab.count; ++j) tiles.push_back(tileRecord(slab.records, j));
  tiles.insert(tiles.end(), pendingTiles_.begin(), pendingTiles_.end());
  return tiles;
}

// Replaces all stored tiles with the given ones, in position order; 10 tiles become two slabs and
// 2 pending. The argument must not refer to pendingTiles_, which is cleared before it is read.
void VarianceNormalizedKVCache::rebuildTiles(const std::vector<VarianceNormalizedKVTile>& tiles) {
  tileSlabs_.clear();
  pendingTiles_.clear();
  std::size_t i = 0;
  for (; i + 4 <= tiles.size(); i += 4) {
    auto stacked = stackTiles(
        {tiles.begin() + static_cast<std::ptrdiff_t>(i), tiles.begin() + static_cast<std::ptrdiff_t>(i + 4)});
    evalTile(stacked);
    appendSlab(stacked, 4);
  }
  pendingTiles_.assign(tiles.begin() + static_cast<std::ptrdiff_t>(i), tiles.end());
}

// One pair per tile, then the tail, each rotated back to the caller's basis. Positions from tiles
// carry quantisation error; those from the tail were never quantised.
std::vector<std::pair<Array, Array>> VarianceNormalizedKVCache::dequantizedBlocks() const {
  std::vector<std::pair<Array, Array>> blocks;
  for (const auto& tile : allTiles()) {
    auto [keys, values] = dequantizeTile(tile);
    blocks.emplace_back(rotateHeadDimension(keys), rotateHeadDimension(values));
  }
  if (tailKeys_ && tailValues_) blocks.emplace_back(rotateHeadDimension(*tailKeys_), rotateHeadDimension(*tailValues_));
  return blocks;
}

std::optional<std::pair<Array, Array>> VarianceNormalizedKVCache::dequantizedKeysValues() const {
  auto blocks = dequantizedBlocks();
  if (blocks.empty()) return std::nullopt;
  std::vector<Array> keys, values;
  for (auto& [k, v] : blocks) {
    keys.push_back(std::move(k));
    values.push_back(std::move(v));
  }
  return std::make_pair(arrays::concatenate(keys, 2), arrays::concatenate(values, 2));
}

// Serves callers that compute attention themselves. Every call dequantises the whole history,
// which updateAndAttend avoids.
std::pair<Array, Array> VarianceNormalizedKVCache::update(const Array& keys, const Array& values) {
  appendToTail(keys, values);
  if (auto all = dequantizedKeysValues()) return *all;
  return {keys, values};
}

// The limit shrinks as the tail grows: with tiles of 64 and a tail of 10, up to 53 positions pass.
// An accepted trim thus reaches back into the last stored tile at most. trim itself does not
// consult this.
bool VarianceNormalizedKVCache::canTrim(std::int64_t n) const { return n >= 0 && n + tailLength() < tileSize_; }

// Cuts to the new end and returns how many positions went, capped at the offset. With tiles of 64
// and offset 200 (3 tiles, tail of 8), trimming 20 leaves 180: tiles 0 and 1 stay and 52 positions
// of tile 2 become the tail. Trimming 5 leaves 195 and only shortens the tail to 3.
std::int64_t VarianceNormalizedKVCache::trim(std::int64_t n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const std::int64_t removed = std::min(n, offset_);
  const std::int64_t newOffset = offset_ - removed;
  const std::int64_t inTile = newOffset % tileSize_;
  const std::int64_t keptTiles = newOffset / tileSize_;
  const std::int64_t tiles = tileCount();
  std::vector<VarianceNormalizedKVTile> all;
  // Slabs are taken apart only if a tile has to go; a cut within the tail leaves them untouched.
  if (keptTiles < tiles) all = allTiles();
  if (inTile > 0 && keptTiles < tiles) {
    // The new end lies inside a stored tile: its first positions become the
    // raw tail again (with the tile's quantisation error).
    auto [keys, values] = dequantizeTile(all[static_cast<std::size_t>(keptTiles)]);
    // No rotation here: dequantizeTile returns the rotated basis, which is what the tail holds.
    // The old tail lay beyond the new end and is replaced.
    tailKeys_ = arrays::sliceAxis(keys, 2, 0, inTile);
    tailValues_ = arrays::sliceAxis(values, 2, 0, inTile);
  } else if (inTile > 0 && tailKeys_ && tailValues_) {
    const std::int64_t keep = std::min(inTile, tailLength());
    tailKeys_ = arrays::sliceAxis(*tailKeys_, 2, 0, keep);
    tailValues_ = arrays::sliceAxis(*tailValues_, 2, 0, keep);
  } else {
    tailKeys_.reset();
    tailValues_.reset();
  }
  if (keptTiles < tiles) rebuildTiles({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keptTiles)});
  restoredTileCount_.reset();
  restoredTailLength_.reset();
  offset_ = newOffset;
  return removed;
}

// Goes through metaState and state, so a new field reaches copies only if one of them or the
// constructor carries it.
std::shared_ptr<KVCache> VarianceNormalizedKVCache::copy() const {
  auto result = std::make_shared<VarianceNormalizedKVCache>(tileSize_, keyBits_, valueBits_, sinkhornIterations_);
  result->setMetaState(metaState());
  // Arrays are immutable values, so the copy may share them.
  auto arrays = state();
  if (!arrays.empty()) result->setState(std::move(arrays));
  return result;
}

std::string VarianceNormalizedKVCache::debugDescription() const {
  return "VarianceNormalizedKVCache offset: " + std::to_string(offset_) + ", tileSize: " + std::to_string(tileSize_) +
         ", keyBits: " + std::to_string(keyBits_) + ", valueBits: " + std::to_string(valueBits_) +
         ", tiles: " + std::to_string(tileCount()) + ", slabs: " + std::to_string(tileSlabs_.size()) +
         ", pending: " + std::to_string(pendingTiles_.size()) +
         ", tail: " + describeShape(tailKeys_ ? *tailKeys_ : Array());
}

std::shared_ptr<KVCache> makeVarianceNormalizedKVCache(std::int64_t tileSize, std::int64_t keyBits,
                                                       std::int64_t valueBits, std::int64_t sinkhornIterations,
                                                       const KVCacheSimple& simple) {
  // A chunked cache that dropped its oldest positions no longer holds
  // positions 0 ..< offset; it stays full precision.
  if (const auto* chunked = dynamic_cast<const ChunkedKVCache*>(&simple); chunked && chunked->startPosition() > 0)
    return nullptr;
  auto cache = std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits, sinkhornIterations);
  if (simple.keys().valid() && simple.values().valid()) {
    // The slice drops anything the simple cache holds beyond its offset. appendToTail then
    // advances the new offset by the same length and quantises every full tile at once.
    cache->appendToTail(arrays::sliceAxis(simple.keys(), 2, 0, simple.offset()),
                        arrays::sliceAxis(simple.values(), 2, 0, simple.offset()));
  } else {
    // With no arrays to convert, only the position carries over.
    cache->setOffset(simple.offset());
  }
  return cache;
}

}  // namespace LMCommon
