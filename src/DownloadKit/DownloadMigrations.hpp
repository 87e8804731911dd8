// The table of model downloads, `download`, made by the migration step
// "download.v1" in the application's database.
#pragma once

#include <string_view>

#include <sql/Migrator.hpp>

namespace DownloadKit::DownloadMigrations {

inline constexpr std::string_view identifier = "download.v1";

// Registers "download.v1": the table and its one index on (state, created_at).
void registerMigrations(sql::Migrator& migrator);

}  // namespace DownloadKit::DownloadMigrations
