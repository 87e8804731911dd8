/*
 * Loads a byte-pair vocabulary with its ranked merges and turns a piece of text into ids. The
 * constructor checks the JSON and fills the lookup tables, which the const methods then only read.
 * tokenize() answers from a cache where it can and otherwise calls tokenizeUncached(), which
 * splits the piece into characters and joins neighbours, lowest rank first. The cache is the one
 * state that changes after construction, and its mutex guards it.
 */
#include <tokenizers/BpeModel.hpp>

#include <tokenizers/Json.hpp>
#include <tokenizers/Unicode.hpp>

#include <cstdio>
#include <queue>

namespace tokenizers {

namespace {
constexpr std::size_t kCacheLimit = 100000;
constexpr std::size_t kCacheableLength = 256;

// Packs two ids into one key, the left one in the upper half: (1, 2) gives 0x0000000100000002.
// Order matters, so (2, 1) is another key.
std::uint64_t pairKey(int a, int b) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}
}  // namespace

BpeModel::BpeModel(const nlohmann::json& j) {
  const auto& vocab = json::required(j, "vocab");
  if (!vocab.is_object()) throw TokenizerError(TokenizerError::Kind::Format, "BPE 'vocab' must be an object");
  vocab_.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (!it.value().is_number_integer() || it.value().get<long long>() < 0)
      throw TokenizerError(TokenizerError::Kind::Format, "BPE vocab ids must be non-negative integers");
    const int id = it.value().get<int>();
    vocab_.emplace(it.key(), id);
    // The table is indexed by id, so gaps between ids stay as empty strings, and vocabSize()
    // counts them too.
    if (static_cast<std::size_t>(id) >= idToToken_.size()) idToToken_.resize(static_cast<std::size_t>(id) + 1);
    idToToken_[static_cast<std::size_t>(id)] = it.key();
  }
  prefix_ = json::str(j, "continuing_subword_prefix");
  suffix_ = json::str(j, "end_of_word_suffix");
  fuseUnk_ = json::boolean(j, "fuse_unk", false);
  byteFallback_ = json::boolean(j, "byte_fallback", false);
  ignoreMerges_ = json::boolean(j, "ignore_merges", false);
  if (auto unk = json::str(j, "unk_token"); !unk.empty()) {
    unkToken_ = unk;
    // The unknown token's name is kept even when the vocabulary lacks it; only a found id lets
    // tokenizeUncached() emit it.
    if (auto it = vocab_.find(unk); it != vocab_.end()) unkId_ = it->second;
  }
  if (byteFallback_) {
    haveByteIds_ = true;
    for (int b = 0; b < 256; ++b) {
      char name[8];
      // Byte 10 is looked up as "<0x0A>"; a byte without such a token is marked -1. The six
      // characters and the final NUL fit the buffer.
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      auto it = vocab_.find(name);
      byteIds_[b] = it == vocab_.end() ? -1 : it->second;
    }
  }

  const auto& merges = json::required(j, "merges");
  if (!merges.is_array()) throw TokenizerError(TokenizerError::Kind::Format, "BPE 'merges' must be an array");
  merges_.reserve(merges.size());
  // The rank is the position in the merge list; a lower rank is merged earlier.
  int rank = 0;
  for (const auto& m : merges) {
    std::string a, b;
    if (m.is_string()) {
      const auto& s = m.get_ref<const std::string&>();
      // The search starts at 1 so that a left token may itself begin with a space: "  a" splits
      // into " " and "a".
      const auto space = s.find(' ', 1);
      if (space == std::string::npos)
        throw TokenizerError(TokenizerError::Kind::Format, "BPE merge '" + s + "' has no space");
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      a = m[0].get<std::string>();
      b = m[1].get<std::string>();
    } else {
      throw TokenizerError(TokenizerError::Kind::Format, "BPE merges must be strings or pairs of strings");
    }
    const auto ia = vocab_.find(a), ib = vocab_.find(b);
    // The right part loses its continuation prefix when joined: with prefix "##", "un" and
    // "##able" give "unable". The result must be a vocabulary entry as well, since merging
    // replaces two ids by its id.
    std::string merged =
        a + (!prefix_.empty() && b.compare(0, prefix_.size(), prefix_) == 0 ? b.substr(prefix_.size()) : b);
    const auto im = vocab_.find(merged);
    if (ia == vocab_.end() || ib == vocab_.end() || im == vocab_.end())
      throw TokenizerError(TokenizerError::Kind::Format,
                           "BPE merge '" + a + " " + b + "' uses a token outside the vocabulary");
    // A repeated pair keeps its first, lower rank, because emplace() does not overwrite.
    merges_.emplace(pairKey(ia->second, ib->second), Merge{rank, im->second});
    ++rank;
  }
}

std::optional<int> BpeModel::tokenToId(const std::string& token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* BpeModel::idToToken(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= idToToken_.size()) return nullptr;
  const auto& t = idToToken_[static_cast<std::size_t>(id)];
  // Holes in a sparse vocabulary are empty strings that no token maps to.
  if (t.empty() && !vocab_.count(t)) return nullptr;
  return &t;
}

void BpeModel::tokenize(const std::string& piece, std::vector<int>& ids) const {
  if (piece.empty()) return;
  // With merges ignored, a piece that is a token as a whole is taken directly; any other piece
  // still goes through the merges below.
  if (ignoreMerges_) {
    if (auto it = vocab_.find(piece); it != vocab_.end()) {
      ids.push_back(it->second);
      return;
    }
  }
  const bool cacheable = piece.size() <= kCacheableLength;
  if (cacheable) {
    std::lock_guard lock(cacheMutex_);
    if (auto it = cache_.find(piece); it != cache_.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  std::vector<int> out;
  // Runs without the lock, so threads do not wait for each other's merging. Two of them may work
  // out the same piece; the second emplace() then changes nothing.
  tokenizeUncached(piece, out);
  ids.insert(ids.end(), out.begin(), out.end());
  if (cacheable) {
    std::lock_guard lock(cacheMutex_);
    // A full cache is emptied in one go, which bounds its memory without tracking which entries
    // were used.
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_.emplace(piece, std::move(out));
  }
}

void BpeModel::tokenizeUncached(const std::string& piece, std::vector<int>& ids) const {
  // The symbols form a doubly linked list by index, with -1 for no neighbour, so a merge relinks
  // neighbours instead of shifting the vector.
  struct Symbol {
    int id;
    int prev;
    int next;
    bool mergeable;  // byte-fallback and unknown pieces never merge
  };
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  auto push = [&](int id, bool mergeable) {
    const int index = static_cast<int>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, mergeable});
  };
  bool lastWasUnk = false;
  for (std::size_t i = 0; i < piece.size();) {
    const std::size_t len = unicode::charLength(piece, i);
    std::string token;
    // Characters after the first carry the prefix and the last one the suffix, as the vocabulary
    // spells them. With suffix "</w>", "low" starts as "l", "o", "w</w>".
    if (i > 0 && !prefix_.empty()) token = prefix_;
    token.append(piece, i, len);
    if (i + len == piece.size() && !suffix_.empty()) token += suffix_;
    i += len;
    if (auto it = vocab_.find(token); it != vocab_.end()) {
      push(it->second, true);
      lastWasUnk = false;
      continue;
    }
    if (byteFallback_ && haveByteIds_) {
      bool all = true;
      for (std::size_t k = i - len; k < i; ++k)
        if (byteIds_[static_cast<unsigned char>(piece[k])] < 0) all = false;
      // Byte fallback is all or nothing: if one byte of the character has no token, the whole
      // character counts as unknown.
      if (all) {
        for (std::size_t k = i - len; k < i; ++k) push(byteIds_[static_cast<unsigned char>(piece[k])], false);
        lastWasUnk = false;
        continue;
      }
    }
    if (unkId_) {
      // With fuse_unk, a run of unknown characters yields a single unknown id.
      if (!(fuseUnk_ && lastWasUnk)) push(*unkId_, false);
      lastWasUnk = true;
    }
    // Without an unknown token the character cannot be represented and is dropped.
  }
  if (symbols.empty()) return;
  symbols.back().next = -1;

  struct Candidate {
    int rank;
    int left;
    int right;
    int leftId;
    int rightId;
    // std::greater turns the queue into a min-heap: the lowest rank comes out first and, among
    // equal ranks, the leftmost pair.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int left) {
    if (left < 0) return;
    const int right = symbols[left].next;
    if (right < 0 || !symbols[left].mergeable || !symbols[right].mergeable) return;
    auto it = merges_.find(pairKey(symbols[left].id, symbols[right].id));
    if (it != merges_.end()) queue.push({it->second.rank, left, right, symbols[left].id, symbols[right].id});
  };
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);

  std::vector<bool> dead(symbols.size(), false);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    // Queued candidates are not removed when a merge changes their symbols, so outdated ones are
    // skipped here. If "a b c" has merged to "ab c", the waiting pair (b, c) has a dead left side.
    // The id checks catch a symbol that is alive but has grown since.
    if (dead[c.left] || dead[c.right] || symbols[c.left].next != c.right || symbols[c.left].id != c.leftId ||
        symbols[c.right].id != c.rightId)
      continue;
    symbols[c.left].id = merges_.at(pairKey(c.leftId, c.rightId)).id;
    dead[c.right] = true;
    symbols[c.left].next = symbols[c.right].next;
    if (symbols[c.left].next >= 0) symbols[symbols[c.left].next].prev = c.left;
    // The merged symbol has a new id, so its pairs with both neighbours are looked up afresh.
    consider(symbols[c.left].prev);
    consider(c.left);
  }
  // The list starts at index 0, which survives: a merge keeps its left symbol and drops the right
  // one.
  for (int i = 0; i >= 0; i = symbols[i].next) ids.push_back(symbols[i].id);
}

}  // namespace tokenizers
