// The Idefics3 input processor: the prompt's text (no chat template) encoded
// with special tokens, one run of placeholder ids (49153) for a picture put
// right after the leading special tokens, and the picture given the sRGB
// tone curve, stretched to 384 × 384 with the bicubic filter and normalised,
// channels last. At most one picture.
#pragma once

#include <LMVision/VisionImage.hpp>
#include <LMVision/registry/ModelMatchedProcessor.hpp>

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

// Means and deviations with fewer than three values fail decoding.
std::array<float, 3> firstThreeChannels(const std::vector<float>& values);

struct Idefics3ProcessorConfiguration {
  struct Size {
    std::int64_t longestEdge = 0;
  };
  std::vector<float> imageMean;
  std::vector<float> imageStd;
  Size size;
  std::optional<std::int64_t> imageSequenceLength;

  static Idefics3ProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
};

class Idefics3Processor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  static constexpr std::int64_t fixedImageSize = 384;
  static constexpr std::int64_t imageTokenId = 49153;
  // Placeholders a picture gets without "image_seq_len": the features of a
  // 384-pixel picture of 16-pixel patches after a shuffle by 2.
  static constexpr std::int64_t defaultImageSequenceLength = 144;

  Idefics3Processor(const Idefics3ProcessorConfiguration& configuration,
                    std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, n] and an int8 mask of ones; with a picture, pixels
  // [1, 384, 384, 3]. Throws VLMError::singleImageAllowed for more than one
  // picture (before any work), the tokenizer's and the picture's errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // Refuses an Idefics3 model whose picture side is not 384 or whose
  // features per picture differ from the placeholders written here.
  void checkModel(const LMCommon::LanguageModel& model) const override;

  std::int64_t imageSequenceLength() const;
  // [1, 384, 384, 3] of one picture, after the input's resize box.
  arrays::Array preprocessImage(const VisionImage& image, const LMCommon::UserInputProcessing& processing) const;

 private:
  Idefics3ProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
