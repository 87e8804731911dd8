// What a variance-normalised cache writes into a prompt-cache file and how
// it takes it back: eight arrays per tile plus the tail pair, and ten texts
// of metadata. Older files (seven texts; ten arrays per tile with separate
// row scales) are still read.
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>

#include <arrays/Elementwise.hpp>

namespace LMCommon {
namespace {

using arrays::Array;
using arrays::Dtype;

// "none" gives no dtype; only the three input dtypes are accepted otherwise.
std::optional<Dtype> dtypeFromMetadata(const std::string& text) {
  if (text == "none") return std::nullopt;
  for (Dtype d : {Dtype::Float16, Dtype::Float32, Dtype::BFloat16})
    if (text == arrays::dtypeName(d)) return d;
  stopOnCacheMisuse("Invalid VarianceNormalizedKVCache dtype metadata");
}

// Uses the spelling that dtypeFromMetadata compares against, so a saved input dtype reads back as
// itself.
std::string dtypeText(const std::optional<Dtype>& d) { return d ? std::string(arrays::dtypeName(*d)) : "none"; }

}  // namespace

// The order is the one setState consumes: the arrays of each tile together, the tail pair last.
// Three tiles with a tail give 3 × 8 + 2 = 26 arrays.
std::vector<Array> VarianceNormalizedKVCache::state() const {
  std::vector<Array> out;
  for (const auto& tile : allTiles()) {
    auto eight = tile.arrays();
    out.insert(out.end(), eight.begin(), eight.end());
  }
  if (tailKeys_ && tailValues_) {
    out.push_back(*tailKeys_);
    out.push_back(*tailValues_);
  }
  return out;
}

// setMetaState picks entries by index, so the order is part of the file format: a new entry in the
// middle would shift the counts and dtypes it reads.
std::vector<std::string> VarianceNormalizedKVCache::metaState() const {
  return {std::to_string(tileSize_),
          std::to_string(offset_),
          std::to_string(keyBits_),
          std::to_string(valueBits_),
          std::to_string(sinkhornIterations_),
          std::to_string(tileCount()),
          std::to_string(tailLength()),
          "1",
          dtypeText(keyDType_),
          dtypeText(valueDType_)};
}

// Has to run before setState, which relies on the tile count and tail length left here to split
// its array list. Tile size, bit counts and iterations are not taken from the texts; they stay as
// constructed.
void VarianceNormalizedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 7 && metaState.size() != 10)
    stopOnCacheMisuse("VarianceNormalizedKVCache metaState must have 7 or 10 values");
  const auto offset = parseMetaStateInteger(metaState[1]);
  const auto tiles = parseMetaStateInteger(metaState[5]);
  const auto tail = parseMetaStateInteger(metaState[6]);
  if (!offset || !tiles || !tail) stopOnCacheMisuse("Failed to parse VarianceNormalizedKVCache metaState");
  offset_ = *offset;
  restoredTileCount_ = *tiles;
  restoredTailLength_ = *tail;
  if (metaState.size() == 7) {
    // Seven entries carry no dtypes, so values from earlier use are dropped; setState fills them
    // again if there is a tail.
    keyDType_.reset();
    valueDType_.reset();
    return;
  }
  if (parseMetaStateInteger(metaState[7]) != std::optional<std::int64_t>(1))
    stopOnCacheMisuse("Unsupported VarianceNormalizedKVCache metadata version");
  const auto keyDType = dtypeFromMetadata(metaState[8]);
  const auto valueDType = dtypeFromMetadata(metaState[9]);
  keyDType_ = keyDType;
  valueDType_ = valueDType;
}

void VarianceNormalizedKVCache::setState(std::vector<Array> state) {
  const auto m = static_cast<std::int64_t>(state.size());
  const std::int64_t count = restoredTileCount_.value_or(m / 8);
  const bool hasTail = restoredTailLength_ && *restoredTailLength_ > 0;
  const std::int64_t tailArrays = hasTail ? 2 : 0;
  // Tells the two layouts apart by size. With 2 tiles and a tail, 22 arrays give 2 × 10 == 22 - 2,
  // so width 10; 18 arrays give 20 != 16, so width 8.
  const std::int64_t width = count * 10 == m - tailArrays ? 10 : 8;
  std::vector<VarianceNormalizedKVTile> tiles;
  std::int64_t i = 0;
  for (std::int64_t t = 0; t < count; ++t, i += width) {
    // Checks the last index of this tile before the first of its arrays is read.
    if (i + width - 1 >= m) stopOnCacheMisuse("VarianceNormalizedKVCache state is missing tile arrays");
    const auto at = [&](std::int64_t k) { return state[static_cast<std::size_t>(i + k)]; };
    if (width == 8) {
      tiles.push_back(VarianceNormalizedKVTile::fromArrays({at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)}));
    } else {
      // Older layout: key and value row scales stored apart; fold them into
      // the scales and biases.
      tiles.push_back({at(0), arrays::multiply(at(1), at(4)), arrays::multiply(at(2), at(4)), at(3), at(5),
                       arrays::multiply(at(6), at(9)), arrays::multiply(at(7), at(9)), at(8)});
    }
  }
  rebuildTiles(tiles);
  // Drops a tail held before, which would otherwise follow the restored tiles as extra positions.
  if (!hasTail) {
    tailKeys_.reset();
    tailValues_.reset();
    return;
  }
  // The loop has left i just past the last tile, where the pair starts.
  if (i + 1 >= m) stopOnCacheMisuse("VarianceNormalizedKVCache state is missing tail arrays");
  tailKeys_ = state[static_cast<std::size_t>(i)];
  tailValues_ = state[static_cast<std::size_t>(i + 1)];
  // The tail is kept in the input dtype, so its dtypes replace those from the metadata and supply
  // them for seven-entry files.
  keyDType_ = tailKeys_->dtype();
  valueDType_ = tailValues_->dtype();
}

}  // namespace LMCommon
