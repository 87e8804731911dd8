/*
 * Turns engine output and refused requests into errors for the user by looking for known phrases.
 * For a dead or silent engine, classify picks a failure kind and the first function below maps
 * that kind to an error; a refused request goes straight from its message to an error, or to none
 * when no phrase fits. Nothing is kept between calls.
 */
#include "EngineKit/EngineLogClassifier.hpp"

#include <OrvaneCore/text/TextUnits.hpp>

#include <initializer_list>
#include <string_view>

namespace EngineKit {

using OrvaneCore::UserFacingError;

UserFacingError userFacingError(EngineFailure failure) {
  switch (failure) {
    case EngineFailure::outOfMemory: return UserFacingError(UserFacingError::Case::modelNeedsMoreMemory);
    case EngineFailure::unsupportedArchitecture: return UserFacingError(UserFacingError::Case::modelNeedsNewerEngine);
    case EngineFailure::badModelFile: return UserFacingError(UserFacingError::Case::modelFileDamaged);
    case EngineFailure::portInUse: return UserFacingError(UserFacingError::Case::engineFailedToStart);
    // An unknown failure leaves the switch and is reported as a crash, as would any value outside
    // the enum.
    case EngineFailure::unknown: break;
  }
  return UserFacingError(UserFacingError::Case::engineCrashed);
}

namespace EngineLogClassifier {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

}  // namespace

EngineFailure classify(std::optional<std::int32_t> exitCode, const std::vector<std::string>& log) {
  std::string joined;
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The line break keeps a phrase from matching across the end of one line and the start of the
    // next.
    if (i > 0) joined += '\n';
    joined += log[i];
  }
  // The text is lowercased once, so every phrase searched for below has to be written in lower
  // case.
  const std::string text = OrvaneCore::TextUnits::lowercased(joined);

  // The order matters: an engine that aborts for lack of memory often
  // prints other complaints on the way down, and the first row that
  // matches names the failure.
  if (containsAny(text, {"unknown model architecture", "unsupported model type", "unsupportedtokenizer"}))
    return EngineFailure::unsupportedArchitecture;
  if (containsAny(text, {"failed to allocate", "out of memory", "insufficient memory", "unable to allocate"}))
    return EngineFailure::outOfMemory;
  // 134 is 128 plus signal 6, SIGABRT. Standing before the port and file checks, it wins over
  // their phrases: exit code 134 with "failed to load model" in the log gives outOfMemory. A
  // missing exit code never equals 134, so the phrases alone decide.
  if (exitCode == 134) return EngineFailure::outOfMemory;  // an abort, which allocation failures end in
  if (containsAny(text, {"couldn't bind", "address already in use", "failed to bind"})) return EngineFailure::portInUse;
  if (containsAny(
          text, {"failed to load model", "invalid magic", "failed to read", "tensor data is not within the file bounds",
                 "missing weights", "missing config.json", "model directory not found"}))
    return EngineFailure::badModelFile;
  return EngineFailure::unknown;
}

std::optional<UserFacingError> userFacingError(const EngineClientError& error) {
  std::string message;
  switch (error.errorCase()) {
    case EngineClientError::Case::http:
    // A missing message becomes empty text, which matches no phrase and so ends in no error.
    case EngineClientError::Case::server: message = error.message().value_or(""); break;
    case EngineClientError::Case::malformedChunk: return std::nullopt;
  }
  const std::string text = OrvaneCore::TextUnits::lowercased(message);
  auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
  if (has("image input is not supported") || has("does not support images") ||
      (has("multimodal") && has("not supported")))
    return UserFacingError(UserFacingError::Case::modelCantSeeImages);
  // The message goes on in its original spelling; the lowercased copy serves only for matching.
  if (has("json schema") || has("json_schema") || has("grammar")) return UserFacingError::invalidJSONSchema(message);
  if (has("exceeds the available context") || has("context size") || has("context length"))
    return UserFacingError(UserFacingError::Case::attachmentTooLong);
  return std::nullopt;
}

}  // namespace EngineLogClassifier

}  // namespace EngineKit
