/*
 * Builds the exceptions raised along the rotation-quantised load path. A factory puts together the
 * readable description, then passes it with the case's payload to the private constructor, which
 * gives the description to std::runtime_error and keeps the rest in members. Callers can therefore
 * branch on kind() and read the payload without parsing what().
 */
#include <LMCommon/paroquant/ParoQuantError.hpp>

namespace LMCommon {

// The separator is written before every element but the first, so nothing trails the last number,
// and an empty list gives "[]".
std::string bracketedList(const std::vector<std::int64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

ParoQuantError::ParoQuantError(Kind kind, std::string subject, std::string detail, std::vector<std::int64_t> expected,
                               std::vector<std::int64_t> actual, const std::string& description)
    : std::runtime_error(description),
      kind_(kind),
      subject_(std::move(subject)),
      detail_(std::move(detail)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

ParoQuantError ParoQuantError::missingTensor(std::string key) {
  // The text is composed before the return statement because the braces are evaluated left to
  // right: by the time the last argument is reached, key has already been moved into the subject.
  std::string text = "Missing required ParoQuant tensor: " + key;
  return {Kind::missingTensor, std::move(key), {}, {}, {}, text};
}

ParoQuantError ParoQuantError::invalidTensorShape(std::string key, std::vector<std::int64_t> expected,
                                                  std::vector<std::int64_t> actual) {
  // Both lists are read here and moved only below. Wanted {8, 512} against found {8, 256} ends in
  // "expected [8, 512], got [8, 256]".
  std::string text = "Invalid ParoQuant tensor shape for " + key + ": expected " + bracketedList(expected) + ", got " +
                     bracketedList(actual);
  return {Kind::invalidTensorShape, std::move(key), {}, std::move(expected), std::move(actual), text};
}

ParoQuantError ParoQuantError::rotationLayerNotFound(std::string path) {
  std::string text = "Unable to find ParoQuant rotation layer in model: " + path;
  return {Kind::rotationLayerNotFound, std::move(path), {}, {}, {}, text};
}

ParoQuantError ParoQuantError::rotationLayerTypeMismatch(std::string path, std::string actualType) {
  std::string text = "ParoQuant rotation layer " + path + " is not a Linear-compatible module: " + actualType;
  return {Kind::rotationLayerTypeMismatch, std::move(path), std::move(actualType), {}, {}, text};
}

ParoQuantError ParoQuantError::rotationLayerPatchFailed(std::string path) {
  std::string text = "Failed to replace ParoQuant layer with RotateQuantizedLinear: " + path;
  return {Kind::rotationLayerPatchFailed, std::move(path), {}, {}, {}, text};
}

ParoQuantError ParoQuantError::unsupportedRotationGeometry(std::string path, std::string reason) {
  std::string text = "Unsupported ParoQuant rotation geometry at " + path + ": " + reason;
  return {Kind::unsupportedRotationGeometry, std::move(path), std::move(reason), {}, {}, text};
}

ParoQuantError ParoQuantError::missingConfig() {
  // No key or path belongs to this case, so the description alone carries the information.
  return {Kind::missingConfig, {}, {}, {}, {}, "Missing quantization_config in config.json for ParoQuant model"};
}

ParoQuantError ParoQuantError::unsupportedModel() {
  return {Kind::unsupportedModel, {}, {}, {}, {}, "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO"};
}

}  // namespace LMCommon
