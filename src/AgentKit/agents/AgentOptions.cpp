/*
 * Decides which tools an agent may use and turns the words of an agent file into abilities and
 * memory modes. Two fixed tables hold the names, titles, tools and accepted words; the lookups
 * read them by enum position or by search. permitsTool brings the parts together: it applies the
 * read-only rule, finds the tool's ability through fromToolName and asks allows about it.
 * toolListAllows stands apart and only matches a tool name against list entries.
 */
#include <AgentKit/agents/AgentOptions.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/agents/AgentFile.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <utility>

namespace AgentKit {

namespace {

// An empty tool set is valid: mcp has one, since its tools are recognised by the "__" in their
// names.
struct AbilityRow {
  AgentAbility ability;
  std::string_view raw;
  std::string_view title;
  std::set<std::string> tools;
  bool optIn;
};

// The rows must stand in the enum's declared order, because row() uses the enum value as the
// index: calculator has value 8 and must be the ninth row. A new ability needs its row at the same
// position, or names, tools and opt-in flags shift to the wrong ability.
const std::vector<AbilityRow>& abilityTable() {
  static const std::vector<AbilityRow> table{
      {AgentAbility::web, "web", "Web search", {"web_search", "web_fetch"}, false},
      {AgentAbility::memory, "memory", "Memory", {"remember", "forget", "recall_memory"}, false},
      {AgentAbility::knowledge, "knowledge", "Knowledge", {"search_knowledge"}, false},
      {AgentAbility::documents,
       "documents",
       "Documents (PDF, Word, Excel)",
       {"create_pdf", "create_docx", "create_xlsx"},
       false},
      {AgentAbility::code, "code", "Run commands", {"run_command"}, false},
      {AgentAbility::tasks, "tasks", "Task list", {"todo_write"}, false},
      {AgentAbility::subagents, "subagents", "Sub-agents", {"explore", "delegate"}, false},
      {AgentAbility::mcp, "mcp", "Connected apps (MCP)", {}, false},
      {AgentAbility::calculator, "calculator", "Calculator", {"calculator"}, true},
      {AgentAbility::ask, "ask", "Ask me questions", {"ask_user"}, true},
      {AgentAbility::chart, "chart", "Charts", {"chart"}, true},
      {AgentAbility::checklist, "checklist", "Checklist", {"checklist"}, true},
      {AgentAbility::speak, "speak", "Speak", {"speak"}, true},
  };
  return table;
}

const AbilityRow& row(AgentAbility ability) { return abilityTable()[static_cast<std::size_t>(ability)]; }

// Keys must be lower case with underscores, the form AgentAbilities::list gives each word before
// looking it up. A key with a capital, space or dash would never match.
const std::map<std::string, AgentAbility, std::less<>>& abilityAliases() {
  using A = AgentAbility;
  static const std::map<std::string, AgentAbility, std::less<>> aliases{
      {"web_search", A::web},      {"search", A::web},         {"browse", A::web},           {"memories", A::memory},
      {"documents", A::documents}, {"docs", A::documents},     {"code_execution", A::code},  {"shell", A::code},
      {"commands", A::code},       {"run_command", A::code},   {"todo", A::tasks},           {"todos", A::tasks},
      {"task_tools", A::tasks},    {"delegate", A::subagents}, {"delegation", A::subagents}, {"explore", A::subagents},
      {"agents", A::subagents},    {"apps", A::mcp},           {"tools_mcp", A::mcp},        {"calc", A::calculator},
      {"ask_user", A::ask},        {"questions", A::ask},      {"charts", A::chart},         {"chat_charts", A::chart},
      {"voice", A::speak},
  };
  return aliases;
}

// The words must be lower case, since fromWord lowers its input before comparing. They include the
// raw name, because fromWord looks at nothing else.
struct MemoryRow {
  AgentMemoryMode mode;
  std::string_view raw;
  std::string_view title;
  std::vector<std::string_view> words;
};

// Rows follow the enum order, as rawValue and title index by the mode's value. No word appears in
// two rows, so the search order does not affect the answer.
const std::array<MemoryRow, 3>& memoryTable() {
  static const std::array<MemoryRow, 3> table{{
      {AgentMemoryMode::on, "on", "Shared memories", {"on", "yes", "true", "shared"}},
      {AgentMemoryMode::off, "off", "No memory", {"off", "no", "false", "none"}},
      {AgentMemoryMode::scope, "scope", "Its own memories", {"scope", "own", "agent", "private", "scoped"}},
  }};
  return table;
}

}  // namespace

namespace AgentAbilities {

std::string_view rawValue(AgentAbility ability) { return row(ability).raw; }

std::optional<AgentAbility> fromRawValue(std::string_view text) {
  for (const auto& r : abilityTable())
    if (r.raw == text) return r.ability;
  return std::nullopt;
}

std::string_view title(AgentAbility ability) { return row(ability).title; }
const std::set<std::string>& toolNames(AgentAbility ability) { return row(ability).tools; }
bool isOptIn(AgentAbility ability) { return row(ability).optIn; }

// An absent result means the tool belongs to no ability, which permitsTool takes as allowed. The
// "__" test runs only after the table, so a tool named in a row keeps that row's ability;
// "notes__search" is in none and gives mcp.
std::optional<AgentAbility> fromToolName(std::string_view toolName) {
  for (const auto& r : abilityTable())
    if (r.tools.count(std::string(toolName))) return r.ability;
  if (toolName.find("__") != std::string_view::npos) return AgentAbility::mcp;
  return std::nullopt;
}

// Keeps the order of first mention. "Web-Search, shell, browse" gives web and code: the first
// becomes "web_search" and matches an alias, "shell" is an alias of code, and "browse" means web
// again and is dropped.
std::vector<AgentAbility> list(std::string_view value) {
  std::vector<AgentAbility> out;
  for (const auto& item : AgentFile::list(value)) {
    auto word = OrvaneCore::TextUnits::lowercased(item);
    for (auto& c : word)
      if (c == ' ' || c == '-') c = '_';
    auto ability = fromRawValue(word);
    if (!ability) {
      auto alias = abilityAliases().find(word);
      if (alias != abilityAliases().end()) ability = alias->second;
    }
    if (ability && std::find(out.begin(), out.end(), *ability) == out.end()) out.push_back(*ability);
  }
  return out;
}

}  // namespace AgentAbilities

namespace AgentMemoryModes {

std::string_view rawValue(AgentMemoryMode mode) { return memoryTable()[static_cast<std::size_t>(mode)].raw; }

std::optional<AgentMemoryMode> fromRawValue(std::string_view text) {
  for (const auto& r : memoryTable())
    if (r.raw == text) return r.mode;
  return std::nullopt;
}

std::string_view title(AgentMemoryMode mode) { return memoryTable()[static_cast<std::size_t>(mode)].title; }

// For example, "Private" with its quotes becomes private and gives scope. An unknown or empty word
// gives nothing, leaving the default to the caller.
std::optional<AgentMemoryMode> fromWord(std::string_view word) {
  auto key = OrvaneCore::TextUnits::lowercased(DefinitionText::trimCharacters(word, "\"' "));
  for (const auto& r : memoryTable())
    for (auto w : r.words)
      if (w == key) return r.mode;
  return std::nullopt;
}

}  // namespace AgentMemoryModes

// Matched by exact name, so a new tool that changes files has to be added here, or the read-only
// check in permitsTool will let it pass.
const std::set<std::string>& AgentOptions::changingTools() {
  static const std::set<std::string> tools{"write_file",  "edit_file",   "multi_edit", "apply_patch",
                                           "delete_file", "run_command", "git_commit", "delegate",
                                           "create_pdf",  "create_docx", "create_xlsx"};
  return tools;
}

bool AgentOptions::allows(AgentAbility ability) const {
  // Comes before the list so that memory off wins even when the file names memory among its
  // abilities. The scope mode does not block the ability.
  if (ability == AgentAbility::memory && memory == AgentMemoryMode::off) return false;
  // A present but empty set allows nothing, while an absent set allows every ability that is not
  // opt-in, so the two must not be merged.
  if (abilities) return abilities->count(ability) > 0;
  return !AgentAbilities::isOptIn(ability);
}

// The read-only check must come first and look at the tool itself: delete_file has no ability, so
// the second step would let it through. run_command can be stopped by either step.
bool AgentOptions::permitsTool(std::string_view toolName) const {
  if (folderReadOnly && changingTools().count(std::string(toolName))) return false;
  auto ability = AgentAbilities::fromToolName(toolName);
  return !ability || allows(*ability);
}

// With home /home/me, "~/work" gives "/home/me/work/". Only "~" alone or a leading "~/" is
// expanded, so "~other/work" stays as written, and a relative path stays relative.
std::optional<std::filesystem::path> AgentOptions::folderURL(const std::filesystem::path& home) const {
  if (!folder || folder->empty()) return std::nullopt;
  std::string text = *folder;
  if (text == "~")
    text = home.string();
  else if (text.rfind("~/", 0) == 0)
    text = (home / text.substr(2)).string();
  std::filesystem::path path(text);
  // A directory: the path ends with a separator.
  if (!text.empty() && text.back() != '/') path /= "";
  return path;
}

// Without HOME the root stands in, so "~/work" becomes "/work/".
std::optional<std::filesystem::path> AgentOptions::folderURL() const {
  const char* home = std::getenv("HOME");
  return folderURL(home ? std::filesystem::path(home) : std::filesystem::path("/"));
}

// An empty list allows nothing. "web_*" allows web_search and also the bare "web_", since the rest
// of the name may be empty.
bool toolListAllows(const std::vector<std::string>& entries, std::string_view tool) {
  for (const auto& entry : entries) {
    if (entry == tool) return true;
    // The empty test guards back(), which needs at least one character. A star anywhere but at the
    // end is an ordinary character.
    if (!entry.empty() && entry.back() == '*' && tool.starts_with(std::string_view(entry).substr(0, entry.size() - 1)))
      return true;
  }
  return false;
}

}  // namespace AgentKit
