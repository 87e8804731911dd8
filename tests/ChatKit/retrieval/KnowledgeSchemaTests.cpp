// The document-collection tables on a real database file: their constraints,
// the full-text index kept by triggers, and the cascades.
#include <gtest/gtest.h>

#include <sql/Error.hpp>
#include <sql/Migrator.hpp>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/KnowledgeMigrations.hpp>

#include "../ChatFixtures.hpp"

namespace ChatKitTests {
namespace {

struct KnowledgeDatabase {
  TempDir dir;
  std::filesystem::path file = dir.path / "orvane.sqlite";

  static sql::Migrator migrator() {
    sql::Migrator m;
    ChatKit::ChatMigrations::registerMigrations(m);
    ChatKit::KnowledgeMigrations::registerMigrations(m);
    return m;
  }
  sql::Database open() const {
    auto db = sql::Database::open(file);
    migrator().migrate(db);
    return db;
  }
};

std::int64_t countOf(const sql::Database& db, const std::string& query) {
  return db.read([&](sql::Connection& c) { return c.fetchValue<std::int64_t>(query); });
}

void addCollection(sql::Connection& c, const std::string& id, const std::string& name) {
  c.execute("INSERT INTO knowledge_collection (id, name, folder_path, created_at) VALUES (?, ?, '/docs', 1)", id, name);
}
void addDoc(sql::Connection& c, const std::string& id, const std::string& collection, const std::string& path) {
  c.execute(
      "INSERT INTO knowledge_doc (id, collection_id, path, mtime, size, hash, indexed_at) VALUES (?, ?, ?, 1, 2, 'h', "
      "3)",
      id, collection, path);
}
void addChunk(sql::Connection& c, const std::string& doc, const std::string& collection, const std::string& text) {
  c.execute("INSERT INTO knowledge_chunk (doc_id, collection_id, path, ord, text) VALUES (?, ?, 'a.md', 0, ?)", doc,
            collection, text);
}

TEST(KnowledgeSchema, ConstraintsAndFullTextSearch) {
  KnowledgeDatabase k;
  auto db = k.open();
  db.write([](sql::Connection& c) {
    addCollection(c, "C1", "Papers");
    EXPECT_THROW(addCollection(c, "C2", "PAPERS"), sql::ConstraintError);
    addCollection(c, "C2", "Notes");
    addDoc(c, "D1", "C1", "a.md");
    EXPECT_THROW(addDoc(c, "D2", "C1", "a.md"), sql::ConstraintError);
    addDoc(c, "D2", "C2", "a.md");
    addChunk(c, "D1", "C1", "The files were indexed overnight at the café.");
  });
  auto matches = [&](const std::string& term) {
    return countOf(db, "SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH '" + term + "'");
  };
  EXPECT_EQ(matches("indexing"), 1);
  EXPECT_EQ(matches("cafe"), 1);
  EXPECT_EQ(matches("absent"), 0);
  db.write([](sql::Connection& c) { c.execute("DELETE FROM knowledge_chunk"); });
  EXPECT_EQ(matches("indexing"), 0);
}

TEST(KnowledgeSchema, CascadesAndMigratingOnce) {
  KnowledgeDatabase k;
  {
    // A database from before the knowledge tables gets them at its next opening.
    sql::Migrator older;
    ChatKit::ChatMigrations::registerMigrations(older);
    older.migrate(sql::Database::open(k.file));
  }
  auto db = k.open();
  EXPECT_EQ(KnowledgeDatabase::migrator().appliedIdentifiers(db).back(), "knowledge.v1");
  db.write([](sql::Connection& c) {
    for (const char* t : {"T1", "T2"})
      c.execute("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?, 't', 1, 1)", std::string(t));
    addCollection(c, "C1", "One");
    addCollection(c, "C2", "Two");
    addDoc(c, "D1", "C1", "a.md");
    addDoc(c, "D2", "C2", "a.md");
    addChunk(c, "D1", "C1", "indexed words of one");
    addChunk(c, "D2", "C2", "indexed words of two");
    for (const char* link : {"C1", "C2"}) {
      c.execute("INSERT INTO knowledge_thread (thread_id, collection_id) VALUES ('T1', ?)", std::string(link));
      c.execute("INSERT INTO knowledge_thread (thread_id, collection_id) VALUES ('T2', ?)", std::string(link));
    }
    c.execute("DELETE FROM knowledge_collection WHERE id = 'C1'");
    c.execute("DELETE FROM thread WHERE id = 'T2'");
  });
  EXPECT_EQ(countOf(db, "SELECT count(*) FROM knowledge_doc"), 1);
  EXPECT_EQ(countOf(db, "SELECT count(*) FROM knowledge_chunk WHERE collection_id = 'C1'"), 0);
  EXPECT_EQ(countOf(db, "SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'one'"), 0);
  EXPECT_EQ(countOf(db, "SELECT count(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'two'"), 1);
  EXPECT_EQ(countOf(db, "SELECT count(*) FROM knowledge_thread"), 1);
  EXPECT_EQ(countOf(db, "SELECT count(*) FROM knowledge_collection"), 1);

  // Reopening runs nothing again: the rows stay, the step is recorded once.
  auto again = k.open();
  EXPECT_EQ(countOf(again, "SELECT count(*) FROM schema_migrations WHERE identifier = 'knowledge.v1'"), 1);
  EXPECT_EQ(countOf(again, "SELECT count(*) FROM knowledge_collection"), 1);
}

}  // namespace
}  // namespace ChatKitTests
