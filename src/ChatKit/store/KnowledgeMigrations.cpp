/*
 * Holds the SQL that creates the tables for document collections and registers it as one migration
 * step. The chunk table owns the text, and triggers carry its inserts and deletes over to the
 * full-text index.
 */
#include <ChatKit/store/KnowledgeMigrations.hpp>

#include <string>

namespace ChatKit::KnowledgeMigrations {
namespace {

// Collection names are unique without regard to ASCII case, so "Notes" and "notes" collide. The
// index keeps no text of its own but reads it from knowledge_chunk by id, so deleting an entry
// means handing it the old path and text; with other values the index would keep stale words.
constexpr std::string_view v1 = R"sql(
CREATE TABLE knowledge_collection (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  folder_path TEXT NOT NULL,
  bookmark BLOB,
  embed_model TEXT,
  created_at REAL NOT NULL,
  indexed_at REAL,
  skipped_json TEXT,
  last_error TEXT
);
-- path is relative to the collection's folder.
CREATE TABLE knowledge_doc (
  id TEXT PRIMARY KEY,
  collection_id TEXT NOT NULL REFERENCES knowledge_collection(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  mtime REAL NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  indexed_at REAL NOT NULL,
  UNIQUE (collection_id, path)
);
CREATE TABLE knowledge_chunk (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id TEXT NOT NULL REFERENCES knowledge_doc(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL,
  path TEXT NOT NULL,
  ord INTEGER NOT NULL,
  text TEXT NOT NULL,
  vector BLOB,
  vector_model TEXT
);
CREATE INDEX knowledge_chunk_doc ON knowledge_chunk (doc_id, ord);
CREATE INDEX knowledge_chunk_collection ON knowledge_chunk (collection_id, vector_model);
CREATE VIRTUAL TABLE knowledge_fts USING fts5(
  path, text,
  content=knowledge_chunk, content_rowid=id,
  tokenize='porter unicode61 remove_diacritics 2'
);
CREATE TRIGGER knowledge_ai AFTER INSERT ON knowledge_chunk BEGIN
  INSERT INTO knowledge_fts(rowid, path, text) VALUES (new.id, new.path, new.text);
END;
CREATE TRIGGER knowledge_ad AFTER DELETE ON knowledge_chunk BEGIN
  INSERT INTO knowledge_fts(knowledge_fts, rowid, path, text) VALUES ('delete', old.id, old.path, old.text);
END;
-- Private chats keep their links in memory, not in this table.
CREATE TABLE knowledge_thread (
  thread_id TEXT NOT NULL REFERENCES thread(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL REFERENCES knowledge_collection(id) ON DELETE CASCADE,
  PRIMARY KEY (thread_id, collection_id)
);
)sql";

}  // namespace

void registerMigrations(sql::Migrator& migrator) {
  // The lambda reads a constant and captures nothing, so it can outlive this call.
  migrator.registerMigration(std::string(identifier), [](sql::Connection& c) { c.executeScript(v1); });
}

}  // namespace ChatKit::KnowledgeMigrations
