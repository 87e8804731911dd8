/*
 * Turns a video into frame arrays with a time stamp for each. asProcessedSequence measures the
 * clip, asks sampledFrameCount how many frames to take and sampleTimes where they lie, then picks
 * them from a frame list or requests them from a media asset. Both routes hand their frames to one
 * lambda that transforms, converts and records them.
 */
#include <LMCommon/input/MediaProcessing.hpp>

#include <cmath>

namespace LMCommon {

namespace {

// Rounds half away from zero; values beyond the 64-bit range are held at its
// ends and NaN counts as 0, so a hostile rate cannot make the count undefined.
std::int64_t roundedCount(double value) {
  // NaN fails both range comparisons below and would reach llround, so it is caught first.
  if (std::isnan(value)) return 0;
  constexpr double limit = 9.0e18;
  if (value >= limit) return static_cast<std::int64_t>(limit);
  if (value <= -limit) return -static_cast<std::int64_t>(limit);
  return std::llround(value);
}

// A frame's time stamp in `timescale` ticks; an invalid timescale counts as 0.
std::int64_t ticks(const MediaTime& time, std::int32_t timescale) {
  if (time.timescale <= 0) return 0;
  if (time.timescale == timescale) return time.value;
  // The product is taken in long double because value times timescale can exceed 64 bits. A value
  // of 45 at timescale 30 becomes 45 * 600 / 30 = 900 at timescale 600.
  return std::llround(static_cast<long double>(time.value) * timescale / time.timescale);
}

RGBAPixelBuffer fromFrame(media::Frame frame) { return {frame.width, frame.height, std::move(frame.rgba)}; }

}  // namespace

std::int64_t MediaProcessing::sampledFrameCount(const VideoProcessing& processing,
                                                std::optional<double> modelFramesPerSecond, double durationSeconds,
                                                std::int64_t maxFrames) {
  std::int64_t count;
  if (auto target = processing.targetFrames()) {
    count = *target;
  } else {
    const double rate = processing.targetFramesPerSecond().value_or(modelFramesPerSecond.value_or(1.0));
    // At 2 frames a second, 10.3 seconds give 20.6, so 21; a maxFrames of 16 then cuts that to 16.
    count = roundedCount(rate * durationSeconds);
  }
  return std::min(count, maxFrames);
}

std::vector<MediaTime> MediaProcessing::sampleTimes(MediaTime duration, std::int64_t count) {
  // Returning here also keeps the divisor count - 1 below from being zero.
  if (count <= 1) return {MediaTime{0, duration.timescale, 0, 0}};
  std::vector<MediaTime> times;
  times.reserve(static_cast<std::size_t>(count));
  const double step = static_cast<double>(duration.value) / static_cast<double>(count - 1);
  // Each time is rounded from the unrounded step, so rounding errors do not add up: 1000 ticks and
  // a count of 4 give 0, 333, 667 and 1000.
  for (std::int64_t i = 0; i < count; ++i)
    times.push_back(MediaTime{roundedCount(step * static_cast<double>(i)), duration.timescale, 0, 0});
  return times;
}

arrays::Array MediaProcessing::asArray(const RGBAPixelBuffer& image) {
  return arrays::Array(image.pixels, arrays::Shape{image.height, image.width, 4});
}

ProcessedFrames MediaProcessing::asProcessedSequence(const UserInputVideo& video, const VideoProcessing& processing,
                                                     std::optional<double> modelFramesPerSecond, std::int64_t maxFrames,
                                                     const FrameTransform& transform) {
  ProcessedFrames result;
  // Both lists grow together, so frames[i] and timestamps[i] describe the same frame.
  auto take = [&](RGBAPixelBuffer image, MediaTime time) {
    if (transform) image = transform(std::move(image));
    result.frames.push_back(asArray(image));
    result.timestamps.push_back(time);
  };

  if (const auto* frames = std::get_if<std::vector<UserInputVideoFrame>>(&video.source)) {
    if (frames->empty()) return result;
    const MediaTime first = frames->front().timeStamp;
    const std::int32_t timescale = first.timescale > 0 ? first.timescale : 600;
    const std::int64_t start = ticks(first, timescale);
    const std::int64_t span = ticks(frames->back().timeStamp, timescale) - start;
    result.totalDuration = MediaTime{span, timescale, 0, 0};
    std::int64_t count =
        sampledFrameCount(processing, modelFramesPerSecond, static_cast<double>(span) / timescale, maxFrames);
    count = std::min(count, static_cast<std::int64_t>(frames->size()));
    std::vector<bool> used(frames->size(), false);
    for (const MediaTime& offset : sampleTimes(result.totalDuration, count)) {
      const std::int64_t sample = start + offset.value;
      std::optional<std::size_t> chosen;
      // With stamps 0, 10, 20 and 30 and a count of 3, the samples 0, 15 and 30 pick the frames at
      // 0, 10 and 30.
      for (std::size_t i = 0; i < frames->size(); ++i) {
        const std::int64_t at = ticks((*frames)[i].timeStamp, timescale);
        if (used[i] || at > sample) continue;
        // Among equal stamps the later list entry wins.
        if (!chosen || at >= ticks((*frames)[*chosen].timeStamp, timescale)) chosen = i;
      }
      // No unused frame is early enough, so the sample is skipped and the result is shorter:
      // stamps 0, 90 and 100 sampled at 0, 50 and 100 give two frames.
      if (!chosen) continue;
      used[*chosen] = true;
      take((*frames)[*chosen].frame(), (*frames)[*chosen].timeStamp);
    }
    return result;
  }

  const media::Asset asset = video.asAVAsset();
  const media::Time duration = asset.duration();
  result.totalDuration = MediaTime{duration.value, duration.timescale, 0, 0};
  const std::int64_t count = sampledFrameCount(processing, modelFramesPerSecond, duration.seconds(), maxFrames);
  // Checked before the time list is built or frames are requested, so an oversized count costs
  // neither.
  if (count > asset.limits().maxFrames)
    throw media::MediaError(media::MediaError::Kind::tooLarge,
                            std::to_string(count) + " frames asked of " + asset.url().string() + ", at most " +
                                std::to_string(asset.limits().maxFrames) + " allowed");
  const std::vector<MediaTime> times = sampleTimes(result.totalDuration, count);
  std::vector<media::Time> asked;
  for (const MediaTime& time : times) asked.push_back({time.value, time.timescale});
  std::vector<media::Frame> frames = asset.frames(asked);
  // The recorded stamp is the time asked for, whereas the list branch keeps each frame's own
  // stamp.
  for (std::size_t i = 0; i < frames.size(); ++i) take(fromFrame(std::move(frames[i])), times[i]);
  return result;
}

}  // namespace LMCommon
