/*
 * Turns a user's messages and pictures into token ids, an attention mask and patch rows for the
 * model. Each picture is given a size in whole merged patches within a token budget, then
 * resampled, normalised and cut into flattened patches. Its grid then decides how many patch
 * tokens replace its placeholder in the rendered prompt. Sizing, patch cutting and token expansion
 * share patch and merge size, and the model's count of placeholders against features holds only
 * while they agree.
 */
#include <LMVision/families/museglimmer/MuseGlimmerProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Values pass through float on the way to double, so a decimal such as 0.1 comes back as its
// nearest float.
std::vector<double> museDoubles(const PlainValue& value, const decoding::Path& path) {
  const std::vector<float> read = readFloatList(value, path);
  return std::vector<double>(read.begin(), read.end());
}

std::int64_t museInteger(const PlainValue& value, const decoding::Path& path) { return decoding::readInt(value, path); }

// The distinct values of floor(x) and ceil(x), increasing.
std::vector<std::int64_t> museFloorAndCeiling(float x) {
  // A whole number yields one value, so the size search does not try the same side twice: 3.2
  // gives {3, 4}, 3.0 gives {3}.
  const auto low = static_cast<std::int64_t>(std::floor(x)), high = static_cast<std::int64_t>(std::ceil(x));
  return low == high ? std::vector<std::int64_t>{low} : std::vector<std::int64_t>{low, high};
}

}  // namespace

// A missing "image_processor" section yields the defaults, while one that is present must be an
// object.
MuseGlimmerProcessorConfiguration MuseGlimmerProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  MuseGlimmerProcessorConfiguration c;
  const PlainValue* section = decoding::optionalMember(json, "image_processor");
  if (!section) return c;
  const decoding::Path path{"image_processor"};
  decoding::requireObject(*section, path);
  auto& p = c.imageProcessor;
  // Overwrites a field only when its key is present, and extends the path so a decoding error can
  // name the exact key.
  auto read = [&](const char* key, auto& field, auto reader) {
    if (const PlainValue* value = decoding::optionalMember(*section, key))
      field = reader(*value, decoding::appending(path, key));
  };
  read("patch_size", p.patchSize, museInteger);
  read("temporal_patch_size", p.temporalPatchSize, museInteger);
  read("merge_size", p.mergeSize, museInteger);
  read("max_image_tokens", p.maxImageTokens, museInteger);
  read("image_mean", p.imageMean, museDoubles);
  read("image_std", p.imageStd, museDoubles);
  return c;
}

PlainValue MuseGlimmerProcessorConfiguration::encode() const {
  const auto& p = imageProcessor;
  return PlainValue{{"image_processor",
                     {{"patch_size", p.patchSize},
                      {"temporal_patch_size", p.temporalPatchSize},
                      {"merge_size", p.mergeSize},
                      {"max_image_tokens", p.maxImageTokens},
                      {"image_mean", p.imageMean},
                      {"image_std", p.imageStd}}}};
}

// The lower bound keeps patch and merge size usable as divisors. For mean and deviation only the
// first three entries count; further ones are accepted and ignored.
void MuseGlimmerProcessorConfiguration::validate() const {
  const auto& p = imageProcessor;
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("MuseGlimmer processor: " + what);
  };
  const std::pair<const char*, std::int64_t> sizes[] = {{"patch_size", p.patchSize},
                                                        {"temporal_patch_size", p.temporalPatchSize},
                                                        {"merge_size", p.mergeSize},
                                                        {"max_image_tokens", p.maxImageTokens}};
  for (const auto& [key, value] : sizes)
    if (value < 1 || value > 65536)
      refuse(std::string(key) + " must lie between 1 and 65536 (got " + std::to_string(value) + ")");
  if (p.imageMean.size() < 3) refuse("image_mean needs a value for each of red, green and blue");
  if (p.imageStd.size() < 3) refuse("image_std needs a value for each of red, green and blue");
  for (std::size_t i = 0; i < 3; ++i)
    if (p.imageStd[i] == 0) refuse("image_std must not be 0");
}

MuseGlimmerProcessor::MuseGlimmerProcessor(const MuseGlimmerProcessorConfiguration& configuration,
                                           std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // Must come before the loop, which reads three entries of each list without a bounds check.
  configuration_.validate();
  for (std::size_t i = 0; i < 3; ++i) {
    mean_[i] = static_cast<float>(configuration_.imageProcessor.imageMean[i]);
    std_[i] = static_cast<float>(configuration_.imageProcessor.imageStd[i]);
  }
}

// One token covers a square of factor by factor pixels. With patch 14 and merge 2 that is 28 · 28
// = 784 pixels, so a limit of 100000 pixels allows 127 tokens. The caller's limit can only lower
// max_image_tokens, and at least one token remains.
std::int64_t MuseGlimmerProcessor::budget(const LMCommon::UserInputProcessing* processing) const {
  const auto& p = configuration_.imageProcessor;
  const std::int64_t factor = p.patchSize * p.mergeSize;
  std::int64_t tokens = p.maxImageTokens;
  if (processing && processing->maxPixels)
    tokens = std::min(tokens, std::max<std::int64_t>(1, *processing->maxPixels / (factor * factor)));
  return tokens;
}

// Works in units of one token square and returns pixels. A picture 1000 high and 2000 wide with
// factor 28 and budget 400 starts at about 35.7 by 71.4 units, shrinks to 14.1 by 28.3, and
// settles on 14 by 28, since 14 · 29 and 15 · 28 exceed 400. The result is 392 by 784 pixels.
std::pair<std::int64_t, std::int64_t> MuseGlimmerProcessor::targetSize(std::int64_t height, std::int64_t width,
                                                                       std::int64_t factor, std::int64_t budget) {
  float u = static_cast<float>(height) / static_cast<float>(factor);
  float v = static_cast<float>(width) / static_cast<float>(factor);
  const auto area = static_cast<float>(budget);
  // Shrinks both sides so that their product equals the budget while v / u stays r. Pictures
  // already within the budget are not enlarged to fill it.
  if (u * v > area) {
    const float r = u > 0 ? v / u : 1.0f;
    u = std::sqrt(area / r);
    v = r * u;
  }
  const float aspect = static_cast<float>(height) / static_cast<float>(width);
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  float bestDistance = 0;
  for (const std::int64_t a : museFloorAndCeiling(u))
    for (const std::int64_t b : museFloorAndCeiling(v)) {
      // Rounding up can push the product over the budget again, so each pair is checked anew.
      // Among those left, the closest height-to-width ratio wins, and a tie keeps the earlier
      // pair, which has the smaller height.
      if (a <= 0 || b <= 0 || a * b > budget) continue;
      const float distance = std::fabs(static_cast<float>(a) / static_cast<float>(b) - aspect);
      if (!best || distance < bestDistance) best = std::make_pair(a, b), bestDistance = distance;
    }
  // Reached when no pair qualifies, as with a very thin picture whose short side rounds down to 0.
  // Each side is then rounded separately and held at 1 or more.
  if (!best)
    best = std::make_pair(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(u))),
                          std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(v))));
  return {best->first * factor, best->second * factor};
}

std::pair<Array, LMCommon::THW> MuseGlimmerProcessor::preprocess(
    const VisionImage& image, const LMCommon::UserInputProcessing* processing) const {
  const auto& p = configuration_.imageProcessor;
  const std::int64_t factor = p.patchSize * p.mergeSize;
  const ImageRect& extent = image.extent();
  std::int64_t H = static_cast<std::int64_t>(std::llround(extent.height));
  std::int64_t W = static_cast<std::int64_t>(std::llround(extent.width));
  // A requested size can only reduce the dimensions used for sizing, never raise them, and it is
  // ignored unless both sides are positive.
  if (processing && processing->resize && processing->resize->width > 0 && processing->resize->height > 0) {
    H = std::min<std::int64_t>(std::llround(processing->resize->height), H);
    W = std::min<std::int64_t>(std::llround(processing->resize->width), W);
  }
  const auto [newH, newW] = targetSize(H, W, factor, budget(processing));
  // The factor is taken from the picture's real extent, not from H and W, because it is the full
  // picture that gets scaled. The smaller ratio keeps the scaled picture within the target on both
  // sides, and the Lanczos step then brings it to the exact size.
  const double s = std::min(static_cast<double>(newH) / extent.height, static_cast<double>(newW) / extent.width);
  const VisionImage toned = MediaProcessing::linearToSRGB(image.scaled(s, s));
  const VisionImage sized =
      MediaProcessing::resampleLanczos(toned, ImageSize{static_cast<double>(newW), static_cast<double>(newH)});
  const Array pixels = MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(sized, mean_, std_));
  const std::int64_t P = p.patchSize, gh = newH / P, gw = newW / P, T = p.temporalPatchSize;
  // Splits the picture into a gh by gw grid of patches and moves the grid axes to the front,
  // giving [gh, gw, 3, P, P]. Both sides are multiples of patch times merge size, so the split
  // leaves no remainder.
  Array rows = arrays::transpose(arrays::reshape(pixels, {3, gh, P, gw, P}), {1, 3, 0, 2, 4});
  // A still picture has one frame, so each patch is repeated T times to fill the temporal depth.
  // With P = 14 and T = 2 a row holds 2 · 3 · 14 · 14 = 1176 values. The grid still reports one
  // temporal step, as the copies share a row.
  rows = arrays::broadcastTo(arrays::expandDims(rows, 2), {gh, gw, T, 3, P, P});
  rows = arrays::reshape(arrays::contiguous(rows), {gh * gw, T * 3 * P * P});
  return {rows, LMCommon::THW(1, gh, gw)};
}

LMCommon::LMInput MuseGlimmerProcessor::prepare(const LMCommon::UserInput& input) {
  if (!input.videos.empty()) throw VLMError::singleMediaTypeAllowed();
  const std::vector<LMCommon::TokenID> ids = renderQwen2VLMessages(input, *tokenizer_);
  // The mask is all ones because a single prompt carries no padding.
  auto textOnly = [](const std::vector<LMCommon::TokenID>& tokens) {
    const auto length = static_cast<std::int64_t>(tokens.size());
    return LMCommon::LMInput::Text(Array(std::vector<std::int32_t>(tokens.begin(), tokens.end()), {1, length}),
                                   Array(std::vector<std::int8_t>(tokens.size(), 1), {1, length}));
  };
  if (input.images.empty()) return LMCommon::LMInput(textOnly(ids), std::nullopt);

  std::vector<Array> rows;
  std::vector<LMCommon::THW> grids;
  for (const LMCommon::UserInputImage& source : input.images) {
    auto [pixels, grid] = preprocess(VisionImage::fromUserInput(source), &input.processing);
    rows.push_back(std::move(pixels));
    grids.push_back(grid);
  }
  // The fallback for the patch token equals the default imageTokenId of the model configuration.
  // The id used here must match the model's, or its placeholder count will not agree with the
  // features.
  const LMCommon::TokenID patch = tokenizer_->convertTokenToId("<|patch|>").value_or(200092);
  const LMCommon::TokenID start = tokenizer_->convertTokenToId("<|image_start|>").value_or(200080);
  const LMCommon::TokenID end = tokenizer_->convertTokenToId("<|image_end|>").value_or(200081);
  const std::int64_t merge = configuration_.imageProcessor.mergeSize;
  std::vector<LMCommon::TokenID> expanded;
  // Counts the pictures used so far; the j-th placeholder takes the j-th picture, so the order in
  // the prompt must follow the order of input.images.
  std::size_t j = 0;
  for (const LMCommon::TokenID id : ids) {
    if (id != patch) {
      expanded.push_back(id);
      continue;
    }
    if (j == grids.size()) throw VLMError::processing("More image placeholders in the prompt than images supplied");
    const LMCommon::THW& g = grids[j++];
    expanded.push_back(start);
    // One token stands for merge · merge patches. A grid of 1 by 28 by 56 with merge 2 gives 1568
    // / 4 = 392 tokens, placed between the start and end markers, which are not placeholders
    // themselves.
    expanded.insert(expanded.end(), static_cast<std::size_t>(g.t * g.h * g.w / (merge * merge)), patch);
    expanded.push_back(end);
  }
  if (j != grids.size())
    throw VLMError::processing("Prompt has " + std::to_string(j) + " image placeholders but " +
                               std::to_string(grids.size()) + " images were supplied");
  // Patch rows of all pictures are stacked in one array, and the grids are what tells where one
  // picture ends and the next begins, so both keep the same order.
  LMCommon::LMInput::ProcessedImage image{arrays::concatenate(rows, 0), std::nullopt, std::move(grids)};
  return LMCommon::LMInput(textOnly(expanded), std::move(image));
}

}  // namespace LMVision
