/*
 * Creates the tool restart rule from a tokenizer, resolving its four control token ids once, so
 * that no rule exists without a tokenizer and a found set of ids.
 */
#include <LMCommon/session/PromptCacheReuse.hpp>

namespace LMCommon {

std::optional<OnyxToolRestartRule> OnyxToolRestartRule::make(std::shared_ptr<const Tokenizer> tokenizer) {
  if (!tokenizer) return std::nullopt;
  auto controls = OnyxControlTokens::find(*tokenizer);
  if (!controls) return std::nullopt;
  OnyxToolRestartRule rule;
  rule.startToken = controls->start;
  rule.messageToken = controls->message;
  rule.eomToken = controls->eom;
  rule.eotToken = controls->eot;
  rule.tokenizer = std::move(tokenizer);
  return rule;
}

}  // namespace LMCommon
