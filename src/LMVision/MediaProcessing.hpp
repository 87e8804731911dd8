// The image and video preparation every vision family shares: tone curves,
// size arithmetic for fitting, cropping and padding, resampling to an exact
// size, per-channel normalisation and conversion to a [1, 3, H, W] float
// array; and evenly spaced frames of a video file or of a list of frames,
// each passed through the family's per-frame function.
#pragma once

#include <LMVision/VisionImage.hpp>

#include <LMCommon/input/UserInput.hpp>
#include <LMCommon/input/UserInputMedia.hpp>

#include <arrays/Array.hpp>
#include <media/MediaAsset.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMVision {

struct ProcessedFrames {
  // [1, 3, H, W] each, one per kept frame.
  std::vector<arrays::Array> frames;
  std::vector<LMCommon::MediaTime> timestamps;
  LMCommon::MediaTime totalDuration;
};

// An error outside the vision errors' fixed texts, with a domain and a code:
// domain "MediaProcessing", code -1 for a duration that cannot be read.
class MediaProcessingError : public std::runtime_error {
 public:
  MediaProcessingError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  static MediaProcessingError durationUnavailable() {
    return {"MediaProcessing", -1, "Failed to load the asset's duration"};
  }
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

struct MediaProcessing {
  using SamplingMethod = LMCommon::VideoProcessing::SamplingMethod;
  // Frames per second for a clip of the given duration.
  using DefaultRateFunction = std::function<double(LMCommon::MediaTime duration)>;
  // The family's work on one frame; may throw, which ends the sampling.
  using FrameFunction = std::function<LMCommon::UserInputVideoFrame(LMCommon::UserInputVideoFrame)>;
  static constexpr std::int64_t unlimitedFrames = std::numeric_limits<std::int64_t>::max();

  // Tone curves: working (linear) values to sRGB-encoded ones and back.
  static VisionImage linearToSRGB(const VisionImage& image);
  static VisionImage sRGBToLinear(const VisionImage& image);

  // min(box width / width, box height / height).
  static double fittingScale(ImageSize size, ImageSize box);
  // Both sides scaled by the fitting scale and rounded half away from zero.
  static ImageSize fittedSize(ImageSize size, ImageSize box);
  static bool fitsWithin(const ImageRect& rect, ImageSize size);
  static ImageRect centeredCropRect(const ImageRect& rect, ImageSize size);
  // The shorter side becomes `edge`, keeping the aspect; not rounded.
  static ImageSize sizeForShortestEdge(ImageSize size, std::int64_t edge);
  // The longer side becomes at most `limit`, keeping the aspect; not rounded.
  static ImageSize sizeForLongestEdge(ImageSize size, std::int64_t limit);
  // (target w / h) / (extent w / h) as a 32-bit float.
  static float resampleAspectRatio(const VisionImage& image, ImageSize target);

  // Scaled by h / extent height, with aspect (w / W) / (h / H), both as
  // 32-bit floats, then cropped to (0, 0, w, h).
  static VisionImage resampleBicubic(const VisionImage& image, ImageSize target);
  static VisionImage resampleLanczos(const VisionImage& image, ImageSize target);
  static VisionImage resample(const VisionImage& image, ImageSize target, ResamplingMethod method);

  // Each colour channel becomes (value - mean) / std; alpha is kept.
  static VisionImage normalizeChannels(const VisionImage& image, const std::array<float, 3>& mean,
                                       const std::array<float, 3>& std);

  // The image unchanged when its extent fits `size`; else cropped to the
  // centred rectangle and moved to the origin.
  static VisionImage centerCropped(const VisionImage& image, ImageSize size);
  // A square of the longer side of the integral extent, the image centred on
  // a background of `color` (sRGB components).
  static VisionImage paddedToSquare(const VisionImage& image, RGBAColor color = {0, 0, 0, 1});
  // Scaled to fit the processing's resize box, not rounded; unchanged
  // without a resize box.
  static VisionImage applyResize(const VisionImage& image, const LMCommon::UserInputProcessing* processing);

  // The extent rendered (its size rounded half away from zero) without colour
  // matching, as float32 [1, 3, H, W]; alpha is dropped. An extent that is not
  // finite or too large fails with VLMError::imageProcessingFailure.
  static arrays::Array asMLXArray(const VisionImage& image);

  // Video. The source decides: a file or asset has its first video track
  // checked, then gives frames at evenly spaced times over its duration; a
  // list of frames gives the latest frame at or before each evenly spaced
  // time over its span.
  static ProcessedFrames sampleVideo(const LMCommon::UserInputVideo& video, std::optional<SamplingMethod> sampling,
                                     const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                     const FrameFunction& perFrame);
  // The sampling of the processing's video options.
  static ProcessedFrames sampleVideo(const LMCommon::UserInputVideo& video,
                                     const LMCommon::UserInputProcessing* processing,
                                     const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                     const FrameFunction& perFrame);
  // A fixed rate and no maximum.
  static ProcessedFrames sampleVideo(const LMCommon::UserInputVideo& video, double framesPerSecond,
                                     const FrameFunction& perFrame);

  // Fails with VLMError noVideoTrackFound or videoNotDecodable.
  static void requireDecodableVideoTrack(const media::Asset& asset);
  static ProcessedFrames sampleAssetFrames(const media::Asset& asset, std::optional<SamplingMethod> sampling,
                                           const DefaultRateFunction& defaultRate, std::int64_t maxFrames,
                                           const FrameFunction& perFrame);
  // An empty list fails with VLMError::processing.
  static ProcessedFrames sampleFrameList(const std::vector<LMCommon::UserInputVideoFrame>& frames,
                                         std::optional<SamplingMethod> sampling, const DefaultRateFunction& defaultRate,
                                         std::int64_t maxFrames, const FrameFunction& perFrame);
  // rate × seconds (truncated) frames spread from 0 to the duration.
  static std::vector<VisionImage> imagesAtRate(const media::Asset& asset, std::int64_t rate);

  // The number of frames the sampling asks of a clip of `duration`, before any
  // maximum; VLMError::imageProcessingFailure when it is not finite or does
  // not fit 64 bits.
  static std::int64_t sampleCount(std::optional<SamplingMethod> sampling, const DefaultRateFunction& defaultRate,
                                  LMCommon::MediaTime duration);
};

}  // namespace LMVision
