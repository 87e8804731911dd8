// The history of automation runs in table `task_run`: reads, status changes
// that never reopen a finished run, and pruning of old finished runs.
// Operations run one at a time, each in one access of the database.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sql/Database.hpp>

#include <ChatKit/tasks/TaskRun.hpp>

namespace ChatKit {

class TaskRunStore {
 public:
  // Finished runs are kept this long, and at most this many of them.
  static constexpr double retentionSeconds = 2'592'000;  // 30 days
  static constexpr std::int64_t maxFinishedRuns = 500;

  explicit TaskRunStore(sql::Database db) : db_(std::move(db)) {}

  // Fails (primary key) for an id already stored.
  void insert(const TaskRun& run);
  std::optional<TaskRun> run(const UUID& id);
  // Newest first (created_at, then insertion order); a negative limit counts as 0.
  std::vector<TaskRun> recentRuns(std::int64_t limit);
  std::vector<TaskRun> runs(const UUID& automationID, std::int64_t limit);
  // The newest unfinished run of the thread.
  std::optional<TaskRun> activeRun(const UUID& sessionID);
  std::int64_t count(TaskRun::Status status);

  // Reads, changes and writes back one run in one transaction; a finished run
  // keeps a finished status (done and failed may swap), while the rest of the
  // change applies. Writes only what differs. The run as changed, or nothing
  // for an unknown id.
  std::optional<TaskRun> update(const UUID& id, const std::function<void(TaskRun&)>& change);
  // Running; the session when given; startedAt only when unset; waitingFor cleared.
  std::optional<TaskRun> markRunning(const UUID& id, const std::optional<UUID>& sessionID, Date at);
  std::optional<TaskRun> markNeedsInput(const UUID& id, const std::string& waitingFor);
  // Failed with the error when one is given, else done; endedAt set; waitingFor cleared.
  std::optional<TaskRun> finish(const UUID& id, const std::optional<std::string>& error, Date at);
  void setSummary(const UUID& id, const std::optional<std::string>& summary);
  // Every unfinished run becomes failed with the error; the changed runs.
  std::vector<TaskRun> failUnfinished(const std::string& error, Date at);
  void deleteRun(const UUID& id);
  // The number of finished runs deleted.
  std::int64_t deleteFinished();
  // Deletes finished runs older than the retention time, then all but the
  // newest maxFinishedRuns finished ones. Unfinished runs stay.
  void prune(Date now);

 private:
  sql::Database db_;
  std::mutex mutex_;
};

}  // namespace ChatKit
