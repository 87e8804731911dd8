// The errors of preparing the media of a user input, with their
// user-readable descriptions.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace LMCommon {

class UserInputError : public std::runtime_error {
 public:
  enum class Kind { unableToLoad, arrayError, noAudioData, notImplemented };

  static UserInputError unableToLoad(const std::filesystem::path& url) {
    return {Kind::unableToLoad, "Unable to load image from URL: " + url.string() + "."};
  }
  static UserInputError arrayError(const std::string& text) {
    return {Kind::arrayError, "Error processing image array: " + text + "."};
  }
  static UserInputError noAudioData(const std::filesystem::path& url) {
    return {Kind::noAudioData, "No audio data in file: " + url.string()};
  }
  static UserInputError notImplemented() { return {Kind::notImplemented, "This functionality is not implemented."}; }
  // The refusal of an input carrying images, video or audio while no
  // processor can prepare them.
  static UserInputError mediaNotImplemented() {
    return {Kind::notImplemented,
            "This functionality is not implemented: images, video and audio in the input cannot be read yet."};
  }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  UserInputError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace LMCommon
