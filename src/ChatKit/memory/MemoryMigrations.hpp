// The memory tables of the application database, made by the migration step
// "memory.v1": the notes, their full-text index kept current by triggers, the
// per-chat extraction cursors and the memory counters.
#pragma once

#include <string_view>

#include <sql/Migrator.hpp>

namespace ChatKit::MemoryMigrations {

inline constexpr std::string_view identifier = "memory.v1";

// Registers "memory.v1". The tables refer to chat threads by id only, without
// foreign keys, so the step may go anywhere after the chat steps.
void registerMigrations(sql::Migrator& migrator);

}  // namespace ChatKit::MemoryMigrations
