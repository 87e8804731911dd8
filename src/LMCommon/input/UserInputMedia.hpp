// The images, videos and audio clips that travel with a user input, in their
// source forms, and the options that say how they are to be prepared. Array
// payloads share their buffers, as arrays do. The conversions read files
// through the picture decoder and the media layer, within their size caps.
#pragma once

#include <arrays/Array.hpp>
#include <media/MediaAsset.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace LMCommon {

// An array of pixel values or samples. Two compare equal when they are the
// same view of the same buffer: arrays are shared, not compared by value.
struct MediaArray {
  arrays::Array array;
  friend bool operator==(const MediaArray& a, const MediaArray& b) {
    return a.array.buffer() == b.array.buffer() && a.array.dtype() == b.array.dtype() &&
           a.array.shape() == b.array.shape() && a.array.strides() == b.array.strides() &&
           a.array.offset() == b.array.offset();
  }
};

// A decoded image: 8-bit RGBA in sRGB, rows top to bottom, width * 4 bytes a
// row.
struct RGBAPixelBuffer {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const RGBAPixelBuffer&, const RGBAPixelBuffer&) = default;
};

struct UserInputImage {
  // Cases in order: pixels (a decoded bitmap), url (a file), array (pixel values).
  using Source = std::variant<RGBAPixelBuffer, std::filesystem::path, MediaArray>;

  Source source;
  // A name of the image, written into the prompt in square brackets just
  // before the image.
  std::optional<std::string> label;

  static UserInputImage pixels(RGBAPixelBuffer buffer, std::optional<std::string> label = std::nullopt) {
    return {std::move(buffer), std::move(label)};
  }
  static UserInputImage url(std::filesystem::path url, std::optional<std::string> label = std::nullopt) {
    return {std::move(url), std::move(label)};
  }
  static UserInputImage array(arrays::Array array, std::optional<std::string> label = std::nullopt) {
    return {MediaArray{std::move(array)}, std::move(label)};
  }

  // The characters vision models build image placeholders from.
  static constexpr std::string_view markerCharacters = "<>|[]";
  // The first marker character in the label, if any.
  std::optional<char> labelMarkerCharacter() const;
  static std::string promptText(std::string_view label) { return "[" + std::string(label) + "]"; }

  // The image as an 8-bit RGBA bitmap in sRGB: a bitmap as it is; a file
  // decoded (PNG, JPEG, WebP or a GIF's first frame, at most images::defaultMaxPixels, as stored,
  // without turning it upright); an array of pixel values laid out as
  // height x width x channels. Throws UserInputError.
  RGBAPixelBuffer asCIImage() const;

  friend bool operator==(const UserInputImage&, const UserInputImage&) = default;
};

// A media time stamp: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;
  friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

struct UserInputVideoFrame {
  UserInputImage image;
  MediaTime timeStamp;

  static UserInputVideoFrame fromPixels(RGBAPixelBuffer frame, MediaTime timeStamp) {
    return {UserInputImage::pixels(std::move(frame)), timeStamp};
  }
  // The frame's image converted by asCIImage(); throws its UserInputError.
  RGBAPixelBuffer frame() const { return image.asCIImage(); }

  friend bool operator==(const UserInputVideoFrame&, const UserInputVideoFrame&) = default;
};

// Thrown by asAVAsset() for a video given as frames.
class VideoSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UserInputVideo {
  // Cases in order: avAsset (a media file already named as an asset), url (a
  // file), frames.
  using Source = std::variant<media::Asset, std::filesystem::path, std::vector<UserInputVideoFrame>>;
  Source source;

  static UserInputVideo avAsset(media::Asset asset) { return {std::move(asset)}; }
  static UserInputVideo url(std::filesystem::path url) { return {std::move(url)}; }
  static UserInputVideo frames(std::vector<UserInputVideoFrame> frames) { return {std::move(frames)}; }

  // The asset to read frames from: the asset itself, or one on the file.
  // Nothing is read yet. A video given as frames has none: VideoSourceError.
  media::Asset asAVAsset() const;
  friend bool operator==(const UserInputVideo&, const UserInputVideo&) = default;
};

struct AudioProcessing;

struct UserInputAudio {
  // Cases in order: url (a file), array (samples).
  using Source = std::variant<std::filesystem::path, MediaArray>;
  Source source;

  static UserInputAudio url(std::filesystem::path url) { return {std::move(url)}; }
  static UserInputAudio array(arrays::Array array) { return {MediaArray{std::move(array)}}; }

  // The samples: an array as it is; a file's first audio track decoded at the
  // options' rate and channel count as a one-dimensional float32 array,
  // interleaved by channel. A file without audio fails with
  // UserInputError::noAudioData; other failures of reading it come as the
  // media layer's media::MediaError.
  arrays::Array asMLXArray(const AudioProcessing& processing) const;

  friend bool operator==(const UserInputAudio&, const UserInputAudio&) = default;
};

enum class AudioFormat { linearPCM };

// The four-character code of the format ("lpcm" for linear PCM).
std::uint32_t asAudioFormatID(AudioFormat format);

struct VideoProcessing {
  struct TargetFrames {
    std::int64_t count = 0;
    friend bool operator==(const TargetFrames&, const TargetFrames&) = default;
  };
  // Rates compare as floats: a NaN rate equals nothing.
  struct FramesPerSecond {
    double rate = 0;
    friend bool operator==(const FramesPerSecond&, const FramesPerSecond&) = default;
  };
  using SamplingMethod = std::variant<TargetFrames, FramesPerSecond>;

  std::optional<SamplingMethod> sampling;

  static VideoProcessing withTargetFrames(std::int64_t count) { return {TargetFrames{count}}; }
  static VideoProcessing withTargetFramesPerSecond(double rate) { return {FramesPerSecond{rate}}; }

  // Views of `sampling`. Writing a value replaces the sampling; writing
  // nothing clears it only when it is of the view's own kind.
  std::optional<std::int64_t> targetFrames() const;
  void setTargetFrames(std::optional<std::int64_t> count);
  std::optional<double> targetFramesPerSecond() const;
  void setTargetFramesPerSecond(std::optional<double> rate);

  friend bool operator==(const VideoProcessing&, const VideoProcessing&) = default;
};

struct AudioProcessing {
  double sampleRate = 48000.0;
  std::int64_t channels = 1;
  AudioFormat audioFormat = AudioFormat::linearPCM;
  friend bool operator==(const AudioProcessing&, const AudioProcessing&) = default;
};

struct MediaSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const MediaSize&, const MediaSize&) = default;
};

struct UserInputProcessing {
  // When present, images are scaled uniformly to fit this box.
  std::optional<MediaSize> resize;
  VideoProcessing video;
  AudioProcessing audio;
  // Replace a processor's own bounds on an image's pixel count.
  std::optional<std::int64_t> minPixels;
  std::optional<std::int64_t> maxPixels;
  friend bool operator==(const UserInputProcessing&, const UserInputProcessing&) = default;
};

}  // namespace LMCommon
