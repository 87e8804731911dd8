// What a language model receives: prompt tokens with an optional mask, and
// processed images, videos and audio for the families that read them.
#pragma once

#include <LMCommon/layers/ArrayIndex.hpp>
#include <arrays/Array.hpp>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace LMCommon {

// The temporal, height and width sizes of one image or video grid.
struct THW {
  std::int64_t t = 0, h = 0, w = 0;
  THW(std::int64_t t, std::int64_t h, std::int64_t w) : t(t), h(h), w(w) {}
  std::tuple<std::int64_t, std::int64_t, std::int64_t> values() const { return {t, h, w}; }
  // An overflow stops the program: grid sizes come from our own processors.
  std::int64_t product() const;
  friend bool operator==(const THW&, const THW&) = default;
};

struct LMInput {
  struct Text {
    arrays::Array tokens;
    // One row per sequence, non-zero where a token is real.
    std::optional<arrays::Array> mask;

    Text(arrays::Array tokens, std::optional<arrays::Array> mask = std::nullopt)
        : tokens(std::move(tokens)), mask(std::move(mask)) {}

    // 0 for a scalar, else the size of the last dimension.
    std::int64_t cacheSequenceLength() const;
    // Per-row real-token counts from the mask; without one, the row length
    // for each row of a two-dimensional array, else none.
    std::optional<std::vector<std::int64_t>> sequenceLengths() const;

    // The tokens and the mask (when present) cut by the same indices.
    Text operator[](const std::vector<ArrayIndex>& indices) const;
    // The tokens cut by the indices; the mask is passed on unchanged.
    Text text(const std::vector<ArrayIndex>& indices) const;
  };

  struct ProcessedImage {
    arrays::Array pixels;
    std::optional<arrays::Array> positionIds;
    std::optional<std::vector<THW>> frames;
  };
  struct ProcessedVideo {
    arrays::Array pixels;
    std::optional<arrays::Array> positionIds;
    std::optional<std::vector<THW>> frames;
  };
  struct ProcessedAudio {
    arrays::Array features;
    std::optional<arrays::Array> mask;
    static ProcessedAudio fromSamples(arrays::Array samples) { return {std::move(samples), std::nullopt}; }
  };

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;
  std::optional<ProcessedAudio> audio;

  LMInput(arrays::Array tokens, std::optional<arrays::Array> mask = std::nullopt)
      : text(std::move(tokens), std::move(mask)) {}
  LMInput(Text text, std::optional<ProcessedImage> image, std::optional<ProcessedVideo> video = std::nullopt,
          std::optional<ProcessedAudio> audio = std::nullopt)
      : text(std::move(text)), image(std::move(image)), video(std::move(video)), audio(std::move(audio)) {}
};

}  // namespace LMCommon
