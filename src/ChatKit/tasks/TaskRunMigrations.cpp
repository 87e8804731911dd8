/*
 * Defines the `task_run` table and opens a database in which the chat tables and this one live
 * side by side. Opening picks memory or a file, registers both sets of steps on one migrator, then
 * applies them.
 */
#include <ChatKit/tasks/TaskRunMigrations.hpp>

#include <chrono>
#include <string>

#include <ChatKit/store/ChatMigrations.hpp>

namespace ChatKit::TaskRunMigrations {
namespace {

// The second index serves lookups by automation sorted by creation time, the third lookups by
// session. The table keeps its implicit rowid, which the store's queries use to break ties.
constexpr std::string_view v1 = R"sql(
CREATE TABLE task_run (
  id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL,
  automation_name TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  action_kind TEXT NOT NULL,
  -- No foreign key: with history off the chat is kept in memory only, not in `thread`.
  session_id TEXT,
  status TEXT NOT NULL,
  prompt TEXT NOT NULL,
  created_at REAL NOT NULL,
  started_at REAL,
  ended_at REAL,
  summary TEXT,
  error TEXT,
  waiting_for TEXT
);
CREATE INDEX task_run_created ON task_run (created_at);
CREATE INDEX task_run_automation ON task_run (automation_id, created_at);
CREATE INDEX task_run_session ON task_run (session_id);
)sql";

}  // namespace

void registerMigrations(sql::Migrator& migrator) {
  migrator.registerMigration(std::string(identifier), [](sql::Connection& c) { c.executeScript(v1); });
}

sql::Database openDatabase(const std::optional<std::filesystem::path>& file) {
  sql::DatabaseOptions options;
  options.busyTimeout = std::chrono::milliseconds(0);
  auto db = [&] {
    if (!file) return sql::Database::openInMemory(options);
    // A bare name such as "runs.db" has no parent path, so folder creation is skipped;
    // "data/runs.db" makes "data".
    if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path());
    return sql::Database::open(*file, options);
  }();
  sql::Migrator migrator;
  ChatMigrations::registerMigrations(migrator);
  registerMigrations(migrator);
  migrator.migrate(db);
  return db;
}

}  // namespace ChatKit::TaskRunMigrations
