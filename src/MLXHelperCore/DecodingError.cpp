/*
 * Turns JSON text into a document and takes typed values out of it, reporting each failure as a
 * DecodingError that carries its coding path. Text goes through parseJSONDocument, then a
 * KeyedReader is set on the top-level object and hands out members or nested readers whose paths
 * grow by one step per level. The keyed reads settle absence and null first and leave the type
 * check to the free read functions, which share mismatch for their wording. Readers hold a pointer
 * into the document and never copy it, so the document must outlive them.
 */
#include "MLXHelperCore/DecodingError.hpp"

#include <jsontext/Parse.hpp>

#include <limits>

namespace MLXHelperCore {

namespace {

const char* typeName(ExpectedType t) {
  switch (t) {
    case ExpectedType::string: return "String";
    case ExpectedType::boolean: return "Bool";
    case ExpectedType::int64: return "Int64";
    case ExpectedType::uint64: return "UInt64";
    case ExpectedType::double_: return "Double";
    case ExpectedType::array: return "Array";
    case ExpectedType::object: return "Dictionary";
    case ExpectedType::any: return "value";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a usable
  // word.
  return "value";
}

const char* foundName(const Document& v) {
  switch (v.type()) {
    case Document::value_t::null: return "null";
    case Document::value_t::boolean: return "a boolean";
    case Document::value_t::string: return "a string";
    case Document::value_t::array: return "an array";
    case Document::value_t::object: return "a dictionary";
    // Signed, unsigned and floating-point values are separate kinds in the library; all of them
    // get the same wording.
    default: return "a number";
  }
}

// Joins the steps with dots and prints an index as its bare number rather than its "Index n" name:
// the key "messages", index 2 and the key "content" give "messages.2.content". The empty path
// gives an empty string.
std::string pathText(const CodingPath& path) {
  std::string s;
  for (const auto& k : path) {
    if (!s.empty()) s.push_back('.');
    s += k.index ? std::to_string(*k.index) : k.name;
  }
  return s;
}

[[noreturn]] void mismatch(const CodingPath& path, ExpectedType expected, const Document& found) {
  throw DecodingError(
      DecodingError::Kind::typeMismatch, path,
      std::string("Expected to decode ") + typeName(expected) + " but found " + foundName(found) + " instead.",
      expected);
}

}  // namespace

// The what() text puts the path before the description, or is the description alone when the path
// text is empty. The base class is initialised first, so path and description are still intact
// there and may be moved into the members afterwards.
DecodingError::DecodingError(Kind kind, CodingPath path, std::string description, ExpectedType expected)
    : std::runtime_error(pathText(path).empty() ? description : pathText(path) + ": " + description),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)),
      expected_(expected) {}

DecodingError DecodingError::keyNotFound(CodingPath path, const std::string& key) {
  path.push_back(CodingKey::named(key));
  return DecodingError(Kind::keyNotFound, std::move(path), "No value associated with key \"" + key + "\".");
}

DecodingError DecodingError::typeMismatch(CodingPath path, ExpectedType expected) {
  return DecodingError(Kind::typeMismatch, std::move(path),
                       std::string("Expected to decode ") + typeName(expected) + " but found another type instead.",
                       expected);
}

DecodingError DecodingError::valueNotFound(CodingPath path, ExpectedType expected) {
  return DecodingError(Kind::valueNotFound, std::move(path),
                       std::string("Expected ") + typeName(expected) + " value but found null instead.", expected);
}

DecodingError DecodingError::dataCorrupted(CodingPath path, std::string description) {
  return DecodingError(Kind::dataCorrupted, std::move(path), std::move(description));
}

// The depth check below and the parser library must agree on the limit. The error message spells
// the number out as well, so a new limit has to be changed there too.
static_assert(maxJSONNestingDepth == jsontext::maximumDepth);

Document parseJSONDocument(std::string_view text) {
  // Has to come before the parse, since the check works on the raw text and parseOrdered builds
  // the tree.
  if (jsontext::nestsDeeperThan(text, maxJSONNestingDepth))
    throw DecodingError::dataCorrupted(
        {}, "The given data was not valid JSON: arrays and objects are nested more than 512 levels deep.");
  try {
    return jsontext::parseOrdered(text);
  } catch (const nlohmann::json::exception&) {
    throw DecodingError::dataCorrupted({}, "The given data was not valid JSON.");
  }
}

CodingPath appended(const CodingPath& path, CodingKey key) {
  CodingPath p = path;
  p.push_back(std::move(key));
  return p;
}

std::string readString(const Document& v, const CodingPath& path) {
  if (!v.is_string()) mismatch(path, ExpectedType::string, v);
  return v.get<std::string>();
}

bool readBool(const Document& v, const CodingPath& path) {
  if (!v.is_boolean()) mismatch(path, ExpectedType::boolean, v);
  return v.get<bool>();
}

// A value such as 1.0 or 1e3 is held as floating point and is refused as a mismatch, even though
// it is a whole number.
std::int64_t readInt(const Document& v, const CodingPath& path) {
  // Only numbers written without fraction or exponent, within the signed
  // 64-bit range, are integers.
  if (v.is_number_integer()) {
    // The library keeps signed and unsigned integers apart, and is_number_integer() is true for
    // both. The range must be checked before the cast: 9223372036854775807 passes, while
    // 9223372036854775808 is a mismatch instead of turning negative.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        mismatch(path, ExpectedType::int64, v);
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  mismatch(path, ExpectedType::int64, v);
}

// Accepts integers as well as fractions, so 1 reads as 1.0; very large integers are rounded to the
// nearest double.
double readDouble(const Document& v, const CodingPath& path) {
  if (!v.is_number()) mismatch(path, ExpectedType::double_, v);
  return v.get<double>();
}

// Stops at the first bad element and names it by index. For ["a", null] under "stop" the error is
// at "stop.1". An empty array gives an empty list.
std::vector<std::string> readStringList(const Document& v, const CodingPath& path) {
  if (!v.is_array()) mismatch(path, ExpectedType::array, v);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& e = v[i];
    auto p = appended(path, CodingKey::at(static_cast<std::int64_t>(i)));
    // Tested before readString, which would report a null as a type mismatch rather than a missing
    // value.
    if (e.is_null()) throw DecodingError::valueNotFound(p, ExpectedType::string);
    out.push_back(readString(e, p));
  }
  return out;
}

// Null and a wrong type are told apart: null is valueNotFound, anything else that is not an object
// is typeMismatch. The checks use path_, because path has already been moved from.
KeyedReader::KeyedReader(const Document& object, CodingPath path) : object_(&object), path_(std::move(path)) {
  if (object.is_null()) throw DecodingError::valueNotFound(path_, ExpectedType::object);
  if (!object.is_object()) mismatch(path_, ExpectedType::object, object);
}

KeyedReader KeyedReader::topLevel(const Document& document) { return KeyedReader(document, {}); }

// The returned pointer leads into the document itself, and is null only when the key is absent; a
// member holding null gives a valid pointer.
const Document* KeyedReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

bool KeyedReader::contains(std::string_view key) const { return find(key) != nullptr; }

bool KeyedReader::hasValue(std::string_view key) const {
  auto v = find(key);
  return v && !v->is_null();
}

CodingPath KeyedReader::pathFor(std::string_view key) const {
  return appended(path_, CodingKey::named(std::string(key)));
}

// Only absence and null give nothing. A member of the wrong type still throws, so a caller's
// mistake is not taken for an omitted option; the other optional reads follow the same rule.
std::optional<std::string> KeyedReader::optionalString(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return readString(*v, pathFor(key));
}

std::optional<bool> KeyedReader::optionalBool(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return readBool(*v, pathFor(key));
}

std::optional<std::int64_t> KeyedReader::optionalInt(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return readInt(*v, pathFor(key));
}

std::optional<double> KeyedReader::optionalDouble(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return readDouble(*v, pathFor(key));
}

std::optional<std::vector<std::string>> KeyedReader::optionalStringList(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return readStringList(*v, pathFor(key));
}

const Document& KeyedReader::required(std::string_view key, ExpectedType expected) const {
  auto v = find(key);
  // Passes the object's own path, since keyNotFound appends the key itself; pathFor(key) here
  // would name the key twice.
  if (!v) throw DecodingError::keyNotFound(path_, std::string(key));
  if (v->is_null()) throw DecodingError::valueNotFound(pathFor(key), expected);
  return *v;
}

// The expected type given to required() only words the null error; readString does the type check.
std::string KeyedReader::requiredString(std::string_view key) const {
  return readString(required(key, ExpectedType::string), pathFor(key));
}

// The nested reader points into the same document and carries the longer path, so errors below it
// name the full route. A member that is present but not an object is refused by the constructor.
std::optional<KeyedReader> KeyedReader::optionalObject(std::string_view key) const {
  auto v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return KeyedReader(*v, pathFor(key));
}

KeyedReader KeyedReader::requiredObject(std::string_view key) const {
  return KeyedReader(required(key, ExpectedType::object), pathFor(key));
}

}  // namespace MLXHelperCore
