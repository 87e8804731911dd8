/*
 * Prepares a user's request for a Qwen-style vision model: it renders the messages to token ids,
 * sizes and normalizes the pictures and sampled video frames, cuts them into patch rows, and
 * widens the placeholders in the ids to match. Two configuration types decode their own JSON
 * layouts and reduce them to the same QwenVLProcessingSettings, which drive the processor. Within
 * prepare, one running count of patch rows covers pictures and videos together and is checked
 * before costly pixel work. Decoding does not check value ranges; validate() is a separate call.
 */
#include <LMVision/families/qwenvl/QwenVLProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>
#include <LMVision/VLMError.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <media/MediaAsset.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

namespace LMVision {

using LMCommon::PlainValue;
namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

// These bounds apply only when neither the top-level key nor the size object of a
// Qwen2VLProcessorConfiguration supplies one.
constexpr std::int64_t defaultMaxPixels = 12'845'056;
constexpr std::int64_t defaultMinPixels = 3'136;

std::int64_t requiredInt(const PlainValue& json, const std::string& key) {
  return decoding::readInt(decoding::requireMember(json, key, {}), {key});
}

std::optional<std::int64_t> optionalInt(const PlainValue& json, const std::string& key) {
  const PlainValue* value = decoding::optionalMember(json, key);
  // An explicit JSON null counts the same as a missing key.
  if (!value || value->is_null()) return std::nullopt;
  return decoding::readInt(*value, {key});
}

// Takes the request's running total, not the rows of one item; a total equal to the limit passes.
void requireWithinRowLimit(std::int64_t rows) {
  if (rows > QwenVLProcessor::maxVisionPatchRows)
    throw VLMError::processing("The pictures and videos need " + std::to_string(rows) +
                               " vision patch rows, more than the limit of " +
                               std::to_string(QwenVLProcessor::maxVisionPatchRows));
}

std::int64_t truncatedSide(double side) {
  // Tested before the cast, because converting a double outside the integer's range is undefined.
  // The upper bound of 2^31 also keeps the product of two sides within 64 bits. A side of 639.9
  // becomes 639.
  if (!std::isfinite(side) || side < 0 || side >= 2147483648.0)
    throw VLMError::imageProcessingFailure("the image side " + std::to_string(side) + " cannot be sized");
  return static_cast<std::int64_t>(side);
}

arrays::Array tokensArray(const std::vector<LMCommon::TokenID>& ids, arrays::Shape shape) {
  // Copies the ids as int32, the element type of the token arrays; the shape must hold exactly as
  // many elements as there are ids.
  return arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), std::move(shape));
}

// The frames the sampler will ask of `video`, as it counts them; 0 when the
// clip's length cannot be read here (the sampler then reports it).
std::int64_t plannedFrameCount(const LMCommon::UserInputVideo& video,
                               const std::optional<MediaProcessing::SamplingMethod>& sampling,
                               const MediaProcessing::DefaultRateFunction& rate, std::int64_t maxFrames) {
  if (const auto* frames = std::get_if<std::vector<LMCommon::UserInputVideoFrame>>(&video.source)) {
    if (frames->empty()) return 0;
    const LMCommon::MediaTime first = frames->front().timeStamp;
    const LMCommon::MediaTime last = frames->back().timeStamp;
    // The first frame's clock is the common unit, with 600 ticks per second when it has none.
    const std::int32_t timescale = first.timescale > 0 ? first.timescale : 600;
    // Converts a time stamp to the common unit: value 3 at timescale 30 becomes 3 * 600 / 30 = 60
    // at timescale 600. The product is formed in long double, so a large value does not overflow
    // an integer, and a timescale without meaning counts as 0 rather than dividing by it.
    const auto ticks = [&](const LMCommon::MediaTime& t) -> std::int64_t {
      if (t.timescale <= 0) return 0;
      if (t.timescale == timescale) return t.value;
      return std::llround(static_cast<long double>(t.value) * timescale / t.timescale);
    };
    // The span runs from the first time stamp to the last, so a single frame has duration 0.
    const LMCommon::MediaTime duration{ticks(last) - ticks(first), timescale, 0, 0};
    const auto m = static_cast<std::int64_t>(frames->size());
    // Holds the count between 1 and the number of frames given. With 10 frames and a limit above
    // that, a sample count of 4 stays 4, 0 becomes 1 and 25 becomes 10.
    return std::min(
        m, std::max<std::int64_t>(1, std::min(maxFrames, MediaProcessing::sampleCount(sampling, rate, duration))));
  }
  try {
    const media::Time d = video.asAVAsset().duration();
    // Unlike the frame list above, this is not raised to 1; prepare does that when it turns the
    // plan into rows.
    return std::min(maxFrames, MediaProcessing::sampleCount(sampling, rate, {d.value, d.timescale, 0, 0}));
  } catch (...) {
    // The count is only an estimate for the row limit, so a failure here must not hide the
    // sampler's own error.
    return 0;
  }
}

}  // namespace

std::vector<double> qwenVLDoubleList(const PlainValue& json, const std::string& key) {
  const PlainValue& value = decoding::requireMember(json, key, {});
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch({key}, "Array<Double>");
  std::vector<double> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index goes into the error path, so a bad third entry of image_mean is reported under
    // image_mean, 2.
    if (!value[i].is_number()) throw LMCommon::DecodingError::typeMismatch({key, std::to_string(i)}, "Double");
    out.push_back(value[i].get<double>());
  }
  return out;
}

// Takes the raw lists beside the settings because makeQwenVLProcessingSettings fills in missing
// entries; a short list could not be recognized from the settings alone.
void validateQwenVLProcessing(const char* label, const std::vector<double>& mean, const std::vector<double>& deviation,
                              const QwenVLProcessingSettings& s) {
  // Throws on each call, so the checks after it can rely on the earlier ones having passed.
  const auto fail = [&](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration(std::string(label) + ": " + what);
  };
  // The length tests come first because the loop below reads three entries of both lists. Entries
  // past the third are ignored.
  if (mean.size() < 3) fail("image_mean needs three values, got " + std::to_string(mean.size()));
  if (deviation.size() < 3) fail("image_std needs three values, got " + std::to_string(deviation.size()));
  for (std::size_t c = 0; c < 3; ++c)
    if (!(std::isfinite(deviation[c]) && deviation[c] != 0 && std::isfinite(mean[c])))
      fail("image_mean and image_std must be finite and image_std non-zero");
  const std::pair<const char*, std::int64_t> sizes[] = {{"merge_size", s.mergeSize},
                                                        {"patch_size", s.patchSize},
                                                        {"temporal_patch_size", s.temporalPatchSize},
                                                        {"min_pixels", s.minPixels},
                                                        {"max_pixels", s.maxPixels}};
  for (const auto& [key, value] : sizes)
    if (value <= 0) fail(std::string(key) + " must be positive, got " + std::to_string(value));
  // A factor that overflows the size arithmetic is no real configuration.
  if (s.mergeSize > 4096 || s.patchSize > 4096) fail("merge_size and patch_size must be at most 4096");
}

QwenVLProcessingSettings makeQwenVLProcessingSettings(const std::vector<double>& mean,
                                                      const std::vector<double>& deviation, std::int64_t minPixels,
                                                      std::int64_t maxPixels, std::int64_t mergeSize,
                                                      std::int64_t patchSize, std::int64_t temporalPatchSize) {
  QwenVLProcessingSettings s;
  for (std::size_t c = 0; c < 3; ++c) {
    // validate() builds the settings before the list lengths are checked, so short lists must be
    // tolerated here. Mean 0 and deviation 1 leave a channel unchanged.
    s.imageMean[c] = c < mean.size() ? static_cast<float>(mean[c]) : 0.0f;
    s.imageStd[c] = c < deviation.size() ? static_cast<float>(deviation[c]) : 1.0f;
  }
  s.minPixels = minPixels;
  s.maxPixels = maxPixels;
  s.mergeSize = mergeSize;
  s.patchSize = patchSize;
  s.temporalPatchSize = temporalPatchSize;
  return s;
}

// MARK: Configurations

std::int64_t Qwen2VLProcessorConfiguration::maxPixels() const {
  // The top-level key wins over the size object, and that over the default. Each bound is resolved
  // on its own, so the maximum may come from the top level while the minimum comes from size.
  if (topLevelMaxPixels) return *topLevelMaxPixels;
  return size ? size->maxPixels : defaultMaxPixels;
}

std::int64_t Qwen2VLProcessorConfiguration::minPixels() const {
  if (topLevelMinPixels) return *topLevelMinPixels;
  return size ? size->minPixels : defaultMinPixels;
}

Qwen2VLProcessorConfiguration Qwen2VLProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen2VLProcessorConfiguration c;
  c.imageMean = qwenVLDoubleList(json, "image_mean");
  c.imageStd = qwenVLDoubleList(json, "image_std");
  c.mergeSize = requiredInt(json, "merge_size");
  c.patchSize = requiredInt(json, "patch_size");
  c.temporalPatchSize = requiredInt(json, "temporal_patch_size");
  c.topLevelMaxPixels = optionalInt(json, "max_pixels");
  c.topLevelMinPixels = optionalInt(json, "min_pixels");
  // The object itself may be absent or null, but once present it must carry both bounds.
  if (const PlainValue* size = decoding::optionalMember(json, "size"); size && !size->is_null()) {
    decoding::requireObject(*size, {"size"});
    c.size = Size{decoding::readInt(decoding::requireMember(*size, "max_pixels", {"size"}), {"size", "max_pixels"}),
                  decoding::readInt(decoding::requireMember(*size, "min_pixels", {"size"}), {"size", "min_pixels"})};
  }
  return c;
}

QwenVLProcessingSettings Qwen2VLProcessorConfiguration::settings() const {
  // Passes the resolved bounds, so the processor does not need to know which of the three sources
  // supplied them.
  return makeQwenVLProcessingSettings(imageMean, imageStd, minPixels(), maxPixels(), mergeSize, patchSize,
                                      temporalPatchSize);
}

void Qwen2VLProcessorConfiguration::validate() const {
  validateQwenVLProcessing("Qwen2-VL processor", imageMean, imageStd, settings());
}

Qwen25VLProcessorConfiguration Qwen25VLProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen25VLProcessorConfiguration c;
  c.imageMean = qwenVLDoubleList(json, "image_mean");
  c.imageStd = qwenVLDoubleList(json, "image_std");
  // Both pixel bounds are mandatory in this layout: there is no size object and no default to fall
  // back on, unlike the Qwen2-VL form.
  c.minPixels = requiredInt(json, "min_pixels");
  c.maxPixels = requiredInt(json, "max_pixels");
  c.mergeSize = requiredInt(json, "merge_size");
  c.patchSize = requiredInt(json, "patch_size");
  c.temporalPatchSize = requiredInt(json, "temporal_patch_size");
  c.imageProcessorType =
      decoding::readString(decoding::requireMember(json, "image_processor_type", {}), {"image_processor_type"});
  return c;
}

QwenVLProcessingSettings Qwen25VLProcessorConfiguration::settings() const {
  return makeQwenVLProcessingSettings(imageMean, imageStd, minPixels, maxPixels, mergeSize, patchSize,
                                      temporalPatchSize);
}

void Qwen25VLProcessorConfiguration::validate() const {
  validateQwenVLProcessing("Qwen2.5-VL processor", imageMean, imageStd, settings());
}

// MARK: Processor

QwenVLProcessor::QwenVLProcessor(QwenVLProcessingSettings settings,
                                 std::shared_ptr<const LMCommon::Tokenizer> tokenizer, Layout layout)
    : settings_(settings), tokenizer_(std::move(tokenizer)), layout_(layout) {}

// Height comes first in the result, as in QwenVL::targetSize. Sides are truncated to whole pixels
// before the size rule sees them.
std::pair<std::int64_t, std::int64_t> QwenVLProcessor::imageTargetSize(
    const VisionImage& image, const LMCommon::UserInputProcessing& processing) const {
  const ImageRect& extent = image.extent();
  const std::int64_t height = truncatedSide(extent.height);
  const std::int64_t width = truncatedSide(extent.width);
  const std::int64_t factor = settings_.factor();
  const std::int64_t minimum = processing.minPixels.value_or(settings_.minPixels);
  // A maximum in the request replaces the token cap and the configured maximum together. Without
  // one, the smaller of the two applies.
  const std::int64_t maximum =
      processing.maxPixels.value_or(std::min(factor * factor * imageTokenCap, settings_.maxPixels));
  return QwenVL::targetSize(height, width, factor, minimum, maximum);
}

std::optional<std::int64_t> QwenVLProcessor::picturePixelBudget() const {
  const std::int64_t factor = settings_.factor();
  // Must stay equal to the default maximum in imageTargetSize, or the reported budget and the
  // actual sizing would differ.
  return std::min(factor * factor * imageTokenCap, settings_.maxPixels);
}

arrays::Array QwenVLProcessor::pixelArray(const VisionImage& image, std::int64_t height, std::int64_t width) const {
  // The encoding precedes the resampling, so the bicubic filter blends sRGB values, and the mean
  // and deviation are applied last to the resized ones. Swapping these steps changes the pixel
  // values.
  const VisionImage encoded = MediaProcessing::linearToSRGB(image);
  const VisionImage resized =
      MediaProcessing::resampleBicubic(encoded, ImageSize{static_cast<double>(width), static_cast<double>(height)});
  return MediaProcessing::asMLXArray(
      MediaProcessing::normalizeChannels(resized, settings_.imageMean, settings_.imageStd));
}

std::pair<arrays::Array, LMCommon::THW> QwenVLProcessor::processImages(
    const std::vector<VisionImage>& images, const LMCommon::UserInputProcessing& processing) const {
  if (images.empty()) throw VLMError::imageProcessingFailure("No images in video sequence");
  std::vector<VisionImage> resized;
  for (const VisionImage& image : images) resized.push_back(MediaProcessing::applyResize(image, &processing));
  // The first image decides the size for all of them, since patchify accepts only frames of one
  // shape. Images of another aspect ratio are stretched to it.
  const auto [height, width] = imageTargetSize(resized.front(), processing);
  std::vector<arrays::Array> arrays;
  for (const VisionImage& image : resized) arrays.push_back(pixelArray(image, height, width));
  return QwenVL::patchify(arrays, settings_.mergeSize, settings_.patchSize, settings_.temporalPatchSize);
}

// The order matters: the ids are rendered first, then the picture placeholders are expanded, then
// the video ones, and only then is the length taken for the mask. An error at one step leaves
// nothing half prepared, as the result is built at the end.
LMCommon::LMInput QwenVLProcessor::prepare(const LMCommon::UserInput& input) {
  std::vector<LMCommon::TokenID> ids = renderQwen2VLMessages(input, *tokenizer_);

  if (input.images.empty() && input.videos.empty()) {
    const auto n = static_cast<std::int64_t>(ids.size());
    // A text-only prompt carries no mask, and the layout decides between a row [1, n] and a plain
    // vector [n].
    return LMCommon::LMInput(layout_.textTokensAsRow ? tokensArray(ids, {1, n}) : tokensArray(ids, {n}));
  }

  const std::int64_t p = settings_.patchSize;
  const std::int64_t t = settings_.temporalPatchSize;
  // Shared by the picture and video parts below, so the limit holds for the request as a whole.
  std::int64_t rows = 0;

  std::optional<LMCommon::LMInput::ProcessedImage> image;
  if (!input.images.empty()) {
    std::vector<arrays::Array> pixels;
    std::vector<LMCommon::THW> grids;
    for (const LMCommon::UserInputImage& source : input.images) {
      const VisionImage picture = MediaProcessing::applyResize(VisionImage::fromUserInput(source), &input.processing);
      // The rows are known from the size alone, so an oversized request is
      // refused before any pixel work.
      const auto [height, width] = imageTargetSize(picture, input.processing);
      // A lone picture fills one temporal group, so its rows are just its grid cells: 476 x 644
      // with patches of 14 gives 34 * 46 = 1564.
      rows += (height / p) * (width / p);
      requireWithinRowLimit(rows);
      auto [matrix, grid] = QwenVL::patchify({pixelArray(picture, height, width)}, settings_.mergeSize, p, t);
      pixels.push_back(std::move(matrix));
      grids.push_back(grid);
    }
    // Needs the grids, so it must run before they are moved into the processed image. There must
    // be one placeholder block per picture, in the same order.
    ids = QwenVL::expandVisionPlaceholders(ids, grids, "<|image_pad|>", settings_.mergeSize, *tokenizer_);
    image = LMCommon::LMInput::ProcessedImage{arrays::concatenate(pixels, 0), std::nullopt, std::move(grids)};
  }

  std::optional<LMCommon::LMInput::ProcessedVideo> video;
  if (!input.videos.empty()) {
    // Frames one video may give: the media reader's per-call limit, in
    // place of no limit at all.
    const std::int64_t maxFrames = media::Limits{}.maxFrames;
    const MediaProcessing::DefaultRateFunction rate = [](LMCommon::MediaTime) { return defaultFramesPerSecond; };
    const auto& sampling = input.processing.video.sampling;
    std::vector<arrays::Array> pixels;
    std::vector<LMCommon::THW> grids;
    for (const LMCommon::UserInputVideo& clip : input.videos) {
      const std::int64_t planned = plannedFrameCount(clip, sampling, rate, maxFrames);
      // Reset for each clip: its first frame fixes the size, and clips in one request may differ.
      std::optional<std::pair<std::int64_t, std::int64_t>> shared;
      std::vector<arrays::Array> frames;
      // Runs for the frames the sampler delivers and stores each converted array in frames, which
      // patchify reads once sampling is over.
      const auto perFrame = [&](LMCommon::UserInputVideoFrame frame) {
        const VisionImage picture =
            MediaProcessing::applyResize(VisionImage::fromUserInput(frame.image), &input.processing);
        if (!shared) {
          if (layout_.framesSizedLikePictures) {
            shared = imageTargetSize(picture, input.processing);
          } else {
            const ImageRect& extent = picture.extent();
            // Here the configured bounds apply directly: the request's own minPixels and maxPixels
            // and the image token cap do not count.
            shared = QwenVL::targetSize(truncatedSide(extent.height), truncatedSide(extent.width), settings_.factor(),
                                        settings_.minPixels, settings_.maxPixels);
          }
          // Every frame of the clip has this size, so the clip's rows are
          // known before its frames are converted.
          const std::int64_t groups = (std::max<std::int64_t>(planned, 1) + t - 1) / t;
          // A forecast only: rows is not changed here, or the clip would be counted twice when its
          // real grid is added.
          requireWithinRowLimit(rows + groups * (shared->first / p) * (shared->second / p));
        }
        frames.push_back(pixelArray(picture, shared->first, shared->second));
        // The converted frame is kept here; the sampler gets a one-pixel
        // stand-in so it holds no second copy of the clip.
        return LMCommon::UserInputVideoFrame::fromPixels({1, 1, {0, 0, 0, 255}}, frame.timeStamp);
      };
      (void)MediaProcessing::sampleVideo(clip, sampling, rate, maxFrames, perFrame);
      // If the sampler delivered no frame, the list is empty and patchify throws.
      auto [matrix, grid] = QwenVL::patchify(frames, settings_.mergeSize, p, t);
      // Counts the frames that really arrived, which can differ from the plan, and checks the
      // total again.
      rows += grid.product();
      requireWithinRowLimit(rows);
      pixels.push_back(std::move(matrix));
      grids.push_back(grid);
    }
    // Works on ids whose picture blocks are already expanded; those hold a different placeholder,
    // so they do not match the video pattern.
    ids = QwenVL::expandVisionPlaceholders(ids, grids, "<|video_pad|>", settings_.mergeSize, *tokenizer_);
    video = LMCommon::LMInput::ProcessedVideo{arrays::concatenate(pixels, 0), std::nullopt, std::move(grids)};
  }

  // Read after both expansions, because each placeholder may have grown into many tokens.
  const auto length = static_cast<std::int64_t>(ids.size());
  // With pictures or videos the tokens take the row form whatever the layout says, and the mask is
  // all ones since a single prompt has no padding.
  LMCommon::LMInput::Text text(tokensArray(ids, {1, length}), arrays::ones({1, length}, arrays::Dtype::Int8));
  return LMCommon::LMInput(std::move(text), std::move(image), std::move(video));
}

}  // namespace LMVision
