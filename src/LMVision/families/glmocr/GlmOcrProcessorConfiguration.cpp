/*
 * Reads, writes and checks the picture settings of the processor. Decoding looks at presence and
 * type, while ranges are left to validate(), so a decoded value may still be unusable until that
 * has run. Both validate() and the picture processor take their values through settings(), so the
 * check sees what the processing will use.
 */
#include <LMVision/families/glmocr/GlmOcrProcessorConfiguration.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <utility>

namespace LMVision {

using LMCommon::PlainValue;
namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

// `path` is the place of the enclosing object; the key is appended for the reader, so a mistyped
// nested value is reported under both names, such as "size" and "shortest_edge".
std::int64_t glmProcessorIntAt(const PlainValue& json, const char* key, const decoding::Path& path) {
  return decoding::readInt(decoding::requireMember(json, key, path), decoding::appending(path, key));
}

}  // namespace

GlmOcrProcessorConfiguration GlmOcrProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  GlmOcrProcessorConfiguration c;
  c.imageMean = qwenVLDoubleList(json, "image_mean");
  c.imageStd = qwenVLDoubleList(json, "image_std");
  c.mergeSize = glmProcessorIntAt(json, "merge_size", {});
  c.patchSize = glmProcessorIntAt(json, "patch_size", {});
  c.temporalPatchSize = glmProcessorIntAt(json, "temporal_patch_size", {});
  const PlainValue& size = decoding::requireMember(json, "size", {});
  decoding::requireObject(size, {"size"});
  c.size.shortestEdge = glmProcessorIntAt(size, "shortest_edge", {"size"});
  c.size.longestEdge = glmProcessorIntAt(size, "longest_edge", {"size"});
  return c;
}

// Writes the keys that decode() requires, with the bounds nested under "size" again, so the result
// can be decoded back.
PlainValue GlmOcrProcessorConfiguration::encode() const {
  return PlainValue{{"image_mean", imageMean},
                    {"image_std", imageStd},
                    {"merge_size", mergeSize},
                    {"patch_size", patchSize},
                    {"temporal_patch_size", temporalPatchSize},
                    {"size", PlainValue{{"shortest_edge", size.shortestEdge}, {"longest_edge", size.longestEdge}}}};
}

QwenVLProcessingSettings GlmOcrProcessorConfiguration::settings() const {
  return makeQwenVLProcessingSettings(imageMean, imageStd, size.shortestEdge, size.longestEdge, mergeSize, patchSize,
                                      temporalPatchSize);
}

// The bounds are tested first, shortest before longest, so a zero in both reports
// "size.shortest_edge"; the shared check then covers the remaining values.
void GlmOcrProcessorConfiguration::validate() const {
  // The shared check names the bounds by their Qwen keys; these are read from "size".
  for (const auto& [key, value] :
       {std::pair{"size.shortest_edge", size.shortestEdge}, {"size.longest_edge", size.longestEdge}})
    if (value <= 0)
      throw LMCommon::ModelFactoryError::invalidConfiguration(std::string("GLM-OCR processor: ") + key +
                                                              " must be positive, got " + std::to_string(value));
  validateQwenVLProcessing("GLM-OCR processor", imageMean, imageStd, settings());
}

}  // namespace LMVision
