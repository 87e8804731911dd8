/*
 * Holds allow, ask and deny rules keyed by tool name or wildcard pattern, and decides which one
 * applies to a tool. Rules come in from typed text, string maps or a project's settings file;
 * these readers skip entries they cannot use instead of failing. They share the byTool map, whose
 * ascending key order also settles ties in rule() and fixes the order of text(). The filtering and
 * merging methods return new objects and leave their source alone.
 */
#include <AgentKit/tools/ToolRules.hpp>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <EngineKit/JSONValue.hpp>
#include <OrvaneCore/text/Glob.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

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

// The match is case-sensitive. fromText() and load() lower-case their input first, while
// fromStrings() expects the exact spelling.
std::optional<ToolRule> toolRuleFromRawValue(std::string_view text) {
  if (text == "allow") return ToolRule::allow;
  if (text == "ask") return ToolRule::ask;
  if (text == "deny") return ToolRule::deny;
  return std::nullopt;
}

std::string_view title(ToolRule rule) {
  switch (rule) {
    case ToolRule::allow: return "Always allow";
    case ToolRule::ask: return "Ask";
    case ToolRule::deny: return "Deny";
  }
  return {};
}

// The erase keeps the empty string out of the keys; the methods that write to byTool directly test
// for an empty name themselves.
ToolRules::ToolRules(std::map<std::string, ToolRule> rules) : byTool(std::move(rules)) { byTool.erase(""); }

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

// Parts that do not form a known rule are skipped, and a later part for the same tool replaces an
// earlier one.
ToolRules ToolRules::fromText(std::string_view text) {
  ToolRules rules;
  auto body = T::trimCharacters(text, "[] ");
  std::size_t start = 0;
  // The last part sets start to one past the size, which ends the loop; with "<=" an empty body
  // still gives one empty part, which is skipped.
  while (start <= body.size()) {
    auto end = body.find_first_of(",;", start);
    if (end == std::string_view::npos) end = body.size();
    auto piece = body.substr(start, end - start);
    start = end + 1;
    // Empty parts before an "=" are dropped: "=x=allow" reads as x=allow.
    piece = piece.substr(std::min(piece.find_first_not_of('='), piece.size()));
    // A part made only of "=" signs is empty by now and is skipped. Otherwise the first "=" splits
    // it, so "a=b=allow" has the decision "b=allow", which is no rule.
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    auto name = trimQuotesAndWhitespace(piece.substr(0, equals));
    auto decision = trimQuotesAndWhitespace(piece.substr(equals + 1));
    if (name.empty() || decision.empty()) continue;
    auto rule = toolRuleFromRawValue(OrvaneCore::TextUnits::lowercased(decision));
    if (!rule) continue;
    // Aliases are looked up in lower case, but a name without an alias keeps its own spelling,
    // because matching against tool names is exact.
    auto alias = AgentFile::toolAliases().find(OrvaneCore::TextUnits::lowercased(name));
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
    if (auto rule = toolRuleFromRawValue(text); rule && !tool.empty()) rules.byTool[tool] = *rule;
  return rules;
}

namespace {
// Allow rules are never kept, whichever value keepAsk has.
ToolRules filtered(const ToolRules& rules, bool keepAsk) {
  ToolRules out;
  for (const auto& [tool, rule] : rules.byTool)
    if (rule == ToolRule::deny || (keepAsk && rule == ToolRule::ask)) out.byTool.emplace(tool, rule);
  return out;
}
}  // namespace

// An empty rule removes the tool's own entry, after which patterns can decide for it again.
ToolRules ToolRules::setting(std::optional<ToolRule> rule, const std::string& tool) const {
  ToolRules out = *this;
  if (tool.empty()) return out;
  if (rule)
    out.byTool[tool] = *rule;
  else
    out.byTool.erase(tool);
  return out;
}

ToolRules ToolRules::denyRules() const { return filtered(*this, false); }
ToolRules ToolRules::askAndDenyRules() const { return filtered(*this, true); }

bool ToolRules::isPattern(std::string_view key) { return key.find_first_of("*?[") != std::string_view::npos; }

bool ToolRules::matches(std::string_view key, std::string_view tool) {
  if (isPattern(key)) return OrvaneCore::Glob(std::string(key)).matchesPath(tool);
  return key == tool;
}

// Any matching deny wins, then a key equal to the tool's name, then the longest matching key. With
// "*"=allow and "git_*"=ask, git_log gets ask because 5 characters beat 1; adding "git_log"=allow
// turns that into allow, and "*"=deny would override them all.
std::optional<ToolRule> ToolRules::rule(std::string_view tool) const {
  const std::pair<const std::string, ToolRule>* best = nullptr;
  std::size_t bestLength = 0;
  bool denied = false;
  for (const auto& entry : byTool) {
    if (!matches(entry.first, tool)) continue;
    if (entry.second == ToolRule::deny) denied = true;
    // Keys are visited in ascending order, so on a tie the first one stays.
    auto length = OrvaneCore::TextUnits::characterCount(entry.first);
    if (!best || length > bestLength) {
      best = &entry;
      bestLength = length;
    }
  }
  if (!best) return std::nullopt;
  if (denied) return ToolRule::deny;
  if (auto exact = byTool.find(std::string(tool)); exact != byTool.end()) return exact->second;
  return best->second;
}

// Reads the "approvals" object of the project's settings. A file that is missing, incomplete or
// malformed gives no rules, and allow entries are dropped at the end, so a project can demand
// asking or refuse a tool but cannot grant one.
ToolRules ToolRules::load(const ProjectRoot& projectRoot) {
  auto read = readRegularFile(projectRoot.descriptor(), settingsPath, maxSettingsBytes);
  if (!read || !read->complete) return {};
  EngineKit::JSONValue document;
  try {
    document = OrvaneCore::JSONDecoder{}.decode<EngineKit::JSONValue>(read->bytes);
  } catch (const std::exception&) {
    return {};
  }
  const auto* top = document.objectValue();
  if (!top) return {};
  auto approvals = top->find("approvals");
  if (approvals == top->end() || !approvals->second.objectValue()) return {};
  ToolRules rules;
  for (const auto& [tool, value] : *approvals->second.objectValue()) {
    const auto* text = value.stringValue();
    // An unusable entry is skipped on its own, so the rules beside it still apply.
    if (!text) continue;
    if (auto rule = toolRuleFromRawValue(OrvaneCore::TextUnits::lowercased(*text)); rule && !tool.empty())
      rules.byTool[tool] = *rule;
  }
  return rules.askAndDenyRules();
}

// The result can be passed back to fromStrings(), which restores the same rules.
std::map<std::string, std::string> ToolRules::strings() const {
  std::map<std::string, std::string> out;
  for (const auto& [tool, rule] : byTool) out[tool] = std::string(rawValue(rule));
  return out;
}

// Merges key by key, with the other side winning: {a=ask, b=deny} overridden by {a=allow} gives
// {a=allow, b=deny}.
ToolRules ToolRules::overriding(const ToolRules& other) const {
  ToolRules merged = *this;
  for (const auto& [tool, rule] : other.byTool) merged.byTool[tool] = rule;
  return merged;
}

}  // namespace AgentKit
