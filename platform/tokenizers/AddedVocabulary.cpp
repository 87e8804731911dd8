/*
 * Cuts text into plain runs and registered tokens. add() keeps the tokens in one vector, with maps
 * from id and from content beside it; build() then turns that vector into two byte tries whose end
 * nodes hold vector indexes. split() walks one of the tries, so build() has to run again after
 * add() before the change can be matched.
 */
#include <tokenizers/AddedVocabulary.hpp>

#include <tokenizers/Normalizer.hpp>
#include <tokenizers/Unicode.hpp>

#include <algorithm>

namespace tokenizers {

void AddedVocabulary::add(const AddedToken& token) {
  if (auto it = byId_.find(token.id); it != byId_.end()) {
    // The old content must leave the map before the token is overwritten, or idOf() would still
    // find the replaced text.
    byContent_.erase(tokens_[it->second].content);
    tokens_[it->second] = token;
  } else {
    byId_.emplace(token.id, tokens_.size());
    tokens_.push_back(token);
  }
  byContent_[token.content] = token.id;
}

void AddedVocabulary::Trie::insert(const std::string& key, int index) {
  int node = 0;
  for (unsigned char c : key) {
    // An edge is keyed by its parent node and one byte: node 3 with byte 0x41 gives 0x341. New
    // nodes take the next free index of `terminal`, so the two containers grow together.
    const std::uint64_t k = (static_cast<std::uint64_t>(node) << 8) | c;
    auto it = edges.find(k);
    if (it == edges.end()) {
      it = edges.emplace(k, static_cast<int>(terminal.size())).first;
      terminal.push_back(-1);
    }
    node = it->second;
  }
  // An empty key, such as content that normalizes to nothing, ends at the root; marking the root
  // would make it a token of no length.
  if (node != 0) terminal[static_cast<std::size_t>(node)] = index;
}

void AddedVocabulary::build(const Normalizer* normalizer) {
  raw_ = Trie{};
  normalized_ = Trie{};
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const auto& t = tokens_[i];
    if (t.content.empty()) continue;
    if (t.normalized && normalizer)
      normalized_.insert(normalizer->normalize(t.content), static_cast<int>(i));
    else if (t.normalized)
      normalized_.insert(t.content, static_cast<int>(i));
    else
      raw_.insert(t.content, static_cast<int>(i));
  }
}

// The pointer goes into the token vector, so a later add() may invalidate it.
const AddedToken* AddedVocabulary::byId(int id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &tokens_[it->second];
}

std::optional<int> AddedVocabulary::idOf(const std::string& content) const {
  auto it = byContent_.find(content);
  if (it == byContent_.end()) return std::nullopt;
  return it->second;
}

int AddedVocabulary::maxId() const {
  int m = -1;
  for (const auto& t : tokens_) m = std::max(m, t.id);
  return m;
}

namespace {
bool wordCharBefore(const std::string& s, std::size_t pos) {
  if (pos == 0) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character that ends
  // before `pos`.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  return unicode::isWordChar(unicode::decode(s, start, len));
}
bool wordCharAt(const std::string& s, std::size_t pos) {
  if (pos >= s.size()) return false;
  std::size_t len = 0;
  return unicode::isWordChar(unicode::decode(s, pos, len));
}
}  // namespace

std::vector<AddedVocabulary::Segment> AddedVocabulary::split(const std::string& text, bool normalizedTokens) const {
  const Trie& trie = normalizedTokens ? normalized_ : raw_;
  std::vector<Segment> out;
  if (trie.empty()) {
    if (!text.empty()) out.push_back({text, -1});
    return out;
  }
  const std::size_t n = text.size();
  std::size_t plainStart = 0;
  for (std::size_t i = 0; i < n;) {
    // Longest token starting here.
    int node = 0, found = -1;
    std::size_t foundEnd = 0;
    for (std::size_t k = i; k < n; ++k) {
      auto it = trie.edges.find((static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(text[k]));
      if (it == trie.edges.end()) break;
      node = it->second;
      // The walk goes on after a match, so a longer token replaces a shorter one with the same
      // beginning.
      if (trie.terminal[static_cast<std::size_t>(node)] >= 0) {
        found = trie.terminal[static_cast<std::size_t>(node)];
        foundEnd = k + 1;
      }
    }
    if (found >= 0) {
      const auto& token = tokens_[static_cast<std::size_t>(found)];
      // A rejected longest match is dropped outright; a shorter token starting at the same place
      // is not tried instead.
      if (token.singleWord && (wordCharBefore(text, i) || wordCharAt(text, foundEnd))) found = -1;
    }
    if (found < 0) {
      // Moves by a whole character, so the search does not resume in the middle of one.
      i += unicode::charLength(text, i);
      continue;
    }
    const auto& token = tokens_[static_cast<std::size_t>(found)];
    std::size_t b = i, e = foundEnd;
    if (token.lstrip) {
      // Stops at `plainStart`, so whitespace already given to the previous token is not taken
      // twice. In "a  <m>" with an lstrip token "<m>" at 3, b goes to 1 and the plain run is "a".
      while (b > plainStart) {
        std::size_t start = b - 1;
        while (start > plainStart && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        if (!unicode::isWhitespace(unicode::decode(text, start, len))) break;
        b = start;
      }
    }
    if (token.rstrip) {
      while (e < n) {
        std::size_t len = 0;
        if (!unicode::isWhitespace(unicode::decode(text, e, len))) break;
        e += len;
      }
    }
    if (b > plainStart) out.push_back({text.substr(plainStart, b - plainStart), -1});
    // The segment carries the token's own content, not the matched text: swallowed whitespace and
    // the normalized spelling do not show in it.
    out.push_back({token.content, token.id});
    plainStart = e;
    i = e;
  }
  if (plainStart < n) out.push_back({text.substr(plainStart), -1});
  return out;
}

}  // namespace tokenizers
