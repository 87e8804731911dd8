// The one-line label of a built-in tool call and the name of the symbol shown
// beside it, as data; the views map symbol names to icons.
#pragma once

#include <string>
#include <string_view>

#include <AgentKit/tools/AgentToolName.hpp>

namespace AgentKit {
struct ToolInvocation;
}

namespace Orvane {

std::string toolCallLabel(const AgentKit::ToolInvocation& invocation);
std::string_view toolSymbolName(AgentKit::AgentToolName tool);

}  // namespace Orvane
