#include <AgentKit/tools/ToolRules.hpp>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/DefinitionText.hpp>

namespace AgentKit {

namespace T = DefinitionText;

std::string_view rawValue(ToolRule rule) {
  switch (rule) {
    case ToolRule::allow: return "allow";
    case ToolRule::ask: return "ask";
    case ToolRule::deny: return "deny";
  }
  return {};
}

std::optional<ToolRule> toolRuleFromRawValue(std::string_view text) {
  if (text == "allow") return ToolRule::allow;
  if (text == "ask") return ToolRule::ask;
  if (text == "deny") return ToolRule::deny;
  return std::nullopt;
}

namespace {

std::string_view trimQuotesAndWhitespace(std::string_view text) {
  // Quotes and white space may alternate at the ends ("' read '"): trim until
  // nothing changes.
  for (;;) {
    auto trimmed = T::trimCharacters(T::trimWhitespace(text), "\"'");
    if (trimmed.size() == text.size()) return trimmed;
    text = trimmed;
  }
}

}  // namespace

ToolRules ToolRules::fromText(std::string_view text) {
  ToolRules rules;
  auto body = T::trimCharacters(text, "[] ");
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find_first_of(",;", start);
    if (end == std::string_view::npos) end = body.size();
    auto piece = body.substr(start, end - start);
    start = end + 1;
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    auto name = trimQuotesAndWhitespace(piece.substr(0, equals));
    auto decision = trimQuotesAndWhitespace(piece.substr(equals + 1));
    if (name.empty() || decision.empty()) continue;
    auto rule = toolRuleFromRawValue(T::lowercased(decision));
    if (!rule) continue;
    auto alias = AgentFile::toolAliases().find(T::lowercased(name));
    std::string tool = alias != AgentFile::toolAliases().end() ? alias->second : std::string(name);
    rules.byTool[tool] = *rule;
  }
  return rules;
}

std::string ToolRules::text() const {
  std::string out;
  for (const auto& [tool, rule] : byTool) {
    if (!out.empty()) out += ", ";
    out += tool;
    out += '=';
    out += rawValue(rule);
  }
  return out;
}

ToolRules ToolRules::fromStrings(const std::map<std::string, std::string>& strings) {
  ToolRules rules;
  for (const auto& [tool, text] : strings)
    if (auto rule = toolRuleFromRawValue(text)) rules.byTool[tool] = *rule;
  return rules;
}

std::map<std::string, std::string> ToolRules::strings() const {
  std::map<std::string, std::string> out;
  for (const auto& [tool, rule] : byTool) out[tool] = std::string(rawValue(rule));
  return out;
}

ToolRules ToolRules::overriding(const ToolRules& other) const {
  ToolRules merged = *this;
  for (const auto& [tool, rule] : other.byTool) merged.byTool[tool] = rule;
  return merged;
}

}  // namespace AgentKit
