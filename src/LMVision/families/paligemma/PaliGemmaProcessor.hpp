// The input processor of PaliGemma. The family has no chat template: the
// prompt is image_seq_length "<image>" placeholders, the tokenizer's
// beginning-of-sequence text, the last message's text and a newline,
// tokenised with the special-token rules. Exactly one picture is prepared:
// the sRGB tone curve, the request's resize box, the configured size by the
// bicubic filter, then per-channel normalisation.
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

// The folder's preprocessor_config.json; every key required.
struct PaliGemmaProcessorConfiguration {
  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  // The first three values (red, green, blue) are used.
  std::vector<double> imageMean;
  std::vector<double> imageStd;
  Size size;
  std::int64_t imageSequenceLength = 0;

  // Means or deviations with fewer than three values fail as corrupted data.
  static PaliGemmaProcessorConfiguration decode(const LMCommon::PlainValue& json);
  // ModelFactoryError::invalidConfiguration for a side outside 1 ... 32768,
  // a sequence length outside 1 ... 2^20 and a deviation of 0.
  void validate() const;
};

class PaliGemmaProcessor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  static constexpr const char* imagePlaceholder = "<image>";

  // Refuses with ModelFactoryError::invalidConfiguration a tokenizer without
  // an "<image>" token, or one whose rules put any token in front of the
  // image tokens (checked by encoding a probe prompt): the model places the
  // picture's features at the first positions.
  PaliGemmaProcessor(const PaliGemmaProcessorConfiguration& configuration,
                     std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, L] with an int8 mask of ones and pixels [1, 3, height,
  // width]. No picture: VLMError::imageRequired; two or more:
  // VLMError::singleImageAllowed; nothing is tokenised then. Videos and
  // audio are not looked at.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // width × height: every picture is stretched to that size.
  std::optional<std::int64_t> picturePixelBudget() const override;
  // A PaliGemma model whose patch count is not image_seq_length, whose
  // picture is not of the configured size, or whose image token is not the
  // tokenizer's "<image>", is refused.
  void checkModel(const LMCommon::LanguageModel& model) const override;

  // The placeholders, the beginning-of-sequence text, `text`, "\n".
  std::string promptString(const std::string& text) const;
  arrays::Array preprocessImage(const VisionImage& image, const LMCommon::UserInputProcessing* processing) const;

  const PaliGemmaProcessorConfiguration& configuration() const { return configuration_; }

 private:
  PaliGemmaProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
  LMCommon::TokenID imageTokenId_ = 0;
};

}  // namespace LMVision
