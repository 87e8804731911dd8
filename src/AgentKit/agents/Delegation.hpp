// What a child session knows of the session that handed it a task.
#pragma once

#include <AgentKit/agents/AgentPersona.hpp>

#include <optional>

namespace AgentKit::Delegation {

struct Parent {
  std::optional<AgentPersona> persona;  // the parent's persona, as its child sees it
  bool operator==(const Parent&) const = default;
};

}  // namespace AgentKit::Delegation
