// The agent's tool groups, one of each, and which of them serves each
// built-in tool with what the session may do with its calls; the session
// consults it for every call, every batch of lookups and every step's
// schemas. The tools the application lends all go to the app tools.
#pragma once

#include <AgentKit/handlers/AgentTool.hpp>

#include <array>
#include <memory>
#include <vector>

namespace AgentKit {

class ToolTable {
 public:
  // The one table; its groups hold no state, so it is shared by every session.
  static const ToolTable& shared();

  const AgentTool& tool(AgentToolName name) const { return *byName_[index(name)]; }
  const ToolTraits& traits(AgentToolName name) const { return traits_[index(name)]; }
  const AgentTool& appTools() const { return *appTools_; }

  // Throws std::logic_error unless the groups serve every built-in tool once.
  explicit ToolTable(std::vector<std::unique_ptr<AgentTool>> groups, std::unique_ptr<AgentTool> appTools);

 private:
  static std::size_t index(AgentToolName name) { return static_cast<std::size_t>(name); }

  std::vector<std::unique_ptr<AgentTool>> groups_;
  std::unique_ptr<AgentTool> appTools_;
  std::array<const AgentTool*, AgentToolNames::count> byName_{};
  std::array<ToolTraits, AgentToolNames::count> traits_{};
};

}  // namespace AgentKit
