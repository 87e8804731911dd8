// A memory store over a real SQLite file with the memory tables, and notes
// made to order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sql/Database.hpp>
#include <sql/Migrator.hpp>

#include <ChatKit/memory/MemoryMigrations.hpp>
#include <ChatKit/memory/MemoryStore.hpp>

#include "support/TempDirectory.hpp"

namespace ChatKitTests {

// Counts from the epoch of Date's clock; a fraction finer than its tick is cut off toward zero.
inline ChatKit::Date memoryDate(double seconds) {
  return ChatKit::Date(std::chrono::duration_cast<ChatKit::Date::duration>(std::chrono::duration<double>(seconds)));
}

// Tests set only the fields they care about. Each item() call draws a new random id, so adding the
// same note twice yields two separate items.
struct MemoryNote {
  std::string text;
  ChatKit::MemoryKind kind = ChatKit::MemoryKind::fact;
  bool pinned = false;
  // Notes share this creation time unless told otherwise, so a test about age has to set it.
  double created = 1'000'000;
  std::optional<double> lastUsed = std::nullopt;
  std::optional<ChatKit::UUID> source = std::nullopt;
  ChatKit::MemoryScope scope = ChatKit::MemoryScope::global();
  std::optional<std::vector<float>> vector = std::nullopt;
  std::string model = "embed-model";

  ChatKit::MemoryItem item() const {
    return ChatKit::MemoryItem(ChatKit::UUID::random(), scope, kind, text, source, memoryDate(created),
                               lastUsed ? std::optional(memoryDate(*lastUsed)) : std::nullopt, 0, pinned, vector,
                               model);
  }
};

// Members are built in the order declared: folder, database, store. The tables are created
// afterwards, in the constructor body, and destruction runs backwards, so the database is gone
// before its folder.
class MemoryDatabase {
 public:
  MemoryDatabase() : db(sql::Database::open(folder.path() / "orvane.sqlite")) {
    sql::Migrator migrator;
    ChatKit::MemoryMigrations::registerMigrations(migrator);
    migrator.migrate(db);
  }
  TestSupport::TempDirectory folder;
  sql::Database db;
  ChatKit::MemoryStore store{db};

  ChatKit::MemoryItem add(const MemoryNote& note) { return store.add(note.item()); }
};

}  // namespace ChatKitTests
