// One arbitrary JSON value: tool definitions, tool-call arguments, response
// schemas and chat-template arguments. Compares and hashes by value, writes
// itself compactly with sorted keys, and converts to the plain values the chat
// template reads with its members in the caller's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <jsontext/OrderedMembers.hpp>
#include <nlohmann/json.hpp>

#include "MLXHelperCore/DecodingError.hpp"

namespace MLXHelperCore {

class JSONWriter;

// The plain-value form handed to the chat-template renderer: a JSON tree in
// which null stands for the renderer's null marker (distinct from absence).
using SendableValue = nlohmann::ordered_json;

class JSON {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JSON>;
  using Object = jsontext::OrderedMembers<JSON>;
  // The order of the alternatives is the order of the cases; hashing feeds it.
  using Storage = std::variant<Null, bool, std::int64_t, double, std::string, Array, Object>;

  JSON() : v_(Null{}) {}
  JSON(std::nullptr_t) : v_(Null{}) {}
  JSON(bool b) : v_(b) {}
  JSON(int i) : v_(static_cast<std::int64_t>(i)) {}
  JSON(std::int64_t i) : v_(i) {}
  JSON(double d) : v_(d) {}
  JSON(const char* s) : v_(std::string(s)) {}
  JSON(std::string s) : v_(std::move(s)) {}
  JSON(Array a) : v_(std::move(a)) {}
  JSON(Object o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  std::size_t caseIndex() const { return v_.index(); }
  bool isNull() const { return std::holds_alternative<Null>(v_); }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  // The members when this is an object.
  std::optional<Object> objectValue() const;

  // Compact JSON text with sorted keys and "/" unescaped; "null" when some
  // double in the value is not finite.
  std::string serialized() const;

  // Reads one JSON document; throws DecodingError when the text is not JSON.
  static JSON parse(std::string_view text);

  // Reads a value out of a decoded document, at the given coding path.
  static JSON fromDocument(const Document& v, const CodingPath& path = {});

  SendableValue sendableValue() const;

  // Writes the value; a non-finite double makes the writer throw.
  void encode(JSONWriter& w) const;

  friend bool operator==(const JSON& a, const JSON& b);
  std::size_t hash() const;

 private:
  Storage v_;
};

}  // namespace MLXHelperCore

template <>
struct std::hash<MLXHelperCore::JSON> {
  std::size_t operator()(const MLXHelperCore::JSON& j) const { return j.hash(); }
};
