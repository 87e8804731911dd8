// The input processor of the Gemma 4 vision-language model. The chat is
// rendered through the Gemma 4 message maps and the model's template; each
// picture is sized from the soft-token budget (both sides whole multiples of
// pooling kernel × patch, at most max_soft_tokens cells), given the sRGB tone
// curve, resampled bicubically and optionally normalised; pictures of a
// request share one batch, padded at the bottom and right. Video is sampled
// at 1 frame per second by default (at most video_max_frames), each frame
// stretched to 432 × 432. Each picture placeholder becomes begin-of-image,
// the picture's soft tokens and end-of-image; each video placeholder one such
// run per frame.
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
#include <string>
#include <utility>
#include <vector>

namespace LMVision {

struct Gemma4ProcessorConfiguration {
  std::string processorClass;
  bool doNormalize = false;
  std::vector<float> imageMean{0.5f, 0.5f, 0.5f};
  std::vector<float> imageStd{0.5f, 0.5f, 0.5f};
  std::int64_t imageSeqLength = 280;
  std::int64_t maxSoftTokens = 280;
  std::int64_t patchSize = 16;
  std::int64_t poolingKernelSize = 3;
  std::int64_t imageTokenId = 258880;
  std::int64_t boiTokenId = 255999;
  std::optional<std::int64_t> eoiTokenId = 258882;
  std::optional<std::int64_t> videoTokenId = 258884;
  std::int64_t videoSoftTokensPerFrame = 70;
  std::int64_t videoMaxFrames = 32;

  // "processor_class" is required. The picture keys fall back to the same
  // key under "image_processor", then to the default. Means or deviations
  // with fewer than three values fail as corrupted data.
  static Gemma4ProcessorConfiguration decode(const LMCommon::PlainValue& json);
  // ModelFactoryError::invalidConfiguration for sizes below 1, a budget that
  // does not fit 2^40 pixels, a deviation of 0.
  void validate() const;
};

// The prompt's tokens: the request without special-token labels, as Gemma 4
// message maps, through the model's chat template with the request's tools
// and context.
std::vector<LMCommon::TokenID> gemma4PromptTokens(const LMCommon::UserInput& input,
                                                  const LMCommon::Tokenizer& tokenizer);

class Gemma4Processor : public LMCommon::UserInputProcessor {
 public:
  static constexpr std::int64_t videoFrameSide = 432;

  Gemma4Processor(const Gemma4ProcessorConfiguration& configuration,
                  std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, L] with an int8 mask of ones; pictures [N, 3, Hmax, Wmax]
  // with one THW(1, h, w) each; video frames [F, 3, 432, 432]. Throws
  // Gemma4Error::imagePlaceholderMismatch for more placeholders than
  // pictures, and the template's, pictures' and video's errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  std::optional<std::int64_t> picturePixelBudget() const override;

  // (width, height) a picture of w × h pixels is resampled to.
  std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t width, std::int64_t height) const;
  // Soft tokens of a picture resampled to w × h.
  std::int64_t softTokens(std::int64_t width, std::int64_t height) const;
  // [1, 3, h, w] of one picture after the request's resize.
  arrays::Array preprocessImage(const VisionImage& image) const;

  const Gemma4ProcessorConfiguration& configuration() const { return configuration_; }

 private:
  Gemma4ProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
