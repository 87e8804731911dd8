// Helpers of the reranking tests: a tokenizer whose token counts are plain to
// see (every byte one token, a few special texts one token each), options, and
// a check that a call fails with a given RerankerError.
#pragma once

#include "EmbedderTestSupport.hpp"

#include <LMCommon/rerank/RerankRequest.hpp>
#include <LMCommon/rerank/RerankerError.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace RerankTesting {

using LMCommon::TokenID;

// Special texts are recognised anywhere in the text and become their own id;
// every other byte becomes byteId(byte). `words` are further vocabulary
// entries that only convertTokenToId knows.
class CharTokenizer : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;

  std::map<std::string, TokenID> specials;
  std::map<std::string, TokenID> words;
  std::function<TokenID(unsigned char)> byteId = [](unsigned char b) { return static_cast<TokenID>(b); };

  std::vector<TokenID> encode(const std::string& text, bool) const override {
    std::vector<TokenID> ids;
    for (std::size_t at = 0; at < text.size();) {
      bool matched = false;
      for (const auto& [special, id] : specials)
        if (text.compare(at, special.size(), special) == 0) {
          ids.push_back(id);
          at += special.size();
          matched = true;
          break;
        }
      if (!matched) ids.push_back(byteId(static_cast<unsigned char>(text[at++])));
    }
    return ids;
  }
  std::string decode(const std::vector<TokenID>&, bool) const override { return {}; }
  std::optional<TokenID> convertTokenToId(const std::string& token) const override {
    if (auto it = specials.find(token); it != specials.end()) return it->second;
    if (auto it = words.find(token); it != words.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenID> applyChatTemplate(const LMCommon::PlainValue&, const std::optional<LMCommon::PlainValue>&,
                                         const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }
};

class FixedTokenizerLoader : public LMCommon::TokenizerLoader {
 public:
  explicit FixedTokenizerLoader(std::shared_ptr<LMCommon::Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> load(std::filesystem::path) const override { co_return tokenizer_; }

 private:
  std::shared_ptr<LMCommon::Tokenizer> tokenizer_;
};

inline LMCommon::RerankExecutionOptions options(
    std::int64_t maxBatchSize = 8, std::int64_t maxBatchTokens = 4096, std::int64_t prefillStepSize = 512,
    LMCommon::RerankTruncationPolicy truncation = LMCommon::RerankTruncationPolicy::truncate) {
  return {maxBatchSize, maxBatchTokens, prefillStepSize, truncation};
}

// Runs `call` and expects a RerankerError of `kind` whose text is `message`.
template <class F>
void expectRerankerError(F&& call, LMCommon::RerankerError::Kind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected: " << message;
  } catch (const LMCommon::RerankerError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace RerankTesting
