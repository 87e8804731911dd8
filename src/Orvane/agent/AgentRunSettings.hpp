// Everything one turn of the coding agent runs with. Two equal values mean the
// agent's live session can be used again; any difference builds a new one.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentHook.hpp>
#include <AgentKit/agents/AgentModelProfile.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/AgentSkill.hpp>
#include <AgentKit/agents/DelegationLimits.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <AgentKit/shell/ShellMode.hpp>
#include <AgentKit/tools/PermissionPolicy.hpp>
#include <AgentKit/tools/ToolRules.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <OrvaneCore/models/ReasoningLevel.hpp>

namespace Orvane {

struct AgentRunSettings {
  OrvaneCore::OrvaneModelID modelID;
  std::string baseURL;  // the engine's endpoint
  bool appleFoundation = false;
  std::int64_t contextLength = 0;
  AgentKit::PermissionMode mode = AgentKit::PermissionMode::ask;
  // The mode holds for these turns only (a caller that may not approve got
  // `ask`): the stored session keeps the application's setting.
  bool modeForTheseTurnsOnly = false;
  bool isBeginner = false;
  std::vector<std::string> allowList;
  std::vector<AgentKit::ToolRules> toolRules;  // persona, project, user
  std::map<std::string, std::string> environment;
  double temperature = 0.7;
  std::optional<OrvaneCore::ReasoningLevel> reasoningLevel;
  AgentKit::ShellMode shellMode = AgentKit::ShellMode::ask;
  std::vector<std::string> safeRules;
  std::vector<std::string> savedApprovals;
  std::optional<std::string> reviewInstructions;
  std::set<AgentKit::AgentSkill::Source> skillSources;
  std::set<std::string> disabledSkillNames;
  bool allowReadOtherSessions = false;
  std::string externalToolsSignature;  // a change forces a new session
  bool planMode = false;
  std::optional<AgentKit::AgentPersona> persona;
  std::vector<AgentKit::AgentPersona> subAgents;
  bool delegation = false;
  AgentKit::DelegationLimits delegationLimits;
  std::optional<AgentKit::CommandToolLimit> commandTools;
  bool sandbox = false;
  bool sandboxBlocksNetwork = false;
  std::vector<AgentKit::AgentHook> hooks;
  std::vector<std::string> recognitionLanguages;
  AgentKit::AgentModelProfile profile;

  bool operator==(const AgentRunSettings&) const = default;
};

}  // namespace Orvane
