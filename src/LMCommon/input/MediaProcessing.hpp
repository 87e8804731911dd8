// Video frame extraction for vision processors: how many frames a clip gives,
// at which times, and the frames themselves as arrays.
#pragma once

#include <LMCommon/input/UserInputMedia.hpp>
#include <arrays/Array.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace LMCommon {

struct ProcessedFrames {
  // One uint8 array of height x width x 4 (RGBA) per frame, after the
  // transformation.
  std::vector<arrays::Array> frames;
  std::vector<MediaTime> timestamps;
  MediaTime totalDuration;
};

struct MediaProcessing {
  using FrameTransform = std::function<RGBAPixelBuffer(RGBAPixelBuffer)>;

  // The number of frames to take: the target count, or the rate (the
  // options', else the model's, else 1 a second) times the duration rounded
  // half away from zero; never more than `maxFrames`.
  static std::int64_t sampledFrameCount(const VideoProcessing& processing, std::optional<double> modelFramesPerSecond,
                                        double durationSeconds, std::int64_t maxFrames);

  // `count` times spread evenly from 0 to `duration` inclusive, in its
  // timescale: round(duration / (count - 1) * i); one time 0 for a count of
  // at most 1.
  static std::vector<MediaTime> sampleTimes(MediaTime duration, std::int64_t count);

  // The frames of a video. A file or asset gives the frames shown at the
  // sample times over its duration; a list of frames gives, for each sample
  // time over the span of its first to last time stamp, the latest frame not
  // yet taken whose time stamp is not after it (the count is capped by the
  // number of frames too). Each frame passes through `transform` when given.
  // Throws UserInputError for a frame that does not convert, and
  // media::MediaError for a file that cannot be read.
  static ProcessedFrames asProcessedSequence(const UserInputVideo& video, const VideoProcessing& processing,
                                             std::optional<double> modelFramesPerSecond, std::int64_t maxFrames,
                                             const FrameTransform& transform = {});

  // An RGBA bitmap as a uint8 array of height x width x 4.
  static arrays::Array asArray(const RGBAPixelBuffer& image);
};

}  // namespace LMCommon
