// A tokenizer over an id-to-text table that encodes one character per token,
// for the grammar and bias tests.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace GuidedTesting {

// Looks ids and texts up in one map that is fixed at construction, so a test sets the whole
// vocabulary by writing a table. Encoding cuts text into single bytes and finds each through
// convertTokenToId, so longer entries can be decoded but encode does not produce them. The special
// tokens and the chat template are left empty.
class TableTokenizer : public LMCommon::Tokenizer {
 public:
  explicit TableTokenizer(std::map<LMCommon::TokenID, std::string> texts) : texts_(std::move(texts)) {}
  std::vector<LMCommon::TokenID> encode(const std::string& text, bool) const override {
    std::vector<LMCommon::TokenID> ids;
    // A byte missing from the table becomes -1 rather than being skipped, so the result has one id
    // per byte and its length can be counted on.
    for (char c : text) ids.push_back(convertTokenToId(std::string(1, c)).value_or(-1));
    return ids;
  }
  std::string decode(const std::vector<LMCommon::TokenID>& ids, bool) const override {
    std::string text;
    for (auto id : ids) text += convertIdToToken(id).value_or("");
    return text;
  }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string& token) const override {
    // The map runs in id order, so when two ids share a text the lowest id wins.
    for (const auto& [id, text] : texts_)
      if (text == token) return id;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID id) const override {
    auto it = texts_.find(id);
    return it == texts_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }

 private:
  std::map<LMCommon::TokenID, std::string> texts_;
};

}  // namespace GuidedTesting
