// The input processor of the unified Gemma 4 model. The prompt is rendered
// as for Gemma 4; each picture is sized from the soft-token budget (sides
// whole multiples of patch × pooling), given the sRGB tone curve, rescaled
// and optionally normalised, then cut into model-sized patches handed over
// as a fixed-length sequence [T, P·P·3] with their (column, row) grid
// positions, (-1, -1) on padding rows. Each picture placeholder becomes
// begin-of-image, one image token per valid patch, and end-of-image. Videos
// and audio are not read.
#pragma once

#include <LMVision/VisionImage.hpp>
#include <LMVision/registry/ModelMatchedProcessor.hpp>

#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision {

struct Gemma4UnifiedProcessorConfiguration {
  struct Size {
    std::int64_t height = 0;
    std::int64_t width = 0;
  };
  std::string processorClass = "Gemma4UnifiedProcessor";
  bool doResize = true;
  bool doRescale = true;
  double rescaleFactor = 1.0 / 255.0;
  bool doNormalize = false;
  std::vector<double> imageMean{0.5, 0.5, 0.5};
  std::vector<double> imageStd{0.5, 0.5, 0.5};
  std::int64_t imageSeqLength = 280;
  std::int64_t audioSeqLength = 750;
  std::int64_t audioMsPerToken = 40;
  std::int64_t patchSize = 16;
  std::int64_t poolingKernelSize = 3;
  std::int64_t modelPatchSize = 48;
  std::int64_t maxSoftTokens = 280;
  std::optional<Size> size;
  std::int64_t imageTokenId = 258880;
  std::int64_t audioTokenId = 258881;
  std::optional<std::int64_t> videoTokenId = 258884;
  std::int64_t boiTokenId = 255999;
  std::optional<std::int64_t> eoiTokenId = 258882;

  // Every key optional (null counts as absent); the picture keys fall back
  // to the same key under "image_processor", then to their defaults;
  // max_soft_tokens to the top-level num_soft_tokens, then the nested
  // max_soft_tokens and num_soft_tokens; image_seq_length to the resolved
  // max_soft_tokens; model_patch_size to patch_size × pooling_kernel_size.
  static Gemma4UnifiedProcessorConfiguration decode(const LMCommon::PlainValue& json);
  // ModelFactoryError::invalidConfiguration for sizes below 1 or beyond
  // 2^20, a budget that does not fit 2^40 pixels, means or deviations of
  // other than one or three values, and a deviation of 0.
  void validate() const;
};

// One picture as the model takes it.
struct Gemma4UnifiedPatches {
  // [T, P·P·3], rows past the picture's patches zero.
  arrays::Array patches;
  // [T, 2] int32: (column, row) of each patch, (-1, -1) on padding rows.
  arrays::Array positions;
  // min(patch count, T).
  std::int64_t validPatches = 0;
  std::int64_t height = 0, width = 0;
};

class Gemma4UnifiedProcessor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  Gemma4UnifiedProcessor(const Gemma4UnifiedProcessorConfiguration& configuration,
                         std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, L] with an int8 mask of ones; with pictures, patches
  // [N, T, P·P·3], positions [N, T, 2] and one THW(1, h, w) each. Throws
  // VLMError::processing for a picture too small to size, or (without
  // resizing) one that is not a whole number of patches, and the template's
  // and pictures' errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  std::optional<std::int64_t> picturePixelBudget() const override;
  // A unified model whose patches are of another size is refused.
  void checkModel(const LMCommon::LanguageModel& model) const override;

  // (width, height) a picture of this extent is resampled to.
  std::pair<std::int64_t, std::int64_t> targetSize(double width, double height) const;
  // Pixels [1, 3, h, w] -> the picture's patch sequence.
  Gemma4UnifiedPatches patchify(const arrays::Array& pixels) const;
  // One picture, after the request's resize, as the model takes it.
  Gemma4UnifiedPatches preprocessImage(const VisionImage& image) const;

  const Gemma4UnifiedProcessorConfiguration& configuration() const { return configuration_; }

 private:
  Gemma4UnifiedProcessorConfiguration configuration_;
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
