// A model's vocabulary as the matcher needs it: every token's byte string (decoded from the
// token text by vocabulary kind), the stop-token ids, and a byte trie over all ordinary tokens so
// mask filling walks shared prefixes once.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grammar {

// How token texts encode bytes; the numbers are the ones callers pass across the C boundary.
enum class VocabType : int32_t { raw = 0, byteFallback = 1, byteLevel = 2 };

class TokenizerInfo {
 public:
  // With no stop ids given, the usual end-of-text token texts in the vocabulary are taken.
  TokenizerInfo(const std::vector<std::string>& vocab, VocabType type, std::vector<int32_t> stopTokenIds);

  int32_t vocabSize() const { return int32_t(bytes_.size()); }
  VocabType vocabType() const { return type_; }
  const std::vector<int32_t>& stopTokenIds() const { return stops_; }
  const std::string& tokenBytes(int32_t id) const { return bytes_[size_t(id)]; }
  bool isStop(int32_t id) const { return id >= 0 && id < vocabSize() && isStop_[size_t(id)]; }

  static std::string decodeToken(const std::string& text, VocabType type);

  // Trie in preorder. A node's tokens sit in `trieTokens` from `tokBegin` up to the next node's
  // `tokBegin`; its subtree spans node indices [index, end). The last node is a sentinel.
  struct TrieNode {
    uint32_t end;
    uint32_t tokBegin;
    uint16_t depth;
    uint8_t byte;
  };
  const std::vector<TrieNode>& trie() const { return trie_; }
  const std::vector<int32_t>& trieTokens() const { return trieTokens_; }
  // Preorder rank of each token in `trieTokens` (-1 for tokens outside the trie).
  int32_t trieRank(int32_t id) const { return rank_[size_t(id)]; }
  int maxTokenLength() const { return maxLen_; }

 private:
  friend class GrammarCompiler;
  // Recently compiled grammars over this vocabulary, shared by every compiler built on it, so
  // the token masks they cache outlive one request's compiler. Most recent first.
  static constexpr size_t kCompiledCacheSize = 16;
  static constexpr size_t kCompiledCacheBytes = size_t{64} << 20;
  mutable std::mutex compiledMutex_;
  mutable std::list<std::pair<std::string, std::shared_ptr<const void>>> compiled_;

  VocabType type_;
  std::vector<std::string> bytes_;
  std::vector<int32_t> stops_;
  std::vector<char> isStop_;
  std::vector<TrieNode> trie_;
  std::vector<int32_t> trieTokens_;
  std::vector<int32_t> rank_;
  int maxLen_ = 0;
};

}  // namespace grammar
