/*
 * Checks a JSON value against a schema and answers valid, invalid with a list of violations, or
 * unknown when the schema or value cannot be judged. The public functions find the schema and hand
 * it to Validation::run, which tests the type first, then constants, then the keywords of the
 * value's kind, and last the combined schemas. Nested values and branches go back through run one
 * level deeper, and their findings are merged into the parent's list and unknown flag. A proven
 * violation outranks anything unknown. The paths in the violations grow with the descent, and
 * summary turns the list into one bounded line of text.
 */
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_set>

namespace LMCommon {

namespace {

using Violation = ToolSchemaValidator::Violation;
using Result = ToolSchemaValidator::Result;

// The keywords Validation evaluates. A name added here without a check in the class would let a
// schema that uses it pass as valid, because run would no longer mark it unknown.
const std::unordered_set<std::string_view>& supportedKeywords() {
  static const std::unordered_set<std::string_view> keywords = {"type",
                                                                "properties",
                                                                "required",
                                                                "additionalProperties",
                                                                "items",
                                                                "minItems",
                                                                "maxItems",
                                                                "uniqueItems",
                                                                "minLength",
                                                                "maxLength",
                                                                "minimum",
                                                                "maximum",
                                                                "exclusiveMinimum",
                                                                "exclusiveMaximum",
                                                                "enum",
                                                                "const",
                                                                "anyOf",
                                                                "oneOf",
                                                                "allOf"};
  return keywords;
}

// Keywords that leave the verdict alone. "$defs" and "definitions" can stand here because the
// definitions act only through a reference, and run answers unknown for the reference keywords it
// looks for.
const std::unordered_set<std::string_view>& annotationKeywords() {
  static const std::unordered_set<std::string_view> keywords = {
      "$schema",     "$id",       "$anchor",         "$dynamicAnchor",   "$comment",     "$defs",
      "definitions", "title",     "description",     "default",          "examples",     "deprecated",
      "readOnly",    "writeOnly", "contentEncoding", "contentMediaType", "contentSchema"};
  return keywords;
}

const std::unordered_set<std::string_view>& typeNames() {
  static const std::unordered_set<std::string_view> names = {"null",  "boolean", "string", "object",
                                                             "array", "number",  "integer"};
  return names;
}

// Returns a pointer into `map`, so the schema must stay alive and unchanged while it is used. Null
// means the key is absent, which callers treat differently from a key with an unreadable value.
const PlainValue* mapMember(const PlainValue& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Numbers are compared as x87 extended doubles: their 64-bit significand
// holds every 64-bit integer and every double exactly, so integers and
// doubles compare by their exact values.
using Decimal = long double;

// Plain decimal notation of a double (no exponent), from its shortest
// round-trip digits.
std::string plainNotation(double value) {
  char buffer[64];
  // The shortest form may carry an exponent even for everyday numbers: 100000.0 is written as
  // "1e+05", which would read badly in a message.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return std::to_string(value);
  std::string text(buffer, end);
  auto e = text.find('e');
  // Text without an exponent is already plain; this also lets "inf" through unchanged.
  if (e == std::string::npos) return text;
  int exponent = std::stoi(text.substr(e + 1));
  std::string mantissa = text.substr(0, e);
  bool negative = !mantissa.empty() && mantissa.front() == '-';
  // The sign comes off first so that it is not counted as an integer digit; it is put back at the
  // end.
  if (negative) mantissa.erase(0, 1);
  auto point = mantissa.find('.');
  std::string digits = mantissa;
  int integerDigits = static_cast<int>(mantissa.size());
  if (point != std::string::npos) {
    digits.erase(point, 1);
    integerDigits = static_cast<int>(point);
  }
  // `pointAt` is where the decimal point falls, counted from the start of `digits`. For "1.5e-07"
  // the digits are "15" with one integer digit, so it is 1 - 7 = -6.
  int pointAt = integerDigits + exponent;
  std::string out;
  if (pointAt <= 0) {
    // The point lies before the digits: with -6 and "15", six zeros go between and the result is
    // 0.00000015.
    out = "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
  } else if (pointAt >= static_cast<int>(digits.size())) {
    // The point lies at or behind the last digit: "1e+05" has one digit and `pointAt` 6, so five
    // zeros are added to give 100000.
    out = digits + std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pointAt)) + "." + digits.substr(static_cast<std::size_t>(pointAt));
  }
  return negative ? "-" + out : out;
}

// A limit in two forms: `value` is what gets compared, `text` is what the violation message shows.
struct Bound {
  Decimal value;
  std::string text;
};

// A schema number (never a boolean); nothing for any other kind.
std::optional<Bound> readNumber(const PlainValue& value) {
  // Unsigned is tried before signed so that values above INT64_MAX are not read through a signed
  // type.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return Bound{static_cast<Decimal>(n), std::to_string(n)};
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    return Bound{static_cast<Decimal>(n), std::to_string(n)};
  }
  if (value.is_number_float()) {
    auto d = value.get<double>();
    // NaN has no order against other numbers, so it cannot serve as a limit. An infinite value is
    // accepted.
    if (std::isnan(d)) return std::nullopt;
    return Bound{static_cast<Decimal>(d), plainNotation(d)};
  }
  return std::nullopt;
}

// Reads a size limit such as "minLength", which must be a whole number from 0 to INT64_MAX. A
// float is accepted when it has no fraction: 3.0 reads as 3, while 2.5 and -1 give nothing.
std::optional<std::int64_t> readCount(const PlainValue& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(INT64_MAX) ? std::nullopt
                                                     : std::optional<std::int64_t>(static_cast<std::int64_t>(n));
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::int64_t>(n);
  }
  if (value.is_number_float()) {
    auto d = value.get<double>();
    // The upper limit is 2^63 with >=, because INT64_MAX itself has no exact double; converting
    // 2^63 or more to int64 would be undefined.
    if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0 || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The comparable form of values for "const", "enum" and "uniqueItems":
// numbers by exact value, strings by canonical equivalence.
struct Comparable {
  // The kind decides which one of the fields below counts; the others keep their defaults.
  // Integers and floating-point numbers share one kind, so 1 and 1.0 are equal.
  enum class Kind { boolean, number, string, array, object, null };
  Kind kind = Kind::null;
  bool boolean = false;
  Decimal number = 0;
  std::string string;
  std::vector<Comparable> items;
  std::map<std::string, Comparable> members;

  friend bool operator==(const Comparable& a, const Comparable& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::boolean: return a.boolean == b.boolean;
      case Kind::number: return a.number == b.number;
      case Kind::string: return a.string == b.string;
      case Kind::array: return a.items == b.items;
      // The members are in a sorted map, so the order in which an object lists its keys does not
      // matter.
      case Kind::object: return a.members == b.members;
      case Kind::null: return true;
    }
    return false;
  }

  // Must agree with operator==: values that compare equal have to give the same hash, or the
  // duplicate search in arrayChecks would miss them.
  std::size_t hash() const {
    std::size_t seed = static_cast<std::size_t>(kind);
    switch (kind) {
      case Kind::boolean: hashCombine(seed, boolean); break;
      case Kind::number: {
        // Equal values round to the same double.
        double rounded = static_cast<double>(number);
        // Negative and positive zero compare equal, so both are brought to the same zero before
        // hashing.
        if (rounded == 0) rounded = 0;
        hashCombine(seed, std::hash<double>{}(rounded));
        break;
      }
      case Kind::string: hashCombine(seed, std::hash<std::string>{}(string)); break;
      case Kind::array:
        for (const auto& item : items) hashCombine(seed, item.hash());
        break;
      case Kind::object:
        for (const auto& [key, value] : members) {
          hashCombine(seed, std::hash<std::string>{}(key));
          hashCombine(seed, value.hash());
        }
        break;
      case Kind::null: break;
    }
    return seed;
  }
};

struct ComparableHash {
  std::size_t operator()(const Comparable& c) const { return c.hash(); }
};

// Gives nothing as soon as a non-finite number turns up at any level, since such a value has no
// usable equality; callers then report unknown and not a mismatch.
std::optional<Comparable> comparable(const JSONValue& value) {
  Comparable c;
  switch (value.kind()) {
    case JSONValue::Kind::boolean:
      c.kind = Comparable::Kind::boolean;
      c.boolean = *value.boolValue();
      return c;
    case JSONValue::Kind::integer:
      c.kind = Comparable::Kind::number;
      c.number = static_cast<Decimal>(*value.intValue());
      return c;
    case JSONValue::Kind::number:
      if (!std::isfinite(*value.doubleValue())) return std::nullopt;
      c.kind = Comparable::Kind::number;
      c.number = static_cast<Decimal>(*value.doubleValue());
      return c;
    case JSONValue::Kind::string:
      c.kind = Comparable::Kind::string;
      c.string = canonicalForm(*value.stringValue());
      return c;
    case JSONValue::Kind::array:
      c.kind = Comparable::Kind::array;
      for (const auto& item : *value.arrayValue()) {
        auto converted = comparable(item);
        if (!converted) return std::nullopt;
        c.items.push_back(std::move(*converted));
      }
      return c;
    case JSONValue::Kind::object:
      c.kind = Comparable::Kind::object;
      for (const auto& [key, item] : *value.objectValue()) {
        auto converted = comparable(item);
        if (!converted) return std::nullopt;
        // Two keys that differ only in their Unicode form become one here, and the one visited
        // later wins.
        c.members.insert_or_assign(canonicalForm(key), std::move(*converted));
      }
      return c;
    case JSONValue::Kind::null: return c;
  }
  return std::nullopt;
}

std::optional<Comparable> comparable(const PlainValue& value, int depth = 0) {
  // Schema constants are outside input: their nesting is bounded like values'.
  if (depth > JSONValue::maximumDepth) return std::nullopt;
  Comparable c;
  // The default kind is already null, so the fresh value is the answer.
  if (value.is_null()) return c;
  if (value.is_boolean()) {
    c.kind = Comparable::Kind::boolean;
    c.boolean = value.get<bool>();
    return c;
  }
  if (value.is_number()) {
    auto number = readNumber(value);
    // A NaN in the schema makes the whole constant unreadable, even when it sits deep inside an
    // array or object.
    if (!number) return std::nullopt;
    c.kind = Comparable::Kind::number;
    c.number = number->value;
    return c;
  }
  if (value.is_string()) {
    c.kind = Comparable::Kind::string;
    c.string = canonicalForm(value.get_ref<const std::string&>());
    return c;
  }
  if (value.is_array()) {
    c.kind = Comparable::Kind::array;
    for (const auto& item : value) {
      auto converted = comparable(item, depth + 1);
      if (!converted) return std::nullopt;
      c.items.push_back(std::move(*converted));
    }
    return c;
  }
  if (value.is_object()) {
    c.kind = Comparable::Kind::object;
    for (const auto& [key, item] : value.items()) {
      auto converted = comparable(item, depth + 1);
      if (!converted) return std::nullopt;
      c.members.insert_or_assign(canonicalForm(key), std::move(*converted));
    }
    return c;
  }
  return std::nullopt;
}

// Letters, marks and the underscore may stand anywhere; digits and other number characters only
// after the first position. So "a1" is an identifier and "1a" is not.
bool isIdentifierScalar(utf8proc_int32_t scalar, bool first) {
  if (scalar == '_') return true;
  switch (utf8proc_category(scalar)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME: return true;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return !first;
    default: return false;
  }
}

bool isIdentifier(std::string_view key) {
  if (key.empty()) return false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  auto length = static_cast<utf8proc_ssize_t>(key.size());
  utf8proc_ssize_t at = 0;
  bool first = true;
  while (at < length) {
    utf8proc_int32_t scalar = 0;
    auto size = utf8proc_iterate(bytes + at, length - at, &scalar);
    // Invalid UTF-8 gives a size below 1 and ends the scan, which also keeps `at` from standing
    // still.
    if (size <= 0 || !isIdentifierScalar(scalar, first)) return false;
    first = false;
    at += size;
  }
  return true;
}

// Writes identifiers with a dot and other keys as a quoted JSON string in brackets: under
// "arguments", the key city gives arguments.city and "first name" gives arguments["first name"].
std::string memberPath(const std::string& parent, const std::string& key) {
  if (isIdentifier(key)) return parent + "." + key;
  try {
    // Dumping throws for a key that is not valid UTF-8; the fixed text in the handler keeps the
    // violation reportable.
    return parent + "[" + PlainValue(key).dump() + "]";
  } catch (const std::exception&) {
    return parent + "[<unrepresentable key>]";
  }
}

std::string elementPath(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// Counts the bytes that do not continue a UTF-8 character, so "é" stored as one scalar counts once
// although it takes two bytes. A letter followed by a separate combining mark counts as two.
std::size_t scalarCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string countPhrase(std::int64_t n, const char* plural) {
  std::string word = plural;
  // Forms the singular by dropping the last letter, so `plural` must be a word that only adds an
  // "s": "items" becomes "1 item".
  if (n == 1) word.pop_back();
  return std::to_string(n) + " " + word;
}

// "type" as a list of names; nothing when it cannot be read.
std::optional<std::vector<std::string>> readTypes(const PlainValue& type) {
  std::vector<std::string> names;
  if (type.is_string()) {
    names.push_back(type.get<std::string>());
  } else if (type.is_array() && !type.empty()) {
    for (const auto& name : type) {
      if (!name.is_string()) return std::nullopt;
      names.push_back(name.get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  // An unknown or repeated type name makes the whole list unreadable; run then reports unknown
  // instead of testing the names that were good.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!typeNames().count(names[i])) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) return std::nullopt;
  }
  return names;
}

// An integer also satisfies "number", and a floating-point number without a fraction also
// satisfies "integer": 2.0 passes as both, 2.5 and infinity only as "number".
bool matchesType(const JSONValue& value, const std::string& name) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean: return name == "boolean";
    case JSONValue::Kind::integer: return name == "integer" || name == "number";
    case JSONValue::Kind::number: {
      if (name == "number") return true;
      double d = *value.doubleValue();
      return name == "integer" && std::isfinite(d) && std::trunc(d) == d;
    }
    case JSONValue::Kind::string: return name == "string";
    case JSONValue::Kind::array: return name == "array";
    case JSONValue::Kind::object: return name == "object";
    case JSONValue::Kind::null: return name == "null";
  }
  return false;
}

// Needs at least one name, which readTypes guarantees. The article follows the first letter: "must
// be an integer", but "must be a string".
std::string typeRequirement(const std::vector<std::string>& names) {
  if (names.size() >= 2) {
    std::string text = "must be one of these types: ";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text;
  }
  const auto& name = names.front();
  if (name == "null") return "must be null";
  bool vowel = std::string_view("aeiou").find(name.front()) != std::string_view::npos;
  return std::string("must be ") + (vowel ? "an " : "a ") + name;
}

// Holds no data of its own: the checks pass the violation list and the unknown flag along by
// reference, and each call of run starts with fresh ones.
class Validation {
 public:
  Result run(const JSONValue& value, const PlainValue& schema, const std::string& path, int depth) {
    // The depth rises for each nested value and also for each allOf, anyOf or oneOf branch, where
    // the value stays the same. This bounds the recursion for deeply nested schemas too.
    if (depth > ToolSchemaValidator::maximumDepth) return Result::unknown();
    if (schema.is_boolean())
      return schema.get<bool>() ? Result::valid() : Result::invalid({{path, "is not permitted"}});
    if (!schema.is_object()) return Result::unknown();
    // References are not resolved, so the schema may demand more than is visible here. The answer
    // is unknown at once, even if another keyword in it would have failed.
    for (const char* reference : {"$ref", "$dynamicRef", "$recursiveRef"})
      if (schema.contains(reference)) return Result::unknown();

    std::vector<Violation> violations;
    bool unknown = false;
    for (const auto& [key, ignored] : schema.items()) {
      (void)ignored;
      // An unfamiliar keyword may restrict the value, so valid can no longer be claimed. The other
      // checks still run, because one of them may prove the value invalid.
      if (!supportedKeywords().count(key) && !annotationKeywords().count(key) && !key.starts_with("x-")) unknown = true;
    }

    if (const auto* type = mapMember(schema, "type")) {
      auto names = readTypes(*type);
      if (!names) {
        unknown = true;
      } else if (std::none_of(names->begin(), names->end(),
                              [&](const std::string& n) { return matchesType(value, n); })) {
        // Returns at once: with the wrong type, messages from the remaining keywords would only
        // repeat the same mistake in other words.
        return Result::invalid({{path, typeRequirement(*names)}});
      }
    }

    std::optional<Comparable> valueForm;
    // A separate flag is needed because an empty `valueForm` is also a finished result. The lambda
    // converts the value at most once, and only when "const" or "enum" asks for it.
    bool valueFormRead = false;
    auto form = [&]() -> const std::optional<Comparable>& {
      if (!valueFormRead) valueForm = comparable(value), valueFormRead = true;
      return valueForm;
    };
    if (const auto* constant = mapMember(schema, "const")) {
      auto expected = comparable(*constant);
      if (!expected || !form())
        unknown = true;
      else if (!(*expected == *form()))
        violations.push_back({path, "must equal the declared constant"});
    }
    if (const auto* allowed = mapMember(schema, "enum")) {
      std::vector<Comparable> options;
      bool readable = allowed->is_array() && !allowed->empty();
      if (readable)
        for (const auto& option : *allowed) {
          auto converted = comparable(option);
          // A repeated option makes the list unreadable, judged by comparable form: in [1, 1.0]
          // the second entry equals the first, so the enum counts as unknown whatever the value
          // is.
          if (!converted || std::find(options.begin(), options.end(), *converted) != options.end()) {
            readable = false;
            break;
          }
          options.push_back(std::move(*converted));
        }
      if (!readable || !form())
        unknown = true;
      else if (std::find(options.begin(), options.end(), *form()) == options.end())
        violations.push_back({path, "must be one of the allowed values"});
    }

    // Only the keywords for the value's own kind are applied. A "minLength" beside a number has no
    // effect, and booleans and null have no checks of their own here.
    switch (value.kind()) {
      case JSONValue::Kind::integer:
      case JSONValue::Kind::number: numberChecks(value, schema, path, violations, unknown); break;
      case JSONValue::Kind::string: lengthChecks(*value.stringValue(), schema, path, violations, unknown); break;
      case JSONValue::Kind::array: arrayChecks(*value.arrayValue(), schema, path, depth, violations, unknown); break;
      case JSONValue::Kind::object: objectChecks(*value.objectValue(), schema, path, depth, violations, unknown); break;
      default: break;
    }
    combinations(value, schema, path, depth, violations, unknown);

    // The order matters: a failed constraint is final whatever the unjudged parts would say, so
    // unknown is reported only when nothing failed.
    if (!violations.empty()) return Result::invalid(std::move(violations));
    return unknown ? Result::unknown() : Result::valid();
  }

 private:
  // An invalid result needs no flag, since its violations make the parent's list non-empty and so
  // the parent invalid. Their paths already name the nested place.
  void absorb(const Result& result, std::vector<Violation>& violations, bool& unknown) {
    if (result.kind == Result::Kind::unknown) unknown = true;
    violations.insert(violations.end(), result.violations.begin(), result.violations.end());
  }

  void numberChecks(const JSONValue& value, const PlainValue& schema, const std::string& path,
                    std::vector<Violation>& violations, bool& unknown) {
    Decimal number;
    if (const auto* i = value.intValue()) {
      number = static_cast<Decimal>(*i);
    } else {
      double d = *value.doubleValue();
      // NaN and infinity are left unjudged, and no limit is compared with them.
      if (!std::isfinite(d)) {
        unknown = true;
        return;
      }
      number = static_cast<Decimal>(d);
    }
    auto bound = [&](const char* key) -> std::optional<Bound> {
      const auto* entry = mapMember(schema, key);
      if (!entry) return std::nullopt;
      auto read = readNumber(*entry);
      // An absent limit restricts nothing, but one that is present and unreadable leaves the
      // verdict open.
      if (!read) unknown = true;
      return read;
    };
    // exclusiveMinimum/Maximum: a number, or the older boolean form.
    auto exclusive = [&](const char* key, std::optional<Bound>& numberForm) -> bool {
      const auto* entry = mapMember(schema, key);
      if (!entry) return false;
      // The boolean form carries no number of its own; the returned flag only sharpens "minimum"
      // or "maximum". The numeric form goes into `numberForm` and returns false, so the plain
      // limit stays inclusive.
      if (entry->is_boolean()) return entry->get<bool>();
      numberForm = readNumber(*entry);
      if (!numberForm) unknown = true;
      return false;
    };
    auto minimum = bound("minimum"), maximum = bound("maximum");
    std::optional<Bound> exclusiveMinimum, exclusiveMaximum;
    bool minimumIsExclusive = exclusive("exclusiveMinimum", exclusiveMinimum);
    bool maximumIsExclusive = exclusive("exclusiveMaximum", exclusiveMaximum);

    if (minimum) {
      // With minimum 5, the value 5 passes and 4 "must be at least 5". If exclusiveMinimum is
      // true, 5 fails as well and the message becomes "must be greater than 5".
      if (number < minimum->value || (minimumIsExclusive && number == minimum->value))
        violations.push_back(
            {path, (minimumIsExclusive ? "must be greater than " : "must be at least ") + minimum->text});
    } else if (minimumIsExclusive) {
      // The flag has no minimum to act on, so what it was meant to exclude cannot be told.
      unknown = true;
    }
    // Tested apart from "minimum", so a value below both limits gets two violations. The negated
    // comparison makes a value equal to the limit fail.
    if (exclusiveMinimum && !(exclusiveMinimum->value < number))
      violations.push_back({path, "must be greater than " + exclusiveMinimum->text});
    if (maximum) {
      if (number > maximum->value)
        violations.push_back({path, (maximumIsExclusive ? "must be less than " : "must be at most ") + maximum->text});
      else if (number == maximum->value && maximumIsExclusive)
        violations.push_back({path, "must be less than " + maximum->text});
    } else if (maximumIsExclusive) {
      // As for the lower limit: the flag alone names no number to compare with.
      unknown = true;
    }
    if (exclusiveMaximum && !(number < exclusiveMaximum->value))
      violations.push_back({path, "must be less than " + exclusiveMaximum->text});
  }

  // An empty result covers both an absent and an unreadable limit, and the caller skips the test
  // in either case; only the unreadable one sets `unknown`.
  std::optional<std::int64_t> count(const PlainValue& schema, const char* key, bool& unknown) {
    const auto* entry = mapMember(schema, key);
    if (!entry) return std::nullopt;
    auto read = readCount(*entry);
    if (!read) unknown = true;
    return read;
  }

  void lengthChecks(const std::string& text, const PlainValue& schema, const std::string& path,
                    std::vector<Violation>& violations, bool& unknown) {
    // Lengths are counted in Unicode scalars and not in bytes, so a non-ASCII text is not charged
    // for its longer encoding.
    auto length = static_cast<std::int64_t>(scalarCount(text));
    if (auto n = count(schema, "minLength", unknown); n && length < *n)
      violations.push_back({path, "must have at least " + countPhrase(*n, "characters")});
    if (auto n = count(schema, "maxLength", unknown); n && length > *n)
      violations.push_back({path, "must have at most " + countPhrase(*n, "characters")});
  }

  void arrayChecks(const JSONValue::Array& items, const PlainValue& schema, const std::string& path, int depth,
                   std::vector<Violation>& violations, bool& unknown) {
    auto size = static_cast<std::int64_t>(items.size());
    if (auto n = count(schema, "minItems", unknown); n && size < *n)
      violations.push_back({path, "must have at least " + countPhrase(*n, "items")});
    if (auto n = count(schema, "maxItems", unknown); n && size > *n)
      violations.push_back({path, "must have at most " + countPhrase(*n, "items")});
    if (const auto* unique = mapMember(schema, "uniqueItems")) {
      if (!unique->is_boolean()) {
        unknown = true;
      } else if (unique->get<bool>()) {
        // Items are compared in their comparable form, so [1, 1.0] contains a duplicate. The hash
        // set spares comparing every pair.
        std::unordered_set<Comparable, ComparableHash> seen;
        for (const auto& item : items) {
          auto form = comparable(item);
          if (!form) {
            // The scan stops at the first item without a comparable form; a duplicate before it
            // would already have ended the loop with a violation.
            unknown = true;
            break;
          }
          if (!seen.insert(std::move(*form)).second) {
            violations.push_back({path, "must not contain duplicate items"});
            // One message is enough for the array, however many items repeat.
            break;
          }
        }
      }
    }
    if (const auto* itemSchema = mapMember(schema, "items")) {
      // With "prefixItems" or an array of schemas, the schema of an item depends on its position,
      // which is not evaluated here. The list is then left unjudged instead of being held to one
      // schema.
      if (schema.contains("prefixItems") || itemSchema->is_array() ||
          !(itemSchema->is_boolean() || itemSchema->is_object())) {
        unknown = true;
      } else {
        // Every item is checked, and its zero-based index goes into the path, so a fault in the
        // third item of arguments.list is reported at arguments.list[2].
        for (std::size_t i = 0; i < items.size(); ++i)
          absorb(run(items[i], *itemSchema, elementPath(path, i), depth + 1), violations, unknown);
      }
    }
  }

  void objectChecks(const JSONObject& object, const PlainValue& schema, const std::string& path, int depth,
                    std::vector<Violation>& violations, bool& unknown) {
    if (const auto* required = mapMember(schema, "required")) {
      std::vector<std::string> names;
      bool readable = required->is_array();
      if (readable)
        for (const auto& name : *required) {
          // A name that is not a string or appears twice spoils the whole list, and no missing
          // member is reported from it.
          if (!name.is_string() || std::find(names.begin(), names.end(), name.get<std::string>()) != names.end()) {
            readable = false;
            break;
          }
          names.push_back(name.get<std::string>());
        }
      if (!readable) {
        unknown = true;
      } else {
        // Sorting makes the order of the messages independent of the order in the schema. Only
        // presence counts below: a member that is there with a null value is not missing.
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
          if (!object.count(name)) violations.push_back({memberPath(path, name), "is required"});
      }
    }

    const auto* properties = mapMember(schema, "properties");
    if (properties) {
      if (!properties->is_object()) {
        unknown = true;
        // Leaves before "additionalProperties" as well, because without a readable map it cannot
        // be told which members are declared.
        return;
      }
      // Visits the properties by name, so violations come in a stable order. The pointers refer
      // into `schema`, which outlives this call.
      std::map<std::string, const PlainValue*> sorted;
      for (const auto& [name, propertySchema] : properties->items()) {
        // A malformed property schema leaves the verdict open even when the object does not have
        // that member.
        if (!propertySchema.is_boolean() && !propertySchema.is_object()) unknown = true;
        sorted.emplace(name, &propertySchema);
      }
      for (const auto& [name, propertySchema] : sorted)
        if (auto it = object.find(name); it != object.end())
          absorb(run(it->second, *propertySchema, memberPath(path, name), depth + 1), violations, unknown);
    }

    if (const auto* additional = mapMember(schema, "additionalProperties")) {
      if (!additional->is_boolean() && !additional->is_object()) {
        unknown = true;
        return;
      }
      // Patterns are not evaluated, so a member that one of them allows would be wrongly reported
      // as undeclared. The result stays unknown, since run does not know that keyword.
      if (schema.contains("patternProperties")) return;
      for (const auto& [key, item] : object) {
        // Members named in "properties" were checked above. Without that map, each member of the
        // object counts as additional.
        if (properties && properties->contains(key)) continue;
        if (additional->is_boolean()) {
          if (!additional->get<bool>()) violations.push_back({memberPath(path, key), "is not a declared property"});
        } else {
          absorb(run(item, *additional, memberPath(path, key), depth + 1), violations, unknown);
        }
      }
    }
  }

  void combinations(const JSONValue& value, const PlainValue& schema, const std::string& path, int depth,
                    std::vector<Violation>& violations, bool& unknown) {
    auto branches = [&](const char* key) -> const PlainValue* {
      const auto* entry = mapMember(schema, key);
      if (!entry) return nullptr;
      // A combination that is not a list, or has no branches, cannot be judged; returning null
      // makes the callers below skip it.
      if (!entry->is_array() || entry->empty()) {
        unknown = true;
        return nullptr;
      }
      return entry;
    };
    // Each branch must hold, so its violations and its unknown state pass to the parent unchanged,
    // with their own messages.
    if (const auto* all = branches("allOf"))
      for (const auto& branch : *all) absorb(run(value, branch, path, depth + 1), violations, unknown);
    // One valid branch settles the matter even if others are unknown. When none is valid, an
    // unknown branch might still have matched, so a violation is recorded only if all of them
    // failed. The branches' own messages are dropped in favour of one.
    if (const auto* any = branches("anyOf")) {
      bool anyValid = false, anyUnknown = false;
      for (const auto& branch : *any) {
        auto result = run(value, branch, path, depth + 1);
        anyValid = anyValid || result.kind == Result::Kind::valid;
        anyUnknown = anyUnknown || result.kind == Result::Kind::unknown;
      }
      if (!anyValid) {
        if (anyUnknown)
          unknown = true;
        else
          violations.push_back({path, "must satisfy at least one of the allowed schemas"});
      }
    }
    if (const auto* one = branches("oneOf")) {
      int validCount = 0;
      bool anyUnknown = false;
      for (const auto& branch : *one) {
        auto result = run(value, branch, path, depth + 1);
        if (result.kind == Result::Kind::valid) ++validCount;
        if (result.kind == Result::Kind::unknown) anyUnknown = true;
      }
      // Two valid branches already break the rule, whatever the unknown ones are. With one valid
      // and one unknown branch the count could be one or two, and with none valid it could still
      // reach one, so both cases stay open.
      if (anyUnknown) {
        if (validCount >= 2)
          violations.push_back({path, "must satisfy exactly one of the allowed schemas"});
        else
          unknown = true;
      } else if (validCount != 1) {
        violations.push_back({path, "must satisfy exactly one of the allowed schemas"});
      }
    }
  }
};

}  // namespace

// Without declarations, or without parameters for the tool, there is nothing to violate, so the
// answer is valid and not unknown. Paths start at "arguments".
ToolSchemaValidator::Result ToolSchemaValidator::validate(const JSONObject& arguments, std::string_view toolName,
                                                          const ToolDeclarations& tools) {
  if (!tools) return Result::valid();
  auto schema = parametersSchema(toolName, tools);
  if (!schema) return Result::valid();
  return Validation().run(JSONValue(arguments), *schema, "arguments", 0);
}

// For callers that already hold the schema; no schema again means valid.
ToolSchemaValidator::Result ToolSchemaValidator::validate(const JSONObject& arguments,
                                                          const std::optional<PlainValue>& schema) {
  if (!schema) return Result::valid();
  return Validation().run(JSONValue(arguments), *schema, "arguments", 0);
}

// Checks any value, not only an arguments map, and lets the caller choose the text that the paths
// in the violations start with.
ToolSchemaValidator::Result ToolSchemaValidator::validate(const JSONValue& value, const PlainValue& schema,
                                                          std::string_view path) {
  return Validation().run(value, schema, std::string(path), 0);
}

// Accepts a tool that wraps its details in a "function" map as well as one that has "name" and
// "parameters" at its top level. The schema is returned as a copy, in whatever kind it was
// declared.
std::optional<PlainValue> ToolSchemaValidator::parametersSchema(std::string_view toolName,
                                                                const ToolDeclarations& tools) {
  if (!tools) return std::nullopt;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    const PlainValue* holder = &tool;
    auto function = tool.find("function");
    if (function != tool.end() && function->is_object()) holder = &*function;
    auto name = holder->find("name");
    if (name == holder->end() || !name->is_string() || name->get_ref<const std::string&>() != toolName) continue;
    auto parameters = holder->find("parameters");
    // The first tool of that name decides: if it declares no parameters, later tools with the same
    // name are not consulted.
    if (parameters == holder->end()) return std::nullopt;
    return *parameters;
  }
  return std::nullopt;
}

std::optional<PlainValue> ToolSchemaValidator::parametersSchemaMap(std::string_view toolName,
                                                                   const ToolDeclarations& tools) {
  auto schema = parametersSchema(toolName, tools);
  // For callers that need keywords to look into: a boolean schema, which validate accepts, gives
  // nothing here.
  if (!schema || !schema->is_object()) return std::nullopt;
  return schema;
}

std::string ToolSchemaValidator::summary(const std::vector<Violation>& violations, int limit) {
  if (violations.empty()) return "";
  // A limit below 1 asks for no details, so only the count is given. Returning here also keeps a
  // negative limit out of the unsigned conversion below.
  if (limit < 1) return std::to_string(violations.size()) + " schema violations";
  auto shown = std::min(static_cast<std::size_t>(limit), violations.size());
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) text += (i ? "; " : "") + violations[i].description();
  // Tells how many were left out: five violations with a limit of 3 end in "; and 2 more".
  if (violations.size() > shown) text += "; and " + std::to_string(violations.size() - shown) + " more";
  // Caps the text at 512 scalars: up to 512 it stays whole, and from 513 on it is cut to 511 plus
  // the ellipsis. The cut comes after the "more" suffix is added and may remove it.
  if (scalarCount(text) >= 513) {
    std::size_t kept = 0, at = 0;
    for (; at < text.size(); ++at) {
      if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
        // Stops on the first byte of the 512th scalar, so `at` is a character boundary and the
        // resize cannot split a UTF-8 sequence.
        if (kept == 511) break;
        ++kept;
      }
    }
    text.resize(at);
    text += "\u2026";
  }
  return text;
}

}  // namespace LMCommon
