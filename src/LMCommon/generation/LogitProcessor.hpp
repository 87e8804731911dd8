// Logit processors rewrite the logits of every decoding step before the
// sampler draws: the token-history penalties (repetition, presence,
// frequency) over a ring of recent tokens, and chains of processors.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace LMCommon {

// Calling order: prompt() once before the first step; then each step
// process() -> sampler -> didSample() with the drawn token.
class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void prompt(const arrays::Array& tokens) = 0;
  virtual arrays::Array process(const arrays::Array& logits) const = 0;
  virtual void didSample(const arrays::Array& token) = 0;
  // An independent processor whose later changes leave this one alone (the
  // speculative iterators run draft and verification passes on copies).
  virtual std::unique_ptr<LogitProcessor> copy() const = 0;
};

// The window of recent token ids. The valid window is the first `count`
// entries while not full, the whole buffer once full; order does not matter.
struct TokenRing {
  explicit TokenRing(std::int64_t capacity);

  void loadPrompt(const arrays::Array& tokens);
  void append(const arrays::Array& token);
  arrays::Array window() const;

  arrays::Array buffer;  // int32, length capacity
  std::int64_t count = 0;
  std::int64_t writeIndex = 0;
  std::int64_t capacity = 1;
  arrays::Array positions;  // int32 0 ..< capacity
};

// Copies of a value processor share nothing mutable: arrays are replaced,
// never written, on every update.
template <class Derived>
class ValueLogitProcessor : public LogitProcessor {
 public:
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

template <class Derived>
struct PenaltyContext : ValueLogitProcessor<Derived> {
  explicit PenaltyContext(std::int64_t contextSize) : ring(contextSize) {}
  void prompt(const arrays::Array& tokens) override { ring.loadPrompt(tokens); }
  void didSample(const arrays::Array& token) override { ring.append(token); }
  TokenRing ring;
};

// Divides positive and multiplies negative logits of window tokens, once per
// distinct token.
struct RepetitionContext : PenaltyContext<RepetitionContext> {
  RepetitionContext(float repetitionPenalty, std::int64_t repetitionContextSize);
  arrays::Array process(const arrays::Array& logits) const override;
  float repetitionPenalty;
};

// Subtracts the penalty once from every distinct token of the window.
struct PresencePenaltyContext : PenaltyContext<PresencePenaltyContext> {
  PresencePenaltyContext(float presencePenalty, std::int64_t presenceContextSize);
  arrays::Array process(const arrays::Array& logits) const override;
  float presencePenalty;
};

// Subtracts the penalty times the token's count in the window.
struct FrequencyPenaltyContext : PenaltyContext<FrequencyPenaltyContext> {
  FrequencyPenaltyContext(float frequencyPenalty, std::int64_t frequencyContextSize);
  arrays::Array process(const arrays::Array& logits) const override;
  float frequencyPenalty;
};

// The present penalties, applied in the order repetition, presence, frequency.
struct PenaltyProcessor : ValueLogitProcessor<PenaltyProcessor> {
  PenaltyProcessor(std::optional<RepetitionContext> repetitionContext,
                   std::optional<PresencePenaltyContext> presenceContext,
                   std::optional<FrequencyPenaltyContext> frequencyContext);
  void prompt(const arrays::Array& tokens) override;
  arrays::Array process(const arrays::Array& logits) const override;
  void didSample(const arrays::Array& token) override;

  std::optional<RepetitionContext> repetitionContext;
  std::optional<PresencePenaltyContext> presenceContext;
  std::optional<FrequencyPenaltyContext> frequencyContext;
};

// Runs its processors in list order; a copy holds copies of every element.
class ChainedLogitProcessor : public LogitProcessor {
 public:
  explicit ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> processors);
  void prompt(const arrays::Array& tokens) override;
  arrays::Array process(const arrays::Array& logits) const override;
  void didSample(const arrays::Array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;

  const std::vector<std::unique_ptr<LogitProcessor>>& processors() const { return processors_; }

 private:
  std::vector<std::unique_ptr<LogitProcessor>> processors_;
};

}  // namespace LMCommon
