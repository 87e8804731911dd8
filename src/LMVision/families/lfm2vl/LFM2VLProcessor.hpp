// The input processor of LFM2-VL: the chat is rendered with the model's
// template; each picture (scaled to fit the request's resize box when one
// is given) is stretched onto a grid of square tiles (at most max_tiles a
// side), given the sRGB tone curve, normalised and cut into flattened
// P × P × 3 patches in row-major order; each run of image placeholders is
// replaced by the (m / d) · (n / d) image tokens the model fills for the
// next picture of an m × n patch grid. Pictures of different grids are
// padded with zero rows to the longest before they are joined.
#pragma once

#include <LMVision/VisionImage.hpp>

#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace LMVision {

struct LFM2VLProcessorConfiguration {
  std::optional<std::vector<float>> imageMean;
  std::optional<std::vector<float>> imageStd;
  std::optional<std::int64_t> tileSize;
  std::optional<std::int64_t> encoderPatchSize;
  std::optional<std::int64_t> maxTiles;
  std::optional<std::int64_t> downsampleFactor;

  // Every key optional; a mean or deviation list with fewer than three
  // values fails as corrupted data naming the key.
  static LFM2VLProcessorConfiguration decode(const LMCommon::PlainValue& json);
  std::int64_t tile() const { return tileSize.value_or(512); }
  std::int64_t patch() const { return encoderPatchSize.value_or(16); }
  std::int64_t tiles() const { return maxTiles.value_or(10); }
  std::int64_t downsample() const { return downsampleFactor.value_or(2); }
  // ModelFactoryError::invalidConfiguration for sizes below 1, a patch
  // larger than the tile, and a deviation of 0.
  void validate() const;
};

class LFM2VLProcessor : public LMCommon::UserInputProcessor {
 public:
  LFM2VLProcessor(const LFM2VLProcessorConfiguration& configuration,
                  std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;

  struct Preprocessed {
    arrays::Array pixels;  // [1, m·n, P·P·3]
    std::int64_t patchRows = 0, patchColumns = 0;
  };
  // One picture, with the request's resize box when given.
  Preprocessed preprocess(const VisionImage& image, const std::optional<LMCommon::MediaSize>& resize) const;
  // The tile grid (rows, columns) of a picture of that size.
  std::pair<std::int64_t, std::int64_t> tileGrid(double width, double height) const;
  // Each run of `imageToken` replaced by the next picture's count; runs past
  // the pictures dropped.
  static std::vector<LMCommon::TokenID> expandPlaceholders(const std::vector<LMCommon::TokenID>& ids,
                                                           LMCommon::TokenID imageToken,
                                                           const std::vector<std::int64_t>& counts);

 private:
  LFM2VLProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
