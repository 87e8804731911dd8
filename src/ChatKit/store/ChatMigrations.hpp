// The chat tables of the application database (thread, message with its
// full-text index message_fts, attachment, agent_session, checkpoint, project)
// and the thirteen migration steps "chat.v1" to "chat.v13" that build them.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sql/Connection.hpp>
#include <sql/Database.hpp>
#include <sql/Migrator.hpp>

namespace ChatKit::ChatMigrations {

// The step identifiers, in the order they are applied.
inline constexpr std::array<std::string_view, 13> identifiers{"chat.v1",  "chat.v2",  "chat.v3", "chat.v4", "chat.v5",
                                                              "chat.v6",  "chat.v7",  "chat.v8", "chat.v9", "chat.v10",
                                                              "chat.v11", "chat.v12", "chat.v13"};

// Appends every chat step, in order, to the application's migrator, each with
// deferred foreign-key checks (the rebuild of "chat.v9" needs them).
void registerMigrations(sql::Migrator& migrator);

// Runs the body of one step on the step's connection: its SQL script, and for
// "chat.v3" the project back-fill after it. Throws sql::Error for an unknown
// identifier. Migrators call it; it is public so that a database can be built
// at any earlier step.
void applyStep(sql::Connection& c, std::string_view identifier);

// Part of "chat.v3": makes one project per folder that is the root of some
// thread's latest agent session, and files each such thread under it.
void backfillProjects(sql::Connection& c);

// A project's name made from its folder: the last component of the path read
// as a folder (a trailing "/" does not count), or the whole path when that
// component is empty.
std::string defaultProjectName(std::string_view rootPath);

// Opens a database that holds the chat tables alone, migrated to the last
// step: in memory when no file is given, else at the file, whose folder is
// created first (a failure there throws std::filesystem::filesystem_error).
sql::Database openDatabase(const std::optional<std::filesystem::path>& file = std::nullopt);

}  // namespace ChatKit::ChatMigrations
