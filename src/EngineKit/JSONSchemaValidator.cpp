/*
 * Walks a JSON value and its schema together and gathers mismatches as pairs of path and message.
 * The entry points at the bottom parse text where needed, then start a `Walker` at the root with
 * an empty path; `check` applies the keywords that suit the value's kind and calls itself for
 * items, members and combined schemas, lengthening the path on the way down. Errors go into one
 * shared list in the order found, except that "anyOf" and "oneOf" branches collect into lists of
 * their own. Malformed schemas are reported through the same list, with messages that start
 * "Invalid schema".
 */
#include "EngineKit/JSONSchemaValidator.hpp"

#include "EngineKit/EngineJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

namespace EngineKit::JSONSchemaValidator {

namespace {

using Kind = JSONValue::Kind;
using Errors = std::vector<ValidationError>;

// A whole double is still called "number" here, although `matchesType` lets it pass as an integer:
// 5.0 against "string" gives "Expected string, got number".
const char* typeName(const JSONValue& v) {
  switch (v.kind()) {
    case Kind::bool_: return "boolean";
    case Kind::int_: return "integer";
    case Kind::double_: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
    case Kind::null: return "null";
  }
  return "null";
}

bool isKnownType(const std::string& name) {
  for (const char* known : {"null", "boolean", "integer", "number", "string", "array", "object"})
    if (name == known) return true;
  return false;
}

// An `int` passes as both "integer" and "number". A `double` passes as "integer" only when it is
// finite and has no fraction, so 5.0 does and 5.5 does not.
bool matchesType(const JSONValue& v, const std::string& name) {
  switch (v.kind()) {
    case Kind::bool_: return name == "boolean";
    case Kind::string: return name == "string";
    case Kind::array: return name == "array";
    case Kind::object: return name == "object";
    case Kind::null: return name == "null";
    case Kind::int_: return name == "integer" || name == "number";
    case Kind::double_: {
      if (name == "number") return true;
      double d = *v.doubleValue();
      return name == "integer" && std::isfinite(d) && d == std::trunc(d);
    }
  }
  return false;
}

std::optional<double> asNumber(const JSONValue& v) {
  if (auto i = v.intValue()) return static_cast<double>(*i);
  if (auto d = v.doubleValue()) return *d;
  return std::nullopt;
}

// Whole numbers below 10^15 as plain integers, anything else in the shortest
// form that reads back as the same double.
std::string numberText(double d) {
  // The size test must come before the cast, because converting a double outside the range of
  // `long long` is undefined. 3.0 gives "3"; 0.5 and 1e15 go on to `to_chars`.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // `to_chars` writes no terminating zero, so the text ends at the pointer it returned.
  return std::string(buf, r.ptr);
}

// Renders schema values for error messages. When writing fails with a standard exception the text
// is "?", so the mismatch is still reported.
std::string jsonText(const JSONValue& v) {
  try {
    return toJSON(v, OrvaneCore::JSONEncoder{}).dump();
  } catch (const std::exception&) {
    return "?";
  }
}

// Equality for "enum" and "const", looser than `==` on JSONValue: numbers compare by value across
// `int` and `double`, so 1 equals 1.0, also inside arrays and objects. Strings, Booleans and null
// are left to `==`, which accepts canonically equivalent strings.
bool looselyEqual(const JSONValue& a, const JSONValue& b) {
  auto x = asNumber(a), y = asNumber(b);
  if (x && y) return *x == *y;
  // A number against a non-number also ends here, since their kinds differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::array: {
      const auto& p = *a.arrayValue();
      const auto& q = *b.arrayValue();
      if (p.size() != q.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (!looselyEqual(p[i], q[i])) return false;
      return true;
    }
    case Kind::object: {
      const auto& p = *a.objectValue();
      const auto& q = *b.objectValue();
      // With equal sizes, finding each member of one object in the other is enough, and member
      // order plays no part.
      if (p.size() != q.size()) return false;
      for (const auto& [name, value] : p) {
        auto it = q.find(name);
        if (it == q.end() || !looselyEqual(value, it->second)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" stored as C3 A9 counts
  // once, for C3.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Escapes a member name for use in a JSON Pointer. One pass over the input keeps the "~" of a
// freshly written "~1" from being escaped again: "a/b~c" becomes "a~1b~0c".
std::string escapeToken(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Holds nothing but a reference to the error list, which must outlive it. Pointing a second Walker
// at another list is how branches are tried without touching the main one.
class Walker {
 public:
  explicit Walker(Errors& out) : out_(out) {}

  // Recursive calls always pass a schema nested inside the current one, so the recursion ends and
  // its depth is bounded by the schema's nesting.
  void check(const JSONValue& v, const JSONValue& schema, const std::string& path) {
    // The schema `true` accepts any value and `false` rejects any, so neither has keywords to look
    // at.
    if (auto b = schema.boolValue()) {
      if (!*b) add(path, "No value is allowed here");
      return;
    }
    const auto* s = schema.objectValue();
    if (!s) {
      add(path, "Invalid schema: expected an object or a boolean");
      return;
    }
    // A failed type does not stop the walk; the remaining keywords are still checked and may add
    // errors for the same path.
    checkType(v, *s, path);
    checkEnum(v, *s, path);
    if (auto c = member(*s, "const"))
      if (!looselyEqual(v, *c)) add(path, "Value must be " + jsonText(*c));
    // The value's kind, not the schema's "type", picks the keywords. A "minLength" is therefore
    // ignored for a number, even when the keyword itself is malformed.
    switch (v.kind()) {
      case Kind::int_:
      case Kind::double_: checkBounds(*asNumber(v), *s, path); break;
      case Kind::string: checkString(*v.stringValue(), *s, path); break;
      case Kind::array: checkArray(*v.arrayValue(), *s, path); break;
      case Kind::object: checkObject(*v.objectValue(), *s, path); break;
      default: break;
    }
    // These sub-schemas write straight into the current list, because a failure in one of them is
    // a failure of the whole.
    if (auto all = member(*s, "allOf")) {
      const auto* list = all->arrayValue();
      if (!list || list->empty())
        add(path, "Invalid schema: \"allOf\" must be a non-empty array");
      else
        for (const auto& sub : *list) check(v, sub, path);
    }
    if (auto any = member(*s, "anyOf")) {
      const auto* list = any->arrayValue();
      if (!list || list->empty()) {
        add(path, "Invalid schema: \"anyOf\" must be a non-empty array");
      } else {
        // All branches are run before judging, and a branch matches when its own list stays empty.
        auto branches = branchErrors(v, *list, path);
        bool matched = false;
        for (const auto& b : branches) matched = matched || b.empty();
        if (!matched) {
          add(path, "Value matches none of the \"anyOf\" schemas");
          addSchemaErrors(branches);
        }
      }
    }
    if (auto one = member(*s, "oneOf")) {
      const auto* list = one->arrayValue();
      if (!list || list->empty()) {
        add(path, "Invalid schema: \"oneOf\" must be a non-empty array");
      } else {
        auto branches = branchErrors(v, *list, path);
        std::size_t matched = 0;
        for (const auto& b : branches) matched += b.empty() ? 1 : 0;
        // Both no match and several matches fail: a value that fits two branches gives "Value
        // matches 2 of the "oneOf" schemas".
        if (matched != 1) {
          add(path, "Value matches " + std::to_string(matched) + " of the \"oneOf\" schemas; exactly one is required");
          addSchemaErrors(branches);
        }
      }
    }
  }

 private:
  // Returns a pointer into the schema, so a keyword present with the value null differs from an
  // absent one: "const": null is enforced.
  static const JSONValue* member(const JSONValue::Object& s, const char* name) {
    auto it = s.find(name);
    return it == s.end() ? nullptr : &it->second;
  }

  void add(const std::string& path, std::string message) { out_.push_back({path, std::move(message)}); }

  std::vector<Errors> branchErrors(const JSONValue& v, const JSONValue::Array& list, const std::string& path) {
    std::vector<Errors> branches;
    for (const auto& sub : list) {
      Errors own;
      Walker(own).check(v, sub, path);
      branches.push_back(std::move(own));
    }
    return branches;
  }

  // Ordinary mismatches of failed branches are dropped as noise, while schema problems are passed
  // up. The choice rests on the message prefix, so new schema errors must start with "Invalid
  // schema" too.
  void addSchemaErrors(const std::vector<Errors>& branches) {
    for (const auto& b : branches)
      for (const auto& e : b)
        if (e.message.starts_with("Invalid schema")) out_.push_back(e);
  }

  void checkType(const JSONValue& v, const JSONValue::Object& s, const std::string& path) {
    auto t = member(s, "type");
    if (!t) return;
    std::vector<std::string> names;
    if (auto name = t->stringValue()) {
      names.push_back(*name);
    } else if (auto list = t->arrayValue(); list && !list->empty()) {
      for (const auto& e : *list) {
        if (!e.stringValue()) {
          // One entry that is not a string spoils the whole list; clearing it leads to the same
          // error as an empty array.
          names.clear();
          break;
        }
        names.push_back(*e.stringValue());
      }
    }
    if (names.empty()) {
      add(path, "Invalid schema: \"type\" must be a string or an array of strings");
      return;
    }
    // Names are all checked before matching, so ["string", "foo"] is reported as an unknown type
    // even for a string value.
    for (const auto& name : names)
      if (!isKnownType(name)) {
        add(path, "Invalid schema: unknown type " + quoted(name));
        return;
      }
    for (const auto& name : names)
      if (matchesType(v, name)) return;
    std::string joined;
    // ["string", "null"] against 3 reads "Expected string or null, got integer".
    for (const auto& name : names) joined += (joined.empty() ? "" : " or ") + name;
    add(path, "Expected " + joined + ", got " + typeName(v));
  }

  void checkEnum(const JSONValue& v, const JSONValue::Object& s, const std::string& path) {
    auto e = member(s, "enum");
    if (!e) return;
    const auto* list = e->arrayValue();
    if (!list) {
      add(path, "Invalid schema: \"enum\" must be an array");
      return;
    }
    std::string rendered;
    for (const auto& x : *list) {
      // The first equal entry ends the check, and the text gathered so far is discarded.
      if (looselyEqual(v, x)) return;
      rendered += (rendered.empty() ? "" : ", ") + jsonText(x);
    }
    add(path, "Value must be one of " + rendered);
  }

  // The keyword's number, or nothing (with an error when it is present
  // but not a number).
  std::optional<double> limit(const JSONValue::Object& s, const char* keyword, const std::string& path) {
    auto m = member(s, keyword);
    if (!m) return std::nullopt;
    auto n = asNumber(*m);
    if (!n) add(path, std::string("Invalid schema: \"") + keyword + "\" must be a number");
    return n;
  }

  // The four limits are independent, so one value can break several. The inclusive pair lets the
  // limit itself pass; the exclusive pair does not.
  void checkBounds(double v, const JSONValue::Object& s, const std::string& path) {
    if (auto b = limit(s, "minimum", path); b && v < *b) add(path, "Value is less than " + numberText(*b));
    if (auto b = limit(s, "maximum", path); b && v > *b) add(path, "Value is greater than " + numberText(*b));
    if (auto b = limit(s, "exclusiveMinimum", path); b && v <= *b)
      add(path, "Value must be greater than " + numberText(*b));
    if (auto b = limit(s, "exclusiveMaximum", path); b && v >= *b)
      add(path, "Value must be less than " + numberText(*b));
  }

  // Lengths count code points rather than bytes, and are held as double so that they compare
  // directly with what `limit` returns.
  void checkString(const std::string& v, const JSONValue::Object& s, const std::string& path) {
    auto length = static_cast<double>(codePoints(v));
    if (auto b = limit(s, "minLength", path); b && *b > length) add(path, "String is shorter than " + numberText(*b));
    if (auto b = limit(s, "maxLength", path); b && length > *b) add(path, "String is longer than " + numberText(*b));
  }

  void checkArray(const JSONValue::Array& v, const JSONValue::Object& s, const std::string& path) {
    auto count = static_cast<double>(v.size());
    if (auto b = limit(s, "minItems", path); b && *b > count)
      add(path, "Array has fewer than " + numberText(*b) + " items");
    if (auto b = limit(s, "maxItems", path); b && count > *b)
      add(path, "Array has more than " + numberText(*b) + " items");
    auto items = member(s, "items");
    if (!items) return;
    // A single schema applies to each element, with the index as path step, as in "/tags/0".
    if (items->objectValue() || items->boolValue()) {
      for (std::size_t i = 0; i < v.size(); ++i) check(v[i], *items, path + "/" + std::to_string(i));
    } else if (auto list = items->arrayValue()) {
      // A list pairs schemas with elements by position. Elements past the end of the list are not
      // checked, and surplus schemas are not missed.
      for (std::size_t i = 0; i < v.size() && i < list->size(); ++i)
        check(v[i], (*list)[i], path + "/" + std::to_string(i));
    } else {
      add(path, "Invalid schema: \"items\" must be a schema");
    }
  }

  void checkObject(const JSONValue::Object& v, const JSONValue::Object& s, const std::string& path) {
    // Stands in when "properties" is absent or malformed, so `properties` is never null and all
    // members then fall to "additionalProperties".
    static const JSONValue::Object noProperties;
    const JSONValue::Object* properties = &noProperties;
    if (auto p = member(s, "properties")) {
      if (auto o = p->objectValue())
        properties = o;
      else
        add(path, "Invalid schema: \"properties\" must be an object");
    }
    if (auto r = member(s, "required")) {
      if (auto list = r->arrayValue()) {
        // Entries that are not strings are passed over. The error carries the object's own path,
        // as the missing member has none.
        for (const auto& name : *list)
          if (auto n = name.stringValue(); n && !v.contains(*n)) add(path, "Missing required property " + quoted(*n));
      } else {
        add(path, "Invalid schema: \"required\" must be an array");
      }
    }
    auto additional = member(s, "additionalProperties");
    // Members are visited sorted by name, so that errors come in an order
    // that does not depend on how the value was written.
    std::vector<const JSONValue::Object::value_type*> members;
    members.reserve(v.size());
    for (const auto& m : v) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* m : members) {
      const auto& [name, x] = *m;
      std::string memberPath = path + "/" + escapeToken(name);
      // Members listed in "properties" never reach "additionalProperties".
      if (auto p = properties->find(name); p != properties->end()) {
        check(x, p->second, memberPath);
      } else if (additional) {
        // Only `false` or an object schema has an effect here; `true` lets unlisted members
        // through unchecked.
        if (auto b = additional->boolValue(); b && !*b)
          add(memberPath, "Property " + quoted(name) + " is not allowed");
        else if (additional->objectValue())
          check(x, *additional, memberPath);
      }
    }
  }

  Errors& out_;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string ValidationError::description() const { return (path.empty() ? "/" : path) + ": " + message; }

std::vector<ValidationError> validate(const JSONValue& value, const JSONValue& schema) {
  Errors out;
  Walker(out).check(value, schema, "");
  return out;
}

std::vector<ValidationError> validateText(std::string_view text, const JSONValue& schema) {
  auto value = parse(text);
  if (!value) return {{"", "Not valid JSON"}};
  return validate(*value, schema);
}

// Plain text has nothing to check, object mode looks only at the outermost value, and schema mode
// runs the full walk.
std::vector<ValidationError> validateText(std::string_view text, const ChatResponseFormat& format) {
  switch (format.kind) {
    case ChatResponseFormat::Kind::text: return {};
    case ChatResponseFormat::Kind::jsonObject: {
      auto value = parse(text);
      if (!value) return {{"", "Not valid JSON"}};
      if (!value->objectValue()) return {{"", "Expected a JSON object"}};
      return {};
    }
    case ChatResponseFormat::Kind::jsonSchema: return validateText(text, format.schema);
  }
  return {};
}

// Parse failures come back as nothing rather than as exceptions, which the `validateText`
// overloads turn into a root error.
std::optional<JSONValue> parse(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  try {
    auto j = OrvaneCore::JSONDecoder::parse(text);
    JSONValue out;
    fromJSON(j, OrvaneCore::JSONDecoder{}, out);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace EngineKit::JSONSchemaValidator
