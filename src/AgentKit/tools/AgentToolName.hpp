// The coding agent's twenty built-in tools by wire name, the kind of effect a
// tool call has, and the risk a model declares for a changing call.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace AgentKit {

// Declared in the order tools are offered.
enum class AgentToolName {
  listFiles,
  readFile,
  search,
  writeFile,
  editFile,
  deleteFile,
  runCommand,
  todoWrite,
  gitStatus,
  gitDiff,
  gitLog,
  listSkills,
  readSkill,
  readSession,
  glob,
  explore,
  multiEdit,
  gitCommit,
  applyPatch,
  delegate
};

enum class ToolClass { read, write, writeDestructive, exec };

enum class CallRisk { low, high };

namespace AgentToolNames {
inline constexpr std::size_t count = 20;
const std::array<AgentToolName, count>& allCases();
std::string_view rawValue(AgentToolName tool);
// Exact and case-sensitive; nothing for any other text.
std::optional<AgentToolName> fromRawValue(std::string_view text);
ToolClass toolClass(AgentToolName tool);
// The eight tools that can alter the project or run something.
bool isChanging(AgentToolName tool);
// One of the ten tools of the limited set.
bool isLimited(AgentToolName tool);
}  // namespace AgentToolNames

std::string_view rawValue(ToolClass toolClass);
std::optional<ToolClass> toolClassFromRawValue(std::string_view text);
std::string_view rawValue(CallRisk risk);
std::optional<CallRisk> callRiskFromRawValue(std::string_view text);

}  // namespace AgentKit
