// The runtime's tokenizer interface over the tokenizer library: every
// operation goes to the library's tokenizer unchanged, chat templates are
// rendered with the template engine, and the library's missing-template error
// becomes the runtime's own so that input processors can fall back to text.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <tokenizers/Tokenizer.hpp>

namespace MLXHelperEngine {

class TokenizerBridge : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;

  explicit TokenizerBridge(tokenizers::Tokenizer upstream) : upstream_(std::move(upstream)) {}

  const tokenizers::Tokenizer& upstream() const { return upstream_; }

  std::vector<LMCommon::TokenID> encode(const std::string& text, bool addSpecialTokens) const override;
  std::string decode(const std::vector<LMCommon::TokenID>& tokenIds, bool skipSpecialTokens) const override;
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string& token) const override;
  std::optional<std::string> convertIdToToken(LMCommon::TokenID id) const override;
  std::optional<std::string> bosToken() const override { return upstream_.bosToken(); }
  std::optional<std::string> eosToken() const override { return upstream_.eosToken(); }
  std::optional<std::string> unknownToken() const override { return upstream_.unknownToken(); }
  // Throws LMCommon::TokenizerError::missingChatTemplate when the tokenizer
  // has none; every other error (a template that fails while rendering
  // included) passes unchanged.
  std::vector<LMCommon::TokenID> applyChatTemplate(
      const LMCommon::PlainValue& messages, const std::optional<LMCommon::PlainValue>& tools,
      const std::optional<LMCommon::PlainValue>& additionalContext) const override;

 private:
  tokenizers::Tokenizer upstream_;
};

}  // namespace MLXHelperEngine
