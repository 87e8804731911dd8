/*
 * Turns a tool call's class, name, command verdict, risk rating and allow-list result into one
 * answer: run at once, ask or deny. The constructor and adding() filter each rule layer before
 * storing it, and rule() walks the layers from the front. decision() looks at the verdict first,
 * then at rule(), and falls back on class and mode when no layer matches the tool. Adding a layer
 * returns a new policy and leaves the old one as it was.
 */
#include <AgentKit/tools/PermissionPolicy.hpp>

namespace AgentKit {

namespace PermissionModes {

std::string_view rawValue(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ask: return "ask";
    case PermissionMode::auto_: return "auto";
    case PermissionMode::modelDecides: return "modelDecides";
  }
  return {};
}

std::optional<PermissionMode> fromRawValue(std::string_view text) {
  for (auto mode : allCases)
    if (rawValue(mode) == text) return mode;
  return std::nullopt;
}

}  // namespace PermissionModes

PermissionPolicy::PermissionPolicy(PermissionMode mode_, bool isBeginner_, std::vector<std::string> allowList_,
                                   std::vector<ToolRules> ruleLayers_)
    : mode(mode_), allowList(std::move(allowList_)), isBeginner(isBeginner_) {
  // The members already hold the caller's values at this point, so a beginner's mode and allow
  // list are overwritten before any decision can use them.
  if (isBeginner) {
    mode = PermissionMode::ask;
    allowList.clear();
  }
  for (auto& layer : ruleLayers_) {
    // Building the layer through the ToolRules constructor drops an empty key, so a layer that
    // held nothing else counts as empty and is not stored.
    ToolRules kept = isBeginner ? layer.denyRules() : ToolRules(std::move(layer.byTool));
    if (!kept.empty()) ruleLayers.push_back(std::move(kept));
  }
}

PermissionPolicy PermissionPolicy::adding(const ToolRules& layer) const {
  ToolRules kept = isBeginner ? layer.denyRules() : ToolRules(layer.byTool);
  PermissionPolicy copy = *this;
  // The front position matters because rule() stops at the first layer that matches; at the end,
  // the new layer would lose to the older ones.
  if (!kept.empty()) copy.ruleLayers.insert(copy.ruleLayers.begin(), std::move(kept));
  return copy;
}

std::optional<ToolRule> PermissionPolicy::rule(std::string_view tool) const {
  for (const auto& layer : ruleLayers)
    if (auto found = layer.rule(tool)) return found;
  return std::nullopt;
}

PermissionDecision PermissionPolicy::decision(ToolClass toolClass, std::optional<std::string_view> tool,
                                              const std::optional<CommandVerdict>& verdict,
                                              std::optional<CallRisk> risk, bool allowListed) const {
  if (verdict && verdict->kind == CommandVerdict::Kind::deny)
    return PermissionDecision::deny(verdict->reasons.empty() ? std::string() : verdict->reasons.front());
  std::vector<std::string> warnings;
  // Only an asking verdict fills the warnings, so further down a non-empty list means that the
  // command needs the user's consent.
  if (verdict && verdict->kind == CommandVerdict::Kind::ask) warnings = verdict->reasons;

  if (tool) {
    if (auto found = rule(*tool)) {
      switch (*found) {
        case ToolRule::allow:
          // An allow rule does not lift everything: a call with warnings, or one of class
          // writeDestructive, still asks.
          if (warnings.empty() && toolClass != ToolClass::writeDestructive) return PermissionDecision::automatic();
          return PermissionDecision::ask(std::move(warnings));
        case ToolRule::ask: return PermissionDecision::ask(std::move(warnings));
        case ToolRule::deny: return PermissionDecision::deny(denialMessage(*tool));
      }
    }
  }

  switch (toolClass) {
    case ToolClass::read: return PermissionDecision::automatic();
    case ToolClass::write:
      if (mode == PermissionMode::ask) return PermissionDecision::ask(std::move(warnings));
      return PermissionDecision::automatic();
    case ToolClass::writeDestructive: return PermissionDecision::ask(std::move(warnings));
    case ToolClass::exec:
      if (!warnings.empty()) return PermissionDecision::ask(std::move(warnings));
      switch (mode) {
        case PermissionMode::ask: break;
        case PermissionMode::auto_:
          if (allowListed) return PermissionDecision::automatic();
          break;
        case PermissionMode::modelDecides:
          // An empty risk does not compare equal to low, so a command without a rating asks unless
          // it is allow-listed.
          if (allowListed || risk == CallRisk::low) return PermissionDecision::automatic();
          break;
      }
      // No warnings are lost here, since a command that has some returned before the switch on
      // mode.
      return PermissionDecision::ask({});
  }
  return PermissionDecision::ask({});
}

std::string PermissionPolicy::denialMessage(std::string_view tool) {
  return "The user's settings don't allow " + std::string(tool) +
         "; it was not run. Do the task another way, or tell the user what you could not do.";
}

}  // namespace AgentKit
