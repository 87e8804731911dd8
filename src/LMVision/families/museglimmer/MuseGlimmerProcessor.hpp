// The input processor of MuseGlimmer: the chat rendered with the model's
// template; each picture sized to a whole number of merged tokens within the
// token budget (the candidate grid nearest the picture's aspect), given the
// sRGB tone curve, resampled with the Lanczos filter, normalised and cut into
// patch rows (each repeated over the temporal patch); every "<|patch|>"
// placeholder becomes the picture's block of image tokens between its start
// and end markers.
#pragma once

#include <LMVision/VisionImage.hpp>

#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace LMVision {

struct MuseGlimmerProcessorConfiguration {
  struct ImageProcessor {
    std::int64_t patchSize = 14;
    std::int64_t temporalPatchSize = 2;
    std::int64_t mergeSize = 2;
    std::int64_t maxImageTokens = 4096;
    std::vector<double> imageMean{0.5, 0.5, 0.5};
    std::vector<double> imageStd{0.5, 0.5, 0.5};
  };
  ImageProcessor imageProcessor;

  // "image_processor" optional, each of its keys too.
  static MuseGlimmerProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for sizes below 1, a mean or
  // deviation with fewer than three values, or a deviation of 0.
  void validate() const;
};

class MuseGlimmerProcessor : public LMCommon::UserInputProcessor {
 public:
  MuseGlimmerProcessor(const MuseGlimmerProcessorConfiguration& configuration,
                       std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;

  // The rows [gh·gw, T·3·p·p] and grid (1, gh, gw) of one picture.
  std::pair<arrays::Array, LMCommon::THW> preprocess(const VisionImage& image,
                                                     const LMCommon::UserInputProcessing* processing) const;
  // The token budget: max_image_tokens, narrowed by a maximum pixel count.
  std::int64_t budget(const LMCommon::UserInputProcessing* processing) const;
  // (height, width) in pixels, multiples of `factor`, at most `budget`
  // merged tokens.
  static std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                          std::int64_t budget);

 private:
  MuseGlimmerProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
