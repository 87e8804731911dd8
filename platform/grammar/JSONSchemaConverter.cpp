/*
 * Rewrites JSON schemas and structural tags as EBNF text. A SchemaConverter walks the schema
 * recursively: gen() returns an expression for a node and, on the way, appends helper rules to
 * rules_, so that text is complete only after the last gen() call. The rules common to all results
 * come from kJSONBasics, whose names do not collide with generated ones such as r1, ref2 or text0.
 * structuralTagToEBNF() puts a text automaton in front, which hands over to a structure's schema
 * once a trigger is completed.
 */
#include "grammar/JSONSchemaConverter.hpp"

#include <jsontext/Parse.hpp>

#include "grammar/GrammarError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

namespace grammar {

namespace {

using Json = nlohmann::ordered_json;

// Shared by the built-in grammar and every schema grammar.
const char* const kJSONBasics = R"(value ::= object | array | string | number | "true" | "false" | "null"
object ::= "{" ws ( member ( ws "," ws member )* ws )? "}"
member ::= string ws ":" ws value
array ::= "[" ws ( value ( ws "," ws value )* ws )? "]"
string ::= "\"" char* "\""
char ::= [^"\\\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F]{4} )
number ::= "-"? integer-part ( "." [0-9]+ )? ( [eE] [+-]? [0-9]+ )?
integer-part ::= "0" | [1-9] [0-9]*
ws ::= [ \n\t]*
)";

// Quotes and backslashes get a backslash and control characters become hex escapes, so a newline
// byte comes out as \x0A. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
std::string literal(const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

Json parseJSON(std::string_view text) {
  try {
    return jsontext::parseOrdered(text);
  } catch (const Json::exception& e) {
    throw InvalidJSONError(std::string("invalid JSON: ") + e.what());
  }
}

class SchemaConverter {
 public:
  // Keeps a reference, not a copy: the document must outlive the converter, and $ref targets are
  // looked up from its top.
  explicit SchemaConverter(const Json& root) : root_(root) {}

  std::string convert(const Json& schema) {
    std::string top = gen(schema, "#");
    return "root ::= " + top + "\n" + rules_ + kJSONBasics;
  }
  std::string rulesOnly() const { return rules_ + kJSONBasics; }

  // Adds rules for `schema` and gives an EBNF expression for it.
  std::string gen(const Json& s, const std::string& path) {
    // Each level of nesting costs a few native stack frames here and in the grammar parser.
    if (depth_ >= kMaxSchemaDepth)
      throw InvalidJSONSchemaError("the JSON schema is nested too deeply (more than " +
                                   std::to_string(kMaxSchemaDepth) + " levels at " + path + ")");
    ++depth_;
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    return genAt(s, path);
  }

 private:
  static constexpr int kMaxSchemaDepth = 64;

  std::string genAt(const Json& s, const std::string& path) {
    // The keywords are tried in a fixed order and the first one present decides, so the siblings
    // of a $ref or const, for example, are not read.
    if (s.is_boolean()) {
      if (s.get<bool>()) return "value";
      throw InvalidJSONSchemaError("the schema at " + path + " is false and matches nothing");
    }
    if (!s.is_object()) throw InvalidJSONSchemaError("the schema at " + path + " is not an object");
    if (s.contains("$ref")) return ref(s["$ref"], path);
    // The output must match the compact dump byte for byte: a const object is matched as {"a":1},
    // without spaces.
    if (s.contains("const")) return literal(s["const"].dump());
    if (s.contains("enum")) {
      const Json& e = s["enum"];
      if (!e.is_array() || e.empty()) throw InvalidJSONSchemaError("enum at " + path + " must be a non-empty array");
      std::string out;
      for (auto& v : e) out += (out.empty() ? "( " : " | ") + literal(v.dump());
      return out + " )";
    }
    for (const char* k : {"anyOf", "oneOf"}) {
      if (!s.contains(k)) continue;
      const Json& a = s[k];
      if (!a.is_array() || a.empty())
        throw InvalidJSONSchemaError(std::string(k) + " at " + path + " must be a non-empty array");
      std::string out;
      for (size_t i = 0; i < a.size(); ++i)
        out += (out.empty() ? "( " : " | ") + gen(a[i], path + "/" + k + "/" + std::to_string(i));
      return out + " )";
    }
    if (s.contains("allOf")) {
      const Json& a = s["allOf"];
      if (a.is_array() && a.size() == 1) return gen(a[0], path + "/allOf/0");
      throw InvalidJSONSchemaError("allOf with more than one schema is not supported (at " + path + ")");
    }
    if (s.contains("type")) {
      const Json& t = s["type"];
      if (t.is_string()) return typed(s, t.get<std::string>(), path);
      if (t.is_array() && !t.empty()) {
        std::string out;
        for (auto& one : t) {
          if (!one.is_string()) throw InvalidJSONSchemaError("type at " + path + " must be a string or strings");
          out += (out.empty() ? "( " : " | ") + typed(s, one.get<std::string>(), path);
        }
        return out + " )";
      }
      throw InvalidJSONSchemaError("type at " + path + " must be a string or strings");
    }
    // Without a type the keywords suggest one, objects before arrays before strings, and the value
    // is then held to that type.
    for (const char* k : {"properties", "required", "additionalProperties"})
      if (s.contains(k)) return typed(s, "object", path);
    for (const char* k : {"items", "prefixItems", "minItems", "maxItems"})
      if (s.contains(k)) return typed(s, "array", path);
    for (const char* k : {"minLength", "maxLength", "pattern"})
      if (s.contains(k)) return typed(s, "string", path);
    return "value";
  }

  std::string newRule(const std::string& body) {
    std::string name = "r" + std::to_string(++counter_);
    rules_ += name + " ::= " + body + "\n";
    return name;
  }

  // A rule name for `expr`, so an expression used in several places is written (and lowered)
  // once: bounds repeated inside bounds then add up instead of multiplying.
  std::string named(const std::string& expr) {
    // For example, r3 is returned as it is, while ( "a" | "b" ) gets a rule of its own.
    bool identifier = !expr.empty();
    for (char c : expr) identifier &= std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    return identifier ? expr : newRule(expr);
  }

  std::string ref(const Json& r, const std::string& path) {
    if (!r.is_string()) throw InvalidJSONSchemaError("$ref at " + path + " must be a string");
    std::string target = r.get<std::string>();
    auto it = refRules_.find(target);
    if (it != refRules_.end()) return it->second;
    const Json* node = &root_;
    if (target != "#") {
      if (target.rfind("#/", 0) != 0) throw InvalidJSONSchemaError("only local $ref is supported: " + target);
      try {
        // Dropping the # leaves a JSON pointer: #/$defs/a becomes /$defs/a. A pointer that is
        // malformed or finds nothing throws and is reported below.
        node = &root_.at(Json::json_pointer(target.substr(1)));
      } catch (const Json::exception&) {
        throw InvalidJSONSchemaError("$ref " + target + " points at nothing");
      }
    }
    std::string name = "ref" + std::to_string(++counter_);
    refRules_[target] = name;  // before generating, so recursive schemas refer back to it
    std::string body = gen(*node, target);
    rules_ += name + " ::= " + body + "\n";
    return name;
  }

  static bool hasNumber(const Json& s, const char* k) { return s.contains(k) && s[k].is_number(); }

  std::string typed(const Json& s, const std::string& type, const std::string& path) {
    if (type == "null") return "\"null\"";
    if (type == "boolean") return "( \"true\" | \"false\" )";
    if (type == "integer" || type == "number") return numeric(s, type == "integer", path);
    if (type == "string") return stringRule(s, path);
    if (type == "object") return objectRule(s, path);
    if (type == "array") return arrayRule(s, path);
    throw InvalidJSONSchemaError("unknown type \"" + type + "\" at " + path);
  }

  // Bounds are enforced where the grammar can do so exactly: a lower bound of 0 (no minus sign)
  // and, for integers, 1 (no minus sign, no zero). Others are refused rather than ignored.
  std::string numeric(const Json& s, bool integer, const std::string& path) {
    if (s.contains("multipleOf")) throw InvalidJSONSchemaError("multipleOf is not supported (at " + path + ")");
    bool anyBound = false;
    for (const char* k : {"minimum", "exclusiveMinimum", "maximum", "exclusiveMaximum"}) anyBound |= hasNumber(s, k);
    if (!anyBound) return integer ? "( \"-\"? integer-part )" : "number";
    if (!integer) {
      // The expression returned is the number rule without its minus sign, so a lone minimum of 0
      // needs no digit arithmetic.
      if (hasNumber(s, "minimum") && s["minimum"].get<double>() == 0 && !hasNumber(s, "exclusiveMinimum") &&
          !hasNumber(s, "maximum") && !hasNumber(s, "exclusiveMaximum"))
        return "( integer-part ( \".\" [0-9]+ )? ( [eE] [+-]? [0-9]+ )? )";
      throw InvalidJSONSchemaError("bounds on numbers other than a minimum of 0 are not supported (at " + path + ")");
    }
    // Integer bounds as whole numbers; unbounded sides stay open.
    constexpr double kOpen = 1e18;
    double lo = -kOpen, hi = kOpen;
    // Fractional bounds move inwards to the next whole number that satisfies them: a minimum of
    // 1.5 gives 2, an exclusiveMinimum of 2 gives 3, and an exclusiveMaximum of 5.5 gives 5 while
    // 5 gives 4. If both forms are present, the tighter one wins.
    if (hasNumber(s, "minimum")) lo = std::max(lo, std::ceil(s["minimum"].get<double>()));
    if (hasNumber(s, "exclusiveMinimum")) lo = std::max(lo, std::floor(s["exclusiveMinimum"].get<double>()) + 1);
    if (hasNumber(s, "maximum")) hi = std::min(hi, std::floor(s["maximum"].get<double>()));
    if (hasNumber(s, "exclusiveMaximum")) hi = std::min(hi, std::ceil(s["exclusiveMaximum"].get<double>()) - 1);
    if (lo > hi) throw InvalidJSONSchemaError("no integer satisfies the bounds at " + path);
    std::vector<std::string> parts;
    // The range is split at zero because digits are matched apart from their sign: -5 to 3 becomes
    // a minus with 1 to 5, or 0 to 3 alone; -5 to -2 becomes a minus with 2 to 5. Starting the
    // negative side at 1 keeps out -0. As lo is not above hi here, at least one part exists.
    if (lo < 0) parts.push_back(nonNegative(hi >= 0 ? 1 : -hi, lo <= -kOpen ? kOpen : -lo, "\"-\" ", path));
    if (hi >= 0) parts.push_back(nonNegative(std::max(lo, 0.0), hi, "", path));
    return parts.size() == 1 ? parts[0] : "( " + parts[0] + " | " + parts[1] + " )";
  }

  // Whole numbers in [a, b] (b may be open): exact where the range is small or open-ended above
  // a small start; refused otherwise.
  static std::string nonNegative(double a, double b, const std::string& sign, const std::string& path) {
    constexpr double kOpen = 1e18;
    auto enumerate = [&](long from, long to) {
      std::string out;
      for (long v = from; v <= to; ++v)
        out += (out.empty() ? "" : " | ") + std::string("\"") + std::to_string(v) + "\"";
      return out;
    };
    std::string body;
    if (b >= kOpen) {
      if (a == 0)
        body = "integer-part";
      else if (a == 1)
        body = "[1-9] [0-9]*";
      else if (a < 1000)
        body = enumerate(long(a), 999) + " | [1-9] [0-9]{3,}";
      else
        throw InvalidJSONSchemaError("this integer lower bound is not supported (at " + path + ")");
    } else if (b - a <= 1000) {
      body = enumerate(long(a), long(b));
    } else {
      throw InvalidJSONSchemaError("integer ranges wider than 1000 are not supported (at " + path + ")");
    }
    // The inner group makes the sign apply to each alternative, not just the first.
    return "( " + sign + "( " + body + " ) )";
  }

  std::string stringRule(const Json& s, const std::string& path) {
    if (s.contains("pattern")) throw InvalidJSONSchemaError("pattern is not supported (at " + path + ")");
    if (!s.contains("minLength") && !s.contains("maxLength")) return "string";
    auto count = [&](const char* k, long dflt) {
      if (!s.contains(k)) return dflt;
      if (!s[k].is_number_unsigned())
        throw InvalidJSONSchemaError(std::string(k) + " at " + path + " must be a non-negative integer");
      long v = long(s[k].get<uint64_t>());
      if (v > 10000) throw InvalidJSONSchemaError(std::string(k) + " above 10000 is not supported (at " + path + ")");
      return v;
    };
    long lo = count("minLength", 0), hi = count("maxLength", -1);
    if (hi >= 0 && hi < lo) throw InvalidJSONSchemaError("maxLength below minLength at " + path);
    return "( \"\\\"\" char{" + std::to_string(lo) + "," + (hi < 0 ? "" : std::to_string(hi)) + "} \"\\\"\" )";
  }

  std::string objectRule(const Json& s, const std::string& path) {
    const Json empty = Json::object();
    const Json& props = s.contains("properties") ? s["properties"] : empty;
    if (!props.is_object()) throw InvalidJSONSchemaError("properties at " + path + " must be an object");
    std::set<std::string> required;
    if (s.contains("required")) {
      if (!s["required"].is_array()) throw InvalidJSONSchemaError("required at " + path + " must be an array");
      for (auto& r : s["required"]) {
        if (!r.is_string()) throw InvalidJSONSchemaError("required at " + path + " must hold strings");
        if (!props.contains(r.get<std::string>()))
          throw InvalidJSONSchemaError("required property " + r.get<std::string>() + " is not in properties (at " +
                                       path + ")");
        required.insert(r.get<std::string>());
      }
    }
    // With no properties named, an object schema means any object.
    std::string extra;
    // An empty extra means no further members. That is the outcome for additionalProperties false
    // and for named properties without the keyword; true gives value through gen().
    if (s.contains("additionalProperties")) {
      const Json& a = s["additionalProperties"];
      if (!(a.is_boolean() && !a.get<bool>())) extra = gen(a, path + "/additionalProperties");
    } else if (props.empty()) {
      extra = "value";
    }
    std::vector<std::pair<std::string, bool>> items;  // property expression, required
    // The key is dumped as JSON and then quoted for EBNF, so a becomes "\"a\"". The member gets a
    // rule of its own because its expression is used twice below, in after and in first.
    for (auto& [k, v] : props.items())
      items.emplace_back(named(literal(Json(k).dump()) + " ws \":\" ws " + gen(v, path + "/properties/" + k)),
                         required.count(k) > 0);
    std::string extraMember = extra.empty() ? "" : newRule("string ws \":\" ws " + extra);

    // after[i]: properties i.. once something was written (each needs a leading comma);
    // first[i]: properties i.. with nothing written yet.
    size_t n = items.size();
    std::vector<std::string> after(n + 1), first(n + 1);
    after[n] = extra.empty() ? "\"\"" : newRule("( ws \",\" ws " + extraMember + " )*");
    first[n] = extra.empty() ? "\"\"" : newRule("( " + extraMember + " " + after[n] + " )?");
    // Built from the last property back, since entry i refers to entry i + 1. With a required, b
    // optional and no extras, after[1] is a comma with b, or nothing, and first[0] is a followed
    // by after[1], so a alone and a with b both match. This takes two rules per property, where
    // listing the allowed subsets would double with each optional one. Members must come in the
    // order of the schema.
    for (size_t i = n; i-- > 0;) {
      auto& [expr, req] = items[i];
      std::string withComma = "ws \",\" ws " + expr + " " + after[i + 1];
      after[i] = newRule(req ? withComma : "( " + withComma + " ) | " + after[i + 1]);
      std::string start = expr + " " + after[i + 1];
      first[i] = newRule(req ? start : start + " | " + first[i + 1]);
    }
    return newRule("\"{\" ws " + first[0] + " ws \"}\"");
  }

  std::string arrayRule(const Json& s, const std::string& path) {
    std::vector<std::string> prefix;
    if (s.contains("prefixItems")) {
      const Json& p = s["prefixItems"];
      if (!p.is_array()) throw InvalidJSONSchemaError("prefixItems at " + path + " must be an array");
      for (size_t i = 0; i < p.size(); ++i)
        prefix.push_back(named(gen(p[i], path + "/prefixItems/" + std::to_string(i))));
    }
    std::string rest;  // schema of items past the prefix; empty: none allowed
    if (s.contains("items")) {
      const Json& it = s["items"];
      if (!(it.is_boolean() && !it.get<bool>())) rest = named(gen(it, path + "/items"));
    } else if (prefix.empty()) {
      rest = "value";
    }
    auto count = [&](const char* k, long dflt) {
      if (!s.contains(k)) return dflt;
      if (!s[k].is_number_unsigned())
        throw InvalidJSONSchemaError(std::string(k) + " at " + path + " must be a non-negative integer");
      long v = long(s[k].get<uint64_t>());
      if (v > 10000) throw InvalidJSONSchemaError(std::string(k) + " above 10000 is not supported (at " + path + ")");
      return v;
    };
    long lo = count("minItems", 0), hi = count("maxItems", -1);
    // Without a schema for further items the prefix length is the ceiling: two prefix items and
    // maxItems 5 give hi 2. This also keeps item() from handing out an empty rest.
    if (rest.empty()) hi = hi < 0 ? long(prefix.size()) : std::min(hi, long(prefix.size()));
    if (hi >= 0 && hi < lo)
      throw InvalidJSONSchemaError("the array at " + path + " can hold no allowed number of items");
    auto item = [&](long i) { return size_t(i) < prefix.size() ? prefix[size_t(i)] : rest; };
    // tail(i): items i.. after at least one, each with a leading comma.
    long unrollTo = std::max(lo, long(prefix.size()));
    // With an upper bound, each position up to it is written out. Without one, just those that are
    // required or have a prefix schema are, and the starred rule takes the rest.
    if (hi >= 0) unrollTo = hi;
    std::string tail = (hi < 0) ? newRule("( ws \",\" ws " + rest + " )*") : "\"\"";
    // Works from the last position back to 1; position 0 has no comma and is added below. With
    // minItems 2 and maxItems 3, position 2 is optional and position 1 is not. Optional tails are
    // nested, so a later position can appear only after the ones before it, which keeps prefix
    // schemas in their places.
    for (long i = unrollTo; i-- > 1;) {
      std::string one = "ws \",\" ws " + item(i) + " " + tail;
      tail = newRule(i < lo ? one : "( " + one + " )?");
    }
    if (hi == 0) return "( \"[\" ws \"]\" )";
    std::string body = item(0) + " " + tail + " ws";
    return newRule("\"[\" ws " + (lo == 0 ? "( " + body + " )?" : body) + " \"]\"");
  }

  const Json& root_;
  std::string rules_;
  std::map<std::string, std::string> refRules_;
  int counter_ = 0;
  int depth_ = 0;
};

}  // namespace

const std::string& builtinJSONGrammar() {
  static const std::string text = std::string(
                                      "# A JSON text whose top level is an object or an array.\n"
                                      "root ::= object | array\n") +
                                  kJSONBasics;
  return text;
}

std::string jsonSchemaToEBNF(std::string_view schema) {
  Json s = parseJSON(schema);
  try {
    // Parsing stays outside the try, so text that is not JSON keeps its own error type, while a
    // JSON access error during conversion is reported as an unusable schema.
    return SchemaConverter(s).convert(s);
  } catch (const Json::exception& e) {
    throw InvalidJSONSchemaError(std::string("invalid JSON schema: ") + e.what());
  }
}

// The resulting grammar alternates free text with structures: completing a trigger commits the
// output to one of the structures grouped under it, after which free text resumes.
std::string structuralTagToEBNF(std::string_view tag) {
  Json t = parseJSON(tag);
  if (!t.is_object() || !t.contains("structures") || !t["structures"].is_array() || !t.contains("triggers") ||
      !t["triggers"].is_array() || t["triggers"].empty())
    throw InvalidStructuralTagError("a structural tag needs \"structures\" and non-empty \"triggers\" arrays");
  std::vector<std::string> triggers;
  for (auto& tr : t["triggers"]) {
    if (!tr.is_string() || tr.get<std::string>().empty())
      throw InvalidStructuralTagError("every trigger must be a non-empty text");
    // The automaton below gives ASCII characters transitions of their own and lumps the others
    // together, so it could not follow a trigger outside ASCII.
    for (unsigned char c : tr.get<std::string>())
      if (c >= 0x80) throw InvalidStructuralTagError("triggers must be ASCII");
    triggers.push_back(tr.get<std::string>());
  }
  // The tag document is the root here, so a $ref inside a structure's schema is resolved from the
  // top of the tag, as in #/structures/0/schema.
  SchemaConverter conv(t);
  std::string rules;
  std::map<std::string, std::vector<std::string>> byTrigger;  // trigger -> structure bodies
  size_t si = 0;
  for (auto& s : t["structures"]) {
    if (!s.is_object() || !s.contains("begin") || !s["begin"].is_string() || !s.contains("end") ||
        !s["end"].is_string() || !s.contains("schema"))
      throw InvalidStructuralTagError("every structure needs \"begin\", \"schema\" and \"end\"");
    std::string begin = s["begin"].get<std::string>();
    const std::string* trig = nullptr;
    for (auto& tr : triggers)
      if (begin.rfind(tr, 0) == 0 && (!trig || tr.size() > trig->size())) trig = &tr;
    if (!trig) throw InvalidStructuralTagError("the begin text \"" + begin + "\" starts with no trigger");
    std::string body = conv.gen(s["schema"], "/structures/" + std::to_string(si++) + "/schema");
    // The automaton has already consumed the trigger, so only the remainder of begin is written:
    // trigger <fn and begin <fn=a> leave "=a>" in front of the schema and the end text.
    byTrigger[*trig].push_back((begin.size() > trig->size() ? literal(begin.substr(trig->size())) + " " : "") + body +
                               " " + literal(s["end"].get<std::string>()));
  }
  // Free text as an automaton over trigger prefixes, so that a trigger is never plain text.
  std::set<std::string> prefixSet{""};
  // Only proper prefixes become states, as a whole trigger leaves the automaton: <fn adds < and <f
  // to the empty prefix, which stands for no trigger under way.
  for (auto& tr : triggers)
    for (size_t k = 1; k < tr.size(); ++k) prefixSet.insert(tr.substr(0, k));
  std::vector<std::string> prefixes(prefixSet.begin(), prefixSet.end());
  std::map<std::string, std::string> stateName;
  for (size_t i = 0; i < prefixes.size(); ++i) stateName[prefixes[i]] = "text" + std::to_string(i);
  auto isTrigger = [&](const std::string& s) {
    return std::find(triggers.begin(), triggers.end(), s) != triggers.end();
  };
  for (auto& q : prefixes) {
    std::map<std::string, std::string> classes;  // target -> ASCII characters
    for (int c = 1; c < 0x80; ++c) {
      // A character that extends no trigger falls back to the longest suffix that is still a
      // prefix. With trigger <fn in state <, f leads to <f, a second < gives << and is cut to <,
      // and x is cut down to the empty prefix, which is always in the set and so ends the loop.
      std::string next = q + char(c);
      std::string target;
      if (isTrigger(next)) {
        if (!byTrigger.count(next)) throw InvalidStructuralTagError("trigger \"" + next + "\" opens no structure");
        target = "tag:" + next;
      } else {
        while (!prefixSet.count(next)) next.erase(0, 1);
        target = stateName[next];
      }
      classes[target] += char(c);
    }
    // The empty alternative lets the output end in any text state, even partway into a trigger.
    std::string body = "\"\"";
    for (auto& [target, chars] : classes) {
      std::string cls = "[";
      for (unsigned char c : chars) {
        char buf[8];
        // Writing each character as a hex escape avoids special treatment of ], ^ and - inside a
        // class. The four characters and the terminator fit in buf.
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        cls += buf;
      }
      // The loop above starts at 1 and triggers are ASCII, so NUL and the characters past ASCII
      // are added here as leading back to plain text.
      if (target == stateName[""]) cls += "\\x00\\x80-\\U0010FFFF";
      cls += "]";
      if (target.rfind("tag:", 0) == 0) {
        std::string alts;
        for (auto& b : byTrigger[target.substr(4)]) alts += (alts.empty() ? "" : " | ") + b;
        // After the end text, matching resumes with no trigger under way. The state name comes
        // last, in tail position, so long outputs do not deepen the matcher's stacks.
        body += " | " + cls + " ( " + alts + " ) " + stateName[""];
      } else {
        body += " | " + cls + " " + target;
      }
    }
    rules += stateName[q] + " ::= " + body + "\n";
  }
  return "root ::= " + stateName[""] + "\n" + rules + conv.rulesOnly();
}

}  // namespace grammar
