/*
 * Builds token lookups and the search for special tokens in an image label on the virtual encode,
 * decode and conversion calls.
 */
#include <LMCommon/loading/Tokenizer.hpp>

#include <set>

namespace LMCommon {

std::optional<TokenID> Tokenizer::eosTokenId() const {
  auto token = eosToken();
  if (!token) return std::nullopt;
  return convertTokenToId(*token);
}

std::optional<TokenID> Tokenizer::unknownTokenId() const {
  auto token = unknownToken();
  if (!token) return std::nullopt;
  return convertTokenToId(*token);
}

std::optional<std::vector<std::string>> Tokenizer::specialTokenNames(std::string_view imageLabel) const {
  auto ids = encode("[" + std::string(imageLabel) + "]", false);
  // Skipping special tokens removes them from the text, so equal decodings mean the label holds
  // none.
  if (decode(ids, false) == decode(ids, true)) return std::nullopt;
  std::vector<std::string> names;
  std::set<TokenID> seen;
  for (auto id : ids) {
    // The same test on one id at a time; an id enters the set only if it is special, and a repeat
    // is dropped.
    if (decode({id}, false) == decode({id}, true) || !seen.insert(id).second) continue;
    names.push_back(convertIdToToken(id).value_or("token " + std::to_string(id)));
  }
  return names;
}

}  // namespace LMCommon
