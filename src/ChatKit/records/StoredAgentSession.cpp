/*
 * Maps one session record to and from a table row and a JSON object, field by field. Unset
 * optionals are left out of the JSON and read back as unset from a missing or null key; in a row
 * the last four columns may be NULL or absent.
 */
#include <ChatKit/records/StoredAgentSession.hpp>

namespace ChatKit {

// The values carry no names, so their order must stay that of `columns`.
std::vector<sql::Value> StoredAgentSession::rowValues() const {
  return sql::makeArguments(id, threadID, projectRoot, permissionMode, createdAt, endedAt, todo, shellMode, planState);
}

StoredAgentSession StoredAgentSession::fromRow(const sql::Row& row) {
  using RecordCoding::optionalColumn;
  // Aggregate initialisation goes by position: swapping two fields of the same type, such as
  // project_root and permission_mode, would still compile and fill the wrong members.
  return StoredAgentSession{row.get<UUID>("id"),
                            row.get<UUID>("thread_id"),
                            row.get<std::string>("project_root"),
                            row.get<std::string>("permission_mode"),
                            row.get<Date>("created_at"),
                            optionalColumn<Date>(row, "ended_at"),
                            optionalColumn<std::string>(row, "todo"),
                            optionalColumn<std::string>(row, "shell_mode"),
                            optionalColumn<std::string>(row, "plan_state")};
}

JSON toJSON(const StoredAgentSession& s, const JSONEncoder& e) {
  using RecordCoding::put;
  JSON j = JSON::object();
  put(j, "id", s.id, e);
  put(j, "thread_id", s.threadID, e);
  put(j, "project_root", s.projectRoot, e);
  put(j, "permission_mode", s.permissionMode, e);
  put(j, "created_at", s.createdAt, e);
  put(j, "ended_at", s.endedAt, e);
  // The to-do list goes out as a string that holds JSON, not as a nested array.
  put(j, "todo", s.todo, e);
  put(j, "shell_mode", s.shellMode, e);
  put(j, "plan_state", s.planState, e);
  return j;
}

void fromJSON(const JSON& j, const JSONDecoder& d, StoredAgentSession& s) {
  using RecordCoding::optional;
  using RecordCoding::required;
  s.id = required<UUID>(j, "id", d);
  s.threadID = required<UUID>(j, "thread_id", d);
  s.projectRoot = required<std::string>(j, "project_root", d);
  s.permissionMode = required<std::string>(j, "permission_mode", d);
  s.createdAt = required<Date>(j, "created_at", d);
  // From here on a missing key clears the field, so an earlier value in `s` does not survive.
  s.endedAt = optional<Date>(j, "ended_at", d);
  s.todo = optional<std::string>(j, "todo", d);
  s.shellMode = optional<std::string>(j, "shell_mode", d);
  s.planState = optional<std::string>(j, "plan_state", d);
}

}  // namespace ChatKit
