// One run of an automation: what started it, what it does, where it stands and
// how it ended. The row of table `task_run`, under the same keys in its JSON
// form (unset values left out).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct TaskRun {
  enum class Status { queued, running, needsInput, done, failed };

  UUID id;
  UUID automationID;
  std::string automationName;
  std::string triggerKind;        // free text
  std::string actionKind;         // free text
  std::optional<UUID> sessionID;  // the chat thread the run executes in, once known
  Status status = Status::queued;
  std::string prompt;
  Date createdAt;
  std::optional<Date> startedAt;
  std::optional<Date> endedAt;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::string> waitingFor;

  TaskRun(UUID id, UUID automationID, std::string automationName, std::string triggerKind, std::string actionKind,
          std::string prompt, Status status = Status::queued, Date createdAt = std::chrono::system_clock::now());

  // Done and failed runs are finished.
  static bool isFinished(Status status) { return status == Status::done || status == Status::failed; }
  bool isFinished() const { return isFinished(status); }

  bool operator==(const TaskRun&) const = default;

  // Record of table `task_run`.
  static constexpr std::string_view tableName = "task_run";
  static constexpr std::array<std::string_view, 14> columns{
      "id",     "automation_id", "automation_name", "trigger_kind", "action_kind", "session_id", "status",
      "prompt", "created_at",    "started_at",      "ended_at",     "summary",     "error",      "waiting_for"};
  std::vector<sql::Value> rowValues() const;
  // A status text other than the five raw values fails with sql::DecodeError.
  static TaskRun fromRow(const sql::Row& row);
};

JSON toJSON(const TaskRun& run, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, TaskRun& run);

}  // namespace ChatKit

template <>
struct OrvaneCore::RawValues<ChatKit::TaskRun::Status> {
  static constexpr std::string_view typeName = "Status";
  static constexpr std::array<std::pair<ChatKit::TaskRun::Status, std::string_view>, 5> table{{
      {ChatKit::TaskRun::Status::queued, "queued"},
      {ChatKit::TaskRun::Status::running, "running"},
      {ChatKit::TaskRun::Status::needsInput, "needsInput"},
      {ChatKit::TaskRun::Status::done, "done"},
      {ChatKit::TaskRun::Status::failed, "failed"},
  }};
};

template <>
struct std::hash<ChatKit::TaskRun> {
  std::size_t operator()(const ChatKit::TaskRun& r) const {
    return ChatKit::RecordCoding::hashFields(r.id, r.automationID, r.automationName, r.triggerKind, r.actionKind,
                                             r.sessionID, r.status, r.prompt, r.createdAt, r.startedAt, r.endedAt,
                                             r.summary, r.error, r.waitingFor);
  }
};
