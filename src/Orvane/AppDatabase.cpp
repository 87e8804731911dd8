/*
 * Gathers the migrations of several kits into one migrator and runs it each time the database is
 * opened, so a caller gets a handle only after its schema is up to date.
 */
#include <Orvane/AppDatabase.hpp>

#include <ChatKit/ChatMigrations.hpp>
#include <ChatKit/KnowledgeMigrations.hpp>
#include <ChatKit/TaskRunMigrations.hpp>
#include <ChatKit/memory/MemoryMigrations.hpp>
#include <DownloadKit/DownloadMigrations.hpp>
#include <StorageKit/LocalModel.hpp>

namespace Orvane {

sql::Migrator appDatabaseMigrator() {
  sql::Migrator migrator;
  ChatKit::ChatMigrations::registerMigrations(migrator);
  StorageKit::LibraryMigrations::registerMigrations(migrator);
  DownloadKit::DownloadMigrations::registerMigrations(migrator);
  ChatKit::MemoryMigrations::registerMigrations(migrator);
  ChatKit::KnowledgeMigrations::registerMigrations(migrator);
  ChatKit::TaskRunMigrations::registerMigrations(migrator);
  return migrator;
}

sql::Database openAppDatabase(const std::filesystem::path& file) {
  // A bare file name such as "app.db" has an empty parent path, which names no folder to create.
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path());
  sql::DatabaseOptions options;
  options.busyTimeout = std::chrono::seconds(5);
  auto db = sql::Database::open(file, options);
  // Runs before the handle is returned, so a migration that throws leaves the caller without a
  // database.
  appDatabaseMigrator().migrate(db);
  return db;
}

}  // namespace Orvane
