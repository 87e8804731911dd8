// The GLM-OCR input processor: the chat rendered through the model's
// template (text first, then each picture), every picture resized to
// multiples of patch × merge within the configuration's pixel bounds,
// normalised and cut into patch rows, and each
// "<|begin_of_image|><|image|><|end_of_image|>" block widened to one
// "<|image|>" per feature the tower gives that picture. Videos are not read.
#pragma once

#include <LMVision/families/glmocr/GlmOcrProcessorConfiguration.hpp>
#include <LMVision/families/qwenvl/QwenVLProcessor.hpp>

#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace LMVision {

class GlmOcrProcessor : public LMCommon::UserInputProcessor {
 public:
  GlmOcrProcessor(const GlmOcrProcessorConfiguration& configuration,
                  std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Without pictures: tokens [L] and no mask, or [1, L] with a mask when
  // videos came. With pictures: tokens [1, L'], an int8 mask of ones, the
  // patch rows and grids. Throws VLMError (sizes, placeholder counts),
  // template errors and unreadable-picture errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  std::optional<std::int64_t> picturePixelBudget() const override;

  // Widens the i-th placeholder block for grids[i]; VLMError::processing
  // "Number of placeholder tokens (k) does not match number of frames (g)".
  std::vector<LMCommon::TokenID> expandImageTokens(const std::vector<LMCommon::TokenID>& prompt,
                                                   const std::vector<LMCommon::THW>& grids) const;

 private:
  GlmOcrProcessorConfiguration configuration_;
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
  QwenVLProcessor pictures_;
};

}  // namespace LMVision
