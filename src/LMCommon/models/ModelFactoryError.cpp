/*
 * Builds the fixed texts of model loading errors. The static functions pair a kind with its
 * finished message through the private constructor, and a decoding error is first reduced to a
 * short phrase, with its dotted path where it has one, before the message embeds it.
 */
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMCommon {

namespace {
// Puts a dot before a component only once there is text, so {"a", "b"} gives "a.b" and an empty
// path gives an empty string.
std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& component : path) {
    if (!out.empty()) out += '.';
    out += component;
  }
  return out;
}
}  // namespace

std::string decodingErrorText(const DecodingError& error) {
  const auto& path = error.codingPath();
  switch (error.kind()) {
    case DecodingError::Kind::typeMismatch: return "Type mismatch at '" + joined(path) + "'";
    case DecodingError::Kind::valueNotFound: return "Missing value at '" + joined(path) + "'";
    case DecodingError::Kind::keyNotFound: {
      // The missing key is held apart from the path, so it is added to a copy: path {"a"} and key
      // "b" give 'a.b'.
      auto full = path;
      full.push_back(error.missingKey());
      return "Missing field '" + joined(full) + "'";
    }
    case DecodingError::Kind::dataCorrupted:
      // With no path there is no value to point at, so the description is left out too.
      if (path.empty()) return "Invalid JSON";
      // The description says what is wrong with the value ("... got 'bogus'").
      return "Invalid data at '" + joined(path) + "'" +
             (error.description().empty() ? std::string() : ": " + error.description());
  }
  // Reached only for a kind that no case above names, since every case returns.
  return error.what();
}

// The base class copies the text first, as bases are initialised before members; only then is the
// parameter moved into description_, so what() and errorDescription() give the same text.
ModelFactoryError::ModelFactoryError(Kind kind, std::string description)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
  return {Kind::unsupportedModelType, "Unsupported model type: " + type};
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
  return {Kind::unsupportedProcessorType, "Unsupported processor type: " + type};
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                            const std::string& underlying) {
  return {Kind::configurationFileError, "Error reading '" + file + "' for model '" + model + "': " + underlying};
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file, const std::string& model,
                                                                const DecodingError& error) {
  return {Kind::configurationDecodingError,
          "Failed to parse " + file + " for model '" + model + "': " + decodingErrorText(error)};
}

ModelFactoryError ModelFactoryError::invalidConfiguration(const std::string& message) {
  return {Kind::invalidConfiguration, "Invalid model configuration: " + message};
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return {Kind::noModelFactoryAvailable, "No model factory available via ModelFactoryRegistry"};
}

}  // namespace LMCommon
