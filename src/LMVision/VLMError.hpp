// The errors of the vision side: thrown by media processing, by the vision
// families' input processors and by the vision model factory, each with its
// fixed description.
#pragma once

#include <stdexcept>
#include <string>

namespace LMVision {

class VLMError : public std::runtime_error {
 public:
  enum class Kind {
    imageProcessingFailure,
    processing,
    imageRequired,
    maskRequired,
    singleImageAllowed,
    singleVideoAllowed,
    singleMediaTypeAllowed,
    noVideoTrackFound,
    videoNotDecodable,
  };

  static VLMError imageProcessingFailure(std::string text) { return {Kind::imageProcessingFailure, std::move(text)}; }
  static VLMError processing(std::string text) { return {Kind::processing, std::move(text)}; }
  static VLMError imageRequired() { return {Kind::imageRequired, {}}; }
  static VLMError maskRequired() { return {Kind::maskRequired, {}}; }
  static VLMError singleImageAllowed() { return {Kind::singleImageAllowed, {}}; }
  static VLMError singleVideoAllowed() { return {Kind::singleVideoAllowed, {}}; }
  static VLMError singleMediaTypeAllowed() { return {Kind::singleMediaTypeAllowed, {}}; }
  static VLMError noVideoTrackFound() { return {Kind::noVideoTrackFound, {}}; }
  static VLMError videoNotDecodable() { return {Kind::videoNotDecodable, {}}; }

  Kind kind() const { return kind_; }
  // The payload of the two cases that carry a text; empty for the others.
  const std::string& text() const { return text_; }
  std::string errorDescription() const { return what(); }

  // Same case and, for the two text cases, the same text.
  friend bool operator==(const VLMError& a, const VLMError& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

 private:
  VLMError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

}  // namespace LMVision
