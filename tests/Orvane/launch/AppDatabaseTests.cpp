// The application's database file: its folder, its migrations in order, and
// how long a statement waits for another connection's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <ChatKit/store/ChatMigrations.hpp>
#include <StorageKit/LocalModel.hpp>
#include <sql/Error.hpp>

#include <Orvane/launch/AppDatabase.hpp>

#include "support/TempDirectory.hpp"

namespace {

// Lists 20 steps: 13 for the chat, then 7 for the other parts. The tests compare the whole list,
// so a new migration has to be added here at its place in the order.
std::vector<std::string> expectedAppSteps() {
  std::vector<std::string> steps;
  for (int v = 1; v <= 13; ++v) steps.push_back("chat.v" + std::to_string(v));
  for (const char* s :
       {"library.v1", "library.v2", "download.v1", "download.v2", "memory.v1", "knowledge.v1", "automation.v1"})
    steps.emplace_back(s);
  return steps;
}

TEST(AppDatabase, AFreshFolderGetsEveryStepInOrderAndAReopenRunsNone) {
  TestSupport::TempDirectory folder;
  // Neither `data` nor `orvane` exists yet, so opening has to create both folders.
  auto file = folder.path() / "data" / "orvane" / "orvane.sqlite";
  {
    auto db = Orvane::openAppDatabase(file);
    EXPECT_EQ(Orvane::appDatabaseMigrator().appliedIdentifiers(db), expectedAppSteps());
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  // The first database went out of scope above, so this opens the file anew; a step run twice
  // would show in the list.
  auto again = Orvane::openAppDatabase(file);
  EXPECT_EQ(Orvane::appDatabaseMigrator().appliedIdentifiers(again), expectedAppSteps());
  auto tables = again.read([](sql::Connection& c) {
    return c.fetchValue<std::int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('thread', 'local_model', 'download', "
        "'task_run', 'knowledge_thread', 'memory_item', 'memory_cursor', 'memory_stat')");
  });
  // The query names eight tables, so a count of 8 means that none is missing.
  EXPECT_EQ(tables, 8);
}

TEST(AppDatabase, AnOlderFileGetsOnlyTheMissingSteps) {
  TestSupport::TempDirectory folder;
  auto file = folder.path() / "orvane.sqlite";
  {
    // Builds a file that knows just the chat and library steps, which come first in the full
    // order.
    sql::Migrator older;
    ChatKit::ChatMigrations::registerMigrations(older);
    StorageKit::LibraryMigrations::registerMigrations(older);
    older.migrate(sql::Database::open(file));
  }
  auto db = Orvane::openAppDatabase(file);
  EXPECT_EQ(Orvane::appDatabaseMigrator().appliedIdentifiers(db), expectedAppSteps());
}

TEST(AppDatabase, AStatementWaitsFiveSecondsForAnotherConnectionsLock) {
  TestSupport::TempDirectory folder;
  auto file = folder.path() / "orvane.sqlite";
  auto db = Orvane::openAppDatabase(file);
  auto insert = [&] { db.write([](sql::Connection& c) { c.execute("INSERT INTO task_run_probe VALUES (1)"); }); };
  db.write([](sql::Connection& c) { c.execute("CREATE TABLE task_run_probe (x INTEGER)"); });

  // Released after a moment: the statement waits and goes through.
  {
    // `BEGIN IMMEDIATE` takes the write lock at once, without needing a write.
    sql::Connection holder(file.string());
    holder.executeScript("BEGIN IMMEDIATE");
    // The commit needs its own thread because `insert` blocks this one. 300 ms is well inside the
    // five seconds.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.executeScript("COMMIT");
    });
    EXPECT_NO_THROW(insert());
    // Joined before the thread and `holder` go out of scope, since destroying a joinable thread
    // ends the program.
    release.join();
  }

  // Held throughout: it fails as busy after the timeout.
  sql::Connection holder(file.string());
  holder.executeScript("BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(insert(), sql::BusyError);
  // Half a second below the nominal wait leaves slack for timing, yet still rules out an immediate
  // failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  holder.executeScript("ROLLBACK");
}

TEST(AppDatabase, AFolderThatCannotBeMadeFailsWithTheFileSystemError) {
  TestSupport::TempDirectory folder;
  std::ofstream(folder.path() / "occupied") << "a file, not a folder";
  // `occupied` is a regular file, so no folder can be made beneath it, and the error must surface
  // before SQLite is involved.
  EXPECT_THROW(Orvane::openAppDatabase(folder.path() / "occupied" / "orvane" / "orvane.sqlite"),
               std::filesystem::filesystem_error);
}

}  // namespace
