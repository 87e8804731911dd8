// The input processor of the Mistral3 model and its message generator: the
// chat rendered with the model's template (pictures first in each message's
// content), the one picture sized by a budget of 24 patches per side (never
// enlarged), padded with black to whole patches and normalised, and each
// image token of the rendered prompt widened to one token per merged square
// of patches.
#pragma once

#include <LMVision/families/pixtral/PixtralProcessor.hpp>
#include <LMVision/registry/ModelMatchedProcessor.hpp>

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace LMVision {

// {"role", "content": [{"type": "image"} per picture, then the text]} and
// the tool fields.
class Mistral3MessageGenerator : public LMCommon::MessageGenerator {
 public:
  using LMCommon::MessageGenerator::generate;
  LMCommon::PlainValue generate(const LMCommon::Chat::Message& message) const override;
};

// The Pixtral processor's keys and "spatial_merge_size".
struct Mistral3VLMProcessorConfiguration : PixtralProcessorConfiguration {
  std::optional<std::int64_t> spatialMergeSizeValue;

  // A merge size below 1 fails as corrupted data.
  static Mistral3VLMProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  std::int64_t spatialMergeSize() const { return spatialMergeSizeValue.value_or(2); }
};

class Mistral3VLMProcessor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  static constexpr std::int64_t patchBudget = 24;

  Mistral3VLMProcessor(const Mistral3VLMProcessorConfiguration& configuration,
                       std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, T] with a mask of ones; with one picture, pixels
  // [1, 3, Hp, Wp] and THW(1, Hp, Wp). More than one picture:
  // VLMError::singleImageAllowed; a picture whose padded grid has fewer
  // than m patches on a side (no image token at all): VLMError::processing.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // Lowers the largest side above the model's tower side to that side.
  void checkModel(const LMCommon::LanguageModel& model) const override;
  // The largest side squared: a larger picture may be decoded smaller.
  std::optional<std::int64_t> picturePixelBudget() const override { return maxSide_ * maxSide_; }

  // The picture and its number of image tokens.
  std::pair<PixtralPicture, std::int64_t> preprocessImage(const VisionImage& image,
                                                          const LMCommon::UserInputProcessing* processing) const;
  // min(24 · p, longest edge), lowered to the tower's side by checkModel.
  std::int64_t maxSide() const { return maxSide_; }
  std::int64_t imageTokenId() const { return imageTokenId_; }

 private:
  Mistral3VLMProcessorConfiguration configuration_;
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
  std::int64_t imageTokenId_ = 10;
  mutable std::int64_t maxSide_ = 0;
};

}  // namespace LMVision
