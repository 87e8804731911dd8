/*
 * Answers questions about an image label and gives two typed views of one video sampling choice.
 * Frame count and rate share a single variant, so setting either replaces the other.
 */
#include <LMCommon/input/UserInputMedia.hpp>

namespace LMCommon {

std::optional<char> UserInputImage::labelMarkerCharacter() const {
  if (!label) return std::nullopt;
  // Finds the earliest marker in the label, whatever its place in the marker set: "a|b<" gives
  // '|'.
  auto at = label->find_first_of(markerCharacters);
  if (at == std::string::npos) return std::nullopt;
  return (*label)[at];
}

std::optional<std::int64_t> VideoProcessing::targetFrames() const {
  if (!sampling) return std::nullopt;
  if (auto* frames = std::get_if<TargetFrames>(&*sampling)) return frames->count;
  return std::nullopt;
}

void VideoProcessing::setTargetFrames(std::optional<std::int64_t> count) {
  if (count) {
    sampling = TargetFrames{*count};
  } else if (targetFrames()) {
    // Reached only when a frame count is stored, so clearing the count leaves a chosen rate
    // intact.
    sampling.reset();
  }
}

std::optional<double> VideoProcessing::targetFramesPerSecond() const {
  if (!sampling) return std::nullopt;
  if (auto* rate = std::get_if<FramesPerSecond>(&*sampling)) return rate->rate;
  return std::nullopt;
}

void VideoProcessing::setTargetFramesPerSecond(std::optional<double> rate) {
  if (rate) {
    sampling = FramesPerSecond{*rate};
  } else if (sampling && std::holds_alternative<FramesPerSecond>(*sampling)) {
    sampling.reset();
  }
}

}  // namespace LMCommon
