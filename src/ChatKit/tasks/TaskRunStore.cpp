/*
 * Keeps the history of runs and moves each one through its states. Every public operation takes
 * the mutex and then does its work in one read or write transaction. The state changes go through
 * `update`, which loads a run, lets a callback edit a copy and writes back the result, so the rule
 * that finished runs stay finished sits in one place. Bulk failing and clean-up work on the table
 * directly.
 */
#include <ChatKit/tasks/TaskRunStore.hpp>

#include <algorithm>
#include <chrono>

namespace ChatKit {
namespace {

// Runs with the same creation time are ordered by larger rowid first, which keeps the order of a
// limited list definite.
constexpr std::string_view newestFirst = "ORDER BY created_at DESC, rowid DESC LIMIT ?";

std::string statusText(TaskRun::Status status) { return std::string(OrvaneCore::rawValue(status)); }

}  // namespace

void TaskRunStore::insert(const TaskRun& run) {
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) { sql::insertRecord(c, run); });
}

std::optional<TaskRun> TaskRunStore::run(const UUID& id) {
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) { return sql::fetchRecord<TaskRun>(c, id); });
}

// A negative LIMIT means no limit in SQLite, so the value is raised to at least zero: -5 becomes 0
// and gives an empty list, not the whole table.
std::vector<TaskRun> TaskRunStore::recentRuns(std::int64_t limit) {
  std::lock_guard lock(mutex_);
  return db_.read(
      [&](sql::Connection& c) { return sql::fetchRecords<TaskRun>(c, newestFirst, std::max<std::int64_t>(limit, 0)); });
}

std::vector<TaskRun> TaskRunStore::runs(const UUID& automationID, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) {
    return sql::fetchRecords<TaskRun>(c, "WHERE automation_id = ? " + std::string(newestFirst), automationID,
                                      std::max<std::int64_t>(limit, 0));
  });
}

// Active covers queued, running and needsInput. If several such runs share the session, the newest
// wins.
std::optional<TaskRun> TaskRunStore::activeRun(const UUID& sessionID) {
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) -> std::optional<TaskRun> {
    auto runs = sql::fetchRecords<TaskRun>(
        c, "WHERE session_id = ? AND status NOT IN ('done', 'failed') ORDER BY created_at DESC, rowid DESC LIMIT 1",
        sessionID);
    if (runs.empty()) return std::nullopt;
    return runs.front();
  });
}

std::int64_t TaskRunStore::count(TaskRun::Status status) {
  std::lock_guard lock(mutex_);
  return db_.read([&](sql::Connection& c) {
    return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM task_run WHERE status = ?", statusText(status));
  });
}

// The callback runs with the mutex held and the write transaction open, so it should be brief and
// not call back into the store. An unknown id gives nullopt without calling it.
std::optional<TaskRun> TaskRunStore::update(const UUID& id, const std::function<void(TaskRun&)>& change) {
  std::lock_guard lock(mutex_);
  return db_.write([&](sql::Connection& c) -> std::optional<TaskRun> {
    auto stored = sql::fetchRecord<TaskRun>(c, id);
    if (!stored) return std::nullopt;
    TaskRun changed = *stored;
    change(changed);
    // A late markRunning on a done run leaves it done. Only the status is put back, and a change
    // between done and failed passes.
    if (stored->isFinished() && !changed.isFinished()) changed.status = stored->status;
    if (changed != *stored) sql::updateRecord(c, changed);
    return changed;
  });
}

// A run resumed after waiting keeps its first start time: started at 10:00 and resumed at 10:05,
// it still says 10:00. Without a session id the stored one stays.
std::optional<TaskRun> TaskRunStore::markRunning(const UUID& id, const std::optional<UUID>& sessionID, Date at) {
  return update(id, [&](TaskRun& r) {
    r.status = TaskRun::Status::running;
    if (sessionID) r.sessionID = sessionID;
    if (!r.startedAt) r.startedAt = at;
    r.waitingFor.reset();
  });
}

std::optional<TaskRun> TaskRunStore::markNeedsInput(const UUID& id, const std::string& waitingFor) {
  return update(id, [&](TaskRun& r) {
    r.status = TaskRun::Status::needsInput;
    r.waitingFor = waitingFor;
  });
}

std::optional<TaskRun> TaskRunStore::finish(const UUID& id, const std::optional<std::string>& error, Date at) {
  return update(id, [&](TaskRun& r) {
    // The presence of an error decides, not its text: an empty string still means failed.
    r.status = error ? TaskRun::Status::failed : TaskRun::Status::done;
    r.error = error;
    r.endedAt = at;
    r.waitingFor.reset();
  });
}

void TaskRunStore::setSummary(const UUID& id, const std::optional<std::string>& summary) {
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) { c.execute("UPDATE task_run SET summary = ? WHERE id = ?", summary, id); });
}

// Does not call `update`, which would lock the mutex again. Returns the runs as changed, so the
// caller sees which ones were failed.
std::vector<TaskRun> TaskRunStore::failUnfinished(const std::string& error, Date at) {
  std::lock_guard lock(mutex_);
  return db_.write([&](sql::Connection& c) {
    auto runs = sql::fetchRecords<TaskRun>(c, "WHERE status NOT IN ('done', 'failed')");
    for (auto& r : runs) {
      r.status = TaskRun::Status::failed;
      r.error = error;
      r.endedAt = at;
      r.waitingFor.reset();
      sql::updateRecord(c, r);
    }
    return runs;
  });
}

void TaskRunStore::deleteRun(const UUID& id) {
  std::lock_guard lock(mutex_);
  db_.write([&](sql::Connection& c) { c.execute("DELETE FROM task_run WHERE id = ?", id); });
}

std::int64_t TaskRunStore::deleteFinished() {
  std::lock_guard lock(mutex_);
  return db_.write([&](sql::Connection& c) {
    c.execute("DELETE FROM task_run WHERE status IN ('done', 'failed')");
    // Read straight after the DELETE, inside the same transaction, so the count belongs to that
    // statement.
    return c.changes();
  });
}

// Two limits apply in turn, both by creation time: age first, then number. If the cap were 3 and 5
// finished runs survived the age limit, the 2 oldest would go. The inner status filter keeps
// unfinished runs from using up places under the cap.
void TaskRunStore::prune(Date now) {
  std::lock_guard lock(mutex_);
  Date cutoff = now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(retentionSeconds));
  db_.write([&](sql::Connection& c) {
    c.execute("DELETE FROM task_run WHERE status IN ('done', 'failed') AND created_at < ?", cutoff);
    c.execute(
        "DELETE FROM task_run WHERE status IN ('done', 'failed') AND id NOT IN (\n"
        "  SELECT id FROM task_run WHERE status IN ('done', 'failed') ORDER BY created_at DESC LIMIT ?\n)",
        maxFinishedRuns);
  });
}

}  // namespace ChatKit
