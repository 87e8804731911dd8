// A cap on the tokens a reasoning model may spend inside its reasoning block.
// When the cap is reached, a logit processor makes the model write the
// reasoning configuration's budget transition (text before the end
// delimiter, the end delimiter, text after it) token by token, so the answer
// begins. It does not cut a character that is only partly generated, lets a
// model finish an end delimiter it has begun, and the combined components
// check that the generation limit leaves room for the answer.
//
// Everything works on token ids: the delimiters are encoded once into a plan
// and a small tracker follows the generated ids to know whether generation is
// inside reasoning. Only the first reasoning block of a generation is capped.
#pragma once

#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMCommon {

class ThinkingBudgetError : public std::runtime_error {
 public:
  enum class Kind {
    invalidMaximumTokenCount,
    invalidMinimumAnswerTokenCount,
    unencodableBoundary,
    unencodableTransition,
    invalidTokenID,
    insufficientGenerationTokenLimit,
    unsupportedReasoningProtocol,
    generationTokenRequirementOverflow,
  };

  static ThinkingBudgetError invalidMaximumTokenCount(std::int64_t count);
  static ThinkingBudgetError invalidMinimumAnswerTokenCount(std::int64_t count);
  static ThinkingBudgetError unencodableBoundary(std::string text);
  static ThinkingBudgetError unencodableTransition(std::string text);
  static ThinkingBudgetError invalidTokenID(std::int64_t id);
  static ThinkingBudgetError insufficientGenerationTokenLimit(std::int64_t required, std::int64_t actual);
  static ThinkingBudgetError unsupportedReasoningProtocol();
  static ThinkingBudgetError generationTokenRequirementOverflow();

  Kind kind() const { return kind_; }
  std::int64_t number() const { return number_; }    // the count or id; `required` for the limit
  std::int64_t actual() const { return actual_; }    // insufficientGenerationTokenLimit
  const std::string& text() const { return text_; }  // the boundary or transition
  std::string errorDescription() const { return what(); }
  friend bool operator==(const ThinkingBudgetError& a, const ThinkingBudgetError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.actual_ == b.actual_ && a.text_ == b.text_;
  }

 private:
  ThinkingBudgetError(Kind kind, std::string message, std::int64_t number = 0, std::int64_t actual = 0,
                      std::string text = {})
      : std::runtime_error(std::move(message)), kind_(kind), number_(number), actual_(actual), text_(std::move(text)) {}
  Kind kind_;
  std::int64_t number_;
  std::int64_t actual_;
  std::string text_;
};

struct ThinkingBudgetConfiguration {
  // Throws ThinkingBudgetError for a negative count; zero is accepted.
  ThinkingBudgetConfiguration(std::int64_t maximumTokenCount, std::int64_t minimumAnswerTokenCount = 0,
                              std::optional<ReasoningBudgetTransition> transitionOverride = std::nullopt);

  std::int64_t maximumTokenCount;        // reasoning tokens allowed before the transition is forced
  std::int64_t minimumAnswerTokenCount;  // tokens reserved for the answer in the limit check
  std::optional<ReasoningBudgetTransition> transitionOverride;  // instead of the configuration's own

  friend bool operator==(const ThinkingBudgetConfiguration&, const ThinkingBudgetConfiguration&) = default;
};

struct ThinkingBudgetPlan {
  // Throws ThinkingBudgetError.
  static ThinkingBudgetPlan make(const ThinkingBudgetConfiguration& configuration, const ReasoningConfig& reasoning,
                                 std::shared_ptr<const Tokenizer> tokenizer);

  ThinkingBudgetConfiguration configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<TokenID> startTokenIDs;                   // never empty
  std::vector<std::vector<TokenID>> endTokenSequences;  // end delimiter, then the implicit ones; no duplicates
  std::vector<TokenID> forcedTransitionTokenIDs;        // never empty
  std::int64_t exactTrackingWindow = 5;                 // longest end sequence + 4
};

struct ThinkingBudgetDiagnostic {
  enum class Kind {
    enforcementDisabled,              // the model sampled a token that was not allowed
    unicodeBoundaryCompletionFailed,  // the text did not reach a whole character in time
  };
  Kind kind = Kind::enforcementDisabled;
  std::vector<TokenID> expectedTokenIDs;  // enforcementDisabled
  TokenID sampledTokenID = 0;             // enforcementDisabled
  std::int64_t sampledTokenCount = 0;     // unicodeBoundaryCompletionFailed

  static ThinkingBudgetDiagnostic enforcementDisabled(std::vector<TokenID> expected, TokenID sampled) {
    return {Kind::enforcementDisabled, std::move(expected), sampled, 0};
  }
  static ThinkingBudgetDiagnostic unicodeBoundaryCompletionFailed(std::int64_t count) {
    return {Kind::unicodeBoundaryCompletionFailed, {}, 0, count};
  }
  friend bool operator==(const ThinkingBudgetDiagnostic&, const ThinkingBudgetDiagnostic&) = default;
};

using ThinkingBudgetDiagnosticHandler = std::function<void(const ThinkingBudgetDiagnostic&)>;

class ThinkingBudgetProcessor : public LogitProcessor {
 public:
  // Throws ThinkingBudgetError from building the plan.
  ThinkingBudgetProcessor(const ThinkingBudgetConfiguration& configuration, const ReasoningConfig& reasoning,
                          std::shared_ptr<const Tokenizer> tokenizer,
                          ThinkingBudgetDiagnosticHandler diagnosticHandler = {});
  ThinkingBudgetProcessor(std::shared_ptr<const ThinkingBudgetPlan> plan,
                          ThinkingBudgetDiagnosticHandler diagnosticHandler = {});

  void prompt(const arrays::Array& tokens) override;
  arrays::Array process(const arrays::Array& logits) const override;
  void didSample(const arrays::Array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;

  // Enforcement was given up; never cleared.
  bool didStandDown() const { return didStandDown_; }
  const ThinkingBudgetPlan& plan() const { return *plan_; }
  std::int64_t reasoningTokenCount() const { return reasoningTokenCount_; }

 private:
  // Follows the generated ids to know whether generation is inside reasoning;
  // `pending` holds the latest tokens that may begin a boundary.
  struct BoundaryTracker {
    std::vector<TokenID> start;
    std::vector<std::vector<TokenID>> ends;
    std::vector<TokenID> pending;
    bool isInsideReasoning = false;

    struct Observation {
      bool opened = false;
      bool closed = false;
      std::int64_t released = 0;  // tokens that turned out to be reasoning content
    };
    Observation observe(TokenID token);
    void reset();
  };

  enum class State { completingUnicode, forcing, observing, finished };

  std::vector<TokenID> allowedContinuations() const;
  std::int64_t remaining() const { return plan_->configuration.maximumTokenCount - reasoningTokenCount_; }
  void handle(TokenID token);
  bool feedDetokenizer(TokenID token);
  void standDown(ThinkingBudgetDiagnostic diagnostic);
  void enter(State state, std::int64_t step = 0) {
    state_ = state;
    step_ = step;
  }

  std::shared_ptr<const ThinkingBudgetPlan> plan_;
  BoundaryTracker boundaries_;
  NaiveStreamingDetokenizer detokenizer_;
  std::int64_t reasoningTokenCount_ = 0;
  State state_ = State::observing;
  std::int64_t step_ = 0;  // completingUnicode: tokens sampled; forcing: index into the transition
  ThinkingBudgetDiagnosticHandler diagnosticHandler_;
  std::deque<arrays::Array> deferredTokens_;  // sampled tokens not read back yet
  bool didStandDown_ = false;
};

// The components with the budget added: their factory makes a fresh budget
// processor for every generation (after the existing components' processor,
// when there is one), and their validator refuses a maximum token count that
// cannot hold the budget, the headroom and the answer reserve. Throws
// ThinkingBudgetError from the plan or when the requirement overflows.
GenerationComponents applyingThinkingBudget(const GenerationComponents& components,
                                            const ThinkingBudgetConfiguration& configuration,
                                            const ReasoningConfig& reasoning,
                                            std::shared_ptr<const Tokenizer> tokenizer,
                                            ThinkingBudgetDiagnosticHandler diagnosticHandler = {});

}  // namespace LMCommon
