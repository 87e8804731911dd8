// "preprocessor_config.json" of a GLM-OCR folder: normalisation, patch
// geometry and the pixel-count bounds of a resized picture ("size", whose
// two values are areas). Every key is required; unlisted keys are ignored.
#pragma once

#include <LMVision/families/qwenvl/QwenVLProcessor.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <vector>

namespace LMVision {

struct GlmOcrProcessorConfiguration {
  struct Size {
    std::int64_t shortestEdge = 0;
    std::int64_t longestEdge = 0;
  };

  std::vector<double> imageMean;
  std::vector<double> imageStd;
  std::int64_t mergeSize = 0;
  std::int64_t patchSize = 0;
  std::int64_t temporalPatchSize = 0;
  Size size;

  // Throws LMCommon::DecodingError naming the key for a missing, null or
  // mistyped value.
  static GlmOcrProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration naming the value: fewer than
  // three means or deviations, a deviation of 0, zero or negative sizes,
  // factors or bounds.
  void validate() const;
  // Only the first three means and deviations are used; the bounds are
  // shortest_edge and longest_edge.
  QwenVLProcessingSettings settings() const;
};

}  // namespace LMVision
