/*
 * Builds the ready-made reasoning conventions, all around the same think tags, and turns a
 * caller's wish about thinking into chat-template variables. The public functions differ in
 * template switch, implicit ends, budget transition and token kind; each builds its object on
 * first call and hands out that one shared constant.
 */
#include <LMCommon/reasoning/ReasoningConfig.hpp>

namespace LMCommon {

namespace {

ReasoningConfig thinkTags(ReasoningPromptStrategy strategy, std::vector<std::string> implicitEnds,
                          std::optional<ReasoningBudgetTransition> transition, bool isSpecialToken) {
  ReasoningConfig config;
  config.startDelimiter = "<think>";
  config.endDelimiter = "</think>";
  config.promptStrategy = std::move(strategy);
  config.implicitEndDelimiters = std::move(implicitEnds);
  config.budgetTransition = std::move(transition);
  config.isSpecialToken = isSpecialToken;
  return config;
}

}  // namespace

std::optional<PlainValue> ReasoningPromptStrategy::additionalContext(std::optional<bool> thinkingEnabled) const {
  if (const auto* flag = std::get_if<TemplateFlag>(&value)) {
    PlainValue context = PlainValue::object();
    // For a key "enable_thinking" that defaults to on, no preference gives true and an explicit
    // false gives false.
    context[flag->key] = thinkingEnabled.value_or(flag->defaultOn);
    return context;
  }
  // Only an explicit false throws. True or no preference needs no variable, for AlwaysOn and None
  // alike.
  if (thinkingEnabled == false) throw ReasoningError::cannotDisableReasoning();
  return std::nullopt;
}

const ReasoningConfig& ReasoningConfig::thinkTagsWithEnableThinking() {
  static const ReasoningConfig config =
      thinkTags(ReasoningPromptStrategy::templateFlag("enable_thinking", true), {}, std::nullopt, true);
  return config;
}

const ReasoningConfig& ReasoningConfig::alwaysOnThinking() {
  static const ReasoningConfig config = thinkTags(ReasoningPromptStrategy::alwaysOn(), {}, std::nullopt, false);
  return config;
}

namespace QwenReasoningProtocol {

const ReasoningConfig& tagged() {
  static const ReasoningConfig config =
      thinkTags(ReasoningPromptStrategy::templateFlag("enable_thinking", true), {"<tool_call>"}, std::nullopt, true);
  return config;
}

// Carries a budget transition of its own, so ThinkingBudgetPlan::make accepts it without an
// override.
const ReasoningConfig& qwen3() {
  static const ReasoningConfig config =
      thinkTags(ReasoningPromptStrategy::templateFlag("enable_thinking", true), {"<tool_call>"},
                ReasoningBudgetTransition{
                    "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
                    "directly now.\n",
                    "\n\n"},
                true);
  return config;
}

}  // namespace QwenReasoningProtocol

}  // namespace LMCommon
