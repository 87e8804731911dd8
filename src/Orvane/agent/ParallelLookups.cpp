#include <Orvane/agent/ParallelLookups.hpp>

#include <Orvane/agent/AgentController.hpp>

namespace Orvane {

std::optional<std::string> parallelLookupsText(const std::map<std::string, AgentCallState>& calls, bool isRunning) {
  using AgentKit::AgentToolName;
  if (!isRunning) return std::nullopt;
  std::int64_t count = 0;
  bool external = false;
  bool allReads = true;
  bool allSearches = true;
  for (const auto& [id, call] : calls) {
    if (call.outcome) continue;
    if (!call.invocation) {
      if (!call.externalName) continue;
      external = true;
      ++count;
      continue;
    }
    const auto tool = call.invocation->toolName();
    switch (tool) {
      case AgentToolName::listFiles:
      case AgentToolName::readFile:
      case AgentToolName::search:
      case AgentToolName::glob:
      case AgentToolName::gitStatus:
      case AgentToolName::gitDiff:
      case AgentToolName::gitLog:
      case AgentToolName::listSkills:
      case AgentToolName::readSkill: break;
      default: continue;
    }
    ++count;
    allReads = allReads && tool == AgentToolName::readFile;
    allSearches = allSearches &&
                  (tool == AgentToolName::search || tool == AgentToolName::glob || tool == AgentToolName::listFiles);
  }
  if (count < 2) return std::nullopt;
  const auto n = std::to_string(count);
  if (!external && allReads) return "Reading " + n + " files at once";
  if (!external && allSearches) return "Running " + n + " searches at once";
  return "Running " + n + " lookups at once";
}

}  // namespace Orvane
