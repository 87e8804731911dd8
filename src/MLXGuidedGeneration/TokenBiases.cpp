/*
 * Builds per-token score offsets from a tokenizer's vocabulary and works out how long a minimal
 * document for a schema is. Both bias makers read the vocabulary through
 * TokenizerVocabExtractor::extract, so a position in the bias array is the token id. The
 * whitespace side first turns each token text into raw bytes with tokenBytes, which relies on the
 * byte-level table, while the closing side compares the text itself. Separately,
 * CompletionReserve::tokens parses the schema, has minimalJSON build a sample text by recursion,
 * and encodes that text to count its tokens.
 */
#include <MLXGuidedGeneration/TokenBiases.hpp>

#include <MLXGuidedGeneration/TokenizerVocabExtractor.hpp>

#include <jsontext/Parse.hpp>
#include <textcoding/UTF8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace MLXGuidedGeneration {

const std::vector<std::string>& closingStrings() {
  static const std::vector<std::string> strings{"\"", "}", "]", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  return strings;
}

const std::set<std::uint8_t>& whitespaceBytes() {
  static const std::set<std::uint8_t> bytes{9, 10, 13, 32};
  return bytes;
}

const std::map<char32_t, std::uint8_t>& byteLevelDecodeMap() {
  // The table is filled once, on the first call, and later calls share it by reference.
  static const std::map<char32_t, std::uint8_t> map = [] {
    std::map<char32_t, std::uint8_t> out;
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // A byte outside the three ranges takes the next free code point, so the bytes must be
      // visited in rising order: 0 to 32 take U+0100 to U+0120, which puts the space at U+0120,
      // and byte 127 follows at U+0121.
      out[printable ? static_cast<char32_t>(b) : next++] = static_cast<std::uint8_t>(b);
    }
    return out;
  }();
  return map;
}

std::string tokenBytes(const std::string& text) {
  // This form has to be tested before the per-character decoding, which would keep it as six
  // ordinary characters. For "<0x0A>" the digits at positions 3 and 4 give byte 10.
  if (TokenizerVocabExtractor::isByteFallbackToken(text))
    return std::string(1, static_cast<char>(std::stoi(text.substr(3, 2), nullptr, 16)));
  std::string spaced;
  for (std::size_t i = 0; i < text.size();) {
    // The marker is three bytes long in UTF-8; compare stops at the end of the text, so a shorter
    // tail does not match.
    if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
      spaced.push_back(' ');
      i += 3;
    } else {
      spaced.push_back(text[i++]);
    }
  }
  std::string bytes;
  const auto& decode = byteLevelDecodeMap();
  for (std::size_t i = 0; i < spaced.size();) {
    const textcoding::DecodedCodePoint c = textcoding::decodeUTF8At(spaced, i);
    // A plain space is not a key of the table, since byte 32 sits at U+0120, so spaces from the
    // first pass are copied unchanged by the fallback branch. The token "ĠĊ" becomes bytes 32 and
    // 10.
    if (auto found = decode.find(c.codePoint); found != decode.end())
      bytes.push_back(static_cast<char>(found->second));
    else
      bytes.append(spaced, i, c.length);
    i += c.length;
  }
  return bytes;
}

arrays::Array ClosingTokenBias::make(const LMCommon::Tokenizer& tokenizer,
                                     std::optional<LMCommon::TokenID> eosTokenID) {
  const std::vector<std::string> vocab = TokenizerVocabExtractor::extract(tokenizer).vocab;
  std::vector<float> bias(vocab.size(), 0.0f);
  const auto& closing = closingStrings();
  // The whole token text must equal a closing string: "7" gets the bonus, "77" and "}]" do not.
  for (std::size_t id = 0; id < vocab.size(); ++id)
    if (std::find(closing.begin(), closing.end(), vocab[id]) != closing.end()) bias[id] = 100.0f;
  // Assigns after the loop instead of adding, so an end token that is also a closing string ends
  // at 200, not 300. The sign is checked before the cast, as a negative id would turn into a huge
  // index.
  if (eosTokenID && *eosTokenID >= 0 && static_cast<std::size_t>(*eosTokenID) < bias.size())
    bias[static_cast<std::size_t>(*eosTokenID)] = 200.0f;
  return arrays::Array(bias, {static_cast<std::int64_t>(bias.size())});
}

WhitespaceTokenBias::Result WhitespaceTokenBias::make(const LMCommon::Tokenizer& tokenizer) {
  const std::vector<std::string> vocab = TokenizerVocabExtractor::extract(tokenizer).vocab;
  std::vector<float> bias(vocab.size(), 0.0f);
  Result result;
  const auto& whitespace = whitespaceBytes();
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    const std::string bytes = tokenBytes(vocab[id]);
    // all_of holds for an empty range, so without this skip tokens with no bytes would be pushed
    // down as whitespace.
    if (bytes.empty()) continue;
    if (std::all_of(bytes.begin(), bytes.end(),
                    [&](char b) { return whitespace.count(static_cast<std::uint8_t>(b)) != 0; })) {
      // Array and set are filled together, so the set holds exactly the ids that carry the
      // penalty.
      bias[id] = -200.0f;
      result.whitespaceTokenIDs.insert(static_cast<std::int32_t>(id));
    }
  }
  result.bias = arrays::Array(bias, {static_cast<std::int64_t>(bias.size())});
  return result;
}

// With a threshold of 3, the third whitespace token in a row sets activated; a different token
// then clears the count but not the flag.
bool WhitespaceRunTracker::record(std::int32_t token) {
  if (whitespaceTokenIDs.count(token)) {
    ++consecutiveCount;
    if (consecutiveCount >= threshold) activated = true;
  } else {
    consecutiveCount = 0;
    // A threshold of zero or less needs no run, so even a first token that is not whitespace
    // activates the tracker.
    if (threshold <= 0) activated = true;
  }
  return activated;
}

namespace {

// `tooDeep` is set when the walk passed the depth bound; the whole result
// is none then (a part cut off would otherwise read as an empty list).
std::optional<std::string> minimalJSONAt(const nlohmann::json& schema, const nlohmann::json& definitions,
                                         const std::set<std::string>& visited, int depth, bool& tooDeep) {
  // The root has depth 0; depth 256 is still worked on and 257 sets the flag, after which the next
  // check makes later calls give up at once.
  if (depth > minimalJSONMaximumDepth) {
    tooDeep = true;
    return std::nullopt;
  }
  if (tooDeep || !schema.is_object()) return std::nullopt;
  // A reference wins over the other keywords beside it. "#/$defs/Node" looks up "Node"; a
  // reference of another form gives none.
  if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    const std::string text = ref->get<std::string>();
    const std::string prefix = "#/$defs/";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string name = text.substr(prefix.size());
    auto definition = definitions.find(name);
    if (visited.count(name) || definition == definitions.end() || !definition->is_object()) return std::nullopt;
    // The names seen are copied for each path, so two properties may use the same definition,
    // while a definition that leads back to itself gives none instead of recursing.
    std::set<std::string> deeper = visited;
    deeper.insert(name);
    return minimalJSONAt(*definition, definitions, deeper, depth + 1, tooDeep);
  }
  if (auto values = schema.find("enum"); values != schema.end() && values->is_array() && !values->empty())
    return values->front().dump();
  for (const char* key : {"anyOf", "oneOf"}) {
    auto options = schema.find(key);
    if (options == schema.end()) continue;
    // One option that is not an object rules out the whole list, and the type keyword further down
    // then decides.
    if (options->is_array() && !options->empty() &&
        std::all_of(options->begin(), options->end(), [](const nlohmann::json& o) { return o.is_object(); }))
      return minimalJSONAt(options->front(), definitions, visited, depth + 1, tooDeep);
    break;  // only "anyOf" is looked at when it is present
  }
  auto type = schema.find("type");
  // A list of types, such as ["string","null"], is not a string and gives none.
  if (type == schema.end() || !type->is_string()) return std::nullopt;
  const std::string name = type->get<std::string>();
  if (name == "string") return std::string("\"\"");
  if (name == "integer" || name == "number") return std::string("0");
  if (name == "boolean") return std::string("false");
  if (name == "null") return std::string("null");
  if (name == "object") {
    auto required = schema.find("required");
    auto properties = schema.find("properties");
    const bool names = required != schema.end() && required->is_array() &&
                       std::all_of(required->begin(), required->end(), [](const auto& n) { return n.is_string(); });
    // Only required members are written, so with none listed the empty object is enough. Required
    // members a (integer) and b (boolean) give {"a":0,"b":false}; one without an object schema
    // makes the whole result none.
    if (!names || properties == schema.end() || !properties->is_object() || required->empty()) return std::string("{}");
    std::string out = "{";
    for (std::size_t i = 0; i < required->size(); ++i) {
      const std::string member = (*required)[i].get<std::string>();
      auto property = properties->find(member);
      if (property == properties->end() || !property->is_object()) return std::nullopt;
      auto value = minimalJSONAt(*property, definitions, visited, depth + 1, tooDeep);
      if (!value) return std::nullopt;
      if (i) out += ",";
      out += "\"" + member + "\":" + *value;
    }
    return out + "}";
  }
  if (name == "array") {
    auto count = schema.find("minItems");
    auto items = schema.find("items");
    if (count != schema.end() && count->is_number_integer() && count->get<std::int64_t>() > 0 &&
        items != schema.end() && items->is_object()) {
      // The item text is built once and repeated: minItems 3 with integer items gives [0,0,0].
      // This is the one branch where a nested none does not pass upward, so the depth flag has to
      // carry that case to minimalJSON.
      if (auto item = minimalJSONAt(*items, definitions, visited, depth + 1, tooDeep)) {
        std::string out = "[";
        for (std::int64_t i = 0; i < count->get<std::int64_t>(); ++i) out += (i ? "," : "") + *item;
        return out + "]";
      }
    }
    return std::string("[]");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> minimalJSON(const nlohmann::json& schema, const nlohmann::json& definitions,
                                       const std::set<std::string>& visited) {
  bool tooDeep = false;
  std::optional<std::string> text = minimalJSONAt(schema, definitions, visited, 0, tooDeep);
  if (tooDeep) return std::nullopt;
  return text;
}

std::int64_t CompletionReserve::tokens(const std::string& schema, const LMCommon::Tokenizer& tokenizer,
                                       std::int64_t defaultCount) {
  // Nesting past the reader's bound fails to parse, which gives the default
  // as any other unreadable schema does.
  std::optional<nlohmann::json> parsed = jsontext::tryParse(schema);
  if (!parsed || !parsed->is_object()) return defaultCount;
  // Without a "$defs" object this stays an empty object, so looking up a referenced name finds
  // nothing.
  nlohmann::json definitions = nlohmann::json::object();
  if (auto defs = parsed->find("$defs"); defs != parsed->end() && defs->is_object()) definitions = *defs;
  auto text = minimalJSON(*parsed, definitions, {});
  if (!text) return defaultCount;
  // A schema that requires one integer member n gives the text {"n":0}, and the length of its
  // encoding is the result.
  return static_cast<std::int64_t>(tokenizer.encode(*text, true).size());
}

}  // namespace MLXGuidedGeneration
