/*
 * Reads, writes and resolves the image settings that the shared Qwen processor runs on. A
 * configuration comes either from the processor JSON or from a vision tower's geometry, and both
 * end in one settings value in which the optional pixel limits have become plain numbers. The
 * limits stay optional in the struct until then, so encoding writes back just what was given and
 * not the defaults. Constructing the processor validates the configuration first.
 */
#include <LMVision/families/qwenvl/Qwen3VLProcessor.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>

namespace LMVision {

using LMCommon::PlainValue;
namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

constexpr std::int64_t qwen3DefaultMaxPixels = 12'845'056;
constexpr std::int64_t qwen3DefaultMinPixels = 3'136;

// An absent key gives nullopt rather than a default, which lets the accessors below fall through
// to the next source.
std::optional<std::int64_t> qwen3OptionalInt(const PlainValue& json, const std::string& key,
                                             const decoding::Path& path) {
  const PlainValue* value = decoding::optionalMember(json, key);
  if (!value) return std::nullopt;
  return decoding::readInt(*value, decoding::appending(path, key));
}

}  // namespace

// Both pixel limits are set directly and the size object stays empty, so the fallbacks in
// maxPixels() and minPixels() are not reached for a configuration built this way.
Qwen3VLProcessorConfiguration::Qwen3VLProcessorConfiguration(const Qwen3VLConfiguration::VisionConfiguration& vision)
    : imageMean{0.5, 0.5, 0.5},
      imageStd{0.5, 0.5, 0.5},
      _minPixels(65'536),
      _maxPixels(16'777'216),
      mergeSize(vision.spatialMergeSize),
      patchSize(vision.patchSize),
      temporalPatchSize(vision.temporalPatchSize),
      imageProcessorType("Qwen2VLImageProcessorFast") {}

std::int64_t Qwen3VLProcessorConfiguration::maxPixels() const {
  if (_maxPixels) return *_maxPixels;
  if (!_size) return qwen3DefaultMaxPixels;
  // The explicit count wins over the edge key, and the edge value is used as a pixel count without
  // squaring: a size with just a longest_edge of 1,000,000 gives a limit of 1,000,000 pixels.
  return _size->maxPixels.value_or(_size->longestEdge.value_or(qwen3DefaultMaxPixels));
}

std::int64_t Qwen3VLProcessorConfiguration::minPixels() const {
  if (_minPixels) return *_minPixels;
  if (!_size) return qwen3DefaultMinPixels;
  return _size->minPixels.value_or(_size->shortestEdge.value_or(qwen3DefaultMinPixels));
}

Qwen3VLProcessorConfiguration Qwen3VLProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Qwen3VLProcessorConfiguration c;
  c.imageMean = qwenVLDoubleList(json, "image_mean");
  c.imageStd = qwenVLDoubleList(json, "image_std");
  c._minPixels = qwen3OptionalInt(json, "min_pixels", {});
  c._maxPixels = qwen3OptionalInt(json, "max_pixels", {});
  if (const PlainValue* size = decoding::optionalMember(json, "size")) {
    decoding::requireObject(*size, {"size"});
    // The braces fill the fields by position, so this order must follow the declaration in
    // SizeBudget: max, min, longest, shortest. All four are int optionals, and a swap would still
    // compile.
    c._size = SizeBudget{
        qwen3OptionalInt(*size, "max_pixels", {"size"}), qwen3OptionalInt(*size, "min_pixels", {"size"}),
        qwen3OptionalInt(*size, "longest_edge", {"size"}), qwen3OptionalInt(*size, "shortest_edge", {"size"})};
  }
  // The patch geometry and the processor type are required members, unlike the pixel limits, which
  // have defaults to fall back on.
  c.mergeSize = decoding::readInt(decoding::requireMember(json, "merge_size", {}), {"merge_size"});
  c.patchSize = decoding::readInt(decoding::requireMember(json, "patch_size", {}), {"patch_size"});
  c.temporalPatchSize =
      decoding::readInt(decoding::requireMember(json, "temporal_patch_size", {}), {"temporal_patch_size"});
  c.imageProcessorType =
      decoding::readString(decoding::requireMember(json, "image_processor_type", {}), {"image_processor_type"});
  return c;
}

PlainValue Qwen3VLProcessorConfiguration::encode() const {
  PlainValue out = PlainValue::object();
  out["image_mean"] = imageMean;
  out["image_std"] = imageStd;
  // Unset limits are left out, so decoding the result resolves to the same limits as this object
  // does.
  if (_minPixels) out["min_pixels"] = *_minPixels;
  if (_maxPixels) out["max_pixels"] = *_maxPixels;
  if (_size) {
    PlainValue size = PlainValue::object();
    if (_size->maxPixels) size["max_pixels"] = *_size->maxPixels;
    if (_size->minPixels) size["min_pixels"] = *_size->minPixels;
    if (_size->longestEdge) size["longest_edge"] = *_size->longestEdge;
    if (_size->shortestEdge) size["shortest_edge"] = *_size->shortestEdge;
    out["size"] = std::move(size);
  }
  out["merge_size"] = mergeSize;
  out["patch_size"] = patchSize;
  out["temporal_patch_size"] = temporalPatchSize;
  out["image_processor_type"] = imageProcessorType;
  return out;
}

// Passes the resolved limits, not the raw optionals. The processor type is not part of the
// settings; it is just carried between decode and encode.
QwenVLProcessingSettings Qwen3VLProcessorConfiguration::settings() const {
  return makeQwenVLProcessingSettings(imageMean, imageStd, minPixels(), maxPixels(), mergeSize, patchSize,
                                      temporalPatchSize);
}

void Qwen3VLProcessorConfiguration::validate() const {
  validateQwenVLProcessing("Qwen3-VL processor", imageMean, imageStd, settings());
}

// The comma expression runs validate() before the settings reach the base class, so a bad
// configuration throws before any processor is built.
Qwen3VLProcessor::Qwen3VLProcessor(const Qwen3VLProcessorConfiguration& configuration,
                                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : QwenVLProcessor((configuration.validate(), configuration.settings()), std::move(tokenizer),
                      Layout{.textTokensAsRow = true, .framesSizedLikePictures = true}) {}

}  // namespace LMVision
