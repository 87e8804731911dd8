// The application's JSON coders. Records write their members by their
// lowerCamelCase names through a JSONEncoder and read them through a
// JSONDecoder; the snake-case pair converts those names on the wire (engines,
// the database, the maker's server, the local server) and sorts object keys.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace OrvaneCore {

using JSON = nlohmann::ordered_json;
using Date = std::chrono::system_clock::time_point;

// Raised when JSON cannot be read into a record; description() is the text
// shown to developers and logs.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { dataCorrupted, typeMismatch, keyNotFound, valueNotFound };

  DecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  static DecodingError dataCorrupted(const std::string& d) { return {Kind::dataCorrupted, d}; }
  static DecodingError typeMismatch(const std::string& d) { return {Kind::typeMismatch, d}; }
  static DecodingError keyNotFound(const std::string& key) {
    return {Kind::keyNotFound, "No value associated with key \"" + key + "\"."};
  }
  static DecodingError valueNotFound(const std::string& key) {
    return {Kind::valueNotFound, "Expected a value for key \"" + key + "\" but found null."};
  }

  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
};

enum class JSONKeyStyle {
  memberNames,  // keys are the records' lowerCamelCase member names
  snakeCase,    // "contextLength" is written and read as "context_length"
};

// "contextLength" -> "context_length", "modelID" -> "model_id",
// "mmprojURL" -> "mmproj_url", "URLSession" -> "url_session". A run of capitals
// is one word, except that its last capital starts the next word when a
// lowercase letter follows it.
std::string snakeCaseKey(std::string_view memberName);

// ISO-8601 date-time in UTC with whole seconds: "2024-05-01T12:30:00Z".
std::string iso8601Text(Date date);
// Reads "YYYY-MM-DDTHH:MM:SS" with optional fractional seconds and a zone of
// "Z" or "+HH:MM"/"-HH:MM" (also "+HHMM"); nothing when the text is not one.
std::optional<Date> parseISO8601(std::string_view text);

class JSONEncoder;
class JSONDecoder;

// A type that writes itself through an encoder: ADL-found
// `JSON toJSON(const T&, const JSONEncoder&)`.
template <class T>
concept EncodesWithCoder = requires(const T& v, const JSONEncoder& e) {
  { toJSON(v, e) } -> std::same_as<JSON>;
};
// A type that reads itself through a decoder: ADL-found
// `void fromJSON(const JSON&, const JSONDecoder&, T&)`.
template <class T>
concept DecodesWithCoder = requires(const JSON& j, const JSONDecoder& d, T& v) {
  fromJSON(j, d, v);
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

class JSONEncoder {
 public:
  JSONKeyStyle keyStyle = JSONKeyStyle::memberNames;
  bool sortedKeys = false;
  bool prettyPrinted = false;

  // The key under which a record member is written.
  std::string key(std::string_view memberName) const;

  // One value as a JSON tree. Records go through their toJSON, dates become
  // ISO-8601 strings, optionals null, vectors arrays, and string-keyed maps
  // objects whose keys are data and so are never converted.
  template <class T>
  JSON value(const T& v) const {
    if constexpr (std::is_same_v<T, Date>) {
      return iso8601Text(v);
    } else if constexpr (detail::IsOptional<T>::value) {
      return v ? value(*v) : JSON(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
      JSON out = JSON::array();
      for (const auto& e : v) out.push_back(value(e));
      return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
      JSON out = JSON::object();
      for (const auto& [k, e] : v) out[k] = value(e);
      return out;
    } else if constexpr (EncodesWithCoder<T>) {
      return toJSON(v, *this);
    } else {
      return JSON(v);
    }
  }

  // Adds `memberName: value` to a record's object under this coder's key;
  // an empty optional member is left out rather than written as null.
  template <class T>
  void put(JSON& object, std::string_view memberName, const T& v) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (!v) return;
    }
    object[key(memberName)] = value(v);
  }

  // The text of a tree: compact unless prettyPrinted, every object's keys
  // sorted by code point when sortedKeys.
  std::string text(const JSON& tree) const;

  template <class T>
  std::string encode(const T& v) const {
    return text(value(v));
  }
};

class JSONDecoder {
 public:
  JSONKeyStyle keyStyle = JSONKeyStyle::memberNames;

  std::string key(std::string_view memberName) const;

  // The member's value in a record's object, or nullptr when the key is
  // missing. Throws typeMismatch when `object` is not an object.
  const JSON* find(const JSON& object, std::string_view memberName) const;

  // One value from a JSON tree; the counterpart of JSONEncoder::value.
  // Booleans, numbers and strings must have exactly that JSON type.
  template <class T>
  T value(const JSON& j) const {
    if constexpr (std::is_same_v<T, Date>) {
      if (!j.is_string()) throw DecodingError::typeMismatch("Expected a date string.");
      auto d = parseISO8601(j.get_ref<const std::string&>());
      if (!d) throw DecodingError::dataCorrupted("Expected date string to be ISO8601-formatted.");
      return *d;
    } else if constexpr (detail::IsOptional<T>::value) {
      if (j.is_null()) return T{};
      return T{value<typename T::value_type>(j)};
    } else if constexpr (detail::IsVector<T>::value) {
      if (!j.is_array()) throw DecodingError::typeMismatch("Expected an array.");
      T out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(value<typename T::value_type>(e));
      return out;
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!j.is_object()) throw DecodingError::typeMismatch("Expected an object.");
      T out;
      for (auto it = j.begin(); it != j.end(); ++it) out.emplace(it.key(), value<typename T::mapped_type>(it.value()));
      return out;
    } else if constexpr (DecodesWithCoder<T>) {
      T out{};
      fromJSON(j, *this, out);
      return out;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) throw DecodingError::typeMismatch("Expected a Boolean.");
      return j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!j.is_number_integer()) throw DecodingError::typeMismatch("Expected an integer.");
      return checkedInteger<T>(j);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) throw DecodingError::typeMismatch("Expected a number.");
      return j.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) throw DecodingError::typeMismatch("Expected a string.");
      return j.get<std::string>();
    } else {
      try {
        return j.get<T>();
      } catch (const nlohmann::json::exception& e) {
        throw DecodingError::typeMismatch(e.what());
      }
    }
  }

  // A required member: keyNotFound when missing, valueNotFound when null.
  template <class T>
  T field(const JSON& object, std::string_view memberName) const {
    const JSON* j = find(object, memberName);
    if (j == nullptr) throw DecodingError::keyNotFound(key(memberName));
    if (j->is_null()) throw DecodingError::valueNotFound(key(memberName));
    return value<T>(*j);
  }

  // An optional member: nothing when missing or null.
  template <class T>
  std::optional<T> optionalField(const JSON& object, std::string_view memberName) const {
    const JSON* j = find(object, memberName);
    if (j == nullptr || j->is_null()) return std::nullopt;
    return value<T>(*j);
  }

  // Parses text (dataCorrupted when it is not JSON) and reads one value.
  template <class T>
  T decode(std::string_view text) const {
    return value<T>(parse(text));
  }

  // Deepest nesting of arrays and objects that parse accepts.
  static constexpr std::size_t maxNestingDepth = 512;
  static JSON parse(std::string_view text);

 private:
  template <class T>
  static T checkedInteger(const JSON& j) {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw DecodingError::dataCorrupted("Number does not fit.");
      return static_cast<T>(u);
    }
    auto s = j.get<std::int64_t>();
    if (!std::in_range<T>(s)) throw DecodingError::dataCorrupted("Number does not fit.");
    return static_cast<T>(s);
  }
};

// The coders of records sent to engines, stored as JSON in the database and
// exchanged with the maker's server and the local server. Each call makes a
// fresh coder.
JSONEncoder makeSnakeCaseJSONEncoder();
JSONDecoder makeSnakeCaseJSONDecoder();

}  // namespace OrvaneCore
