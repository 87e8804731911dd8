/*
 * Fallbacks for the tool groups: a schema that depends on the tool and the offer's risk flag
 * alone, and a lookup that fails.
 */
#include <AgentKit/handlers/AgentTool.hpp>

#include <AgentKit/tools/ToolSchemas.hpp>

namespace AgentKit {

EngineKit::JSONValue AgentTool::schema(AgentToolName tool, const ToolOffer& offer) const {
  return ToolSchemas::schema(tool, offer.withRisk);
}

conc::Task<std::string> AgentTool::lookup(ToolInvocation invocation, LookupTools) const {
  throw ToolCallError(std::string(AgentToolNames::rawValue(invocation.toolName())) + " cannot run here.");
  // Never reached, but it makes the function a coroutine, so the error travels in the task.
  co_return std::string();
}

}  // namespace AgentKit
