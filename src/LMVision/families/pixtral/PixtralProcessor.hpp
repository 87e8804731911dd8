// The input processor of the Pixtral model: the last message's text without
// a chat template, tokenised with the tokenizer's special tokens; the one
// picture given the sRGB tone curve, scaled so that its longer side is the
// longest edge, padded with black to whole patches at the right and bottom
// and normalised; one image token per patch inserted after a leading token 1.
// Also the picture sizing both Pixtral-tower processors share.
#pragma once

#include <LMVision/VisionImage.hpp>
#include <LMVision/registry/ModelMatchedProcessor.hpp>

#include <LMCommon/input/UserInput.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// "image_processor" of both processors' configurations. Means and
// deviations with fewer than three values, a deviation of 0 and a patch
// below 1 fail as corrupted data.
struct PixtralImageProcessorConfiguration {
  struct Size {
    std::optional<std::int64_t> width, height, longestEdge;
  };
  std::vector<double> imageMean, imageStd;
  Size size;
  std::int64_t patchSize = 0;
  std::optional<bool> doNormalize, doRescale, doResize;
  std::optional<float> rescaleFactor;

  static PixtralImageProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  std::array<float, 3> mean() const;
  std::array<float, 3> deviation() const;
};

struct PixtralPicture {
  arrays::Array pixels;  // [1, 3, Hp, Wp]
  std::int64_t paddedWidth = 0, paddedHeight = 0;
};

// The tone curve, the request's own resize, the scale by
// maxSide / max(w, h) (never above 1 when `enlarge` is off), rounding halves
// away from zero (at least 1 pixel), bicubic resampling, black padding to
// whole patches at the right and bottom, normalisation.
PixtralPicture preparePixtralPicture(const VisionImage& image, const LMCommon::UserInputProcessing* processing,
                                     std::int64_t patchSize, double maxSide, bool enlarge,
                                     const std::array<float, 3>& mean, const std::array<float, 3>& deviation);

// The side of the tower of a Pixtral or Mistral3 model, for the processors'
// cap on their longest edge; absent for another model.
std::optional<std::int64_t> pixtralTowerImageSize(const LMCommon::LanguageModel& model);

struct PixtralProcessorConfiguration {
  PixtralImageProcessorConfiguration imageProcessor;
  std::string imageToken;
  std::optional<std::string> imageBreakToken, imageEndToken;
  std::int64_t patchSize = 0;

  static PixtralProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
};

class PixtralProcessor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  PixtralProcessor(const PixtralProcessorConfiguration& configuration,
                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, T (+ n)] with a mask of ones; with one picture, pixels
  // [1, 3, Hp, Wp] and THW(1, Hp, Wp). More than one picture:
  // VLMError::singleImageAllowed.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // Lowers a longest edge above the model's tower side to that side (a
  // larger picture would reach past its rotary table), with a log line.
  void checkModel(const LMCommon::LanguageModel& model) const override;
  // The longest edge squared: a larger picture may be decoded smaller.
  std::optional<std::int64_t> picturePixelBudget() const override { return longestEdge_ * longestEdge_; }

  std::int64_t longestEdge() const { return longestEdge_; }
  std::int64_t imageTokenId() const { return imageTokenId_; }
  const PixtralProcessorConfiguration& configuration() const { return configuration_; }

 private:
  PixtralProcessorConfiguration configuration_;
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
  std::int64_t imageTokenId_ = 10;
  // Set from the configuration, lowered once by checkModel before the
  // processor is handed out.
  mutable std::int64_t longestEdge_ = 1540;
};

// Lowers `edge` to the tower side of `model` when it is larger, saying so in
// the log; `who` names the processor.
void capLongestEdge(std::int64_t& edge, const LMCommon::LanguageModel& model, const std::string& who);

}  // namespace LMVision
