// The steps of one delegation: the sub-agent's configuration derived from its
// parent's, the progress lines the parent's transcript shows, the files the
// sub-agent changed, and the report the parent's tool call returns.
#pragma once

#include <AgentKit/agents/Delegation.hpp>
#include <AgentKit/session/AgentEvent.hpp>
#include <AgentKit/session/AgentSessionConfiguration.hpp>
#include <AgentKit/session/TurnEnd.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace AgentKit {
class ExternalToolProvider;
}

namespace AgentKit::Delegation {

// Shared by the parent's delegate call and the sub-agent's event handler;
// every read or change happens under `lock`, which is never held while
// calling out.
struct Progress {
  std::mutex lock;
  std::map<std::string, ToolInvocation> running;  // started built-in calls by id
  std::vector<std::string> paths;                 // changed files, each once, in order of first change

  std::vector<std::string> changedPaths() {
    std::lock_guard guard(lock);
    return paths;
  }
};

AgentSessionConfiguration childConfiguration(const AgentSessionConfiguration& parent,
                                             const std::optional<AgentPersona>& persona,
                                             const std::optional<SubAgentModel>& model,
                                             std::shared_ptr<ExternalToolProvider> externalTools);

// Updates the progress and gives the line to show the parent, if any.
std::optional<std::string> progressLine(const AgentEvent& event, Progress& progress);
// The call's short description for progress lines.
std::string callLabel(const ToolInvocation& call);
// The project files a successful call changed, from the call and its result.
std::vector<std::string> changedPaths(const ToolInvocation& call, std::string_view output);
std::string report(const std::optional<std::string>& agent, std::string_view reply,
                   const std::vector<std::string>& changedFiles, const TurnEnd& end,
                   const std::optional<std::string>& model, const std::optional<std::string>& notice);

}  // namespace AgentKit::Delegation
