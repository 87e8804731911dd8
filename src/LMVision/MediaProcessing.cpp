/*
 * Prepares images and video frames as model input: sizes and crop rectangles are worked out,
 * images are resampled, padded and normalised, and the result is rendered to planar float arrays.
 * Videos take one of two paths, a list of frames or a media asset. Both work out a duration,
 * derive a frame count from the sampling settings, ask for that many sample times, pass the frames
 * found through the caller's function and render them with their timestamps. Sizes stay fractional
 * through the geometry and become whole pixels at rendering. No state is kept between calls.
 */
#include <LMVision/MediaProcessing.hpp>

#include <LMVision/ColorCurves.hpp>
#include <LMVision/VLMError.hpp>

#include <LMCommon/input/MediaProcessing.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

namespace LMVision {

using LMCommon::MediaTime;
using LMCommon::UserInputVideoFrame;

namespace {

// Renders of more than 2^28 pixels (4 GiB of float RGBA) are refused.
constexpr double maxRenderPixels = 268435456.0;

// Half away from zero; the extent side must give a size that fits.
std::int64_t roundedSide(double value, const char* name) {
  // The checks come before the cast because converting an out-of-range double to an integer is
  // undefined. The upper limit is 2^63, the first double past the 64-bit range. A side of 2.5
  // becomes 3.
  const double rounded = std::round(value);
  if (!std::isfinite(rounded) || rounded < 0 || rounded >= 9.2233720368547758e18)
    throw VLMError::imageProcessingFailure(std::string("the image ") + name + " " + std::to_string(value) +
                                           " cannot be rendered");
  return static_cast<std::int64_t>(rounded);
}

double seconds(const MediaTime& time) {
  // A time without a positive timescale counts as 0 instead of dividing by zero; 1500 ticks at 600
  // per second are 2.5 seconds.
  return time.timescale > 0 ? static_cast<double>(time.value) / time.timescale : 0.0;
}

// `time` in ticks of `timescale`.
std::int64_t ticks(const MediaTime& time, std::int32_t timescale) {
  if (time.timescale <= 0) return 0;
  // Equal timescales return the value untouched, with no trip through floating point.
  if (time.timescale == timescale) return time.value;
  // The product is formed in long double so that it cannot overflow 64-bit integers. One tick at
  // 30 per second becomes 20 ticks at 600.
  return std::llround(static_cast<long double>(time.value) * timescale / time.timescale);
}

// Renders the chosen images in order; frames[i] belongs to timestamps[i], as both callers add to
// the two lists together.
ProcessedFrames finish(const std::vector<VisionImage>& images, std::vector<MediaTime> timestamps, MediaTime duration) {
  ProcessedFrames result;
  result.frames.reserve(images.size());
  for (const VisionImage& image : images) result.frames.push_back(MediaProcessing::asMLXArray(image));
  result.timestamps = std::move(timestamps);
  result.totalDuration = duration;
  return result;
}

// Resamples to exactly the target size, with a separate factor for each axis. An image of 200 x
// 100 going to 50 x 50 has sy = 0.5 and sx = 0.25, so the aspect is 0.5 and the horizontal factor
// comes back as 0.5 * 0.5 = 0.25.
VisionImage scaleTransform(const VisionImage& image, ImageSize target, ResamplingMethod method) {
  const ImageRect& extent = image.extent();
  const double sy = target.height / extent.height;
  const double sx = target.width / extent.width;
  // The scale filter takes its scale and aspect ratio as 32-bit floats.
  const double scale = static_cast<float>(sy);
  // The narrowing to float is deliberate in the result: keeping doubles here would shift the
  // sampling positions slightly.
  const double aspect = static_cast<float>(sx / sy);
  return image.resampled(scale * aspect, scale, method, ImageRect{0, 0, target.width, target.height});
}

}  // namespace

VisionImage MediaProcessing::linearToSRGB(const VisionImage& image) {
  return image.mappingColours([](float* rgb) {
    // The namespace must be spelled out, since the member of the same name hides the function for
    // single components.
    for (int c = 0; c < 3; ++c) rgb[c] = LMVision::linearToSRGB(rgb[c]);
  });
}

VisionImage MediaProcessing::sRGBToLinear(const VisionImage& image) {
  return image.mappingColours([](float* rgb) {
    for (int c = 0; c < 3; ++c) rgb[c] = LMVision::sRGBToLinear(rgb[c]);
  });
}

double MediaProcessing::fittingScale(ImageSize size, ImageSize box) {
  // The smaller ratio lets both sides fit: 400 x 200 in a box of 100 x 100 gives min(0.25, 0.5) =
  // 0.25. The scale exceeds 1 when the box is larger than the size.
  return std::min(box.width / size.width, box.height / size.height);
}

ImageSize MediaProcessing::fittedSize(ImageSize size, ImageSize box) {
  const double s = fittingScale(size, box);
  // Each side is rounded on its own, so the aspect ratio can shift a little: 300 x 200 in 224 x
  // 224 becomes 224 x 149, from 149.33.
  return {std::round(size.width * s), std::round(size.height * s)};
}

bool MediaProcessing::fitsWithin(const ImageRect& rect, ImageSize size) {
  return rect.width <= size.width && rect.height <= size.height;
}

ImageRect MediaProcessing::centeredCropRect(const ImageRect& rect, ImageSize size) {
  // A side shorter than the requested size is kept whole. For a rectangle of 100 x 80 at 0, 0 and
  // a size of 60 x 100, the crop is 60 x 80 at 20, 0.
  const double cw = std::min(size.width, rect.width);
  const double ch = std::min(size.height, rect.height);
  return {(rect.maxX() - cw) * 0.5, (rect.maxY() - ch) * 0.5, cw, ch};
}

// The shorter side becomes exactly `edge` and the other follows unrounded, also when that enlarges
// the image: 640 x 480 with edge 224 gives about 298.67 x 224.
ImageSize MediaProcessing::sizeForShortestEdge(ImageSize size, std::int64_t edge) {
  const double n = static_cast<double>(edge);
  if (size.width <= size.height) return {n, size.height * n / size.width};
  return {size.width * n / size.height, n};
}

// Unlike the shortest-edge form this one never enlarges: 640 x 480 with limit 320 gives 320 x 240,
// while a size within the limit is returned as it is.
ImageSize MediaProcessing::sizeForLongestEdge(ImageSize size, std::int64_t limit) {
  const double n = static_cast<double>(limit);
  if (size.width >= size.height) {
    if (size.width > n) return {n, size.height * n / size.width};
  } else if (size.height > n) {
    return {size.width * n / size.height, n};
  }
  return size;
}

float MediaProcessing::resampleAspectRatio(const VisionImage& image, ImageSize target) {
  const ImageRect& extent = image.extent();
  // The target's aspect ratio relative to the image's own: 200 x 100 to 50 x 50 gives 1 / 2 = 0.5,
  // the horizontal factor divided by the vertical one.
  return static_cast<float>((target.width / target.height) / (extent.width / extent.height));
}

VisionImage MediaProcessing::resampleBicubic(const VisionImage& image, ImageSize target) {
  return scaleTransform(image, target, ResamplingMethod::bicubic);
}

VisionImage MediaProcessing::resampleLanczos(const VisionImage& image, ImageSize target) {
  return scaleTransform(image, target, ResamplingMethod::lanczos);
}

VisionImage MediaProcessing::resample(const VisionImage& image, ImageSize target, ResamplingMethod method) {
  return scaleTransform(image, target, method);
}

VisionImage MediaProcessing::normalizeChannels(const VisionImage& image, const std::array<float, 3>& mean,
                                               const std::array<float, 3>& std) {
  return image.mappingColours([mean, std](float* rgb) {
    // Equal to (value − mean) / std, written as a scale and an offset; the shorter form can round
    // differently in the last bits. With mean and std 0.5, a value of 0.75 gives 1.5 − 1 = 0.5. No
    // std may be zero.
    for (int c = 0; c < 3; ++c) rgb[c] = rgb[c] * (1 / std[c]) - mean[c] / std[c];
  });
}

VisionImage MediaProcessing::centerCropped(const VisionImage& image, ImageSize size) {
  // An image that fits on both sides is returned unchanged, origin included; one that is too large
  // on a single side is cropped on that side alone.
  if (fitsWithin(image.extent(), size)) return image;
  const ImageRect crop = centeredCropRect(image.extent(), size);
  // Moves the crop's corner to 0, 0, so later steps see an extent that starts at the origin.
  return image.cropped(crop).translated(-crop.x, -crop.y);
}

VisionImage MediaProcessing::paddedToSquare(const VisionImage& image, RGBAColor color) {
  const ImageRect& extent = image.extent();
  // The extent is widened to whole pixels first: from 0.4 to 9.7 it counts as 0 to 10.
  const double x = std::floor(extent.x), y = std::floor(extent.y);
  const double w = std::ceil(extent.maxX()) - x, h = std::ceil(extent.maxY()) - y;
  const double side = std::max(w, h);
  // The colour is given in sRGB: in working values it is linear and
  // premultiplied, so black stays 0 through the tone curves.
  const float alpha = static_cast<float>(color.alpha);
  const std::array<float, 4> background{LMVision::sRGBToLinear(static_cast<float>(color.red)) * alpha,
                                        LMVision::sRGBToLinear(static_cast<float>(color.green)) * alpha,
                                        LMVision::sRGBToLinear(static_cast<float>(color.blue)) * alpha, alpha};
  // Subtracting x and y brings the image to the origin, and half of the spare room centres it: 100
  // x 60 on a side of 100 moves down by 20.
  return image.translated((side - w) * 0.5 - x, (side - h) * 0.5 - y)
      .compositedOver(background, ImageRect{0, 0, side, side});
}

VisionImage MediaProcessing::applyResize(const VisionImage& image, const LMCommon::UserInputProcessing* processing) {
  if (!processing || !processing->resize) return image;
  const ImageRect& extent = image.extent();
  // One factor for both axes keeps the aspect ratio, so the result fits inside the requested size
  // and may be smaller on one side. The sides are not rounded here.
  const double s = std::min(processing->resize->width / extent.width, processing->resize->height / extent.height);
  return image.scaled(s, s);
}

arrays::Array MediaProcessing::asMLXArray(const VisionImage& image) {
  const ImageRect& extent = image.extent();
  const std::int64_t width = roundedSide(extent.width, "width");
  const std::int64_t height = roundedSide(extent.height, "height");
  std::int64_t bytes = 0;
  // The integer product is checked for overflow before it is multiplied by the 16 bytes of a
  // pixel. The pixel limit itself is inclusive: 16384 x 16384 is exactly 2^28 and passes, 20000 x
  // 20000 does not.
  if (__builtin_mul_overflow(width, height, &bytes) || __builtin_mul_overflow(bytes, std::int64_t{16}, &bytes) ||
      static_cast<double>(width) * static_cast<double>(height) > maxRenderPixels)
    throw VLMError::imageProcessingFailure("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                                           " pixels is too large to render");
  // Planar layout: one image, three colour planes, then rows and columns.
  arrays::Array out = arrays::Array::empty({1, 3, height, width}, arrays::Dtype::Float32);
  float* planes = out.mutableData<float>();
  // empty() promises no contents, so the planes start at 0 for pixels the render might not write.
  std::fill(planes, planes + out.size(), 0.0f);
  // The bounds are the extent as it is, not rounded.
  image.renderRGBPlanes(extent, width, height, planes);
  return out;
}

std::int64_t MediaProcessing::sampleCount(std::optional<SamplingMethod> sampling,
                                          const DefaultRateFunction& defaultRate, MediaTime duration) {
  LMCommon::VideoProcessing processing{sampling};
  // A fixed number of frames wins over a rate, and the duration is then not looked at.
  if (processing.targetFrames()) return *processing.targetFrames();
  // The order of choice is the requested rate, then the caller's default for this duration, then
  // one frame per second.
  const double rate = processing.targetFramesPerSecond().value_or(defaultRate ? defaultRate(duration) : 1.0);
  // This value serves only to refuse counts that do not fit 64 bits; the count returned comes from
  // the shared helper below.
  const double count = std::round(rate * seconds(duration));
  if (!std::isfinite(count) || count >= 9.2233720368547758e18 || count < -9.2233720368547758e18)
    throw VLMError::imageProcessingFailure("the sample count " + std::to_string(rate * seconds(duration)) +
                                           " is not a whole number of frames");
  // No frame limit is applied here; the callers take the minimum with their own maxFrames.
  return LMCommon::MediaProcessing::sampledFrameCount(processing, defaultRate ? std::optional(rate) : std::nullopt,
                                                      seconds(duration), unlimitedFrames);
}

ProcessedFrames MediaProcessing::sampleVideo(const LMCommon::UserInputVideo& video,
                                             std::optional<SamplingMethod> sampling,
                                             const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                             const FrameFunction& perFrame) {
  // A frame list is sampled directly; the check for a decodable track concerns assets alone.
  if (const auto* frames = std::get_if<std::vector<UserInputVideoFrame>>(&video.source))
    return sampleFrameList(*frames, sampling, defaultRate, maxFrames, perFrame);
  const media::Asset asset = video.asAVAsset();
  requireDecodableVideoTrack(asset);
  return sampleAssetFrames(asset, sampling, defaultRate, maxFrames, perFrame);
}

ProcessedFrames MediaProcessing::sampleVideo(const LMCommon::UserInputVideo& video,
                                             const LMCommon::UserInputProcessing* processing,
                                             const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                             const FrameFunction& perFrame) {
  // Missing processing settings mean no sampling choice, which leaves the rate to defaultRate.
  return sampleVideo(video, processing ? processing->video.sampling : std::nullopt, defaultRate, maxFrames, perFrame);
}

ProcessedFrames MediaProcessing::sampleVideo(const LMCommon::UserInputVideo& video, double framesPerSecond,
                                             const FrameFunction& perFrame) {
  return sampleVideo(video, SamplingMethod{LMCommon::VideoProcessing::FramesPerSecond{framesPerSecond}}, {},
                     unlimitedFrames, perFrame);
}

void MediaProcessing::requireDecodableVideoTrack(const media::Asset& asset) {
  // Three outcomes: no value stands for an asset without a video track, false for a track that
  // cannot be decoded.
  const std::optional<bool> decodable = asset.firstVideoTrackDecodable();
  if (!decodable) throw VLMError::noVideoTrackFound();
  if (!*decodable) throw VLMError::videoNotDecodable();
}

ProcessedFrames MediaProcessing::sampleAssetFrames(const media::Asset& asset, std::optional<SamplingMethod> sampling,
                                                   const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                                   const FrameFunction& perFrame) {
  MediaTime duration;
  try {
    const media::Time d = asset.duration();
    duration = MediaTime{d.value, d.timescale, 0, 0};
  } catch (...) {
    throw MediaProcessingError::durationUnavailable();
  }
  const std::int64_t count = std::min(maxFrames, sampleCount(sampling, defaultRate, duration));
  std::vector<media::Time> times;
  for (const MediaTime& time : LMCommon::MediaProcessing::sampleTimes(duration, count))
    times.push_back({time.value, time.timescale});

  std::vector<VisionImage> images;
  std::vector<MediaTime> timestamps;
  // Frames come upright, at the exact times asked; a time without a frame is
  // skipped.
  for (auto& frame : asset.timedFrames(times)) {
    if (!frame) continue;
    // The caller's function may replace both the picture and the timestamp, so the lists below are
    // filled from what it returns. The pixels are moved out of the frame, which must not be used
    // for them afterwards.
    UserInputVideoFrame returned = perFrame(
        UserInputVideoFrame::fromPixels({frame->frame.width, frame->frame.height, std::move(frame->frame.rgba)},
                                        MediaTime{frame->time.value, frame->time.timescale, 0, 0}));
    images.push_back(VisionImage::fromUserInput(returned.image));
    timestamps.push_back(returned.timeStamp);
  }
  return finish(images, std::move(timestamps), duration);
}

ProcessedFrames MediaProcessing::sampleFrameList(const std::vector<UserInputVideoFrame>& frames,
                                                 std::optional<SamplingMethod> sampling,
                                                 const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                                 const FrameFunction& perFrame) {
  if (frames.empty()) throw VLMError::processing("The video has no frames.");
  const MediaTime first = frames.front().timeStamp;
  // The first frame's timescale serves for the whole list, with 600 standing in when it has none.
  const std::int32_t timescale = first.timescale > 0 ? first.timescale : 600;
  const std::int64_t start = ticks(first, timescale);
  // Measured from the first timestamp to the last, so a single frame has a duration of 0.
  const MediaTime duration{ticks(frames.back().timeStamp, timescale) - start, timescale, 0, 0};
  const std::int64_t m = static_cast<std::int64_t>(frames.size());
  // The lower bound of 1 is applied after maxFrames, so a count of 0 still asks for one frame; the
  // outer minimum keeps the count within the list.
  const std::int64_t count =
      std::min(m, std::max<std::int64_t>(1, std::min(maxFrames, sampleCount(sampling, defaultRate, duration))));

  std::vector<VisionImage> images;
  std::vector<MediaTime> timestamps;
  // Index of the first frame not yet used or passed over. It only moves forward, so no entry is
  // taken twice; this expects timestamps in ascending order.
  std::int64_t p = 0;
  for (const MediaTime& offset : LMCommon::MediaProcessing::sampleTimes(duration, count)) {
    // Adding the raw tick value needs sample times in the timescale of `duration`, which is the
    // one `start` is in.
    const std::int64_t target = start + offset.value;
    // A sample time with no new frame due is skipped, so fewer than `count` frames can come back.
    if (p >= m || ticks(frames[static_cast<std::size_t>(p)].timeStamp, timescale) > target) continue;
    // Advances to the latest frame at or before the target. Frames at 0, 1, 2 and 3 s with targets
    // 0, 1.5 and 3 s give the frames at 0, 1 and 3; the one at 2 is passed over.
    std::int64_t q = p;
    while (q + 1 < m && ticks(frames[static_cast<std::size_t>(q + 1)].timeStamp, timescale) <= target) ++q;
    UserInputVideoFrame returned = perFrame(frames[static_cast<std::size_t>(q)]);
    images.push_back(VisionImage::fromUserInput(returned.image));
    timestamps.push_back(returned.timeStamp);
    p = q + 1;
  }
  return finish(images, std::move(timestamps), duration);
}

std::vector<VisionImage> MediaProcessing::imagesAtRate(const media::Asset& asset, std::int64_t rate) {
  MediaTime duration;
  try {
    const media::Time d = asset.duration();
    duration = MediaTime{d.value, d.timescale, 0, 0};
  } catch (...) {
    throw MediaProcessingError::durationUnavailable();
  }
  // Part frames are dropped, not rounded: rate 2 over 2.9 s is 5.8 and gives 5 images. A count of
  // 0 gives an empty list.
  const double product = std::trunc(static_cast<double>(rate) * seconds(duration));
  if (!std::isfinite(product) || product >= 9.2233720368547758e18 || product < 0)
    throw VLMError::imageProcessingFailure("the sample count " + std::to_string(product) +
                                           " is not a whole number of frames");
  const std::int64_t count = static_cast<std::int64_t>(product);
  std::vector<media::Time> times;
  for (std::int64_t i = 0; i < count; ++i) {
    // The times run evenly from 0 to the full duration, both included: 5 images over 1000 ticks
    // fall at 0, 250, 500, 750 and 1000. A single image takes time 0, as count − 1 would then be a
    // zero divisor.
    const double value =
        count == 1 ? 0.0
                   : static_cast<double>(duration.value) * static_cast<double>(i) / static_cast<double>(count - 1);
    times.push_back({static_cast<std::int64_t>(value), duration.timescale});
  }
  std::vector<VisionImage> images;
  // Times for which the asset has no frame are left out, so the list can be shorter than `count`.
  for (auto& frame : asset.timedFrames(times))
    if (frame) images.push_back(VisionImage::fromRGBA8({frame->frame.width, frame->frame.height, frame->frame.rgba}));
  return images;
}

}  // namespace LMVision
