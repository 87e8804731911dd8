/*
 * Turns string arguments into the kind their schema asks for and walks into arrays and objects to
 * do the same for nested values. `coerceToolCallArguments` pairs each argument with its property
 * schema and hands both to `coerceArgumentValue`, which asks `allowedSchemaTypes` for the admitted
 * type names and converts only when they leave no ambiguity. Number texts go through
 * `numericValue`; list and object texts are read as JSON first and as a Python literal second. A
 * failed conversion hands back the value it was given.
 */
#include <LMCommon/text/UnicodeWhitespace.hpp>
#include <LMCommon/toolcalls/PythonicToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <jsontext/Parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace LMCommon {

namespace {

// Compared with `>`, so depths 0 to 31 are examined. Value nesting and nested "anyOf", "oneOf" or
// "allOf" branches draw on the same count, because `coerceArgumentValue` passes its own depth on.
constexpr int maximumSchemaDepth = 31;

std::string lowercasedText(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // the bytes of non-ASCII text can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Null means either that the value is no object or that the key is absent; a key holding JSON null
// still gives a pointer. The pointer refers into `value` and must not outlive it.
const PlainValue* member(const PlainValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12x"; the error check covers values outside the
  // 64-bit range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// strtod in the C locale, whatever the process locale is.
std::optional<double> parseDouble(const std::string& text) {
  // Created on the first call and kept for the life of the process.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod skips leading whitespace by itself, so it has to be ruled out beforehand.
  if (text.empty() || isUnicodeWhitespace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<JSONValue> readStructured(const std::string& text) {
  PlainValue parsed = jsontext::parseOrderedOrDiscarded(text);
  // Scalars such as `12` are valid JSON but are refused here; only containers are wanted.
  if (!parsed.is_array() && !parsed.is_object()) return std::nullopt;
  try {
    return JSONValue::fromPlainValue(parsed);
  } catch (const std::exception&) {
    return std::nullopt;  // nested beyond what a JSON value may hold
  }
}

}  // namespace

std::optional<std::string> normalizedSchemaTypeName(std::string_view name) {
  auto n = lowercasedText(name);
  auto in = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* candidate) { return n == candidate; });
  };
  auto startsWithAny = [&](std::initializer_list<const char*> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return n.starts_with(p); });
  };
  if (in({"string", "str", "text", "varchar", "char", "enum"})) return "string";
  if (in({"integer", "int", "uint", "long", "short", "unsigned"})) return "integer";
  if (in({"number", "float"})) return "number";
  if (in({"boolean", "bool", "binary"})) return "boolean";
  if (in({"object", "dict"})) return "object";
  if (in({"array", "arr", "list"})) return "array";
  if (n == "null") return "null";
  // Prefixes catch sized and parameterized spellings: "int64" gives "integer", "float32" gives
  // "number" and "list[str]" gives "array". A name matching nothing, such as "double", makes
  // `allowedSchemaTypes` give up on its fragment.
  if (startsWithAny({"int", "uint", "long", "short", "unsigned"})) return "integer";
  if (startsWithAny({"num", "float"})) return "number";
  if (n.starts_with("dict")) return "object";
  if (n.starts_with("list")) return "array";
  return std::nullopt;
}

std::optional<std::set<std::string>> allowedSchemaTypes(const PlainValue& schema, int depth) {
  if (depth > maximumSchemaDepth || !schema.is_object()) return std::nullopt;
  // These keywords aren't evaluated, so the types of a fragment using one count as undecidable.
  for (const char* key : {"$ref", "$dynamicRef", "not", "if", "then", "else"})
    if (schema.contains(key)) return std::nullopt;

  std::optional<std::set<std::string>> accumulated;
  if (const auto* type = member(schema, "type")) {
    std::vector<std::string> names;
    if (type->is_string()) {
      names.push_back(type->get<std::string>());
    } else if (type->is_array() &&
               std::all_of(type->begin(), type->end(), [](const PlainValue& v) { return v.is_string(); })) {
      for (const auto& name : *type) names.push_back(name.get<std::string>());
    }
    // Reached with no names when "type" is an empty list, or neither a string nor a list of
    // strings.
    if (names.empty()) return std::nullopt;
    std::set<std::string> normalized;
    for (const auto& name : names) {
      auto result = normalizedSchemaTypeName(name);
      // One unknown name voids the whole set; leaving it out could make a type look like the only
      // choice.
      if (!result) return std::nullopt;
      normalized.insert(*result);
    }
    // Every integer is a number. Without this, "number" intersected with a branch that says
    // "integer" would be empty instead of {"integer"}.
    if (normalized.count("number")) normalized.insert("integer");
    accumulated = std::move(normalized);
  }

  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    const auto* branches = member(schema, key);
    if (!branches) continue;
    if (!branches->is_array() || branches->empty()) return std::nullopt;
    std::optional<std::set<std::string>> combined;
    for (const auto& branch : *branches) {
      if (!branch.is_object()) return std::nullopt;
      auto types = allowedSchemaTypes(branch, depth + 1);
      if (!types) return std::nullopt;
      // The first branch seeds the set. Starting from an empty one would make each "allOf"
      // intersection empty.
      if (!combined) {
        combined = std::move(types);
      } else if (std::string_view(key) == "allOf") {
        std::set<std::string> both;
        std::set_intersection(combined->begin(), combined->end(), types->begin(), types->end(),
                              std::inserter(both, both.begin()));
        combined = std::move(both);
      } else {
        combined->insert(types->begin(), types->end());
      }
    }
    // The keywords apply together, so their sets are intersected. A "type" of ["string",
    // "integer"] with "anyOf" branches "integer" and "null" leaves only "integer".
    if (accumulated) {
      std::set<std::string> both;
      std::set_intersection(combined->begin(), combined->end(), accumulated->begin(), accumulated->end(),
                            std::inserter(both, both.begin()));
      accumulated = std::move(both);
    } else {
      accumulated = std::move(combined);
    }
  }
  return accumulated;
}

// Works on the decimal digits rather than on a double, so long integers lose no precision. For
// "1.50e2" the digits are "150", with two fraction digits and exponent 2, so the shift is 0 and
// the result 150. For "-1200e-2" the shift is -2, two zeros are dropped and the result is -12.
std::optional<std::int64_t> exactIntegerValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  auto e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    auto exponentText = text.substr(e + 1);
    if (exponentText.find_first_of("eE") != std::string_view::npos) return std::nullopt;
    auto digits = exponentText;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!allDigits(digits)) return std::nullopt;
    auto parsed = parseInt64(exponentText);
    if (!parsed) return std::nullopt;
    exponent = *parsed;
    text = text.substr(0, e);
  }
  std::string digits;
  std::int64_t fractionDigits = 0;
  auto point = text.find('.');
  if (point != std::string_view::npos) {
    if (text.find('.', point + 1) != std::string_view::npos) return std::nullopt;
    fractionDigits = static_cast<std::int64_t>(text.size() - point - 1);
    digits = std::string(text.substr(0, point)) + std::string(text.substr(point + 1));
  } else {
    digits = std::string(text);
  }
  if (!allDigits(digits)) return std::nullopt;
  // With leading zeros gone, `count` below is the number of significant digits. A text of zeros
  // ends up empty and is 0 whatever its exponent.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return 0;

  std::int64_t shift;
  if (__builtin_sub_overflow(exponent, fractionDigits, &shift)) return std::nullopt;
  auto count = static_cast<std::int64_t>(digits.size());
  if (shift < 0) {
    // Checked before negating so the smallest exponent cannot overflow.
    if (shift <= -count) return std::nullopt;
    auto drop = static_cast<std::size_t>(-shift);
    // Only zeros may be dropped; "15e-1" stops here because its 5 is a real fraction.
    if (digits.find_first_not_of('0', digits.size() - drop) != std::string::npos) return std::nullopt;
    digits.resize(digits.size() - drop);
  } else {
    // The largest 64-bit value has 19 digits. Testing `shift` alone first keeps the sum from
    // overflowing, and together the tests bound the append; 19-digit values that are still too
    // large fail in `parseInt64`.
    if (shift > 19 || count + shift > 19) return std::nullopt;
    digits.append(static_cast<std::size_t>(shift), '0');
  }
  // The sign goes back before parsing because the smallest 64-bit value has no positive
  // counterpart that fits.
  if (negative) digits.insert(0, "-");
  return parseInt64(digits);
}

std::optional<JSONValue> numericValue(std::string_view text, bool integerOnly) {
  {
    auto body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // Plain digits are read directly as an integer. "9223372036854775808" is one too large, so it
    // falls through and becomes a double, or nothing under `integerOnly`.
    if (allDigits(body))
      if (auto value = parseInt64(text)) return JSONValue(*value);
  }
  auto value = parseDouble(std::string(text));
  // strtod also accepts "nan" and "inf" and returns infinity for "1e999"; none of these is kept.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // A whole value becomes an integer even where any number is allowed, so "3.0" gives 3.
  if (auto exact = exactIntegerValue(text)) return JSONValue(*exact);
  if (integerOnly) return std::nullopt;
  return JSONValue(*value);
}

JSONValue coerceArgumentValue(const JSONValue& value, const std::optional<PlainValue>& schema, int depth) {
  auto kind = value.kind();
  // Arrays and objects are let through only to reach the strings inside them; other kinds are
  // never changed.
  if (kind != JSONValue::Kind::string && kind != JSONValue::Kind::array && kind != JSONValue::Kind::object)
    return value;
  if (schema && schema->is_object() && !schema->empty()) {
    const auto* type = member(*schema, "type");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "string") return value;
  }
  if (!schema || depth > maximumSchemaDepth) return value;
  auto allowed = allowedSchemaTypes(*schema, depth);
  if (!allowed) return value;

  std::set<std::string> candidates = *allowed;
  candidates.erase("null");
  // `allowedSchemaTypes` adds "integer" beside "number", which would otherwise count as two
  // choices: {"integer", "null", "number"} is left with "number" alone.
  if (candidates.count("number")) candidates.erase("integer");
  // A string is already valid if strings are admitted, and two candidates give no ground for
  // choosing. Containers stop here as well, so their elements aren't visited.
  if (allowed->count("string") || candidates.size() >= 2) return value;

  JSONValue converted = value;
  if (const auto* text = value.stringValue()) {
    std::string trimmed(trimWhitespace(*text));
    auto lower = lowercasedText(trimmed);
    // Runs before the other conversions so that "None" for a nullable integer becomes null instead
    // of failing as a number.
    if (allowed->count("null") && (lower == "null" || lower == "none" || lower == "nil")) return JSONValue();
    if (candidates.empty()) return value;
    const auto& candidate = *candidates.begin();
    if (candidate == "integer" || candidate == "number") {
      auto number = numericValue(trimmed, candidate == "integer");
      return number ? *number : value;
    }
    if (candidate == "boolean") {
      if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return JSONValue(true);
      if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return JSONValue(false);
      return value;
    }
    if (candidate != "object" && candidate != "array") return value;
    // Models also write these as Python literals ({'a': 1}, (1, 2), True).
    auto read = readStructured(trimmed);
    auto expected = candidate == "array" ? JSONValue::Kind::array : JSONValue::Kind::object;
    if (!read || read->kind() != expected) {
      read = std::nullopt;
      if (auto literal = parsePythonLiteral(trimmed)) {
        try {
          read = JSONValue::fromPlainValue(*literal);
        } catch (const std::exception&) {}
      }
    }
    if (!read || read->kind() != expected) return value;
    converted = std::move(*read);
  }

  // A container just read from text is walked too: '["1", "2"]' with integer "items" is first read
  // as two strings and then becomes [1, 2].
  if (auto* array = converted.arrayValue()) {
    const auto* items = member(*schema, "items");
    if (!items || !items->is_object()) return converted;
    for (auto& element : *array) element = coerceArgumentValue(element, *items, depth + 1);
    return converted;
  }
  if (auto* object = converted.objectValue()) {
    const auto* props = member(*schema, "properties");
    const auto* additional = member(*schema, "additionalProperties");
    bool hasProperties = props && props->is_object() && !props->empty();
    bool hasAdditional = additional && additional->is_object();
    if (!hasProperties && !hasAdditional) return converted;
    // A property's own schema object comes before "additionalProperties". A member with neither
    // gets no schema and comes back unchanged.
    for (auto& [key, element] : *object) {
      const auto* own = hasProperties ? member(*props, key) : nullptr;
      std::optional<PlainValue> memberSchema;
      if (own && own->is_object())
        memberSchema = *own;
      else if (hasAdditional)
        memberSchema = *additional;
      element = coerceArgumentValue(element, memberSchema, depth + 1);
    }
  }
  return converted;
}

ToolCall coerceToolCallArguments(const ToolCall& call, const ToolDeclarations& tools) {
  if (call.function.arguments.empty() || !tools) return call;
  auto parameters = ToolSchemaValidator::parametersSchema(call.function.name, *tools);
  if (!parameters || !parameters->is_object()) return call;
  const auto* properties = member(*parameters, "properties");
  if (!properties || !properties->is_object()) return call;
  ToolCall coerced = call;
  // Works on a copy of the call. Arguments without a property schema are passed on with none and
  // keep their value.
  for (auto& [key, value] : coerced.function.arguments) {
    std::optional<PlainValue> schema;
    if (const auto* own = member(*properties, key); own && own->is_object()) schema = *own;
    auto converted = coerceArgumentValue(value, schema, 0);
    if (!(converted == value)) value = std::move(converted);
  }
  return coerced;
}

}  // namespace LMCommon
