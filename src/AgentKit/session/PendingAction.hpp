// An action that needs the user's consent, and the user's answer.
#pragma once

#include <AgentKit/edits/PlannedWrite.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace AgentKit {

struct PendingAction {
  struct Command {
    std::string command;
    std::string cwd;
    bool operator==(const Command&) const = default;
  };
  struct ExternalTool {
    std::string name;
    std::string displayName;
    std::string arguments;
    bool operator==(const ExternalTool&) const = default;
  };
  using Kind = std::variant<PlannedWrite, Command, ExternalTool>;

  std::string callID;
  Kind kind;
  std::vector<std::string> warnings;
  std::optional<std::string> origin;  // the sub-agent that asks; absent for the session itself
  std::string tool;                   // filled in by the session just before asking

  bool operator==(const PendingAction&) const = default;
};

enum class ApprovalAnswer { approve, approveAll, alwaysAllow, skip };

}  // namespace AgentKit
