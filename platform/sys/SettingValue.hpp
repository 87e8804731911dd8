// One value of the settings store: the kinds the application keeps (Boolean,
// integer, double, string, array, dictionary, data, date; a string list is an
// array of strings), with the
// readings between kinds that a settings reader expects (an integer read as a
// double, a double read as an integer, numbers read as Booleans).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace sys {

class SettingValue;
using Data = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;
using StringList = std::vector<std::string>;
using Array = std::vector<SettingValue>;
using Dictionary = std::map<std::string, SettingValue>;

class SettingValue {
 public:
  enum class Kind { boolean, integer, real, string, array, dictionary, data, date };

  SettingValue(bool v) : value_(v) {}
  SettingValue(int v) : value_(std::int64_t{v}) {}
  SettingValue(std::int64_t v) : value_(v) {}
  SettingValue(double v) : value_(v) {}
  SettingValue(const char* v) : value_(std::string(v)) {}
  SettingValue(std::string v) : value_(std::move(v)) {}
  SettingValue(const StringList& v);
  SettingValue(Array v) : value_(std::move(v)) {}
  SettingValue(Dictionary v) : value_(std::move(v)) {}
  SettingValue(Data v) : value_(std::move(v)) {}
  SettingValue(Date v) : value_(v) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asDouble() const;
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const Array* asArray() const { return std::get_if<Array>(&value_); }
  // Nothing unless every element is a string.
  std::optional<StringList> asStringList() const;
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
  const Data* asData() const { return std::get_if<Data>(&value_); }
  const Date* asDate() const { return std::get_if<Date>(&value_); }

  bool operator==(const SettingValue& other) const;

  // False when a number that is not finite (NaN or an infinity) stands
  // anywhere inside: the file form cannot hold one.
  bool isStorable() const;

  // The file form: JSON's own types for Booleans, numbers (a double always
  // with a fraction or exponent), strings and arrays; one-key objects
  // for the rest: {"$dict": {...}}, {"$data": base64}, {"$date": ISO 8601
  // UTC with nanoseconds}.
  nlohmann::json toJSON() const;
  // Nothing when `json` is not in the file form.
  static std::optional<SettingValue> fromJSON(const nlohmann::json& json);

 private:
  std::variant<bool, std::int64_t, double, std::string, Array, Dictionary, Data, Date> value_;
};

}  // namespace sys
