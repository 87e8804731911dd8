// Byte-pair encoding: byte-level (GPT-2 style) and SentencePiece style with
// byte fallback, with the subword prefix/suffix and unknown-token rules.
#pragma once

#include <tokenizers/Model.hpp>

#include <mutex>
#include <unordered_map>

namespace tokenizers {

class BpeModel final : public Model {
 public:
  explicit BpeModel(const nlohmann::json& j);

  void tokenize(const std::string& piece, std::vector<int>& ids) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  const std::string* idToToken(int id) const override;
  std::size_t vocabSize() const override { return idToToken_.size(); }
  std::optional<std::string> unknownToken() const override { return unkToken_; }

 private:
  struct Merge {
    int rank;
    int id;
  };
  void tokenizeUncached(const std::string& piece, std::vector<int>& ids) const;

  std::unordered_map<std::string, int> vocab_;
  std::vector<std::string> idToToken_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::string> unkToken_;
  std::optional<int> unkId_;
  std::string prefix_, suffix_;
  bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
  int byteIds_[256];
  bool haveByteIds_ = false;

  // Words repeat a lot in real text; remembering their ids makes encoding
  // several times faster. Guarded because a tokenizer may be shared.
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<int>> cache_;
};

}  // namespace tokenizers
