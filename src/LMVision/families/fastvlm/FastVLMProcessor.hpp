// The FastVLM input processor: the chat template's ids, and with a picture
// the rendered text re-tokenised part by part around each "<image>" marker with
// one placeholder id -200 between the parts; the picture padded to a black
// square, scaled to the crop size with the bicubic filter and normalised,
// as [1, 3, height, width]. At most one picture.
#pragma once

#include <LMVision/VisionImage.hpp>

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace LMVision {

struct FastVLMProcessorConfiguration {
  struct Size {
    std::int64_t width = 0, height = 0;
  };
  std::vector<double> imageMean;
  std::vector<double> imageStd;
  Size cropSize;

  // Every key is required; a mean or deviation with fewer than three values
  // and a crop size below 1 fail decoding.
  static FastVLMProcessorConfiguration decode(const LMCommon::PlainValue& json);
};

// {"role", "content": images then the text}; system messages with empty
// content are left out.
class FastVLMMessageGenerator : public LMCommon::MessageGenerator {
 public:
  using LMCommon::MessageGenerator::generate;
  std::vector<LMCommon::PlainValue> generate(const std::vector<LMCommon::Chat::Message>& messages) const override;
  LMCommon::PlainValue generate(const LMCommon::Chat::Message& message) const override;
};

class FastVLMProcessor : public LMCommon::UserInputProcessor {
 public:
  static constexpr std::int32_t imageTokenIndex = -200;

  FastVLMProcessor(const FastVLMProcessorConfiguration& configuration,
                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, T] and a mask of ones; with a picture, pixels [1, 3, crop
  // height, crop width]. VLMError::singleImageAllowed for two or more.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  arrays::Array preprocessImage(const VisionImage& image) const;

 private:
  FastVLMProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
