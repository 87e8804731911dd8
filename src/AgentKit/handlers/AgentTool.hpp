// One group of the agent's tools as the session runs them: the built-in tools
// the group serves and what the session may do with each, the schema a step
// offers the model, and the run of one call with its tool context. The
// read-only groups also answer a lookup on copies of the session's file, git
// and skill tools; a lookup touches no session state, so several of one reply
// may run at once off the session.
#pragma once

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/git/GitInfo.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <AgentKit/tools/AgentToolName.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <EngineKit/JSONValue.hpp>

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <set>
#include <span>
#include <string>
#include <vector>

namespace AgentKit {

class ToolContext;

// What the session may do with calls of one built-in tool.
struct ToolTraits {
  // Read-only: may run with the other lookups of a reply at once.
  bool lookup = false;
  // May run while plan mode is on.
  bool inPlanMode = false;
  // Asks the user in its own approval flow, so a tool rule "ask" is not put
  // to the user a second time before the call runs.
  bool asksItself = false;
  bool operator==(const ToolTraits&) const = default;
};

// What a step's tool schemas depend on: the required `risk` argument of the
// changing tools, and the user's agents that explore and delegate name.
struct ToolOffer {
  bool withRisk = false;
  std::vector<AgentPersona> subAgents;
};

// Copies of the session's tools that one lookup works on, off the session.
struct LookupTools {
  FileTools files;
  GitInfo git;
  SkillRegistry skills;
  std::set<std::string> unavailableSkillTools;
  FileTools::Progress progress;
  // A search ends when this runs out or when the task is cancelled.
  conc::Duration searchTime = SearchBudget::longest;
};

class AgentTool {
 public:
  struct Entry {
    AgentToolName name;
    ToolTraits traits;
  };

  virtual ~AgentTool() = default;

  // The built-in tools this group serves; none for the tools the application lends.
  virtual std::span<const Entry> entries() const = 0;
  // The function schema of one of them for a step; the plain built-in one
  // unless the group says otherwise.
  virtual EngineKit::JSONValue schema(AgentToolName tool, const ToolOffer& offer) const;
  // Runs the context's call, reports its result and gives the text for the
  // model. A ToolCallError it throws is reported as the call's failure.
  virtual conc::Task<std::string> run(ToolContext& context) const = 0;
  // One read-only lookup of this group; "… cannot run here." for any other
  // invocation. Fails with ToolCallError.
  virtual conc::Task<std::string> lookup(ToolInvocation invocation, LookupTools tools) const;
};

}  // namespace AgentKit
