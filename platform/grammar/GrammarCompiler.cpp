/*
 * Turns grammar sources into shared compiled grammars and works out, for a given parse state,
 * which vocabulary tokens may follow. The text-based entry points build a tagged key and go
 * through cached(), which searches a recency list kept on the tokenizer before anything is parsed.
 * Token masks come later, on demand: a matcher passes maskEntry() the top frames of its stacks,
 * and on a miss computeEntry() walks the token trie through a StateTable. The mask map lives in
 * the Core, so compiled grammars made from the same cached Core share the masks computed so far.
 */
#include "grammar/GrammarCompiler.hpp"

#include "grammar/GrammarError.hpp"
#include "grammar/JSONSchemaConverter.hpp"
#include "grammar/StackWalker.hpp"

#include <array>

namespace grammar {

using detail::Arena;
using detail::Frame;
using detail::Walker;

CompiledGrammar::CompiledGrammar(Grammar g, std::shared_ptr<const TokenizerInfo> tokenizer)
    : core_(std::make_shared<const Core>(std::move(g))), tokenizer_(std::move(tokenizer)) {}

std::shared_ptr<const CompiledGrammar::MaskEntry> CompiledGrammar::maskEntry(const std::vector<uint32_t>& key) const {
  std::string k(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(uint32_t));
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->masks.find(k);
    if (it != core_->masks.end()) return it->second;
  }
  auto entry = computeEntry(key);  // outside the lock: two matchers may both compute; either result is right
  std::lock_guard lock(core_->mutex);
  // If another thread stored the key meanwhile, emplace keeps that entry and drops this one, so
  // both callers end up with the same object.
  return core_->masks.emplace(std::move(k), std::move(entry)).first->second;
}

size_t CompiledGrammar::Core::bytes() const {
  size_t n = grammar.text().capacity() + grammar.elems.capacity() * sizeof(Elem) +
             grammar.sets.capacity() * sizeof(ByteSet) + grammar.ruleAlts.capacity() * sizeof(std::vector<uint32_t>) +
             grammar.ruleNames.capacity() * sizeof(std::string);
  for (auto& alts : grammar.ruleAlts) n += alts.capacity() * sizeof(uint32_t);
  for (auto& name : grammar.ruleNames) n += name.capacity() > 15 ? name.capacity() + 1 : 0;
  // Matchers in other threads may add masks while the size is taken. cached() calls this with the
  // tokenizer's mutex held, so code that holds this mutex must not go on to take that one.
  std::lock_guard lock(mutex);
  for (auto& [key, entry] : masks)
    n += key.capacity() + sizeof(MaskEntry) + entry->accepted.capacity() * sizeof(uint64_t) +
         entry->uncertain.capacity() * sizeof(int32_t) + 64;
  return n;
}

namespace {

// Parse states met during one trie walk, interned so that each (state, byte) step is computed
// once: inside a string almost every byte leads back to the same state, and the walk then costs
// one table lookup per trie node.
struct WalkState {
  std::vector<const Frame*> tops;
  bool canEnd = false;
  // A null slot means the step is not computed yet; a dead end is a real state with no tops and
  // canEnd false.
  std::array<const WalkState*, 256> next{};
  ByteSet hitSentinel;  // bytes whose step popped into the unknown frames below
};

class StateTable {
 public:
  explicit StateTable(const Grammar& g) : g_(g) {}

  // Adding up the frame hashes makes the bucket independent of the order of the tops, in line with
  // same(), which ignores order too. The states sit behind unique_ptr, so their addresses hold
  // while states_ grows.
  const WalkState* intern(std::vector<const Frame*> tops, bool canEnd) {
    uint64_t h = canEnd ? 0x9E3779B97F4A7C15ull : 0;
    for (const Frame* f : tops) h += (uint64_t(f->hash) * 0xFF51AFD7ED558CCDull) ^ (uint64_t(f->pos) << 32);
    auto& bucket = index_[h];
    for (WalkState* s : bucket)
      if (s->canEnd == canEnd && same(s->tops, tops)) return s;
    states_.push_back(std::make_unique<WalkState>());
    WalkState* s = states_.back().get();
    s->tops = std::move(tops);
    s->canEnd = canEnd;
    bucket.push_back(s);
    return s;
  }

  // Computes a step on first use and remembers it. Whether the step popped into the unknown frames
  // is kept per byte beside the result, because it must be reported on remembered steps too.
  const WalkState* step(const WalkState* from, uint8_t byte, bool& hit) {
    auto* s = const_cast<WalkState*>(from);
    if (!s->next[byte]) {
      scratch_.clear();
      Walker w(g_, arena_, scratch_);
      for (const Frame* t : s->tops)
        if (g_.sets[g_.elems[t->pos].arg].has(byte)) w.expand(arena_.make(t->pos + 1, t->parent));
      if (w.hitSentinel) s->hitSentinel.set(byte);
      s->next[byte] = intern(scratch_, w.canEnd);
    }
    hit = s->hitSentinel.has(byte);
    return s->next[byte];
  }

  Arena& arena() { return arena_; }

 private:
  static bool same(const std::vector<const Frame*>& a, const std::vector<const Frame*>& b) {
    if (a.size() != b.size()) return false;
    for (const Frame* x : a) {
      bool found = false;
      for (const Frame* y : b)
        if (x->hash == y->hash && detail::sameStack(x, y)) {
          found = true;
          break;
        }
      if (!found) return false;
    }
    return true;
  }

  const Grammar& g_;
  Arena arena_;
  std::vector<const Frame*> scratch_;
  std::vector<std::unique_ptr<WalkState>> states_;
  std::unordered_map<uint64_t, std::vector<WalkState*>> index_;
};

}  // namespace

// Walks the whole token trie from the stacks the key describes, with unknown frames below them.
std::shared_ptr<const CompiledGrammar::MaskEntry> CompiledGrammar::computeEntry(
    const std::vector<uint32_t>& key) const {
  const auto& trie = tokenizer_->trie();
  const auto& toks = tokenizer_->trieTokens();
  auto entry = std::make_shared<MaskEntry>();
  entry->accepted.assign((size_t(tokenizer_->vocabSize()) + 63) / 64, 0);

  StateTable table(core_->grammar);
  std::vector<const Frame*> initial;
  for (size_t i = 0; i < key.size();) {
    size_t j = i;
    while (key[j] != kKeyBottom && key[j] != kKeyTruncated) ++j;
    const Frame* f = key[j] == kKeyTruncated ? detail::sentinelFrame() : nullptr;
    // The key lists each stack from its top frame down to a marker, so the frames are rebuilt from
    // the marker backwards: 7, 3, kKeyBottom first makes 3 on an empty stack, then 7 on top of 3.
    for (size_t k = j; k-- > i;) f = table.arena().make(key[k], f);
    initial.push_back(f);
    i = j + 1;
  }
  size_t depthCap = size_t(tokenizer_->maxTokenLength()) + 2;
  std::vector<const WalkState*> state(depthCap);
  std::vector<char> hit(depthCap);
  state[0] = table.intern(std::move(initial), false);
  hit[0] = 0;

  size_t n = trie.size() - 1;
  for (size_t i = 0; i < n;) {
    const auto& node = trie[i];
    size_t d = node.depth;
    bool stepHit = false;
    const WalkState* s = table.step(state[d - 1], node.byte, stepHit);
    bool h = hit[d - 1] || stepHit;
    // The known frames cannot go on. If a step on this path popped into the unknown frames, the
    // whole subtree might still match there and becomes uncertain; otherwise its tokens enter
    // neither list and stay refused. Either way the walk jumps past the subtree.
    if (s->tops.empty() && !s->canEnd) {
      if (h)
        for (uint32_t r = node.tokBegin; r < trie[node.end].tokBegin; ++r) entry->uncertain.push_back(int32_t(r));
      i = node.end;
      continue;
    }
    state[d] = s;
    hit[d] = h;
    for (uint32_t r = node.tokBegin; r < trie[i + 1].tokBegin; ++r) {
      auto id = uint32_t(toks[r]);
      entry->accepted[id >> 6] |= uint64_t{1} << (id & 63);
    }
    ++i;
  }
  return entry;
}

GrammarCompiler::GrammarCompiler(std::shared_ptr<const TokenizerInfo> tokenizer) : tokenizer_(std::move(tokenizer)) {
  if (!tokenizer_) throw std::invalid_argument("a grammar compiler needs a tokenizer");
}

// make() runs without the lock, so a long compile does not hold up other users of the tokenizer,
// and if it throws, nothing is cached. Two threads may build the same key at once; each then uses
// its own result.
template <class Make>
std::shared_ptr<const CompiledGrammar> GrammarCompiler::cached(const std::string& key, Make make) {
  const TokenizerInfo& tok = *tokenizer_;
  {
    std::lock_guard lock(tok.compiledMutex_);
    for (auto it = tok.compiled_.begin(); it != tok.compiled_.end(); ++it)
      if (it->first == key) {
        tok.compiled_.splice(tok.compiled_.begin(), tok.compiled_, it);
        auto core = std::static_pointer_cast<const CompiledGrammar::Core>(it->second);
        return std::shared_ptr<const CompiledGrammar>(new CompiledGrammar(std::move(core), tokenizer_));
      }
  }
  auto core = std::make_shared<const CompiledGrammar::Core>(make());
  {
    std::lock_guard lock(tok.compiledMutex_);
    tok.compiled_.emplace_front(key, core);
    if (tok.compiled_.size() > TokenizerInfo::kCompiledCacheSize) tok.compiled_.pop_back();
    // Masks fill in as grammars are used, so the bytes are counted afresh each time. The newest
    // grammar stays whatever its size; older ones go, least recently used first.
    size_t total = 0;
    for (auto it = tok.compiled_.begin(); it != tok.compiled_.end();) {
      // The total still counts entries that were just erased, so once the limit is passed the
      // older ones all go: with a limit of 100 and sizes 60, 50 and 10 the sums are 60, 110 and
      // 120, and only the first stays.
      total += it->first.size() + std::static_pointer_cast<const CompiledGrammar::Core>(it->second)->bytes();
      if (it != tok.compiled_.begin() && total > TokenizerInfo::kCompiledCacheBytes)
        it = tok.compiled_.erase(it);
      else
        ++it;
    }
  }
  return std::shared_ptr<const CompiledGrammar>(new CompiledGrammar(std::move(core), tokenizer_));
}

// Bypasses the cache: every call makes a new Core whose masks start empty, so callers gain by
// sharing the result.
std::shared_ptr<const CompiledGrammar> GrammarCompiler::compile(Grammar g) {
  return std::make_shared<const CompiledGrammar>(std::move(g), tokenizer_);
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileGrammar(std::string_view ebnf,
                                                                       std::string_view rootRule) {
  std::string root(rootRule.empty() ? "root" : rootRule);
  std::string key = "E";
  // The zero byte keeps root name and text apart: root ab with text c must not give the same key
  // as root a with text bc. The leading letter separates the kinds of source in the same way.
  key.append(root).push_back('\0');
  key.append(ebnf);
  return cached(key, [&] { return Grammar::fromEBNF(ebnf, root); });
}

namespace {

// A schema whose grammar would be too large is a schema the caller cannot use.
Grammar schemaGrammar(const std::string& ebnf) {
  try {
    return Grammar::fromEBNF(ebnf);
  } catch (const GrammarTooLargeError& e) {
    throw InvalidJSONSchemaError(std::string("the JSON schema is too large: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileJSONSchema(std::string_view schema) {
  std::string key = "S";
  key.append(schema);
  // Conversion happens inside the callback, so a cache hit skips it. The key is the raw text, so
  // the same schema with other spacing is compiled anew.
  return cached(key, [&] { return schemaGrammar(jsonSchemaToEBNF(schema)); });
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileStructuralTag(std::string_view tag) {
  std::string key = "T";
  key.append(tag);
  return cached(key, [&] { return schemaGrammar(structuralTagToEBNF(tag)); });
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileBuiltinJSON() {
  return compileGrammar(builtinJSONGrammar(), "root");
}

}  // namespace grammar
