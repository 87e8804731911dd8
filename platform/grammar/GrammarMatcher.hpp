// One matching state over a compiled grammar: fills the allowed-token bitmask (bit i of word i/32,
// least significant first), accepts tokens (a refused token changes nothing), rolls back, forks,
// and finds the text the grammar forces next. Terminated once a stop token is accepted where the
// grammar can end. Not thread-safe; callers serialise use of one matcher.
#pragma once
#include "grammar/GrammarCompiler.hpp"
#include "grammar/StackWalker.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace grammar {

// Number of 32-bit words of a token bitmask for `vocabSize` tokens.
inline int32_t bitmaskSize(int32_t vocabSize) { return (vocabSize + 31) / 32; }

class GrammarMatcher {
 public:
  explicit GrammarMatcher(std::shared_ptr<const CompiledGrammar> compiled);

  // Writes the mask for tokens [0, vocabSize); tokens beyond the vocabulary are never allowed.
  // Gives whether the mask forbids anything. Throws std::invalid_argument when `words` is not
  // bitmaskSize(vocabSize) long.
  bool fillNextTokenBitmask(int32_t* words, size_t wordCount, int32_t vocabSize);
  bool acceptToken(int32_t tokenId);
  bool isTerminated() const { return history_.back().terminated; }
  bool canEnd() const { return history_.back().canEnd; }
  // Throws std::out_of_range when fewer than `count` tokens were accepted.
  void rollback(int32_t count);
  size_t acceptedCount() const { return history_.size() - 1; }
  std::string findJumpForwardString();
  GrammarMatcher fork() const;

 private:
  struct State {
    std::vector<const detail::Frame*> tops;
    bool canEnd = false;
    bool terminated = false;
  };
  GrammarMatcher() = default;

  std::shared_ptr<const CompiledGrammar> compiled_;
  std::shared_ptr<detail::Arena> arena_;                // frames of accepted states
  std::vector<std::shared_ptr<detail::Arena>> shared_;  // arenas of matchers this one was forked from
  std::unique_ptr<detail::Arena> scratch_ = std::make_unique<detail::Arena>();
  std::vector<State> history_;  // history_.back() is the current state
  std::vector<const detail::Frame*> buf_;
  std::vector<size_t> begin_, end_;
  std::vector<detail::Arena::Mark> marks_;
};

}  // namespace grammar
