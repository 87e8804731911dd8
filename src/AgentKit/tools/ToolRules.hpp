// Approval rules per tool (allow, ask or deny): their text form, as written in
// an agent file's `approvals` line, their map form, as kept in settings, the
// project's own rules in ".agents/settings.json", and the lookup of the rule
// for a tool name. A key holding "*", "?" or "[" is a pattern.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace AgentKit {

enum class ToolRule { allow, ask, deny };

std::string_view rawValue(ToolRule rule);
std::optional<ToolRule> toolRuleFromRawValue(std::string_view text);
// "Always allow", "Ask", "Deny".
std::string_view title(ToolRule rule);

class ProjectRoot;

struct ToolRules {
  std::map<std::string, ToolRule> byTool;

  // The project file, relative to the project root.
  static constexpr std::string_view settingsPath = ".agents/settings.json";
  static constexpr std::size_t maxSettingsBytes = 65536;

  ToolRules() = default;
  // Entries with an empty key are dropped, here and by every operation.
  explicit ToolRules(std::map<std::string, ToolRule> rules);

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
  // `base` with every entry of `top` added, `top` winning.
  static ToolRules merge(const ToolRules& top, const ToolRules& base) { return base.overriding(top); }
  // A copy with the tool's rule set, or removed when `rule` is absent; an
  // empty name changes nothing.
  ToolRules setting(std::optional<ToolRule> rule, const std::string& tool) const;
  ToolRules denyRules() const;
  ToolRules askAndDenyRules() const;

  // A pattern key matches by Glob (case and normalisation ignored); any other
  // key only the same name exactly.
  static bool isPattern(std::string_view key);
  static bool matches(std::string_view key, std::string_view tool);
  // Deny among the matching keys first, then the exact key, then the longest
  // pattern (in user-perceived characters; ties: the key that sorts first).
  std::optional<ToolRule> rule(std::string_view tool) const;

  // The project's ".agents/settings.json": its "approvals" ask and deny
  // entries. Only a regular file of at most 65,536 bytes below the root, not
  // reached through a link, is read; anything else gives no rules.
  static ToolRules load(const ProjectRoot& projectRoot);

  bool empty() const { return byTool.empty(); }
  bool operator==(const ToolRules&) const = default;
};

}  // namespace AgentKit
