// A loosely typed configuration value: a string, an integer, a float, a list
// of integers or of floats, or a Boolean, as the entries of "rope_scaling"
// and similar dictionaries are written. Readings give typed views or nothing.
#pragma once

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace LMCommon {

class StringOrNumber {
 public:
  enum class Kind { string, int_, float_, ints, floats, bool_ };

  static StringOrNumber string(std::string value) { return StringOrNumber(std::in_place_index<0>, std::move(value)); }
  static StringOrNumber integer(std::int64_t value) { return StringOrNumber(std::in_place_index<1>, value); }
  static StringOrNumber floating(float value) { return StringOrNumber(std::in_place_index<2>, value); }
  static StringOrNumber ints(std::vector<std::int64_t> value) {
    return StringOrNumber(std::in_place_index<3>, std::move(value));
  }
  static StringOrNumber floats(std::vector<float> value) {
    return StringOrNumber(std::in_place_index<4>, std::move(value));
  }
  static StringOrNumber boolean(bool value) { return StringOrNumber(std::in_place_index<5>, value); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The text of the `string` case, else nullptr.
  const std::string* stringValue() const { return std::get_if<0>(&value_); }

  std::optional<std::int64_t> asInt() const;
  std::optional<std::vector<std::int64_t>> asInts() const;
  std::optional<float> asFloat() const;
  std::optional<std::vector<float>> asFloats() const;

  // Tries, in order: integer, float, integer list, float list, Boolean,
  // string. Only JSON integers (no fraction or exponent written) count as
  // integers. A value that is none of these (an object, null) fails with the
  // string attempt's type mismatch.
  static StringOrNumber decode(const PlainValue& json, const std::vector<std::string>& codingPath);
  PlainValue encode() const;

  // Same case and equal payloads; a NaN float is never equal.
  friend bool operator==(const StringOrNumber& a, const StringOrNumber& b) { return a.value_ == b.value_; }

 private:
  using Value = std::variant<std::string, std::int64_t, float, std::vector<std::int64_t>, std::vector<float>, bool>;
  template <std::size_t I, class Payload>
  StringOrNumber(std::in_place_index_t<I> index, Payload&& payload) : value_(index, std::forward<Payload>(payload)) {}
  Value value_;
};

// A JSON object of StringOrNumber values, such as a "rope_scaling" entry.
std::map<std::string, StringOrNumber> decodeStringOrNumberMap(const PlainValue& json,
                                                              const std::vector<std::string>& codingPath);
// The same map as a JSON object.
PlainValue encodeStringOrNumberMap(const std::map<std::string, StringOrNumber>& map);

}  // namespace LMCommon
