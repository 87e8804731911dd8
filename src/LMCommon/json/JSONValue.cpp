/*
 * Converts between the variant-backed JSON model and nlohmann trees, and compares, hashes and
 * describes the model's values. Text passes through parse, then decode, then the recursive
 * fromJSON, which carries the nesting depth; fromPlainValue enters the same recursion after
 * handling two kinds itself. On the way out plainValue keeps doubles that are not finite, while
 * toJSON refuses them. Equality and hashing must be changed together, because values that compare
 * equal have to hash equal.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSONValue.hpp>
#include <jsontext/Parse.hpp>

#include <cmath>
#include <functional>

namespace LMCommon {

namespace {

// 2^63 as a double: every double strictly below it and at or above -2^63
// converts to int64 exactly.
constexpr double twoTo63 = 9223372036854775808.0;

// The upper bound is strict because 2^63 itself does not fit and casting it would be undefined,
// while -2^63 is exactly INT64_MIN.
bool wholeInInt64Range(double v) { return std::isfinite(v) && v == std::trunc(v) && v >= -twoTo63 && v < twoTo63; }

JSONValue numberValue(double v) {
  // 2.0 becomes the integer 2 and 1e3 the integer 1000, while 2.5 stays a double. -0.0 also passes
  // the test and becomes the integer 0, without its sign.
  if (wholeInInt64Range(v)) return JSONValue(static_cast<std::int64_t>(v));
  return JSONValue(v);
}

JSONValue fromJSON(const PlainValue& json, int depth) {
  // The root has depth 0 and each container adds one, so a scalar may sit inside 512 containers.
  // The test runs before the value is looked at, which bounds the recursion for scalars and
  // containers alike.
  if (depth > JSONValue::maximumDepth)
    throw DecodingError::dataCorrupted(
        {}, "JSON nesting is deeper than " + std::to_string(JSONValue::maximumDepth) + " levels");
  switch (json.type()) {
    case PlainValue::value_t::null: return JSONValue();
    case PlainValue::value_t::boolean: return JSONValue(json.get<bool>());
    case PlainValue::value_t::number_integer: return JSONValue(json.get<std::int64_t>());
    case PlainValue::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      // Values above INT64_MAX fall back to a double and may be rounded: 9223372036854775809
      // becomes 2^63.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return JSONValue(static_cast<std::int64_t>(u));
      return JSONValue(static_cast<double>(u));
    }
    case PlainValue::value_t::number_float: return numberValue(json.get<double>());
    case PlainValue::value_t::string: return JSONValue(json.get<std::string>());
    case PlainValue::value_t::array: {
      JSONValue::Array items;
      items.reserve(json.size());
      for (const auto& item : json) items.push_back(fromJSON(item, depth + 1));
      return JSONValue(std::move(items));
    }
    case PlainValue::value_t::object: {
      JSONValue::Object members;
      for (const auto& [key, value] : json.items()) members.appendNew(key, fromJSON(value, depth + 1));
      return JSONValue(std::move(members));
    }
    default:
      // Binary and discarded values have no JSON meaning; a plain value of
      // that kind becomes its description, a decoded one is an error.
      throw DecodingError::dataCorrupted({}, "Cannot decode JSON value");
  }
}

}  // namespace

JSONValue JSONValue::fromPlainValue(const PlainValue& plain) {
  switch (plain.type()) {
    case PlainValue::value_t::binary:
    // Turned into text here because fromJSON rejects both kinds.
    case PlainValue::value_t::discarded: return JSONValue(plain.dump());
    default: return fromJSON(plain, 0);
  }
}

JSONValue JSONValue::decode(const PlainValue& json) { return fromJSON(json, 0); }

JSONValue JSONValue::parse(std::string_view text) {
  PlainValue json;
  try {
    // Reader errors are rewrapped so that malformed text and excessive nesting reach the caller as
    // the same error type. Exceptions that are not nlohmann's pass through unchanged.
    json = jsontext::parseOrdered(text);
  } catch (const nlohmann::json::exception& e) {
    throw DecodingError::dataCorrupted({}, std::string("The given data was not valid JSON: ") + e.what());
  }
  return decode(json);
}

PlainValue JSONValue::plainValue() const {
  switch (kind()) {
    case Kind::boolean: return PlainValue(*boolValue());
    case Kind::integer: return PlainValue(*intValue());
    case Kind::number: return PlainValue(*doubleValue());
    case Kind::string: return PlainValue(*stringValue());
    case Kind::array: {
      PlainValue out = PlainValue::array();
      for (const auto& item : *arrayValue()) out.push_back(item.plainValue());
      return out;
    }
    case Kind::object: {
      PlainValue out = PlainValue::object();
      auto& members = out.get_ref<PlainValue::object_t&>();
      // An ordered_json object is a vector of pairs whose operator[] scans for the key on every
      // insertion. Appending to the vector directly avoids that quadratic cost, and relies on the
      // source's keys being distinct already.
      for (const auto& [key, value] : *objectValue()) members.emplace_back(key, value.plainValue());
      return out;
    }
    case Kind::null: return PlainValue(nullptr);
  }
  // The switch names every Kind; this covers a value outside the enumeration, such as the index of
  // a valueless variant.
  return PlainValue(nullptr);
}

PlainValue JSONValue::toJSON() const {
  switch (kind()) {
    case Kind::number:
      // JSON has no spelling for NaN or the infinities, and dump would write null in their place,
      // so the loss is made an error here.
      if (!std::isfinite(*doubleValue())) throw EncodingError("Unable to encode a non-finite number as JSON");
      return PlainValue(*doubleValue());
    case Kind::array: {
      PlainValue out = PlainValue::array();
      // Containers recurse through toJSON rather than plainValue, so that a non-finite double deep
      // inside, as in [1.5, [inf]], is still caught.
      for (const auto& item : *arrayValue()) out.push_back(item.toJSON());
      return out;
    }
    case Kind::object: {
      PlainValue out = PlainValue::object();
      auto& members = out.get_ref<PlainValue::object_t&>();
      for (const auto& [key, value] : *objectValue()) members.emplace_back(key, value.toJSON());
      return out;
    }
    default: return plainValue();
  }
}

PlainValue JSONValue::inferredSchema() const {
  switch (kind()) {
    // nlohmann reads a list of two-element lists that each start with a string as an object, so
    // the inner braces make a member and not an array.
    case Kind::boolean: return {{"type", "boolean"}};
    case Kind::integer: return {{"type", "integer"}};
    case Kind::number: return {{"type", "number"}};
    case Kind::string: return {{"type", "string"}};
    case Kind::null: return {{"type", "null"}};
    case Kind::array: {
      PlainValue out = {{"type", "array"}};
      // The first item stands for the whole array: [1, "a"] gives items of type integer. An empty
      // array gets no "items" member.
      if (!arrayValue()->empty()) out["items"] = arrayValue()->front().inferredSchema();
      return out;
    }
    case Kind::object: {
      PlainValue properties = PlainValue::object();
      for (const auto& [key, value] : *objectValue()) properties[key] = value.inferredSchema();
      return {{"type", "object"}, {"properties", properties}};
    }
  }
  return PlainValue::object();
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  // An integer 1 and a double 1.0 built directly are unequal. Decoded text does not show this,
  // because numberValue has already turned 1.0 into an integer.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::boolean: return *a.boolValue() == *b.boolValue();
    case JSONValue::Kind::integer: return *a.intValue() == *b.intValue();
    // A NaN is unequal even to itself, and so is any array or object that holds one.
    case JSONValue::Kind::number: return *a.doubleValue() == *b.doubleValue();
    case JSONValue::Kind::string: return canonicallyEqual(*a.stringValue(), *b.stringValue());
    case JSONValue::Kind::array: return *a.arrayValue() == *b.arrayValue();
    case JSONValue::Kind::object: return equalJSONObjects(*a.objectValue(), *b.objectValue());
    case JSONValue::Kind::null: return true;
  }
  return false;
}

bool equalJSONObjects(const JSONObject& a, const JSONObject& b) {
  // With equal sizes and distinct keys, finding each member of a in b is enough, so no second pass
  // from b is needed.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto found = b.find(key);
    if (found == b.end() || !(found->second == value)) return false;
  }
  return true;
}

std::size_t hashJSONObject(const JSONObject& object) {
  // Order-independent: the members' hashes are added.
  std::size_t sum = 0;
  for (const auto& [key, value] : object) {
    // Key and value are mixed into one number before the sum. Adding them separately would give
    // {"a":1,"b":2} and {"a":2,"b":1} the same hash.
    std::size_t member = std::hash<std::string>{}(key);
    hashCombine(member, value.hash());
    sum += member;
  }
  return sum;
}

// Each kind mixes in its own tag before its payload, which keeps values such as true and 1, or
// null and an empty array, from starting out alike. Array items are chained into the seed, so
// unlike object members their order counts.
std::size_t JSONValue::hash() const {
  std::size_t seed = 0;
  switch (kind()) {
    case Kind::null: hashCombine(seed, 0); break;
    case Kind::boolean:
      hashCombine(seed, 1);
      hashCombine(seed, *boolValue() ? 1 : 0);
      break;
    case Kind::integer:
      hashCombine(seed, 2);
      hashCombine(seed, std::hash<std::int64_t>{}(*intValue()));
      break;
    case Kind::number: {
      double v = *doubleValue();
      if (v == 0.0) v = 0.0;  // -0.0 hashes like +0.0
      hashCombine(seed, 3);
      hashCombine(seed, std::hash<double>{}(v));
      break;
    }
    case Kind::string:
      hashCombine(seed, 4);
      // operator== treats canonically equivalent strings as equal, so the canonical form is
      // hashed; hashing raw bytes would part an accented letter from its decomposed spelling.
      hashCombine(seed, std::hash<std::string>{}(canonicalForm(*stringValue())));
      break;
    case Kind::array:
      hashCombine(seed, 5);
      for (const auto& item : *arrayValue()) hashCombine(seed, item.hash());
      break;
    case Kind::object:
      hashCombine(seed, 6);
      hashCombine(seed, hashJSONObject(*objectValue()));
      break;
  }
  return seed;
}

}  // namespace LMCommon
