// JSONValue: any JSON value held in memory, for the parts of engine traffic
// whose shape is open (tool definitions, schemas, chat-template arguments).
// Integers and fractional numbers are separate cases and never convert.
#pragma once

#include <OrvaneCore/coding/Hashing.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <jsontext/OrderedMembers.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace EngineKit {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  // Members in the order they were read or added, so that tool lists and
  // schemas pass through as their author wrote them. Equality and hashing
  // ignore the order; code that needs an order of its own sorts.
  using Object = jsontext::OrderedMembers<JSONValue>;

  // The cases, in declaration order.
  enum class Kind { bool_, int_, double_, string, array, object, null };

  JSONValue() : storage_(std::monostate{}) {}
  JSONValue(std::nullptr_t) : storage_(std::monostate{}) {}
  template <class B>
  requires std::same_as<B, bool> JSONValue(B b) : storage_(b) {}
  // Integers give `int`, except unsigned values beyond the signed 64-bit
  // range, which can only be held as `double`.
  template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) JSONValue(I i)
      : storage_(integerStorage(i)) {}
  template <class F>
  requires std::floating_point<F> JSONValue(F f) : storage_(static_cast<double>(f)) {}
  JSONValue(char c) : storage_(std::string(1, c)) {}
  JSONValue(const char* s) : storage_(std::string(s)) {}
  JSONValue(std::string s) : storage_(std::move(s)) {}
  JSONValue(std::string_view s) : storage_(std::string(s)) {}
  JSONValue(Array a) : storage_(std::move(a)) {}
  JSONValue(Object o) : storage_(std::move(o)) {}

  static JSONValue null() { return JSONValue(); }
  static JSONValue array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }
  // A name/value list; a name given twice keeps the later value.
  static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // The payload when the value is of that case, else null.
  const bool* boolValue() const { return std::get_if<bool>(&storage_); }
  const std::int64_t* intValue() const { return std::get_if<std::int64_t>(&storage_); }
  const double* doubleValue() const { return std::get_if<double>(&storage_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
  const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
  const Object* objectValue() const { return std::get_if<Object>(&storage_); }

  // Same case and equal payloads: doubles as doubles (0.0 == -0.0, NaN
  // equals nothing), strings by Unicode canonical equivalence.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

  std::size_t hashValue() const;

 private:
  using Storage = std::variant<bool, std::int64_t, double, std::string, Array, Object, std::monostate>;

  template <class I>
  static Storage integerStorage(I i) {
    if (std::in_range<std::int64_t>(i)) return Storage(std::in_place_index<1>, static_cast<std::int64_t>(i));
    return Storage(std::in_place_index<2>, static_cast<double>(i));
  }

  Storage storage_;
};

// Written as the plain JSON value; member names are never converted. Throws
// EncodingError for a non-finite double.
OrvaneCore::JSON toJSON(const JSONValue& v, const OrvaneCore::JSONEncoder& e);
// Read from one JSON value: null, Boolean, a number the reader holds as a
// signed 64-bit integer (`int`), any other number (`double`), string, array,
// object.
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, JSONValue& out);

// Unicode canonical equivalence of two UTF-8 texts, and a hash that agrees
// with it. Invalid UTF-8 compares and hashes by its bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);
std::size_t canonicalHash(std::string_view s);

using OrvaneCore::hashCombine;

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::JSONValue> {
  std::size_t operator()(const EngineKit::JSONValue& v) const { return v.hashValue(); }
};
