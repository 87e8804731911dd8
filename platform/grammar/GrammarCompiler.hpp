// Compiles grammars (EBNF text, JSON schemas, structural tags, the built-in JSON grammar) against
// one vocabulary. A CompiledGrammar is immutable apart from its lazily filled cache of token masks
// for parse states, keyed by the top frames of their stacks, and may be shared by many matchers.
#pragma once
#include "grammar/Grammar.hpp"
#include "grammar/TokenizerInfo.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace grammar {

class CompiledGrammar {
 public:
  CompiledGrammar(Grammar g, std::shared_ptr<const TokenizerInfo> tokenizer);

  const Grammar& grammar() const { return core_->grammar; }
  const TokenizerInfo& tokenizer() const { return *tokenizer_; }

  // Tokens allowed from a state whatever lies below its top frames, and the tokens (by trie
  // rank) whose answer depends on the deeper stack and must be checked against the full state.
  struct MaskEntry {
    std::vector<uint64_t> accepted;
    std::vector<int32_t> uncertain;
  };
  std::shared_ptr<const MaskEntry> maskEntry(const std::vector<uint32_t>& key) const;

  // How many frames of each stack the cache key holds.
  static constexpr int kKeyDepth = 8;
  static constexpr uint32_t kKeyBottom = 0xFFFFFFFEu;     // the stack ended
  static constexpr uint32_t kKeyTruncated = 0xFFFFFFFFu;  // the stack goes deeper

 private:
  friend class GrammarCompiler;
  // The grammar with its mask cache. Holds no reference to the tokenizer, so the tokenizer's
  // cache of recent grammars can keep it without a reference cycle.
  struct Core {
    explicit Core(Grammar g) : grammar(std::move(g)) {}
    size_t bytes() const;  // approximate heap bytes of the grammar and its masks so far
    Grammar grammar;
    mutable std::mutex mutex;
    mutable std::unordered_map<std::string, std::shared_ptr<const MaskEntry>> masks;
  };
  CompiledGrammar(std::shared_ptr<const Core> core, std::shared_ptr<const TokenizerInfo> tokenizer)
      : core_(std::move(core)), tokenizer_(std::move(tokenizer)) {}
  std::shared_ptr<const MaskEntry> computeEntry(const std::vector<uint32_t>& key) const;

  std::shared_ptr<const Core> core_;
  std::shared_ptr<const TokenizerInfo> tokenizer_;
};

class GrammarCompiler {
 public:
  explicit GrammarCompiler(std::shared_ptr<const TokenizerInfo> tokenizer);

  // Each throws: GrammarSyntaxError, InvalidJSONError, InvalidJSONSchemaError or
  // InvalidStructuralTagError, as the input calls for.
  std::shared_ptr<const CompiledGrammar> compileGrammar(std::string_view ebnf, std::string_view rootRule = "root");
  std::shared_ptr<const CompiledGrammar> compileJSONSchema(std::string_view schema);
  std::shared_ptr<const CompiledGrammar> compileStructuralTag(std::string_view tag);
  std::shared_ptr<const CompiledGrammar> compileBuiltinJSON();
  std::shared_ptr<const CompiledGrammar> compile(Grammar g);

  const std::shared_ptr<const TokenizerInfo>& tokenizer() const { return tokenizer_; }

 private:
  template <class Make>
  std::shared_ptr<const CompiledGrammar> cached(const std::string& key, Make make);

  std::shared_ptr<const TokenizerInfo> tokenizer_;
};

}  // namespace grammar
