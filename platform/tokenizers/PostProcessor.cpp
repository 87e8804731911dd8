/*
 * Turns a post-processor's JSON into two id lists, one to put before an encoded text and one to
 * put after it. fromJson handles null and hands the rest to wrappingOf, which picks a branch by
 * "type" and calls itself for the items of a Sequence. Malformed fields throw a Format error,
 * while an unrecognised type ends as nullptr unless strict is set.
 */
#include <tokenizers/PostProcessor.hpp>

#include <tokenizers/Json.hpp>

namespace tokenizers {

using json::Json;

namespace {

// "cls"/"sep" are [token, id] pairs.
int pairId(const Json& j, const char* key) {
  const auto& p = json::required(j, key);
  if (!p.is_array() || p.size() != 2 || !p[1].is_number_integer())
    throw TokenizerError(TokenizerError::Kind::Format, std::string("'") + key + "' must be [token, id]");
  return p[1].get<int>();
}

std::optional<PostProcessor::Wrapping> wrappingOf(const Json& j, bool strict) {
  const std::string type = json::str(j, "type");
  PostProcessor::Wrapping w;
  if (type == "TemplateProcessing") {
    const auto& specials = j.contains("special_tokens") ? j["special_tokens"] : Json::object();
    // Ids met before the first Sequence item go to the prefix, later ones to the suffix: [CLS] $A
    // [SEP] gives one list on each side.
    bool afterSequence = false;
    for (const auto& item : json::required(j, "single")) {
      if (item.contains("Sequence")) {
        afterSequence = true;
        continue;
      }
      if (!item.contains("SpecialToken"))
        throw TokenizerError(TokenizerError::Kind::Format, "template items must be Sequence or SpecialToken");
      const std::string name = json::str(item["SpecialToken"], "id");
      auto it = specials.find(name);
      if (it == specials.end())
        throw TokenizerError(TokenizerError::Kind::Format, "template names unknown special token '" + name + "'");
      for (const auto& id : json::required(*it, "ids")) (afterSequence ? w.suffix : w.prefix).push_back(id.get<int>());
    }
    return w;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    w.prefix.push_back(pairId(j, "cls"));
    w.suffix.push_back(pairId(j, "sep"));
    return w;
  }
  if (type == "ByteLevel") return w;
  if (type == "Sequence") {
    for (const auto& item : json::required(j, "processors")) {
      auto inner = wrappingOf(item, strict);
      if (!inner) continue;
      // A later processor wraps the result of the earlier ones, so its prefix goes in front and
      // its suffix at the end: prefixes {1} then {2} combine to {2, 1}, suffixes {1} then {2} to
      // {1, 2}.
      inner->prefix.insert(inner->prefix.end(), w.prefix.begin(), w.prefix.end());
      w.prefix = std::move(inner->prefix);
      w.suffix.insert(w.suffix.end(), inner->suffix.begin(), inner->suffix.end());
    }
    return w;
  }
  if (strict) throw TokenizerError(TokenizerError::Kind::Unsupported, "unsupported post-processor type '" + type + "'");
  return std::nullopt;
}

}  // namespace

std::unique_ptr<PostProcessor> PostProcessor::fromJson(const Json& j, bool strict) {
  if (j.is_null()) return nullptr;
  auto w = wrappingOf(j, strict);
  if (!w) return nullptr;
  return std::make_unique<PostProcessor>(std::move(*w));
}

}  // namespace tokenizers
