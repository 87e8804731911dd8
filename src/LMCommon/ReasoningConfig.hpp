// A model's reasoning convention: the delimiters around its thinking, how the
// chat template switches thinking on or off, and what a thinking budget forces
// to close reasoning early.
#pragma once

#include <optional>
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
};

}  // namespace LMCommon
