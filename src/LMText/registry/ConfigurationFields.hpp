// Readers of single config.json members shared by the text families'
// configuration records: each throws LMCommon::DecodingError naming the key
// when the value is missing (where required) or of the wrong type.
#pragma once

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace LMText::ConfigurationFields {

namespace decoding = LMCommon::ConfigurationDecoding;

// Any finite JSON number that fits a 32-bit float, narrowed to one. config.json
// is read as JSON5, so NaN and Infinity arrive as numbers; a model built with
// them would compute nothing but NaN.
inline float readFloat(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_number()) throw LMCommon::DecodingError::typeMismatch(path, "Float");
  const double v = value.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
    throw LMCommon::DecodingError::dataCorrupted(path, (path.empty() ? std::string("The value") : path.back()) +
                                                           " must be a finite number within the Float range");
  return static_cast<float>(v);
}

inline bool readBool(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_boolean()) throw LMCommon::DecodingError::typeMismatch(path, "Bool");
  return value.get<bool>();
}

inline std::int64_t requiredInt(const LMCommon::PlainValue& json, const std::string& key) {
  return decoding::readInt(decoding::requireMember(json, key, {}), {key});
}

inline float requiredFloat(const LMCommon::PlainValue& json, const std::string& key) {
  return readFloat(decoding::requireMember(json, key, {}), {key});
}

inline bool requiredBoolean(const LMCommon::PlainValue& json, const std::string& key) {
  return readBool(decoding::requireMember(json, key, {}), {key});
}

inline std::string requiredText(const LMCommon::PlainValue& json, const std::string& key) {
  return decoding::readString(decoding::requireMember(json, key, {}), {key});
}

// A JSON array of numbers, each read as readFloat does.
inline std::vector<float> readFloatList(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Float>");
  std::vector<float> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(readFloat(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

// A JSON array of strings.
inline std::vector<std::string> readStringList(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<String>");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(decoding::readString(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

// A JSON array of integers.
inline std::vector<std::int64_t> readIntegerList(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Int>");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(decoding::readInt(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

// Nothing when the key is absent, else the member read by `read`.
template <class T, class Read>
std::optional<T> optional(const LMCommon::PlainValue& json, const std::string& key, Read read) {
  const LMCommon::PlainValue* value = decoding::optionalMember(json, key);
  if (!value) return std::nullopt;
  return read(*value, decoding::Path{key});
}

}  // namespace LMText::ConfigurationFields
