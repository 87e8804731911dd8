#include <Orvane/launch/AppDatabase.hpp>

#include <sql/Error.hpp>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/KnowledgeMigrations.hpp>
#include <ChatKit/tasks/TaskRunMigrations.hpp>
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

namespace {

// SQLite's primary result codes of a damaged file and of one that is no database.
constexpr int sqliteCorrupt = 11;
constexpr int sqliteNotADatabase = 26;

sql::Database openAndMigrate(const std::filesystem::path& file) {
  sql::DatabaseOptions options;
  options.busyTimeout = std::chrono::seconds(5);
  auto db = sql::Database::open(file, options);
  appDatabaseMigrator().migrate(db);
  return db;
}

}  // namespace

sql::Database openAppDatabase(const std::filesystem::path& file, const sys::StoreFileReporting& reporting) {
  if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path());
  try {
    return openAndMigrate(file);
  } catch (const sql::Error& e) {
    // Only damage sets the file aside: a locked or unwritable database, or
    // a full disk, stays where it is for the next launch.
    if (e.primaryCode() != sqliteCorrupt && e.primaryCode() != sqliteNotADatabase) throw;
    if (!sys::setAsideDamagedFile(file, e.what(), reporting, {"-wal", "-shm"})) throw;
  }
  return openAndMigrate(file);
}

}  // namespace Orvane
