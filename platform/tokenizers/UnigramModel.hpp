// Unigram (SentencePiece): the most probable segmentation of a piece under the
// vocabulary's log-probabilities (Viterbi), with unknown and byte-fallback rules.
#pragma once

#include <tokenizers/Model.hpp>

#include <unordered_map>

namespace tokenizers {

class UnigramModel final : public Model {
 public:
  explicit UnigramModel(const nlohmann::json& j);

  void tokenize(const std::string& piece, std::vector<int>& ids) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  const std::string* idToToken(int id) const override;
  std::size_t vocabSize() const override { return pieces_.size(); }
  std::optional<std::string> unknownToken() const override;

 private:
  int child(int node, unsigned char byte) const;

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::unordered_map<std::string, int> vocab_;
  std::optional<int> unkId_;
  double unkScore_ = 0;
  bool byteFallback_ = false;
  int byteIds_[256];

  // Byte trie over the pieces: edges keyed by (node << 8 | byte).
  std::unordered_map<std::uint64_t, int> edges_;
  std::vector<int> nodePiece_;  // piece id ending at each node, or -1
};

}  // namespace tokenizers
