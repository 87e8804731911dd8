// Approval rules per tool (allow, ask or deny): their text form, as written in
// an agent file's `approvals` line, and their map form, as kept in settings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace AgentKit {

enum class ToolRule { allow, ask, deny };

std::string_view rawValue(ToolRule rule);
std::optional<ToolRule> toolRuleFromRawValue(std::string_view text);

struct ToolRules {
  std::map<std::string, ToolRule> byTool;

  ToolRules() = default;
  explicit ToolRules(std::map<std::string, ToolRule> rules) : byTool(std::move(rules)) {}

  // Reads "read=allow, Bash=deny; ..." (brackets and quotes allowed); pieces
  // that are not rules are skipped, another tool's names are mapped, a later
  // rule for a tool replaces an earlier one. Never fails.
  static ToolRules fromText(std::string_view text);
  // Sorted by tool name: "name=decision" joined with ", "; empty for no rules.
  std::string text() const;

  // The map form; values other than "allow", "ask" and "deny" are dropped.
  static ToolRules fromStrings(const std::map<std::string, std::string>& strings);
  std::map<std::string, std::string> strings() const;

  // These rules with `other` merged in; for a tool in both, `other` wins.
  ToolRules overriding(const ToolRules& other) const;

  bool empty() const { return byTool.empty(); }
  bool operator==(const ToolRules&) const = default;
};

}  // namespace AgentKit
