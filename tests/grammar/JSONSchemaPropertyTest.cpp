// Random masked sampling over a table of schemas: every finished output must parse as JSON and
// validate against its schema, and every mask must equal the brute-force answer (each token tried
// and rolled back).
#include "TestVocab.hpp"
#include "grammar/GrammarMatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

using grammar::GrammarCompiler;
using grammar::GrammarMatcher;
using Json = nlohmann::json;

namespace {

// Counts characters, not bytes, because minLength and maxLength are measured in characters. UTF-8
// continuation bytes have the form 10xxxxxx and are skipped, so "é" (0xC3 0xA9) counts as 1
// although it takes two bytes.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Checks the keywords the schema table uses.
bool validates(const Json& v, const Json& s, const Json& root) {
  // A boolean schema accepts everything or nothing. The defaults used below for
  // additionalProperties and items are booleans and depend on this branch.
  if (s.is_boolean()) return s.get<bool>();
  // Keywords beside "$ref" are ignored. "#/$defs/node" loses its "#" and is looked up as the JSON
  // pointer "/$defs/node", starting from root, which is passed down unchanged so nested references
  // still resolve. The recursive node schema ends because every return to it has moved one "next"
  // deeper into the value.
  if (s.contains("$ref")) {
    std::string r = s["$ref"];
    return validates(v, r == "#" ? root : root.at(Json::json_pointer(r.substr(1))), root);
  }
  if (s.contains("const") && v != s["const"]) return false;
  if (s.contains("enum") && std::find(s["enum"].begin(), s["enum"].end(), v) == s["enum"].end()) return false;
  // Both keywords ask for at least one matching branch. That is enough for the table's oneOf,
  // whose number and boolean branches cannot match the same value.
  for (const char* k : {"anyOf", "oneOf"})
    if (s.contains(k) && std::none_of(s[k].begin(), s[k].end(), [&](const Json& a) { return validates(v, a, root); }))
      return false;
  if (s.contains("type")) {
    Json types = s["type"].is_array() ? s["type"] : Json::array({s["type"]});
    bool any = false;
    for (auto& t : types) {
      std::string ty = t;
      // A whole number satisfies both "integer" and "number", while 1.0 parses as floating point
      // and satisfies just "number".
      any |= (ty == "null" && v.is_null()) || (ty == "boolean" && v.is_boolean()) ||
             (ty == "integer" && v.is_number_integer()) || (ty == "number" && v.is_number()) ||
             (ty == "string" && v.is_string()) || (ty == "object" && v.is_object()) || (ty == "array" && v.is_array());
    }
    if (!any) return false;
  }
  if (v.is_number()) {
    if (s.contains("minimum") && v.get<double>() < s["minimum"].get<double>()) return false;
    if (s.contains("exclusiveMinimum") && v.get<double>() <= s["exclusiveMinimum"].get<double>()) return false;
    if (s.contains("maximum") && v.get<double>() > s["maximum"].get<double>()) return false;
    if (s.contains("exclusiveMaximum") && v.get<double>() >= s["exclusiveMaximum"].get<double>()) return false;
  }
  if (v.is_string()) {
    size_t n = codePoints(v.get<std::string>());
    if (s.contains("minLength") && n < s["minLength"].get<size_t>()) return false;
    if (s.contains("maxLength") && n > s["maxLength"].get<size_t>()) return false;
  }
  // Once an object schema uses one of these keywords, a member not listed in properties is refused
  // unless additionalProperties allows it, so the default here is closed. A plain
  // {"type":"object"} skips this block and takes members of every kind.
  if (v.is_object() && (s.contains("properties") || s.contains("additionalProperties") || s.contains("required"))) {
    Json props = s.value("properties", Json::object());
    for (auto& r : s.value("required", Json::array()))
      if (!v.contains(r.get<std::string>())) return false;
    for (auto& [k, x] : v.items()) {
      if (props.contains(k)) {
        if (!validates(x, props[k], root)) return false;
      } else if (!validates(x, s.value("additionalProperties", Json(false)), root)) {
        return false;
      }
    }
  }
  if (v.is_array()) {
    size_t prefix = s.contains("prefixItems") ? s["prefixItems"].size() : 0;
    for (size_t i = 0; i < v.size(); ++i) {
      // Elements past the prefix use items. Without items they are accepted when there is no
      // prefix and refused when there is one: prefixItems of string and boolean lets ["a",true]
      // pass, but a third element fails.
      Json itemSchema = i < prefix ? s["prefixItems"][i] : s.value("items", Json(prefix == 0));
      if (!validates(v[i], itemSchema, root)) return false;
    }
    if (s.contains("minItems") && v.size() < s["minItems"].get<size_t>()) return false;
    if (s.contains("maxItems") && v.size() > s["maxItems"].get<size_t>()) return false;
  }
  return true;
}

// validates ignores keywords it does not know, so a schema added here with a new keyword would
// pass unchecked until that function handles it.
const char* const kSchemas[] = {
    R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0}},"required":["name","age"]})",
    R"({"type":"object","properties":{"a":{"type":"boolean"},"b":{"type":"null"},"c":{"type":"number"}},"required":["b"]})",
    R"({"type":"object","properties":{"x":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
    R"({"type":"array","items":{"type":"integer","minimum":1},"minItems":2,"maxItems":4})",
    R"({"type":"array","prefixItems":[{"type":"string"},{"type":"boolean"}],"minItems":1})",
    R"({"type":"array","prefixItems":[{"const":1}],"items":{"type":"string","maxLength":2}})",
    R"({"enum":["red","green",3,null,{"k":[1,2]}]})",
    R"({"const":{"fixed":"é"}})",
    R"({"anyOf":[{"type":"string","minLength":2,"maxLength":3},{"type":"array","maxItems":1}]})",
    R"({"type":["integer","null"]})",
    R"({"type":"array","items":{"type":"integer","minimum":-3,"maximum":12}})",
    R"({"type":"array","items":{"type":"integer","exclusiveMaximum":-2}})",
    R"({"type":"array","items":{"type":"integer","exclusiveMinimum":7}})",
    R"({"oneOf":[{"type":"number","minimum":0},{"type":"boolean"}]})",
    R"({"$defs":{"node":{"type":"object","properties":{"v":{"type":"integer"},"next":{"anyOf":[{"$ref":"#/$defs/node"},{"type":"null"}]}},"required":["v","next"]}},"$ref":"#/$defs/node"})",
    R"({"definitions":{"s":{"type":"string"}},"type":"object","properties":{"t":{"type":"array","items":{"$ref":"#/definitions/s"}}},"required":["t"]})",
    R"({"type":"object"})",
    R"({})",
    R"({"type":"string","minLength":1})",
};

// Samples uniformly among allowed tokens; past a soft budget prefers the stop token, then tokens
// that close structures, so runs end.
std::string sample(GrammarMatcher& m, const grammar::TokenizerInfo& tok, std::mt19937& rng, bool& terminated) {
  int32_t n = tok.vocabSize();
  // One bit per token, packed in 32-bit words: token 70 is bit 6 of word 2.
  std::vector<int32_t> mask(size_t(grammar::bitmaskSize(n)));
  std::string out;
  int32_t stop = tok.stopTokenIds()[0];
  for (int step = 0; step < 400; ++step) {
    // The mask is taken before the probes below, and both must describe the same matcher state.
    // Each accepted probe is therefore rolled back at once; otherwise the next id would be tried
    // one token further on.
    m.fillNextTokenBitmask(mask.data(), mask.size(), n);
    std::vector<int32_t> allowed;
    for (int32_t id = 0; id < n; ++id) {
      bool bit = (uint32_t(mask[size_t(id / 32)]) >> (id % 32)) & 1u;
      bool accepted = m.acceptToken(id);
      if (accepted) m.rollback(1);
      EXPECT_EQ(bit, accepted) << "token " << id << " after " << out;
      if (bit) allowed.push_back(id);
    }
    EXPECT_EQ(m.canEnd(), std::find(allowed.begin(), allowed.end(), stop) != allowed.end());
    // An empty list must leave the loop here, since allowed.size() - 1 below would wrap around to
    // a huge upper bound.
    if (allowed.empty()) break;
    // Keep numbers short enough to parse back exactly: no exponents, few digits.
    if (!out.empty() && out.back() >= '0' && out.back() <= '9') {
      std::vector<int32_t> rest;
      for (int32_t id : allowed)
        if (tok.tokenBytes(id)[0] != 'e' && tok.tokenBytes(id)[0] != 'E') rest.push_back(id);
      if (!rest.empty()) allowed.swap(rest);
    }
    // After two digits in a row, tokens holding a digit are dropped if something else is allowed.
    // A single digit followed by the token "12" can still make a run of three. When digits are the
    // sole choice the list stays as it was, so it cannot become empty.
    if (out.size() >= 2 && std::all_of(out.end() - 2, out.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::vector<int32_t> rest;
      for (int32_t id : allowed)
        if (tok.tokenBytes(id).find_first_of("0123456789") == std::string::npos) rest.push_back(id);
      if (!rest.empty()) allowed.swap(rest);
    }
    int32_t pick = allowed[std::uniform_int_distribution<size_t>(0, allowed.size() - 1)(rng)];
    // From step 21 on, the first tier with a candidate replaces the random pick. The empty tier
    // stands for the stop token; the others match single-byte tokens. Inside an unrestricted
    // string the quote, "}" and "]" are all allowed, so the string closes with a chance of about
    // one in three per step. If no tier matches, as after "nul", the random pick stands.
    if (step > 20) {
      // Stop if possible, else close something, else end a number or keyword.
      for (const char* tier : {"", "\"}]", "0123456789ntf"}) {
        std::vector<int32_t> pool;
        for (int32_t id : allowed) {
          const std::string& b = tok.tokenBytes(id);
          if (*tier == '\0' ? id == stop : b.size() == 1 && std::string(tier).find(b[0]) != std::string::npos)
            pool.push_back(id);
        }
        if (!pool.empty()) {
          pick = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
          break;
        }
      }
    }
    EXPECT_TRUE(m.acceptToken(pick));
    // The stop token is accepted before leaving, so the matcher can report termination, but its
    // text is kept out of the result, which has to parse as JSON.
    if (pick == stop) break;
    out += tok.tokenBytes(pick);
  }
  // Stays false when 400 steps ran out or no token was allowed; the callers treat that as a
  // failure.
  terminated = m.isTerminated();
  return out;
}

}  // namespace

// The fixed seed makes a failure repeatable. Each schema is compiled once and its result serves
// six fresh matchers, while the check reads a separately parsed copy of the schema.
TEST(GrammarJSONSchemaProperty, SampledOutputsParseAndValidate) {
  auto tok = testTokenizer();
  GrammarCompiler compiler(tok);
  std::mt19937 rng(1234);
  for (const char* text : kSchemas) {
    Json schema = Json::parse(text);
    auto compiled = compiler.compileJSONSchema(text);
    for (int run = 0; run < 6; ++run) {
      GrammarMatcher m(compiled);
      bool terminated = false;
      std::string out = sample(m, *tok, rng, terminated);
      ASSERT_TRUE(terminated) << text << "\n" << out;
      Json v;
      // Parsing also rejects malformed UTF-8, which matters because the vocabulary offers every
      // single byte as a token.
      ASSERT_NO_THROW(v = Json::parse(out)) << text << "\n" << out;
      EXPECT_TRUE(validates(v, schema, schema)) << text << "\n" << out;
    }
  }
}

// A bare string, number or keyword is valid JSON too, but the built-in grammar must not produce
// one at the top level.
TEST(GrammarJSONSchemaProperty, BuiltinJSONGivesObjectsOrArrays) {
  auto tok = testTokenizer();
  GrammarCompiler compiler(tok);
  std::mt19937 rng(99);
  for (int run = 0; run < 10; ++run) {
    GrammarMatcher m(compiler.compileBuiltinJSON());
    bool terminated = false;
    std::string out = sample(m, *tok, rng, terminated);
    ASSERT_TRUE(terminated) << out;
    Json v = Json::parse(out);
    EXPECT_TRUE(v.is_object() || v.is_array()) << out;
  }
}
