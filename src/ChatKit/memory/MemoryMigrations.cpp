/*
 * Defines the script that creates the memory tables and hands it to the migrator as one named
 * step. The full-text table is an index over memory_item without a copy of the text, tied to it by
 * rowid, so the triggers have to pass each change of a note's text on to it.
 */
#include <ChatKit/memory/MemoryMigrations.hpp>

#include <string>

namespace ChatKit::MemoryMigrations {
namespace {

// The 'delete' rows must carry the old text exactly as it was indexed, or its words stay in the
// index; hence old.text. The update trigger watches only the text column, so pinning a note or
// counting a use leaves the index alone.
constexpr std::string_view v1 = R"sql(
CREATE TABLE memory_item (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL DEFAULT 'global',
  kind TEXT NOT NULL CHECK (kind IN ('profile', 'fact', 'episode')),
  text TEXT NOT NULL,
  source_session TEXT,
  created_at REAL NOT NULL,
  last_used_at REAL,
  use_count INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  embedding BLOB,
  embedding_model TEXT
);
CREATE INDEX memory_item_scope ON memory_item(scope, created_at);
CREATE VIRTUAL TABLE memory_fts USING fts5(text, content=memory_item, content_rowid=rowid, tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER memory_ai AFTER INSERT ON memory_item BEGIN
  INSERT INTO memory_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER memory_ad AFTER DELETE ON memory_item BEGIN
  INSERT INTO memory_fts(memory_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER memory_au AFTER UPDATE OF text ON memory_item BEGIN
  INSERT INTO memory_fts(memory_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO memory_fts(rowid, text) VALUES (new.rowid, new.text);
END;
-- How far extraction has read each chat.
CREATE TABLE memory_cursor (
  thread_id TEXT PRIMARY KEY,
  last_seq INTEGER NOT NULL,
  updated_at REAL NOT NULL
);
-- Counters for Settings → Memory (recalls, extractions, extraction_failures).
CREATE TABLE memory_stat (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
);
)sql";

}  // namespace

void registerMigrations(sql::Migrator& migrator) {
  migrator.registerMigration(std::string(identifier), [](sql::Connection& c) { c.executeScript(v1); });
}

}  // namespace ChatKit::MemoryMigrations
