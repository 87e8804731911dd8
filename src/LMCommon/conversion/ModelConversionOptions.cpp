/*
 * Completes the quantisation values a caller left open and builds the errors a conversion throws.
 * Each error factory passes its kind and finished message to the private constructor, then fills
 * in the detail that belongs to that kind: a path, a size or a quantisation. Details that do not
 * apply keep their defaults, so equality, which compares kind and details but not the message,
 * still works across kinds.
 */
#include <LMCommon/conversion/ModelConversionOptions.hpp>

namespace LMCommon {

using Mode = arrays::QuantizationMode;

std::string calibrationName(ModelConversionQuantizationCalibration calibration) {
  return calibration == ModelConversionQuantizationCalibration::q4Zero ? "q4Zero" : "standard";
}

// The q4Zero case returns before the other fields are read, so a q4Zero request with 8 bits still
// gives (4, 32, affine) and the conflict is not reported from here. The braces follow the member
// order bits, group size, mode, whereas settings() puts the group size first.
AppliedQuantization completedQuantization(const ModelConversionQuantization& q) {
  if (q.calibration == ModelConversionQuantizationCalibration::q4Zero) return {4, 32, Mode::affine};
  AppliedQuantization applied;
  applied.mode = q.mode;
  // Only a missing value is replaced; a given number is kept as it is, even 0. Affine with 8 bits
  // and no group size becomes (8, 64), and mxfp8 with both open becomes (8, 32).
  applied.bits = q.bits.value_or(q.mode == Mode::mxfp8 ? 8 : 4);
  applied.groupSize = q.groupSize.value_or(q.mode == Mode::affine ? 64 : 32);
  return applied;
}

namespace {

std::string pathText(const std::filesystem::path& path) { return path.string(); }

// Shows in a message that the caller left the value open, rather than the number the fallback
// table would put there.
std::string valueOrDefault(const std::optional<int>& value) {
  return value ? std::to_string(*value) : std::string("default");
}

}  // namespace

ModelConversionError ModelConversionError::outputDirectoryExists(const std::filesystem::path& output) {
  ModelConversionError e(Kind::outputDirectoryExists,
                         "Cannot save to " + pathText(output) +
                             " because it already exists. Delete it, choose a new path, or set "
                             "overwriteExistingOutput.");
  // Kept beside the message so that callers can read the folder without parsing text, and so that
  // errors about different folders compare unequal.
  e.path_ = output;
  return e;
}

ModelConversionError ModelConversionError::outputDirectoryMatchesSource(const std::filesystem::path& output) {
  ModelConversionError e(Kind::outputDirectoryMatchesSource,
                         "Cannot convert in place at " + pathText(output) +
                             ". Choose an output directory separate from the source model and tokenizer "
                             "directories.");
  e.path_ = output;
  return e;
}

ModelConversionError ModelConversionError::noSafetensorsFiles(const std::filesystem::path& model) {
  ModelConversionError e(Kind::noSafetensorsFiles, "No safetensors weights were found in " + pathText(model) + ".");
  e.path_ = model;
  return e;
}

ModelConversionError ModelConversionError::unsupportedPyTorchWeights(const std::filesystem::path& model) {
  ModelConversionError e(Kind::unsupportedPyTorchWeights,
                         "PyTorch .bin weights in " + pathText(model) + " are not supported. Use a safetensors model.");
  e.path_ = model;
  return e;
}

ModelConversionError ModelConversionError::sourceAlreadyQuantized(const std::filesystem::path& model) {
  ModelConversionError e(Kind::sourceAlreadyQuantized,
                         "The source model in " + pathText(model) +
                             " is already quantized. Re-quantizing is not supported by this conversion helper.");
  e.path_ = model;
  return e;
}

ModelConversionError ModelConversionError::invalidShardSize(std::int64_t size) {
  ModelConversionError e(Kind::invalidShardSize,
                         "Shard size must be greater than zero, got " + std::to_string(size) + ".");
  // The same field serves invalidGroupSize, so kind() must be checked to know which size it holds.
  e.size_ = size;
  return e;
}

ModelConversionError ModelConversionError::incompatibleCalibration(ModelConversionQuantizationCalibration calibration,
                                                                   const ModelConversionQuantization& q) {
  ModelConversionError e(Kind::incompatibleCalibration,
                         calibrationName(calibration) +
                             " calibration requires bits 4, group size 32, and affine mode, but got bits " +
                             valueOrDefault(q.bits) + ", group size " + valueOrDefault(q.groupSize) + ", mode " +
                             std::string(arrays::quantizationModeName(q.mode)) + ".");
  e.quantization_ = q;
  // The calibration argument wins over the one inside q, so the stored quantisation agrees with
  // the name at the start of the message.
  e.quantization_->calibration = calibration;
  return e;
}

ModelConversionError ModelConversionError::invalidGroupSize(std::int64_t size) {
  ModelConversionError e(Kind::invalidGroupSize,
                         "Group size must be greater than zero, got " + std::to_string(size) + ".");
  e.size_ = size;
  return e;
}

// Carries no detail, so two of these errors are always equal.
ModelConversionError ModelConversionError::noWeightsToSave() {
  return ModelConversionError(Kind::noWeightsToSave, "The converted model has no weights to save.");
}

}  // namespace LMCommon
