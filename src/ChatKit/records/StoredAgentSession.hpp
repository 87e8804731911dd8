// The stored record of one coding-agent session of a thread: where the agent
// works, its permission and shell modes, its to-do list (JSON text, kept as
// given) and plan state, and when it started and ended. The row of table
// `agent_session`, under the same keys in its JSON form.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct StoredAgentSession {
  UUID id;
  UUID threadID;
  std::string projectRoot;     // a plain path, not tied to the project row
  std::string permissionMode;  // "ask", "auto" or "modelDecides"
  Date createdAt;
  std::optional<Date> endedAt;           // unset while the session is open
  std::optional<std::string> todo;       // JSON array of to-do items; unset when empty
  std::optional<std::string> shellMode;  // "off", "ask", "auto_review" or "allow_all"
  std::optional<std::string> planState;  // "planning" or "ready"; unset when plan mode is off

  bool operator==(const StoredAgentSession&) const = default;

  // Record of table `agent_session`.
  static constexpr std::string_view tableName = "agent_session";
  static constexpr std::array<std::string_view, 9> columns{"id",         "thread_id", "project_root", "permission_mode",
                                                           "created_at", "ended_at",  "todo",         "shell_mode",
                                                           "plan_state"};
  std::vector<sql::Value> rowValues() const;
  static StoredAgentSession fromRow(const sql::Row& row);
};

JSON toJSON(const StoredAgentSession& s, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, StoredAgentSession& s);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::StoredAgentSession> {
  std::size_t operator()(const ChatKit::StoredAgentSession& s) const {
    return ChatKit::RecordCoding::hashFields(s.id, s.threadID, s.projectRoot, s.permissionMode, s.createdAt, s.endedAt,
                                             s.todo, s.shellMode, s.planState);
  }
};
