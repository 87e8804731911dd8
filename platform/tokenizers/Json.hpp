// Small helpers for reading tokenizer JSON files with clear errors.
#pragma once

#include <tokenizers/Regex.hpp>
#include <tokenizers/TokenizerError.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace tokenizers::json {

using Json = nlohmann::json;

// A missing or null field gives the fallback, and so does a `j` that is no object, because find()
// then returns end(). A value of another type throws instead of being converted.
inline std::string str(const Json& j, const char* key, const std::string& fallback = {}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string())
    throw TokenizerError(TokenizerError::Kind::Format, std::string("field '") + key + "' must be a string");
  return it->get<std::string>();
}

inline bool boolean(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean())
    throw TokenizerError(TokenizerError::Kind::Format, std::string("field '") + key + "' must be a boolean");
  return it->get<bool>();
}

// Takes integers only: 1.0 in the file is a floating-point number and throws.
inline long long integer(const Json& j, const char* key, long long fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_number_integer())
    throw TokenizerError(TokenizerError::Kind::Format, std::string("field '") + key + "' must be an integer");
  return it->get<long long>();
}

// Only a missing key throws; a null value is returned for the caller to judge. The reference
// points into `j`, which must outlive it.
inline const Json& required(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw TokenizerError(TokenizerError::Kind::Format, std::string("missing field '") + key + "'");
  return *it;
}

// {"String": "..."} or {"Regex": "..."}.
inline Pattern pattern(const Json& j) {
  const Json& p = required(j, "pattern");
  if (p.is_object()) {
    // contains() must come first, since operator[] on a const object requires the key to exist.
    // "String" wins if both are present.
    if (p.contains("String") && p["String"].is_string()) return Pattern::literal(p["String"].get<std::string>());
    if (p.contains("Regex") && p["Regex"].is_string()) return Pattern::regex(p["Regex"].get<std::string>());
  }
  throw TokenizerError(TokenizerError::Kind::Format, "field 'pattern' must hold \"String\" or \"Regex\"");
}

}  // namespace tokenizers::json
