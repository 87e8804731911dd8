// WordPiece: greedy longest-match-first over a vocabulary, continuation pieces
// marked with a prefix ("##"), over-long or unmatchable words become unknown.
#pragma once

#include <tokenizers/Model.hpp>

#include <unordered_map>

namespace tokenizers {

class WordPieceModel final : public Model {
 public:
  explicit WordPieceModel(const nlohmann::json& j);

  void tokenize(const std::string& piece, std::vector<int>& ids) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  const std::string* idToToken(int id) const override;
  std::size_t vocabSize() const override { return idToToken_.size(); }
  std::optional<std::string> unknownToken() const override { return unkToken_; }

 private:
  std::unordered_map<std::string, int> vocab_;
  std::vector<std::string> idToToken_;
  std::string unkToken_;
  std::optional<int> unkId_;
  std::string prefix_;
  std::size_t maxChars_ = 100;
};

}  // namespace tokenizers
