// What the user decided about running the agent's tool calls: a permission
// mode, commands allowed without asking, and layers of per-tool rules (first
// layer first). For one call it answers run at once, ask (with warnings) or
// deny (with the reason the model receives). A beginner's policy always asks
// before changes and keeps only refusing rules.
#pragma once

#include <AgentKit/shell/CommandClassifier.hpp>
#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/ToolRules.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

enum class PermissionMode { ask, auto_, modelDecides };

namespace PermissionModes {
inline constexpr PermissionMode allCases[] = {PermissionMode::ask, PermissionMode::auto_, PermissionMode::modelDecides};
std::string_view rawValue(PermissionMode mode);  // "ask", "auto", "modelDecides"
std::optional<PermissionMode> fromRawValue(std::string_view text);
}  // namespace PermissionModes

struct PermissionDecision {
  enum class Kind { ask, deny, auto_ };
  Kind kind = Kind::auto_;
  std::vector<std::string> warnings;  // ask
  std::string reason;                 // deny

  static PermissionDecision ask(std::vector<std::string> warnings) { return {Kind::ask, std::move(warnings), {}}; }
  static PermissionDecision deny(std::string reason) { return {Kind::deny, {}, std::move(reason)}; }
  static PermissionDecision automatic() { return {}; }
  bool isAuto() const { return kind == Kind::auto_; }
  bool operator==(const PermissionDecision&) const = default;
};

struct PermissionPolicy {
  PermissionMode mode = PermissionMode::ask;
  std::vector<std::string> allowList;
  std::vector<ToolRules> ruleLayers;  // never an empty layer
  bool isBeginner = false;

  PermissionPolicy(PermissionMode mode, bool isBeginner, std::vector<std::string> allowList,
                   std::vector<ToolRules> ruleLayers);

  // A copy with `layer` in front of all others (a beginner keeps only its
  // deny rules); an empty layer changes nothing.
  PermissionPolicy adding(const ToolRules& layer) const;
  // The first layer with a matching key decides (see ToolRules::rule).
  std::optional<ToolRule> rule(std::string_view tool) const;
  // A verdict's deny first, then the tool's rule, then class and mode.
  PermissionDecision decision(ToolClass toolClass, std::optional<std::string_view> tool,
                              const std::optional<CommandVerdict>& verdict, std::optional<CallRisk> risk,
                              bool allowListed) const;
  static std::string denialMessage(std::string_view tool);

  bool operator==(const PermissionPolicy&) const = default;
};

}  // namespace AgentKit
