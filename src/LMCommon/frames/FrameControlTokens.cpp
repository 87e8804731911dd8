#include <LMCommon/frames/FrameControlTokens.hpp>

#include <set>
#include <string>
#include <vector>

namespace LMCommon {

namespace {
// The ids of the texts in order, or nothing when one is unknown or two share an id.
std::optional<std::vector<TokenID>> distinctIDs(const Tokenizer& tokenizer, const std::vector<std::string>& texts) {
  std::vector<TokenID> ids;
  std::set<TokenID> seen;
  for (const auto& text : texts) {
    auto id = tokenizer.convertTokenToId(text);
    if (!id || !seen.insert(*id).second) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// The id of a control text: its vocabulary entry, else the one id it encodes
// to; the unknown token never counts.
std::optional<TokenID> controlID(const Tokenizer& tokenizer, const std::string& text) {
  auto unknown = tokenizer.unknownTokenId();
  std::optional<TokenID> id = tokenizer.convertTokenToId(text);
  if (!id) {
    auto encoded = tokenizer.encode(text, false);
    if (encoded.size() == 1) id = encoded.front();
  }
  if (id && unknown && *id == *unknown) return std::nullopt;
  return id;
}
}  // namespace

std::optional<HarmonyControlTokens> HarmonyControlTokens::find(const Tokenizer& tokenizer) {
  std::vector<TokenID> ids;
  std::set<TokenID> seen;
  for (const char* text :
       {"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>", "<|constrain|>"}) {
    auto id = controlID(tokenizer, text);
    if (!id || !seen.insert(*id).second) return std::nullopt;
    ids.push_back(*id);
  }
  const auto& i = ids;
  return HarmonyControlTokens{i[0], i[1], i[2], i[3], i[4], i[5], i[6]};
}

std::optional<OnyxControlTokens> OnyxControlTokens::find(const Tokenizer& tokenizer) {
  auto ids = distinctIDs(tokenizer, {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"});
  if (!ids) return std::nullopt;
  const auto& i = *ids;
  return OnyxControlTokens{i[0], i[1], i[2], i[3]};
}

}  // namespace LMCommon
