// Small typed readers over a parsed JSON document that throw DecodingError
// with the coding path of the value, shared by the configuration records.
#pragma once

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMCommon::ConfigurationDecoding {

using Path = std::vector<std::string>;

// An integer: a JSON integer, or a float with no fractional part (4.0)
// within the 64-bit range. Booleans are not integers.
std::int64_t readInt(const PlainValue& value, const Path& path);
std::string readString(const PlainValue& value, const Path& path);

// The member `key` of `object`; throws keyNotFound when it is missing and
// valueNotFound when it is null.
const PlainValue& requireMember(const PlainValue& object, const std::string& key, const Path& path);
// The member or nullptr when it is missing or null.
const PlainValue* optionalMember(const PlainValue& object, const std::string& key);

void requireObject(const PlainValue& value, const Path& path);

inline Path appending(Path path, const std::string& key) {
  path.push_back(key);
  return path;
}

}  // namespace LMCommon::ConfigurationDecoding
