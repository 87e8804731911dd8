/*
 * Moves a run between its object form, a database row and a JSON object. The constructor takes
 * what is known at creation; both readers then fill in the optional fields that appear as a run
 * proceeds. Status travels as its raw text in both stored forms, and unknown text is refused
 * rather than replaced by a default. A new field has to be added to each conversion as well as to
 * the header's column list.
 */
#include <ChatKit/tasks/TaskRun.hpp>

namespace ChatKit {

TaskRun::TaskRun(UUID id, UUID automationID, std::string automationName, std::string triggerKind,
                 std::string actionKind, std::string prompt, Status status, Date createdAt)
    : id(id),
      automationID(automationID),
      automationName(std::move(automationName)),
      triggerKind(std::move(triggerKind)),
      actionKind(std::move(actionKind)),
      status(status),
      prompt(std::move(prompt)),
      createdAt(createdAt) {}

// The order has to match `columns` in the header, since values carry no names: session_id comes
// sixth and status seventh, although the constructor takes neither in that position.
std::vector<sql::Value> TaskRun::rowValues() const {
  return sql::makeArguments(id, automationID, automationName, triggerKind, actionKind, sessionID,
                            std::string(OrvaneCore::rawValue(status)), prompt, createdAt, startedAt, endedAt, summary,
                            error, waitingFor);
}

// Status is decoded before the object is built because the constructor needs a valid one; the
// message quotes the rejected text.
TaskRun TaskRun::fromRow(const sql::Row& row) {
  auto statusText = row.get<std::string>("status");
  auto status = OrvaneCore::fromRawValue<Status>(statusText);
  if (!status) throw sql::DecodeError("column \"status\": unknown run status \"" + statusText + "\"");
  TaskRun run(row.get<UUID>("id"), row.get<UUID>("automation_id"), row.get<std::string>("automation_name"),
              row.get<std::string>("trigger_kind"), row.get<std::string>("action_kind"), row.get<std::string>("prompt"),
              *status, row.get<Date>("created_at"));
  run.sessionID = row.get<std::optional<UUID>>("session_id");
  run.startedAt = row.get<std::optional<Date>>("started_at");
  run.endedAt = row.get<std::optional<Date>>("ended_at");
  run.summary = row.get<std::optional<std::string>>("summary");
  run.error = row.get<std::optional<std::string>>("error");
  run.waitingFor = row.get<std::optional<std::string>>("waiting_for");
  return run;
}

JSON toJSON(const TaskRun& r, const JSONEncoder& e) {
  using RecordCoding::put;
  JSON j = JSON::object();
  put(j, "id", r.id, e);
  put(j, "automation_id", r.automationID, e);
  put(j, "automation_name", r.automationName, e);
  put(j, "trigger_kind", r.triggerKind, e);
  put(j, "action_kind", r.actionKind, e);
  put(j, "session_id", r.sessionID, e);
  j["status"] = std::string(OrvaneCore::rawValue(r.status));
  put(j, "prompt", r.prompt, e);
  put(j, "created_at", r.createdAt, e);
  put(j, "started_at", r.startedAt, e);
  put(j, "ended_at", r.endedAt, e);
  put(j, "summary", r.summary, e);
  put(j, "error", r.error, e);
  put(j, "waiting_for", r.waitingFor, e);
  return j;
}

// Assigns field by field, so a throw part way leaves the earlier fields already overwritten. The
// type has no default constructor, so the caller supplies an existing run.
void fromJSON(const JSON& j, const JSONDecoder& d, TaskRun& r) {
  using RecordCoding::optional;
  using RecordCoding::required;
  r.id = required<UUID>(j, "id", d);
  r.automationID = required<UUID>(j, "automation_id", d);
  r.automationName = required<std::string>(j, "automation_name", d);
  r.triggerKind = required<std::string>(j, "trigger_kind", d);
  r.actionKind = required<std::string>(j, "action_kind", d);
  r.sessionID = optional<UUID>(j, "session_id", d);
  // A missing key is reported apart from a value that is present but cannot be decoded.
  const JSON* status = RecordCoding::member(j, "status");
  if (status == nullptr) throw OrvaneCore::DecodingError::keyNotFound("status");
  r.status = OrvaneCore::decodeRawValue<TaskRun::Status>(*status);
  r.prompt = required<std::string>(j, "prompt", d);
  r.createdAt = required<Date>(j, "created_at", d);
  r.startedAt = optional<Date>(j, "started_at", d);
  r.endedAt = optional<Date>(j, "ended_at", d);
  r.summary = optional<std::string>(j, "summary", d);
  r.error = optional<std::string>(j, "error", d);
  r.waitingFor = optional<std::string>(j, "waiting_for", d);
}

}  // namespace ChatKit
