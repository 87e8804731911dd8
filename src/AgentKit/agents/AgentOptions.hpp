// The settings an agent file carries beside its instructions: the switchable
// abilities with the tools each provides, the memory modes, and AgentOptions,
// which decides whether an agent may use an ability's tool.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

// In declared order: the order abilities are written, looked up and listed.
enum class AgentAbility {
  web,
  memory,
  knowledge,
  documents,
  code,
  tasks,
  subagents,
  mcp,
  calculator,
  ask,
  chart,
  checklist,
  speak
};

namespace AgentAbilities {
inline constexpr AgentAbility allCases[] = {
    AgentAbility::web,   AgentAbility::memory,    AgentAbility::knowledge, AgentAbility::documents,  AgentAbility::code,
    AgentAbility::tasks, AgentAbility::subagents, AgentAbility::mcp,       AgentAbility::calculator, AgentAbility::ask,
    AgentAbility::chart, AgentAbility::checklist, AgentAbility::speak};

std::string_view rawValue(AgentAbility ability);
// Exact, case-sensitive.
std::optional<AgentAbility> fromRawValue(std::string_view text);
std::string_view title(AgentAbility ability);
const std::set<std::string>& toolNames(AgentAbility ability);
// Off unless a file lists them: calculator, ask, chart, checklist, speak.
bool isOptIn(AgentAbility ability);
// The first ability (in declared order) that provides the tool, by exact
// name; a name holding "__" (a connected app's tool) gives mcp.
std::optional<AgentAbility> fromToolName(std::string_view toolName);
// Reads an `abilities` value: case names, spaces and dashes read as "_",
// aliases (browse, shell, voice, ...); unknown words skipped, repeats dropped.
std::vector<AgentAbility> list(std::string_view value);
}  // namespace AgentAbilities

enum class AgentMemoryMode { on, off, scope };

namespace AgentMemoryModes {
std::string_view rawValue(AgentMemoryMode mode);
// Exact: "on", "off", "scope".
std::optional<AgentMemoryMode> fromRawValue(std::string_view text);
std::string_view title(AgentMemoryMode mode);
// The words a file may use (on, yes, shared, own, private, none, ...), quotes
// and spaces trimmed, any letter case.
std::optional<AgentMemoryMode> fromWord(std::string_view word);
}  // namespace AgentMemoryModes

struct AgentOptions {
  static constexpr std::size_t maxStarters = 8;

  bool lockModel = false;
  AgentMemoryMode memory = AgentMemoryMode::on;
  std::optional<std::set<AgentAbility>> abilities;  // absent: all but the opt-in ones
  std::optional<std::string> folder;                // as written, "~" allowed
  bool folderReadOnly = false;
  std::optional<std::string> helperModel;
  std::optional<std::string> avatar;
  std::vector<std::string> starters;

  // The tools an agent with a read-only folder may not use.
  static const std::set<std::string>& changingTools();

  bool allows(AgentAbility ability) const;
  // False when the read-only folder or the tool's ability stops the tool;
  // tools of no ability are left to the agent's tool list.
  bool permitsTool(std::string_view toolName) const;
  // The folder with "~" expanded against `home`; nothing when absent or empty.
  std::optional<std::filesystem::path> folderURL(const std::filesystem::path& home) const;
  // The same, home taken from $HOME.
  std::optional<std::filesystem::path> folderURL() const;

  bool operator==(const AgentOptions&) const = default;
};

// True when an entry equals the tool's name, or ends in "*" and the name
// begins with the rest of it. Exact, capitals included; "*" allows every tool.
bool toolListAllows(const std::vector<std::string>& entries, std::string_view tool);

}  // namespace AgentKit
