// The descriptions and JSON-schema parameters of the built-in tools, the
// function schemas sent to a model, which tools are offered in which
// situation, and the variants of `explore` and `delegate` that name the
// user's agents.
#pragma once

#include <AgentKit/tools/AgentToolName.hpp>
#include <EngineKit/JSONValue.hpp>

#include <string>
#include <vector>

namespace AgentKit {

struct AgentPersona;

namespace ToolSchemas {

struct Definition {
  std::string description;
  EngineKit::JSONValue::Object properties;
  std::vector<std::string> required;  // in the order the model reads them
};

// The ten tools of the limited (compact prompt) set.
const std::vector<AgentToolName>& limitedTools();

Definition definition(AgentToolName tool);
// {"type": "function", "function": {name, description, parameters}}. With
// `withRisk`, a changing tool also gets the required `risk` argument.
EngineKit::JSONValue schema(AgentToolName tool, bool withRisk);
// In enum order: without the shell no run_command and git_commit; read-only
// keeps the read-only tools; limited keeps the limited set.
std::vector<AgentToolName> availableTools(bool shell, bool readOnly, bool limited);

// The first 12 agents are named; with none the plain schemas are returned.
EngineKit::JSONValue exploreSchema(const std::vector<AgentPersona>& agents);
EngineKit::JSONValue delegateSchema(const std::vector<AgentPersona>& agents, bool withRisk);

}  // namespace ToolSchemas
}  // namespace AgentKit
