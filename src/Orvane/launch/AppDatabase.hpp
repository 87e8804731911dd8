// The application's one database file, "orvane.sqlite" in the data folder:
// opened once at launch with its schema brought up to date by one migrator
// that every store's steps share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sql/Database.hpp>
#include <sql/Migrator.hpp>
#include <sys/StoreFile.hpp>

namespace Orvane {

// The file's name in the application's data folder.
inline constexpr const char* appDatabaseFileName = "orvane.sqlite";

// The migrator with every store's steps in the order that is part of the
// file format: "chat.v1" to "chat.v13", "library.v1", "library.v2",
// "download.v1", "download.v2", "knowledge.v1", then "automation.v1". (The memory step joins
// before "knowledge.v1" when its store exists; a file opened earlier gets the
// missing steps at its next open, since every unrecorded step runs.)
sql::Migrator appDatabaseMigrator();

// Creates the file's folder (with its parents), opens the file (created when
// missing: WAL, foreign keys on, a statement waits up to 5 s for another
// connection's lock) and applies every step not yet recorded, in order.
// Throws std::filesystem::filesystem_error when the folder cannot be made,
// and the database's errors unchanged; a failing step is rolled back, the
// steps before it stay applied. A file that is not a database, or whose
// database is damaged, is set aside with its journal files and reported
// (sys::setAsideDamagedFile), and a new database takes its place.
sql::Database openAppDatabase(const std::filesystem::path& file, const sys::StoreFileReporting& reporting = {});

}  // namespace Orvane
