/*
 * Splits text into the vocabulary pieces whose scores add up to the highest total. The constructor
 * stores pieces and scores by id and builds a byte trie over them. For each character start,
 * tokenize follows the trie and records the best way to reach each later offset, then traces those
 * records back from the end to emit ids. Characters without a piece of their own can be crossed at
 * a penalty, and become byte tokens or the unknown token. After construction the model is only
 * read.
 */
#include <tokenizers/UnigramModel.hpp>

#include <tokenizers/Json.hpp>
#include <tokenizers/Unicode.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tokenizers {

namespace {
// How much less likely than the rarest piece an unknown character is.
constexpr double kUnknownPenalty = 10.0;
}  // namespace

UnigramModel::UnigramModel(const nlohmann::json& j) {
  const auto& vocab = json::required(j, "vocab");
  if (!vocab.is_array()) throw TokenizerError(TokenizerError::Kind::Format, "Unigram 'vocab' must be an array");
  // Node 0 is the root. It must exist before the first edge, because a new node's number is the
  // current size of nodePiece_.
  nodePiece_.push_back(-1);
  double minScore = std::numeric_limits<double>::max();
  for (const auto& entry : vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      throw TokenizerError(TokenizerError::Kind::Format, "Unigram vocab entries must be [piece, score]");
    // The id is the entry's position in the array, so a repeated piece still uses up an id.
    const int id = static_cast<int>(pieces_.size());
    pieces_.push_back(entry[0].get<std::string>());
    scores_.push_back(entry[1].get<double>());
    minScore = std::min(minScore, scores_.back());
    // emplace leaves an existing key alone, so a repeated piece resolves to its first id; the trie
    // keeps the first id as well.
    vocab_.emplace(pieces_.back(), id);
    int node = 0;
    for (unsigned char c : pieces_.back()) {
      // The low 8 bits hold the byte and the rest the node, so keys cannot collide: node 5 with
      // byte 97 gives 5 * 256 + 97 = 1377.
      const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | c;
      auto it = edges_.find(key);
      if (it == edges_.end()) {
        it = edges_.emplace(key, static_cast<int>(nodePiece_.size())).first;
        nodePiece_.push_back(-1);
      }
      node = it->second;
    }
    // An empty piece ends at the root and is not recorded, since a match has to consume at least
    // one byte.
    if (node != 0 && nodePiece_[node] < 0) nodePiece_[node] = id;
  }
  // With a lowest score of -12.5 this gives -22.5. An empty vocabulary uses 0 in place of the
  // untouched starting maximum.
  unkScore_ = (pieces_.empty() ? 0.0 : minScore) - kUnknownPenalty;
  const auto unk = json::integer(j, "unk_id", -1);
  if (unk >= 0) {
    // Checked here because unknownToken indexes pieces_ with this id unchecked.
    if (static_cast<std::size_t>(unk) >= pieces_.size())
      throw TokenizerError(TokenizerError::Kind::Format, "Unigram 'unk_id' is outside the vocabulary");
    unkId_ = static_cast<int>(unk);
  }
  byteFallback_ = json::boolean(j, "byte_fallback", false);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // Byte 10 is looked up as "<0x0A>", with uppercase hex digits. The name is six characters plus
    // the terminator, so it fits the buffer.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    auto it = vocab_.find(name);
    byteIds_[b] = it == vocab_.end() ? -1 : it->second;
  }
}

std::optional<std::string> UnigramModel::unknownToken() const {
  if (!unkId_) return std::nullopt;
  return pieces_[static_cast<std::size_t>(*unkId_)];
}

std::optional<int> UnigramModel::tokenToId(const std::string& token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

// The pointer refers to the model's own storage and is valid only while the model lives.
const std::string* UnigramModel::idToToken(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return nullptr;
  return &pieces_[static_cast<std::size_t>(id)];
}

int UnigramModel::child(int node, unsigned char byte) const {
  auto it = edges_.find((static_cast<std::uint64_t>(node) << 8) | byte);
  return it == edges_.end() ? -1 : it->second;
}

// Appends to ids without clearing it; an empty piece adds nothing. If it throws, ids may already
// hold part of the result.
void UnigramModel::tokenize(const std::string& piece, std::vector<int>& ids) const {
  const std::size_t n = piece.size();
  if (n == 0) return;
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // best[i] describes the best split of the first i bytes: its total, and where its last piece
  // starts and which id that has.
  struct Best {
    double score = kNone;
    std::size_t start = 0;
    int id = -1;  // -1 marks an unknown character
  };
  std::vector<Best> best(n + 1);
  best[0].score = 0;
  for (std::size_t start = 0; start < n;) {
    const std::size_t charLen = unicode::charLength(piece, start);
    if (best[start].score == kNone) {
      start += charLen;
      continue;
    }
    bool singleChar = false;
    int node = 0;
    for (std::size_t i = start; i < n; ++i) {
      node = child(node, static_cast<unsigned char>(piece[i]));
      if (node < 0) break;
      const int id = nodePiece_[node];
      if (id < 0) continue;
      const std::size_t end = i + 1;
      // Pieces must end on a character boundary.
      if (end < n && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) continue;
      if (end == start + charLen) singleChar = true;
      const double score = best[start].score + scores_[static_cast<std::size_t>(id)];
      // With scores a = -1, b = -2 and ab = -2.5, start 0 sets best[2] to -2.5; start 1 then
      // offers -1 - 2 = -3 and loses. On a tie the earlier start stays.
      if (score > best[end].score) best[end] = {score, start, id};
    }
    // Crossing the character as unknown keeps the next offset reachable, even where only longer
    // pieces begin here.
    if (!singleChar) {
      const double score = best[start].score + unkScore_;
      if (score > best[start + charLen].score) best[start + charLen] = {score, start, -1};
    }
    start += charLen;
  }

  struct Step {
    std::size_t start, end;
    int id;
  };
  std::vector<Step> path;
  // The records point backwards, so the path is collected from the end and then reversed.
  for (std::size_t end = n; end > 0; end = best[end].start) path.push_back({best[end].start, end, best[end].id});
  std::reverse(path.begin(), path.end());

  bool lastUnknown = false;
  for (const auto& step : path) {
    if (step.id >= 0) {
      ids.push_back(step.id);
      lastUnknown = false;
      continue;
    }
    if (byteFallback_) {
      bool all = true;
      // Fallback is all or nothing: if one byte of the character has no token, the whole character
      // is treated as unknown.
      for (std::size_t k = step.start; k < step.end; ++k)
        if (byteIds_[static_cast<unsigned char>(piece[k])] < 0) all = false;
      if (all) {
        for (std::size_t k = step.start; k < step.end; ++k)
          ids.push_back(byteIds_[static_cast<unsigned char>(piece[k])]);
        lastUnknown = false;
        continue;
      }
    }
    // A model without an unknown token loads normally and throws only when such a character turns
    // up.
    if (!unkId_)
      throw TokenizerError(TokenizerError::Kind::Format,
                           "Unigram text has a character outside the vocabulary and no unknown token");
    // Consecutive unknown characters become one unknown token.
    if (!lastUnknown) ids.push_back(*unkId_);
    // Two unknown characters, a known piece and another unknown one give unknown, piece, unknown.
    lastUnknown = true;
  }
}

}  // namespace tokenizers
