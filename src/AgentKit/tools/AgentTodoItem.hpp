// One item of an agent session's task checklist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace AgentKit {

struct AgentTodoItem {
  enum class Status { pending, inProgress, completed };

  std::string id;
  std::string content;
  Status status = Status::pending;

  // "pending", "in_progress", "completed": the JSON and model-facing form.
  static std::string_view rawValue(Status status);
  static std::optional<Status> statusFromRawValue(std::string_view text);

  bool operator==(const AgentTodoItem&) const = default;
};

}  // namespace AgentKit
