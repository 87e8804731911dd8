/*
 * Finds the ids of the end-of-sequence and unknown tokens by converting their text; without the
 * text there is no id.
 */
#include <LMCommon/Tokenizer.hpp>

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

}  // namespace LMCommon
