#include <AgentKit/tools/AgentTodoItem.hpp>

namespace AgentKit {

std::string_view AgentTodoItem::rawValue(Status status) {
  switch (status) {
    case Status::pending: return "pending";
    case Status::inProgress: return "in_progress";
    case Status::completed: return "completed";
  }
  return {};
}

std::optional<AgentTodoItem::Status> AgentTodoItem::statusFromRawValue(std::string_view text) {
  if (text == "pending") return Status::pending;
  if (text == "in_progress") return Status::inProgress;
  if (text == "completed") return Status::completed;
  return std::nullopt;
}

}  // namespace AgentKit
