// One generation's grammar state: which tokens may come next, and what
// accepting a sampled token leads to. Every engine call on a constraint runs
// under its own lock, so one constraint may be used from several threads.
#pragma once

#include <MLXGuidedGeneration/GrammarError.hpp>
#include <MLXGuidedGeneration/GrammarTokenizer.hpp>

#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct xg_grammar_compiler;
struct xg_compiled_grammar;
struct xg_matcher;

namespace MLXGuidedGeneration {

struct MaskResult {
  // Bit i of word i / 32, least significant first: token i may come next.
  std::vector<std::int32_t> mask;
  bool isTerminated = false;
  // False when the mask allows every token.
  bool needsApply = false;
};

struct CommitResult {
  // Tokens the grammar forced after the committed one (fast-forward only).
  std::vector<std::int32_t> tokens;
  bool isTerminated = false;
};

class GrammarConstraint : public std::enable_shared_from_this<GrammarConstraint> {
 public:
  struct JSONSchema {
    std::string schema;
  };
  struct EBNF {
    std::string grammar;
    std::optional<std::string> rootRule;
  };
  struct StructuralTag {
    std::string json;
  };

  // Each throws GrammarError: invalidJSONSchema for a schema (or tag) the
  // engine refuses as JSON or schema, constraintCompilationFailed otherwise.
  GrammarConstraint(std::shared_ptr<const GrammarTokenizer> tokenizer, const JSONSchema& grammar, bool fastForward,
                    std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer);
  GrammarConstraint(std::shared_ptr<const GrammarTokenizer> tokenizer, const EBNF& grammar, bool fastForward,
                    std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer);
  GrammarConstraint(std::shared_ptr<const GrammarTokenizer> tokenizer, const StructuralTag& grammar, bool fastForward,
                    std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer);
  ~GrammarConstraint();
  GrammarConstraint(const GrammarConstraint&) = delete;
  GrammarConstraint& operator=(const GrammarConstraint&) = delete;

  // Throws GrammarError maskComputationFailed.
  MaskResult nextMask();
  // Throws GrammarError commitFailed; a refused token leaves the state as it was.
  CommitResult commit(std::int32_t token);
  // Throws GrammarError rollbackFailed.
  void rollback(std::int32_t count);
  // Throws GrammarError forkFailed (the engine in use cannot fork).
  std::shared_ptr<GrammarConstraint> fork();
  std::int64_t fastForwardDisagreementCount() const;

  std::int32_t vocabSize() const { return vocabSize_; }
  std::size_t bitmaskWords() const { return bitmaskWords_; }

 private:
  struct ForkTag {};
  GrammarConstraint(ForkTag, std::shared_ptr<GrammarConstraint> parent, xg_matcher* matcher);
  void start(std::shared_ptr<const GrammarTokenizer> tokenizer, bool fastForward,
             std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer);
  template <class Compile>
  void compileWith(Compile compile, const char* label, GrammarError::Kind (*kindOf)(std::int32_t));
  void finish(xg_compiled_grammar* compiled);
  bool terminated() const;
  std::vector<std::int32_t> jumpForward();

  std::shared_ptr<const GrammarTokenizer> tokenizer_;
  xg_grammar_compiler* compiler_ = nullptr;
  xg_compiled_grammar* compiled_ = nullptr;
  xg_matcher* matcher_ = nullptr;
  std::int32_t vocabSize_ = 0;
  std::size_t bitmaskWords_ = 0;
  bool ownsCompiledResources_ = false;
  std::shared_ptr<GrammarConstraint> forkParent_;
  bool fastForward_ = false;
  std::shared_ptr<const LMCommon::Tokenizer> hostTokenizer_;
  mutable std::mutex lock_;
  std::int64_t fastForwardDisagreementCount_ = 0;
};

}  // namespace MLXGuidedGeneration
