// The errors of loading a model, each with its fixed user-facing text, and the
// short text of a configuration decoding error that those texts embed.
#pragma once

#include <LMCommon/json/DecodingError.hpp>

#include <stdexcept>
#include <string>

namespace LMCommon {

class ModelFactoryError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedModelType,
    unsupportedProcessorType,
    configurationFileError,
    configurationDecodingError,
    invalidConfiguration,
    noModelFactoryAvailable,
  };

  static ModelFactoryError unsupportedModelType(const std::string& type);
  static ModelFactoryError unsupportedProcessorType(const std::string& type);
  // `underlying` is the description of the read error.
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                  const std::string& underlying);
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                      const DecodingError& error);
  static ModelFactoryError invalidConfiguration(const std::string& message);
  static ModelFactoryError noModelFactoryAvailable();

  Kind kind() const { return kind_; }
  const std::string& errorDescription() const { return description_; }

 private:
  ModelFactoryError(Kind kind, std::string description);
  Kind kind_;
  std::string description_;
};

// "Type mismatch at 'a.b'", "Missing value at 'a.b'", "Missing field 'a.b'",
// "Invalid JSON", "Invalid data at 'a.b': <what is wrong with it>".
std::string decodingErrorText(const DecodingError& error);

}  // namespace LMCommon
