// The input processors of the Qwen2-VL and Qwen2.5-VL families: the chat is
// rendered with the model's template, every picture and video is resized,
// normalised and cut into patch rows, and each vision block the template
// writes is widened to one placeholder token per merged patch. The two
// families differ only in how their preprocessor configuration is read.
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

// What both processors read from their configuration.
struct QwenVLProcessingSettings {
  std::array<float, 3> imageMean{};
  std::array<float, 3> imageStd{};
  std::int64_t minPixels = 0;
  std::int64_t maxPixels = 0;
  std::int64_t mergeSize = 0;
  std::int64_t patchSize = 0;
  std::int64_t temporalPatchSize = 0;
  std::int64_t factor() const { return mergeSize * patchSize; }
};

// The list of numbers under `key` (required); DecodingError otherwise.
std::vector<double> qwenVLDoubleList(const LMCommon::PlainValue& json, const std::string& key);

// The settings from the values a configuration read; absent means and
// deviations become 0 and 1 (validateQwenVLProcessing refuses them first).
QwenVLProcessingSettings makeQwenVLProcessingSettings(const std::vector<double>& mean,
                                                      const std::vector<double>& deviation, std::int64_t minPixels,
                                                      std::int64_t maxPixels, std::int64_t mergeSize,
                                                      std::int64_t patchSize, std::int64_t temporalPatchSize);
// ModelFactoryError::invalidConfiguration, prefixed with `label`, for fewer
// than three means or deviations, values that are not finite, a deviation of
// 0, or sizes and bounds that are not positive.
void validateQwenVLProcessing(const char* label, const std::vector<double>& mean, const std::vector<double>& deviation,
                              const QwenVLProcessingSettings& settings);

// "preprocessor_config.json" of a Qwen2-VL folder. The pixel bounds may sit
// at the top level, in a "size" object, or be absent.
struct Qwen2VLProcessorConfiguration {
  struct Size {
    std::int64_t maxPixels = 0;
    std::int64_t minPixels = 0;
  };
  std::vector<double> imageMean;
  std::vector<double> imageStd;
  std::int64_t mergeSize = 0;
  std::int64_t patchSize = 0;
  std::int64_t temporalPatchSize = 0;
  std::optional<std::int64_t> topLevelMaxPixels;
  std::optional<std::int64_t> topLevelMinPixels;
  std::optional<Size> size;

  // "max_pixels", else size's, else 12,845,056.
  std::int64_t maxPixels() const;
  // "min_pixels", else size's, else 3,136.
  std::int64_t minPixels() const;

  static Qwen2VLProcessorConfiguration decode(const LMCommon::PlainValue& json);
  // ModelFactoryError::invalidConfiguration for fewer than three means or
  // deviations, a deviation of 0, or sizes or bounds that are not positive.
  void validate() const;
  QwenVLProcessingSettings settings() const;
};

// "preprocessor_config.json" of a Qwen2.5-VL folder; every key required.
struct Qwen25VLProcessorConfiguration {
  std::vector<double> imageMean;
  std::vector<double> imageStd;
  std::int64_t minPixels = 0;
  std::int64_t maxPixels = 0;
  std::int64_t mergeSize = 0;
  std::int64_t patchSize = 0;
  std::int64_t temporalPatchSize = 0;
  std::string imageProcessorType;

  static Qwen25VLProcessorConfiguration decode(const LMCommon::PlainValue& json);
  void validate() const;
  QwenVLProcessingSettings settings() const;
};

// Where the families' processors differ.
struct QwenVLProcessorLayout {
  // A text-only prompt's tokens as [1, L] rather than [L].
  bool textTokensAsRow = false;
  // Video frames sized like pictures (the request's bounds and the picture
  // token cap) rather than by the configuration's bounds alone.
  bool framesSizedLikePictures = false;
};

class QwenVLProcessor : public LMCommon::UserInputProcessor {
 public:
  // Vision patch rows (pictures and video frames together) one request may
  // produce: 262,144 rows of 1,176 float32 values are about 1.2 GB.
  static constexpr std::int64_t maxVisionPatchRows = 262'144;
  // Merged tokens one picture may cost unless the request sets its own
  // maximum.
  static constexpr std::int64_t imageTokenCap = 1280;
  static constexpr double defaultFramesPerSecond = 2.0;

  using Layout = QwenVLProcessorLayout;

  QwenVLProcessor(QwenVLProcessingSettings settings, std::shared_ptr<const LMCommon::Tokenizer> tokenizer,
                  Layout layout = {});

  // Text only: tokens [L] (or [1, L]), no mask. With pictures or videos: tokens [1, L],
  // an int8 mask of ones and the patch rows with their grids. Throws
  // VLMError (sizes, placeholder counts, the patch-row limit), the
  // tokenizer's template errors and unreadable media errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // The area a picture is resized into when the request sets no maximum:
  // imageTokenCap merged tokens, within the configuration's max_pixels.
  std::optional<std::int64_t> picturePixelBudget() const override;

  // The (height, width) every picture of a call is resized to, from the
  // first picture after the request's resize box.
  std::pair<std::int64_t, std::int64_t> imageTargetSize(const VisionImage& image,
                                                        const LMCommon::UserInputProcessing& processing) const;
  // Patch rows [t*h*w, 3*T*p*p] and grid of equally sized pictures.
  std::pair<arrays::Array, LMCommon::THW> processImages(const std::vector<VisionImage>& images,
                                                        const LMCommon::UserInputProcessing& processing) const;

  const QwenVLProcessingSettings& settings() const { return settings_; }

 private:
  // Tone curve, resample to (width, height), normalisation, float array.
  arrays::Array pixelArray(const VisionImage& image, std::int64_t height, std::int64_t width) const;

  QwenVLProcessingSettings settings_;
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
  Layout layout_;
};

class Qwen2VLProcessor : public QwenVLProcessor {
 public:
  Qwen2VLProcessor(const Qwen2VLProcessorConfiguration& configuration,
                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
      : QwenVLProcessor(configuration.settings(), std::move(tokenizer)) {}
};

class Qwen25VLProcessor : public QwenVLProcessor {
 public:
  Qwen25VLProcessor(const Qwen25VLProcessorConfiguration& configuration,
                    std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
      : QwenVLProcessor(configuration.settings(), std::move(tokenizer)) {}
};

}  // namespace LMVision
