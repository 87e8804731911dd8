// The document-collection tables of the application database, made by the
// migration step "knowledge.v1": collections of a folder, their documents and
// passages with a full-text index, and the links from chat threads to the
// collections they search. Nothing fills them yet; only their cascades act.
#pragma once

#include <string_view>

#include <sql/Migrator.hpp>

namespace ChatKit::KnowledgeMigrations {

inline constexpr std::string_view identifier = "knowledge.v1";

// Registers "knowledge.v1". It refers to the chat schema's `thread` table, so
// it goes after the chat steps.
void registerMigrations(sql::Migrator& migrator);

}  // namespace ChatKit::KnowledgeMigrations
