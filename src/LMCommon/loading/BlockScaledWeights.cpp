/*
 * Folds block scale grids into the weights they belong to, so that later code sees ordinary weight
 * entries. The map function pairs each grid with its weight by key and passes both to the array
 * function, which checks the shapes, multiplies and narrows the result. The input map is only
 * read; results go into a second map.
 */
#include <LMCommon/loading/BlockScaledWeights.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <string>

namespace LMCommon {

using arrays::Array;

namespace {

std::string shapeText(const arrays::Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The key with every "_scale_inv" taken out.
std::string weightKeyOf(std::string key) {
  const std::string marker = "_scale_inv";
  // Each turn shortens the key, so the loop ends: "a.weight_scale_inv" becomes "a.weight".
  for (auto at = key.find(marker); at != std::string::npos; at = key.find(marker, at)) key.erase(at, marker.size());
  return key;
}

}  // namespace

Array dequantizeScaledBlocks(const Array& weight, const Array& inverseScales, const std::string& key) {
  if (weight.ndim() != 2 || inverseScales.ndim() != 2)
    throw ModelFactoryError::invalidConfiguration("the block-scaled weight \"" + key + "\" " +
                                                  shapeText(weight.shape()) + " with scales " +
                                                  shapeText(inverseScales.shape()) + " is not two-dimensional");
  const std::int64_t m = weight.dim(0), n = weight.dim(1);
  // Rounds up to whole blocks: a 300 × 128 weight needs (300 + 127) / 128 = 3 rows and (128 + 127)
  // / 128 = 1 column of scales.
  const std::int64_t rows = (m + kScaleBlock - 1) / kScaleBlock, columns = (n + kScaleBlock - 1) / kScaleBlock;
  if (inverseScales.dim(0) != rows || inverseScales.dim(1) != columns)
    throw ModelFactoryError::invalidConfiguration(
        "the block-scaled weight \"" + key + "\" " + shapeText(weight.shape()) + " needs a scale grid " +
        shapeText({rows, columns}) + ", the checkpoint holds " + shapeText(inverseScales.shape()));
  Array w = arrays::astype(weight, arrays::Dtype::Float32);
  // Zeros fill only the far edges, so the original elements keep their positions and the crop
  // below can start at {0, 0}. A height of 300 gets 84 extra rows.
  w = arrays::pad(w, {{0, rows * kScaleBlock - m}, {0, columns * kScaleBlock - n}});
  w = arrays::reshape(w, {rows, kScaleBlock, columns, kScaleBlock});
  // The axes of length 1 line up with the two in-block axes of w, so each scale broadcasts over
  // its own 128 × 128 block.
  const Array s = arrays::reshape(arrays::astype(inverseScales, arrays::Dtype::Float32), {rows, 1, columns, 1});
  w = arrays::reshape(arrays::multiply(w, s), {rows * kScaleBlock, columns * kScaleBlock});
  w = arrays::slice(w, {0, 0}, {m, n});
  // bfloat16 holds the range of every 8-bit code times its scale, which
  // float16 may not; float32 weights stay float32.
  const arrays::Dtype stored =
      weight.dtype() == arrays::Dtype::Float32 ? arrays::Dtype::Float32 : arrays::Dtype::BFloat16;
  return arrays::contiguous(arrays::astype(w, stored));
}

WeightMap dequantizeBlockScaledWeights(const WeightMap& weights) {
  WeightMap resolved;
  for (const auto& [key, value] : weights) {
    if (key.find("weight_scale_inv") != std::string::npos) {
      const std::string weightKey = weightKeyOf(key);
      const auto weight = weights.find(weightKey);
      if (weight == weights.end()) continue;
      // Overwrites a raw weight that was copied earlier, while the emplace below leaves an
      // existing entry alone. Together they make the result independent of visiting order.
      resolved.insert_or_assign(weightKey, dequantizeScaledBlocks(weight->second, value, weightKey));
    } else {
      resolved.emplace(key, value);
    }
  }
  return resolved.empty() ? weights : resolved;
}

}  // namespace LMCommon
