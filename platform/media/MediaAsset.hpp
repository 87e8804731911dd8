// Reads video and audio files in any container and codec the system's FFmpeg
// libraries decode: a clip's length, video frames at chosen times as 8-bit
// RGBA in sRGB, and the first audio track as interleaved 32-bit float samples.
// Every read is bounded by Limits, so a hostile file is refused with a clear
// message instead of exhausting memory or time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace media {

struct Limits {
  // Pixels of one video frame, read from the header before anything is
  // decoded and checked again on every decoded frame (a 64-million-pixel
  // frame is 256 MB of RGBA).
  std::int64_t maxPixels = 64'000'000;
  // Frames one call may ask for.
  std::int64_t maxFrames = 4096;
  // Length a file may claim: one day.
  double maxDurationSeconds = 24.0 * 3600.0;
  // Decoded audio samples over all channels: 2^28 floats are 1 GiB, about
  // 93 minutes of 48 kHz stereo.
  std::int64_t maxAudioSamples = std::int64_t{1} << 28;
};

class MediaError : public std::runtime_error {
 public:
  enum class Kind {
    // Not a media file, or damaged beyond decoding.
    unreadable,
    noVideoTrack,
    noAudioTrack,
    // Beyond one of the Limits.
    tooLarge,
    // A request the reader cannot honour (a sample rate of zero, say).
    invalidRequest,
  };

  MediaError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A time on a clip: value / timescale seconds from its first frame.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  double seconds() const { return timescale > 0 ? static_cast<double>(value) / timescale : 0.0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// 8-bit RGBA in sRGB, rows top to bottom, width * 4 bytes a row.
struct Frame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// A frame with the time it is shown at, from the clip's first frame.
struct TimedFrame {
  Frame frame;
  Time time;
  friend bool operator==(const TimedFrame&, const TimedFrame&) = default;
};

// A media file named by its path. Making one reads nothing; each operation
// opens the file afresh, so an Asset is a plain value that any thread may use.
class Asset {
 public:
  explicit Asset(std::filesystem::path url, Limits limits = {}) : url_(std::move(url)), limits_(limits) {}

  const std::filesystem::path& url() const { return url_; }
  const Limits& limits() const { return limits_; }

  // The length of the first video track, or of the file when the track
  // does not say, in the track's own timescale.
  Time duration() const;

  // The frame shown at each of `times` (the last one whose presentation
  // time is not after it, or the first frame for a time before it), in the
  // order asked, turned upright as the track's display matrix says.
  std::vector<Frame> frames(const std::vector<Time>& times) const;

  // The same, each with the time of the frame picked (in the track's
  // timescale); a time at or after the end of the video track, or one for
  // which no frame could be decoded, gives none.
  std::vector<std::optional<TimedFrame>> timedFrames(const std::vector<Time>& times) const;

  // Whether the first video track has a decoder here; none when the file
  // has no video track.
  std::optional<bool> firstVideoTrackDecodable() const;

  // The first audio track resampled to `sampleRate` and `channels`, as
  // 32-bit floats interleaved by channel. Fails with noAudioTrack when the
  // file has none.
  std::vector<float> audioSamples(double sampleRate, std::int64_t channels) const;

  friend bool operator==(const Asset& a, const Asset& b) { return a.url_ == b.url_; }

 private:
  std::vector<std::optional<TimedFrame>> pickFrames(const std::vector<Time>& times, bool endsAtDuration) const;

  std::filesystem::path url_;
  Limits limits_;
};

}  // namespace media
