/*
 * Turns pictures and video frames into the patch rows, grids and token runs of a vision-language
 * prompt, and supplies the rotary and projection arithmetic for those rows. targetSize picks sides
 * divisible by the factor, patchify cuts frames into rows grouped by merge block, and PatchEmbed
 * multiplies such rows with its weight, relying on their channel, frame, row, column order.
 * expandVisionPlaceholders takes the grids so that each block holds as many placeholders as merged
 * patches. inputAfterPrefix, through imagesAfterPrefix, depends on that same token count to find
 * which patch rows belong to a prompt prefix. The free functions keep no state between calls.
 */
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMVision/VLMError.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace LMVision::QwenVL {

using arrays::Array;
using LMCommon::THW;

VisionRotaryEmbedding::VisionRotaryEmbedding(std::int64_t dimensions, float theta)
    : dimensions_(dimensions), theta_(theta) {
  std::vector<float> inverse;
  // Steps by two, so an odd width still gets a last entry. With dimensions 4 and theta 10000, i =
  // 0 gives 1 and i = 2 gives 1 / 10000^0.5 = 0.01.
  for (std::int64_t i = 0; i < dimensions; i += 2) {
    const float exponent = static_cast<float>(i) / static_cast<float>(dimensions);
    inverse.push_back(1.0f / std::pow(theta, exponent));
  }
  inverseFreq_ = Array(inverse, {static_cast<std::int64_t>(inverse.size())});
}

Array VisionRotaryEmbedding::operator()(std::int64_t sequenceLength) const {
  if (sequenceLength < 0) throw arrays::ArrayError("rotary table length must not be negative");
  const Array positions = arrays::arange(0, sequenceLength, 1, arrays::Dtype::Float32);
  // An outer product by broadcasting: positions become [L, 1] and frequencies [1, F], giving [L,
  // F]. A length of 0 gives a table with no rows.
  return arrays::multiply(arrays::expandDims(positions, 1), arrays::expandDims(inverseFreq_, 0));
}

// For a last axis (a, b, c, d) the result is (-c, -d, a, b). Entry i is thereby paired with entry
// i + n / 2, the pairing that applyVisionRotaryPositionEmbedding counts on.
Array rotateHalf(const Array& x) {
  const std::int64_t n = x.dim(-1);
  const std::int64_t h = n / 2;
  const Array x1 = arrays::sliceAxis(x, -1, 0, h);
  const Array x2 = arrays::sliceAxis(x, -1, h, n);
  return arrays::concatenate({arrays::negative(x2), x1}, -1);
}

// Rotates each pair (x[i], x[i + D/2]) by one angle: the first becomes x[i] cos - x[i + D/2] sin,
// the second x[i + D/2] cos + x[i] sin. With the pair (3, 4) and a quarter turn the result is (-4,
// 3).
Array applyVisionRotaryPositionEmbedding(const Array& x, const Array& freqs) {
  auto widen = [](const Array& table) {
    // Takes the table from [S, D/2] to [S, 1, D/2], repeats it to [S, 1, D], then adds the leading
    // axis for [1, S, 1, D]. The axis of length 1 broadcasts over the heads, and the leading one
    // is why the result has four axes for a three-axis x.
    return arrays::expandDims(arrays::tile(arrays::expandDims(table, 1), {1, 1, 2}), 0);
  };
  const Array c = widen(arrays::cos(freqs));
  const Array s = widen(arrays::sin(freqs));
  const Array y = arrays::add(arrays::multiply(x, c), arrays::multiply(rotateHalf(x), s));
  // The angle table is float32, so a half-precision x would otherwise leave here in the wider
  // type.
  return arrays::astype(y, x.dtype());
}

namespace {

// The convolution of the patch embedding: its weight, and a bias when the
// family's convolution has one.
class PatchProjection : public arrays::nn::Module {
 public:
  PatchProjection(arrays::Shape shape, bool bias) {
    // Read before the shape is moved into the weight's placeholder; the bias needs it afterwards.
    const std::int64_t out = shape[0];
    setParameter("weight", Array::placeholder(std::move(shape), arrays::Dtype::Float32));
    if (bias) setParameter("bias", Array::placeholder({out}, arrays::Dtype::Float32));
  }
  std::string typeName() const override { return "Conv3d"; }
};

}  // namespace

PatchEmbed::PatchEmbed(std::int64_t patchSize, std::int64_t temporalPatchSize, std::int64_t inChannels,
                       std::int64_t outputDimensions, bool bias)
    : patchSize_(patchSize),
      temporalPatchSize_(temporalPatchSize),
      inChannels_(inChannels),
      outputDimensions_(outputDimensions) {
  // The child name is part of the parameter path, and operator() looks the weight up under it, so
  // the two must change together.
  setChild("proj", std::make_shared<PatchProjection>(
                       arrays::Shape{outputDimensions, temporalPatchSize, patchSize, patchSize, inChannels}, bias));
}

Array PatchEmbed::operator()(const Array& x) const {
  const std::int64_t patch = inChannels_ * temporalPatchSize_ * patchSize_ * patchSize_;
  // The sign test comes first because the remainder by a zero patch size would be undefined.
  if (patch <= 0 || x.size() % patch != 0)
    throw VLMError::processing("Patch rows of " + std::to_string(x.size()) + " values do not split into patches of " +
                               std::to_string(patch) + " values");
  // Channels first as the rows come, channels last as the weight is stored:
  // each patch is one output cell of the strided convolution, so the whole
  // convolution is one product of the reordered rows with the weight.
  Array rows = arrays::reshape(x, {-1, inChannels_, temporalPatchSize_, patchSize_, patchSize_});
  // Moves the channel axis last, [N, T, p, p, C], so that flattening lists the values in the same
  // order as the flattened weight. Without it the product would pair values of different channels
  // and pixels.
  rows = arrays::reshape(arrays::moveaxis(rows, 1, 4), {-1, patch});
  // Each output dimension becomes one row of patch weights; transposed, it gives [N, patch] x
  // [patch, out] = [N, out].
  const Array weight = arrays::reshape(child("proj")->parameter("weight"), {outputDimensions_, patch});
  const Array out = arrays::matmul(rows, arrays::transpose(weight));
  if (child("proj")->hasParameter("bias")) return arrays::add(out, child("proj")->parameter("bias"));
  return out;
}

namespace {

std::string sizePair(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + " \xC3\x97 " + std::to_string(height);
}

// A float result of the size rule as an integer; values no picture side can
// take (not finite, negative, beyond 2^62) become 0 or the bound, so the rule
// ends in its own error instead of an undefined conversion.
std::int64_t wholePart(float v) {
  constexpr float bound = 4.6116860e18f;  // 2^62
  if (!std::isfinite(v) || v <= 0) return 0;
  // The cast drops any fraction, which costs nothing here since targetSize has already rounded,
  // floored or ceiled the value.
  return v >= bound ? static_cast<std::int64_t>(1) << 62 : static_cast<std::int64_t>(v);
}

// Clamps to the largest value, which is the right end only for operands that are not negative;
// targetSize passes no others. A huge size then compares as over the pixel budget instead of
// wrapping round to a small or negative area.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

// Rounds each side to the nearest multiple of the factor, then rescales both from the original
// sides if the area misses the budget. 480 x 640 with factor 28 gives 17 * 28 = 476 and 23 * 28 =
// 644, which stands when 306544 lies within the bounds.
std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                 std::int64_t minPixels, std::int64_t maxPixels) {
  if (factor <= 0) throw VLMError::imageProcessingFailure("Factor must be positive: " + std::to_string(factor));
  if (height < factor)
    throw VLMError::imageProcessingFailure("Height: " + std::to_string(height) +
                                           " must be larger than factor: " + std::to_string(factor));
  if (width < factor)
    throw VLMError::imageProcessingFailure("Width: " + std::to_string(width) +
                                           " must be larger than factor: " + std::to_string(factor));
  // Both sides are at least the factor by now, so the divisor cannot be zero.
  if (std::max(height, width) / std::min(height, width) > 200)
    throw VLMError::imageProcessingFailure("Absolute aspect ratio must be smaller than 200: " +
                                           sizePair(width, height));

  const float f = static_cast<float>(factor);
  const float h = static_cast<float>(height);
  const float w = static_cast<float>(width);
  // std::round takes halves away from zero: 42 / 28 = 1.5 becomes 2, hence 56.
  std::int64_t hBar = std::max(factor, saturatingProduct(wholePart(std::round(h / f)), factor));
  std::int64_t wBar = std::max(factor, saturatingProduct(wholePart(std::round(w / f)), factor));
  const float area = static_cast<float>(saturatingProduct(height, width));
  const std::int64_t barArea = saturatingProduct(hBar, wBar);
  if (barArea > maxPixels) {
    // Shrinks both sides by the same ratio and floors, so that rounding does not push the area
    // back over the budget. For 480 x 640, factor 28 and a maximum of 200704, beta is about 1.237,
    // and the sides become 13 * 28 = 364 and 18 * 28 = 504.
    const float beta = std::sqrt(area / static_cast<float>(maxPixels));
    hBar = saturatingProduct(wholePart(std::floor(h / beta / f)), factor);
    wBar = saturatingProduct(wholePart(std::floor(w / beta / f)), factor);
  } else if (barArea < minPixels) {
    // Grows both sides and rounds up, so that the area reaches the minimum. For 28 x 28 with a
    // minimum of 3136, beta is 2 and the result is 56 x 56.
    const float beta = std::sqrt(static_cast<float>(minPixels) / area);
    hBar = saturatingProduct(wholePart(std::ceil(beta * h / f)), factor);
    wBar = saturatingProduct(wholePart(std::ceil(beta * w / f)), factor);
  }
  // The sides are already multiples of the factor unless a product saturated; this brings a
  // saturated one back to a multiple.
  hBar = hBar / factor * factor;
  wBar = wBar / factor * factor;
  // Flooring can leave a side of 0: 28 x 5600 with factor 28 and a maximum of 3136 has beta near
  // 7.07, so the height falls to 0 and the call throws.
  if (hBar > 0 && wBar > 0) return {hBar, wBar};
  throw VLMError::imageProcessingFailure("Invalid target dimensions: " + sizePair(wBar, hBar));
}

// Cuts frames into rows whose order follows the merge blocks, not the plain raster, so a later
// merge can take mergeSize * mergeSize consecutive rows as one unit.
std::pair<Array, THW> patchify(const std::vector<Array>& images, std::int64_t mergeSize, std::int64_t patchSize,
                               std::int64_t temporalPatchSize) {
  if (images.empty()) throw VLMError::imageProcessingFailure("No images in video sequence");
  if (mergeSize <= 0 || patchSize <= 0 || temporalPatchSize <= 0)
    throw VLMError::imageProcessingFailure("Patch size " + std::to_string(patchSize) + ", merge size " +
                                           std::to_string(mergeSize) + " and temporal patch size " +
                                           std::to_string(temporalPatchSize) + " must be positive");
  const arrays::Shape& first = images.front().shape();
  // The rank is tested along with the shape, so reading first[1] to first[3] below is valid.
  for (const Array& image : images)
    if (image.ndim() != 4 || image.shape() != first)
      throw VLMError::imageProcessingFailure("Frames of one sequence must all have the shape " +
                                             arrays::shapeToString(first) + ", got " +
                                             arrays::shapeToString(image.shape()));
  const std::int64_t C = first[1], H = first[2], W = first[3];
  const std::int64_t side = patchSize * mergeSize;
  if (H % side != 0 || W % side != 0)
    throw VLMError::imageProcessingFailure("Frame size " + sizePair(W, H) + " is not a multiple of " +
                                           std::to_string(side));

  Array x = images.size() == 1 ? images.front() : arrays::concatenate(images, 0);
  const std::int64_t frames = x.dim(0);
  if (frames % temporalPatchSize != 0) {
    // With 5 frames and a temporal size of 2, one copy of the last frame is added and gridT is 3.
    // A single picture is likewise doubled and gives gridT 1.
    const std::int64_t missing = temporalPatchSize - frames % temporalPatchSize;
    const Array last = arrays::sliceAxis(x, 0, frames - 1, frames);
    x = arrays::concatenate({x, arrays::tile(last, {missing, 1, 1, 1})}, 0);
  }
  const std::int64_t gridT = x.dim(0) / temporalPatchSize;
  const std::int64_t gridH = H / patchSize;
  const std::int64_t gridW = W / patchSize;
  // Splits height and width each into block index, patch within the block and pixel within the
  // patch. Axes 3, 4, 5 belong to the height and 6, 7, 8 to the width.
  x = arrays::reshape(x, {gridT, temporalPatchSize, C, gridH / mergeSize, mergeSize, patchSize, gridW / mergeSize,
                          mergeSize, patchSize});
  // Brings the block indices forward, then the patch within the block, then channel, frame and
  // pixels. On a 4 x 4 grid with merge size 2 the first rows are patches (0,0), (0,1), (1,0),
  // (1,1), and the next begins at (0,2).
  x = arrays::transpose(x, {0, 3, 6, 4, 7, 2, 1, 5, 8});
  x = arrays::reshape(x, {gridT * gridH * gridW, C * temporalPatchSize * patchSize * patchSize});
  return {x, THW(gridT, gridH, gridW)};
}

std::vector<LMCommon::TokenID> expandVisionPlaceholders(const std::vector<LMCommon::TokenID>& ids,
                                                        const std::vector<THW>& grids, const std::string& placeholder,
                                                        std::int64_t mergeSize, const LMCommon::Tokenizer& tokenizer) {
  if (mergeSize <= 0) throw VLMError::processing("Merge size must be positive: " + std::to_string(mergeSize));
  const std::vector<LMCommon::TokenID> pattern = tokenizer.encode("<|vision_start|>" + placeholder + "<|vision_end|>");
  std::vector<std::size_t> starts;
  // An empty pattern would match at every position without moving i forward, so the search would
  // not end.
  if (!pattern.empty())
    for (std::size_t i = 0; i + pattern.size() <= ids.size();) {
      if (std::equal(pattern.begin(), pattern.end(), ids.begin() + static_cast<std::ptrdiff_t>(i))) {
        starts.push_back(i);
        // Skips the whole match, so occurrences cannot overlap and starts stays in ascending
        // order, as the copying below requires.
        i += pattern.size();
      } else {
        ++i;
      }
    }
  // Checked before any output is built, since the loop below indexes starts by grid.
  if (starts.size() != grids.size())
    throw VLMError::processing("Number of placeholder tokens does not match number of frames");

  const std::int64_t mergeLength = mergeSize * mergeSize;
  std::vector<LMCommon::TokenID> out;
  std::size_t from = 0;
  for (std::size_t g = 0; g < grids.size(); ++g) {
    out.insert(out.end(), ids.begin() + static_cast<std::ptrdiff_t>(from),
               ids.begin() + static_cast<std::ptrdiff_t>(starts[g]));
    // A grid of 1 x 34 x 46 with merge size 2 gives 1564 / 4 = 391 placeholders.
    const std::int64_t count = grids[g].product() / mergeLength;
    std::string block = "<|vision_start|>";
    // A negative count would turn into a huge size when cast, so it is held at 0; the extra 16
    // bytes cover the closing tag.
    block.reserve(block.size() + placeholder.size() * static_cast<std::size_t>(std::max<std::int64_t>(count, 0)) + 16);
    for (std::int64_t i = 0; i < count; ++i) block += placeholder;
    block += "<|vision_end|>";
    const std::vector<LMCommon::TokenID> replacement = tokenizer.encode(block);
    out.insert(out.end(), replacement.begin(), replacement.end());
    from = starts[g] + pattern.size();
  }
  // Copies what follows the last block; with no grids and no matches this is the whole input.
  out.insert(out.end(), ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
  return out;
}

// Works on whole images only: it matches the placeholder tokens before the prefix end against the
// running token count of the images, and gives nothing as soon as the two cannot be made to agree.
std::optional<std::pair<Array, std::vector<THW>>> imagesAfterPrefix(const Array& pixels,
                                                                    const std::optional<Array>& positionIds,
                                                                    const std::optional<std::vector<THW>>& grids,
                                                                    const std::vector<std::int64_t>& ids,
                                                                    std::int64_t prefixLength,
                                                                    std::int64_t imageTokenId, std::int64_t mergeSize) {
  if (positionIds || !grids || grids->empty() || mergeSize * mergeSize < 1) return std::nullopt;
  const std::int64_t unit = mergeSize * mergeSize;
  std::int64_t total = 0, before = 0;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == imageTokenId) {
      ++total;
      if (static_cast<std::int64_t>(i) < prefixLength) ++before;
    }
  std::vector<std::int64_t> tokens, patches;
  std::int64_t tokenTotal = 0, patchTotal = 0;
  for (const THW& grid : *grids) {
    std::int64_t area;
    // The remainder test keeps area / unit exact; the token and row counts below would drift apart
    // if it were rounded.
    if (grid.t != 1 || __builtin_mul_overflow(grid.h, grid.w, &area) || area <= 0 || area % unit != 0)
      return std::nullopt;
    tokens.push_back(area / unit);
    patches.push_back(area);
    tokenTotal += area / unit;
    patchTotal += area;
  }
  // The ids, grids and pixel rows must describe the same images, or the slice taken below would
  // start at the wrong row.
  if (tokenTotal != total || pixels.ndim() != 2 || patchTotal != pixels.dim(0)) return std::nullopt;

  std::size_t k = 0;
  std::int64_t tokenSum = 0, patchSum = 0;
  if (before > 0)
    while (k < grids->size()) {
      tokenSum += tokens[k];
      patchSum += patches[k];
      ++k;
      if (tokenSum >= before) break;
    }
  // Also gives nothing when the prefix holds every image, so inputAfterPrefix refuses an input
  // whose remainder would be text alone after its images.
  if (tokenSum != before || k >= grids->size()) return std::nullopt;
  std::vector<THW> rest(grids->begin() + static_cast<std::ptrdiff_t>(k), grids->end());
  return std::make_pair(arrays::sliceAxis(pixels, 0, patchSum, pixels.dim(0)), std::move(rest));
}

std::optional<LMCommon::LMInput> inputAfterPrefix(const LMCommon::LMInput& input, std::int64_t prefixLength,
                                                  std::int64_t imageTokenId, std::int64_t videoTokenId,
                                                  std::int64_t spatialMergeSize) {
  if (input.video || input.audio) return std::nullopt;
  const Array& tokens = input.text.tokens;
  if (tokens.ndim() != 2 || tokens.dim(0) != 1) return std::nullopt;
  const std::vector<std::int64_t> ids = arrays::astype(tokens, arrays::Dtype::Int64).toVector<std::int64_t>();
  const auto L = static_cast<std::int64_t>(ids.size());
  // At least one token must remain, which also rules out an empty row.
  if (prefixLength < 1 || prefixLength >= L) return std::nullopt;
  if (input.text.mask) {
    const Array& mask = *input.text.mask;
    if (mask.size() != L) return std::nullopt;
    // A zero marks a masked position; only a mask of ones can be replaced by fresh ones of the
    // shorter length.
    for (std::int32_t v : arrays::astype(mask, arrays::Dtype::Int32).toVector<std::int32_t>())
      if (v != 1) return std::nullopt;
  }
  std::optional<LMCommon::LMInput::ProcessedImage> image;
  if (input.image) {
    auto rest = imagesAfterPrefix(input.image->pixels, input.image->positionIds, input.image->frames, ids, prefixLength,
                                  imageTokenId, spatialMergeSize);
    if (!rest) return std::nullopt;
    image = LMCommon::LMInput::ProcessedImage{std::move(rest->first), std::nullopt, std::move(rest->second)};
  }
  // Looks at the whole row, so a video token inside the prefix refuses the split too.
  if (std::find(ids.begin(), ids.end(), videoTokenId) != ids.end()) return std::nullopt;

  const Array newTokens = arrays::reshape(arrays::astype(arrays::sliceAxis(tokens, 1, prefixLength, L), tokens.dtype()),
                                          {1, L - prefixLength});
  std::optional<Array> newMask;
  if (input.text.mask)
    newMask = arrays::astype(arrays::ones({1, L - prefixLength}, arrays::Dtype::Float32), input.text.mask->dtype());
  return LMCommon::LMInput(LMCommon::LMInput::Text(arrays::contiguous(newTokens), std::move(newMask)),
                           std::move(image));
}

}  // namespace LMVision::QwenVL
