// Decoding of Engine API request bodies: the error that names what was wrong
// and where (the coding path), the bounded JSON document reader, and a keyed
// reader that request records use to take their members in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace MLXHelperCore {

// A decoded request body. Objects keep their members in the order the caller
// wrote them, so values handed on (tool definitions, arguments) reach the chat
// template as the caller built them.
using Document = nlohmann::ordered_json;

// One step of a coding path: an object key or an array index.
struct CodingKey {
  std::string name;
  std::optional<std::int64_t> index;

  static CodingKey named(std::string n) { return {std::move(n), std::nullopt}; }
  static CodingKey at(std::int64_t i) { return {"Index " + std::to_string(i), i}; }
  bool operator==(const CodingKey&) const = default;
};

using CodingPath = std::vector<CodingKey>;

// The type a decoder expected where it failed.
enum class ExpectedType { string, boolean, int64, uint64, double_, array, object, any };

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

  DecodingError(Kind kind, CodingPath path, std::string description, ExpectedType expected = ExpectedType::any);

  static DecodingError keyNotFound(CodingPath path, const std::string& key);
  static DecodingError typeMismatch(CodingPath path, ExpectedType expected);
  static DecodingError valueNotFound(CodingPath path, ExpectedType expected);
  static DecodingError dataCorrupted(CodingPath path, std::string description);

  Kind kind() const { return kind_; }
  // For keyNotFound the path ends with the missing key.
  const CodingPath& codingPath() const { return path_; }
  const std::string& description() const { return description_; }
  ExpectedType expectedType() const { return expected_; }

 private:
  Kind kind_;
  CodingPath path_;
  std::string description_;
  ExpectedType expected_;
};

// Deepest nesting of arrays and objects that a request body may have. Deeper
// bodies are refused before any tree is built, so that a hostile body cannot
// exhaust the stack of the recursive walks over decoded values.
inline constexpr std::size_t maxJSONNestingDepth = 512;

// Parses a whole document. Invalid JSON and too deep nesting are
// data-corrupted errors at the empty path.
Document parseJSONDocument(std::string_view text);

// Read access to the members of one JSON object, tracking the coding path.
// Absent and null members count as absent for the optional reads.
class KeyedReader {
 public:
  KeyedReader(const Document& object, CodingPath path);

  // Reads the top level of a decoded body, which must be an object.
  static KeyedReader topLevel(const Document& document);

  bool contains(std::string_view key) const;  // present, possibly null
  bool hasValue(std::string_view key) const;  // present and not null
  const Document* find(std::string_view key) const;
  CodingPath pathFor(std::string_view key) const;
  const CodingPath& path() const { return path_; }

  std::optional<std::string> optionalString(std::string_view key) const;
  std::optional<bool> optionalBool(std::string_view key) const;
  std::optional<std::int64_t> optionalInt(std::string_view key) const;
  std::optional<double> optionalDouble(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalStringList(std::string_view key) const;

  std::string requiredString(std::string_view key) const;
  // The member, which must be present and not null.
  const Document& required(std::string_view key, ExpectedType expected) const;
  // The member as a nested object reader; absent or null gives nothing.
  std::optional<KeyedReader> optionalObject(std::string_view key) const;
  KeyedReader requiredObject(std::string_view key) const;

 private:
  const Document* object_;
  CodingPath path_;
};

// Typed reads of a single value at a path; they throw typeMismatch.
std::string readString(const Document& v, const CodingPath& path);
bool readBool(const Document& v, const CodingPath& path);
std::int64_t readInt(const Document& v, const CodingPath& path);
double readDouble(const Document& v, const CodingPath& path);
std::vector<std::string> readStringList(const Document& v, const CodingPath& path);

CodingPath appended(const CodingPath& path, CodingKey key);

}  // namespace MLXHelperCore
