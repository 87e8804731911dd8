// The input processor of the Gemma 3 vision-language model: the chat is
// rendered with the model's template (images first in each message's
// content), each picture is scaled to fit the S × S square, given the sRGB
// tone curve, stretched to exactly S × S with the bicubic filter and
// normalised, and each image placeholder (255999) the template writes is
// widened to image_seq_length soft tokens (262144).
#pragma once

#include <LMVision/VisionImage.hpp>
#include <LMVision/registry/ModelMatchedProcessor.hpp>

#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// The folder's preprocessor_config.json. Only the means, deviations,
// image_seq_length and size.height are used; the rest is read and kept.
struct Gemma3ProcessorConfiguration {
  struct ImageSize {
    std::int64_t height = 0;
    std::int64_t width = 0;
  };
  std::string processorClass;
  std::string imageProcessorType;
  bool doNormalize = true;
  bool doRescale = true;
  bool doResize = true;
  std::vector<float> imageMean;
  std::vector<float> imageStd;
  std::int64_t imageSeqLength = 0;
  std::int64_t resample = 0;
  float rescaleFactor = 0;
  ImageSize size;
  std::optional<bool> doConvertRgb;
  std::optional<bool> doPanAndScan;
  std::optional<std::int64_t> panAndScanMaxNumCrops;
  std::optional<std::int64_t> panAndScanMinCropSize;
  std::optional<float> panAndScanMinRatioToActivate;

  static constexpr std::int64_t imageTokenId = 262144;
  static constexpr std::int64_t imagePlaceholderId = 255999;

  // Every key of the table required but the pan-and-scan ones and
  // do_convert_rgb; means or deviations with fewer than three values fail
  // as corrupted data.
  static Gemma3ProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for a side or soft-token count
  // below 1 and a deviation of 0.
  void validate() const;
};

class Gemma3Processor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  Gemma3Processor(const Gemma3ProcessorConfiguration& configuration,
                  std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, L] with an int8 mask of ones; with pictures, pixels
  // [N, 3, S, S] and one THW(1, S, S) each. Throws VLMError::processing when
  // the rendered prompt holds another number of placeholders than there are
  // pictures, the template's errors and unreadable-picture errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // S × S: every picture is scaled to fit that square.
  std::optional<std::int64_t> picturePixelBudget() const override;
  // A Gemma 3 model whose picture side is not size.height, or whose soft
  // tokens per picture are not image_seq_length, is refused.
  void checkModel(const LMCommon::LanguageModel& model) const override;

  // The picture scaled about the origin to fit S × S, its aspect kept.
  VisionImage fittedImage(const VisionImage& image) const;
  // [1, 3, S, S] of one picture.
  arrays::Array preprocessImage(const VisionImage& image) const;

  const Gemma3ProcessorConfiguration& configuration() const { return configuration_; }

 private:
  Gemma3ProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
