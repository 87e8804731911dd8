/*
 * Builds the request errors through named factories, since the constructor is private; each one
 * fixes the kind and the wording.
 */
#include "MLXHelperCore/RequestError.hpp"

namespace MLXHelperCore {

RequestError RequestError::invalid(const std::string& message) { return RequestError(Kind::invalid, message, 0, 0); }

RequestError RequestError::contextExceeded(std::int64_t promptTokens, std::int64_t context) {
  // Both counts are stored besides being put into the text, so a catcher need not parse the
  // message.
  return RequestError(Kind::contextExceeded,
                      "the request exceeds the available context size, try increasing it (prompt tokens: " +
                          std::to_string(promptTokens) + ", context: " + std::to_string(context) + ")",
                      promptTokens, context);
}

RequestError RequestError::imagesUnsupported() {
  return invalid("This model does not support images. Choose a vision model or remove the image.");
}

}  // namespace MLXHelperCore
