/*
 * Turns single JSON values into typed C++ values, reporting a failure as a DecodingError that
 * carries the caller's path. Nothing here keeps state: callers pass the path down and extend it
 * with appending as they descend. The member lookups return references or pointers into the object
 * they are given, so that object must outlive their result.
 */
#include <LMCommon/json/ConfigurationDecoding.hpp>

#include <cmath>
#include <limits>

namespace LMCommon::ConfigurationDecoding {

// A number that is fractional or out of range is dataCorrupted, while a value that is no number at
// all is a typeMismatch.
std::int64_t readInt(const PlainValue& value, const Path& path) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // Unsigned values are compared before the cast: 9223372036854775808 would otherwise turn
  // negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    throw DecodingError::dataCorrupted(path, "Parsed JSON number <" + value.dump() + "> does not fit in Int.");
  }
  if (value.is_number_float()) {
    // 4.0 gives 4, but 4.5, NaN and the infinities throw. The lower bound is inclusive because
    // -2^63 is exactly an int64.
    double d = value.get<double>();
    // 2^63 is the first double past the int64 range.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
    throw DecodingError::dataCorrupted(path, "Parsed JSON number <" + value.dump() + "> does not fit in Int.");
  }
  throw DecodingError::typeMismatch(path, "Int");
}

std::string readString(const PlainValue& value, const Path& path) {
  if (!value.is_string()) throw DecodingError::typeMismatch(path, "String");
  return value.get<std::string>();
}

void requireObject(const PlainValue& value, const Path& path) {
  if (!value.is_object()) throw DecodingError::typeMismatch(path, "Dictionary");
}

// A missing key is reported at the path of the object, with the key held separately; a null is
// reported at the path extended by the key.
const PlainValue& requireMember(const PlainValue& object, const std::string& key, const Path& path) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodingError::keyNotFound(path, key);
  if (it->is_null())
    throw DecodingError(DecodingError::Kind::valueNotFound, appending(path, key), "Expected a value but found null");
  return *it;
}

const PlainValue* optionalMember(const PlainValue& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace LMCommon::ConfigurationDecoding
