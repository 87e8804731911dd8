// Filters, tests, methods of str / list / dict, and the global functions.
#include <jinja/PyString.hpp>
#include <jinja/Renderer.hpp>
#include <jinja/TemplateException.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace jinja {

namespace {

bool isIntLike(const Value& v) { return v.isInt() || v.isBool(); }
// An integer argument; anything else is the template's error. The line is
// filled in by the statement that made the call.
std::int64_t intOf(const Value& v) {
  // true becomes 1 and false 0.
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (!v.isInt()) throw TemplateException("'" + v.typeName() + "' object cannot be interpreted as an integer", 0);
  return v.asInt();
}

// Null for a missing argument and for any non-string, such as the None defaults of sep and chars.
// The result points into `v`, so callers keep the argument in a named local for as long as they
// use the pointer.
const std::string* optString(const Value* v) { return v && v->isString() ? &v->asString() : nullptr; }

// Jinja's attribute paths for map / selectattr / sort: "a.b.0".
Value attributePath(Renderer& r, const Value& item, const std::string& path, int line) {
  // Walks one dot-separated part at a time, each lookup starting from the last result: "a.b.0"
  // gets "a" from the item, "b" from that, then index 0.
  Value v = item;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An undefined step ends the walk and is returned as it is, so the rest of the path is not
    // looked up on it. The map filter relies on this to put its default in place.
    if (v.isUndefined()) return v;
    char* end = nullptr;
    // A part is an index only if strtoll consumes all of it: "0" becomes the integer 0, while "0x"
    // and an empty part stay string keys.
    const long long idx = std::strtoll(part.c_str(), &end, 10);
    if (!part.empty() && end && *end == '\0')
      v = r.getItem(v, Value(static_cast<std::int64_t>(idx)), line);
    else
      v = r.getItem(v, Value(part), line);
    // No further dot means that the part just looked up was the last one.
    if (dot == std::string::npos) return v;
    start = dot + 1;
  }
}

// Sorting key comparison as Jinja's sort / dictsort / unique do it:
// strings compare case-insensitively unless asked otherwise.
Value sortKey(const Value& v, bool caseSensitive) {
  // Only the key is lowered; callers keep the original item beside it. "b" and "B" therefore
  // compare as equal, and other types pass through unchanged.
  if (!caseSensitive && v.isString()) return Value(py::lower(v.asString()));
  return v;
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again: "<"
// gives "&lt;". Text that already holds "&lt;" does become "&amp;lt;".
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Python's round(x, digits): correctly rounded from the exact binary value,
// ties to even; printf does the same.
double roundHalfEven(double x, std::int64_t digits) {
  // Infinities and NaN have no digits to round and come back unchanged.
  if (!std::isfinite(x)) return x;
  if (digits >= 0) {
    // With 340 decimals, a number of about 170 or more integer digits does not fit in the buffer.
    // A double that large is a whole number, so snprintf cuts off nothing but zeros after the
    // point.
    char buf[512];
    // Example: 2.675 is stored slightly below its decimal form, so two digits give "2.67", not
    // "2.68".
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(std::min<std::int64_t>(digits, 340)), x);
    return std::strtod(buf, nullptr);
  }
  // Negative digits round to the left of the point: 1250.0 with -2 has scale 100, 12.5 goes to the
  // even 12 in the default rounding mode, and the result is 1200.
  const double scale = std::pow(10.0, static_cast<double>(-digits));
  return std::nearbyint(x / scale) * scale;
}

}  // namespace

// Builds the scope that holds the global functions. strftime_now and range capture `this` for the
// options and fail(), so the renderer must outlive every copy of those callables.
ScopePtr Renderer::makeGlobals() {
  auto g = std::make_shared<Scope>();
  // The return type is spelled out because the body only throws; the lambda would otherwise be
  // deduced to return void.
  g->vars["raise_exception"] = Value::callable("raise_exception", [](CallArgs& args) -> Value {
    const Value msg = args.get(0, "message", Value(""));
    throw TemplateException(msg.str(), args.line);
  });
  g->vars["strftime_now"] = Value::callable("strftime_now", [this](CallArgs& args) {
    const Value fmt = args.get(0, "format");
    if (!fmt.isString()) fail("strftime_now() needs a format string", args.line);
    std::tm tm{};
    // A clock given in the options replaces the system clock, which makes the rendered date
    // reproducible.
    if (opt_.now) {
      tm = opt_.now();
    } else {
      const std::time_t t = std::time(nullptr);
      localtime_r(&t, &tm);
    }
    // strftime cannot grow its buffer, so room is reserved from the format's length: "%Y" gets 2 *
    // 16 + 64 = 96 bytes, and no format gets more than 65536. If the text does not fit, strftime
    // returns 0 and the result is an empty string.
    std::string out(std::min<std::size_t>(fmt.asString().size() * 16 + 64, 1u << 16), '\0');
    const std::size_t n = std::strftime(out.data(), out.size(), fmt.asString().c_str(), &tm);
    out.resize(n);
    return Value(std::move(out));
  });
  // Takes (stop), (start, stop) or (start, stop, step). All arguments are type-checked first, so
  // that an error carries the line of the call rather than intOf's 0.
  g->vars["range"] = Value::callable("range", [this](CallArgs& args) {
    std::int64_t start = 0, stop = 0, step = 1;
    for (const auto& a : args.positional)
      if (!isIntLike(a)) fail("'" + a.typeName() + "' object cannot be interpreted as an integer", args.line);
    if (args.positional.size() == 1)
      stop = intOf(args.positional[0]);
    else if (args.positional.size() >= 2) {
      start = intOf(args.positional[0]);
      stop = intOf(args.positional[1]);
      if (args.positional.size() >= 3) step = intOf(args.positional[2]);
    } else
      fail("range expected at least 1 argument, got 0", args.line);
    // Has to come before the count, which divides by the step, and before the loop, which would
    // not advance.
    if (step == 0) fail("range() arg 3 must not be zero", args.line);
    // Number of items, rounded up: range(0, 10, 3) gives 10 / 3, so 4 items (0, 3, 6, 9). Long
    // double is used because the distance between two 64-bit ends may not fit in 64 bits. A range
    // that runs the wrong way gives a count of zero or less and ends up as an empty list.
    const long double count = step > 0
                                  ? std::ceil(static_cast<long double>(stop - static_cast<long double>(start)) / step)
                                  : std::ceil(static_cast<long double>(start - static_cast<long double>(stop)) / -step);
    // Checked before the list is built, since the whole range is stored in memory.
    if (count > static_cast<long double>(opt_.limits.maxLoopIterations))
      fail("range of more than " + std::to_string(opt_.limits.maxLoopIterations) + " items", args.line);
    ValueList items;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) items.emplace_back(i);
    return Value(std::move(items));
  });
  // A dict with the isNamespace flag, which makes hasMethod and the mapping test treat it as
  // something other than a dict. Values are deep copies, so later changes to the source values do
  // not show in the namespace. Positional arguments that are not dicts are ignored.
  g->vars["namespace"] = Value::callable("namespace", [](CallArgs& args) {
    ValueDict ns;
    ns.isNamespace = true;
    for (const auto& a : args.positional)
      if (a.isDict())
        for (const auto& [k, v] : a.asDict().entries) ns.set(k, v.deepCopy());
    for (const auto& [k, v] : args.keywords) ns.set(Value(k), v.deepCopy());
    return Value(std::move(ns));
  });
  // Positional dicts are entered first and keywords after them. Values go in without the deepCopy
  // that namespace() makes.
  g->vars["dict"] = Value::callable("dict", [](CallArgs& args) {
    ValueDict d;
    for (const auto& a : args.positional)
      if (a.isDict())
        for (const auto& [k, v] : a.asDict().entries) d.set(k, v);
    for (const auto& [k, v] : args.keywords) d.set(Value(k), v);
    return Value(std::move(d));
  });
  g->vars["joiner"] = Value::callable("joiner", [](CallArgs& args) {
    const std::string sep = args.get(0, "sep", Value(", ")).str();
    // The flag is held by shared_ptr because the inner lambda captures by value and is not
    // mutable. Calls and copies of one joiner thus share a single flag, while each call of
    // joiner() makes a new one.
    auto used = std::make_shared<bool>(false);
    return Value::callable("joiner", [sep, used](CallArgs&) {
      // The first call gives an empty string and later calls the separator, so a loop can print it
      // in front of each item.
      if (!*used) {
        *used = true;
        return Value("");
      }
      return Value(sep);
    });
  });
  return g;
}

// These tables repeat the names that callMethod handles, and the attr filter consults them, so a
// method added there must be added here too. For a namespace no name counts as a method.
bool Renderer::hasMethod(const Value& obj, const std::string& name) const {
  static const char* const strMethods[] = {
      "startswith", "endswith", "split",        "rsplit",       "strip",   "lstrip",  "rstrip",
      "upper",      "lower",    "title",        "capitalize",   "replace", "find",    "rfind",
      "count",      "join",     "splitlines",   "isdigit",      "isalpha", "isalnum", "isspace",
      "isupper",    "islower",  "removeprefix", "removesuffix", "format"};
  static const char* const listMethods[] = {"append", "extend", "pop", "index", "count", "insert"};
  static const char* const dictMethods[] = {"items", "keys", "values", "get", "update", "copy", "pop", "setdefault"};
  auto in = [&](const auto& table) {
    return std::any_of(std::begin(table), std::end(table), [&](const char* m) { return name == m; });
  };
  if (obj.isString()) return in(strMethods);
  if (obj.isList()) return in(listMethods);
  if (obj.isDict()) return !obj.asDict().isNamespace && in(dictMethods);
  return false;
}

// Dispatches on the type of the object and then on the name; whatever matches nothing reaches the
// fail() at the end. Although `obj` is const, asList() and asDict() give mutable references, so
// append, pop, update and the like change the container behind it.
Value Renderer::callMethod(const Value& obj, const std::string& name, CallArgs& args, int line) {
  // Null when the call has no first argument, so each use below has to test it.
  const Value* a0 = args.find(0, "");
  if (obj.isString()) {
    const std::string& s = obj.asString();
    if (name == "startswith" || name == "endswith") {
      const Value prefix = args.get(0, "prefix");
      auto test = [&](const std::string& p) {
        // Keeps `s.size() - p.size()` below from wrapping around when the affix is longer than the
        // string.
        if (p.size() > s.size()) return false;
        return name == "startswith" ? s.compare(0, p.size(), p) == 0 : s.compare(s.size() - p.size(), p.size(), p) == 0;
      };
      // Any one matching entry is enough. Entries that are not strings are skipped, and an empty
      // list gives false.
      if (prefix.isList()) {
        for (const auto& p : prefix.asList())
          if (p.isString() && test(p.asString())) return Value(true);
        return Value(false);
      }
      if (!prefix.isString()) fail(name + " first arg must be str or a tuple of str", line);
      return Value(test(prefix.asString()));
    }
    if (name == "split" || name == "rsplit") {
      // Without a separator, or with None, optString passes null. An empty string is rejected
      // separately, as it cannot divide anything.
      const Value sep = args.get(0, "sep", Value(nullptr));
      const Value maxSplit = args.get(1, "maxsplit", Value(-1));
      if (sep.isString() && sep.asString().empty()) fail("empty separator", line);
      const auto parts = name == "split" ? py::split(s, optString(&sep), intOf(maxSplit))
                                         : py::rsplit(s, optString(&sep), intOf(maxSplit));
      ValueList out;
      for (const auto& p : parts) out.emplace_back(p);
      return Value(std::move(out));
    }
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      const Value chars = args.get(0, "chars", Value(nullptr));
      // The two flags select the left and right ends: rstrip turns off the left, lstrip the right,
      // and strip leaves both on.
      return Value(py::strip(s, optString(&chars), name != "rstrip", name != "lstrip"));
    }
    if (name == "upper") return Value(py::upper(s));
    if (name == "lower") return Value(py::lower(s));
    if (name == "title") return Value(py::title(s));
    if (name == "capitalize") return Value(py::capitalize(s));
    if (name == "replace") {
      const Value from = args.get(0, "old"), to = args.get(1, "new"), count = args.get(2, "count", Value(-1));
      if (!from.isString() || !to.isString()) fail("replace() arguments must be str", line);
      // Bound the result before building it.
      const std::int64_t hits = py::count(s, from.asString());
      // Only a longer replacement can make the string grow. Replacing "a" by "bbb" in "banana" has
      // 3 hits, so the bound is 6 + 3 * 2 = 12. It counts every hit even if `count` allows fewer,
      // so in that case it is above the real length.
      if (to.asString().size() > from.asString().size())
        checkString(s.size() + static_cast<std::size_t>(hits) * (to.asString().size() - from.asString().size()), line);
      return Value(py::replace(s, from.asString(), to.asString(), intOf(count)));
    }
    if (name == "find" || name == "rfind") {
      const Value sub = args.get(0, "sub");
      if (!sub.isString()) fail("must be str", line);
      return Value(py::find(s, sub.asString(), name == "rfind"));
    }
    if (name == "count") {
      const Value sub = args.get(0, "sub");
      if (!sub.isString()) fail("must be str", line);
      return Value(py::count(s, sub.asString()));
    }
    // The string is the separator here. Items must already be strings, unlike in the join filter,
    // which converts them.
    if (name == "join") {
      const ValueList items = iterate(args.get(0, "iterable"), line);
      std::string out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].isString())
          fail("sequence item " + std::to_string(i) + ": expected str instance, " + items[i].typeName() + " found",
               line);
        if (i > 0) out += s;
        out += items[i].asString();
        // Checked after each item, so that an oversized result stops early instead of after the
        // whole list.
        checkString(out.size(), line);
      }
      return Value(std::move(out));
    }
    if (name == "splitlines") {
      ValueList out;
      for (const auto& l : py::splitLines(s)) out.emplace_back(l);
      return Value(std::move(out));
    }
    if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace") {
      // The loop below would accept an empty string; Python's answer for it is false.
      if (s.empty()) return Value(false);
      for (char c : s) {
        // The character functions are undefined for negative values, which a plain char can hold
        // for bytes above 127.
        const auto u = static_cast<unsigned char>(c);
        const bool ok = name == "isdigit"   ? std::isdigit(u) != 0
                        : name == "isalpha" ? std::isalpha(u) != 0
                        : name == "isalnum" ? std::isalnum(u) != 0
                                            : py::isSpace(u);
        if (!ok) return Value(false);
      }
      return Value(true);
    }
    if (name == "isupper") return Value(py::hasCased(s, true));
    if (name == "islower") return Value(py::hasCased(s, false));
    if (name == "removeprefix" || name == "removesuffix") {
      const Value p = args.get(0, "prefix");
      if (!p.isString()) fail(name + "() argument must be str", line);
      const auto& x = p.asString();
      if (name == "removeprefix" && s.compare(0, x.size(), x) == 0) return Value(s.substr(x.size()));
      // The length test is needed here because `s.size() - x.size()` would wrap. For removeprefix,
      // compare() simply finds a shorter string unequal.
      if (name == "removesuffix" && x.size() <= s.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
        return Value(s.substr(0, s.size() - x.size()));
      return obj;
    }
    if (name == "format") {
      // "{}" and "{0}" / "{name}" fields, without format options.
      std::string out;
      // Counts the "{}" fields only. Numbered fields do not advance it, so "{}{0}" prints the
      // first argument twice.
      std::size_t auto_ = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // Doubled braces stand for one literal brace. They are tested before a field is looked
        // for, otherwise "{{" would open one.
        if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') {
          out += '{';
          ++i;
        } else if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') {
          out += '}';
          ++i;
        } else if (s[i] == '{') {
          const std::size_t close = s.find('}', i);
          if (close == std::string::npos) fail("Single '{' encountered in format string", line);
          // The text between the braces selects the lookup: empty takes the next position, a
          // leading digit means a position, and anything else is a keyword name. SIZE_MAX is an
          // index that no argument has, so that last lookup goes by name alone.
          const std::string field = s.substr(i + 1, close - i - 1);
          const Value* v = nullptr;
          if (field.empty())
            v = args.find(auto_++, "\x01");
          else if (std::isdigit(static_cast<unsigned char>(field[0])))
            v = args.find(static_cast<std::size_t>(std::atoi(field.c_str())), "\x01");
          else
            v = args.find(SIZE_MAX, field);
          if (!v) fail("Replacement index out of range for positional args tuple", line);
          out += v->str();
          // Moves to the closing brace; the loop's ++i then steps past it.
          i = close;
        } else {
          out += s[i];
        }
      }
      return Value(std::move(out));
    }
  }
  if (obj.isList()) {
    ValueList& l = obj.asList();
    if (name == "append") {
      // A copy, so that a list can never end up containing itself.
      if (!a0) fail("append() takes exactly one argument", line);
      // Counted before the list is changed, so that a failure here leaves it as it was.
      countIterations(1, line);
      l.push_back(a0->deepCopy());
      return Value(nullptr);
    }
    if (name == "extend") {
      // The items are gathered into a separate list first, so extending a list with itself adds
      // its old contents once instead of chasing its growing end.
      const ValueList items = iterate(args.get(0, "iterable"), line);
      countIterations(static_cast<std::int64_t>(items.size()), line);
      for (const auto& i : items) l.push_back(i.deepCopy());
      return Value(nullptr);
    }
    if (name == "insert") {
      if (args.positional.size() != 2 || !isIntLike(args.positional[0])) fail("insert expected 2 arguments", line);
      countIterations(1, line);
      auto n = static_cast<std::int64_t>(l.size());
      std::int64_t i = intOf(args.positional[0]);
      // A negative index counts from the end, and both ends are clamped instead of failing. In a
      // list of 3, -1 gives 2, -9 gives 0 and 10 gives 3, which appends.
      if (i < 0) i = std::max<std::int64_t>(0, i + n);
      i = std::min(i, n);
      l.insert(l.begin() + i, args.positional[1].deepCopy());
      return Value(nullptr);
    }
    if (name == "pop") {
      if (l.empty()) fail("pop from empty list", line);
      auto n = static_cast<std::int64_t>(l.size());
      // Without an argument the last item is taken. Unlike insert, an index outside the list is an
      // error: with 3 items, -1 gives 2 but -4 fails.
      std::int64_t i = a0 ? intOf(*a0) : n - 1;
      if (i < 0) i += n;
      if (i < 0 || i >= n) fail("pop index out of range", line);
      // Copied out before erase() destroys the element.
      Value v = l[static_cast<std::size_t>(i)];
      l.erase(l.begin() + i);
      return v;
    }
    if (name == "index") {
      // Returns the first position that compares equal. Running out of items is an error, not a -1
      // as with find on strings.
      for (std::size_t i = 0; i < l.size(); ++i)
        if (a0 && l[i] == *a0) return Value(static_cast<std::int64_t>(i));
      fail((a0 ? a0->repr() : std::string("value")) + " is not in list", line);
    }
    if (name == "count") {
      std::int64_t n = 0;
      for (const auto& i : l) n += a0 && i == *a0;
      return Value(n);
    }
  }
  if (obj.isDict()) {
    ValueDict& d = obj.asDict();
    // Builds a new list of (key, value) tuples in entry order, so adding or removing keys
    // afterwards does not affect a loop over it.
    if (name == "items") {
      ValueList out;
      for (const auto& [k, v] : d.entries) out.push_back(Value::tuple(ValueList{k, v}));
      return Value(std::move(out));
    }
    if (name == "keys" || name == "values") {
      ValueList out;
      for (const auto& [k, v] : d.entries) out.push_back(name == "keys" ? k : v);
      return Value(std::move(out));
    }
    if (name == "get") {
      if (!a0) fail("get expected at least 1 argument, got 0", line);
      // A missing key is not an error: the second positional argument is returned, or None without
      // one.
      if (const Value* v = d.find(*a0)) return *v;
      return args.positional.size() > 1 ? args.positional[1] : Value(nullptr);
    }
    if (name == "copy") {
      ValueDict copy = d;
      // A copy is an ordinary dict, whatever it was copied from.
      copy.isNamespace = false;
      return Value(std::move(copy));
    }
    if (name == "update") {
      // Positional dicts are applied first, then keywords. Values are deep-copied, so the dict
      // cannot come to hold itself through its own update.
      for (const auto& a : args.positional)
        if (a.isDict())
          for (const auto& [k, v] : a.asDict().entries) d.set(k, v.deepCopy());
      for (const auto& [k, v] : args.keywords) d.set(Value(k), v.deepCopy());
      return Value(nullptr);
    }
    if (name == "setdefault") {
      if (!a0) fail("setdefault expected at least 1 argument, got 0", line);
      // An existing value wins and the default is then not stored. Otherwise a deep copy of the
      // default is stored and returned.
      if (const Value* v = d.find(*a0)) return *v;
      const Value dflt = args.positional.size() > 1 ? args.positional[1].deepCopy() : Value(nullptr);
      d.set(*a0, dflt);
      return dflt;
    }
    if (name == "pop") {
      if (!a0) fail("pop expected at least 1 argument, got 0", line);
      // A linear search over the entries. The value is copied before the erase, which invalidates
      // `it`.
      for (auto it = d.entries.begin(); it != d.entries.end(); ++it) {
        if (it->first == *a0) {
          Value v = it->second;
          d.entries.erase(it);
          return v;
        }
      }
      // A missing key gives the second argument if there is one; otherwise the error text is the
      // key itself, as in Python's KeyError.
      if (args.positional.size() > 1) return args.positional[1];
      fail(a0->repr(), line);
    }
  }
  fail("'" + obj.typeName() + "' object has no attribute '" + name + "'", line);
}

// Answers the plain test. Negation is left to the caller, as select and reject show by comparing
// the result with what they want.
bool Renderer::applyTest(const std::string& name, const Value& v, CallArgs& args, int line) {
  const Value* a0 = args.find(0, "\x01");
  // Reports a missing argument only when a test asks for it, so tests that take none can share the
  // same entry code.
  auto need = [&]() -> const Value& {
    if (!a0) fail("test '" + name + "' needs an argument", line);
    return *a0;
  };
  if (name == "defined") return !v.isUndefined();
  if (name == "undefined") return v.isUndefined();
  if (name == "none") return v.isNone();
  if (name == "boolean") return v.isBool();
  // Only the boolean itself passes: 1 is not "true", and "integer" below likewise refuses
  // booleans, although "number" accepts them.
  if (name == "true") return v.isBool() && v.asBool();
  if (name == "false") return v.isBool() && !v.asBool();
  if (name == "integer") return v.isInt();
  if (name == "float") return v.isFloat();
  if (name == "number") return v.isNumber() || v.isBool();
  if (name == "string") return v.isString();
  // A namespace is stored as a dict but is not a mapping to templates.
  if (name == "mapping") return v.isDict() && !v.asDict().isNamespace;
  if (name == "iterable") return v.isList() || v.isDict() || v.isString() || v.isUndefined();
  if (name == "sequence") return v.isList() || v.isDict() || v.isString() || v.isUndefined();
  if (name == "callable") return v.isCallable();
  if (name == "sameas") {
    const Value& o = need();
    // Different kinds are never the same, so 1 is not the same as true. Values that have an
    // identity are compared by it, so two equal but separate objects differ; the others fall back
    // to equality.
    if (v.kind() != o.kind()) return false;
    if (v.identity()) return v.identity() == o.identity();
    return v == o;
  }
  if (name == "eq" || name == "equalto" || name == "==") return compare("==", v, need(), line);
  if (name == "ne" || name == "!=") return compare("!=", v, need(), line);
  if (name == "lt" || name == "lessthan" || name == "<") return compare("<", v, need(), line);
  if (name == "le" || name == "<=") return compare("<=", v, need(), line);
  if (name == "gt" || name == "greaterthan" || name == ">") return compare(">", v, need(), line);
  if (name == "ge" || name == ">=") return compare(">=", v, need(), line);
  if (name == "in") return compare("in", v, need(), line);
  if (name == "odd" || name == "even") {
    // Uses the absolute value because fmod keeps the sign: -3.0 gives 1 and is odd. A float with a
    // fraction, such as 2.5, leaves 0.5 and is neither odd nor even.
    if (v.isFloat()) return std::fmod(std::fabs(v.asFloat()), 2.0) == (name == "odd" ? 1.0 : 0.0);
    if (!isIntLike(v)) fail("test '" + name + "' needs a number", line);
    // Compared with 0 rather than 1, because in C++ -3 % 2 is -1.
    return (intOf(v) % 2 != 0) == (name == "odd");
  }
  if (name == "divisibleby") {
    const Value& d = need();
    if (!(v.isNumber() || v.isBool()) || !(d.isNumber() || d.isBool()) || d.toDouble() == 0)
      fail("divisibleby needs numbers and a non-zero divisor", line);
    if (v.isFloat() || d.isFloat()) return std::fmod(v.toDouble(), d.toDouble()) == 0;
    // -1 divides every integer and is answered without the remainder, since INT64_MIN % -1
    // overflows.
    return intOf(d) == -1 || intOf(v) % intOf(d) == 0;
  }
  if (name == "lower") return py::hasCased(v.str(), false);
  if (name == "upper") return py::hasCased(v.str(), true);
  // Strings carry no mark for being escaped: the safe filter returns them as they are.
  if (name == "escaped") return false;
  fail("No test named '" + name + "'.", line);
}

// Runs one filter on the value `v`. map calls back into this method for each item, select and
// selectattr call applyTest, and replace and items are handed to callMethod.
Value Renderer::applyFilter(const std::string& name, const Value& v, CallArgs& args, int line) {
  const Value* a0 = args.find(0, "\x01");
  // Prefers the hint stored in the undefined value, such as the one that `first` gives for an
  // empty sequence, over the general message.
  auto requireDefined = [&]() {
    if (v.isUndefined()) fail(v.undefinedHint().empty() ? std::string("value is undefined") : v.undefinedHint(), line);
  };
  auto toList = [&]() { return iterate(v, line); };

  if (name == "tojson") {
    const Value indent = args.get(0, "indent", Value(nullptr));
    // SIZE_MAX is no real position, so separators and sort_keys are accepted by keyword only.
    const Value seps = args.get(SIZE_MAX, "separators", Value(nullptr));
    const bool sortKeys = args.get(SIZE_MAX, "sort_keys", Value(false)).truthy();
    // Declared outside the `if` because the pointers passed to toJson refer to them. The pointers
    // stay null unless a list of exactly two separators is given.
    std::string itemSep, keySep;
    const std::string* itemSepP = nullptr;
    const std::string* keySepP = nullptr;
    if (seps.isList() && seps.asList().size() == 2) {
      itemSep = seps.asList()[0].str();
      keySep = seps.asList()[1].str();
      itemSepP = &itemSep;
      keySepP = &keySep;
    }
    // Nesting multiplies the indent; a sane bound keeps that from
    // exploding before the size check can see it.
    if (isIntLike(indent) && (intOf(indent) < 0 || intOf(indent) > 64)) fail("tojson indent must be 0 to 64", line);
    std::string out = v.toJson(isIntLike(indent) ? static_cast<int>(intOf(indent)) : -1, sortKeys, itemSepP, keySepP);
    checkString(out.size(), line);
    return Value(std::move(out));
  }
  if (name == "safe" || name == "string") {
    // An undefined value becomes an empty string.
    if (name == "string" && v.isUndefined()) return Value("");
    return v.isString() ? v : Value(v.str());
  }
  // All three names escape unconditionally, since no string is marked as already escaped.
  if (name == "e" || name == "escape" || name == "forceescape") return Value(htmlEscape(v.str()));
  if (name == "trim") {
    const Value chars = args.get(0, "chars", Value(nullptr));
    return Value(py::strip(v.str(), optString(&chars), true, true));
  }
  if (name == "upper") return Value(py::upper(v.str()));
  if (name == "lower") return Value(py::lower(v.str()));
  if (name == "capitalize") return Value(py::capitalize(v.str()));
  if (name == "title") {
    // Words start after whitespace and - ( { [ <.
    std::string s = v.str();
    // True while the next letter begins a word. "foo-bar (baz)" becomes "Foo-Bar (Baz)", whereas
    // the apostrophe in "it's" is no boundary and gives "It's".
    bool start = true;
    for (char& c : s) {
      const bool boundary =
          py::isSpace(static_cast<unsigned char>(c)) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
      if (boundary) {
        start = true;
        continue;
      }
      c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      start = false;
    }
    return Value(std::move(s));
  }
  if (name == "replace") {
    // Goes through the string method so that its type check and size bound apply here too. The
    // value is turned into a string first, and a count of None means -1, no limit.
    CallArgs forward;
    forward.line = line;
    forward.positional = {args.get(0, "old"), args.get(1, "new"), args.get(2, "count", Value(-1))};
    if (forward.positional[2].isNone()) forward.positional[2] = Value(-1);
    return callMethod(Value(v.str()), "replace", forward, line);
  }
  if (name == "length" || name == "count") {
    // Counts code points, not bytes: "é" has length 1 although it takes two bytes in UTF-8.
    if (v.isString()) return Value(static_cast<std::int64_t>(py::codePointCount(v.asString())));
    if (v.isList()) return Value(static_cast<std::int64_t>(v.asList().size()));
    if (v.isDict()) return Value(static_cast<std::int64_t>(v.asDict().entries.size()));
    if (v.isUndefined()) return Value(0);
    fail("object of type '" + v.typeName() + "' has no len()", line);
  }
  if (name == "default" || name == "d") {
    const bool boolean = args.get(1, "boolean", Value(false)).truthy();
    // Normally only an undefined value is replaced. With `boolean` set, any falsy one is: an empty
    // string stays empty under default("x") but becomes "x" under default("x", true).
    if (v.isUndefined() || (boolean && !v.truthy())) return args.get(0, "default_value", Value(""));
    return v;
  }
  if (name == "first") {
    const ValueList items = toList();
    // An empty sequence is not an error yet; the undefined value carries the reason for a later
    // message.
    return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
  }
  if (name == "last") {
    const ValueList items = toList();
    return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
  }
  if (name == "list") return Value(toList());
  if (name == "reverse") {
    // A string is taken apart, joined from the back and returned as a string; everything else
    // returns a list.
    if (v.isString()) {
      ValueList chars = toList();
      std::string out;
      for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += it->asString();
      return Value(std::move(out));
    }
    ValueList items = toList();
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  }
  if (name == "join") {
    const Value sep = args.get(0, "d", Value(""));
    const Value attr = args.get(1, "attribute", Value(nullptr));
    std::string out;
    // A flag rather than a test for empty output, because the first item may be empty: ["", "a"]
    // joined with "," must give ",a".
    bool first = true;
    for (const auto& item : toList()) {
      if (!first) out += sep.str();
      first = false;
      out += attr.isNone() ? item.str() : attributePath(*this, item, attr.str(), line).str();
      checkString(out.size(), line);
    }
    return Value(std::move(out));
  }
  // Without this an undefined value would fall through to the default below and hide the mistake
  // in the template.
  if ((name == "int" || name == "float") && v.isUndefined()) requireDefined();
  if (name == "int") {
    const Value dflt = args.get(0, "default", Value(0));
    if (isIntLike(v)) return Value(intOf(v));
    if (v.isFloat()) {
      // Just below 2^63, about 9.22e18. Casting a larger double, an infinity or NaN to a 64-bit
      // integer is undefined, so those give the default. Within range the cast drops the fraction:
      // -3.7 gives -3.
      if (!std::isfinite(v.asFloat()) || std::fabs(v.asFloat()) >= 9.2e18) return dflt;
      return Value(static_cast<std::int64_t>(v.asFloat()));
    }
    if (v.isString()) {
      const std::string s = py::strip(v.asString(), nullptr, true, true);
      char* end = nullptr;
      // strtoll sets errno on overflow but does not clear it on success, so an old value would be
      // mistaken for a failure.
      errno = 0;
      const long long i = std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && end && *end == '\0' && errno == 0) return Value(static_cast<std::int64_t>(i));
      // Second try for text that is no plain integer: "3.9" gives 3 and "1e3" gives 1000. The
      // whole string must be consumed, so "12px" gives the default.
      const double d = std::strtod(s.c_str(), &end);
      if (!s.empty() && end && *end == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18)
        return Value(static_cast<std::int64_t>(d));
    }
    return dflt;
  }
  if (name == "float") {
    const Value dflt = args.get(0, "default", Value(0.0));
    if (v.isNumber() || v.isBool()) return Value(v.toDouble());
    if (v.isString()) {
      const std::string s = py::strip(v.asString(), nullptr, true, true);
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // Trailing text such as in "1.5x" makes the whole string invalid and gives the default.
      if (!s.empty() && end && *end == '\0') return Value(d);
    }
    return dflt;
  }
  if (name == "abs") {
    if (isIntLike(v)) {
      // The magnitude of INT64_MIN is 2^63, one more than the type can hold.
      if (intOf(v) == INT64_MIN) fail("integer overflow", line);
      return Value(std::abs(intOf(v)));
    }
    if (v.isFloat()) return Value(std::fabs(v.asFloat()));
    fail("bad operand type for abs(): '" + v.typeName() + "'", line);
  }
  if (name == "round") {
    const std::int64_t precision = intOf(args.get(0, "precision", Value(0)));
    const std::string method = args.get(1, "method", Value("common")).str();
    if (!v.isNumber() && !v.isBool()) fail("round() needs a number", line);
    const double x = v.toDouble();
    const double scale = std::pow(10.0, static_cast<double>(precision));
    if (method == "common") {
      if (isIntLike(v)) return Value(intOf(v));
      return Value(roundHalfEven(x, precision));
    }
    // Shifts the wanted digits in front of the point and back: 2.121 with precision 2 becomes
    // 212.1, then 213, then 2.13. The result is a float even for an integer.
    if (method == "ceil") return Value(std::ceil(x * scale) / scale);
    if (method == "floor") return Value(std::floor(x * scale) / scale);
    fail("method must be common, ceil or floor", line);
  }
  if (name == "indent") {
    const Value width = args.get(0, "width", Value(4));
    const bool first = args.get(1, "first", Value(false)).truthy();
    const bool blank = args.get(2, "blank", Value(false)).truthy();
    // The width is checked before the padding is allocated. A negative width counts as 0, and a
    // string is used as the padding itself.
    if (!width.isString()) checkString(static_cast<std::size_t>(std::max<std::int64_t>(0, intOf(width))), line);
    const std::string pad = width.isString()
                                ? width.asString()
                                : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, intOf(width))), ' ');
    // The added newline keeps a final one alive: "a\n" becomes "a\n\n", which splits in Python's
    // manner into "a" and "", and joining these gives "a\n" again.
    const std::string s = v.str() + "\n";
    const auto lines = py::splitLines(s);
    std::string out;
    // With `blank`, empty lines are padded too; otherwise they stay empty, without trailing
    // spaces. Either way the first line is left alone until `first` is applied below.
    if (blank) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n" + pad;
        out += lines[i];
      }
    } else {
      out = lines.empty() ? std::string() : lines[0];
      for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + (lines[i].empty() ? lines[i] : pad + lines[i]);
    }
    if (first) out = pad + out;
    checkString(out.size(), line);
    return Value(std::move(out));
  }
  if (name == "center") {
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(0, intOf(args.get(0, "width", Value(80)))));
    const std::string s = v.str();
    // Measured in code points, so that multi-byte characters do not shift the text.
    const std::size_t len = py::codePointCount(s);
    if (width <= len) return Value(s);
    checkString(width, line);
    const std::size_t total = width - len;
    // An odd number of spaces cannot be split evenly; the extra one goes left if the width is odd.
    // Width 5 with length 2 gives 2 left and 1 right, width 6 with length 3 gives 1 left and 2
    // right.
    const std::size_t left = total / 2 + (total & width & 1);
    return Value(std::string(left, ' ') + s + std::string(total - left, ' '));
  }
  if (name == "wordcount") return Value(py::wordCount(v.str()));
  if (name == "items") {
    // An undefined value counts as an empty mapping, so a loop over it does nothing.
    if (v.isUndefined()) return Value(ValueList{});
    if (!v.isDict()) fail("items filter needs a mapping", line);
    CallArgs none;
    return callMethod(v, "items", none, line);
  }
  if (name == "dictsort") {
    if (!v.isDict()) fail("dictsort filter needs a mapping", line);
    const bool caseSensitive = args.get(0, "case_sensitive", Value(false)).truthy();
    const std::string by = args.get(1, "by", Value("key")).str();
    const bool reverse = args.get(2, "reverse", Value(false)).truthy();
    ValueList items;
    for (const auto& [k, val] : v.asDict().entries) items.push_back(Value::tuple(ValueList{k, val}));
    // Position in the (key, value) tuple to sort by. Any `by` other than "value" means the key.
    const std::size_t pos = by == "value" ? 1 : 0;
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
      return compare("<", sortKey(a.asList()[pos], caseSensitive), sortKey(b.asList()[pos], caseSensitive), line);
    });
    if (reverse) std::reverse(items.begin(), items.end());
    return Value(std::move(items));
  }
  if (name == "sort") {
    const bool reverse = args.get(0, "reverse", Value(false)).truthy();
    const bool caseSensitive = args.get(1, "case_sensitive", Value(false)).truthy();
    const Value attr = args.get(2, "attribute", Value(nullptr));
    ValueList items = toList();
    // The key is worked out anew for each comparison, and the items themselves are what gets moved
    // and returned.
    auto key = [&](const Value& x) {
      return sortKey(attr.isNone() ? x : attributePath(*this, x, attr.str(), line), caseSensitive);
    };
    // For a reversed sort the operands are swapped instead of the result being turned round, so
    // equal items keep their source order: ["a", "A"] stays as it is in both directions.
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
      return reverse ? compare("<", key(b), key(a), line) : compare("<", key(a), key(b), line);
    });
    return Value(std::move(items));
  }
  if (name == "unique") {
    const bool caseSensitive = args.get(0, "case_sensitive", Value(false)).truthy();
    const Value attr = args.get(1, "attribute", Value(nullptr));
    // `seen` holds the keys and `out` the original items, so ["a", "A", "b"] gives ["a", "b"], the
    // first spelling winning. The linear search needs nothing but equality from the keys, at
    // quadratic cost.
    ValueList out, seen;
    for (const auto& item : toList()) {
      const Value k = sortKey(attr.isNone() ? item : attributePath(*this, item, attr.str(), line), caseSensitive);
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
      seen.push_back(k);
      out.push_back(item);
    }
    return Value(std::move(out));
  }
  if (name == "min" || name == "max") {
    const bool caseSensitive = args.get(0, "case_sensitive", Value(false)).truthy();
    const Value attr = args.get(1, "attribute", Value(nullptr));
    const ValueList items = toList();
    if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
    std::size_t best = 0;
    auto key = [&](const Value& x) {
      return sortKey(attr.isNone() ? x : attributePath(*this, x, attr.str(), line), caseSensitive);
    };
    // The comparison is strict, so the first of several equal items is kept. The item itself is
    // returned, not its key or attribute.
    for (std::size_t i = 1; i < items.size(); ++i)
      if (compare(name == "min" ? "<" : ">", key(items[i]), key(items[best]), line)) best = i;
    return items[best];
  }
  if (name == "sum") {
    const Value attr = args.get(0, "attribute", Value(nullptr));
    // Adding goes through the template's own "+", beginning with `start`, so an empty list returns
    // `start` unchanged.
    Value total = args.get(1, "start", Value(0));
    for (const auto& item : toList())
      total = binaryOp("+", total, attr.isNone() ? item : attributePath(*this, item, attr.str(), line), line);
    return total;
  }
  if (name == "batch") {
    const Value size = args.get(0, "linecount");
    if (!isIntLike(size) || intOf(size) <= 0) fail("batch size must be a positive integer", line);
    const Value* fill = args.find(1, "fill_with");
    ValueList out, cur;
    for (const auto& item : toList()) {
      cur.push_back(item);
      if (static_cast<std::int64_t>(cur.size()) == intOf(size)) {
        out.emplace_back(std::move(cur));
        // A moved-from vector has unspecified contents, so it is cleared before the next batch is
        // collected.
        cur.clear();
      }
    }
    // What is left over forms a shorter last batch: 7 items by 3 give 3, 3 and 1. With a fill
    // value other than None it is padded to the full size.
    if (!cur.empty()) {
      if (fill && !fill->isNone())
        while (static_cast<std::int64_t>(cur.size()) < intOf(size)) cur.push_back(*fill);
      out.emplace_back(std::move(cur));
    }
    return Value(std::move(out));
  }
  if (name == "attr") {
    // Attributes only: a dict's keys are items, not attributes.
    const std::string attrName = args.get(0, "name").str();
    if (hasMethod(v, attrName)) return getAttr(v, attrName, line);
    return Value::undefined("'" + v.typeName() + " object' has no attribute '" + attrName + "'");
  }
  if (name == "map") {
    ValueList out;
    // Two forms: with the keyword `attribute` the named path is read from each item, otherwise the
    // first argument names a filter to run on it. The default replaces undefined results and
    // belongs to the first form only.
    const Value* attr = args.find(SIZE_MAX, "attribute");
    if (attr) {
      const Value* dflt = args.find(SIZE_MAX, "default");
      for (const auto& item : toList()) {
        Value x = attributePath(*this, item, attr->str(), line);
        out.push_back(x.isUndefined() && dflt ? *dflt : x);
      }
      return Value(std::move(out));
    }
    if (!a0 || !a0->isString()) fail("map requires a filter name or attribute", line);
    CallArgs rest;
    rest.line = line;
    // Drops the filter's name and passes on the rest: map("replace", "a", "b") runs replace on
    // each item with ("a", "b"). The check on `a0` above means there is a first argument to skip.
    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    rest.keywords = args.keywords;
    for (const auto& item : toList()) out.push_back(applyFilter(a0->asString(), item, rest, line));
    return Value(std::move(out));
  }
  if (name == "select" || name == "reject") {
    CallArgs rest;
    rest.line = line;
    // The guard is needed because begin() + 1 is invalid on an empty vector.
    if (!args.positional.empty()) rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    ValueList out;
    for (const auto& item : toList()) {
      // Without a test name the item's own truth decides.
      const bool ok = a0 ? applyTest(a0->str(), item, rest, line) : item.truthy();
      // Keeps matches for select and non-matches for reject.
      if (ok == (name == "select")) out.push_back(item);
    }
    return Value(std::move(out));
  }
  if (name == "selectattr" || name == "rejectattr") {
    if (!a0) fail(name + " needs an attribute", line);
    CallArgs rest;
    rest.line = line;
    // The first two arguments are the attribute and the test, and the rest belong to the test:
    // selectattr("role", "equalto", "user") passes on ("user").
    if (args.positional.size() > 2) rest.positional.assign(args.positional.begin() + 2, args.positional.end());
    ValueList out;
    for (const auto& item : toList()) {
      const Value x = attributePath(*this, item, a0->str(), line);
      const bool ok = args.positional.size() > 1 ? applyTest(args.positional[1].str(), x, rest, line) : x.truthy();
      // The attribute only decides; the whole item is what gets kept.
      if (ok == (name == "selectattr")) out.push_back(item);
    }
    return Value(std::move(out));
  }
  if (name == "format") {
    // printf-style: %s %r %d %i %f %%.
    const std::string f = v.str();
    std::string out;
    // Index of the next argument to use. "%%" consumes none.
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') {
        out += f[i];
        continue;
      }
      // Steps onto the conversion letter. It must follow the percent sign directly, as widths and
      // precisions are not supported: "%5d" fails on the "5".
      if (++i >= f.size()) fail("incomplete format", line);
      const char c = f[i];
      if (c == '%') {
        out += '%';
        continue;
      }
      if (next >= args.positional.size()) fail("not enough arguments for format string", line);
      const Value& arg = args.positional[next++];
      if (c == 's')
        out += arg.str();
      else if (c == 'r')
        out += arg.repr();
      else if (c == 'd' || c == 'i') {
        if (!arg.isNumber() && !arg.isBool()) fail("%d format: a real number is required", line);
        out += std::to_string(arg.isFloat() ? static_cast<std::int64_t>(arg.asFloat()) : intOf(arg));
      } else if (c == 'f') {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", arg.toDouble());
        out += buf;
      } else
        fail(std::string("unsupported format character '") + c + "'", line);
      checkString(out.size(), line);
    }
    // Leftover arguments are an error, as with Python's % operator.
    if (next < args.positional.size()) fail("not all arguments converted during string formatting", line);
    return Value(std::move(out));
  }
  // Reached only when no filter matched, so for an undefined value this error takes precedence
  // over the unknown name.
  requireDefined();
  fail("No filter named '" + name + "'.", line);
}

}  // namespace jinja
