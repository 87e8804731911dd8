/*
 * Builds decoding errors whose what() text joins the description with the place in the document.
 * The factories fix the kind and wording, then go through the one constructor, which renders the
 * text once and also keeps the parts for the accessors.
 */
#include <LMCommon/json/DecodingError.hpp>

namespace LMCommon {

namespace {
// The path {"layers", "0"} becomes "layers.0".
std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& component : path) {
    if (!out.empty()) out += '.';
    out += component;
  }
  return out;
}

std::string render(const std::vector<std::string>& path, const std::string& description) {
  if (path.empty()) return description;
  return description + " (at " + joinPath(path) + ")";
}
}  // namespace

// The base class is initialized first, so render reads both arguments before the member
// initializers move them away.
DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description)
    : std::runtime_error(render(codingPath, description)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

// The path names the object that lacks the key, and the key goes into missingKey_ after
// construction.
DecodingError DecodingError::keyNotFound(std::vector<std::string> path, const std::string& key) {
  DecodingError error(Kind::keyNotFound, std::move(path), "No value associated with key \"" + key + "\"");
  error.missingKey_ = key;
  return error;
}

DecodingError DecodingError::typeMismatch(std::vector<std::string> path, const std::string& expected) {
  return DecodingError(Kind::typeMismatch, std::move(path),
                       "Expected to decode " + expected + " but found another type");
}

DecodingError DecodingError::dataCorrupted(std::vector<std::string> path, std::string description) {
  return DecodingError(Kind::dataCorrupted, std::move(path), std::move(description));
}

}  // namespace LMCommon
