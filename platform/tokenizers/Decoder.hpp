// Decoders of tokenizer.json: they turn token strings back into text
// (byte-level, metaspace, WordPiece, byte fallback, fuse, strip, replace, ...).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

class Decoder {
 public:
  struct Piece {
    std::string text;
    bool added = false;  // an added token: the byte-level decoder leaves it as written
  };

  virtual ~Decoder() = default;
  virtual void decodeChain(std::vector<Piece>& pieces) const = 0;

  std::string decode(std::vector<Piece> pieces) const;

  // Null JSON gives nullptr. Unknown types throw in strict mode.
  static std::unique_ptr<Decoder> fromJson(const nlohmann::json& j, bool strict);
};

// Removes the spaces a word-splitting tokenizer leaves before punctuation and
// English contractions (" ." -> ".", " n't" -> "n't", ...).
std::string cleanupTokenizationSpaces(std::string text);

}  // namespace tokenizers
