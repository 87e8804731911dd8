/*
 * Gives JSONValue its equality, its hash and its conversion to and from the coding library's JSON.
 * Equality and hashing have to change together, because equal values must hash alike: both treat
 * canonically equivalent strings as the same and ignore member order. The conversions recurse
 * through arrays and objects and keep integers and doubles apart.
 */
#include "EngineKit/JSONValue.hpp"

#include "EngineKit/EngineJSON.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace EngineKit {

namespace {

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// NFC form of the text; the text itself when it is not valid UTF-8.
std::string nfc(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so zero bytes inside the text do not cut it short.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  // utf8proc allocates the result with malloc, so it is released with `free`, also if building the
  // string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII texts are already in every normal form.
  if (isASCII(a) && isASCII(b)) return false;
  return nfc(a) == nfc(b);
}

// ASCII text is its own NFC form, and the standard library hashes a string and a string_view of
// equal content alike, so both paths agree.
std::size_t canonicalHash(std::string_view s) {
  if (isASCII(s)) return std::hash<std::string_view>{}(s);
  return std::hash<std::string>{}(nfc(s));
}

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  Object o;
  // Elements of an initializer list are const, so names and values are copied, not moved.
  for (const auto& [name, value] : members) o.insert_or_assign(name, value);
  return JSONValue(std::move(o));
}

// Kinds are compared first, which makes the dereferences below valid and keeps the integer 1
// unequal to the double 1.0.
bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::bool_: return *a.boolValue() == *b.boolValue();
    case JSONValue::Kind::int_: return *a.intValue() == *b.intValue();
    case JSONValue::Kind::double_: return *a.doubleValue() == *b.doubleValue();
    case JSONValue::Kind::string: return canonicallyEqual(*a.stringValue(), *b.stringValue());
    case JSONValue::Kind::array: return *a.arrayValue() == *b.arrayValue();
    case JSONValue::Kind::object: {
      const auto& x = *a.objectValue();
      const auto& y = *b.objectValue();
      // Once the sizes agree, looking up the members of one side in the other settles it, whatever
      // their order.
      if (x.size() != y.size()) return false;
      for (const auto& [name, value] : x) {
        auto it = y.find(name);
        if (it == y.end() || !(it->second == value)) return false;
      }
      return true;
    }
    case JSONValue::Kind::null: return true;
  }
  return false;
}

// Each kind mixes in its own tag first, so that null, `false` and an empty array start from
// different seeds. The tags are separate from the numeric values of `Kind`.
std::size_t JSONValue::hashValue() const {
  std::size_t seed = 0;
  switch (kind()) {
    case Kind::null: hashCombine(seed, 0); break;
    case Kind::bool_:
      hashCombine(seed, 1);
      hashCombine(seed, std::hash<bool>{}(*boolValue()));
      break;
    case Kind::int_:
      hashCombine(seed, 2);
      hashCombine(seed, std::hash<std::int64_t>{}(*intValue()));
      break;
    case Kind::double_: {
      hashCombine(seed, 3);
      double d = *doubleValue();
      hashCombine(seed, std::hash<double>{}(d == 0.0 ? 0.0 : d));  // -0.0 hashes as 0.0
      break;
    }
    case Kind::string:
      hashCombine(seed, 4);
      hashCombine(seed, canonicalHash(*stringValue()));
      break;
    case Kind::array:
      hashCombine(seed, 5);
      // Elements are chained one after another, so their order counts, as it does in equality.
      for (const auto& e : *arrayValue()) hashCombine(seed, e.hashValue());
      break;
    case Kind::object: {
      hashCombine(seed, 6);
      // Members are summed so that their order plays no part.
      std::size_t members = 0;
      for (const auto& [name, value] : *objectValue()) {
        // Name and value are joined before summing, so that exchanging the values of two names
        // normally changes the sum. Unsigned overflow in the sum simply wraps.
        std::size_t h = std::hash<std::string>{}(name);
        hashCombine(h, value.hashValue());
        members += h;
      }
      hashCombine(seed, members);
      break;
    }
  }
  return seed;
}

// Copies the tree depth first, handing the same encoder down. A non-finite double at any depth
// makes the whole conversion throw.
OrvaneCore::JSON toJSON(const JSONValue& v, const OrvaneCore::JSONEncoder& e) {
  using Kind = JSONValue::Kind;
  switch (v.kind()) {
    case Kind::bool_: return *v.boolValue();
    case Kind::int_: return *v.intValue();
    case Kind::double_: return finiteNumber(*v.doubleValue());
    case Kind::string: return *v.stringValue();
    case Kind::array: {
      auto out = OrvaneCore::JSON::array();
      for (const auto& x : *v.arrayValue()) out.push_back(toJSON(x, e));
      return out;
    }
    case Kind::object: {
      auto out = OrvaneCore::JSON::object();
      for (const auto& [name, x] : *v.objectValue()) out[name] = toJSON(x, e);
      return out;
    }
    case Kind::null: return nullptr;
  }
  return nullptr;
}

// Integers are tested in two steps because an unsigned number may exceed the signed range. A
// number held as floating point stays `double` even when it is whole.
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, JSONValue& out) {
  if (j.is_null()) {
    out = JSONValue();
  } else if (j.is_boolean()) {
    out = JSONValue(j.get<bool>());
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = JSONValue(j.get<std::int64_t>());
  } else if (j.is_number_unsigned()) {
    // The unsigned-to-JSONValue constructor gives `double` beyond the
    // signed range, as the reading rules ask.
    out = JSONValue(j.get<std::uint64_t>());
  } else if (j.is_number_float()) {
    out = JSONValue(j.get<double>());
  } else if (j.is_string()) {
    out = JSONValue(j.get<std::string>());
  } else if (j.is_array()) {
    // Elements are gathered in a local array and assigned at the end, so `out` keeps its old value
    // if one of them throws. Objects are read the same way.
    JSONValue::Array a;
    a.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i)
      a.push_back(atKey(std::to_string(i), [&] {
        JSONValue x;
        fromJSON(j[i], d, x);
        return x;
      }));
    out = JSONValue(std::move(a));
  } else if (j.is_object()) {
    JSONValue::Object o;
    o.reserve(j.size());
    // The reader's objects hold each key once, so members are appended without a lookup.
    for (auto it = j.begin(); it != j.end(); ++it)
      o.appendNew(it.key(), atKey(it.key(), [&] {
                    JSONValue x;
                    fromJSON(it.value(), d, x);
                    return x;
                  }));
    out = JSONValue(std::move(o));
  } else {
    // Reached when the library holds something that is none of the kinds above; `out` is left as
    // it was.
    throw DecodingError::dataCorrupted("Not a JSON value");
  }
}

}  // namespace EngineKit
