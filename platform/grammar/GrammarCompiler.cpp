#include "grammar/GrammarCompiler.hpp"

#include "grammar/JSONSchemaConverter.hpp"
#include "grammar/StackWalker.hpp"

namespace grammar {

using detail::Arena;
using detail::Frame;
using detail::Walker;

CompiledGrammar::CompiledGrammar(Grammar g, std::shared_ptr<const TokenizerInfo> tokenizer)
    : grammar_(std::move(g)), tokenizer_(std::move(tokenizer)) {}

std::shared_ptr<const CompiledGrammar::MaskEntry> CompiledGrammar::maskEntry(const std::vector<uint32_t>& key) const {
    std::string k(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(uint32_t));
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(k);
        if (it != cache_.end()) return it->second;
    }
    auto entry = computeEntry(key); // outside the lock: two matchers may both compute; either result is right
    std::lock_guard lock(mutex_);
    return cache_.emplace(std::move(k), std::move(entry)).first->second;
}

// Walks the whole token trie from the stacks the key describes, with unknown frames below them.
std::shared_ptr<const CompiledGrammar::MaskEntry> CompiledGrammar::computeEntry(const std::vector<uint32_t>& key) const {
    const auto& trie = tokenizer_->trie();
    const auto& toks = tokenizer_->trieTokens();
    auto entry = std::make_shared<MaskEntry>();
    entry->accepted.assign((size_t(tokenizer_->vocabSize()) + 63) / 64, 0);

    Arena arena;
    std::vector<const Frame*> buf;
    for (size_t i = 0; i < key.size();) {
        size_t j = i;
        while (key[j] != kKeyBottom && key[j] != kKeyTruncated) ++j;
        const Frame* f = key[j] == kKeyTruncated ? detail::sentinelFrame() : nullptr;
        for (size_t k = j; k-- > i;) f = arena.make(key[k], f);
        buf.push_back(f);
        i = j + 1;
    }
    size_t depthCap = size_t(tokenizer_->maxTokenLength()) + 2;
    std::vector<size_t> b(depthCap), e(depthCap);
    std::vector<Arena::Mark> m(depthCap);
    std::vector<char> hit(depthCap);
    b[0] = 0, e[0] = buf.size(), m[0] = arena.mark(), hit[0] = 0;

    size_t n = trie.size() - 1;
    for (size_t i = 0; i < n;) {
        const auto& node = trie[i];
        size_t d = node.depth;
        buf.resize(e[d - 1]);
        arena.reset(m[d - 1]);
        Walker w(grammar_, arena, buf);
        w.from = buf.size();
        w.advance(b[d - 1], e[d - 1], node.byte);
        bool h = hit[d - 1] || w.hitSentinel;
        if (buf.size() == w.from && !w.canEnd) {
            if (h)
                for (uint32_t r = node.tokBegin; r < trie[node.end].tokBegin; ++r) entry->uncertain.push_back(int32_t(r));
            i = node.end;
            continue;
        }
        b[d] = w.from, e[d] = buf.size(), m[d] = arena.mark(), hit[d] = h;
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

template <class Make>
std::shared_ptr<const CompiledGrammar> GrammarCompiler::cached(const std::string& key, Make make) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
    }
    auto compiled = std::make_shared<const CompiledGrammar>(make(), tokenizer_);
    std::lock_guard lock(mutex_);
    return cache_.emplace(key, std::move(compiled)).first->second;
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compile(Grammar g) {
    return std::make_shared<const CompiledGrammar>(std::move(g), tokenizer_);
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileGrammar(std::string_view ebnf, std::string_view rootRule) {
    std::string root(rootRule.empty() ? "root" : rootRule);
    return cached("E" + root + '\0' + std::string(ebnf), [&] { return Grammar::fromEBNF(ebnf, root); });
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileJSONSchema(std::string_view schema) {
    return cached("S" + std::string(schema), [&] { return Grammar::fromEBNF(jsonSchemaToEBNF(schema)); });
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileStructuralTag(std::string_view tag) {
    return cached("T" + std::string(tag), [&] { return Grammar::fromEBNF(structuralTagToEBNF(tag)); });
}

std::shared_ptr<const CompiledGrammar> GrammarCompiler::compileBuiltinJSON() {
    return compileGrammar(builtinJSONGrammar(), "root");
}

} // namespace grammar
