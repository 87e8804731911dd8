// Delegation to sub-agents: what a child session knows of the session that
// handed it a task, the text that tells it it is a sub-agent, and the
// notices that explain why it worked on the session's model. The steps that
// need a session's configuration or events are in DelegationSteps.hpp.
#pragma once

#include <AgentKit/agents/AgentPersona.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace AgentKit::Delegation {

struct Parent {
  std::optional<AgentPersona> persona;  // the parent's persona, as its child sees it
  bool operator==(const Parent&) const = default;
};

// Appended to a sub-agent's system prompt after a blank line.
inline constexpr std::string_view subAgentPreamble =
    "You are a sub-agent: another agent handed you the task below and waits for your report.\n"
    "- Do only that task. Nobody can answer questions, so decide for yourself and say what you decided.\n"
    "- Work with tool calls until the task is finished. Do not describe a step: make the tool call.\n"
    "- Your last reply, after the work is done, is a short report: what you did, which files you changed, how you "
    "checked it, and anything you could not do.";

// The notices of the application's resolver after the plan chose an
// installed model, named by its display name.
std::string doesNotFitNotice(std::string_view name);
std::string loadFailedNotice(std::string_view name);

}  // namespace AgentKit::Delegation
