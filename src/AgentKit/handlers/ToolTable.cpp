/*
 * Builds the lookup from a built-in tool's name to the group that serves it and to its traits. The
 * constructor fills both arrays from the groups' own entries and throws on a gap or a clash, and
 * the shared table is built through it.
 */
#include <AgentKit/handlers/ToolTable.hpp>

#include <AgentKit/handlers/ToolGroups.hpp>

#include <stdexcept>

namespace AgentKit {

ToolTable::ToolTable(std::vector<std::unique_ptr<AgentTool>> groups, std::unique_ptr<AgentTool> appTools)
    : groups_(std::move(groups)), appTools_(std::move(appTools)) {
  for (const auto& group : groups_) {
    for (const AgentTool::Entry& entry : group->entries()) {
      const std::string_view name = AgentToolNames::rawValue(entry.name);
      // A name listed twice throws, even within one group, so no entry silently replaces another.
      if (byName_[index(entry.name)])
        throw std::logic_error("The tool " + std::string(name) + " is served by two groups.");
      byName_[index(entry.name)] = group.get();
      traits_[index(entry.name)] = entry.traits;
    }
  }
  // Leaves no null pointer in the array, which tool() relies on when it dereferences without a
  // check.
  for (AgentToolName name : AgentToolNames::allCases()) {
    if (!byName_[index(name)])
      throw std::logic_error("No group serves the tool " + std::string(AgentToolNames::rawValue(name)) + ".");
  }
  if (!appTools_) throw std::logic_error("The table has no group for the tools the application lends.");
}

const ToolTable& ToolTable::shared() {
  // Built on the first call, once even when threads race.
  static const ToolTable table = [] {
    std::vector<std::unique_ptr<AgentTool>> groups;
    groups.push_back(std::make_unique<ProjectFilesTool>());
    groups.push_back(std::make_unique<SearchTool>());
    groups.push_back(std::make_unique<ShellTool>());
    groups.push_back(std::make_unique<GitTool>());
    groups.push_back(std::make_unique<SkillTool>());
    groups.push_back(std::make_unique<SessionTool>());
    groups.push_back(std::make_unique<SubAgentTool>());
    return ToolTable(std::move(groups), std::make_unique<AppTool>());
  }();
  return table;
}

}  // namespace AgentKit
