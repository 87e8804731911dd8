/*
 * Answers the search and glob calls: run passes the tool to ToolContext::lookUp, which calls
 * lookup back on the shared pool with copies of the session's tools.
 */
#include <AgentKit/handlers/ToolContext.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>

namespace AgentKit {

std::span<const AgentTool::Entry> SearchTool::entries() const {
  static constexpr ToolTraits lookup{.lookup = true, .inPlanMode = true};
  static constexpr Entry table[] = {{AgentToolName::search, lookup}, {AgentToolName::glob, lookup}};
  return table;
}

conc::Task<std::string> SearchTool::lookup(ToolInvocation invocation, LookupTools tools) const {
  if (auto* p = invocation.get<ToolInvocation::Search>()) {
    const conc::CancellationToken token = co_await conc::currentToken();
    // The token is that of the task running this lookup, so the budget carries its cancellation
    // beside the time allowed.
    co_return tools.files.search(p->pattern, p->glob, SearchBudget{tools.searchTime, token});
  }
  if (auto* p = invocation.get<ToolInvocation::Glob>()) co_return tools.files.glob(p->pattern, 500);
  co_return co_await AgentTool::lookup(std::move(invocation), std::move(tools));
}

conc::Task<std::string> SearchTool::run(ToolContext& context) const { return context.lookUp(*this); }

}  // namespace AgentKit
