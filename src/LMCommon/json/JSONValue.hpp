// The helper runtime's closed model of one JSON value, used for tool-call
// arguments and tool definitions. Integers and doubles stay distinct cases.
// Objects keep their members in the order they were read, so a document
// passes through unchanged (a chat template renders a tool's schema as its
// caller wrote it); equality and hashing ignore that order. Converts to and
// from plain values and reads and writes JSON text.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <jsontext/OrderedMembers.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace LMCommon {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = jsontext::OrderedMembers<JSONValue>;
  struct Null {};

  // Cases in declaration order.
  enum class Kind { boolean, integer, number, string, array, object, null };

  // Nesting deeper than this is refused when decoding, so a hostile document
  // cannot exhaust the stack.
  static constexpr int maximumDepth = 512;

  JSONValue() : storage_(Null{}) {}
  JSONValue(Null) : storage_(Null{}) {}
  JSONValue(bool v) : storage_(v) {}
  JSONValue(std::int64_t v) : storage_(v) {}
  JSONValue(int v) : storage_(static_cast<std::int64_t>(v)) {}
  JSONValue(double v) : storage_(v) {}
  JSONValue(std::string v) : storage_(std::move(v)) {}
  JSONValue(const char* v) : storage_(std::string(v)) {}
  JSONValue(Array v) : storage_(std::move(v)) {}
  JSONValue(Object v) : storage_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  const bool* boolValue() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* intValue() const { return std::get_if<std::int64_t>(&storage_); }
  const double* doubleValue() const { return std::get_if<double>(&storage_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
  const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
  const Object* objectValue() const { return std::get_if<Object>(&storage_); }
  Array* arrayValue() { return std::get_if<Array>(&storage_); }
  Object* objectValue() { return std::get_if<Object>(&storage_); }

  // Plain value -> JSONValue. Whole doubles within the 64-bit range become
  // integers; booleans never become numbers. Never fails.
  static JSONValue fromPlainValue(const PlainValue& plain);
  PlainValue plainValue() const;

  // JSON-schema description of the value's shape.
  PlainValue inferredSchema() const;

  // Decodes a parsed JSON document (by the same rules as JSON text). Throws
  // DecodingError on nesting past maximumDepth.
  static JSONValue decode(const PlainValue& json);
  // Parses JSON text. Throws DecodingError on malformed text.
  static JSONValue parse(std::string_view text);

  // JSON form; throws EncodingError for a double that is not finite.
  PlainValue toJSON() const;
  std::string encode() const { return toJSON().dump(); }

  friend bool operator==(const JSONValue& a, const JSONValue& b);
  std::size_t hash() const;

 private:
  std::variant<bool, std::int64_t, double, std::string, Array, Object, Null> storage_;
};

using JSONObject = JSONValue::Object;

std::size_t hashJSONObject(const JSONObject& object);
bool equalJSONObjects(const JSONObject& a, const JSONObject& b);

// Combines a hash into a running seed.
inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::JSONValue> {
  std::size_t operator()(const LMCommon::JSONValue& v) const { return v.hash(); }
};
