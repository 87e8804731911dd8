// The table of automation runs, `task_run`, made by the migration step
// "automation.v1", and a database opener that has the chat tables and it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <sql/Database.hpp>
#include <sql/Migrator.hpp>

namespace ChatKit::TaskRunMigrations {

inline constexpr std::string_view identifier = "automation.v1";

// Registers "automation.v1" (deferred foreign-key checks): the table and its
// three indexes.
void registerMigrations(sql::Migrator& migrator);

// In memory without a file; else at the file, whose folder is made first (a
// failure there throws). Foreign keys on, no busy timeout; the chat steps then
// "automation.v1" are applied.
sql::Database openDatabase(const std::optional<std::filesystem::path>& file = std::nullopt);

}  // namespace ChatKit::TaskRunMigrations
