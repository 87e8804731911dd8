/*
 * Decodes token texts into the bytes they stand for and packs the ordinary tokens into a preorder
 * byte trie. The constructor's steps depend on each other: stop flags decide which tokens get
 * sorted, and byte order lets one pass over the sorted ids build the trie. Ranks and the nodes'
 * token ranges both index trieTokens_, so all three are filled in the same loop.
 */
#include "grammar/TokenizerInfo.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace grammar {

namespace {

// Byte-level tokenizers write every byte as a printable character: the printable Latin-1 bytes
// stand for themselves, the other 68 are written as U+0100, U+0101, ... in increasing byte order.
std::array<int, 0x144> byteLevelDecodeTable() {
  std::array<int, 0x144> t;
  t.fill(-1);
  int next = 0x100;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    // Byte 32 is the 33rd byte without a printable form, so it lands on slot 0x120; the last of
    // the 68 fills slot 0x143, the end of the table.
    t[size_t(printable ? b : next++)] = b;
  }
  return t;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TokenizerInfo::decodeToken(const std::string& text, VocabType type) {
  if (type == VocabType::byteFallback) {
    // Hex digits 0 and A give the single byte 0 * 16 + 10 = 10; with a bad digit the token is
    // decoded as ordinary text below.
    if (text.size() == 6 && text.compare(0, 3, "<0x") == 0 && text[5] == '>') {
      int h = hexValue(text[3]), l = hexValue(text[4]);
      if (h >= 0 && l >= 0) return std::string(1, char(h * 16 + l));
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
        out += ' ';
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }
  if (type == VocabType::byteLevel) {
    static const auto table = byteLevelDecodeTable();
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const auto [cp, len] = textcoding::decodeUTF8At(text, i);
      if (len <= 2 && cp < table.size() && table[cp] >= 0) {
        out += char(table[cp]);
      } else {
        out.append(text, i, len);  // not a byte character (an added token): keep its UTF-8
      }
      i += len;
    }
    return out;
  }
  return text;
}

TokenizerInfo::TokenizerInfo(const std::vector<std::string>& vocab, VocabType type, std::vector<int32_t> stopTokenIds)
    : type_(type), stops_(std::move(stopTokenIds)) {
  if (type_ != VocabType::byteFallback && type_ != VocabType::byteLevel) type_ = VocabType::raw;
  bytes_.reserve(vocab.size());
  for (auto& t : vocab) bytes_.push_back(decodeToken(t, type_));
  if (stops_.empty()) {
    static const char* const known[] = {"</s>",    "<|endoftext|>", "<|eot_id|>",    "<|im_end|>",
                                        "<|end|>", "<eos>",         "<end_of_turn>", "<|end_of_text|>"};
    for (size_t i = 0; i < vocab.size(); ++i)
      for (const char* k : known)
        if (vocab[i] == k) stops_.push_back(int32_t(i));
  }
  // Ids outside the vocabulary stay in stops_ but get no flag.
  isStop_.assign(bytes_.size(), 0);
  for (int32_t s : stops_)
    if (s >= 0 && size_t(s) < bytes_.size()) isStop_[size_t(s)] = 1;

  // Stop tokens are matched by id, never by text; empty tokens would match anywhere.
  std::vector<int32_t> ids;
  // The length limit keeps a node's depth within its 16-bit field. Tokens left out here keep rank
  // -1.
  for (size_t i = 0; i < bytes_.size(); ++i)
    if (!isStop_[i] && !bytes_[i].empty() && bytes_[i].size() < 65535) ids.push_back(int32_t(i));
  // A prefix sorts before its extensions, so parents precede children; equal byte strings are
  // ordered by id.
  std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
    return bytes_[size_t(a)] != bytes_[size_t(b)] ? bytes_[size_t(a)] < bytes_[size_t(b)] : a < b;
  });
  rank_.assign(bytes_.size(), -1);
  // Sorted order is preorder; a new node starts at every byte past the shared prefix.
  std::vector<uint32_t> open;  // node index per depth - 1
  const std::string* prev = nullptr;
  for (int32_t id : ids) {
    const std::string& s = bytes_[size_t(id)];
    maxLen_ = std::max(maxLen_, int(s.size()));
    size_t l = 0;
    if (prev) {
      size_t m = std::min(prev->size(), s.size());
      while (l < m && (*prev)[l] == s[l]) ++l;
    }
    // After "ab", the token "ac" shares one byte: the node for b is closed here and one for c is
    // opened below.
    while (open.size() > l) {
      trie_[open.back()].end = uint32_t(trie_.size());
      open.pop_back();
    }
    for (size_t d = l; d < s.size(); ++d) {
      open.push_back(uint32_t(trie_.size()));
      trie_.push_back({0, uint32_t(trieTokens_.size()), uint16_t(std::min<size_t>(d + 1, 65535)), uint8_t(s[d])});
    }
    // A token with the same bytes as the one before opens no node and simply extends that node's
    // token range.
    rank_[size_t(id)] = int32_t(trieTokens_.size());
    trieTokens_.push_back(id);
    prev = &s;
  }
  while (!open.empty()) {
    trie_[open.back()].end = uint32_t(trie_.size());
    open.pop_back();
  }
  // The sentinel's tokBegin bounds the token range of the last real node.
  trie_.push_back({uint32_t(trie_.size() + 1), uint32_t(trieTokens_.size()), 0, 0});
}

}  // namespace grammar
