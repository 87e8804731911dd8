/*
 * Runs one parse over a compiled grammar, byte by byte, as a set of stack tops. history_ holds the
 * starting state plus one State per accepted token; queries read its last element, acceptToken()
 * appends and rollback() cuts. Frames of accepted states live in arena_, while trial walks use
 * scratch_, which is reset before each such use. fillNextTokenBitmask() takes the bulk of its
 * answer from the shared mask cache and walks just the uncertain tokens itself.
 */
#include "grammar/GrammarMatcher.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace grammar {

using detail::Arena;
using detail::Frame;
using detail::Walker;

GrammarMatcher::GrammarMatcher(std::shared_ptr<const CompiledGrammar> compiled)
    : compiled_(std::move(compiled)), arena_(std::make_shared<Arena>()) {
  if (!compiled_) throw std::invalid_argument("a matcher needs a compiled grammar");
  const Grammar& g = compiled_->grammar();
  State s;
  Walker w(g, *arena_, s.tops);
  // Each root alternative starts a stack of its own with no parent, so finishing it can end the
  // text.
  for (uint32_t alt : g.ruleAlts[g.root]) w.expand(arena_->make(alt, nullptr));
  s.canEnd = w.canEnd;
  history_.push_back(std::move(s));
}

bool GrammarMatcher::fillNextTokenBitmask(int32_t* words, size_t wordCount, int32_t vocabSize) {
  if (!words || vocabSize < 0 || wordCount != size_t(bitmaskSize(vocabSize)))
    throw std::invalid_argument("bitmask length does not match the vocabulary size");
  std::memset(words, 0, wordCount * sizeof(int32_t));
  const State& s = history_.back();
  if (s.terminated) return vocabSize > 0;

  const TokenizerInfo& tok = compiled_->tokenizer();
  const Grammar& g = compiled_->grammar();
  auto* w32 = reinterpret_cast<uint32_t*>(words);
  auto setBit = [&](int32_t id) {
    if (id < vocabSize) w32[id >> 5] |= uint32_t{1} << (id & 31);
  };

  // Cache key: the top frames of every stack, sorted so equal states give equal keys.
  std::vector<std::vector<uint32_t>> parts;
  for (const Frame* f : s.tops) {
    std::vector<uint32_t> p;
    int k = 0;
    for (; f && k < CompiledGrammar::kKeyDepth; f = f->parent, ++k) p.push_back(f->pos);
    p.push_back(f ? CompiledGrammar::kKeyTruncated : CompiledGrammar::kKeyBottom);
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::vector<uint32_t> key;
  for (auto& p : parts) key.insert(key.end(), p.begin(), p.end());
  auto entry = compiled_->maskEntry(key);

  size_t known = std::min<size_t>(size_t(tok.vocabSize()), size_t(vocabSize));
  // Each 64-bit word feeds two mask words, low half first: word 3 is the upper half of
  // accepted[1]. The remainder goes bit by bit so that nothing past known is set: with 70 tokens,
  // these are ids 64 to 69.
  for (size_t i = 0; i < known / 32; ++i) w32[i] = uint32_t(entry->accepted[i / 2] >> (32 * (i & 1)));
  for (size_t id = known / 32 * 32; id < known; ++id)
    if ((entry->accepted[id >> 6] >> (id & 63)) & 1) setBit(int32_t(id));

  // Tokens whose fate depends on frames below the key: walk them against the real stacks,
  // reusing the states of the prefix they share with the previous one.
  size_t cap = size_t(tok.maxTokenLength()) + 2;
  if (begin_.size() < cap) begin_.resize(cap), end_.resize(cap), marks_.resize(cap);
  scratch_->reset({0, 0});
  buf_.assign(s.tops.begin(), s.tops.end());
  begin_[0] = 0, end_[0] = buf_.size(), marks_[0] = scratch_->mark();
  size_t valid = 0;
  const std::string* prev = nullptr;
  for (int32_t rank : entry->uncertain) {
    int32_t id = tok.trieTokens()[size_t(rank)];
    const std::string& bytes = tok.tokenBytes(id);
    size_t l = 0;
    if (prev) {
      // Depths up to valid still hold states computed for the previous token. If that was abc and
      // it failed on c, valid is 2, and abd resumes at its third byte.
      size_t m = std::min({prev->size(), bytes.size(), valid});
      while (l < m && (*prev)[l] == bytes[l]) ++l;
    }
    bool ok = true;
    for (size_t d = l + 1; d <= bytes.size(); ++d) {
      // buf_ and scratch_ hold the states of all depths end to end, so what lies past depth d - 1
      // is cut off before the next state is appended.
      buf_.resize(end_[d - 1]);
      scratch_->reset(marks_[d - 1]);
      Walker w(g, *scratch_, buf_);
      w.from = buf_.size();
      w.advance(begin_[d - 1], end_[d - 1], uint8_t(bytes[d - 1]));
      if (buf_.size() == w.from && !w.canEnd) {
        valid = d - 1;
        ok = false;
        break;
      }
      begin_[d] = w.from, end_[d] = buf_.size(), marks_[d] = scratch_->mark();
      valid = d;
    }
    if (ok) setBit(id);
    prev = &bytes;
  }
  if (s.canEnd)
    for (int32_t id : tok.stopTokenIds())
      if (id >= 0) setBit(id);

  for (int32_t i = 0; i < vocabSize / 32; ++i)
    if (w32[i] != 0xFFFFFFFFu) return true;
  for (int32_t id = vocabSize / 32 * 32; id < vocabSize; ++id)
    if (!((w32[id >> 5] >> (id & 31)) & 1)) return true;
  return false;
}

bool GrammarMatcher::acceptToken(int32_t tokenId) {
  const State& s = history_.back();
  const TokenizerInfo& tok = compiled_->tokenizer();
  if (s.terminated || tokenId < 0 || tokenId >= tok.vocabSize()) return false;
  if (tok.isStop(tokenId)) {
    if (!s.canEnd) return false;
    history_.push_back(State{{}, false, true});
    return true;
  }
  const std::string& bytes = tok.tokenBytes(tokenId);
  if (bytes.empty()) return false;
  // New states are built beside the current one and stored only after the last byte has passed, so
  // an early return leaves history_ as it was.
  std::vector<const Frame*> cur = s.tops, next;
  bool canEnd = false;
  for (unsigned char c : bytes) {
    next.clear();
    Walker w(compiled_->grammar(), *arena_, next);
    for (const Frame* t : cur)
      if (compiled_->grammar().sets[compiled_->grammar().elems[t->pos].arg].has(c))
        w.expand(arena_->make(t->pos + 1, t->parent));
    if (next.empty() && !w.canEnd) return false;
    canEnd = w.canEnd;
    cur.swap(next);
  }
  history_.push_back(State{std::move(cur), canEnd, false});
  return true;
}

void GrammarMatcher::rollback(int32_t count) {
  // The starting state must stay, because the other methods read history_.back(): after 3 tokens
  // history_ has 4 entries, so a count of 3 passes and 4 throws.
  if (count < 0 || size_t(count) >= history_.size())
    throw std::out_of_range("cannot roll back " + std::to_string(count) + " tokens; " +
                            std::to_string(history_.size() - 1) + " were accepted");
  history_.resize(history_.size() - size_t(count));
}

std::string GrammarMatcher::findJumpForwardString() {
  const State& s = history_.back();
  if (s.terminated) return {};
  const Grammar& g = compiled_->grammar();
  std::string out;
  std::vector<const Frame*> cur = s.tops, next;
  bool canEnd = s.canEnd;
  scratch_->reset({0, 0});
  // Stops as soon as the grammar could end, since from there on the next byte is no longer forced.
  // The length limit bounds a grammar that forces bytes without end.
  while (!canEnd && !cur.empty() && out.size() < 65536) {
    ByteSet all;
    for (const Frame* t : cur) {
      const ByteSet& bs = g.sets[g.elems[t->pos].arg];
      for (int k = 0; k < 4; ++k) all.w[k] |= bs.w[k];
    }
    if (all.count() != 1) break;
    int byte = 0;
    while (!all.has(uint8_t(byte))) ++byte;
    next.clear();
    Walker w(g, *scratch_, next);
    for (const Frame* t : cur)
      if (g.sets[g.elems[t->pos].arg].has(uint8_t(byte))) w.expand(scratch_->make(t->pos + 1, t->parent));
    out += char(byte);
    canEnd = w.canEnd;
    cur.swap(next);
  }
  return out;
}

GrammarMatcher GrammarMatcher::fork() const {
  GrammarMatcher m;
  m.compiled_ = compiled_;
  // The copied history points to frames in the source's arena and in those the source was forked
  // from, so shared_ keeps them alive. New frames go to an arena of the fork's own, so neither
  // matcher allocates in the other's.
  m.arena_ = std::make_shared<Arena>();
  m.shared_ = shared_;
  m.shared_.push_back(arena_);
  m.history_ = history_;
  return m;
}

}  // namespace grammar
