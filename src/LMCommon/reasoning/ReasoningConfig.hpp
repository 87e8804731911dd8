// A model's reasoning convention: the delimiters around its thinking, how the
// chat template switches thinking on or off, and what a thinking budget forces
// to close reasoning early.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace LMCommon {

struct ReasoningPromptStrategy {
  // The template reads a Boolean variable `key`; `defaultOn` is its value when
  // the caller states no preference.
  struct TemplateFlag {
    std::string key;
    bool defaultOn = true;
    friend bool operator==(const TemplateFlag&, const TemplateFlag&) = default;
  };
  struct AlwaysOn {
    friend bool operator==(const AlwaysOn&, const AlwaysOn&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };

  std::variant<TemplateFlag, AlwaysOn, None> value = None{};

  static ReasoningPromptStrategy templateFlag(std::string key, bool defaultOn) {
    return {TemplateFlag{std::move(key), defaultOn}};
  }
  static ReasoningPromptStrategy alwaysOn() { return {AlwaysOn{}}; }
  static ReasoningPromptStrategy none() { return {None{}}; }

  // Extra chat-template variables for the caller's wish (absent: no
  // preference). Throws ReasoningError when thinking cannot be switched off.
  std::optional<PlainValue> additionalContext(std::optional<bool> thinkingEnabled) const;

  friend bool operator==(const ReasoningPromptStrategy&, const ReasoningPromptStrategy&) = default;
};

struct ReasoningBudgetTransition {
  std::string beforeEndDelimiter;
  std::string afterEndDelimiter;

  // Close at once with the bare end delimiter.
  static ReasoningBudgetTransition immediate() { return {}; }
  friend bool operator==(const ReasoningBudgetTransition&, const ReasoningBudgetTransition&) = default;
};

struct ReasoningConfig {
  std::string startDelimiter;
  std::string endDelimiter;
  ReasoningPromptStrategy promptStrategy;
  // Texts that also end reasoning; unlike the end delimiter they stay in the
  // text and begin the response.
  std::vector<std::string> implicitEndDelimiters;
  std::optional<ReasoningBudgetTransition> budgetTransition;
  // The delimiters are single special tokens of the tokenizer.
  bool isSpecialToken = false;

  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;

  // "<think>" … "</think>" switched by the template flag "enable_thinking".
  static const ReasoningConfig& thinkTagsWithEnableThinking();
  // "<think>" … "</think>" with no switch: the model always thinks.
  static const ReasoningConfig& alwaysOnThinking();
};

class ReasoningError : public std::runtime_error {
 public:
  enum class Kind { cannotDisableReasoning };
  static ReasoningError cannotDisableReasoning() { return ReasoningError(Kind::cannotDisableReasoning); }
  Kind kind() const { return kind_; }
  friend bool operator==(const ReasoningError& a, const ReasoningError& b) { return a.kind_ == b.kind_; }

 private:
  explicit ReasoningError(Kind kind) : std::runtime_error("cannotDisableReasoning"), kind_(kind) {}
  Kind kind_;
};

// The reasoning conventions of the Qwen families.
namespace QwenReasoningProtocol {
// Thinking tags; a tool-call opening tag also ends reasoning.
const ReasoningConfig& tagged();
// As `tagged`, with the transition a thinking budget forces.
const ReasoningConfig& qwen3();
}  // namespace QwenReasoningProtocol

}  // namespace LMCommon
