/*
 * Exercises the shorter calls of the Tokenizer interface, those with arguments left out, against a
 * small in-memory tokenizer. The test calls through a reference to the base, while the concrete
 * object answers from its word map and records what reaches it. Because the map and the two
 * optional tokens are plain fields, the test can change the tokenizer between two calls.
 */
#include <LMCommon/loading/Tokenizer.hpp>

#include <gtest/gtest.h>

#include <map>

using namespace LMCommon;

namespace {
// A vocabulary of whole words; id 0 is the beginning-of-sequence token.
class WordTokenizer : public Tokenizer {
 public:
  std::map<std::string, TokenID> vocabulary{{"<s>", 0}, {"</s>", 1}, {"hello", 2}};
  std::optional<std::string> eos = "</s>";
  std::optional<std::string> unknown = "<unk>";
  // Mutable because applyChatTemplate is const; both are written before it throws, so they can be
  // read after the exception.
  mutable std::optional<PlainValue> lastTools, lastContext;

  std::vector<TokenID> encode(const std::string& text, bool addSpecialTokens) const override {
    std::vector<TokenID> ids;
    if (addSpecialTokens) ids.push_back(0);
    // The whole text is looked up as one entry, so text outside the vocabulary adds no id.
    if (auto id = convertTokenToId(text)) ids.push_back(*id);
    return ids;
  }
  std::string decode(const std::vector<TokenID>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (auto id : ids)
      if (!(skipSpecialTokens && id < 2)) out += convertIdToToken(id).value_or("?");
    return out;
  }
  std::optional<TokenID> convertTokenToId(const std::string& token) const override {
    auto it = vocabulary.find(token);
    if (it == vocabulary.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> convertIdToToken(TokenID id) const override {
    for (const auto& [text, i] : vocabulary)
      if (i == id) return text;
    return std::nullopt;
  }
  std::optional<std::string> bosToken() const override { return "<s>"; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return unknown; }
  std::vector<TokenID> applyChatTemplate(const PlainValue&, const std::optional<PlainValue>& tools,
                                         const std::optional<PlainValue>& context) const override {
    lastTools = tools;
    lastContext = context;
    throw TokenizerError::missingChatTemplate();
  }
};
}  // namespace

TEST(Tokenizer, ConveniencesForwardWithTheirDefaults) {
  WordTokenizer word;
  // Default arguments and overloads come from the static type, and the overrides above hide base
  // functions of the same name.
  const Tokenizer& t = word;
  EXPECT_EQ(t.encode("hello"), (std::vector<TokenID>{0, 2}));
  EXPECT_EQ(t.decode({0, 2}), "<s>hello");
  EXPECT_EQ(t.eosTokenId(), 1);
  // Absent both when the tokenizer has no such token and when it is not in
  // the vocabulary.
  EXPECT_EQ(t.unknownTokenId(), std::nullopt);
  word.eos.reset();
  EXPECT_EQ(t.eosTokenId(), std::nullopt);

  EXPECT_THROW(t.applyChatTemplate(PlainValue::array(), PlainValue::array({"tool"})), TokenizerError);
  EXPECT_EQ(word.lastTools, PlainValue::array({"tool"}));
  EXPECT_EQ(word.lastContext, std::nullopt);
  try {
    t.applyChatTemplate(PlainValue::array());
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e, TokenizerError::missingChatTemplate());
    EXPECT_EQ(e.errorDescription(), "This tokenizer does not have a chat template.");
  }
  // Tools left out arrive as nullopt, replacing the value recorded by the earlier call.
  EXPECT_EQ(word.lastTools, std::nullopt);
}
