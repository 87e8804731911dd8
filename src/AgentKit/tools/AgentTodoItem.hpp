// One item of an agent session's task checklist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct AgentTodoItem {
  enum class Status { pending, inProgress, completed };

  std::string id;
  std::string content;
  Status status = Status::pending;

  // "pending", "in_progress", "completed": the JSON and model-facing form.
  static std::string_view rawValue(Status status);
  static std::optional<Status> statusFromRawValue(std::string_view text);

  // The stored text of a todo list: a compact JSON array of objects with
  // sorted keys and "/" unescaped; absent for an empty list.
  static std::optional<std::string> encodeList(const std::vector<AgentTodoItem>& items);
  // Reads the stored text back; anything malformed gives an empty list.
  static std::vector<AgentTodoItem> decodeList(const std::optional<std::string>& text);

  bool operator==(const AgentTodoItem&) const = default;
};

}  // namespace AgentKit
