// The table of model downloads, `download`, made by the migration step
// "download.v1" in the application's database, and beside it, from
// "download.v2", `download_set_aside`: rows that could not be read, kept with
// the reason and the time they were set aside.
#pragma once

#include <string_view>

#include <sql/Migrator.hpp>

namespace DownloadKit::DownloadMigrations {

inline constexpr std::string_view identifier = "download.v1";
inline constexpr std::string_view setAsideIdentifier = "download.v2";

// Registers "download.v1" (the table and its one index on (state,
// created_at)) and "download.v2" (the table of set-aside rows).
void registerMigrations(sql::Migrator& migrator);

}  // namespace DownloadKit::DownloadMigrations
