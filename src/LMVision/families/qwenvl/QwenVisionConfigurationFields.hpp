// Readers and writers the Qwen vision configuration records share: integer
// lists (and one integer or a list), floating values, nested objects and
// optional members written only when present. Decoding failures are
// LMCommon::DecodingError naming the path.
#pragma once

#include <LMText/registry/ConfigurationFields.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision::QwenVisionFields {

namespace decoding = LMText::ConfigurationFields::decoding;

inline std::vector<std::int64_t> readIntList(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "Array<Int>");
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i)
    out.push_back(decoding::readInt(value[i], decoding::appending(path, "Index " + std::to_string(i))));
  return out;
}

// One integer is a list of one.
inline std::vector<std::int64_t> readIntOrIntList(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (value.is_array()) return readIntList(value, path);
  return {decoding::readInt(value, path)};
}

inline double readDouble(const LMCommon::PlainValue& value, const decoding::Path& path) {
  if (!value.is_number()) throw LMCommon::DecodingError::typeMismatch(path, "Double");
  return value.get<double>();
}

inline const LMCommon::PlainValue& nestedObject(const LMCommon::PlainValue& json, const std::string& key) {
  const LMCommon::PlainValue& nested = decoding::requireMember(json, key, {});
  decoding::requireObject(nested, {key});
  return nested;
}

template <class T>
void putIfPresent(LMCommon::PlainValue& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// A list of one is written as the integer.
inline void putIntOrIntList(LMCommon::PlainValue& out, const char* key,
                            const std::optional<std::vector<std::int64_t>>& value) {
  if (!value) return;
  if (value->size() == 1)
    out[key] = value->front();
  else
    out[key] = *value;
}

}  // namespace LMVision::QwenVisionFields
