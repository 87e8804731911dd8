/*
 * Implements the values a template computes with: printing in Python's style or as JSON,
 * conversion from and to nlohmann JSON, equality, truth and deep copies. Lists, dicts and
 * callables sit behind shared pointers, so deepCopy is what separates a container from its source.
 * str and repr lead to appendRepr and toJson to appendJson; both recurse through containers under
 * one depth bound and print finite floats through formatPythonFloat. Dict lookup is a linear scan
 * with operator==, so a change to equality also changes which keys count as the same.
 */
#include <jinja/Value.hpp>

#include <jinja/TemplateException.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace jinja {

namespace {

// Printing nests as deep as the value does; a bound keeps a pathological value
// from exhausting the stack.
constexpr int kMaxPrintDepth = 512;

void checkDepth(int depth) {
  if (depth > kMaxPrintDepth) throw TemplateException("value is nested too deeply to print", 0);
}

// Quotes and escapes a string as Python's repr does. Bytes that start other multi-byte UTF-8
// characters pass through unchanged.
void appendReprString(std::string& out, const std::string& s) {
  const bool hasSingle = s.find('\'') != std::string::npos;
  const bool hasDouble = s.find('"') != std::string::npos;
  // Double quotes are used only when they save escaping: it's prints as "it's", while a string
  // holding both kinds stays in single quotes with its single quotes escaped.
  const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0xa0) {
      // U+0080..U+00A0 are not printable for Python's repr.
      char buf[8];
      // After the lead byte 0xc2 the second byte equals the code point, so the bytes c2 a0 print
      // as \xa0. The extra increment of i skips that second byte.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

void appendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    // The unsigned cast matters where char is signed: a UTF-8 byte such as 0xc3 would otherwise be
    // negative, pass the test for c < 0x20 and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A negative indent keeps everything on one line; 0 still breaks lines but adds no spaces.
struct JsonStyle {
  int indent;
  bool sortKeys;
  std::string itemSep;
  std::string keySep;
};

// Appends v at the given nesting level. An exception can leave out half written, which does no
// harm in toJson because its buffer is local.
void appendJson(std::string& out, const Value& v, const JsonStyle& style, int level) {
  checkDepth(level);
  auto newline = [&](int lvl) {
    if (style.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(style.indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.asInt()); return;
    case Value::Kind::Float: {
      const double d = v.asFloat();
      // NaN and the infinities are spelled as Python's json module spells them, which differs from
      // the nan and inf of formatPythonFloat.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += formatPythonFloat(d);
      return;
    }
    case Value::Kind::String: appendJsonString(out, v.asString()); return;
    case Value::Kind::List: {
      const auto& list = v.asList();
      // Empty containers return early, so they stay [] or {} even when indenting would put line
      // breaks between the brackets.
      if (list.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += style.itemSep;
        newline(level + 1);
        appendJson(out, list[i], style, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      const auto& dict = v.asDict();
      if (dict.entries.empty()) {
        out += "{}";
        return;
      }
      // Pointers are sorted instead of the entries, which leaves the dict's own insertion order
      // untouched. Keys with equal text, such as 1 and "1", keep their relative order because the
      // sort is stable.
      std::vector<const std::pair<Value, Value>*> entries;
      for (const auto& e : dict.entries) entries.push_back(&e);
      if (style.sortKeys) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](auto* a, auto* b) { return a->first.str() < b->first.str(); });
      }
      out += '{';
      bool first = true;
      for (const auto* e : entries) {
        if (!first) out += style.itemSep;
        first = false;
        newline(level + 1);
        // JSON allows only string keys, so None, bools and numbers are written as quoted text: the
        // key 1 becomes "1". Lists, dicts, callables and undefined values throw.
        const Value& key = e->first;
        if (key.isString())
          appendJsonString(out, key.asString());
        else if (key.isNone())
          out += "\"null\"";
        else if (key.isBool())
          out += key.asBool() ? "\"true\"" : "\"false\"";
        else if (key.isNumber())
          appendJsonString(out, key.str());
        else
          throw TemplateException("keys must be str, int, float, bool or None, not " + key.typeName(), 0);
        out += style.keySep;
        appendJson(out, e->second, style, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    case Value::Kind::Callable: throw TemplateException("Object of type function is not JSON serializable", 0);
  }
}

// Appends the form a value has inside a container: strings are quoted and an undefined value shows
// as Undefined, although str gives an empty string for it.
void appendRepr(std::string& out, const Value& v, int depth) {
  checkDepth(depth);
  switch (v.kind()) {
    case Value::Kind::Undefined: out += "Undefined"; return;
    case Value::Kind::String: appendReprString(out, v.asString()); return;
    case Value::Kind::List: {
      out += v.isTuple() ? '(' : '[';
      bool first = true;
      for (const auto& item : v.asList()) {
        if (!first) out += ", ";
        first = false;
        appendRepr(out, item, depth + 1);
      }
      // A one-item tuple needs the trailing comma, as in (1,), to differ from a parenthesized
      // value.
      if (v.isTuple() && v.asList().size() == 1) out += ',';
      out += v.isTuple() ? ')' : ']';
      return;
    }
    case Value::Kind::Dict: {
      const auto& dict = v.asDict();
      if (dict.isNamespace) out += "<Namespace ";
      out += '{';
      bool first = true;
      for (const auto& [k, val] : dict.entries) {
        if (!first) out += ", ";
        first = false;
        appendRepr(out, k, depth + 1);
        out += ": ";
        appendRepr(out, val, depth + 1);
      }
      out += '}';
      if (dict.isNamespace) out += '>';
      return;
    }
    // Lists and dicts must keep their own cases above, because str sends them back to this
    // function and the recursion would never end.
    default: out += v.str(); return;
  }
}

}  // namespace

// Builds the text of Python's float repr from the shortest decimal digits that read back as the
// same double, then places the decimal point itself.
std::string formatPythonFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument, to_chars yields the shortest round-trip digits. For 123.5 that
  // is 1.235e+02, which splits into the digits 1235 and the exponent 2.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]D[.DDD]e[+-]XX": split into sign, digits and exponent.
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto ePos = sci.find('e');
  const int exponent = std::stoi(sci.substr(ePos + 1));
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  // Python writes exponents from -4 to 15 positionally: 0.0001 stays as it is, 0.00001 becomes
  // 1e-05, and 1e16 becomes 1e+16.
  if (exponent >= -5 + 1 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00123 the exponent is -3, so two zeros go between the point and the digits 123.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto intLen = static_cast<std::size_t>(exponent + 1);
      // All digits fall before the point here. For 1500 the digits are 15 and intLen is 4, so two
      // zeros and then .0 are added, which keeps a float distinguishable from an int.
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, intLen);
        out += '.';
        out += digits.substr(intLen);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp[16];
    // The exponent has a sign and at least two digits, as in 1e-05 or 1e+100.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return out;
}

// Returns null when the key is absent. The pointer leads into entries, so it must not be kept
// across a set that adds a key.
const Value* ValueDict::find(const Value& key) const {
  for (const auto& e : entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* ValueDict::find(const Value& key) {
  for (auto& e : entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Looking up first keeps keys unique and in order of first insertion. Since 1 equals true, setting
// true in a dict that holds 1 replaces the value and keeps the key 1.
void ValueDict::set(Value key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
}

// A tuple stays a List kind with a flag set, so list code handles it too; appendRepr reads the
// flag for the brackets and deepCopy carries it over.
Value Value::tuple(ValueList items) {
  Value v(std::move(items));
  v.tuple_ = true;
  return v;
}

// Only data_ is set here; kind_ stays as the default constructor leaves it, and undefinedHint
// returns the hint only when that kind is Undefined.
Value Value::undefined(std::string hint) {
  Value v;
  v.data_ = std::make_shared<const std::string>(std::move(hint));
  return v;
}

// Every call allocates a new Callable, and equality compares that address, so two callables built
// from the same name and function are not equal.
Value Value::callable(std::string name, Function fn) {
  Value v;
  v.kind_ = Kind::Callable;
  v.data_ = std::make_shared<Callable>(Callable{std::move(name), std::move(fn)});
  return v;
}

const std::string& Value::undefinedHint() const {
  static const std::string empty;
  if (kind_ == Kind::Undefined && std::holds_alternative<std::shared_ptr<const std::string>>(data_))
    return *std::get<std::shared_ptr<const std::string>>(data_);
  return empty;
}

// Converts recursively, keeping array order and object key order.
Value Value::fromJson(const nlohmann::ordered_json& json) {
  using T = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case T::null: return Value(nullptr);
    case T::boolean: return Value(json.get<bool>());
    case T::number_integer: return Value(json.get<std::int64_t>());
    // The nlohmann parser gives non-negative integers this type, so ordinary counts come through
    // here. Values above INT64_MAX become doubles and may lose low digits instead of wrapping to
    // negative numbers.
    case T::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case T::number_float: return Value(json.get<double>());
    case T::string: return Value(json.get<std::string>());
    case T::array: {
      ValueList list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(fromJson(item));
      return Value(std::move(list));
    }
    case T::object: {
      ValueDict dict;
      dict.entries.reserve(json.size());
      // Entries are appended without the scan in set, which would make large objects quadratic.
      // This relies on the keys of a JSON object already being distinct.
      for (const auto& [k, item] : json.items()) dict.entries.emplace_back(Value(k), fromJson(item));
      return Value(std::move(dict));
    }
    // Binary and discarded JSON values have no template counterpart and are treated like null.
    default: return Value(nullptr);
  }
}

// Differs from toJson: callables become null instead of throwing, and keys use str, so None
// becomes "None". Keys with the same text, such as 1 and "1", merge, and the later value wins.
nlohmann::ordered_json Value::toOrderedJson() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
    case Kind::Callable: return nullptr;
    case Kind::Bool: return asBool();
    case Kind::Int: return asInt();
    case Kind::Float: return asFloat();
    case Kind::String: return asString();
    case Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : asList()) out.push_back(item.toOrderedJson());
      return out;
    }
    case Kind::Dict: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, item] : asDict().entries) out[k.str()] = item.toOrderedJson();
      return out;
    }
  }
  return nullptr;
}

// Non-numeric kinds give 0.0, so callers must check the kind first, as operator== does.
double Value::toDouble() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(asInt());
    case Kind::Float: return asFloat();
    case Kind::Bool: return asBool() ? 1.0 : 0.0;
    default: return 0.0;
  }
}

// Scalars and strings have no identity and return null, so two null results do not mean the same
// value.
const void* Value::identity() const {
  switch (kind_) {
    case Kind::List: return std::get<std::shared_ptr<ValueList>>(data_).get();
    case Kind::Dict: return std::get<std::shared_ptr<ValueDict>>(data_).get();
    case Kind::Callable: return std::get<std::shared_ptr<Callable>>(data_).get();
    default: return nullptr;
  }
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return asBool();
    case Kind::Int: return asInt() != 0;
    case Kind::Float: return asFloat() != 0.0;
    case Kind::String: return !asString().empty();
    case Kind::List: return !asList().empty();
    // A namespace is an object, not a plain dict, so it is true even when empty.
    case Kind::Dict: return asDict().isNamespace || !asDict().entries.empty();
    case Kind::Callable: return true;
  }
  return false;
}

// Numbers and bools compare across kinds, so 1, 1.0 and true are equal; other values need the same
// kind. NaN differs from itself, and so does a list that holds one.
bool Value::operator==(const Value& o) const {
  const bool numeric = (isNumber() || isBool()) && (o.isNumber() || o.isBool());
  if (numeric) {
    if (isFloat() || o.isFloat()) return toDouble() == o.toDouble();
    const std::int64_t a = isBool() ? asBool() : asInt();
    const std::int64_t b = o.isBool() ? o.asBool() : o.asInt();
    return a == b;
  }
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String: return asString() == o.asString();
    case Kind::List: {
      const auto& a = asList();
      const auto& b = o.asList();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
      return true;
    }
    case Kind::Dict: {
      const auto& a = asDict();
      const auto& b = o.asDict();
      // With equal sizes and unique keys, finding each entry of a in b is enough, and insertion
      // order does not matter.
      if (a.entries.size() != b.entries.size()) return false;
      for (const auto& [k, v] : a.entries) {
        const Value* other = b.find(k);
        if (!other || *other != v) return false;
      }
      return true;
    }
    case Kind::Callable: return identity() == o.identity();
    default: return false;
  }
}

// The text for output: a bare string comes out unquoted, but strings within a list or dict are
// quoted, so a list holding a prints as ['a'].
std::string Value::str() const {
  switch (kind_) {
    case Kind::Undefined: return "";
    case Kind::None: return "None";
    case Kind::Bool: return asBool() ? "True" : "False";
    case Kind::Int: return std::to_string(asInt());
    case Kind::Float: return formatPythonFloat(asFloat());
    case Kind::String: return asString();
    case Kind::Callable: return "<function " + asCallable().name + ">";
    case Kind::List:
    case Kind::Dict: {
      std::string out;
      appendRepr(out, *this, 0);
      return out;
    }
  }
  return "";
}

std::string Value::repr() const {
  std::string out;
  appendRepr(out, *this, 0);
  return out;
}

std::string Value::toJson(int indent, bool sortKeys, const std::string* itemSeparator,
                          const std::string* keySeparator) const {
  // Null separators select the defaults. With indenting the item separator loses its space, which
  // would otherwise trail at the end of each line.
  JsonStyle style{indent, sortKeys, itemSeparator ? *itemSeparator : (indent < 0 ? ", " : ","),
                  keySeparator ? *keySeparator : ": "};
  std::string out;
  appendJson(out, *this, style, 0);
  return out;
}

// Copies lists and dict values recursively and preserves the tuple and namespace flags. Dict keys,
// strings and callables are not rebuilt. A list referenced from two places becomes two independent
// lists.
Value Value::deepCopy() const {
  if (isList()) {
    ValueList copy;
    copy.reserve(asList().size());
    for (const auto& item : asList()) copy.push_back(item.deepCopy());
    return isTuple() ? tuple(std::move(copy)) : Value(std::move(copy));
  }
  if (isDict()) {
    ValueDict copy;
    copy.isNamespace = asDict().isNamespace;
    for (const auto& [k, v] : asDict().entries) copy.entries.emplace_back(k, v.deepCopy());
    return Value(std::move(copy));
  }
  return *this;
}

std::string Value::typeName() const {
  switch (kind_) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Dict: return asDict().isNamespace ? "Namespace" : "dict";
    case Kind::Callable: return "function";
  }
  return "object";
}

// A positional argument at index i takes precedence over a keyword with the same name. Null means
// the argument was given neither way.
const Value* CallArgs::find(std::size_t i, const std::string& name) const {
  if (i < positional.size()) return &positional[i];
  for (const auto& [k, v] : keywords)
    if (k == name) return &v;
  return nullptr;
}

// The fallback applies only when the argument is absent; an explicitly passed None is returned as
// None.
Value CallArgs::get(std::size_t i, const std::string& name, Value fallback) const {
  const Value* v = find(i, name);
  return v ? *v : fallback;
}

}  // namespace jinja
