// The Qwen3-VL input processor (also used by the Qwen3.5 and Qwen3-VL MoE
// folders) and its configuration. The processor is the shared Qwen
// processor with each picture sized on its own, video frames sized like
// pictures from the first sampled frame, and text-only prompts as one row.
// The configuration is read from the processor JSON, or derived from a
// "vision_config" and handed on through its JSON encoding.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>
#include <LMVision/families/qwenvl/QwenVLProcessor.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Qwen3VLProcessorConfiguration {
  // The object under "size": pixel counts, the edge keys included.
  struct SizeBudget {
    std::optional<std::int64_t> maxPixels, minPixels, longestEdge, shortestEdge;
  };
  struct Size {
    std::int64_t maxPixels = 0, minPixels = 0;
  };

  std::vector<double> imageMean;
  std::vector<double> imageStd;
  std::optional<std::int64_t> _minPixels;
  std::optional<std::int64_t> _maxPixels;
  std::optional<SizeBudget> _size;
  std::int64_t mergeSize = 0;
  std::int64_t patchSize = 0;
  std::int64_t temporalPatchSize = 0;
  std::string imageProcessorType;

  Qwen3VLProcessorConfiguration() = default;
  // The configuration a Qwen3.5 folder's tower implies: means and deviations
  // 0.5, 65,536 to 16,777,216 pixels, the tower's patch geometry.
  explicit Qwen3VLProcessorConfiguration(const Qwen3VLConfiguration::VisionConfiguration& vision);

  // "max_pixels", else (with "size") its "max_pixels" or "longest_edge",
  // else 12,845,056.
  std::int64_t maxPixels() const;
  // "min_pixels", else (with "size") its "min_pixels" or "shortest_edge",
  // else 3,136.
  std::int64_t minPixels() const;
  Size size() const { return {maxPixels(), minPixels()}; }

  static Qwen3VLProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for fewer than three means or
  // deviations, a deviation of 0, or sizes that are not positive.
  void validate() const;
  QwenVLProcessingSettings settings() const;
};

class Qwen3VLProcessor : public QwenVLProcessor {
 public:
  Qwen3VLProcessor(const Qwen3VLProcessorConfiguration& configuration,
                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer);
};

}  // namespace LMVision
