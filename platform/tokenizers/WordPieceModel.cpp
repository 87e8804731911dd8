/*
 * Loads a vocabulary from JSON and turns pieces of text into token ids by longest match. The
 * constructor fills two indexes, token to id and id to token, plus the settings for unknown
 * tokens, continuation prefix and length limit. The other methods are const and only read that
 * state. A piece yields either ids that cover all of it or a single unknown id.
 */
#include <tokenizers/WordPieceModel.hpp>

#include <tokenizers/Json.hpp>
#include <tokenizers/Unicode.hpp>

namespace tokenizers {

WordPieceModel::WordPieceModel(const nlohmann::json& j) {
  const auto& vocab = json::required(j, "vocab");
  if (!vocab.is_object()) throw TokenizerError(TokenizerError::Kind::Format, "WordPiece 'vocab' must be an object");
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (!it.value().is_number_integer() || it.value().get<long long>() < 0)
      throw TokenizerError(TokenizerError::Kind::Format, "WordPiece vocab ids must be non-negative integers");
    const int id = it.value().get<int>();
    vocab_.emplace(it.key(), id);
    // Ids may come in any order and leave gaps, so the list grows to the highest id plus one. Ids
    // 0 and 3 alone give four slots, with 1 and 2 left empty.
    if (static_cast<std::size_t>(id) >= idToToken_.size()) idToToken_.resize(static_cast<std::size_t>(id) + 1);
    idToToken_[static_cast<std::size_t>(id)] = it.key();
  }
  unkToken_ = json::str(j, "unk_token", "[UNK]");
  // A vocabulary without the unknown token still loads; tokenize throws only when it needs that
  // id.
  if (auto it = vocab_.find(unkToken_); it != vocab_.end()) unkId_ = it->second;
  prefix_ = json::str(j, "continuing_subword_prefix", "##");
  maxChars_ = static_cast<std::size_t>(json::integer(j, "max_input_chars_per_word", 100));
}

std::optional<int> WordPieceModel::tokenToId(const std::string& token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* WordPieceModel::idToToken(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= idToToken_.size()) return nullptr;
  const auto& t = idToToken_[static_cast<std::size_t>(id)];
  // An empty slot is a gap in the ids, unless the vocabulary holds the empty string as a token.
  if (t.empty() && !vocab_.count(t)) return nullptr;
  return &t;
}

void WordPieceModel::tokenize(const std::string& piece, std::vector<int>& ids) const {
  if (piece.empty()) return;
  auto unknown = [&] {
    if (!unkId_)
      throw TokenizerError(TokenizerError::Kind::Format,
                           "WordPiece unknown token '" + unkToken_ + "' is not in the vocabulary");
    ids.push_back(*unkId_);
  };
  // Character boundaries, so matches never end inside a UTF-8 sequence.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < piece.size(); i += unicode::charLength(piece, i)) bounds.push_back(i);
  bounds.push_back(piece.size());
  if (bounds.size() - 1 > maxChars_) return unknown();

  // Matches are gathered here first, so a piece that fails halfway adds one unknown id to `ids`
  // and none of its earlier matches.
  std::vector<int> out;
  std::size_t start = 0;  // index into bounds
  while (start + 1 < bounds.size()) {
    std::optional<int> found;
    std::size_t end = bounds.size() - 1;
    // Tries the longest remainder first and shortens it by one character. With "un" and "##able"
    // as the only entries, "unable" shrinks to "un", then "##able" matches at once. As `end` stays
    // above `start`, each match consumes at least one character and the outer loop ends.
    for (; end > start; --end) {
      std::string sub = piece.substr(bounds[start], bounds[end] - bounds[start]);
      if (start > 0) sub = prefix_ + sub;
      if (auto it = vocab_.find(sub); it != vocab_.end()) {
        found = it->second;
        break;
      }
    }
    if (!found) return unknown();
    out.push_back(*found);
    start = end;
  }
  ids.insert(ids.end(), out.begin(), out.end());
}

}  // namespace tokenizers
