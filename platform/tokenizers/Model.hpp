// The model of tokenizer.json: turns one pre-tokenized piece into token ids
// (BPE, WordPiece or Unigram) and maps between tokens and ids.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tokenizers {

class Model {
 public:
  virtual ~Model() = default;

  virtual void tokenize(const std::string& piece, std::vector<int>& ids) const = 0;
  virtual std::optional<int> tokenToId(const std::string& token) const = 0;
  virtual const std::string* idToToken(int id) const = 0;
  virtual std::size_t vocabSize() const = 0;
  // The model's own unknown token, if it has one.
  virtual std::optional<std::string> unknownToken() const = 0;

  // Builds the model a "model" object describes; unknown types always throw.
  static std::unique_ptr<Model> fromJson(const nlohmann::json& j);
};

}  // namespace tokenizers
