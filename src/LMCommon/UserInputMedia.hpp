// The images, videos and audio clips that travel with a user input, in their
// source forms, and the options that say how they are to be prepared. Array
// payloads share their buffers, as arrays do.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
  friend bool operator==(const UserInputVideoFrame&, const UserInputVideoFrame&) = default;
};

struct UserInputVideo {
  // Cases in order: url (a file), frames.
  using Source = std::variant<std::filesystem::path, std::vector<UserInputVideoFrame>>;
  Source source;

  static UserInputVideo url(std::filesystem::path url) { return {std::move(url)}; }
  static UserInputVideo frames(std::vector<UserInputVideoFrame> frames) { return {std::move(frames)}; }
  friend bool operator==(const UserInputVideo&, const UserInputVideo&) = default;
};

struct UserInputAudio {
  // Cases in order: url (a file), array (samples).
  using Source = std::variant<std::filesystem::path, MediaArray>;
  Source source;

  static UserInputAudio url(std::filesystem::path url) { return {std::move(url)}; }
  static UserInputAudio array(arrays::Array array) { return {MediaArray{std::move(array)}}; }
  friend bool operator==(const UserInputAudio&, const UserInputAudio&) = default;
};

enum class AudioFormat { linearPCM };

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
