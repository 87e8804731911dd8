/*
 * Builds the description for each error kind and passes it to the runtime_error base, so what()
 * and errorDescription() return the same sentence.
 */
#include <LMVision/VLMError.hpp>

namespace LMVision {

namespace {

// Only the first two kinds use `text`. With no default case, compilers that check enum switches
// can point out a kind added without a description.
std::string message(VLMError::Kind kind, const std::string& text) {
  using Kind = VLMError::Kind;
  switch (kind) {
    case Kind::imageProcessingFailure: return "Failed to process the image: " + text;
    case Kind::processing: return "Processing error: " + text;
    case Kind::imageRequired: return "An image is required for this operation.";
    case Kind::maskRequired: return "An image mask is required for this operation.";
    case Kind::singleImageAllowed: return "Only a single image is allowed for this operation.";
    case Kind::singleVideoAllowed: return "Only a single video is allowed for this operation.";
    case Kind::singleMediaTypeAllowed:
      return "Only a single media type (image or video) is allowed for this operation.";
    case Kind::noVideoTrackFound: return "Video file has no video tracks.";
    case Kind::videoNotDecodable: return "Video file not decodable.";
  }
  return {};
}

}  // namespace

// The base is initialised before the members, so message() reads `text` before it is moved into
// text_.
VLMError::VLMError(Kind kind, std::string text)
    : std::runtime_error(message(kind, text)), kind_(kind), text_(std::move(text)) {}

}  // namespace LMVision
