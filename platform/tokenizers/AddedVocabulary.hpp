// Added and special tokens: found in the text before the model runs, so they
// are never split, with the single_word, lstrip, rstrip and normalized rules.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tokenizers {

class Normalizer;

struct AddedToken {
  int id = 0;
  std::string content;
  bool special = false;
  bool singleWord = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

class AddedVocabulary {
 public:
  // A run of plain text (id < 0) or one matched added token.
  struct Segment {
    std::string text;
    int id = -1;
  };

  // Adds a token, or replaces the one with the same id.
  void add(const AddedToken& token);
  // Prepares matching; normalized tokens are matched by their normalized form.
  void build(const Normalizer* normalizer);

  const AddedToken* byId(int id) const;
  std::optional<int> idOf(const std::string& content) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }
  int maxId() const;

  // Splits `text` at the tokens whose `normalized` flag equals the argument.
  std::vector<Segment> split(const std::string& text, bool normalizedTokens) const;

 private:
  struct Trie {
    std::unordered_map<std::uint64_t, int> edges;
    std::vector<int> terminal{-1};  // token index per node
    void insert(const std::string& key, int index);
    bool empty() const { return terminal.size() == 1; }
  };

  std::vector<AddedToken> tokens_;
  std::unordered_map<int, std::size_t> byId_;
  std::unordered_map<std::string, int> byContent_;
  Trie raw_, normalized_;
};

}  // namespace tokenizers
